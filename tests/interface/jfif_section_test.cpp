// Section start of JPEG files through the whole filter: the BitmapHeader
// (kind, depth, band, resolution from JFIF, EXIF, Photoshop or the host's
// options, EXIF orientation), the image-size, EXIF and comment properties
// with their ids, the XMP hand-off both ways, the compressed hand-over, and
// sections without image data. Files are built byte by byte (JpegBuilder) or
// written with libjpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace {

using testsupport::JpegBuilder;

// A renderer that also keeps every event, for call-order checks.
class RecordingRenderer : public refhost::Renderer {
 public:
  // The event is stored before the base class handles it, so a callback that ends or breaks off a
  // section is still in the list. The answer goes back unchanged: recording must not alter what
  // the filter sees.
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    events.push_back(event);
    return Renderer::OnEvent(event);
  }
  // Grows over the whole life of the renderer and is not cleared between sections; a test that
  // wants one section's events remembers the size beforehand and starts from there.
  std::vector<refhost::CallbackEvent> events;
  size_t IndexOf(uint32_t id, size_t from = 0) const {
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].id == id) return i;
    }
    return events.size();
  }
};

// Everything a test looks at after the session, the stream and the host are gone, so pages and
// events are copies. If the open is refused, `section` keeps its default value and must not be
// read as a result of the filter.
struct SectionRun {
  refhost::CallResult open;
  refhost::CallResult section;
  std::vector<refhost::RenderedPage> pages;
  std::vector<refhost::CallbackEvent> events;
  // Starts as false, so a run counts as clean after StartSection has really stored the outcome of
  // the memory check; `memory` holds the matching description for failure messages.
  bool memoryClean = false;
  std::string memory;
};

// What one StartSection call does differently from a plain open. The default format opens a bare
// JPEG stream; the tests with a JPEG inside a TIFF set 1501, or 1504 when the TIFF sits behind a
// wrapper.
struct RunOptions {
  uint16_t formatId = 1535;
  uint32_t openFlags = 0;
  bool passThrough = false;  // per-open option 87547
  bool noImageData = false;  // per-open option 338781 bit 0
  bool readRows = false;     // read the section to its end
};

// Runs one session from open to close and returns what the host saw. The steps depend on their
// order: close the session, close its stream, finish the last section, copy the pages, and then
// take the memory check, so that blocks given back during the close are not counted as live.
SectionRun StartSection(const std::vector<uint8_t>& bytes, const RunOptions& o = {}) {
  SectionRun run;
  // Starts the block accounting from zero, so blocks of an earlier run in the same test cannot
  // show up in this run's report.
  refhost::MemoryReset();
  RecordingRenderer host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    // The inner scope ends the session while the stream and the host it points to still exist.
    // Moving either of them into the scope after the session would destroy it first.
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    options.formatId = o.formatId;
    options.openFlags = o.openFlags;
    if (o.passThrough || o.noImageData) {
      // An option set is created when at least one of the two options is wanted; otherwise the
      // open gets the default value of the field, as an ordinary host would pass it. Both options
      // can share the one set.
      options.perOpenOptionSet = refhost::CreateOptionSet();
      if (o.passThrough) refhost::SetOption(options.perOpenOptionSet, kOptionPassThrough, 1);
      if (o.noImageData) refhost::SetOption(options.perOpenOptionSet, kOptionNoImageData, 1);
    }
    run.open = session.Open(file, options);
    // A call can fail in two ways, by status or by bailing out, and both are tested. After a
    // refused open no section is started, and the caller sees an empty page list.
    if (run.open.status == 0 && !run.open.bailedOut) {
      run.section = session.Section();
      if (o.readRows) {
        // The end of the section is tested before the first read, because a section can already be
        // over when its start returns, as with the no-image-data option. The bound of 100000 turns
        // a filter that never ends its section into a failed expectation instead of a hanging
        // test.
        for (int i = 0; i < 100000 && !host.SectionEnded() && !host.BailedOut(); ++i) {
          const refhost::CallResult r = session.Read();
          if (r.bailedOut || r.status != 0) break;
        }
      }
    }
    // Reached after a refused open too. That is how the truncation tests learn whether a
    // half-opened file gives back what it had obtained.
    session.Close();
  }
  refhost::CloseStream(file);
  // A page's property list is complete once its section ends; a section
  // that was only started keeps what arrived so far.
  host.CloseSection();
  run.pages = host.pages();
  run.events = host.events;
  // The check has to come before the reset below, which discards the accounting it reads.
  const refhost::MemoryReport report = refhost::MemoryCheck();
  run.memoryClean = report.Clean();
  run.memory = report.Describe();
  refhost::MemoryReset();
  return run;
}

// A small baseline stream: frame, tables and entropy data of a flat grey
// (or colour) image, with `markers` inserted after SOI.
std::vector<uint8_t> SmallJpeg(const std::function<void(JpegBuilder&)>& markers, uint16_t width = 16,
                               uint16_t height = 16, int components = 3) {
  // Width comes before height in this function's parameters. With the default three components and
  // 16 x 16 pixels the scan holds exactly one coding unit, because the first component is sampled
  // 2 x 2 and a unit then covers 16 x 16 pixels; 32 x 24 needs 2 x 2 units.
  testsupport::ScanLayout layout;
  layout.width = width;
  layout.height = height;
  // A single component uses quantiser and Huffman tables 0. The stream still carries table 1,
  // which nothing refers to then.
  if (components == 1) {
    layout.frame = {{1, 1, 1, 0}};
    layout.scan = {{1, 0, 0}};
  } else {
    // Each frame entry is identifier, horizontal and vertical sampling, quantiser table; each scan
    // entry is identifier, DC table, AC table. The identifiers of both lists have to match.
    layout.frame = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    layout.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
  }
  std::vector<testsupport::ComponentBlocks> blocks;
  // One set of blocks per frame component, in frame order. The last argument tells whether the
  // scan is interleaved, since an interleaved component is padded to whole coding units and a lone
  // one is not.
  for (size_t i = 0; i < layout.frame.size(); ++i)
    blocks.push_back(testsupport::EmptyBlocks(layout, i, layout.scan.size() > 1));
  JpegBuilder b;
  b.Soi();
  // The caller's segments directly follow SOI, in front of all tables. Tests that compute a file
  // position by hand, such as the XMP one, rely on nothing being written in between.
  markers(b);
  b.Dqt(0, testsupport::FlatQuant(8)).Dqt(1, testsupport::FlatQuant(8));
  // Sof takes height before width, the order in which the frame header stores them, which is the
  // reverse of this function's parameters. A swap stays unnoticed with square images and shows up
  // with 24 x 16.
  b.Sof(0, 8, height, width, layout.frame).StandardHuffmanTables().Sos(layout.scan);
  b.Raw(testsupport::EncodeScan(layout, blocks)).Eoi();
  return b.Bytes();
}

// Clears the options around each test. Several tests set global options and clear them by hand; if
// a fatal assertion leaves the test before that, the reset here keeps the setting from reaching
// the next test.
class JfifSection : public ::testing::Test {
 protected:
  void SetUp() override { refhost::OptionsReset(); }
  void TearDown() override { refhost::OptionsReset(); }
};

