// Callback trampolines of the reference host.
//
// Each trampoline has the C signature the filter calls (its own arguments,
// then user1, user2), copies what the arguments point at while the call
// lasts (the filter's records are only valid during the call), and hands one
// CallbackEvent to the sink named by user1.
//
// HostCbBailOut never returns to the filter: after the sink has seen the
// event (and the event is destroyed) the trampoline longjmps to the
// innermost BailOutGuard. Nothing with a destructor may be live in the
// trampoline's frame at that point.
//
// No exception leaves a trampoline: the filter's frames are built without
// unwind support. Building the event and the sink's work run under one
// catch (Guarded); a failure is noted in the sink (hostFailure) and the
// callback answers as a host asking to stop would.
#include "refhost/callback_table.h"

#include <cstring>
#include <new>

#include "rasterin/records.h"

namespace refhost {
namespace {

uint64_t g_misdirected = 0;
uint64_t g_unguardedBailOuts = 0;
thread_local BailOutGuard* g_innermostGuard = nullptr;

CallbackSink* SinkOf(uint64_t user1, uint64_t user2) {
  if (user2 != kCallbackUser2 || user1 == 0) {
    ++g_misdirected;
    return nullptr;
  }
  return reinterpret_cast<CallbackSink*>(static_cast<uintptr_t>(user1));
}

void CopyBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  const auto* b = static_cast<const uint8_t*>(p);
  out.assign(b, b + n);
}

// The row of a scanline event: named when the sink takes views, else copied.
void SetRow(CallbackEvent& event, const CallbackSink* sink, const void* row) {
  if (sink->rowsAsViews && row != nullptr && sink->rowBytes != 0) {
    event.rowView = static_cast<const uint8_t*>(row);
    event.rowViewBytes = sink->rowBytes;
    return;
  }
  CopyBytes(event.data, row, sink->rowBytes);
}

// Runs `work` (which builds the event and hands it to the sink) so that no
// exception gets past this frame.
template <typename Work>
int32_t Guarded(CallbackSink* sink, uint32_t id, Work work) noexcept {
  try {
    return work();
  } catch (...) {
    NoteHostFailure(sink, CurrentFailure());
  }
  return id == kCbBreak ? 1 : 0;
}

int32_t Deliver(uint64_t user1, uint64_t user2, uint32_t id, std::initializer_list<uint64_t> args,
                const void* record = nullptr, size_t recordBytes = 0) noexcept {
  CallbackSink* sink = SinkOf(user1, user2);
  if (sink == nullptr) return 0;
  return Guarded(sink, id, [&] {
    CallbackEvent event;
    event.id = id;
    event.args.assign(args.begin(), args.end());
    CopyBytes(event.data, record, recordBytes);
    return sink->OnEvent(event);
  });
}

uint64_t Signed(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// ---- trampolines --------------------------------------------------------------

int32_t PutChar(uint32_t code, uint64_t u1, uint64_t u2) { return Deliver(u1, u2, kCbPutChar, {code}); }
int32_t PutSpecialChar(uint32_t code, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbPutSpecialChar, {code});
}
int32_t Break(uint32_t code, uint32_t zero, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbBreak, {code, zero});
}
int32_t SectionKind(uint32_t a, uint32_t b, uint32_t c, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbSectionKind, {a, b, c});
}

int32_t BailOut(uint32_t code, uint64_t u1, uint64_t u2) {
  Deliver(u1, u2, kCbBailOut, {code});  // the event is gone when this returns
  BailOutGuard* guard = g_innermostGuard;
  if (guard == nullptr) {
    ++g_unguardedBailOuts;
    return 0;
  }
  guard->code = code;
  std::longjmp(guard->env, 1);
}

int32_t BitmapHeaderCb(const void* header, uint64_t u1, uint64_t u2) noexcept {
  CallbackSink* sink = SinkOf(u1, u2);
  if (sink == nullptr) return 0;
  if (header != nullptr) {
    BitmapHeader h;
    std::memcpy(&h, header, sizeof h);
    const uint64_t bits = static_cast<uint64_t>(h.width) * h.bitsPerPixel;
    sink->rowBytes = static_cast<uint32_t>((bits + 7) / 8);
    sink->maskBytes = h.maskDescriptor != 0 ? h.width : 0;
  }
  return Guarded(sink, kCbBitmapHeader, [&] {
    CallbackEvent event;
    event.id = kCbBitmapHeader;
    CopyBytes(event.data, header, sizeof(BitmapHeader));
    return sink->OnEvent(event);
  });
}

