// JPEG inside TIFF: the glue between a TIFF directory and the JPEG decoder.
//
// Compression 7 (one JPEG stream per strip, tables from JPEGTables),
// compression 6 located by JPEGInterchangeFormat (a complete stream, whose
// section the JFIF section start then describes) and compression 6 built
// from the JPEGQTables/JPEGDCTables/JPEGACTables fields. Input: the loaded
// TiffImageDesc. Output: the current JpegDecoder set up and positioned, and
// the JpegTiffConstraints the rest of the decoder reads instead of the
// directory. This is the only unit of the JPEG decoder that reads TIFF
// fields.
#include "jpeg/tiff_jpeg.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "jpeg/frame_setup.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/marker_reader.h"
#include "jpeg/row_delivery.h"
#include "jpeg/upsample_colour.h"
#include "tiff/image_layout.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

// JPEGTables of the loaded image. Four bytes or fewer sit inline in the
// entry (no tables fit there), so only a longer field names an offset.
void LoadTiffJpegTables(FilterInstance* inst) {
  const TagValue& tables = inst->state.image.slots[kSlotJpegTables];
  if (tables.present != 0 && tables.count > 4) (void)LoadJpegTables(inst, tables.value, tables.count);
}

// Old-style streams whose strips each hold the data of their own rows:
// several strips whose row count is whole iterations.
void ChooseStripData(FilterInstance* inst, JpegDecoder* d) {
  const TiffImageDesc& image = inst->state.image;
  d->stripDataRows = 0;
  if (image.stripCount < 2 || image.slots[kSlotStripOffsets].present == 0) return;
  const uint32_t rowsPerStrip = SlotLong(image, kSlotRowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip >= d->height || d->rowsPerMcuRow == 0 ||
      rowsPerStrip % d->rowsPerMcuRow != 0) {
    return;
  }
  d->stripDataRows = rowsPerStrip;
}

// The six ReferenceBlackWhite values, the full-range defaults for a missing
// field or one of fewer than six values (rationals arrive as whole numbers).
void ReadReferenceBlackWhite(const TiffImageDesc& image, uint32_t reference[6]) {
  static constexpr uint32_t kFullRange[6] = {0, 255, 128, 255, 128, 255};
  const TagValue& field = image.slots[kSlotReferenceBlackWhite];
  const bool usable = field.present != 0 && field.count >= 6 && field.type == kTypeLong;
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t v = kFullRange[i];
    if (usable && GetTagElement(&image, kSlotReferenceBlackWhite, i, &v) != TiffStatus::Ok) v = kFullRange[i];
    reference[i] = v;
  }
}

// Points the byte source at a TIFF-relative offset (the base added); false
// when the position passes 32 bits or the seek fails.
bool PositionAtTiffOffset(FilterInstance* inst, uint32_t tiffOffset) {
  const uint64_t physical = uint64_t{inst->state.tiffBase} + tiffOffset;
  return physical <= 0xFFFFFFFFu && PositionJpegSource(inst, static_cast<uint32_t>(physical));
}

// What every set-up does first: the directory's constraints, no image
// ended, no batch pending, and the record of the directory made current.
JpegStatus BeginSetup(FilterInstance* inst) {
  TakeTiffConstraints(inst);
  inst->state.jpeg.imageEnded = 0;
  inst->save.batchRows = 0;
  inst->save.batchNext = 0;
  return AcquireJpegDecoder(inst, inst->state.currentIfd);
}

}  // namespace

void TakeTiffConstraints(FilterInstance* inst) {
  const TiffImageDesc& image = inst->state.image;
  JpegTiffConstraints& c = inst->state.jpeg.tiff;
  c = JpegTiffConstraints{};
  c.imageWidth = SlotLong(image, kSlotImageWidth);
  c.imageLength = SlotLong(image, kSlotImageLength);
  c.rowsPerStrip = SlotLong(image, kSlotRowsPerStrip);
  c.stripCount = image.stripCount;
  c.directoryWidth = c.imageWidth;
  if (image.slots[kSlotTileWidth].present != 0 && SlotLong(image, kSlotTileWidth) > c.directoryWidth) {
    c.directoryWidth = SlotLong(image, kSlotTileWidth);  // one tile read as a strip
  }
  c.headerBitsPerPixel = ComputeLayout(image).bitsPerPixel;
  ReadReferenceBlackWhite(image, c.referenceBlackWhite);
  c.compression = SlotShort(image, kSlotCompression);
  c.photometric = SlotShort(image, kSlotPhotometric);
  c.bitsPerSample = SlotShort(image, kSlotBitsPerSample);
}