// The header of the first page, or an all-zero one if there is none, so that an expectation on it
// fails instead of reading past an empty list. The reference points into `run`, which has to
// outlive it.
const BitmapHeader& HeaderOf(const SectionRun& run) {
  static const BitmapHeader empty{};
  return run.pages.empty() ? empty : run.pages[0].header;
}

// ---- Header -------------------------------------------------------------------------

TEST_F(JfifSection, HeaderByComponentCount) {
  // `h0` and `v0` are the sampling factors of the first component, and `band` is the expected
  // rowsPerBand. `bits` is the depth the host receives, while `property237` is the depth of the
  // stored image.
  struct Case {
    const char* name;
    testsupport::JpegSpace space;
    int h0, v0;
    uint32_t height;
    uint32_t kind, bits, band, property237;
  };
  // A band is one row of coding units, 8 x v0 rows, but not more than the image has: 8 x 2 = 16
  // for ycc420, and 8 cut to 5 for the image of height 5. The CMYK image shows the two depths
  // apart: 4 x 8 = 32 bits are stored, 24 are delivered.
  const Case cases[] = {
      {"grey", testsupport::JpegSpace::kGrey, 1, 1, 40, 0x82, 8, 8, 8},
      {"ycc420", testsupport::JpegSpace::kYcc, 2, 2, 40, 0x90, 24, 16, 24},
      {"ycc444_short", testsupport::JpegSpace::kYcc, 1, 1, 5, 0x90, 24, 5, 24},
      {"cmyk_adobe", testsupport::JpegSpace::kCmyk, 1, 1, 40, 0x90, 24, 8, 32},
  };
  for (const Case& c : cases) {
    testsupport::EncodeOptions o;
    o.space = c.space;
    o.h0 = c.h0;
    o.v0 = c.v0;
    // The synthetic picture has to have as many channels as the colour space being encoded: one
    // for grey, four for CMYK, three for the rest.
    const uint32_t channels = c.space == testsupport::JpegSpace::kGrey ? 1 : c.space == testsupport::JpegSpace::kCmyk ? 4 : 3;
    const SectionRun run = StartSection(testsupport::LibjpegEncode(testsupport::SyntheticPicture(24, c.height, channels), o));
    ASSERT_EQ(run.pages.size(), 1u) << c.name;
    const BitmapHeader& h = HeaderOf(run);
    EXPECT_EQ(h.size, 72u) << c.name;
    EXPECT_EQ(h.kind, c.kind) << c.name;
    EXPECT_EQ(h.width, 24u) << c.name;
    EXPECT_EQ(h.widthAgain, 24u) << c.name;
    EXPECT_EQ(h.height, c.height) << c.name;
    EXPECT_EQ(h.bitsPerPixel, c.bits) << c.name;
    EXPECT_EQ(h.rowsPerBand, c.band) << c.name;
    EXPECT_EQ(h.one, 1u) << c.name;
    EXPECT_EQ(h.orientationFlags, 0u) << c.name;
    // The property can be looked up although no row was read, because it is sent at section start
    // and StartSection closes the section on the host's side before copying the pages.
    const refhost::Property* bits = run.pages[0].properties.FindCode(237);
    ASSERT_NE(bits, nullptr) << c.name;
    ASSERT_FALSE(bits->numbers.empty());
    EXPECT_EQ(bits->numbers[0].integer, c.property237) << c.name;
    EXPECT_TRUE(run.memoryClean) << run.memory;
  }
}

// ---- Resolution -----------------------------------------------------------------------

struct ResolutionCase {
  // Also becomes the name of the test instance, so it has to be unique in the list and may hold
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  uint8_t jfifUnits;  // 255: no JFIF segment
  // Density as stored in the JFIF segment. Zero in both gives a segment that is present but
  // carries no usable density, which leaves the other sources in play.
  uint16_t jfifX, jfifY;
  std::vector<uint8_t> exif;  // empty: none
  uint16_t photoshop;         // 0: no APP13
  uint32_t option140, option141;  // 0: not supplied
  // Height stands before width here, while SmallJpeg takes width first. The size matters for the
  // cases with host options, where the resolution is derived from it.
  uint16_t height, width;
  // Dots per inch, whatever unit the source uses; 0 means that the header must report no
  // resolution.
  uint32_t expectX, expectY;
};

// Shown by name in test listings and failure messages.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

// Inherits the option reset of JfifSection, which these cases need: they set global options and do
// not clear them.
class JfifResolution : public JfifSection, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(JfifResolution, Resolution) {
  const ResolutionCase& c = GetParam();
  // Zero leaves the option out altogether instead of storing a zero. The case with just one of the
  // two supplied expects 0, so the pair counts only when it is complete.
  if (c.option140 != 0) refhost::SetOption(refhost::GlobalOptionSet(), kOptionJpegResolutionX, c.option140);
  if (c.option141 != 0) refhost::SetOption(refhost::GlobalOptionSet(), kOptionJpegResolutionY, c.option141);
  const std::vector<uint8_t> bytes = SmallJpeg(
      [&](JpegBuilder& b) {
        // The segments are written in the order JFIF, EXIF, APP13. A density in the JFIF segment
        // therefore precedes the other two sources, which the cases expect to be passed over then.
        if (c.jfifUnits != 255) b.Jfif(c.jfifUnits, c.jfifX, c.jfifY);
        if (!c.exif.empty()) b.Exif(c.exif);
        if (c.photoshop != 0) b.PhotoshopResolution(c.photoshop, c.photoshop);
      },
      c.width, c.height);
  const SectionRun run = StartSection(bytes);
  // Without a page there is no header to compare, so the test stops here and prints the code with
  // which the section start bailed out.
  ASSERT_EQ(run.pages.size(), 1u) << run.section.bailCode;
  EXPECT_EQ(HeaderOf(run).xResolution, c.expectX);
  EXPECT_EQ(HeaderOf(run).yResolution, c.expectY);
}

// Builds an EXIF block, which is a small TIFF starting with its byte-order mark, with one
// directory filled by the caller. `fill` has to run before Build, which lays out the entries and
// the values that do not fit into them.
std::vector<uint8_t> ExifWith(bool bigEndian, std::function<void(testsupport::TiffIfd&)> fill) {
  testsupport::TiffBuilder b(bigEndian ? testsupport::kBigEndian : testsupport::kLittleEndian);
  fill(b.AddIfd());
  return b.Build();
}

