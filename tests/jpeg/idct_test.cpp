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

#include "core/jpeg_records.h"
#include "jpeg/frame_setup.h"
#include "support/reference_decoders.h"

namespace {

using Block = std::array<int16_t, 64>;

struct RangeLimit {
  RangeLimit() { rasterin::FillRangeLimitTable(table); }
  const uint8_t* centre() const { return table + rasterin::kRangeLimitCentre; }
  uint8_t table[rasterin::kRangeLimitBytes];
};

using Quant = std::array<uint16_t, 64>;
Quant Ones() {
  Quant q;
  q.fill(1);
  return q;
}

// Runs one block into an 8x8 sample grid.
std::array<uint8_t, 64> Idct(Block block, const Quant& quant = Ones()) {
  static const RangeLimit limit;
  std::array<uint8_t, 64> out{};
  uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = out.data() + 8 * r;
  rasterin::InverseDctBlock(block.data(), quant.data(), rows, 0, limit.centre());
  return out;
}

// The kernel sets this machine runs.
std::vector<uint16_t> KernelSets() {
  std::vector<uint16_t> sets;
  for (const uint16_t k : {rasterin::kJpegKernelsPlain, rasterin::kJpegKernelsSse2, rasterin::kJpegKernelsAvx2}) {
    rasterin::SetJpegKernelCap(k);
    if (rasterin::ChooseJpegKernels() == k) sets.push_back(k);
  }
  rasterin::SetJpegKernelCap(-1);
  return sets;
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

TEST(InverseDct, DequantisedCoefficientsKeepTheirLow16Bits) {
  // 2 x 32818 = 65636: the 16-bit coefficient is 100, pass 1 gives 400,
  // (400 x 8192 + 131072) >> 18 = 13, plus 128. Without the wrap the
  // sample would clamp to 255.
  Block b{};
  b[0] = 2;
  Quant q = Ones();
  q[0] = 32818;
  const auto out = Idct(b, q);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 141) << i;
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
  const Quant ones = Ones();
  rasterin::InverseDctBlock(b.data(), ones.data(), rows, 8, limit.centre());
  for (int r = 0; r < 8; ++r) {
    for (int x = 0; x < 24; ++x) {
      if (x < 8 || x >= 16) {
        EXPECT_EQ(buffer[r][x], 0xAA) << r << "," << x;
      }
    }
  }
}

// Every kernel set against the plain path on blocks of every kind: flat,
// sparse, dense, values at the 16-bit limits whose sums wrap, under
// quantisers of 1, of photo size and of 16 bits; in block rows of 1 to 5
// blocks (the vector kernels pair blocks and treat flat ones apart). A set
// writes exactly the bytes of its blocks.
TEST(InverseDct, EveryKernelSetGivesThePlainSamples) {
  uint32_t seed = 99;
  auto next = [&seed](int32_t lo, int32_t hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
  };
  auto block = [&](int kind) {
    Block b{};
    b[0] = static_cast<int16_t>(next(-2048, 2047));
    switch (kind) {
      case 0: break;  // flat
      case 1: b[next(1, 63)] = static_cast<int16_t>(next(-40, 40)); break;
      case 2:
        for (int k = 1; k < 64; ++k) b[k] = static_cast<int16_t>(next(-300, 300) / (1 + k / 8));
        break;
      case 3:
        for (auto& c : b) c = static_cast<int16_t>(next(0, 1) != 0 ? 32767 : -32768);
        break;
      default:
        for (auto& c : b) c = static_cast<int16_t>(next(-32768, 32767));
        break;
    }
    return b;
  };
  const RangeLimit limit;
  const auto plain = rasterin::InverseDctRowRoutine(rasterin::kJpegKernelsPlain);
  int compared = 0;
  for (int trial = 0; trial < 600; ++trial) {
    Quant q;
    const int quantKind = trial % 3;
    for (auto& v : q) v = static_cast<uint16_t>(quantKind == 0 ? 1 : quantKind == 1 ? next(1, 255) : next(1, 65535));
    const uint32_t count = static_cast<uint32_t>(1 + trial % 5);
    std::vector<int16_t> coefficients;
    for (uint32_t i = 0; i < count; ++i) {
      const Block b = block(next(0, 4));
      coefficients.insert(coefficients.end(), b.begin(), b.end());
    }
    const uint32_t width = 8 * count + 16;
    std::vector<uint8_t> want(8 * width, 0xAA);
    uint8_t* wantRows[8];
    for (int r = 0; r < 8; ++r) wantRows[r] = want.data() + r * width + 8;
    plain(coefficients.data(), count, q.data(), wantRows, limit.centre());
    for (const uint16_t set : KernelSets()) {
      std::vector<uint8_t> got(8 * width, 0xAA);
      uint8_t* rows[8];
      for (int r = 0; r < 8; ++r) rows[r] = got.data() + r * width + 8;
      rasterin::InverseDctRowRoutine(set)(coefficients.data(), count, q.data(), rows, limit.centre());
      ASSERT_EQ(got, want) << "kernel set " << set << ", trial " << trial;
      ++compared;
    }
  }
  std::printf("%d block rows compared over %zu kernel sets\n", compared, KernelSets().size());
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
