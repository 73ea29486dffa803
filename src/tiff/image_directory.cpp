// Image directory decoding.
//
// Input: the TIFF-relative position of one IFD. Output: the instance's
// TiffImageDesc with the 39 kept tags in their slots, coerced to the type
// each slot stores, defaults filled, the combination validated against what
// the decoders deliver, full-width tiles rewritten as strips, a single
// strip's byte count repaired, and the alpha sample chosen; and the
// instance's next-IFD field. The description owns every block in its slots
// from the moment it is loaded, so a bail-out leaves nothing the close path
// cannot find.
#include "tiff/image_directory.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "rasterin/options.h"
#include "tiff/directory_chain.h"
#include "tiff/header.h"
#include "tiff/tag_values.h"

namespace rasterin {

void ReleaseImageBuffers(TiffImageDesc* desc) {
  MemFreeHandle(&desc->rowBuffer);
  MemFreeHandle(&desc->expandBuffer);
  // The raster stage keeps these two locked while they exist.
  if (desc->stripData != nullptr) MemUnlock(desc->stripBuffer);
  if (desc->inputData != nullptr) MemUnlock(desc->inputBuffer);
  if (desc->chunkData != nullptr) MemUnlock(desc->chunkBlock);
  desc->stripData = nullptr;
  desc->inputData = nullptr;
  desc->chunkData = nullptr;
  MemFreeHandle(&desc->chunkBlock);
  MemFreeHandle(&desc->stripBuffer);
  MemFreeHandle(&desc->inputBuffer);
  MemFreeHandle(&desc->chunkBuffer);
  MemFreeHandle(&desc->predictorWork);
  MemFreeHandle(&desc->predictorOut);
  MemFreeHandle(&desc->ycbcrState);
}

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint16_t kTagIgnoredButChecked = 32934;
constexpr uint16_t kTagCompression = 259;
constexpr FieldType kTypeKeep{0};        // stored as read
constexpr FieldType kTypeIfdOffset{13};   // IFD, from the TIFF extensions
constexpr uint32_t kMaxDimension = 524288;  // ImageWidth / ImageLength must stay below
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
// Bytes of out-of-line values the directories of one walk of the chain may
// load: a generous multiple of the file, so that entries and directories
// repeating one huge array cannot make the work grow with their number
// times the file size.
constexpr uint64_t kLoadBudgetBase = 64ull << 20;
constexpr uint64_t kLoadBudgetPerFileByte = 16;

struct SlotDef {
  uint16_t tag;
  FieldType storedType;
};

// Indexed by slot number; slot 17 has no tag.
constexpr SlotDef kSlots[kSlotCount] = {
    {254, kTypeLong},   {256, kTypeLong},  {257, kTypeLong},  {258, kTypeShort}, {259, kTypeShort},
    {262, kTypeShort},  {266, kTypeShort}, {273, kTypeLong},  {277, kTypeShort}, {278, kTypeLong},
    {279, kTypeLong},   {282, kTypeLong},  {283, kTypeLong},  {284, kTypeShort}, {290, kTypeShort},
    {291, kTypeShort},  {296, kTypeShort}, {0, kTypeKeep},    {317, kTypeShort}, {330, kTypeLong},
    {320, kTypeShort},  {292, kTypeLong},  {512, kTypeShort}, {513, kTypeLong},  {514, kTypeLong},
    {515, kTypeShort},  {519, kTypeLong},  {520, kTypeLong},  {521, kTypeLong},  {529, kTypeKeep},
    {530, kTypeShort},  {531, kTypeShort}, {532, kTypeLong},  {322, kTypeLong},  {323, kTypeLong},
    {324, kTypeLong},   {325, kTypeLong},  {274, kTypeShort}, {347, kTypeUndefined}, {338, kTypeShort},
};
static_assert(kSlots[kSlotStripOffsets].tag == 273 && kSlots[kSlotExtraSamples].tag == 338);
static_assert(kSlots[kSlotTileOffsets].tag == 324 && kSlots[kSlotJpegTables].tag == 347);
static_assert(kSlots[kSlotUnused17].tag == 0 && kSlots[kSlotCompression].tag == kTagCompression);

// Slot of a kept tag, or kSlotCount.
uint16_t SlotOfTag(uint16_t tag) {
  if (tag == 0) return kSlotCount;
  for (uint16_t s = 0; s < kSlotCount; ++s) {
    if (kSlots[s].tag == tag) return s;
  }
  return kSlotCount;
}

HostFile* FileOf(FilterInstance* inst) {
  return inst->state.fileHandle != nullptr ? inst->state.fileHandle->file : nullptr;
}

void SetShortValue(TagValue* v, uint16_t value) {
  v->value = (v->value & 0xFFFF0000u) | value;
}

// Physical size of the file, measured now: position kept, end taken, back.
// A failed seek or position query counts as unknown (4294967295).
uint32_t PhysicalFileSize(HostFile* file) {
  uint32_t here = 0;
  const bool told = IoTell(file, &here);
  uint32_t size = kUnknownSize;
  if (IoSeek(file, kSeekFromEnd, 0)) {
    uint32_t end = 0;
    if (IoTell(file, &end)) size = end;
  }
  if (told) (void)IoSeek(file, kSeekFromStart, here);
  return size;
}

// Writes element 0 of a slot (inline or in its block) as 16 or 32 bits.
bool SetFirstElement(TagValue* v, uint32_t value) {
  if (v->type == kTypeShort) {
    SetShortValue(v, static_cast<uint16_t>(value));
  } else {
    v->value = value;
  }
  if (v->allocated == 0) return true;
  if (v->data == nullptr) return false;
  if (v->type == kTypeShort) {
    const uint16_t s = static_cast<uint16_t>(value);
    std::memcpy(v->data, &s, 2);
  } else {
    std::memcpy(v->data, &value, 4);
  }
  return true;
}

// Compression 6: a subsampling factor of 0 means 2.
bool RepairSubSampling(TagValue* v) {
  if (v->present == 0 || v->type != kTypeShort) return true;
  if (v->allocated == 0) {
    uint16_t units[2];
    std::memcpy(units, &v->value, 4);
    for (uint32_t i = 0; i < 2 && i < v->count; ++i) {
      if (units[i] == 0) units[i] = 2;
    }
    std::memcpy(&v->value, units, 4);
    return true;
  }
  if (v->data == nullptr) return false;
  for (uint32_t i = 0; i < v->count && i < v->blockCount; ++i) {
    uint16_t unit;
    std::memcpy(&unit, v->data + 2 * uint64_t{i}, 2);
    if (unit == 0) {
      unit = 2;
      std::memcpy(v->data + 2 * uint64_t{i}, &unit, 2);
    }
  }
  std::memcpy(&v->value, v->data, 4);
  return true;
}

void Reset(FilterInstance* inst, uint32_t position, uint16_t byteOrder, TiffImageDesc* desc) {
  inst->save.nextIfd = 0;
  ReleaseImageBuffers(desc);
  ReleaseTagValues(desc);
  std::memset(desc, 0, sizeof *desc);

  desc->byteOrder = byteOrder;
  desc->version = 42;
  desc->ifdOffset = position;
  desc->slots[kSlotSamplesPerPixel].value = 1;
  desc->slots[kSlotBitsPerSample].value = 1;
  desc->slots[kSlotPredictor].value = 1;
  desc->slots[kSlotPhotometric].value = 0;
  desc->slots[kSlotCompression].value = 1;
  desc->slots[kSlotRowsPerStrip].value = 0;
  desc->alphaSample = -1;
  desc->cachedStrip = kNoCachedStrip;
  desc->planes = 1;
}

// The entries, in file order. Returns Ok or the status that ends
// decoding; an unusable entry of a kept tag ends the section (BailOut 9).
TiffStatus ReadEntries(FilterInstance* inst, uint32_t position, uint16_t byteOrder, uint16_t entryCount,
                       TiffImageDesc* desc) {
  const uint32_t fileSize = desc->fileSize;
  const bool sizeKnown = FileSizeKnown(fileSize);
  const uint64_t budget = kLoadBudgetBase + (sizeKnown ? kLoadBudgetPerFileByte * fileSize : 0);
  InstanceState& st = inst->state;
  // ifdVisits grows by one per directory of a walk and restarts at open and
  // at every seek; when it did not grow, this is a new walk.
  if (st.ifdVisits <= st.tagLoadVisit) st.tagBytesLoaded = 0;
  st.tagLoadVisit = st.ifdVisits;

  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint64_t entryPos = uint64_t{position} + 2 + 12ull * i;
    if (entryPos > kMax32) return TiffStatus::ReadFailed;
    DirEntry entry{};
    const TiffStatus readStatus = ReadDirEntry(TiffSourceOf(inst), byteOrder, static_cast<uint32_t>(entryPos), &entry);
    if (readStatus != TiffStatus::Ok) return readStatus;

    const uint16_t slot = SlotOfTag(entry.tag);
    const bool checked = entry.tag == kTagIgnoredButChecked;
    // Type 13 (IFD, from the TIFF extensions; SubIFDs are written with it)
    // is a LONG offset: its values load as LONGs instead of making the
    // whole image unreadable.
    if (entry.type == kTypeIfdOffset) entry.type = kTypeLong;
    // Tags that are neither kept nor checked are not loaded at all: their
    // values would only be freed again.
    if (slot == kSlotCount && !checked) continue;
    // A kept tag's repeated entry is ignored: the first one counts.
    if (slot != kSlotCount && desc->slots[slot].present != 0) continue;

    uint32_t size = 0;
    if (FieldTypeSize(entry.type, &size) == TiffStatus::Ok) {
      const uint64_t bytes = uint64_t{size} * entry.count;
      if (bytes > 4) {
        st.tagBytesLoaded += bytes;
        if (st.tagBytesLoaded > budget) BailOut(inst, BailOutCode::BadData);
      }
    }

    TagValue value{};
    const TiffStatus loadStatus =
        LoadTagValue(TiffSourceOf(inst), byteOrder, entry, static_cast<uint32_t>(entryPos), &value);
    if (loadStatus == TiffStatus::NoMemory || loadStatus == TiffStatus::LockFailed) return loadStatus;
    if (loadStatus != TiffStatus::Ok) BailOut(inst, BailOutCode::BadData);

    if (checked) {
      ReleaseTagValue(&value);
      const uint16_t compression = SlotShort(*desc, kSlotCompression);
      const uint16_t samples = SlotShort(*desc, kSlotSamplesPerPixel);
      if ((compression == 6 || compression == 7) && samples != 1 && samples != 3) return TiffStatus::ReadFailed;
      continue;
    }

    if (kSlots[slot].storedType != kTypeKeep) {
      const TiffStatus coerceStatus = CoerceTagValue(&value, kSlots[slot].storedType);
      if (coerceStatus != TiffStatus::Ok) {
        ReleaseTagValue(&value);
        return coerceStatus;
      }
    }
    value.present = 1;
    desc->slots[slot] = value;

    if ((slot == kSlotImageWidth || slot == kSlotImageLength) && value.value >= kMaxDimension) {
      return TiffStatus::UnusableValue;
    }
    // The first strip must start inside the file (unknown size: not tested).
    if (slot == kSlotStripOffsets && fileSize != 0 && fileSize <= value.value) return TiffStatus::ReadFailed;
  }
  return TiffStatus::Ok;
}