// With host options the larger of the two quotients serves both axes, so 120 and 160 give 160
// twice. Centimetre units are converted and truncated: 118 x 2.54 = 299.72 gives 299. In ExifBlock
// the arguments are byte order, orientation, X, Y and unit, and a zero leaves that entry out. A
// resolution needs both axes: with X alone the header reports 0 for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, JfifResolution,
    ::testing::Values(
        // 600 x 1440 / 7200 = 120 (not above 120: 120); 800 x 1440 / 7200 = 160.
        ResolutionCase{"options_160", 0, 0, 0, {}, 0, 7200, 7200, 600, 800, 160, 160},
        ResolutionCase{"option141_missing", 0, 0, 0, {}, 0, 7200, 0, 600, 800, 0, 0},
        ResolutionCase{"options_floor_120", 0, 0, 0, {}, 0, 72000, 72000, 16, 16, 120, 120},
        // 16 x 1440 / 193 = 119.4 on both sides: just under the floor, 120.
        ResolutionCase{"options_just_under_floor", 0, 0, 0, {}, 0, 193, 193, 16, 16, 120, 120},
        ResolutionCase{"exif_300_inch_beats_options", 0, 0, 0, testsupport::ExifBlock(false, 0, 300, 300, 2), 0,
                       7200, 7200, 600, 800, 300, 300},
        ResolutionCase{"exif_118_cm", 0, 0, 0, testsupport::ExifBlock(true, 0, 118, 118, 3), 0, 0, 0, 16, 16, 299,
                       299},
        ResolutionCase{"exif_unit_none", 0, 0, 0, testsupport::ExifBlock(false, 0, 300, 300, 1), 0, 0, 0, 16, 16, 0,
                       0},
        ResolutionCase{"exif_x_only", 0, 0, 0, testsupport::ExifBlock(false, 0, 300, 0, 2), 0, 0, 0, 16, 16, 0, 0},
        ResolutionCase{"exif_unit_absent_means_inch", 0, 0, 0, testsupport::ExifBlock(true, 0, 200, 100, 0), 0, 0, 0,
                       16, 16, 200, 100},
        ResolutionCase{"exif_fraction_truncated", 0, 0, 0,
                       ExifWith(false,
                                [](testsupport::TiffIfd& i) {
                                  // 1441 / 2 = 720.5 has to become 720. Rounding up would give
                                  // 721, the value Y has here, so the two axes tell truncation and
                                  // rounding apart.
                                  i.Rational(testsupport::kTagXResolution, {{1441, 2}})
                                      .Rational(testsupport::kTagYResolution, {{721, 1}});
                                }),
                       0, 0, 0, 16, 16, 720, 721},
        // Writers store the resolution in other number types too; a
        // negative value is absent.
        ResolutionCase{"exif_signed_long_and_byte_unit", 0, 0, 0,
                       ExifWith(true,
                                [](testsupport::TiffIfd& i) {
                                  // In a big-endian block a short or a byte sits at the front of
                                  // the four-byte value field. Reading the field as one 32-bit
                                  // number would turn the unit 2 into 0x02000000, so the case
                                  // checks that the entry's type decides how many bytes are taken.
                                  i.Add(testsupport::kTagXResolution, testsupport::kTiffSLong, {72})
                                      .Add(testsupport::kTagYResolution, testsupport::kTiffSShort, {72})
                                      .Add(testsupport::kTagResolutionUnit, testsupport::kTiffByte, {2});
                                }),
                       0, 0, 0, 16, 16, 72, 72},
        ResolutionCase{"exif_byte_and_signed_rational", 0, 0, 0,
                       ExifWith(false,
                                [](testsupport::TiffIfd& i) {
                                  // 193 / 2 = 96.5 is truncated to 96, the same value the byte
                                  // entry gives for X. No unit is stored, so inches apply.
                                  i.Add(testsupport::kTagXResolution, testsupport::kTiffByte, {96})
                                      .Add(testsupport::kTagYResolution, testsupport::kTiffSRational, {193, 2});
                                }),
                       0, 0, 0, 16, 16, 96, 96},
        ResolutionCase{"exif_negative_is_absent", 0, 0, 0,
                       ExifWith(false,
                                [](testsupport::TiffIfd& i) {
                                  // 0xFFFFFFB8 is -72 when read as a signed long. X thereby counts
                                  // as missing, and the valid 72 for Y is dropped with it.
                                  i.Add(testsupport::kTagXResolution, testsupport::kTiffSLong, {testsupport::V(0xFFFFFFB8u)})
                                      .Add(testsupport::kTagYResolution, testsupport::kTiffSLong, {72});
                                }),
                       0, 0, 0, 16, 16, 0, 0},
        ResolutionCase{"jfif_72_skips_exif", 1, 72, 72, testsupport::ExifBlock(false, 0, 300, 300, 2), 0, 0, 0, 16,
                       16, 72, 72},
        ResolutionCase{"jfif_dpcm_118", 2, 118, 118, {}, 0, 0, 0, 16, 16, 299, 299},
        ResolutionCase{"jfif_density_1_is_unknown", 1, 1, 1, {}, 0, 0, 0, 16, 16, 0, 0},
        ResolutionCase{"photoshop_150_without_jfif_density", 0, 0, 0, {}, 150, 0, 0, 16, 16, 150, 150},
        ResolutionCase{"photoshop_ignored_after_jfif_density", 1, 96, 96, {}, 150, 0, 0, 16, 16, 96, 96}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

// ---- Orientation ----------------------------------------------------------------------

TEST_F(JfifSection, ExifOrientationFlags) {
  // `kindFlip` is the lowest bit of the header's kind, and `flags` is the complete
  // orientationFlags value.
  struct Want {
    uint32_t kindFlip;
    uint32_t flags;
  };
  // Indexed by the EXIF orientation, with entry 0 as filler. The mirrored quarter turns are
  // combinations: 5 is the mirror bit 0x400 with the 0x100 of orientation 8, and 7 is 0x400 with
  // the 0x40 of orientation 6. Orientation 4, the vertical flip, has no flag and turns kind 0x90
  // into 0x91.
  const Want want[9] = {{0, 0}, {0, 0}, {0, 0x400}, {0, 0x80}, {1, 0}, {0, 0x500}, {0, 0x40}, {0, 0x440}, {0, 0x100}};
  for (bool bigEndian : {false, true}) {
    // EXIF defines 1 to 8. The ninth round checks that a value just outside the range is treated
    // like an upright image.
    for (uint16_t orientation = 1; orientation <= 9; ++orientation) {
      const std::vector<uint8_t> bytes =
          SmallJpeg([&](JpegBuilder& b) { b.Exif(testsupport::ExifBlock(bigEndian, orientation, 72, 72, 2)); });
      const SectionRun run = StartSection(bytes);
      ASSERT_EQ(run.pages.size(), 1u);
      // `want` has nine entries, so orientation 9 must not be used as an index.
      const Want w = orientation <= 8 ? want[orientation] : Want{0, 0};
      EXPECT_EQ(HeaderOf(run).kind, 0x90u | w.kindFlip) << orientation << (bigEndian ? " MM" : " II");
      EXPECT_EQ(HeaderOf(run).orientationFlags, w.flags) << orientation << (bigEndian ? " MM" : " II");
    }
  }
}

TEST_F(JfifSection, OrientationAfterAnEntryWithAnUnreadableTypeIsNotSeen) {
  // The scan stops at an entry whose type reads 0xFFFF.
  const std::vector<uint8_t> exif = ExifWith(false, [](testsupport::TiffIfd& i) {
    // The unreadable entry has to come before the orientation. Behind it, the scan would already
    // have found the 6, and the header would carry 0x40 instead of the 0 expected below.
    i.KeepOrder().RawEntry(271, 0xFFFF, 1, 0).Short(testsupport::kTagOrientation, {6});
  });
  const SectionRun run = StartSection(SmallJpeg([&](JpegBuilder& b) { b.Exif(exif); }));
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(HeaderOf(run).orientationFlags, 0u);
}

// ---- Hostile EXIF blocks ----------------------------------------------------------------

TEST_F(JfifSection, HostileExifBlocksShortenTheOutputOnly) {
  using testsupport::TiffBuilder;
  using testsupport::TiffIfd;
  struct Case {
    const char* name;
    std::vector<uint8_t> exif;
    uint32_t expectX;  // resolution the header must carry
  };
  // Like ExifWith, but it also hands over the builder, which the case with a misplaced first
  // directory needs in order to move that offset.
  auto build = [](bool bigEndian, const std::function<void(TiffBuilder&, TiffIfd&)>& fill) {
    TiffBuilder b(bigEndian ? testsupport::kBigEndian : testsupport::kLittleEndian);
    fill(b, b.AddIfd());
    return b.Build();
  };
  // Each block is damaged in one place. The expected X shows how far the damage reaches: 0 where
  // the resolution is lost, and the stored value where the damage lies elsewhere.
  const Case cases[] = {
      {"ifd0_past_the_end",
       build(false, [](TiffBuilder& b, TiffIfd& i) {
         // A valid directory is written and then made unreachable, as the header points a million
         // bytes ahead. The orientation in it must not be found by any other route.
         i.Short(testsupport::kTagOrientation, {6});
         b.SetFirstIfd(testsupport::V(1000000));
       }),
       0},
      {"entry_count_65535",
       build(true, [](TiffBuilder&, TiffIfd& i) {
         // The two real entries come first, so they are read before the claimed count leads past
         // the end of the block. The resolution survives; the remaining 65533 entries do not
         // exist.
         i.Rational(testsupport::kTagXResolution, {{300, 1}}).Rational(testsupport::kTagYResolution, {{300, 1}});
         i.SetEntryCountOverride(65535);
       }),
       300},
      {"rational_past_the_end",
       build(false, [](TiffBuilder&, TiffIfd& i) {
         // The value is said to lie 16 bytes below 2^32. The block starts about 30 bytes into the
         // file, so a 32-bit sum of the two wraps round to a small position; a bounds check made
         // on that sum would let the read through.
         i.RawEntry(testsupport::kTagXResolution, testsupport::kTiffRational, 1, testsupport::V(0xFFFFFFF0u))
             .Rational(testsupport::kTagYResolution, {{300, 1}});
       }),
       0},
      {"zero_denominator",
       build(false, [](TiffBuilder&, TiffIfd& i) {
         // 300 / 0 must neither trap nor count as absent: the header carries 65535, the largest
         // 16-bit value.
         i.Rational(testsupport::kTagXResolution, {{300, 0}}).Rational(testsupport::kTagYResolution, {{300, 0}});
       }),
       65535},
      {"unit_with_count_0",
       build(true, [](TiffBuilder&, TiffIfd& i) {
         // The unit entry holds 3, centimetres, but has a count of zero. If it were obeyed, the
         // result would be 150 x 2.54 = 381; the expected 150 shows that it is ignored and inches
         // apply.
         i.Rational(testsupport::kTagXResolution, {{150, 1}})
             .Rational(testsupport::kTagYResolution, {{150, 1}})
             .RawEntry(testsupport::kTagResolutionUnit, testsupport::kTiffShort, 0, testsupport::V(3));
       }),
       150},
      {"ascii_resolution",
       build(false, [](TiffBuilder&, TiffIfd& i) {
         // The text "300" is not taken as a number. X is missing, so the valid Y does not help.
         i.Ascii(testsupport::kTagXResolution, "300").Rational(testsupport::kTagYResolution, {{300, 1}});
       }),
       0},
      {"bad_magic", [] {
         std::vector<uint8_t> e = testsupport::ExifBlock(false, 6, 300, 300, 2);
         // Byte 2 is the low half of the magic number 42 in a little-endian header. With 43 the
         // whole block is rejected, although its directory is intact and holds a resolution of
         // 300.
         e[2] = 43;
         return e;
       }(), 0},
      {"header_only", {'I', 'I', 42, 0, 8, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // The JFIF segment carries no density, so the resolution in the header can come from the EXIF
    // block alone.
    const std::vector<uint8_t> bytes = SmallJpeg([&](JpegBuilder& b) { b.Jfif(0, 0, 0).Exif(c.exif); }, 16, 16);
    RunOptions o;
    o.readRows = true;
    // Full metadata reads the block in a different way from the plain scan, so each damaged block
    // goes through both. Header and rows have to be the same either way.
    for (bool full : {false, true}) {
      if (full) refhost::SetGlobalOption(kOptionFullMetadata, 1);
      const SectionRun run = StartSection(bytes, o);
      // Cleared before the first assertion, so that the plain round of the next case does not
      // inherit the option.
      refhost::ClearGlobalOption(kOptionFullMetadata);
      ASSERT_EQ(run.pages.size(), 1u) << c.name;
      EXPECT_EQ(HeaderOf(run).xResolution, c.expectX) << c.name;
      // A broken EXIF block must not cost any image data: all 16 rows of the picture still arrive.
      EXPECT_EQ(run.pages[0].rowsReceived, 16u) << c.name;
      EXPECT_TRUE(run.memoryClean) << c.name << ": " << run.memory;
    }
  }
}

// ---- Properties and their ids ---------------------------------------------------------

std::vector<const refhost::Property*> Named(const refhost::PropertyList& list, const std::string& name) {
  // The result keeps the order in which the properties arrived. Its pointers lead into `list`, so
  // the run that owns the list has to stay alive and unchanged while they are used.
  std::vector<const refhost::Property*> out;
  for (const refhost::Property& p : list.properties) {
    if (p.name == name) out.push_back(&p);
  }
  return out;
}

// An EXIF text whose count runs past the end of its APP1 segment is not read
// on into the markers after it: the segment bounds every EXIF read.
TEST_F(JfifSection, ExifReadsStopAtTheEndOfTheirSegment) {
  // IFD0 at 8 with one entry, Make: 200 ASCII bytes at 26, where the
  // block's last six bytes are.
  const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header
                                     1, 0,                          // one entry
                                     0x0F, 0x01, 2, 0, 200, 0, 0, 0, 26, 0, 0, 0,
                                     0, 0, 0, 0,  // no next directory
                                     'C', 'a', 'm', 'e', 'r', 'a'};
  // The long comment is placed right behind the EXIF block on purpose. The block is 32 bytes long
  // and the text claims 200 from position 26, so an unbounded read would take in 194 bytes more
  // and show the x characters in the result.
  const std::vector<uint8_t> bytes =
      SmallJpeg([&](JpegBuilder& b) { b.Jfif(0, 0, 0).Exif(exif).Comment(std::string(300, 'x')); }, 16, 16);
  for (bool full : {false, true}) {
    if (full) refhost::SetGlobalOption(kOptionFullMetadata, 1);
    const SectionRun run = StartSection(bytes);
    refhost::ClearGlobalOption(kOptionFullMetadata);
    ASSERT_EQ(run.pages.size(), 1u);
    const auto makes = Named(run.pages[0].properties, "Make");
    if (full) {
      // The bytes up to the segment's end, nothing of the markers after it.
      ASSERT_EQ(makes.size(), 1u);
      EXPECT_EQ(makes[0]->text, "Camera");
    } else {
      // The plain scan leaves out a text that does not fit.
      EXPECT_TRUE(makes.empty());
    }
  }
}

TEST_F(JfifSection, ImageSizePropertiesThenOneCommentWithTheNextId) {
  const SectionRun run = StartSection(SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0).Comment("hello"); }, 24, 16));
  ASSERT_EQ(run.pages.size(), 1u);
  const refhost::PropertyList& list = run.pages[0].properties;
  // Exactly four: width, height and depth of the image take the ids 500 to 502, and the comment
  // continues the same count. An additional property in front would move the comment's id.
  ASSERT_EQ(list.properties.size(), 4u);
  EXPECT_EQ(list.properties[0].id, 500u);
  EXPECT_EQ(list.properties[0].code, 235u);
  EXPECT_EQ(list.properties[1].id, 501u);
  EXPECT_EQ(list.properties[1].code, 236u);
  EXPECT_EQ(list.properties[2].id, 502u);
  EXPECT_EQ(list.properties[2].code, 237u);
  EXPECT_EQ(list.properties[3].id, 503u);
  EXPECT_EQ(list.properties[3].name, "Comment");
  EXPECT_EQ(list.properties[3].text, "hello");
  EXPECT_EQ(list.properties[3].charset, static_cast<uint32_t>(kCharSetDefault));
  EXPECT_TRUE(list.formats.count(235) && list.formats.count(236) && list.formats.count(237));
  // Image-size properties, section kind, comment, header, in this order.
  size_t kind = run.events.size(), header = run.events.size(), lastProperty = 0;
  // `kind` and `header` start at the size of the list, meaning not seen yet, and keep their first
  // hit. `lastProperty` moves on to the end of the last property block, so the comparison below
  // covers the comment as well as the image-size values.
  for (size_t i = 0; i < run.events.size(); ++i) {
    if (run.events[i].id == kCbSectionKind && kind == run.events.size()) kind = i;
    if (run.events[i].id == kCbBitmapHeader && header == run.events.size()) header = i;
    if (run.events[i].id == kCbTaggedEnd && run.events[i].args[0] == kTaggedPropertyBlock) lastProperty = i;
  }
  EXPECT_LT(kind, header);
  EXPECT_LT(lastProperty, header);
}

