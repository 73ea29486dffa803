// Inverse DCT: hand-worked blocks, and full blocks against libjpeg-turbo's
// integer slow IDCT (columns first, so it may differ from our rows-first
// order by rounding).
#include "jpeg/idct.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/reference_decoders.h"

namespace {

using Block = std::array<int16_t, 64>;

struct RangeLimit {
  RangeLimit() { rasterin::FillRangeLimitTable(table); }
  const uint8_t* centre() const { return table + rasterin::kRangeLimitCentre; }
  uint8_t table[rasterin::kRangeLimitBytes];
};

// Runs one block into an 8x8 sample grid.
std::array<uint8_t, 64> Idct(Block block) {
  static const RangeLimit limit;
  std::array<uint8_t, 64> out{};
  uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = out.data() + 8 * r;
  rasterin::InverseDctBlock(block.data(), rows, 0, limit.centre());
  return out;
}

TEST(RangeLimitTable, ClampsEveryIndexFromMinus256To511) {
  const RangeLimit limit;
  const uint8_t* t = limit.centre();
  struct Case { int index; int expected; };
  for (const Case c : {Case{-256, 0}, Case{-1, 0}, Case{0, 0}, Case{1, 1}, Case{128, 128}, Case{255, 255},
                       Case{256, 255}, Case{511, 255}}) {
    EXPECT_EQ(t[c.index], c.expected) << c.index;
  }
}

TEST(InverseDct, DcOnlyBlocksAreFlat) {
  // (D x 4 x 8192 + 131072) >> 18, plus 128, clamped.
  struct Case { int16_t dc; uint8_t sample; };
  for (const Case c : {Case{0, 128}, Case{80, 138}, Case{-1024, 0}, Case{-8, 127}, Case{7, 129},
                       Case{1016, 255}, Case{1200, 255}, Case{-1100, 0}, Case{-1032, 0}}) {
    Block b{};
    b[0] = c.dc;
    const auto out = Idct(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.sample) << "dc " << c.dc << " sample " << i;
  }
}

TEST(InverseDct, SingleFirstHarmonicGivesTheSameCosineInBothDirections) {
  // Worked by hand: coefficient 100 at u = 1 makes pass 1 row 0
  // {555, 470, 314, 110, -110, -314, -470, -555}; pass 2 turns each into
  // 17, 15, 10, 3, -3, -10, -15, -17. At v = 1 the row shortcut gives 400
  // and pass 2 reaches the same values down the columns.
  const uint8_t expected[8] = {145, 143, 138, 131, 125, 118, 113, 111};
  Block horizontal{};
  horizontal[1] = 100;
  Block vertical{};
  vertical[8] = 100;
  const auto h = Idct(horizontal);
  const auto v = Idct(vertical);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(h[8 * y + x], expected[x]) << y << "," << x;
      EXPECT_EQ(v[8 * y + x], expected[y]) << y << "," << x;
    }
  }
}

TEST(InverseDct, WritesAtTheColumnOffsetOnly) {
  uint8_t buffer[8][24];
  for (auto& row : buffer) for (auto& b : row) b = 0xAA;
  uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = buffer[r];
  const RangeLimit limit;
  Block b{};
  b[0] = 80;
  b[9] = 20;
  rasterin::InverseDctBlock(b.data(), rows, 8, limit.centre());
  for (int r = 0; r < 8; ++r) {
    for (int x = 0; x < 24; ++x) {
      if (x < 8 || x >= 16) {
        EXPECT_EQ(buffer[r][x], 0xAA) << r << "," << x;
      }
    }
  }
}

// libjpeg-turbo decoding of one block row of a greyscale image whose
// coefficients are given (quantisation table of 1s), islow IDCT.
std::vector<uint8_t> LibjpegIslow(const std::vector<Block>& blocks) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  const auto count = static_cast<JDIMENSION>(blocks.size());
  c.image_width = 8 * count;
  c.image_height = 8;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  unsigned int ones[64];
  for (auto& q : ones) q = 1;
  jpeg_add_quant_table(&c, 0, ones, 100, TRUE);
  c.optimize_coding = TRUE;
  jvirt_barray_ptr arrays[1];
  arrays[0] = (*c.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, FALSE, count, 1, 1);
  (*c.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&c));
  JBLOCKARRAY row = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), arrays[0], 0, 1, TRUE);
  for (JDIMENSION i = 0; i < count; ++i) {
    for (int k = 0; k < 64; ++k) row[0][i][k] = blocks[i][k];
  }
  jpeg_write_coefficients(&c, arrays);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const testsupport::ReferenceImage ref = testsupport::LibjpegDecode(mem, size);
  std::free(mem);
  EXPECT_TRUE(ref.ok()) << ref.error;
  return ref.pixels;
}

// Deterministic blocks: natural-looking coefficients falling off with frequency,
// sparse blocks, and blocks near the coding limits that clip.
std::vector<Block> TestBlocks() {
  std::vector<Block> blocks;
  uint32_t seed = 12345;
  auto next = [&seed](int range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(2 * range + 1)) - range;
  };
  for (int n = 0; n < 48; ++n) {
    Block b{};
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) {
        const int range = 400 / (1 + u + v);
        b[8 * v + u] = static_cast<int16_t>(next(range));
      }
    }
    b[0] = static_cast<int16_t>(next(900));
    blocks.push_back(b);
  }
  for (int n = 0; n < 8; ++n) {
    Block b{};
    b[0] = static_cast<int16_t>(next(200));
    b[static_cast<size_t>(1 + n * 7)] = static_cast<int16_t>(next(300));
    b[static_cast<size_t>(8 + n)] = static_cast<int16_t>(next(300));
    blocks.push_back(b);
  }
  for (int n = 0; n < 8; ++n) {
    Block b{};
    for (auto& c : b) c = static_cast<int16_t>(next(1023));
    blocks.push_back(b);
  }
  return blocks;
}

TEST(InverseDct, FullBlocksMatchLibjpegIslowWithinOne) {
  const std::vector<Block> blocks = TestBlocks();
  const std::vector<uint8_t> ref = LibjpegIslow(blocks);
  ASSERT_EQ(ref.size(), blocks.size() * 64);
  const uint32_t width = static_cast<uint32_t>(blocks.size()) * 8;
  int maxDiff = 0;
  uint64_t sumDiff = 0;
  uint32_t differing = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto ours = Idct(blocks[i]);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int d = std::abs(static_cast<int>(ours[8 * y + x]) - ref[y * width + 8 * i + x]);
        maxDiff = std::max(maxDiff, d);
        sumDiff += static_cast<uint64_t>(d);
        differing += d != 0 ? 1 : 0;
      }
    }
  }
  const double samples = static_cast<double>(blocks.size() * 64);
  std::printf("IDCT vs libjpeg islow: %zu blocks, max diff %d, mean %.4f, %u of %.0f samples differ\n",
              blocks.size(), maxDiff, static_cast<double>(sumDiff) / samples, differing, samples);
  EXPECT_LE(maxDiff, 1);
  // Rows first: the first pass rounds, so the order shows in a few samples.
  EXPECT_GT(differing, 0u);
  EXPECT_LT(static_cast<double>(sumDiff) / samples, 0.1);
}

}  // namespace
