// JPEG inside TIFF: the glue between a TIFF directory and the JPEG decoder.
//
// Compression 7 (one JPEG stream per strip or tile, tables from JPEGTables),
// compression 6 located by JPEGInterchangeFormat (a complete stream, whose
// section the JFIF section start then describes) and compression 6 built
// from the JPEGQTables/JPEGDCTables/JPEGACTables fields. Input: the loaded
// TiffImageDesc. Output: the current JpegDecoder set up and positioned, and
// the JpegTiffConstraints the rest of the decoder reads instead of the
// directory. This is the only unit of the JPEG decoder that reads TIFF
// fields.
//
// Tiles narrower than the image and separate RGB planes (extensions) are
// put together a band (tile row, or strip of every plane) at a time: each
// piece's stream is decoded whole into the description's chunk block and
// placed into the band (stripData) with the chunk layout row fetch uses;
// rows then go to the host from the band. The band is the only state kept
// between calls (cachedStrip names it), so the position is currentRow
// alone.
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
#include "tiff/chunk_layout.h"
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
  if (image.tiled != 0) {
    // Every stream is one tile: its frame covers the tile (padded at most to
    // its MCU width), whatever part of it the image shows.
    c.tiled = 1;
    c.imageWidth = image.tileWidth;
    c.directoryWidth = image.tileWidth;
  }
  c.headerBitsPerPixel = ComputeLayout(image).bitsPerPixel;
  ReadReferenceBlackWhite(image, c.referenceBlackWhite);
  c.compression = SlotShort(image, kSlotCompression);
  c.photometric = SlotShort(image, kSlotPhotometric);
  c.bitsPerSample = SlotShort(image, kSlotBitsPerSample);
  if (image.planes > 1) {
    // Every stream is one plane of 8-bit samples (RGB only, directory
    // decoding checks), decoded as grey and interleaved into the band.
    c.tiled = 1;
    c.photometric = 1;
    c.headerBitsPerPixel = 8;
  }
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

namespace {

// A locked, zero-filled block of `bytes` in place of whatever *handle held;
// bail-out 13 when the host has no memory for it.
uint8_t* NewLockedBlock(FilterInstance* inst, uint64_t bytes, MemHandle* handle) {
  MemUnlockFree(handle);
  void* block = MemAllocLockedZero(bytes, handle);
  if (block == nullptr) BailOut(inst, BailOutCode::NoMemory);
  return static_cast<uint8_t*>(block);
}

// The band of one tile row (or strip of every plane) and the block one tile
// (or plane strip) is decoded into, each stored in the description as soon
// as obtained (released with it). Bail-out 9 for tiles no frame can cover
// or a band past 32 bits, 13 without memory.
void EnsureTileBuffers(FilterInstance* inst) {
  TiffImageDesc& desc = inst->state.image;
  if (desc.stripData != nullptr && desc.chunkData != nullptr) return;
  // Frames are 16-bit: a wider tile could not be covered, a longer one is
  // refused rather than sized.
  if (desc.tileWidth > 0xFFFF || desc.tileLength > 0xFFFF) BailOut(inst, BailOutCode::BadData);
  // Band pixels as the header announces them (1 or 3 bytes); a chunk is one
  // sample a pixel for planes, else the whole pixel.
  const uint32_t pixelBytes = ComputeLayout(desc).bitsPerPixel / 8;
  const uint32_t length = SlotLong(desc, kSlotImageLength);
  uint32_t stripRows = SlotLong(desc, kSlotRowsPerStrip);
  if (stripRows == 0 || stripRows > length) stripRows = length;
  if (SetUpChunkLayout(&desc, desc.planes > 1 ? 8u : 8u * pixelBytes, stripRows, 0) != ChunkLayoutStatus::Ok) {
    BailOut(inst, BailOutCode::BadData);
  }
  const uint64_t rowBytes = uint64_t{SlotLong(desc, kSlotImageWidth)} * pixelBytes;
  const uint64_t bandBytes = rowBytes * BandHeight(desc);
  // Only the rows of one band are decoded into the chunk block.
  const uint64_t chunkBytes = uint64_t{desc.chunkRowBytes} * BandHeight(desc);
  if (bandBytes > 0xFFFFFFFFu || chunkBytes > 0xFFFFFFFFu) BailOut(inst, BailOutCode::BadData);
  desc.bytesPerRow = static_cast<uint32_t>(rowBytes);
  desc.cachedStrip = kNoCachedStrip;
  if (desc.stripData == nullptr) {
    desc.stripData = NewLockedBlock(inst, bandBytes, &desc.stripBuffer);
    desc.stripBufferBytes = static_cast<uint32_t>(bandBytes);
  }
  if (desc.chunkData == nullptr) {
    desc.chunkData = NewLockedBlock(inst, chunkBytes, &desc.chunkBlock);
    desc.chunkCapacity = static_cast<uint32_t>(chunkBytes);
  }
  desc.assembled = 1;
}

// Decodes every tile of band `band` and puts its rows together in
// stripData. Rows a tile does not give (a frame shorter than the tile, a
// tile missing from the lists) are zeros. Bail-out 9 on a tile whose
// stream cannot be read, as for strips.
void DecodeTileRow(FilterInstance* inst, uint32_t band) {
  TiffImageDesc& desc = inst->state.image;
  const uint32_t bandRows = RowsInBand(desc, band);
  const uint64_t perPlane = uint64_t{desc.chunksAcross} * desc.chunksDown;
  const uint32_t planes = desc.planes > 1 ? desc.planes : 1;
  // The band is decoded again from scratch if a tile bails out.
  desc.cachedStrip = kNoCachedStrip;
  std::memset(desc.stripData, 0, uint64_t{bandRows} * desc.bytesPerRow);
  for (uint32_t plane = 0; plane < planes; ++plane) {
    for (uint32_t column = 0; column < desc.chunksAcross; ++column) {
      const uint64_t chunk = plane * perPlane + uint64_t{band} * desc.chunksAcross + column;
      if (chunk >= desc.stripCount) continue;
      std::memset(desc.chunkData, 0, uint64_t{bandRows} * desc.chunkRowBytes);
      LoadStrip(inst, static_cast<uint32_t>(chunk));
      CurrentJpegDecoder(inst)->firstRow = band * desc.chunkRows;  // band < chunksDown: within the image
      DecodeStreamInto(inst, desc.chunkData, desc.chunkRowBytes, bandRows, desc.chunkRowBytes);
      PlaceChunk(&desc, plane, column, bandRows, 1);
    }
  }
  desc.cachedStrip = band;
}

}  // namespace

