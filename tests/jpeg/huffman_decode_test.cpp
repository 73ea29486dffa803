// Huffman decoding: derived tables, scans written by the test-support
// encoder decoded back to the same coefficients, hand-built streams for the
// bit-level cases, corrupt data and restart resynchronisation.
#include "jpeg/huffman_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/filter_instance.h"
#include "jpeg/marker_reader.h"
#include "refhost/streams.h"
#include "support/jpeg_builder.h"

namespace rasterin {
namespace {

using testsupport::ComponentBlocks;
using testsupport::HuffmanCodeTable;
using testsupport::ScanLayout;

void LoadCodes(const HuffmanCodeTable& def, HuffTable* t) {
  *t = HuffTable{};
  for (int l = 1; l <= 16; ++l) t->bits[l] = def.bits[l - 1];
  for (size_t i = 0; i < def.values.size() && i < 256; ++i) t->huffval[i] = def.values[i];
}

HuffmanCodeTable MakeCodes(std::initializer_list<uint8_t> bits, std::initializer_list<uint8_t> values) {
  HuffmanCodeTable s;
  size_t i = 0;
  for (uint8_t b : bits) s.bits[i++] = b;
  s.values = values;
  return s;
}

TEST(DerivedTable, LookaheadEntries) {
  HuffTable t;
  // One code of length 1 ("0" -> 5) fills the 128 entries starting with 0.
  LoadCodes(MakeCodes({1}, {5}), &t);
  ASSERT_EQ(BuildDerivedTable(&t), 0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(t.lookNbits[i], i < 128 ? 1 : 0) << i;
    if (i < 128) { EXPECT_EQ(t.lookSym[i], 5) << i; }
  }
  // Lengths 2, 2, 3, 9 get the codes 00, 01, 100 and 1 0100 0000 (the
  // 3-bit code's successor 101, shifted by six). 101xxxxx and 11xxxxxx
  // start no code of 8 bits or less: 0 (slow path).
  LoadCodes(MakeCodes({0, 2, 1, 0, 0, 0, 0, 0, 1}, {1, 2, 3, 4}), &t);
  ASSERT_EQ(BuildDerivedTable(&t), 0);
  EXPECT_EQ(t.lookNbits[0x00], 2);
  EXPECT_EQ(t.lookSym[0x3F], 1);
  EXPECT_EQ(t.lookSym[0x40], 2);
  EXPECT_EQ(t.lookNbits[0x80], 3);
  EXPECT_EQ(t.lookSym[0x9F], 3);
  EXPECT_EQ(t.lookNbits[0xA0], 0);
  EXPECT_EQ(t.lookNbits[0xFF], 0);
  EXPECT_EQ(t.mincode[9], 0x140);
  EXPECT_EQ(t.maxcode[9], 0x140);
  EXPECT_EQ(t.maxcode[4], -1);
  EXPECT_EQ(t.maxcode[17], 0xFFFFF);
}

TEST(DerivedTable, PackedEntriesSettleCodesWithTheirExtraBits) {
  // Annex K luminance AC, 10-bit index: 0x01 is "00" with one extra bit,
  // 0x02 "01" with two, EOB "1010", ZRL "11111111001", 0x11 "1100" with one
  // extra bit, 0x0A (16 bits) longer than the index.
  HuffTable t;
  LoadCodes(testsupport::StandardAc(0), &t);
  ASSERT_EQ(BuildDerivedTable(&t), 0);
  struct Case {
    uint32_t index;   // the next 10 bits
    int32_t look;     // symbol << 8 | length, 0 = longer
    int32_t value;    // fastAc value (0 with run 0: EOB, with run 15: ZRL)
    int32_t run;
    int32_t bits;     // 0: not settled by fastAc
  };
  const Case cases[] = {
      {0b0010000000, 0x01 << 8 | 2, 1, 0, 3},    // "00" "1": +1
      {0b0000000000, 0x01 << 8 | 2, -1, 0, 3},   // "00" "0": -1
      {0b0100000000, 0x02 << 8 | 2, -3, 0, 4},   // "01" "00": -3
      {0b0111000000, 0x02 << 8 | 2, 3, 0, 4},    // "01" "11": +3
      {0b1010000000, 0x00 << 8 | 4, 0, 0, 4},    // EOB
      {0b1100100000, 0x11 << 8 | 4, 1, 1, 5},    // run 1, "1": +1
      {0b1111111111, 0, 0, 0, 0},                // past the index
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.look[c.index], c.look) << c.index;
    const int32_t fast = t.fastAc[c.index];
    if (c.bits == 0) {
      EXPECT_EQ(fast, 0) << c.index;
    } else {
      EXPECT_EQ(fast & 0xFF, c.bits) << c.index;
      EXPECT_EQ((fast >> 8) & 0xFF, c.run) << c.index;
      EXPECT_EQ(fast >> 16, c.value) << c.index;
    }
  }
}

TEST(DerivedTable, ShortCodesThatOverflowTheirLengthAreRefused) {
  struct Case {
    const char* name;
    HuffmanCodeTable def;
    int16_t status;
  };
  const Case cases[] = {
      {"three 1-bit codes", MakeCodes({3}, {0, 1, 2}), 9},
      {"five 2-bit codes", MakeCodes({0, 5}, {0, 1, 2, 3, 4}), 9},
      {"2 + 1 fills 1 bit then 2 bits", MakeCodes({2, 1}, {0, 1, 2}), 9},
      {"256 8-bit codes fit exactly", [] {
         HuffmanCodeTable s;
         s.bits[7] = 255;
         s.values.assign(255, 7);
         return s;
       }(), 0},
      {"Annex K luminance DC", testsupport::StandardDc(0), 0},
      {"Annex K chrominance AC", testsupport::StandardAc(1), 0},
  };
  for (const Case& c : cases) {
    HuffTable t;
    LoadCodes(c.def, &t);
    EXPECT_EQ(BuildDerivedTable(&t), c.status) << c.name;
  }
}

// ---- Decoding through a real instance -------------------------------------------

// An instance reading `bytes` (the entropy-coded data alone) through the
// byte source, with the record set up for the layout as the header reader
// would, and coefficient rows for one MCU row.
class ScanDecoder {
 public:
  ScanDecoder(const ScanLayout& layout, const std::vector<uint8_t>& bytes) : layout_(layout) {
    inst_ = std::make_unique<FilterInstance>();
    file_ = refhost::OpenMemoryStream(bytes);
    handle_.file = file_;
    inst_->state.fileHandle = &handle_;
    inst_->state.jpeg.currentDecoder = &d_;
    d_.width = layout.width;
    d_.height = layout.height;
    d_.restartInterval = layout.restartInterval;
    d_.restartsToGo = layout.restartInterval;
    d_.componentCount = static_cast<int16_t>(layout.frame.size());
    d_.scanComponentCount = static_cast<int16_t>(layout.scan.size());
    for (const auto& f : layout.frame) {
      maxH_ = std::max<uint32_t>(maxH_, f.h);
      maxV_ = std::max<uint32_t>(maxV_, f.v);
    }
    d_.maxH = static_cast<int16_t>(maxH_);
    d_.maxV = static_cast<int16_t>(maxV_);
    for (int i = 0; i < 4; ++i) {
      LoadCodes(layout.dcTables[i], &dc_[i]);
      LoadCodes(layout.acTables[i], &ac_[i]);
      EXPECT_EQ(BuildDerivedTable(&dc_[i]), 0);
      EXPECT_EQ(BuildDerivedTable(&ac_[i]), 0);
      d_.dcTables[i] = &dc_[i];
      d_.acTables[i] = &ac_[i];
    }
    interleaved_ = layout.scan.size() > 1;
    for (size_t s = 0; s < layout.scan.size(); ++s) {
      size_t f = 0;
      while (layout.frame[f].id != layout.scan[s].id) ++f;
      frameIndex_.push_back(f);
      JpegComponent& c = comps_[s];
      c = {};
      c.id = layout.frame[f].id;
      c.index = static_cast<uint16_t>(f);
      c.h = layout.frame[f].h;
      c.v = layout.frame[f].v;
      c.quantTable = layout.frame[f].tq;
      c.dcTable = layout.scan[s].td;
      c.acTable = layout.scan[s].ta;
      if (interleaved_) {
        c.mcuWidth = c.h;
        c.mcuHeight = c.v;
        c.alignedWidth = 8u * c.h * CeilDiv(layout.width, 8 * maxH_);
      } else {
        c.mcuWidth = c.mcuHeight = 1;
        c.alignedWidth = 8u * CeilDiv(CeilDiv(layout.width * c.h, maxH_), 8);
      }
      d_.scanComponents[s] = &c;
      for (uint32_t b = 0; b < static_cast<uint32_t>(c.mcuWidth) * c.mcuHeight; ++b) {
        d_.mcuMembership[d_.blocksInMcu++] = static_cast<uint16_t>(s);
      }
      coefficients_[s].assign(static_cast<size_t>(c.mcuHeight) * (c.alignedWidth / 8) * 64, 0);
      for (uint32_t y = 0; y < c.mcuHeight; ++y) rowPtrs_[s].push_back(coefficients_[s].data() + y * (c.alignedWidth / 8) * 64);
      inst_->state.jpeg.coefficientRows[s] = rowPtrs_[s].data();
    }
    if (interleaved_) {
      d_.mcusPerRow = CeilDiv(layout.width, 8 * maxH_);
      d_.mcuRows = CeilDiv(layout.height, 8 * maxV_);
    } else {
      const JpegComponent& c = comps_[0];
      d_.mcusPerRow = c.alignedWidth / 8;
      d_.mcuRows = CeilDiv(CeilDiv(layout.height * c.v, maxV_), 8);
    }
  }
  ~ScanDecoder() { refhost::CloseStream(file_); }

