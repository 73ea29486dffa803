// Callback tables of the reference host.
//
// A CallbackSink receives every callback the filter makes, as one record per
// call. The table installed in the filter holds C trampolines that find the
// sink through user1 (user2 is passed through unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"

namespace refhost {

// One callback call. `args` holds the integer arguments in order; record
// arguments are copied into `data` (BitmapHeader, CompressedImageInfo,
// CompressedStripInfo, PropertyRecord, a scanline, a PutValue value, ...).
struct CallbackEvent {
  uint32_t id = 0;
  std::vector<uint64_t> args;
  std::vector<uint8_t> data;   // first record argument, copied
  std::vector<uint8_t> data2;  // second record argument (the mask row)
};

class CallbackSink {
 public:
  virtual ~CallbackSink() = default;
  // Called for every callback; the result is what the filter receives
  // (HostCbBreak honours it; HostCbAllocDataRef ids are made by the table).
  virtual int32_t OnEvent(const CallbackEvent& event) = 0;
  // Bytes per scanline of the current section, so rows can be copied; set
  // from the BitmapHeader by the table before the section's rows arrive.
  uint32_t rowBytes = 0;
  uint32_t maskBytes = 0;
};

// Records every event in order; HostCbBreak answers per `breakAfterRows`
// (0 never stops, n stops after every n-th row).
class CallbackRecorder : public CallbackSink {
 public:
  int32_t OnEvent(const CallbackEvent& event) override;
  std::vector<CallbackEvent> events;
  uint32_t breakAfterRows = 0;
  uint64_t rowsSeen = 0;
  std::vector<uint32_t> Ids() const;  // ids of the recorded events, in order
};

// Installs the trampolines for every id the filter uses into `instance`
// through VwSetSoRtn (given as a routine pointer so this works with a
// dlopen'ed filter too), and sets user1 to the sink. HostCbBailOut longjmps to
// the innermost active GuardedCall (driver.h).
using SetSoRtnFn = void (*)(uint16_t, void*, void*);
using SetUserFn = void (*)(uint64_t, uint64_t, void*);
void InstallCallbacks(void* instance, CallbackSink* sink, SetSoRtnFn setSoRtn, SetUserFn setUser);

}  // namespace refhost
