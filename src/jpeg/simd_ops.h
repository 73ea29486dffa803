// Vector operations of the JPEG kernels, one set per instruction set, so a
// kernel written once against `Ops` serves SSE2 (one 128-bit register) and
// AVX2 (two 128-bit halves side by side, each doing what the SSE2 register
// does: every operation here works within a 128-bit half).
//
// A kernel body is included once per set, the AVX2 copy between
// RASTERIN_AVX2_BEGIN and RASTERIN_AVX2_END: code compiled there may use
// AVX2 and runs only after the CPU check (ChooseJpegKernels) said so. The
// rest of the filter stays plain x86-64.
//
// Lane types: "16" = 16-bit lanes, "32" = 32-bit lanes, "8" = bytes.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__clang__)
#define RASTERIN_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define RASTERIN_AVX2_END _Pragma("clang attribute pop")
#else
#define RASTERIN_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define RASTERIN_AVX2_END _Pragma("GCC pop_options")
#endif

namespace rasterin {

struct Sse2Ops {
  using V = __m128i;
  static constexpr int kHalves = 1;  // 128-bit halves per register
  static V Zero() { return _mm_setzero_si128(); }
  static V Set16(int16_t v) { return _mm_set1_epi16(v); }
  static V Set32(int32_t v) { return _mm_set1_epi32(v); }
  // 32-bit lanes of the 16-bit pair (lo, hi): the factor pair of Madd.
  static V Pair(int16_t lo, int16_t hi) {
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                                               static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
  }
  static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Mullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
  // (a x b) >> 16 of the signed 32-bit product.
  static V Mulhi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
  static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V Sub32(V a, V b) { return _mm_sub_epi32(a, b); }
  // a0 x b0 + a1 x b1 for each 32-bit lane of 16-bit pairs.
  static V Madd(V a, V b) { return _mm_madd_epi16(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
  static V Lo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V Hi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  template <int n>
  static V Srai32(V a) { return _mm_srai_epi32(a, n); }
  template <int n>
  static V Slli32(V a) { return _mm_slli_epi32(a, n); }
  template <int n>
  static V Srli16(V a) { return _mm_srli_epi16(a, n); }
  template <int n>
  static V Slli16(V a) { return _mm_slli_epi16(a, n); }
  // Saturating packs: 32 -> 16 signed, 16 -> 8 signed, 16 -> 8 unsigned.
  static V Packs32(V a, V b) { return _mm_packs_epi32(a, b); }
  static V Packs16(V a, V b) { return _mm_packs_epi16(a, b); }
  static V Packus16(V a, V b) { return _mm_packus_epi16(a, b); }
  // The low 16 bits of every 32-bit lane of a then b, in lane order (the
  // int16_t conversion of each, without saturation).
  static V Truncate32(V a, V b) { return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)); }
  // True when every byte is 0.
  static bool AllZero(V a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128())) == 0xFFFF; }
  static V Load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static void Store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  // Bytes 0..7 of v to p.
  static void StoreLow8(void* p, V v) { _mm_storel_epi64(static_cast<V*>(p), v); }
  static void StoreHigh8(void* p, V v) { _mm_storel_epi64(static_cast<V*>(p), _mm_unpackhi_epi64(v, v)); }
};

}  // namespace rasterin

RASTERIN_AVX2_BEGIN
namespace rasterin {

struct Avx2Ops {
  using V = __m256i;
  static constexpr int kHalves = 2;
  static V Zero() { return _mm256_setzero_si256(); }
  static V Set16(int16_t v) { return _mm256_set1_epi16(v); }
  static V Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static V Pair(int16_t lo, int16_t hi) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                                                  static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
  }
  static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V Mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V Mulhi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
  static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static V Lo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V Hi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  template <int n>
  static V Srai32(V a) { return _mm256_srai_epi32(a, n); }
  template <int n>
  static V Slli32(V a) { return _mm256_slli_epi32(a, n); }
  template <int n>
  static V Srli16(V a) { return _mm256_srli_epi16(a, n); }
  template <int n>
  static V Slli16(V a) { return _mm256_slli_epi16(a, n); }
  static V Packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
  static V Packs16(V a, V b) { return _mm256_packs_epi16(a, b); }
  static V Packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
  // Masked to 16 bits first, so the unsigned pack never saturates.
  static V Truncate32(V a, V b) {
    const V low = _mm256_set1_epi32(0xFFFF);
    return _mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  }
  static bool AllZero(V a) { return _mm256_testz_si256(a, a) != 0; }
  static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }
  static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<V*>(p), v); }
  // Two 128-bit values as the halves of one register, and back.
  static V Join(const void* low, const void* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
  }
  static V Broadcast(const void* p) { return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p))); }
};

}  // namespace rasterin
RASTERIN_AVX2_END

#endif  // __x86_64__
