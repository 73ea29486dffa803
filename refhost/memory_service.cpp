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
// State: one MemoryState record. Each id since the last reset has a slot in
// a table of chunks (id - base is the slot number), so finding a block is
// an index, and a chunk never moves once made. Chunks double in size (256
// slots, then 512, ...), so a run with few blocks touches a few kilobytes. Allocation, freeing
// and the counters are guarded by a mutex so a host that runs instances on
// several threads keeps consistent accounting; lock and unlock of a live
// block (the calls a filter makes per row) only touch the slot's atomic
// lock count, and take the mutex when there is misuse to report.
#include "refhost/memory_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "rasterin/host_services.h"

namespace refhost {
namespace {

constexpr uint8_t kFreshByte = 0xA5;
constexpr uint64_t kFirstHandle = 0x4D450001;  // far from small integers and addresses
// Chunk c holds kFirstChunkSlots << c slots from slot kFirstChunkSlots *
// (2^c - 1) on: slot 700 is slot 700 - 256 = 444 of chunk 1 (256..767).
constexpr uint32_t kFirstChunkBits = 8;
constexpr uint64_t kFirstChunkSlots = uint64_t{1} << kFirstChunkBits;
constexpr uint32_t kChunks = 21;
constexpr uint64_t kMaxSlots = uint64_t{1} << 28;  // 268 million ids between resets
static_assert(kFirstChunkSlots * ((uint64_t{1} << kChunks) - 1) >= kMaxSlots);

enum class SlotState : uint32_t { Live = 1, Freed = 2, Resized = 3 };

struct Slot {
  std::atomic<uint32_t> state{0};      // SlotState, 0 before the id is handed out
  std::atomic<uint32_t> lockCount{0};
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint64_t serial = 0;  // 1-based allocation number, for leak messages
};

struct MemoryState {
  std::mutex mutex;
  std::atomic<Slot*> chunks[kChunks] = {};
  uint64_t base = kFirstHandle;           // id of slot 0
  std::atomic<uint64_t> used{0};          // slots handed out since the reset
  uint64_t liveBlocks = 0;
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

struct SlotPlace {
  uint32_t chunk;
  uint64_t offset;
};

// Index below kMaxSlots.
inline SlotPlace PlaceOf(uint64_t index) {
  const uint32_t chunk = 63 - static_cast<uint32_t>(__builtin_clzll((index >> kFirstChunkBits) + 1));
  return {chunk, index - kFirstChunkSlots * ((uint64_t{1} << chunk) - 1)};
}

inline uint64_t ChunkSlots(uint32_t chunk) { return kFirstChunkSlots << chunk; }

MemoryState& State() {
  static MemoryState* state = new MemoryState;  // never destroyed: usable from atexit code
  return *state;
}

// The slot of `handle`, or null for an id not handed out since the reset.
Slot* Find(MemoryState& s, uint64_t handle) {
  if (handle < s.base) return nullptr;
  const uint64_t index = handle - s.base;
  if (index >= s.used.load(std::memory_order_acquire)) return nullptr;
  const SlotPlace at = PlaceOf(index);
  Slot* chunk = s.chunks[at.chunk].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[at.offset] : nullptr;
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
  const Slot* slot = Find(s, handle);
  if (slot == nullptr) return handle == 0 ? "null handle" : "unknown handle";
  return slot->state.load() == static_cast<uint32_t>(SlotState::Freed) ? "block already freed"
                                                                        : "block was resized to a new handle";
}

bool IsLive(const Slot* slot) {
  return slot != nullptr && slot->state.load(std::memory_order_acquire) == static_cast<uint32_t>(SlotState::Live);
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

// Hands out the next id for `data`; 0 when the table is full (the caller
// frees `data`).
uint64_t AddBlock(MemoryState& s, uint8_t* data, uint32_t size) {
  const uint64_t index = s.used.load(std::memory_order_relaxed);
  if (index >= kMaxSlots) return 0;
  const SlotPlace at = PlaceOf(index);
  Slot* chunk = s.chunks[at.chunk].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    // Called by the filter: no exception may leave here, so a chunk that
    // cannot be had is a refused block.
    chunk = new (std::nothrow) Slot[ChunkSlots(at.chunk)];
    if (chunk == nullptr) return 0;
    s.chunks[at.chunk].store(chunk, std::memory_order_release);
  }
  Slot& slot = chunk[at.offset];
  slot.data = data;
  slot.size = size;
  slot.serial = ++s.allocations;
  slot.lockCount.store(0, std::memory_order_relaxed);
  slot.state.store(static_cast<uint32_t>(SlotState::Live), std::memory_order_relaxed);
  s.used.store(index + 1, std::memory_order_release);
  ++s.liveBlocks;
  s.liveBytes += size;
  if (s.liveBytes > s.peakBytes) s.peakBytes = s.liveBytes;
  return s.base + index;
}

void Retire(MemoryState& s, Slot* slot, SlotState why) {
  std::free(slot->data);
  slot->data = nullptr;
  s.liveBytes -= slot->size;
  --s.liveBlocks;
  slot->state.store(static_cast<uint32_t>(why), std::memory_order_release);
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
  const uint64_t used = s.used.load();
  for (uint64_t i = 0; i < used; ++i) {
    const SlotPlace at = PlaceOf(i);
    Slot* slot = &s.chunks[at.chunk].load()[at.offset];
    if (IsLive(slot)) std::free(slot->data);
    slot->data = nullptr;
    slot->state.store(0);
  }
  // Ids keep growing: those of blocks from before the reset stay unknown.
  s.base += used;
  s.used.store(0);
  s.liveBlocks = s.liveBytes = s.peakBytes = 0;
  s.allocations = s.failedAllocations = s.attempts = 0;
  s.failAt = s.cap = s.failSize = 0;
  s.problems.clear();
}

MemoryReport MemoryCheck() {
  MemoryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  MemoryReport r;
  r.liveBlocks = s.liveBlocks;
  r.liveBytes = s.liveBytes;
  const uint64_t used = s.used.load();
  for (uint64_t i = 0; i < used; ++i) {
    const SlotPlace at = PlaceOf(i);
    const Slot& slot = s.chunks[at.chunk].load()[at.offset];
    if (!IsLive(&slot)) continue;
    const bool locked = slot.lockCount.load() > 0;
    if (locked) ++r.lockedBlocks;
    r.leaks.push_back(Hex(s.base + i) + ": " + std::to_string(slot.size) + " bytes, allocation #" +
                      std::to_string(slot.serial) + (locked ? ", locked" : ""));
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

using refhost::MemoryState;
using refhost::Slot;
using refhost::SlotState;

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
  const uint64_t handle = refhost::AddBlock(s, data, size);
  if (handle == 0) {
    std::free(data);
    ++s.failedAllocations;
  }
  return handle;
}

void* SYSNativeLock(uint64_t handle) {
  MemoryState& s = refhost::State();
  Slot* slot = refhost::Find(s, handle);
  if (refhost::IsLive(slot)) {
    slot->lockCount.fetch_add(1, std::memory_order_relaxed);
    return slot->data;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  refhost::Problem(s, "SYSNativeLock", handle, refhost::WhyNotLive(s, handle));
  return nullptr;
}

int32_t SYSNativeUnlock(uint64_t handle) {
  MemoryState& s = refhost::State();
  Slot* slot = refhost::Find(s, handle);
  if (refhost::IsLive(slot)) {
    uint32_t count = slot->lockCount.load(std::memory_order_relaxed);
    while (count != 0 && !slot->lockCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    if (count != 0) return 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    refhost::Problem(s, "SYSNativeUnlock", handle, "block is not locked");
    return -1;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  refhost::Problem(s, "SYSNativeUnlock", handle, refhost::WhyNotLive(s, handle));
  return -1;
}

// A resized block gets a new handle; the old one is retired. A locked block
// is not resized (its address is promised to stay put): that is misuse.
uint64_t SYSNativeReAlloc(uint64_t handle, uint32_t size) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Slot* slot = refhost::Find(s, handle);
  if (!refhost::IsLive(slot)) {
    refhost::Problem(s, "SYSNativeReAlloc", handle, refhost::WhyNotLive(s, handle));
    return 0;
  }
  if (slot->lockCount.load() > 0) {
    refhost::Problem(s, "SYSNativeReAlloc", handle, "block is locked");
    return 0;
  }
  const uint32_t oldSize = slot->size;
  const uint64_t growth = size > oldSize ? size - oldSize : 0;
  if (!refhost::AllocationAllowed(s, size, growth)) {
    ++s.failedAllocations;
    return 0;
  }
  uint8_t* data = refhost::NewStorage(size);
  if (data == nullptr) {
    ++s.failedAllocations;
    return 0;
  }
  const uint32_t kept = size < oldSize ? size : oldSize;
  std::memcpy(data, slot->data, kept);
  std::memset(data + kept, refhost::kFreshByte, size - kept);
  const uint64_t moved = refhost::AddBlock(s, data, size);
  if (moved == 0) {
    std::free(data);
    ++s.failedAllocations;
    return 0;
  }
  // Found again: the new id may have started a chunk, never moved one.
  refhost::Retire(s, refhost::Find(s, handle), SlotState::Resized);
  return moved;
}

// A locked block is freed anyway (the caller has given it up) but the misuse
// is reported.
int32_t SYSNativeFree(uint64_t handle) {
  MemoryState& s = refhost::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (handle == 0) return -1;  // "no block": nothing to free, nothing wrong
  Slot* slot = refhost::Find(s, handle);
  if (!refhost::IsLive(slot)) {
    refhost::Problem(s, "SYSNativeFree", handle, refhost::WhyNotLive(s, handle));
    return -1;
  }
  if (slot->lockCount.load() > 0) refhost::Problem(s, "SYSNativeFree", handle, "block is locked");
  refhost::Retire(s, slot, SlotState::Freed);
  return 0;
}

}  // extern "C"
