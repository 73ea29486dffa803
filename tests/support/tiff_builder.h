// Byte-exact TIFF files for tests, in either byte order.
//
// A TiffBuilder holds a header, any number of image file directories (IFDs)
// and any number of data blobs (strip and tile data, JPEG streams, value
// arrays). Build() lays them out and returns the whole file:
//
//   [wrapper prefix][8-byte header][blobs...][IFD 0][its values][IFD 1]...
//
// (or IFDs before blobs with SetLayout(Layout::kIfdsFirst)). Every offset
// written into the file is TIFF-relative, i.e. counted from the header, as
// the format wants; a wrapper prefix (format 1504) only shifts the physical
// position and carries the base at byte 20, little-endian.
//
// Offsets are not known until Build(), so element values are given as `V`:
// a literal number, or a reference resolved at Build() time to the
// TIFF-relative offset / byte size of a blob, or to the offset of an IFD.
//
//   testsupport::TiffBuilder b(testsupport::kBigEndian);
//   auto& ifd = b.AddIfd();
//   ifd.BasicImage(4, 2, 8, 1, 1)           // width, length, bits, samples, photometric
//      .Strips({{1, 2, 3, 4}, {5, 6, 7, 8}}) // two strips, offsets and byte counts
//      .Long(278, {1});                       // RowsPerStrip
//   std::vector<uint8_t> file = b.Build();
//   uint32_t ifdPos = b.IfdOffset(0);        // valid after Build()
//
// Values of any field type go inline when they fit in four bytes, else out
// of line right after their IFD (even-aligned). Entries are written sorted by
// tag (stable, so duplicates keep their order) unless KeepOrder() is called.
//
// Broken files: RawEntry() writes an entry with any type, count and value
// field (counts that wrap, offsets past EOF, offsets into blobs); SetNext()
// points an IFD's next pointer anywhere (IfdAt() for loops);
// SetEntryCountOverride() lies about the entry count; SetFirstIfd() moves
// the header's pointer; SetByteOrderMark()/SetVersion() write any header;
// truncate or patch the returned vector (PutU16/PutU32 write in the file's
// byte order) for the rest.
//
// The API only grows; existing calls keep their meaning.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum TiffByteOrder : int { kLittleEndian = 0, kBigEndian = 1 };

// TIFF field types (TIFF 6.0 numbering).
enum TiffFieldType : uint16_t {
  kTiffByte = 1,
  kTiffAscii = 2,
  kTiffShort = 3,
  kTiffLong = 4,
  kTiffRational = 5,
  kTiffSByte = 6,
  kTiffUndefined = 7,
  kTiffSShort = 8,
  kTiffSLong = 9,
  kTiffSRational = 10,
  kTiffFloat = 11,
  kTiffDouble = 12,
  kTiffIfd = 13,
};

// Tag numbers the tests use most.
enum TiffTag : uint16_t {
  kTagNewSubfileType = 254,
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagFillOrder = 266,
  kTagImageDescription = 270,
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagPlanarConfiguration = 284,
  kTagGrayResponseUnit = 290,
  kTagGrayResponseCurve = 291,
  kTagT4Options = 292,
  kTagT6Options = 293,
  kTagResolutionUnit = 296,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagArtist = 315,
  kTagPredictor = 317,
  kTagColorMap = 320,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagExtraSamples = 338,
  kTagJpegTables = 347,
  kTagJpegProc = 512,
  kTagJpegInterchangeFormat = 513,
  kTagJpegInterchangeFormatLength = 514,
  kTagJpegRestartInterval = 515,
  kTagJpegQTables = 519,
  kTagJpegDcTables = 520,
  kTagJpegAcTables = 521,
  kTagYCbCrCoefficients = 529,
  kTagYCbCrSubSampling = 530,
  kTagYCbCrPositioning = 531,
  kTagReferenceBlackWhite = 532,
  kTagCopyright = 33432,
  kTagExifIfd = 34665,
  kTagGpsIfd = 34853,
};

// Element size the builder writes for a type: the TIFF 6.0 sizes; type 32768
// and unknown types are written as 4-byte elements.
uint32_t TiffTypeSize(uint16_t type);

using BlobId = uint32_t;

