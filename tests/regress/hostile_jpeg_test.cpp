// Hostile JPEG files through the whole filter: frame headers at every
// boundary of sampling factors, component counts and blocks per MCU, marker
// segments shorter than their fixed part or running past it, bad Huffman
// tables, markers out of order, restart markers missing, repeated and out of
// order, streams cut at every byte and at every marker, MacBinary headers
// with lying lengths and EXIF blocks whose pointers loop. Each file must end
// with its documented open status or a clean decode of its declared size,
// and give back every block and stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hostile_host.h"
#include "refhost/linked_filter.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace regress {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kJfif = 1535;

HostileRun RunJpeg(const Bytes& file, uint64_t rowLimit = 4096, bool fullMetadata = false) {
  HostilePlan plan;
  plan.formatId = kJfif;
  plan.rowLimit = rowLimit;
  plan.fullMetadata = fullMetadata;
  return RunHostile(file, plan);
}

// Nothing left behind, no broken promise, a documented status.
void ExpectClean(const HostileRun& r, const std::string& what) {
  EXPECT_TRUE(r.broken.empty()) << what << ": " << r.Describe();
  EXPECT_TRUE(r.memory.Clean()) << what << ": " << r.memory.Describe();
  EXPECT_EQ(r.streamsLeft, 0) << what;
  EXPECT_TRUE(r.openStatus == 0 || r.openStatus == 9 || r.openStatus == 13 || r.openStatus == 14)
      << what << ": " << r.Describe();
  EXPECT_FALSE(r.bailedOut) << what << ": a JPEG file that opened must decode without a bail-out: " << r.Describe();
}

// Opens with `status`; when that is 0, delivers `rows` rows (the height, or
// the host's limit) in one section.
void ExpectOutcome(const HostileRun& r, int status, uint64_t rows, const std::string& what) {
  ExpectClean(r, what);
  EXPECT_EQ(r.openStatus, status) << what << ": " << r.Describe();
  if (r.openStatus == 0) {
    EXPECT_EQ(r.sections, 1u) << what << ": " << r.Describe();
    EXPECT_EQ(r.rows, rows) << what << ": " << r.Describe();
  }
}

// ---------------------------------------------------------------------------
// A stream in parts, so a case can break any of them.

