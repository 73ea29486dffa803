// Horizontal differencing predictor (Predictor 2), undone in place on one
// decoded row. Each sample becomes the running sum of its own channel along
// the row (modulo 2^bits). No state is kept between rows.
#pragma once

#include <cstdint>

#include "raster/raster_status.h"

namespace rasterin {

// `row` holds `rowBytes` bytes of `width` pixels of `samplesPerPixel`
// samples; only whole samples inside rowBytes are touched. 16-bit samples
// are in the file's byte order (`byteOrder` 18761 "II" or 19789 "MM").
// Unsupported for bit depths other than 8 and 16 (status 1, row untouched).
[[nodiscard]] RasterStatus UndoHorizontalPredictor(uint32_t bitsPerSample, uint32_t samplesPerPixel,
                                                   uint32_t width, uint8_t* row, uint32_t rowBytes,
                                                   uint16_t byteOrder);

}  // namespace rasterin
