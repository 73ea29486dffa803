// Row delivery through the whole filter: JPEG-compressed TIFF (compression
// 7 written with libtiff, compared with libjpeg decoding the same tables
// and strips; strips built here for the strip and image ends), old-style
// JPEG TIFF from tables (compared with libjpeg decoding the same entropy
// data as a JPEG file), hosts that stop after rows, and restores of every
// saved position, also in the middle of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/jpeg_records.h"
#include "jpeg/frame_setup.h"
#include "rasterin/callbacks.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace {

using testsupport::ComparePage;
using testsupport::DecodeWithFilter;
using testsupport::FrameComponent;
using testsupport::ScanComponent;
using testsupport::V;

// Handed over as the format id with each TIFF in these tests. The JPEG files go in under
// kFormatJfif instead, so helpers that serve both take the id as a parameter.
constexpr uint16_t kTiff = 1501;

// libtiff's side of a comparison reads from a path, while the filter reads the same bytes from
// memory. The stream is closed when it goes out of scope, so the bytes are on disk before a caller
// opens the returned path. A second call with the same name overwrites the first file, which is
// fine as long as a test finishes with one file before it writes the next.
std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Keeps the rows and answers the breaks: HostCbBreak(8) stops after every
// `stopEvery`-th row (0 never), the end-of-section breaks answer `endAnswer`.
class RowHost : public refhost::CallbackSink {
 public:
  // The return value is the host's answer: nonzero asks the filter to stop, 0 lets it go on.
  // Events other than breaks are just recorded and answered with 0. The tests count on a row's
  // break coming after its scanline, so a stop at break n leaves n rows in `rows`.
  int32_t OnEvent(const refhost::CallbackEvent& e) override {
    if (e.id == kCbScanline) rows.push_back(e.data);
    if (e.id == kCbBailOut) bail = static_cast<uint32_t>(e.args.empty() ? 0 : e.args[0]);
    if (e.id == kCbBreak && !e.args.empty()) {
      const uint64_t code = e.args[0];
      if (code == kBreakRow) {
        ++rowBreaks;
        // The test for 0 comes first because it also guards the modulo against a zero divisor.
        // rowBreaks runs on over the life of the host and is not reset when a test clears the
        // rows. With stopEvery 3 the stops fall at breaks 3, 6, 9 and so on, counted from the
        // first row ever delivered.
        return stopEvery != 0 && rowBreaks % stopEvery == 0 ? 1 : 0;
      }
      if (code == kBreakEndOfLastSection || code == kBreakEndOfSection) {
        // ReadToEnd watches this counter to learn that the section is over. It stays set until a
        // test zeroes it, which has to happen before the next section or a restored position is
        // read.
        ++ends;
        return endAnswer;
      }
    }
    return 0;
  }
  std::vector<std::vector<uint8_t>> rows;
  uint32_t stopEvery = 0;
  uint64_t rowBreaks = 0;
  uint32_t ends = 0;
  int32_t endAnswer = 1;
  uint32_t bail = 0;
};

// One open file driven by hand.
class Reader {
 public:
  // The session is given the address of `host`, which is declared ahead of it: members are built
  // in order of declaration, so the host is there first and is destroyed last. A section is
  // started only after an open that worked. Otherwise `section` keeps its initial value, and
  // ready() is false because it looks at `opened` first.
  Reader(const std::vector<uint8_t>& bytes, uint16_t formatId)
      : file_(refhost::OpenMemoryStream(bytes)), session_(refhost::LinkedFilterApi(), &host) {
    refhost::OpenOptions options;
    options.formatId = formatId;
    opened = session_.Open(file_, options);
    if (!opened.bailedOut && opened.status == 0) section = session_.Section();
  }
  // The explicit Close matters for the order. session_ is destroyed only after this body has run,
  // when the stream it was opened on has already been closed.
  ~Reader() {
    session_.Close();
    refhost::CloseStream(file_);
  }
  bool ready() const { return !opened.bailedOut && opened.status == 0 && !section.bailedOut && section.status == 0; }
  // Reads until the section ends (or `maxCalls` reads): false on a bail-out.
  bool ReadToEnd(uint32_t maxCalls = 100000) {
    // One Read may return after a single row when the host asks for stops, so reading a section
    // can take many calls. Running out of maxCalls gives false just as a bail-out does. If `ends`
    // is still set from earlier, the loop reads nothing and the result is true at once, so callers
    // zero it beforehand.
    for (uint32_t i = 0; i < maxCalls && host.ends == 0; ++i) {
      const refhost::CallResult r = session_.Read();
      if (r.bailedOut) return false;
    }
    return host.ends != 0;
  }
  refhost::FilterSession& session() { return session_; }

  RowHost host;
  refhost::CallResult opened;
  refhost::CallResult section;

 private:
  HostFile* file_;
  refhost::FilterSession session_;
};

// The yardstick for the restore checks: one pass without host stops. It uses EXPECT because the
// ASSERT macros need a function that returns void, so after a failure the caller still gets the
// rows that did arrive and has to check for an empty result itself.
std::vector<std::vector<uint8_t>> StraightRows(const std::vector<uint8_t>& bytes, uint16_t formatId) {
  Reader r(bytes, formatId);
  EXPECT_TRUE(r.ready());
  EXPECT_TRUE(r.ReadToEnd());
  return r.host.rows;
}

