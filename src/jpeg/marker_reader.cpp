// JPEG byte source and marker reader (see marker_reader.h).
//
// Segment lengths are 16-bit and come from the file: every "remaining"
// count is a signed 32-bit value, so a segment shorter than its fixed part
// skips nothing and a table that overruns its segment ends it instead of
// wrapping round to a huge skip.
#include "jpeg/marker_reader.h"

#include <cstring>

#include "core/byte_view.h"
#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "jpeg/frame_setup.h"
#include "jpeg/huffman_decode.h"

namespace rasterin {
namespace {

HostFile* SourceFile(FilterInstance* inst) {
  return inst->state.fileHandle != nullptr ? inst->state.fileHandle->file : nullptr;
}

void ReadJpegBytes(FilterInstance* inst, uint8_t* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = ReadJpegByte(inst);
}

// Skips count bytes; whole stretches of the buffer at a time.
void SkipJpegBytes(FilterInstance* inst, int32_t count) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  while (count > 0) {
    if (d->bytesLeft <= 0) {
      (void)FillInputBuffer(inst);
      --count;
      continue;
    }
    const int32_t take = count < d->bytesLeft ? count : d->bytesLeft;
    d->readPtr += take;
    d->bytesLeft = static_cast<int16_t>(d->bytesLeft - take);
    count -= take;
  }
}

void ApplyDensityFixup(JpegDecoder* d) {
  // A density of 1 is the "aspect ratio only" convention, not a resolution.
  if (d->densityX == 1) d->densityX = 0;
  if (d->densityY == 1) d->densityY = 0;
}

uint16_t DotsPerCentimetreToInch(uint16_t value) {
  const uint32_t dpi = uint32_t{value} * 254 / 100;
  return static_cast<uint16_t>(dpi > 0xFFFF ? 0xFFFF : dpi);
}

void ReadApp0(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const int32_t length = ReadJpegWord(inst);
  uint8_t id[5];
  ReadJpegBytes(inst, id, sizeof id);
  int32_t remaining = length - 7;
  if (std::memcmp(id, "JFIF", 5) == 0) {
    if (d->colourTransform == kColourUndecided) d->colourTransform = kColourYcc;
    if (remaining > 6) {
      (void)ReadJpegWord(inst);  // version
      const uint8_t units = ReadJpegByte(inst);
      const uint16_t x = ReadJpegWord(inst);
      const uint16_t y = ReadJpegWord(inst);
      if (units == 1) {
        d->densityX = x;
        d->densityY = y;
      } else if (units == 2) {
        d->densityX = DotsPerCentimetreToInch(x);
        d->densityY = DotsPerCentimetreToInch(y);
      } else {
        d->densityX = 0;
        d->densityY = 0;
      }
      remaining = length - 14;
    }
  }
  SkipJpegBytes(inst, remaining);
  d->lastAppMarker = kAppMarkerJfif;
}

// The EXIF TIFF header at physical position `at`; ExifLocation is written
// only when byte order, magic and IFD0 offset all check out.
void ReadExifHeader(FilterInstance* inst, uint32_t at) {
  HostFile* file = SourceFile(inst);
  uint8_t raw[8] = {};
  if (at == kUnknownFilePos || !IoReadAt(file, at, raw, sizeof raw)) return;
  const ByteView header{raw, sizeof raw};
  uint16_t order = 0;
  uint16_t magic = 0;
  uint32_t ifd0 = 0;
  // The mark reads the same in either order: "II" 18761, "MM" 19789.
  if (!ReadU16(header, 0, kByteOrderLittle, &order)) return;
  if (order != kByteOrderLittle && order != kByteOrderBig) return;
  if (!ReadU16(header, 2, order, &magic) || !ReadU32(header, 4, order, &ifd0)) return;
  if (magic != 42 || ifd0 == 0) return;
  ExifLocation& exif = inst->save.exif;
  exif.byteOrder = order;
  exif.magic = magic;
  exif.ifd0Offset = ifd0;
  exif.headerOffset = at;
}

// XMP packet identifier: the namespace URI and its NUL.
constexpr char kXmpIdentifier[] = "http://ns.adobe.com/xap/1.0/";
static_assert(sizeof kXmpIdentifier == 29);

void ReadApp1(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const int32_t length = ReadJpegWord(inst);
  uint8_t id[29];
  ReadJpegBytes(inst, id, 6);
  int32_t remaining = length - 8;
  if (std::memcmp(id, "Exif\0\0", 6) == 0) {
    const uint32_t headerAt = JpegSourcePosition(d);
    HostFile* file = SourceFile(inst);
    uint32_t back = kUnknownFilePos;
    if (!IoTell(file, &back)) back = kUnknownFilePos;
    ReadExifHeader(inst, d->bufferFilePos == kUnknownFilePos ? kUnknownFilePos : headerAt);
    // The segment's length counts its own two bytes and the six of "Exif\0\0".
    if (inst->save.exif.headerOffset == headerAt && headerAt != kUnknownFilePos && length >= 8) {
      inst->state.jpeg.exifEnd = headerAt - 8 + static_cast<uint32_t>(length);
    }
    // The next refill must continue where the last one ended.
    (void)IoSeek(file, kSeekFromStart, back);
  } else if (remaining >= 23) {
    ReadJpegBytes(inst, id + 6, 23);
    remaining = length - 31;
    if (std::memcmp(id, kXmpIdentifier, sizeof kXmpIdentifier) == 0) {
      inst->state.jpeg.xmpOffset = JpegSourcePosition(d);
      inst->state.jpeg.xmpLength = static_cast<uint32_t>(length - 31);
    }
  }
  SkipJpegBytes(inst, remaining);
  d->lastAppMarker = kAppMarkerExif;
}

constexpr char kPhotoshopId[] = "Photoshop 3.0";  // 14 bytes with its NUL
static_assert(sizeof kPhotoshopId == 14);
constexpr uint16_t kResolutionResource = 1005;

// Photoshop image resources: only the resolution resource is used, and only
// when JFIF gave no density.
void ReadApp13Body(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const int32_t length = ReadJpegWord(inst);
  int32_t remaining = length - 2;
  if (remaining < 42 || d->densityX != 0 || d->densityY != 0) {
    SkipJpegBytes(inst, remaining);
    return;
  }
  uint8_t id[14];
  ReadJpegBytes(inst, id, sizeof id);
  remaining = length - 16;
  if (std::memcmp(id, kPhotoshopId, sizeof id) != 0) {
    SkipJpegBytes(inst, remaining);
    return;
  }
  // Every pass reads at least the 4 signature bytes, so the walk ends.
  while (remaining > 0) {
    uint8_t signature[4];
    ReadJpegBytes(inst, signature, sizeof signature);
    remaining -= 4;
    if (remaining < 8 || std::memcmp(signature, "8BIM", 4) != 0) break;
    const uint16_t resource = ReadJpegWord(inst);
    const uint8_t n = ReadJpegByte(inst);
    remaining -= 3;
    // Pascal name padded to an even total with its length byte.
    const int32_t nameBytes = n == 0 ? 1 : (n % 2 == 0 ? n + 1 : n);
    if (nameBytes > remaining) break;
    SkipJpegBytes(inst, nameBytes);
    remaining -= nameBytes;
    if (remaining < 4) break;
    // Two reads in their file order: high word first.
    const uint32_t sizeHigh = ReadJpegWord(inst);
    const uint32_t size = sizeHigh << 16 | ReadJpegWord(inst);
    remaining -= 4;
    if (size & 0x80000000u) break;
    if (resource == kResolutionResource && size == 16) {
      d->densityX = ReadJpegWord(inst);  // integer part of the 16.16 value
      SkipJpegBytes(inst, 6);
      d->densityY = ReadJpegWord(inst);
      remaining -= 10;
      break;
    }
    const int64_t padded = (int64_t{size} + 1) & ~int64_t{1};
    if (padded <= remaining) {
      SkipJpegBytes(inst, static_cast<int32_t>(padded));
      remaining -= static_cast<int32_t>(padded);
      continue;
    }
    if (remaining <= 0) return;
    // A size past the segment: the walk goes on with the bytes that follow.
  }
  SkipJpegBytes(inst, remaining);
}

void ReadApp13(FilterInstance* inst) {
  ReadApp13Body(inst);
  CurrentJpegDecoder(inst)->lastAppMarker = kAppMarkerPhotoshop;
}

void ReadApp14(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const int32_t length = ReadJpegWord(inst);
  uint8_t id[5];
  ReadJpegBytes(inst, id, sizeof id);
  int32_t remaining = length - 7;
  if (std::memcmp(id, "Adobe", 5) == 0) {
    (void)ReadJpegWord(inst);  // version
    (void)ReadJpegWord(inst);  // flags 0
    (void)ReadJpegWord(inst);  // flags 1
    switch (ReadJpegByte(inst)) {
      case 1: d->colourTransform = kColourYcc; break;
      case 2: d->colourTransform = d->componentCount == 3 ? kColourYcc : kColourYcck; break;
      case 0: d->colourTransform = kColourStored; break;
      default: d->colourTransform = kColourUndecided; break;
    }
    remaining = length - 14;
  }
  SkipJpegBytes(inst, remaining);
  d->lastAppMarker = kAppMarkerAdobe;
}

// Records the position of the segment's length field (file order), then
// skips the segment.
void ReadComment(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const uint32_t at = JpegSourcePosition(d);
  if (d->commentCount < kJpegMaxComments) {
    if (d->commentCount == d->commentCapacity) {
      const uint32_t capacity = d->commentCapacity == 0 ? 4 : d->commentCapacity * 2;
      const uint32_t entries = capacity < kJpegMaxComments ? capacity : kJpegMaxComments;
      if (d->commentHandle == 0) {
        void* block = MemAllocLockedZero(uint64_t{entries} * 4, &d->commentHandle);
        d->comments = static_cast<uint32_t*>(block);
      } else {
        MemUnlock(d->commentHandle);
        d->comments = nullptr;
        const MemHandle grown = MemReAlloc(d->commentHandle, uint64_t{entries} * 4);
        if (grown != 0) {
          d->commentHandle = grown;
          d->comments = static_cast<uint32_t*>(MemLock(grown));
        }
      }
      if (d->comments == nullptr) {
        // The host's memory is short: the list goes (a block the failed
        // resize kept, or one that would not lock, is not locked), the
        // segment is skipped.
        MemFreeHandle(&d->commentHandle);
        d->commentCount = 0;
        d->commentCapacity = 0;
        SkipSegment(inst);
        return;
      }
      d->commentCapacity = entries;
    }
    d->comments[d->commentCount++] = at;
  }
  SkipSegment(inst);
}

bool ReadDri(FilterInstance* inst) { return ReadRestartInterval(inst, &CurrentJpegDecoder(inst)->restartInterval); }

// One table of a DHT segment: class and slot, BITS and the symbols.
struct HuffmanDefinition {
  bool ac;
  uint32_t index;      // 0..3
  uint8_t bits[17];
  uint8_t symbols[256];
  int32_t total;       // symbols, at most 256
};

// Reads the next table of a DHT segment whose unread part is *remaining
// bytes. False when its counts overrun the segment or its slot is not 0..3.
bool ReadHuffmanDefinition(FilterInstance* inst, int32_t* remaining, HuffmanDefinition* def) {
  const uint8_t classIndex = ReadJpegByte(inst);
  def->bits[0] = 0;
  def->total = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    def->bits[l] = ReadJpegByte(inst);
    def->total += def->bits[l];
  }
  if (def->total > 256 || def->total > *remaining - 17) return false;
  ReadJpegBytes(inst, def->symbols, static_cast<uint32_t>(def->total));
  *remaining -= 17 + def->total;
  def->ac = (classIndex & 0x10) != 0;
  def->index = def->ac ? classIndex - 16u : classIndex;
  return def->index <= 3;
}

