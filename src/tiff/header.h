// TIFF header, byte order and typed reads: the one place where the TIFF
// base offset is added and "MM" data is converted to host order.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/tiff_records.h"
#include "tiff/tiff_status.h"

namespace rasterin {

// Where TIFF-relative positions are read from: the file, the physical offset
// of the TIFF header in it (non-zero inside a wrapper file or for an EXIF
// block inside a JPEG stream) and the file's size in bytes (0 unknown,
// 0xFFFFFFFF when the host's tell failed).
struct TiffSource {
  HostFile* file;
  uint32_t base;
  uint32_t fileSize;
};

// The TIFF data of the open file, as recorded by the open step.
inline TiffSource TiffSourceOf(const FilterInstance* inst) {
  const HostFileHandle* handle = inst->state.fileHandle;
  return TiffSource{handle != nullptr ? handle->file : nullptr, inst->state.tiffBase, inst->state.fileSize};
}

// Reads `length` bytes at physical base + position, in pieces of at most
// 65535 bytes. ReadFailed when the seek fails or the last piece is empty.
[[nodiscard]] TiffStatus ReadBytesAt(HostFile* file, uint32_t base, uint32_t position, uint32_t length,
                                     void* buffer);
// Element size of a field type; UnusableValue for unknown types (size 0).
[[nodiscard]] TiffStatus FieldTypeSize(FieldType type, uint32_t* size);
// Most elements one typed read takes: its count is 16-bit.
constexpr uint32_t kMaxTypedCount = 0xFFFF;
// Reads count elements of `type` at the TIFF-relative position and converts
// them to host order.
[[nodiscard]] TiffStatus ReadTypedValues(const TiffSource& source, uint16_t byteOrder, uint32_t position,
                                         uint16_t count, FieldType type, void* buffer);
[[nodiscard]] TiffStatus ReadTiffHeader(const TiffSource& source, TiffHeader* header);
[[nodiscard]] TiffStatus ReadDirEntry(const TiffSource& source, uint16_t byteOrder, uint32_t position,
                                      DirEntry* entry);
void SwapBytes16(const void* source, void* destination, uint32_t byteLength);
void SwapBytes32(const void* source, void* destination, uint32_t byteLength);

}  // namespace rasterin
