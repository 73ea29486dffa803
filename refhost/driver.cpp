// The reference host's driver: the filter's calling order over one file.
//
// Every entry point that can reach HostCbBailOut runs in GuardedCall: the
// frame pushes a BailOutGuard, calls setjmp, calls the filter through a
// separate dispatch function and pops the guard. Only plain records live in
// that frame, so the longjmp back into it skips no destructor; the result
// goes to caller-owned memory so no register-held value is read after the
// jump.
#include "refhost/driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "refhost/streams.h"

namespace refhost {
namespace {

// Section, read and seek share one call shape.
using StreamFn = VwStreamReadFn;

enum class CallShape { Open, Stream, Close };

// Everything one guarded call needs; trivially destructible.
struct PendingCall {
  CallShape shape;
  void* routine;
  HostFileHandle* handle;
  uint16_t formatId;
  OpenInfo* openInfo;
  void* instance;
};

// Kept out of line: its frame is the one a bail-out abandons.
__attribute__((noinline)) int32_t Dispatch(const PendingCall* call) {
  switch (call->shape) {
    case CallShape::Open:
      return reinterpret_cast<VwStreamOpenFn>(call->routine)(call->handle, call->formatId, 0, call->openInfo,
                                                           call->instance);
    case CallShape::Stream:
      return reinterpret_cast<StreamFn>(call->routine)(call->handle, call->instance);
    case CallShape::Close:
      reinterpret_cast<VwStreamCloseFn>(call->routine)(call->handle, call->instance);
      return 0;
  }
  return -1;
}

__attribute__((noinline)) void GuardedCall(const PendingCall* call, CallResult* out) {
  BailOutGuard guard;
  PushBailOutGuard(&guard);
  if (setjmp(guard.env) == 0) {
    const int32_t status = Dispatch(call);
    out->status = status;
    out->bailedOut = false;
    out->bailCode = 0;
  } else {
    out->status = 0;
    out->bailedOut = true;
    out->bailCode = guard.code;
  }
  PopBailOutGuard(&guard);
}

template <typename Fn>
Fn Routine(const FilterApi& api, int slot) {
  return reinterpret_cast<Fn>(api.routines[slot]);
}

CallResult NotAvailable() {
  CallResult r;
  r.status = -1;
  return r;
}

// Entry points return 16-bit statuses in an int32_t: -3 may arrive as 65533.
int16_t Status16(int32_t status) { return static_cast<int16_t>(status & 0xFFFF); }

std::string Describe(const char* what, const CallResult& r) {
  if (r.bailedOut) return std::string(what) + " bailed out with code " + std::to_string(r.bailCode);
  return std::string(what) + " returned status " + std::to_string(Status16(r.status));
}

}  // namespace

FilterApi FilterApi::Loaded(void* dlHandle) {
  FilterApi api;
  if (dlHandle == nullptr) return api;
  api.getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(dlHandle, "VwGetRtns"));
  api.setSoRtn = reinterpret_cast<VwSetSoRtnFn>(dlsym(dlHandle, "VwSetSoRtn"));
  api.setUser = reinterpret_cast<VwSetUserFn>(dlsym(dlHandle, "VwSetUser"));
  api.getInfo = reinterpret_cast<VwGetInfoFn>(dlsym(dlHandle, "VwGetInfo"));
  if (api.getRtns != nullptr) api.getRtns(api.routines, kRoutineTableVersion);
  return api;
}

int32_t SessionRelay::OnEvent(const CallbackEvent& event) {
  if (event.id == kCbBreak && !event.args.empty()) {
    switch (event.args[0]) {
      case kBreakRow: ++rows; break;
      case kBreakEndOfSection: sawEndOfSection = true; break;
      case kBreakEndOfLastSection: sawEndOfDocument = true; break;
      default: break;
    }
  }
  if (target == nullptr) return 0;
  target->rowBytes = rowBytes;
  target->maskBytes = maskBytes;
  try {
    return target->OnEvent(event);
  } catch (...) {
    // The table notes the failure on the relay; the target has to know too
    // (a renderer stops at its next break).
    NoteHostFailure(target, CurrentFailure());
    throw;
  }
}

