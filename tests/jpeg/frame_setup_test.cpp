// Frame and scan set-up: every status of the header reader on crafted
// streams, the colour transform choice, the MCU geometry, and the reuse or
// rebuilding of the decode buffers between streams.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jpeg/frame_setup.h"
#include "jpeg/marker_reader.h"
#include "jpeg_stage.h"
#include "support/jpeg_builder.h"

namespace jpeg_test {
namespace {

using testsupport::FrameComponent;
using testsupport::JpegBuilder;
using testsupport::ScanComponent;

// Describes one test JPEG. The defaults give a one-component 16x16 stream whose headers are
// accepted, so a test changes only the part it is about and any other status comes from that
// change. Make turns the description into bytes; a hook left empty is skipped.
struct Stream {
  // Counted from marker 0xC0, so 0 is baseline, 2 progressive and 8 the JPG marker 0xC8.
  uint8_t sof = 0;
  uint8_t precision = 8;
  uint16_t height = 16;
  uint16_t width = 16;
  std::vector<FrameComponent> frame = {{1, 1, 1, 0}};
  std::vector<ScanComponent> scan = {{1, 0, 0}};
  bool huffman = true;
  // Runs straight after SOI, ahead of the quantisation and Huffman tables as well as the frame.
  // APP segments and deliberately broken segments go in here.
  std::function<void(JpegBuilder&)> beforeFrame;
  std::function<void(JpegBuilder&)> frameOverride;  // replaces the SOF segment
  std::function<void(JpegBuilder&)> afterFrame;
  bool sos = true;
};

// Emits the segments in a fixed order: SOI, the beforeFrame hook, quantisation tables 0 and 1, the
// standard Huffman tables, the frame, the afterFrame hook, SOS, data and EOI. Nothing is checked
// for consistency on the way, because most callers want a stream that breaks a rule.
std::vector<uint8_t> Make(const Stream& s) {
  JpegBuilder b;
  b.Soi();
  if (s.beforeFrame) s.beforeFrame(b);
  b.DqtMulti({{0, testsupport::FlatQuant(1)}, {1, testsupport::FlatQuant(1)}});
  if (s.huffman) b.StandardHuffmanTables();
  if (s.frameOverride) {
    s.frameOverride(b);
  } else {
    b.Sof(s.sof, s.precision, s.height, s.width, s.frame);
  }
  if (s.afterFrame) s.afterFrame(b);
  if (s.sos) b.Sos(s.scan);
  // Stands in for entropy data. These tests stop at the headers, and zeros contain no 0xFF, so the
  // next marker after them is EOI even when the SOS was left out.
  b.Raw(std::vector<uint8_t>(64, 0)).Eoi();
  return b.Bytes();
}

// Three components with identifiers 1 2 3: the first has the given sampling and uses tables 0, the
// other two are 1x1 and use tables 1. It returns a whole new Stream, so a case that assigns it
// must do so before its other changes.
Stream Ycc(uint8_t h0, uint8_t v0) {
  Stream s;
  s.frame = {{1, h0, v0, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  s.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
  return s;
}

// Builds a frame segment's payload without marker or length field, so that the caller can state a
// length that does not fit. The size is 6 + 3 bytes per component, 9 for one component; with the
// two length bytes the correct length is 11.
std::vector<uint8_t> SofBody(uint16_t height, uint16_t width, const std::vector<FrameComponent>& comps) {
  std::vector<uint8_t> body = {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                               static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                               static_cast<uint8_t>(comps.size())};
  for (const FrameComponent& c : comps) {
    body.push_back(c.id);
    // Horizontal factor in the high four bits, vertical in the low four: 2x1 becomes 0x21.
    body.push_back(static_cast<uint8_t>(c.h << 4 | c.v));
    body.push_back(c.tq);
  }
  return body;
}

// One row of the status table: change edits a default Stream, and status is what opening the
// result must return.
struct StatusCase {
  const char* name;
  std::function<void(Stream&)> change;
  int32_t status;
};

TEST(FrameSetup, HeaderStatuses) {
  const StatusCase cases[] = {
      {"baseline grey", [](Stream&) {}, 0},
      {"extended (SOF1)", [](Stream& s) { s.sof = 1; }, 0},
      {"arithmetic SOF9 with Huffman tables decodes as Huffman", [](Stream& s) { s.sof = 9; }, 0},
      {"progressive", [](Stream& s) { s.sof = 2; }, 14},
      {"lossless", [](Stream& s) { s.sof = 3; }, 14},
      {"hierarchical", [](Stream& s) { s.sof = 5; }, 14},
      {"JPG marker", [](Stream& s) { s.sof = 8; }, 9},
      {"SOS before any frame",
       [](Stream& s) {
         // An empty body still counts as a set hook, so Make writes no SOF at all instead of
         // falling back to the default one.
         s.frameOverride = [](JpegBuilder&) {};
       },
       9},
      {"12-bit precision", [](Stream& s) { s.precision = 12; }, 9},
      {"zero height", [](Stream& s) { s.height = 0; }, 14},
      {"zero width", [](Stream& s) { s.width = 0; }, 14},
      {"two components", [](Stream& s) { s.frame = {{1, 1, 1, 0}, {2, 1, 1, 0}}; }, 14},
      {"five components",
       [](Stream& s) { s.frame = {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}}; }, 14},
      {"frame length 8 + 3 Nf",
       [](Stream& s) {
         s.frameOverride = [](JpegBuilder& b) { b.SegmentWithLength(0xC0, 11, SofBody(16, 16, {{1, 1, 1, 0}})); };
       },
       0},
      {"frame length 7 + 3 Nf",
       [](Stream& s) {
         // One less than the 11 bytes the component needs, so the quantisation selector lies
         // outside the stated segment.
         s.frameOverride = [](JpegBuilder& b) { b.SegmentWithLength(0xC0, 10, SofBody(16, 16, {{1, 1, 1, 0}})); };
       },
       9},
      {"quantisation selector 4", [](Stream& s) { s.frame = {{1, 1, 1, 4}}; }, 9},
      {"duplicate frame identifiers",
       [](Stream& s) {
         s.frame = {{1, 1, 1, 0}, {1, 1, 1, 1}, {3, 1, 1, 1}};
         // This scan also leaves a frame component out, which by itself gives 14 in a case below.
         // Expecting 9 pins that the duplicate identifier decides the status.
         s.scan = {{1, 0, 0}, {3, 1, 1}};
       },
       9},
      {"no SOS after the frame", [](Stream& s) { s.sos = false; }, 9},
      {"scan names a component the frame lacks", [](Stream& s) { s.scan = {{7, 0, 0}}; }, 9},
      {"scan names a component twice",
       [](Stream& s) {
         s = Ycc(1, 1);
         // Still three entries, so the count agrees with the frame and only the repeated
         // identifier is wrong.
         s.scan = {{1, 0, 0}, {1, 0, 0}, {3, 1, 1}};
       },
       9},
      {"scan DC slot empty", [](Stream& s) { s.scan = {{1, 2, 0}}; }, 9},
      {"scan AC selector with bit 2", [](Stream& s) { s.scan = {{1, 0, 4}}; }, 9},
      {"no Huffman tables (arithmetic data)",
       [](Stream& s) {
         // The same SOF9 opens with status 0 above when the tables are present, so the missing
         // tables are what is refused here.
         s.sof = 9;
         s.huffman = false;
       },
       9},
      {"scan leaves components out",
       [](Stream& s) {
         s = Ycc(1, 1);
         s.scan = {{1, 0, 0}};
       },
       14},
      {"sampling factor 0", [](Stream& s) { s.frame = {{1, 0, 1, 0}}; }, 9},
      {"sampling factor 5", [](Stream& s) { s.frame = {{1, 5, 1, 0}}; }, 9},
      {"12 blocks per MCU",
       [](Stream& s) {
         s = Ycc(2, 2);
         // Three components of 2x2 make 12 blocks, over the JPEG limit of 10 for an interleaved
         // MCU.
         s.frame[1].h = s.frame[1].v = s.frame[2].h = s.frame[2].v = 2;
       },
       9},
      {"factor 3 under a maximum of 4",
       [](Stream& s) {
         s = Ycc(4, 1);
         // 4 is not a multiple of 3, so this component has no whole-number scaling. The MCU has 4
         // + 3 + 1 = 8 blocks, which keeps the block limit out of the result.
         s.frame[1].h = 3;
       },
       9},
      {"4:2:0", [](Stream& s) { s = Ycc(2, 2); }, 0},
      {"bad Huffman table",
       [](Stream& s) {
         // Without this the standard tables would follow the bad one and define the same slots
         // again.
         s.huffman = false;
         s.beforeFrame = [](JpegBuilder& b) {
           testsupport::HuffmanCodeTable overfull;
           overfull.bits[1] = 5;  // five 2-bit codes cannot exist
           overfull.values = {0, 1, 2, 3, 4};
           b.Dht(0, 0, overfull).Dht(1, 0, testsupport::StandardAc(0));
         };
       },
       9},
      {"marker segment error before the frame",
       [](Stream& s) { s.beforeFrame = [](JpegBuilder& b) { b.SegmentWithLength(0xDD, 3, {0}); }; }, 9},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    c.change(s);
    JpegStage stage(Make(s));
    EXPECT_EQ(stage.Open(), c.status);
    // Checked after refused headers too, since an open that stops halfway must still release
    // properly.
    EXPECT_TRUE(stage.Release());
  }
}

// All components are 1x1, so only their number, their identifiers and the APP marker can influence
// the choice. Adobe transform 2 with three components must give the same code as identifiers 1 4 5
// with no marker.
TEST(FrameSetup, ColourTransformChoice) {
  struct Case {
    const char* name;
    std::vector<FrameComponent> frame;
    std::function<void(JpegBuilder&)> app;
    rasterin::JpegColour code;
  } cases[] = {
      {"identifiers 1 2 3, no APP", {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, nullptr, rasterin::kColourYcc},
      {"Adobe transform 0", {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, [](JpegBuilder& b) { b.Adobe(0); }, rasterin::kColourStored},
      {"identifiers 1 4 5", {{1, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}}, nullptr, rasterin::kColour145},
      {"Adobe transform 2 with three components", {{1, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}},
       [](JpegBuilder& b) { b.Adobe(2); }, rasterin::kColour145},
      {"four components, no APP", {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}}, nullptr, rasterin::kColourCmyk},
      {"four components, Adobe 2", {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}},
       [](JpegBuilder& b) { b.Adobe(2); }, rasterin::kColourYcck},
      {"one component whatever the markers say", {{1, 1, 1, 0}}, [](JpegBuilder& b) { b.Adobe(1); }, rasterin::kColourGrey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.frame = c.frame;
    s.scan.clear();
    // The scan has to name every frame component, as one that leaves some out is refused with 14
    // before there is a colour code to compare.
    for (const FrameComponent& f : c.frame) s.scan.push_back({f.id, 0, 0});
    s.beforeFrame = c.app;
    JpegStage stage(Make(s));
    ASSERT_EQ(stage.Open(), 0);
    EXPECT_EQ(stage.d()->colourTransform, c.code);
  }
}

// Calls the layout function directly, without a stream. Zero components always goes with the
// undecided colour code; photometric 2 and 3 are the rows where compression 6 and 7 differ.
TEST(FrameSetup, TiffPhotometricLayouts) {
  // {photometric, compression 6 components and code, compression 7 components and code}
  struct Case {
    uint16_t photometric;
    int16_t components6;
    rasterin::JpegColour code6;
    int16_t components7;
    rasterin::JpegColour code7;
  } cases[] = {
      {0, 1, rasterin::kColourGrey, 1, rasterin::kColourGrey},
      {1, 1, rasterin::kColourGrey, 1, rasterin::kColourGrey},
      {2, 3, rasterin::kColourOldStyleRgb, 3, rasterin::kColourStored},
      {3, 3, rasterin::kColourOldStyleRgb, 0, rasterin::kColourUndecided},  // palette: tables only
      {4, 0, rasterin::kColourUndecided, 0, rasterin::kColourUndecided},    // transparency mask
      {5, 4, rasterin::kColourCmyk, 4, rasterin::kColourCmyk},
      {6, 3, rasterin::kColourYcc, 3, rasterin::kColourYcc},
      {8, 0, rasterin::kColourUndecided, 0, rasterin::kColourUndecided},    // CIE Lab
      {32844, 0, rasterin::kColourUndecided, 0, rasterin::kColourUndecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photometric);
    const rasterin::TiffJpegLayout six = rasterin::TiffJpegLayoutOf(c.photometric, 6);
    EXPECT_EQ(six.components, c.components6);
    EXPECT_EQ(six.colourTransform, c.code6);
    const rasterin::TiffJpegLayout seven = rasterin::TiffJpegLayoutOf(c.photometric, 7);
    EXPECT_EQ(seven.components, c.components7);
    EXPECT_EQ(seven.colourTransform, c.code7);
  }
}

// An MCU covers 16x16 pixels and holds 4 + 1 + 1 = 6 blocks. Width 100 rounds up to 7 MCUs and
// height 20 to 2 rows. Luma is then 7 * 16 = 112 samples wide when aligned; chroma has 100 / 2 =
// 50 real samples, 7 * 8 = 56 aligned, and 20 / 2 = 10 rows.
TEST(FrameSetup, Geometry420) {
  Stream s = Ycc(2, 2);
  s.width = 100;
  s.height = 20;
  JpegStage stage(Make(s));
  ASSERT_EQ(stage.Open(), 0);
  const rasterin::JpegDecoder* d = stage.d();
  EXPECT_EQ(d->maxH, 2);
  EXPECT_EQ(d->maxV, 2);
  EXPECT_EQ(d->blocksInMcu, 6);
  EXPECT_EQ(d->mcusPerRow, 7u);
  EXPECT_EQ(d->mcuRows, 2u);
  EXPECT_EQ(d->components[0].alignedWidth, 112u);
  EXPECT_EQ(d->components[1].sampleWidth, 50u);
  EXPECT_EQ(d->components[1].alignedWidth, 56u);
  EXPECT_EQ(d->components[1].sampleHeight, 10u);
  // After the headers the position names the first entropy byte.
  EXPECT_EQ(stage.inst()->save.savedDecoderIndex, 0);
  EXPECT_EQ(stage.inst()->save.mcuRowsDone, 0u);
}

// A second stream in the same instance: the same geometry keeps the
// buffers; a component that needs more block rows (same maxima, same width,
// same component count) gets new ones.
TEST(FrameSetup, BuffersReusedOnlyWhileEveryComponentFits) {
  const Stream first = Ycc(2, 2);
  Stream shuffled = Ycc(1, 1);
  // The maxima stay 2x2 and the MCU still has 1 + 4 + 1 = 6 blocks, so the totals equal those of
  // the first stream. Only a comparison component by component notices that component 1 has
  // outgrown its buffers.
  shuffled.frame[1].h = shuffled.frame[1].v = 2;  // 1x1, 2x2, 1x1
  std::vector<uint8_t> file = Make(first);
  // Each offset is the file size before the next stream is appended, which is where that stream's
  // SOI will be.
  const uint32_t second = static_cast<uint32_t>(file.size());
  const std::vector<uint8_t> same = Make(first);
  file.insert(file.end(), same.begin(), same.end());
  const uint32_t third = static_cast<uint32_t>(file.size());
  const std::vector<uint8_t> other = Make(shuffled);
  file.insert(file.end(), other.begin(), other.end());

  JpegStage stage(file);
  ASSERT_EQ(stage.Open(), 0);
  rasterin::JpegInstanceState& j = stage.inst()->state.jpeg;
  // Kept only to compare addresses later; once the buffers are rebuilt these pointers must not be
  // followed.
  int16_t** coefficients1 = j.coefficientRows[1];
  uint8_t** samples1 = j.sampleRows[0][1];
  auto readAt = [&](uint32_t at) {
    // A failed ASSERT inside the inner lambda leaves only that lambda, so status starts as an
    // error and the caller's check fails too if a step before ReadJpegHeaders goes wrong.
    rasterin::JpegStatus status = rasterin::JpegStatus::BadData;
    EXPECT_EQ(stage.Guarded([&](rasterin::FilterInstance* inst) {
      // The order matters: a new decoder is added, the source is moved to the stream, and SOI is
      // consumed before the header reader takes over.
      ASSERT_EQ(rasterin::AddJpegDecoder(inst), rasterin::JpegStatus::Ok);
      ASSERT_TRUE(rasterin::PositionJpegSource(inst, at));
      ASSERT_EQ(rasterin::NextMarker(inst), rasterin::kMarkerSoi);
      status = rasterin::ReadJpegHeaders(inst);
    }), kNoBail);
    return status;
  };
  ASSERT_EQ(readAt(second), rasterin::JpegStatus::Ok);
  EXPECT_EQ(j.coefficientRows[1], coefficients1);
  EXPECT_EQ(j.sampleRows[0][1], samples1);
  ASSERT_EQ(readAt(third), rasterin::JpegStatus::Ok);
  // Lower bounds, because a buffer may be larger than the component needs; the vertical factor
  // must match exactly.
  EXPECT_GE(j.bufMcuHeight[1], 2);
  EXPECT_EQ(j.bufV[1], 2);
  EXPECT_GE(j.bufAlignedWidth[1], stage.d()->components[1].alignedWidth);
  // One decoder from the open and one from each of the two readAt calls.
  EXPECT_EQ(j.decoderCount, 3u);
  EXPECT_TRUE(stage.Release());
}

TEST(FrameSetup, MemoryFailuresAreStatusesAndLeaveNothing) {
  const std::vector<uint8_t> file = Make(Ycc(2, 1));
  // Every allocation of the open in turn fails once.
  for (uint64_t n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    JpegStage stage(file);
    // Armed once the stage exists, so its constructor cannot run into the failure.
    refhost::MemoryFailAt(n);
    const int32_t status = stage.Open();
    // Zero is allowed because n runs on to 39, and an open that makes fewer allocations than that
    // never reaches the failing one.
    EXPECT_TRUE(status == 0 || status == 13 || status == 1009 || status == 1013 || status == 1030) << status;
    EXPECT_TRUE(stage.Release());
  }
}

}  // namespace
}  // namespace jpeg_test
