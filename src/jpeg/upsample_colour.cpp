// Upsampling by replication and the colour converters.
#include "jpeg/upsample_colour.h"

#include <cassert>
#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"
#include "jpeg/idct.h"
#include "jpeg/marker_reader.h"
#include "jpeg/simd_ops.h"
#include "rasterin/options.h"

namespace rasterin {
namespace {

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline uint32_t ScanCount(const JpegDecoder* d) {
  const int32_t ns = d->scanComponentCount;
  return ns < 1 ? 0u : Min(static_cast<uint32_t>(ns), kJpegMaxComponents);
}

// One row group of replication: hx copies of each sample across.
inline uint32_t ReplicateRow(const uint8_t* in, uint8_t* out, uint32_t inWidth, uint32_t hx, uint32_t outWidth) {
  if (hx == 0) return 0;
  const uint32_t samples = Min(inWidth, outWidth / hx);
  switch (hx) {
    case 1:
      std::memcpy(out, in, samples);
      break;
    case 2:
      for (uint32_t x = 0; x < samples; ++x) out[2 * x] = out[2 * x + 1] = in[x];
      break;
    default:
      for (uint32_t x = 0; x < samples; ++x) std::memset(out + x * hx, in[x], hx);
      break;
  }
  return samples * hx;
}

// The YCbCr tables as plain locals of a converter loop: the loop stores
// bytes, which could alias any table pointer read through the row record.
struct YccTables {
  const int16_t* crToR;
  const int16_t* cbToB;
  const int32_t* crToG;
  const int32_t* cbToG;
};

// The three YCbCr sums of one pixel (before clamping).
struct Rgb {
  int32_t r, g, b;
};
inline Rgb YccSums(const YccTables& t, int32_t y, uint8_t cb, uint8_t cr) {
  return {y + t.crToR[cr], y + ((t.crToG[cr] + t.cbToG[cb]) >> 16), y + t.cbToB[cb]};
}
// One RGB pixel of the sums, each through the range limit.
inline void PutLimited(uint8_t* pixel, const uint8_t* limit, const Rgb& s) {
  pixel[0] = limit[s.r];
  pixel[1] = limit[s.g];
  pixel[2] = limit[s.b];
}

void EnsureYccTables(FilterInstance* inst) {
  const JpegInstanceState& j = inst->state.jpeg;
  if (j.crToR == nullptr || j.cbToB == nullptr || j.crToG == nullptr || j.cbToG == nullptr) BuildYccTables(inst);
}

// Corner colours of the CMYK cube for the interpolated model: corner j has
// cyan when bit 3 of j is set, magenta bit 2, yellow bit 1, black bit 0.
// The sixteenth corner (all four inks) is black and not listed.
constexpr double kCmykCorners[15][3] = {
    {255.0, 255.0, 255.0},         // none
    {35.01153, 31.00812, 32.00251},  // black
    {255.0, 241.9951, 0.0},        // yellow
    {27.99931, 26.01023, 0.0},     // yellow, black
    {236.0025, 0.0, 139.9952},     // magenta
    {36.00612, 0.0, 0.0},          // magenta, black
    {236.9971, 27.99931, 36.00613},  // magenta, yellow
    {33.99152, 0.0, 0.0},          // magenta, yellow, black
    {0.0, 172.9922, 239.0115},     // cyan
    {0.0, 14.99412, 36.00621},     // cyan, black
    {0.0, 166.0051, 79.99352},     // cyan, yellow
    {0.0, 18.99752, 0.0},          // cyan, yellow, black
    {46.00211, 49.01121, 145.9875},  // cyan, magenta
    {0.0, 0.0, 1.989413},          // cyan, magenta, black
    {54.00913, 54.03453, 56.99251},  // cyan, magenta, yellow
};

inline uint8_t TruncateToByte(double v) {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// Old-style JPEG is the only TIFF JPEG whose samples are taken in the
// reference range: a compression-7 stream is plain JFIF YCbCr (writers code
// full range whatever the field says, and libtiff's own rendering of it
// ignores the field), and a JPEG file has no such field.
bool WantsReferenceExpansion(const FilterInstance* inst, const JpegDecoder* d) {
  if (d->compression != 6 || inst->state.jpeg.tiff.photometric != 6) return false;
  uint8_t scratch[768];
  return FillReferenceRemap(inst->state.jpeg.tiff.referenceBlackWhite, scratch);
}

// ---- Where a converter call reads and writes -------------------------------

// Frame components a model reads.
uint32_t ModelInputs(uint16_t model) {
  switch (model) {
    case kModelGrey:
    case kModelFirstComponent: return 1;
    case kModelYcc:
    case kModelYccExpanded:
    case kModelStoredRgb: return 3;
    default: return 4;
  }
}

bool ModelUsesTables(uint16_t model) { return model == kModelYcc || model == kModelYccExpanded || model == kModelYcck; }

// Scan component holding frame component `index`, or -1.
int32_t ScanIndexOf(const JpegDecoder* d, uint32_t index) {
  for (uint32_t k = 0; k < ScanCount(d); ++k) {
    if (d->scanComponents[k] != nullptr && d->scanComponents[k]->index == index) return static_cast<int32_t>(k);
  }
  return -1;
}

// True when the row routine can read every component the model needs
// straight from the sample rows: each is in the scan and replicated once
// or twice across (shift 0 or 1, written to `shift`).
bool ReadsSampleRows(const JpegDecoder* d, uint8_t shift[kJpegMaxComponents]) {
  if (d->colourModel == kModelGrey || d->maxH <= 0 || d->maxV <= 0) return false;
  const uint32_t inputs = ModelInputs(d->colourModel);
  if (inputs > static_cast<uint32_t>(d->componentCount)) return false;
  for (uint32_t c = 0; c < inputs; ++c) {
    const int32_t k = ScanIndexOf(d, c);
    if (k < 0) return false;
    const JpegComponent* comp = d->scanComponents[k];
    if (comp->h == 0 || comp->v == 0 || d->maxH % comp->h != 0 || d->maxV % comp->v != 0) return false;
    const uint32_t hx = static_cast<uint32_t>(d->maxH) / comp->h;
    if (hx > 2) return false;
    shift[c] = static_cast<uint8_t>(hx - 1);
  }
  return true;
}

// One converter call: per input component the row table, the divisor that
// maps an output row to its row there, and the sample shift; rows and
// pixels cut to what every buffer holds, so a row routine never reads or
// writes outside them.
struct ColourSources {
  uint8_t* const* in[kJpegMaxComponents];
  uint32_t rowDivisor[kJpegMaxComponents];
  uint8_t shift[kJpegMaxComponents];
  uint32_t inputs;
  uint32_t rows;
  uint32_t width;  // pixels
};

bool PrepareSources(FilterInstance* inst, uint32_t rowCount, ColourSources* s) {
  const JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  s->inputs = ModelInputs(d->colourModel);
  if (j.colourRows == nullptr || s->inputs > kJpegMaxComponents) return false;
  s->rows = Min(rowCount, j.colourRowsRows);
  const uint64_t outBytes = static_cast<uint64_t>(j.colourRowsComponents) * j.colourRowsWidth;
  s->width = Min(d->width, static_cast<uint32_t>(Min(outBytes / 3, 0xFFFFFFFFu)));
  if (d->colourFromSamples == 0) {
    if (j.compRowsCount < s->inputs) return false;
    for (uint32_t c = 0; c < s->inputs; ++c) {
      if (j.componentRows[c] == nullptr) return false;
      s->in[c] = j.componentRows[c];
      s->rowDivisor[c] = 1;
      s->shift[c] = 0;
    }
    s->rows = Min(s->rows, j.compRowsRows);
    s->width = Min(s->width, j.compRowsWidth);
    return true;
  }
  const uint32_t set = d->bufferToggle & 1;
  for (uint32_t c = 0; c < s->inputs; ++c) {
    const int32_t k = ScanIndexOf(d, c);
    if (k < 0 || j.sampleRows[set][k] == nullptr) return false;
    const JpegComponent* comp = d->scanComponents[k];
    // The sample buffers hold 10 groups of the v rows they were made for.
    if (comp->v == 0 || comp->h == 0 || comp->v > j.bufV[k]) return false;
    const uint32_t vx = static_cast<uint32_t>(d->maxV) / comp->v;
    const uint32_t hx = static_cast<uint32_t>(d->maxH) / comp->h;
    if (vx == 0 || hx == 0 || hx > 2) return false;
    s->in[c] = j.sampleRows[set][k];
    s->rowDivisor[c] = vx;
    s->shift[c] = static_cast<uint8_t>(hx - 1);
    const uint32_t heldRows = kJpegRowGroups * j.bufV[k];
    s->rows = Min(s->rows, heldRows * vx);
    const uint32_t samples = Min(comp->alignedWidth, j.bufAlignedWidth[k]);
    s->width = Min(s->width, static_cast<uint32_t>(Min(uint64_t{samples} * hx, 0xFFFFFFFFu)));
  }
  return true;
}

// ---- Row routines, plain C++ ------------------------------------------------

// The row's inputs as locals (the loops store bytes, which could alias any
// field read through the row record): at(c, x) is pixel x of input c.
struct Inputs {
  explicit Inputs(const JpegColourRow* p) {
    for (uint32_t c = 0; c < kJpegMaxComponents; ++c) {
      in[c] = p->in[c];
      shift[c] = p->shift[c];
    }
  }
  uint8_t operator()(uint32_t c, uint32_t x) const { return in[c][x >> shift[c]]; }
  const uint8_t* in[kJpegMaxComponents];
  uint32_t shift[kJpegMaxComponents];
};

void RowFirstComponent(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = at(0, x);
}

void RowYcc(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  const YccTables t{p->crToR, p->cbToB, p->crToG, p->cbToG};
  const uint8_t* const limit = p->limit;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    const Rgb s = YccSums(t, at(0, x), at(1, x), at(2, x));
    PutLimited(out + 3 * x, limit, s);
  }
}

// RowYcc for luma at full resolution and chroma at full (kChromaShift 0)
// or half resolution (1): the shifts known, the samples indexed directly.
template <uint32_t kChromaShift>
void RowYccFixed(const JpegColourRow* p) {
  const YccTables t{p->crToR, p->cbToB, p->crToG, p->cbToG};
  const uint8_t* const limit = p->limit;
  const uint8_t* const y = p->in[0];
  const uint8_t* const cb = p->in[1];
  const uint8_t* const cr = p->in[2];
  const uint32_t width = p->width;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    const Rgb s = YccSums(t, y[x], cb[x >> kChromaShift], cr[x >> kChromaShift]);
    PutLimited(out + 3 * x, limit, s);
  }
}

// As RowYcc, each sample first mapped through the remap (none: RowYcc).
void RowYccExpanded(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  const uint8_t* const remap = p->remap;
  if (remap == nullptr) {
    RowYcc(p);
    return;
  }
  const YccTables t{p->crToR, p->cbToB, p->crToG, p->cbToG};
  const uint8_t* const limit = p->limit;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    const Rgb s = YccSums(t, remap[at(0, x)], remap[256 + at(1, x)], remap[512 + at(2, x)]);
    PutLimited(out + 3 * x, limit, s);
  }
}