// Marks the image as tiles of its TileWidth x TileLength; false when either
// is 0.
bool TakeTileSize(TiffImageDesc* desc) {
  desc->tiled = 1;
  desc->tileWidth = SlotLong(*desc, kSlotTileWidth);
  desc->tileLength = SlotLong(*desc, kSlotTileLength);
  return desc->tileWidth != 0 && desc->tileLength != 0;
}

// Strips, or full-width tiles taken as strips; with the tiles extension,
// tiles of any width, listed in the strip slots with their size kept.
TiffStatus SetUpStrips(TiffImageDesc* desc, uint32_t extensions) {
  TagValue* slots = desc->slots;
  const uint16_t compression = SlotShort(*desc, kSlotCompression);
  const bool interchange = compression == 6 && slots[kSlotJpegInterchangeFormat].present != 0;
  if (slots[kSlotStripOffsets].present != 0) {
    // Some writers list the tiles of a tiled image under StripOffsets; rows
    // read from tiles narrower than the image would be garbage. With the
    // tiles extension they are the tiles they are, as under TileOffsets.
    if (slots[kSlotTileWidth].present != 0 && SlotLong(*desc, kSlotTileWidth) != SlotLong(*desc, kSlotImageWidth) &&
        !interchange) {
      const bool asTiles = (extensions & kExtTiles) != 0 && compression != 6 && slots[kSlotTileLength].present != 0;
      if (!asTiles || !TakeTileSize(desc)) return TiffStatus::BadTiles;
      ReleaseTagValue(&slots[kSlotRowsPerStrip]);
      slots[kSlotRowsPerStrip] = slots[kSlotTileLength];
      slots[kSlotTileLength] = TagValue{};  // ownership moved with the record
    }
    desc->stripCount = slots[kSlotStripOffsets].count;
    return TiffStatus::Ok;
  }
  if (slots[kSlotTileWidth].present == 0 || slots[kSlotTileLength].present == 0 ||
      slots[kSlotTileOffsets].present == 0 || slots[kSlotTileByteCounts].present == 0) {
    // Old-style JPEG located by JPEGInterchangeFormat needs no strips.
    return compression == 6 ? TiffStatus::Ok : TiffStatus::NoStrips;
  }
  const bool fullWidth = SlotLong(*desc, kSlotTileWidth) == SlotLong(*desc, kSlotImageWidth);
  // The only other tiling the JPEG set-up can read is old-style JPEG in a
  // single tile: a whole stream located by JPEGInterchangeFormat, or one
  // tile covering the image, whose MCU-padded rows are those of one strip.
  const bool coversImage = SlotLong(*desc, kSlotTileWidth) >= SlotLong(*desc, kSlotImageWidth) &&
                           SlotLong(*desc, kSlotTileLength) >= SlotLong(*desc, kSlotImageLength);
  const bool singleJpegTile = compression == 6 && slots[kSlotTileOffsets].count == 1 && (interchange || coversImage);
  // Tiles are put together into rows a tile row at a time: by row fetch,
  // and for compression 7 by the JPEG-in-TIFF glue (each tile one stream).
  // Old-style JPEG reads its single-tile layouts only.
  const bool assembledTiles = !fullWidth && !singleJpegTile && (extensions & kExtTiles) != 0 && compression != 6;
  if (!fullWidth && !singleJpegTile && !assembledTiles) return TiffStatus::BadTiles;
  if (assembledTiles && !TakeTileSize(desc)) return TiffStatus::BadTiles;

  ReleaseTagValue(&slots[kSlotStripOffsets]);
  slots[kSlotStripOffsets] = slots[kSlotTileOffsets];
  ReleaseTagValue(&slots[kSlotStripByteCounts]);
  slots[kSlotStripByteCounts] = slots[kSlotTileByteCounts];
  ReleaseTagValue(&slots[kSlotRowsPerStrip]);
  slots[kSlotRowsPerStrip] = slots[kSlotTileLength];
  // Ownership moved with the records.
  slots[kSlotTileOffsets] = TagValue{};
  slots[kSlotTileByteCounts] = TagValue{};
  slots[kSlotTileLength] = TagValue{};
  desc->stripCount = slots[kSlotStripOffsets].count;
  return TiffStatus::Ok;
}

