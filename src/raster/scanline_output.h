// Scanline conversion and output for TIFF images that are not
// JPEG-compressed: the row loop of VwStreamRead.
#pragma once

#include <cstdint>

#include "interface/filter_instance.h"

namespace rasterin {

// Delivers rows from save.currentRow on, with HostCbBreak(8) after each row;
// ends the section after the last one. Returns the VwStreamRead status.
int32_t ReadTiffRows(FilterInstance* inst);
// HostCbBreak(3) after moving nextIfd into sectionIfd when another image
// follows, else HostCbBreak(2). Returns the break result.
int32_t EndTiffSection(FilterInstance* inst);

}  // namespace rasterin