int32_t PaletteBegin(uint64_t u1, uint64_t u2) { return Deliver(u1, u2, kCbPaletteBegin, {}); }
int32_t PaletteEntry(int32_t r, int32_t g, int32_t b, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbPaletteEntry, {Signed(r), Signed(g), Signed(b)});
}
int32_t PaletteEnd(uint64_t u1, uint64_t u2) { return Deliver(u1, u2, kCbPaletteEnd, {}); }

int32_t Scanline(const void* row, uint64_t u1, uint64_t u2) noexcept {
  CallbackSink* sink = SinkOf(u1, u2);
  if (sink == nullptr) return 0;
  return Guarded(sink, kCbScanline, [&] {
    CallbackEvent event;
    event.id = kCbScanline;
    SetRow(event, sink, row);
    return sink->OnEvent(event);
  });
}

int32_t ScanlineWithMask(const void* row, const void* mask, uint32_t maskMode, uint64_t u1, uint64_t u2) noexcept {
  CallbackSink* sink = SinkOf(u1, u2);
  if (sink == nullptr) return 0;
  return Guarded(sink, kCbScanlineWithMask, [&] {
    CallbackEvent event;
    event.id = kCbScanlineWithMask;
    event.args.push_back(maskMode);
    SetRow(event, sink, row);
    CopyBytes(event.data2, mask, sink->maskBytes);
    return sink->OnEvent(event);
  });
}

// Property records: a custom property's record is one u32 equal to the
// block id; the predefined image-size ones are {code 235-237, value}.
size_t PropertyRecordBytes(uint32_t id, const void* record) {
  if (record == nullptr) return 0;
  uint32_t first;
  std::memcpy(&first, record, sizeof first);
  if (first != id && first >= kPropertyImageWidth && first <= kPropertyBitsPerPixel) return 8;
  return 4;
}

int32_t TaggedBegin(uint32_t kind, uint32_t id, const void* record, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbTaggedBegin, {kind, id}, record, PropertyRecordBytes(id, record));
}
int32_t TaggedEnd(uint32_t kind, uint32_t id, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbTaggedEnd, {kind, id});
}
int32_t ValueFormat(uint32_t two, uint32_t zero, uint32_t formatId, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbValueFormat, {two, zero, formatId});
}

size_t ValueBytes(uint32_t kind) {
  switch (kind) {
    case kValueSigned32:
    case kValueUnsigned32:
    case kValueFloat32: return 4;
    case kValueDoubleLe:
    case kValueDoubleBe: return 8;
    default: return 0;  // unknown kind: its size is unknown, copy nothing
  }
}

int32_t PutValue(uint32_t kind, uint32_t zero, const void* value, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbPutValue, {kind, zero}, value, ValueBytes(kind));
}
int32_t CharSet(uint32_t charSet, uint64_t u1, uint64_t u2) { return Deliver(u1, u2, kCbCharSet, {charSet}); }

int32_t AllocDataRef(uint32_t* idOut, uint64_t u1, uint64_t u2) noexcept {
  CallbackSink* sink = SinkOf(u1, u2);
  if (sink == nullptr) return 0;
  const uint32_t id = sink->nextDataRefId++;
  if (idOut != nullptr) *idOut = id;
  return Guarded(sink, kCbAllocDataRef, [&] {
    CallbackEvent event;
    event.id = kCbAllocDataRef;
    event.args.push_back(id);
    return sink->OnEvent(event);
  });
}

int32_t Attribute(uint32_t a, uint32_t selector, uint32_t one, uint32_t value, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbAttribute, {a, selector, one, value});
}
int32_t EmbedDataRef(uint32_t id, uint32_t zero, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbEmbedDataRef, {id, zero});
}
int32_t CompressedImageInfoCb(const void* info, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbCompressedImageInfo, {}, info, sizeof(CompressedImageInfo));
}
int32_t CompressedStripCb(const void* strip, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbCompressedStrip, {}, strip, sizeof(CompressedStripInfo));
}
int32_t SectionFlags(uint32_t flags, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbSectionFlags, {flags});
}
int32_t DataRefBegin(uint32_t type, uint32_t fileOffset, uint32_t length, uint64_t u1, uint64_t u2) {
  return Deliver(u1, u2, kCbDataRefBegin, {type, fileOffset, length});
}
int32_t DataRefEnd(uint64_t u1, uint64_t u2) { return Deliver(u1, u2, kCbDataRefEnd, {}); }

// The trampolines, checked against the typedefs the filter calls through.
struct Trampoline {
  uint32_t id;
  void* routine;
};

