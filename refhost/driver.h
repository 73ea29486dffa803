// Drives one file through the filter's calling order:
// VwGetRtns, VwAllocProc, VwLocalUp, VwSetSoRtn..., VwSetUser, VwStreamOpen,
// sections and reads (with optional position save/restore), VwStreamClose,
// VwLocalDown, VwFreeProc.
//
// Entry-point calls that can bail out run under a guard: HostCbBailOut
// longjmps back to it and the call reports BailedOut with the code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/callback_table.h"
#include "rasterin/records.h"

namespace refhost {

// The filter's entry points, from the linked library or from dlopen.
struct FilterApi {
  void* routines[36] = {};  // filled by VwGetRtns
  void (*getRtns)(void**, uint16_t) = nullptr;
  void (*setSoRtn)(uint16_t, void*, void*) = nullptr;
  void (*setUser)(uint64_t, uint64_t, void*) = nullptr;
  int32_t (*getInfo)(void*, uint16_t) = nullptr;
  // Symbols of a dlopen'ed library (null members when missing). The
  // library a program links is described by LinkedFilterApi()
  // (refhost/linked_filter.h), kept out of this library so refhost does not
  // depend on the filter.
  static FilterApi Loaded(void* dlHandle);
};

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
  std::vector<uint8_t> Save() const;             // VwGetData
  void Restore(const std::vector<uint8_t>& area); // VwSetData
  void Close();  // VwStreamClose, VwLocalDown, VwFreeProc (idempotent)

  void* instance() const { return instance_; }
  const OpenInfo& openInfo() const { return openInfo_; }
  HostFileHandle* handle() const { return handle_; }
  void* globals() const { return globals_; }

 private:
  FilterApi api_;
  CallbackSink* sink_;
  void* instance_ = nullptr;
  void* globals_ = nullptr;
  HostFileHandle* handle_ = nullptr;
  OpenInfo openInfo_{};
  uint64_t hostHandles_[4] = {};
  bool opened_ = false;
};

// Runs a whole document: sections until HostCbBreak 2 (or a bail-out, or a
// failure), reads until each section ends. Returns false with `error` set
// when something failed. Used by tests, fuzzers and the CLI.
struct DocumentResult {
  CallResult open;
  CallResult last;        // the failing call, when any
  bool ok = false;
  std::string error;      // what failed, for messages
  uint32_t sections = 0;
};
DocumentResult RunDocument(FilterSession& session, HostFile* file, const OpenOptions& options,
                           uint32_t maxSections = 100000);

}  // namespace refhost
