// Decode buffers: sizing (all in 64 bits, refused past 32), allocation and
// release of the per-image blocks of row fetch and scanline output.
#include "raster/decode_buffers.h"

#include <cstring>

#include "host/host_io.h"
#include "host/host_memory.h"
#include "raster/lzw.h"
#include "raster/row_fetch.h"
#include "raster/scanline_output.h"
#include "tiff/chunk_layout.h"
#include "tiff/image_directory.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint32_t kStripBufferSpare = 128;  // bytes past the decoded strip
constexpr uint32_t kInputSpare = 16;         // bytes past the largest strip (bit-reader look-ahead)

bool IsKnownCompression(uint32_t c) {
  return c == 1 || c == 5 || c == 32773 || IsDecoderStreamCompression(c) || IsJpegCompression(c);
}

// Makes a zero-filled block of `size` bytes and leaves it unlocked.
bool AllocZeroed(uint64_t size, MemHandle* handle) {
  if (size > kMax32) return false;
  if (MemAllocLockedZero(size == 0 ? 1 : size, handle) == nullptr) return false;
  MemUnlock(*handle);
  return true;
}

// Makes a block of `size` bytes that stays locked while it exists; only its
// first `zeroBytes` are cleared (the rest is written before it is read).
template <typename T>
bool AllocKeptLocked(uint64_t size, uint64_t zeroBytes, MemHandle* handle, T** data) {
  if (size > kMax32) return false;
  *handle = MemAlloc(size == 0 ? 1 : size);
  if (*handle == 0) return false;
  void* p = MemLock(*handle);
  if (p == nullptr) {
    MemFreeHandle(handle);
    return false;
  }
  std::memset(p, 0, static_cast<size_t>(zeroBytes < size ? zeroBytes : size));
  *data = static_cast<T*>(p);
  return true;
}

void UnlockFree(MemHandle* handle, void* data) {
  if (data != nullptr) MemUnlock(*handle);
  MemFreeHandle(handle);
}

// Largest StripByteCounts value (the slot is LONG here).
bool LargestByteCount(const TiffImageDesc& desc, uint32_t* largest) {
  const TagValue& slot = desc.slots[kSlotStripByteCounts];
  *largest = 0;
  if (!slot.allocated) {
    *largest = slot.value;
    return true;
  }
  const auto* values = static_cast<const uint32_t*>(MemLock(slot.block));
  if (values == nullptr) return false;
  uint32_t m = 0;
  for (uint32_t i = 0; i < slot.count; ++i) m = values[i] > m ? values[i] : m;
  MemUnlock(slot.block);
  *largest = m;
  return true;
}

// Layouts whose rows this subsystem cannot turn into what the header
// promises; refused before any buffer is made.
bool RefusedLayout(const TiffImageDesc& desc) {
  const uint32_t compression = SlotShort(desc, kSlotCompression);
  const uint32_t bits = SlotShort(desc, kSlotBitsPerSample);
  const uint32_t samples = SlotShort(desc, kSlotSamplesPerPixel);
  if (IsCcittCompression(compression)) {
    // The decoder stream takes the width as 16 bits and makes 1-bit rows.
    if (SlotLong(desc, kSlotImageWidth) > 0xFFFF) return true;
    if (bits != 1 || samples != 1) return true;
  }
  if (NeedsYCbCrConversion(desc)) {
    uint16_t sub[2] = {2, 2};  // the TIFF default when the tag is absent
    if (desc.slots[kSlotYCbCrSubSampling].present) {
      if (GetTagElement(&desc, kSlotYCbCrSubSampling, 0, &sub[0]) != TiffStatus::Ok ||
          GetTagElement(&desc, kSlotYCbCrSubSampling, 1, &sub[1]) != TiffStatus::Ok) {
        return true;
      }
    }
    if (sub[0] != 1 || sub[1] != 1) return true;
    if (bits != 8 && bits != 16) return true;
    const uint32_t extra = desc.slots[kSlotExtraSamples].present ? desc.slots[kSlotExtraSamples].count : 0;
    if (samples < 3 || samples - 3 != extra) return true;
  }
  return false;
}

