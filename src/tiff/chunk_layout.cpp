// Chunk layout of assembled images (see chunk_layout.h).
#include "tiff/chunk_layout.h"

#include <cstring>

namespace rasterin {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Subsampled YCbCr: band row r, pixel x of the chunk takes its Y from unit
// (x / h, r / v) at position (r % v) x h + x % h, and the unit's Cb and Cr
// (the nearest chroma sample, replicated), as one triple of the row.
void PlaceYCbCrUnits(const TiffImageDesc* desc, uint32_t firstPixel, uint32_t pixels, uint32_t bandRows) {
  const uint32_t h = desc->ycbcrSubH;
  const uint32_t v = desc->ycbcrSubV;
  const uint32_t unitBytes = h * v + 2;
  const uint32_t rowBytes = desc->bytesPerRow;
  for (uint32_t r = 0; r < bandRows; ++r) {
    const uint8_t* unit = desc->chunkData + uint64_t{r / v} * desc->chunkRowBytes;
    const uint8_t* luma = unit + (r % v) * h;
    uint8_t* dst = desc->stripData + uint64_t{r} * rowBytes + uint64_t{firstPixel} * 3;
    uint32_t x = 0;
    for (; x + h <= pixels; x += h, unit += unitBytes, luma += unitBytes) {
      const uint8_t cb = unit[h * v], cr = unit[h * v + 1];
      for (uint32_t k = 0; k < h; ++k, dst += 3) {
        dst[0] = luma[k];
        dst[1] = cb;
        dst[2] = cr;
      }
    }
    // The unit cut by the image's right edge.
    for (uint32_t k = 0; x < pixels; ++x, ++k, dst += 3) {
      dst[0] = luma[k];
      dst[1] = unit[h * v];
      dst[2] = unit[h * v + 1];
    }
  }
}

// Plane chunks of samples that are not whole bytes: sample x of the plane
// row (at bit x * bits) goes to bit (x * planes + plane) * bits of the band
// row, most significant bit first in both.
void PlacePlaneBits(const TiffImageDesc* desc, uint32_t plane, uint32_t firstPixel, uint32_t pixels,
                    uint32_t bandRows) {
  const uint32_t bits = SlotShort(*desc, kSlotBitsPerSample);
  const uint32_t planes = desc->planes;
  const uint32_t rowBytes = desc->bytesPerRow;
  // The first piece of each band clears its rows: bits are merged into
  // them, and the pad bits after the last sample stay 0.
  if (plane == 0 && firstPixel == 0) std::memset(desc->stripData, 0, uint64_t{bandRows} * rowBytes);
  for (uint32_t r = 0; r < bandRows; ++r) {
    const uint8_t* src = desc->chunkData + uint64_t{r} * desc->chunkRowBytes;
    uint8_t* dst = desc->stripData + uint64_t{r} * rowBytes;
    uint64_t from = 0;
    uint64_t to = (uint64_t{firstPixel} * planes + plane) * bits;
    const uint64_t step = uint64_t{planes} * bits;
    for (uint32_t x = 0; x < pixels; ++x, to += step - bits) {
      for (uint32_t k = 0; k < bits; ++k, ++from, ++to) {
        const uint32_t bit = (src[from >> 3] >> (7 - (from & 7))) & 1u;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (to & 7));
        dst[to >> 3] = static_cast<uint8_t>(bit != 0 ? dst[to >> 3] | mask : dst[to >> 3] & ~mask);
      }
    }
  }
}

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

uint32_t RowsInGroup(uint32_t length, uint32_t groupRows, uint32_t index) {
  const uint64_t before = static_cast<uint64_t>(index) * groupRows;
  if (before >= length) return 0;
  return static_cast<uint32_t>(length - before < groupRows ? length - before : groupRows);
}

uint32_t RowsInBand(const TiffImageDesc& desc, uint32_t band) {
  return RowsInGroup(SlotLong(desc, kSlotImageLength), BandHeight(desc), band);
}

void PlaceChunk(TiffImageDesc* desc, uint32_t plane, uint32_t column, uint32_t bandRows, uint32_t sampleBytes) {
  const uint32_t width = SlotLong(*desc, kSlotImageWidth);
  const uint32_t rowBytes = desc->bytesPerRow;
  const uint32_t firstPixel = column * desc->chunkWidth;  // column < chunksAcross: below width
  const uint32_t pixels = width - firstPixel < desc->chunkWidth ? width - firstPixel : desc->chunkWidth;
  const uint8_t* const chunk = desc->chunkData;
  uint8_t* const band = desc->stripData;
  if (desc->ycbcrSubH != 0) {
    PlaceYCbCrUnits(desc, firstPixel, pixels, bandRows);
    return;
  }
  if (desc->planes > 1 && sampleBytes == 0) {
    PlacePlaneBits(desc, plane, firstPixel, pixels, bandRows);
    return;
  }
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
