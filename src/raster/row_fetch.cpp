// Row fetch on the three roads: straight read, host decoding stream, and
// strip decoded in memory.
#include "raster/row_fetch.h"

#include <cstring>

#include "host/host_io.h"
#include "rasterin/options.h"
#include "host/host_memory.h"
#include "raster/decode_buffers.h"
#include "raster/lzw.h"
#include "raster/packbits.h"
#include "raster/predictor.h"
#include "tiff/chunk_layout.h"
#include "tiff/header.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Bytes cleared after a strip in inputBuffer: the LZW reader loads 8 bytes
// at a time (their bits past the strip are never used).
constexpr uint32_t kLookAheadBytes = 8;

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
                                 SlotLong(desc, kSlotImageWidth), {row, rowBytes}, desc.byteOrder);
}

// Reads up to `length` bytes at TIFF-relative `position` into `buffer` in
// one host read (more only when the host hands back less without reaching
// the end); *got receives the bytes read. False when the seek fails.
bool ReadAt(HostFile* file, uint32_t base, uint32_t position, uint32_t length, uint8_t* buffer, uint32_t* got) {
  *got = 0;
  const uint64_t physical = uint64_t{base} + position;
  const bool sought = physical <= kMax32 ? IoSeek(file, kSeekFromStart, static_cast<uint32_t>(physical))
                                         : IoQuery64(file) && IoSeek64(file, static_cast<int64_t>(physical));
  if (!sought) return false;
  while (*got < length) {
    uint32_t count = 0;
    const bool read = IoRead(file, buffer + *got, length - *got, &count);
    *got += count < length - *got ? count : length - *got;  // a failing read keeps what it delivered
    if (!read || count == 0) break;
  }
  return true;
}

// Compression 1. The row lies at the strip's offset plus r rows, or, with a
// single StripOffsets value, at offset 0 plus the row number (one block).
RasterStatus FetchUncompressed(FilterInstance* inst, const TiffImageDesc* desc, uint32_t row, uint32_t strip,
                               uint32_t rowInStrip, uint8_t* out) {
  const uint32_t rowBytes = desc->bytesPerRow;
  uint64_t position;
  if (desc->slots[kSlotStripOffsets].count == 1 && strip != 0) {
    position = static_cast<uint64_t>(StripElement(desc, kSlotStripOffsets, 0)) +
               static_cast<uint64_t>(row) * rowBytes;
  } else if (strip >= desc->slots[kSlotStripOffsets].count) {
    std::memset(out, 0, rowBytes);
    return RasterStatus::Ok;  // no offset for this strip: nothing of the file is its data
  } else {
    position = static_cast<uint64_t>(StripElement(desc, kSlotStripOffsets, strip)) +
               static_cast<uint64_t>(rowInStrip) * rowBytes;
  }
  const uint64_t physical = position + inst->state.tiffBase;
  const uint32_t fileSize = inst->state.fileSize;
  // Past the 32-bit file range or past the known end: nothing to read.
  uint32_t got = 0;
  if (physical + rowBytes <= kMax32 + 1 && !(fileSize != 0 && fileSize != 0xFFFFFFFFu && physical >= fileSize)) {
    // Straight into the row; a short or failed read leaves zeros after what
    // was read: the data simply ended early.
    if (!ReadAt(FileOf(inst), inst->state.tiffBase, static_cast<uint32_t>(position), rowBytes, out, &got)) got = 0;
  }
  // FillOrder 2: the bits of every stored byte come lowest first, as for
  // the coded strips below.
  if (FillOrderReversed(*desc)) {
    for (uint32_t i = 0; i < got; ++i) out[i] = kReverse.v[out[i]];
  }
  if (got < rowBytes) std::memset(out + got, 0, rowBytes - got);
  return RasterStatus::Ok;
}

