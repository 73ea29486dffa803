// Section end (see section_end.h).
#include "interface/section_end.h"

#include <cstdio>

#include "host/host_callbacks.h"
#include "metadata/property_output.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"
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

namespace {

// With kExtDamageWarnings: the "Warning" text property for a section whose
// entropy data ran out or was damaged, naming the first affected row
// (1-based) and the page's rows.
void PutDamageWarning(FilterInstance* inst) {
  const InstanceState& st = inst->state;
  const JpegInstanceState& j = st.jpeg;
  if ((st.extensions & kExtDamageWarnings) == 0 || j.damageKind == 0) return;
  const bool jfif = st.formatId == kFormatJfif;
  if (j.damageIfd != (jfif ? 0 : st.currentIfd)) return;
  uint32_t rows = 0;
  if (jfif) {
    rows = j.currentDecoder != nullptr ? j.currentDecoder->height : 0;
  } else {
    rows = SlotLong(st.image, kSlotImageLength);
  }
  const uint32_t row = rows != 0 && j.damageRow > rows ? rows : j.damageRow;
  char text[96];
  const int n = std::snprintf(text, sizeof text, "JPEG data %s at row %u of %u",
                              j.damageKind == kJpegDamageEndsEarly ? "ends early" : "damaged", row, rows);
  if (n <= 0) return;
  const uint32_t length = static_cast<uint32_t>(n) < sizeof text ? static_cast<uint32_t>(n) : sizeof text - 1;
  (void)PutTextProperty(inst, "Warning", kCharSetDefaultCode, reinterpret_cast<const uint8_t*>(text), length);
}

}  // namespace

int32_t EndJpegSection(FilterInstance* inst) {
  PutDamageWarning(inst);
  if (inst->state.formatId == kFormatJfif) return CbBreak(inst, kBreakEndOfLastSection);
  return EndSection(inst);
}

}  // namespace rasterin