FilterSession::FilterSession(const FilterApi& api, CallbackSink* sink) : api_(api), sink_(sink) {
  relay_.target = sink;
  relay_.rowsAsViews = sink != nullptr && sink->rowsAsViews;  // the relay hands rows on within the call
}

FilterSession::~FilterSession() { Close(); }

CallResult FilterSession::Open(HostFile* file, const OpenOptions& options) {
  Close();
  auto allocProc = Routine<VwAllocProcFn>(api_, kRtAllocProc);
  auto localUp = Routine<VwLocalUpFn>(api_, kRtLocalUp);
  auto open = api_.routines[kRtStreamOpen];
  SetSoRtnFn setSoRtn = api_.setSoRtn != nullptr ? api_.setSoRtn : Routine<SetSoRtnFn>(api_, kRtSetSoRtn);
  SetUserFn setUser = api_.setUser != nullptr ? api_.setUser : Routine<SetUserFn>(api_, kRtSetUser);
  if (allocProc == nullptr || localUp == nullptr || open == nullptr || setSoRtn == nullptr ||
      setUser == nullptr || file == nullptr)
    return NotAvailable();

  instance_ = allocProc();
  if (instance_ == nullptr) return NotAvailable();
  globals_ = nullptr;
  localUp(kSessionHostValue, &globals_, instance_);
  localUp_ = true;
  relay_ = SessionRelay();
  relay_.target = sink_;
  relay_.rowsAsViews = sink_ != nullptr && sink_->rowsAsViews;
  InstallCallbacks(instance_, &relay_, setSoRtn, setUser);

  handle_ = CreateFileHandle(file);
  std::memset(&openInfo_, 0, sizeof openInfo_);
  openInfo_.flags = options.openFlags;
  std::memset(hostHandles_, 0, sizeof hostHandles_);
  hostHandles_[3] = options.perOpenOptionSet;
  openInfo_.hostHandles = options.perOpenOptionSet != 0 ? hostHandles_ : nullptr;

  const PendingCall call{CallShape::Open, open, handle_, options.formatId, &openInfo_, instance_};
  CallResult result;
  GuardedCall(&call, &result);
  // The host closes only what opened; a bail-out inside the open still
  // leaves an instance that close must release.
  opened_ = result.bailedOut || Status16(result.status) == 0;
  return result;
}

CallResult FilterSession::Section() {
  if (!opened_ || api_.routines[kRtStreamSection] == nullptr) return NotAvailable();
  relay_.ResetMarks();
  const PendingCall call{CallShape::Stream, api_.routines[kRtStreamSection], handle_, 0, nullptr, instance_};
  CallResult result;
  GuardedCall(&call, &result);
  return result;
}

CallResult FilterSession::Read() {
  if (!opened_ || api_.routines[kRtStreamRead] == nullptr) return NotAvailable();
  const PendingCall call{CallShape::Stream, api_.routines[kRtStreamRead], handle_, 0, nullptr, instance_};
  CallResult result;
  GuardedCall(&call, &result);
  return result;
}

CallResult FilterSession::Seek() {
  if (!opened_ || api_.routines[kRtStreamSeek] == nullptr) return NotAvailable();
  relay_.ResetMarks();
  const PendingCall call{CallShape::Stream, api_.routines[kRtStreamSeek], handle_, 0, nullptr, instance_};
  CallResult result;
  GuardedCall(&call, &result);
  return result;
}

FilterSession::SavedBytes FilterSession::KeyOf(const std::vector<uint8_t>& area) {
  SavedBytes key{};
  std::memcpy(key.data(), area.data(), std::min(area.size(), key.size()));
  return key;
}

