// LZW strip decoder on code sequences built bit by bit, and on strips that
// libtiff's own encoder wrote (an independent writer of the same format).
#include "raster/lzw.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "refhost/memory_service.h"
#include "support/bit_writer.h"

namespace rasterin {
namespace {

using testsupport::BitWriter;
using Bytes = std::vector<uint8_t>;

// One table for the test, released and checked for leaks at the end.
class LzwDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    refhost::MemoryReset();
    ASSERT_EQ(CreateLzwTable(&handle_, &table_), RasterStatus::Ok);
  }
  void TearDown() override {
    ReleaseLzwTable(&handle_, &table_);
    EXPECT_EQ(handle_, 0u);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }
  // Decodes `strip` into a buffer of `limit` bytes and `slack` more (which
  // the decoder may overwrite), followed by guard bytes it must not touch;
  // once from the strip's bytes alone and once with 8 bytes of junk after
  // them (which the decoder may read and must not use): both must agree.
  Bytes Decode(const Bytes& strip, uint32_t limit, RasterStatus* status = nullptr, uint32_t slack = 16) {
    constexpr uint32_t kGuard = 32;
    Bytes results[2];
    RasterStatus statuses[2] = {};
    for (int padded = 0; padded < 2; ++padded) {
      Bytes input = strip;
      if (padded) input.resize(strip.size() + 8, 0xCD);
      Bytes out(limit + slack + kGuard, 0xEE);
      uint32_t written = 0;
      statuses[padded] = DecodeLzwStrip(table_, input, static_cast<uint32_t>(strip.size()),
                                        std::span<uint8_t>(out.data(), limit + slack), limit, &written);
      EXPECT_LE(written, limit);
      EXPECT_EQ(Bytes(out.end() - kGuard, out.end()), Bytes(kGuard, 0xEE)) << "wrote past the buffer";
      out.resize(written);
      results[padded] = std::move(out);
    }
    EXPECT_EQ(results[0], results[1]) << "the bytes after the strip changed the output";
    EXPECT_EQ(statuses[0], statuses[1]);
    if (status != nullptr) *status = statuses[0];
    return results[0];
  }
  MemHandle handle_ = 0;
  LzwTable* table_ = nullptr;
};

