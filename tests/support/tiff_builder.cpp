// Layout and encoding of TiffBuilder files (see tiff_builder.h).
//
// Build() runs in two passes: the first assigns every blob, IFD and
// out-of-line value its TIFF-relative position (sizes depend only on type and
// count, never on the values), the second writes the bytes with every
// reference resolved.
#include "support/tiff_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

// Aborts the test program, so a mistake in a test's setup cannot pass for a deliberately broken
// file. Being noreturn, it lets callers carry on after the check without an else branch.
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "TiffBuilder misuse: %s\n", what);
  std::abort();
}

bool IsRationalType(uint16_t type) { return type == kTiffRational || type == kTiffSRational; }

// Size of one encoded unit and units per element (rationals are two LONGs).
uint32_t UnitSize(uint16_t type) { return IsRationalType(type) ? 4 : TiffTypeSize(type); }
uint32_t UnitsPerElement(uint16_t type) { return IsRationalType(type) ? 2 : 1; }

// Rounds up to a multiple: 13 aligned to 4 gives 16 / 4 * 4 = 16, and 12 stays 12. The early
// return also keeps an alignment of 0 out of the division.
uint32_t AlignUp(uint32_t value, uint32_t align) {
  if (align <= 1) return value;
  return (value + align - 1) / align * align;
}

}  // namespace

// This is the size of a whole element, so rationals give 8 here while UnitSize() gives 4 for each
// half. FLOAT and DOUBLE values are written as the integer bits given in V, without conversion
// from a number.
uint32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case kTiffByte:
    case kTiffAscii:
    case kTiffSByte:
    case kTiffUndefined:
      return 1;
    case kTiffShort:
    case kTiffSShort:
      return 2;
    case kTiffRational:
    case kTiffSRational:
    case kTiffDouble:
      return 8;
    default:  // LONG, SLONG, FLOAT, IFD, 32768, unknown
      return 4;
  }
}

// Stores just the blob index. The index is checked and turned into a position by Resolve() during
// Build(), when the layout is known.
V V::OffsetOf(BlobId blob, int64_t plus) {
  V v;
  v.kind = Kind::kBlobOffset;
  v.number = blob;
  v.plus = plus;
  return v;
}

V V::SizeOf(BlobId blob, int64_t plus) {
  V v;
  v.kind = Kind::kBlobSize;
  v.number = blob;
  v.plus = plus;
  return v;
}

// The index may name an IFD that has not been added yet, as long as it exists when Build()
// resolves it.
V V::IfdAt(uint32_t index, int64_t plus) {
  V v;
  v.kind = Kind::kIfdOffset;
  v.number = index;
  v.plus = plus;
  return v;
}

// ---------------------------------------------------------------- TiffIfd

TiffIfd& TiffIfd::Add(uint16_t tag, uint16_t type, const std::vector<V>& values) {
  Entry e;
  e.tag = tag;
  e.type = type;
  // For rationals the list holds two values per element: {72, 1, 300, 1} gives count 2 and 16
  // payload bytes.
  e.count = static_cast<uint32_t>(values.size() / UnitsPerElement(type));
  e.values = values;
  entries_.push_back(std::move(e));
  return *this;
}

TiffIfd& TiffIfd::Rational(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  std::vector<V> flat;
  for (const auto& [num, den] : values) {
    flat.emplace_back(num);
    flat.emplace_back(den);
  }
  return Add(tag, kTiffRational, flat);
}

TiffIfd& TiffIfd::Ascii(uint16_t tag, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The NUL counts towards the payload, so "abc" still fits inline with 4 bytes while "abcd" needs
  // 5 and goes out of line.
  bytes.push_back(0);
  return AddRaw(tag, kTiffAscii, bytes);
}

TiffIfd& TiffIfd::AddRaw(uint16_t tag, uint16_t type, const std::vector<uint8_t>& payload, int64_t count) {
  Entry e;
  e.tag = tag;
  e.type = type;
  // Without an explicit count, 6 bytes of SHORT give 3. An explicit count changes just the count
  // field; placement still follows the real payload size.
  e.count = count >= 0 ? static_cast<uint32_t>(count)
                       : static_cast<uint32_t>(payload.size() / std::max<uint32_t>(1, TiffTypeSize(type)));
  e.rawPayload = payload;
  e.hasRawPayload = true;
  entries_.push_back(std::move(e));
  return *this;
}