template <typename Fn>
void* As(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

const Trampoline kTrampolines[] = {
    {kCbPutChar, As<HostCbPutCharFn>(&PutChar)},
    {kCbPutSpecialChar, As<HostCbPutSpecialCharFn>(&PutSpecialChar)},
    {kCbBreak, As<HostCbBreakFn>(&Break)},
    {kCbSectionKind, As<HostCbSectionKindFn>(&SectionKind)},
    {kCbBailOut, As<HostCbBailOutFn>(&BailOut)},
    {kCbBitmapHeader, As<HostCbBitmapHeaderFn>(&BitmapHeaderCb)},
    {kCbPaletteBegin, As<HostCbPaletteBeginFn>(&PaletteBegin)},
    {kCbPaletteEntry, As<HostCbPaletteEntryFn>(&PaletteEntry)},
    {kCbPaletteEnd, As<HostCbPaletteEndFn>(&PaletteEnd)},
    {kCbScanline, As<HostCbScanlineFn>(&Scanline)},
    {kCbTaggedBegin, As<HostCbTaggedBeginFn>(&TaggedBegin)},
    {kCbTaggedEnd, As<HostCbTaggedEndFn>(&TaggedEnd)},
    {kCbValueFormat, As<HostCbValueFormatFn>(&ValueFormat)},
    {kCbPutValue, As<HostCbPutValueFn>(&PutValue)},
    {kCbCharSet, As<HostCbCharSetFn>(&CharSet)},
    {kCbAllocDataRef, As<HostCbAllocDataRefFn>(&AllocDataRef)},
    {kCbAttribute, As<HostCbAttributeFn>(&Attribute)},
    {kCbScanlineWithMask, As<HostCbScanlineWithMaskFn>(&ScanlineWithMask)},
    {kCbEmbedDataRef, As<HostCbEmbedDataRefFn>(&EmbedDataRef)},
    {kCbCompressedImageInfo, As<HostCbCompressedImageInfoFn>(&CompressedImageInfoCb)},
    {kCbCompressedStrip, As<HostCbCompressedStripFn>(&CompressedStripCb)},
    {kCbSectionFlags, As<HostCbSectionFlagsFn>(&SectionFlags)},
    {kCbDataRefBegin, As<HostCbDataRefBeginFn>(&DataRefBegin)},
    {kCbDataRefEnd, As<HostCbDataRefEndFn>(&DataRefEnd)},
};

}  // namespace

const char* CurrentFailure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (...) {
    return "a host callback failed";
  }
}

void NoteHostFailure(CallbackSink* sink, const char* what) noexcept {
  if (sink->hostFailure == nullptr) sink->hostFailure = what;
  ++sink->hostFailures;
}

int32_t CallbackRecorder::OnEvent(const CallbackEvent& event) {
  events.push_back(event);
  if (event.id == kCbBreak && !event.args.empty() && event.args[0] == kBreakRow) {
    ++rowsSeen;
    if (breakAfterRows != 0 && rowsSeen % breakAfterRows == 0) return 1;
  }
  return 0;
}

std::vector<uint32_t> CallbackRecorder::Ids() const {
  std::vector<uint32_t> ids;
  ids.reserve(events.size());
  for (const CallbackEvent& e : events) ids.push_back(e.id);
  return ids;
}

void InstallCallbacks(void* instance, CallbackSink* sink, SetSoRtnFn setSoRtn, SetUserFn setUser) {
  for (const Trampoline& t : kTrampolines) setSoRtn(static_cast<uint16_t>(t.id), t.routine, instance);
  setUser(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sink)), kCallbackUser2, instance);
}

const std::vector<uint32_t>& CallbackIdsWithTrampoline() {
  static const std::vector<uint32_t> ids = [] {
    std::vector<uint32_t> v;
    for (const Trampoline& t : kTrampolines) v.push_back(t.id);
    return v;
  }();
  return ids;
}

void* CallbackTrampoline(uint32_t id) {
  for (const Trampoline& t : kTrampolines)
    if (t.id == id) return t.routine;
  return nullptr;
}

uint64_t MisdirectedCallbacks() { return g_misdirected; }
uint64_t UnguardedBailOuts() { return g_unguardedBailOuts; }

void PushBailOutGuard(BailOutGuard* guard) {
  guard->outer = g_innermostGuard;
  guard->code = 0;
  g_innermostGuard = guard;
}

void PopBailOutGuard(BailOutGuard* guard) {
  // Guards unwind in order; a longjmp past inner guards drops them too.
  if (g_innermostGuard == guard) g_innermostGuard = guard->outer;
}

bool BailOutGuardActive() { return g_innermostGuard != nullptr; }

}  // namespace refhost
