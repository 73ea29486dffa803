// Image directory decoding: one IFD becomes the validated TiffImageDesc.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/tiff_records.h"
#include "tiff/tiff_status.h"

namespace rasterin {

// Decodes the IFD at the TIFF-relative `position`. Also sets
// inst->save.nextIfd (0 when no readable next directory). Unusable entries
// of kept tags end the section through BailOut(9).
[[nodiscard]] TiffStatus ReadImageDirectory(FilterInstance* inst, uint32_t position, uint16_t byteOrder,
                                            TiffImageDesc* desc);

// Frees the row, strip, input, predictor and YCbCr work buffers the raster
// stages hung off the description (not its decoder streams or LZW state).
void ReleaseImageBuffers(TiffImageDesc* desc);

}  // namespace rasterin