TEST_F(JfifSection, EveryCommentInFileOrder) {
  const SectionRun run = StartSection(SmallJpeg([](JpegBuilder& b) {
    // The text with a zero byte needs its length spelled out, 4 + 1 + 3 = 8, because a string
    // built from the bare literal would stop at the zero. One comment stands before the JFIF
    // segment, where it must be reported like the others.
    b.Comment("first").Jfif(0, 0, 0).Comment(std::string("with\0nul", 8)).Comment("third");
  }));
  ASSERT_EQ(run.pages.size(), 1u);
  const auto comments = Named(run.pages[0].properties, "Comment");
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0]->text, "first");
  EXPECT_EQ(comments[1]->text, std::string("with\0nul", 8));
  EXPECT_EQ(comments[2]->text, "third");
  // The image-size properties use 500 to 502, so three comments get 503, 504 and 505: each comment
  // takes one id of its own.
  EXPECT_EQ(comments[2]->id, 505u);
}

TEST_F(JfifSection, ShortCommentLengthsGiveEmptyComments) {
  // The stored length includes its own two bytes, so 2 means an empty comment. With 1 and 0 the
  // subtraction of those two bytes goes below zero; an unsigned result would be a huge text
  // length. All three have to give one empty comment and leave the segments behind it readable.
  for (uint16_t length : {2, 1, 0}) {
    const SectionRun run = StartSection(SmallJpeg([&](JpegBuilder& b) { b.SegmentWithLength(testsupport::kCom, length, {}); }));
    ASSERT_EQ(run.pages.size(), 1u) << length;
    const auto comments = Named(run.pages[0].properties, "Comment");
    ASSERT_EQ(comments.size(), 1u) << length;
    EXPECT_TRUE(comments[0]->text.empty()) << length;
    EXPECT_EQ(comments[0]->receivedCharacters, 0u) << length;
  }
}

