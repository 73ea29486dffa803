// Callback tables of the reference host.
//
// A CallbackSink receives every callback the filter makes, as one record per
// call. The table installed in the filter holds C trampolines that find the
// sink through user1; user2 carries kCallbackUser2, so a call whose user
// values arrive in the wrong place is noticed (MisdirectedCallbacks) instead
// of being taken for a sink.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"

namespace refhost {

// The integer arguments of one callback, held in place: no callback has
// more than four, and a property's text arrives one character per call, so
// an allocation per call would be most of the work. Values past the
// capacity are dropped.
class EventArgs {
 public:
  static constexpr size_t kCapacity = 6;
  using value_type = uint64_t;
  using const_iterator = const uint64_t*;
  using iterator = const uint64_t*;

  EventArgs() = default;
  EventArgs(std::initializer_list<uint64_t> values) { assign(values.begin(), values.end()); }
  EventArgs(const std::vector<uint64_t>& values) { assign(values.begin(), values.end()); }
  EventArgs& operator=(const std::vector<uint64_t>& values) {
    assign(values.begin(), values.end());
    return *this;
  }
  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    for (; first != last; ++first) push_back(*first);
  }
  void push_back(uint64_t v) {
    if (size_ < kCapacity) values_[size_++] = v;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t operator[](size_t i) const { return values_[i]; }
  uint64_t back() const { return values_[size_ - 1]; }
  const uint64_t* begin() const { return values_; }
  const uint64_t* end() const { return values_ + size_; }
  friend bool operator==(const EventArgs& a, const EventArgs& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const EventArgs& a, const std::vector<uint64_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  uint64_t values_[kCapacity] = {};
  size_t size_ = 0;
};

// One callback call. `args` holds the integer arguments in order (record
// pointers are not listed; palette components are sign-extended); record
// arguments are copied into `data`:
//   26 BitmapHeader: 72 bytes          135 CompressedImageInfo: 20 bytes
//   136 CompressedStripInfo: 12 bytes  30/109 the row: sink->rowBytes bytes
//   109 the mask row in `data2`: sink->maskBytes bytes, args {maskMode}
//   49 TaggedBegin: the property record when not null: 4 bytes (a custom
//      property, record = id) or 8 bytes (code 235-237 and value)
//   62 PutValue: 4 bytes (kinds 0, 1, 2) or 8 bytes (kinds 4, 5)
//   96 AllocDataRef: args {the id the table handed out}
// A sink that sets rowsAsViews gets the row of 30/109 named by `rowView`
// (rowBytes bytes, valid only during the call) instead of copied into
// `data`; RowOf gives the row either way.
struct CallbackEvent {
  uint32_t id = 0;
  EventArgs args;
  std::vector<uint8_t> data;   // first record argument, copied
  std::vector<uint8_t> data2;  // second record argument (the mask row)
  const uint8_t* rowView = nullptr;  // the row, not copied (see above)
  uint32_t rowViewBytes = 0;
};

// The bytes of a scanline event's row. A plain pointer and size, so the
// installed header stays usable from C++17 hosts.
struct EventRow {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  const uint8_t* begin() const { return bytes; }
  const uint8_t* end() const { return bytes + size; }
};

// The row of a scanline event: the view when there is one, else `data`.
inline EventRow RowOf(const CallbackEvent& event) {
  if (event.rowView != nullptr) return {event.rowView, event.rowViewBytes};
  return {event.data.data(), event.data.size()};
}

class CallbackSink {
 public:
  virtual ~CallbackSink() = default;
  // Called for every callback; the result is what the filter receives
  // (HostCbBreak honours it; HostCbAllocDataRef ids are made by the table).
  virtual int32_t OnEvent(const CallbackEvent& event) = 0;
  // Bytes per scanline of the current section, so rows can be copied; set
  // from the BitmapHeader by the table before the section's rows arrive:
  // rowBytes = ceil(width x bitsPerPixel / 8), maskBytes = width when the
  // header announces a mask (maskDescriptor != 0), else 0.
  uint32_t rowBytes = 0;
  uint32_t maskBytes = 0;
  // True: scanline rows arrive as views (CallbackEvent::rowView), not
  // copies; for sinks that use each row within the call only.
  bool rowsAsViews = false;
  // Next id HostCbAllocDataRef hands out (ids start at 1 per sink).
  uint32_t nextDataRefId = 1;
  // Set by the table when a callback failed on the host side (an exception
  // such as std::bad_alloc, caught before it could reach the filter's
  // frames): what failed, as a static string, and how often. The callback
  // then answers as if the host had asked to stop (HostCbBreak gives 1,
  // the others 0); the host reports the failure once the entry point has
  // returned.
  const char* hostFailure = nullptr;
  uint64_t hostFailures = 0;
};

// Inside a catch block: what the exception being handled means ("out of
// memory" for std::bad_alloc), as a static string.
const char* CurrentFailure() noexcept;
// Notes a failure in `sink` (the first one's text is kept).
void NoteHostFailure(CallbackSink* sink, const char* what) noexcept;

// Records every event in order; HostCbBreak answers per `breakAfterRows`
// (0 never stops, n stops after every n-th row). Rows are counted by the
// HostCbBreak (8) that follows each row.
class CallbackRecorder : public CallbackSink {
 public:
  int32_t OnEvent(const CallbackEvent& event) override;
  std::vector<CallbackEvent> events;
  uint32_t breakAfterRows = 0;
  uint64_t rowsSeen = 0;
  std::vector<uint32_t> Ids() const;  // ids of the recorded events, in order
  void Clear() { events.clear(); rowsSeen = 0; }
};

// Installs the trampolines for every id the filter uses into `instance`
// through VwSetSoRtn (given as a routine pointer so this works with a
// dlopen'ed filter too), and sets user1 to the sink. HostCbBailOut longjmps to
// the innermost active BailOutGuard.
using SetSoRtnFn = void (*)(uint16_t, void*, void*);
using SetUserFn = void (*)(uint64_t, uint64_t, void*);
void InstallCallbacks(void* instance, CallbackSink* sink, SetSoRtnFn setSoRtn, SetUserFn setUser);

constexpr uint64_t kCallbackUser2 = 0x52454648u;  // user2 of every installed table

// Ids that have a trampoline, in increasing order.
const std::vector<uint32_t>& CallbackIdsWithTrampoline();
// The trampoline of `id`, or null.
void* CallbackTrampoline(uint32_t id);
// Calls that arrived with a user2 other than kCallbackUser2 (and were dropped).
uint64_t MisdirectedCallbacks();

// Return point of HostCbBailOut. A guard is armed by the frame that calls
// the filter: the frame pushes it, calls setjmp(guard.env), calls the filter
// and pops it. The trampoline stores the code in the innermost guard and
// longjmps there. The guard is a plain record (no destructor), and the frame
// that arms it must hold nothing with a destructor across the call.
struct BailOutGuard {
  std::jmp_buf env;
  BailOutGuard* outer;
  uint32_t code;
};
void PushBailOutGuard(BailOutGuard* guard);
void PopBailOutGuard(BailOutGuard* guard);
bool BailOutGuardActive();
// HostCbBailOut calls that found no guard (the trampoline then returns).
uint64_t UnguardedBailOuts();

}  // namespace refhost
