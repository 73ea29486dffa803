// Bitmap description, palette and pass-through.
//
// The header promises a row layout; scanline output (raster) and the JPEG
// converters deliver exactly that layout, so every rule here has a partner
// there: colour samples without the extra samples, 16-bit samples reduced to
// their high byte, CMYK and 1-bit RGB delivered as 24-bit RGB, a mask row
// only when maskMode is non-zero.
#include "interface/bitmap_header.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "tiff/image_layout.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

constexpr uint32_t kMaskModeColour = 1;
constexpr uint32_t kMaskModeGrey = 0x20;
constexpr uint32_t kMaskDescriptorColour = 0x1001;
constexpr uint32_t kMaskDescriptorGrey = 0x1020;

constexpr uint32_t kResolutionUnitInch = 2;
constexpr uint32_t kResolutionUnitCentimetre = 3;

uint16_t Photometric(const TiffImageDesc& d) { return SlotShort(d, kSlotPhotometric); }
uint16_t Compression(const TiffImageDesc& d) { return SlotShort(d, kSlotCompression); }
bool IsJpeg(uint16_t compression) { return compression == 6 || compression == 7; }
bool IsCcitt(uint16_t compression) { return compression == 3 || compression == 4; }

bool HasAlpha(const TiffImageDesc& d) { return d.slots[kSlotExtraSamples].present != 0 && d.alphaSample >= 0; }

}  // namespace

void CheckDeliverableLayout(FilterInstance* inst) {
  const TiffImageDesc& d = inst->state.image;
  if (IsJpeg(Compression(d))) return;
  // The other layouts whose rows could not match the header are refused by
  // directory decoding; an RGB image needs three colour samples to be one.
  if (Photometric(d) == 2 && SlotShort(d, kSlotSamplesPerPixel) < 3) BailOut(inst, BailOutCode::Unsupported);
  // The palette holds at most 256 entries of 1-, 4- or 8-bit indices; other
  // depths (16-bit indices into a 65536-entry map) are refused before the
  // header promises them.
  // Indices unpacked to a byte each (extension) are 8-bit rows.
  const uint32_t bits = d.scaledBits != 0 ? 8 : SlotShort(d, kSlotBitsPerSample);
  if (Photometric(d) == 3 && d.slots[kSlotColorMap].present != 0 && bits != 1 && bits != 4 && bits != 8) {
    BailOut(inst, BailOutCode::Unsupported);
  }
}

void BeginBitmapHeader(FilterInstance* inst, const ImageLayout& layout, BitmapHeader* header) {
  const TiffImageDesc& d = inst->state.image;
  const uint16_t compression = Compression(d);
  header->size = sizeof(BitmapHeader);
  header->invertedCcitt = (Photometric(d) == 1 && IsCcitt(compression)) ? 1 : 0;
  header->width = SlotLong(d, kSlotImageWidth);
  header->height = SlotLong(d, kSlotImageLength);
  header->widthAgain = header->width;
  header->one = 1;

  if (d.slots[kSlotXResolution].present != 0 && d.slots[kSlotYResolution].present != 0) {
    const uint32_t unit = d.slots[kSlotResolutionUnit].present != 0 ? SlotShort(d, kSlotResolutionUnit)
                                                                     : kResolutionUnitInch;
    uint64_t x = SlotLong(d, kSlotXResolution);
    uint64_t y = SlotLong(d, kSlotYResolution);
    if (unit == kResolutionUnitCentimetre) {
      // Dots per centimetre to dots per inch, truncating: 300 -> 762.
      x = x * 254 / 100;
      y = y * 254 / 100;
    } else if (unit != kResolutionUnitInch) {
      x = 0;
      y = 0;
    }
    header->xResolution = x > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
    header->yResolution = y > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(y);
  }

  const bool oneRowBands = (compression >= 1 && compression <= 7) || compression == 32773;
  header->rowsPerBand = oneRowBands ? 1 : SlotLong(d, kSlotRowsPerStrip);
  header->bitsPerPixel = layout.bitsPerPixel;
  EnsureMaskRow(inst);
}

void SetBitmapKind(const TiffImageDesc& desc, BitmapHeader* header) {
  header->kind = ComputeKind(desc, header->bitsPerPixel);
  header->orientationFlags = OrientationFlags(desc);
}

