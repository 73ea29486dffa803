// Section start of a JPEG stream: a JPEG file (format 1535) or the complete
// stream of an old-style JPEG TIFF image located by JPEGInterchangeFormat.
//
// Input: the current JpegDecoder with its headers read (frame size,
// densities, components, colour transform, comment positions), the
// ExifLocation of the SaveArea and the XMP location of the stream, the
// instance's options and open flags. Output, in this order: the three
// image-size properties, HostCbSectionKind, the EXIF (or, for the TIFF case,
// the directory's) properties, one "Comment" property per COM segment, the
// BitmapHeader with resolution and orientation, the compressed hand-over when
// it is asked for and possible, the XMP packet, and for a JPEG file opened
// without image data the end of the document (HostCbBreak 2). The decoding
// position is saved after the header, so reading starts at the image data
// whatever the metadata steps read. No state of its own: nextObjectId advances, and
// passThroughJpeg says whether the hand-over happened.
//
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "rasterin/records.h"

namespace rasterin {

// Describes the section of the current JPEG stream to the host (see above).
int32_t StartJpegSection(FilterInstance* inst);

// Resolution from the host's JPEG settings (options 140 and 141, 0 when not
// supplied) when the stream gives none: height x 1440 / option 140 and
// width x 1440 / option 141, each at least 120 and kept to 16 bits; the
// larger of the two. 0 when either option is 0.
uint32_t FallbackResolution(uint32_t height, uint32_t width, uint32_t option140, uint32_t option141);

// Adds the flags of an EXIF Orientation value (2..8) to the header; other
// values change nothing.
void ApplyExifOrientation(uint32_t orientation, BitmapHeader* header);

}  // namespace rasterin