void RowYcck(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  const YccTables t{p->crToR, p->cbToB, p->crToG, p->cbToG};
  const uint8_t* const limit = p->limit;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    // Adobe YCCK: YCbCr gives the inverted CMY inks, K is stored inverted.
    const Rgb s = YccSums(t, at(0, x), at(1, x), at(2, x));
    const uint32_t k = at(3, x);
    out[3 * x] = static_cast<uint8_t>(k * (255u - limit[s.r]) / 255u);
    out[3 * x + 1] = static_cast<uint8_t>(k * (255u - limit[s.g]) / 255u);
    out[3 * x + 2] = static_cast<uint8_t>(k * (255u - limit[s.b]) / 255u);
  }
}

void RowCmyk(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    // Plain CMYK, 0 = no ink. (255 x 255 + 127) >> 8 = 254: white is 254.
    const uint32_t white = 255u - at(3, x);
    out[3 * x] = static_cast<uint8_t>(((255u - at(0, x)) * white + 127u) >> 8);
    out[3 * x + 1] = static_cast<uint8_t>(((255u - at(1, x)) * white + 127u) >> 8);
    out[3 * x + 2] = static_cast<uint8_t>(((255u - at(2, x)) * white + 127u) >> 8);
  }
}

void RowCmykInterpolated(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  for (uint32_t x = 0; x < width; ++x) {
    CmykInterpolatedPixel(at(0, x), at(1, x), at(2, x), at(3, x), p->out + 3 * x);
  }
}

