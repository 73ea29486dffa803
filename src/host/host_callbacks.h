// The filter's typed view of the host output callbacks. Nothing else in the
// filter calls through SoRoutineTable. Each call passes user1, user2 last.
#pragma once

#include <cstdint>

#include "core/bail_out_code.h"
#include "core/filter_instance.h"
#include "rasterin/callbacks.h"

namespace rasterin {

int32_t CbPutChar(FilterInstance* inst, uint32_t code);
int32_t CbPutSpecialChar(FilterInstance* inst, uint32_t code);
int32_t CbBreak(FilterInstance* inst, uint32_t code);  // low 16 bits of the host's answer
int32_t CbSectionKind(FilterInstance* inst);            // (4, 0, 0)
// Ends the current section with `code`. Never returns: when the host's
// routine returns anyway, control goes back to the entry point's return point.
// The only call of the host's bail-out routine in the filter.
[[noreturn]] void BailOut(FilterInstance* inst, BailOutCode code);
int32_t CbBitmapHeader(FilterInstance* inst, const BitmapHeader* header);
int32_t CbPaletteBegin(FilterInstance* inst);
int32_t CbPaletteEntry(FilterInstance* inst, int32_t red, int32_t green, int32_t blue);
int32_t CbPaletteEnd(FilterInstance* inst);
int32_t CbScanline(FilterInstance* inst, const void* row);
int32_t CbScanlineWithMask(FilterInstance* inst, const void* row, const void* mask, uint32_t maskMode);
int32_t CbTaggedBegin(FilterInstance* inst, uint32_t kind, uint32_t id, const void* record);
int32_t CbTaggedEnd(FilterInstance* inst, uint32_t kind, uint32_t id);
int32_t CbValueFormat(FilterInstance* inst, uint32_t formatId);  // (2, 0, id)
int32_t CbPutValue(FilterInstance* inst, uint32_t valueKind, const void* value);
int32_t CbCharSet(FilterInstance* inst, uint32_t charSet);
int32_t CbAllocDataRef(FilterInstance* inst, uint32_t* idOut);
int32_t CbAttribute(FilterInstance* inst, uint32_t selector, uint32_t value);  // (0x80, sel, 1, v)
int32_t CbEmbedDataRef(FilterInstance* inst, uint32_t id);
int32_t CbCompressedImageInfo(FilterInstance* inst, const CompressedImageInfo* info);
int32_t CbCompressedStrip(FilterInstance* inst, const CompressedStripInfo* strip);
int32_t CbSectionFlags(FilterInstance* inst, uint32_t flags);
int32_t CbDataRefBegin(FilterInstance* inst, uint32_t fileOffset, uint32_t length);  // (8, off, len)
int32_t CbDataRefEnd(FilterInstance* inst);

// Arms the bail-out return point of an entry point. Use as
//   RASTERIN_BAILOUT_GUARD(inst, status_on_bailout);
// in the entry point's own frame (setjmp must stay live while armed).
#define RASTERIN_BAILOUT_GUARD(inst, ret)                       \
  do {                                                          \
    (inst)->state.bailOutArmed = 1;                             \
    if (setjmp((inst)->state.bailOutReturn) != 0) {             \
      (inst)->state.bailOutArmed = 0;                           \
      return (ret);                                             \
    }                                                           \
  } while (0)

inline void DisarmBailOut(FilterInstance* inst) { inst->state.bailOutArmed = 0; }

}  // namespace rasterin
