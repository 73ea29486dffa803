// Row conversions of scanline output (bit expansion, 16-bit reduction,
// CMYK, extra samples, YCbCr) and the rows-per-strip arithmetic of row
// fetch. YCbCr is checked against libtiff's own converter.
#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>

#include <cstring>
#include <vector>

#include "host/host_memory.h"
#include "raster/row_fetch.h"
#include "raster/scanline_output.h"
#include "refhost/memory_service.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

using Bytes = std::vector<uint8_t>;

// 0xA0 is 10100000, so its eight output bytes begin 255, 0, 255. 0x81 is 10000001, so the second
// group has 255 at both ends, which would expose a reversed bit order or a lost last bit.
TEST(ScanlineConversion, ExpandsBilevelRgbBitsMostSignificantFirst) {
  const Bytes row = {0xA0, 0x81};
  // One byte per bit. The 0x77 filler is neither 0 nor 255, so a byte that ExpandBits leaves
  // unwritten fails the comparison.
  Bytes out(16, 0x77);
  ExpandBits(row, out);
  EXPECT_EQ(out, (Bytes{255, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255}));
}

TEST(ScanlineConversion, KeepsTheMoreSignificantByteInFileOrder) {
  Bytes ii = {0x34, 0x12, 0x78, 0x56};
  // The row is compacted in place and the result is the number of samples kept, here 2 from 4
  // bytes. In little-endian order 0x34, 0x12 is 0x1234, so the second byte of each pair survives.
  EXPECT_EQ(KeepHighBytes(ii, kByteOrderLittle), 2u);
  EXPECT_EQ(ii[0], 0x12);
  EXPECT_EQ(ii[1], 0x56);
  Bytes mm = {0x34, 0x12, 0x78, 0x56};
  // The same bytes read as big-endian are 0x3412 and 0x7856, so now the first byte of each pair
  // survives.
  EXPECT_EQ(KeepHighBytes(mm, kByteOrderBig), 2u);
  EXPECT_EQ(mm[0], 0x34);
  EXPECT_EQ(mm[1], 0x78);
}

struct CmykCase {
  const char* name;
  uint32_t samples;
  Bytes row;
  Bytes rgb;
  Bytes mask;  // alpha at sample 4 when non-empty
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of a dump of the struct's bytes.
void PrintTo(const CmykCase& c, std::ostream* os) { *os << c.name; }

// Each channel is ((255 - ink) x (255 - black) + 127) >> 8. For magenta 128 with black 64 that is
// (127 x 191 + 127) >> 8 = 95, and for the channels without ink (255 x 191 + 127) >> 8 = 190.
const CmykCase kCmykCases[] = {
    // (255 x 255 + 127) >> 8 = 254: no ink is 254, not 255.
    {"no_ink", 4, {0, 0, 0, 0}, {254, 254, 254}, {}},
    {"full_cyan", 4, {255, 0, 0, 0}, {0, 254, 254}, {}},
    {"full_black", 4, {0, 10, 20, 255}, {0, 0, 0}, {}},
    {"half_magenta_quarter_black", 4, {0, 128, 0, 64}, {190, 95, 190}, {}},
    // 128 x 255 = 32640 = 127 x 256 + 128: the +127 rounds down to 127
    // where a half-up rounding would give 128.
    {"product_128_mod_256", 4, {127, 0, 0, 0}, {127, 254, 254}, {}},
    {"five_samples_step_five", 5, {0, 0, 0, 0, 9, 255, 255, 255, 0, 200}, {254, 254, 254, 0, 0, 0}, {9, 200}},
};

class CmykRows : public ::testing::TestWithParam<CmykCase> {};

TEST_P(CmykRows, ConvertsInkToRgb) {
  const CmykCase& c = GetParam();
  Bytes row = c.row;
  // One mask byte per pixel. The 0xEE filler differs from the alphas expected in the table, so a
  // pixel whose alpha is not copied shows up.
  Bytes mask(c.row.size() / c.samples, 0xEE);
  // The alpha offset counts from 0 within a pixel. Four-sample rows have no sample 4, so they must
  // pass the empty span that asks for no mask.
  CmykToRgb(row, c.samples, c.mask.empty() ? std::span<uint8_t>() : std::span<uint8_t>(mask), 4);
  // RGB is written over the front of the ink row, three bytes per pixel. What lies behind it is
  // left over from the input, so only the prefix is compared: 6 of 10 bytes in the five-sample
  // case.
  EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(c.rgb.size())), c.rgb);
  if (!c.mask.empty()) {
    EXPECT_EQ(mask, c.mask);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CmykRows, ::testing::ValuesIn(kCmykCases),
                         [](const ::testing::TestParamInfo<CmykCase>& info) { return info.param.name; });

