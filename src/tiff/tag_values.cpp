// Tag values: loading, coercion and element access.
//
// Inputs: one DirEntry (host order, from ReadDirEntry) and the TiffSource
// it was read from; output: a TagValue whose values sit inline in `value` (at most four
// bytes) or in a host block it owns. No state is kept between calls.
//
// Invariants kept for every record built here: an allocated record's block
// holds `blockCount` elements of `type`, so an element index below
// blockCount never leaves the block even after a caller rewrote `count`;
// and the block is locked from load to release, its address in `data`.
// Every size is computed in 64 bits and refused when it passes 32 bits.
#include "tiff/tag_values.h"

#include <cstring>

#include "host/host_memory.h"
#include "tiff/header.h"

namespace rasterin {
namespace {

constexpr uint16_t kTagJpegTables = 347;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Quotients of RATIONAL values are clamped to 16 bits (resolutions,
// reference black and white), whatever the target width.
constexpr uint32_t kQuotientMax = 65535;

bool ReadPiecewise(const TiffSource& source, uint16_t byteOrder, uint32_t offset, uint32_t count, FieldType type,
                   uint32_t size, uint8_t* out) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t left = count - done;
    const uint32_t n = left < kMaxTypedCount ? left : kMaxTypedCount;
    const uint64_t position = uint64_t{offset} + uint64_t{done} * size;
    // The first piece decides whether the values are there at all; a later
    // piece that finds no bytes means the array runs past the end of the
    // file, and its elements stay zero, as a short single read leaves them.
    if (position > kMax32) return done != 0;
    if (ReadTypedValues(source, byteOrder, static_cast<uint32_t>(position), static_cast<uint16_t>(n), type,
                        out + uint64_t{done} * size) != TiffStatus::Ok) {
      return done != 0;
    }
    done += n;
  }
  return true;
}

enum class Conversion : uint8_t { None, RationalQuotient, ClampLongToShort, Widen8, Widen16 };

Conversion ConversionFor(FieldType from, FieldType to) {
  if (from == kTypeRational && (to == kTypeLong || to == kTypeShort || to == kTypeSix)) {
    return Conversion::RationalQuotient;
  }
  if (from == kTypeLong && to == kTypeShort) return Conversion::ClampLongToShort;
  if (from == kTypeByte && (to == kTypeShort || to == kTypeLong)) return Conversion::Widen8;
  if (from == kTypeShort && to == kTypeLong) return Conversion::Widen16;
  return Conversion::None;
}

uint32_t SourceElement(const uint8_t* src, Conversion c, uint32_t i) {
  switch (c) {
    case Conversion::RationalQuotient: {
      uint32_t pair[2];
      std::memcpy(pair, src + 8 * uint64_t{i}, sizeof pair);
      if (pair[1] == 0) return kQuotientMax;
      const uint32_t q = pair[0] / pair[1];
      return q > kQuotientMax ? kQuotientMax : q;
    }
    case Conversion::ClampLongToShort: {
      uint32_t v;
      std::memcpy(&v, src + 4 * uint64_t{i}, sizeof v);
      return v > 0xFFFFu ? 0xFFFFu : v;
    }
    case Conversion::Widen8: return src[i];
    case Conversion::Widen16: {
      uint16_t v;
      std::memcpy(&v, src + 2 * uint64_t{i}, sizeof v);
      return v;
    }
    case Conversion::None: break;
  }
  return 0;
}

void StoreElement(uint8_t* dst, uint32_t targetSize, uint32_t i, uint32_t v) {
  if (targetSize == 4) {
    std::memcpy(dst + 4 * uint64_t{i}, &v, 4);
  } else {
    const uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(dst + 2 * uint64_t{i}, &s, 2);
  }
}

}  // namespace