// `extensions`: the instance's extension bits.
DecoderParams MakeDecoderParams(const TiffImageDesc& desc, HostFile* source, uint32_t compression,
                                uint32_t extensions) {
  DecoderParams p{};
  p.source = source;
  if (!IsCcittCompression(compression)) {
    p.method = kDecoderMethodDeflate;
    // FillOrder 2: the host reverses the bits of the coded bytes, as the
    // other roads do here; the written parameter block has no flags.
    if ((extensions & kExtDeflateFillOrder) != 0 && FillOrderReversed(desc)) p.flags = kCcittFlagLsbFirst;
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
  auto* entries = static_cast<StripStreamEntry*>(desc->stripStreamEntries);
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
      std::memset(out, 0, rowBytes);
      return RasterStatus::CcittRowFailed;
    }
    const uint64_t first = static_cast<uint64_t>(inst->state.tiffBase) + offset;
    entry->subStream = IoOpenByteRange(FileOf(inst), first, first + byteCount - 1);
    if (entry->subStream == nullptr) return RasterStatus::ReadFailed;
    DecoderParams params = MakeDecoderParams(*desc, entry->subStream, compression, inst->state.extensions);
    int32_t hostStatus = 0;
    entry->decoder = IoOpenDecoder(entry->subStream, &params, &hostStatus);
    if (entry->decoder == nullptr) {
      IoClose(entry->subStream);
      entry->subStream = nullptr;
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
  return status;
}

// Reads strip `strip` into inputBuffer in one host read: bytes the file
// does not hold, and the look-ahead after the strip, are zeros.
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
  uint32_t got = 0;
  RasterStatus status = RasterStatus::Ok;
  if (byteCount != 0) {
    // Nothing read at all is a failed read; a strip that ends early keeps
    // what was read.
    if (!ReadAt(FileOf(inst), inst->state.tiffBase, offset, byteCount, input, &got) || got == 0) {
      status = RasterStatus::ReadFailed;
    }
  }
  std::memset(input + got, 0, static_cast<size_t>(byteCount - got) + kLookAheadBytes);
  return status;
}

// Compressions 5 and 32773: decodes strip `strip` into `out`, which holds
// `capacity` bytes (the strip buffer with its spare, or the caller's row
// for a strip of one row); every byte of its rows is written.
RasterStatus DecodeStrip(FilterInstance* inst, TiffImageDesc* desc, uint32_t compression, uint32_t strip,
                         uint8_t* out, uint32_t capacity) {
  uint8_t* const input = desc->inputData;
  if (input == nullptr) return RasterStatus::ReadFailed;
  const RasterStatus read = ReadStrip(inst, desc, strip, input);
  if (read != RasterStatus::Ok) return read;
  const uint32_t inputBytes = desc->currentStripBytes;
  if (FillOrderReversed(*desc)) {
    for (uint32_t i = 0; i < inputBytes; ++i) input[i] = kReverse.v[input[i]];
  }
  const uint32_t rowBytes = desc->bytesPerRow;
  const uint32_t rows = RowsInStrip(*desc, strip);
  // rows <= R, and the output holds R rows (plus spare).
  const uint32_t limit = static_cast<uint32_t>(static_cast<uint64_t>(rows) * rowBytes);
  const std::span<const uint8_t> coded(input, static_cast<size_t>(inputBytes) + kLookAheadBytes);
  if (compression == 5) {
    uint32_t written = 0;
    const RasterStatus status =
        DecodeLzwStrip(static_cast<LzwTable*>(desc->lzwTable), coded, inputBytes, {out, capacity}, limit, &written);
    std::memset(out + written, 0, limit - written);
    return status;
  }
  DecodePackBitsStrip(coded.first(inputBytes), {out, capacity}, rowBytes, rows);
  return RasterStatus::Ok;
}

// --- Rows put together from chunks (tiles, separate planes) ---

// Status kept for a band: the first failure among its chunks, where a
// blanked decoder row (-3) ranks below every other.
RasterStatus Worse(RasterStatus kept, RasterStatus next) {
  if (kept == RasterStatus::Ok || kept == RasterStatus::CcittRowFailed) {
    return next == RasterStatus::Ok ? kept : next;
  }
  return kept;
}