TEST_F(JfifSection, FileEndingInsideACommentIsRefusedCleanly) {
  // The COM segment claims more bytes than the file holds: skipping it runs
  // into the end of the data, so no frame follows.
  const std::vector<uint8_t> bytes =
      SmallJpeg([](JpegBuilder& j) { j.SegmentWithLength(testsupport::kCom, 60000, {'a', 'b', 'c'}); });
  const SectionRun run = StartSection(bytes);
  // The refusal comes from the open itself, not from the section start, so no page exists. The
  // memory check below covers what the open had obtained by then.
  EXPECT_EQ(run.open.status, 9);
  EXPECT_TRUE(run.pages.empty());
  EXPECT_TRUE(run.memoryClean) << run.memory;
}

TEST_F(JfifSection, ExifPropertiesPlainAndFull) {
  const std::vector<uint8_t> exif = ExifWith(true, [](testsupport::TiffIfd& i) {
    i.Ascii(testsupport::kTagMake, "TestCam").Ascii(testsupport::kTagModel, "Model 7").Short(testsupport::kTagOrientation, {1});
  });
  const std::vector<uint8_t> bytes = SmallJpeg([&](JpegBuilder& b) { b.Exif(exif).Comment("after exif"); });
  const SectionRun plain = StartSection(bytes);
  ASSERT_EQ(plain.pages.size(), 1u);
  bool sawMake = false;
  // Looks for the text under any property name; the `|=` keeps an earlier hit when later
  // properties differ.
  for (const refhost::Property& p : plain.pages[0].properties.properties) sawMake |= p.TrimmedText() == "TestCam";
  EXPECT_TRUE(sawMake);
  const auto comments = Named(plain.pages[0].properties, "Comment");
  ASSERT_EQ(comments.size(), 1u);
  // Without EXIF the comment would have id 503. A higher one shows that EXIF properties were
  // numbered from the same counter before it.
  EXPECT_GT(comments[0]->id, 503u);

  refhost::SetGlobalOption(kOptionFullMetadata, 1);
  const SectionRun full = StartSection(bytes);
  refhost::ClearGlobalOption(kOptionFullMetadata);
  ASSERT_EQ(full.pages.size(), 1u);
  bool fullMake = false;
  for (const refhost::Property& p : full.pages[0].properties.properties) fullMake |= p.TrimmedText() == "TestCam";
  EXPECT_TRUE(fullMake);
  // The full reading must not report the comment a second time.
  EXPECT_EQ(Named(full.pages[0].properties, "Comment").size(), 1u);
}

// ---- XMP --------------------------------------------------------------------------------

const char kPacket[] =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Packet title</dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

TEST_F(JfifSection, XmpAsDataReferenceNamesThePacketBytes) {
  JpegBuilder probe;
  probe.Soi().Jfif(0, 0, 0);
  // SOI and the JFIF segment are rebuilt here just to learn where the XMP segment starts. Behind
  // that lie two bytes of marker, two of length and the 29-byte identifier, which includes its
  // closing zero. The prefix must stay equal to the one used for `bytes` below.
  const uint32_t packetStart = probe.Position() + 4 + 29;  // marker, length, identifier
  const std::vector<uint8_t> bytes = SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0).Xmp(kPacket); });
  RunOptions o;
  o.openFlags = kOpenFlagXmpAsDataRef;
  const SectionRun run = StartSection(bytes, o);
  ASSERT_EQ(run.pages.size(), 1u) << run.open.status;
  const refhost::PropertyList& list = run.pages[0].properties;
  ASSERT_EQ(list.embedded.size(), 1u);
  EXPECT_EQ(list.embedded[0].type, 8u);
  EXPECT_EQ(list.embedded[0].offset, packetStart);
  // The array ends in a zero byte that is not part of the packet, hence the minus one.
  EXPECT_EQ(list.embedded[0].length, sizeof kPacket - 1);
  // With this flag the packet is merely pointed to; nothing goes through the XMP service.
  EXPECT_EQ(list.xmpBlocks, 0u);
}

