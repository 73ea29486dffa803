// Integer inverse DCT (rows, then columns) and the range-limit table.
#include "jpeg/idct.h"

#include <cstring>

#include "core/filter_instance.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/marker_reader.h"
#include "jpeg/simd_ops.h"

namespace rasterin {
namespace {

// The arithmetic is 32-bit two's complement with wrap-around: corrupt data
// can push sums past 2^31, and the result must then be the machine's, not
// undefined behaviour. Products and sums are done in uint32_t; descaling
// reinterprets the sum as signed and shifts arithmetically.
using Wide = uint32_t;

// Constants: value x 2^13, rounded.
constexpr int32_t k0_298631336 = 2446;
constexpr int32_t k0_390180644 = 3196;
constexpr int32_t k0_541196100 = 4433;
constexpr int32_t k0_765366865 = 6270;
constexpr int32_t k0_899976223 = 7373;
constexpr int32_t k1_175875602 = 9633;
constexpr int32_t k1_501321110 = 12299;
constexpr int32_t k1_847759065 = 15137;
constexpr int32_t k1_961570560 = 16069;
constexpr int32_t k2_053119869 = 16819;
constexpr int32_t k2_562915447 = 20995;
constexpr int32_t k3_072711026 = 25172;
constexpr Wide kOne = 8192;  // 2^13, scales the even part

// Pass 1 keeps two extra bits: descale by 13 - 2. Pass 2 removes them and
// the factor 8 of the 2-D transform: descale by 13 + 2 + 3.
constexpr int kPass1Shift = 11;
constexpr int kPass2Shift = 18;

inline Wide W(int16_t v) { return static_cast<Wide>(static_cast<int32_t>(v)); }

inline int16_t Descale(Wide x, int shift) {
  const Wide rounded = x + (Wide{1} << (shift - 1));
  return static_cast<int16_t>(static_cast<int32_t>(rounded) >> shift);
}

// Eight 8-point transforms side by side: in[i][lane] is input i of
// transform `lane`. Outputs: out0 = even0 + odd3, out7 = even0 - odd3,
// out1 = even1 + odd2, out6 = even1 - odd2, out2 = even2 + odd1,
// out5 = even2 - odd1, out3 = even3 + odd0, out4 = even3 - odd0.
//
// The products of the textbook form are multiplied out: z1 = (in2 + in6) x
// 4433 and t2 = z1 - in6 x 15137 become in2 x 4433 + in6 x (4433 - 15137),
// and so on. In 32-bit wrap-around arithmetic this is exactly the same sum,
// and every term is then a 16-bit input times a 16-bit constant: pmaddwd
// pairs in the vector kernels. Worked example for the odd part
// with only in1 = c: o0 = 2260c, o1 = 6437c, o2 = 9633c, o3 = 11363c, as the
// step-by-step form gives.
inline Wide Mul(int16_t a, int32_t c) { return static_cast<Wide>(static_cast<int32_t>(a) * c); }

// Even part: t2 = z1 - in6 x 15137, t3 = z1 + in2 x 6270 with
// z1 = (in2 + in6) x 4433.
constexpr int32_t kT2In2 = k0_541196100;
constexpr int32_t kT2In6 = k0_541196100 - k1_847759065;
constexpr int32_t kT3In2 = k0_541196100 + k0_765366865;
constexpr int32_t kT3In6 = k0_541196100;
// Odd part, per output: factors of in1, in3, in5, in7 (the products by
// 2446, 16819, 25172, 12299, the z1..z4 factors and z5 = (z3 + z4) x 9633
// collected per input).
constexpr int32_t z5 = k1_175875602;
constexpr int32_t z1 = -k0_899976223;  // o0 and o3
constexpr int32_t z2 = -k2_562915447;  // o1 and o2
constexpr int32_t z3 = -k1_961570560;  // o0 and o2
constexpr int32_t z4 = -k0_390180644;  // o1 and o3
constexpr int32_t kO0[4] = {z1 + z5, z3 + z5, z5, k0_298631336 + z1 + z3 + z5};
constexpr int32_t kO1[4] = {z4 + z5, z2 + z5, k2_053119869 + z2 + z4 + z5, z5};
constexpr int32_t kO2[4] = {z5, k3_072711026 + z2 + z3 + z5, z2 + z5, z3 + z5};
constexpr int32_t kO3[4] = {k1_501321110 + z1 + z4 + z5, z5, z4 + z5, z1 + z5};
static_assert(kO0[0] == 2260 && kO1[0] == 6437 && kO2[0] == 9633 && kO3[0] == 11363);
// Every factor fits a 16-bit lane, and a pmaddwd pair of them times 16-bit
// inputs stays inside 32 bits (|factor pair| < 2^16).
constexpr bool FitsPair(int32_t a, int32_t b) {
  return a >= -32768 && a <= 32767 && b >= -32768 && b <= 32767 && (a < 0 ? -a : a) + (b < 0 ? -b : b) < 65536;
}
static_assert(FitsPair(kT2In2, kT2In6) && FitsPair(kT3In2, kT3In6));
static_assert(FitsPair(kO0[0], kO0[1]) && FitsPair(kO0[2], kO0[3]) && FitsPair(kO1[0], kO1[1]) &&
              FitsPair(kO1[2], kO1[3]) && FitsPair(kO2[0], kO2[1]) && FitsPair(kO2[2], kO2[3]) &&
              FitsPair(kO3[0], kO3[1]) && FitsPair(kO3[2], kO3[3]));

inline void Transform8Lanes(const int16_t in[8][8], Wide even[4][8], Wide odd[4][8]) {
  for (int c = 0; c < 8; ++c) {
    const int16_t i0 = in[0][c], i2 = in[2][c], i4 = in[4][c], i6 = in[6][c];
    const Wide t2 = Mul(i2, kT2In2) + Mul(i6, kT2In6);
    const Wide t3 = Mul(i2, kT3In2) + Mul(i6, kT3In6);
    const Wide t0 = (W(i0) + W(i4)) * kOne;
    const Wide t1 = (W(i0) - W(i4)) * kOne;
    even[0][c] = t0 + t3;  // t10
    even[3][c] = t0 - t3;  // t13
    even[1][c] = t1 + t2;  // t11
    even[2][c] = t1 - t2;  // t12
  }
  for (int c = 0; c < 8; ++c) {
    const int16_t i1 = in[1][c], i3 = in[3][c], i5 = in[5][c], i7 = in[7][c];
    odd[0][c] = Mul(i1, kO0[0]) + Mul(i3, kO0[1]) + Mul(i5, kO0[2]) + Mul(i7, kO0[3]);
    odd[1][c] = Mul(i1, kO1[0]) + Mul(i3, kO1[1]) + Mul(i5, kO1[2]) + Mul(i7, kO1[3]);
    odd[2][c] = Mul(i1, kO2[0]) + Mul(i3, kO2[1]) + Mul(i5, kO2[2]) + Mul(i7, kO2[3]);
    odd[3][c] = Mul(i1, kO3[0]) + Mul(i3, kO3[1]) + Mul(i5, kO3[2]) + Mul(i7, kO3[3]);
  }
}

// Sample from a pass-2 result: clamp to -128..127, then shift by 128
// through the range-limit table.
inline uint8_t ToSample(int16_t v, const uint8_t* rangeLimit) {
  int32_t x = v;
  x = x < -128 ? -128 : (x > 127 ? 127 : x);
  return rangeLimit[x + 128];
}

// The same for the block loop: after the clamp the table lookup is the
// identity plus 128, written out so the eight columns go side by side.
// Without compares (eight lanes at once): a negative v is masked to 0 by
// its own sign, a v above 255 turns 255 - v negative, whose sign sets all
// bits, and the byte keeps 255.
inline uint8_t ToSampleArith(Wide sum) {
  int32_t v = static_cast<int32_t>(Descale(sum, kPass2Shift)) + 128;
  v &= ~(v >> 31);
  v |= (255 - v) >> 31;
  return static_cast<uint8_t>(v);
}

struct RangeLimitTable {
  uint8_t bytes[kRangeLimitBytes];
};
constexpr RangeLimitTable kRangeLimit = [] {
  RangeLimitTable t{};
  for (uint32_t i = 0; i < kRangeLimitBytes; ++i) {
    t.bytes[i] = i < kRangeLimitCentre ? 0 : (i < kRangeLimitCentre + 256 ? static_cast<uint8_t>(i - kRangeLimitCentre) : 255);
  }
  return t;
}();
static_assert(kRangeLimit.bytes[255] == 0 && kRangeLimit.bytes[256] == 0 && kRangeLimit.bytes[257] == 1);
static_assert(kRangeLimit.bytes[511] == 255 && kRangeLimit.bytes[512] == 255 && kRangeLimit.bytes[767] == 255);

// All bits set except those of coefficient 0 (AND mask for the flat-block
// test of one or two rows).
alignas(32) constexpr int16_t kNotDc[16] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

}  // namespace

void FillRangeLimitTable(uint8_t* table) { std::memcpy(table, kRangeLimit.bytes, kRangeLimitBytes); }

const uint8_t* ConstantRangeLimit() { return kRangeLimit.bytes + kRangeLimitCentre; }

void InverseDctBlock(const int16_t* coefficients, const uint16_t* quant, uint8_t* const* rows, uint32_t col,
                     const uint8_t* rangeLimit) {
  // Dequantised, each product kept to 16 bits (a corrupt quantiser and
  // coefficient can overflow them; the low 16 bits are the value).
  int16_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(static_cast<int32_t>(coefficients[i]) * quant[i]);
  // A block with no AC coefficient at all (the most common block of smooth
  // areas) is flat. The general passes give exactly this value: pass 1
  // turns DC into DC x 4 in row 0, pass 2 descales DC x 4 x 2^13.
  bool acZero = true;
  for (int i = 1; i < 64; ++i) {
    if (block[i] != 0) {
      acZero = false;
      break;
    }
  }
  if (acZero) {
    const int16_t row0 = static_cast<int16_t>(W(block[0]) * 4);
    const uint8_t s = ToSample(Descale(W(row0) * kOne, kPass2Shift), rangeLimit);
    for (int r = 0; r < 8; ++r) std::memset(rows[r] + col, s, 8);
    return;
  }

  // Pass 1: rows, in place, all eight side by side (lane r = row r). A row
  // whose AC coefficients are all 0 needs no special case: the transform
  // gives exactly 8 copies of in0 x 4 for it.
  {
    int16_t rowIn[8][8];  // [coefficient][row]
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < 8; ++i) rowIn[i][r] = block[8 * r + i];
    }
    Wide even[4][8];
    Wide odd[4][8];
    Transform8Lanes(rowIn, even, odd);
    for (int r = 0; r < 8; ++r) {
      block[8 * r + 0] = Descale(even[0][r] + odd[3][r], kPass1Shift);
      block[8 * r + 7] = Descale(even[0][r] - odd[3][r], kPass1Shift);
      block[8 * r + 1] = Descale(even[1][r] + odd[2][r], kPass1Shift);
      block[8 * r + 6] = Descale(even[1][r] - odd[2][r], kPass1Shift);
      block[8 * r + 2] = Descale(even[2][r] + odd[1][r], kPass1Shift);
      block[8 * r + 5] = Descale(even[2][r] - odd[1][r], kPass1Shift);
      block[8 * r + 3] = Descale(even[3][r] + odd[0][r], kPass1Shift);
      block[8 * r + 4] = Descale(even[3][r] - odd[0][r], kPass1Shift);
    }
  }
  // Pass 2: columns, all eight side by side (lane c = column c), so each
  // step is one operation over a row of the block. The samples go to a
  // local block first: stores into the byte rows could alias the
  // coefficients and would force every value to be reloaded.
  int16_t col8[8][8];  // [input row][column]
  std::memcpy(col8, block, sizeof(col8));
  uint8_t samples[8][8];
  Wide even[4][8];
  Wide odd[4][8];
  Transform8Lanes(col8, even, odd);
  for (int c = 0; c < 8; ++c) {
    samples[0][c] = ToSampleArith(even[0][c] + odd[3][c]);
    samples[7][c] = ToSampleArith(even[0][c] - odd[3][c]);
    samples[1][c] = ToSampleArith(even[1][c] + odd[2][c]);
    samples[6][c] = ToSampleArith(even[1][c] - odd[2][c]);
    samples[2][c] = ToSampleArith(even[2][c] + odd[1][c]);
    samples[5][c] = ToSampleArith(even[2][c] - odd[1][c]);
    samples[3][c] = ToSampleArith(even[3][c] + odd[0][c]);
    samples[4][c] = ToSampleArith(even[3][c] - odd[0][c]);
  }
  for (int i = 0; i < 8; ++i) std::memcpy(rows[i] + col, samples[i], 8);
}

