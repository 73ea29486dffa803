// Chunk layout of assembled images (see chunk_layout.h).
#include "tiff/chunk_layout.h"

#include <cstring>

namespace rasterin {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

ChunkLayoutStatus SetUpChunkLayout(TiffImageDesc* desc, uint64_t chunkPixelBits, uint32_t stripRows,
                                   uint32_t spareBytes) {
  const uint32_t width = SlotLong(*desc, kSlotImageWidth);
  const uint32_t length = SlotLong(*desc, kSlotImageLength);
  desc->chunkWidth = desc->tiled != 0 ? desc->tileWidth : width;
  desc->chunkRows = desc->tiled != 0 ? desc->tileLength : stripRows;
  if (desc->chunkWidth == 0 || desc->chunkRows == 0) return ChunkLayoutStatus::Refused;
  desc->chunksAcross = static_cast<uint32_t>((uint64_t{width} + desc->chunkWidth - 1) / desc->chunkWidth);
  // Bands follow the strip rows, which are the chunk rows clipped to the
  // image.
  desc->chunksDown = static_cast<uint32_t>((uint64_t{length} + desc->chunkRows - 1) / desc->chunkRows);
  // chunkPixelBits is at most 65535 x 65535 bits: the product stays in 64 bits.
  const uint64_t chunkRowBits = uint64_t{desc->chunkWidth} * chunkPixelBits;
  // Chunks side by side must start on a byte: tiles of 1- and 4-bit pixels
  // are multiples of 16 pixels wide in every writer.
  if (desc->chunksAcross > 1 && chunkRowBits % 8 != 0) return ChunkLayoutStatus::Refused;
  const uint64_t chunkRowBytes = (chunkRowBits + 7) / 8;
  if (chunkRowBytes > kMax32) return ChunkLayoutStatus::TooLarge;
  const uint64_t chunkBytes = chunkRowBytes * desc->chunkRows + spareBytes;
  if (chunkBytes > kMax32) return ChunkLayoutStatus::TooLarge;
  desc->chunkRowBytes = static_cast<uint32_t>(chunkRowBytes);
  desc->chunkCapacity = static_cast<uint32_t>(chunkBytes);
  return ChunkLayoutStatus::Ok;
}

uint32_t BandHeight(const TiffImageDesc& desc) {
  const uint32_t length = SlotLong(desc, kSlotImageLength);
  const uint32_t h = desc.chunkRows < length ? desc.chunkRows : length;
  return h == 0 ? 1 : h;
}

uint32_t RowsInBand(const TiffImageDesc& desc, uint32_t band) {
  const uint64_t h = BandHeight(desc);
  const uint64_t before = static_cast<uint64_t>(band) * h;
  const uint64_t length = SlotLong(desc, kSlotImageLength);
  if (before >= length) return 0;
  return static_cast<uint32_t>(length - before < h ? length - before : h);
}

void PlaceChunk(TiffImageDesc* desc, uint32_t plane, uint32_t column, uint32_t bandRows, uint32_t sampleBytes) {
  const uint32_t width = SlotLong(*desc, kSlotImageWidth);
  const uint32_t rowBytes = desc->bytesPerRow;
  const uint32_t firstPixel = column * desc->chunkWidth;  // column < chunksAcross: below width
  const uint32_t pixels = width - firstPixel < desc->chunkWidth ? width - firstPixel : desc->chunkWidth;
  const uint8_t* const chunk = desc->chunkData;
  uint8_t* const band = desc->stripData;
  if (desc->planes <= 1) {
    const uint64_t start = uint64_t{column} * desc->chunkRowBytes;  // byte-aligned, checked at set-up
    const uint32_t copy = static_cast<uint32_t>(rowBytes - start < desc->chunkRowBytes ? rowBytes - start
                                                                                        : desc->chunkRowBytes);
    for (uint32_t r = 0; r < bandRows; ++r) {
      std::memcpy(band + uint64_t{r} * rowBytes + start, chunk + uint64_t{r} * desc->chunkRowBytes, copy);
    }
    return;
  }
  const uint32_t pixelBytes = sampleBytes * desc->planes;
  for (uint32_t r = 0; r < bandRows; ++r) {
    const uint8_t* src = chunk + uint64_t{r} * desc->chunkRowBytes;
    uint8_t* dst = band + uint64_t{r} * rowBytes + uint64_t{firstPixel} * pixelBytes + uint64_t{plane} * sampleBytes;
    if (sampleBytes == 1) {
      for (uint32_t x = 0; x < pixels; ++x) dst[uint64_t{x} * pixelBytes] = src[x];
    } else {
      for (uint32_t x = 0; x < pixels; ++x) {
        std::memcpy(dst + uint64_t{x} * pixelBytes, src + uint64_t{x} * sampleBytes, sampleBytes);
      }
    }
  }
}

}  // namespace rasterin
