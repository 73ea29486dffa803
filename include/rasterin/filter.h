/* Entry points and exported data of the raster import filter. */
#ifndef RASTERIN_FILTER_H
#define RASTERIN_FILTER_H

#include <stdint.h>

#include "rasterin/callbacks.h"
#include "rasterin/host_file.h"
#include "rasterin/records.h"
#include "rasterin/routine_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RASTERIN_EXPORT __attribute__((visibility("default")))
#else
#define RASTERIN_EXPORT
#endif

/* Format ids the filter handles. */
enum {
  kFormatTiff = 1501,
  kFormatWrappedTiff = 1504,
  kFormatJfif = 1535
};

/* Entry-point status values shared by all formats. */
enum {
  kStatusOk = 0,
  kStatusNotThisFormat = 9,
  kStatusNoMemory = 13 /* VwStreamOpen: a block the open needed was refused */
};

RASTERIN_EXPORT void VwGetRtns(void** table, uint16_t version);
RASTERIN_EXPORT void* VwAllocProc(void);
RASTERIN_EXPORT void VwFreeProc(void* instance);
RASTERIN_EXPORT void VwLocalUp(uint64_t hostValue, void** globalsOut, void* instance);
RASTERIN_EXPORT void VwLocalDown(void* globals, uint64_t* hostValueOut);
RASTERIN_EXPORT int32_t VwGetInfo(void* out, uint16_t id);
RASTERIN_EXPORT void VwGetData(void* dst, void* instance);
RASTERIN_EXPORT void VwSetData(const void* src, void* instance);
RASTERIN_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, void* instance);
RASTERIN_EXPORT void VwSetSoRtn(uint16_t id, void* routine, void* instance);
RASTERIN_EXPORT int32_t VwDoSpecial(void);
RASTERIN_EXPORT void VwGetSectionData(void);
RASTERIN_EXPORT void VwSetSectionData(void);
RASTERIN_EXPORT int32_t VwStreamOpen(HostFileHandle* handle, uint16_t formatId, uint64_t hostArg,
                                     OpenInfo* openInfo, void* instance);
RASTERIN_EXPORT int32_t VwStreamSection(HostFileHandle* handle, void* instance);
RASTERIN_EXPORT int32_t VwStreamRead(HostFileHandle* handle, void* instance);
RASTERIN_EXPORT int32_t VwStreamTell(HostFileHandle* handle, void* instance);
RASTERIN_EXPORT int32_t VwStreamSeek(HostFileHandle* handle, void* instance);
RASTERIN_EXPORT void VwStreamClose(HostFileHandle* handle, void* instance);
RASTERIN_EXPORT void VwStreamReadRecord(void);
RASTERIN_EXPORT void SODummy(void);

/* Exported data. */
RASTERIN_EXPORT extern const uint8_t VwTiffId[3 * 36]; /* u16 id, u8 class, char name[33] */
RASTERIN_EXPORT extern const uint8_t VwTiffInit[410];   /* JPEG tables and property names */
RASTERIN_EXPORT extern const char* const version;       /* "" then the build marker */

/* Byte offsets inside VwTiffInit. */
enum {
  kTiffInitZigzag = 0,      /* 64 + 16 u16 */
  kTiffInitBitValues = 160, /* 16 u16 */
  kTiffInitExtend = 192,    /* 16 i16 */
  kTiffInitNames = 224      /* 18 NUL-terminated names */
};

/* Sizes reported by VwGetInfo ids 1 and 2. */
enum {
  kSaveAreaSize = 104,
  kReportedStateSize = 5960
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
