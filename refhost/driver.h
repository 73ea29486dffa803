// Drives one file through the filter's calling order:
// VwGetRtns, VwAllocProc, VwLocalUp, VwSetSoRtn..., VwSetUser, VwStreamOpen,
// sections and reads (with optional position save/restore), VwStreamClose,
// VwLocalDown, VwFreeProc.
//
// Entry-point calls that can bail out run under a guard: HostCbBailOut
// longjmps back to it and the call reports BailedOut with the code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "refhost/callback_table.h"
#include "rasterin/records.h"
#include "rasterin/routine_table.h"

namespace refhost {

// The filter's entry points, from the linked library or from dlopen.
struct FilterApi {
  void* routines[kRoutineTableSlots] = {};  // filled by VwGetRtns
  VwGetRtnsFn getRtns = nullptr;
  VwSetSoRtnFn setSoRtn = nullptr;
  VwSetUserFn setUser = nullptr;
  VwGetInfoFn getInfo = nullptr;
  // Symbols of a dlopen'ed library (null members when missing). The
  // library a program links is described by LinkedFilterApi()
  // (refhost/linked_filter.h), kept out of this library so refhost does not
  // depend on the filter.
  static FilterApi Loaded(void* dlHandle);
};

constexpr size_t kSaveAreaBytes = 104;  // bytes VwGetData / VwSetData copy

struct CallResult {
  int32_t status = 0;      // entry-point result (when not bailed out)
  bool bailedOut = false;
  uint32_t bailCode = 0;   // HostCbBailOut code
};

struct OpenOptions {
  uint16_t formatId = 1501;
  uint32_t openFlags = 0;        // OpenInfo flags (0x80, 0x100)
  uint64_t perOpenOptionSet = 0; // 0 = no host handle block
};

// Sits between the callback table and the caller's sink: forwards every
// event (mirroring rowBytes/maskBytes) and notes the section-end breaks so
// RunDocument knows where the document stands.
class SessionRelay : public CallbackSink {
 public:
  int32_t OnEvent(const CallbackEvent& event) override;
  CallbackSink* target = nullptr;
  bool sawEndOfSection = false;   // HostCbBreak 3
  bool sawEndOfDocument = false;  // HostCbBreak 2
  uint64_t rows = 0;              // HostCbBreak 8 calls
  void ResetMarks() { sawEndOfSection = sawEndOfDocument = false; }
};

class FilterSession {
 public:
  FilterSession(const FilterApi& api, CallbackSink* sink);
  ~FilterSession();  // closes and frees whatever is still open
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

  // Allocates the instance, VwLocalUp, installs callbacks, opens `file`
  // (the session does not own `file`). Returns the open status.
  CallResult Open(HostFile* file, const OpenOptions& options);
  CallResult Section();
  CallResult Read();
  CallResult Seek();
  // VwGetData. The session remembers the row layout (row and mask bytes of
  // the current section) with each record it hands out, as a host keeps a
  // position's section, and Restore of the same bytes brings it back.
  std::vector<uint8_t> Save() const;
  void Restore(const std::vector<uint8_t>& area); // VwSetData
  void Close();  // VwStreamClose, VwLocalDown, VwFreeProc (idempotent)

  void* instance() const { return instance_; }
  const OpenInfo& openInfo() const { return openInfo_; }
  HostFileHandle* handle() const { return handle_; }
  void* globals() const { return globals_; }
  SessionRelay& relay() { return relay_; }
  bool isOpen() const { return opened_; }
  // The host value VwLocalDown handed back (kSessionHostValue when the
  // filter keeps it), after Close.
  uint64_t hostValueReturned() const { return hostValueBack_; }
  static constexpr uint64_t kSessionHostValue = 0x686F737476616CULL;

 private:
  FilterApi api_;
  CallbackSink* sink_;
  void* instance_ = nullptr;
  void* globals_ = nullptr;
  HostFileHandle* handle_ = nullptr;
  OpenInfo openInfo_{};
  uint64_t hostHandles_[4] = {};
  bool opened_ = false;
  bool localUp_ = false;
  uint64_t hostValueBack_ = 0;
  SessionRelay relay_;
  struct RowLayout {
    uint32_t rowBytes, maskBytes;
  };
  // Keyed by the record's fixed 104 bytes: a fixed-size key keeps the
  // comparison a constant-length compare.
  using SavedBytes = std::array<uint8_t, kSaveAreaBytes>;
  static SavedBytes KeyOf(const std::vector<uint8_t>& area);
  mutable std::map<SavedBytes, RowLayout> savedLayouts_;
};

// Runs a whole document: sections until HostCbBreak 2 (or a bail-out, or a
// failure), reads until each section ends. Returns false with `error` set
// when something failed. Used by tests, fuzzers and the CLI.
struct DocumentResult {
  CallResult open;
  CallResult last;        // the failing call, when any
  bool ok = false;
  std::string error;      // what failed, for messages
  uint32_t sections = 0;   // sections started
  uint64_t rows = 0;       // rows delivered (HostCbBreak 8)
};
DocumentResult RunDocument(FilterSession& session, HostFile* file, const OpenOptions& options,
                           uint32_t maxSections = 100000);

}  // namespace refhost
