// Document properties from the well-known tags of one TIFF directory.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"

namespace rasterin {

// `limit`: the physical position no read passes (the file's size, or the
// end of the JPEG segment an EXIF block sits in); 0 or 0xFFFFFFFF unknown.
void PutTiffTagProperties(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                          uint16_t byteOrder, uint32_t limit);

}  // namespace rasterin
