// Scanline output: the row loop, the conversions to the promised layouts,
// and the end of a TIFF section.
#include "raster/scanline_output.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "raster/decode_buffers.h"
#include "raster/row_fetch.h"
#include "rasterin/filter.h"
#include "tiff/header.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

// A chain longer than this is not followed further when looking for a
// loop (each step costs two small reads).

inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// What each row of the image needs, fixed for the whole call.
struct RowLayout {
  uint32_t bits;
  uint32_t samples;
  uint32_t photometric;
  uint32_t width;
  uint32_t rowBytes;
  uint32_t colourSamples;  // samples delivered per pixel (before CMYK conversion)
  bool packExtras;         // more samples than delivered, 8 or 16 bits
  bool bilevelRgb;         // 1 bit, 3 samples
  bool scaled;             // samples of another depth, unpacked to 8 bits into the expand buffer
  bool indices;            // with scaled: palette indices, unpacked without scaling
  bool ycbcr;
  bool hasAlpha;           // alphaOffset names a sample of the pixel
  uint32_t alphaOffset;    // (SamplesPerPixel - extra count) + alphaSample
};

RowLayout MakeLayout(const TiffImageDesc& desc) {
  RowLayout l{};
  l.bits = SlotShort(desc, kSlotBitsPerSample);
  l.samples = SlotShort(desc, kSlotSamplesPerPixel);
  l.photometric = SlotShort(desc, kSlotPhotometric);
  l.width = SlotLong(desc, kSlotImageWidth);
  l.rowBytes = desc.bytesPerRow;
  l.bilevelRgb = l.bits == 1 && l.samples == 3;
  l.scaled = desc.scaledBits != 0;
  l.indices = l.scaled && l.photometric == 3;
  l.ycbcr = NeedsYCbCrConversion(desc) && desc.ycbcrState != 0;
  const TagValue& extra = desc.slots[kSlotExtraSamples];
  const uint32_t extraCount = extra.present ? extra.count : 0;
  // Samples before the extra ones; the alpha index counts from there.
  const uint32_t firstExtra = extraCount < l.samples ? l.samples - extraCount : l.samples;
  // Delivered colour samples: one for grey and palette (a grey pixel of
  // several samples without ExtraSamples is its first sample, as readers of
  // such files take it), three for RGB and YCbCr.
  switch (l.photometric) {
    case 0:
    case 1:
    case 3: l.colourSamples = 1; break;
    case 2:
    case 6: l.colourSamples = l.samples >= 3 ? 3 : l.samples; break;
    default: l.colourSamples = firstExtra; break;
  }
  if (l.colourSamples > firstExtra) l.colourSamples = firstExtra;
  l.packExtras = l.samples > l.colourSamples && (l.bits == 8 || l.bits == 16 || l.scaled);
  if (desc.alphaSample >= 0 && static_cast<uint32_t>(desc.alphaSample) < extraCount && extraCount < l.samples) {
    l.hasAlpha = true;
    l.alphaOffset = firstExtra + static_cast<uint32_t>(desc.alphaSample);
  }
  return l;
}

// True when ConvertRow leaves the fetched row as it is (reading it at
// most), so it may be handed over from where it was decoded.
bool KeepsFetchedRow(const RowLayout& l, bool ycbcrTables) {
  if (l.bilevelRgb || l.scaled) return true;  // converted into the expand buffer
  return l.bits != 16 && l.photometric != 5 && !l.packExtras && !(l.ycbcr && ycbcrTables);
}

