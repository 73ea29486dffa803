// TIFF container records: the file header, one directory entry, a tag value
// and the description of the current image. Records only: the code that
// reads and fills them lives in src/tiff/.
//
// Positions named `...Offset`/`position` here are relative to the start of the
// TIFF data (the instance's tiffBase is added before any seek).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rasterin/records.h"

namespace rasterin {

constexpr uint16_t kByteOrderLittle = 18761;  // "II"
constexpr uint16_t kByteOrderBig = 19789;     // "MM"

// TIFF field types as this reader sizes them (type 6 is 16-bit here, type 7
// is never loaded, 32768 is 4 bytes). Scoped: a type is a code, never a
// number to compute with; a DirEntry holds whatever 16-bit code its file
// has, named here or not. The names stay visible in the namespace.
enum class FieldType : uint16_t {
  kTypeByte = 1,
  kTypeAscii = 2,
  kTypeShort = 3,
  kTypeLong = 4,
  kTypeRational = 5,
  kTypeSix = 6,
  kTypeUndefined = 7,
  kTypeVendorLong = 32768,
};
using enum FieldType;
// The code as the file stores it.
constexpr uint16_t FieldTypeCode(FieldType type) { return static_cast<uint16_t>(type); }

struct TiffHeader {
  uint16_t byteOrder;  // 18761 or 19789
  uint16_t version;    // 42 in a valid file; never checked
  uint32_t firstIfd;   // TIFF-relative
};
static_assert(sizeof(TiffHeader) == 8);

// One 12-byte IFD entry in host order. Inline values (size x count <= 4) sit
// in `value` in memory order: BYTEs in file order, SHORTs first one first.
struct DirEntry {
  uint16_t tag;
  FieldType type;
  uint32_t count;
  uint32_t value;  // inline values or TIFF-relative offset
};
static_assert(sizeof(DirEntry) == 12);
static_assert(offsetof(DirEntry, count) == 4);
static_assert(offsetof(DirEntry, value) == 8);

// A kept tag's values: inline in `value` or in `block` (owned). All zero =
// absent. An allocated record's block is locked for as long as the record
// owns it, its address in `data`, so element reads are plain memory reads;
// whoever clears or overwrites an allocated record unlocks and frees its
// block (ReleaseTagValue, tiff/tag_values.h).
struct TagValue {
  uint16_t present;
  uint16_t allocated;
  uint16_t tag;
  FieldType type;
  uint32_t count;          // number of values
  uint32_t blockCount;     // elements the block holds (allocated records), else 0
  MemHandle block;         // values when allocated, else 0
  uint32_t value;          // inline values, or the block's first four bytes
  uint32_t entryPosition;  // TIFF-relative position of the IFD entry
  uint8_t* data;           // the locked block (allocated records), else null
};
static_assert(sizeof(TagValue) == 40);
static_assert(offsetof(TagValue, blockCount) == 12);
static_assert(offsetof(TagValue, block) == 16);
static_assert(offsetof(TagValue, value) == 24);
static_assert(offsetof(TagValue, data) == 32);

// Slot numbers of the kept tags in TiffImageDesc::slots.
enum TagSlot : uint16_t {
  kSlotNewSubfileType = 0,
  kSlotImageWidth = 1,
  kSlotImageLength = 2,
  kSlotBitsPerSample = 3,
  kSlotCompression = 4,
  kSlotPhotometric = 5,
  kSlotFillOrder = 6,
  kSlotStripOffsets = 7,
  kSlotSamplesPerPixel = 8,
  kSlotRowsPerStrip = 9,
  kSlotStripByteCounts = 10,
  kSlotXResolution = 11,
  kSlotYResolution = 12,
  kSlotPlanarConfiguration = 13,
  kSlotGrayResponseUnit = 14,
  kSlotGrayResponseCurve = 15,
  kSlotResolutionUnit = 16,
  kSlotUnused17 = 17,
  kSlotPredictor = 18,
  kSlotSubIfds = 19,
  kSlotColorMap = 20,
  kSlotT4Options = 21,
  kSlotJpegProc = 22,
  kSlotJpegInterchangeFormat = 23,
  kSlotJpegInterchangeFormatLength = 24,
  kSlotJpegRestartInterval = 25,
  kSlotJpegQTables = 26,
  kSlotJpegDcTables = 27,
  kSlotJpegAcTables = 28,
  kSlotYCbCrCoefficients = 29,
  kSlotYCbCrSubSampling = 30,
  kSlotYCbCrPositioning = 31,
  kSlotReferenceBlackWhite = 32,
  kSlotTileWidth = 33,
  kSlotTileLength = 34,
  kSlotTileOffsets = 35,
  kSlotTileByteCounts = 36,
  kSlotOrientation = 37,
  kSlotJpegTables = 38,
  kSlotExtraSamples = 39,
  kSlotCount = 40,
};

// Strip index that names no strip (strip counts are 32-bit).
constexpr uint32_t kNoCachedStrip = 0xFFFFFFFFu;

// Description of the current image, rebuilt from its IFD by
// ReadImageDirectory and owning every block named in it.
struct TiffImageDesc {
  uint16_t byteOrder;
  uint16_t version;            // always 42
  uint32_t ifdOffset;          // TIFF-relative
  TagValue slots[kSlotCount];
  uint32_t bytesPerRow;        // (width x samples x bits + 7) / 8
  int32_t alphaSample;         // index among the extra samples, -1 none
  MemHandle rowBuffer;         // bytesPerRow
  MemHandle expandBuffer;      // 8 x bytesPerRow, 1-bit RGB
  MemHandle stripBuffer;       // decoded strip
  MemHandle inputBuffer;       // raw strip bytes
  uint32_t currentStripBytes;  // byte count of the strip in inputBuffer
  uint32_t inputCapacity;      // bytes inputBuffer holds
  // chunkBuffer, predictorWork and predictorOut are never allocated now
  // (strips are read whole and the predictor is undone in place): they stay
  // 0, keeping the record's fixed field order, and the release path frees
  // them as it frees every decode buffer.
  MemHandle chunkBuffer;       // 4096-byte read buffer for large strips (unused, 0)
  uint32_t cachedStrip;        // strip decoded in stripBuffer, kNoCachedStrip none
  uint32_t stripBufferBytes;   // bytes stripBuffer holds
  MemHandle predictorWork;     // unused, 0
  MemHandle predictorOut;      // unused, 0
  uint32_t stripCount;         // number of strips (32-bit)
  uint32_t reserved0;
  MemHandle lzwState;          // LZW string table (LzwTable)
  MemHandle stripStreams;      // two HostFile* per strip
  MemHandle ycbcrState;        // conversion tables of uncompressed YCbCr, if any
  uint32_t fileSize;           // as recorded by the open step
  uint32_t reserved1;
  // Addresses of the raster stage's blocks, each locked once when made and
  // unlocked only when freed (so rows never lock them); null when absent.
  uint8_t* stripData;          // stripBuffer
  uint8_t* inputData;          // inputBuffer
  void* lzwTable;              // lzwState
  void* stripStreamEntries;    // stripStreams
  // Images whose rows are put together from several pieces (tiles narrower
  // than the image, separate sample planes: extensions only). The pieces
  // sit in the strip slots, chunk c = plane x chunksAcross x chunksDown +
  // band x chunksAcross + column, as both tiles and planar strips are
  // numbered; rows come from a band of full rows in stripBuffer (cachedStrip
  // names the band), each chunk decoded into chunkData first. A band is
  // EffectiveRowsPerStrip rows, a chunk chunkRows rows (a tile may reach
  // past the image).
  uint16_t tiled;              // TileWidth below ImageWidth taken as tiles (set by directory decoding)
  uint16_t planes;             // 1, or SamplesPerPixel for PlanarConfiguration 2
  uint32_t tileWidth;          // pixels, as read (tiled images)
  uint32_t tileLength;         // rows, as read (tiled images)
  uint16_t assembled;          // rows come from assembled bands (set by the decode buffers)
  uint16_t scaledBits;         // bits per sample of rows delivered as a byte per sample, 0 none: grey and
                               // colour scaled to 0..255, palette indices unscaled
  uint32_t chunkWidth;         // pixels per chunk row
  uint32_t chunkRows;          // rows per chunk
  uint32_t chunksAcross;       // chunks side by side in one band of one plane
  uint32_t chunksDown;         // bands per plane
  uint32_t chunkRowBytes;      // bytes of one chunk row (its plane's samples only)
  uint32_t chunkCapacity;      // bytes chunkData holds
  MemHandle chunkBlock;        // one decoded chunk, locked while it exists
  uint8_t* chunkData;
  // Subsampled YCbCr without JPEG (extension only): luma samples per data
  // unit across and down (1, 2 or 4 each, not both 1), 0 for every other
  // image. Each chunk is then a run of unit rows, a unit being
  // ycbcrSubH x ycbcrSubV Y samples followed by one Cb and one Cr; the
  // assembly expands it to one Y Cb Cr triple per pixel.
  uint16_t ycbcrSubH;
  uint16_t ycbcrSubV;
  uint32_t predictorRowBytes;  // subsampled YCbCr with the predictor: bytes of each summed row
};

// First value of a slot. Absent slots read their default (SamplesPerPixel 1,
// BitsPerSample 1, Predictor 1, ...) or 0, since the defaults live in `value`.
inline uint32_t SlotLong(const TiffImageDesc& d, TagSlot s) { return d.slots[s].value; }
inline uint16_t SlotShort(const TiffImageDesc& d, TagSlot s) {
  return static_cast<uint16_t>(d.slots[s].value & 0xFFFF);
}

}  // namespace rasterin
