// Stream close and release.
//
// Ownership (see filter_instance.h): the TiffImageDesc owns its strip
// streams, decode buffers and tag value blocks; the JPEG state owns the
// decoder records, block lists and colour tables; the instance owns the mask
// row. Each owner's release step is called here in that order.
#include "interface/stream_close.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "interface/section_start.h"
#include "jpeg/jpeg_entry.h"
#include "metadata/exif.h"
#include "raster/decode_buffers.h"
#include "rasterin/filter.h"
#include "tiff/directory_chain.h"
#include "tiff/tag_values.h"

namespace rasterin {

void ReleaseImageDesc(FilterInstance* inst) {
  TiffImageDesc* desc = &inst->state.image;
  ReleaseDecodeState(desc);
  ReleaseTagValues(desc);
  // Nothing it names is owned any more; a cleared description reads as "no
  // image" (ImageLength 0, Compression 0) to anything that looks at it.
  std::memset(desc, 0, sizeof *desc);
}

void ReleaseMaskRow(FilterInstance* inst) {
  InstanceState& st = inst->state;
  MemUnlockFree(&st.maskRow);
  st.maskRowData = nullptr;
  st.maskCapacity = 0;
}

void ReleaseOpenFile(FilterInstance* inst) {
  // The description is empty for JPEG files, so it is released whatever the
  // format: an open that failed half-way leaves nothing behind either.
  ReleaseImageDesc(inst);
  inst->state.currentIfd = 0;
  ReleaseJpegResources(inst);
  ReleaseMaskRow(inst);
  ReleaseVisitedIfds(inst);
  // The byte-range stream of an XMP packet is open only while the host's
  // XMP service reads it; a bail-out taken inside the service leaves it here.
  ReleaseXmpStream(inst);
}

}  // namespace rasterin

using namespace rasterin;

namespace {

int32_t GuardedClose(FilterInstance* inst) {
  // Nothing here calls back into the host; the guard only keeps a stray
  // bail-out from jumping into a frame that is long gone.
  RASTERIN_BAILOUT_GUARD(inst, 0);
  ReleaseOpenFile(inst);
  DisarmBailOut(inst);
  return 0;
}

}  // namespace

extern "C" void VwStreamClose(HostFileHandle* handle, void* instance) {
  auto* inst = static_cast<FilterInstance*>(instance);
  if (inst == nullptr) return;
  if (handle != nullptr) inst->state.fileHandle = handle;
  (void)GuardedClose(inst);
}