// Stops after every row and saves the position there; then restores each
// saved position (latest first, then the earliest ones again) and reads on:
// the rows must be the straight read's rows from that point.
void CheckEveryRestore(const std::vector<uint8_t>& bytes, uint16_t formatId) {
  const std::vector<std::vector<uint8_t>> straight = StraightRows(bytes, formatId);
  ASSERT_FALSE(straight.empty());
  // Reset only after the straight read, so that the check at the end judges the one Reader below.
  // The inner block closes that Reader before the check is made.
  refhost::MemoryReset();
  {
    Reader r(bytes, formatId);
    ASSERT_TRUE(r.ready());
    r.host.stopEvery = 1;
    // areas[0] is saved before any row was read, and with a stop after each row areas[k] is the
    // position after k rows. The index therefore doubles as the number of rows already delivered.
    std::vector<std::vector<uint8_t>> areas = {r.session().Save()};
    while (r.host.ends == 0) {
      ASSERT_FALSE(r.session().Read().bailedOut);
      areas.push_back(r.session().Save());
      // Bounds the loop if reads keep returning without reaching the end. For n rows there is the
      // area at the start, one after each row, and at most one more from the read that reports the
      // end of the section: n + 2.
      ASSERT_LE(areas.size(), straight.size() + 2);
    }
    // Stopping after each row must not change what is delivered. This also backs the use of k as a
    // row count further down.
    ASSERT_EQ(r.host.rows, straight);
    // Going backwards makes each restore return to data the filter has already passed. The second
    // round jumps about instead: five areas are tried as 4, 3, 2, 1, 0 and then 0, 3, so a late
    // position is also reached straight from an early one.
    std::vector<size_t> order;
    for (size_t k = areas.size(); k-- > 0;) order.push_back(k);
    for (size_t k = 0; k < areas.size(); k += 3) order.push_back(k);
    for (const size_t k : order) {
      SCOPED_TRACE("restore after row " + std::to_string(k));
      // The last area can have been saved after the end was reported, when its index is one more
      // than the number of rows. Clamping makes it count as a position with nothing left.
      const size_t delivered = k < straight.size() ? k : straight.size();
      r.host.rows.clear();
      // Without this ReadToEnd would see the end counted by the previous pass and return before
      // reading anything.
      r.host.ends = 0;
      r.host.stopEvery = 0;
      r.session().Restore(areas[k]);
      const refhost::CallResult seek = r.session().Seek();
      ASSERT_FALSE(seek.bailedOut) << seek.bailCode;
      ASSERT_EQ(seek.status, 0);
      if (delivered == straight.size()) {
        // Nothing left: a read delivers nothing more.
        ASSERT_FALSE(r.session().Read().bailedOut);
        EXPECT_TRUE(r.host.rows.empty());
        continue;
      }
      // The read has to reach the end from the restored position, and the row count is compared
      // first so that the loop over the rows cannot run past `straight`.
      ASSERT_TRUE(r.ReadToEnd());
      ASSERT_EQ(r.host.rows.size(), straight.size() - delivered);
      for (size_t i = 0; i < r.host.rows.size(); ++i) ASSERT_EQ(r.host.rows[i], straight[delivered + i]) << i;
    }
  }
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

struct TiffCase {
  const char* name;
  uint32_t width, height, channels;
  uint16_t photometric, subH, subV;
  uint32_t rowsPerStrip;
};

std::vector<uint8_t> LibtiffCase(const TiffCase& c) {
  const testsupport::Picture picture = testsupport::SyntheticPicture(c.width, c.height, c.channels, 3);
  testsupport::JpegTiffOptions options;
  options.photometric = c.photometric;
  options.subsampH = c.subH;
  options.subsampV = c.subV;
  options.rowsPerStrip = c.rowsPerStrip;
  return testsupport::LibtiffJpegTiff(picture, options);
}

// In each case the strip height is a whole number of MCU rows: 16 lines are one MCU row with 2x2
// sampling and two for grey, and 8 lines are one MCU row where the vertical factor is 1. Image
// heights that are no multiple of the strip height leave a short last strip, such as 10 rows in
// strips of 8, where the second holds 2.
const TiffCase kTiffCases[] = {
    {"ycc420", 37, 45, 3, 6, 2, 2, 16},  // last strip's frame: 13 lines
    {"ycc422", 64, 24, 3, 6, 2, 1, 8},
    {"ycc444", 20, 19, 3, 6, 1, 1, 8},
    {"grey", 33, 41, 1, 1, 1, 1, 16},
    {"rgb", 17, 9, 3, 2, 1, 1, 8},
    {"cmyk", 12, 10, 4, 5, 1, 1, 8},
};

TEST(RowDeliveryTiff, Compression7MatchesLibjpegWithAnyStops) {
  for (const TiffCase& c : kTiffCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> tiff = LibtiffCase(c);
    const std::string path = WriteTemp(std::string("rd_") + c.name + ".tif", tiff);
    // CMYK strips come back as RGB by the model the filter picks.
    const testsupport::ReferenceImage reference = testsupport::LibjpegTiffReference(path, 0);
    ASSERT_TRUE(reference.ok()) << reference.error;
    // The same file is decoded without stops, with a stop after each row and with one after every
    // fifth. Five does not divide batches of 8 or 16 rows, so those stops fall at changing places
    // inside them.
    for (uint32_t stopEvery : {0u, 1u, 5u}) {
      const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), tiff, kTiff, stopEvery);
      ASSERT_TRUE(decoded.result.ok) << decoded.result.error << " bail " << decoded.bailCode;
      ASSERT_EQ(decoded.pages.size(), 1u);
      const testsupport::Comparison cmp = ComparePage(decoded.pages[0], reference, false);
      EXPECT_TRUE(cmp.sizeMatches) << cmp.note;
      // The two decoders do their own arithmetic, so samples are compared within a tolerance. The
      // bound of 6 catches a misplaced or badly converted sample, while the mean catches a small
      // shift spread over the whole page.
      EXPECT_LE(cmp.maxDifference, 6u) << "stop " << stopEvery;
      EXPECT_LE(cmp.meanDifference, 1.0) << "stop " << stopEvery;
      EXPECT_EQ(decoded.memory.liveBlocks, 0u);
    }
  }
}

TEST(RowDeliveryTiff, EveryRestoreGivesTheSameRows) {
  for (const TiffCase& c : kTiffCases) {
    SCOPED_TRACE(c.name);
    CheckEveryRestore(LibtiffCase(c), kTiff);
  }
}

// ---- Strips built here ---------------------------------------------------------

std::vector<uint8_t> GreyPlane(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> plane(width * height);
  for (uint32_t y = 0; y < height; ++y) {
    // A slanted ramp that wraps at 256. At the same position, planes with neighbouring seeds
    // differ by 40 before wrapping: x = 2, y = 3 gives 18 + 15 = 33 for seed 0 and 73 for seed 1.
    // A strip that is decoded twice or left out therefore shows in the comparison.
    for (uint32_t x = 0; x < width; ++x) plane[y * width + x] = static_cast<uint8_t>((x * 9 + y * 5 + seed * 40) & 0xFF);
  }
  return plane;
}

std::vector<uint8_t> GreyJpeg(uint32_t width, uint32_t height, uint32_t seed) {
  testsupport::ScanLayout layout;
  layout.width = static_cast<uint16_t>(width);
  layout.height = static_cast<uint16_t>(height);
  layout.frame = {{1, 1, 1, 0}};
  layout.scan = {{1, 0, 0}};
  return testsupport::BaselineJpeg(layout, {GreyPlane(width, height, seed)}, 90, false);
}

// Each frame height goes into its own strip's JPEG header, independently of RowsPerStrip and
// ImageLength, so a test can make the three disagree. The strip's index is its seed, which lets
// the test rebuild the plane a row should come from.
std::vector<uint8_t> GreyStripsTiff(uint32_t width, uint32_t imageLength, const std::vector<uint32_t>& frameHeights,
                                    uint32_t rowsPerStrip) {
  std::vector<std::vector<uint8_t>> strips;
  for (size_t i = 0; i < frameHeights.size(); ++i) {
    strips.push_back(GreyJpeg(width, frameHeights[i], static_cast<uint32_t>(i)));
  }
  testsupport::TiffBuilder b;
  b.AddIfd()
      .BasicImage(width, imageLength, 8, 1, 1)
      .Short(testsupport::kTagCompression, {7})
      .Long(testsupport::kTagRowsPerStrip, {rowsPerStrip})
      .Strips(strips);
  return b.Build();
}

