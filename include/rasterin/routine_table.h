/* The routine table VwGetRtns fills, and the call shape of each entry.
 *
 * A host owns an array of kRoutineTableSlots routine pointers and passes it
 * with a table version: VwGetRtns(table, kRoutineTableVersion). Slots 34 and
 * 35 are always nulled; with version 0 nothing else is written. Slots 0..17
 * are written for any other version, slot 18 (VwDoSpecial) from version 19
 * on, the null slots 19..22 from 23 on and 23..33 from 30 on, so version 30
 * writes every slot. Slots 15, 16 and 19..35 hold null.
 *
 * Every entry that works on an instance takes the instance pointer last; the
 * stream entries take the host's HostFileHandle first (see records.h).
 */
#ifndef RASTERIN_ROUTINE_TABLE_H
#define RASTERIN_ROUTINE_TABLE_H

#include <stdint.h>

#include "rasterin/records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kRoutineTableSlots = 36,
  kRoutineTableVersion = 30 /* the lowest version that has every slot written */
};

/* Slot of each entry point in the routine table. */
enum RoutineSlot {
  kRtStreamOpen = 0,
  kRtStreamSection = 1,
  kRtStreamRead = 2,
  kRtStreamTell = 3,
  kRtStreamSeek = 4,
  kRtGetInfo = 5,
  kRtGetData = 6,
  kRtSetData = 7,
  kRtLocalUp = 8,
  kRtLocalDown = 9,
  kRtAllocProc = 10,
  kRtFreeProc = 11,
  kRtSetUser = 12,
  kRtSetSoRtn = 13,
  kRtStreamClose = 14,
  kRtStreamReadRecord = 17,
  kRtDoSpecial = 18
};

/* Call shapes, for a host that calls through the table (or dlsym). The
 * stream entries return a 16-bit status in the low half of the result. */
typedef int32_t (*VwStreamOpenFn)(HostFileHandle* handle, uint16_t formatId, uint64_t hostArg,
                                  OpenInfo* openInfo, void* instance);
typedef int32_t (*VwStreamSectionFn)(HostFileHandle* handle, void* instance);
typedef int32_t (*VwStreamReadFn)(HostFileHandle* handle, void* instance);
typedef int32_t (*VwStreamTellFn)(HostFileHandle* handle, void* instance);
typedef int32_t (*VwStreamSeekFn)(HostFileHandle* handle, void* instance);
typedef void (*VwStreamCloseFn)(HostFileHandle* handle, void* instance);
typedef int32_t (*VwGetInfoFn)(void* out, uint16_t id);
typedef void (*VwGetDataFn)(void* saveAreaOut, void* instance);
typedef void (*VwSetDataFn)(const void* saveArea, void* instance);
typedef void (*VwLocalUpFn)(uint64_t hostValue, void** globalsOut, void* instance);
typedef void (*VwLocalDownFn)(void* globals, uint64_t* hostValueOut);
typedef void* (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(void* instance);
typedef void (*VwSetUserFn)(uint64_t user1, uint64_t user2, void* instance);
typedef void (*VwSetSoRtnFn)(uint16_t callbackId, void* routine, void* instance);
typedef void (*VwGetRtnsFn)(void** table, uint16_t tableVersion);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