bool ReadDac(FilterInstance* inst) {
  int32_t remaining = ReadJpegWord(inst) - 2;
  while (remaining >= 2) {
    const uint8_t tableClass = ReadJpegByte(inst);
    (void)ReadJpegByte(inst);
    remaining -= 2;
    if (tableClass > 31) return false;
  }
  SkipJpegBytes(inst, remaining);
  return true;
}

bool IsFrameMarker(uint16_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

// Source state the tables loader puts back.
struct SourceMark {
  uint32_t bufferFilePos;
  int16_t fillCount;
  int16_t bytesLeft;
  uint8_t* readPtr;
  uint8_t spare[kJpegSpareBytes];
};

SourceMark MarkSource(FilterInstance* inst) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  SourceMark m{d->bufferFilePos, d->fillCount, d->bytesLeft, d->readPtr, {}};
  std::memcpy(m.spare, inst->state.jpeg.inputArea, kJpegSpareBytes);
  return m;
}

// Reloads the same fill from the file and puts the read position back, so
// the stream continues at the byte it was at.
void ReturnToMark(FilterInstance* inst, const SourceMark& m) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  (void)IoSeek(SourceFile(inst), kSeekFromStart, m.bufferFilePos);
  if (m.fillCount > 0) LoadInputBuffer(inst);
  d->bufferFilePos = m.bufferFilePos;
  d->fillCount = m.fillCount;
  d->bytesLeft = m.bytesLeft;
  d->readPtr = m.readPtr;
  std::memcpy(inst->state.jpeg.inputArea, m.spare, kJpegSpareBytes);
}

}  // namespace

