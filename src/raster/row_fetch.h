// Row fetch: one decoded row of the current TIFF image.
//
// Images made of tiles narrower than the image, or of separate sample
// planes, take a fourth road: a band of full rows (one tile row, or one
// strip of every plane) is put together in stripBuffer from its chunks,
// each decoded by its compression's road into chunkBlock, and rows are
// copied from the band until the next one is needed.
//
// Input: the row number (0-based, below ImageLength) and the description
// with the buffers of PrepareDecodeBuffers. Output: the row, decompressed
// and with the horizontal predictor undone, in the caller's buffer. Three
// roads by Compression: 1 reads the row from the file straight into the
// buffer; 2, 3, 4, 8 and 32946 read it from a host decoding stream per strip
// (kept open in stripStreams); 5 and 32773 read the strip in one host read
// and decode it whole, into the caller's buffer when the strip is one row,
// else into stripBuffer (cachedStrip names it), whose rows are copied out
// with the predictor summed on the way. No buffer is locked per row (the
// raster blocks stay locked while they exist). JPEG compressions never come
// here.
//
// Bytes the file does not supply (a row past the end of the data, the tail
// of a short strip or a short decoder read) are delivered as zeros.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "raster/raster_status.h"
#include "tiff/chunk_layout.h"

namespace rasterin {

// Rows per strip as row fetch and the buffers use it: RowsPerStrip, or
// ImageLength when that is 0 or larger, and at least 1.
uint32_t EffectiveRowsPerStrip(const TiffImageDesc& desc);
// Rows that strip `strip` holds: min(R, ImageLength - strip x R), 0 past
// the image.
uint32_t RowsInStrip(const TiffImageDesc& desc, uint32_t strip);

// Images put together from chunks (assembled) band by band: BandHeight and
// RowsInBand of tiff/chunk_layout.h.

// Statuses: 0; -1 a stream cannot be opened or read, or the strip read
// failed; -3 a decoder stream could not decode this row (the row is zeros;
// the caller delivers it and goes on); 1 no road for the compression;
// 2001, 1002 LZW failures (on the row whose fetch first decoded the strip;
// its rows then come with 0).
// `length` bytes are copied from a strip of several rows; the other roads
// always write bytesPerRow bytes.
[[nodiscard]] RasterStatus FetchRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length,
                                    uint8_t* out);

// FetchRow of bytesPerRow bytes without the copy where there is one to
// save: a row already whole in the cached strip (or band) buffer, needing
// no predictor sums, is left there and *view points at it (valid until the
// next fetch; the caller must not change it, the strip's rows are fetched
// again after a restore). Every other row is written to `out` and *view is
// `out`.
[[nodiscard]] RasterStatus FetchRowView(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint8_t* out,
                                        const uint8_t** view);

}  // namespace rasterin
