// Reference host option service.
//
// Options are 32-bit values keyed by id, kept in the global store or in an
// option set (the global option set, or a per-open set whose handle the host
// puts in the fourth word of the OpenInfo handle block). A request fills the
// caller's value to the size it announced, as a host honouring the size
// would: the value's little-endian bytes first, zeros after them, so a
// caller that announces more than its variable holds is caught by the
// sanitizers. A missing option leaves the caller's value untouched and
// answers -1.
#include "refhost/option_service.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "rasterin/host_services.h"

namespace refhost {
namespace {

constexpr uint64_t kFirstSetHandle = 0x4F500001;

struct OptionState {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> global;
  std::map<uint64_t, std::map<uint32_t, uint32_t>> sets;
  uint64_t nextSet = kFirstSetHandle;
  uint64_t globalSet = 0;  // created on first use
  std::map<uint32_t, uint32_t> globalSizes;  // size announced by the last request per id
};

OptionState& State() {
  static OptionState* state = new OptionState;
  return *state;
}

uint64_t GlobalSetLocked(OptionState& s) {
  if (s.globalSet == 0) {
    s.globalSet = s.nextSet++;
    s.sets[s.globalSet];
  }
  return s.globalSet;
}

int32_t Answer(const std::map<uint32_t, uint32_t>& store, uint32_t id, void* value, uint32_t* size) {
  auto it = store.find(id);
  if (it == store.end() || value == nullptr || size == nullptr || *size == 0) return -1;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(it->second >> (8 * i));
  uint8_t* out = static_cast<uint8_t*>(value);
  const uint32_t n = *size < 4 ? *size : 4;
  std::memcpy(out, bytes, n);
  if (*size > n) std::memset(out + n, 0, *size - n);
  return 0;
}

}  // namespace

void OptionsReset() {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.global.clear();
  s.sets.clear();
  s.globalSizes.clear();
  s.globalSet = 0;
  // nextSet keeps growing so stale set handles stay unknown.
}

void SetGlobalOption(uint32_t id, uint32_t value) {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.global[id] = value;
}

void ClearGlobalOption(uint32_t id) {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.global.erase(id);
}

uint64_t CreateOptionSet() {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint64_t handle = s.nextSet++;
  s.sets[handle];
  return handle;
}

void SetOption(uint64_t set, uint32_t id, uint32_t value) {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.sets.find(set);
  if (it != s.sets.end()) it->second[id] = value;
}

void ClearOption(uint64_t set, uint32_t id) {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.sets.find(set);
  if (it != s.sets.end()) it->second.erase(id);
}

uint32_t LastGlobalOptionRequestSize(uint32_t id) {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.globalSizes.find(id);
  return it == s.globalSizes.end() ? 0 : it->second;
}

uint64_t GlobalOptionSet() {
  OptionState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return GlobalSetLocked(s);
}

}  // namespace refhost

extern "C" {

int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size) {
  refhost::OptionState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Called by the filter: the note of the request size is dropped rather
  // than let an exception leave here.
  try {
    if (size != nullptr) s.globalSizes[id] = *size;
  } catch (const std::bad_alloc&) {
  }
  return refhost::Answer(s.global, id, value, size);
}

uint64_t UTGetGlobalOptionSet(void) {
  refhost::OptionState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return refhost::GlobalSetLocked(s);
}

int32_t UTGetOption(uint64_t optionSet, uint32_t id, void* value, uint32_t* size) {
  refhost::OptionState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.sets.find(optionSet);
  if (it == s.sets.end()) return -1;
  return refhost::Answer(it->second, id, value, size);
}

}  // extern "C"
