// Horizontal predictor reversal, 8- and 16-bit samples. The running sums of
// the channels are kept in registers (a store followed by a load of the
// same byte a few samples later would chain every sample to the last),
// reading differences from `src` and writing sums to `dst`, which may be
// the same row.
#include "raster/predictor.h"

#include <cstring>

#include "core/tiff_records.h"

namespace rasterin {
namespace {

// Samples of the row the predictor covers: width x samples, cut to the
// row's length. Computed in 64 bits: rows may hold more than 65535 samples.
inline uint64_t SampleCount(uint32_t samplesPerPixel, uint32_t width, uint64_t samplesInRow) {
  const uint64_t samples = static_cast<uint64_t>(samplesPerPixel) * width;
  return samples < samplesInRow ? samples : samplesInRow;
}

// 8-bit samples, a fixed stride: one register per channel (the loops over
// the channels are unrolled, so every index into `acc` is a constant).
template <uint32_t kStride>
void Sum8Fixed(const uint8_t* src, uint8_t* dst, uint64_t count) {
  uint8_t acc[kStride] = {};
#pragma GCC unroll 8
  for (uint32_t c = 0; c < kStride; ++c) {
    if (c < count) dst[c] = acc[c] = src[c];
  }
  uint64_t i = kStride;
  for (; i + kStride <= count; i += kStride) {
#pragma GCC unroll 8
    for (uint32_t c = 0; c < kStride; ++c) {
      acc[c] = static_cast<uint8_t>(acc[c] + src[i + c]);
      dst[i + c] = acc[c];
    }
  }
#pragma GCC unroll 8
  for (uint32_t c = 0; c < kStride; ++c) {
    if (i + c < count) dst[i + c] = static_cast<uint8_t>(acc[c] + src[i + c]);
  }
}

void Sum8(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t stride) {
  switch (stride) {
    case 1: Sum8Fixed<1>(src, dst, count); return;
    case 2: Sum8Fixed<2>(src, dst, count); return;
    case 3: Sum8Fixed<3>(src, dst, count); return;
    case 4: Sum8Fixed<4>(src, dst, count); return;
    case 5: Sum8Fixed<5>(src, dst, count); return;
    case 6: Sum8Fixed<6>(src, dst, count); return;
    case 8: Sum8Fixed<8>(src, dst, count); return;
    default:
      // Wide pixels: the sum of a sample is stored `stride` bytes before it
      // is read again, far enough for the store to have settled.
      for (uint64_t i = 0; i < count && i < stride; ++i) dst[i] = src[i];
      for (uint64_t i = stride; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] + dst[i - stride]);
  }
}

template <bool kBigEndian>
void Sum16(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t stride) {
  auto load = [](const uint8_t* p) -> uint32_t {
    return kBigEndian ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
  };
  auto store = [](uint8_t* p, uint32_t v) {
    if (kBigEndian) {
      p[0] = static_cast<uint8_t>(v >> 8);
      p[1] = static_cast<uint8_t>(v);
    } else {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    }
  };
  for (uint64_t i = 0; i < count && i < stride; ++i) std::memcpy(dst + 2 * i, src + 2 * i, 2);
  for (uint64_t i = stride; i < count; ++i) store(dst + 2 * i, (load(src + 2 * i) + load(dst + 2 * (i - stride))) & 0xFFFF);
}

RasterStatus Sum(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width, const uint8_t* src, uint8_t* dst,
                 uint64_t rowBytes, uint16_t byteOrder) {
  if (samplesPerPixel == 0) return RasterStatus::Ok;
  if (bitsPerSample == 8) {
    Sum8(src, dst, SampleCount(samplesPerPixel, width, rowBytes), samplesPerPixel);
    return RasterStatus::Ok;
  }
  if (bitsPerSample == 16) {
    const uint64_t count = SampleCount(samplesPerPixel, width, rowBytes / 2);
    if (byteOrder == kByteOrderBig) {
      Sum16<true>(src, dst, count, samplesPerPixel);
    } else {
      Sum16<false>(src, dst, count, samplesPerPixel);
    }
    return RasterStatus::Ok;
  }
  return RasterStatus::Unsupported;
}

// Bytes of the row the sums do not cover.
uint64_t CoveredBytes(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width, uint64_t rowBytes) {
  if (samplesPerPixel == 0) return 0;
  if (bitsPerSample == 8) return SampleCount(samplesPerPixel, width, rowBytes);
  if (bitsPerSample == 16) return 2 * SampleCount(samplesPerPixel, width, rowBytes / 2);
  return 0;
}

}  // namespace

RasterStatus UndoHorizontalPredictor(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width,
                                     std::span<uint8_t> row, uint16_t byteOrder) {
  return Sum(bitsPerSample, samplesPerPixel, width, row.data(), row.data(), row.size(), byteOrder);
}

RasterStatus UndoHorizontalPredictorInto(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width,
                                         std::span<const uint8_t> differences, std::span<uint8_t> row,
                                         uint16_t byteOrder) {
  const uint64_t n = differences.size() < row.size() ? differences.size() : row.size();
  const uint64_t covered = CoveredBytes(bitsPerSample, samplesPerPixel, width, n);
  if (covered < n) std::memcpy(row.data() + covered, differences.data() + covered, n - covered);
  const RasterStatus status = Sum(bitsPerSample, samplesPerPixel, width, differences.data(), row.data(), n, byteOrder);
  if (status != RasterStatus::Ok) std::memcpy(row.data(), differences.data(), n);
  return status;
}

}  // namespace rasterin
