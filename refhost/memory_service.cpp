// Reference host memory service.
//
// Blocks are named by opaque 64-bit ids handed out in increasing order and
// never reused, so a handle that was freed (or resized away) stays
// recognisable for the rest of the process: a later lock, unlock or free of
// it is reported as misuse instead of silently hitting another block.
//
// Every live block has its own heap allocation, kept at a fixed address for
// the block's lifetime (so a locked address stays valid until the block is
// freed or resized). New bytes are filled with kFreshByte, not zero, so a
// reader that relies on zeroed memory shows up in tests.
//
// State: one MemoryState record (blocks, retired ids, counters, faults),
// guarded by a mutex so a host that runs instances on several threads keeps
// consistent accounting.
#include "refhost/memory_service.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "rasterin/host_services.h"

namespace refhost {
namespace {

constexpr uint8_t kFreshByte = 0xA5;
constexpr uint64_t kFirstHandle = 0x4D450001;  // far from small integers and addresses

struct Block {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t lockCount = 0;
  uint64_t serial = 0;  // 1-based allocation number, for leak messages
};

enum class Retired : uint8_t { Freed, Resized };

struct MemoryState {
  std::mutex mutex;
  std::map<uint64_t, Block> live;
  std::map<uint64_t, Retired> retired;
  uint64_t nextHandle = kFirstHandle;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint64_t allocations = 0;
  uint64_t failedAllocations = 0;
  uint64_t attempts = 0;   // allocation requests since the last reset (for FailAt)
  uint64_t failAt = 0;     // attempt number that fails, 0 none
  uint64_t cap = 0;        // live-byte cap, 0 none
  uint64_t failSize = 0;   // requested size that fails, 0 none
  std::vector<std::string> problems;
};

MemoryState& State() {
  static MemoryState* state = new MemoryState;  // never destroyed: usable from atexit code
  return *state;
}

std::string Hex(uint64_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

void Problem(MemoryState& s, const char* call, uint64_t handle, const char* what) {
  s.problems.push_back(std::string(call) + "(" + Hex(handle) + "): " + what);
}

// Explains an id that is not live: freed, resized away, or never handed out.
const char* WhyNotLive(MemoryState& s, uint64_t handle) {
  auto it = s.retired.find(handle);
  if (it == s.retired.end()) return handle == 0 ? "null handle" : "unknown handle";
  return it->second == Retired::Freed ? "block already freed" : "block was resized to a new handle";
}

// Decides whether a request for `requested` bytes, adding `extraBytes` live
// bytes, may succeed.
bool AllocationAllowed(MemoryState& s, uint64_t requested, uint64_t extraBytes) {
  ++s.attempts;
  if (s.failAt != 0 && s.attempts == s.failAt) return false;
  if (s.failSize != 0 && requested == s.failSize) return false;
  if (s.cap != 0 && s.liveBytes + extraBytes > s.cap) return false;
  return true;
}

uint8_t* NewStorage(uint32_t size) {
  // At least one byte so every block has a distinct, non-null address.
  return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

uint64_t AddBlock(MemoryState& s, uint8_t* data, uint32_t size) {
  const uint64_t handle = s.nextHandle++;
  Block block;
  block.data = data;
  block.size = size;
  block.serial = ++s.allocations;
  s.live.emplace(handle, block);
  s.liveBytes += size;
  if (s.liveBytes > s.peakBytes) s.peakBytes = s.liveBytes;
  return handle;
}

}  // namespace

std::string MemoryReport::Describe() const {
  std::ostringstream out;
  out << liveBlocks << " live block(s), " << liveBytes << " live byte(s), " << lockedBlocks
      << " locked, peak " << peakBytes << " bytes, " << allocations << " allocation(s), "
      << failedAllocations << " failed";
  for (const std::string& leak : leaks) out << "\n  leak: " << leak;
  for (const std::string& p : problems) out << "\n  misuse: " << p;
  return out.str();
}

void MemoryReset() {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.live) std::free(entry.second.data);
  s.live.clear();
  s.retired.clear();
  s.liveBytes = s.peakBytes = 0;
  s.allocations = s.failedAllocations = s.attempts = 0;
  s.failAt = s.cap = s.failSize = 0;
  s.problems.clear();
  // nextHandle keeps growing: ids of blocks from before the reset stay unknown.
}

MemoryReport MemoryCheck() {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  MemoryReport r;
  r.liveBlocks = s.live.size();
  r.liveBytes = s.liveBytes;
  for (const auto& entry : s.live) {
    if (entry.second.lockCount > 0) ++r.lockedBlocks;
    r.leaks.push_back(Hex(entry.first) + ": " + std::to_string(entry.second.size) + " bytes, allocation #" +
                      std::to_string(entry.second.serial) +
                      (entry.second.lockCount > 0 ? ", locked" : ""));
  }
  r.peakBytes = s.peakBytes;
  r.allocations = s.allocations;
  r.failedAllocations = s.failedAllocations;
  r.problems = s.problems;
  return r;
}

void MemorySetCap(uint64_t liveBytesCap) {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.cap = liveBytesCap;
}

void MemoryFailAt(uint64_t n) {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failAt = n == 0 ? 0 : s.attempts + n;
}

void MemoryFailSize(uint64_t size) {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failSize = size;
}

uint64_t MemoryLiveBytes() {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.liveBytes;
}

}  // namespace refhost

using refhost::Block;
using refhost::MemoryState;

extern "C" {

uint64_t SYSNativeAlloc(uint32_t size) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!refhost::AllocationAllowed(s, size, size)) {
    ++s.failedAllocations;
    return 0;
  }
  uint8_t* data = refhost::NewStorage(size);
  if (data == nullptr) {
    ++s.failedAllocations;
    return 0;
  }
  std::memset(data, refhost::kFreshByte, size);
  return refhost::AddBlock(s, data, size);
}