TEST_F(JfifSection, XmpThroughTheServiceKeepsTheRowsIntact) {
  testsupport::EncodeOptions o;
  o.h0 = 2;
  o.v0 = 2;
  o.quality = 95;
  // Larger than one 4096-byte fill of the byte source, so rows are decoded
  // from refills made after the section start.
  const std::vector<uint8_t> plain = testsupport::LibjpegEncode(testsupport::SyntheticPicture(320, 96, 3), o);
  ASSERT_GT(plain.size(), 8192u);
  // Same stream with an XMP segment after SOI.
  JpegBuilder b;
  // The builder holds just SOI and the XMP segment. The encoded picture is appended from its third
  // byte on, because its own SOI would otherwise appear a second time.
  b.Soi().Xmp(kPacket);
  std::vector<uint8_t> withXmp = b.Bytes();
  withXmp.insert(withXmp.end(), plain.begin() + 2, plain.end());
  RunOptions read;
  read.readRows = true;
  // The reference is decoded from the file without XMP and before the flag is set, so both runs
  // differ in the packet and its hand-off and in nothing else.
  const SectionRun reference = StartSection(plain, read);
  read.openFlags = kOpenFlagXmpToService;
  const SectionRun run = StartSection(withXmp, read);
  ASSERT_EQ(run.pages.size(), 1u);
  ASSERT_EQ(reference.pages.size(), 1u);
  const refhost::PropertyList& list = run.pages[0].properties;
  EXPECT_EQ(list.xmpBlocks, 1u);
  const refhost::Property* title = nullptr;
  for (const refhost::Property& p : list.properties) {
    if (p.fromXmp && p.TrimmedText() == "Packet title") title = &p;
  }
  EXPECT_NE(title, nullptr);
  // The service read the packet through a stream over the same file; the
  // rows decoded afterwards are still the image's.
  EXPECT_EQ(run.pages[0].rowsReceived, 96u);
  // Compared as a plain truth value, so that a mismatch does not print both pictures, which hold
  // 320 x 96 x 3 = 92160 bytes each.
  EXPECT_TRUE(run.pages[0].samples == reference.pages[0].samples);
  EXPECT_TRUE(run.memoryClean) << run.memory;
}

TEST_F(JfifSection, NoXmpFlagNoHandOff) {
  // The packet is in the file, but the default openFlags ask for neither way of passing it on, so
  // both lists have to stay empty.
  const SectionRun run = StartSection(SmallJpeg([](JpegBuilder& b) { b.Xmp(kPacket); }));
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_TRUE(run.pages[0].properties.embedded.empty());
  EXPECT_EQ(run.pages[0].properties.xmpBlocks, 0u);
}

TEST_F(JfifSection, EveryTruncationOfAMetadataRichFileEndsCleanly) {
  // EXIF (with values out of line), comments and XMP in front of the frame:
  // cut at every length, the open refuses cleanly while the headers are
  // incomplete, and every cut after the scan header gives the full height
  // with the EXIF orientation and resolution.
  const std::vector<uint8_t> exif = ExifWith(true, [](testsupport::TiffIfd& i) {
    i.Ascii(testsupport::kTagMake, "TruncCam").Short(testsupport::kTagOrientation, {8})
        .Rational(testsupport::kTagXResolution, {{240, 1}}).Rational(testsupport::kTagYResolution, {{240, 1}});
  });
  const std::vector<uint8_t> bytes = SmallJpeg(
      [&](JpegBuilder& b) { b.Jfif(0, 0, 0).Exif(exif).Comment("a comment").Xmp(kPacket).Comment("another"); }, 24, 16);
  size_t entropyStart = 0;
  for (size_t at : testsupport::MarkerOffsets(bytes)) {
    // The scan header's length is stored high byte first and counts its own two bytes, so the
    // entropy data begins at marker + 2 + length. For three components the length is 6 + 2 x 3 =
    // 12, which puts it 14 bytes after the marker.
    if (bytes[at + 1] == testsupport::kSos) entropyStart = at + 2 + ((bytes[at + 2] << 8) | bytes[at + 3]);
  }
  ASSERT_GT(entropyStart, 0u);
  refhost::SetGlobalOption(kOptionFullMetadata, 1);
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    RunOptions o;
    o.readRows = true;
    // Odd cuts use the XMP service and even cuts the data reference, so both ways meet truncation
    // throughout the file without doubling the number of runs.
    o.openFlags = cut % 2 ? kOpenFlagXmpToService : kOpenFlagXmpAsDataRef;
    const SectionRun run = StartSection(testsupport::Truncated(bytes, cut), o);
    ASSERT_TRUE(run.memoryClean) << cut << ": " << run.memory;
    // From here on all headers are complete, even if not one byte of image data is left. Missing
    // data must not shorten the page, so all 16 rows are expected.
    if (cut >= entropyStart) {
      ASSERT_EQ(run.pages.size(), 1u) << cut;
      EXPECT_EQ(run.pages[0].rowsReceived, 16u) << cut;
      EXPECT_EQ(HeaderOf(run).orientationFlags, 0x100u) << cut;
      EXPECT_EQ(HeaderOf(run).xResolution, 240u) << cut;
    } else if (!run.pages.empty()) {
      // Only the scan header's unused tail (coefficient band (Ss, Se),
      // approximation) may be missing: the image is still whole.
      EXPECT_GE(cut + 3, entropyStart) << cut;
      EXPECT_EQ(run.pages[0].rowsReceived, 16u) << cut;
    }
  }
  refhost::ClearGlobalOption(kOptionFullMetadata);
}

// ---- Compressed hand-over -------------------------------------------------------------------

TEST_F(JfifSection, HandOverOfAColourStream) {
  const std::vector<uint8_t> bytes = SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0); }, 32, 24);
  RunOptions o;
  // Both options are needed: the pass-through asks for the compressed stream, and reading on lets
  // the section reach its end, which `ended` checks below.
  o.passThrough = true;
  o.readRows = true;
  const SectionRun run = StartSection(bytes, o);
  ASSERT_EQ(run.pages.size(), 1u);
  const refhost::RenderedPage& page = run.pages[0];
  ASSERT_TRUE(page.passThrough.has_value());
  EXPECT_EQ(page.passThrough->info.size, 20u);
  EXPECT_EQ(page.passThrough->info.colourCode, 3u);
  EXPECT_EQ(page.passThrough->info.compressionCode, 7u);
  EXPECT_EQ(page.passThrough->info.bitOrderFlag, 0u);
  // The whole picture is handed over as one strip, so the strip has the full 24 rows and its data
  // spans the file from the first byte to the last, metadata segments included.
  EXPECT_EQ(page.passThrough->info.stripCount, 1u);
  ASSERT_EQ(page.passThrough->strips.size(), 1u);
  EXPECT_EQ(page.passThrough->strips[0].strip.rowCount, 24u);
  EXPECT_EQ(page.passThrough->strips[0].strip.width, 32u);
  EXPECT_EQ(page.passThrough->strips[0].data.offset, 0u);
  EXPECT_EQ(page.passThrough->strips[0].data.length, bytes.size());
  // Hand-over replaces decoding; a row here would mean that the host received the image twice.
  EXPECT_EQ(page.rowsReceived, 0u);
  EXPECT_TRUE(page.ended);
  EXPECT_TRUE(run.memoryClean) << run.memory;
}