// A single strip gets a byte count that fits the file.
TiffStatus RepairSingleStrip(FilterInstance* inst, TiffImageDesc* desc) {
  const uint32_t fileSize = PhysicalFileSize(FileOf(inst));
  uint32_t offset = 0;
  const TiffStatus status = GetTagElement(desc, kSlotStripOffsets, 0, &offset);
  if (status != TiffStatus::Ok) return status;
  const uint32_t toEnd = fileSize > offset ? fileSize - offset : 0;

  TagValue& counts = desc->slots[kSlotStripByteCounts];
  if (counts.present == 0) {
    counts = TagValue{};
    counts.present = 1;
    counts.tag = 279;
    counts.type = kTypeLong;
    counts.count = 1;
    // The strip ends where the directory starts when that lies after it.
    counts.value = desc->ifdOffset > offset ? desc->ifdOffset - offset : toEnd;
  }
  // An empty list counts as a byte count of 0; it gets the one value.
  if (counts.count == 0 && counts.allocated == 0) counts.count = 1;
  const uint32_t byteCount = TagElementOr(*desc, kSlotStripByteCounts, 0, 0);
  if ((byteCount == 0 || byteCount > toEnd) && !SetFirstElement(&counts, toEnd)) return TiffStatus::LockFailed;
  return TiffStatus::Ok;
}

