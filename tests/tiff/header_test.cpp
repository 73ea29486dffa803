// Typed reads: pieces of at most 65535 bytes after one seek, the base offset,
// "MM" conversion by type, and the repair of inline values of "MM" entries.
#include "tiff/header.h"

#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "tiff_unit_host.h"

namespace tifftest {
namespace {

using rasterin::DirEntry;
using rasterin::TiffStatus;

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

struct PieceCase {
  const char* name;
  size_t fileBytes;
  uint32_t position;
  uint32_t length;
  TiffStatus status;
  std::vector<uint32_t> reads;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class ReadBytesPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ReadBytesPieces, SeeksOnceAndReadsInPieces) {
  const PieceCase& c = GetParam();
  UnitHost host(Counting(c.fileBytes));
  std::vector<uint8_t> out(c.length + 1, 0xEE);
  EXPECT_EQ(rasterin::ReadBytesAt(host.hostFile(), 0, c.position, c.length, out.data()), c.status);
  EXPECT_EQ(host.file().seeks, 1u);
  EXPECT_EQ(host.file().readLengths, c.reads);
  const std::vector<uint8_t> file = Counting(c.fileBytes);
  for (uint32_t i = 0; i < c.length && c.position + i < c.fileBytes; ++i) {
    ASSERT_EQ(out[i], file[c.position + i]) << "byte " << i;
  }
  // Bytes the file did not have keep what the buffer held.
  if (c.position + c.length > c.fileBytes && c.length > 0) {
    EXPECT_EQ(out[c.length - 1], 0xEE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBytesPieces,
    ::testing::Values(PieceCase{"ZeroBytesIsOneEmptyReadAndFails", 100, 10, 0, TiffStatus::ReadFailed, {0}},
                      PieceCase{"TwoFullPiecesAndATail", 140000, 0, 65535 * 2 + 10, TiffStatus::Ok,
                                {65535, 65535, 10}},
                      PieceCase{"ExactlyOnePiece", 70000, 5, 65535, TiffStatus::Ok, {65535}},
                      PieceCase{"ShortLastPieceStillSucceeds", 100, 90, 20, TiffStatus::Ok, {20}},
                      PieceCase{"LastPieceEmptyFails", 100, 100, 4, TiffStatus::ReadFailed, {4}},
                      // The intermediate piece is short; only the last one is judged.
                      PieceCase{"OnlyTheLastPieceIsJudged", 65600, 0, 65535 + 100, TiffStatus::Ok, {65535, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadBytesAt, AddsTheBaseOffset) {
  UnitHost host(Counting(2000), 1000);
  uint8_t b = 0;
  ASSERT_EQ(rasterin::ReadBytesAt(host.hostFile(), 1000, 8, 1, &b), TiffStatus::Ok);
  EXPECT_EQ(b, Counting(2000)[1008]);
  // Through the instance the base is applied the same way.
  uint16_t s = 0;
  ASSERT_EQ(rasterin::ReadTypedValues(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderLittle, 8, 1, rasterin::kTypeShort, &s),
            TiffStatus::Ok);
  EXPECT_EQ(s, Counting(2000)[1008] | Counting(2000)[1009] << 8);
}

TEST(ReadTypedValues, ConvertsBigEndianByType) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  UnitHost host(bytes);
  auto read = [&](rasterin::FieldType type, uint16_t count, void* out) {
    return rasterin::ReadTypedValues(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderBig, 0, count, type, out);
  };
  uint16_t shorts[4] = {};
  ASSERT_EQ(read(rasterin::kTypeShort, 4, shorts), TiffStatus::Ok);
  EXPECT_EQ(shorts[0], 0x0102);
  EXPECT_EQ(shorts[3], 0x0708);
  uint16_t sixes[2] = {};
  ASSERT_EQ(read(rasterin::kTypeSix, 2, sixes), TiffStatus::Ok);  // type 6 is 16-bit here
  EXPECT_EQ(sixes[1], 0x0304);
  uint32_t rational[2] = {};
  ASSERT_EQ(read(rasterin::kTypeRational, 1, rational), TiffStatus::Ok);
  EXPECT_EQ(rational[0], 0x01020304u);  // numerator and denominator each swapped
  EXPECT_EQ(rational[1], 0x05060708u);
  uint8_t raw[4] = {};
  ASSERT_EQ(read(rasterin::kTypeVendorLong, 1, raw), TiffStatus::Ok);  // not converted
  EXPECT_EQ(raw[0], 0x01);
  ASSERT_EQ(read(rasterin::kTypeByte, 3, raw), TiffStatus::Ok);
  EXPECT_EQ(raw[2], 0x03);

  host.file().readLengths.clear();
  uint32_t untouched = 0xABCDEF01u;
  EXPECT_EQ(read(rasterin::FieldType{11}, 1, &untouched), TiffStatus::UnusableValue);
  EXPECT_TRUE(host.file().readLengths.empty());
  EXPECT_EQ(untouched, 0xABCDEF01u);
}

TEST(ReadTiffHeader, ReadsTheMarkLittleEndianAndAcceptsAnyVersion) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t mark, version;
    uint32_t firstIfd;
  };
  const Case cases[] = {
      {{'I', 'I', 42, 0, 8, 0, 0, 0}, rasterin::kByteOrderLittle, 42, 8},
      {{'M', 'M', 0, 42, 0, 0, 1, 0}, rasterin::kByteOrderBig, 42, 256},
      {{'M', 'M', 0, 43, 0, 0, 0, 8}, rasterin::kByteOrderBig, 43, 8},
      // Not a byte-order mark: read without conversion, rejected by the caller.
      {{'X', 'Y', 42, 0, 8, 0, 0, 0}, 0x5958, 42, 8},
  };
  for (const Case& c : cases) {
    UnitHost host(c.bytes);
    rasterin::TiffHeader h{};
    ASSERT_EQ(rasterin::ReadTiffHeader(rasterin::TiffSourceOf(host.inst()), &h), TiffStatus::Ok);
    EXPECT_EQ(h.byteOrder, c.mark);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.firstIfd, c.firstIfd);
  }
  // Only an empty last piece fails: one byte of the offset is a success.
  UnitHost shortFile({'I', 'I', 42, 0});
  rasterin::TiffHeader h{};
  EXPECT_EQ(rasterin::ReadTiffHeader(rasterin::TiffSourceOf(shortFile.inst()), &h), TiffStatus::ReadFailed);
}

struct EntryCase {
  const char* name;
  std::vector<uint8_t> entry;  // 12 bytes as in an "MM" file
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> valueBytes;  // the value field in memory after the read
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class BigEndianEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(BigEndianEntry, PutsInlineValuesInMemoryOrder) {
  const EntryCase& c = GetParam();
  UnitHost host(c.entry, 0, rasterin::kByteOrderBig);
  DirEntry e{};
  ASSERT_EQ(rasterin::ReadDirEntry(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderBig, 0, &e), TiffStatus::Ok);
  EXPECT_EQ(e.tag, 0x0102);
  EXPECT_EQ(rasterin::FieldTypeCode(e.type), c.type);
  EXPECT_EQ(e.count, c.count);
  uint8_t value[4];
  std::memcpy(value, &e.value, 4);
  EXPECT_EQ(std::vector<uint8_t>(value, value + 4), c.valueBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BigEndianEntry,
    ::testing::Values(
        EntryCase{"TwoShorts", {1, 2, 0, 3, 0, 0, 0, 2, 0x00, 0x01, 0x00, 0x02}, 3, 2, {1, 0, 2, 0}},
        EntryCase{"ThreeBytesInFileOrder", {1, 2, 0, 1, 0, 0, 0, 3, 0x0A, 0x0B, 0x0C, 0x00}, 1, 3,
                  {0x0A, 0x0B, 0x0C, 0x00}},
        EntryCase{"OneLong", {1, 2, 0, 4, 0, 0, 0, 1, 0x00, 0x00, 0x01, 0x00}, 4, 1, {0x00, 0x01, 0x00, 0x00}},
        EntryCase{"OneShortOfTypeSix", {1, 2, 0, 6, 0, 0, 0, 1, 0x12, 0x34, 0x00, 0x00}, 6, 1,
                  {0x34, 0x12, 0x00, 0x00}},
        // An offset (3 SHORTs do not fit) is converted as one LONG.
        EntryCase{"ShortArrayOffset", {1, 2, 0, 3, 0, 0, 0, 3, 0x00, 0x00, 0x01, 0x02}, 3, 3,
                  {0x02, 0x01, 0x00, 0x00}},
        // Unknown types are left to the tag layer, converted as one unit.
        EntryCase{"UnknownTypeIsNotAnError", {1, 2, 0, 11, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x07}, 11, 1,
                  {0x07, 0x00, 0x00, 0x00}},
        EntryCase{"UndefinedKeepsItsUnitOrder", {1, 2, 0, 7, 0, 0, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D}, 7, 4,
                  {0x0D, 0x0C, 0x0B, 0x0A}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadDirEntry, LittleEndianEntryIsUsedAsRead) {
  UnitHost host({0x02, 0x01, 3, 0, 2, 0, 0, 0, 0x01, 0x00, 0x02, 0x00});
  DirEntry e{};
  ASSERT_EQ(rasterin::ReadDirEntry(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderLittle, 0, &e), TiffStatus::Ok);
  EXPECT_EQ(e.tag, 0x0102);
  EXPECT_EQ(e.value, 0x00020001u);
  UnitHost cut({0x02, 0x01, 3, 0});
  EXPECT_EQ(rasterin::ReadDirEntry(rasterin::TiffSourceOf(cut.inst()), rasterin::kByteOrderLittle, 0, &e), TiffStatus::ReadFailed);
}

TEST(SwapBytes, ConvertsOverlappingBuffersInPlaceAndShifted) {
  uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  rasterin::SwapBytes16(b, b, 5);  // two units; the odd byte stays
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));
  uint8_t c[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
  rasterin::SwapBytes32(c, c + 2, 8);  // destination inside the source: back to front
  EXPECT_EQ(std::vector<uint8_t>(c + 2, c + 10), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  uint8_t d[10] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  rasterin::SwapBytes32(d + 2, d, 8);  // destination before the source: front to back
  EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
}

}  // namespace
}  // namespace tifftest
