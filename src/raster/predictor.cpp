// Horizontal predictor reversal, 8- and 16-bit samples. The running sums of
// the channels are kept in registers (a store followed by a load of the
// same byte a few samples later would chain every sample to the last),
// reading differences from `src` and writing sums to `dst`, which may be
// the same row. On x86-64, 8-bit rows of 1 to 4 samples per pixel are
// summed 16 (for 3 samples 12) bytes at a time in SSE2 registers, the same
// sums modulo 256.
#include "raster/predictor.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// One vector of differences summed along itself: each pixel (of kStride
// bytes) plus all before it in the vector. The pixels' running sums are
// this plus the carry, the last pixel of the previous vector's sums in
// every pixel's place.
template <uint32_t kStride>
inline __m128i PrefixWithinVector(__m128i x) {
  x = _mm_add_epi8(x, _mm_slli_si128(x, kStride));
  x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * kStride));
  if constexpr (kStride <= 2) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * kStride));
  if constexpr (kStride == 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
  return x;
}

// The last pixel of the vector (bytes 16 - kStride ..; for 3 samples the
// fourth pixel, bytes 9..11) in every pixel's place.
template <uint32_t kStride>
inline __m128i LastPixelEverywhere(__m128i x) {
  if constexpr (kStride == 4) return _mm_shuffle_epi32(x, 0xFF);
  if constexpr (kStride == 2) return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
  if constexpr (kStride == 1) return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
  __m128i c = _mm_and_si128(_mm_srli_si128(x, 9), _mm_set_epi32(0, 0, 0, 0x00FFFFFF));
  c = _mm_or_si128(c, _mm_slli_si128(c, 3));
  return _mm_or_si128(c, _mm_slli_si128(c, 6));
}

// Sums whole vectors from the row's start; returns the bytes done. Each
// vector's sums depend on the previous only through one add of the carry.
template <uint32_t kStride>
uint64_t Sum8Vectors(const uint8_t* src, uint8_t* dst, uint64_t count) {
  constexpr uint64_t kStep = kStride == 3 ? 12 : 16;
  __m128i carry = _mm_setzero_si128();
  uint64_t i = 0;
  for (; i + 16 <= count; i += kStep) {
    const __m128i prefix =
        PrefixWithinVector<kStride>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    const __m128i sums = _mm_add_epi8(prefix, carry);
    if constexpr (kStride == 3) {
      // 12 bytes: the four bytes after them are the next vector's, unread
      // yet when the row is summed in place.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), sums);
      const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
      std::memcpy(dst + i + 8, &tail, 4);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), sums);
    }
    carry = _mm_add_epi8(carry, LastPixelEverywhere<kStride>(prefix));
  }
  return i;
}
#endif

// The bytes after the vectors: each sample plus the sum kStride before it.
inline void Sum8Tail(const uint8_t* src, uint8_t* dst, uint64_t from, uint64_t count, uint32_t stride) {
  for (uint64_t i = from; i < count; ++i) dst[i] = static_cast<uint8_t>(src[i] + (i >= stride ? dst[i - stride] : 0));
}

template <uint32_t kStride>
void Sum8Best(const uint8_t* src, uint8_t* dst, uint64_t count, PredictorPath path) {
#if defined(__SSE2__)
  if (path == PredictorPath::Sse2) {
    Sum8Tail(src, dst, Sum8Vectors<kStride>(src, dst, count), count, kStride);
    return;
  }
#endif
  (void)path;
  Sum8Fixed<kStride>(src, dst, count);
}

void Sum8(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t stride, PredictorPath path) {
  switch (stride) {
    case 1: Sum8Best<1>(src, dst, count, path); return;
    case 2: Sum8Best<2>(src, dst, count, path); return;
    case 3: Sum8Best<3>(src, dst, count, path); return;
    case 4: Sum8Best<4>(src, dst, count, path); return;
    default: break;
  }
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
                 uint64_t rowBytes, uint16_t byteOrder, PredictorPath path) {
  if (samplesPerPixel == 0) return RasterStatus::Ok;
  if (bitsPerSample == 8) {
    Sum8(src, dst, SampleCount(samplesPerPixel, width, rowBytes), samplesPerPixel, path);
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

bool PredictorPathAvailable(PredictorPath path) {
#if defined(__SSE2__)
  return path == PredictorPath::Portable || path == PredictorPath::Sse2;
#else
  return path == PredictorPath::Portable;
#endif
}

RasterStatus UndoHorizontalPredictor(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width,
                                     std::span<uint8_t> row, uint16_t byteOrder, PredictorPath path) {
  return Sum(bitsPerSample, samplesPerPixel, width, row.data(), row.data(), row.size(), byteOrder, path);
}

RasterStatus UndoHorizontalPredictorInto(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width,
                                         std::span<const uint8_t> differences, std::span<uint8_t> row,
                                         uint16_t byteOrder, PredictorPath path) {
  const uint64_t n = differences.size() < row.size() ? differences.size() : row.size();
  const uint64_t covered = CoveredBytes(bitsPerSample, samplesPerPixel, width, n);
  if (covered < n) std::memcpy(row.data() + covered, differences.data() + covered, n - covered);
  const RasterStatus status =
      Sum(bitsPerSample, samplesPerPixel, width, differences.data(), row.data(), n, byteOrder, path);
  if (status != RasterStatus::Ok) std::memcpy(row.data(), differences.data(), n);
  return status;
}

}  // namespace rasterin
