// Row fetch on the three roads: straight read, host decoding stream, and
// strip decoded in memory.
#include "raster/row_fetch.h"

#include <cstring>

#include "host/host_io.h"
#include "host/host_memory.h"
#include "raster/decode_buffers.h"
#include "raster/lzw.h"
#include "raster/packbits.h"
#include "raster/predictor.h"
#include "tiff/header.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint32_t kSingleReadLimit = 65535;  // larger strips are read through the chunk buffer
constexpr uint32_t kChunkBytes = 4096;
constexpr uint32_t kLookAheadBytes = 4;       // zero bytes the LZW bit reader may see after a strip

// Bit reversal of a byte (FillOrder 2 data).
constexpr uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}
struct ReverseTable {
  uint8_t v[256];
};
constexpr ReverseTable MakeReverseTable() {
  ReverseTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = ReverseBits(static_cast<uint8_t>(i));
  return t;
}
constexpr ReverseTable kReverse = MakeReverseTable();
static_assert(kReverse.v[0x01] == 0x80 && kReverse.v[0xA0] == 0x05 && kReverse.v[0xFF] == 0xFF);

HostFile* FileOf(FilterInstance* inst) {
  return inst->state.fileHandle != nullptr ? inst->state.fileHandle->file : nullptr;
}

uint32_t StripElement(const TiffImageDesc* desc, uint16_t slot, uint32_t index) {
  uint32_t value = 0;  // a strip without an entry reads as 0
  if (GetTagElement(desc, slot, index, &value) != TiffStatus::Ok) return 0;
  return value;
}

bool FillOrderReversed(const TiffImageDesc& desc) {
  return desc.slots[kSlotFillOrder].present && SlotShort(desc, kSlotFillOrder) == 2;
}

bool UsesPredictor(const TiffImageDesc& desc) { return SlotShort(desc, kSlotPredictor) == 2; }

RasterStatus UndoPredictor(const TiffImageDesc& desc, uint8_t* row, uint32_t rowBytes) {
  return UndoHorizontalPredictor(SlotShort(desc, kSlotBitsPerSample), SlotShort(desc, kSlotSamplesPerPixel),
                                 SlotLong(desc, kSlotImageWidth), row, rowBytes, desc.byteOrder);
}

// Compression 1. The row lies at the strip's offset plus r rows, or, with a
// single StripOffsets value, at offset 0 plus the row number (one block).
RasterStatus FetchUncompressed(FilterInstance* inst, const TiffImageDesc* desc, uint32_t row, uint32_t strip,
                               uint32_t rowInStrip, uint8_t* out) {
  const uint32_t rowBytes = desc->bytesPerRow;
  std::memset(out, 0, rowBytes);
  uint64_t position;
  if (desc->slots[kSlotStripOffsets].count == 1 && strip != 0) {
    position = static_cast<uint64_t>(StripElement(desc, kSlotStripOffsets, 0)) +
               static_cast<uint64_t>(row) * rowBytes;
  } else if (strip >= desc->slots[kSlotStripOffsets].count) {
    return RasterStatus::Ok;  // no offset for this strip: nothing of the file is its data
  } else {
    position = static_cast<uint64_t>(StripElement(desc, kSlotStripOffsets, strip)) +
               static_cast<uint64_t>(rowInStrip) * rowBytes;
  }
  const uint64_t physical = position + inst->state.tiffBase;
  const uint32_t fileSize = inst->state.fileSize;
  // Past the 32-bit file range or past the known end: nothing to read.
  if (physical + rowBytes > kMax32 + 1) return RasterStatus::Ok;
  if (fileSize != 0 && fileSize != 0xFFFFFFFFu && physical >= fileSize) return RasterStatus::Ok;
  // A short or failed read leaves zeros; the data simply ended early.
  (void)ReadBytesAt(FileOf(inst), inst->state.tiffBase, static_cast<uint32_t>(position), rowBytes, out);
  return RasterStatus::Ok;
}

