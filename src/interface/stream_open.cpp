// Stream open and format detection.
//
// TIFF files allocate nothing here: the first directory is read by the first
// section start. JFIF files get their first JpegDecoder and have their
// headers read, so header errors surface at open time; a failed JFIF open
// releases what it obtained before returning.
#include "interface/stream_open.h"

#include <cstring>

#include "core/byte_view.h"
#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_options.h"
#include "interface/entry_points.h"
#include "interface/stream_close.h"
#include "jpeg/jpeg_entry.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "tiff/header.h"

namespace rasterin {
namespace {

constexpr char kTiffName[] = "TIFF";
constexpr char kJfifName[] = "JPEG File Interchange Format";

bool IsByteOrderMark(uint16_t mark) { return mark == kByteOrderLittle || mark == kByteOrderBig; }

void CopyFormatName(OpenInfo* info, const char* name, uint32_t bytes) {
  if (info == nullptr) return;
  static_assert(sizeof info->formatName >= sizeof kJfifName);
  std::memcpy(info->formatName, name, bytes);
}

// Size of the input, measured through the end of the file; 0 when the seek
// to the end fails, kFileSizeTellFailed when the position cannot be told.
uint32_t MeasureFile(HostFile* file) {
  uint32_t size = 0;
  if (IoSeek(file, kSeekFromEnd, 0)) {
    uint32_t position = 0;
    size = IoTell(file, &position) ? position : kFileSizeTellFailed;
  }
  (void)IoSeek(file, kSeekFromStart, 0);
  return size;
}

int32_t OpenTiff(FilterInstance* inst, uint16_t formatId, OpenInfo* info) {
  InstanceState& st = inst->state;
  CopyFormatName(info, kTiffName, sizeof kTiffName);
  st.tiffBase = 0;
  if (ReadTiffHeader(TiffSourceOf(inst), &st.header) != TiffStatus::Ok) return kStatusNotThisFormat;
  if (!IsByteOrderMark(st.header.byteOrder)) {
    // Only the wrapper format may carry its TIFF data further in.
    if (formatId != kFormatWrappedTiff) return kStatusNotThisFormat;
    HostFile* file = st.fileHandle != nullptr ? st.fileHandle->file : nullptr;
    uint8_t raw[4] = {};
    uint32_t count = 0;
    if (!IoSeek(file, kSeekFromStart, kWrapperBaseOffset)) return kStatusNotThisFormat;
    if (!IoRead(file, raw, sizeof raw, &count) || count < sizeof raw) return kStatusNotThisFormat;
    if (!ReadU32(ByteView{raw, sizeof raw}, 0, kByteOrderLittle, &st.tiffBase)) return kStatusNotThisFormat;
    if (ReadTiffHeader(TiffSourceOf(inst), &st.header) != TiffStatus::Ok) return kStatusNotThisFormat;
    if (!IsByteOrderMark(st.header.byteOrder)) return kStatusNotThisFormat;
  }
  inst->save.sectionIfd = st.header.firstIfd;
  inst->save.nextIfd = 0;
  inst->save.currentRow = 0;
  st.currentIfd = 0;
  return kStatusOk;
}

int32_t OpenJfif(FilterInstance* inst, OpenInfo* info) {
  uint32_t refuse = 0;
  if (GetGlobalOption32(kOptionRefuseJfif, &refuse) && refuse != 0) return kStatusRefusedByOption;
  CopyFormatName(info, kJfifName, sizeof kJfifName);
  const JpegStatus status = OpenJpegStream(inst);
  if (status != JpegStatus::Ok) {
    // The host does not close after a failed open.
    ReleaseOpenFile(inst);
    // The open status is the decoder's number: 9, 13 or 14.
    return static_cast<int32_t>(status);
  }
  return kStatusOk;
}

int32_t StreamOpen(FilterInstance* inst, HostFileHandle* handle, uint16_t formatId, OpenInfo* info) {
  InstanceState& st = inst->state;
  SaveArea& save = inst->save;
  st.formatId = formatId;
  save.nextObjectId = kFirstObjectId;
  save.savedDecoderIndex = -1;
  st.jpeg.currentDecoderIndex = -1;
  st.fileHandle = handle;
  save.optionsRead = 0;
  st.fileSize = MeasureFile(handle != nullptr ? handle->file : nullptr);

  if (info != nullptr) {
    if (info->hostHandles != nullptr) std::memcpy(st.hostHandles, info->hostHandles, sizeof st.hostHandles);
    if (info->flags & kOpenFlagXmpToService) {
      st.xmpToProperties = 1;
    } else if (info->flags & kOpenFlagXmpAsDataRef) {
      st.xmpAsDataRef = 1;
    }
    info->flags = kOpenInfoWord0;
    info->word1 = kOpenInfoWord1;
  }

  uint32_t full = 0;
  st.fullMetadata = (GetGlobalOption32(kOptionFullMetadata, &full) && full != 0) ? 1 : 0;
  uint32_t extensions = 0;
  st.extensions = GetGlobalOption32(kOptionExtensions, &extensions) ? extensions : 0;

  if (formatId == kFormatJfif) return OpenJfif(inst, info);
  return OpenTiff(inst, formatId, info);
}

}  // namespace
}  // namespace rasterin

using namespace rasterin;

extern "C" int32_t VwStreamOpen(HostFileHandle* handle, uint16_t formatId, uint64_t, OpenInfo* openInfo,
                                void* instance) {
  auto* inst = static_cast<FilterInstance*>(instance);
  if (inst == nullptr) return kStatusNotThisFormat;
  // A host that opens again without closing would otherwise leak the blocks
  // of the previous file; on a fresh or closed instance this finds nothing.
  ReleaseOpenFile(inst);
  // The whole position record and the state part start from zero; the
  // callback table, user values and own handle survive.
  std::memset(&inst->save, 0, sizeof inst->save);
  std::memset(&inst->state, 0, sizeof inst->state);
  inst->state.bailOutAsStatus = 1;
  int32_t status = RunGuarded(inst, [=] { return StreamOpen(inst, handle, formatId, openInfo); });
  inst->state.bailOutAsStatus = 0;
  if (inst->state.bailedOutAsStatus != 0) {
    // Only refused blocks end an open early (the JPEG set-up's buffers and
    // tables); the host does not close after a failed open, so everything
    // obtained is given back here.
    inst->state.bailedOutAsStatus = 0;
    ReleaseOpenFile(inst);
    status = kStatusNoMemory;
  }
  return status;
}