TiffIfd& TiffIfd::RawEntry(uint16_t tag, uint16_t type, uint32_t count, V valueField) {
  Entry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  // A verbatim entry has payload size 0 in the layout, so no space is reserved for it whatever its
  // type and count claim.
  e.verbatim = true;
  e.valueField = valueField;
  entries_.push_back(std::move(e));
  return *this;
}

TiffIfd& TiffIfd::RawEntryBytes(uint16_t tag, uint16_t type, uint32_t count,
                                const std::vector<uint8_t>& valueField) {
  // The length matters beyond the format: Build() recognises this form by valueFieldBytes holding
  // 4 bytes, and otherwise writes valueField.
  if (valueField.size() != 4) Misuse("RawEntryBytes needs exactly 4 value-field bytes");
  Entry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.verbatim = true;
  e.valueFieldBytes = valueField;
  entries_.push_back(std::move(e));
  return *this;
}

TiffIfd& TiffIfd::BasicImage(uint32_t width, uint32_t length, uint16_t bitsPerSample, uint16_t samplesPerPixel,
                             uint16_t photometric) {
  Long(kTagImageWidth, {width});
  Long(kTagImageLength, {length});
  // Zero samples still produce one BitsPerSample value. These calls append entries and do not
  // replace earlier ones, so use Remove() first to change a tag.
  Short(kTagBitsPerSample, std::vector<V>(std::max<uint16_t>(1, samplesPerPixel), V(bitsPerSample)));
  Short(kTagPhotometric, {photometric});
  Short(kTagSamplesPerPixel, {samplesPerPixel});
  return *this;
}

// The strip data goes into the owning builder as blobs, and the two arrays refer to them in the
// same order. With type SHORT only the low 16 bits of each offset and size are written.
TiffIfd& TiffIfd::Strips(const std::vector<std::vector<uint8_t>>& strips, uint16_t type) {
  std::vector<V> offsets;
  std::vector<V> counts;
  for (const auto& s : strips) {
    const BlobId id = owner_->AddBlob(s);
    offsets.push_back(V::OffsetOf(id));
    counts.push_back(V::SizeOf(id));
  }
  Add(kTagStripOffsets, type, offsets);
  Add(kTagStripByteCounts, type, counts);
  return *this;
}

TiffIfd& TiffIfd::Tiles(uint32_t tileWidth, uint32_t tileLength, const std::vector<std::vector<uint8_t>>& tiles,
                        uint16_t type) {
  Long(kTagTileWidth, {tileWidth});
  Long(kTagTileLength, {tileLength});
  std::vector<V> offsets;
  std::vector<V> counts;
  for (const auto& t : tiles) {
    const BlobId id = owner_->AddBlob(t);
    offsets.push_back(V::OffsetOf(id));
    counts.push_back(V::SizeOf(id));
  }
  Add(kTagTileOffsets, type, offsets);
  Add(kTagTileByteCounts, type, counts);
  return *this;
}

// The separate flag lets an explicit 0 end the chain early, which differs from leaving the pointer
// at its default.
TiffIfd& TiffIfd::SetNext(V next) {
  hasNext_ = true;
  next_ = next;
  return *this;
}

// Affects just the 2-byte count field, which takes the low 16 bits. Layout and the next pointer's
// position still follow the real entries.
TiffIfd& TiffIfd::SetEntryCountOverride(uint32_t count) {
  hasCountOverride_ = true;
  countOverride_ = count;
  return *this;
}

// Build() sorts the stored entries in place, so this has to be called before the first Build() to
// preserve the order of adding.
TiffIfd& TiffIfd::KeepOrder() {
  keepOrder_ = true;
  return *this;
}

