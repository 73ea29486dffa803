// JPEG inside TIFF: setting the decoder up from a TIFF directory (see
// tiff_jpeg.cpp). Set-ups return non-zero on failure (the caller bails out
// with 9) or bail out themselves.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"

namespace rasterin {

// Copies what the decoder needs of the loaded directory into
// inst->state.jpeg.tiff. Every set-up does it first; a position restore
// does it after reloading the directory.
void TakeTiffConstraints(FilterInstance* inst);
// Whether the bitmap header built from the directory announces the row size
// the JPEG rows of `components` components give (8 bits for one, 24 else).
inline bool HeaderMatchesJpegRows(const JpegTiffConstraints& tiff, int32_t components) {
  return tiff.headerBitsPerPixel == (components == 1 ? 8u : 24u);
}
// Physical position of strip `strip`'s data; false when its offset cannot be
// read or the position passes 32 bits.
[[nodiscard]] bool TiffStripPosition(const FilterInstance* inst, uint32_t strip, uint32_t* physical);
// Compression 7: the stream of strip `index` replaces the current one in
// the same record. Bail-out 9 when it does not start with SOI or its
// headers are refused.
void LoadStrip(FilterInstance* inst, uint32_t index);

// Compression 7: the record for the directory, positioned at strip 0 with
// its headers (and JPEGTables) read.
[[nodiscard]] int32_t SetupJpegStrips(FilterInstance* inst);
// Compression 6 with JPEGInterchangeFormat: the stream's headers read; the
// caller then starts the section as for a JPEG file.
[[nodiscard]] int32_t SetupInterchangeJpeg(FilterInstance* inst);
// Compression 6 from the table fields; stores 8 x maxV in *rowsPerBand.
[[nodiscard]] int32_t SetupOldStyleJpeg(FilterInstance* inst, uint32_t* rowsPerBand);
// Old-style TIFF Huffman tables: class 1 AC, 2 DC.
int32_t LoadTiffHuffmanTables(FilterInstance* inst, uint32_t tableClass, uint16_t slot);

}  // namespace rasterin
