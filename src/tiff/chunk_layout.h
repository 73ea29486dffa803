// Chunk layout: the geometry of an image put together from pieces (tiles
// narrower than the image, or strips of separate sample planes) and the
// copy of one decoded piece into the band of full rows it belongs to.
//
// Shared by the two decoders that assemble rows: row fetch (raster) decodes
// every compression but JPEG into chunkData, the JPEG-in-TIFF glue decodes
// JPEG tiles there; both place the chunk with PlaceChunk into stripData,
// whose rows are bytesPerRow long. Plain functions of the description; no
// state of their own.
#pragma once

#include <cstdint>

#include "core/tiff_records.h"

namespace rasterin {

enum class ChunkLayoutStatus : int16_t { Ok = 0, Refused = 1, TooLarge = 2 };

// Sets chunkWidth, chunkRows, chunksAcross, chunksDown, chunkRowBytes and
// chunkCapacity (`spareBytes` past the chunk) for chunks whose pixels are
// `chunkPixelBits` bits (the samples of one plane, or of the whole pixel).
// Tiles come from tileWidth x tileLength, plane strips from the image width
// and `stripRows`. Refused: an empty chunk, or chunks side by side that
// would not start on a byte; TooLarge: a chunk past 32 bits.
[[nodiscard]] ChunkLayoutStatus SetUpChunkLayout(TiffImageDesc* desc, uint64_t chunkPixelBits, uint32_t stripRows,
                                                 uint32_t spareBytes);

// Rows per band (the chunk rows clipped to the image, at least 1) and the
// rows band `band` holds (0 past the image).
uint32_t BandHeight(const TiffImageDesc& desc);
uint32_t RowsInBand(const TiffImageDesc& desc, uint32_t band);
// Rows of the group `index` when an image of `length` rows is cut into
// groups of `groupRows` (the last one shorter; 0 past the end).
uint32_t RowsInGroup(uint32_t length, uint32_t groupRows, uint32_t index);

// Copies the decoded chunk at `column` of `plane` (chunkData, chunkRowBytes
// a row) into the first `bandRows` rows of the band (stripData, bytesPerRow
// a row). Chunky chunks are byte runs of the row, cropped at the image's
// right edge; plane chunks give one sample of each pixel, `sampleBytes`
// whole bytes each (pixels of the band are planes x sampleBytes), or, with
// `sampleBytes` 0, BitsPerSample bits each, packed in the band's rows as in
// a chunky row. Subsampled YCbCr chunks (ycbcrSubH set) are data units,
// expanded to one Y Cb Cr triple per pixel.
void PlaceChunk(TiffImageDesc* desc, uint32_t plane, uint32_t column, uint32_t bandRows, uint32_t sampleBytes);

}  // namespace rasterin