// Blobs that the removed entries referred to stay in the builder and are still written.
TiffIfd& TiffIfd::Remove(uint16_t tag) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [tag](const Entry& e) { return e.tag == tag; }),
                 entries_.end());
  return *this;
}

// The index follows the written order, so after sorting it can differ from the order of adding.
// Entries added since the last Build() have no offset yet.
uint32_t TiffIfd::EntryOffset(size_t i) const {
  if (i >= entryOffsets_.size()) Misuse("EntryOffset before Build() or index out of range");
  return entryOffsets_[i];
}

// ------------------------------------------------------------ TiffBuilder

TiffBuilder::TiffBuilder(TiffByteOrder order) : bigEndian_(order == kBigEndian) {}

TiffIfd& TiffBuilder::AddIfd() {
  // A deque keeps references to its elements valid when it grows at the end, which callers holding
  // an earlier TiffIfd& depend on.
  ifds_.push_back(TiffIfd(this));
  return ifds_.back();
}

BlobId TiffBuilder::AddBlob(std::vector<uint8_t> bytes, uint32_t align) {
  // The id is the index in blobs_, which is never reordered or shortened, so ids remain valid.
  // Alignment is applied to the TIFF-relative position, not the physical one.
  blobs_.push_back(Blob{std::move(bytes), align == 0 ? 1 : align});
  return static_cast<BlobId>(blobs_.size() - 1);
}

void TiffBuilder::SetByteOrderMark(uint16_t rawMark) {
  hasMark_ = true;
  mark_ = rawMark;
}

void TiffBuilder::SetVersion(uint16_t version) { version_ = version; }

void TiffBuilder::SetFirstIfd(V offset) {
  hasFirstIfd_ = true;
  firstIfd_ = offset;
}

void TiffBuilder::SetWrapper(uint32_t base, uint8_t fill) {
  // The base value occupies bytes 20 to 23 of the prefix, so a shorter prefix could not hold it.
  // Base 0 means no wrapper.
  if (base != 0 && base < 24) Misuse("wrapper base must be 0 or at least 24");
  base_ = base;
  wrapperFill_ = fill;
}

// Offsets are meaningful once pass 1 of Build() has placed things. A negative plus is allowed: a
// 10-byte blob with plus -3 resolves to 7, and a result below zero wraps, after which PutUnit()
// keeps its low bytes.
uint64_t TiffBuilder::Resolve(const V& v) const {
  switch (v.kind) {
    case V::Kind::kLiteral:
      return v.number;
    case V::Kind::kBlobOffset:
      if (v.number >= blobs_.size()) Misuse("V::OffsetOf names no blob");
      return static_cast<uint64_t>(blobs_[v.number].offset + v.plus);
    case V::Kind::kBlobSize:
      if (v.number >= blobs_.size()) Misuse("V::SizeOf names no blob");
      return static_cast<uint64_t>(static_cast<int64_t>(blobs_[v.number].bytes.size()) + v.plus);
    case V::Kind::kIfdOffset:
      if (v.number >= ifdOffsets_.size()) Misuse("V::IfdAt names no IFD");
      return static_cast<uint64_t>(ifdOffsets_[v.number] + v.plus);
  }
  return 0;
}

// Writes the low size bytes of value and drops higher ones. The buffer grows with zeros if the
// unit ends past it.
void TiffBuilder::PutUnit(std::vector<uint8_t>& out, size_t at, uint64_t value, uint32_t size) const {
  if (out.size() < at + size) out.resize(at + size, 0);
  for (uint32_t i = 0; i < size; ++i) {
    // For 0x0102 in 2 bytes, big-endian shifts by 8 then 0 and writes 01 02; little-endian shifts
    // by 0 then 8 and writes 02 01.
    const uint32_t shift = bigEndian_ ? 8 * (size - 1 - i) : 8 * i;
    out[at + i] = static_cast<uint8_t>(value >> shift);
  }
}

std::vector<uint8_t> TiffBuilder::Encode(uint16_t type, const std::vector<uint64_t>& values) const {
  const uint32_t unit = UnitSize(type);
  std::vector<uint8_t> out;
  out.reserve(values.size() * unit);
  for (size_t i = 0; i < values.size(); ++i) PutUnit(out, i * unit, values[i], unit);
  return out;
}

