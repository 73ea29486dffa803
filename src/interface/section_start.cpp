// Section start.
//
// Every image of the main IFD chain is one bitmap section. An IFD that cannot
// be decoded has its properties emitted and is skipped along its own
// next-IFD offset; a skip that leads back onto the chain already walked ends
// the document (the walked directories are kept in a set in the instance,
// so each check costs the same however long the document), and the number
// of directories read is capped by what the file can hold (IfdVisitBudget)
// as a last stop.
#include "interface/section_start.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "host/host_options.h"
#include "interface/bitmap_header.h"
#include "interface/entry_points.h"
#include "interface/jfif_section.h"
#include "interface/stream_close.h"
#include "jpeg/jpeg_entry.h"
#include "jpeg/tiff_jpeg.h"
#include "metadata/exif.h"
#include "metadata/property_output.h"
#include "metadata/tiff_properties.h"
#include "raster/decode_buffers.h"
#include "raster/scanline_output.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "tiff/directory_chain.h"
#include "tiff/header.h"
#include "tiff/image_directory.h"

namespace rasterin {

BailOutCode DecodeSetUpBailCode(RasterStatus status) {
  return status == RasterStatus::Refused ? BailOutCode::Unsupported : BailOutCode::BadData;
}

BailOutCode JpegSetUpBailCode(JpegStatus status) {
  return status == JpegStatus::Unsupported ? BailOutCode::Unsupported : BailOutCode::BadData;
}

void PutDirectoryProperties(FilterInstance* inst) {
  InstanceState& st = inst->state;
  if (st.fullMetadata == 0) {
    PutTiffTagProperties(inst, st.fileHandle, st.tiffBase, st.currentIfd, st.header.byteOrder, st.fileSize);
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
  if (!visited) BailOut(inst, BailOutCode::BadData);
  switch (status) {
    case TiffStatus::BadPhotometric: BailOut(inst, BailOutCode::NoImage);
    case TiffStatus::BadBitsPerSample:
    case TiffStatus::BadTiles: BailOut(inst, BailOutCode::Unsupported);
    default: BailOut(inst, BailOutCode::BadData);
  }
}

// Loads the first decodable directory from sectionIfd on. An unreadable
// directory is skipped along its next-IFD offset unless that leads back onto
// the chain already walked (a loop: the document ends there). Returns false
// when the document ended here (HostCbBreak 2 already sent).
bool LoadSectionDirectory(FilterInstance* inst) {
  SaveArea& save = inst->save;
  InstanceState& st = inst->state;
  for (;;) {
    TiffStatus status = TiffStatus::ReadFailed;
    const bool visit = st.ifdVisits < IfdVisitBudget(inst);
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
    if (SetupInterchangeJpeg(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
    (void)StartJpegSection(inst);
    return kStatusOk;
  }

  NormaliseExtraSamples(&desc);
  if (compression != 6 && compression != 7) CheckDeliverableLayout(inst);
  if (compression == 7) {
    // Every refusal of a strip stream's headers ends the section with 9.
    if (SetupJpegStrips(inst) != JpegStatus::Ok) BailOut(inst, BailOutCode::BadData);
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
    const JpegStatus status = SetupOldStyleJpeg(inst, &rowsPerBand);
    if (status != JpegStatus::Ok) BailOut(inst, JpegSetUpBailCode(status));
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
  return RunGuarded(inst, [inst, handle] { return StreamSection(inst, handle); });
}