void LoadInputBuffer(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  uint8_t* buffer = JpegInputStart(inst);
  HostFile* file = SourceFile(inst);
  d->readPtr = buffer;
  uint32_t position = 0;
  d->bufferFilePos = IoTell(file, &position) ? position : kUnknownFilePos;
  uint32_t count = 0;
  (void)IoRead(file, buffer, kJpegInputBufferBytes, &count);
  if (count > kJpegInputBufferBytes) count = 0;  // a host answer that cannot be true
  if (count < 1) {
    // End of the data: an EOI marker, again on every further refill.
    buffer[0] = 0xFF;
    buffer[1] = kMarkerEoi;
    count = 2;
  }
  d->fillCount = static_cast<int16_t>(count);
  d->bytesLeft = static_cast<int16_t>(count);
}

uint8_t FillInputBuffer(FilterInstance* inst) {
  LoadInputBuffer(inst);
  JpegDecoder* d = CurrentJpegDecoder(inst);
  --d->bytesLeft;
  return *d->readPtr++;
}

bool PositionJpegSource(FilterInstance* inst, uint32_t filePos) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->readPtr = JpegInputStart(inst);
  d->bufferFilePos = filePos;
  d->fillCount = 0;
  d->bytesLeft = 0;
  return IoSeek(SourceFile(inst), kSeekFromStart, filePos);
}