void* SYSNativeLock(uint64_t handle) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.live.find(handle);
  if (it == s.live.end()) {
    refhost::Problem(s, "SYSNativeLock", handle, refhost::WhyNotLive(s, handle));
    return nullptr;
  }
  ++it->second.lockCount;
  return it->second.data;
}

int32_t SYSNativeUnlock(uint64_t handle) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.live.find(handle);
  if (it == s.live.end()) {
    refhost::Problem(s, "SYSNativeUnlock", handle, refhost::WhyNotLive(s, handle));
    return -1;
  }
  if (it->second.lockCount == 0) {
    refhost::Problem(s, "SYSNativeUnlock", handle, "block is not locked");
    return -1;
  }
  --it->second.lockCount;
  return 0;
}

// A resized block gets a new handle; the old one is retired. A locked block
// is not resized (its address is promised to stay put): that is misuse.
uint64_t SYSNativeReAlloc(uint64_t handle, uint32_t size) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.live.find(handle);
  if (it == s.live.end()) {
    refhost::Problem(s, "SYSNativeReAlloc", handle, refhost::WhyNotLive(s, handle));
    return 0;
  }
  if (it->second.lockCount > 0) {
    refhost::Problem(s, "SYSNativeReAlloc", handle, "block is locked");
    return 0;
  }
  const Block old = it->second;
  const uint64_t growth = size > old.size ? size - old.size : 0;
  if (!refhost::AllocationAllowed(s, size, growth)) {
    ++s.failedAllocations;
    return 0;
  }
  uint8_t* data = refhost::NewStorage(size);
  if (data == nullptr) {
    ++s.failedAllocations;
    return 0;
  }
  const uint32_t kept = size < old.size ? size : old.size;
  std::memcpy(data, old.data, kept);
  std::memset(data + kept, refhost::kFreshByte, size - kept);
  std::free(old.data);
  s.liveBytes -= old.size;
  s.live.erase(it);
  s.retired[handle] = refhost::Retired::Resized;
  return refhost::AddBlock(s, data, size);
}

// A locked block is freed anyway (the caller has given it up) but the misuse
// is reported.
int32_t SYSNativeFree(uint64_t handle) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (handle == 0) return -1;  // "no block": nothing to free, nothing wrong
  auto it = s.live.find(handle);
  if (it == s.live.end()) {
    refhost::Problem(s, "SYSNativeFree", handle, refhost::WhyNotLive(s, handle));
    return -1;
  }
  if (it->second.lockCount > 0) refhost::Problem(s, "SYSNativeFree", handle, "block is locked");
  std::free(it->second.data);
  s.liveBytes -= it->second.size;
  s.live.erase(it);
  s.retired[handle] = refhost::Retired::Freed;
  return 0;
}

}  // extern "C"