TEST(RowDeliveryTiff, StripAndImageEnds) {
  // `rows` is the smaller of ImageLength and the sum of the frame heights. Two frames of 16 lines
  // in a 20-row image deliver 20 rows, and frames of 16 and 8 lines in a 40-row image deliver 24,
  // after which the section ends without padding rows.
  struct Case {
    const char* name;
    uint32_t imageLength;
    std::vector<uint32_t> frames;
    uint32_t rowsPerStrip;
    size_t rows;
  } cases[] = {
      {"40 rows in strips of 16, last frame 8 lines", 40, {16, 16, 8}, 16, 40},
      {"strips longer than the image", 20, {16, 16}, 16, 20},
      {"strips shorter than the image", 40, {16, 8}, 16, 24},
      {"one 20-row strip (three MCU rows, last of 4)", 20, {20}, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> tiff = GreyStripsTiff(24, c.imageLength, c.frames, c.rowsPerStrip);
    for (uint32_t stopEvery : {0u, 1u, 3u}) {
      Reader r(tiff, kTiff);
      ASSERT_TRUE(r.ready());
      r.host.stopEvery = stopEvery;
      ASSERT_TRUE(r.ReadToEnd());
      ASSERT_EQ(r.host.rows.size(), c.rows);
      EXPECT_EQ(r.host.ends, 1u);
      // Rows of strip i are those of its own frame (compared with the grey
      // plane it was made from: quality 90, so close).
      size_t row = 0;
      for (size_t i = 0; i < c.frames.size() && row < c.rows; ++i) {
        const std::vector<uint8_t> plane = GreyPlane(24, c.frames[i], static_cast<uint32_t>(i));
        for (uint32_t y = 0; y < c.frames[i] && row < c.rows; ++y, ++row) {
          int worst = 0;
          for (uint32_t x = 0; x < 24; ++x) worst = std::max(worst, std::abs(r.host.rows[row][x] - plane[y * 24 + x]));
          EXPECT_LE(worst, 12) << "row " << row;
        }
      }
    }
    CheckEveryRestore(tiff, kTiff);
  }
}

TEST(RowDeliveryTiff, NoRowsAfterTheImageEnded) {
  const std::vector<uint8_t> tiff = GreyStripsTiff(16, 16, {16}, 16);
  Reader r(tiff, kTiff);
  ASSERT_TRUE(r.ready());
  r.host.endAnswer = 0;  // the host does not stop at the end-of-image break
  ASSERT_TRUE(r.ReadToEnd());
  EXPECT_EQ(r.host.rows.size(), 16u);
  // With an end answer of 0 the host leaves it to the filter to notice that nothing is left.
  // Further reads must be harmless: no row is repeated and the end is not reported a second time.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(r.session().Read().bailedOut);
  EXPECT_EQ(r.host.rows.size(), 16u);
  EXPECT_EQ(r.host.ends, 1u);
}

TEST(RowDeliveryTiff, HostStopInsideABatch) {
  // One 16-row strip, 8-row batches: stop after the 3rd row.
  const std::vector<uint8_t> tiff = GreyStripsTiff(16, 16, {16}, 16);
  Reader r(tiff, kTiff);
  ASSERT_TRUE(r.ready());
  r.host.stopEvery = 3;
  ASSERT_FALSE(r.session().Read().bailedOut);
  EXPECT_EQ(r.host.rows.size(), 3u);
  const std::vector<uint8_t> area = r.session().Save();
  // Puts a little-endian 16-bit field of the saved area together. The shift binds tighter than the
  // |, so just the second byte is moved up.
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(area[at] | area[at + 1] << 8); };
  EXPECT_EQ(u16(42), 8);  // batchRows
  EXPECT_EQ(u16(44), 3);  // batchNext
  // The low byte of the field is enough for a row number of 3. Together the three values say that
  // a batch of 8 rows has been decoded and 3 of them delivered, so a restore here still owes the 5
  // others.
  EXPECT_EQ(area[12], 3);  // currentRow
}

