// The per-open-file record every entry point works on.
//
// Layout: SaveArea (104 bytes, the only position record, copied verbatim by
// VwGetData/VwSetData), then the state part (cleared by VwStreamOpen), then
// the callback table, the two user values and the record's own handle.
//
// Invariant: every host block or stream the open file obtains is reachable
// from this record, so the close path can release it even after a bail-out
// has unwound the stack.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "core/jpeg_records.h"
#include "rasterin/callbacks.h"
#include "rasterin/records.h"
#include "core/tiff_records.h"

namespace rasterin {

// InstanceState::fileSize when the seek to the end worked but the host
// could not tell the position there; 0 means the seek itself failed.
constexpr uint32_t kFileSizeTellFailed = 0xFFFFFFFFu;
// Whether a recorded file size is one (neither failure value).
constexpr bool FileSizeKnown(uint32_t fileSize) { return fileSize != 0 && fileSize != kFileSizeTellFailed; }

// EXIF block of a JPEG stream (APP1), found by the marker reader.
struct ExifLocation {
  uint16_t byteOrder;     // 18761 / 19789, 0 when none
  uint16_t magic;         // 42
  uint32_t ifd0Offset;    // relative to the TIFF header inside APP1
  uint32_t headerOffset;  // physical position of the TIFF header
};
static_assert(sizeof(ExifLocation) == 12);

struct SaveArea {
  uint32_t reserved0;
  uint32_t sectionIfd;         // TIFF-relative IFD of the section (or the next one)
  uint32_t nextIfd;            // next-IFD offset of that IFD, 0 none
  uint32_t currentRow;         // rows delivered in the section
  uint8_t reserved16[8];
  uint32_t maskMode;           // 0, 1 or 0x20
  int32_t savedDecoderIndex;   // -1 none
  uint32_t stripIndex;         // JPEG-in-TIFF strip (compression 7)
  uint32_t mcuRowsDone;
  uint16_t bufferToggle;       // 0 or 1
  int16_t batchRows;           // rows in the last converted batch
  uint16_t batchNext;          // rows of that batch already delivered
  // Smooth chroma with vertical filtering only (0 otherwise, and then never
  // read): 1 when the position names the iteration before the one meant,
  // decoded again on restore for the rows above the batch.
  uint8_t contextIteration;
  uint8_t reserved47;
  uint32_t bufferFilePos;      // physical, 0xFFFFFFFF unknown
  uint16_t fillCount;
  uint16_t bytesLeft;
  uint32_t readOffset;         // from the start of the spare bytes before the input buffer
  uint16_t bitCount;
  uint8_t reserved62[2];
  uint32_t bitBuffer;
  uint16_t dcPredictors[4];
  uint8_t reserved76[4];
  uint16_t restartsToGo;
  uint16_t nextRestart;        // 0-7
  ExifLocation exif;
  uint32_t nextObjectId;       // 500 after open
  uint16_t optionsRead;
  uint8_t reserved102[2];
};
static_assert(sizeof(SaveArea) == 104);
static_assert(offsetof(SaveArea, sectionIfd) == 4);
static_assert(offsetof(SaveArea, nextIfd) == 8);
static_assert(offsetof(SaveArea, currentRow) == 12);
static_assert(offsetof(SaveArea, maskMode) == 24);
static_assert(offsetof(SaveArea, savedDecoderIndex) == 28);
static_assert(offsetof(SaveArea, stripIndex) == 32);
static_assert(offsetof(SaveArea, mcuRowsDone) == 36);
static_assert(offsetof(SaveArea, bufferToggle) == 40);
static_assert(offsetof(SaveArea, batchRows) == 42);
static_assert(offsetof(SaveArea, batchNext) == 44);
static_assert(offsetof(SaveArea, bufferFilePos) == 48);
static_assert(offsetof(SaveArea, fillCount) == 52);
static_assert(offsetof(SaveArea, bytesLeft) == 54);
static_assert(offsetof(SaveArea, readOffset) == 56);
static_assert(offsetof(SaveArea, bitCount) == 60);
static_assert(offsetof(SaveArea, bitBuffer) == 64);
static_assert(offsetof(SaveArea, dcPredictors) == 68);
static_assert(offsetof(SaveArea, restartsToGo) == 80);
static_assert(offsetof(SaveArea, nextRestart) == 82);
static_assert(offsetof(SaveArea, exif) == 84);
static_assert(offsetof(SaveArea, nextObjectId) == 96);
static_assert(offsetof(SaveArea, optionsRead) == 100);

// Everything VwStreamOpen clears.
struct InstanceState {
  HostFileHandle* fileHandle;  // handle of the current entry-point call
  uint16_t formatId;           // 1501, 1504 or 1535
  uint16_t fullMetadata;       // global option 273250 set
  uint32_t fileSize;           // bytes; 0 unknown (seek failed), kFileSizeTellFailed
  uint16_t noImageData;        // per-open option 338781 bit 0
  uint16_t sectionStarted;
  uint16_t xmpAsDataRef;       // OpenInfo flag 0x80
  uint16_t xmpToProperties;    // OpenInfo flag 0x100
  uint16_t passThroughOption;  // per-open option 87547 as read
  uint16_t passThroughJpeg;    // this image's compressed data is passed through
  uint32_t extensions;         // global option kOptionExtensions as read at open (ExtensionBits)
  uint32_t ifdVisits;          // directories read since open or the last seek (cycle cap)
  uint64_t hostHandles[4];     // [3] per-open option set
  uint32_t tiffBase;           // physical offset of the TIFF data
  uint32_t currentIfd;         // TIFF-relative IFD whose description is loaded, 0 none
  TiffHeader header;
  TiffImageDesc image;
  uint32_t maskCapacity;       // bytes in maskRow
  uint32_t reserved1;
  MemHandle maskRow;           // locked while it exists
  uint8_t* maskRowData;
  JpegInstanceState jpeg;
  // Return point of the current entry-point call, taken if a host's bail-out
  // routine returns instead of unwinding (the filter must never continue).
  jmp_buf bailOutReturn;
  uint16_t bailOutArmed;
  uint16_t bailOutCode;
  // Set while VwStreamOpen runs: a host does not expect its bail-out routine
  // inside open, so a bail-out there (every one is a refused block) goes
  // straight to the entry point's guard, which turns it into a status.
  uint16_t bailOutAsStatus;
  uint16_t bailedOutAsStatus;  // such a bail-out happened
  // Byte-range stream over an XMP packet while the host's XMP service reads
  // it (null otherwise); the close path closes it after a bail-out
  // (ReleaseXmpStream, metadata/exif.h).
  HostFile* xmpStream;
  // Bytes of out-of-line tag values the directory reader loaded during the
  // current walk of the directory chain, and the ifdVisits value of its
  // last call: a walk starts again whenever ifdVisits did not grow (open,
  // seek). Bounds the work of many directories sharing one huge array.
  uint64_t tagBytesLoaded;
  uint32_t tagLoadVisit;
  uint32_t reserved2;
  // Directories of the next-IFD chain walked so far (from the first one up
  // to the current one): an open-addressing set of TIFF-relative offsets, 0
  // marking a free slot, locked while it exists. After a restore it is
  // rebuilt from the chain up to visitedRebuildUpTo before its next use;
  // when memory for it is refused the chain is walked at each check instead.
  MemHandle visitedIfds;
  uint32_t* visitedData;
  uint32_t visitedCapacity;     // slots, a power of two; 0 no table
  uint32_t visitedCount;
  uint32_t visitedRebuildUpTo;  // TIFF-relative; meaningful while visitedStale
  uint16_t visitedStale;
  uint16_t visitedUnusable;
};

struct FilterInstance {
  SaveArea save;
  InstanceState state;
  void* callbacks[kCallbackSlotCount];  // SoRoutineTable
  uint64_t user1;
  uint64_t user2;
  MemHandle selfHandle;
};
static_assert(offsetof(FilterInstance, state) == 104);

}  // namespace rasterin