TiffStatus LoadTagValue(const TiffSource& source, uint16_t byteOrder, const DirEntry& entry, uint32_t entryPosition,
                        TagValue* out) {
  *out = TagValue{};
  out->present = 1;
  out->tag = entry.tag;
  out->type = entry.type;
  out->count = entry.count;
  out->entryPosition = entryPosition;

  uint32_t size = 0;
  if (FieldTypeSize(entry.type, &size) != TiffStatus::Ok) {
    out->present = 0;
    return TiffStatus::UnusableValue;
  }
  // UNDEFINED (size 0) values are never loaded: with a non-zero count only
  // JPEGTables is usable, and it keeps the tables' offset inline.
  const uint64_t byteLength = uint64_t{size} * entry.count;
  if (byteLength > kMax32 || (size == 0 && entry.count != 0 && entry.tag != kTagJpegTables)) {
    out->present = 0;
    return TiffStatus::UnusableValue;
  }
  if (byteLength <= 4) {
    out->value = entry.value;
    return TiffStatus::Ok;
  }

  // The value field is an offset. These bounds use the element count, so an
  // array may run past the end of the file; those elements read as zero.
  const uint32_t offset = entry.value;
  const uint32_t fileSize = source.fileSize;
  if (offset == 0 ||
      (fileSize != 0 && (offset > fileSize || entry.count > fileSize || uint64_t{offset} + entry.count > fileSize))) {
    out->present = 0;
    return TiffStatus::UnusableValue;
  }

  MemHandle block = MemAlloc(byteLength);
  if (block == 0) {
    out->present = 0;
    return TiffStatus::NoMemory;
  }
  auto* data = static_cast<uint8_t*>(MemLock(block));
  if (data == nullptr) {
    MemFree(block);
    out->present = 0;
    return TiffStatus::LockFailed;
  }
  std::memset(data, 0, static_cast<size_t>(byteLength));
  if (!ReadPiecewise(source, byteOrder, offset, entry.count, entry.type, size, data)) {
    MemUnlock(block);
    MemFree(block);
    out->present = 0;
    return TiffStatus::UnusableValue;
  }
  std::memcpy(&out->value, data, 4);
  out->block = block;
  out->data = data;
  out->allocated = 1;
  out->blockCount = entry.count;
  return TiffStatus::Ok;
}

TiffStatus CoerceTagValue(TagValue* value, FieldType targetType) {
  const FieldType sourceType = value->type;
  if (sourceType == targetType) return TiffStatus::Ok;

  uint32_t sourceSize = 0;
  const TiffStatus sourceStatus = FieldTypeSize(sourceType, &sourceSize);
  if (sourceStatus != TiffStatus::Ok) return sourceStatus;
  uint32_t targetSize = 0;
  const TiffStatus targetStatus = FieldTypeSize(targetType, &targetSize);
  if (targetStatus != TiffStatus::Ok) return targetStatus;

  const Conversion conversion = ConversionFor(sourceType, targetType);
  if (conversion == Conversion::None) return TiffStatus::BadCoercion;

  const uint32_t count = value->count;
  const uint64_t sourceBytes = uint64_t{sourceSize} * count;
  const uint64_t targetBytes = uint64_t{targetSize} * count;
  if (targetBytes > kMax32) return TiffStatus::BadCoercion;
  // The storage must be what the size says: a locked block for more than
  // four bytes (holding every element), the value field otherwise.
  if (sourceBytes > 4) {
    if (value->allocated == 0 || value->block == 0 || value->data == nullptr || value->blockCount < count) {
      return TiffStatus::BadCoercion;
    }
  } else if (value->allocated != 0) {
    return TiffStatus::BadCoercion;
  }

  const uint8_t* source = sourceBytes > 4 ? value->data : reinterpret_cast<const uint8_t*>(&value->value);

  uint32_t scratch = 0;
  uint8_t* target = reinterpret_cast<uint8_t*>(&scratch);
  MemHandle newBlock = 0;
  if (targetBytes > 4) {
    target = static_cast<uint8_t*>(MemAllocLockedZero(targetBytes, &newBlock));
    // MemAllocLockedZero cannot tell allocation from lock failure; both
    // leave nothing allocated.
    if (target == nullptr) return TiffStatus::NoMemory;
  }

  for (uint32_t i = 0; i < count; ++i) StoreElement(target, targetSize, i, SourceElement(source, conversion, i));

  DropTagBlock(value);
  value->type = targetType;
  if (newBlock != 0) {
    std::memcpy(&value->value, target, 4);
    value->block = newBlock;
    value->data = target;
    value->allocated = 1;
    value->blockCount = count;
  } else {
    value->value = scratch;
  }
  return TiffStatus::Ok;
}