  // Decodes every MCU row; per frame component the block grid of
  // EmptyBlocks, natural order, quantised (the inverse DCT dequantises).
  std::vector<ComponentBlocks> DecodeAll() {
    std::vector<ComponentBlocks> out;
    for (size_t f = 0; f < layout_.frame.size(); ++f) out.push_back(testsupport::EmptyBlocks(layout_, f, interleaved_));
    for (uint32_t row = 0; row < d_.mcuRows; ++row) {
      if (interleaved_) {
        DecodeMcuRowInterleaved(inst_.get());
      } else {
        DecodeMcuRowSingle(inst_.get());
      }
      for (size_t s = 0; s < layout_.scan.size(); ++s) {
        ComponentBlocks& grid = out[frameIndex_[s]];
        const JpegComponent& c = comps_[s];
        for (uint32_t y = 0; y < c.mcuHeight; ++y) {
          for (uint32_t x = 0; x < grid.blocksWide && x < c.alignedWidth / 8; ++x) {
            const int16_t* block = rowPtrs_[s][y] + 64 * x;
            std::copy(block, block + 64, grid.At(row * c.mcuHeight + y, x).begin());
          }
        }
      }
    }
    return out;
  }

  // What the decoder must produce for quantised zigzag blocks.
  static std::vector<ComponentBlocks> Natural(const std::vector<ComponentBlocks>& zigzag) {
    const auto& zz = testsupport::ZigzagToNatural();
    std::vector<ComponentBlocks> out = zigzag;
    for (size_t f = 0; f < out.size(); ++f) {
      for (size_t b = 0; b < out[f].blocks.size(); ++b) {
        for (int k = 0; k < 64; ++k) out[f].blocks[b][zz[k]] = zigzag[f].blocks[b][k];
      }
    }
    return out;
  }

