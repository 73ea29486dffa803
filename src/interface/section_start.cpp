// Section start.
//
// Every image of the main IFD chain is one bitmap section. An IFD that cannot
// be decoded has its properties emitted and is skipped along its own
// next-IFD offset; a skip that leads back onto the chain already walked ends
// the document (the walked directories are kept in a set in the instance,
// so each check costs the same however long the document), and the number
// of directories read is capped (IfdVisitBudget) as a last stop.
#include "interface/section_start.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "host/host_options.h"
#include "interface/bitmap_header.h"
#include "interface/entry_points.h"
#include "interface/stream_close.h"
#include "jpeg/jpeg_entry.h"
#include "metadata/exif.h"
#include "metadata/property_output.h"
#include "metadata/tiff_properties.h"
#include "raster/decode_buffers.h"
#include "raster/scanline_output.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "tiff/header.h"
#include "tiff/image_directory.h"

namespace rasterin {

uint32_t DecodeSetUpBailCode(RasterStatus status) {
  return status == RasterStatus::Refused ? kBailUnsupported : kBailBadData;
}

uint32_t IfdVisitBudget(uint32_t fileSize) {
  if (fileSize == 0 || fileSize == 0xFFFFFFFFu) return kMaxIfdVisits;  // size unknown
  const uint32_t fit = fileSize / kMinIfdBytes + 1;
  return fit < kMaxIfdVisits ? fit : kMaxIfdVisits;
}

namespace {

constexpr uint32_t kFirstVisitedCapacity = 64;

uint32_t VisitedSlot(uint32_t ifd, uint32_t capacity) {
  // 32-bit finaliser mix: directory offsets are often multiples of 2 or 4.
  uint32_t h = ifd;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h & (capacity - 1);
}

void InsertVisited(uint32_t* table, uint32_t capacity, uint32_t ifd) {
  for (uint32_t i = VisitedSlot(ifd, capacity);; i = (i + 1) & (capacity - 1)) {
    if (table[i] == ifd) return;
    if (table[i] == 0) {
      table[i] = ifd;
      return;
    }
  }
}

bool ContainsVisited(const InstanceState& st, uint32_t ifd) {
  if (st.visitedCapacity == 0) return false;
  for (uint32_t i = VisitedSlot(ifd, st.visitedCapacity);; i = (i + 1) & (st.visitedCapacity - 1)) {
    if (st.visitedData[i] == ifd) return true;
    if (st.visitedData[i] == 0) return false;
  }
}

// Adds one directory; the table doubles at half load. A refused block makes
// the table unusable (the checks walk the chain instead).
void AddVisited(FilterInstance* inst, uint32_t ifd) {
  InstanceState& st = inst->state;
  if (ifd == 0 || st.visitedUnusable != 0 || ContainsVisited(st, ifd)) return;
  if (uint64_t{st.visitedCount + 1} * 2 > st.visitedCapacity) {
    const uint64_t capacity = st.visitedCapacity == 0 ? kFirstVisitedCapacity : uint64_t{st.visitedCapacity} * 2;
    MemHandle handle = 0;
    auto* table = capacity <= (1u << 28) ? static_cast<uint32_t*>(MemAllocLockedZero(capacity * 4, &handle)) : nullptr;
    if (table == nullptr) {
      ReleaseVisitedIfds(inst);
      st.visitedUnusable = 1;
      return;
    }
    for (uint32_t i = 0; i < st.visitedCapacity; ++i) {
      if (st.visitedData[i] != 0) InsertVisited(table, static_cast<uint32_t>(capacity), st.visitedData[i]);
    }
    MemUnlockFree(&st.visitedIfds);
    st.visitedIfds = handle;
    st.visitedData = table;
    st.visitedCapacity = static_cast<uint32_t>(capacity);
  }
  InsertVisited(st.visitedData, st.visitedCapacity, ifd);
  ++st.visitedCount;
}

// Next-IFD offset of the directory at `position`; false when unreadable.
bool ReadNextIfdPointer(FilterInstance* inst, uint32_t position, uint32_t* next) {
  const uint16_t order = inst->state.header.byteOrder;
  uint16_t entries = 0;
  if (ReadTypedValues(inst, order, position, 1, kTypeShort, &entries) != TiffStatus::Ok) return false;
  const uint64_t pointer = uint64_t{position} + 2 + 12ull * entries;
  if (pointer > 0xFFFFFFFFull) return false;
  return ReadTypedValues(inst, order, static_cast<uint32_t>(pointer), 1, kTypeLong, next) == TiffStatus::Ok;
}

// After a restore: the chain from the first directory up to the restored
// one, as section starts from the open would have walked it.
void RebuildVisited(FilterInstance* inst) {
  InstanceState& st = inst->state;
  st.visitedStale = 0;
  const uint32_t upTo = st.visitedRebuildUpTo;
  const uint32_t budget = IfdVisitBudget(st.fileSize);
  uint32_t position = st.header.firstIfd;
  for (uint32_t step = 0; step < budget && position != 0 && st.visitedUnusable == 0; ++step) {
    if (ContainsVisited(st, position)) return;  // the chain loops before reaching it
    AddVisited(inst, position);
    if (position == upTo) return;
    uint32_t next = 0;
    if (!ReadNextIfdPointer(inst, position, &next)) return;
    position = next;
  }
}

}  // namespace

void ReleaseVisitedIfds(FilterInstance* inst) {
  InstanceState& st = inst->state;
  MemUnlockFree(&st.visitedIfds);
  st.visitedData = nullptr;
  st.visitedCapacity = 0;
  st.visitedCount = 0;
}

void ForgetVisitedIfds(FilterInstance* inst, uint32_t restoredIfd) {
  InstanceState& st = inst->state;
  ReleaseVisitedIfds(inst);
  st.visitedUnusable = 0;
  st.visitedStale = 1;
  st.visitedRebuildUpTo = restoredIfd;
}

void NoteIfdVisited(FilterInstance* inst, uint32_t ifd) {
  if (inst->state.visitedStale != 0) RebuildVisited(inst);
  AddVisited(inst, ifd);
}

bool IfdMetBefore(FilterInstance* inst, uint32_t candidate) {
  InstanceState& st = inst->state;
  if (st.visitedStale != 0) RebuildVisited(inst);
  if (st.visitedUnusable != 0) return IfdSeenBefore(inst, candidate, st.currentIfd);
  return ContainsVisited(st, candidate);
}

void PutDirectoryProperties(FilterInstance* inst) {
  InstanceState& st = inst->state;
  if (st.fullMetadata == 0) {
    PutTiffTagProperties(inst, st.fileHandle, st.tiffBase, st.currentIfd, st.header.byteOrder);
    return;
  }
  // The EXIF walk moves the file position; row fetch does not rely on it,
  // but the host's view of the file is put back as it was.
  HostFile* file = st.fileHandle != nullptr ? st.fileHandle->file : nullptr;
  uint32_t position = 0xFFFFFFFFu;
  const bool told = IoTell(file, &position);
  inst->save.nextObjectId =
      PutExifMetadata(inst, st.fileHandle, st.tiffBase, st.currentIfd, st.fileSize, inst->save.nextObjectId,
                      inst->save.nextObjectId, st.header.byteOrder == kByteOrderBig);
  if (told) (void)IoSeek(file, kSeekFromStart, position);
}

namespace {

void ReadPerOpenOptions(FilterInstance* inst) {
  InstanceState& st = inst->state;
  if (inst->save.optionsRead == 0 && st.hostHandles[3] != 0) {
    uint32_t noImage = 0;
    GetOpenOption(st.hostHandles[3], kOptionNoImageData, &noImage, sizeof noImage);
    st.noImageData = (noImage & 1) ? 1 : 0;
    uint16_t passThrough = 0;
    GetOpenOption(st.hostHandles[3], kOptionPassThrough, &passThrough, sizeof passThrough);
    st.passThroughOption = passThrough;
  }
  inst->save.optionsRead = 1;
}

[[noreturn]] void FailFirstSection(FilterInstance* inst, TiffStatus status, bool visited) {
  if (!visited) BailOut(inst, kBailBadData);
  switch (status) {
    case TiffStatus::BadPhotometric: BailOut(inst, kBailNoImage);
    case TiffStatus::BadBitsPerSample:
    case TiffStatus::BadTiles: BailOut(inst, kBailUnsupported);
    default: BailOut(inst, kBailBadData);
  }
}

// Loads the first decodable directory from sectionIfd on. An unreadable
// directory is skipped along its next-IFD offset unless that leads back onto
// the chain already walked (a loop: the document ends there). Returns false
// when the document ended here (HostCbBreak 2 already sent).
bool LoadSectionDirectory(FilterInstance* inst) {
  SaveArea& save = inst->save;
  InstanceState& st = inst->state;
  const uint32_t budget = IfdVisitBudget(st.fileSize);
  for (;;) {
    TiffStatus status = TiffStatus::ReadFailed;
    const bool visit = st.ifdVisits < budget;
    if (visit) {
      ++st.ifdVisits;
      NoteIfdVisited(inst, st.currentIfd);
      status = ReadImageDirectory(inst, st.currentIfd, st.header.byteOrder, &st.image);
      if (status == TiffStatus::Ok) return true;
      PutDirectoryProperties(inst);
    } else {
      save.nextIfd = 0;  // the chain is longer than the file can hold
    }
    ReleaseImageDesc(inst);
    if (save.nextIfd != 0 && !IfdMetBefore(inst, save.nextIfd)) {
      save.sectionIfd = save.nextIfd;
      st.currentIfd = save.nextIfd;
      continue;
    }
    save.nextIfd = 0;
    if (st.sectionStarted != 0) {
      (void)CbBreak(inst, kBreakEndOfLastSection);
      return false;
    }
    FailFirstSection(inst, status, visit);
  }
}

int32_t StartTiffSection(FilterInstance* inst) {
  SaveArea& save = inst->save;
  InstanceState& st = inst->state;
  TiffImageDesc& desc = st.image;

  save.currentRow = 0;
  std::memset(save.reserved16, 0, sizeof save.reserved16);
  save.maskMode = 0;
  save.batchRows = 0;
  save.batchNext = 0;

  if (st.currentIfd != 0) ReleaseImageDesc(inst);
  st.currentIfd = save.sectionIfd;
  if (!LoadSectionDirectory(inst)) return kStatusOk;
  st.sectionStarted = 1;
  // Pass-through is decided per image from the option's value.
  st.passThroughJpeg = st.passThroughOption != 0 ? 1 : 0;

  const uint16_t compression = SlotShort(desc, kSlotCompression);
  const bool interchange = compression == 6 && desc.slots[kSlotJpegInterchangeFormat].present != 0;
  if (compression == 5) {
    uint32_t refuse = 0;
    if (GetGlobalOption32(kOptionRefuseLzw, &refuse) && refuse != 0) return kStatusRefusedByOption;
  }
  if (interchange) {
    // A complete JPEG stream: its own section start describes the section.
    if (SetupInterchangeJpeg(inst) != 0) BailOut(inst, kBailBadData);
    return kStatusOk;
  }

  NormaliseExtraSamples(&desc);
  if (compression != 6 && compression != 7) CheckDeliverableLayout(inst);
  if (compression == 7) {
    if (SetupJpegStrips(inst) != 0) BailOut(inst, kBailBadData);
  } else {
    const RasterStatus prepared = PrepareDecodeBuffers(inst, st.fileSize, &desc);
    if (prepared != RasterStatus::Ok) BailOut(inst, DecodeSetUpBailCode(prepared));
  }

  const ImageLayout layout = ComputeLayout(desc);
  BitmapHeader header{};
  BeginBitmapHeader(inst, layout, &header);
  PutImageSizeProperties(inst, &save.nextObjectId, header.width, header.height,
                         uint32_t{SlotShort(desc, kSlotBitsPerSample)} * layout.colourSamples);
  SetBitmapKind(desc, &header);
  if (compression == 6) {
    uint32_t rowsPerBand = header.rowsPerBand;
    if (SetupOldStyleJpeg(inst, &rowsPerBand) != 0) BailOut(inst, kBailBadData);
    header.rowsPerBand = rowsPerBand;
  }
  FinishBitmapHeader(inst, &header);
  (void)CbSectionKind(inst);
  (void)CbBitmapHeader(inst, &header);
  HandOverCompressedStrips(inst);

  PutDirectoryProperties(inst);
  if (desc.slots[kSlotColorMap].present != 0 && SlotShort(desc, kSlotPhotometric) == 3) PutPalette(inst);
  return kStatusOk;
}

int32_t StreamSection(FilterInstance* inst, HostFileHandle* handle) {
  (void)CbSectionFlags(inst, kSectionFlags);
  inst->state.fileHandle = handle;
  ReadPerOpenOptions(inst);
  if (inst->state.formatId == kFormatJfif) {
    inst->state.passThroughJpeg = inst->state.passThroughOption != 0 ? 1 : 0;
    return StartJpegSection(inst);
  }
  return StartTiffSection(inst);
}

}  // namespace
}  // namespace rasterin

using namespace rasterin;

extern "C" int32_t VwStreamSection(HostFileHandle* handle, void* instance) {
  auto* inst = static_cast<FilterInstance*>(instance);
  if (inst == nullptr) return kStatusNotThisFormat;
  RASTERIN_BAILOUT_GUARD(inst, BailOutStatus(inst));
  const int32_t status = StreamSection(inst, handle);
  DisarmBailOut(inst);
  return status;
}