namespace {

// Outcome of reading one element of a record.
enum class ElementRead : uint8_t {
  Value,       // the element, zero-extended
  Missing,     // absent record, or an index past the count or the stored elements
  Unreadable,  // a type without an element width, or a block nobody holds locked
};

ElementRead ReadElement(const TagValue& v, uint32_t index, uint32_t* out) {
  if (v.present == 0 || index >= v.count) return ElementRead::Missing;
  uint32_t size = 0;
  switch (v.type) {
    case kTypeByte:
    case kTypeAscii: size = 1; break;
    case kTypeShort:
    case kTypeSix: size = 2; break;
    case kTypeLong: size = 4; break;
    default: return ElementRead::Unreadable;
  }
  const uint8_t* bytes = nullptr;
  if (v.allocated == 0) {
    // Elements beyond the four value bytes were never stored (a count
    // raised after loading): they read like elements past the count.
    if (uint64_t{index} * size + size > 4) return ElementRead::Missing;
    bytes = reinterpret_cast<const uint8_t*>(&v.value) + index * size;
  } else {
    if (index >= v.blockCount) return ElementRead::Missing;
    if (v.data == nullptr) return ElementRead::Unreadable;
    bytes = v.data + uint64_t{index} * size;
  }
  if (size == 1) {
    *out = bytes[0];
  } else if (size == 2) {
    uint16_t e;
    std::memcpy(&e, bytes, 2);
    *out = e;
  } else {
    std::memcpy(out, bytes, 4);
  }
  return ElementRead::Value;
}

}  // namespace

TiffStatus GetTagElement(const TiffImageDesc* desc, uint16_t slot, uint32_t index, void* out) {
  if (slot >= kSlotCount) return TiffStatus::ReadFailed;
  const TagValue& v = desc->slots[slot];
  uint32_t element = 0;
  switch (ReadElement(v, index, &element)) {
    case ElementRead::Missing: return TiffStatus::Ok;
    case ElementRead::Unreadable: return TiffStatus::ReadFailed;
    case ElementRead::Value: break;
  }
  // The width written is the slot type's (1, 2 or 4 bytes).
  if (v.type == kTypeByte || v.type == kTypeAscii) {
    *static_cast<uint8_t*>(out) = static_cast<uint8_t>(element);
  } else if (v.type == kTypeLong) {
    std::memcpy(out, &element, 4);
  } else {
    const uint16_t e = static_cast<uint16_t>(element);
    std::memcpy(out, &e, 2);
  }
  return TiffStatus::Ok;
}

uint32_t TagElementOr(const TiffImageDesc& desc, uint16_t slot, uint32_t index, uint32_t fallback) {
  if (slot >= kSlotCount) return fallback;
  uint32_t element = 0;
  return ReadElement(desc.slots[slot], index, &element) == ElementRead::Value ? element : fallback;
}

void ReadReferenceBlackWhite(const TiffImageDesc& desc, uint32_t reference[6]) {
  static constexpr uint32_t kFullRange[6] = {0, 255, 128, 255, 128, 255};
  const TagValue& field = desc.slots[kSlotReferenceBlackWhite];
  const bool usable = field.present != 0 && field.count >= 6;
  for (uint32_t i = 0; i < 6; ++i) {
    reference[i] = usable ? TagElementOr(desc, kSlotReferenceBlackWhite, i, kFullRange[i]) : kFullRange[i];
  }
}

void DropTagBlock(TagValue* value) {
  if (value->data != nullptr) {
    MemUnlockFree(&value->block);
  } else {
    MemFreeHandle(&value->block);
  }
  value->data = nullptr;
  value->allocated = 0;
  value->blockCount = 0;
}

void ReleaseTagValue(TagValue* value) {
  DropTagBlock(value);
  *value = TagValue{};
}

void ReleaseTagValues(TiffImageDesc* desc) {
  for (TagValue& v : desc->slots) {
    if (v.allocated != 0 || v.block != 0) ReleaseTagValue(&v);
  }
}

}  // namespace rasterin
