// Progressive scans: a frame written bit by bit here whose coefficients are
// worked out by hand (DC and AC first scans with a point transform, DC and
// AC refinements, zero runs and end-of-band runs in both, a table replaced
// and a restart interval set between scans), the scans the decoder must
// pass over, data that ends early, the cap on scans, and through the whole
// filter: every cut of a file, every allocation refused in turn, and a
// restore into a page whose store another page has taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "jpeg/progressive_scan.h"
#include "jpeg_stage.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace jpeg_test {
namespace {

using testsupport::EntropyWriter;
using testsupport::HuffmanCodeTable;
using testsupport::JpegBuilder;

// DC: four 2-bit codes, 00 01 10 11 for categories 0..3.
HuffmanCodeTable DcTable() { return {{0, 4}, {0, 1, 2, 3}}; }
// AC: eight 3-bit codes, 000 .. 111 in the order of `symbols`.
HuffmanCodeTable AcTable(const std::vector<uint8_t>& symbols) { return {{0, 0, 8}, symbols}; }
// First order: EOB, (0,1), (0,2), EOB run r=1, (1,1), (1,2), ZRL, EOB run r=2.
const std::vector<uint8_t> kAcFirstOrder = {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0xF0, 0x20};
// The order a DHT between the scans gives the same slot.
const std::vector<uint8_t> kAcLaterOrder = {0x11, 0x01, 0x10, 0x20, 0xF0, 0x00, 0x02, 0x12};
uint32_t Code(const std::vector<uint8_t>& order, uint8_t symbol) {
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == symbol) return i;
  }
  ADD_FAILURE() << "no code for symbol " << int{symbol};
  return 0;
}

// Quantisation by zigzag position: q[k] = k + 1, so the output shows both
// the dequantisation and the placement in natural order.
testsupport::QuantTable RampQuant() {
  testsupport::QuantTable q{};
  for (uint16_t k = 0; k < 64; ++k) q[k] = static_cast<uint16_t>(k + 1);
  return q;
}

// One scan's header and entropy bits.
struct Scan {
  uint8_t ss, se, ahAl;
  std::function<void(EntropyWriter&)> bits;
  std::vector<testsupport::ScanComponent> components = {{1, 0, 0}};
};

// A 32x8 grey frame: four blocks in one row. The coefficients the scans
// below give (zigzag positions), worked out by hand:
//   block 0: DC 11; AC 1: 7, 2: -1, 3: -5, 5: 1, 22: 3, 40: -1
//   blocks 1, 2, 3: DC 6, 7, -3; no AC
Scan DcFirst() {
  // Al = 1: DC >> 1 = 5, 3, 3, -2; differences 5, -2, 0, -5.
  return {0, 0, 0x01, [](EntropyWriter& w) {
            w.PutBits(3, 2), w.PutBits(5, 3);  // category 3, 101
            w.PutBits(2, 2), w.PutBits(1, 2);  // category 2, -2 as 01
            w.PutBits(0, 2);                   // category 0
            w.PutBits(3, 2), w.PutBits(2, 3);  // category 3, -5 as 010
          }};
}
Scan AcFirstLow() {
  // Band 1..5, Al = 1: block 0 has 3 at 1 (6 >> 1) and -2 at 3 (-4 >> 1).
  return {1, 5, 0x01, [](EntropyWriter& w) {
            const auto& o = kAcFirstOrder;
            w.PutBits(Code(o, 0x02), 3), w.PutBits(3, 2);  // (0,2) 3
            w.PutBits(Code(o, 0x12), 3), w.PutBits(1, 2);  // (1,2) -2
            w.PutBits(Code(o, 0x00), 3);                   // end of band
            w.PutBits(Code(o, 0x10), 3), w.PutBits(1, 1);  // blocks 1..3: a run of 2 + 1
          }};
}
Scan AcFirstHigh() {
  // Band 6..63, Al = 1: block 0 has 1 at 22 (3 >> 1): sixteen zeros (6..21),
  // (0,1), then a run of 4 + 0 blocks ends the band of all four.
  return {6, 63, 0x01, [](EntropyWriter& w) {
            const auto& o = kAcFirstOrder;
            w.PutBits(Code(o, 0xF0), 3);
            w.PutBits(Code(o, 0x01), 3), w.PutBits(1, 1);
            w.PutBits(Code(o, 0x20), 3), w.PutBits(0, 2);
          }};
}
// Bit 0 of each DC: 1, 0, 1, 1 (-4 | 1 = -3). With `restartAfter2` the
// interval is two MCUs and RST0 sits between blocks 1 and 2.
Scan DcRefine(bool restartAfter2) {
  return {0, 0, 0x10, [restartAfter2](EntropyWriter& w) {
            w.PutBits(0b10, 2);
            if (restartAfter2) w.Restart(0);
            w.PutBits(0b11, 2);
          }};
}
Scan AcRefineLow() {
  // Band 1..5, bit 0, the later table order. Block 0: (0,1) with sign 0
  // makes 2 = -1 after the correction 1 for 1 (6 -> 7); (1,1) with sign 1
  // passes 3 (correction 1: -4 -> -5) and 4 and makes 5 = 1. Blocks 1..3:
  // a run of 2 + 1, nothing to correct.
  return {1, 5, 0x10, [](EntropyWriter& w) {
            const auto& o = kAcLaterOrder;
            w.PutBits(Code(o, 0x01), 3), w.PutBits(0, 1), w.PutBits(1, 1);
            w.PutBits(Code(o, 0x11), 3), w.PutBits(1, 1), w.PutBits(1, 1);
            w.PutBits(Code(o, 0x10), 3), w.PutBits(1, 1);
          }};
}
Scan AcRefineHigh() {
  // Band 6..63, bit 0. Block 0: a zero run passes the sixteen zero-history
  // positions 6..21; a second one passes 22 (correction 1: 2 -> 3) and the
  // sixteen zero-history positions 23..38; (1,1) with sign 0 passes 39 and
  // makes 40 = -1; then a run of 4 + 0 blocks, nothing left to correct.
  return {6, 63, 0x10, [](EntropyWriter& w) {
            const auto& o = kAcLaterOrder;
            w.PutBits(Code(o, 0xF0), 3);
            w.PutBits(Code(o, 0xF0), 3), w.PutBits(1, 1);
            w.PutBits(Code(o, 0x11), 3), w.PutBits(0, 1);
            w.PutBits(Code(o, 0x20), 3), w.PutBits(0, 2);
          }};
}

