// Row fetch: one decoded row of the current TIFF image.
//
// Input: the row number (0-based, below ImageLength) and the description
// with the buffers of PrepareDecodeBuffers. Output: the row, decompressed
// and with the horizontal predictor undone, in the caller's buffer. Three
// roads by Compression: 1 reads the row from the file; 2, 3, 4, 8 and 32946
// read it from a host decoding stream per strip (kept open in stripStreams);
// 5 and 32773 decode the whole strip into stripBuffer (cachedStrip names
// it) and copy rows from there. JPEG compressions never come here.
//
// Bytes the file does not supply (a row past the end of the data, the tail
// of a short strip or a short decoder read) are delivered as zeros.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

// Rows per strip as row fetch and the buffers use it: RowsPerStrip, or
// ImageLength when that is 0 or larger, and at least 1.
uint32_t EffectiveRowsPerStrip(const TiffImageDesc& desc);
// Rows that strip `strip` holds: min(R, ImageLength - strip x R), 0 past
// the image.
uint32_t RowsInStrip(const TiffImageDesc& desc, uint32_t strip);

// Statuses: 0; -1 a stream cannot be opened or read, or the strip read
// failed; -3 a decoder stream could not decode this row (the row is zeros;
// the caller delivers it and goes on); 1 no road for the compression; 2,
// 2001, 1002 LZW failures (on the row whose fetch decoded the strip).
// `length` bytes are copied on the cached-strip road; the other roads
// always write bytesPerRow bytes.
[[nodiscard]] RasterStatus FetchRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length,
                                    uint8_t* out);

}  // namespace rasterin
