/*
 * Wraps the host's handle-based allocator: a block is named by its handle, is reached through the
 * address that locking returns, and handle 0 means no block.
 */
#include "host/host_memory.h"

#include <cstring>

#include "rasterin/host_services.h"

namespace rasterin {

MemHandle MemAlloc(uint64_t size) {
  if (size > 0xFFFFFFFFull) return 0;
  return SYSNativeAlloc(static_cast<uint32_t>(size));
}

void* MemLock(MemHandle handle) { return handle == 0 ? nullptr : SYSNativeLock(handle); }

void MemUnlock(MemHandle handle) {
  if (handle != 0) SYSNativeUnlock(handle);
}

MemHandle MemReAlloc(MemHandle handle, uint64_t size) {
  if (size > 0xFFFFFFFFull) return 0;
  return SYSNativeReAlloc(handle, static_cast<uint32_t>(size));
}

void MemFree(MemHandle handle) {
  if (handle != 0) SYSNativeFree(handle);
}

void* MemAllocLockedZero(uint64_t size, MemHandle* handle) {
  *handle = MemAlloc(size);
  if (*handle == 0) return nullptr;
  void* data = MemLock(*handle);
  if (data == nullptr) {
    MemFree(*handle);
    *handle = 0;
    return nullptr;
  }
  std::memset(data, 0, static_cast<size_t>(size));
  return data;
}

// Clearing the handle makes a second call do nothing. The variable must not lie inside the block,
// because it is written after the free; VwFreeProc passes a local copy of selfHandle for that
// reason.
void MemUnlockFree(MemHandle* handle) {
  if (*handle == 0) return;
  SYSNativeUnlock(*handle);
  SYSNativeFree(*handle);
  *handle = 0;
}

void MemFreeHandle(MemHandle* handle) {
  if (*handle == 0) return;
  SYSNativeFree(*handle);
  *handle = 0;
}

}  // namespace rasterin