// Rows the decoders deliver must be what the bitmap header announces;
// refused here are the layouts whose row length would differ. JPEG data
// is converted by the JPEG stages and judged there.
bool RowsMatchHeader(const TiffImageDesc& d, uint32_t samples, uint32_t bits, uint32_t extraCount) {
  const uint16_t compression = SlotShort(d, kSlotCompression);
  if (compression == 6 || compression == 7) return true;
  const uint32_t colourSamples = samples - extraCount;
  const uint16_t photometric = SlotShort(d, kSlotPhotometric);
  // Samples beyond the colour ones are removed from the rows only at 8 and
  // 16 bits; grey rows keep their first sample only.
  if (photometric != 2 && extraCount > 0 && bits < 8) return false;
  if ((photometric == 0 || photometric == 1) && samples > 1 && bits < 8) return false;
  switch (photometric) {
    case 2: return bits >= 8 || samples == 3;
    // Palette rows are indices of 1, 4 or 8 bits: the palette is built for
    // those alone (16-bit indices would address 65536 entries). Other
    // depths below 8 are unpacked to 8-bit indices (extension).
    case 3: return colourSamples == 1 && (bits == 1 || bits == 4 || bits == 8 || (d.scaledBits != 0 && bits < 8));
    case 5: return bits == 8 || bits == 16 || d.scaledBits != 0;
    case 6: return colourSamples >= 3;
    default: return true;
  }
}