void RowStoredRgb(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    out[3 * x] = at(0, x);
    out[3 * x + 1] = at(1, x);
    out[3 * x + 2] = at(2, x);
  }
}

void RowStoredCmyk(const JpegColourRow* p) {
  const Inputs at(p);
  const uint32_t width = p->width;
  uint8_t* out = p->out;
  for (uint32_t x = 0; x < width; ++x) {
    // Adobe CMYK without transform: inverted inks, 255 = none.
    const uint32_t k = at(3, x);
    out[3 * x] = static_cast<uint8_t>(at(0, x) * k / 255u);
    out[3 * x + 1] = static_cast<uint8_t>(at(1, x) * k / 255u);
    out[3 * x + 2] = static_cast<uint8_t>(at(2, x) * k / 255u);
  }
}

// The vector routines' forms of the table terms (BuildYccTables: entry i
// of each table is its start plus i times its step, shifted by 16) equal
// the tables for every sample value.
constexpr int32_t TableCrToR(int32_t cr) { return (-11682187 + 91882 * cr) >> 16; }
constexpr int32_t TableCbToB(int32_t cb) { return (-14773807 + 116130 * cb) >> 16; }
constexpr int32_t TableGreen(int32_t cr, int32_t cb) { return ((5967255 - 46802 * cr) + (2908403 - 22554 * cb)) >> 16; }
constexpr int32_t VectorCrToR(int32_t cr) { return cr - 127 + ((13173 * (2 * cr - 255)) >> 16); }
constexpr int32_t VectorCbToB(int32_t cb) { return 2 * cb - 225 + ((-14942 * cb - 28207) >> 16); }
constexpr int32_t VectorGreen(int32_t cr, int32_t cb) { return 135 - cr + ((18734 * cr - 22554 * cb + 28298) >> 16); }
constexpr bool VectorTermsMatchTheTables() {
  for (int32_t a = 0; a < 256; ++a) {
    if (TableCrToR(a) != VectorCrToR(a) || TableCbToB(a) != VectorCbToB(a)) return false;
    for (int32_t b = 0; b < 256; ++b) {
      if (TableGreen(a, b) != VectorGreen(a, b)) return false;
    }
  }
  return true;
}
static_assert(VectorTermsMatchTheTables());
static_assert(91882 == 65536 + 26346 && 2 * 13173 == 26346 && 116130 == 131072 - 14942 && 46802 == 65536 - 18734);

}  // namespace