uint16_t NextMarker(FilterInstance* inst) {
  // Ends at the latest at the synthesised EOI after the data.
  for (;;) {
    uint8_t b = ReadJpegByte(inst);
    while (b != 0xFF) b = ReadJpegByte(inst);
    do {
      b = ReadJpegByte(inst);
    } while (b == 0xFF);
    if (b != 0) return b;
  }
}

bool ReadRestartInterval(FilterInstance* inst, uint16_t* interval) {
  if (ReadJpegWord(inst) != 4) return false;
  *interval = ReadJpegWord(inst);
  return true;
}

void SkipSegment(FilterInstance* inst) {
  const int32_t length = ReadJpegWord(inst);
  SkipJpegBytes(inst, length - 2);
}

MarkerStatus ReadQuantTables(FilterInstance* inst) {
  return ReadQuantTablesInto(inst, CurrentJpegDecoder(inst)->quantTables);
}

MarkerStatus ReadQuantTablesInto(FilterInstance* inst, uint16_t (*tables)[64]) {
  int32_t remaining = ReadJpegWord(inst) - 2;
  while (remaining >= 1) {
    const uint8_t pqTq = ReadJpegByte(inst);
    const uint32_t tq = pqTq & 0x0F;
    if (tq & 0x0C) return MarkerStatus::SegmentError;
    uint16_t* table = tables[tq];
    if ((pqTq >> 4) == 0) {
      for (uint32_t i = 0; i < 64; ++i) table[i] = ReadJpegByte(inst);
      remaining -= 65;
    } else {
      for (uint32_t i = 0; i < 64; ++i) table[i] = ReadJpegWord(inst);
      remaining -= 129;
    }
  }
  return MarkerStatus::Ok;
}

MarkerStatus ReadHuffmanTables(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  int32_t remaining = ReadJpegWord(inst) - 2;
  bool created[8] = {};  // DC 0..3, AC 0..3 made by this segment
  while (remaining >= 1) {
    HuffmanDefinition def;
    if (!ReadHuffmanDefinition(inst, &remaining, &def)) return MarkerStatus::HuffmanError;
    const bool ac = def.ac;
    const uint32_t index = def.index;
    const uint8_t* bits = def.bits;
    const uint8_t* symbols = def.symbols;
    const int32_t total = def.total;
    HuffTable** slot = ac ? &d->acTables[index] : &d->dcTables[index];
    bool& mine = created[(ac ? 4 : 0) + index];
    if (*slot == nullptr) {
      HuffTable* table = static_cast<HuffTable*>(PoolAllocBlock(&d->blockList, sizeof(HuffTable)));
      if (table == nullptr) return MarkerStatus::NoMemory;
      *slot = table;
      mine = true;
    } else if (!mine) {
      // A table an earlier segment (or JPEGTables) defined stays.
      continue;
    }
    HuffTable* table = *slot;
    std::memcpy(table->bits, bits, sizeof def.bits);
    std::memset(table->huffval, 0, sizeof table->huffval);
    std::memcpy(table->huffval, symbols, static_cast<size_t>(total));
  }
  return MarkerStatus::Ok;
}