// The extra sample used as alpha, or -1. Only values below the
// file's count are looked at.
int32_t ChooseAlphaSample(const TiffImageDesc* desc, uint32_t extraCount) {
  if (extraCount > 2) {
    for (uint32_t i = 0; i < extraCount; ++i) {
      if (TagElementOr(*desc, kSlotExtraSamples, i, 0) == 2) return static_cast<int32_t>(i);
    }
    return -1;
  }
  if (extraCount == 0) return -1;
  const uint32_t first = TagElementOr(*desc, kSlotExtraSamples, 0, 0);
  if (first == 2) return 0;
  if (extraCount == 2 && TagElementOr(*desc, kSlotExtraSamples, 1, 0) == 2) return 1;
  if (first == 1) return 0;
  return -1;
}

// No layout needs more samples per pixel than its photometric's colour
// samples, the extra samples it declares and this margin, which covers
// writers that leave ExtraSamples out (a grey image stored as three
// samples, RGB or CMYK with an undeclared alpha). A larger count only
// multiplies the row work of a small file: 5794 samples in a 6 KB LZW file
// asked for 521 MB.
constexpr uint32_t kUndeclaredSamples = 4;

uint32_t ColourSamplesOf(uint16_t photometric) {
  switch (photometric) {
    case 2:
    case 6: return 3;
    case 5: return 4;
    default: return 1;  // grey, palette; other photometrics are refused earlier
  }
}

