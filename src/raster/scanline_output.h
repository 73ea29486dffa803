// Scanline conversion and output for TIFF images that are not
// JPEG-compressed: the row loop of VwStreamRead.
//
// Input: rows from FetchRow (rowBuffer of the description). Output: rows
// in the layout the bitmap header promised, through HostCbScanline or
// HostCbScanlineWithMask, each followed by HostCbBreak(8); the end of the
// section is left to the caller. State kept: save.currentRow (the
// next row to deliver), so a read stopped by a break resumes, also after a
// position restore.
//
// Row layouts delivered:
//   1-bit, 3 samples      8 x bytesPerRow bytes, 255 for a set bit, 0 clear
//   1, 4, 6 bits          the decoded row
//   16 bits               the more significant byte of each sample, then as 8
//   2-15 bits (extension) each sample scaled to 8 bits, then as 8; palette
//                         indices of 2-7 bits unpacked to 8-bit indices
//   YCbCr subsampled      expanded to one triple per pixel by row fetch,
//   (extension)           then as the full-resolution rows
//   8 bits, extra samples the colour samples packed; the alpha sample to
//                         the mask row when the mask mode is on
//   CMYK                  RGB, 3 bytes per pixel (alpha to the mask row)
//   YCbCr (not JPEG)      RGB, 3 bytes per pixel (ITU-R BT.601 with the
//                         file's coefficients and reference black/white)
#pragma once

#include <cstdint>
#include <span>

#include "core/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

// Delivers rows from save.currentRow on, with HostCbBreak(8) after each row.
// *imageEnded tells whether the last row was delivered in this call (the
// caller then ends the section). Returns NoRows for a description without
// rows, otherwise the last FetchRow status (CcittRowFailed when the last
// row fetched was blanked). A row that cannot be fetched ends the section
// with HostCbBailOut 9 (14 for a refused layout).
[[nodiscard]] RasterStatus ReadTiffRows(FilterInstance* inst, bool* imageEnded);

// --- Row conversions (in place unless stated) ---
//
// Rows are the bytes of one fetched row; a mask is one byte per pixel, or
// empty when no mask row is filled. Only whole pixels inside the row are
// converted, and never more pixels than a non-empty mask holds.

// Expands each bit of the row, most significant first, into a byte of 255
// (set) or 0: writes 8 x row.size() bytes to `out` (at most out.size()).
void ExpandBits(std::span<const uint8_t> row, std::span<uint8_t> out);
// Samples of `bits` bits (2 to 15), packed most significant first, each
// scaled to 8 bits as v x 255 / (2^bits - 1) rounded to nearest: as many as
// `out` holds or `row` supplies.
void ScaleSamples(std::span<const uint8_t> row, uint32_t bits, std::span<uint8_t> out);
// The same for palette indices of 1 to 8 bits: each value as it is.
void UnpackIndices(std::span<const uint8_t> row, uint32_t bits, std::span<uint8_t> out);
// Keeps the more significant byte of each 16-bit sample at the start of the
// row; returns the new length (row.size() / 2).
uint32_t KeepHighBytes(std::span<uint8_t> row, uint16_t byteOrder);
// Packs `colourSamples` of every `samples`-sample pixel to the front. With
// a mask, mask[p] := the byte at alphaOffset (< samples) within pixel p.
void PackColourSamples(std::span<uint8_t> row, uint32_t samples, uint32_t colourSamples, std::span<uint8_t> mask,
                       uint32_t alphaOffset);
// CMYK (first four samples of each pixel) to RGB, 3 bytes per pixel:
// channel = ((255 - ink) x (255 - black) + 127) >> 8. Mask as above.
void CmykToRgb(std::span<uint8_t> row, uint32_t samples, std::span<uint8_t> mask, uint32_t alphaOffset);

// Conversion tables for YCbCr rows (one host block, 5 x 256 int32).
struct YCbCrTables {
  int32_t y[256];    // luma code to 0..255 scale (may pass the range)
  int32_t crR[256];  // Cr contribution to red
  int32_t cbB[256];  // Cb contribution to blue
  int32_t crG[256];  // Cr contribution to green, 16.16 fixed point
  int32_t cbG[256];  // Cb contribution to green, 16.16, with the rounding half
};
// Builds the tables from YCbCrCoefficients and ReferenceBlackWhite (the
// BT.601 defaults 0.299/0.587/0.114 and 0 255 128 255 128 255 when absent).
[[nodiscard]] RasterStatus BuildYCbCrTables(const TiffImageDesc& desc, MemHandle* tables);
// Converts the packed Y Cb Cr triples of the row to R G B.
void YCbCrToRgb(std::span<uint8_t> row, const YCbCrTables& t);

}  // namespace rasterin