namespace {

void InverseDctRowPlain(const int16_t* coefficients, uint32_t count, const uint16_t* quant, uint8_t* const* rows,
                        const uint8_t* rangeLimit) {
  for (uint32_t i = 0; i < count; ++i) InverseDctBlock(coefficients + 64 * i, quant, rows, 8 * i, rangeLimit);
}

// The sample of a block without AC coefficients, as the general passes
// compute it (see InverseDctBlock).
inline uint8_t FlatSample(int16_t dc, uint16_t q0) {
  const int16_t dequantised = static_cast<int16_t>(static_cast<int32_t>(dc) * q0);
  const int16_t row0 = static_cast<int16_t>(W(dequantised) * 4);
  int32_t v = static_cast<int32_t>(Descale(W(row0) * kOne, kPass2Shift)) + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline void FillFlat(uint8_t* const* rows, uint32_t col, uint8_t sample) {
  const uint64_t eight = 0x0101010101010101ULL * sample;
  for (int r = 0; r < 8; ++r) std::memcpy(rows[r] + col, &eight, 8);
}

}  // namespace

#if defined(__x86_64__)
namespace sse2 {
namespace {
using Ops = Sse2Ops;
#include "jpeg/idct_simd.inc"

void InverseDctRow(const int16_t* coefficients, uint32_t count, const uint16_t* quant, uint8_t* const* rows,
                   const uint8_t*) {
  V q[8];
  #pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) q[r] = Ops::Load(quant + 8 * r);
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* c = coefficients + 64 * i;
    if (Flat(c)) {
      FillFlat(rows, 8 * i, FlatSample(c[0], quant[0]));
      continue;
    }
    V r[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) r[k] = Ops::Mullo16(Ops::Load(c + 8 * k), q[k]);
    V bytes[4];
    TransformBlock(r, bytes);
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      Ops::StoreLow8(rows[2 * j] + 8 * i, bytes[j]);
      Ops::StoreHigh8(rows[2 * j + 1] + 8 * i, bytes[j]);
    }
  }
}

}  // namespace
}  // namespace sse2