// Converts the fetched row to its delivered layout; returns what to hand
// over. `mask` is empty when no mask row is filled; rows hold bytesPerRow
// bytes (expand 8 times that), the mask `width` bytes. `fetched` is the
// row as fetched; `row` is the row buffer holding it (written here), null
// when KeepsFetchedRow.
const uint8_t* ConvertRow(const RowLayout& l, uint16_t byteOrder, const uint8_t* fetched, uint8_t* row,
                          uint8_t* expand, std::span<uint8_t> mask, const YCbCrTables* ycc) {
  if (l.bilevelRgb) {
    ExpandBits(std::span<const uint8_t>(fetched, l.rowBytes), std::span<uint8_t>(expand, 8 * uint64_t{l.rowBytes}));
    return expand;
  }
  uint32_t n = l.rowBytes;
  if (l.scaled) {
    // From here on a row of 8-bit samples.
    n = l.width * l.samples;  // fits: the expand buffer was made this size
    if (l.indices) {
      UnpackIndices(std::span<const uint8_t>(fetched, l.rowBytes), l.bits, std::span<uint8_t>(expand, n));
    } else {
      ScaleSamples(std::span<const uint8_t>(fetched, l.rowBytes), l.bits, std::span<uint8_t>(expand, n));
    }
    row = expand;
  } else if (row == nullptr) {
    return fetched;
  } else if (l.bits == 16) {
    n = KeepHighBytes(std::span<uint8_t>(row, n), byteOrder);
  }
  const std::span<uint8_t> alpha = l.hasAlpha ? mask : std::span<uint8_t>();
  if (l.photometric == 5) {
    if (l.samples >= 4) CmykToRgb(std::span<uint8_t>(row, n), l.samples, alpha, l.alphaOffset);
    return row;
  }
  if (l.packExtras) PackColourSamples(std::span<uint8_t>(row, n), l.samples, l.colourSamples, alpha, l.alphaOffset);
  // After packing, the row starts with width Y Cb Cr triples.
  if (l.ycbcr && ycc != nullptr) YCbCrToRgb(std::span<uint8_t>(row, 3 * uint64_t{l.width}), *ycc);
  return row;
}

