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

#include <cassert>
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

JpegStatus SetupJpegStrips(FilterInstance* inst) {
  if (BeginSetup(inst) != JpegStatus::Ok) return JpegStatus::NoMemory;
  JpegInstanceState& j = inst->state.jpeg;
  BuildRangeLimitTable(inst);
  const TiffImageDesc& image = inst->state.image;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 7;
  d->hasJpegTables = image.slots[kSlotJpegTables].present != 0 ? 1 : 0;
  d->stripIndex = 0;
  uint32_t offset = 0;
  if (image.stripCount == 0 || GetTagElement(&image, kSlotStripOffsets, 0, &offset) != TiffStatus::Ok) {
    return JpegStatus::BadData;
  }
  if (!PositionAtTiffOffset(inst, offset)) return JpegStatus::BadData;
  if (NextMarker(inst) != kMarkerSoi) return JpegStatus::BadData;
  if (d->hasJpegTables) LoadTiffJpegTables(inst);
  return ReadJpegHeaders(inst);
}

namespace {

// Some writers put only the tables and headers at JPEGInterchangeFormat and
// the entropy data in the strips: when the strips lie outside the
// interchange range, decoding starts at strip 0. False when strip 0 cannot
// be reached.
bool UseStripsAfterInterchangeHeaders(FilterInstance* inst, JpegDecoder* d) {
  const TiffImageDesc& image = inst->state.image;
  const TagValue& length = image.slots[kSlotJpegInterchangeFormatLength];
  if (image.stripCount == 0 || image.slots[kSlotStripOffsets].present == 0 || length.present == 0) return true;
  const uint64_t start = SlotLong(image, kSlotJpegInterchangeFormat);
  const uint64_t end = start + SlotLong(image, kSlotJpegInterchangeFormatLength);
  uint32_t strip0 = 0;
  if (GetTagElement(&image, kSlotStripOffsets, 0, &strip0) != TiffStatus::Ok) return true;
  const uint32_t count0 = TagElementOr(image, kSlotStripByteCounts, 0, 0);
  if (strip0 >= start && strip0 < end) return true;
  ChooseStripData(inst, d);
  // The scan header may itself open strip 0 (its marker found past the
  // interchange range): the data then follows it there already.
  const uint64_t physical = uint64_t{inst->state.tiffBase} + strip0;
  const uint64_t at = JpegSourcePosition(d);
  if (at >= physical && at < physical + count0) return true;
  if (!PositionAtTiffOffset(inst, strip0)) return false;
  d->bitCount = 0;
  d->bitBuffer = 0;
  SaveDecoderPosition(inst);
  return true;
}

}  // namespace

JpegStatus SetupInterchangeJpeg(FilterInstance* inst) {
  if (BeginSetup(inst) != JpegStatus::Ok) return JpegStatus::BadData;
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 6;
  if (!PositionAtTiffOffset(inst, SlotLong(inst->state.image, kSlotJpegInterchangeFormat))) return JpegStatus::BadData;
  if (NextMarker(inst) != kMarkerSoi) return JpegStatus::BadData;
  if (ReadJpegHeaders(inst) != JpegStatus::Ok) return JpegStatus::BadData;
  return UseStripsAfterInterchangeHeaders(inst, d) ? JpegStatus::Ok : JpegStatus::BadData;
}

void LoadTiffHuffmanTables(FilterInstance* inst, uint32_t tableClass, uint16_t slotId) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const TiffImageDesc& image = inst->state.image;
  const TagValue& field = image.slots[slotId];
  const uint32_t attempts = field.count < 4 ? field.count : 4;
  uint32_t slot = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    const uint32_t offset = TagElementOr(image, slotId, slot, 0);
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
}

