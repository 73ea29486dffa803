// Host memory blocks as the filter uses them. Sizes are bytes; a size that
// does not fit the host's 32-bit request is refused here, never truncated.
#pragma once

#include <cstdint>

#include "rasterin/records.h"

namespace rasterin {

MemHandle MemAlloc(uint64_t size);                     // 0 on failure or size > 4 GiB - 1
void* MemLock(MemHandle handle);                       // null on failure
void MemUnlock(MemHandle handle);
MemHandle MemReAlloc(MemHandle handle, uint64_t size); // 0 on failure, old block kept
void MemFree(MemHandle handle);

// Allocates, locks and zero-fills; on failure nothing is left allocated.
// Returns the address (null on failure) and stores the handle in *handle.
void* MemAllocLockedZero(uint64_t size, MemHandle* handle);
// Unlocks and frees *handle when non-zero, then clears it.
void MemUnlockFree(MemHandle* handle);
// Frees (without unlocking) *handle when non-zero, then clears it.
void MemFreeHandle(MemHandle* handle);

}  // namespace rasterin
