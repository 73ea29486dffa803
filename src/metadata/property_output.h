// Document property output: the tagged-block vocabulary every property
// producer uses.
#pragma once

#include <cstdint>

#include "interface/filter_instance.h"

namespace rasterin {

// Defines number format `id` with the integer picture and puts *value in it.
void PutFormattedNumber(FilterInstance* inst, uint32_t id, const uint32_t* value);
// Properties 235 (width), 236 (height), 237 (bits per pixel) with ids
// *counter .. *counter + 2; advances *counter by 3.
void PutImageSizeProperties(FilterInstance* inst, uint32_t* counter, uint32_t width, uint32_t height,
                            uint32_t bitsPerPixel);

}  // namespace rasterin