DecoderParams MakeDecoderParams(const TiffImageDesc& desc, HostFile* source, uint32_t compression) {
  DecoderParams p{};
  p.source = source;
  if (!IsCcittCompression(compression)) {
    p.method = kDecoderMethodDeflate;
    return p;
  }
  p.method = kDecoderMethodCcitt;
  const uint32_t t4 = SlotLong(desc, kSlotT4Options);
  uint32_t flags = kCcittFlagAlways;
  if (compression == 2) {
    p.k = 0;
    flags |= kCcittFlagModifiedHuffman | kCcittFlagByteAlignedRows;
  } else if (compression == 3) {
    p.k = t4 & 1;
    if (t4 & 4) flags |= kCcittFlagFillBits;
  } else {
    p.k = 0xFFFFFFFFu;
    flags |= kCcittFlagT6;
  }
  if (SlotShort(desc, kSlotPhotometric) == 0) flags |= kCcittFlagWhiteIsZero;
  if (FillOrderReversed(desc)) flags |= kCcittFlagLsbFirst;
  p.flags = flags;
  // Widths above 16 bits are refused at set-up; the length is only the low
  // 16 bits, so a decoder must not stop by it.
  p.width = static_cast<uint16_t>(SlotLong(desc, kSlotImageWidth));
  p.length = static_cast<uint16_t>(SlotLong(desc, kSlotImageLength));
  return p;
}

void CloseEntry(StripStreamEntry* entry) {
  if (entry->decoder != nullptr) IoClose(entry->decoder);
  if (entry->subStream != nullptr) IoClose(entry->subStream);
  entry->decoder = nullptr;
  entry->subStream = nullptr;
}

// Compressions 2, 3, 4, 8, 32946: the strip's decoding stream is opened on
// first use and positioned by seeking to the row's start; the previous
// strip's streams are closed then.
RasterStatus FetchFromDecoder(FilterInstance* inst, TiffImageDesc* desc, uint32_t compression, uint32_t strip,
                              uint32_t rowInStrip, uint8_t* out) {
  const uint32_t rowBytes = desc->bytesPerRow;
  if (strip >= desc->stripCount) {
    // A strip without an entry has no coded bytes, as one whose byte count
    // is 0: its rows are blank.
    std::memset(out, 0, rowBytes);
    return RasterStatus::CcittRowFailed;
  }
  auto* entries = static_cast<StripStreamEntry*>(MemLock(desc->stripStreams));
  if (entries == nullptr) return RasterStatus::ReadFailed;
  StripStreamEntry* entry = &entries[strip];
  RasterStatus status = RasterStatus::Ok;

  if (entry->decoder == nullptr) {
    // Rows come in increasing order, so the strip before this one is done:
    // its streams are closed, keeping one strip's decoder open in the host
    // however many strips the image has (a restore closes them all).
    if (strip > 0) CloseEntry(&entries[strip - 1]);
    const uint32_t offset = StripElement(desc, kSlotStripOffsets, strip);
    const uint32_t byteCount = StripElement(desc, kSlotStripByteCounts, strip);
    if (byteCount == 0) {
      // No coded bytes: nothing to decode, the row is blank.
      MemUnlock(desc->stripStreams);
      std::memset(out, 0, rowBytes);
      return RasterStatus::CcittRowFailed;
    }
    const uint64_t first = static_cast<uint64_t>(inst->state.tiffBase) + offset;
    entry->subStream = IoOpenByteRange(FileOf(inst), first, first + byteCount - 1);
    if (entry->subStream == nullptr) {
      MemUnlock(desc->stripStreams);
      return RasterStatus::ReadFailed;
    }
    DecoderParams params = MakeDecoderParams(*desc, entry->subStream, compression);
    int32_t hostStatus = 0;
    entry->decoder = IoOpenDecoder(entry->subStream, &params, &hostStatus);
    if (entry->decoder == nullptr) {
      IoClose(entry->subStream);
      entry->subStream = nullptr;
      MemUnlock(desc->stripStreams);
      return RasterStatus::ReadFailed;
    }
  }

  int32_t hostStatus = 0;
  uint32_t got = 0;
  const uint64_t rowStart = static_cast<uint64_t>(rowInStrip) * rowBytes;
  if (rowStart > kMax32) {
    hostStatus = -1;
  } else {
    hostStatus = IoSeekStatus(entry->decoder, static_cast<uint32_t>(rowStart));
    if (hostStatus == 0) hostStatus = IoReadStatus(entry->decoder, out, rowBytes, &got);
  }
  if (got > rowBytes) got = rowBytes;
  if (hostStatus != 0) got = 0;
  std::memset(out + got, 0, rowBytes - got);
  if (hostStatus == kDecoderRowFailed) {
    status = RasterStatus::CcittRowFailed;
  } else if (hostStatus != 0) {
    status = RasterStatus::ReadFailed;
  } else if (!IsCcittCompression(compression) && UsesPredictor(*desc)) {
    status = UndoPredictor(*desc, out, rowBytes);
  }
  // One-row strips are never read again.
  if (EffectiveRowsPerStrip(*desc) == 1) CloseEntry(entry);
  MemUnlock(desc->stripStreams);
  return status;
}