// One element value: a literal, or a reference resolved at Build().
struct V {
  enum class Kind : uint8_t { kLiteral, kBlobOffset, kBlobSize, kIfdOffset };
  V(uint64_t literal = 0) : kind(Kind::kLiteral), number(literal) {}  // NOLINT: implicit by design
  V(int literal) : kind(Kind::kLiteral), number(static_cast<uint64_t>(static_cast<int64_t>(literal))) {}  // NOLINT
  V(uint32_t literal) : kind(Kind::kLiteral), number(literal) {}  // NOLINT
  V(int64_t literal) : kind(Kind::kLiteral), number(static_cast<uint64_t>(literal)) {}  // NOLINT
  // TIFF-relative offset of a blob, plus `plus` bytes.
  static V OffsetOf(BlobId blob, int64_t plus = 0);
  // Byte size of a blob, plus `plus`.
  static V SizeOf(BlobId blob, int64_t plus = 0);
  // TIFF-relative offset of IFD `index`, plus `plus`.
  static V IfdAt(uint32_t index, int64_t plus = 0);

  Kind kind;
  uint64_t number;   // literal value, or blob / IFD index
  int64_t plus = 0;  // added to a resolved reference
};

class TiffBuilder;

// One image file directory. Obtained from TiffBuilder::AddIfd(); the
// reference stays valid for the builder's lifetime. Every adder returns
// *this so calls chain.
class TiffIfd {
 public:
  // Typed values; count = number of values (for RATIONAL types the list
  // holds numerator, denominator pairs and count = size / 2).
  TiffIfd& Add(uint16_t tag, uint16_t type, const std::vector<V>& values);
  TiffIfd& Byte(uint16_t tag, const std::vector<V>& values) { return Add(tag, kTiffByte, values); }
  TiffIfd& Short(uint16_t tag, const std::vector<V>& values) { return Add(tag, kTiffShort, values); }
  TiffIfd& Long(uint16_t tag, const std::vector<V>& values) { return Add(tag, kTiffLong, values); }
  // RATIONAL values as {numerator, denominator} pairs.
  TiffIfd& Rational(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values);
  // ASCII text; a terminating NUL is appended (count includes it).
  TiffIfd& Ascii(uint16_t tag, const std::string& text);
  // Payload bytes already in file order, of `type`; count defaults to
  // bytes / TiffTypeSize(type) (pass `count` to write any other count).
  // Inline when the payload has at most 4 bytes, else out of line.
  TiffIfd& AddRaw(uint16_t tag, uint16_t type, const std::vector<uint8_t>& payload, int64_t count = -1);
  TiffIfd& Undefined(uint16_t tag, const std::vector<uint8_t>& bytes) { return AddRaw(tag, kTiffUndefined, bytes); }
  // An entry written verbatim: any type and count, the 4-byte value field as
  // a 32-bit value in the file's byte order (an offset, or V::OffsetOf a
  // blob holding the values), nothing written out of line.
  TiffIfd& RawEntry(uint16_t tag, uint16_t type, uint32_t count, V valueField);
  // Same with the four value-field bytes verbatim (in file order).
  TiffIfd& RawEntryBytes(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& valueField);

  // ImageWidth, ImageLength (LONG), BitsPerSample (SHORT, one value per
  // sample), SamplesPerPixel and PhotometricInterpretation (SHORT).
  TiffIfd& BasicImage(uint32_t width, uint32_t length, uint16_t bitsPerSample, uint16_t samplesPerPixel,
                      uint16_t photometric);
  // One blob per strip; StripOffsets and StripByteCounts of `type` (SHORT or
  // LONG) referring to them.
  TiffIfd& Strips(const std::vector<std::vector<uint8_t>>& strips, uint16_t type = kTiffLong);
  // TileWidth, TileLength (LONG), one blob per tile and TileOffsets /
  // TileByteCounts of `type`.
  TiffIfd& Tiles(uint32_t tileWidth, uint32_t tileLength, const std::vector<std::vector<uint8_t>>& tiles,
                 uint16_t type = kTiffLong);

  // Next-IFD pointer; default: the following IFD's offset, 0 after the last.
  TiffIfd& SetNext(V next);
  // Entry count written in the file instead of the real one.
  TiffIfd& SetEntryCountOverride(uint32_t count);
  // Write the entries in the order they were added.
  TiffIfd& KeepOrder();
  // Removes every entry of `tag`.
  TiffIfd& Remove(uint16_t tag);
  // Number of entries added so far.
  size_t EntryCount() const { return entries_.size(); }
  // TIFF-relative offset of entry i (file order) of this IFD, valid after
  // Build().
  uint32_t EntryOffset(size_t i) const;