std::vector<uint8_t> FilterSession::Save() const {
  std::vector<uint8_t> area(kSaveAreaBytes, 0);
  auto getData = Routine<VwGetDataFn>(api_, kRtGetData);
  if (instance_ != nullptr && getData != nullptr) getData(area.data(), instance_);
  savedLayouts_[KeyOf(area)] = RowLayout{relay_.rowBytes, relay_.maskBytes};
  return area;
}

void FilterSession::Restore(const std::vector<uint8_t>& area) {
  auto setData = Routine<VwSetDataFn>(api_, kRtSetData);
  if (instance_ == nullptr || setData == nullptr || area.size() < kSaveAreaBytes) return;
  setData(area.data(), instance_);
  // The filter sends no new header after a restore: rows continue in the
  // layout of the section the position was saved in.
  auto it = savedLayouts_.find(KeyOf(area));
  if (it != savedLayouts_.end()) {
    relay_.rowBytes = it->second.rowBytes;
    relay_.maskBytes = it->second.maskBytes;
  }
}

void FilterSession::Close() {
  if (opened_ && api_.routines[kRtStreamClose] != nullptr) {
    const PendingCall call{CallShape::Close, api_.routines[kRtStreamClose], handle_, 0, nullptr, instance_};
    CallResult ignored;
    GuardedCall(&call, &ignored);
  }
  opened_ = false;
  if (instance_ != nullptr) {
    auto localDown = Routine<VwLocalDownFn>(api_, kRtLocalDown);
    auto freeProc = Routine<VwFreeProcFn>(api_, kRtFreeProc);
    if (localUp_ && localDown != nullptr) {
      hostValueBack_ = 0;
      localDown(globals_, &hostValueBack_);
    }
    if (freeProc != nullptr) freeProc(instance_);
  }
  localUp_ = false;
  savedLayouts_.clear();
  instance_ = nullptr;
  globals_ = nullptr;
  if (handle_ != nullptr) {
    DestroyFileHandle(handle_);
    handle_ = nullptr;
  }
}

DocumentResult RunDocument(FilterSession& session, HostFile* file, const OpenOptions& options,
                           uint32_t maxSections) {
  DocumentResult doc;
  doc.open = session.Open(file, options);
  if (doc.open.bailedOut || Status16(doc.open.status) != 0) {
    doc.last = doc.open;
    doc.error = Describe("VwStreamOpen", doc.open);
    return doc;
  }
  SessionRelay& relay = session.relay();
  const uint64_t rowsBefore = relay.rows;
  for (;;) {
    if (doc.sections >= maxSections) {
      doc.error = "stopped after " + std::to_string(maxSections) + " sections";
      break;
    }
    CallResult r = session.Section();
    if (r.bailedOut || Status16(r.status) != 0) {
      doc.last = r;
      doc.error = Describe("VwStreamSection", r);
      break;
    }
    if (relay.sawEndOfDocument) {  // no further image: the document ended at section start
      doc.ok = true;
      break;
    }
    ++doc.sections;
    // Reads until the section ends. Each read must deliver a row or end the
    // section; a read that does neither would repeat for ever.
    bool failed = false;
    while (!relay.sawEndOfSection && !relay.sawEndOfDocument) {
      const uint64_t rows = relay.rows;
      r = session.Read();
      const int16_t status = Status16(r.status);
      const bool ended = relay.sawEndOfSection || relay.sawEndOfDocument;
      // -3: the last row could not be decoded and was blanked; reading goes on.
      if (r.bailedOut || (status != 0 && status != -3 && !ended)) {
        doc.last = r;
        doc.error = Describe("VwStreamRead", r);
        failed = true;
        break;
      }
      if (!ended && relay.rows == rows) {
        doc.last = r;
        doc.error = "VwStreamRead delivered no row and did not end the section";
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (relay.sawEndOfDocument) {
      doc.ok = true;
      break;
    }
  }
  doc.rows = relay.rows - rowsBefore;
  return doc;
}

}  // namespace refhost