struct Frame {
  std::vector<Scan> scans;
  // Segments written in front of scan i (before its SOS).
  std::function<void(JpegBuilder&, size_t)> between;
  bool eoi = true;
};

std::vector<uint8_t> Build(const Frame& f) {
  JpegBuilder b;
  b.Soi().Dqt(0, RampQuant()).Sof(2, 8, 8, 32, {{1, 1, 1, 0}}).Dht(0, 0, DcTable()).Dht(1, 0, AcTable(kAcFirstOrder));
  for (size_t i = 0; i < f.scans.size(); ++i) {
    if (f.between) f.between(b, i);
    const Scan& s = f.scans[i];
    EntropyWriter w;
    s.bits(w);
    b.Sos(s.components, s.ss, s.se, s.ahAl).Raw(w.Finish());
  }
  if (f.eoi) b.Eoi();
  return b.Bytes();
}

// The hand-worked frame: the AC table is replaced before the refinements,
// and the DC refinement has a restart interval of its own.
Frame HandWorked() {
  Frame f;
  f.scans = {DcFirst(), AcFirstLow(), AcFirstHigh(), DcRefine(true), AcRefineLow(), AcRefineHigh()};
  f.between = [](JpegBuilder& b, size_t i) {
    if (i == 3) b.Dri(2);
    if (i == 4) b.Dri(0).Dht(1, 0, AcTable(kAcLaterOrder));
  };
  return f;
}

using Blocks = std::array<std::array<int16_t, 64>, 4>;  // zigzag order

Blocks Expected(bool refined) {
  Blocks b{};
  b[0][0] = refined ? 11 : 10;
  b[1][0] = 6;
  b[2][0] = refined ? 7 : 6;
  b[3][0] = refined ? -3 : -4;
  return b;
}

Blocks HandWorkedResult() {
  Blocks b = Expected(true);
  b[0][1] = 7;
  b[0][2] = -1;
  b[0][3] = -5;
  b[0][5] = 1;
  b[0][22] = 3;
  b[0][40] = -1;
  return b;
}

// Opens the stream with the progressive bit and reads its scans: the
// store's four blocks (zeros when the open or the read failed).
struct Decoded {
  int32_t open = -1;
  uint32_t bail = kNoBail;
  Blocks blocks{};
  std::array<uint64_t, 4> flags{};
  bool clean = false;
};