struct PackCase {
  const char* name;
  uint32_t samples, colourSamples, alphaOffset;
  bool withMask;
  Bytes row, packed, mask;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

// With alphaOffset 4 in a five-sample pixel, the 9 at offset 3 is dropped and 77 and 88 go to the
// mask. An implementation that took the first extra sample as alpha would give 9, 9.
const PackCase kPackCases[] = {
    {"rgba_with_mask", 4, 3, 3, true, {1, 2, 3, 40, 5, 6, 7, 80}, {1, 2, 3, 5, 6, 7}, {40, 80}},
    {"rgba_without_mask", 4, 3, 3, false, {1, 2, 3, 40, 5, 6, 7, 80}, {1, 2, 3, 5, 6, 7}, {}},
    {"grey_alpha", 2, 1, 1, true, {10, 200, 20, 100, 30, 0}, {10, 20, 30}, {200, 100, 0}},
    // Two extra samples, the second one the alpha.
    {"rgb_two_extras_second_alpha", 5, 3, 4, true, {1, 2, 3, 9, 77, 4, 5, 6, 9, 88}, {1, 2, 3, 4, 5, 6}, {77, 88}},
};

class PackRows : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackRows, PacksColourSamplesAndFillsTheMask) {
  const PackCase& c = GetParam();
  Bytes row = c.row;
  Bytes mask(row.size() / c.samples, 0xEE);
  // Packing is in place too, so the colour samples end up at the front of the row. Without a mask
  // the alpha is still stepped over, which is why both RGBA cases expect the same packed bytes.
  PackColourSamples(row, c.samples, c.colourSamples, c.withMask ? std::span<uint8_t>(mask) : std::span<uint8_t>(),
                    c.alphaOffset);
  EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(c.packed.size())), c.packed);
  if (c.withMask) {
    EXPECT_EQ(mask, c.mask);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRows, ::testing::ValuesIn(kPackCases),
                         [](const ::testing::TestParamInfo<PackCase>& info) { return info.param.name; });

// A description with the YCbCr slots set as directory decoding stores them.
class YCbCrConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from a reset memory service lets the check in TearDown count just the blocks of
    // this test.
    refhost::MemoryReset();
    std::memset(&desc_, 0, sizeof desc_);
    desc_.byteOrder = kByteOrderLittle;
    desc_.slots[kSlotPhotometric] = TagValue{.present = 1, .tag = 262, .type = kTypeShort, .count = 1, .value = 6};
  }
  void TearDown() override {
    // Both owners give up their blocks before MemoryCheck runs; otherwise the coefficient block or
    // the tables would be reported as a leak.
    ReleaseTagValue(&desc_.slots[kSlotYCbCrCoefficients]);
    MemFreeHandle(&tables_);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }
  // Takes numerator and denominator pairs in the order red, green, blue: 2126, 10000 is 0.2126.
  // The slot takes over the block, which holds 6 words for 3 rationals, and TearDown releases it.
  void SetCoefficients(const uint32_t (&rationals)[6]) {
    TagValue& slot = desc_.slots[kSlotYCbCrCoefficients];
    MemHandle block = 0;
    auto* v = static_cast<uint32_t*>(MemAllocLockedZero(sizeof rationals, &block));
    ASSERT_NE(v, nullptr);
    std::memcpy(v, rationals, sizeof rationals);
    slot = TagValue{.present = 1, .allocated = 1, .tag = 529, .type = kTypeRational, .count = 3, .blockCount = 6, .block = block,
                    .value = rationals[0], .data = reinterpret_cast<uint8_t*>(v)};
  }
  // Largest channel difference from libtiff's converter over a grid of
  // Y, Cb, Cr codes, with the same weights and the default reference range.
  uint32_t MaxDifferenceFromLibtiff(float kr, float kg, float kb) {
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not
    // compile in a function that returns one. The tables belong to the fixture and are freed in
    // TearDown.
    EXPECT_EQ(BuildYCbCrTables(desc_, &tables_), RasterStatus::Ok);
    const auto* ours = static_cast<const YCbCrTables*>(MemLock(tables_));
    EXPECT_NE(ours, nullptr);
    // libtiff places its lookup tables directly behind the struct in the caller's memory, so the
    // buffer must hold them as well: the clamp table, two int tables and three int32_t tables. The
    // last 64 bytes leave room for alignment.
    std::vector<uint8_t> storage(sizeof(TIFFYCbCrToRGB) + 4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) +
                                 3 * 256 * sizeof(int32_t) + 64);
    auto* ref = reinterpret_cast<TIFFYCbCrToRGB*>(storage.data());
    float luma[3] = {kr, kg, kb};
    // Black and white pairs for Y, Cb and Cr. Luma spans 0 to 255 and chroma is centred on 128, so
    // codes are used without rescaling.
    float refBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    TIFFYCbCrToRGBInit(ref, luma, refBlackWhite);
    uint32_t worst = 0;
    // The steps visit 86 x 52 x 37 = 165,464 combinations instead of 16.7 million. Neither chroma
    // step lands on 128, so the neutral axis is left to NeutralGreyStaysGrey.
    for (uint32_t y = 0; y < 256; y += 3) {
      for (uint32_t cb = 0; cb < 256; cb += 5) {
        for (uint32_t cr = 0; cr < 256; cr += 7) {
          // The pixel is built anew for each combination because YCbCrToRgb overwrites it with the
          // RGB result.
          uint8_t px[3] = {static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
          YCbCrToRgb(std::span<uint8_t>(px, 3), *ours);
          uint32_t r = 0, g = 0, b = 0;
          TIFFYCbCrtoRGB(ref, y, static_cast<int32_t>(cb), static_cast<int32_t>(cr), &r, &g, &b);
          const uint32_t theirs[3] = {r, g, b};
          for (int k = 0; k < 3; ++k) {
            // The values are unsigned, so the smaller is taken from the larger; a plain 3 - 5
            // would wrap to a huge difference.
            const uint32_t d = px[k] > theirs[k] ? px[k] - theirs[k] : theirs[k] - px[k];
            if (d > worst) worst = d;
          }
        }
      }
    }
    MemUnlock(tables_);
    return worst;
  }
  TiffImageDesc desc_;
  MemHandle tables_ = 0;
};