// Reads strip `strip` into inputBuffer: bytes the file does not hold are
// zeros, and at most the buffer's capacity less its look-ahead spare is read.
RasterStatus ReadStrip(FilterInstance* inst, TiffImageDesc* desc, uint32_t strip, uint8_t* input) {
  const uint32_t offset = StripElement(desc, kSlotStripOffsets, strip);
  uint32_t byteCount = StripElement(desc, kSlotStripByteCounts, strip);
  const uint32_t room = desc->inputCapacity > kLookAheadBytes ? desc->inputCapacity - kLookAheadBytes : 0;
  if (byteCount > room) byteCount = room;
  // A strip cut by the end of the file is decoded from the bytes it has, so
  // a code is never completed by the zeros after them.
  const uint32_t fileSize = inst->state.fileSize;
  if (fileSize != 0 && fileSize != 0xFFFFFFFFu) {
    const uint64_t start = static_cast<uint64_t>(inst->state.tiffBase) + offset;
    const uint64_t held = start < fileSize ? fileSize - start : 0;
    if (byteCount > held) byteCount = static_cast<uint32_t>(held);
  }
  desc->currentStripBytes = byteCount;
  std::memset(input, 0, static_cast<size_t>(byteCount) + kLookAheadBytes);
  if (byteCount == 0) return RasterStatus::Ok;

  HostFile* file = FileOf(inst);
  const uint32_t base = inst->state.tiffBase;
  if (byteCount <= kSingleReadLimit) {
    const TiffStatus read = ReadBytesAt(file, base, offset, byteCount, input);
    return read == TiffStatus::Ok ? RasterStatus::Ok : static_cast<RasterStatus>(read);
  }
  auto* chunk = static_cast<uint8_t*>(MemLock(desc->chunkBuffer));
  if (chunk == nullptr) return RasterStatus::ReadFailed;
  RasterStatus status = RasterStatus::Ok;
  for (uint32_t done = 0; done < byteCount;) {
    const uint32_t piece = byteCount - done < kChunkBytes ? byteCount - done : kChunkBytes;
    const uint64_t position = static_cast<uint64_t>(offset) + done;
    if (position > kMax32) break;
    std::memset(chunk, 0, piece);
    const TiffStatus read = ReadBytesAt(file, base, static_cast<uint32_t>(position), piece, chunk);
    if (read != TiffStatus::Ok) {
      // The strip ends early: what was read stays, the rest is zeros.
      if (done == 0) status = static_cast<RasterStatus>(read);
      break;
    }
    std::memcpy(input + done, chunk, piece);
    done += piece;
  }
  MemUnlock(desc->chunkBuffer);
  return status;
}