void SaveJpegTilePosition(FilterInstance* inst) {
  SaveArea& save = inst->save;
  save.savedDecoderIndex = inst->state.jpeg.currentDecoderIndex;
  // Nothing of a decoder is kept between rows: the band of the next row
  // (the tile row a restore decodes again) and zeros.
  save.stripIndex = save.currentRow / BandHeight(inst->state.image);
  save.mcuRowsDone = 0;
  save.bufferToggle = 0;
  save.batchRows = 0;
  save.batchNext = 0;
  save.bufferFilePos = 0;
  save.fillCount = 0;
  save.bytesLeft = 0;
  save.readOffset = 0;
  save.bitCount = 0;
  save.bitBuffer = 0;
  std::memset(save.dcPredictors, 0, sizeof save.dcPredictors);
  save.restartsToGo = 0;
  save.nextRestart = 0;
}

void RestoreJpegTilePosition(FilterInstance* inst) {
  const SaveArea& save = inst->save;
  JpegInstanceState& j = inst->state.jpeg;
  const uint32_t length = j.tiff.imageLength;
  EnsureTileBuffers(inst);
  const bool sane = save.currentRow <= length && save.batchRows == 0 && save.batchNext == 0 &&
                    save.stripIndex == save.currentRow / BandHeight(inst->state.image);
  if (!sane) BailOut(inst, BailOutCode::BadData);
  // The band held (if any) is a function of its number alone: kept.
  j.imageEnded = save.currentRow >= length ? 1 : 0;
}

void DeliverJpegTileRows(FilterInstance* inst, bool* imageEnded) {
  SaveArea& save = inst->save;
  JpegInstanceState& j = inst->state.jpeg;
  TiffImageDesc& desc = inst->state.image;
  *imageEnded = false;
  const uint32_t length = j.tiff.imageLength;
  if (j.imageEnded != 0) {
    SaveJpegTilePosition(inst);
    return;
  }
  EnsureTileBuffers(inst);
  const uint32_t bandHeight = BandHeight(desc);
  for (;;) {
    if (save.currentRow >= length) BailOut(inst, BailOutCode::BadData);  // ended above otherwise
    const uint32_t band = save.currentRow / bandHeight;
    if (band != desc.cachedStrip) DecodeTileRow(inst, band);
    (void)CbScanline(inst, desc.stripData + uint64_t{save.currentRow % bandHeight} * desc.bytesPerRow);
    const int32_t s = CbBreak(inst, kBreakRow);
    ++save.currentRow;
    if (save.currentRow >= length) {
      // The caller ends the section, then saves the position.
      j.imageEnded = 1;
      *imageEnded = true;
      return;
    }
    if (s != 0) break;
  }
  SaveJpegTilePosition(inst);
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
  const JpegStatus headers = ReadJpegHeaders(inst);
  if (headers != JpegStatus::Ok || j.tiff.tiled == 0) return headers;
  // Tiles: the first tile's headers were checked as a strip's are; the band
  // is decoded when its first row is read.
  EnsureTileBuffers(inst);
  inst->state.image.cachedStrip = kNoCachedStrip;
  SaveJpegTilePosition(inst);
  return JpegStatus::Ok;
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