// Two JPEG images in one file: positions saved in either section restore
// to that section's rows, also from the other section (the strip's stream
// is read again); a position saved between the sections makes the next
// section start again.
TEST(RowDeliveryTiff, RestoresAcrossSections) {
  testsupport::TiffBuilder b;
  b.AddIfd().BasicImage(24, 20, 8, 1, 1).Short(testsupport::kTagCompression, {7}).Long(testsupport::kTagRowsPerStrip, {16})
      .Strips({GreyJpeg(24, 16, 1), GreyJpeg(24, 4, 2)});
  b.AddIfd().BasicImage(40, 12, 8, 1, 1).Short(testsupport::kTagCompression, {7}).Long(testsupport::kTagRowsPerStrip, {12})
      .Strips({GreyJpeg(40, 12, 3)});
  const std::vector<uint8_t> tiff = b.Build();

  // The rows expected from each section, taken from one uninterrupted pass. The second Section
  // call moves on to the next image, and the counter and rows are cleared first so that each entry
  // holds one section's rows alone.
  std::vector<std::vector<uint8_t>> straight[2];
  {
    Reader r(tiff, kTiff);
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(r.ReadToEnd());
    straight[0] = r.host.rows;
    r.host.rows.clear();
    r.host.ends = 0;
    ASSERT_FALSE(r.session().Section().bailedOut);
    ASSERT_TRUE(r.ReadToEnd());
    straight[1] = r.host.rows;
  }
  ASSERT_EQ(straight[0].size(), 20u);
  ASSERT_EQ(straight[1].size(), 12u);

  refhost::MemoryReset();
  {
    Reader r(tiff, kTiff);
    ASSERT_TRUE(r.ready());
    r.host.stopEvery = 1;
    // The host stops after each row, so 17 reads are 17 rows. The first strip has 16, which puts
    // the saved position one row into the second strip.
    for (int i = 0; i < 17; ++i) ASSERT_FALSE(r.session().Read().bailedOut);  // into strip 1
    const std::vector<uint8_t> inFirst = r.session().Save();
    ASSERT_TRUE(r.ReadToEnd());
    // Saved after the first image's end was reported but before Section was called for the second,
    // so this position lies inside neither of them.
    const std::vector<uint8_t> between = r.session().Save();
    r.host.ends = 0;
    ASSERT_FALSE(r.session().Section().bailedOut);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(r.session().Read().bailedOut);
    const std::vector<uint8_t> inSecond = r.session().Save();

    // `from` is the number of rows delivered before the area was saved, which is also the index of
    // the first row expected after it. The order makes each step leave the section that is open:
    // back to the first image, on to the second, to the gap between them, and to the first again.
    struct Step {
      const std::vector<uint8_t>* area;
      int section;
      size_t from;
      bool startSection;
    } steps[] = {{&inFirst, 0, 17, false}, {&inSecond, 1, 5, false}, {&between, 1, 0, true}, {&inFirst, 0, 17, false}};
    for (const Step& step : steps) {
      r.host.rows.clear();
      r.host.ends = 0;
      r.host.stopEvery = 0;
      r.session().Restore(*step.area);
      const refhost::CallResult seek = r.session().Seek();
      ASSERT_FALSE(seek.bailedOut) << seek.bailCode;
      // A position between the images has no section to read from, so one must be started before
      // reading. The other areas go on inside their section, with Seek alone.
      if (step.startSection) { ASSERT_FALSE(r.session().Section().bailedOut); }
      ASSERT_TRUE(r.ReadToEnd());
      const std::vector<std::vector<uint8_t>>& want = straight[step.section];
      ASSERT_EQ(r.host.rows.size(), want.size() - step.from);
      // The host copies rows by the width of the last header it was given.
      const size_t width = step.section == 0 ? 24 : 40;
      for (size_t i = 0; i < r.host.rows.size(); ++i) {
        ASSERT_GE(r.host.rows[i].size(), width);
        // Only the section's own width is compared. After the 40-pixel image has been open, a row
        // of the 24-pixel image may arrive 40 bytes long, and the bytes past the 24th are not part
        // of the picture.
        ASSERT_TRUE(std::equal(want[step.from + i].begin(), want[step.from + i].begin() + width, r.host.rows[i].begin()))
            << i;
      }
    }
  }
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

// Restart markers at the end of every MCU row, one of them straddling a
// fill of the byte source: the bit reader pushes the marker back into the
// spare bytes in front of the buffer, and positions saved there restore
// too.
TEST(RowDeliveryTiff, RestoreWithBytesPushedBackAcrossAFill) {
  constexpr size_t kFill = rasterin::kJpegInputBufferBytes;
  constexpr uint16_t kHeight = 640;
  testsupport::ScanLayout layout;
  layout.width = 96;
  layout.height = kHeight;
  layout.frame = {{1, 1, 1, 0}};
  layout.scan = {{1, 0, 0}};
  layout.restartInterval = 12;  // one MCU row
  const testsupport::Picture picture = testsupport::SyntheticPicture(96, kHeight, 1, 9);
  const std::vector<uint8_t> plain = testsupport::BaselineJpeg(layout, {picture.samples}, 98, false);
  const std::vector<size_t> markers = testsupport::MarkerOffsets(plain);
  // Find an RST past the first fill and pad in front of the frame (a COM
  // segment after SOI) so that its 0xFF is the last byte of a fill.
  size_t rst = 0;
  // Takes the first restart marker that lies well past one buffer fill. The codes 0xD0 to 0xD7 are
  // RST0 to RST7, and the other markers in the list are skipped.
  for (const size_t m : markers) {
    if (m > kFill + 64 && plain[m + 1] >= 0xD0 && plain[m + 1] <= 0xD7) {
      rst = m;
      break;
    }
  }
  ASSERT_NE(rst, 0u);
  // Solves (rst + 4 + pad) % kFill == kFill - 1 for pad. The 2 * kFill keeps the unsigned
  // difference from going below zero while rst + 4 is less than three fills. If a fill were 4096
  // bytes and the marker at 5000, pad would be 7283 % 4096 = 3187, and the 0xFF would land at
  // 8191, the last byte of the second fill.
  const size_t pad = (kFill - 1 + 2 * kFill - rst - 4) % kFill;  // COM adds 4 + pad bytes
  ASSERT_LT(pad, 65000u);
  // SOI followed by the COM marker and its length, high byte first. The length counts its own two
  // bytes, hence pad + 2, and it has to fit in 16 bits, which the check on pad ensures.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<uint8_t>((pad + 2) >> 8), static_cast<uint8_t>(pad + 2)};
  jpeg.resize(jpeg.size() + pad, 'c');
  // The SOI of the plain file is left out because the new front already has one. The rest of the
  // file moves back by 4 + pad bytes.
  jpeg.insert(jpeg.end(), plain.begin() + 2, plain.end());
  ASSERT_EQ((rst + 4 + pad) % kFill, kFill - 1);

  testsupport::TiffBuilder b;
  b.AddIfd().BasicImage(96, kHeight, 8, 1, 1).Short(testsupport::kTagCompression, {7}).Long(testsupport::kTagRowsPerStrip, {kHeight})
      .Strips({jpeg});
  const std::vector<uint8_t> tiff = b.Build();
  CheckEveryRestore(tiff, kTiff);
  // The saved read position lay in the spare bytes at least once.
  Reader r(tiff, kTiff);
  ASSERT_TRUE(r.ready());
  r.host.stopEvery = 1;
  bool spare = false;
  while (r.host.ends == 0) {
    ASSERT_FALSE(r.session().Read().bailedOut);
    const std::vector<uint8_t> area = r.session().Save();
    // The 32-bit little-endian read offset in the saved area. The top byte is made unsigned before
    // its shift, since moving a byte of 0x80 or more up by 24 does not fit a signed int.
    const uint32_t readOffset = area[56] | area[57] << 8 | area[58] << 16 | static_cast<uint32_t>(area[59]) << 24;
    // Offsets 0 to 3 are the spare bytes in front of the buffer. Without this count the test could
    // pass even though no marker was ever pushed back across a fill.
    spare = spare || readOffset < 4;
  }
  EXPECT_TRUE(spare);
}

// ---- Old-style JPEG from tables -----------------------------------------------------

struct OldStyle {
  // The cases below fill this struct by position, so the order of the fields matters. For example
  // {6, {2, 1}, 30, 40, 0, 8, true} means photometric 6, 2x1 sampling, 30 x 40 pixels, no
  // restarts, strips of 8 rows and headers at JPEGInterchangeFormat. A new field belongs at the
  // end.
  uint16_t photometric = 6;
  std::vector<V> subsampling = {2, 2};  // empty: no tag
  uint32_t width = 29;
  uint32_t height = 21;
  uint16_t restartInterval = 0;
  uint32_t rowsPerStrip = 0;           // 0: one strip; else each strip coded on its own
  bool interchangeHeaders = false;     // tables and frame at JPEGInterchangeFormat, scan in strip 0
  bool oversizedDcTable = false;       // DC table 0 claims 510 symbols
};

struct OldStyleFiles {
  std::vector<uint8_t> tiff;
  std::vector<std::vector<uint8_t>> jpegs;  // per strip: the same tables and entropy data as a JPEG file
};

// Codes the picture strip by strip and uses each strip's entropy data twice: as the strip in the
// TIFF, whose tags point to the tables, and inside a complete JPEG file for libjpeg. Both decoders
// thus work from the same coefficients, and a difference in the rows comes from decoding and not
// from coding.
OldStyleFiles MakeOldStyle(const OldStyle& o) {
  uint8_t h0 = 1;
  uint8_t v0 = 1;
  if (o.photometric == 6) {
    // A subsampling value that is missing counts as 2, so an empty list means 2x2 and {2} does
    // too. Photometrics other than 6 keep 1x1.
    h0 = o.subsampling.empty() ? 2 : static_cast<uint8_t>(o.subsampling[0].number);
    v0 = o.subsampling.size() < 2 ? 2 : static_cast<uint8_t>(o.subsampling[1].number);
  }
  const bool colour = o.photometric != 1;
  testsupport::ScanLayout layout;
  layout.width = static_cast<uint16_t>(o.width);
  layout.restartInterval = o.restartInterval;
  if (colour) {
    layout.frame = {{1, h0, v0, 0}, {2, 1, 1, 1}, {3, 1, 1, 2}};
    layout.scan = {{1, 0, 0}, {2, 1, 1}, {3, 2, 2}};
  } else {
    layout.frame = {{1, 1, 1, 0}};
    layout.scan = {{1, 0, 0}};
  }
  layout.dcTables = {testsupport::StandardDc(0), testsupport::StandardDc(1), testsupport::StandardDc(1),
                     testsupport::StandardDc(0)};
  layout.acTables = {testsupport::StandardAc(0), testsupport::StandardAc(1), testsupport::StandardAc(1),
                     testsupport::StandardAc(0)};
  // Each component has its own table slot. The third component's quantisation is of quality 70
  // where the second's is 80, so a decoder that used the second component's table for the third
  // would give other samples. Slot 3 stays unused, as no frame here has more than three
  // components.
  const std::array<testsupport::QuantTable, 4> quant = {
      testsupport::StandardQuant(false, 80), testsupport::StandardQuant(true, 80),
      testsupport::StandardQuant(true, 70), testsupport::StandardQuant(false, 80)};
  const testsupport::Picture picture = testsupport::SyntheticPicture(o.width, o.height, colour ? 3 : 1, 5);
  // Component planes of the whole image.
  std::vector<std::vector<uint8_t>> full;
  std::vector<uint32_t> planeWidth;
  for (size_t c = 0; c < layout.frame.size(); ++c) {
    // Plane sizes are rounded up. With 2x2 sampling a 29 x 21 picture has a luma plane of 29 x 21
    // and chroma planes of 15 x 11.
    const uint32_t w = (o.width * layout.frame[c].h + h0 - 1) / h0;
    const uint32_t h = (o.height * layout.frame[c].v + v0 - 1) / v0;
    std::vector<uint8_t> plane(w * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Chroma is taken by picking single samples, not by averaging. Scaling by the plane's real
        // size keeps the index inside the picture: column 14 of 15 reads source column 14 * 29 /
        // 15 = 27 of 29.
        plane[y * w + x] = picture.samples[((y * o.height / h) * o.width + x * o.width / w) * picture.channels + c];
      }
    }
    full.push_back(plane);
    planeWidth.push_back(w);
  }
  const uint32_t rowsPerStrip = o.rowsPerStrip == 0 ? o.height : o.rowsPerStrip;
  std::vector<std::vector<uint8_t>> strips;
  OldStyleFiles files;
  for (uint32_t r0 = 0; r0 < o.height; r0 += rowsPerStrip) {
    const uint32_t r1 = std::min(o.height, r0 + rowsPerStrip);
    layout.height = static_cast<uint16_t>(r1 - r0);
    std::vector<std::vector<uint8_t>> planes;
    for (size_t c = 0; c < layout.frame.size(); ++c) {
      // The strip's share of each plane, with the start rounded down and the end rounded up. For
      // 40 rows in strips of 16 with a vertical factor of 2, the chroma lines are 0 to 7, 8 to 15
      // and 16 to 19. Strips that start at a multiple of v0 neither overlap nor leave a gap.
      const uint32_t first = r0 * layout.frame[c].v / v0;
      const uint32_t last = (r1 * layout.frame[c].v + v0 - 1) / v0;
      planes.emplace_back(full[c].begin() + first * planeWidth[c], full[c].begin() + last * planeWidth[c]);
    }
    const std::vector<testsupport::ComponentBlocks> blocks =
        testsupport::EncodeSamples(layout, planes, quant, layout.frame.size() > 1);
    strips.push_back(testsupport::EncodeScan(layout, blocks));
    testsupport::JpegBuilder j;
    j.Soi();
    std::vector<std::pair<uint8_t, testsupport::QuantTable>> dqt;
    for (size_t c = 0; c < layout.frame.size(); ++c) dqt.push_back({static_cast<uint8_t>(c), quant[c]});
    j.DqtMulti(dqt).Sof(0, 8, layout.height, layout.width, layout.frame);
    for (size_t c = 0; c < layout.frame.size(); ++c) {
      j.Dht(0, static_cast<uint8_t>(c), layout.dcTables[c]).Dht(1, static_cast<uint8_t>(c), layout.acTables[c]);
    }
    if (o.restartInterval != 0) j.Dri(o.restartInterval);
    j.Sos(layout.scan).Raw(strips.back()).Eoi();
    files.jpegs.push_back(j.Bytes());
  }

  testsupport::TiffBuilder b;
  const uint16_t samples = colour ? 3 : 1;
  auto& ifd = b.AddIfd();
  ifd.BasicImage(o.width, o.height, 8, samples, o.photometric)
      .Short(testsupport::kTagCompression, {6})
      .Long(testsupport::kTagRowsPerStrip, {rowsPerStrip})
      .Short(testsupport::kTagJpegProc, {1});
  if (o.interchangeHeaders) {
    // Tables and the whole image's frame at JPEGInterchangeFormat; the scan
    // header opens strip 0.
    testsupport::JpegBuilder h;
    h.Soi();
    std::vector<std::pair<uint8_t, testsupport::QuantTable>> dqt;
    for (size_t c = 0; c < layout.frame.size(); ++c) dqt.push_back({static_cast<uint8_t>(c), quant[c]});
    // The frame takes its height from `o`, because layout.height was changed in the loop above and
    // now holds that of the last strip: 8 where the image has 40 rows.
    h.DqtMulti(dqt).Sof(0, 8, static_cast<uint16_t>(o.height), layout.width, layout.frame);
    for (size_t c = 0; c < layout.frame.size(); ++c) {
      h.Dht(0, static_cast<uint8_t>(c), layout.dcTables[c]).Dht(1, static_cast<uint8_t>(c), layout.acTables[c]);
    }
    const testsupport::BlobId headers = b.AddBlob(h.Bytes());
    testsupport::JpegBuilder scan;
    scan.Sos(layout.scan).Raw(strips[0]);
    // Only strip 0 gets a scan header, and the later strips stay bare entropy data. The
    // replacement has to happen before the strips are handed to the IFD further down.
    strips[0] = scan.Bytes();
    ifd.Long(testsupport::kTagJpegInterchangeFormat, {V::OffsetOf(headers)})
        .Long(testsupport::kTagJpegInterchangeFormatLength, {V::SizeOf(headers)});
  }
  ifd.Strips(strips);
  if (o.restartInterval != 0) ifd.Short(testsupport::kTagJpegRestartInterval, {o.restartInterval});
  if (o.photometric == 6 && !o.subsampling.empty()) ifd.Short(testsupport::kTagYCbCrSubSampling, o.subsampling);
  // One offset per component for each kind of table. A quantisation table is written as 64 single
  // bytes, a Huffman table as 16 counts, one per code length, followed by its symbols.
  std::vector<V> q, dc, ac;
  for (size_t c = 0; c < layout.frame.size(); ++c) {
    std::vector<uint8_t> qt(quant[c].begin(), quant[c].end());
    q.push_back(V::OffsetOf(b.AddBlob(qt)));
    for (int cls = 0; cls < 2; ++cls) {
      const testsupport::HuffmanCodeTable& def = cls == 0 ? layout.dcTables[c] : layout.acTables[c];
      std::vector<uint8_t> t(def.bits.begin(), def.bits.end());
      t.insert(t.end(), def.values.begin(), def.values.end());
      // t[14] and t[15] are the counts of 15-bit and 16-bit codes. At 255 each they announce more
      // symbols than the 256 a byte can tell apart, and far more than the values that follow.
      if (o.oversizedDcTable && cls == 0 && c == 0) t[14] = t[15] = 255;
      (cls == 0 ? dc : ac).push_back(V::OffsetOf(b.AddBlob(t)));
    }
  }
  ifd.Long(testsupport::kTagJpegQTables, q).Long(testsupport::kTagJpegDcTables, dc).Long(testsupport::kTagJpegAcTables, ac);
  files.tiff = b.Build();
  return files;
}

