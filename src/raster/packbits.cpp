// PackBits strip decoder, one row at a time. The row loop (packbits_rows.inc)
// is compiled twice on x86-64, its 128-byte block moves plain (SSE2) and in
// AVX2 registers; the AVX2 copy runs only where the processor and the
// operating system support it (ProcessorRunsAvx2, shared with the JPEG
// kernels). Other machines have the plain copy only.
#include "raster/packbits.h"

#include <cstring>

#include "host/processor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rasterin {

namespace plain {
namespace {

inline void Copy128(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 128); }
inline void Fill128(uint8_t* dst, uint8_t value) { std::memset(dst, value, 128); }

#include "raster/packbits_rows.inc"

}  // namespace
}  // namespace plain

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
namespace {

// Four 32-byte moves (the compiler's own copy of 128 bytes stays in 16-byte
// registers).
inline void Copy128(uint8_t* dst, const uint8_t* src) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 96));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 96), d);
}
inline void Fill128(uint8_t* dst, uint8_t value) {
  const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
  for (int i = 0; i < 128; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
}

#include "raster/packbits_rows.inc"

}  // namespace
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

PackBitsKernels BestPackBitsKernels() {
#if defined(__x86_64__)
  if (ProcessorRunsAvx2()) return PackBitsKernels::kAvx2;
#endif
  return PackBitsKernels::kPlain;
}

namespace {

// `kernels`: a set this machine runs.
void DecodeWith(PackBitsKernels kernels, std::span<const uint8_t> input, std::span<uint8_t> out, uint32_t rowBytes,
                uint32_t rows) {
  if (rowBytes == 0) return;
  if (static_cast<uint64_t>(rows) * rowBytes > out.size()) rows = static_cast<uint32_t>(out.size() / rowBytes);
  const auto inputBytes = static_cast<uint32_t>(input.size());
#if defined(__x86_64__)
  if (kernels == PackBitsKernels::kAvx2) {
    avx2::DecodeRows(input.data(), inputBytes, out.data(), rowBytes, rows);
    return;
  }
#endif
  (void)kernels;
  plain::DecodeRows(input.data(), inputBytes, out.data(), rowBytes, rows);
}

}  // namespace

void DecodePackBitsStrip(std::span<const uint8_t> input, std::span<uint8_t> out, uint32_t rowBytes, uint32_t rows) {
  DecodeWith(BestPackBitsKernels(), input, out, rowBytes, rows);
}

void DecodePackBitsStripWith(PackBitsKernels kernels, std::span<const uint8_t> input, std::span<uint8_t> out,
                             uint32_t rowBytes, uint32_t rows) {
  // The AVX2 set only where the machine runs it.
  if (kernels == PackBitsKernels::kAvx2) kernels = BestPackBitsKernels();
  DecodeWith(kernels, input, out, rowBytes, rows);
}

}  // namespace rasterin
