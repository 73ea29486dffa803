// TIFF header, byte order and typed reads.
//
// Inputs: a TiffSource (the file and the physical offset of the TIFF data). Every TIFF position handed in here is
// TIFF-relative; this unit is the only place that adds the base, and the only
// place that turns "MM" data into host (little-endian) order. No state is
// kept between calls and nothing is allocated.
#include "tiff/header.h"

#include <cstring>

#include "host/host_io.h"

namespace rasterin {
namespace {

// Largest byte count asked of one host read call.
constexpr uint32_t kMaxReadPiece = 65535;

// Seeks to the physical position base + position. The sum is taken in 64
// bits so a large position never wraps into a read at the start of the file;
// past 4 GiB - 1 the 64-bit seek is used when the host offers it.
bool SeekPhysical(HostFile* file, uint32_t base, uint32_t position) {
  const uint64_t physical = uint64_t{base} + position;
  if (physical <= 0xFFFFFFFFu) return IoSeek(file, kSeekFromStart, static_cast<uint32_t>(physical));
  return IoQuery64(file) && IoSeek64(file, static_cast<int64_t>(physical));
}

}  // namespace

TiffStatus ReadBytesAt(HostFile* file, uint32_t base, uint32_t position, uint32_t length, void* buffer) {
  if (!SeekPhysical(file, base, position)) return TiffStatus::ReadFailed;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t remaining = length;
  uint32_t count = 0;
  // Intermediate pieces are not judged: a short one leaves the caller's bytes
  // as they were, and only an empty last piece means the data is not there.
  while (remaining > kMaxReadPiece) {
    (void)IoRead(file, out, kMaxReadPiece, &count);
    out += kMaxReadPiece;
    remaining -= kMaxReadPiece;
  }
  count = 0;
  (void)IoRead(file, out, remaining, &count);
  return count == 0 ? TiffStatus::ReadFailed : TiffStatus::Ok;
}

TiffStatus FieldTypeSize(FieldType type, uint32_t* size) {
  switch (type) {
    case kTypeByte:
    case kTypeAscii:
      *size = 1;
      return TiffStatus::Ok;
    case kTypeShort:
    case kTypeSix:  // a 16-bit type for this reader
      *size = 2;
      return TiffStatus::Ok;
    case kTypeLong:
    case kTypeVendorLong:
      *size = 4;
      return TiffStatus::Ok;
    case kTypeRational:
      *size = 8;
      return TiffStatus::Ok;
    case kTypeUndefined:  // never loaded as values (see LoadTagValue)
      *size = 0;
      return TiffStatus::Ok;
    default:
      *size = 0;
      return TiffStatus::UnusableValue;
  }
}

TiffStatus ReadTypedValues(const TiffSource& source, uint16_t byteOrder, uint32_t position, uint16_t count,
                           FieldType type, void* buffer) {
  uint32_t size = 0;
  const TiffStatus typeStatus = FieldTypeSize(type, &size);
  if (typeStatus != TiffStatus::Ok) return typeStatus;
  // At most 8 x 65535 bytes: no overflow.
  const uint32_t length = size * count;
  const TiffStatus status = ReadBytesAt(source.file, source.base, position, length, buffer);
  if (status != TiffStatus::Ok || byteOrder != kByteOrderBig) return status;
  switch (type) {
    case kTypeShort:
    case kTypeSix:
      SwapBytes16(buffer, buffer, length);
      break;
    case kTypeLong:
    case kTypeRational:  // numerator and denominator are separate LONGs
      SwapBytes32(buffer, buffer, length);
      break;
    default:  // bytes, and the vendor type, stay as stored
      break;
  }
  return TiffStatus::Ok;
}

TiffStatus ReadTiffHeader(const TiffSource& source, TiffHeader* header) {
  // The mark is read little-endian on purpose: "II" gives 18761 and "MM"
  // 19789 whatever the file's order.
  TiffStatus status = ReadTypedValues(source, kByteOrderLittle, 0, 1, kTypeShort, &header->byteOrder);
  if (status != TiffStatus::Ok) return status;
  status = ReadTypedValues(source, header->byteOrder, 2, 1, kTypeShort, &header->version);
  if (status != TiffStatus::Ok) return status;
  return ReadTypedValues(source, header->byteOrder, 4, 1, kTypeLong, &header->firstIfd);
}

TiffStatus ReadDirEntry(const TiffSource& source, uint16_t byteOrder, uint32_t position, DirEntry* entry) {
  std::memset(entry, 0, sizeof *entry);
  uint16_t tagType[2] = {};
  TiffStatus status = ReadTypedValues(source, byteOrder, position, 2, kTypeShort, tagType);
  if (status != TiffStatus::Ok) return status;
  uint32_t countValue[2] = {};
  const uint64_t second = uint64_t{position} + 4;
  if (second > 0xFFFFFFFFu) return TiffStatus::ReadFailed;
  status = ReadTypedValues(source, byteOrder, static_cast<uint32_t>(second), 2, kTypeLong, countValue);
  if (status != TiffStatus::Ok) return status;
  entry->tag = tagType[0];
  entry->type = static_cast<FieldType>(tagType[1]);
  entry->count = countValue[0];
  entry->value = countValue[1];
  if (byteOrder != kByteOrderBig) return TiffStatus::Ok;

  // "MM": the value field was converted as one 32-bit unit. When it holds
  // the values themselves, put them back in memory order.
  uint32_t size = 0;
  if (FieldTypeSize(entry->type, &size) != TiffStatus::Ok) return TiffStatus::Ok;  // the tag layer decides
  if (uint64_t{size} * entry->count > 4) return TiffStatus::Ok;                     // an offset: already right
  switch (size) {
    case 2:
      // File 00 01 00 02 was read as 0x00010002; halves exchanged, memory
      // holds 01 00 02 00: SHORT 1 then SHORT 2.
      entry->value = (entry->value >> 16) | (entry->value << 16);
      break;
    case 1:
      SwapBytes32(&entry->value, &entry->value, 4);  // bytes back in file order
      break;
    default:  // a LONG is right; UNDEFINED keeps its 32-bit-converted order
      break;
  }
  return TiffStatus::Ok;
}

namespace {

// Reverses the bytes of every whole kUnit-byte unit. A unit is read whole
// before it is written, and the units run from the last one backwards when
// the destination starts inside the source, so overlapping buffers convert
// correctly; a trailing partial unit is left alone.
template <uint32_t kUnit>
void SwapUnits(const void* source, void* destination, uint32_t byteLength) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* dst = static_cast<uint8_t*>(destination);
  const uint32_t units = byteLength / kUnit;
  const bool backwards = dst > src && dst < src + byteLength;
  for (uint32_t k = 0; k < units; ++k) {
    const uint64_t at = uint64_t{backwards ? units - 1 - k : k} * kUnit;
    uint8_t unit[kUnit];
    for (uint32_t b = 0; b < kUnit; ++b) unit[b] = src[at + b];
    for (uint32_t b = 0; b < kUnit; ++b) dst[at + b] = unit[kUnit - 1 - b];
  }
}

}  // namespace

void SwapBytes16(const void* source, void* destination, uint32_t byteLength) {
  SwapUnits<2>(source, destination, byteLength);
}

void SwapBytes32(const void* source, void* destination, uint32_t byteLength) {
  SwapUnits<4>(source, destination, byteLength);
}

}  // namespace rasterin
