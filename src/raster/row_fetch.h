// Row fetch: one decoded row of the current TIFF image.
#pragma once

#include <cstdint>

#include "interface/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

[[nodiscard]] RasterStatus FetchRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length,
                                    uint8_t* out);

}  // namespace rasterin