// libjpeg's rows of every strip's JPEG file, one under the other.
testsupport::ReferenceImage StackedReference(const OldStyleFiles& files, testsupport::JpegSpace space) {
  testsupport::ReferenceImage all;
  for (const std::vector<uint8_t>& jpeg : files.jpegs) {
    const testsupport::ReferenceImage part = testsupport::LibjpegDecodeAs(jpeg.data(), jpeg.size(), space);
    // A part libjpeg could not decode is returned as it is, so the caller's check reports that
    // part's own error.
    if (!part.ok()) return part;
    all.width = part.width;
    all.channels = part.channels;
    all.height += part.height;
    all.pixels.insert(all.pixels.end(), part.pixels.begin(), part.pixels.end());
  }
  return all;
}

TEST(RowDeliveryOldStyle, TablesAndRawStripsMatchLibjpeg) {
  struct Case {
    const char* name;
    OldStyle o;
    testsupport::JpegSpace space;
  } cases[] = {
      {"YCbCr 2x2", {}, testsupport::JpegSpace::kYcc},
      {"YCbCr 2x1", {6, {2, 1}}, testsupport::JpegSpace::kYcc},
      {"YCbCr 1x1 with restarts", {6, {1, 1}, 29, 21, 2}, testsupport::JpegSpace::kYcc},
      {"YCbCr second value missing counts as 2", {6, {2}}, testsupport::JpegSpace::kYcc},
      {"RGB stored colour", {2, {}}, testsupport::JpegSpace::kRgb},
      {"grey", {1, {}}, testsupport::JpegSpace::kGrey},
      {"strips coded one by one", {6, {2, 2}, 29, 40, 0, 16}, testsupport::JpegSpace::kYcc},
      {"grey strips coded one by one, with restarts", {1, {}, 20, 40, 2, 8}, testsupport::JpegSpace::kGrey},
      {"headers at JPEGInterchangeFormat, scan in the strips", {6, {2, 1}, 30, 40, 0, 8, true},
       testsupport::JpegSpace::kYcc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OldStyleFiles files = MakeOldStyle(c.o);
    // The parts add up to the page: 40 rows in strips of 16 give JPEG files of 16, 16 and 8 lines,
    // so the size comparison also checks that no strip was cut or padded.
    const testsupport::ReferenceImage reference = StackedReference(files, c.space);
    ASSERT_TRUE(reference.ok()) << reference.error;
    const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), files.tiff, kTiff, 0);
    ASSERT_TRUE(decoded.result.ok) << decoded.result.error << " bail " << decoded.bailCode;
    ASSERT_EQ(decoded.pages.size(), 1u);
    const testsupport::Comparison cmp = ComparePage(decoded.pages[0], reference, false);
    EXPECT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_LE(cmp.maxDifference, 6u);
    EXPECT_LE(cmp.meanDifference, 1.0);
    EXPECT_EQ(decoded.memory.liveBlocks, 0u);
    CheckEveryRestore(files.tiff, kTiff);
  }
}

