// Entry points and routine table.
//
// The host obtains the 36-slot routine table from VwGetRtns and drives each
// open file through one FilterInstance: VwAllocProc, VwLocalUp, VwSetSoRtn,
// VwSetUser, the stream entry points, VwLocalDown, VwFreeProc. The stream
// entry points other than VwStreamRead live with their stages (stream_open,
// section_start, position, stream_close); VwStreamRead only dispatches to the
// TIFF or JPEG row delivery.
#include "interface/entry_points.h"
#include "interface/section_end.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "host/host_options.h"
#include "interface/stream_close.h"
#include "jpeg/jpeg_entry.h"
#include "jpeg/row_delivery.h"
#include "raster/scanline_output.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"

namespace rasterin {
namespace {

// ---- Exported constant data, built at compile time -------------------------

constexpr uint32_t kTiffIdEntryBytes = 36;
constexpr uint32_t kTiffIdNameBytes = 33;
constexpr uint32_t kTiffInitBytes = 410;

struct TiffIdBytes {
  uint8_t bytes[3 * kTiffIdEntryBytes];
};
struct TiffInitBytes {
  uint8_t bytes[kTiffInitBytes];
};

constexpr void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

constexpr uint32_t CopyText(uint8_t* at, const char* text) {
  uint32_t n = 0;
  for (; text[n] != '\0'; ++n) at[n] = static_cast<uint8_t>(text[n]);
  at[n] = 0;
  return n + 1;
}

constexpr const char* kFormatNames[3] = {"TIFF", "TIFF", "JPEG File Interchange Format"};
constexpr uint16_t kFormatIds[3] = {kFormatTiff, kFormatWrappedTiff, kFormatJfif};
constexpr uint8_t kFormatClass = 4;

constexpr uint32_t TextBytes(const char* text) {
  uint32_t n = 0;
  while (text[n] != '\0') ++n;
  return n + 1;
}
static_assert(TextBytes("JPEG File Interchange Format") <= kTiffIdNameBytes, "names fit their field");
static_assert(3 + kTiffIdNameBytes == kTiffIdEntryBytes);

constexpr TiffIdBytes BuildTiffId() {
  TiffIdBytes out{};
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* entry = out.bytes + i * kTiffIdEntryBytes;
    PutU16(entry, kFormatIds[i]);
    entry[2] = kFormatClass;
    CopyText(entry + 3, kFormatNames[i]);  // the rest of the 33 bytes stays 0
  }
  return out;
}

// Natural (row-major) index of zigzag position `pos`: walk the anti-diagonals
// row + column = s, downwards on odd s, upwards on even s.
constexpr uint16_t ZigzagNatural(uint32_t pos) {
  uint32_t seen = 0;
  for (int s = 0; s <= 14; ++s) {
    for (int k = 0; k <= s; ++k) {
      const int row = (s % 2 == 1) ? k : s - k;
      const int col = s - row;
      if (row > 7 || col > 7) continue;
      if (seen == pos) return static_cast<uint16_t>(row * 8 + col);
      ++seen;
    }
  }
  return 0;
}

constexpr const char* kPropertyNames[18] = {
    "ImageDescription", "Make",     "Model",   "Software",         "DateTime",    "Artist",
    "Copyright",        "Comment",  "Title",   "Author",           "Keywords",    "Subject",
    "DateTimeOriginal", "UserComment", "ImageWidth", "ImageLength", "PixelXDimension", "PixelYDimension"};

constexpr uint32_t PropertyNamesBytes() {
  uint32_t total = 0;
  for (const char* name : kPropertyNames) {
    uint32_t n = 0;
    while (name[n] != '\0') ++n;
    total += n + 1;
  }
  return total;
}
static_assert(kTiffInitNames + PropertyNamesBytes() <= kTiffInitBytes, "property names fit the block");

constexpr TiffInitBytes BuildTiffInit() {
  TiffInitBytes out{};
  for (uint32_t pos = 0; pos < 64; ++pos) PutU16(out.bytes + kTiffInitZigzag + 2 * pos, ZigzagNatural(pos));
  // Positions 64..79 stay 0, so a run past the last coefficient lands on 0.
  for (uint32_t k = 1; k < 16; ++k) {
    PutU16(out.bytes + kTiffInitBitValues + 2 * k, static_cast<uint16_t>(1u << (k - 1)));
    const int32_t extend = 1 - (int32_t{1} << k);  // -1, -3, ..., -32767
    PutU16(out.bytes + kTiffInitExtend + 2 * k, static_cast<uint16_t>(extend & 0xFFFF));
  }
  uint32_t at = kTiffInitNames;
  for (const char* name : kPropertyNames) at += CopyText(out.bytes + at, name);
  return out;
}

constexpr TiffIdBytes kTiffId = BuildTiffId();
constexpr TiffInitBytes kTiffInit = BuildTiffInit();

// Edges of the derived tables.
static_assert(ZigzagNatural(0) == 0 && ZigzagNatural(1) == 1 && ZigzagNatural(2) == 8 && ZigzagNatural(3) == 16);
static_assert(ZigzagNatural(5) == 2 && ZigzagNatural(6) == 3 && ZigzagNatural(9) == 24);
static_assert(ZigzagNatural(61) == 55 && ZigzagNatural(62) == 62 && ZigzagNatural(63) == 63);
static_assert(kTiffInit.bytes[kTiffInitBitValues + 30] == 0x00 && kTiffInit.bytes[kTiffInitBitValues + 31] == 0x40);
static_assert(kTiffInit.bytes[kTiffInitExtend + 30] == 0x01 && kTiffInit.bytes[kTiffInitExtend + 31] == 0x80);
static_assert(kTiffInit.bytes[kTiffInitNames] == 'I' && kTiffInit.bytes[kTiffInitBytes - 1] == 0);
static_assert(kTiffId.bytes[0] == 0xDD && kTiffId.bytes[1] == 0x05 && kTiffId.bytes[2] == 4);  // 1501

// Build marker, one NUL byte ahead so the pointer reads as "".
constexpr char kVersionText[] = "\0ZAQ_VER=8.5.8.210.2512230113";
static_assert(sizeof kVersionText == 30);

// ---- Information ids --------------------------------------------------------

constexpr uint16_t kInfoFormatCount = 3;
constexpr uint16_t kInfoSize3 = kTiffInitBytes;  // id 3: the size of VwTiffInit
constexpr uint16_t kInfoValue4 = 400;
constexpr uint16_t kInfoValue5 = 440;
constexpr char kBuildDate[] = "Dec 24 2025";
constexpr char kBuildTime[] = "04:46:28";
constexpr uint32_t kInfoMagic = 0x12345678;

template <typename T>
void Put(void* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

FilterInstance* AsInstance(void* instance) { return static_cast<FilterInstance*>(instance); }

int32_t StreamRead(FilterInstance* inst) {
  InstanceState& st = inst->state;
  if (st.noImageData != 0 || st.passThroughJpeg != 0) {
    // Sections without rows: the section ends at once.
    (void)EndSection(inst);
    return kStatusOk;
  }
  bool ended = false;
  const uint16_t compression = SlotShort(st.image, kSlotCompression);
  if (st.formatId == kFormatJfif || compression == 6 || compression == 7) {
    DeliverJpegRows(inst, &ended);
    if (ended) {
      (void)EndJpegSection(inst);
      SaveDecoderPosition(inst);
    }
    return kStatusOk;
  }
  // The read status is the raster stage's own number: 0, -3 when the last
  // row was blanked, 9 for a read without an image.
  const RasterStatus status = ReadTiffRows(inst, &ended);
  if (ended) (void)EndSection(inst);
  return static_cast<int32_t>(status);
}

}  // namespace
}  // namespace rasterin

