// PackBits rows and the horizontal predictor on hand-worked rows, PackBits
// also on strips libtiff's encoder wrote.
#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "raster/packbits.h"
#include "raster/predictor.h"
#include "core/tiff_records.h"

namespace rasterin {
namespace {

using Bytes = std::vector<uint8_t>;

struct PackBitsCase {
  const char* name;
  Bytes input;
  uint32_t rowBytes, rows;
  Bytes expected;  // rows x rowBytes; zeros where no run reaches
};

void PrintTo(const PackBitsCase& c, std::ostream* os) { *os << c.name; }

// count bytes from, from + 1, ... (mod 256); parts joined in order.
Bytes Seq(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

const PackBitsCase kPackBitsCases[] = {
    {"repeat_then_literal", {0xFE, 0xAA, 0x02, 0x01, 0x02, 0x03}, 6, 1, {0xAA, 0xAA, 0xAA, 0x01, 0x02, 0x03}},
    {"noop_control_skipped", {0x80, 0x01, 0x05, 0x06}, 2, 1, {0x05, 0x06}},
    {"repeat_cut_at_row_end", {0x01, 0x01, 0x02, 0xF7, 0x09, 0x00, 0x33}, 6, 2,
     {0x01, 0x02, 0x09, 0x09, 0x09, 0x09, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // A literal cut at the row end leaves its bytes to be read as controls:
    // FE then repeats 55 three times in the next row.
    {"literal_cut_at_row_end", {0x04, 0x0A, 0x0B, 0x00, 0xFE, 0x55}, 3, 2, {0x0A, 0x0B, 0x00, 0x55, 0x55, 0x55}},
    {"literal_cut_by_input_end", {0x05, 0x01, 0x02}, 6, 1, {0x01, 0x02, 0x00, 0x00, 0x00, 0x00}},
    // A repeat without its byte moves the row position on; the row is done.
    {"repeat_without_byte", {0x00, 0x04, 0xFD}, 4, 2, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"input_ends_rows_stay", {0xFD, 0x11}, 4, 3,
     {0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"empty_input", {}, 3, 1, {0x00, 0x00, 0x00}},
    // Whole 128-byte runs (0x7F literal, 0x81 repeat): with room for a
    // whole run after them; ending exactly at the input's and the row's
    // end; a whole literal the row cuts after 126 bytes, so its last two
    // (7E 7F) start the next row: 7E, a literal of 127, gets the 4 bytes
    // the input has left (7F 01 44 55).
    {"whole_runs_with_room_after", Join({{0x7F}, Seq(0, 128), {0x81, 0x5A}, Bytes(130, 0x80)}), 256, 1,
     Join({Seq(0, 128), Bytes(128, 0x5A)})},
    {"whole_runs_up_to_input_end", Join({{0x81, 0xC3}, {0x7F}, Seq(7, 128)}), 256, 2,
     Join({Bytes(128, 0xC3), Seq(7, 128), Bytes(256, 0x00)})},
    {"whole_literal_cut_by_row", Join({{0x7F}, Seq(0, 128), {0x01, 0x44, 0x55}}), 126, 2,
     Join({Seq(0, 126), {0x7F, 0x01, 0x44, 0x55}, Bytes(122, 0x00)})},
};

// The decoder's sets of block moves this machine runs, plain first.
std::vector<PackBitsKernels> KernelSets() {
  std::vector<PackBitsKernels> sets = {PackBitsKernels::kPlain};
  if (BestPackBitsKernels() == PackBitsKernels::kAvx2) sets.push_back(PackBitsKernels::kAvx2);
  return sets;
}

class PackBitsRows : public ::testing::TestWithParam<PackBitsCase> {};

TEST_P(PackBitsRows, DecodesRowByRow) {
  const PackBitsCase& c = GetParam();
  for (const PackBitsKernels kernels : KernelSets()) {
    SCOPED_TRACE(static_cast<int>(kernels));
    Bytes out(static_cast<size_t>(c.rowBytes) * c.rows + 8, 0xEE);  // 0xEE shows bytes never written
    DecodePackBitsStripWith(kernels, c.input, out, c.rowBytes, c.rows);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.expected.size())), c.expected);
    for (size_t i = c.expected.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote past the rows at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackBitsRows, ::testing::ValuesIn(kPackBitsCases),
                         [](const ::testing::TestParamInfo<PackBitsCase>& info) { return info.param.name; });

TEST(PackBits, LongRunsCutAtTheRowEndOfLongRows) {
  // Rows of 140 bytes: a 128-byte literal (0..127), then another (128..255)
  // cut after 12 bytes; its other 116 bytes are read as control bytes of
  // the next row: 140 (0x8C) repeats 141 117 times, 142 (0x8E) repeats 143,
  // cut at the row end after 23. A third row starts at byte 144 (0x90),
  // repeating 145 113 times, then a 2-byte literal, then the input ends.
  Bytes input = {0x7F};
  for (int i = 0; i < 128; ++i) input.push_back(static_cast<uint8_t>(i));
  input.push_back(0x7F);
  for (int i = 128; i < 256; ++i) input.push_back(static_cast<uint8_t>(i));
  input.push_back(0x01);
  input.push_back(0xAA);
  input.push_back(0xBB);
  Bytes expected;
  for (int i = 0; i < 140; ++i) expected.push_back(static_cast<uint8_t>(i));
  expected.insert(expected.end(), 117, 141);
  expected.insert(expected.end(), 23, 143);
  expected.insert(expected.end(), 113, 145);
  // 146 (0x92) repeats 147 111 times, cut to the 27 bytes left: the 2-byte
  // literal after the strip's 256 bytes is never reached as such.
  expected.insert(expected.end(), 27, 147);
  for (const PackBitsKernels kernels : KernelSets()) {
    SCOPED_TRACE(static_cast<int>(kernels));
    Bytes out(140 * 3 + 8, 0xEE);
    DecodePackBitsStripWith(kernels, input, out, 140, 3);
    ASSERT_EQ(Bytes(out.begin(), out.begin() + 140 * 3), expected);
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xEE)) << "wrote past the rows";
  }
}

TEST(PackBits, MatchesLibtiffEncodedStrip) {
  constexpr uint32_t kWidth = 301, kHeight = 57;
  Bytes pixels(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      pixels[y * kWidth + x] = static_cast<uint8_t>(((x / 13 + y) % 4 == 0) ? 200 : (x * 7 + y * 3) ^ (x >> 4));
  std::string path = ::testing::TempDir() + "packbits_XXXXXX";
  close(mkstemp(path.data()));
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kHeight);
  TIFFWriteEncodedStrip(t, 0, pixels.data(), static_cast<tmsize_t>(pixels.size()));
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  Bytes raw(static_cast<size_t>(TIFFRawStripSize(t, 0)));
  TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(t);
  std::remove(path.c_str());

  for (const PackBitsKernels kernels : KernelSets()) {
    Bytes out(pixels.size(), 0);
    DecodePackBitsStripWith(kernels, raw, out, kWidth, kHeight);
    EXPECT_TRUE(out == pixels) << "kernel set " << static_cast<int>(kernels);
  }
}

struct PredictorCase {
  const char* name;
  uint32_t bits, samples, width;
  uint16_t byteOrder;
  Bytes row, expected;
  RasterStatus status;
};

void PrintTo(const PredictorCase& c, std::ostream* os) { *os << c.name; }

const PredictorCase kPredictorCases[] = {
    {"rgb8", 8, 3, 3, kByteOrderLittle, {0x10, 0x20, 0x30, 0x01, 0x01, 0x01, 0x02, 0x02, 0x02},
     {0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x13, 0x23, 0x33}, RasterStatus::Ok},
    {"grey_alpha8_channels_apart", 8, 2, 3, kByteOrderLittle, {0xF0, 0x01, 0x20, 0x01, 0x20, 0xFF},
     {0xF0, 0x01, 0x10, 0x02, 0x30, 0x01}, RasterStatus::Ok},
    {"grey8_wraps", 8, 1, 4, kByteOrderBig, {0xFF, 0x02, 0xFF, 0x01}, {0xFF, 0x01, 0x00, 0x01}, RasterStatus::Ok},
    {"grey16_little", 16, 1, 3, kByteOrderLittle, {0xFF, 0x00, 0x02, 0x00, 0x00, 0xFF},
     {0xFF, 0x00, 0x01, 0x01, 0x01, 0x00}, RasterStatus::Ok},
    {"grey16_big", 16, 1, 3, kByteOrderBig, {0x00, 0xFF, 0x00, 0x02, 0xFF, 0x00},
     {0x00, 0xFF, 0x01, 0x01, 0x00, 0x01}, RasterStatus::Ok},
    {"rgb16_big", 16, 3, 2, kByteOrderBig, {0x12, 0x34, 0, 1, 0xFF, 0xFF, 0x00, 0x01, 0, 1, 0x00, 0x02},
     {0x12, 0x34, 0, 1, 0xFF, 0xFF, 0x12, 0x35, 0, 2, 0x00, 0x01}, RasterStatus::Ok},
    {"rgba8", 8, 4, 3, kByteOrderLittle, {1, 2, 3, 4, 1, 1, 1, 1, 0xFF, 0, 0, 1}, {1, 2, 3, 4, 2, 3, 4, 5, 1, 3, 4, 6},
     RasterStatus::Ok},
    {"five_samples", 8, 5, 2, kByteOrderLittle, {10, 20, 30, 40, 50, 1, 2, 3, 4, 5}, {10, 20, 30, 40, 50, 11, 22, 33, 44, 55},
     RasterStatus::Ok},
    {"seven_samples", 8, 7, 2, kByteOrderBig, {1, 2, 3, 4, 5, 6, 7, 1, 1, 1, 1, 1, 1, 0xFF},
     {1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 6}, RasterStatus::Ok},
    // Only the samples inside the row's bytes are touched.
    {"row_shorter_than_width", 8, 1, 10, kByteOrderLittle, {1, 1, 1}, {1, 2, 3}, RasterStatus::Ok},
    {"row_shorter_than_a_pixel", 8, 3, 10, kByteOrderLittle, {5, 6}, {5, 6}, RasterStatus::Ok},
    {"rgb8_part_pixel_at_the_end", 8, 3, 10, kByteOrderLittle, {1, 2, 3, 1, 1}, {1, 2, 3, 2, 3}, RasterStatus::Ok},
    // Bytes past width x samples are left as they are.
    {"row_longer_than_width", 8, 2, 2, kByteOrderLittle, {1, 2, 1, 1, 9, 9}, {1, 2, 2, 3, 9, 9}, RasterStatus::Ok},
    {"four_bits_unsupported", 4, 1, 4, kByteOrderLittle, {0x11, 0x11}, {0x11, 0x11}, RasterStatus::Unsupported},
};

class PredictorRows : public ::testing::TestWithParam<PredictorCase> {};

const PredictorPath kPaths[] = {PredictorPath::Portable, PredictorPath::Sse2};

TEST_P(PredictorRows, SumsEachChannelAlongTheRow) {
  const PredictorCase& c = GetParam();
  for (PredictorPath path : kPaths) {
    if (!PredictorPathAvailable(path)) continue;
    Bytes row = c.row;
    EXPECT_EQ(UndoHorizontalPredictor(c.bits, c.samples, c.width, row, c.byteOrder, path), c.status);
    EXPECT_EQ(row, c.expected) << "path " << static_cast<int>(path);
  }
}

TEST_P(PredictorRows, SumsWhileCopyingAndKeepsTheDifferences) {
  const PredictorCase& c = GetParam();
  for (PredictorPath path : kPaths) {
    if (!PredictorPathAvailable(path)) continue;
    const Bytes differences = c.row;
    Bytes row(c.row.size() + 4, 0xEE);
    EXPECT_EQ(UndoHorizontalPredictorInto(c.bits, c.samples, c.width, differences,
                                          std::span<uint8_t>(row.data(), c.row.size()), c.byteOrder, path),
              c.status);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(c.row.size())), c.expected)
        << "path " << static_cast<int>(path);
    EXPECT_EQ(Bytes(row.end() - 4, row.end()), Bytes(4, 0xEE)) << "wrote past the row";
    EXPECT_EQ(differences, c.row);
  }
}

TEST(Predictor, EveryPathGivesTheRunningSumsOfEveryRowLength) {
  // The vector path sums 12 or 16 bytes at a time and finishes byte by
  // byte: every length around those steps, for 1 to 8 samples per pixel,
  // in place and into another row, against the running sums of each
  // channel taken one sample at a time.
  uint32_t seed = 5;
  for (uint32_t samples = 1; samples <= 8; ++samples) {
    for (uint32_t length = 0; length <= 200; ++length) {
      Bytes differences(length);
      for (uint8_t& b : differences) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
      Bytes expected = differences;
      for (uint32_t i = samples; i < length; ++i) expected[i] = static_cast<uint8_t>(expected[i] + expected[i - samples]);
      for (PredictorPath path : kPaths) {
        if (!PredictorPathAvailable(path)) continue;
        Bytes inPlace = differences;
        ASSERT_EQ(UndoHorizontalPredictor(8, samples, 1000, inPlace, kByteOrderLittle, path), RasterStatus::Ok);
        ASSERT_EQ(inPlace, expected) << samples << " samples, " << length << " bytes, path " << static_cast<int>(path);
        Bytes into(length + 16, 0xEE);
        ASSERT_EQ(UndoHorizontalPredictorInto(8, samples, 1000, differences, std::span<uint8_t>(into.data(), length),
                                              kByteOrderLittle, path),
                  RasterStatus::Ok);
        ASSERT_EQ(Bytes(into.begin(), into.begin() + length), expected) << samples << " samples, " << length << " bytes";
        ASSERT_EQ(Bytes(into.begin() + length, into.end()), Bytes(16, 0xEE)) << "wrote past the row";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PredictorRows, ::testing::ValuesIn(kPredictorCases),
                         [](const ::testing::TestParamInfo<PredictorCase>& info) { return info.param.name; });

TEST(Predictor, RowsPastSixteenBitSampleCountsAreDoneInFull) {
  // 70000 grey samples of difference 1 sum to i + 1 (mod 256), and 40000
  // RGB pixels (120000 samples) of differences 1, 2, 3 to (p + 1) x (1, 2, 3).
  Bytes grey(70000, 1);
  ASSERT_EQ(UndoHorizontalPredictor(8, 1, 70000, grey, kByteOrderLittle), RasterStatus::Ok);
  EXPECT_EQ(grey[65535], static_cast<uint8_t>(65536));
  EXPECT_EQ(grey[69999], static_cast<uint8_t>(70000));
  Bytes rgb(120000);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i % 3 + 1);
  ASSERT_EQ(UndoHorizontalPredictor(8, 3, 40000, rgb, kByteOrderLittle), RasterStatus::Ok);
  EXPECT_EQ(rgb[3 * 39999 + 0], static_cast<uint8_t>(40000 * 1));
  EXPECT_EQ(rgb[3 * 39999 + 2], static_cast<uint8_t>(40000 * 3));
  Bytes wide16(2 * 70000, 0);
  for (size_t i = 0; i < 70000; ++i) wide16[2 * i] = 1;  // "II": difference 1 each
  ASSERT_EQ(UndoHorizontalPredictor(16, 1, 70000, wide16, kByteOrderLittle), RasterStatus::Ok);
  EXPECT_EQ(wide16[2 * 69999] | (wide16[2 * 69999 + 1] << 8), 70000 & 0xFFFF);
}

}  // namespace
}  // namespace rasterin
