// Names of TIFF, EXIF, GPS and interoperability tags, the CLI's own table,
// for the properties the filter names by directory and number
// ("TIFF_282", "EXIF_33434", "EXIF_GPS_2", "EXIF_INTEROP_1").
#pragma once

#include <cstdint>
#include <string>

namespace rasterin_cli {

enum class TagGroup { None, Tiff, Exif, Gps, Interop };

struct TagIdentity {
  TagGroup group = TagGroup::None;
  uint32_t tag = 0;         // valid when group is not None
  std::string name;         // table name, or the filter's name when the table has none
};

// The tag behind a property name: generated names by their prefix and
// number, the filter's own names ("Make", "DateTimeOriginal", ...) by
// their tag; group None for any other name (XMP, the image size codes).
TagIdentity IdentifyProperty(const std::string& filterName);

// Name of a tag in a group; null when the table has none.
const char* TagName(TagGroup group, uint32_t tag);
const char* TagGroupName(TagGroup group);  // "TIFF", "EXIF", "GPS", "Interop"; "" for None

}  // namespace rasterin_cli
