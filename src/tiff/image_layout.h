// Image layout of a decoded TIFF directory: the colour samples and bits per
// pixel the rows are delivered with, the bitmap kind and its flags, and the
// orientation flags. Plain functions of the description: the TIFF section
// start, the JPEG-in-TIFF set-up and the position restore all use them, so
// the header a host receives and the rows the decoders produce agree.
#pragma once

#include <cstdint>

#include "core/tiff_records.h"

namespace rasterin {

// Bitmap kinds and their flags as the host receives them.
constexpr uint32_t kKindBilevel = 4;
constexpr uint32_t kKindGrey = 2;
constexpr uint32_t kKindPalette = 8;
constexpr uint32_t kKindColour = 0x10;
constexpr uint32_t kKindFlagFlip = 1;        // rows bottom to top (orientation 4)
constexpr uint32_t kKindFlagInverted = 0x40; // 0 is white
constexpr uint32_t kKindFlagJpeg = 0x80;     // rows come from a JPEG decoder

// Colour layout promised to the host for one image.
struct ImageLayout {
  uint32_t colourSamples;  // samples per pixel without the extra samples
  uint32_t bitsPerPixel;   // of the rows handed to the host
};

// RGB: brings the ExtraSamples count to SamplesPerPixel - 3 (creating the
// entry for more than 3 samples) and drops an alpha index the final count
// no longer covers. Idempotent.
void NormaliseExtraSamples(TiffImageDesc* desc);
ImageLayout ComputeLayout(const TiffImageDesc& desc);
// Pixel kind with its flags (inverted 0x40, flip 1, JPEG 0x80).
uint32_t ComputeKind(const TiffImageDesc& desc, uint32_t bitsPerPixel);
// Orientation flags of an Orientation value (TIFF tag or EXIF entry): 1,
// absent and unknown values give none, and 4 is the kind's flip flag
// instead.
uint32_t OrientationToFlags(uint32_t orientation);
uint32_t OrientationFlags(const TiffImageDesc& desc);

}  // namespace rasterin