using namespace rasterin;

// The data symbols are defined element by element from the constexpr images
// above (an array object cannot be initialised from another array).
#define RASTERIN_B1(t, i) t.bytes[i]
#define RASTERIN_B10(t, i)                                                                               \
  RASTERIN_B1(t, i), RASTERIN_B1(t, i + 1), RASTERIN_B1(t, i + 2), RASTERIN_B1(t, i + 3),               \
      RASTERIN_B1(t, i + 4), RASTERIN_B1(t, i + 5), RASTERIN_B1(t, i + 6), RASTERIN_B1(t, i + 7),       \
      RASTERIN_B1(t, i + 8), RASTERIN_B1(t, i + 9)
#define RASTERIN_B100(t, i)                                                                              \
  RASTERIN_B10(t, i), RASTERIN_B10(t, i + 10), RASTERIN_B10(t, i + 20), RASTERIN_B10(t, i + 30),        \
      RASTERIN_B10(t, i + 40), RASTERIN_B10(t, i + 50), RASTERIN_B10(t, i + 60), RASTERIN_B10(t, i + 70), \
      RASTERIN_B10(t, i + 80), RASTERIN_B10(t, i + 90)

extern "C" {

const uint8_t VwTiffId[3 * kTiffIdEntryBytes] = {RASTERIN_B100(kTiffId, 0), RASTERIN_B1(kTiffId, 100), RASTERIN_B1(kTiffId, 101),
                                  RASTERIN_B1(kTiffId, 102), RASTERIN_B1(kTiffId, 103), RASTERIN_B1(kTiffId, 104),
                                  RASTERIN_B1(kTiffId, 105), RASTERIN_B1(kTiffId, 106), RASTERIN_B1(kTiffId, 107)};

const uint8_t VwTiffInit[kTiffInitBytes] = {RASTERIN_B100(kTiffInit, 0), RASTERIN_B100(kTiffInit, 100),
                                 RASTERIN_B100(kTiffInit, 200), RASTERIN_B100(kTiffInit, 300),
                                 RASTERIN_B10(kTiffInit, 400)};

const char* const version = kVersionText;

}  // extern "C"

