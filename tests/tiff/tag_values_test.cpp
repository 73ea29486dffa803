// Tag values: which entries load (bounds, wrap-around, UNDEFINED), arrays of
// 65536 values and more loaded whole, the coercions and their limits, and
// element access on inline, allocated and inconsistent records.
#include "tiff/tag_values.h"

#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "host/host_memory.h"
#include "tiff_unit_host.h"

namespace tifftest {
namespace {

using rasterin::DirEntry;
using rasterin::TagValue;
using rasterin::TiffStatus;

// Values in the block of an allocated record (or the inline bytes).
std::vector<uint8_t> Bytes(const TagValue& v, size_t n) {
  std::vector<uint8_t> out(n);
  if (v.allocated == 0) {
    std::memcpy(out.data(), &v.value, n < 4 ? n : 4);
    return out;
  }
  EXPECT_NE(v.data, nullptr);
  if (v.data != nullptr) std::memcpy(out.data(), v.data, n);
  return out;
}

void Free(TagValue* v) { rasterin::ReleaseTagValue(v); }

struct LoadCase {
  const char* name;
  uint16_t tag, type;
  uint32_t count, valueField;
  uint32_t fileSize;  // what the instance believes; the file holds 1000 bytes
  TiffStatus status;
  uint16_t allocated;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadEntry : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadEntry, AcceptsOrRejects) {
  const LoadCase& c = GetParam();
  std::vector<uint8_t> file(1000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  UnitHost host(file);
  host.inst()->state.fileSize = c.fileSize;
  const DirEntry e{c.tag, static_cast<rasterin::FieldType>(c.type), c.count, c.valueField};
  TagValue v{};
  EXPECT_EQ(rasterin::LoadTagValue(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderLittle, e, 42, &v), c.status);
  EXPECT_EQ(v.present, c.status == TiffStatus::Ok ? 1 : 0);
  EXPECT_EQ(v.allocated, c.allocated);
  if (c.status == TiffStatus::Ok) {
    EXPECT_EQ(v.tag, c.tag);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.entryPosition, 42u);
    if (c.allocated == 0) {
      EXPECT_EQ(v.value, c.valueField);
    }
  }
  Free(&v);
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEntry,
    ::testing::Values(
        LoadCase{"ShortInline", 259, 3, 1, 5, 1000, TiffStatus::Ok, 0},
        LoadCase{"FourBytesInline", 270, 1, 4, 0x64636261, 1000, TiffStatus::Ok, 0},
        LoadCase{"EmptyArrayInline", 273, 4, 0, 0, 1000, TiffStatus::Ok, 0},
        LoadCase{"ArrayOutOfLine", 273, 4, 10, 100, 1000, TiffStatus::Ok, 1},
        // 4 x 1073741825 wraps to 4 in 32 bits.
        LoadCase{"LongCountWrapsToFourBytes", 273, 4, 1073741825u, 100, 0, TiffStatus::UnusableValue, 0},
        // 4 x 0x60000000 wraps to 2 GiB, above the count.
        LoadCase{"LongCountWrapsAboveTheCount", 273, 4, 0x60000000u, 100, 0, TiffStatus::UnusableValue, 0},
        LoadCase{"RationalCountPast32Bits", 282, 5, 0x20000001u, 100, 0, TiffStatus::UnusableValue, 0},
        LoadCase{"UndefinedOfAnotherTag", 270, 7, 10, 100, 1000, TiffStatus::UnusableValue, 0},
        // JPEGTables keeps the tables' offset inline and their length as count.
        LoadCase{"UndefinedJpegTables", 347, 7, 10, 100, 1000, TiffStatus::Ok, 0},
        LoadCase{"UnknownType", 256, 11, 1, 5, 1000, TiffStatus::UnusableValue, 0},
        LoadCase{"TypeZero", 256, 0, 1, 5, 1000, TiffStatus::UnusableValue, 0},
        LoadCase{"OffsetZero", 273, 4, 2, 0, 1000, TiffStatus::UnusableValue, 0},
        // The three bounds use the element count, not the byte length.
        LoadCase{"ArrayRunningPastTheEndByElementsIsKept", 273, 4, 100, 900, 1000, TiffStatus::Ok, 1},
        LoadCase{"OffsetPastTheFile", 273, 4, 2, 1001, 1000, TiffStatus::UnusableValue, 0},
        LoadCase{"OffsetPlusCountPastTheFile", 273, 4, 60, 950, 1000, TiffStatus::UnusableValue, 0},
        LoadCase{"CountAboveTheFileSize", 273, 1, 1001, 8, 1000, TiffStatus::UnusableValue, 0},
        // Unknown size (0): only the read itself can fail.
        LoadCase{"UnknownSizeLoads", 273, 4, 5, 980, 0, TiffStatus::Ok, 1},
        LoadCase{"UnknownSizeNothingThereFails", 273, 4, 5, 5000, 0, TiffStatus::UnusableValue, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadTagValue, BytesPastTheEndOfTheFileReadAsZero) {
  std::vector<uint8_t> file(1000, 0x11);
  UnitHost host(file);
  TagValue v{};
  // 900 + 100 elements <= 1000 passes the bounds; 300 of the 400 bytes lie
  // past the end of the file.
  ASSERT_EQ(rasterin::LoadTagValue(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderLittle, DirEntry{273, rasterin::kTypeLong, 100, 900}, 0, &v),
            TiffStatus::Ok);
  const std::vector<uint8_t> got = Bytes(v, 400);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(got[i], 0x11) << i;
  for (size_t i = 100; i < 400; ++i) ASSERT_EQ(got[i], 0) << i;
  EXPECT_EQ(v.value, 0x11111111u);
  Free(&v);
}

// Arrays of 65536 values and more are read in pieces; every value arrives,
// converted, and the first four bytes are copied to `value`.
TEST(LoadTagValue, LoadsEveryValueOfLargeArrays) {
  for (const uint16_t order : {rasterin::kByteOrderLittle, rasterin::kByteOrderBig}) {
    for (const uint32_t count : {65535u, 65536u, 70001u, 131075u}) {
      std::vector<uint8_t> file(8 + 4 * size_t{count});
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = i * 2654435761u;
        for (int b = 0; b < 4; ++b) {
          const int shift = order == rasterin::kByteOrderBig ? 24 - 8 * b : 8 * b;
          file[8 + 4 * size_t{i} + b] = static_cast<uint8_t>(v >> shift);
        }
      }
      UnitHost host(file);
      TagValue v{};
      ASSERT_EQ(rasterin::LoadTagValue(rasterin::TiffSourceOf(host.inst()), order, DirEntry{273, rasterin::kTypeLong, count, 8}, 0, &v), TiffStatus::Ok);
      ASSERT_EQ(v.count, count);
      const std::vector<uint8_t> got = Bytes(v, 4 * size_t{count});
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t e;
        std::memcpy(&e, got.data() + 4 * size_t{i}, 4);
        ASSERT_EQ(e, i * 2654435761u) << "count " << count << " element " << i;
      }
      Free(&v);
    }
  }
}

TEST(LoadTagValue, MemoryFailureIsStatusTwoAndLeavesNothing) {
  UnitHost host(std::vector<uint8_t>(1000));
  refhost::MemoryFailAt(1);
  TagValue v{};
  EXPECT_EQ(rasterin::LoadTagValue(rasterin::TiffSourceOf(host.inst()), rasterin::kByteOrderLittle, DirEntry{273, rasterin::kTypeLong, 10, 100}, 0, &v),
            TiffStatus::NoMemory);
  refhost::MemoryFailAt(0);
  EXPECT_EQ(v.present, 0);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

// A record built for coercion tests: inline, or with a block of `bytes`.
TagValue Record(uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes) {
  TagValue v{};
  v.present = 1;
  v.tag = 273;
  v.type = static_cast<rasterin::FieldType>(type);
  v.count = count;
  if (bytes.size() <= 4) {
    std::memcpy(&v.value, bytes.data(), bytes.size());
    return v;
  }
  // Held locked, as a loaded record holds its block.
  v.data = static_cast<uint8_t*>(rasterin::MemAllocLockedZero(bytes.size(), &v.block));
  EXPECT_NE(v.data, nullptr);
  std::memcpy(v.data, bytes.data(), bytes.size());
  std::memcpy(&v.value, bytes.data(), 4);
  v.allocated = 1;
  v.blockCount = count;
  return v;
}

std::vector<uint8_t> Le(std::initializer_list<uint32_t> values, int width) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return out;
}

struct CoerceCase {
  const char* name;
  uint16_t from;
  uint32_t count;
  std::vector<uint8_t> source;
  uint16_t to;
  TiffStatus status;
  uint16_t allocated;            // after a successful coercion
  std::vector<uint8_t> result;   // converted values (empty: unchanged record expected)
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const CoerceCase& c, std::ostream* os) { *os << c.name; }

class Coerce : public ::testing::TestWithParam<CoerceCase> {};

TEST_P(Coerce, ConvertsOrLeavesTheRecordAsItWas) {
  const CoerceCase& c = GetParam();
  UnitHost host({});
  TagValue v = Record(c.from, c.count, c.source);
  const TagValue before = v;
  EXPECT_EQ(rasterin::CoerceTagValue(&v, static_cast<rasterin::FieldType>(c.to)), c.status);
  if (c.status != TiffStatus::Ok) {
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    EXPECT_EQ(Bytes(v, c.source.size()), c.source);
  } else {
    EXPECT_EQ(rasterin::FieldTypeCode(v.type), c.to);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.allocated, c.allocated);
    EXPECT_EQ(Bytes(v, c.result.size()), c.result);
    uint32_t first = 0;
    std::memcpy(&first, c.result.data(), c.result.size() < 4 ? c.result.size() : 4);
    EXPECT_EQ(v.value, first);
    // Only the record's own block is left: the source block was freed.
    EXPECT_EQ(refhost::MemoryCheck().liveBlocks, v.allocated ? 1u : 0u);
  }
  Free(&v);
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Coerce,
    ::testing::Values(
        CoerceCase{"ShortToLongStaysInline", 3, 1, Le({8}, 2), 4, TiffStatus::Ok, 0, Le({8}, 4)},
        CoerceCase{"ShortArrayToLongGetsANewBlock", 3, 3, Le({8, 300, 65535}, 2), 4, TiffStatus::Ok, 1,
                   Le({8, 300, 65535}, 4)},
        CoerceCase{"RationalQuotient", 5, 1, Le({150, 2}, 4), 4, TiffStatus::Ok, 0, Le({75}, 4)},
        CoerceCase{"RationalsToLongsDropFractions", 5, 3, Le({300, 1, 72, 1, 7, 2}, 4), 4, TiffStatus::Ok, 1,
                   Le({300, 72, 3}, 4)},
        CoerceCase{"RationalQuotientClampedTo16Bits", 5, 1, Le({200000, 1}, 4), 4, TiffStatus::Ok, 0,
                   Le({65535}, 4)},
        CoerceCase{"RationalOverZero", 5, 1, Le({5, 0}, 4), 4, TiffStatus::Ok, 0, Le({65535}, 4)},
        CoerceCase{"RationalToShort", 5, 2, Le({9, 3, 1, 0}, 4), 3, TiffStatus::Ok, 0, Le({3, 65535}, 2)},
        CoerceCase{"RationalToTypeSix", 5, 1, Le({10, 5}, 4), 6, TiffStatus::Ok, 0, Le({2}, 2)},
        CoerceCase{"LongToShortClamps", 4, 3, Le({1, 70000, 65535}, 4), 3, TiffStatus::Ok, 1,
                   Le({1, 65535, 65535}, 2)},
        CoerceCase{"TwoLongsToTwoShortsGoInline", 4, 2, Le({7, 9}, 4), 3, TiffStatus::Ok, 0, Le({7, 9}, 2)},
        CoerceCase{"BytesToShorts", 1, 3, {0x01, 0xFF, 0x80}, 3, TiffStatus::Ok, 1, Le({1, 255, 128}, 2)},
        CoerceCase{"ByteToLong", 1, 1, {0xFE}, 4, TiffStatus::Ok, 0, Le({254}, 4)},
        CoerceCase{"SameTypeIsNoChange", 3, 1, Le({5}, 2), 3, TiffStatus::Ok, 0, Le({5}, 2)},
        CoerceCase{"AsciiToShortRefused", 2, 2, {'4', '2'}, 3, TiffStatus::BadCoercion, 0, {}},
        CoerceCase{"TypeSixToShortRefused", 6, 1, Le({4}, 2), 3, TiffStatus::BadCoercion, 0, {}},
        CoerceCase{"ShortToByteRefused", 3, 1, Le({4}, 2), 1, TiffStatus::BadCoercion, 0, {}},
        CoerceCase{"LongToUndefinedRefused", 4, 1, Le({4}, 4), 7, TiffStatus::BadCoercion, 0, {}},
        CoerceCase{"VendorLongRefused", 32768, 1, Le({4}, 4), 3, TiffStatus::BadCoercion, 0, {}},
        CoerceCase{"UnknownSourceType", 11, 1, Le({4}, 4), 4, TiffStatus::UnusableValue, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoerceTagValue, RefusesInconsistentRecordsAndTargetsPast32Bits) {
  UnitHost host({});
  // Six bytes of SHORTs that claim to be inline.
  TagValue inlineLie = Record(3, 3, Le({1, 2}, 2));
  EXPECT_EQ(rasterin::CoerceTagValue(&inlineLie, rasterin::kTypeLong), TiffStatus::BadCoercion);
  // Two bytes that claim a block.
  TagValue blockLie = Record(3, 1, Le({1, 2, 3, 4}, 2));
  blockLie.count = 1;
  EXPECT_EQ(rasterin::CoerceTagValue(&blockLie, rasterin::kTypeLong), TiffStatus::BadCoercion);
  // A block holding fewer elements than the count.
  TagValue shortBlock = Record(3, 3, Le({1, 2, 3}, 2));
  shortBlock.count = 300;
  EXPECT_EQ(rasterin::CoerceTagValue(&shortBlock, rasterin::kTypeLong), TiffStatus::BadCoercion);
  // BYTE to LONG with 0x40000001 values: 4 x count wraps to 4 in 32 bits.
  TagValue huge = Record(1, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  huge.count = 0x40000001u;
  const TagValue before = huge;
  EXPECT_EQ(rasterin::CoerceTagValue(&huge, rasterin::kTypeLong), TiffStatus::BadCoercion);
  EXPECT_EQ(std::memcmp(&huge, &before, sizeof huge), 0);
  Free(&blockLie);
  Free(&shortBlock);
  Free(&huge);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

TEST(CoerceTagValue, MemoryFailureKeepsTheRecord) {
  UnitHost host({});
  TagValue v = Record(3, 3, Le({1, 2, 3}, 2));
  const TagValue before = v;
  refhost::MemoryFailAt(1);
  EXPECT_EQ(rasterin::CoerceTagValue(&v, rasterin::kTypeLong), TiffStatus::NoMemory);
  refhost::MemoryFailAt(0);
  EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
  Free(&v);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

TEST(GetTagElement, ReadsInlineAndAllocatedValuesByType) {
  UnitHost host({});
  rasterin::TiffImageDesc& d = host.desc();
  d.slots[rasterin::kSlotFillOrder] = Record(1, 3, {7, 8, 9});
  d.slots[rasterin::kSlotExtraSamples] = Record(3, 2, Le({1, 2}, 2));
  d.slots[rasterin::kSlotStripOffsets] = Record(4, 3, Le({100, 200, 300}, 4));
  d.slots[rasterin::kSlotYCbCrCoefficients] = Record(5, 1, Le({1, 2}, 4));

  uint8_t b = 0;
  ASSERT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotFillOrder, 2, &b), TiffStatus::Ok);
  EXPECT_EQ(b, 9);
  uint16_t s = 0;
  ASSERT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotExtraSamples, 1, &s), TiffStatus::Ok);
  EXPECT_EQ(s, 2);
  uint32_t l = 0;
  ASSERT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotStripOffsets, 2, &l), TiffStatus::Ok);
  EXPECT_EQ(l, 300u);
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotYCbCrCoefficients, 0, &l), TiffStatus::ReadFailed);

  // Blocks stay locked while their records own them, and element reads are
  // plain memory reads: with the handle swapped for one the host never
  // issued, the values still come back and the host sees no call with it.
  EXPECT_EQ(refhost::MemoryCheck().lockedBlocks, 2u);
  const MemHandle held = d.slots[rasterin::kSlotStripOffsets].block;
  d.slots[rasterin::kSlotStripOffsets].block = 0x7FFFFFF0u;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotStripOffsets, i, 0), 100u * (i + 1));
  }
  d.slots[rasterin::kSlotStripOffsets].block = held;
  EXPECT_TRUE(refhost::MemoryCheck().problems.empty()) << refhost::MemoryCheck().Describe();

  // Absent slot, index past the count: success, nothing written.
  l = 0xDEADBEEFu;
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotTileOffsets, 0, &l), TiffStatus::Ok);
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotStripOffsets, 3, &l), TiffStatus::Ok);
  EXPECT_EQ(l, 0xDEADBEEFu);

  // The widened read: the element whatever the slot's width (no byte of
  // the fallback left above a SHORT), the fallback wherever GetTagElement
  // writes nothing or fails.
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotFillOrder, 2, 77), 9u);
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotExtraSamples, 1, 0xFFFFFFFFu), 2u);
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotTileOffsets, 0, 77), 77u);
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotStripOffsets, 3, 77), 77u);
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotYCbCrCoefficients, 0, 77), 77u);
  EXPECT_EQ(rasterin::TagElementOr(d, rasterin::kSlotCount, 0, 77), 77u);

  // A count raised after loading (as the RGB extra-sample rewrite does)
  // never reads past the four value bytes or the block.
  d.slots[rasterin::kSlotExtraSamples].count = 7;
  s = 0xAAAA;
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotExtraSamples, 5, &s), TiffStatus::Ok);
  EXPECT_EQ(s, 0xAAAA);
  d.slots[rasterin::kSlotStripOffsets].count = 1000;
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotStripOffsets, 999, &l), TiffStatus::Ok);
  EXPECT_EQ(l, 0xDEADBEEFu);
  EXPECT_EQ(rasterin::GetTagElement(&d, rasterin::kSlotCount, 0, &l), TiffStatus::ReadFailed);

  // Release unlocks before it frees (a locked block freed is a misuse the
  // host reports).
  rasterin::ReleaseTagValues(&d);
  EXPECT_EQ(d.slots[rasterin::kSlotStripOffsets].present, 0);
  EXPECT_EQ(d.slots[rasterin::kSlotExtraSamples].present, 1);  // inline records are left alone
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

}  // namespace
}  // namespace tifftest