 private:
  friend class TiffBuilder;
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // Either the values (encoded at Build()) or a verbatim value field.
    std::vector<V> values;            // typed values (elements, rationals as 2 each)
    std::vector<uint8_t> rawPayload;  // bytes in file order (AddRaw)
    bool hasRawPayload = false;
    bool verbatim = false;            // RawEntry / RawEntryBytes
    V valueField;
    std::vector<uint8_t> valueFieldBytes;
    uint32_t valueOffset = 0;  // set at layout: out-of-line position
  };
  explicit TiffIfd(TiffBuilder* owner) : owner_(owner) {}
  TiffBuilder* owner_;
  std::vector<Entry> entries_;
  bool hasNext_ = false;
  V next_;
  bool hasCountOverride_ = false;
  uint32_t countOverride_ = 0;
  bool keepOrder_ = false;
  std::vector<uint32_t> entryOffsets_;  // after Build()
};

class TiffBuilder {
 public:
  enum class Layout { kBlobsFirst, kIfdsFirst };

  explicit TiffBuilder(TiffByteOrder order = kLittleEndian);
  TiffBuilder(const TiffBuilder&) = delete;
  TiffBuilder& operator=(const TiffBuilder&) = delete;

  bool bigEndian() const { return bigEndian_; }

  TiffIfd& AddIfd();
  TiffIfd& Ifd(size_t index) { return ifds_[index]; }
  size_t IfdCount() const { return ifds_.size(); }

  // Data placed in the file as is (strip data, JPEG streams, value arrays).
  // `align` pads the position before the blob to a multiple (1 = none).
  BlobId AddBlob(std::vector<uint8_t> bytes, uint32_t align = 1);

  // Header fields; defaults "II"/"MM" per order, 42, IFD 0 (or 0 when no IFD).
  void SetByteOrderMark(uint16_t rawMark);  // the two bytes as a little-endian value
  void SetVersion(uint16_t version);
  void SetFirstIfd(V offset);
  void SetLayout(Layout layout) { layout_ = layout; }
  // Wrapper file (format 1504): the TIFF data starts at physical `base`
  // (at least 24); bytes 20..23 hold the base little-endian; the other prefix
  // bytes are `fill` (their first two must not read as "II"/"MM").
  void SetWrapper(uint32_t base, uint8_t fill = 0);
  // Bytes appended after everything else (physical end of file).
  void SetTrailer(std::vector<uint8_t> bytes) { trailer_ = std::move(bytes); }

  // The complete file. May be called again after further changes.
  std::vector<uint8_t> Build();

  // After Build(): TIFF-relative positions and the physical base.
  uint32_t IfdOffset(size_t index) const;
  uint32_t BlobOffset(BlobId blob) const;
  uint32_t BlobSize(BlobId blob) const;
  uint32_t Base() const { return base_; }

  // Values of `type` encoded in this file's byte order (RATIONAL: pairs).
  std::vector<uint8_t> Encode(uint16_t type, const std::vector<uint64_t>& values) const;
  // Write into a built file at a TIFF-relative position (base added), in
  // this file's byte order; the vector grows when needed.
  void PutU16(std::vector<uint8_t>& file, uint32_t position, uint16_t value) const;
  void PutU32(std::vector<uint8_t>& file, uint32_t position, uint32_t value) const;

 private:
  friend class TiffIfd;
  uint64_t Resolve(const V& v) const;
  void PutUnit(std::vector<uint8_t>& out, size_t at, uint64_t value, uint32_t size) const;
  std::vector<uint8_t> EncodeEntryPayload(const TiffIfd::Entry& e) const;
  uint32_t PayloadSize(const TiffIfd::Entry& e) const;

  bool bigEndian_;
  bool hasMark_ = false;
  uint16_t mark_ = 0;
  uint16_t version_ = 42;
  bool hasFirstIfd_ = false;
  V firstIfd_;
  Layout layout_ = Layout::kBlobsFirst;
  uint32_t base_ = 0;
  uint8_t wrapperFill_ = 0;
  std::deque<TiffIfd> ifds_;
  struct Blob {
    std::vector<uint8_t> bytes;
    uint32_t align;
    uint32_t offset = 0;
  };
  std::vector<Blob> blobs_;
  std::vector<uint32_t> ifdOffsets_;
  std::vector<uint8_t> trailer_;
};

}  // namespace testsupport
