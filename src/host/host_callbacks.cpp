// Typed callback calls. A slot holding SODummy (or null) is not called: the
// dummy takes no arguments and returns nothing, so its "result" would be
// whatever the return register held.
#include "host/host_callbacks.h"

#include <csetjmp>

#include "rasterin/filter.h"

namespace rasterin {
namespace {

// The wrappers below fetch their host routine through this lookup, so a null result is the one
// sign that there is nothing to call. The stored pointer is untyped and is cast to Fn unchecked:
// Fn has to match the signature the host uses for this id, or the arguments are passed wrongly.
template <typename Fn>
Fn Slot(FilterInstance* inst, uint32_t id) {
  const int slot = CallbackSlot(id);
  // A negative index means the id has no slot, and has to be caught before it is used to index the
  // callbacks array.
  if (slot < 0) return nullptr;
  void* routine = inst->callbacks[slot];
  if (routine == nullptr || routine == reinterpret_cast<void*>(&SODummy)) return nullptr;
  return reinterpret_cast<Fn>(routine);
}

}  // namespace

// Expects a variable named inst in scope and returns from the enclosing function. A missing
// routine gives 0, which callers can't tell from a routine that returned 0. The arguments are
// evaluated only when there is a routine to call.
#define RASTERIN_CALL(Type, id, ...)                   \
  do {                                                 \
    auto fn = Slot<Type>(inst, id);                    \
    if (fn == nullptr) return 0;                       \
    return fn(__VA_ARGS__, inst->user1, inst->user2);  \
  } while (0)

// Separate from RASTERIN_CALL because an empty argument list there would leave a stray comma
// before inst->user1.
#define RASTERIN_CALL0(Type, id)                       \
  do {                                                 \
    auto fn = Slot<Type>(inst, id);                    \
    if (fn == nullptr) return 0;                       \
    return fn(inst->user1, inst->user2);               \
  } while (0)

int32_t CbPutChar(FilterInstance* inst, uint32_t code) { RASTERIN_CALL(HostCbPutCharFn, kCbPutChar, code); }
int32_t CbPutSpecialChar(FilterInstance* inst, uint32_t code) {
  RASTERIN_CALL(HostCbPutSpecialCharFn, kCbPutSpecialChar, code);
}
// Only the low 16 bits of the host's result count, and they are sign-extended: 0x0001FFFF comes
// back as -1, 0x00010000 as 0.
int32_t CbBreak(FilterInstance* inst, uint32_t code) {
  auto fn = Slot<HostCbBreakFn>(inst, kCbBreak);
  if (fn == nullptr) return 0;
  return static_cast<int16_t>(fn(code, 0, inst->user1, inst->user2) & 0xFFFF);
}
int32_t CbSectionKind(FilterInstance* inst) { RASTERIN_CALL(HostCbSectionKindFn, kCbSectionKind, 4, 0, 0); }

// Never returns to its caller. Leaving by longjmp runs no destructors, so frames between the guard
// and this call must not hold objects that rely on them.
void BailOut(FilterInstance* inst, BailOutCode code) {
  auto fn = Slot<HostCbBailOutFn>(inst, kCbBailOut);
  // The host's routine normally jumps away for good, past the entry point
  // that armed the guard: the guard is disarmed first, so the flag never
  // names a return point whose frame is gone.
  const bool armed = inst->state.bailOutArmed != 0;
  inst->state.bailOutArmed = 0;
  // In this mode the host's routine is not called. The code and the flag are stored before the
  // jump, so they can be read at the return point. Without an armed guard there is nowhere to
  // jump, and the host's routine is tried instead.
  if (armed && inst->state.bailOutAsStatus != 0) {
    inst->state.bailOutCode = static_cast<uint16_t>(code);
    inst->state.bailedOutAsStatus = 1;
    std::longjmp(inst->state.bailOutReturn, 1);
  }
  if (fn != nullptr) fn(static_cast<uint32_t>(code), inst->user1, inst->user2);
  // The host's routine came back: leave through the entry point's guard.
  inst->state.bailOutCode = static_cast<uint16_t>(code);
  if (armed) std::longjmp(inst->state.bailOutReturn, 1);
  // No guard armed is a filter defect; stopping is the only safe answer.
  __builtin_trap();
}

int32_t CbBitmapHeader(FilterInstance* inst, const BitmapHeader* header) {
  RASTERIN_CALL(HostCbBitmapHeaderFn, kCbBitmapHeader, header);
}
int32_t CbPaletteBegin(FilterInstance* inst) { RASTERIN_CALL0(HostCbPaletteBeginFn, kCbPaletteBegin); }
int32_t CbPaletteEntry(FilterInstance* inst, int32_t red, int32_t green, int32_t blue) {
  RASTERIN_CALL(HostCbPaletteEntryFn, kCbPaletteEntry, red, green, blue);
}
int32_t CbPaletteEnd(FilterInstance* inst) { RASTERIN_CALL0(HostCbPaletteEndFn, kCbPaletteEnd); }
int32_t CbScanline(FilterInstance* inst, const void* row) { RASTERIN_CALL(HostCbScanlineFn, kCbScanline, row); }
int32_t CbScanlineWithMask(FilterInstance* inst, const void* row, const void* mask, uint32_t maskMode) {
  RASTERIN_CALL(HostCbScanlineWithMaskFn, kCbScanlineWithMask, row, mask, maskMode);
}
int32_t CbTaggedBegin(FilterInstance* inst, uint32_t kind, uint32_t id, const void* record) {
  RASTERIN_CALL(HostCbTaggedBeginFn, kCbTaggedBegin, kind, id, record);
}
int32_t CbTaggedEnd(FilterInstance* inst, uint32_t kind, uint32_t id) {
  RASTERIN_CALL(HostCbTaggedEndFn, kCbTaggedEnd, kind, id);
}
int32_t CbValueFormat(FilterInstance* inst, uint32_t formatId) {
  RASTERIN_CALL(HostCbValueFormatFn, kCbValueFormat, 2, 0, formatId);
}
int32_t CbPutValue(FilterInstance* inst, uint32_t valueKind, const void* value) {
  RASTERIN_CALL(HostCbPutValueFn, kCbPutValue, valueKind, 0, value);
}
int32_t CbCharSet(FilterInstance* inst, uint32_t charSet) { RASTERIN_CALL(HostCbCharSetFn, kCbCharSet, charSet); }
// Without a host routine this returns 0 and leaves *idOut untouched, so the caller should set it
// beforehand.
int32_t CbAllocDataRef(FilterInstance* inst, uint32_t* idOut) {
  RASTERIN_CALL(HostCbAllocDataRefFn, kCbAllocDataRef, idOut);
}
// The two parameters are interleaved with constants: selector 5 and value 7 reach the host as
// 0x80, 5, 1, 7, then the user values.
int32_t CbAttribute(FilterInstance* inst, uint32_t selector, uint32_t value) {
  RASTERIN_CALL(HostCbAttributeFn, kCbAttribute, 0x80, selector, 1, value);
}
int32_t CbEmbedDataRef(FilterInstance* inst, uint32_t id) {
  RASTERIN_CALL(HostCbEmbedDataRefFn, kCbEmbedDataRef, id, 0);
}
int32_t CbCompressedImageInfo(FilterInstance* inst, const CompressedImageInfo* info) {
  RASTERIN_CALL(HostCbCompressedImageInfoFn, kCbCompressedImageInfo, info);
}
int32_t CbCompressedStrip(FilterInstance* inst, const CompressedStripInfo* strip) {
  RASTERIN_CALL(HostCbCompressedStripFn, kCbCompressedStrip, strip);
}
int32_t CbSectionFlags(FilterInstance* inst, uint32_t flags) {
  RASTERIN_CALL(HostCbSectionFlagsFn, kCbSectionFlags, flags);
}
int32_t CbDataRefBegin(FilterInstance* inst, uint32_t fileOffset, uint32_t length) {
  RASTERIN_CALL(HostCbDataRefBeginFn, kCbDataRefBegin, 8, fileOffset, length);
}
// Nothing here records whether CbDataRefBegin was called, so pairing the two is up to the caller.
int32_t CbDataRefEnd(FilterInstance* inst) { RASTERIN_CALL0(HostCbDataRefEndFn, kCbDataRefEnd); }

}  // namespace rasterin