namespace {

// ---- Smooth chroma ------------------------------------------------------------
//
// The triangle filter: each output sample weighs the nearer input sample 3
// and the further one 1. Across (hx = 2): out[2i] = (3 in[i] + in[i-1] + 1)
// >> 2 and out[2i+1] = (3 in[i] + in[i+1] + 2) >> 2. Down (vx = 2): the top
// output row of sample row r weighs row r - 1, the bottom one r + 1, biases 1
// and 2. Both (h2v2): the column sums c = 3 near + far are filtered across
// as (3 c[i] + c[i-1] + 8) >> 4 and (3 c[i] + c[i+1] + 7) >> 4. A missing
// neighbour (before the first or after the last real sample or row) is the
// sample itself, so the outer samples of a row come out copied (across) or
// as (4 c + 8) >> 4 and (4 c + 7) >> 4. A component at most 2 samples wide
// is replicated across. Worked example (h2v1, in = 10, 20): 10, (30 + 20 +
// 2) >> 2 = 13, (60 + 10 + 1) >> 2 = 17, 20.

enum : uint8_t {
  kSmoothCopy = 0,     // full resolution
  kSmoothReplicate,    // any other factors: replication
  kSmoothAcross,       // h2v1
  kSmoothDown,         // h1v2
  kSmoothBoth,         // h2v2
};

uint8_t SmoothMode(const JpegComponent* c, uint32_t hx, uint32_t vx) {
  const bool across = hx == 2 && c->sampleWidth > 2;
  if (hx == 1 && vx == 1) return kSmoothCopy;
  if (across && vx == 1) return kSmoothAcross;
  if (across && vx == 2) return kSmoothBoth;
  if (hx == 1 && vx == 2) return kSmoothDown;
  return kSmoothReplicate;
}

// Output pairs of input samples from .. to - 1 of a row of `width` (> 0).
inline void SmoothAcrossRange(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t near = 3u * in[i];
    out[2 * i] = static_cast<uint8_t>((near + in[i == 0 ? 0 : i - 1] + 1) >> 2);
    out[2 * i + 1] = static_cast<uint8_t>((near + in[i + 1 < width ? i + 1 : i] + 2) >> 2);
  }
}

inline void SmoothBothRange(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t width, uint32_t from,
                            uint32_t to) {
  auto sum = [&](uint32_t i) { return 3u * near[i] + far[i]; };
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t c3 = 3 * sum(i);
    out[2 * i] = static_cast<uint8_t>((c3 + sum(i == 0 ? 0 : i - 1) + 8) >> 4);
    out[2 * i + 1] = static_cast<uint8_t>((c3 + sum(i + 1 < width ? i + 1 : i) + 7) >> 4);
  }
}

// Row routines of the filter (SmoothRowFn): `far` is unused across.
using SmoothRowFn = void (*)(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t width);

void SmoothAcrossRow(const uint8_t* in, const uint8_t*, uint8_t* out, uint32_t width) {
  SmoothAcrossRange(in, out, width, 0, width);
}

void SmoothBothRow(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t width) {
  SmoothBothRange(near, far, out, width, 0, width);
}

void SmoothDownRow(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t width, uint32_t bias) {
  for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>((3u * near[i] + far[i] + bias) >> 2);
}

}  // namespace

// ---- Row routines, SIMD ----------------------------------------------------------