// Decodes chunk `chunk` (`rows` rows of chunkRowBytes) into chunkData; every
// byte of those rows is written. The predictor is undone here, row by row
// of the chunk (its own width and samples).
RasterStatus DecodeChunk(FilterInstance* inst, TiffImageDesc* desc, uint32_t compression, uint32_t chunk,
                         uint32_t rows) {
  uint8_t* const out = desc->chunkData;
  const uint32_t rowBytes = desc->chunkRowBytes;
  // rows <= chunkRows: the product fits chunkCapacity.
  const uint32_t need = static_cast<uint32_t>(uint64_t{rows} * rowBytes);
  if (chunk >= desc->stripCount) {
    // No entry for the chunk: nothing of the file is its data.
    std::memset(out, 0, need);
    return RasterStatus::Ok;
  }
  RasterStatus status = RasterStatus::Ok;
  if (compression == 1) {
    const uint32_t offset = StripElement(desc, kSlotStripOffsets, chunk);
    const uint64_t physical = uint64_t{inst->state.tiffBase} + offset;
    const uint32_t fileSize = inst->state.fileSize;
    uint32_t got = 0;
    if (physical + need <= kMax32 + 1 && !(fileSize != 0 && fileSize != 0xFFFFFFFFu && physical >= fileSize)) {
      if (!ReadAt(FileOf(inst), inst->state.tiffBase, offset, need, out, &got)) got = 0;
    }
    if (got < need) std::memset(out + got, 0, need - got);
  } else if (IsDecoderStreamCompression(compression)) {
    auto* entries = static_cast<StripStreamEntry*>(desc->stripStreamEntries);
    if (entries == nullptr) return RasterStatus::ReadFailed;
    StripStreamEntry* entry = &entries[chunk];
    const uint32_t offset = StripElement(desc, kSlotStripOffsets, chunk);
    const uint32_t byteCount = StripElement(desc, kSlotStripByteCounts, chunk);
    std::memset(out, 0, need);
    if (byteCount == 0) return RasterStatus::CcittRowFailed;
    const uint64_t first = static_cast<uint64_t>(inst->state.tiffBase) + offset;
    entry->subStream = IoOpenByteRange(FileOf(inst), first, first + byteCount - 1);
    if (entry->subStream == nullptr) return RasterStatus::ReadFailed;
    DecoderParams params = MakeDecoderParams(*desc, entry->subStream, compression, inst->state.extensions);
    params.width = static_cast<uint16_t>(desc->chunkWidth);  // below 65536, checked at set-up
    params.length = static_cast<uint16_t>(desc->chunkRows);
    int32_t hostStatus = 0;
    entry->decoder = IoOpenDecoder(entry->subStream, &params, &hostStatus);
    if (entry->decoder == nullptr) {
      CloseEntry(entry);
      return RasterStatus::ReadFailed;
    }
    // Row by row, as the strips are read: a row the stream cannot decode
    // is blank and the rows after it are still asked for.
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* const row = out + uint64_t{r} * rowBytes;
      uint32_t got = 0;
      hostStatus = IoSeekStatus(entry->decoder, static_cast<uint32_t>(uint64_t{r} * rowBytes));
      if (hostStatus == 0) hostStatus = IoReadStatus(entry->decoder, row, rowBytes, &got);
      if (hostStatus != 0) {
        std::memset(row, 0, rowBytes);
        status = Worse(status, hostStatus == kDecoderRowFailed ? RasterStatus::CcittRowFailed : RasterStatus::ReadFailed);
        if (hostStatus != kDecoderRowFailed) break;
      }
    }
    CloseEntry(entry);
  } else {
    uint8_t* const input = desc->inputData;
    if (input == nullptr) return RasterStatus::ReadFailed;
    const RasterStatus read = ReadStrip(inst, desc, chunk, input);
    if (read != RasterStatus::Ok) return read;
    const uint32_t inputBytes = desc->currentStripBytes;
    if (FillOrderReversed(*desc)) {
      for (uint32_t i = 0; i < inputBytes; ++i) input[i] = kReverse.v[input[i]];
    }
    const std::span<const uint8_t> coded(input, static_cast<size_t>(inputBytes) + kLookAheadBytes);
    if (compression == 5) {
      uint32_t written = 0;
      status = DecodeLzwStrip(static_cast<LzwTable*>(desc->lzwTable), coded, inputBytes, {out, desc->chunkCapacity},
                              need, &written);
      std::memset(out + written, 0, need - written);
    } else {
      DecodePackBitsStrip(coded.first(inputBytes), {out, desc->chunkCapacity}, rowBytes, rows);
    }
  }
  if ((status == RasterStatus::Ok || status == RasterStatus::CcittRowFailed) && UsesPredictor(*desc) &&
      desc->ycbcrSubV != 0) {
    // Subsampled YCbCr: rows of predictorRowBytes (a multiple of 3 that
    // divides every chunk, checked at set-up), each summed as pixels of
    // three 8-bit samples.
    const uint32_t predictorRow = desc->predictorRowBytes;
    const uint64_t pieces = predictorRow != 0 ? uint64_t{need} / predictorRow : 0;
    for (uint64_t r = 0; r < pieces && status != RasterStatus::Unsupported; ++r) {
      status = Worse(status, UndoHorizontalPredictor(8, 3, predictorRow / 3, {out + r * predictorRow, predictorRow},
                                                     desc->byteOrder));
    }
  } else if ((status == RasterStatus::Ok || status == RasterStatus::CcittRowFailed) &&
             !IsCcittCompression(compression) && UsesPredictor(*desc)) {
    const uint32_t samples = desc->planes > 1 ? 1 : SlotShort(*desc, kSlotSamplesPerPixel);
    for (uint32_t r = 0; r < rows && status != RasterStatus::Unsupported; ++r) {
      status = Worse(status, UndoHorizontalPredictor(SlotShort(*desc, kSlotBitsPerSample), samples, desc->chunkWidth,
                                                     {out + uint64_t{r} * rowBytes, rowBytes}, desc->byteOrder));
    }
  }
  return status;
}