// Subsampled YCbCr that is not JPEG-compressed: records the data unit's
// size when the rows can be put together from it (8-bit Y Cb Cr in one
// plane, factors of 1, 2 or 4, strips and tiles holding whole unit rows,
// tiles whole units across). Anything else keeps both factors 0 and is
// refused by the decode set-up as without the extension.
void ChooseYCbCrUnits(TiffImageDesc* desc, uint32_t extraCount) {
  const uint16_t compression = SlotShort(*desc, kSlotCompression);
  if (SlotShort(*desc, kSlotPhotometric) != 6 || compression == 6 || compression == 7) return;
  if (SlotShort(*desc, kSlotBitsPerSample) != 8 || SlotShort(*desc, kSlotSamplesPerPixel) != 3 || extraCount != 0 ||
      desc->planes > 1) {
    return;
  }
  // Absent, the factors are 2 and 2.
  const uint32_t h = TagElementOr(*desc, kSlotYCbCrSubSampling, 0, 2);
  const uint32_t v = TagElementOr(*desc, kSlotYCbCrSubSampling, 1, 2);
  auto factorOk = [](uint32_t f) { return f == 1 || f == 2 || f == 4; };
  if (!factorOk(h) || !factorOk(v) || (h == 1 && v == 1)) return;
  // Units taller than wide are not written but for 1 x 2 (the reference
  // renderers take no other).
  if (v > h && !(h == 1 && v == 2)) return;
  const uint32_t length = SlotLong(*desc, kSlotImageLength);
  if (desc->tiled != 0) {
    if (desc->tileWidth % h != 0 || desc->tileLength % v != 0) return;
  } else {
    // A strip that ends inside a unit row would leave the next strip's
    // rows out of step; only the image's last strip may.
    const uint32_t rowsPerStrip = SlotLong(*desc, kSlotRowsPerStrip);
    if (rowsPerStrip < length && rowsPerStrip % v != 0) return;
  }
  desc->ycbcrSubH = static_cast<uint16_t>(h);
  desc->ycbcrSubV = static_cast<uint16_t>(v);
}