// Rewrites the value field of `tag` in IFD 0 of a little-endian file.
void PatchEntry(std::vector<uint8_t>& tiff, uint16_t tag, uint32_t value) {
  // Bytes 4 to 7 of a TIFF file give the offset of its first directory. That starts with a 16-bit
  // entry count, followed by entries of 12 bytes: tag, type, count and, from byte 8, the value.
  const uint32_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | static_cast<uint32_t>(tiff[7]) << 24;
  const uint32_t count = tiff[ifd] | tiff[ifd + 1] << 8;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = &tiff[ifd + 2 + 12 * i];
    if ((e[0] | e[1] << 8) != tag) continue;
    // Low byte first, so 70000 is written as 70 11 01 00 in hex. This changes the value itself
    // only where it is stored in the entry. For a tag with a longer list these four bytes are an
    // offset to it.
    for (int b = 0; b < 4; ++b) e[8 + b] = static_cast<uint8_t>(value >> (8 * b));
    return;
  }
  // A tag that is not there fails the test, since otherwise an unpatched file would be taken for a
  // patched one.
  ADD_FAILURE() << "no tag " << tag;
}

TEST(RowDeliveryOldStyle, RefusedSetUps) {
  // The two size cases lie past what a JPEG frame can express: its width and height are 16-bit
  // numbers, and 65536 is the first value that does not fit. They are patched in afterwards
  // because the builder codes a real picture of the size it is given.
  struct Case {
    const char* name;
    OldStyle o;
    uint16_t tag;     // patched after building (0 none)
    uint32_t value;
    uint32_t bail;
  } cases[] = {
      {"subsampling 5", {6, {5, 1}}, 0, 0, 9},
      {"subsampling 1 then 8", {6, {1, 8}}, 0, 0, 9},
      {"ImageWidth above 65535", {1, {}}, testsupport::kTagImageWidth, 70000, 9},
      {"DC table of 510 symbols", {6, {2, 2}, 29, 21, 0, 0, false, true}, 0, 0, 9},
      {"ImageLength above 65535", {1, {}}, testsupport::kTagImageLength, 65536, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OldStyleFiles files = MakeOldStyle(c.o);
    if (c.tag != 0) PatchEntry(files.tiff, c.tag, c.value);
    const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), files.tiff, kTiff, 0);
    EXPECT_EQ(decoded.bailCode, c.bail);
    EXPECT_EQ(decoded.memory.liveBlocks, 0u);
  }
}

}  // namespace

namespace {

// JPEG files: rows against libjpeg and every restore, for the samplings,
// restart intervals and odd sizes; damaged files keep their declared size.
TEST(RowDeliveryJfif, SamplingsAndRestartsMatchLibjpegAndRestore) {
  // The restart intervals are counted in MCUs and need not match the rows. At 50 pixels, 4:2:0 has
  // 4 MCUs in a row, so an interval of 3 puts the markers at changing columns, while the 4:4:0
  // case has a marker after each MCU but the last.
  struct Case {
    const char* name;
    uint32_t width, height;
    testsupport::JpegSpace space;
    int h0, v0;
    unsigned restartMcus;
  } cases[] = {
      {"grey odd size", 35, 27, testsupport::JpegSpace::kGrey, 1, 1, 0},
      {"4:2:0 with restarts", 50, 37, testsupport::JpegSpace::kYcc, 2, 2, 3},
      {"4:2:2", 41, 18, testsupport::JpegSpace::kYcc, 2, 1, 0},
      {"4:4:0", 24, 33, testsupport::JpegSpace::kYcc, 1, 2, 1},
      {"4:4:4", 17, 17, testsupport::JpegSpace::kYcc, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Picture picture =
        testsupport::SyntheticPicture(c.width, c.height, c.space == testsupport::JpegSpace::kGrey ? 1 : 3, 2);
    testsupport::EncodeOptions options;
    options.space = c.space;
    options.h0 = c.h0;
    options.v0 = c.v0;
    options.restartMcus = c.restartMcus;
    const std::vector<uint8_t> jpeg = testsupport::LibjpegEncode(picture, options);
    const testsupport::ReferenceImage reference = testsupport::LibjpegDecodeAs(jpeg.data(), jpeg.size(), c.space);
    ASSERT_TRUE(reference.ok()) << reference.error;
    const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), jpeg, kFormatJfif, 0);
    ASSERT_TRUE(decoded.result.ok) << decoded.result.error << " bail " << decoded.bailCode;
    const testsupport::Comparison cmp = ComparePage(decoded.pages.at(0), reference, false);
    EXPECT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_LE(cmp.maxDifference, 6u);
    EXPECT_LE(cmp.meanDifference, 1.0);
    CheckEveryRestore(jpeg, kFormatJfif);
  }
}