  FilterInstance* inst() { return inst_.get(); }
  JpegDecoder& decoder() { return d_; }

  static uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

 private:
  ScanLayout layout_;
  std::unique_ptr<FilterInstance> inst_;
  HostFile* file_ = nullptr;
  HostFileHandle handle_{};
  JpegDecoder d_{};
  HuffTable dc_[4];
  HuffTable ac_[4];
  JpegComponent comps_[4];
  std::vector<int16_t> coefficients_[4];
  std::vector<int16_t*> rowPtrs_[4];
  std::vector<size_t> frameIndex_;
  bool interleaved_ = false;
  uint32_t maxH_ = 1;
  uint32_t maxV_ = 1;
};

// Deterministic quantised blocks within the baseline coding limits.
std::vector<ComponentBlocks> RandomBlocks(const ScanLayout& layout, bool interleaved, uint32_t seed) {
  std::vector<ComponentBlocks> grids;
  for (size_t f = 0; f < layout.frame.size(); ++f) {
    ComponentBlocks g = testsupport::EmptyBlocks(layout, f, interleaved);
    for (auto& block : g.blocks) {
      for (int k = 0; k < 64; ++k) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t r = seed >> 16;
        // Sparse towards high frequencies, with long zero runs (ZRL) too.
        const int range = k == 0 ? 1000 : (r % 5 == 0 ? 300 / (1 + k / 4) : 0);
        block[k] = range ? static_cast<int16_t>(static_cast<int>(r % (2 * range + 1)) - range) : 0;
      }
    }
    grids.push_back(g);
  }
  return grids;
}