RASTERIN_AVX2_BEGIN
namespace avx2 {
namespace {
using Ops = Avx2Ops;
#include "jpeg/idct_simd.inc"

// Blocks a (low halves) and b (high halves) of one block row, whichever
// columns they have; a lone last block goes as its own pair.
inline void TransformPair(const int16_t* a, const int16_t* b, const V q[8], uint8_t* const* rows, uint32_t colA,
                          uint32_t colB) {
  V r[8];
  #pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) r[k] = Ops::Mullo16(Ops::Join(a + 8 * k, b + 8 * k), q[k]);
  V bytes[4];
  TransformBlock(r, bytes);
  if (colB == colA + 8) {
    // Side by side: each sample row of the pair is 16 bytes, a's then b's.
    #pragma GCC unroll 8
    for (int j = 0; j < 4; ++j) {
      const V rows2 = _mm256_permute4x64_epi64(bytes[j], 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2 * j] + colA), _mm256_castsi256_si128(rows2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2 * j + 1] + colA), _mm256_extracti128_si256(rows2, 1));
    }
    return;
  }
  #pragma GCC unroll 8
  for (int j = 0; j < 4; ++j) {
    const __m128i low = _mm256_castsi256_si128(bytes[j]);
    const __m128i high = _mm256_extracti128_si256(bytes[j], 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * j] + colA), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * j + 1] + colA), _mm_unpackhi_epi64(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * j] + colB), high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * j + 1] + colB), _mm_unpackhi_epi64(high, high));
  }
}

void InverseDctRow(const int16_t* coefficients, uint32_t count, const uint16_t* quant, uint8_t* const* rows,
                   const uint8_t*) {
  V q[8];
  #pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) q[r] = Ops::Broadcast(quant + 8 * r);
  // Non-flat blocks are paired in the order they come.
  const int16_t* waiting = nullptr;
  uint32_t waitingCol = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* c = coefficients + 64 * i;
    if (Flat(c)) {
      FillFlat(rows, 8 * i, FlatSample(c[0], quant[0]));
    } else if (waiting == nullptr) {
      waiting = c;
      waitingCol = 8 * i;
    } else {
      TransformPair(waiting, c, q, rows, waitingCol, 8 * i);
      waiting = nullptr;
    }
  }
  if (waiting != nullptr) TransformPair(waiting, waiting, q, rows, waitingCol, waitingCol);
}

}  // namespace
}  // namespace avx2
RASTERIN_AVX2_END
#endif  // __x86_64__

InverseDctRowFn InverseDctRowRoutine(uint16_t kernels) {
#if defined(__x86_64__)
  if (kernels >= kJpegKernelsAvx2) return avx2::InverseDctRow;
  if (kernels >= kJpegKernelsSse2) return sse2::InverseDctRow;
#endif
  return InverseDctRowPlain;
}

