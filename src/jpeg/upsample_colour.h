// Upsampling and colour conversion.
//
// Input: per scan component, row groups of v sample rows (alignedWidth
// samples each) in the sample buffers the IDCT filled. Upsampling replicates
// every sample hx = maxH / h times across and every row vx = maxV / v times
// down (no interpolation). Output: rowCount rows of 1 byte per pixel for a
// one-component frame, else 3 (R, G, B) — exactly what the bitmap header
// announces for the stream.
//
// One converter skeleton (ConvertColourRows) runs a row routine per output
// row. When every frame component is in the scan and replicated 1 or 2
// times across, the routine reads the sample rows itself (replication by
// index: output row r reads sample row r / vx, pixel x sample x >> shift);
// other layouts are first replicated into the full-resolution componentRows
// (stored by FRAME component index) and converted from there. A
// one-component frame needs no conversion: its sample rows are delivered as
// they are (DeliveredRow). With smooth chroma (an extension) every
// component is filtered into componentRows at conversion time instead
// (ConvertSmoothRows).
//
// The routines are chosen once per stream (SelectColourConverter: the
// model; SelectUpsamplers: the layout and the row routine for the kernel
// set); the YCbCr tables are built once per instance and kept with it.
// Nothing else is kept between calls.
#pragma once

#include <cstdint>

#include "core/jpeg_records.h"

namespace rasterin {

// What a pixel's bytes are made of (JpegDecoder::colourModel). c0..c3 are
// the frame components' samples.
enum : uint16_t {
  kModelGrey = 0,           // 1 byte: c0
  kModelFirstComponent,     // 3 bytes: c0, c0, c0
  kModelYcc,                // YCbCr to RGB by the tables
  kModelYccExpanded,        // the same after the record's sampleRemap
  kModelYcck,               // Adobe YCCK: inverted CMY from YCbCr, K inverted
  kModelCmyk,               // plain CMYK, 0 = no ink
  kModelCmykInterpolated,   // 16-corner model, 255 = no ink
  kModelStoredRgb,          // c0, c1, c2
  kModelStoredCmyk,         // Adobe CMYK without transform: c x k / 255
};

// One output row for a row routine (JpegColourRowFn).
struct JpegColourRow {
  const uint8_t* in[kJpegMaxComponents];  // this row of each frame component the model reads
  uint8_t shift[kJpegMaxComponents];      // pixel x takes sample in[c][x >> shift[c]]
  uint32_t width;                         // pixels
  uint8_t* out;                           // 3 bytes per pixel
  const int16_t* crToR;                   // the YCbCr tables (models that use them)
  const int16_t* cbToB;
  const int32_t* crToG;
  const int32_t* cbToG;
  const uint8_t* limit;                   // range-limit table, entry 256
  const uint8_t* remap;                   // sampleRemap (kModelYccExpanded), null = none
};

// Sets upsample[k] for every scan component, then how the converter reads
// (colourFromSamples) and its row routine for the record's kernel set: 0,
// or 9 when a sampling factor does not divide the frame's maximum.
[[nodiscard]] int16_t SelectUpsamplers(FilterInstance* inst);
// True when rows must be replicated into componentRows before conversion.
bool NeedsComponentRows(const JpegDecoder* d);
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

// Sets colourModel, convertRows, initColour and the plain row routine of
// the current record from its colour transform code, component count, last
// APP segment and origin (conversion from componentRows until
// SelectUpsamplers knows the layout).
void SelectColourConverter(FilterInstance* inst);

// convertRows of a one-component frame: nothing to convert.
void ConvertGrey(FilterInstance* inst, uint32_t rowCount);
// convertRows of every other frame: rowCount rows into colourRows, cut to
// what the buffers hold.
void ConvertColourRows(FilterInstance* inst, uint32_t rowCount);
// convertRows of smooth chroma (SelectUpsamplers chooses it when the
// extension asks): the batch of the iteration just decoded, filtered into
// componentRows (see JpegDecoder::contextShift for where it starts), then
// converted as ConvertColourRows does.
void ConvertSmoothRows(FilterInstance* inst, uint32_t rowCount);
// Row r of the batch convertRows made, as the host receives it: a sample
// row of the current set for a one-component frame, else a colour row.
// Null when the buffers do not hold it.
const uint8_t* DeliveredRow(const FilterInstance* inst, uint32_t row);
// Rows one batch may hold with the buffers there are.
uint32_t DeliverableRows(const FilterInstance* inst);

// The row routine of `model` for kernel set `kernels` and the given shifts
// (the vector routines cover YCbCr with full-resolution luma and chroma at
// full or half resolution; the plain ones every case).
JpegColourRowFn ColourRowRoutine(uint16_t model, uint16_t kernels, const uint8_t shift[kJpegMaxComponents]);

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
