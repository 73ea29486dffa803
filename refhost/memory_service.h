// Reference host memory service: SYSNativeAlloc and friends, with accounting
// of every block so tests can prove an open file gave back all it took.
//
// Handles are opaque non-zero ids, never addresses, and never reused: a
// freed handle (or one replaced by SYSNativeReAlloc, which returns a new
// handle) stays known as such, so later use of it is reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

struct MemoryReport {
  uint64_t liveBlocks = 0;     // allocated and not yet freed
  uint64_t liveBytes = 0;
  uint64_t lockedBlocks = 0;   // live blocks with a lock count above 0
  uint64_t peakBytes = 0;      // highest liveBytes since the last reset
  uint64_t allocations = 0;    // successful SYSNativeAlloc/ReAlloc calls
  uint64_t failedAllocations = 0;
  // Misuse: each entry names the call and the handle.
  std::vector<std::string> problems;  // double free, free of locked block, lock of freed block, bad handle
  // One entry per live block: handle, size, allocation number, lock state.
  std::vector<std::string> leaks;
  bool Clean() const { return liveBlocks == 0 && problems.empty(); }
  std::string Describe() const;
};

// Frees every live block and clears all counters and faults.
void MemoryReset();
MemoryReport MemoryCheck();
// Cap on live bytes; an allocation past it fails like an out-of-memory.
// 0 = no cap.
void MemorySetCap(uint64_t liveBytesCap);
// Makes the n-th allocation from now (1 = the next) fail; 0 disables.
// SYSNativeAlloc and SYSNativeReAlloc requests both count.
void MemoryFailAt(uint64_t n);
// Makes every request (SYSNativeAlloc or SYSNativeReAlloc) of exactly
// `size` bytes fail until the next reset; 0 disables.
void MemoryFailSize(uint64_t size);
uint64_t MemoryLiveBytes();

}  // namespace refhost