#if defined(__x86_64__)
namespace sse2 {
namespace {
using Ops = Sse2Ops;

inline __m128i LoadBytes(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i LoadWidened(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Four pixels (R, G, B, 0 in each 32-bit lane) as 12 bytes at the bottom.
inline __m128i Pack12(__m128i px) {
  // Per 64 bits: pixel 0 in bits 0..23, pixel 1 moved down to 24..47.
  const __m128i low24 = _mm_set1_epi64x(0x0000000000FFFFFFLL);
  const __m128i next24 = _mm_set1_epi64x(0x0000FFFFFF000000LL);
  const __m128i six = _mm_or_si128(_mm_and_si128(px, low24), _mm_and_si128(_mm_srli_epi64(px, 8), next24));
  // The upper six bytes down against the lower six.
  return _mm_or_si128(_mm_move_epi64(six), _mm_srli_si128(_mm_unpackhi_epi64(_mm_setzero_si128(), six), 2));
}

// 16 pixels, 48 bytes (and 4 bytes of zeros after them).
inline void StoreRgb(uint8_t* out, __m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg0 = _mm_unpacklo_epi8(r, g);
  const __m128i rg1 = _mm_unpackhi_epi8(r, g);
  const __m128i b0 = _mm_unpacklo_epi8(b, zero);
  const __m128i b1 = _mm_unpackhi_epi8(b, zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Pack12(_mm_unpacklo_epi16(rg0, b0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), Pack12(_mm_unpackhi_epi16(rg0, b0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), Pack12(_mm_unpacklo_epi16(rg1, b1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 36), Pack12(_mm_unpackhi_epi16(rg1, b1)));
}

#include "jpeg/colour_simd.inc"
#include "jpeg/smooth_simd.inc"

}  // namespace
}  // namespace sse2

RASTERIN_AVX2_BEGIN
namespace avx2 {
namespace {
using Ops = Avx2Ops;

inline __m256i LoadBytes(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i LoadWidened(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 32 pixels, 96 bytes (and 4 bytes of zeros after them). Each 128-bit half
// holds pixels 0..15 and 16..31 of the step; groups of four pixels
// (R, G, B, 0) lose their fourth bytes to one byte shuffle.
inline void StoreRgb(uint8_t* out, __m256i r, __m256i g, __m256i b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rg0 = _mm256_unpacklo_epi8(r, g);
  const __m256i rg1 = _mm256_unpackhi_epi8(r, g);
  const __m256i b0 = _mm256_unpacklo_epi8(b, zero);
  const __m256i b1 = _mm256_unpackhi_epi8(b, zero);
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                           9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i q0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(rg0, b0), squeeze);  // pixels 0..3, 16..19
  const __m256i q1 = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(rg0, b0), squeeze);  // 4..7, 20..23
  const __m256i q2 = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(rg1, b1), squeeze);  // 8..11, 24..27
  const __m256i q3 = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(rg1, b1), squeeze);  // 12..15, 28..31
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(q0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_castsi256_si128(q1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_castsi256_si128(q2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 36), _mm256_castsi256_si128(q3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm256_extracti128_si256(q0, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 60), _mm256_extracti128_si256(q1, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 72), _mm256_extracti128_si256(q2, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 84), _mm256_extracti128_si256(q3, 1));
}

#include "jpeg/colour_simd.inc"
#include "jpeg/smooth_simd.inc"

}  // namespace
}  // namespace avx2
RASTERIN_AVX2_END
#endif  // __x86_64__

namespace {
}  // namespace

bool FillReferenceRemap(const uint32_t reference[6], uint8_t remap[768]) {
  for (uint32_t c = 0; c < 3; ++c) {
    if (reference[2 * c] == reference[2 * c + 1]) return false;
  }
  uint8_t table[768];
  bool identity = true;
  for (uint32_t c = 0; c < 3; ++c) {
    const int64_t black = reference[2 * c];
    const int64_t range = int64_t{reference[2 * c + 1]} - black;  // nonzero, |range| < 2^32
    const int64_t codeRange = c == 0 ? 255 : 127;
    const int64_t centre = c == 0 ? 0 : 128;
    for (int64_t v = 0; v < 256; ++v) {
      // |(v - black) x codeRange| < 2^41: no overflow; division truncates
      // toward zero. Y 16..235 -> 0..255; C 16, 128, 240 -> 1, 128, 255.
      int64_t e = centre + (v - black) * codeRange / range;
      e = e < 0 ? 0 : (e > 255 ? 255 : e);
      table[256 * c + v] = static_cast<uint8_t>(e);
      identity = identity && e == v;
    }
  }
  if (identity) return false;
  std::memcpy(remap, table, sizeof table);
  return true;
}

int16_t SelectUpsamplers(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const uint32_t ns = ScanCount(d);
  for (uint32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    if (c == nullptr || c->h == 0 || c->v == 0 || d->maxH <= 0 || d->maxV <= 0) return 9;
    if (c->h == d->maxH && c->v == d->maxV) {
      d->upsample[k] = CopyUpsample;
    } else if (d->maxH % c->h == 0 && d->maxV % c->v == 0) {
      d->upsample[k] = ReplicateUpsample;
    } else {
      return 9;
    }
  }
  uint8_t shift[kJpegMaxComponents] = {};
  d->smoothChroma = 0;
  d->contextShift = 0;
  // Smooth chroma takes every frame component from one interleaved scan;
  // other layouts keep replication.
  const bool smooth = (inst->state.extensions & kExtSmoothChroma) != 0 && d->colourModel != kModelGrey && ns >= 2 &&
                      ns == static_cast<uint32_t>(d->componentCount);
  if (smooth) {
    d->smoothChroma = 1;
    for (uint32_t k = 0; k < ns; ++k) {
      const JpegComponent* c = d->scanComponents[k];
      const uint8_t mode = SmoothMode(c, static_cast<uint32_t>(d->maxH) / c->h, static_cast<uint32_t>(d->maxV) / c->v);
      if (mode == kSmoothDown || mode == kSmoothBoth) d->contextShift = static_cast<uint16_t>(d->maxV);
    }
    d->colourFromSamples = 0;
    d->convertRows = ConvertSmoothRows;
  } else {
    d->colourFromSamples = ReadsSampleRows(d, shift) ? 1 : 0;
    if (d->convertRows == ConvertSmoothRows) d->convertRows = ConvertColourRows;
  }
  d->colourRow = ColourRowRoutine(d->colourModel, d->kernels, shift);
  return 0;
}

void ConvertSmoothRows(FilterInstance* inst, uint32_t rowCount) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  const JpegInstanceState& j = inst->state.jpeg;
  if (d->maxH <= 0 || d->maxV <= 0 || d->mcuRowsDone == 0) return;
  // The batch of the iteration just decoded (one MCU row): its first row
  // lags the MCU row by contextShift, except in the first batch.
  const uint32_t iteration = d->mcuRowsDone - 1;
  const uint32_t first = iteration == 0 ? 0 : iteration * d->rowsPerMcuRow - d->contextShift;
  const uint32_t rows = Min(rowCount, j.compRowsRows);
  const uint32_t set = d->bufferToggle & 1;
  SmoothRowFn across = SmoothAcrossRow;
  SmoothRowFn both = SmoothBothRow;
#if defined(__x86_64__)
  if (d->kernels >= kJpegKernelsAvx2) {
    across = avx2::SmoothAcrossRowVector;
    both = avx2::SmoothBothRowVector;
  } else if (d->kernels >= kJpegKernelsSse2) {
    across = sse2::SmoothAcrossRowVector;
    both = sse2::SmoothBothRowVector;
  }
#endif
  for (uint32_t k = 0; k < ScanCount(d); ++k) {
    const JpegComponent* c = d->scanComponents[k];
    if (c == nullptr || c->h == 0 || c->v == 0 || c->index >= j.compRowsCount) continue;
    uint8_t* const* in = j.sampleRows[set][k];
    uint8_t* const* out = j.componentRows[c->index];
    const uint32_t v = c->v;
    if (in == nullptr || out == nullptr || v > j.bufV[k] || c->sampleHeight == 0) continue;
    const uint32_t hx = static_cast<uint32_t>(d->maxH) / c->h;
    const uint32_t vx = static_cast<uint32_t>(d->maxV) / v;
    const uint8_t mode = SmoothMode(c, hx, vx);
    const uint32_t inWidth = Min(c->alignedWidth, j.bufAlignedWidth[k]);
    // Every sample row the filter reads lies in the iteration's 8v rows
    // (groups 0..7) or the 2v rows of the one before (groups 8 and 9).
    const uint32_t top = iteration * 8 * v;
    const uint32_t lastRow = c->sampleHeight - 1;
    auto sampleRow = [&](int64_t r) -> const uint8_t* {
      if (r < 0) r = 0;
      if (r > lastRow) r = lastRow;
      int64_t local = r - int64_t{top};
      if (local < 0) local += kJpegRowGroups * v;
      if (local < 0) local = 0;
      if (local >= int64_t{kJpegRowGroups} * v) local = int64_t{kJpegRowGroups} * v - 1;
      return in[local];
    };
    // Sample pairs the filter reads across; the output is 2 x that wide,
    // inside componentRows (at least the frame width rounded up to the MCU).
    const uint32_t width = Min(c->sampleWidth, inWidth);
    const uint32_t outWidth = j.compRowsWidth;
    for (uint32_t y = 0; y < rows; ++y) {
      const uint32_t outRow = first + y;
      const int64_t r = outRow / vx;
      const uint8_t* near = sampleRow(r);
      const bool below = (outRow & 1) != 0;
      switch (mode) {
        case kSmoothCopy: std::memcpy(out[y], near, Min(inWidth, outWidth)); break;
        case kSmoothAcross:
          if (2 * width <= outWidth) across(near, nullptr, out[y], width);
          break;
        case kSmoothDown:
          SmoothDownRow(near, sampleRow(below ? r + 1 : r - 1), out[y], Min(width, outWidth), below ? 2 : 1);
          break;
        case kSmoothBoth:
          if (2 * width <= outWidth) both(near, sampleRow(below ? r + 1 : r - 1), out[y], width);
          break;
        default: ReplicateRow(near, out[y], inWidth, hx, outWidth); break;
      }
    }
  }
  ConvertColourRows(inst, rowCount);
}

bool NeedsComponentRows(const JpegDecoder* d) { return d->colourModel != kModelGrey && d->colourFromSamples == 0; }

void UpsampleComponents(FilterInstance* inst, uint32_t sampleSet, uint32_t group, uint32_t outGroup) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  const JpegInstanceState& j = inst->state.jpeg;
  if (sampleSet > 1 || group >= kJpegRowGroups || d->maxH <= 0 || d->maxV <= 0) return;
  const uint32_t maxH = static_cast<uint32_t>(d->maxH);
  const uint32_t maxV = static_cast<uint32_t>(d->maxV);
  if ((static_cast<uint64_t>(outGroup) + 1) * maxV > j.compRowsRows) return;
  const uint32_t ns = ScanCount(d);
  for (uint32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    if (c == nullptr || c->h == 0 || c->v == 0 || d->upsample[k] == nullptr) continue;
    if (c->index >= kJpegMaxComponents || c->index >= j.compRowsCount) continue;
    uint8_t* const* in = j.sampleRows[sampleSet][k];
    uint8_t* const* out = j.componentRows[c->index];
    if (in == nullptr || out == nullptr) continue;
    const uint32_t v = c->v;
    // The sample buffers hold 10 groups of the v rows they were made for.
    if (v > j.bufV[k] || (group + 1) * v > kJpegRowGroups * j.bufV[k]) continue;
    const uint32_t hx = maxH / c->h;
    const uint32_t vx = maxV / v;
    const uint32_t inWidth = Min(c->alignedWidth, j.bufAlignedWidth[k]);
    for (uint32_t r = 0; r < v; ++r) {
      d->upsample[k](in + group * v + r, out + outGroup * maxV + r * vx, inWidth, hx, vx, j.compRowsWidth);
    }
  }
}

void CopyUpsample(const uint8_t* const* in, uint8_t* const* out, uint32_t inWidth, uint32_t hx, uint32_t vx,
                  uint32_t outWidth) {
  std::memcpy(out[0], in[0], Min(inWidth, outWidth));
}

void ReplicateUpsample(const uint8_t* const* in, uint8_t* const* out, uint32_t inWidth, uint32_t hx, uint32_t vx,
                       uint32_t outWidth) {
  const uint32_t written = ReplicateRow(in[0], out[0], inWidth, hx, outWidth);
  for (uint32_t r = 1; r < vx; ++r) std::memcpy(out[r], out[0], written);
}

void SelectColourConverter(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const int32_t n = d->componentCount;
  d->initColour = NoColourInit;
  d->convertRows = ConvertColourRows;
  // The bitmap header announces 8 bits per pixel for one component and 24
  // for three or four, so every choice below delivers exactly that.
  uint16_t model = kModelFirstComponent;
  if (n < 3) {
    model = kModelGrey;
    d->convertRows = ConvertGrey;
  } else {
    switch (d->colourTransform) {
      case kColourYcc:
        if (WantsReferenceExpansion(inst, d)) {
          model = kModelYccExpanded;
          d->initColour = BuildYccExpandTables;
        } else {
          model = kModelYcc;
          d->initColour = BuildYccTables;
        }
        break;
      case kColourYcck:
        model = n >= 4 ? kModelYcck : kModelYcc;
        d->initColour = BuildYccTables;
        break;
      case kColourCmyk:
        // An Adobe APP14 last means Adobe's inverted inks (255 = none): the
        // interpolated model. So does a JPEG file without any APP segment.
        // A TIFF's JPEG data without a final APP14 is photometric 5 as TIFF
        // defines it, 0 = no ink (libtiff writes its CMYK strips with no APP
        // segment at all): plain CMYK, as for every other last APP segment.
        if (n < 4) {
          model = kModelFirstComponent;
        } else if (d->lastAppMarker == 14 ||
                   (d->lastAppMarker == kNoAppMarker && d->compression != 6 && d->compression != 7)) {
          model = kModelCmykInterpolated;
        } else {
          model = kModelCmyk;
        }
        break;
      case kColourStored:
      case kColourOldStyleRgb:
        model = n >= 4 ? kModelStoredCmyk : kModelStoredRgb;
        break;
      default:  // undecided, identifiers 1-4-5, grey with three components
        model = kModelFirstComponent;
        break;
    }
  }
  d->colourModel = model;
  d->colourFromSamples = 0;
  const uint8_t noShift[kJpegMaxComponents] = {};
  d->colourRow = ColourRowRoutine(model, kJpegKernelsPlain, noShift);
}

void ConvertGrey(FilterInstance*, uint32_t) {}

void ConvertColourRows(FilterInstance* inst, uint32_t rowCount) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  ColourSources src;
  if (d->colourRow == nullptr || !PrepareSources(inst, rowCount, &src)) return;
  if (ModelUsesTables(d->colourModel)) EnsureYccTables(inst);
  const JpegInstanceState& j = inst->state.jpeg;
  JpegColourRow row{};
  for (uint32_t c = 0; c < kJpegMaxComponents; ++c) row.shift[c] = src.shift[c];
  row.width = src.width;
  row.crToR = j.crToR;
  row.cbToB = j.cbToB;
  row.crToG = j.crToG;
  row.cbToG = j.cbToG;
  row.limit = j.rangeLimit != nullptr ? j.rangeLimit : ConstantRangeLimit();
  row.remap = d->sampleRemap;
  for (uint32_t r = 0; r < src.rows; ++r) {
    for (uint32_t c = 0; c < src.inputs; ++c) row.in[c] = src.in[c][r / src.rowDivisor[c]];
    row.out = j.colourRows[r];
    d->colourRow(&row);
  }
}

const uint8_t* DeliveredRow(const FilterInstance* inst, uint32_t row) {
  const JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  if (d == nullptr || row >= DeliverableRows(inst)) return nullptr;
  if (d->colourModel == kModelGrey) return j.sampleRows[d->bufferToggle & 1][0][row];
  return j.colourRows[row];
}

uint32_t DeliverableRows(const FilterInstance* inst) {
  const JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  if (d == nullptr) return 0;
  if (d->colourModel == kModelGrey) {
    // The sample rows of the frame's one component, at full resolution and
    // at least as wide as the frame.
    const JpegComponent* c = d->scanComponents[0];
    if (c == nullptr || c->index != 0 || j.sampleRows[d->bufferToggle & 1][0] == nullptr || d->maxV != c->v ||
        d->maxH != c->h || j.bufAlignedWidth[0] < d->width) {
      return 0;
    }
    return Min(d->rowsPerMcuRow, kJpegRowGroups * j.bufV[0]);
  }
  if (j.colourRows == nullptr) return 0;
  uint32_t rows = j.colourRowsRows;
  if (NeedsComponentRows(d)) rows = Min(rows, j.compRowsRows);
  return rows;
}

void CmykInterpolatedPixel(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint8_t rgb[3]) {
  // Stored 255 = no ink, so an ink absent from a corner weighs x and a
  // present one 1 - x. The factors are multiplied in this order (it
  // decides the last bit of the sums).
  const double c = c0 / 255.0;
  const double m = c1 / 255.0;
  const double y = c2 / 255.0;
  const double k = c3 / 255.0;
  const double ic = 1.0 - c;
  const double im = 1.0 - m;
  const double iy = 1.0 - y;
  const double ik = 1.0 - k;
  const double icm = ic * im;
  double w[15];
  w[0] = c * m * y * k;
  w[1] = c * m * y * ik;
  w[2] = c * m * iy * k;
  w[3] = c * m * iy * ik;
  w[4] = c * im * y * k;
  w[5] = c * im * y * ik;
  w[6] = c * im * iy * k;
  w[7] = c * im * iy * ik;
  w[8] = m * ic * y * k;
  w[9] = m * ic * y * ik;
  w[10] = m * ic * iy * k;
  w[11] = m * ic * iy * ik;
  w[12] = y * icm * k;
  w[13] = y * icm * ik;
  w[14] = icm * iy * k;
  double sum[3] = {0.0, 0.0, 0.0};
  for (int j = 0; j < 15; ++j) {
    for (int ch = 0; ch < 3; ++ch) sum[ch] += w[j] * kCmykCorners[j][ch];
  }
  for (int ch = 0; ch < 3; ++ch) rgb[ch] = TruncateToByte(sum[ch]);
}

JpegColourRowFn ColourRowRoutine(uint16_t model, uint16_t kernels, const uint8_t shift[kJpegMaxComponents]) {
#if defined(__x86_64__)
  if (model == kModelYcc && shift[0] == 0 && shift[1] == shift[2] && kernels >= kJpegKernelsSse2) {
    const bool half = shift[1] == 1;
    if (kernels >= kJpegKernelsAvx2) return half ? avx2::RowYccVector<true> : avx2::RowYccVector<false>;
    return half ? sse2::RowYccVector<true> : sse2::RowYccVector<false>;
  }
#endif
  if (model == kModelYcc && shift[0] == 0 && shift[1] == shift[2] && shift[1] <= 1) {
    return shift[1] == 0 ? RowYccFixed<0> : RowYccFixed<1>;
  }
  switch (model) {
    case kModelYcc: return RowYcc;
    case kModelYccExpanded: return RowYccExpanded;
    case kModelYcck: return RowYcck;
    case kModelCmyk: return RowCmyk;
    case kModelCmykInterpolated: return RowCmykInterpolated;
    case kModelStoredRgb: return RowStoredRgb;
    case kModelStoredCmyk: return RowStoredCmyk;
    default: return RowFirstComponent;
  }
}

void BuildYccTables(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  // Each missing table is obtained on its own, so a bail-out in the middle
  // leaves only complete, owned blocks behind; all four are (re)filled
  // since they do not depend on the stream.
  if (j.crToR == nullptr) j.crToR = static_cast<int16_t*>(MemAllocLockedZero(256 * sizeof(int16_t), &j.crToRHandle));
  if (j.crToR == nullptr) BailOut(inst, BailOutCode::NoMemory);
  if (j.cbToB == nullptr) j.cbToB = static_cast<int16_t*>(MemAllocLockedZero(256 * sizeof(int16_t), &j.cbToBHandle));
  if (j.cbToB == nullptr) BailOut(inst, BailOutCode::NoMemory);
  if (j.crToG == nullptr) j.crToG = static_cast<int32_t*>(MemAllocLockedZero(256 * sizeof(int32_t), &j.crToGHandle));
  if (j.crToG == nullptr) BailOut(inst, BailOutCode::NoMemory);
  if (j.cbToG == nullptr) j.cbToG = static_cast<int32_t*>(MemAllocLockedZero(256 * sizeof(int32_t), &j.cbToGHandle));
  if (j.cbToG == nullptr) BailOut(inst, BailOutCode::NoMemory);

  // BT.601 in 16-bit fixed point (1.402 = 91882, 1.772 = 116130,
  // 0.71414 = 46802, 0.34414 = 22554), chroma centred at 127.5 rather than
  // 128: the constant terms are 91882 x 127.5 - 2^15 rounded and so on, and
  // cbToG carries the 2^15 rounding term of green. Kept because the rows
  // this filter has always delivered are built on it: Y = Cb = Cr = 128
  // gives (129, 127, 129).
  int32_t r = -11682187;
  int32_t b = -14773807;
  int32_t gr = 5967255;
  int32_t gb = 2908403;
  for (uint32_t i = 0; i < 256; ++i) {
    j.crToR[i] = static_cast<int16_t>(r >> 16);
    j.cbToB[i] = static_cast<int16_t>(b >> 16);
    j.crToG[i] = gr;
    j.cbToG[i] = gb;
    r += 91882;
    b += 116130;
    gr -= 46802;
    gb -= 22554;
  }
}

void BuildYccExpandTables(FilterInstance* inst) {
  BuildYccTables(inst);
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const uint32_t* reference = inst->state.jpeg.tiff.referenceBlackWhite;
  // Set-up may run again for the same record (a compression-6 stream read
  // anew): the block it already owns is refilled.
  if (d->sampleRemap == nullptr) {
    d->sampleRemap = static_cast<uint8_t*>(PoolAllocBlock(&d->blockList, 768));
    if (d->sampleRemap == nullptr) BailOut(inst, BailOutCode::NoMemory);
  }
  // The converter was chosen because this remap is not the identity.
  const bool expands = FillReferenceRemap(reference, d->sampleRemap);
  (void)expands;
  assert(expands);
}

void NoColourInit(FilterInstance*) {}

}  // namespace rasterin