struct CodeCase {
  const char* name;
  std::vector<uint32_t> codes;  // all 9 bits wide
  uint32_t limit;
  Bytes expected;
  RasterStatus status;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

const CodeCase kCodeCases[] = {
    {"pair_then_its_string", {256, 65, 66, 258, 257}, 64, {65, 66, 65, 66}, RasterStatus::Ok},
    {"kwkwk", {256, 65, 258, 257}, 64, {65, 65, 65}, RasterStatus::Ok},
    {"kwkwk_twice", {256, 65, 258, 259, 257}, 64, {65, 65, 65, 65, 65, 65}, RasterStatus::Ok},
    {"first_code_is_end", {257, 256, 65, 257}, 64, {}, RasterStatus::Ok},
    {"no_clear_first", {65, 66, 257}, 64, {}, RasterStatus::Ok},
    {"no_end_code", {256, 65, 66, 258}, 64, {65, 66, 65, 66}, RasterStatus::Ok},
    {"repeated_clears", {256, 256, 256, 67, 257}, 64, {67}, RasterStatus::Ok},
    {"clear_in_the_middle", {256, 65, 66, 258, 256, 67, 68, 258, 257}, 64, {65, 66, 65, 66, 67, 68, 67, 68},
     RasterStatus::Ok},
    // After a Clear only roots are defined: 258 names the string from before
    // the Clear and must not be expanded.
    {"table_code_after_clear", {256, 65, 66, 258, 256, 258, 65, 257}, 64, {65, 66, 65, 66}, RasterStatus::Ok},
    {"end_right_after_clear", {256, 65, 256, 257, 66}, 64, {65}, RasterStatus::Ok},
    {"code_above_next_free", {256, 65, 66, 300, 65, 257}, 64, {65, 66}, RasterStatus::Ok},
    {"cut_at_the_output_limit", {256, 65, 66, 258, 258, 257}, 5, {65, 66, 65, 66, 65}, RasterStatus::Ok},
    {"limit_inside_kwkwk", {256, 65, 258, 257}, 2, {65, 65}, RasterStatus::Ok},
    // The output is full right after the code that follows a Clear.
    {"limit_reached_after_clear", {256, 127, 0, 0, 257}, 1, {127}, RasterStatus::Ok},
    {"limit_reached_after_second_clear", {256, 65, 66, 256, 67, 68, 257}, 3, {65, 66, 67}, RasterStatus::Ok},
};

class LzwCodes : public LzwDecoder, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(LzwCodes, DecodesNineBitSequences) {
  const CodeCase& c = GetParam();
  BitWriter w;
  for (uint32_t code : c.codes) w.Put(code, 9);
  const Bytes strip = w.Finish();
  for (uint32_t slack : {0u, 16u}) {  // without slack a write past the limit is an ASan report
    RasterStatus status = RasterStatus::Ok;
    EXPECT_EQ(Decode(strip, c.limit, &status, slack), c.expected) << "slack " << slack;
    EXPECT_EQ(status, c.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LzwCodes, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

// A strip of literal codes only: after the first code after Clear every code
// defines one entry. TIFF 6 writers widen the codes once the decoder's next
// free entry reaches 511, 1023 and 2047, i.e. after literal 254, 766 and
// 1790; the old LSB-first writers one code later (255, 767, 1791).
struct WidthCase {
  const char* name;
  BitWriter::Order order;
  uint32_t lastOf9, lastOf10, lastOf11;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

const WidthCase kWidthCases[] = {
    {"tiff6_msb_first", BitWriter::Order::kMsbFirst, 254, 766, 1790},
    {"old_lsb_first", BitWriter::Order::kLsbFirst, 255, 767, 1791},
};

class LzwWidths : public LzwDecoder, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(LzwWidths, SwitchesCodeWidthAtTheWritersPoint) {
  const WidthCase& c = GetParam();
  constexpr uint32_t kLiterals = 2400;
  auto widthOf = [&](uint32_t i) { return i <= c.lastOf9 ? 9u : i <= c.lastOf10 ? 10u : i <= c.lastOf11 ? 11u : 12u; };
  BitWriter w(c.order);
  w.Put(256, 9);
  Bytes expected;
  for (uint32_t i = 1; i <= kLiterals; ++i) {
    const uint32_t literal = (i * 7 + (i >> 8)) & 0xFF;
    w.Put(literal, widthOf(i));
    expected.push_back(static_cast<uint8_t>(literal));
  }
  w.Put(257, widthOf(kLiterals + 1));
  EXPECT_EQ(Decode(w.Finish(), kLiterals + 10), expected);
}

TEST_P(LzwWidths, ClearResetsTheWidthToNine) {
  const WidthCase& c = GetParam();
  BitWriter w(c.order);
  w.Put(256, 9);
  Bytes expected;
  for (uint32_t i = 1; i <= 300; ++i) {  // past the first switch: 10-bit codes
    w.Put(i & 0xFF, i <= c.lastOf9 ? 9 : 10);
    expected.push_back(static_cast<uint8_t>(i));
  }
  w.Put(256, 10);
  w.Put(65, 9).Put(66, 9).Put(258, 9).Put(257, 9);
  expected.insert(expected.end(), {65, 66, 65, 66});
  EXPECT_EQ(Decode(w.Finish(), 1000), expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, LzwWidths, ::testing::ValuesIn(kWidthCases),
                         [](const ::testing::TestParamInfo<WidthCase>& info) { return info.param.name; });

TEST_F(LzwDecoder, TruncatedStripEndsAtItsLastCompleteCode) {
  BitWriter w;
  w.PutCodes({256, 65, 66, 258, 67, 68, 69, 257}, 9);
  const Bytes full = w.Finish();
  const Bytes whole = {65, 66, 65, 66, 67, 68, 69};
  // Each code ends at bit 9k; a strip cut to n bytes keeps the codes that
  // end within 8n bits (the zero padding never becomes a code).
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const size_t complete = n * 8 / 9;  // codes wholly inside, Clear included
    const size_t literalsOut[] = {0, 0, 1, 2, 4, 5, 6, 7, 7};
    const size_t expect = literalsOut[complete < 8 ? complete : 8];
    EXPECT_EQ(Decode(cut, 64), Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(expect)))
        << n << " bytes";
  }
}

// Literals only, TIFF 6 widths, `count` of them after one Clear.
BitWriter LiteralRun(uint32_t count) {
  BitWriter w;
  w.Put(256, 9);
  for (uint32_t i = 1; i <= count; ++i) w.Put(i & 0xFF, i <= 254 ? 9 : i <= 766 ? 10 : i <= 1790 ? 11 : 12);
  return w;
}

TEST_F(LzwDecoder, WritersMayRunPastTheTableBeforeTheirClear) {
  // Literal i defines entry 256 + i; 4500 literals pass entry 4096, which
  // no 12-bit code can name, so decoding goes on to the Clear.
  BitWriter w = LiteralRun(4500);
  w.Put(256, 12).PutCodes({65, 66, 258, 257}, 9);
  RasterStatus status = RasterStatus::LzwTableFull;
  const Bytes out = Decode(w.Finish(), 5000, &status);
  EXPECT_EQ(status, RasterStatus::Ok);
  ASSERT_EQ(out.size(), 4504u);
  EXPECT_EQ(out[4499], 4500 & 0xFF);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{65, 66, 65, 66}));
}

TEST_F(LzwDecoder, EndlessRunWithoutClearReportsTableFull) {
  // The reference decoders hold 5119 entries; literal 4863 would define
  // entry 5119, so decoding stops before it.
  RasterStatus status = RasterStatus::Ok;
  const Bytes out = Decode(LiteralRun(6000).Finish(), 7000, &status);
  EXPECT_EQ(status, RasterStatus::LzwTableFull);
  EXPECT_EQ(out.size(), 4862u);
}

// The quirk of the last word: 767 literals after a Clear bring the writer to
// 11-bit codes with the table's next free entry at 1024; code 1028 then
// ends at bit 7437. When that lies inside the strip's last whole 16-bit
// word (930 bytes: words end at bit 7440) and the code count matches the
// width's threshold (2 x 769 + 510 = 2048), the writer doubled its final
// code: the literal before it is halved (255 -> 127) and the strip ends.
// Anywhere else 1028 names no entry and the strip simply ends before it.
TEST_F(LzwDecoder, FinalCodeDoubledInTheLastWord) {
  struct Case {
    const char* name;
    uint32_t finalCode;
    uint32_t padBytes;  // zero bytes after the 930 that hold the codes
    uint8_t lastByte;
  } cases[] = {
      {"in the last word: halved", 1028, 0, 127},
      {"another code there", 1027, 0, 255},
      {"a word after it", 1028, 2, 255},
  };
  for (const Case& c : cases) {
    BitWriter w = LiteralRun(767);
    w.Put(c.finalCode, 11);
    ASSERT_EQ(w.bitCount(), 7437u);
    Bytes strip = w.Finish();
    ASSERT_EQ(strip.size(), 930u);
    strip.resize(strip.size() + c.padBytes, 0);
    const Bytes out = Decode(strip, 1000);
    ASSERT_EQ(out.size(), 767u) << c.name;
    EXPECT_EQ(out[765], 766 & 0xFF) << c.name;  // literal i is (i & 0xFF), written at i - 1
    EXPECT_EQ(out[766], c.lastByte) << c.name;
  }
}

TEST_F(LzwDecoder, OldStyleStripFillingTheOutputAfterItsClear) {
  // LSB-first: Clear, then a literal that fills the 1-byte output, then
  // more codes; nothing may be written past the byte.
  const Bytes strip = {0x00, 0x2f, 0x24, 0xfa};
  EXPECT_EQ(Decode(strip, 1, nullptr, 0).size(), 1u);
}

// --- Strips written by libtiff's encoder ---

Bytes LibtiffLzwStrip(const Bytes& pixels, uint32_t width, uint32_t height) {
  std::string path = ::testing::TempDir() + "lzw_strip_XXXXXX";
  const int fd = mkstemp(path.data());
  close(fd);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  Bytes raw;
  if (t == nullptr) return raw;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(pixels.data()), static_cast<tmsize_t>(pixels.size()));
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  if (t != nullptr) {
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    raw.resize(counts ? counts[0] : 0);
    if (!raw.empty()) TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
  }
  std::remove(path.c_str());
  return raw;
}

TEST_F(LzwDecoder, MatchesLibtiffEncodedStrips) {
  // Smooth gradients (long strings, KwKwK), noise (table fills and the
  // writer's Clear at 4094 entries) and flat runs.
  struct Image {
    const char* name;
    uint32_t width, height;
    uint8_t (*pixel)(uint32_t x, uint32_t y);
  };
  const Image images[] = {
      {"flat", 300, 200, [](uint32_t, uint32_t) -> uint8_t { return 7; }},
      {"gradient", 512, 300, [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x + y) / 3); }},
      {"noise", 640, 400,
       [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x * 2654435761u ^ y * 40503u) >> 13); }},
      {"bands", 257, 129, [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x / 9) * 31 + y % 3); }},
  };
  for (const Image& image : images) {
    Bytes pixels(static_cast<size_t>(image.width) * image.height);
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x) pixels[static_cast<size_t>(y) * image.width + x] = image.pixel(x, y);
    const Bytes strip = LibtiffLzwStrip(pixels, image.width, image.height);
    ASSERT_FALSE(strip.empty()) << image.name;
    for (uint32_t slack : {0u, 128u}) {  // with and without room for block copies past the output
      RasterStatus status = RasterStatus::LzwTableFull;
      const Bytes out = Decode(strip, static_cast<uint32_t>(pixels.size()), &status, slack);
      EXPECT_EQ(status, RasterStatus::Ok) << image.name;
      EXPECT_TRUE(out == pixels) << image.name << ": " << out.size() << " of " << pixels.size() << " bytes";
    }
    // Outputs shorter than the strip: it is cut exactly there, wherever the
    // limit falls against the strings and the decoder's block writes.
    const uint32_t size = static_cast<uint32_t>(pixels.size());
    for (uint32_t limit : {1u, 9u, 17u, size / 3, size / 2 + 5, size - 9, size - 1}) {
      for (uint32_t slack : {0u, 7u, 128u}) {
        const Bytes out = Decode(strip, limit, nullptr, slack);
        EXPECT_TRUE(out == Bytes(pixels.begin(), pixels.begin() + limit))
            << image.name << ": limit " << limit << ", slack " << slack << ", got " << out.size() << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace rasterin