// Validation, in the order the refusals are ranked; the first failure is
// returned.
TiffStatus Validate(FilterInstance* inst, TiffImageDesc* desc) {
  TagValue* slots = desc->slots;
  if (slots[kSlotImageWidth].present == 0 || SlotLong(*desc, kSlotImageWidth) == 0) return TiffStatus::NoImageWidth;
  if (slots[kSlotImageLength].present == 0 || SlotLong(*desc, kSlotImageLength) == 0) {
    return TiffStatus::NoImageLength;
  }

  const uint32_t extensions = inst->state.extensions;
  TiffStatus status = SetUpStrips(desc, extensions);
  if (status != TiffStatus::Ok) return status;

  const uint16_t compression = SlotShort(*desc, kSlotCompression);
  const uint32_t bits = SlotShort(*desc, kSlotBitsPerSample);
  if (SlotShort(*desc, kSlotSamplesPerPixel) == 0) return TiffStatus::BadBitsPerSample;
  // 16-bit samples of any compression but JPEG are plain samples once
  // decoded (the row codecs work on bytes, the predictor in the file's order).
  const bool sixteenCompressed = (extensions & kExtSixteenBitCompressed) != 0 && compression != 6 && compression != 7;
  const bool bitsOk =
      bits == 1 || bits == 4 || bits == 6 || bits == 8 || (bits == 16 && (compression == 1 || sixteenCompressed));
  // Other depths below 16 are delivered as 8-bit samples, each scaled from
  // its own range; JPEG and CCITT make no such samples.
  const bool scaled = !bitsOk && (extensions & kExtOtherBitDepths) != 0 && bits >= 2 && bits < 16 &&
                      compression != 6 && compression != 7 && compression != 2 && compression != 3 && compression != 4;
  if (!bitsOk && !scaled) return TiffStatus::BadBitsPerSample;
  // Palette indices of 2 to 7 bits (but 4) are delivered a byte each, into
  // the 256 entries of an 8-bit palette.
  const bool unpackedIndices = (extensions & kExtOtherBitDepths) != 0 && SlotShort(*desc, kSlotPhotometric) == 3 &&
                               bits >= 2 && bits < 8 && bits != 4 && !scaled && compression != 6 && compression != 7 &&
                               compression != 2 && compression != 3 && compression != 4;
  if (scaled || unpackedIndices) desc->scaledBits = static_cast<uint16_t>(bits);

  if (slots[kSlotPlanarConfiguration].present != 0 && SlotShort(*desc, kSlotSamplesPerPixel) > 1 &&
      SlotShort(*desc, kSlotPlanarConfiguration) != 1 && compression != 6) {
    // Separate planes are interleaved by row fetch, whole samples or
    // samples narrower than 16 bits placed bit by bit; compression 7 by the
    // JPEG-in-TIFF glue, for RGB planes (each plane a one-component stream)
    // only.
    const bool jpegPlanes = compression == 7 && SlotShort(*desc, kSlotPhotometric) == 2 &&
                            SlotShort(*desc, kSlotSamplesPerPixel) == 3 && bits == 8;
    const bool interleaved = (extensions & kExtSeparatePlanes) != 0 && SlotShort(*desc, kSlotPlanarConfiguration) == 2 &&
                             (compression != 7 || jpegPlanes) && (bits % 8 == 0 || bits < 16);
    if (!interleaved) return TiffStatus::BadPlanar;
    desc->planes = SlotShort(*desc, kSlotSamplesPerPixel);
  }

  const TagValue& extra = slots[kSlotExtraSamples];
  const uint32_t extraCount = extra.present != 0 ? extra.count : 0;
  switch (SlotShort(*desc, kSlotPhotometric)) {
    case 0:
    case 1:
    case 3:
    case 6: break;
    case 2:
      if (SlotShort(*desc, kSlotSamplesPerPixel) == 1) SetShortValue(&slots[kSlotSamplesPerPixel], 3);
      break;
    case 5:
      if (uint64_t{SlotShort(*desc, kSlotSamplesPerPixel)} != 4ull + extraCount) return TiffStatus::BadCmykSamples;
      break;
    default: return TiffStatus::BadPhotometric;
  }

  if (slots[kSlotCompression].present == 0) {
    slots[kSlotCompression] = TagValue{};
    slots[kSlotCompression].present = 1;
    slots[kSlotCompression].tag = kTagCompression;
    slots[kSlotCompression].type = kTypeShort;
    slots[kSlotCompression].count = 1;
    slots[kSlotCompression].value = 1;
  }
  if (compression == 6 && !RepairSubSampling(&slots[kSlotYCbCrSubSampling])) return TiffStatus::LockFailed;

  switch (SlotShort(*desc, kSlotPredictor)) {
    case 1: break;
    case 2:
      if (bits != 8 && !(bits == 16 && sixteenCompressed)) return TiffStatus::PredictorNeeds8Bits;
      break;
    default: return TiffStatus::BadPredictor;
  }

  const uint32_t length = SlotLong(*desc, kSlotImageLength);
  const uint32_t rowsPerStrip = SlotLong(*desc, kSlotRowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > length || desc->stripCount == 1) {
    // Only the first value is ever used; a list collapses to that value.
    TagValue& rows = slots[kSlotRowsPerStrip];
    if (rows.allocated != 0) {
      DropTagBlock(&rows);
      rows.count = 1;
    }
    rows.value = length;
  }

  if (slots[kSlotStripOffsets].present != 0 && slots[kSlotStripOffsets].count == 1) {
    status = RepairSingleStrip(inst, desc);
    if (status != TiffStatus::Ok) return status;
  }

  const uint32_t samples = SlotShort(*desc, kSlotSamplesPerPixel);
  const uint64_t rowBytes = (uint64_t{SlotLong(*desc, kSlotImageWidth)} * samples * bits + 7) / 8;
  if (rowBytes > kMax32) return TiffStatus::BadBitsPerSample;
  desc->bytesPerRow = static_cast<uint32_t>(rowBytes);

  // Old-style JPEG located by JPEGInterchangeFormat has no strips at all.
  const bool interchangeOnly = compression == 6 && slots[kSlotJpegInterchangeFormat].present != 0 &&
                               slots[kSlotStripOffsets].present == 0;
  if (slots[kSlotStripByteCounts].present == 0 && !interchangeOnly) return TiffStatus::NoStripByteCounts;

  // Every extra sample is a sample of the pixel: at least one must remain
  // for colour.
  if (extraCount >= samples && extra.present != 0) return TiffStatus::BadBitsPerSample;
  if (samples > uint64_t{ColourSamplesOf(SlotShort(*desc, kSlotPhotometric))} + extraCount + kUndeclaredSamples) {
    return TiffStatus::BadBitsPerSample;
  }
  if (!RowsMatchHeader(*desc, samples, bits, extraCount)) return TiffStatus::BadBitsPerSample;
  if ((extensions & kExtSubsampledYcbcr) != 0) ChooseYCbCrUnits(desc, extraCount);

  if (extra.present == 0) return TiffStatus::Ok;
  const uint16_t photometric = SlotShort(*desc, kSlotPhotometric);
  if (samples <= photometric) return TiffStatus::Ok;
  if (bits != 8 && bits != 16) return TiffStatus::BadBitsPerSample;

  // RGB rows carry SamplesPerPixel - 3 extra samples whatever the file's
  // count says; an index at or past the final count names another pixel's
  // sample.
  const uint32_t finalCount = photometric == 2 ? samples - 3 : extraCount;
  const int32_t alpha = ChooseAlphaSample(desc, extraCount);
  desc->alphaSample = (alpha >= 0 && static_cast<uint32_t>(alpha) < finalCount) ? alpha : -1;
  return TiffStatus::Ok;
}

