// JPEG inside TIFF: setting the decoder up from a TIFF directory (see
// tiff_jpeg.cpp). Set-ups return a status (the caller decides the bail-out
// code); what their helpers cannot go on from (a refused block, a Huffman
// table of more than 256 codes) still bails out where it is found.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"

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
// its headers (and JPEGTables) read. NoMemory without a record, else the
// header status. Tiles: also the band and tile blocks (bail-out 13 without
// memory, 9 for tiles no frame can cover).
[[nodiscard]] JpegStatus SetupJpegStrips(FilterInstance* inst);

// Compression 7 in tiles or separate planes (JpegTiffConstraints::tiled),
// put together a band at a time (see tiff_jpeg.cpp). Rows from currentRow
// on, each followed by a break, decoding a band whenever its first needed
// row comes, until a break asks to stop or the last row is out
// (*imageEnded; the caller ends the section, then saves the position).
void DeliverJpegTileRows(FilterInstance* inst, bool* imageEnded);
// The position of such an image: currentRow, and in stripIndex the band of
// the next row; every other decoder field 0.
void SaveJpegTilePosition(FilterInstance* inst);
// Checks a restored tile position against the loaded image (bail-out 9)
// and gets the blocks back after a reload; the band is decoded again when
// its row is read, unless it is the one held.
void RestoreJpegTilePosition(FilterInstance* inst);
// Compression 6 with JPEGInterchangeFormat: the stream's headers read; the
// caller then starts the section as for a JPEG file. BadData when the
// stream cannot be reached or its headers are refused.
[[nodiscard]] JpegStatus SetupInterchangeJpeg(FilterInstance* inst);
// Compression 6 from the table fields; stores 8 x maxV in *rowsPerBand.
// Unsupported for a photometric without a JPEG layout, BadData for missing
// or unusable tables, frame sizes or data.
[[nodiscard]] JpegStatus SetupOldStyleJpeg(FilterInstance* inst, uint32_t* rowsPerBand);
// Old-style TIFF Huffman tables: class 1 AC, 2 DC.
void LoadTiffHuffmanTables(FilterInstance* inst, uint32_t tableClass, uint16_t slot);

}  // namespace rasterin