// Compressions 5 and 32773: decode the strip once into stripBuffer.
RasterStatus DecodeStrip(FilterInstance* inst, TiffImageDesc* desc, uint32_t compression, uint32_t strip,
                         uint8_t* stripData) {
  auto* input = static_cast<uint8_t*>(MemLock(desc->inputBuffer));
  if (input == nullptr) return RasterStatus::ReadFailed;
  RasterStatus status = ReadStrip(inst, desc, strip, input);
  if (status != RasterStatus::Ok) {
    MemUnlock(desc->inputBuffer);
    return status;
  }
  const uint32_t inputBytes = desc->currentStripBytes;
  if (FillOrderReversed(*desc)) {
    for (uint32_t i = 0; i < inputBytes; ++i) input[i] = kReverse.v[input[i]];
  }
  const uint32_t rowBytes = desc->bytesPerRow;
  const uint32_t rows = RowsInStrip(*desc, strip);
  // rows <= R, and the strip buffer holds R rows plus spare.
  const uint32_t limit = static_cast<uint32_t>(static_cast<uint64_t>(rows) * rowBytes);
  if (compression == 5) {
    uint32_t written = 0;
    status = DecodeLzwStrip(desc->lzwState, input, inputBytes, stripData, limit, desc->stripBufferBytes, &written);
    std::memset(stripData + written, 0, limit - written);
  } else {
    DecodePackBitsStrip(input, inputBytes, stripData, rowBytes, rows);
  }
  MemUnlock(desc->inputBuffer);
  // Cached also after an LZW failure: later rows of the strip come from
  // what was decoded.
  desc->cachedStrip = strip;
  return status;
}

}  // namespace

uint32_t EffectiveRowsPerStrip(const TiffImageDesc& desc) {
  const uint32_t length = SlotLong(desc, kSlotImageLength);
  uint32_t r = SlotLong(desc, kSlotRowsPerStrip);
  if (r == 0 || r > length) r = length;
  return r == 0 ? 1 : r;
}

uint32_t RowsInStrip(const TiffImageDesc& desc, uint32_t strip) {
  const uint64_t r = EffectiveRowsPerStrip(desc);
  const uint64_t before = static_cast<uint64_t>(strip) * r;
  const uint64_t length = SlotLong(desc, kSlotImageLength);
  if (before >= length) return 0;
  return static_cast<uint32_t>(length - before < r ? length - before : r);
}

RasterStatus FetchRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length, uint8_t* out) {
  if (row >= SlotLong(*desc, kSlotImageLength)) return RasterStatus::ReadFailed;
  const uint32_t compression = SlotShort(*desc, kSlotCompression);
  const uint32_t rowsPerStrip = EffectiveRowsPerStrip(*desc);
  const uint32_t strip = row / rowsPerStrip;
  const uint32_t rowInStrip = row % rowsPerStrip;

  if (compression == 1) return FetchUncompressed(inst, desc, row, strip, rowInStrip, out);
  if (IsDecoderStreamCompression(compression)) {
    return FetchFromDecoder(inst, desc, compression, strip, rowInStrip, out);
  }
  if (compression != 5 && compression != 32773) return RasterStatus::Unsupported;

  auto* stripData = static_cast<uint8_t*>(MemLock(desc->stripBuffer));
  if (stripData == nullptr) return RasterStatus::ReadFailed;
  RasterStatus status = RasterStatus::Ok;
  if (strip != desc->cachedStrip) status = DecodeStrip(inst, desc, compression, strip, stripData);
  if (desc->cachedStrip == strip) {
    const uint32_t rowBytes = desc->bytesPerRow;
    const uint32_t copy = length < rowBytes ? length : rowBytes;
    std::memcpy(out, stripData + static_cast<uint64_t>(rowInStrip) * rowBytes, copy);
    // Undone on the copy: the cached strip keeps the differences, so a row
    // can be fetched again.
    if (status == RasterStatus::Ok && UsesPredictor(*desc)) status = UndoPredictor(*desc, out, copy);
  }
  MemUnlock(desc->stripBuffer);
  return status;
}

}  // namespace rasterin