// Decodes every chunk of band `band` and puts the band's rows together in
// stripData.
RasterStatus AssembleBand(FilterInstance* inst, TiffImageDesc* desc, uint32_t compression, uint32_t band) {
  const uint32_t bandRows = RowsInBand(*desc, band);
  // A tile holds all its rows whatever the image's length; a strip only
  // the rows it covers.
  uint32_t chunkRows = desc->tiled != 0 ? desc->chunkRows : bandRows;
  // Subsampled YCbCr chunks are unit rows, each covering v rows.
  if (desc->ycbcrSubV != 0) chunkRows = (chunkRows + desc->ycbcrSubV - 1) / desc->ycbcrSubV;
  const uint32_t planes = desc->planes > 1 ? desc->planes : 1;
  const uint64_t perPlane = uint64_t{desc->chunksAcross} * desc->chunksDown;
  RasterStatus status = RasterStatus::Ok;
  for (uint32_t plane = 0; plane < planes; ++plane) {
    for (uint32_t column = 0; column < desc->chunksAcross; ++column) {
      const uint64_t chunk = plane * perPlane + uint64_t{band} * desc->chunksAcross + column;
      const uint32_t index = chunk < kMax32 ? static_cast<uint32_t>(chunk) : kNoCachedStrip;
      const RasterStatus decoded = DecodeChunk(inst, desc, compression, index, chunkRows);
      if (decoded == RasterStatus::ReadFailed) return decoded;
      status = Worse(status, decoded);
      // Plane samples that are not whole bytes are placed bit by bit (0).
      const uint32_t bits = SlotShort(*desc, kSlotBitsPerSample);
      PlaceChunk(desc, plane, column, bandRows, bits % 8 == 0 ? bits / 8 : 0);
    }
  }
  return status;
}

// `view` (may be null): as FetchRowView.
RasterStatus FetchAssembledRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length,
                               uint8_t* out, const uint8_t** view) {
  if (desc->stripData == nullptr || desc->chunkData == nullptr) return RasterStatus::ReadFailed;
  const uint32_t compression = SlotShort(*desc, kSlotCompression);
  if (compression != 1 && compression != 5 && compression != 32773 && !IsDecoderStreamCompression(compression)) {
    return RasterStatus::Unsupported;
  }
  const uint32_t band = row / BandHeight(*desc);
  RasterStatus status = RasterStatus::Ok;
  if (band != desc->cachedStrip) {
    // Cached also after a decoding failure, as strips are: the band's
    // later rows come from what was decoded, with status 0. The buffer is
    // overwritten chunk by chunk, so until the band is whole it holds no
    // band: a chunk that cannot be read leaves nothing cached.
    desc->cachedStrip = kNoCachedStrip;
    status = AssembleBand(inst, desc, compression, band);
    if (status == RasterStatus::ReadFailed) return status;
    desc->cachedStrip = band;
    // Chunk rows a decoder stream could not decode are already blank in
    // the band, beside the rows of the other chunks: the row fetched is
    // delivered as assembled, with status 0. Reporting -3 would blank the
    // whole row, and only that of whichever row happened to decode the band
    // (a restore into the band would then see other rows).
    if (status == RasterStatus::CcittRowFailed) status = RasterStatus::Ok;
  }
  const uint32_t rowBytes = desc->bytesPerRow;
  const uint32_t copy = length < rowBytes ? length : rowBytes;
  const uint8_t* const source = desc->stripData + uint64_t{row % BandHeight(*desc)} * rowBytes;
  if (view != nullptr) {
    *view = source;
    return status;
  }
  std::memcpy(out, source, copy);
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
  return RowsInGroup(SlotLong(desc, kSlotImageLength), EffectiveRowsPerStrip(desc), strip);
}