uint32_t ChooseMaskMode(const FilterInstance* inst, uint32_t kind, uint32_t* descriptor) {
  const TiffImageDesc& d = inst->state.image;
  *descriptor = 0;
  if (!HasAlpha(d) || inst->state.maskRow == 0) return 0;
  // The mask is promised only where the rows carry it: JPEG rows go out
  // without one, and palette or bilevel rows have no mask mode (the 0x1000
  // descriptor would announce a mask no row brings). CMYK rows are colour
  // rows and carry their alpha sample in the mask row.
  if (IsJpeg(Compression(d))) return 0;
  if (kind & kKindGrey) {
    *descriptor = kMaskDescriptorGrey;
    return kMaskModeGrey;
  }
  if (kind & kKindColour) {
    *descriptor = kMaskDescriptorColour;
    return kMaskModeColour;
  }
  return 0;
}

void FinishBitmapHeader(FilterInstance* inst, BitmapHeader* header) {
  uint32_t descriptor = 0;
  inst->save.maskMode = ChooseMaskMode(inst, header->kind, &descriptor);
  header->maskDescriptor = descriptor;
  if (header->xResolution == 1) header->xResolution = 0;
  if (header->yResolution == 1) header->yResolution = 0;
}

void EnsureMaskRow(FilterInstance* inst) {
  InstanceState& st = inst->state;
  const TiffImageDesc& d = st.image;
  if (!HasAlpha(d)) return;
  const uint32_t width = SlotLong(d, kSlotImageWidth);
  if (width == 0 || (st.maskRow != 0 && width <= st.maskCapacity)) return;

  MemHandle handle = 0;
  if (st.maskRow == 0) {
    handle = MemAlloc(width);
  } else {
    MemUnlock(st.maskRow);
    st.maskRowData = nullptr;
    handle = MemReAlloc(st.maskRow, width);
    if (handle == 0) MemFreeHandle(&st.maskRow);  // the old block is still ours
  }
  void* data = handle != 0 ? MemLock(handle) : nullptr;
  if (data == nullptr) {
    MemFreeHandle(&handle);
    st.maskRow = 0;
    st.maskRowData = nullptr;
    st.maskCapacity = 0;
    BailOut(inst, BailOutCode::NoMemory);
  }
  st.maskRow = handle;
  st.maskRowData = static_cast<uint8_t*>(data);
  st.maskCapacity = width;
}

bool PassThroughQualifies(const FilterInstance* inst, CompressedImageInfo* info) {
  const InstanceState& st = inst->state;
  const TiffImageDesc& d = st.image;
  if (st.passThroughOption == 0) return false;
  const uint16_t compression = Compression(d);
  const uint16_t photometric = Photometric(d);
  // FillOrder absent is the TIFF default, 1.
  const uint32_t fillOrder = d.slots[kSlotFillOrder].present != 0 ? SlotShort(d, kSlotFillOrder) : 1;
  *info = CompressedImageInfo{};
  info->size = sizeof(CompressedImageInfo);
  info->stripCount = d.stripCount;
  if (compression == 6 && photometric == 2) {
    info->colourCode = 6;
    info->compressionCode = 7;
    info->bitOrderFlag = fillOrder == 2 ? 2 : 0;
    return true;
  }
  if (IsCcitt(compression) && fillOrder == 1) {
    switch (photometric) {
      case 0:
      case 1: info->colourCode = 1; break;
      case 2:
      case 3: info->colourCode = 6; break;
      case 5: info->colourCode = 2; break;
      case 6: info->colourCode = 3; break;
      default: info->colourCode = 0; break;
    }
    info->compressionCode = compression == 4 ? 5 : 3 + (SlotLong(d, kSlotT4Options) & 1);
    info->bitOrderFlag = 0;
    return true;
  }
  return false;
}

void HandOverCompressedStrips(FilterInstance* inst) {
  InstanceState& st = inst->state;
  const TiffImageDesc& d = st.image;
  CompressedImageInfo info{};
  if (!PassThroughQualifies(inst, &info)) {
    st.passThroughJpeg = 0;
    return;
  }
  st.passThroughJpeg = 1;
  (void)CbCompressedImageInfo(inst, &info);
  const uint32_t rowsPerStrip = SlotLong(d, kSlotRowsPerStrip);
  const uint32_t width = SlotLong(d, kSlotImageWidth);
  uint32_t rowsLeft = SlotLong(d, kSlotImageLength);
  for (uint32_t i = 0; i < d.stripCount; ++i) {
    uint32_t offset = 0;
    uint32_t byteCount = 0;
    if (GetTagElement(&d, kSlotStripOffsets, i, &offset) != TiffStatus::Ok ||
        GetTagElement(&d, kSlotStripByteCounts, i, &byteCount) != TiffStatus::Ok) {
      BailOut(inst, BailOutCode::BadData);
    }
    // The host is given physical positions; one that does not fit 32 bits
    // would reference a wrapped place.
    const uint64_t position = uint64_t{st.tiffBase} + offset;
    if (position > 0xFFFFFFFFu) BailOut(inst, BailOutCode::BadData);
    uint32_t refId = 0;
    (void)CbAllocDataRef(inst, &refId);
    (void)CbDataRefBegin(inst, static_cast<uint32_t>(position), byteCount);
    (void)CbDataRefEnd(inst);
    CompressedStripInfo strip{};
    strip.rowCount = rowsPerStrip < rowsLeft ? rowsPerStrip : rowsLeft;
    strip.width = width;
    strip.dataRefId = refId;
    (void)CbCompressedStrip(inst, &strip);
    rowsLeft = rowsLeft > rowsPerStrip ? rowsLeft - rowsPerStrip : 0;
  }
}