// The sizes the public header declares, the images built above and what
// VwGetInfo reports must be one.
static_assert(sizeof VwTiffId == sizeof(TiffIdBytes));
static_assert(sizeof VwTiffInit == sizeof(TiffInitBytes));
static_assert(sizeof(SaveArea) == kSaveAreaSize, "VwGetInfo 1 reports the bytes VwGetData copies");

extern "C" {

void VwGetRtns(void** table, uint16_t tableVersion) {
  if (table == nullptr) return;
  table[34] = nullptr;
  table[35] = nullptr;
  if (tableVersion == 0) return;
  table[0] = reinterpret_cast<void*>(&VwStreamOpen);
  table[1] = reinterpret_cast<void*>(&VwStreamSection);
  table[2] = reinterpret_cast<void*>(&VwStreamRead);
  table[3] = reinterpret_cast<void*>(&VwStreamTell);
  table[4] = reinterpret_cast<void*>(&VwStreamSeek);
  table[5] = reinterpret_cast<void*>(&VwGetInfo);
  table[6] = reinterpret_cast<void*>(&VwGetData);
  table[7] = reinterpret_cast<void*>(&VwSetData);
  table[8] = reinterpret_cast<void*>(&VwLocalUp);
  table[9] = reinterpret_cast<void*>(&VwLocalDown);
  table[10] = reinterpret_cast<void*>(&VwAllocProc);
  table[11] = reinterpret_cast<void*>(&VwFreeProc);
  table[12] = reinterpret_cast<void*>(&VwSetUser);
  table[13] = reinterpret_cast<void*>(&VwSetSoRtn);
  table[14] = reinterpret_cast<void*>(&VwStreamClose);
  table[15] = nullptr;
  table[16] = nullptr;
  table[17] = reinterpret_cast<void*>(&VwStreamReadRecord);
  if (tableVersion > 18) table[18] = reinterpret_cast<void*>(&VwDoSpecial);
  if (tableVersion > 22) {
    for (int slot = 19; slot <= 22; ++slot) table[slot] = nullptr;
  }
  if (tableVersion > 29) {
    for (int slot = 23; slot <= 33; ++slot) table[slot] = nullptr;
  }
}

void* VwAllocProc(void) {
  MemHandle handle = 0;
  void* data = MemAllocLockedZero(sizeof(FilterInstance), &handle);
  if (data == nullptr) return nullptr;
  auto* inst = static_cast<FilterInstance*>(data);
  inst->selfHandle = handle;
  return inst;
}

void VwFreeProc(void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (inst == nullptr) return;
  // A host that skipped VwStreamClose would otherwise leak the open file's
  // blocks; after a close this finds nothing to release.
  ReleaseOpenFile(inst);
  MemHandle self = inst->selfHandle;
  if (self != 0) MemUnlockFree(&self);
}

void VwLocalUp(uint64_t hostValue, void** globalsOut, void* instance) {
  uint32_t kib = 0;
  // 64-bit product: an option of 4 Mi KiB or more must not wrap to a small block.
  uint64_t workBytes = kDefaultWorkBlockBytes;
  if (GetGlobalOption32(kOptionWorkBlockKiB, &kib)) workBytes = uint64_t{kib} * 1024;

  FilterGlobals* globals = nullptr;
  if (workBytes <= 0xFFFFFFFFull) {
    globals = static_cast<FilterGlobals*>(std::calloc(1, sizeof(FilterGlobals)));
    if (globals != nullptr) {
      void* work = std::calloc(1, workBytes == 0 ? 1 : static_cast<size_t>(workBytes));
      if (work == nullptr) {
        std::free(globals);
        globals = nullptr;
      } else {
        globals->hostValue = hostValue;
        globals->workBlock = work;
        globals->workBlockBytes = static_cast<uint32_t>(workBytes);
      }
    }
  }
  if (globalsOut != nullptr) *globalsOut = globals;

  FilterInstance* inst = AsInstance(instance);
  if (inst != nullptr) {
    for (void*& slot : inst->callbacks) slot = reinterpret_cast<void*>(&SODummy);
  }
}

void VwLocalDown(void* globalsIn, uint64_t* hostValueOut) {
  auto* globals = static_cast<FilterGlobals*>(globalsIn);
  // VwLocalUp leaves null behind when the heap was exhausted.
  if (hostValueOut != nullptr) *hostValueOut = globals != nullptr ? globals->hostValue : 0;
  if (globals == nullptr) return;
  std::free(globals->workBlock);
  std::free(globals);
}

int32_t VwGetInfo(void* out, uint16_t id) {
  if (out == nullptr) return 0;
  switch (id) {
    case 1: Put<uint16_t>(out, kSaveAreaSize); return 1;
    case 2: Put<uint16_t>(out, kReportedStateSize); return 1;
    case 3: Put<uint16_t>(out, kInfoSize3); return 1;
    case 4: Put<uint16_t>(out, kInfoValue4); return 1;
    case 5: Put<uint16_t>(out, kInfoValue5); return 1;
    case 6: Put<uint16_t>(out, kInfoFormatCount); return 1;
    case 7: {
      const uint16_t ids[3] = {kFormatIds[0], kFormatIds[1], kFormatIds[2]};
      std::memcpy(out, ids, sizeof ids);
      return 1;
    }
    case 8: std::memcpy(out, kBuildDate, sizeof kBuildDate); return 1;
    case 9: std::memcpy(out, kBuildTime, sizeof kBuildTime); return 1;
    case 10:
    case 11: Put<uint16_t>(out, 0); return 1;
    case 12: Put<uint32_t>(out, kInfoMagic); return 1;
    case 13: Put<uint32_t>(out, 0); return 1;
    default: return 0;
  }
}

void VwGetData(void* dst, void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (dst == nullptr || inst == nullptr) return;
  std::memcpy(dst, &inst->save, sizeof(SaveArea));
}

void VwSetData(const void* src, void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (src == nullptr || inst == nullptr) return;
  // Taken as it stands; VwStreamSeek checks what it uses.
  std::memcpy(&inst->save, src, sizeof(SaveArea));
}

void VwSetUser(uint64_t user1, uint64_t user2, void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (inst == nullptr) return;
  inst->user1 = user1;
  inst->user2 = user2;
}

void VwSetSoRtn(uint16_t id, void* routine, void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (inst == nullptr) return;
  const int slot = CallbackSlot(id);
  if (slot < 0) return;
  inst->callbacks[slot] = routine != nullptr ? routine : reinterpret_cast<void*>(&SODummy);
}

int32_t VwDoSpecial(void) { return 0; }
void VwGetSectionData(void) {}
void VwSetSectionData(void) {}
void VwStreamReadRecord(void) {}
// Default of every callback slot; the callback layer never calls it.
void SODummy(void) {}

// The SaveArea is the only position record.
int32_t VwStreamTell(HostFileHandle*, void*) { return 0; }

int32_t VwStreamRead(HostFileHandle* handle, void* instance) {
  FilterInstance* inst = AsInstance(instance);
  if (inst == nullptr) return kStatusNotThisFormat;
  inst->state.fileHandle = handle;
  return RunGuarded(inst, [inst] { return StreamRead(inst); });
}

}  // extern "C"