// Smooth chroma against libjpeg's default decode (triangle filter,
// ISLOW): JPEG files and compression-7 strips in every sampling the filter
// smooths, odd sizes for the edge columns and rows, one MCU row and many,
// chroma too narrow to filter across, a progressive file; every kernel set
// gives the plain kernels' bytes; then a host that stops after every row
// and restores every saved position. RGB-coded files
// isolate the upsampling (their samples are delivered unconverted): only
// the IDCT's last bit may differ there.
TEST(RowDeliverySmoothChroma, MatchesLibjpegDefaultDecodeAndRestores) {
  using testsupport::JpegSpace;
  struct Case {
    const char* name;
    uint32_t width, height;
    JpegSpace space;
    int h0, v0;
    unsigned restartMcus;
    bool progressive;
    uint16_t tiffRowsPerStrip;  // non-zero: a compression-7 TIFF with these strips
    uint32_t maxDifference;
  } cases[] = {
      {"4:2:0 odd size, restarts", 37, 29, JpegSpace::kYcc, 2, 2, 3, false, 0, 6},
      {"4:2:0 many MCU rows", 131, 83, JpegSpace::kYcc, 2, 2, 0, false, 0, 6},
      {"4:2:0 one MCU row", 29, 9, JpegSpace::kYcc, 2, 2, 0, false, 0, 6},
      {"4:2:0 chroma two samples wide", 3, 21, JpegSpace::kYcc, 2, 2, 0, false, 0, 6},
      {"4:2:2 odd size", 83, 19, JpegSpace::kYcc, 2, 1, 1, false, 0, 6},
      {"4:4:0 odd size", 23, 35, JpegSpace::kYcc, 1, 2, 0, false, 0, 6},
      {"4:2:0 progressive", 45, 37, JpegSpace::kYcc, 2, 2, 0, true, 0, 6},
      {"RGB-coded 4:2:0", 39, 47, JpegSpace::kRgb, 2, 2, 0, false, 0, 1},
      {"RGB-coded 4:2:2", 33, 17, JpegSpace::kRgb, 2, 1, 0, false, 0, 1},
      {"RGB-coded 4:4:0", 17, 33, JpegSpace::kRgb, 1, 2, 0, false, 0, 1},
      {"compression 7, 4:2:0", 37, 45, JpegSpace::kYcc, 2, 2, 0, false, 16, 6},
      {"compression 7, 4:2:2", 35, 21, JpegSpace::kYcc, 2, 1, 0, false, 8, 6},
  };
  // Set for the whole test, so the restore checks run with smoothing as well. The progressive bit
  // is there for the one progressive file.
  refhost::SetGlobalOption(kOptionExtensions, kExtSmoothChroma | kExtProgressiveJpeg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Picture picture = testsupport::SyntheticPicture(c.width, c.height, 3, 7);
    std::vector<uint8_t> file;
    testsupport::ReferenceImage reference;
    uint16_t format = kFormatJfif;
    if (c.tiffRowsPerStrip != 0) {
      testsupport::JpegTiffOptions options;
      options.subsampH = static_cast<uint16_t>(c.h0);
      options.subsampV = static_cast<uint16_t>(c.v0);
      options.rowsPerStrip = c.tiffRowsPerStrip;
      file = testsupport::LibtiffJpegTiff(picture, options);
      reference = testsupport::LibjpegTiffReference(WriteTemp("rd_smooth.tif", file), 0, true);
      format = kTiff;
    } else {
      testsupport::EncodeOptions options;
      options.space = c.space;
      options.h0 = c.h0;
      options.v0 = c.v0;
      options.restartMcus = c.restartMcus;
      options.progressive = c.progressive;
      file = testsupport::LibjpegEncode(picture, options);
      reference = testsupport::LibjpegDecodeAs(file.data(), file.size(), c.space, true);
    }
    ASSERT_TRUE(reference.ok()) << reference.error;
    // The plain kernels come first because their output is the one measured against libjpeg. The
    // faster sets are then compared with it byte for byte, so the tolerance is not spent twice.
    rasterin::SetJpegKernelCap(rasterin::kJpegKernelsPlain);
    const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), file, format, 0);
    ASSERT_TRUE(decoded.result.ok) << decoded.result.error << " bail " << decoded.bailCode;
    const testsupport::Comparison cmp = ComparePage(decoded.pages.at(0), reference, false);
    EXPECT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_LE(cmp.maxDifference, c.maxDifference);
    EXPECT_LE(cmp.meanDifference, c.maxDifference == 1 ? 0.1 : 1.0);
    // The -1 comes last, so the setting it stands for is the one in force for the restore check
    // and for tests that run afterwards.
    for (const int32_t kernels : {int32_t{rasterin::kJpegKernelsSse2}, int32_t{-1}}) {
      rasterin::SetJpegKernelCap(kernels);
      const testsupport::FilterDecode fast = DecodeWithFilter(refhost::LinkedFilterApi(), file, format, 0);
      ASSERT_FALSE(fast.pages.empty());
      EXPECT_EQ(fast.pages[0].samples, decoded.pages[0].samples) << "kernels " << kernels;
    }
    CheckEveryRestore(file, format);
  }
  refhost::ClearGlobalOption(kOptionExtensions);
}

TEST(RowDeliveryJfif, TruncatedFilesDecodeToTheirSize) {
  const testsupport::Picture picture = testsupport::SyntheticPicture(40, 30, 3, 4);
  testsupport::EncodeOptions options;
  options.restartMcus = 2;
  const std::vector<uint8_t> jpeg = testsupport::LibjpegEncode(picture, options);
  size_t scan = 0;
  for (const size_t m : testsupport::MarkerOffsets(jpeg)) {
    if (jpeg[m + 1] == 0xDA) scan = m;
  }
  ASSERT_NE(scan, 0u);
  // Every cut inside the entropy-coded data, and one with only the EOI gone.
  for (size_t cut = scan + 14; cut < jpeg.size(); cut += cut + 40 < jpeg.size() ? 37 : 1) {
    SCOPED_TRACE(cut);
    const testsupport::FilterDecode decoded =
        DecodeWithFilter(refhost::LinkedFilterApi(), testsupport::Truncated(jpeg, cut), kFormatJfif, 0);
    ASSERT_TRUE(decoded.result.ok) << decoded.result.error;
    EXPECT_EQ(decoded.result.rows, 30u);
    EXPECT_EQ(decoded.memory.liveBlocks, 0u);
  }
}

}  // namespace