void ExpectGridsEqual(const std::vector<ComponentBlocks>& got, const std::vector<ComponentBlocks>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].blocks.size(), want[f].blocks.size());
    for (size_t b = 0; b < got[f].blocks.size(); ++b) {
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(got[f].blocks[b][k], want[f].blocks[b][k]) << "component " << f << " block " << b << " coefficient " << k;
      }
    }
  }
}

ScanLayout Layout420(uint16_t width, uint16_t height, uint16_t restartInterval) {
  ScanLayout l;
  l.width = width;
  l.height = height;
  l.frame = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  l.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
  l.restartInterval = restartInterval;
  return l;
}

ScanLayout LayoutGrey(uint16_t width, uint16_t height, uint16_t restartInterval) {
  ScanLayout l;
  l.width = width;
  l.height = height;
  l.frame = {{1, 1, 1, 0}};
  l.scan = {{1, 0, 0}};
  l.restartInterval = restartInterval;
  return l;
}

TEST(HuffmanDecode, EncodedScansDecodeToTheirCoefficients) {
  struct Case {
    const char* name;
    ScanLayout layout;
  };
  ScanLayout sampled = Layout420(40, 24, 0);
  sampled.frame = {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};  // 4:4:0
  ScanLayout reordered = Layout420(48, 32, 3);
  reordered.scan = {{3, 1, 1}, {1, 0, 0}, {2, 1, 0}};          // scan order differs from the frame's
  const Case cases[] = {
      {"grey 72x20", LayoutGrey(72, 20, 0)},
      {"grey restarts every 5", LayoutGrey(72, 20, 5)},
      {"4:2:0 odd size", Layout420(50, 35, 0)},
      {"4:2:0 restarts every MCU", Layout420(64, 32, 1)},
      {"4:4:0", sampled},
      {"reordered scan, restarts every 3", reordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool interleaved = c.layout.scan.size() > 1;
    const std::vector<ComponentBlocks> blocks = RandomBlocks(c.layout, interleaved, 99);
    ScanDecoder dec(c.layout, testsupport::EncodeScan(c.layout, blocks));
    ExpectGridsEqual(dec.DecodeAll(), ScanDecoder::Natural(blocks));
    // The scan was used up exactly: the next marker is the synthesised EOI.
    EXPECT_EQ(NextMarker(dec.inst()), kMarkerEoi);
  }
}

// Grey scans written bit by bit with small tables. DC: "0" -> category 0,
// "10" -> 1, "110" -> 15. AC: "0" -> EOB, "10" -> run 15 size 1, "110" ->
// ZRL, "1110" -> run 0 size 1, "11110" -> run 14 size 1.
ScanLayout BitLayout(uint16_t width) {
  ScanLayout l = LayoutGrey(width, 8, 0);
  l.dcTables[0] = MakeCodes({1, 1, 1}, {0, 1, 15});
  l.acTables[0] = MakeCodes({1, 1, 1, 1, 1}, {0x00, 0xF1, 0xF0, 0x01, 0xE1});
  return l;
}

std::vector<uint8_t> Bits(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
  testsupport::EntropyWriter w;
  for (const auto& [value, count] : codes) w.PutBits(value, count);
  return w.Finish();
}

TEST(HuffmanDecode, BitLevelCases) {
  const auto& zz = testsupport::ZigzagToNatural();
  struct Expect {
    int k;       // zigzag position
    int16_t v;   // quantised value
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<Expect>> blocks;  // per block: DC at k = 0 (as the running predictor), AC
  };
  const Case cases[] = {
      {"category 1, bit 0 is -1; category 0 keeps it; bit 1 is +1",
       Bits({{0b10, 2}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0b10, 2}, {1, 1}, {0, 1}}),
       {{{0, -1}}, {{0, -1}}, {{0, 0}}}},
      {"category 15 takes 15 extra bits",
       Bits({{0b110, 3}, {0x4000, 15}, {0, 1}}), {{{0, 16384}}}},
      {"ZRL advances 16; a run to position 63, or a ZRL past it, ends the block without EOB",
       Bits({{0, 1}, {0b110, 3}, {0b10, 2}, {1, 1}, {0b10, 2}, {0, 1}, {0b110, 3},                 // block 0
             {0, 1}, {0b10, 2}, {1, 1}, {0b1110, 4}, {0, 1}, {0, 1},                               // block 1
             {0, 1}, {0b110, 3}, {0b110, 3}, {0b11110, 5}, {1, 1}, {0b10, 2}, {0, 1},              // block 2
             {0b10, 2}, {1, 1}, {0, 1}}),                                                          // block 3
       {{{0, 0}, {32, 1}, {48, -1}}, {{0, 0}, {16, 1}, {17, -1}}, {{0, 0}, {47, 1}, {63, -1}}, {{0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanLayout layout = BitLayout(static_cast<uint16_t>(8 * c.blocks.size()));
    ScanDecoder dec(layout, c.bytes);
    const std::vector<ComponentBlocks> got = dec.DecodeAll();
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      std::array<int16_t, 64> want{};
      for (const Expect& e : c.blocks[b]) want[zz[e.k]] = e.v;
      for (int i = 0; i < 64; ++i) EXPECT_EQ(got[0].blocks[b][i], want[i]) << "block " << b << " natural " << i;
    }
  }
}

TEST(HuffmanDecode, CorruptDataStaysInsideTheBlockAndDecodesAsZeroBits) {
  const auto& zz = testsupport::ZigzagToNatural();
  {
    SCOPED_TRACE("a run past position 63 drops its value, the DC stays");
    // DC +1, then run 15 size 1 four times: positions 16, 32, 48, then 64.
    const ScanLayout layout = BitLayout(8);
    ScanDecoder dec(layout, Bits({{0b10, 2}, {1, 1}, {0b1110, 4}, {1, 1}, {0b10, 2}, {1, 1}, {0b10, 2}, {1, 1},
                                  {0b10, 2}, {1, 1}, {0b10, 2}, {1, 1}}));
    const auto got = dec.DecodeAll();
    std::array<int16_t, 64> want{};
    want[0] = 1;
    for (int k : {1, 17, 33, 49}) want[zz[k]] = 1;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(got[0].blocks[0][i], want[i]) << i;
  }
  {
    SCOPED_TRACE("codes longer than 16 bits decode as symbol 0");
    // All-ones data: no code of these tables starts with 111 1... beyond
    // 4 bits for AC or 3 for DC, so each symbol eats 17 bits and is 0.
    ScanLayout layout = LayoutGrey(16, 8, 0);
    layout.dcTables[0] = MakeCodes({1}, {0});
    layout.acTables[0] = MakeCodes({1}, {0});
    std::vector<uint8_t> ones;
    for (int i = 0; i < 12; ++i) ones.insert(ones.end(), {0xFF, 0x00});  // stuffed: 96 one bits
    ScanDecoder dec(layout, ones);
    const auto got = dec.DecodeAll();
    for (const auto& block : got[0].blocks) {
      for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
    }
  }
  {
    SCOPED_TRACE("data cut by a marker: the MCU it ends in decodes from zero bits, later ones are flat");
    // Annex K tables: zero bits are DC category 0 and AC symbol 0x01 with a
    // 0 bit (value -1) at every position. Block 0 is whole, block 1 starts
    // in front of the marker, blocks 2 and 3 follow it.
    // Every block has DC 50, so block 0 takes 14 bits (category 6 "1110",
    // six bits, EOB "1010") and the two pad bits of its second byte are
    // block 1's DC code "00". The cut leaves those 2 bytes.
    ScanLayout layout = LayoutGrey(32, 8, 0);
    std::vector<ComponentBlocks> blocks{testsupport::EmptyBlocks(layout, 0, false)};
    for (auto& b : blocks[0].blocks) b[0] = 50;
    std::vector<uint8_t> bytes = testsupport::EncodeScan(layout, blocks);
    bytes.resize(2);
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    ScanDecoder dec(layout, bytes);
    const auto got = dec.DecodeAll();
    EXPECT_EQ(got[0].blocks[0][0], 50);
    EXPECT_EQ(got[0].blocks[1][0], 50);  // DC difference 0
    for (int k = 1; k < 64; ++k) EXPECT_EQ(got[0].blocks[1][zz[k]], -1) << "k " << k;
    for (size_t b = 2; b < 4; ++b) {
      for (int i = 0; i < 64; ++i) EXPECT_EQ(got[0].blocks[b][i], 0) << b << " natural " << i;
    }
    EXPECT_EQ(dec.decoder().dcPredictors[0], 50);  // the flat blocks leave it
    EXPECT_EQ(NextMarker(dec.inst()), kMarkerEoi);
  }
}

// Restart cases: a grey scan of 8 MCUs, interval 2, blocks with DC only so
// each MCU shows where its predictor started.
ScanLayout RestartLayout() { return LayoutGrey(64, 8, 2); }

// Writes the 8 MCUs with DC values 10, 20, ..., 80 (predictor reset per
// interval) and joins intervals with the markers given (-1: none).
std::vector<uint8_t> RestartStream(const std::vector<int>& markers) {
  const testsupport::HuffmanCode dc = testsupport::DeriveCodes(testsupport::StandardDc(0));
  const testsupport::HuffmanCode ac = testsupport::DeriveCodes(testsupport::StandardAc(0));
  std::vector<uint8_t> out;
  for (int interval = 0; interval < 4; ++interval) {
    testsupport::EntropyWriter w;
    int16_t predictor = 0;
    for (int m = 0; m < 2; ++m) {
      int16_t block[64] = {};
      block[0] = static_cast<int16_t>(10 * (2 * interval + m + 1));
      w.EncodeBlock(block, &predictor, dc, ac);
    }
    const std::vector<uint8_t> bytes = w.Finish();
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (interval < 3 && markers[interval] >= 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<uint8_t>(0xD0 + markers[interval]));
    }
  }
  return out;
}

// Entropy data that is three quarters stuffed 0xFF bytes, over several
// fills of the byte source: every MCU row ends with whole bytes going back
// to the source, most of them a stuffed 0xFF. The DC differences (+1 on
// every 13th block, else 0; AC always EOB) show any bit lost or repeated
// at a row end or a fill boundary.
TEST(HuffmanDecode, StuffedBytesGoBackWholeAtEveryRowEnd) {
  ScanLayout layout = LayoutGrey(2048, 2400, 0);
  layout.dcTables[0] = MakeCodes({2}, {1, 0});        // "0": category 1, "1": category 0
  layout.acTables[0] = MakeCodes({2}, {0x01, 0x00});  // "1": EOB
  std::vector<ComponentBlocks> blocks{testsupport::EmptyBlocks(layout, 0, false)};
  int16_t dc = 0;
  for (size_t b = 0; b < blocks[0].blocks.size(); ++b) {
    if (b % 13 == 0) ++dc;
    blocks[0].blocks[b][0] = dc;
  }
  const std::vector<uint8_t> bytes = testsupport::EncodeScan(layout, blocks);
  ASSERT_GT(bytes.size(), 2u * kJpegInputBufferBytes);
  size_t stuffed = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) stuffed += bytes[i] == 0xFF && bytes[i + 1] == 0;
  ASSERT_GT(stuffed, bytes.size() / 3);
  ScanDecoder dec(layout, bytes);
  ExpectGridsEqual(dec.DecodeAll(), ScanDecoder::Natural(blocks));
  EXPECT_LE(dec.decoder().bitCount, 32);
  EXPECT_EQ(NextMarker(dec.inst()), kMarkerEoi);
}

TEST(HuffmanDecode, RestartResynchronisation) {
  struct Case {
    const char* name;
    std::vector<int> markers;     // after intervals 0, 1, 2
    // Quantised DC per MCU; kZeroBits: decoded from zero bits after a
    // reset (DC 0, AC -1 with the Annex K tables); kFlat: all zero.
    std::vector<int> expectedDc;
  };
  constexpr int kZeroBits = -1;
  constexpr int kFlat = 0;
  // A marker left in place at a restart point gives the interval no data:
  // its first MCU runs into the marker (zero bits), the rest are flat. An
  // interval that ran out stays out across restarts that leave the marker.
  const Case cases[] = {
      {"RST0, RST1, RST2", {0, 1, 2}, {10, 20, 30, 40, 50, 60, 70, 80}},
      // RST1 missing: the search finds RST2 (expected + 1) behind interval
      // 2's data and leaves it.
      {"RST1 missing", {0, -1, 2}, {10, 20, 30, 40, kZeroBits, kFlat, 70, 80}},
      // RST0 and RST1 missing: RST2 is two ahead where RST0 is due, then
      // one ahead where RST1 is; it is left both times, and interval 3 is
      // in step again.
      {"RST0 and RST1 missing", {-1, -1, 2}, {10, 20, kZeroBits, kFlat, kFlat, kFlat, 70, 80}},
      // RST7 where RST1 is due is RST(next - 2): skipped, and the search
      // goes on to RST2, which it leaves as above.
      {"stray RST7 in place of RST1", {0, 7, 2}, {10, 20, 30, 40, kZeroBits, kFlat, 70, 80}},
      // RST4 is neither close ahead nor just behind: taken as the expected.
      {"RST4 in place of RST1", {0, 4, 2}, {10, 20, 30, 40, 50, 60, 70, 80}},
      // No markers at all: the first restart point scans to the end (EOI,
      // left in place) and the scan has no data after it.
      {"no markers", {-1, -1, -1}, {10, 20, kZeroBits, kFlat, kFlat, kFlat, kFlat, kFlat}},
  };
  // The 8 MCUs in one MCU row, and in four rows of one interval each (the
  // run-out state then crosses row ends in the reader's saved form).
  ScanLayout rowPerInterval = LayoutGrey(16, 32, 2);
  for (const ScanLayout& layout : {RestartLayout(), rowPerInterval})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (layout.width == 16 ? ", an interval per MCU row" : ", one MCU row"));
    ScanDecoder dec(layout, RestartStream(c.markers));
    const auto got = dec.DecodeAll();
    for (int m = 0; m < 8; ++m) {
      const int want = c.expectedDc[m];
      EXPECT_EQ(got[0].blocks[m][0], want == kZeroBits ? 0 : want) << "MCU " << m;
      EXPECT_EQ(got[0].blocks[m][1], want == kZeroBits ? -1 : 0) << "MCU " << m;
      EXPECT_EQ(got[0].blocks[m][63], want == kZeroBits ? -1 : 0) << "MCU " << m;
    }
    EXPECT_EQ(NextMarker(dec.inst()), kMarkerEoi);
  }
}