bool TiffStripPosition(const FilterInstance* inst, uint32_t strip, uint32_t* physical) {
  uint32_t offset = 0;
  if (GetTagElement(&inst->state.image, kSlotStripOffsets, strip, &offset) != TiffStatus::Ok) return false;
  const uint64_t at = uint64_t{inst->state.tiffBase} + offset;
  if (at > 0xFFFFFFFFu) return false;
  *physical = static_cast<uint32_t>(at);
  return true;
}

// Compression 7: the stream of strip `index` replaces the current one in
// the same record. Bail-out 9 when it does not start with SOI or its
// headers are refused.
void LoadStrip(FilterInstance* inst, uint32_t index) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const TiffImageDesc& image = inst->state.image;
  if (index >= image.stripCount) BailOut(inst, BailOutCode::BadData);
  uint32_t offset = 0;
  if (GetTagElement(&image, kSlotStripOffsets, index, &offset) != TiffStatus::Ok) BailOut(inst, BailOutCode::BadData);
  const uint32_t owner = d->ownerIfd;
  ResetJpegDecoder(inst, d);
  d->ownerIfd = owner;
  d->compression = 7;
  d->hasJpegTables = image.slots[kSlotJpegTables].present != 0 ? 1 : 0;
  d->stripIndex = index;
  if (!PositionAtTiffOffset(inst, offset)) {
    BailOut(inst, BailOutCode::BadData);
  }
  if (NextMarker(inst) != kMarkerSoi) BailOut(inst, BailOutCode::BadData);
  if (d->hasJpegTables) LoadTiffJpegTables(inst);
  if (ReadJpegHeaders(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
}

int32_t SetupJpegStrips(FilterInstance* inst) {
  if (BeginSetup(inst) != JpegStatus::Ok) return static_cast<int32_t>(JpegStatus::NoMemory);
  JpegInstanceState& j = inst->state.jpeg;
  BuildRangeLimitTable(inst);
  const TiffImageDesc& image = inst->state.image;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 7;
  d->hasJpegTables = image.slots[kSlotJpegTables].present != 0 ? 1 : 0;
  d->stripIndex = 0;
  uint32_t offset = 0;
  if (image.stripCount == 0 || GetTagElement(&image, kSlotStripOffsets, 0, &offset) != TiffStatus::Ok) {
    return static_cast<int32_t>(JpegStatus::BadData);
  }
  if (!PositionAtTiffOffset(inst, offset)) {
    return static_cast<int32_t>(JpegStatus::BadData);
  }
  if (NextMarker(inst) != kMarkerSoi) return static_cast<int32_t>(JpegStatus::BadData);
  if (d->hasJpegTables) LoadTiffJpegTables(inst);
  return static_cast<int32_t>(ReadJpegHeaders(inst));
}

namespace {

// Some writers put only the tables and headers at JPEGInterchangeFormat and
// the entropy data in the strips: when the strips lie outside the
// interchange range, decoding starts at strip 0.
void UseStripsAfterInterchangeHeaders(FilterInstance* inst, JpegDecoder* d) {
  const TiffImageDesc& image = inst->state.image;
  const TagValue& length = image.slots[kSlotJpegInterchangeFormatLength];
  if (image.stripCount == 0 || image.slots[kSlotStripOffsets].present == 0 || length.present == 0) return;
  const uint64_t start = SlotLong(image, kSlotJpegInterchangeFormat);
  const uint64_t end = start + SlotLong(image, kSlotJpegInterchangeFormatLength);
  uint32_t strip0 = 0;
  uint32_t count0 = 0;
  if (GetTagElement(&image, kSlotStripOffsets, 0, &strip0) != TiffStatus::Ok) return;
  (void)GetTagElement(&image, kSlotStripByteCounts, 0, &count0);
  if (strip0 >= start && strip0 < end) return;
  ChooseStripData(inst, d);
  // The scan header may itself open strip 0 (its marker found past the
  // interchange range): the data then follows it there already.
  const uint64_t physical = uint64_t{inst->state.tiffBase} + strip0;
  const uint64_t at = JpegSourcePosition(d);
  if (at >= physical && at < physical + count0) return;
  if (!PositionAtTiffOffset(inst, strip0)) BailOut(inst, BailOutCode::BadData);
  d->bitCount = 0;
  d->bitBuffer = 0;
  SaveDecoderPosition(inst);
}

}  // namespace

int32_t SetupInterchangeJpeg(FilterInstance* inst) {
  if (BeginSetup(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 6;
  if (!PositionAtTiffOffset(inst, SlotLong(inst->state.image, kSlotJpegInterchangeFormat))) {
    BailOut(inst, BailOutCode::BadData);
  }
  if (NextMarker(inst) != kMarkerSoi) BailOut(inst, BailOutCode::BadData);
  if (ReadJpegHeaders(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
  UseStripsAfterInterchangeHeaders(inst, d);
  return 0;
}

int32_t LoadTiffHuffmanTables(FilterInstance* inst, uint32_t tableClass, uint16_t slotId) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const TiffImageDesc& image = inst->state.image;
  const TagValue& field = image.slots[slotId];
  const uint32_t attempts = field.count < 4 ? field.count : 4;
  uint32_t slot = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    uint32_t offset = 0;
    (void)GetTagElement(&image, slotId, slot, &offset);
    // A table that cannot be reached uses up its attempt.
    if (!PositionAtTiffOffset(inst, offset)) continue;
    uint8_t bits[17] = {};
    uint32_t total = 0;
    for (uint32_t l = 1; l <= 16; ++l) {
      bits[l] = ReadJpegByte(inst);
      total += bits[l];
    }
    if (total > 256) BailOut(inst, BailOutCode::BadData);
    HuffTable** tables = tableClass == 1 ? d->acTables : d->dcTables;
    if (tables[slot] == nullptr) tables[slot] = AllocHuffTable(inst);
    HuffTable* table = tables[slot];
    std::memcpy(table->bits, bits, sizeof bits);
    std::memset(table->huffval, 0, sizeof table->huffval);
    for (uint32_t i = 0; i < total; ++i) table->huffval[i] = ReadJpegByte(inst);
    ++slot;
  }
  return 0;
}

int32_t SetupOldStyleJpeg(FilterInstance* inst, uint32_t* rowsPerBand) {
  if (BeginSetup(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
  JpegInstanceState& j = inst->state.jpeg;
  const TiffImageDesc& image = inst->state.image;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 6;
  d->fromTiffTables = 1;
  inst->save.currentRow = 0;
  d->readPtr = JpegInputStart(inst);

  // Components by photometric; 4 (transparency mask) and the codes above 6
  // have no JPEG layout.
  const uint16_t photometric = SlotShort(image, kSlotPhotometric);
  int16_t count = 0;
  uint16_t code = 0;
  switch (photometric) {
    case 0:
    case 1: count = 1; code = kColourGrey; break;
    case 2:
    case 3: count = 3; code = kColourOldStyleRgb; break;
    case 5: count = 4; code = kColourCmyk; break;
    case 6: count = 3; code = kColourYcc; break;
    default: BailOut(inst, BailOutCode::Unsupported);
  }
  // The host reads rows of the width the bitmap header announced.
  if (!HeaderMatchesJpegRows(inst->state.jpeg.tiff, count)) BailOut(inst, BailOutCode::BadData);
  // Frame sizes are 16-bit.
  const uint32_t width = SlotLong(image, kSlotImageWidth);
  const uint32_t height = SlotLong(image, kSlotImageLength);
  if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) BailOut(inst, BailOutCode::BadData);

  const bool dcPresent = image.slots[kSlotJpegDcTables].present != 0;
  const bool acPresent = image.slots[kSlotJpegAcTables].present != 0;
  if (dcPresent) (void)LoadTiffHuffmanTables(inst, 2, kSlotJpegDcTables);
  if (acPresent) (void)LoadTiffHuffmanTables(inst, 1, kSlotJpegAcTables);
  const TagValue& q = image.slots[kSlotJpegQTables];
  if (q.present == 0) BailOut(inst, BailOutCode::BadData);
  const uint32_t quantCount = q.count < 4 ? q.count : 4;
  for (uint32_t i = 0; i < quantCount; ++i) {
    uint32_t offset = 0;
    (void)GetTagElement(&image, kSlotJpegQTables, i, &offset);
    if (!PositionAtTiffOffset(inst, offset)) continue;
    for (uint32_t e = 0; e < 64; ++e) d->quantTables[i][e] = ReadJpegByte(inst);
  }
  if (!dcPresent || !acPresent) BailOut(inst, BailOutCode::BadData);

  uint32_t dataOffset = 0;
  if (image.slots[kSlotStripOffsets].present != 0) {
    (void)GetTagElement(&image, kSlotStripOffsets, 0, &dataOffset);
  } else if (image.slots[kSlotTileOffsets].present != 0) {
    (void)GetTagElement(&image, kSlotTileOffsets, 0, &dataOffset);
  } else {
    BailOut(inst, BailOutCode::BadData);
  }
  if (!PositionAtTiffOffset(inst, dataOffset)) {
    BailOut(inst, BailOutCode::BadData);
  }

  // Chroma subsampling applies to the luma of YCbCr data only: the chroma
  // components and every component of other photometrics are 1 x 1. A
  // missing second value counts as 2.
  uint32_t subH = 2;
  uint32_t subV = 2;
  const TagValue& sub = image.slots[kSlotYCbCrSubSampling];
  if (sub.present != 0) {
    (void)GetTagElement(&image, kSlotYCbCrSubSampling, 0, &subH);
    if (sub.count >= 2) (void)GetTagElement(&image, kSlotYCbCrSubSampling, 1, &subV);
    // Element reads write only the slot type's width.
    if (sub.type == kTypeShort) {
      subH &= 0xFFFF;
      subV &= 0xFFFF;
    } else if (sub.type == kTypeByte) {
      subH &= 0xFF;
      subV &= 0xFF;
    }
    if (subH == 0) subH = 2;
    if (subV == 0) subV = 2;
  }
  if (photometric == 6 && (subH < 1 || subH > 4 || subV < 1 || subV > 4)) BailOut(inst, BailOutCode::BadData);

  d->components = static_cast<JpegComponent*>(
      MemAllocLockedZero(uint64_t{static_cast<uint32_t>(count)} * sizeof(JpegComponent), &d->componentsHandle));
  if (d->components == nullptr) BailOut(inst, BailOutCode::BadData);
  d->componentCount = count;
  d->colourTransform = code;
  d->restartInterval = SlotShort(image, kSlotJpegRestartInterval);
  d->height = static_cast<uint16_t>(height);
  d->width = static_cast<uint16_t>(width);
  d->scanComponentCount = count;
  d->maxH = 1;
  d->maxV = 1;
  for (int16_t k = 0; k < count; ++k) {
    JpegComponent& c = d->components[k];
    c.index = static_cast<uint16_t>(k);
    c.id = static_cast<uint16_t>(k + 1);
    c.quantTable = c.dcTable = c.acTable = static_cast<uint16_t>(k);
    const bool luma = photometric == 6 && k == 0;
    c.h = luma ? static_cast<uint16_t>(subH) : 1;
    c.v = luma ? static_cast<uint16_t>(subV) : 1;
    if (d->dcTables[k] == nullptr || d->acTables[k] == nullptr) BailOut(inst, BailOutCode::BadData);
    d->scanComponents[k] = &c;
    if (c.h > d->maxH) d->maxH = static_cast<int16_t>(c.h);
    if (c.v > d->maxV) d->maxV = static_cast<int16_t>(c.v);
  }
  ComputeSampleSizes(d);

  SelectJpegMethods(inst);
  if (d->initColour != nullptr) d->initColour(inst);
  BuildRangeLimitTable(inst);
  d->bufferToggle = 1;
  const JpegStatus mcu = count > 1 ? SetupInterleavedMcu(inst) : SetupSingleMcu(inst);
  if (mcu != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
  d->rowsPerMcuRow = static_cast<uint16_t>(8 * d->maxV);
  EnsureDecodeBuffers(inst);
  if (PrepareHuffmanTables(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
  d->mcuRowsDone = 0;
  d->bitCount = 0;
  d->bitBuffer = 0;
  for (int16_t& p : d->dcPredictors) p = 0;
  ChooseStripData(inst, d);
  d->ready = 1;
  SaveDecoderPosition(inst);
  if (rowsPerBand != nullptr) *rowsPerBand = d->rowsPerMcuRow;
  return 0;
}

}  // namespace rasterin
