// Section end (see section_end.h).
#include "interface/section_end.h"

#include "host/host_callbacks.h"
#include "rasterin/filter.h"
#include "tiff/directory_chain.h"

namespace rasterin {

int32_t EndSection(FilterInstance* inst) {
  SaveArea& save = inst->save;
  const bool tiff = inst->state.formatId != kFormatJfif;
  // A next directory met before on the chain would start the same images
  // again, for ever: the document ends here instead.
  if (save.nextIfd != 0 && !(tiff && IfdMetBefore(inst, save.nextIfd))) {
    save.sectionIfd = save.nextIfd;
    return CbBreak(inst, kBreakEndOfSection);
  }
  return CbBreak(inst, kBreakEndOfLastSection);
}

int32_t EndJpegSection(FilterInstance* inst) {
  if (inst->state.formatId == kFormatJfif) return CbBreak(inst, kBreakEndOfLastSection);
  return EndSection(inst);
}

}  // namespace rasterin