// No coefficients are set, so the tables have to fall back to the weights passed here. The limit
// of 0 demands libtiff's rounding exactly, not just a close result.
TEST_F(YCbCrConversion, Bt601DefaultsMatchLibtiff) {
  EXPECT_EQ(MaxDifferenceFromLibtiff(0.299f, 0.587f, 0.114f), 0u);
}

TEST_F(YCbCrConversion, FileCoefficientsAreHonoured) {
  // These weights differ from the defaults, so a build that ignored the slot would not match
  // libtiff.
  SetCoefficients({2126, 10000, 7152, 10000, 722, 10000});
  EXPECT_EQ(MaxDifferenceFromLibtiff(0.2126f, 0.7152f, 0.0722f), 0u);
}

TEST_F(YCbCrConversion, NeutralGreyStaysGrey) {
  ASSERT_EQ(BuildYCbCrTables(desc_, &tables_), RasterStatus::Ok);
  const auto* t = static_cast<const YCbCrTables*>(MemLock(tables_));
  // Chroma 128 adds nothing, so R, G and B must all equal Y. The second pixel also shows that the
  // conversion advances three bytes at a time.
  uint8_t px[6] = {0, 128, 128, 200, 128, 128};
  YCbCrToRgb(std::span<uint8_t>(px, 6), *t);
  MemUnlock(tables_);
  EXPECT_EQ(Bytes(px, px + 6), (Bytes{0, 0, 0, 200, 200, 200}));
}

// Rows per strip as row fetch uses them: the strip of R rows that the
// strip buffer holds is never exceeded, whatever the strip count.
struct StripCase {
  const char* name;
  uint32_t imageLength, rowsPerStrip;
  uint32_t effective;
  std::vector<std::pair<uint32_t, uint32_t>> stripRows;  // (strip, rows in it)
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

// In short_last_strip, strip 2 starts at row 8 of 10 and holds 2 rows, while strip 3 would start
// at row 12 and holds none.
const StripCase kStripCases[] = {
    {"even_split", 16, 4, 4, {{0, 4}, {3, 4}, {4, 0}}},
    {"short_last_strip", 10, 4, 4, {{1, 4}, {2, 2}, {3, 0}}},
    {"absent_is_whole_image", 10, 0, 10, {{0, 10}, {1, 0}}},
    {"single_strip_marker", 10, 0xFFFFFFFFu, 10, {{0, 10}}},
    {"larger_than_image", 7, 9, 7, {{0, 7}}},
    {"one_row_strips", 3, 1, 1, {{0, 1}, {2, 1}, {3, 0}}},
    // A strip index far past the image (more StripOffsets than rows, or a
    // product that passes 32 bits) holds no rows.
    {"index_past_32_bits", 0x7FFFF, 0x10000, 0x10000, {{7, 0xFFFF}, {0xFFFF, 0}, {0x10001, 0}}},
};

class StripRows : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripRows, RowsInStripNeverExceedRowsPerStrip) {
  const StripCase& c = GetParam();
  TiffImageDesc desc{};
  desc.slots[kSlotImageLength].value = c.imageLength;
  desc.slots[kSlotImageLength].present = 1;
  desc.slots[kSlotRowsPerStrip].value = c.rowsPerStrip;
  // A table value of 0 stands for a missing tag, and the whole image then counts as one strip.
  desc.slots[kSlotRowsPerStrip].present = c.rowsPerStrip != 0;
  EXPECT_EQ(EffectiveRowsPerStrip(desc), c.effective);
  // Strip 0x10001 of 0x10000 rows starts at 0x100010000. Cut to 32 bits that is 0x10000, the start
  // of strip 1, and a full strip would be reported instead of 0 rows.
  for (const auto& [strip, rows] : c.stripRows) EXPECT_EQ(RowsInStrip(desc, strip), rows) << "strip " << strip;
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StripRows, ::testing::ValuesIn(kStripCases),
                         [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterin
