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

namespace rasterin {
namespace {

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline uint32_t ScanCount(const JpegDecoder* d) {
  const int32_t ns = d->scanComponentCount;
  return ns < 1 ? 0u : Min(static_cast<uint32_t>(ns), kJpegMaxComponents);
}

// What one converter call may touch: rows and pixels are cut to what every
// buffer holds, so a converter never reads or writes outside them.
struct ConvertView {
  uint8_t* const* comp[kJpegMaxComponents];  // componentRows by frame component
  uint8_t* const* out;                       // colourRows
  uint32_t rows;
  uint32_t width;                            // pixels
  const uint8_t* limit;                      // range-limit table, entry 256
};

// False when the buffers are missing or too few components exist for the
// converter; nothing is converted then.
bool PrepareView(FilterInstance* inst, uint32_t rowCount, uint32_t bytesPerPixel, uint32_t components,
                 ConvertView* v) {
  JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  if (j.colourRows == nullptr || j.compRowsCount < components) return false;
  for (uint32_t c = 0; c < components; ++c) {
    if (j.componentRows[c] == nullptr) return false;
    v->comp[c] = j.componentRows[c];
  }
  v->out = j.colourRows;
  v->rows = Min(rowCount, Min(j.compRowsRows, j.colourRowsRows));
  const uint64_t outBytes = static_cast<uint64_t>(j.colourRowsComponents) * j.colourRowsWidth;
  v->width = Min(d->width, Min(j.compRowsWidth, static_cast<uint32_t>(outBytes / bytesPerPixel)));
  v->limit = j.rangeLimit != nullptr ? j.rangeLimit : ConstantRangeLimit();
  return true;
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
// bytes, which could alias any table pointer read through the instance.
struct YccTables {
  const int16_t* crToR;
  const int16_t* cbToB;
  const int32_t* crToG;
  const int32_t* cbToG;
};
inline YccTables TablesOf(const JpegInstanceState& j) { return {j.crToR, j.cbToB, j.crToG, j.cbToG}; }

// The three YCbCr sums of one pixel (before clamping).
struct Rgb {
  int32_t r, g, b;
};
inline Rgb YccSums(const YccTables& t, int32_t y, uint8_t cb, uint8_t cr) {
  return {y + t.crToR[cr], y + ((t.crToG[cr] + t.cbToG[cb]) >> 16), y + t.cbToB[cb]};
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
  return 0;
}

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
  // The bitmap header announces 8 bits per pixel for one component and 24
  // for three or four, so every choice below delivers exactly that.
  if (n < 3) {
    d->convertRows = ConvertGrey;
    return;
  }
  switch (d->colourTransform) {
    case kColourYcc:
      if (WantsReferenceExpansion(inst, d)) {
        d->convertRows = ConvertYccExpandedToRgb;
        d->initColour = BuildYccExpandTables;
      } else {
        d->convertRows = ConvertYccToRgb;
        d->initColour = BuildYccTables;
      }
      break;
    case kColourYcck:
      d->convertRows = n >= 4 ? ConvertYcckToRgb : ConvertYccToRgb;
      d->initColour = BuildYccTables;
      break;
    case kColourCmyk:
      // An Adobe APP14 last means Adobe's inverted inks (255 = none): the
      // interpolated model. So does a JPEG file without any APP segment.
      // A TIFF's JPEG data without a final APP14 is photometric 5 as TIFF
      // defines it, 0 = no ink (libtiff writes its CMYK strips with no APP
      // segment at all): plain CMYK, as for every other last APP segment.
      if (n < 4) {
        d->convertRows = ConvertFirstComponent;
      } else if (d->lastAppMarker == 14 ||
                 (d->lastAppMarker == kNoAppMarker && d->compression != 6 && d->compression != 7)) {
        d->convertRows = ConvertCmykInterpolated;
      } else {
        d->convertRows = ConvertCmyk;
      }
      break;
    case kColourStored:
    case kColourOldStyleRgb:
      d->convertRows = ConvertStoredColour;
      break;
    default:  // undecided, identifiers 1-4-5, grey with three components
      d->convertRows = ConvertFirstComponent;
      break;
  }
}

void ConvertGrey(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 1, 1, &v)) return;
  for (uint32_t r = 0; r < v.rows; ++r) std::memcpy(v.out[r], v.comp[0][r], v.width);
}

void ConvertFirstComponent(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 1, &v)) return;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0, width = v.width; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = c0[x];
  }
}