namespace {

// The ColorMap values as palette output reads them: inline (up to four
// bytes) or in the locked block, by the entry's element size. Indexes past
// what was stored read as 0; values wider than 16 bits saturate.
struct ColorMapView {
  const uint8_t* data;
  uint32_t stored;       // elements readable at data
  uint32_t elementSize;  // 1, 2 or 4
  uint16_t At(uint32_t i) const {
    if (i >= stored) return 0;
    const uint8_t* at = data + uint64_t{i} * elementSize;
    switch (elementSize) {
      case 1: return *at;
      case 2: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
      }
    }
  }
};

}  // namespace

void PutPalette(FilterInstance* inst) {
  const TiffImageDesc& d = inst->state.image;
  const TagValue& map = d.slots[kSlotColorMap];
  // Rows of indices unpacked to a byte each (extension) index 256 entries.
  const uint32_t bits = d.scaledBits != 0 ? 8 : SlotShort(d, kSlotBitsPerSample);
  if (bits != 1 && bits != 4 && bits != 8) BailOut(inst, BailOutCode::BadData);
  const uint32_t n = map.count;

  ColorMapView view{};
  switch (map.type) {
    case kTypeByte: view.elementSize = 1; break;
    case kTypeShort: view.elementSize = 2; break;
    case kTypeLong: view.elementSize = 4; break;
    default: BailOut(inst, BailOutCode::BadData);
  }
  // A block is held locked by its record; inline values sit in the record
  // itself.
  if (map.allocated != 0) {
    view.data = map.data;
    if (view.data == nullptr) BailOut(inst, BailOutCode::BadData);
    view.stored = map.blockCount < n ? map.blockCount : n;
  } else {
    view.data = reinterpret_cast<const uint8_t*>(&map.value);
    const uint32_t fits = 4 / view.elementSize;
    view.stored = fits < n ? fits : n;
  }

  (void)CbPaletteBegin(inst);
  const uint32_t k = n / 3;
  const uint32_t third2 = static_cast<uint32_t>((2 * uint64_t{n}) / 3);
  bool wide = false;
  for (uint32_t i = 0; i < view.stored && !wide; ++i) wide = view.At(i) > 0xFF;
  // The image indexes at most 2^bits entries; a longer map is cut there.
  // (Palette images carry one colour sample, so bitsPerPixel is B.)
  const uint32_t entries = 1u << bits;
  uint32_t emitted = 0;
  auto component = [wide](uint16_t v) {
    const uint8_t byte = wide ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v & 0xFF);
    return static_cast<int32_t>(static_cast<int8_t>(byte));
  };
  for (uint32_t j = 0; j < k && emitted < entries; ++j, ++emitted) {
    (void)CbPaletteEntry(inst, component(view.At(j)), component(view.At(k + j)), component(view.At(third2 + j)));
  }
  for (; emitted < entries; ++emitted) (void)CbPaletteEntry(inst, 0, 0, 0);
  (void)CbPaletteEnd(inst);
}

void ReapplyImageAdjustments(FilterInstance* inst) {
  InstanceState& st = inst->state;
  TiffImageDesc& d = st.image;
  const uint16_t compression = Compression(d);
  // A complete JPEG stream (old-style JPEG located by JPEGInterchangeFormat)
  // is described by its own section start, which decides all of this.
  if (compression == 6 && d.slots[kSlotJpegInterchangeFormat].present != 0) return;
  NormaliseExtraSamples(&d);
  CheckDeliverableLayout(inst);
  EnsureMaskRow(inst);
  uint32_t descriptor = 0;
  inst->save.maskMode = ChooseMaskMode(inst, ComputeKind(d, ComputeLayout(d).bitsPerPixel), &descriptor);
  CompressedImageInfo info{};
  st.passThroughJpeg = PassThroughQualifies(inst, &info) ? 1 : 0;
}

}  // namespace rasterin