MarkerStatus ReadDhtTables(FilterInstance* inst, JpegDhtTable* dc, JpegDhtTable* ac) {
  int32_t remaining = ReadJpegWord(inst) - 2;
  while (remaining >= 1) {
    HuffmanDefinition def;
    if (!ReadHuffmanDefinition(inst, &remaining, &def)) return MarkerStatus::HuffmanError;
    JpegDhtTable& codes = def.ac ? ac[def.index] : dc[def.index];
    std::memcpy(codes.bits, def.bits, sizeof codes.bits);
    std::memset(codes.huffval, 0, sizeof codes.huffval);
    std::memcpy(codes.huffval, def.symbols, static_cast<size_t>(def.total));
    codes.defined = 1;
  }
  return MarkerStatus::Ok;
}

MarkerRead ReadMarkers(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  for (;;) {
    const uint16_t m = NextMarker(inst);
    const bool ends = IsFrameMarker(m) || m == kMarkerSoi || m == kMarkerEoi || m == kMarkerSos;
    MarkerStatus result = MarkerStatus::Ok;
    if (ends) {
      // Nothing of the segment read here.
    } else if (m == kMarkerDht) {
      result = ReadHuffmanTables(inst);
    } else if (m == kMarkerDqt) {
      if (d->tablesPreloaded != 0) {
        SkipSegment(inst);
      } else {
        result = ReadQuantTables(inst);
      }
    } else if (m == kMarkerDri) {
      result = ReadDri(inst) ? MarkerStatus::Ok : MarkerStatus::SegmentError;
    } else if (m == kMarkerDac) {
      result = ReadDac(inst) ? MarkerStatus::Ok : MarkerStatus::SegmentError;
    } else if ((m >= kMarkerRst0 && m <= kMarkerRst0 + 7) || m == kMarkerTem) {
      // No length: nothing to skip.
    } else if (m == kMarkerApp0) {
      ReadApp0(inst);
    } else if (m == kMarkerApp1) {
      ReadApp1(inst);
    } else if (m == kMarkerApp13) {
      ReadApp13(inst);
    } else if (m == kMarkerApp14) {
      ReadApp14(inst);
    } else if (m == kMarkerCom) {
      ReadComment(inst);
    } else {
      SkipSegment(inst);
    }
    ApplyDensityFixup(d);
    if (result != MarkerStatus::Ok) return MarkerRead{result, 0};
    if (ends) return MarkerRead{MarkerStatus::Ok, m};
  }
}

MarkerStatus LoadJpegTables(FilterInstance* inst, uint32_t tiffOffset, uint32_t byteCount) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const uint64_t physical = uint64_t{inst->state.tiffBase} + tiffOffset;
  const uint32_t fileSize = inst->state.fileSize;
  const bool sizeKnown = FileSizeKnown(fileSize);
  if (physical > 0xFFFFFFFFu || (sizeKnown && physical + byteCount > fileSize)) return MarkerStatus::SegmentError;
  const SourceMark mark = MarkSource(inst);
  MarkerStatus status = MarkerStatus::Ok;
  if (!IoSeek(SourceFile(inst), kSeekFromStart, static_cast<uint32_t>(physical))) {
    ReturnToMark(inst, mark);
    return MarkerStatus::SegmentError;
  }
  // The first byte (the 0xFF of the tables' SOI) is taken here, so the SOI
  // is passed over as stray data.
  (void)FillInputBuffer(inst);
  for (;;) {
    if (static_cast<uint32_t>(d->fillCount - d->bytesLeft) >= byteCount) break;
    const uint16_t m = NextMarker(inst);
    if (m == kMarkerEoi) break;
    if (m == kMarkerDqt) {
      if (ReadQuantTables(inst) != MarkerStatus::Ok) {
        status = MarkerStatus::SegmentError;
        break;
      }
      d->tablesPreloaded = 1;
    } else if (m == kMarkerDht) {
      status = ReadHuffmanTables(inst);
      if (status != MarkerStatus::Ok) break;
    } else {
      SkipSegment(inst);
    }
  }
  ReturnToMark(inst, mark);
  return status;
}

bool IsMacBinaryJpeg(FilterInstance* inst) {
  HostFile* file = SourceFile(inst);
  uint8_t typeCreator[8] = {};
  uint32_t count = 0;
  if (!IoSeek(file, kSeekFromStart, 65)) return false;
  if (!IoRead(file, typeCreator, sizeof typeCreator, &count) || count != sizeof typeCreator) return false;
  if (std::memcmp(typeCreator, "JPEG8BIM", 8) != 0) return false;
  if (!PositionJpegSource(inst, 128)) return false;
  const uint8_t first = ReadJpegByte(inst);
  if (first != 0xFF) return false;
  UnreadJpegByte(inst, first);
  return true;
}

}  // namespace rasterin
