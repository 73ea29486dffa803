// The full walk of IFD0, EXIF, interoperability and GPS directories, the
// buffered reads through the host's HostFileHandle it shares with the JPEG
// orientation scan, and the XMP hand-off.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/tiff_records.h"

namespace rasterin {

// Returns the advanced property id counter. `fileSize` 0 means unknown (the
// walker finds it itself). Callers pass nextObjectId as both firstId and
// formatId and store the result back. The handle's logical position is the
// same after the call as before it.
uint32_t PutExifMetadata(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                         uint32_t fileSize, uint32_t firstId, uint32_t formatId, bool bigEndian);

// ---- Buffered reads through the host's handle --------------------------------
// The handle's logical position is bufferStart + filled - remaining (32-bit).
// Reads use the host's buffer in place; positioning inside the current fill
// makes no host call.

uint32_t HandlePosition(const HostFileHandle* handle);
// mode 2: position counted from the end of the file; any other mode: absolute.
// 0 on success, -1 on failure.
int32_t HandleSeek(HostFileHandle* handle, uint32_t position, int32_t mode);
// Fills the buffer at the logical position; the first byte of the fill or -1.
int32_t HandleRefill(HostFileHandle* handle);
// The next byte (0..255), or -1 at the end of the data or on a read failure.
int32_t HandleGetByte(HostFileHandle* handle);
// Bytes that cannot be read count as 0xFF (so reads at the end of the file
// give 0xFFFF / 0xFFFFFFFF).
uint16_t HandleRead16(HostFileHandle* handle, bool bigEndian);
uint32_t HandleRead32(HostFileHandle* handle, bool bigEndian);
// Fills `entry` from the next 12 bytes. The value field holds a 32-bit value
// or offset in host order, two 16-bit values in host order (first in the low
// half), or four raw bytes in file order (byte-sized and unknown types).
void HandleReadEntry(HostFileHandle* handle, DirEntry* entry, bool bigEndian);

// Element size of TIFF 6.0 types 1..12 (1,1,2,4,8,1,1,2,4,8,4,8); 0 otherwise.
uint32_t ExifElementSize(FieldType type);
// The first value of a numeric entry of `type` as a count, from its bytes in
// file order (`first`: at least the element size, 8 for a rational):
// BYTE, SHORT, LONG and their signed forms, RATIONAL and SRATIONAL
// (numerator over denominator, truncated). Writers store numbers in any of
// these. False for another type, a zero denominator, or a negative value,
// which counts as absent.
[[nodiscard]] bool FirstNumberValue(FieldType type, const uint8_t* first, bool bigEndian, uint32_t* out);
// Whether FirstNumberValue reads entries of `type`.
bool IsNumberType(FieldType type);
// Bytes of an inline value field in file order, as HandleReadEntry filled it.
void InlineFileBytes(const DirEntry& entry, bool bigEndian, uint8_t out[4]);

// ---- Values and formats -----------------------------------------------------

// Id of MetadataFormats k (1..8) for format base `formatBase`.
inline uint32_t MetadataFormatId(uint32_t formatBase, uint32_t k) { return formatBase + k - 0x100000u; }
// Defines the eight MetadataFormats (order 1, 5, 2, 3, 4, 6, 7, 8).
void PutMetadataFormats(FilterInstance* inst, uint32_t formatBase);
// Emits the value of one entry (inside an open PropertyBlock). `fileSize` 0
// means unknown; when known, values beyond it are left out.
void PutTagValue(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, const DirEntry& entry,
                 uint32_t formatBase, bool bigEndian, uint32_t fileSize = 0);

// ---- XMP ---------------------------------------------------------------------

// Hands the XMP packet at physical [start, start + length) to the host: as a
// data reference when the open asked for one (xmpAsDataRef), else through the
// host's XMP service over a byte-range stream of `file` (xmpToProperties),
// else not at all. A packet of length 0 or one running past `fileSize` (when
// known, i.e. not 0 / 0xFFFFFFFF) is not handed over.
void PutXmpPacket(FilterInstance* inst, HostFile* file, uint32_t start, uint32_t length, uint32_t fileSize);
// Closes an XMP stream left open by a bail-out during the XMP service.
void ReleaseXmpStream(FilterInstance* inst);

}  // namespace rasterin
