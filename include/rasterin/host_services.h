/* Functions the filter imports from its host: memory, options and the XMP
 * service. The host process (or a library it loaded first) defines them. */
#ifndef RASTERIN_HOST_SERVICES_H
#define RASTERIN_HOST_SERVICES_H

#include <stdint.h>

#include "rasterin/host_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Memory: blocks are named by 64-bit handles (0 = none). A locked block stays
 * at its address until unlocked; the filter unlocks before resizing or
 * freeing. ReAlloc returns 0 on failure and leaves the old block alive. */
uint64_t SYSNativeAlloc(uint32_t size);
void* SYSNativeLock(uint64_t handle);
int32_t SYSNativeUnlock(uint64_t handle);
uint64_t SYSNativeReAlloc(uint64_t handle, uint32_t size);
int32_t SYSNativeFree(uint64_t handle);

/* Options: `size` holds the value's size on entry. 0 means success. */
int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size);
uint64_t UTGetGlobalOptionSet(void);
int32_t UTGetOption(uint64_t optionSet, uint32_t id, void* value, uint32_t* size);

/* XMP: parses the packet read from `stream` and emits the properties through
 * the filter's callback table (SoRoutineTable, 148 routine pointers). */
int32_t XMPSPutDocPropsImp(HostFile* stream, void** callbackTable, uint64_t user1, uint64_t user2);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