void InverseDctRows(FilterInstance* inst, uint32_t sampleSet, uint32_t startRow) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  const JpegInstanceState& j = inst->state.jpeg;
  if (sampleSet > 1) return;
  const uint8_t* limit = j.rangeLimit != nullptr ? j.rangeLimit : ConstantRangeLimit();
  const InverseDctRowFn transform = InverseDctRowRoutine(d->kernels);
  const int32_t ns = d->scanComponentCount;
  for (int32_t k = 0; k < ns && k < static_cast<int32_t>(kJpegMaxComponents); ++k) {
    const JpegComponent* c = d->scanComponents[k];
    int16_t* const* coefficients = j.coefficientRows[k];
    uint8_t* const* samples = j.sampleRows[sampleSet][k];
    if (c == nullptr || coefficients == nullptr || samples == nullptr) continue;
    // The component's quantisation table in natural order, the order of
    // the coefficient blocks.
    alignas(32) uint16_t quant[64];
    const uint16_t* zigzag = d->quantTables[c->quantTable & 3];
    for (int i = 0; i < 64; ++i) quant[kZigzag[i]] = zigzag[i];
    // Work only inside what the buffers were made for: bufMcuHeight block
    // rows of bufAlignedWidth / 8 blocks, 10 x bufV sample rows.
    const uint32_t blocks = (c->alignedWidth < j.bufAlignedWidth[k] ? c->alignedWidth : j.bufAlignedWidth[k]) / 8;
    const uint32_t blockRows = c->mcuHeight < j.bufMcuHeight[k] ? c->mcuHeight : j.bufMcuHeight[k];
    const uint32_t sampleRows = kJpegRowGroups * j.bufV[k];
    for (uint32_t b = 0; b < blockRows; ++b) {
      const uint32_t top = startRow + 8 * b;
      if (top + 8 > sampleRows) break;
      transform(coefficients[b], blocks, quant, samples + top, limit);
    }
  }
}

}  // namespace rasterin