struct Parts {
  ScanLayout layout;
  Bytes head;     // SOI, APP0, DQT 0 and 1
  Bytes frame;    // SOF
  Bytes tables;   // DHT (DRI when the layout restarts)
  Bytes scan;     // SOS header
  Bytes data;     // entropy-coded data
  Bytes tail;     // EOI
  Bytes Join() const {
    Bytes out;
    for (const Bytes* p : {&head, &frame, &tables, &scan, &data, &tail}) out.insert(out.end(), p->begin(), p->end());
    return out;
  }
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Blocks with a DC ramp and a few AC terms, so the data is not all-zero codes.
std::vector<ComponentBlocks> PatternBlocks(const ScanLayout& layout) {
  std::vector<ComponentBlocks> out;
  const bool interleaved = layout.scan.size() > 1;
  for (size_t c = 0; c < layout.frame.size(); ++c) {
    ComponentBlocks b = EmptyBlocks(layout, c, interleaved);
    for (uint32_t y = 0; y < b.blocksHigh; ++y) {
      for (uint32_t x = 0; x < b.blocksWide; ++x) {
        auto& block = b.At(y, x);
        block[0] = static_cast<int16_t>(static_cast<int>((x * 5 + y * 3 + c * 7) % 23) - 11);
        block[1] = static_cast<int16_t>(static_cast<int>((x + y) % 5) - 2);
        block[5] = static_cast<int16_t>(c + 1);
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// `encodable`: the frame is one a decoder accepts, so real entropy data can
// be written for it; otherwise a few bytes of filler stand in.
Parts MakeParts(uint16_t width, uint16_t height, const std::vector<FrameComponent>& frame, uint16_t restart = 0,
                bool encodable = true) {
  Parts p;
  p.layout.width = width;
  p.layout.height = height;
  p.layout.frame = frame;
  for (const FrameComponent& c : frame) {
    const uint8_t t = c.id == frame.front().id ? 0 : 1;
    p.layout.scan.push_back({c.id, t, t});
  }
  p.layout.restartInterval = restart;
  JpegBuilder h;
  h.Soi().Jfif(1, 72, 72).Dqt(0, StandardQuant(false)).Dqt(1, StandardQuant(true));
  p.head = h.Bytes();
  JpegBuilder f;
  f.Sof(0, 8, height, width, frame);
  p.frame = f.Bytes();
  JpegBuilder t;
  t.StandardHuffmanTables();
  if (restart != 0) t.Dri(restart);
  p.tables = t.Bytes();
  JpegBuilder s;
  s.Sos(p.layout.scan);
  p.scan = s.Bytes();
  if (encodable) {
    p.data = EncodeScan(p.layout, PatternBlocks(p.layout));
  } else {
    p.data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00};
  }
  p.tail = {0xFF, kEoi};
  return p;
}

Parts Ycc420(uint16_t width = 24, uint16_t height = 20, uint16_t restart = 0) {
  return MakeParts(width, height, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, restart);
}
Parts Grey(uint16_t width = 24, uint16_t height = 20, uint16_t restart = 0) {
  return MakeParts(width, height, {{1, 1, 1, 0}}, restart);
}

Bytes SegmentBytes(uint8_t code, const Bytes& body) {
  JpegBuilder b;
  b.Segment(code, body);
  return b.Bytes();
}
Bytes SegmentWithLengthBytes(uint8_t code, uint16_t length, const Bytes& body) {
  JpegBuilder b;
  b.SegmentWithLength(code, length, body);
  return b.Bytes();
}
Bytes DhtBytes(uint8_t tcTh, const HuffmanCodeTable& def) {
  JpegBuilder b;
  b.DhtMulti({{tcTh, def}});
  return b.Bytes();
}
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Frame headers: sampling factors, component counts, blocks per MCU.

struct FrameCase {
  const char* name;
  std::vector<FrameComponent> frame;
  int status;  // open status
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class JpegFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(JpegFrame, OpensWithItsStatus) {
  const FrameCase& c = GetParam();
  const bool encodable = c.status == 0;
  Parts p = MakeParts(40, 36, c.frame, 0, encodable);
  if (c.frame.size() == 4) {
    // CMYK as Adobe writes it: no JFIF, transform 0.
    JpegBuilder h;
    h.Soi().Adobe(0).Dqt(0, StandardQuant(false)).Dqt(1, StandardQuant(true));
    p.head = h.Bytes();
  }
  ExpectOutcome(RunJpeg(p.Join()), c.status, 36, c.name);
  // The same frame with a restart after every MCU.
  if (encodable) {
    Parts r = MakeParts(40, 36, c.frame, 1, true);
    ExpectOutcome(RunJpeg(r.Join()), c.status, 36, std::string(c.name) + " with restarts");
  }
}

const FrameCase kFrameCases[] = {
    // One component: its factors only have to be 1..4.
    {"Grey1x1", {{1, 1, 1, 0}}, 0},
    {"Grey4x4", {{1, 4, 4, 0}}, 0},
    {"Grey3x2", {{1, 3, 2, 0}}, 0},
    {"Grey0x1", {{1, 0, 1, 0}}, 9},
    {"Grey1x0", {{1, 1, 0, 0}}, 9},
    {"Grey5x1", {{1, 5, 1, 0}}, 9},
    {"Grey1x5", {{1, 1, 5, 0}}, 9},
    {"Grey15x15", {{1, 15, 15, 0}}, 9},
    // Three components, chroma 1x1.
    {"Ycc1x1", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc2x1", {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc1x2", {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc2x2", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc3x1", {{1, 3, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc4x1", {{1, 4, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc1x4", {{1, 1, 4, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc4x2TenBlocks", {{1, 4, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc2x4TenBlocks", {{1, 2, 4, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
    {"Ycc3x3ElevenBlocks", {{1, 3, 3, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 9},
    {"Ycc4x4", {{1, 4, 4, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 9},
    {"Ycc0x1", {{1, 0, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 9},
    {"Ycc5x1", {{1, 5, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 9},
    {"ChromaFactor0", {{1, 2, 2, 0}, {2, 1, 0, 1}, {3, 1, 1, 1}}, 9},
    {"ChromaFactor5", {{1, 1, 1, 0}, {2, 5, 1, 1}, {3, 1, 1, 1}}, 9},
    {"ChromaLargerThanLuma", {{1, 1, 1, 0}, {2, 2, 2, 1}, {3, 1, 1, 1}}, 0},
    {"AllComponents2x1", {{1, 2, 1, 0}, {2, 2, 1, 1}, {3, 2, 1, 1}}, 0},
    {"AllComponents2x2TwelveBlocks", {{1, 2, 2, 0}, {2, 2, 2, 1}, {3, 2, 2, 1}}, 9},
    {"FactorsThatDoNotDivide", {{1, 3, 1, 0}, {2, 2, 1, 1}, {3, 1, 1, 1}}, 9},
    {"VerticalFactorsThatDoNotDivide", {{1, 1, 4, 0}, {2, 1, 3, 1}, {3, 1, 1, 1}}, 9},
    // Four components.
    {"Cmyk1x1", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}, 0},
    {"Cmyk2x2TenBlocks", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 0}}, 0},
    {"Cmyk4x1TenBlocks", {{1, 4, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 4, 1, 0}}, 0},
    {"Cmyk2x2ElevenBlocks", {{1, 2, 2, 0}, {2, 2, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 0}}, 9},
    {"CmykAll2x2", {{1, 2, 2, 0}, {2, 2, 2, 1}, {3, 2, 2, 1}, {4, 2, 2, 0}}, 9},
    // Component counts 0, 2 and 5.
    {"NoComponents", {}, 14},
    {"TwoComponents", {{1, 1, 1, 0}, {2, 1, 1, 1}}, 14},
    {"FiveComponents", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}, {5, 1, 1, 0}}, 14},
    // Identifiers and table selectors.
    {"DuplicateIdentifiers", {{1, 1, 1, 0}, {2, 1, 1, 1}, {2, 1, 1, 1}}, 9},
    {"QuantSelector4", {{1, 1, 1, 0}, {2, 1, 1, 4}, {3, 1, 1, 1}}, 9},
    {"QuantSelectorUndefined", {{1, 1, 1, 0}, {2, 1, 1, 3}, {3, 1, 1, 1}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, JpegFrame, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegFrameCount, TwoHundredFiftyFiveComponentsAreRefused) {
  std::vector<FrameComponent> frame;
  for (int i = 0; i < 255; ++i) frame.push_back({static_cast<uint8_t>(i), 1, 1, 0});
  Parts p = MakeParts(8, 8, frame, 0, false);
  ExpectOutcome(RunJpeg(p.Join()), 14, 0, "255 components");
}

// ---------------------------------------------------------------------------
// Header fields and markers out of order.

struct HeaderCase {
  std::string name;
  std::function<void(Parts&)> edit;
  int status;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class JpegHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JpegHeader, OpensWithItsStatus) {
  const HeaderCase& c = GetParam();
  for (const bool colour : {false, true}) {
    Parts p = colour ? Ycc420() : Grey();
    c.edit(p);
    const Bytes file = p.Join();
    const std::string what = c.name + (colour ? " (4:2:0)" : " (grey)");
    ExpectOutcome(RunJpeg(file), c.status, 20, what);
    if (c.status == 0) {
      // Stops after every row do not change the rows of damaged data.
      const FilterDecode straight = DecodeWithFilter(refhost::LinkedFilterApi(), file, kJfif, 0);
      const FilterDecode stopping = DecodeWithFilter(refhost::LinkedFilterApi(), file, kJfif, 1);
      ASSERT_EQ(straight.pages.size(), 1u) << what;
      ASSERT_EQ(stopping.pages.size(), 1u) << what;
      EXPECT_TRUE(straight.pages[0].samples == stopping.pages[0].samples) << what;
    }
  }
}

// Rewrites the SOF marker code, keeping the frame.
std::function<void(Parts&)> SofCode(uint8_t code) {
  return [code](Parts& p) { p.frame[1] = code; };
}

std::vector<HeaderCase> MakeHeaderCases() {
  std::vector<HeaderCase> cases = {
      {"Baseline", [](Parts&) {}, 0},
      {"Sof1Extended", SofCode(kSof1), 0},
      {"Sof2Progressive", SofCode(kSof2), 14},
      {"Sof3Lossless", SofCode(kSof3), 14},
      {"Sof5Hierarchical", SofCode(kSof5), 14},
      {"Sof10", SofCode(0xCA), 14},
      {"Sof15", SofCode(0xCF), 14},
      {"JpgMarker", SofCode(0xC8), 9},
      // Arithmetic frames are read as Huffman data when tables exist.
      {"Sof9WithHuffmanTables", SofCode(kSof9), 0},
      {"Sof9WithoutHuffmanTables", [](Parts& p) { p.frame[1] = kSof9; p.tables.clear(); }, 9},
      {"Precision12", [](Parts& p) { p.frame[4] = 12; }, 9},
      {"Precision0", [](Parts& p) { p.frame[4] = 0; }, 9},
      {"Height0", [](Parts& p) { p.frame[5] = p.frame[6] = 0; }, 14},
      {"Width0", [](Parts& p) { p.frame[7] = p.frame[8] = 0; }, 14},
      {"FrameLengthOneShort", [](Parts& p) { p.frame[3] = static_cast<uint8_t>(p.frame[3] - 1); }, 9},
      {"FrameLength0", [](Parts& p) { p.frame[2] = p.frame[3] = 0; }, 9},
      {"FrameLongerThanItsComponents", [](Parts& p) { p.frame[3] = static_cast<uint8_t>(p.frame[3] + 1); }, 0},
      // Scan headers.
      {"ScanOfNoComponents", [](Parts& p) { p.scan = SegmentBytes(kSos, {0, 0, 63, 0}); }, 9},
      {"ScanOfFiveComponents",
       [](Parts& p) { p.scan = SegmentBytes(kSos, {5, 1, 0, 2, 0x11, 3, 0x11, 4, 0, 5, 0, 0, 63, 0}); }, 9},
      {"ScanNamesAnUnknownComponent", [](Parts& p) { p.scan[5] = 9; }, 9},
      {"ScanDcTableUndefined", [](Parts& p) { p.scan[6] = static_cast<uint8_t>(0x20 | (p.scan[6] & 0x0F)); }, 9},
      {"ScanAcTableUndefined", [](Parts& p) { p.scan[6] = static_cast<uint8_t>((p.scan[6] & 0xF0) | 3); }, 9},
      {"ScanAcTableSelector4", [](Parts& p) { p.scan[6] = static_cast<uint8_t>((p.scan[6] & 0xF0) | 4); }, 9},
      {"ScanDcTableSelector4", [](Parts& p) { p.scan[6] = static_cast<uint8_t>(0x40 | (p.scan[6] & 0x0F)); }, 9},
      {"ScanLengthOneShort", [](Parts& p) { p.scan[3] = static_cast<uint8_t>(p.scan[3] - 1); }, 9},
      {"ScanLength0", [](Parts& p) { p.scan[2] = p.scan[3] = 0; }, 9},
      {"ScanLengthRunningIntoTheData", [](Parts& p) { p.scan[3] = static_cast<uint8_t>(p.scan[3] + 6); }, 0},
      // Order of the markers.
      {"NoSoi", [](Parts& p) { p.head.erase(p.head.begin(), p.head.begin() + 2); }, 9},
      {"FirstByteNotFF", [](Parts& p) { p.head[0] = 0x00; }, 9},
      {"SecondSoi", [](Parts& p) { p.head.insert(p.head.begin() + 2, {0xFF, kSoi}); }, 9},
      {"SosBeforeSof", [](Parts& p) { std::swap(p.frame, p.scan); }, 9},
      {"NoSof", [](Parts& p) { p.frame.clear(); }, 9},
      {"NoSos", [](Parts& p) { p.scan.clear(); }, 9},
      {"TwoSofs", [](Parts& p) { p.tables = Cat({p.tables, p.frame}); }, 9},
      {"EoiBeforeSof", [](Parts& p) { p.head = Cat({p.head, {0xFF, kEoi}}); }, 9},
      {"EoiBetweenSofAndSos", [](Parts& p) { p.tables = Cat({p.tables, {0xFF, kEoi}}); }, 9},
      {"SoiBetweenSofAndSos", [](Parts& p) { p.tables = Cat({p.tables, {0xFF, kSoi}}); }, 9},
      {"NothingButSoi", [](Parts& p) { p = Parts{}; p.head = {0xFF, kSoi}; }, 9},
      {"EmptyFile", [](Parts& p) { p = Parts{}; }, 9},
      {"OnlyFF", [](Parts& p) { p = Parts{}; p.head = {0xFF}; }, 9},
      // After the scan header the image keeps its declared size.
      {"EoiRightAfterTheScanHeader", [](Parts& p) { p.data.clear(); }, 0},
      {"NoEoi", [](Parts& p) { p.tail.clear(); }, 0},
      {"SofAfterSos",
       [](Parts& p) {
         p.data.resize(p.data.size() / 2);
         p.tail = Cat({p.frame, p.tables, p.scan, p.tail});
       },
       0},
      {"SecondStreamAfterEoi", [](Parts& p) { p.tail = Cat({p.tail, p.Join()}); }, 0},
      {"DataOfFFBytes", [](Parts& p) { p.data.assign(200, 0xFF); }, 0},
      {"DataOfStuffedFF",
       [](Parts& p) {
         for (size_t i = 0; i < 100; ++i) p.data.insert(p.data.end(), {0xFF, 0x00});
       },
       0},
      {"DataWithEveryMarkerCode",
       [](Parts& p) {
         Bytes d;
         for (int m = 1; m < 0xFF; ++m) d.insert(d.end(), {0x5A, 0xFF, static_cast<uint8_t>(m)});
         p.data = d;
       },
       0},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegHeader, ::testing::ValuesIn(MakeHeaderCases()),
                         [](const auto& info) { return info.param.name; });

// The scan covers fewer components than the frame, or one twice.
TEST(JpegScan, ComponentsOtherThanTheFrames) {
  struct Case {
    const char* name;
    std::vector<ScanComponent> scan;
    int status;
  };
  const Case cases[] = {
      {"OnlyLuma", {{1, 0, 0}}, 14},
      {"LumaAndOneChroma", {{1, 0, 0}, {2, 1, 1}}, 14},
      {"LumaTwice", {{1, 0, 0}, {1, 0, 0}, {3, 1, 1}}, 9},
      {"ChromaTwice", {{1, 0, 0}, {2, 1, 1}, {2, 1, 1}}, 9},
      {"FrameOrderReversed", {{3, 1, 1}, {2, 1, 1}, {1, 0, 0}}, 0},
      {"FourOfThree", {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}, {3, 1, 1}}, 9},
  };
  for (const Case& c : cases) {
    Parts p = Ycc420();
    JpegBuilder s;
    s.Sos(c.scan);
    p.scan = s.Bytes();
    ExpectOutcome(RunJpeg(p.Join()), c.status, 20, c.name);
  }
}

// Frames of the largest size carrying a few bytes of data: the whole frame
// is decoded from zero bits, as far as the host wants rows.
TEST(JpegHugeFrame, TinyDataDecodesCleanly) {
  struct Case {
    const char* name;
    uint16_t width, height;
    std::vector<FrameComponent> frame;
    uint16_t restart;
  };
  const Case cases[] = {
      {"Grey65535Square", 65535, 65535, {{1, 1, 1, 0}}, 0},
      {"Ycc420Wide", 65535, 16, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 0},
      {"Ycc420Square", 65535, 65535, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 1},
      {"Ycc4x2Tall", 9, 65535, {{1, 4, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 7},
      {"CmykWide", 65535, 3, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}, 65535},
      {"GreySingleScan4x4", 65535, 65535, {{1, 4, 4, 0}}, 3},
  };
  for (const Case& c : cases) {
    Parts p = MakeParts(c.width, c.height, c.frame, c.restart, false);
    const uint64_t limit = 40;
    ExpectOutcome(RunJpeg(p.Join(), limit), 0, std::min<uint64_t>(limit, c.height), c.name);
  }
}

// ---------------------------------------------------------------------------
// Marker segments shorter than their fixed part, overrunning it, or bad.

struct SegmentCase {
  std::string name;
  Bytes segments;  // inserted in front of the frame header
  int status;
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class JpegSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(JpegSegment, OpensWithItsStatus) {
  const SegmentCase& c = GetParam();
  for (const bool colour : {false, true}) {
    Parts p = colour ? Ycc420() : Grey();
    p.head = Cat({p.head, c.segments});
    for (const bool full : {false, true}) {
      ExpectOutcome(RunJpeg(p.Join(), 4096, full), c.status, 20,
                    c.name + (colour ? " (4:2:0)" : " (grey)") + (full ? " (full metadata)" : ""));
    }
  }
}

// A table of `count` codes of each listed length, symbols 0, 1, 2, ...
HuffmanCodeTable MakeCodes(std::initializer_list<std::pair<int, int>> lengths) {
  HuffmanCodeTable s;
  int symbol = 0;
  for (const auto& [length, count] : lengths) {
    s.bits[length - 1] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; ++i) s.values.push_back(static_cast<uint8_t>(symbol++));
  }
  return s;
}

std::vector<SegmentCase> MakeSegmentCases() {
  const Bytes quant(64, 1);
  const Bytes dqt = Cat({{0x00}, quant});
  const HuffmanCodeTable& dc = StandardDc(0);
  Bytes dhtBody = {0x00};
  dhtBody.insert(dhtBody.end(), dc.bits.begin(), dc.bits.end());
  dhtBody.insert(dhtBody.end(), dc.values.begin(), dc.values.end());
  // 257 codes: more than a table holds.
  Bytes tooManyBody = {0x02, 17, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  tooManyBody.resize(tooManyBody.size() + 257, 0);
  const Bytes photoshop = Cat({Ascii("Photoshop 3.0"), {0}});
  auto resource = [](uint16_t id, uint8_t nameLength, uint32_t size, size_t dataBytes) {
    Bytes r = Ascii("8BIM");
    r.insert(r.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), nameLength});
    r.resize(r.size() + (nameLength == 0 ? 1 : (nameLength % 2 == 0 ? nameLength + 1 : nameLength)), 'n');
    r.insert(r.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    r.resize(r.size() + dataBytes, 0x11);
    return r;
  };
  Bytes manyComments;
  for (int i = 0; i < 3000; ++i) manyComments = Cat({manyComments, SegmentBytes(kCom, Ascii(std::to_string(i) + "c"))});
  Bytes manyResources = photoshop;
  for (int i = 0; i < 2000; ++i) manyResources = Cat({manyResources, resource(static_cast<uint16_t>(i), 0, 0, 0)});
  const Bytes xmpId = Cat({Ascii("http://ns.adobe.com/xap/1.0/"), {0}});
  HuffmanCodeTable highCategories = MakeCodes({{2, 3}, {3, 1}});
  highCategories.values = {16, 17, 200, 255};

  return {
      // DQT: a signed remaining count; a table that overruns ends the segment.
      {"DqtLength2", SegmentWithLengthBytes(kDqt, 2, {}), 0},
      {"DqtLength0", SegmentWithLengthBytes(kDqt, 0, {}), 0},
      {"DqtLength1", SegmentWithLengthBytes(kDqt, 1, {}), 0},
      {"DqtShorterThanItsTable", SegmentWithLengthBytes(kDqt, 20, dqt), 0},
      {"DqtTableCutByTheNextSegment", SegmentWithLengthBytes(kDqt, 20, Bytes(dqt.begin(), dqt.begin() + 18)), 9},
      {"DqtLongerThanItsTable", SegmentWithLengthBytes(kDqt, 67 + 10, dqt), 9},
      {"DqtTableIndex4", SegmentBytes(kDqt, Cat({{0x04}, quant})), 9},
      {"DqtTableIndex8", SegmentBytes(kDqt, Cat({{0x08}, quant})), 9},
      {"DqtSixteenBitTable", SegmentBytes(kDqt, Cat({{0x10}, Bytes(128, 0xFF)})), 0},
      {"DqtPrecision15", SegmentBytes(kDqt, Cat({{0xF2}, Bytes(128, 0x80)})), 0},
      {"DqtAllZero", SegmentBytes(kDqt, Cat({{0x00}, Bytes(64, 0)})), 0},
      // DHT.
      {"DhtLength2", SegmentWithLengthBytes(kDht, 2, {}), 0},
      {"DhtLength0", SegmentWithLengthBytes(kDht, 0, {}), 0},
      {"DhtShorterThanItsCounts", SegmentWithLengthBytes(kDht, 10, dhtBody), 9},
      {"DhtMoreSymbolsThanTheSegment", SegmentWithLengthBytes(kDht, static_cast<uint16_t>(dhtBody.size() + 1), dhtBody), 9},
      {"DhtLongerThanItsTable", SegmentWithLengthBytes(kDht, static_cast<uint16_t>(dhtBody.size() + 8), dhtBody), 9},
      {"Dht257Codes", SegmentBytes(kDht, tooManyBody), 9},
      {"DhtClass2", DhtBytes(0x20, dc), 9},
      {"DhtIndex4", DhtBytes(0x04, dc), 9},
      {"DhtAcIndex4", DhtBytes(0x14, dc), 9},
      // Bad tables in slots the scan uses (they come before the standard
      // ones, and the first definition of a slot is kept). Codes of 8 bits
      // or less that overflow are refused; longer ones decode as they fall.
      {"DcOverSubscribedShortCodes", DhtBytes(0x00, MakeCodes({{1, 3}})), 9},
      {"AcOverSubscribedShortCodes", DhtBytes(0x10, MakeCodes({{2, 5}, {3, 1}})), 9},
      {"DcOverSubscribedLongCodes", DhtBytes(0x00, MakeCodes({{1, 2}, {16, 5}})), 0},
      {"AcOverSubscribedNineBitCodes", DhtBytes(0x10, MakeCodes({{1, 1}, {8, 128}, {9, 4}})), 0},
      {"DcEmptyTable", DhtBytes(0x00, HuffmanCodeTable{}), 0},
      {"AcOnlySixteenBitCodes", DhtBytes(0x10, MakeCodes({{16, 200}})), 0},
      {"DcCategoriesAbove15", DhtBytes(0x00, highCategories), 0},
      {"UnusedSlotOverSubscribed", DhtBytes(0x03, MakeCodes({{1, 3}})), 0},
      // APPn and COM shorter than their fixed part, or lying. The identifier
      // (and Adobe's fields) are read whatever the length says, so a short
      // segment eats the start of the frame header behind it.
      {"App0Length2", SegmentWithLengthBytes(kApp0, 2, {}), 9},
      {"App0Length0", SegmentWithLengthBytes(kApp0, 0, {}), 9},
      {"App0JfifLength9", SegmentWithLengthBytes(kApp0, 9, Cat({Ascii("JFIF"), {0, 1, 2}})), 0},
      {"App0JfifUnits7", SegmentBytes(kApp0, Cat({Ascii("JFIF"), {0, 1, 2, 7, 0, 1, 0, 1, 0, 0}})), 0},
      {"App0RunsPastTheFile", SegmentWithLengthBytes(kApp0, 0xFFFF, Ascii("JFIF")), 9},
      {"App1Length2", SegmentWithLengthBytes(kApp1, 2, {}), 9},
      {"App1ExifHeaderOnly", SegmentBytes(kApp1, Cat({Ascii("Exif"), {0, 0}})), 0},
      {"App1ExifLength3", SegmentWithLengthBytes(kApp1, 3, Cat({Ascii("Exif"), {0, 0}})), 0},
      {"App1ExifIfdOutsideTheFile",
       SegmentBytes(kApp1, Cat({Ascii("Exif"), {0, 0}, Ascii("II"), {42, 0, 0xF0, 0xFF, 0xFF, 0x7F}})), 0},
      {"App1ExifIfdWithHugeCount",
       SegmentBytes(kApp1, Cat({Ascii("Exif"), {0, 0}, Ascii("MM"), {0, 42, 0, 0, 0, 8, 0xFF, 0xFF, 0, 0}})), 0},
      {"App1XmpLength30", SegmentWithLengthBytes(kApp1, 30, xmpId), 0},
      {"App1XmpLength31", SegmentWithLengthBytes(kApp1, 31, xmpId), 0},
      {"App1XmpPastTheFile", SegmentWithLengthBytes(kApp1, 0xFFF0, Cat({xmpId, Ascii("<x:xmpmeta>")})), 9},
      {"App13Length3", SegmentWithLengthBytes(kApp13, 3, {}), 9},
      {"App13ResourceSizeHuge", SegmentBytes(kApp13, Cat({photoshop, resource(1005, 0, 0x7FFFFFF0u, 16)})), 0},
      {"App13ResourceSizeTopBit", SegmentBytes(kApp13, Cat({photoshop, resource(1005, 0, 0x80000010u, 16)})), 0},
      {"App13NameLongerThanTheSegment", SegmentBytes(kApp13, Cat({photoshop, resource(1000, 255, 0, 0)})), 0},
      {"App13ResolutionTooShort", SegmentBytes(kApp13, Cat({photoshop, resource(1005, 0, 16, 4), Bytes(24, 0)})), 0},
      {"App13ManyEmptyResources", SegmentBytes(kApp13, manyResources), 0},
      {"App13SignatureMissing", SegmentBytes(kApp13, Cat({photoshop, Bytes(60, 0x38)})), 0},
      {"App14Length7", SegmentWithLengthBytes(kApp14, 7, Ascii("Adobe")), 9},
      {"App14AdobeShort", SegmentWithLengthBytes(kApp14, 9, Cat({Ascii("Adobe"), {0, 100}})), 9},
      {"App14Transform9", SegmentBytes(kApp14, Cat({Ascii("Adobe"), {0, 100, 0, 0, 0, 0, 9}})), 0},
      {"ComLength0", SegmentWithLengthBytes(kCom, 0, {}), 0},
      {"ComLength1", SegmentWithLengthBytes(kCom, 1, {}), 0},
      {"ComLength2", SegmentWithLengthBytes(kCom, 2, {}), 0},
      {"ComPastTheFile", SegmentWithLengthBytes(kCom, 0xFFFF, Ascii("text")), 9},
      {"ThreeThousandComments", manyComments, 0},
      // DRI, DAC and other markers.
      {"DriLength3", SegmentWithLengthBytes(kDri, 3, {0, 1}), 9},
      {"DriLength5", SegmentWithLengthBytes(kDri, 5, {0, 1, 0}), 9},
      {"DriInterval0", SegmentBytes(kDri, {0, 0}), 0},
      {"DriInterval65535", SegmentBytes(kDri, {0xFF, 0xFF}), 0},
      {"DacEntry31", SegmentBytes(kDac, {0, 0x11, 31, 0x05}), 0},
      {"DacEntry32", SegmentBytes(kDac, {0, 0x11, 32, 0x05}), 9},
      {"DacOddLength", SegmentBytes(kDac, {0, 0x11, 1}), 0},
      {"UnknownMarkerLength0", SegmentWithLengthBytes(0xF0, 0, {}), 0},
      {"UnknownMarkerLength1", SegmentWithLengthBytes(0x02, 1, {}), 0},
      {"RstAndTemInTheHeader", {0xFF, 0xD3, 0xFF, 0x01, 0xFF, 0xD7}, 0},
      {"FillBytesAndGarbage", {0x00, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x77, 0xFF, 0xFF}, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegSegment, ::testing::ValuesIn(MakeSegmentCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Restart markers missing, repeated and out of order.

// Offset of the first entropy-coded byte.
size_t ScanDataStart(const Bytes& jpeg) {
  for (const size_t m : MarkerOffsets(jpeg)) {
    if (jpeg[m + 1] == kSos) return m + 2 + (size_t{jpeg[m + 2]} << 8 | jpeg[m + 3]);
  }
  return 0;
}

// Offsets of the RSTn markers inside the entropy data of `file`.
std::vector<size_t> RestartOffsets(const Bytes& file) {
  std::vector<size_t> out;
  for (const size_t m : MarkerOffsets(file)) {
    if (file[m + 1] >= 0xD0 && file[m + 1] <= 0xD7) out.push_back(m);
  }
  return out;
}

struct RestartCase {
  std::string name;
  std::function<void(Bytes& file, const std::vector<size_t>& rst)> edit;
  bool sameImage;  // the resynchronisation recovers every interval
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class JpegRestart : public ::testing::TestWithParam<RestartCase> {};

testsupport::FilterDecode DecodeStopping(const Bytes& file, uint32_t stopEvery) {
  return DecodeWithFilter(refhost::LinkedFilterApi(), file, kJfif, stopEvery);
}

TEST_P(JpegRestart, DecodesToTheDeclaredSize) {
  const RestartCase& c = GetParam();
  for (const uint16_t interval : {uint16_t{1}, uint16_t{2}}) {
    for (const bool colour : {false, true}) {
      const Bytes intact = (colour ? Ycc420(64, 48, interval) : Grey(64, 48, interval)).Join();
      const std::vector<size_t> rst = RestartOffsets(intact);
      ASSERT_GE(rst.size(), 5u);
      Bytes file = intact;
      c.edit(file, rst);
      const std::string what = c.name + " interval " + std::to_string(interval) + (colour ? " (4:2:0)" : " (grey)");
      ExpectOutcome(RunJpeg(file), 0, 48, what);
      // A host that stops after every row gets the rows of one that never stops.
      const testsupport::FilterDecode straight = DecodeStopping(file, 0);
      const testsupport::FilterDecode stopping = DecodeStopping(file, 1);
      ASSERT_TRUE(straight.result.ok && stopping.result.ok) << what;
      ASSERT_EQ(straight.pages.size(), 1u);
      ASSERT_EQ(stopping.pages.size(), 1u);
      EXPECT_TRUE(straight.pages[0].samples == stopping.pages[0].samples) << what << ": stops changed the rows";
      if (c.sameImage) {
        const testsupport::FilterDecode a = DecodeStopping(intact, 3);
        ASSERT_EQ(a.pages.size(), 1u);
        EXPECT_TRUE(a.pages[0].samples == straight.pages[0].samples) << what << ": the intervals were not all recovered";
      }
    }
  }
}

void SetRst(Bytes& f, size_t at, int n) { f[at + 1] = static_cast<uint8_t>(0xD0 + (n & 7)); }
void EraseAt(Bytes& f, size_t at, size_t n) {
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
}
void InsertAt(Bytes& f, size_t at, const Bytes& b) { f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), b.begin(), b.end()); }

const RestartCase kRestartCases[] = {
    {"Intact", [](Bytes&, const std::vector<size_t>&) {}, true},
    {"FirstMissing", [](Bytes& f, const std::vector<size_t>& r) { EraseAt(f, r[0], 2); }, false},
    {"SecondMissing", [](Bytes& f, const std::vector<size_t>& r) { EraseAt(f, r[1], 2); }, false},
    {"LastMissing", [](Bytes& f, const std::vector<size_t>& r) { EraseAt(f, r.back(), 2); }, false},
    {"AllMissing",
     [](Bytes& f, const std::vector<size_t>& r) {
       for (size_t i = r.size(); i-- > 0;) EraseAt(f, r[i], 2);
     },
     false},
    // A marker in front of an interval's data hides that data (zero bits);
    // one in front of the expected marker that is RST(next - 1) or
    // RST(next - 2) is passed over and loses nothing.
    {"FirstRepeated", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[0], {0xFF, 0xD0}); }, false},
    {"PreviousRepeatedBeforeTheNext", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[1], {0xFF, 0xD0}); }, true},
    {"StrayRst7BeforeRst1", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[1], {0xFF, 0xD7}); }, true},
    {"StrayRst3BeforeRst1", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[1], {0xFF, 0xD3}); }, false},
    {"ThirdRepeatedTwice", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[2], {0xFF, 0xD2, 0xFF, 0xD2}); }, false},
    {"FillBytesInFront", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[1], {0xFF, 0xFF, 0xFF}); }, true},
    {"FirstTwoSwapped",
     [](Bytes& f, const std::vector<size_t>& r) {
       SetRst(f, r[0], 1);
       SetRst(f, r[1], 0);
     },
     false},
    {"AllRst0",
     [](Bytes& f, const std::vector<size_t>& r) {
       for (size_t at : r) SetRst(f, at, 0);
     },
     false},
    {"Reversed",
     [](Bytes& f, const std::vector<size_t>& r) {
       for (size_t i = 0; i < r.size(); ++i) SetRst(f, r[i], 7 - static_cast<int>(i));
     },
     false},
    {"SkipAhead3", [](Bytes& f, const std::vector<size_t>& r) { SetRst(f, r[1], 4); }, false},
    {"EoiInsteadOfRst", [](Bytes& f, const std::vector<size_t>& r) { f[r[1] + 1] = kEoi; }, false},
    {"SofInsteadOfRst", [](Bytes& f, const std::vector<size_t>& r) { f[r[2] + 1] = kSof0; }, false},
    {"GarbageBeforeRst", [](Bytes& f, const std::vector<size_t>& r) { InsertAt(f, r[1], {0x12, 0xFF, 0x00, 0x34}); }, false},
    {"SixteenMarkersAtEveryRestart",
     [](Bytes& f, const std::vector<size_t>& r) {
       for (size_t i = r.size(); i-- > 0;)
         for (int k = 0; k < 16; ++k) InsertAt(f, r[i], {0xFF, static_cast<uint8_t>(0xD0 + k % 8)});
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JpegRestart, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return info.param.name; });

// Damaged data read back from saved positions: after a restore at any row
// the rows are those of the straight read, including the intervals the
// resynchronisation skipped and the zero bits behind a cut.
TEST(JpegRestartRestore, InsideDamagedDataGivesTheSameRows) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const RestartCase& c : kRestartCases) {
    for (const bool colour : {false, true}) {
      const Bytes intact = (colour ? Ycc420(64, 48, 1) : Grey(64, 48, 2)).Join();
      Bytes file = intact;
      c.edit(file, RestartOffsets(intact));
      files.push_back({c.name + (colour ? " (4:2:0)" : " (grey)"), file});
    }
  }
  const Bytes cut = Ycc420(64, 48, 1).Join();
  files.push_back({"cut inside the scan", Truncated(cut, ScanDataStart(cut) + 40)});
  for (const auto& [name, file] : files) {
    for (const uint32_t row : {1u, 7u, 16u, 17u, 33u, 47u}) {
      const RestoreCheck check = CheckSaveRestore(refhost::LinkedFilterApi(), file, kJfif, row);
      EXPECT_TRUE(check.ran) << name;
      EXPECT_EQ(check.failure, "") << name << ", saved at row " << row;
    }
  }
}

// Restart markers without DRI, and DRI without restart markers.
TEST(JpegRestartInterval, AndMarkersThatDisagree) {
  Parts withMarkers = Grey(48, 36, 1);
  withMarkers.tables = Grey().tables;  // markers in the data, no DRI
  ExpectOutcome(RunJpeg(withMarkers.Join()), 0, 36, "RST markers without DRI");
  Parts noMarkers = Grey(48, 36);
  noMarkers.tables = Cat({noMarkers.tables, SegmentBytes(kDri, {0, 1})});
  ExpectOutcome(RunJpeg(noMarkers.Join()), 0, 36, "DRI 1 without RST markers");
  noMarkers.tables = Cat({Grey().tables, SegmentBytes(kDri, {0xFF, 0xFF})});
  ExpectOutcome(RunJpeg(noMarkers.Join()), 0, 36, "DRI 65535");
}

// ---------------------------------------------------------------------------
// Streams cut at every byte and at every marker.

// The coefficient band (Ss, Se) and approximation bytes at the end of the scan
// header are not used, so a cut among them still decodes: a stream opens
// once its scan header has named its components and tables.
constexpr size_t kUnusedScanBytes = 3;

TEST(JpegTruncation, AtEveryByteOfASmallFile) {
  EncodeOptions options;
  options.restartMcus = 1;
  options.comments = {"a comment"};
  options.exif = ExifBlock(true, 6, 300, 300, 2);
  const Bytes file = LibjpegEncode(SyntheticPicture(24, 18, 3, 2), options);
  const size_t data = ScanDataStart(file);
  ASSERT_GT(data, 0u);
  for (size_t len = 0; len <= file.size(); ++len) {
    const HostileRun r = RunJpeg(Truncated(file, len), 4096, len % 2 == 0);
    const std::string what = "cut at " + std::to_string(len) + " of " + std::to_string(file.size());
    ExpectOutcome(r, len < data - kUnusedScanBytes ? 9 : 0, 18, what);
    ASSERT_FALSE(HasFailure()) << "first failing length " << len;
  }
}

TEST(JpegTruncation, AtEveryMarker) {
  struct File {
    std::string name;
    Bytes bytes;
    uint32_t height;
    size_t base;  // where the JPEG stream starts
  };
  std::vector<File> files;
  EncodeOptions grey;
  grey.space = JpegSpace::kGrey;
  grey.restartRows = 1;
  files.push_back({"grey", LibjpegEncode(SyntheticPicture(70, 50, 1, 3), grey), 50, 0});
  EncodeOptions cmyk;
  cmyk.space = JpegSpace::kCmyk;
  cmyk.restartMcus = 3;
  cmyk.comments = {"one", "two"};
  files.push_back({"cmyk", LibjpegEncode(SyntheticPicture(41, 33, 4, 4), cmyk), 33, 0});
  EncodeOptions ycc;
  ycc.h0 = 2;
  ycc.v0 = 1;
  ycc.restartMcus = 2;
  ycc.exif = ExifBlock(false, 3, 72, 72, 2);
  const Bytes yccFile = LibjpegEncode(SyntheticPicture(57, 29, 3, 5), ycc);
  files.push_back({"ycc422", yccFile, 29, 0});
  files.push_back({"macbinary", WrapMacBinary(yccFile), 29, 128});
  for (const File& f : files) {
    const Bytes stream(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.base), f.bytes.end());
    const size_t data = f.base + ScanDataStart(stream);
    for (const size_t m : MarkerOffsets(stream)) {
      for (size_t extra = 0; extra < 4; ++extra) {
        const size_t len = f.base + m + extra;
        ExpectOutcome(RunJpeg(Truncated(f.bytes, len)), len < data - kUnusedScanBytes ? 9 : 0, f.height,
                      f.name + " cut at " + std::to_string(len));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// MacBinary headers.

void PutBe32(Bytes& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(JpegMacBinary, LyingLengthsAndBrokenHeaders) {
  const Bytes jpeg = Ycc420(30, 20).Join();
  const Bytes wrapped = WrapMacBinary(jpeg);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    int status;
  };
  // The data fork starts at 128 whatever the header's lengths say.
  const Case cases[] = {
      {"Intact", [](Bytes&) {}, 0},
      {"DataForkLength0", [](Bytes& f) { PutBe32(f, 83, 0); }, 0},
      {"DataForkLength1", [](Bytes& f) { PutBe32(f, 83, 1); }, 0},
      {"DataForkLengthHuge", [](Bytes& f) { PutBe32(f, 83, 0xFFFFFFFFu); }, 0},
      {"ResourceForkLengthHuge", [](Bytes& f) { PutBe32(f, 87, 0x7FFFFFFFu); }, 0},
      {"NameLengthHuge", [](Bytes& f) { f[1] = 0xFF; }, 0},
      {"DataForkCutInsideTheScan", [&](Bytes& f) { f.resize(128 + ScanDataStart(jpeg) + 2); }, 0},
      {"HeaderOnly", [](Bytes& f) { f.resize(128); }, 9},
      {"HeaderCutAt100", [](Bytes& f) { f.resize(100); }, 9},
      {"HeaderCutInsideTheType", [](Bytes& f) { f.resize(70); }, 9},
      {"TypeAndCreatorOnly", [](Bytes& f) { f.resize(73); }, 9},
      {"WrongCreator", [](Bytes& f) { f[72] = 'X'; }, 9},
      {"DataForkNotAMarker", [](Bytes& f) { f[128] = 0x00; }, 9},
      {"DataForkWithoutSoi", [](Bytes& f) { f[129] = kApp0; }, 9},
      {"DataForkOneByteLate", [](Bytes& f) { f.insert(f.begin() + 128, 0x00); }, 9},
  };
  for (const Case& c : cases) {
    Bytes f = wrapped;
    c.edit(f);
    for (const bool full : {false, true}) ExpectOutcome(RunJpeg(f, 4096, full), c.status, 20, c.name);
  }
}

// ---------------------------------------------------------------------------
// EXIF blocks whose pointers loop.

TEST(JpegExifLoops, EndTheWalk) {
  constexpr uint16_t kInterop = 40965;
  struct Case {
    const char* name;
    std::function<void(TiffBuilder&)> build;
  };
  const Case cases[] = {
      {"Ifd0NextIsItself", [](TiffBuilder& b) { b.Ifd(0).SetNext(V::IfdAt(0)); }},
      {"Ifd1NextIsIfd0", [](TiffBuilder& b) { b.Ifd(1).SetNext(V::IfdAt(0)); }},
      {"ExifPointsAtIfd0", [](TiffBuilder& b) { b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(0)}); }},
      {"ExifPointsAtItself",
       [](TiffBuilder& b) {
         b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(2)});
         b.Ifd(2).Long(kTagExifIfd, {V::IfdAt(2)});
       }},
      {"GpsAndInteropPointAtEachOther",
       [](TiffBuilder& b) {
         b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(2)}).Long(kTagGpsIfd, {V::IfdAt(2)});
         b.Ifd(2).Long(kInterop, {V::IfdAt(2)}).Long(kTagGpsIfd, {V::IfdAt(0)});
       }},
      {"InteropPointsAtExif",
       [](TiffBuilder& b) {
         b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(2)});
         b.Ifd(2).Long(kInterop, {V::IfdAt(2)});
       }},
      {"PointersIntoTheMiddleOfAnEntry",
       [](TiffBuilder& b) { b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(0, 2)}).Long(kTagGpsIfd, {V::IfdAt(0, 6)}); }},
  };
  for (const Case& c : cases) {
    for (const TiffByteOrder order : {kLittleEndian, kBigEndian}) {
      TiffBuilder b(order);
      b.AddIfd().Short(kTagOrientation, {6}).Ascii(kTagMake, "loop").Rational(kTagXResolution, {{300, 1}});
      b.AddIfd().Ascii(kTagArtist, "thumbnail");
      b.AddIfd().Ascii(kTagArtist, "exif").Long(0x9000, {0x30323330});
      b.Ifd(0).SetNext(V::IfdAt(1));
      b.Ifd(1).SetNext(V(0));
      b.Ifd(2).SetNext(V(0));
      c.build(b);
      Parts p = Ycc420();
      JpegBuilder app;
      app.Exif(b.Build());
      p.head = Cat({p.head, app.Bytes()});
      for (const bool full : {false, true}) {
        const HostileRun r = RunJpeg(p.Join(), 4096, full);
        const std::string what = std::string(c.name) + (order == kBigEndian ? " MM" : " II") + (full ? " full" : "");
        ExpectOutcome(r, 0, 20, what);
        EXPECT_LT(r.properties, 2000u) << what;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// JPEG inside TIFF (compression 7): strips that are not what the directory
// says, tables that are missing or bad, the file cut at every byte.

struct StripPlan {
  uint16_t width = 24;
  uint16_t height = 16;
  std::vector<FrameComponent> frame = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  uint8_t sof = 0;
  bool soi = true;
  bool tables = true;  // DQT and DHT inside the strip
  bool encoded = true; // real entropy data (false: a few filler bytes, for huge frames)
};

Bytes StripStream(const StripPlan& s) {
  Parts p = MakeParts(s.width, s.height, s.frame, 0, s.encoded);
  p.frame[1] = static_cast<uint8_t>(kSof0 + s.sof);
  // Strips carry no APP0; abbreviated ones no tables either.
  p.head.erase(p.head.begin() + 2, p.head.begin() + 2 + 18);
  if (!s.tables) {
    p.head.resize(2);
    p.tables.clear();
  }
  if (!s.soi) p.head.erase(p.head.begin(), p.head.begin() + 2);
  return p.Join();
}

// A 24 x 48 YCbCr 4:2:0 image in three strips of 16 rows.
// `before` runs ahead of the strips (its blobs lie in front of them),
// `after` behind them (it may replace the strip tables).
using TiffEdit = std::function<void(TiffBuilder&, TiffIfd&)>;
Bytes JpegTiff(const std::vector<StripPlan>& strips, const TiffEdit& before = {}, const TiffEdit& after = {}) {
  TiffBuilder b;
  b.SetLayout(TiffBuilder::Layout::kIfdsFirst);  // so a cut file keeps its directory
  auto& f = b.AddIfd();
  f.BasicImage(24, 48, 8, 3, 6).Short(kTagCompression, {7}).Long(kTagRowsPerStrip, {16});
  f.Short(kTagYCbCrSubSampling, {2, 2});
  if (before) before(b, f);
  std::vector<Bytes> data;
  for (const StripPlan& s : strips) data.push_back(StripStream(s));
  f.Strips(data);
  if (after) after(b, f);
  return b.Build();
}

Bytes TablesStream() {
  JpegBuilder t;
  t.Soi().Dqt(0, StandardQuant(false)).Dqt(1, StandardQuant(true)).StandardHuffmanTables().Eoi();
  return t.Bytes();
}

HostileRun RunTiff(const Bytes& file) {
  HostilePlan plan;
  plan.rowLimit = 4096;
  return RunHostile(file, plan);
}

TEST(JpegInTiff, DamagedStripsEndCleanly) {
  const StripPlan good;
  StripPlan noSoi;
  noSoi.soi = false;
  StripPlan narrow;
  narrow.width = 16;
  StripPlan padded;
  padded.width = 32;  // 24 rounded up to the 16-column MCU of 4:2:0
  StripPlan wide;
  wide.width = 40;
  StripPlan farWide;
  farWide.width = 65161;
  farWide.height = 63471;
  farWide.encoded = false;
  StripPlan taller;
  taller.height = 32;
  StripPlan shorter;
  shorter.height = 8;
  StripPlan grey;
  grey.frame = {{1, 1, 1, 0}};
  StripPlan other444;
  other444.frame = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  StripPlan other422;
  other422.frame = {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  StripPlan chromaWide;
  chromaWide.frame = {{1, 1, 1, 0}, {2, 2, 2, 1}, {3, 1, 1, 1}};
  StripPlan progressive;
  progressive.sof = 2;
  StripPlan cmyk;
  cmyk.frame = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}};
  StripPlan abbreviated;
  abbreviated.tables = false;
  struct Case {
    const char* name;
    Bytes file;
    uint32_t bail;  // 0: the image decodes, 48 rows
  };
  const Case cases[] = {
      {"Intact", JpegTiff({good, good, good}), 0},
      {"SecondStripWithoutSoi", JpegTiff({good, noSoi, good}), 9},
      {"FirstStripWithoutSoi", JpegTiff({noSoi, good, good}), 9},
      {"FrameNarrowerThanTheImage", JpegTiff({good, narrow, good}), 9},
      // A frame may be padded to its MCU width, no further.
      {"FramePaddedToItsMcuWidth", JpegTiff({good, padded, good}), 0},
      {"FrameWiderThanItsMcuPadding", JpegTiff({good, wide, good}), 9},
      {"FrameFarWiderAndTallerThanTheStrip", JpegTiff({good, good, farWide}), 9},
      {"StripTallerThanRowsPerStrip", JpegTiff({taller, good, good}), 0},
      {"SamplingChangesFromStripToStrip", JpegTiff({good, other444, other422, chromaWide}), 0},
      {"GreyStripInAColourImage", JpegTiff({good, grey, good}), 9},
      {"CmykStripInAYccImage", JpegTiff({good, good, cmyk}), 9},
      {"ProgressiveStrip", JpegTiff({good, good, progressive}), 9},
      {"AbbreviatedStripsWithoutTables", JpegTiff({abbreviated, abbreviated, abbreviated}), 9},
      {"AbbreviatedStripsWithJpegTables",
       JpegTiff({abbreviated, abbreviated, abbreviated},
                [](TiffBuilder& b, TiffIfd& f) {
                  const BlobId t = b.AddBlob(TablesStream());
                  f.RawEntry(kTagJpegTables, kTiffUndefined, static_cast<uint32_t>(TablesStream().size()), V::OffsetOf(t));
                }),
       0},
      {"JpegTablesPastTheFile",
       JpegTiff({abbreviated, abbreviated, abbreviated},
                [](TiffBuilder&, TiffIfd& f) { f.RawEntry(kTagJpegTables, kTiffUndefined, 400, V(0x7FFFFF00u)); }),
       9},
      {"JpegTablesWithTooManyCodes",
       JpegTiff({good, good, good},
                [](TiffBuilder& b, TiffIfd& f) {
                  Bytes bad = {0xFF, kSoi, 0xFF, kDht, 0x01, 0x13, 0x00};
                  bad.resize(bad.size() + 16, 0xFF);
                  bad.insert(bad.end(), {0xFF, kEoi});
                  const BlobId t = b.AddBlob(bad);
                  f.RawEntry(kTagJpegTables, kTiffUndefined, static_cast<uint32_t>(bad.size()), V::OffsetOf(t));
                }),
       0},
      {"SecondStripPastTheFile",
       JpegTiff({good, good, good}, {},
                [](TiffBuilder&, TiffIfd& f) {
                  f.Remove(kTagStripOffsets).Long(kTagStripOffsets, {V::OffsetOf(0), V(0x7FFFFFF0u), V(0xFFFFFFF0u)});
                }),
       9},
  };
  for (const Case& c : cases) {
    const HostileRun r = RunTiff(c.file);
    ExpectCleanEnding(r, c.name);
    if (c.bail == 0) {
      EXPECT_FALSE(r.bailedOut) << c.name << ": " << r.Describe();
      EXPECT_EQ(r.rows, 48u) << c.name << ": " << r.Describe();
    } else {
      EXPECT_TRUE(r.bailedOut || r.sections == 0) << c.name << ": " << r.Describe();
      if (r.bailedOut) {
        EXPECT_EQ(r.bailCode, c.bail) << c.name << ": " << r.Describe();
      }
    }
  }
}

// A strip whose frame is taller than RowsPerStrip gives only its own rows:
// the rows after them come from the next strips, as in a file whose frames
// all have the strip's height.
TEST(JpegInTiff, StripFrameTallerThanTheStripGivesOnlyItsRows) {
  const StripPlan good;
  StripPlan taller;
  taller.height = 32;
  const FilterDecode intact = DecodeWithFilter(refhost::LinkedFilterApi(), JpegTiff({good, good, good}), 1501, 5);
  for (const auto& strips : {std::vector<StripPlan>{taller, good, good}, std::vector<StripPlan>{good, taller, taller}}) {
    const FilterDecode tall = DecodeWithFilter(refhost::LinkedFilterApi(), JpegTiff(strips), 1501, 5);
    ASSERT_TRUE(intact.result.ok && tall.result.ok) << tall.result.error;
    ASSERT_EQ(tall.pages.size(), 1u);
    EXPECT_EQ(tall.pages[0].rowsReceived, 48u);
    EXPECT_TRUE(tall.pages[0].samples == intact.pages[0].samples);
  }
}

// Fuzz findings, fault class "slow unit": a strip frame far wider than the
// image made a 37 x 40 CMYK page (restore_fuzzer, 34 s per run) and a
// 374 x 499 YCbCr page (tiff_fuzzer) decode tens of megapixels that no row
// showed. Such a strip is now refused with bail-out 9 when it is reached.
TEST(JpegInTiff, FuzzFindingsStripFramesFarWiderThanTheImage) {
  struct Case {
    const char* name;
    uint32_t width, length;
    uint16_t samples, photometric;
    uint32_t rowsPerStrip;
    std::vector<FrameComponent> frame;
    uint32_t strips, wideStrip;
    uint16_t wideWidth, wideHeight;
  };
  const Case cases[] = {
      {"RestoreTimeoutCmyk", 37, 40, 4, 5, 8, {{0x43, 1, 1, 0}, {0x4D, 1, 1, 0}, {0x59, 1, 1, 0}, {0x4B, 1, 1, 0}}, 5, 1,
       65498, 65527},
      {"TiffSlowUnitYcc", 374, 499, 3, 6, 16, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 32, 3, 65161, 63471},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
    auto& f = b.AddIfd();
    f.BasicImage(c.width, c.length, 8, c.samples, c.photometric).Short(kTagCompression, {7});
    f.Long(kTagRowsPerStrip, {c.rowsPerStrip});
    if (c.photometric == 6) f.Short(kTagYCbCrSubSampling, {2, 2});
    std::vector<Bytes> strips;
    for (uint32_t i = 0; i < c.strips; ++i) {
      StripPlan s;
      s.frame = c.frame;
      s.width = i == c.wideStrip ? c.wideWidth : static_cast<uint16_t>(c.width);
      s.height = i == c.wideStrip ? c.wideHeight : static_cast<uint16_t>(c.rowsPerStrip);
      s.encoded = i != c.wideStrip;
      strips.push_back(StripStream(s));
    }
    f.Strips(strips);
    const Bytes file = b.Build();
    const HostileRun r = RunTiff(file);
    ExpectCleanEnding(r, c.name);
    EXPECT_TRUE(r.bailedOut) << c.name << ": " << r.Describe();
    EXPECT_EQ(r.bailCode, 9u) << c.name;
    EXPECT_EQ(r.rows, uint64_t{c.wideStrip} * c.rowsPerStrip) << c.name << ": " << r.Describe();
    // Restores into the image stay cheap and clean.
    for (const uint32_t row : {1u, c.rowsPerStrip - 1}) {
      const RestoreCheck check = CheckSaveRestore(refhost::LinkedFilterApi(), file, 1501, row);
      EXPECT_TRUE(check.ran) << c.name;
    }
  }
}

TEST(JpegInTiff, CutAtEveryByteEndsCleanly) {
  StripPlan abbreviated;
  abbreviated.tables = false;
  const Bytes file = JpegTiff({abbreviated, abbreviated, abbreviated}, [](TiffBuilder& b, TiffIfd& f) {
    const BlobId t = b.AddBlob(TablesStream());
    f.RawEntry(kTagJpegTables, kTiffUndefined, static_cast<uint32_t>(TablesStream().size()), V::OffsetOf(t));
  });
  const HostileRun whole = RunTiff(file);
  ExpectCleanEnding(whole, "whole file");
  EXPECT_EQ(whole.rows, 48u) << whole.Describe();
  for (size_t len = 0; len < file.size(); ++len) {
    // Each strip decodes as far as its data goes; a strip that starts past
    // the end of the file ends the image with bail-out 9.
    const HostileRun r = RunTiff(Truncated(file, len));
    ExpectCleanEnding(r, "cut at " + std::to_string(len));
    EXPECT_EQ(r.rows % 16, 0u) << "cut at " << len << ": " << r.Describe();
    ASSERT_FALSE(HasFailure()) << "first failing length " << len;
  }
}

// ---------------------------------------------------------------------------
// Every allocation of a hostile file's decode failing in turn.

// The file through open, section and reads with allocation `failAt` (1 = the
// first) refused; returns how it ended, memory accounting after close.
HostileRun RunFailingAllocation(const Bytes& bytes, uint64_t failAt, bool fullMetadata) {
  HostileRun out;
  refhost::MemoryReset();
  refhost::OptionsReset();
  if (fullMetadata) refhost::SetGlobalOption(273250, 1);
  refhost::MemoryFailAt(failAt);
  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* file = refhost::OpenMemoryStream(bytes);
  CountingSink sink(4096);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
    refhost::OpenOptions options;
    options.formatId = kJfif;
    refhost::CallResult r = session.Open(file, options);
    out.openStatus = static_cast<int16_t>(r.status);
    if (!r.bailedOut && out.openStatus == 0) {
      r = session.Section();
      if (!r.bailedOut && static_cast<int16_t>(r.status) == 0) {
        ++out.sections;
        for (int reads = 0; reads < 100000 && !sink.sectionEnded; ++reads) {
          r = session.Read();
          if (r.bailedOut || static_cast<int16_t>(r.status) != 0) break;
        }
      }
    }
    out.bailedOut = r.bailedOut;
    out.bailCode = r.bailCode;
    out.lastStatus = static_cast<int16_t>(r.status);
    session.Close();
  }
  refhost::CloseStream(file);
  out.rows = sink.rows;
  out.memory = refhost::MemoryCheck();
  out.streamsLeft = refhost::OpenStreamCount() - streamsBefore;
  refhost::MemoryReset();
  refhost::OptionsReset();
  return out;
}

// A file with many comments (the list grows), EXIF with a looping pointer,
// XMP, Photoshop resolution and restarts: each refused block ends the file
// with a status or a bail-out (13, 30; 9 for coefficient rows), or shortens
// the properties only.
TEST(JpegMemory, EachAllocationFailingInTurnLeavesNothing) {
  TiffBuilder exif(kBigEndian);
  exif.AddIfd().Short(kTagOrientation, {6}).Ascii(kTagMake, "alloc").Long(kTagExifIfd, {V::IfdAt(1)});
  exif.AddIfd().Ascii(kTagArtist, "exif").Long(kTagGpsIfd, {V::IfdAt(0)});
  exif.Ifd(0).SetNext(V(0));
  exif.Ifd(1).SetNext(V(0));
  Parts p = Ycc420(40, 24, 2);
  JpegBuilder extra;
  extra.Exif(exif.Build()).Xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>").PhotoshopResolution(150, 150);
  for (int i = 0; i < 9; ++i) extra.Comment("comment " + std::to_string(i));
  p.head = Cat({p.head, extra.Bytes()});
  const Bytes file = p.Join();
  for (const bool full : {false, true}) {
    bool sawSuccess = false;
    for (uint64_t n = 1; n < 400 && !sawSuccess; ++n) {
      const HostileRun r = RunFailingAllocation(file, n, full);
      const std::string what = "allocation " + std::to_string(n) + (full ? " (full metadata)" : "");
      EXPECT_TRUE(r.memory.Clean()) << what << ": " << r.memory.Describe();
      EXPECT_EQ(r.streamsLeft, 0) << what;
      // The first block is the instance itself: without it the host has no filter to open.
      EXPECT_TRUE(r.openStatus == 0 || r.openStatus == 9 || r.openStatus == 13 || (n == 1 && r.openStatus == -1))
          << what << ": " << r.Describe();
      if (r.bailedOut) {
        // 9 is the documented code for coefficient rows that cannot be had.
        EXPECT_TRUE(r.bailCode == 9 || r.bailCode == 13 || r.bailCode == 30) << what << ": " << r.Describe();
      } else if (r.openStatus == 0) {
        EXPECT_EQ(r.rows, 24u) << what << ": " << r.Describe();
      }
      // Past the last allocation the whole file decodes.
      sawSuccess = r.openStatus == 0 && !r.bailedOut && r.memory.allocations > 0 && r.memory.failedAllocations == 0;
    }
    EXPECT_TRUE(sawSuccess) << "the decode still allocated after 400 blocks";
  }
}

}  // namespace
}  // namespace regress