// The next directory is recorded only when its pointer and a SHORT four
// bytes past the offset it names can be read.
void ProbeNextDirectory(FilterInstance* inst, uint16_t byteOrder, uint32_t position) {
  const TiffSource source = TiffSourceOf(inst);
  uint32_t next = 0;
  if (!ReadNextIfdPointer(source, byteOrder, position, &next)) return;
  const uint64_t probe = uint64_t{next} + 4;
  if (probe > kMax32) return;
  uint16_t unused = 0;
  if (ReadTypedValues(source, byteOrder, static_cast<uint32_t>(probe), 1, kTypeShort, &unused) != TiffStatus::Ok) {
    return;
  }
  inst->save.nextIfd = next;
}

}  // namespace

TiffStatus ReadImageDirectory(FilterInstance* inst, uint32_t position, uint16_t byteOrder, TiffImageDesc* desc) {
  // Decoder streams and the LZW record belong to the decode stage, which
  // releases them before a directory is decoded. Should they still be set,
  // the description is left whole for the close path instead of orphaning
  // them (their sizes follow the strip count this call would change).
  if (desc->stripStreams != 0 || desc->lzwState != 0) {
    inst->save.nextIfd = 0;
    return TiffStatus::ReadFailed;
  }
  Reset(inst, position, byteOrder, desc);

  uint16_t entryCount = 0;
  const TiffStatus countStatus = ReadTypedValues(TiffSourceOf(inst), byteOrder, position, 1, kTypeShort, &entryCount);
  if (countStatus != TiffStatus::Ok) return countStatus;
  desc->fileSize = inst->state.fileSize;
  if (entryCount == 0) return TiffStatus::NoImageWidth;

  TiffStatus status = ReadEntries(inst, position, byteOrder, entryCount, desc);
  if (status == TiffStatus::Ok) status = Validate(inst, desc);
  ProbeNextDirectory(inst, byteOrder, position);
  return status;
}

}  // namespace rasterin