// Geometry of an image put together from chunks (tiles, or strips of
// separate planes); leaves `assembled` clear for plain strips. Statuses: 0,
// 14 a layout the pieces cannot be put together in, 1004 a chunk past 32
// bits.
RasterStatus SetUpAssembly(TiffImageDesc* desc) {
  desc->assembled = 0;
  const uint32_t planes = desc->planes > 1 ? desc->planes : 1;
  if (desc->tiled == 0 && planes == 1) return RasterStatus::Ok;
  const uint32_t bits = SlotShort(*desc, kSlotBitsPerSample);
  const uint32_t samples = SlotShort(*desc, kSlotSamplesPerPixel);
  const uint32_t chunkSamples = planes > 1 ? 1 : samples;
  const ChunkLayoutStatus layout =
      SetUpChunkLayout(desc, uint64_t{chunkSamples} * bits, EffectiveRowsPerStrip(*desc), kStripBufferSpare);
  if (layout == ChunkLayoutStatus::Refused) return RasterStatus::Refused;
  if (layout == ChunkLayoutStatus::TooLarge) return RasterStatus::SizeTooLarge;
  if (planes > 1 && bits % 8 != 0) return RasterStatus::Refused;
  // CCITT decoder streams take the chunk's width as 16 bits.
  if (IsCcittCompression(SlotShort(*desc, kSlotCompression)) && desc->chunkWidth > 0xFFFF) return RasterStatus::Refused;
  desc->assembled = 1;
  return RasterStatus::Ok;
}

}  // namespace

bool NeedsYCbCrConversion(const TiffImageDesc& desc) {
  return SlotShort(desc, kSlotPhotometric) == 6 && !IsJpegCompression(SlotShort(desc, kSlotCompression));
}