Decoded DecodeStore(const std::vector<uint8_t>& bytes) {
  Decoded out;
  JpegStage stage(bytes);
  stage.inst()->state.extensions = kExtProgressiveJpeg;
  out.open = stage.Open();
  if (out.open == 0) {
    out.bail = stage.Guarded([](rasterin::FilterInstance* inst) { rasterin::DecodeProgressiveScans(inst); });
    const rasterin::JpegCoefficientStore* store = stage.d()->store;
    if (out.bail == kNoBail && store != nullptr && store->widthBlocks[0] == 4 && store->heightBlocks[0] == 1) {
      for (size_t i = 0; i < 4; ++i) {
        std::copy_n(store->blocks[0] + 64 * i, 64, out.blocks[i].begin());
        out.flags[i] = store->nonZero[0][i];
      }
    }
  }
  out.clean = stage.Release();
  return out;
}

uint64_t FlagsOf(const std::array<int16_t, 64>& block) {
  uint64_t flags = 0;
  for (uint32_t k = 1; k < 64; ++k) {
    if (block[k] != 0) flags |= uint64_t{1} << k;
  }
  return flags;
}

TEST(ProgressiveScan, HandWorkedFrameGivesItsCoefficients) {
  const Decoded d = DecodeStore(Build(HandWorked()));
  ASSERT_EQ(d.open, 0);
  ASSERT_EQ(d.bail, kNoBail);
  const Blocks want = HandWorkedResult();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.blocks[i], want[i]);
    EXPECT_EQ(d.flags[i], FlagsOf(want[i]));
  }
  EXPECT_TRUE(d.clean);
}

// The MCU row handed to the IDCT: each coefficient at its natural position,
// and in the record's slot the table the component's first scan found
// (q[k] = k + 1): a DQT after it changes nothing.
TEST(ProgressiveScan, RowsInNaturalOrderWithTheFirstScansTable) {
  Frame f = HandWorked();
  const auto between = f.between;
  f.between = [between](JpegBuilder& b, size_t i) {
    if (i == 1) b.Dqt(0, testsupport::FlatQuant(9));
    between(b, i);
  };
  JpegStage stage(Build(f));
  stage.inst()->state.extensions = kExtProgressiveJpeg;
  ASSERT_EQ(stage.Open(), 0);
  ASSERT_EQ(stage.Guarded([](rasterin::FilterInstance* inst) {
    rasterin::CurrentJpegDecoder(inst)->mcuRowCursor = 0;
    rasterin::ProgressiveMcuRow(inst);
  }), kNoBail);
  const int16_t* row = stage.inst()->state.jpeg.coefficientRows[0][0];
  const Blocks want = HandWorkedResult();
  const auto& natural = testsupport::ZigzagToNatural();
  for (size_t i = 0; i < 4; ++i) {
    for (uint32_t k = 0; k < 64; ++k) {
      EXPECT_EQ(row[64 * i + natural[k]], want[i][k]) << "block " << i << " zigzag " << k;
    }
  }
  const rasterin::JpegDecoder* d = stage.d();
  const testsupport::QuantTable ramp = RampQuant();
  EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), d->quantTables[0]));
  // The source is back at the first scan header, nothing read.
  EXPECT_EQ(d->bufferFilePos, d->scansStart);
  EXPECT_EQ(d->bytesLeft, 0);
  EXPECT_TRUE(stage.Release());
}

