// Position save and restore.
//
// TIFF rows are fetched by row number, so for uncompressed, LZW, PackBits,
// CCITT and Deflate images the directory (reloaded when the saved section is
// another one) and currentRow are all a restore needs; open decoder streams
// cannot seek backwards and are closed so row fetch reopens them. JPEG data
// (JFIF, compression 6 and 7) is restored by the JPEG decoder.
#include "interface/position.h"

#include "host/host_callbacks.h"
#include "interface/bitmap_header.h"
#include "interface/entry_points.h"
#include "interface/section_start.h"
#include "interface/stream_close.h"
#include "jpeg/jpeg_entry.h"
#include "raster/decode_buffers.h"
#include "rasterin/filter.h"
#include "tiff/directory_chain.h"
#include "tiff/image_directory.h"

namespace rasterin {

bool BetweenSections(const SaveArea& save) {
  // After HostCbBreak 3 the next directory has been moved into sectionIfd and
  // nextIfd still names it; currentRow and maskMode are the ended section's
  // and are reset by the section start that follows. (A directory naming
  // itself never becomes the next section: that is a loop.)
  return save.nextIfd != 0 && save.sectionIfd == save.nextIfd;
}

void CheckRestoredTiffPosition(FilterInstance* inst) {
  const SaveArea& save = inst->save;
  const InstanceState& st = inst->state;
  const TiffImageDesc& d = st.image;
  if (BetweenSections(save)) return;
  const uint32_t length = SlotLong(d, kSlotImageLength);
  if (save.currentRow > length) BailOut(inst, BailOutCode::BadData);
  switch (save.maskMode) {
    case 0: break;
    case 1:
    case 0x20: {
      // Row output writes one mask byte per pixel into the mask row.
      const uint32_t width = SlotLong(d, kSlotImageWidth);
      if (st.maskRow == 0 || st.maskRowData == nullptr || st.maskCapacity < width || d.alphaSample < 0) {
        BailOut(inst, BailOutCode::BadData);
      }
      break;
    }
    default: BailOut(inst, BailOutCode::BadData);
  }
}

namespace {

// Reads the saved section's directory again and redoes what section start
// did with it, so the rows match the header the host was given.
void ReloadSectionDirectory(FilterInstance* inst) {
  SaveArea& save = inst->save;
  InstanceState& st = inst->state;
  TiffImageDesc& desc = st.image;
  if (st.currentIfd != 0) ReleaseImageDesc(inst);
  st.currentIfd = save.sectionIfd;
  if (st.currentIfd == 0) BailOut(inst, BailOutCode::BadData);
  if (ReadImageDirectory(inst, st.currentIfd, st.header.byteOrder, &desc) != TiffStatus::Ok) {
    BailOut(inst, BailOutCode::BadData);
  }
  const uint16_t compression = SlotShort(desc, kSlotCompression);
  const bool interchange = compression == 6 && desc.slots[kSlotJpegInterchangeFormat].present != 0;
  if (!interchange) {
    NormaliseExtraSamples(&desc);
    CheckDeliverableLayout(inst);
  }
  if (compression != 6 && compression != 7) {
    const RasterStatus prepared = PrepareDecodeBuffers(inst, st.fileSize, &desc);
    if (prepared != RasterStatus::Ok) BailOut(inst, DecodeSetUpBailCode(prepared));
  }
  ReapplyImageAdjustments(inst);
}

int32_t StreamSeek(FilterInstance* inst) {
  SaveArea& save = inst->save;
  InstanceState& st = inst->state;
  TiffImageDesc& desc = st.image;
  // A restore starts a fresh walk of the directory chain.
  st.ifdVisits = 0;
  if (st.formatId != kFormatJfif) ForgetVisitedIfds(inst, save.sectionIfd);
  save.optionsRead = save.optionsRead != 0 ? 1 : 0;

  if (st.formatId == kFormatJfif) {
    st.currentIfd = save.sectionIfd;
    SeekJpeg(inst, false);
    return kStatusOk;
  }

  const bool reloaded = st.currentIfd != save.sectionIfd;
  if (reloaded) ReloadSectionDirectory(inst);

  const uint16_t compression = SlotShort(desc, kSlotCompression);
  if (compression == 6 || compression == 7) {
    if (!BetweenSections(save) && save.currentRow > SlotLong(desc, kSlotImageLength)) BailOut(inst, BailOutCode::BadData);
    SeekJpeg(inst, reloaded);
    return kStatusOk;
  }
  CheckRestoredTiffPosition(inst);
  // Decoder streams (CCITT, Deflate) only read forwards: closed here, they
  // are reopened by row fetch at the strip of the restored row.
  if (!reloaded) CloseStripStreams(&desc);
  return kStatusOk;
}

}  // namespace
}  // namespace rasterin

using namespace rasterin;

extern "C" int32_t VwStreamSeek(HostFileHandle* handle, void* instance) {
  auto* inst = static_cast<FilterInstance*>(instance);
  if (inst == nullptr) return kStatusNotThisFormat;
  inst->state.fileHandle = handle;
  return RunGuarded(inst, [inst] { return StreamSeek(inst); });
}