void ConvertYccToRgb(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 3, &v)) return;
  EnsureYccTables(inst);
  const YccTables t = TablesOf(inst->state.jpeg);
  const uint8_t* const limit = v.limit;
  const uint32_t width = v.width;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb s = YccSums(t, c0[x], c1[x], c2[x]);
      out[3 * x] = limit[s.r];
      out[3 * x + 1] = limit[s.g];
      out[3 * x + 2] = limit[s.b];
    }
  }
}

void ConvertYccExpandedToRgb(FilterInstance* inst, uint32_t rowCount) {
  const uint8_t* const remap = CurrentJpegDecoder(inst)->sampleRemap;
  if (remap == nullptr) {
    ConvertYccToRgb(inst, rowCount);
    return;
  }
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 3, &v)) return;
  EnsureYccTables(inst);
  const YccTables t = TablesOf(inst->state.jpeg);
  const uint8_t* const limit = v.limit;
  const uint8_t* const mapY = remap;
  const uint8_t* const mapCb = remap + 256;
  const uint8_t* const mapCr = remap + 512;
  const uint32_t width = v.width;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb s = YccSums(t, mapY[c0[x]], mapCb[c1[x]], mapCr[c2[x]]);
      out[3 * x] = limit[s.r];
      out[3 * x + 1] = limit[s.g];
      out[3 * x + 2] = limit[s.b];
    }
  }
}

void ConvertYcckToRgb(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 4, &v)) return;
  EnsureYccTables(inst);
  const YccTables t = TablesOf(inst->state.jpeg);
  const uint8_t* const limit = v.limit;
  const uint32_t width = v.width;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    const uint8_t* c3 = v.comp[3][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0; x < width; ++x) {
      // Adobe YCCK: YCbCr gives the inverted CMY inks, K is stored inverted.
      const Rgb s = YccSums(t, c0[x], c1[x], c2[x]);
      const uint32_t k = c3[x];
      out[3 * x] = static_cast<uint8_t>(k * (255u - limit[s.r]) / 255u);
      out[3 * x + 1] = static_cast<uint8_t>(k * (255u - limit[s.g]) / 255u);
      out[3 * x + 2] = static_cast<uint8_t>(k * (255u - limit[s.b]) / 255u);
    }
  }
}

void ConvertCmyk(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 4, &v)) return;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    const uint8_t* c3 = v.comp[3][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0, width = v.width; x < width; ++x) {
      // Plain CMYK, 0 = no ink. (255 x 255 + 127) >> 8 = 254: white is 254.
      const uint32_t white = 255u - c3[x];
      out[3 * x] = static_cast<uint8_t>(((255u - c0[x]) * white + 127u) >> 8);
      out[3 * x + 1] = static_cast<uint8_t>(((255u - c1[x]) * white + 127u) >> 8);
      out[3 * x + 2] = static_cast<uint8_t>(((255u - c2[x]) * white + 127u) >> 8);
    }
  }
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

void ConvertCmykInterpolated(FilterInstance* inst, uint32_t rowCount) {
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, 4, &v)) return;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    const uint8_t* c3 = v.comp[3][r];
    uint8_t* out = v.out[r];
    for (uint32_t x = 0, width = v.width; x < width; ++x) CmykInterpolatedPixel(c0[x], c1[x], c2[x], c3[x], out + 3 * x);
  }
}

void ConvertStoredColour(FilterInstance* inst, uint32_t rowCount) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  const bool four = d->componentCount >= 4;
  ConvertView v;
  if (!PrepareView(inst, rowCount, 3, four ? 4 : 3, &v)) return;
  for (uint32_t r = 0; r < v.rows; ++r) {
    const uint8_t* c0 = v.comp[0][r];
    const uint8_t* c1 = v.comp[1][r];
    const uint8_t* c2 = v.comp[2][r];
    uint8_t* out = v.out[r];
    if (!four) {
      for (uint32_t x = 0, width = v.width; x < width; ++x) {
        out[3 * x] = c0[x];
        out[3 * x + 1] = c1[x];
        out[3 * x + 2] = c2[x];
      }
      continue;
    }
    // Adobe CMYK without transform: inverted inks, 255 = none.
    const uint8_t* c3 = v.comp[3][r];
    for (uint32_t x = 0, width = v.width; x < width; ++x) {
      const uint32_t k = c3[x];
      out[3 * x] = static_cast<uint8_t>(c0[x] * k / 255u);
      out[3 * x + 1] = static_cast<uint8_t>(c1[x] * k / 255u);
      out[3 * x + 2] = static_cast<uint8_t>(c2[x] * k / 255u);
    }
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