RasterStatus PrepareDecodeBuffers(FilterInstance* inst, uint32_t fileSize, TiffImageDesc* desc) {
  const uint32_t compression = SlotShort(*desc, kSlotCompression);
  const uint32_t bits = SlotShort(*desc, kSlotBitsPerSample);
  const uint32_t samples = SlotShort(*desc, kSlotSamplesPerPixel);
  const uint32_t width = SlotLong(*desc, kSlotImageWidth);

  if (!IsKnownCompression(compression)) return RasterStatus::Unsupported;
  if (RefusedLayout(*desc)) return RasterStatus::Refused;

  // The row length, recomputed in 64 bits: the product can pass 32 bits
  // with many samples per pixel.
  const uint64_t rowBytes64 = (static_cast<uint64_t>(width) * samples * bits + 7) / 8;
  if (rowBytes64 > kMax32) return RasterStatus::SizeTooLarge;
  desc->bytesPerRow = static_cast<uint32_t>(rowBytes64);
  const uint64_t rowBytes = rowBytes64;

  // Every strip buffer holds R rows; row fetch never decodes more than
  // min(R, ImageLength - s x R) rows of strip s into it.
  const uint64_t rowsPerStrip = EffectiveRowsPerStrip(*desc);

  RasterStatus status = SetUpAssembly(desc);
  if (status != RasterStatus::Ok) return status;
  const bool assembled = desc->assembled != 0;
  desc->cachedStrip = kNoCachedStrip;
  desc->inputCapacity = 0;
  desc->stripBufferBytes = 0;
  desc->currentStripBytes = 0;

  do {
    if (assembled) {
      // One band of full rows, and one chunk: the memory of one tile row
      // (or strip), whatever the image's size.
      const uint64_t bandBytes = uint64_t{BandHeight(*desc)} * rowBytes + kStripBufferSpare;
      if (bandBytes > kMax32) {
        status = RasterStatus::SizeTooLarge;
        break;
      }
      // Bytes of the band no chunk covers (chunks missing from the lists)
      // are cleared by the assembly itself.
      if (!AllocKeptLocked(bandBytes, 0, &desc->stripBuffer, &desc->stripData) ||
          !AllocKeptLocked(desc->chunkCapacity, 0, &desc->chunkBlock, &desc->chunkData)) {
        status = RasterStatus::BufferNoMemory;
        break;
      }
      desc->stripBufferBytes = static_cast<uint32_t>(bandBytes);
    }
    if (!AllocZeroed(rowBytes, &desc->rowBuffer)) {
      status = RasterStatus::BufferNoMemory;
      break;
    }
    // Rows of scaled samples are unpacked into the expand buffer, a byte a sample.
    if (desc->scaledBits != 0 && !AllocZeroed(static_cast<uint64_t>(width) * samples, &desc->expandBuffer)) {
      status = RasterStatus::BufferNoMemory;
      break;
    }
    if (bits == 1 && samples == 3 && !AllocZeroed(8 * rowBytes, &desc->expandBuffer)) {
      status = RasterStatus::BufferNoMemory;
      break;
    }
    if (NeedsYCbCrConversion(*desc)) {
      status = BuildYCbCrTables(*desc, &desc->ycbcrState);
      if (status != RasterStatus::Ok) break;
    }
    if (compression == 1) break;

    const bool decoderStreams = IsDecoderStreamCompression(compression);
    if (assembled && !decoderStreams) {
      // The chunk buffer takes the place of the strip buffer.
    } else if (decoderStreams) {
      const uint64_t tableBytes = static_cast<uint64_t>(desc->stripCount) * sizeof(StripStreamEntry);
      if (tableBytes > kMax32) {
        status = RasterStatus::SizeTooLarge;
        break;
      }
      if (!AllocKeptLocked(tableBytes, tableBytes, &desc->stripStreams, &desc->stripStreamEntries)) {
        status = RasterStatus::BufferNoMemory;
        break;
      }
    } else {
      const uint64_t stripBytes = rowsPerStrip * rowBytes + kStripBufferSpare;
      if (stripBytes > kMax32) {
        status = RasterStatus::SizeTooLarge;
        break;
      }
      // Strips of one row are decoded straight into the row: no strip buffer.
      if (rowsPerStrip > 1) {
        // Every byte a row is taken from is written by the strip's decode.
        if (!AllocKeptLocked(stripBytes, 0, &desc->stripBuffer, &desc->stripData)) {
          status = RasterStatus::BufferNoMemory;
          break;
        }
        desc->stripBufferBytes = static_cast<uint32_t>(stripBytes);
      }
    }

    const TagValue& counts = desc->slots[kSlotStripByteCounts];
    if (counts.type != kTypeLong) {
      status = RasterStatus::Unsupported;
      break;
    }
    uint64_t inputBytes = kInputSpare;
    if (counts.count != 0) {
      uint32_t largest = 0;
      if (!LargestByteCount(*desc, &largest)) {
        status = RasterStatus::BufferNoMemory;
        break;
      }
      if (fileSize != 0 && fileSize < largest) {
        status = RasterStatus::StripLargerThanFile;
        break;
      }
      inputBytes = static_cast<uint64_t>(largest) + kInputSpare;
    }
    if (inputBytes > kMax32) {
      status = RasterStatus::SizeTooLarge;
      break;
    }
    // Decoder streams read the strips themselves.
    if (decoderStreams) break;
    // Each strip read clears what it does not fill.
    if (!AllocKeptLocked(inputBytes, 0, &desc->inputBuffer, &desc->inputData)) {
      status = RasterStatus::BufferNoMemory;
      break;
    }
    desc->inputCapacity = static_cast<uint32_t>(inputBytes);

    if (compression == 5) {
      LzwTable* table = nullptr;
      status = CreateLzwTable(&desc->lzwState, &table);
      desc->lzwTable = table;
    }
  } while (false);

  if (status != RasterStatus::Ok) ReleaseDecodeState(desc);
  (void)inst;
  return status;
}

void CloseStripStreams(TiffImageDesc* desc) {
  auto* entries = static_cast<StripStreamEntry*>(desc->stripStreamEntries);
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < desc->stripCount; ++i) {
    if (entries[i].decoder != nullptr) IoClose(entries[i].decoder);
    if (entries[i].subStream != nullptr) IoClose(entries[i].subStream);
    entries[i].decoder = nullptr;
    entries[i].subStream = nullptr;
  }
}

void ReleaseDecodeState(TiffImageDesc* desc) {
  CloseStripStreams(desc);
  UnlockFree(&desc->stripStreams, desc->stripStreamEntries);
  desc->stripStreamEntries = nullptr;
  auto* table = static_cast<LzwTable*>(desc->lzwTable);
  ReleaseLzwTable(&desc->lzwState, &table);
  desc->lzwTable = nullptr;
  ReleaseImageBuffers(desc);
  desc->cachedStrip = kNoCachedStrip;
  desc->currentStripBytes = 0;
  desc->inputCapacity = 0;
  desc->stripBufferBytes = 0;
}

}  // namespace rasterin