// Scans no progressive frame may have are passed over, entropy data and
// all: the refinement after each still applies to the first scan's DC.
TEST(ProgressiveScan, UnusableScansArePassedOver) {
  const auto junk = [](EntropyWriter& w) { w.PutBits(0x5A5A5, 20); };
  struct Case {
    const char* name;
    Scan scan;
  };
  const Case cases[] = {
      {"band end before its start", {5, 4, 0x00, junk}},
      {"band past 63", {1, 64, 0x00, junk}},
      {"DC scan with AC", {0, 5, 0x00, junk}},
      {"AC scan of two components", {1, 5, 0x00, junk, {{1, 0, 0}, {1, 0, 0}}}},
      {"component not in the frame", {1, 5, 0x00, junk, {{9, 0, 0}}}},
      {"refinement of a bit not below", {1, 5, 0x20, junk}},
      {"point transform above 13", {1, 5, 0x0E, junk}},
      {"AC table never defined", {1, 5, 0x00, junk, {{1, 0, 3}}}},
      {"DC table slot past 3", {0, 0, 0x00, junk, {{1, 4, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.scans = {DcFirst(), c.scan, DcRefine(false)};
    const Decoded d = DecodeStore(Build(f));
    ASSERT_EQ(d.open, 0);
    EXPECT_EQ(d.bail, kNoBail);
    EXPECT_EQ(d.blocks, Expected(true));
    EXPECT_TRUE(d.clean);
  }
}

// Data that ends early: the blocks the missing bits were for keep what the
// earlier scans gave them.
TEST(ProgressiveScan, MissingDataLeavesCoefficientsAsTheyWere) {
  {
    // The restart marker of the DC refinement is missing: the scan ends
    // at the next marker, blocks 2 and 3 stay unrefined.
    Frame f;
    f.scans = {DcFirst(), {0, 0, 0x10, [](EntropyWriter& w) { w.PutBits(0b10, 2); }}};
    f.between = [](JpegBuilder& b, size_t i) {
      if (i == 1) b.Dri(2);
    };
    Blocks want = Expected(false);
    want[0][0] = 11;
    const Decoded d = DecodeStore(Build(f));
    EXPECT_EQ(d.blocks, want);
  }
  {
    // One MCU per interval; RST2 where RST1 belongs: the interval of block
    // 2 was lost, the bit after RST2 is block 3's.
    Frame f;
    f.scans = {DcFirst(), {0, 0, 0x10, [](EntropyWriter& w) {
                             w.PutBits(1, 1);
                             w.Restart(0);
                             w.PutBits(0, 1);
                             w.Restart(2);
                             w.PutBits(1, 1);
                           }}};
    f.between = [](JpegBuilder& b, size_t i) {
      if (i == 1) b.Dri(1);
    };
    Blocks want = Expected(true);
    want[2][0] = 6;
    const Decoded d = DecodeStore(Build(f));
    EXPECT_EQ(d.blocks, want);
  }
  {
    // Cut two bytes into the first AC scan: block 0's band is whole (13
    // bits), the end-of-band run for blocks 1..3 lacks its extra bit, the
    // later scans are missing.
    std::vector<uint8_t> bytes = Build(HandWorked());
    std::vector<size_t> scans;
    for (size_t at : testsupport::MarkerOffsets(bytes)) {
      if (bytes[at + 1] == testsupport::kSos) scans.push_back(at);
    }
    ASSERT_GE(scans.size(), 2u);
    bytes.resize(scans[1] + 2 + 8 + 2);  // marker, SOS segment of 8 bytes, two data bytes
    const Decoded d = DecodeStore(bytes);
    Blocks want = Expected(false);
    want[0][1] = 6;
    want[0][3] = -4;
    EXPECT_EQ(d.blocks, want);
    EXPECT_TRUE(d.clean);
  }
}

// Every cut of the hand-worked frame reads without a fault and frees
// everything.
TEST(ProgressiveScan, EveryCutOfTheFrameEndsCleanly) {
  const std::vector<uint8_t> bytes = Build(HandWorked());
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Decoded d = DecodeStore(testsupport::Truncated(bytes, cut));
    EXPECT_TRUE(d.clean);
    EXPECT_TRUE(d.open == 0 || d.open == 9 || d.open == 14) << d.open;
    if (d.open == 0) {
      EXPECT_EQ(d.bail, kNoBail);
    }
  }
}

// Scans past the cap are not read: 500 refinements that set no bit, then
// one that would set every bit.
TEST(ProgressiveScan, ScansPastTheCapAreIgnored) {
  Frame f;
  f.scans.push_back(DcFirst());
  for (uint32_t i = 1; i < rasterin::kMaxProgressiveScans; ++i) {
    f.scans.push_back({0, 0, 0x10, [](EntropyWriter& w) { w.PutBits(0, 4); }});
  }
  Frame capped = f;
  capped.scans.push_back(DcRefine(false));
  EXPECT_EQ(DecodeStore(Build(capped)).blocks, Expected(false));
  // One scan fewer and the last one counts.
  f.scans.back() = DcRefine(false);
  EXPECT_EQ(DecodeStore(Build(f)).blocks, Expected(true));
}

// ---- Through the whole filter ---------------------------------------------------

class ProgressiveBit {
 public:
  ProgressiveBit() { refhost::SetGlobalOption(kOptionExtensions, kExtProgressiveJpeg); }
  ~ProgressiveBit() { refhost::ClearGlobalOption(kOptionExtensions); }
};

std::vector<uint8_t> ProgressiveFile(uint32_t width, uint32_t height, unsigned restartMcus, uint32_t seed) {
  testsupport::TranscodeOptions t;
  t.restartMcus = restartMcus;
  const testsupport::Picture picture = testsupport::SyntheticPicture(width, height, 3, seed);
  return testsupport::LibjpegTranscode(testsupport::LibjpegEncode(picture, testsupport::EncodeOptions{}), t);
}

TEST(ProgressiveFilter, EveryCutGivesTheImageSizeAndFreesEverything) {
  const ProgressiveBit on;
  for (unsigned restart : {0u, 2u}) {
    const std::vector<uint8_t> bytes = ProgressiveFile(40, 24, restart, 5);
    size_t firstScan = 0;
    for (size_t at : testsupport::MarkerOffsets(bytes)) {
      if (bytes[at + 1] == testsupport::kSos && firstScan == 0) firstScan = at;
    }
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(std::to_string(restart) + " cut " + std::to_string(cut));
      const testsupport::FilterDecode d =
          testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), testsupport::Truncated(bytes, cut), kFormatJfif);
      EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
      EXPECT_EQ(d.streamsLeft, 0);
      if (cut > firstScan + 1) {
        ASSERT_EQ(d.pages.size(), 1u) << d.result.error;
        EXPECT_EQ(d.pages[0].rowsReceived, 24u);
      }
    }
  }
}