namespace {

// FetchRow and FetchRowView (`view` non-null, `length` bytesPerRow).
RasterStatus FetchRowTo(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length, uint8_t* out,
                        const uint8_t** view) {
  if (view != nullptr) *view = out;
  if (row >= SlotLong(*desc, kSlotImageLength)) return RasterStatus::ReadFailed;
  if (desc->assembled != 0) return FetchAssembledRow(inst, desc, row, length, out, view);

  const uint32_t compression = SlotShort(*desc, kSlotCompression);
  const uint32_t rowsPerStrip = EffectiveRowsPerStrip(*desc);
  const uint32_t strip = row / rowsPerStrip;
  const uint32_t rowInStrip = row % rowsPerStrip;

  if (compression == 1) return FetchUncompressed(inst, desc, row, strip, rowInStrip, out);
  if (IsDecoderStreamCompression(compression)) {
    return FetchFromDecoder(inst, desc, compression, strip, rowInStrip, out);
  }
  if (compression != 5 && compression != 32773) return RasterStatus::Unsupported;

  const uint32_t rowBytes = desc->bytesPerRow;
  if (RowsInStrip(*desc, strip) == 1) {
    // A strip of one row is decoded straight into the row. Fetched again
    // (after a restore) it is decoded again, and, as a cached strip, its row
    // comes with status 0 whatever the first decode reported.
    RasterStatus status = DecodeStrip(inst, desc, compression, strip, out, rowBytes);
    if (status == RasterStatus::ReadFailed) return status;
    if (strip == desc->cachedStrip) status = RasterStatus::Ok;
    desc->cachedStrip = strip;
    if (status == RasterStatus::Ok && UsesPredictor(*desc)) status = UndoPredictor(*desc, out, rowBytes);
    return status;
  }

  uint8_t* const stripData = desc->stripData;
  if (stripData == nullptr) return RasterStatus::ReadFailed;
  RasterStatus status = RasterStatus::Ok;
  if (strip != desc->cachedStrip) {
    status = DecodeStrip(inst, desc, compression, strip, stripData, desc->stripBufferBytes);
    // Cached also after an LZW failure: later rows of the strip come from
    // what was decoded. A strip that could not be read is not.
    if (status == RasterStatus::ReadFailed) return status;
    desc->cachedStrip = strip;
  }
  const uint32_t copy = length < rowBytes ? length : rowBytes;
  const uint8_t* const source = stripData + static_cast<uint64_t>(rowInStrip) * rowBytes;
  // Summed while copied: the cached strip keeps the differences, so a row
  // can be fetched again.
  if (status == RasterStatus::Ok && UsesPredictor(*desc)) {
    return UndoHorizontalPredictorInto(SlotShort(*desc, kSlotBitsPerSample), SlotShort(*desc, kSlotSamplesPerPixel),
                                       SlotLong(*desc, kSlotImageWidth), {source, copy}, {out, copy},
                                       desc->byteOrder);
  }
  if (view != nullptr) {
    *view = source;
    return status;
  }
  std::memcpy(out, source, copy);
  return status;
}

}  // namespace

RasterStatus FetchRow(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint32_t length, uint8_t* out) {
  return FetchRowTo(inst, desc, row, length, out, nullptr);
}

RasterStatus FetchRowView(FilterInstance* inst, TiffImageDesc* desc, uint32_t row, uint8_t* out,
                          const uint8_t** view) {
  return FetchRowTo(inst, desc, row, desc->bytesPerRow, out, view);
}

}  // namespace rasterin
