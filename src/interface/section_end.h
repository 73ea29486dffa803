// Section end: the break that closes a bitmap section once its last row (or,
// for a section without rows, its description) has been handed over.
//
// Input: the SaveArea's nextIfd as directory decoding recorded it and the
// directories met on the chain. Output: HostCbBreak(3) with sectionIfd moved
// on to the next directory, or HostCbBreak(2) when the document ends. No
// state of its own.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"

namespace rasterin {

// HostCbBreak(3) after moving nextIfd into sectionIfd when another image
// follows, else HostCbBreak(2). A next directory already met on the chain
// (a loop) ends the document. Returns the break result.
int32_t EndSection(FilterInstance* inst);
// The end of a JPEG image's rows: a JPEG file has one section, so its end is
// the end of the document; a JPEG-compressed TIFF image ends like any other.
// With kExtDamageWarnings, a section whose entropy data ran out or was
// damaged first gets a "Warning" text property naming the first affected
// row, e.g. "JPEG data ends early at row 305 of 1000".
int32_t EndJpegSection(FilterInstance* inst);

}  // namespace rasterin