// With the damage-warning bit, a progressive page whose data runs out or is
// damaged names the first MCU row the damage touched, as a sequential one
// does. Grey 64 x 64 with a restart marker after each block row of every
// scan: in the first (DC) scan RST0 ends rows 1..8, RST4 rows 33..40.
TEST(ProgressiveFilter, DamageIsReportedAtTheFirstRowItTouches) {
  testsupport::EncodeOptions grey;
  grey.space = testsupport::JpegSpace::kGrey;
  grey.h0 = grey.v0 = 1;
  testsupport::TranscodeOptions t;
  t.restartMcus = 8;
  const std::vector<uint8_t> intact =
      testsupport::LibjpegTranscode(testsupport::LibjpegEncode(testsupport::SyntheticPicture(64, 64, 1, 3), grey), t);
  std::vector<size_t> scans;
  std::vector<size_t> firstScanRst;
  for (size_t at : testsupport::MarkerOffsets(intact)) {
    if (intact[at + 1] == testsupport::kSos) scans.push_back(at);
    const bool rst = intact[at + 1] >= testsupport::kRst0 && intact[at + 1] <= testsupport::kRst0 + 7;
    if (rst && scans.size() == 1) firstScanRst.push_back(at);
  }
  ASSERT_EQ(firstScanRst.size(), 7u);
  std::vector<uint8_t> garbled = intact;
  garbled[firstScanRst[4] + 1] = testsupport::kRst0 + 5;  // RST5 where RST4 is due
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* warning;
  };
  const Case cases[] = {
      {"intact", intact, ""},
      {"cut after a restart marker of the first scan", testsupport::Truncated(intact, firstScanRst[2] + 2),
       "JPEG data ends early at row 25 of 64"},
      {"restart marker out of order", garbled, "JPEG data damaged at row 41 of 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint32_t bits : {uint32_t{kExtProgressiveJpeg}, kExtProgressiveJpeg | uint32_t{kExtDamageWarnings}}) {
      refhost::SetGlobalOption(kOptionExtensions, bits);
      for (const uint32_t stopEvery : {0u, 1u}) {
        const testsupport::FilterDecode d =
            testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), c.bytes, kFormatJfif, stopEvery);
        ASSERT_EQ(d.pages.size(), 1u) << d.result.error;
        EXPECT_EQ(d.pages[0].rowsReceived, 64u);
        const refhost::Property* p = d.pages[0].properties.Find("Warning");
        const std::string warning = p == nullptr ? "" : p->ValueText();
        EXPECT_EQ(warning, (bits & kExtDamageWarnings) != 0 ? c.warning : "");
      }
      refhost::ClearGlobalOption(kOptionExtensions);
    }
  }
}