TEST_F(JfifSection, HandOverOfAMacBinaryFileStartsAtItsDataFork) {
  const std::vector<uint8_t> jpeg = SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0); });
  const std::vector<uint8_t> wrapped = testsupport::WrapMacBinary(jpeg);
  RunOptions o;
  o.passThrough = true;
  const SectionRun run = StartSection(wrapped, o);
  ASSERT_EQ(run.pages.size(), 1u);
  ASSERT_TRUE(run.pages[0].passThrough.has_value());
  ASSERT_EQ(run.pages[0].passThrough->strips.size(), 1u);
  // A MacBinary header is 128 bytes long and the data fork follows it. The offset counts from the
  // start of the wrapped file, because that is the stream the host has to read the data from.
  EXPECT_EQ(run.pages[0].passThrough->strips[0].data.offset, 128u);
  EXPECT_EQ(run.pages[0].passThrough->strips[0].data.length, wrapped.size() - 128);
}

TEST_F(JfifSection, HandOverDecisionByColourCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t colourCode;  // 0: decoded instead
  };
  // `adobe` controls the Adobe segment and `exif` adds an APP1 segment. These two decide some of
  // the cases below, as the same CMYK picture is handed over with one set of segments and decoded
  // with another.
  auto encode = [](testsupport::JpegSpace space, bool adobe, bool exif) {
    testsupport::EncodeOptions o;
    o.space = space;
    o.adobe = adobe;
    if (exif) o.exif = testsupport::ExifBlock(false, 1, 72, 72, 2);
    const uint32_t channels = space == testsupport::JpegSpace::kCmyk || space == testsupport::JpegSpace::kYcck ? 4 : 3;
    return testsupport::LibjpegEncode(testsupport::SyntheticPicture(16, 16, channels), o);
  };
  // Three components with identifiers 1, 4, 5 (colour code 4).
  JpegBuilder ids145;
  {
    // Built by hand, since the component identifiers are the point of the case. The stream has no
    // JFIF or Adobe segment, so the identifiers are all it says about its colours. All components
    // share the tables numbered 0, so one quantiser table is enough.
    testsupport::ScanLayout layout;
    layout.width = 16;
    layout.height = 16;
    layout.frame = {{1, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}};
    layout.scan = {{1, 0, 0}, {4, 0, 0}, {5, 0, 0}};
    std::vector<testsupport::ComponentBlocks> blocks;
    for (size_t i = 0; i < 3; ++i) blocks.push_back(testsupport::EmptyBlocks(layout, i, true));
    ids145.Soi().Dqt(0, testsupport::FlatQuant(8)).Sof(0, 8, 16, 16, layout.frame).StandardHuffmanTables()
        .Sos(layout.scan).Raw(testsupport::EncodeScan(layout, blocks)).Eoi();
  }
  // For CMYK the segments decide: with EXIF and no Adobe segment it is handed over as 2, with
  // neither or with the Adobe segment it is decoded. Grey, YCCK and stored RGB are decoded
  // although the host asked for the compressed data.
  const Case cases[] = {
      {"ycc", encode(testsupport::JpegSpace::kYcc, true, false), 3},
      {"ids_145", ids145.Bytes(), 5},
      {"cmyk_app1_last", encode(testsupport::JpegSpace::kCmyk, false, true), 2},
      {"grey_8_bits", SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0); }, 16, 16, 1), 0},
      {"cmyk_without_app", encode(testsupport::JpegSpace::kCmyk, false, false), 0},
      {"cmyk_adobe_transform_0_is_stored", encode(testsupport::JpegSpace::kCmyk, true, false), 0},
      {"ycck", encode(testsupport::JpegSpace::kYcck, true, false), 0},
      {"stored_rgb", encode(testsupport::JpegSpace::kRgb, true, false), 0},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.passThrough = true;
    o.readRows = true;
    const SectionRun run = StartSection(c.bytes, o);
    ASSERT_EQ(run.pages.size(), 1u) << c.name;
    const refhost::RenderedPage& page = run.pages[0];
    // The two outcomes exclude each other: either a hand-over and no rows, or all 16 rows and no
    // hand-over. Checking both sides catches a filter that does half of each.
    if (c.colourCode == 0) {
      EXPECT_FALSE(page.passThrough.has_value()) << c.name;
      EXPECT_EQ(page.rowsReceived, 16u) << c.name;
    } else {
      ASSERT_TRUE(page.passThrough.has_value()) << c.name;
      EXPECT_EQ(page.passThrough->info.colourCode, c.colourCode) << c.name;
      EXPECT_EQ(page.rowsReceived, 0u) << c.name;
    }
    EXPECT_TRUE(run.memoryClean) << c.name << ": " << run.memory;
  }
}

// ---- A section started again ----------------------------------------------------------------

TEST_F(JfifSection, SectionStartedAgainFromASavedPositionRepeatsItsIdsAndRows) {
  testsupport::EncodeOptions enc;
  enc.comments = {"once"};
  enc.exif = testsupport::ExifBlock(true, 3, 200, 200, 2);
  const std::vector<uint8_t> bytes = testsupport::LibjpegEncode(testsupport::SyntheticPicture(48, 40, 3), enc);
  // StartSection cannot be used here, because both passes have to run in one session. The test
  // therefore does the same resets, closing and memory check itself.
  refhost::MemoryReset();
  RecordingRenderer host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  std::vector<uint32_t> firstIds;
  std::vector<uint32_t> secondIds;
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    options.formatId = 1535;
    ASSERT_EQ(session.Open(file, options).status, 0);
    // Taken after the open and before the first section, so it holds the state from which the
    // property ids start counting.
    const std::vector<uint8_t> beforeSection = session.Save();
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        // The saved bytes have to be back in place before Seek, which acts on them. Starting the
        // section without these two steps would continue from where the first pass ended.
        session.Restore(beforeSection);
        ASSERT_EQ(session.Seek().status, 0);
      }
      // The event list holds both passes, so each pass remembers where its own events begin.
      const size_t from = host.events.size();
      ASSERT_EQ(session.Section().status, 0);
      for (int i = 0; i < 1000 && !host.SectionEnded(); ++i) {
        if (session.Read().bailedOut) break;
      }
      std::vector<uint32_t>& ids = pass == 0 ? firstIds : secondIds;
      for (size_t i = from; i < host.events.size(); ++i) {
        const refhost::CallbackEvent& e = host.events[i];
        // In the event that begins a property block the second argument is the property's id.
        // Collecting the ids in order compares their number and sequence as well as their values.
        if (e.id == kCbTaggedBegin && e.args[0] == kTaggedPropertyBlock) ids.push_back(static_cast<uint32_t>(e.args[1]));
      }
    }
    session.Close();
  }
  refhost::CloseStream(file);
  const refhost::MemoryReport report = refhost::MemoryCheck();
  refhost::MemoryReset();
  EXPECT_TRUE(report.Clean()) << report.Describe();
  // The repeated section makes a page of its own, so the two results can be compared side by side.
  ASSERT_EQ(host.pages().size(), 2u);
  EXPECT_FALSE(firstIds.empty());
  EXPECT_EQ(firstIds, secondIds);
  EXPECT_EQ(firstIds.front(), 500u);
  EXPECT_EQ(host.pages()[0].header.orientationFlags, 0x80u);
  // Compares the headers byte for byte, which also covers fields that no other expectation names.
  EXPECT_EQ(std::memcmp(&host.pages()[0].header, &host.pages()[1].header, sizeof(BitmapHeader)), 0);
  EXPECT_EQ(host.pages()[1].rowsReceived, 40u);
  EXPECT_TRUE(host.pages()[0].samples == host.pages()[1].samples);
}