namespace {

// Every host allocation of a whole decode fails in turn: the file ends in
// a status or a bail-out, never a crash, and close frees every block.
TEST(RowDeliveryMemory, EachAllocationFailingInTurnLeavesNothing) {
  OldStyle interleaved;
  interleaved.rowsPerStrip = 8;
  interleaved.subsampling = {2, 1};
  interleaved.height = 24;
  const std::vector<std::pair<std::vector<uint8_t>, uint16_t>> files = {
      {GreyStripsTiff(24, 40, {16, 16, 8}, 16), kTiff},
      {MakeOldStyle(interleaved).tiff, kTiff},
      {MakeOldStyle({6, {2, 2}, 20, 20, 0, 0, true}).tiff, kTiff},
      {testsupport::LibjpegEncode(testsupport::SyntheticPicture(20, 20, 3, 1), testsupport::EncodeOptions{}), kFormatJfif},
  };
  for (size_t f = 0; f < files.size(); ++f) {
    // Once n is larger than the number of allocations a file needs, nothing is refused and the
    // decode runs to its end. That pass has to leave the memory clean too.
    for (uint64_t n = 1; n < 80; ++n) {
      SCOPED_TRACE("file " + std::to_string(f) + " allocation " + std::to_string(n));
      refhost::MemoryReset();
      // Armed after the reset and before the Reader is built, so that the allocations made by
      // opening the file and starting the section are counted as well.
      refhost::MemoryFailAt(n);
      {
        Reader r(files[f].first, files[f].second);
        // The result is ignored because a bail-out is an accepted outcome here. The limit on the
        // number of reads ends the loop if a refused allocation leaves a section that never
        // reports its end.
        if (r.ready()) (void)r.ReadToEnd(1000);
      }
      const refhost::MemoryReport report = refhost::MemoryCheck();
      EXPECT_TRUE(report.Clean()) << report.Describe();
    }
  }
  // Leaves the memory service in its starting state, as the last count may not have been reached
  // and should not refuse an allocation in a later test.
  refhost::MemoryReset();
}

}  // namespace

namespace {

TEST(RowDeliveryJfif, MacBinaryWrappedFileGivesTheSameRows) {
  const std::vector<uint8_t> jpeg =
      testsupport::LibjpegEncode(testsupport::SyntheticPicture(30, 20, 3, 6), testsupport::EncodeOptions{});
  const std::vector<std::vector<uint8_t>> plain = StraightRows(jpeg, kFormatJfif);
  const std::vector<uint8_t> wrapped = testsupport::WrapMacBinary(jpeg);
  EXPECT_EQ(StraightRows(wrapped, kFormatJfif), plain);
  // Here the JPEG data starts behind the MacBinary header and not at file offset 0, so positions
  // in the saved areas have to lead back to the right bytes all the same.
  CheckEveryRestore(wrapped, kFormatJfif);
}

}  // namespace

namespace {

// The rows the JPEG data gives must be the rows the bitmap header announces
// from the TIFF tags; a SamplesPerPixel that promises more is refused
// (found by fuzzing: the host read past the row).
TEST(RowDeliveryTiff, HeaderThatPromisesWiderRowsIsRefused) {
  std::vector<uint8_t> newStyle = LibtiffCase({"ycc420", 37, 45, 3, 6, 2, 2, 16});
  // Seven samples for 37 pixels would announce rows of 259 bytes where the three decoded
  // components fill 111. The old-style file promises 116 bytes against 87 in the same way. Both
  // must be refused before the first row is delivered.
  PatchEntry(newStyle, testsupport::kTagSamplesPerPixel, 7);
  OldStyleFiles oldStyle = MakeOldStyle({});
  PatchEntry(oldStyle.tiff, testsupport::kTagSamplesPerPixel, 4);
  for (const std::vector<uint8_t>* file : {&newStyle, &oldStyle.tiff}) {
    const testsupport::FilterDecode decoded = DecodeWithFilter(refhost::LinkedFilterApi(), *file, kTiff, 0);
    EXPECT_EQ(decoded.bailCode, 9u);
    EXPECT_EQ(decoded.result.rows, 0u);
    EXPECT_EQ(decoded.memory.liveBlocks, 0u);
  }
}

}  // namespace

namespace {

// Damaged SaveAreas: every JPEG field of a position saved inside a batch,
// changed to a few bad values. The seek either restores or bails out with
// 9; reading on stays inside the image and close frees everything.
TEST(RowDeliveryRestore, DamagedSaveAreasEndCleanly) {
  const std::vector<std::pair<std::vector<uint8_t>, uint16_t>> files = {
      {testsupport::LibjpegEncode(testsupport::SyntheticPicture(40, 30, 3, 8), testsupport::EncodeOptions{}),
       kFormatJfif},
      {LibtiffCase({"ycc420", 37, 45, 3, 6, 2, 2, 16}), kTiff},
  };
  struct Field {
    size_t offset;
    size_t width;
  };
  const Field fields[] = {{28, 4}, {32, 4}, {36, 4}, {40, 2}, {42, 2}, {44, 2}, {48, 4}, {52, 2}, {54, 2},
                          {56, 4}, {60, 2}, {64, 4}, {68, 2}, {80, 2}, {82, 2}, {12, 4}};
  const uint32_t values[] = {0, 1, 2, 7, 0x7FFF, 0xFFFF, 0xFFFFFFFF, 4100};
  for (const auto& [bytes, format] : files) {
    refhost::MemoryReset();
    {
      Reader r(bytes, format);
      ASSERT_TRUE(r.ready());
      r.host.stopEvery = 11;  // inside the second batch
      ASSERT_FALSE(r.session().Read().bailedOut);
      const std::vector<uint8_t> good = r.session().Save();
      for (const Field& f : fields) {
        for (const uint32_t v : values) {
          SCOPED_TRACE("offset " + std::to_string(f.offset) + " value " + std::to_string(v));
          std::vector<uint8_t> area = good;
          // Writes the value little-endian and cuts it to the field's width, so 0xFFFFFFFF becomes
          // 0xFFFF in a 2-byte field. The copy is made afresh from the good area for each value,
          // so one field at a time is wrong.
          for (size_t b = 0; b < f.width; ++b) area[f.offset + b] = static_cast<uint8_t>(v >> (8 * b));
          r.host.rows.clear();
          r.host.ends = 0;
          r.host.stopEvery = 0;
          r.session().Restore(area);
          const refhost::CallResult seek = r.session().Seek();
          if (seek.bailedOut) {
            // After a refusal the same session goes on with the next damaged area. A bail-out in
            // Seek must therefore leave the filter in a state from which another restore can
            // start.
            EXPECT_EQ(seek.bailCode, 9u);
            continue;
          }
          (void)r.ReadToEnd(200);
          // 45 is the height of the taller of the two images, so this one bound holds for both
          // files. A damaged row number may shorten the output but must not make it run past the
          // image.
          EXPECT_LE(r.host.rows.size(), 45u);
        }
      }
      // A good position still restores after all that.
      r.host.rows.clear();
      r.host.ends = 0;
      r.session().Restore(good);
      ASSERT_FALSE(r.session().Seek().bailedOut);
      ASSERT_TRUE(r.ReadToEnd());
      EXPECT_FALSE(r.host.rows.empty());
    }
    EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
  }
}

}  // namespace