JpegStatus SetupOldStyleJpeg(FilterInstance* inst, uint32_t* rowsPerBand) {
  if (BeginSetup(inst) != JpegStatus::Ok) return JpegStatus::BadData;
  JpegInstanceState& j = inst->state.jpeg;
  const TiffImageDesc& image = inst->state.image;
  JpegDecoder* d = j.currentDecoder;
  d->compression = 6;
  d->fromTiffTables = 1;
  inst->save.currentRow = 0;
  d->readPtr = JpegInputStart(inst);

  const uint16_t photometric = SlotShort(image, kSlotPhotometric);
  const TiffJpegLayout layout = TiffJpegLayoutOf(photometric, 6);
  if (layout.components == 0) return JpegStatus::Unsupported;
  const int16_t count = layout.components;
  const JpegColour code = layout.colourTransform;
  // The host reads rows of the width the bitmap header announced.
  if (!HeaderMatchesJpegRows(inst->state.jpeg.tiff, count)) return JpegStatus::BadData;
  // Frame sizes are 16-bit.
  const uint32_t width = SlotLong(image, kSlotImageWidth);
  const uint32_t height = SlotLong(image, kSlotImageLength);
  // Directory decoding refuses an image without width or length.
  assert(width != 0 && height != 0);
  if (width > 0xFFFF || height > 0xFFFF) return JpegStatus::BadData;

  const bool dcPresent = image.slots[kSlotJpegDcTables].present != 0;
  const bool acPresent = image.slots[kSlotJpegAcTables].present != 0;
  if (dcPresent) LoadTiffHuffmanTables(inst, 2, kSlotJpegDcTables);
  if (acPresent) LoadTiffHuffmanTables(inst, 1, kSlotJpegAcTables);
  const TagValue& q = image.slots[kSlotJpegQTables];
  if (q.present == 0) return JpegStatus::BadData;
  const uint32_t quantCount = q.count < 4 ? q.count : 4;
  for (uint32_t i = 0; i < quantCount; ++i) {
    const uint32_t offset = TagElementOr(image, kSlotJpegQTables, i, 0);
    if (!PositionAtTiffOffset(inst, offset)) continue;
    for (uint32_t e = 0; e < 64; ++e) d->quantTables[i][e] = ReadJpegByte(inst);
  }
  if (!dcPresent || !acPresent) return JpegStatus::BadData;

  uint32_t dataOffset = 0;
  if (image.slots[kSlotStripOffsets].present != 0) {
    dataOffset = TagElementOr(image, kSlotStripOffsets, 0, 0);
  } else if (image.slots[kSlotTileOffsets].present != 0) {
    dataOffset = TagElementOr(image, kSlotTileOffsets, 0, 0);
  } else {
    return JpegStatus::BadData;
  }
  if (!PositionAtTiffOffset(inst, dataOffset)) return JpegStatus::BadData;

  // Chroma subsampling applies to the luma of YCbCr data only: the chroma
  // components and every component of other photometrics are 1 x 1. A
  // missing second value counts as 2.
  const uint32_t subH = TagElementOr(image, kSlotYCbCrSubSampling, 0, 2);
  const uint32_t subV = TagElementOr(image, kSlotYCbCrSubSampling, 1, 2);
  // Directory decoding of a compression-6 image turns a factor of 0 into 2.
  assert(subH != 0 && subV != 0);
  if (photometric == 6 && (subH < 1 || subH > 4 || subV < 1 || subV > 4)) return JpegStatus::BadData;

  d->components = static_cast<JpegComponent*>(
      MemAllocLockedZero(uint64_t{static_cast<uint32_t>(count)} * sizeof(JpegComponent), &d->componentsHandle));
  if (d->components == nullptr) return JpegStatus::BadData;
  d->componentCount = count;
  d->colourTransform = code;
  d->restartInterval = SlotShort(image, kSlotJpegRestartInterval);
  d->height = static_cast<uint16_t>(height);
  d->width = static_cast<uint16_t>(width);
  d->scanComponentCount = count;
  for (int16_t k = 0; k < count; ++k) {
    JpegComponent& c = d->components[k];
    c.index = static_cast<uint16_t>(k);
    c.id = static_cast<uint16_t>(k + 1);
    c.quantTable = c.dcTable = c.acTable = static_cast<uint16_t>(k);
    const bool luma = photometric == 6 && k == 0;
    c.h = luma ? static_cast<uint16_t>(subH) : 1;
    c.v = luma ? static_cast<uint16_t>(subV) : 1;
    if (d->dcTables[k] == nullptr || d->acTables[k] == nullptr) return JpegStatus::BadData;
    d->scanComponents[k] = &c;
  }
  // Factors are 1 except a YCbCr luma's, checked to be 1..4 above.
  if (SetSamplingMaxima(d) != JpegStatus::Ok) return JpegStatus::BadData;
  SelectFrameRoutines(inst);
  BuildRangeLimitTable(inst);
  if (PrepareScan(inst) != JpegStatus::Ok) return JpegStatus::BadData;
  ChooseStripData(inst, d);
  d->ready = 1;
  SaveDecoderPosition(inst);
  if (rowsPerBand != nullptr) *rowsPerBand = d->rowsPerMcuRow;
  return JpegStatus::Ok;
}

}  // namespace rasterin