// The length returned here must equal PayloadSize() for the same entry, because pass 1 reserved
// exactly that much. Raw payloads pass through without byte swapping.
std::vector<uint8_t> TiffBuilder::EncodeEntryPayload(const TiffIfd::Entry& e) const {
  if (e.hasRawPayload) return e.rawPayload;
  std::vector<uint64_t> resolved;
  resolved.reserve(e.values.size());
  for (const V& v : e.values) resolved.push_back(Resolve(v));
  return Encode(e.type, resolved);
}

// Works from counts and sizes alone, since references cannot be resolved while positions are still
// being assigned. Two SHORTs take 4 bytes and stay inline; three take 6 and go out of line.
uint32_t TiffBuilder::PayloadSize(const TiffIfd::Entry& e) const {
  if (e.verbatim) return 0;
  if (e.hasRawPayload) return static_cast<uint32_t>(e.rawPayload.size());
  return static_cast<uint32_t>(e.values.size()) * UnitSize(e.type);
}

std::vector<uint8_t> TiffBuilder::Build() {
  // Entry order as written.
  for (TiffIfd& ifd : ifds_) {
    if (!ifd.keepOrder_) {
      std::stable_sort(ifd.entries_.begin(), ifd.entries_.end(),
                       [](const TiffIfd::Entry& a, const TiffIfd::Entry& b) { return a.tag < b.tag; });
    }
  }

  // Pass 1: positions (TIFF-relative).
  uint32_t pos = 8;
  // Both placement steps advance the same pos, so the order in which they are called is the order
  // in the file. After a 3-byte blob at 8, a blob aligned to 4 moves from 11 to 12.
  auto placeBlobs = [&] {
    for (Blob& b : blobs_) {
      pos = AlignUp(pos, b.align);
      b.offset = pos;
      pos += static_cast<uint32_t>(b.bytes.size());
    }
  };
  ifdOffsets_.assign(ifds_.size(), 0);
  auto placeIfds = [&] {
    for (size_t k = 0; k < ifds_.size(); ++k) {
      TiffIfd& ifd = ifds_[k];
      pos = AlignUp(pos, 2);
      ifdOffsets_[k] = pos;
      ifd.entryOffsets_.clear();
      for (size_t i = 0; i < ifd.entries_.size(); ++i) {
        ifd.entryOffsets_.push_back(pos + 2 + static_cast<uint32_t>(12 * i));
      }
      // Count field, 12 bytes per entry, then the next pointer. An IFD at 16 with two entries has
      // them at 18 and 30, its next pointer at 42 and its first out-of-line value at 46.
      pos += 2 + 12 * static_cast<uint32_t>(ifd.entries_.size()) + 4;
      for (TiffIfd::Entry& e : ifd.entries_) {
        const uint32_t size = PayloadSize(e);
        // Small payloads go into the entry's own value field and take no extra space; verbatim
        // entries leave here too.
        if (size <= 4) continue;
        pos = AlignUp(pos, 2);
        e.valueOffset = pos;
        pos += size;
      }
    }
  };
  if (layout_ == Layout::kBlobsFirst) {
    placeBlobs();
    placeIfds();
  } else {
    placeIfds();
    placeBlobs();
  }
  const uint32_t tiffSize = pos;

  // Pass 2: bytes.
  std::vector<uint8_t> tiff(tiffSize, 0);
  // Written low byte first whatever the file's order; the default marks have two equal bytes, so
  // they read the same either way. An overridden mark does not change the byte order of the other
  // fields.
  const uint16_t mark = hasMark_ ? mark_ : (bigEndian_ ? 0x4D4D : 0x4949);
  tiff[0] = static_cast<uint8_t>(mark);
  tiff[1] = static_cast<uint8_t>(mark >> 8);
  PutUnit(tiff, 2, version_, 2);
  const uint64_t first = hasFirstIfd_ ? Resolve(firstIfd_) : (ifds_.empty() ? 0 : ifdOffsets_[0]);
  PutUnit(tiff, 4, first, 4);

  for (const Blob& b : blobs_) std::copy(b.bytes.begin(), b.bytes.end(), tiff.begin() + b.offset);

  for (size_t k = 0; k < ifds_.size(); ++k) {
    const TiffIfd& ifd = ifds_[k];
    uint32_t at = ifdOffsets_[k];
    const uint32_t n = ifd.hasCountOverride_ ? ifd.countOverride_ : static_cast<uint32_t>(ifd.entries_.size());
    PutUnit(tiff, at, n, 2);
    at += 2;
    for (const TiffIfd::Entry& e : ifd.entries_) {
      PutUnit(tiff, at, e.tag, 2);
      PutUnit(tiff, at + 2, e.type, 2);
      PutUnit(tiff, at + 4, e.count, 4);
      if (e.verbatim) {
        // Four stored bytes mean RawEntryBytes(), copied as they are. RawEntry() leaves the vector
        // empty, and its value is resolved and written in the file's order.
        if (e.valueFieldBytes.size() == 4) {
          std::copy(e.valueFieldBytes.begin(), e.valueFieldBytes.end(), tiff.begin() + at + 8);
        } else {
          PutUnit(tiff, at + 8, Resolve(e.valueField), 4);
        }
      } else {
        const std::vector<uint8_t> payload = EncodeEntryPayload(e);
        // Inline values start at the first byte of the field in both byte orders, and unused bytes
        // keep the buffer's zeros. A big-endian SHORT of 1 becomes 00 01 00 00.
        if (payload.size() <= 4) {
          std::copy(payload.begin(), payload.end(), tiff.begin() + at + 8);
        } else {
          PutUnit(tiff, at + 8, e.valueOffset, 4);
          std::copy(payload.begin(), payload.end(), tiff.begin() + e.valueOffset);
        }
      }
      at += 12;
    }
    uint64_t next = 0;
    // An explicit pointer wins over the default chain, even for the last IFD. By now at has passed
    // the real entries, so it matches the place reserved in pass 1.
    if (ifd.hasNext_) {
      next = Resolve(ifd.next_);
    } else if (k + 1 < ifds_.size()) {
      next = ifdOffsets_[k + 1];
    }
    PutUnit(tiff, at, next, 4);
  }

  std::vector<uint8_t> file;
  if (base_ != 0) {
    file.assign(base_, wrapperFill_);
    // Little-endian even in a big-endian file: a base of 288 (0x120) is stored as 20 01 00 00.
    for (uint32_t i = 0; i < 4; ++i) file[20 + i] = static_cast<uint8_t>(base_ >> (8 * i));
  }
  file.insert(file.end(), tiff.begin(), tiff.end());
  file.insert(file.end(), trailer_.begin(), trailer_.end());
  return file;
}

uint32_t TiffBuilder::IfdOffset(size_t index) const {
  if (index >= ifdOffsets_.size()) Misuse("IfdOffset before Build() or index out of range");
  return ifdOffsets_[index];
}

// The check covers the id alone; the offset is the one assigned by the latest Build().
uint32_t TiffBuilder::BlobOffset(BlobId blob) const {
  if (blob >= blobs_.size()) Misuse("BlobOffset names no blob");
  return blobs_[blob].offset;
}

uint32_t TiffBuilder::BlobSize(BlobId blob) const {
  if (blob >= blobs_.size()) Misuse("BlobSize names no blob");
  return static_cast<uint32_t>(blobs_[blob].bytes.size());
}

// Uses the current base_, so the wrapper must be the one the file was built with. With base 32,
// position 4 is physical byte 36.
void TiffBuilder::PutU16(std::vector<uint8_t>& file, uint32_t position, uint16_t value) const {
  PutUnit(file, static_cast<size_t>(base_) + position, value, 2);
}

void TiffBuilder::PutU32(std::vector<uint8_t>& file, uint32_t position, uint32_t value) const {
  PutUnit(file, static_cast<size_t>(base_) + position, value, 4);
}

}  // namespace testsupport