TEST(HuffmanDecode, StrayRst7BeforeTheExpectedMarkerIsSkipped) {
  std::vector<uint8_t> bytes = RestartStream({0, 1, 2});
  // Insert FF D7 in front of RST1 (the second marker in the stream).
  const std::vector<size_t> at = [&] {
    std::vector<size_t> v;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7) v.push_back(i);
    }
    return v;
  }();
  ASSERT_EQ(at.size(), 3u);
  bytes.insert(bytes.begin() + static_cast<long>(at[1]), {0xFF, 0xD7});
  ScanDecoder dec(RestartLayout(), bytes);
  const auto got = dec.DecodeAll();
  for (int m = 0; m < 8; ++m) EXPECT_EQ(got[0].blocks[m][0], 10 * (m + 1)) << "MCU " << m;
}

}  // namespace
}  // namespace rasterin

namespace rasterin {
namespace {

TEST(HuffmanDecode, GarbageDataAndOddTablesStayInsideTheBuffers) {
  // Random bytes (0xFF frequent, so stuffing, markers and RSTs all occur)
  // under random tables that derive: decoding ends and touches only the
  // coefficient rows (the sanitizer build checks the rest).
  uint32_t seed = 2024;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int decoded = 0;
  for (int round = 0; round < 40; ++round) {
    ScanLayout layout = round % 2 ? Layout420(40, 24, static_cast<uint16_t>(round % 3)) : LayoutGrey(40, 24, 1);
    for (int t = 0; t < 2; ++t) {
      for (HuffmanCodeTable* def : {&layout.dcTables[t], &layout.acTables[t]}) {
        if (next() % 2) continue;  // keep the Annex K table
        HuffmanCodeTable s;
        uint32_t total = 0;
        for (int l = 0; l < 16; ++l) {
          const uint32_t n = next() % (l < 8 ? 3 : 20);
          if (total + n > 256) break;
          s.bits[l] = static_cast<uint8_t>(n);
          total += n;
        }
        for (uint32_t i = 0; i < total; ++i) s.values.push_back(static_cast<uint8_t>(next()));
        HuffTable probe;
        LoadCodes(s, &probe);
        if (BuildDerivedTable(&probe) == 0) *def = s;
      }
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(next() % 600));
    for (auto& b : bytes) b = next() % 4 == 0 ? 0xFF : static_cast<uint8_t>(next());
    ScanDecoder dec(layout, bytes);
    const auto got = dec.DecodeAll();
    decoded += static_cast<int>(got.size());
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace rasterin