// ---- Sections without image data ----------------------------------------------------------

TEST_F(JfifSection, NoImageDataEndsTheDocumentAtSectionStartAfterTheXmpPacket) {
  RunOptions o;
  o.noImageData = true;
  // Reading is requested although no rows are expected. The section has to be over already or end
  // at once; otherwise rows would be counted below.
  o.readRows = true;
  o.openFlags = kOpenFlagXmpAsDataRef;
  const SectionRun run = StartSection(SmallJpeg([](JpegBuilder& b) { b.Comment("x").Xmp(kPacket); }), o);
  ASSERT_EQ(run.pages.size(), 1u);
  EXPECT_EQ(run.pages[0].rowsReceived, 0u);
  // The packet belongs to the page: it arrives before the closing break.
  EXPECT_EQ(run.pages[0].properties.embedded.size(), 1u);
  // If no header arrives, the index equals the size of the list, the loop below finds nothing, and
  // the test fails on the missing break instead of accepting one that came without a header.
  const size_t header = [&] {
    for (size_t i = 0; i < run.events.size(); ++i) {
      if (run.events[i].id == kCbBitmapHeader) return i;
    }
    return run.events.size();
  }();
  bool breakAfterHeader = false;
  for (size_t i = header; i < run.events.size(); ++i) {
    if (run.events[i].id == kCbBreak && run.events[i].args[0] == 2) breakAfterHeader = true;
  }
  EXPECT_TRUE(breakAfterHeader);
  EXPECT_TRUE(run.memoryClean) << run.memory;
}

// ---- Old-style JPEG TIFF located by JPEGInterchangeFormat ------------------------------

// A TIFF (optionally behind a wrapper of `base` bytes, format 1504) whose one
// image is the complete JPEG stream `jpeg`, located by JPEGInterchangeFormat.
std::vector<uint8_t> InterchangeTiff(const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height,
                                     uint32_t base, uint32_t* jpegAt) {
  using namespace testsupport;
  // The positions in the directory are symbolic: OffsetOf and SizeOf name the blob and get their
  // numbers when the file is built. Photometric 6 is YCbCr and compression 6 the old JPEG scheme;
  // the 2 x 2 subsampling agrees with what SmallJpeg writes for three components.
  TiffBuilder b;
  if (base != 0) b.SetWrapper(base);
  const BlobId blob = b.AddBlob(jpeg);
  b.AddIfd()
      .BasicImage(width, height, 8, 3, 6)
      .Short(kTagCompression, {6})
      .Long(kTagJpegInterchangeFormat, {V::OffsetOf(blob)})
      .Long(kTagJpegInterchangeFormatLength, {V::SizeOf(blob)})
      .Short(kTagYCbCrSubSampling, {2, 2})
      .Ascii(kTagImageDescription, "interchange image");
  // Build comes before the query for the blob's position, which is settled by the layout. `jpegAt`
  // adds the wrapper's size and is thus a position in the whole file, not in the TIFF.
  std::vector<uint8_t> file = b.Build();
  *jpegAt = b.Base() + b.BlobOffset(blob);
  return file;
}

TEST_F(JfifSection, InterchangeStreamInAWrapperFileReadsItsExifAtItsFilePosition) {
  // EXIF orientation and resolution inside the JPEG stream of a TIFF that
  // starts 64 bytes into the file: the EXIF block's positions are physical.
  const std::vector<uint8_t> jpeg =
      SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0).Exif(testsupport::ExifBlock(true, 6, 300, 200, 2)); }, 32, 16);
  // The round with base 0 cannot tell a position in the TIFF from one in the file. With 64, a read
  // that leaves out the base lands 64 bytes too early and misses the EXIF values.
  for (uint32_t base : {0u, 64u}) {
    uint32_t jpegAt = 0;
    RunOptions o;
    o.formatId = base == 0 ? 1501 : 1504;
    o.readRows = true;
    const SectionRun run = StartSection(InterchangeTiff(jpeg, 32, 16, base, &jpegAt), o);
    ASSERT_EQ(run.pages.size(), 1u) << base;
    const BitmapHeader& h = HeaderOf(run);
    // Orientation 6 is a quarter turn, yet X and Y keep the stored 300 and 200: the header reports
    // the image as stored and leaves the turn to the flag. The unequal values would reveal a swap.
    EXPECT_EQ(h.orientationFlags, 0x40u) << base;
    EXPECT_EQ(h.xResolution, 300u) << base;
    EXPECT_EQ(h.yResolution, 200u) << base;
    EXPECT_EQ(run.pages[0].rowsReceived, 16u) << base;
    EXPECT_TRUE(run.memoryClean) << run.memory;
  }
}

TEST_F(JfifSection, InterchangeStreamWithoutExifReportsTheDirectory) {
  const std::vector<uint8_t> jpeg = SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0).Comment("in the stream"); });
  uint32_t jpegAt = 0;
  RunOptions o;
  o.formatId = 1501;
  const SectionRun run = StartSection(InterchangeTiff(jpeg, 16, 16, 0, &jpegAt), o);
  ASSERT_EQ(run.pages.size(), 1u);
  bool description = false;
  for (const refhost::Property& p : run.pages[0].properties.properties) {
    // The stream has no EXIF, so this text can come from the TIFF directory alone. The comment
    // checked below comes from the stream, which shows that both sources are reported for one
    // page.
    description |= p.TrimmedText() == "interchange image";
  }
  EXPECT_TRUE(description);
  const auto comments = Named(run.pages[0].properties, "Comment");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]->text, "in the stream");
}

TEST_F(JfifSection, InterchangeHandOverReferencesTheStreamNotTheFile) {
  const std::vector<uint8_t> jpeg = SmallJpeg([](JpegBuilder& b) { b.Jfif(0, 0, 0); }, 32, 16);
  for (uint32_t base : {0u, 64u}) {
    uint32_t jpegAt = 0;
    RunOptions o;
    o.formatId = base == 0 ? 1501 : 1504;
    o.passThrough = true;
    o.readRows = true;
    const SectionRun run = StartSection(InterchangeTiff(jpeg, 32, 16, base, &jpegAt), o);
    ASSERT_EQ(run.pages.size(), 1u) << base;
    ASSERT_TRUE(run.pages[0].passThrough.has_value()) << base;
    ASSERT_EQ(run.pages[0].passThrough->strips.size(), 1u);
    // The position is absolute, with the wrapper included, while the length is that of the
    // embedded stream. For a bare JPEG file the same fields cover the file from 0 to its end; here
    // the TIFF around the stream must stay out.
    EXPECT_EQ(run.pages[0].passThrough->strips[0].data.offset, jpegAt) << base;
    EXPECT_EQ(run.pages[0].passThrough->strips[0].data.length, jpeg.size()) << base;
    EXPECT_EQ(run.pages[0].passThrough->info.colourCode, 3u);
    EXPECT_EQ(run.pages[0].rowsReceived, 0u);
  }
}

}  // namespace