// One whole decode with the reference host's memory service set up by
// `arrange` after its reset.
testsupport::FilterDecode DecodeUnder(const std::vector<uint8_t>& bytes, uint16_t format,
                                      const std::function<void()>& arrange) {
  testsupport::FilterDecode out;
  refhost::MemoryReset();
  arrange();
  refhost::Renderer host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    options.formatId = format;
    out.result = refhost::RunDocument(session, file, options);
    session.Close();
  }
  refhost::CloseStream(file);
  out.pages = host.pages();
  out.memory = refhost::MemoryCheck();
  refhost::MemoryReset();
  return out;
}

// The store refused: the read ends with bail-out 13 and every block is
// given back; so does every other allocation refused in turn.
TEST(ProgressiveFilter, RefusedMemoryEndsCleanly) {
  const ProgressiveBit on;
  const std::vector<uint8_t> bytes = ProgressiveFile(64, 48, 0, 6);
  // 4:2:0, 64 x 48: the luma store is 8 x 6 blocks of 128 bytes, behind the
  // pool block's 24-byte header.
  const testsupport::FilterDecode refused =
      DecodeUnder(bytes, kFormatJfif, [] { refhost::MemoryFailSize(24 + 8 * 6 * 128); });
  EXPECT_FALSE(refused.result.ok);
  EXPECT_NE(refused.result.error.find("13"), std::string::npos) << refused.result.error;
  EXPECT_TRUE(refused.memory.Clean()) << refused.memory.Describe();
  for (uint64_t n = 1; n < 60; ++n) {
    SCOPED_TRACE(n);
    const testsupport::FilterDecode d = DecodeUnder(bytes, kFormatJfif, [n] { refhost::MemoryFailAt(n); });
    EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
  }
}

// Two compression-7 pages with progressive strips: reading page 2 takes
// the store from page 1, so a restore into page 1 reads its scans again
// and must give the rows of the first pass.
TEST(ProgressiveFilter, RestoreIntoAPageWhoseStoreWasTaken) {
  const ProgressiveBit on;
  testsupport::TiffBuilder b;
  for (uint32_t page = 0; page < 2; ++page) {
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t s = 0; s < 2; ++s) strips.push_back(ProgressiveFile(48, 16, 0, 10 + 2 * page + s));
    b.AddIfd()
        .BasicImage(48, 32, 8, 3, 6)
        .Short(testsupport::kTagCompression, {7})
        .Long(testsupport::kTagRowsPerStrip, {16})
        .Short(testsupport::kTagPlanarConfiguration, {1})
        .Short(testsupport::kTagYCbCrSubSampling, {2, 2})
        .Strips(strips);
  }
  const std::vector<uint8_t> tiff = b.Build();

  struct Host : refhost::CallbackSink {
    int32_t OnEvent(const refhost::CallbackEvent& e) override {
      if (e.id == kCbScanline) rows.push_back(e.data);
      if (e.id == kCbBreak && !e.args.empty()) {
        if (e.args[0] == kBreakEndOfSection || e.args[0] == kBreakEndOfLastSection) ended = true;
        if (e.args[0] == kBreakRow && stopAt != 0 && rows.size() == stopAt) return 1;
      }
      return 0;
    }
    std::vector<std::vector<uint8_t>> rows;
    size_t stopAt = 0;
    bool ended = false;
  } host;
  refhost::MemoryReset();
  HostFile* file = refhost::OpenMemoryStream(tiff);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    options.formatId = 1501;
    ASSERT_EQ(session.Open(file, options).status, 0);
    ASSERT_EQ(session.Section().status, 0);
    host.stopAt = 21;  // inside the second strip of page 1
    ASSERT_EQ(session.Read().status, 0);
    const std::vector<uint8_t> area = session.Save();
    host.stopAt = 0;
    while (!host.ended) ASSERT_EQ(session.Read().status, 0);
    const std::vector<std::vector<uint8_t>> firstPass(host.rows.begin() + 21, host.rows.end());
    host.ended = false;
    ASSERT_EQ(session.Section().status, 0);
    while (!host.ended) ASSERT_EQ(session.Read().status, 0);
    host.rows.clear();
    host.ended = false;
    session.Restore(area);
    ASSERT_EQ(session.Seek().status, 0);
    while (!host.ended) ASSERT_EQ(session.Read().status, 0);
    EXPECT_EQ(host.rows, firstPass);
    session.Close();
  }
  refhost::CloseStream(file);
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
  refhost::MemoryReset();
}

}  // namespace
}  // namespace jpeg_test
