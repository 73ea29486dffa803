// Upsampling and colour conversion.
//
// Input: per scan component, row groups of v sample rows (alignedWidth
// samples each) in the sample buffers the IDCT filled. Upsampling replicates
// every sample hx = maxH / h times across and every row vx = maxV / v times
// down (no interpolation) into the full-resolution componentRows, stored by
// FRAME component index. Conversion turns rowCount rows of componentRows
// into colourRows: 1 byte per pixel for a one-component frame, else 3 (R, G,
// B) — exactly what the bitmap header announces for the stream.
//
// The routines are chosen once per stream (SelectUpsamplers,
// SelectColourConverter); the YCbCr tables are built once per instance and
// kept with it. Nothing else is kept between calls.
#pragma once

#include <cstdint>

#include "core/jpeg_records.h"

namespace rasterin {

// Sets upsample[k] for every scan component: 0, or 9 when a sampling factor
// does not divide the frame's maximum.
[[nodiscard]] int16_t SelectUpsamplers(FilterInstance* inst);
// Row group `group` (rows group x v ..) of every scan component, from
// sample pointer set `sampleSet`, into output group `outGroup` (rows
// outGroup x maxV ..) of componentRows. Groups outside the buffers are
// ignored.
void UpsampleComponents(FilterInstance* inst, uint32_t sampleSet, uint32_t group, uint32_t outGroup);

// The two upsamplers (JpegUpsampleFn): in[0] is one input row of inWidth
// samples, written to out[0 .. vx - 1] with every sample repeated hx times,
// at most outWidth bytes per output row.
void CopyUpsample(const uint8_t* const* in, uint8_t* const* out, uint32_t inWidth, uint32_t hx, uint32_t vx,
                  uint32_t outWidth);
void ReplicateUpsample(const uint8_t* const* in, uint8_t* const* out, uint32_t inWidth, uint32_t hx, uint32_t vx,
                       uint32_t outWidth);

// Sets convertRows and initColour of the current record from its colour
// transform code, component count, last APP segment and origin.
void SelectColourConverter(FilterInstance* inst);

// Converters (JpegConvertRowsFn). c0..c3 are the frame components' samples.
void ConvertGrey(FilterInstance* inst, uint32_t rowCount);             // 1 byte: c0
void ConvertFirstComponent(FilterInstance* inst, uint32_t rowCount);   // 3 bytes: c0, c0, c0
void ConvertYccToRgb(FilterInstance* inst, uint32_t rowCount);
void ConvertYcckToRgb(FilterInstance* inst, uint32_t rowCount);
void ConvertCmyk(FilterInstance* inst, uint32_t rowCount);
void ConvertCmykInterpolated(FilterInstance* inst, uint32_t rowCount);
void ConvertStoredColour(FilterInstance* inst, uint32_t rowCount);
// As ConvertYccToRgb, each sample first mapped through the record's
// sampleRemap (plain ConvertYccToRgb when it has none).
void ConvertYccExpandedToRgb(FilterInstance* inst, uint32_t rowCount);

// ReferenceBlackWhite expansion of old-style JPEG YCbCr (the data is coded
// in the reference range; the converter expects full range). From the six
// reference values (Y black, white, Cb black, white, Cr black, white)
// fills remap[0..255] for Y, [256..511] for Cb, [512..767] for Cr:
//   Y'  = (v - black) x 255 / (white - black)
//   C'  = 128 + (v - black) x 127 / (white - black)
// truncated toward zero, clamped to 0..255. False (remap untouched) when
// no expansion applies: the full-range 0 255 128 255 128 255, or a pair
// with white == black.
bool FillReferenceRemap(const uint32_t reference[6], uint8_t remap[768]);

// initColour routines. BuildYccTables obtains the four tables once per
// instance (bail-out 13 without memory); NoColourInit does nothing.
void BuildYccTables(FilterInstance* inst);
void NoColourInit(FilterInstance* inst);
// BuildYccTables, then the record's sampleRemap from the image's
// ReferenceBlackWhite (a block of the record's list; bail-out 13 without
// memory).
void BuildYccExpandTables(FilterInstance* inst);

// One pixel of the interpolated CMYK model (stored values, 255 = no ink).
void CmykInterpolatedPixel(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t rgb[3]);

}  // namespace rasterin
