/* Host output callbacks.
 *
 * The filter keeps one routine pointer per callback id in SoRoutineTable: ids
 * 1..118 then 121..150 (148 slots). Every callback receives its own arguments
 * (32-bit integers as uint32_t, palette components as int32_t, record
 * pointers as pointers) followed by the host's two user values, and returns
 * int32_t; only HostCbBreak's low 16 bits mean anything to the filter.
 */
#ifndef RASTERIN_CALLBACKS_H
#define RASTERIN_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum CallbackId {
  kCbPutChar = 1,
  kCbPutSpecialChar = 2,
  kCbBreak = 5,
  kCbSectionKind = 18,
  kCbBailOut = 20,
  kCbBitmapHeader = 26,
  kCbPaletteBegin = 27,
  kCbPaletteEntry = 28,
  kCbPaletteEnd = 29,
  kCbScanline = 30,
  kCbTaggedBegin = 49,
  kCbTaggedEnd = 50,
  kCbValueFormat = 61,
  kCbPutValue = 62,
  kCbCharSet = 90,
  kCbAllocDataRef = 96,
  kCbAttribute = 99,
  kCbScanlineWithMask = 109,
  kCbEmbedDataRef = 123,
  kCbCompressedImageInfo = 135,
  kCbCompressedStrip = 136,
  kCbSectionFlags = 142,
  kCbDataRefBegin = 147,
  kCbDataRefEnd = 148
};

enum {
  kCallbackSlotCount = 148,
  kCallbackMaxId = 150
};

/* Slot of a callback id in SoRoutineTable, or -1 for ids without a slot
 * (0, 119, 120, above 150). */
static inline int CallbackSlot(uint32_t id) {
  if (id >= 1 && id <= 118) return (int)id - 1;
  if (id >= 121 && id <= 150) return (int)id - 3;
  return -1;
}

/* Break codes. */
enum {
  kBreakEndOfLastSection = 2,
  kBreakEndOfSection = 3,
  kBreakRow = 8
};

/* Bail-out codes. */
enum {
  kBailBadData = 9,
  kBailNoMemory = 13,
  kBailUnsupported = 14,
  kBailJpegTableMemory = 30,
  kBailNoImage = 833
};

/* Signatures, in the order the filter passes the arguments. */
typedef int32_t (*HostCbPutCharFn)(uint32_t code, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbPutSpecialCharFn)(uint32_t code, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbBreakFn)(uint32_t code, uint32_t zero, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbSectionKindFn)(uint32_t a, uint32_t b, uint32_t c, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbBailOutFn)(uint32_t code, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbBitmapHeaderFn)(const void* header, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbPaletteBeginFn)(uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbPaletteEntryFn)(int32_t red, int32_t green, int32_t blue, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbPaletteEndFn)(uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbScanlineFn)(const void* row, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbTaggedBeginFn)(uint32_t kind, uint32_t id, const void* record, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbTaggedEndFn)(uint32_t kind, uint32_t id, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbValueFormatFn)(uint32_t two, uint32_t zero, uint32_t formatId, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbPutValueFn)(uint32_t valueKind, uint32_t zero, const void* value, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbCharSetFn)(uint32_t charSet, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbAllocDataRefFn)(uint32_t* idOut, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbAttributeFn)(uint32_t a, uint32_t selector, uint32_t one, uint32_t value, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbScanlineWithMaskFn)(const void* row, const void* mask, uint32_t maskMode, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbEmbedDataRefFn)(uint32_t id, uint32_t zero, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbCompressedImageInfoFn)(const void* info, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbCompressedStripFn)(const void* strip, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbSectionFlagsFn)(uint32_t flags, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbDataRefBeginFn)(uint32_t type, uint32_t fileOffset, uint32_t length, uint64_t user1, uint64_t user2);
typedef int32_t (*HostCbDataRefEndFn)(uint64_t user1, uint64_t user2);

/* Property output vocabulary. */
enum {
  kTaggedPropertyBlock = 0xA0010004u,
  kTaggedPropertyNameBlock = 0x201C0000u,
  kTaggedNumberFormatBlock = 0xA0100000u,
  kTaggedXmpBlock = 0x80400000u,
  kXmpBlockId = 0x10000000u,
  kNameBlockEndId = 0xFFFFFFFFu
};

enum {
  kCharSetDefault = 0x30100u,
  kCharSetUcs2 = 0x14B00000u,
  kCharSetJis = 0x0F0C0000u
};

enum {
  kValueSigned32 = 0,
  kValueUnsigned32 = 1,
  kValueFloat32 = 2,
  kValueDoubleLe = 4,
  kValueDoubleBe = 5
};

enum {
  kSpecialDigit = 0x101,
  kSpecialDecimalSeparator = 0x103,
  kSpecialExponent = 0x10B
};

enum {
  kPropertyImageWidth = 235,
  kPropertyImageHeight = 236,
  kPropertyBitsPerPixel = 237
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