int32_t Fix16(double v) { return static_cast<int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

double ClampD(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

namespace {

// Pixels of `samples` bytes a conversion handles: the whole ones in the
// row, no more than a non-empty mask holds.
size_t WholePixels(std::span<const uint8_t> row, uint32_t samples, std::span<const uint8_t> mask) {
  const size_t pixels = row.size() / samples;
  return mask.empty() || mask.size() >= pixels ? pixels : mask.size();
}

}  // namespace

namespace {

// Samples of `bits` bits, most significant first, a byte each: scaled to
// 0..255 (kScale) or as they are (indices below 256).
template <bool kScale>
void UnpackSamples(std::span<const uint8_t> row, uint32_t bits, std::span<uint8_t> out) {
  if (bits == 0 || bits > 16) return;
  const uint32_t maxValue = (1u << bits) - 1;
  const uint64_t available = uint64_t{row.size()} * 8 / bits;
  const uint64_t count = out.size() < available ? out.size() : available;
  // A 64-bit window over the row, refilled a byte at a time, most
  // significant bit first.
  uint64_t window = 0;
  uint32_t held = 0;
  size_t next = 0;
  for (uint64_t i = 0; i < count; ++i) {
    while (held < bits) {
      window = (window << 8) | row[next++];
      held += 8;
    }
    held -= bits;
    const uint32_t v = static_cast<uint32_t>(window >> held) & maxValue;
    if constexpr (kScale) {
      // v x 255 / max, rounded: 10-bit 512 gives (130560 + 511) / 1023 = 128.
      out[i] = static_cast<uint8_t>((v * 255u + maxValue / 2) / maxValue);
    } else {
      out[i] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace

void ScaleSamples(std::span<const uint8_t> row, uint32_t bits, std::span<uint8_t> out) {
  UnpackSamples<true>(row, bits, out);
}

void UnpackIndices(std::span<const uint8_t> row, uint32_t bits, std::span<uint8_t> out) {
  if (bits > 8) return;
  UnpackSamples<false>(row, bits, out);
}

void ExpandBits(std::span<const uint8_t> row, std::span<uint8_t> out) {
  const size_t bytes = row.size() < out.size() / 8 ? row.size() : out.size() / 8;
  const uint8_t* in = row.data();
  uint8_t* to = out.data();
  for (size_t i = 0; i < bytes; ++i) {
    const uint32_t b = in[i];
    for (uint32_t k = 0; k < 8; ++k) to[8 * i + k] = (b & (0x80u >> k)) ? 255 : 0;
  }
}

uint32_t KeepHighBytes(std::span<uint8_t> row, uint16_t byteOrder) {
  uint8_t* r = row.data();
  const size_t rowBytes = row.size();
  uint32_t n = 0;
  for (size_t i = byteOrder == kByteOrderBig ? 0 : 1; i < rowBytes; i += 2) r[n++] = r[i];
  return static_cast<uint32_t>(rowBytes / 2);
}

void PackColourSamples(std::span<uint8_t> row, uint32_t samples, uint32_t colourSamples, std::span<uint8_t> mask,
                       uint32_t alphaOffset) {
  if (samples == 0 || colourSamples > samples || (!mask.empty() && alphaOffset >= samples)) return;
  const size_t pixels = WholePixels(row, samples, mask);
  uint8_t* r = row.data();
  uint8_t* m = mask.data();
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* src = r + p * samples;
    if (m != nullptr) m[p] = src[alphaOffset];
    uint8_t* dst = r + p * colourSamples;
    // dst <= src: copying forward never overwrites an unread sample.
    for (uint32_t k = 0; k < colourSamples; ++k) dst[k] = src[k];
  }
}

void CmykToRgb(std::span<uint8_t> row, uint32_t samples, std::span<uint8_t> mask, uint32_t alphaOffset) {
  if (samples < 4 || (!mask.empty() && alphaOffset >= samples)) return;
  const size_t pixels = WholePixels(row, samples, mask);
  uint8_t* r = row.data();
  uint8_t* mk = mask.data();
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* src = r + p * samples;
    const uint32_t c = src[0], m = src[1], y = src[2], k = 255u - src[3];
    if (mk != nullptr) mk[p] = src[alphaOffset];
    uint8_t* dst = r + 3 * p;
    // (255 x 255 + 127) >> 8 = 254: full white is 254, as the ink formula gives.
    dst[0] = static_cast<uint8_t>(((255u - c) * k + 127) >> 8);
    dst[1] = static_cast<uint8_t>(((255u - m) * k + 127) >> 8);
    dst[2] = static_cast<uint8_t>(((255u - y) * k + 127) >> 8);
  }
}

RasterStatus BuildYCbCrTables(const TiffImageDesc& desc, MemHandle* handle) {
  // Luma weights: YCbCrCoefficients as three rationals, else BT.601.
  double kr = 0.299, kg = 0.587, kb = 0.114;
  const TagValue& coeff = desc.slots[kSlotYCbCrCoefficients];
  if (coeff.present && coeff.allocated && coeff.type == kTypeRational && coeff.count >= 3 && coeff.blockCount >= 3) {
    if (coeff.data != nullptr) {
      uint32_t v[6];
      std::memcpy(v, coeff.data, sizeof v);
      double k[3];
      bool ok = true;
      for (int i = 0; i < 3; ++i) {
        if (v[2 * i + 1] == 0) ok = false;
        k[i] = ok ? static_cast<double>(v[2 * i]) / v[2 * i + 1] : 0.0;
      }
      if (ok && k[0] > 0 && k[1] > 0 && k[2] > 0 && k[0] < 1 && k[1] < 1 && k[2] < 1) {
        kr = k[0];
        kg = k[1];
        kb = k[2];
      }
    }
  }
  // Reference black and white pairs for Y, Cb, Cr.
  uint32_t reference[6];
  ReadReferenceBlackWhite(desc, reference);
  double rbw[6];
  for (uint32_t i = 0; i < 6; ++i) rbw[i] = reference[i];

  auto* t = static_cast<YCbCrTables*>(MemAllocLockedZero(sizeof(YCbCrTables), handle));
  if (t == nullptr) return RasterStatus::BufferNoMemory;
  // R = Y + (2 - 2Kr) Cr; B = Y + (2 - 2Kb) Cb;
  // G = Y - (Kr (2 - 2Kr) / Kg) Cr - (Kb (2 - 2Kb) / Kg) Cb,
  // with Y scaled to 0..255 and Cb, Cr to -127..127 by the reference range
  // (coding ranges 255 and 127).
  const int32_t dCrR = Fix16(ClampD(2 - 2 * kr, 0, 2));
  const int32_t dCrG = -Fix16(ClampD(kr * (2 - 2 * kr) / kg, 0, 2));
  const int32_t dCbB = Fix16(ClampD(2 - 2 * kb, 0, 2));
  const int32_t dCbG = -Fix16(ClampD(kb * (2 - 2 * kb) / kg, 0, 2));
  const double yRange = rbw[1] != rbw[0] ? rbw[1] - rbw[0] : 1;
  const double cbRange = rbw[3] != rbw[2] ? rbw[3] - rbw[2] : 1;
  const double crRange = rbw[5] != rbw[4] ? rbw[5] - rbw[4] : 1;
  constexpr int32_t kHalf = 1 << 15;
  for (int32_t i = 0; i < 256; ++i) {
    const auto y = static_cast<int32_t>(ClampD((i - rbw[0]) * 255.0 / yRange, -4096, 4096));
    const auto cb = static_cast<int32_t>(ClampD((i - rbw[2]) * 127.0 / cbRange, -4096, 4096));
    const auto cr = static_cast<int32_t>(ClampD((i - rbw[4]) * 127.0 / crRange, -4096, 4096));
    t->y[i] = y;
    t->crR[i] = (dCrR * cr + kHalf) >> 16;
    t->cbB[i] = (dCbB * cb + kHalf) >> 16;
    t->crG[i] = dCrG * cr;
    t->cbG[i] = dCbG * cb + kHalf;
  }
  MemUnlock(*handle);
  return RasterStatus::Ok;
}

void YCbCrToRgb(std::span<uint8_t> row, const YCbCrTables& t) {
  uint8_t* r = row.data();
  const size_t pixels = row.size() / 3;
  for (size_t p = 0; p < pixels; ++p) {
    uint8_t* px = r + 3 * p;
    const int32_t y = t.y[px[0]];
    const uint8_t cb = px[1], cr = px[2];
    px[0] = Clamp255(y + t.crR[cr]);
    px[1] = Clamp255(y + ((t.cbG[cb] + t.crG[cr]) >> 16));
    px[2] = Clamp255(y + t.cbB[cb]);
  }
}

RasterStatus ReadTiffRows(FilterInstance* inst, bool* imageEnded) {
  InstanceState& state = inst->state;
  TiffImageDesc* desc = &state.image;
  *imageEnded = false;
  const uint32_t length = SlotLong(*desc, kSlotImageLength);
  if (inst->save.currentRow >= length) return length == 0 ? RasterStatus::NoRows : RasterStatus::Ok;

  const RowLayout layout = MakeLayout(*desc);
  auto* row = static_cast<uint8_t*>(MemLock(desc->rowBuffer));
  uint8_t* expand = (layout.bilevelRgb || layout.scaled) ? static_cast<uint8_t*>(MemLock(desc->expandBuffer)) : nullptr;
  const YCbCrTables* ycc = layout.ycbcr ? static_cast<const YCbCrTables*>(MemLock(desc->ycbcrState)) : nullptr;
  auto unlockAll = [&]() {
    if (row != nullptr) MemUnlock(desc->rowBuffer);
    if (expand != nullptr) MemUnlock(desc->expandBuffer);
    if (ycc != nullptr) MemUnlock(desc->ycbcrState);
  };
  if (row == nullptr || ((layout.bilevelRgb || layout.scaled) && expand == nullptr) || (layout.ycbcr && ycc == nullptr)) {
    unlockAll();
    BailOut(inst, BailOutCode::NoMemory);
  }

  // The mask row is filled and handed over only when it exists and is wide
  // enough for the row.
  const uint32_t maskMode = inst->save.maskMode;
  uint8_t* mask = (maskMode != 0 && state.maskRowData != nullptr && state.maskCapacity >= layout.width)
                      ? state.maskRowData
                      : nullptr;
  // A promised mask with no alpha sample to fill it is fully opaque rather
  // than whatever the row held before.
  if (mask != nullptr && !layout.hasAlpha) std::memset(mask, 255, layout.width);

  // Rows the conversion does not change are handed over from the strip
  // buffer they were decoded into, without a copy into the row buffer.
  const bool keepsFetched = KeepsFetchedRow(layout, ycc != nullptr);
  RasterStatus status = RasterStatus::Ok;
  bool ended = false;
  while (inst->save.currentRow < length) {
    const uint8_t* fetchedRow = row;
    const RasterStatus fetched = keepsFetched
                                     ? FetchRowView(inst, desc, inst->save.currentRow, row, &fetchedRow)
                                     : FetchRow(inst, desc, inst->save.currentRow, desc->bytesPerRow, row);
    if (fetched == RasterStatus::CcittRowFailed) {
      std::memset(row, 0, desc->bytesPerRow);
      fetchedRow = row;
    } else if (fetched != RasterStatus::Ok) {
      unlockAll();
      BailOut(inst, fetched == RasterStatus::Refused ? BailOutCode::Unsupported : BailOutCode::BadData);
    }
    status = fetched;
    ++inst->save.currentRow;

    const std::span<uint8_t> maskRow = mask != nullptr ? std::span<uint8_t>(mask, layout.width) : std::span<uint8_t>();
    const uint8_t* out =
        ConvertRow(layout, desc->byteOrder, fetchedRow, keepsFetched ? nullptr : row, expand, maskRow, ycc);
    if (mask != nullptr && !layout.bilevelRgb) {
      CbScanlineWithMask(inst, out, mask, maskMode);
    } else {
      CbScanline(inst, out);
    }
    if (inst->save.currentRow == length) {
      CbBreak(inst, kBreakRow);
      ended = true;
      break;
    }
    if (CbBreak(inst, kBreakRow) != 0) break;
  }
  unlockAll();
  *imageEnded = ended;
  return status;
}

}  // namespace rasterin
