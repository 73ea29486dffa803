// VwGetData / VwSetData / VwStreamSeek: a restored position continues with
// the same rows and sections as the first time, in the same section and in
// another one, between sections, in decoder-stream images and in looping
// files; a SaveArea that makes no sense ends in HostCbBailOut 9 with every
// block given back.
#include <gtest/gtest.h>
#include <zlib.h>

#include "interface/interface_fixture.h"
#include "rasterin/options.h"

namespace ifacetest {
namespace {

class PositionTest : public FilterTest {};

using Rows = std::vector<std::vector<uint8_t>>;

Rows Tail(const Rows& rows, size_t from) { return Rows(rows.begin() + static_cast<long>(from), rows.end()); }

// Two pages: RGBA with unassociated alpha (its rows go out packed to RGB with
// a mask row) and a shorter grey page.
std::vector<uint8_t> AlphaThenGrey() {
  tt::TiffBuilder b;
  AddPage(b, 5, 6, 8, 4, 2, 3).Short(tt::kTagExtraSamples, {2});
  AddPage(b, 4, 3, 8, 1, 1, 40);
  return b.Build();
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), raw.size()), Z_OK);
  out.resize(size);
  return out;
}

// Deflate-compressed grey image, two rows per strip.
std::vector<uint8_t> DeflateGrey(uint32_t width, uint32_t height) {
  const std::vector<uint8_t> pixels = Pixels(width, height, 1, 5);
  std::vector<std::vector<uint8_t>> strips;
  for (uint32_t y = 0; y < height; y += 2) {
    const uint32_t rows = std::min(2u, height - y);
    strips.push_back(Deflate(std::vector<uint8_t>(pixels.begin() + y * width, pixels.begin() + (y + rows) * width)));
  }
  tt::TiffBuilder b;
  b.AddIfd()
      .BasicImage(width, height, 8, 1, 1)
      .Short(tt::kTagCompression, {8})
      .Long(tt::kTagRowsPerStrip, {2})
      .Strips(strips);
  return b.Build();
}

// A saved position as this host keeps it (the session remembers the row
// layout of the section each record was saved in).
struct Saved {
  std::vector<uint8_t> area;
};
Saved Save(OpenFile& f) { return {f.session.Save()}; }
refhost::CallResult Restore(OpenFile& f, const Saved& s) {
  f.session.Restore(s.area);
  return f.session.Seek();
}

// Reads the whole document from where the session stands; false on a failure.
bool ReadRest(OpenFile& f) {
  for (int sections = 0; sections < 100; ++sections) {
    if (!f.ReadSection()) return false;
    if (f.session.relay().sawEndOfDocument) return true;
    const refhost::CallResult r = f.session.Section();
    if (r.bailedOut || r.status != 0) return false;
    if (f.session.relay().sawEndOfDocument) return true;
  }
  return false;
}

TEST_F(PositionTest, RestoreInsideASectionRepeatsTheRows) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t saveAt;
  };
  const Case cases[] = {
      {"alpha page, restored from the next section", AlphaThenGrey(), 2},
      {"deflate strips, restored backwards inside the image", DeflateGrey(7, 9), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile f(api_, c.bytes);
    ASSERT_EQ(f.Open().status, 0);
    ASSERT_EQ(f.session.Section().status, 0);
    f.host.StopEvery(c.saveAt);
    ASSERT_EQ(f.session.Read().status, 0);
    ASSERT_EQ(f.host.rows.size(), c.saveAt);
    const Saved saved = Save(f);
    f.host.StopEvery(0);
    ASSERT_TRUE(ReadRest(f));
    const Rows straight = f.host.rows;

    f.host.rows.clear();
    const refhost::CallResult seek = Restore(f, saved);
    ASSERT_FALSE(seek.bailedOut) << seek.bailCode;
    ASSERT_EQ(seek.status, 0);
    EXPECT_EQ(f.session.Save(), saved.area) << "the seek keeps the restored record";
    ASSERT_TRUE(ReadRest(f));
    EXPECT_EQ(f.host.rows, Tail(straight, c.saveAt));
  }
}

TEST_F(PositionTest, RestoreBetweenSectionsStartsTheNextSectionAgain) {
  OpenFile f(api_, AlphaThenGrey());
  ASSERT_EQ(f.Open().status, 0);
  const std::vector<uint8_t> atOpen = f.session.Save();
  ASSERT_EQ(f.session.Section().status, 0);
  ASSERT_TRUE(f.ReadSection());
  ASSERT_TRUE(f.session.relay().sawEndOfSection);
  const std::vector<uint8_t> between = f.session.Save();
  ASSERT_TRUE(ReadRest(f));
  const Rows straight = f.host.rows;
  const BitmapHeader second = f.host.HeaderAt(1);
  ASSERT_EQ(straight.size(), 9u);

  // The saved record still holds the first page's row count (6), more rows
  // than the second page has: that is the between-sections state, not nonsense.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.host.rows.clear();
    f.session.Restore(between);
    const refhost::CallResult seek = f.session.Seek();
    ASSERT_FALSE(seek.bailedOut) << seek.bailCode;
    ASSERT_EQ(f.session.Section().status, 0);
    const BitmapHeader again = f.host.HeaderAt(f.host.Of(kCbBitmapHeader).size() - 1);
    EXPECT_EQ(std::memcmp(&again, &second, sizeof again), 0);
    ASSERT_TRUE(ReadRest(f));
    EXPECT_EQ(f.host.rows, Tail(straight, 6));
    EXPECT_EQ(f.host.Breaks().back(), kBreakEndOfLastSection);
  }

  // A record from before the first section starts the document again.
  f.host.rows.clear();
  f.session.Restore(atOpen);
  ASSERT_FALSE(f.session.Seek().bailedOut);
  ASSERT_EQ(f.session.Section().status, 0);
  ASSERT_TRUE(ReadRest(f));
  EXPECT_EQ(f.host.rows, straight);
}

TEST_F(PositionTest, RestoreInALoopingFileKeepsTheDocumentFinite) {
  tt::TiffBuilder b;
  AddPage(b, 3, 4, 8, 1, 1, 1);
  AddPage(b, 3, 4, 8, 1, 1, 90).SetNext(tt::V::IfdAt(0));
  OpenFile f(api_, b.Build());
  ASSERT_EQ(f.Open().status, 0);
  ASSERT_EQ(f.session.Section().status, 0);
  ASSERT_TRUE(f.ReadSection());
  ASSERT_EQ(f.session.Section().status, 0);
  f.host.StopEvery(1);
  ASSERT_EQ(f.session.Read().status, 0);
  const Saved saved = Save(f);
  f.host.StopEvery(0);
  ASSERT_TRUE(ReadRest(f));
  const Rows straight = f.host.rows;
  ASSERT_EQ(straight.size(), 8u);
  f.host.rows.clear();
  ASSERT_FALSE(Restore(f, saved).bailedOut);
  ASSERT_TRUE(ReadRest(f));
  EXPECT_EQ(f.host.rows, Tail(straight, 5));
  EXPECT_EQ(f.host.Breaks().back(), kBreakEndOfLastSection);
}

TEST_F(PositionTest, NonsenseSaveAreaBailsOutAndCloseFreesEverything) {
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    bool fromOtherSection;  // restored after reading on into page 2
  };
  // (A reload recomputes maskMode, so a bad one only matters in place.)
  const Case cases[] = {
      {"currentRow past the image", 12, 7, false},
      {"currentRow past the image, reloaded", 12, 7, true},
      {"maskMode not a mask mode", 24, 7, false},
      {"sectionIfd 0", 4, 0, true},
      {"sectionIfd past the end", 4, 0xFFFFFF00u, true},
      {"sectionIfd inside the header", 4, 3, true},
  };
  tt::TiffBuilder b;
  AddPage(b, 4, 6, 8, 1, 1);
  AddPage(b, 4, 3, 8, 4, 2).Short(tt::kTagExtraSamples, {2});
  const std::vector<uint8_t> bytes = b.Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile f(api_, bytes);
    ASSERT_EQ(f.Open().status, 0);
    ASSERT_EQ(f.session.Section().status, 0);
    f.host.StopEvery(2);
    ASSERT_EQ(f.session.Read().status, 0);
    std::vector<uint8_t> area = f.session.Save();
    std::memcpy(area.data() + c.at, &c.value, 4);
    f.host.StopEvery(0);
    if (c.fromOtherSection) { ASSERT_TRUE(ReadRest(f)); }
    f.session.Restore(area);
    const refhost::CallResult seek = f.session.Seek();
    EXPECT_TRUE(seek.bailedOut);
    EXPECT_EQ(seek.bailCode, 9u);
  }
  // A mask mode the restored image cannot deliver: the first (grey) page has
  // no alpha sample.
  OpenFile f(api_, bytes);
  ASSERT_EQ(f.Open().status, 0);
  ASSERT_EQ(f.session.Section().status, 0);
  std::vector<uint8_t> area = f.session.Save();
  const uint32_t colourMask = 1;
  std::memcpy(area.data() + 24, &colourMask, 4);
  f.session.Restore(area);
  const refhost::CallResult seek = f.session.Seek();
  EXPECT_TRUE(seek.bailedOut);
  EXPECT_EQ(seek.bailCode, 9u);
}

TEST_F(PositionTest, RestoreRedecidesPassThrough) {
  // Page 1 is decoded, page 2 (G4) handed over compressed. A position in
  // page 1 restored after page 2 must deliver page 1's rows again.
  tt::TiffBuilder b;
  AddPage(b, 4, 5, 8, 1, 1, 2);
  b.AddIfd().BasicImage(16, 4, 1, 1, 0).Short(tt::kTagCompression, {4}).Strips({{1, 2, 3}});
  const uint64_t options = refhost::CreateOptionSet();
  refhost::SetOption(options, kOptionPassThrough, 1);
  OpenFile f(api_, b.Build());
  ASSERT_EQ(f.Open(1501, options).status, 0);
  ASSERT_EQ(f.session.Section().status, 0);
  f.host.StopEvery(2);
  ASSERT_EQ(f.session.Read().status, 0);
  const std::vector<uint8_t> area = f.session.Save();
  f.host.StopEvery(0);
  ASSERT_TRUE(ReadRest(f));
  ASSERT_EQ(f.host.pages().size(), 2u);
  ASSERT_TRUE(f.host.pages()[1].passThrough.has_value());
  const Rows straight = f.host.rows;
  ASSERT_EQ(straight.size(), 5u);

  f.host.rows.clear();
  f.session.Restore(area);
  ASSERT_FALSE(f.session.Seek().bailedOut);
  ASSERT_TRUE(f.ReadSection());
  EXPECT_EQ(f.host.rows, Tail(straight, 2));
}

TEST_F(PositionTest, ScrambledSaveAreasEndCleanly) {
  // Restores of records with random fields at the offsets the TIFF path
  // reads, followed by whatever the host would do next: no crash, no hang,
  // every block and stream given back.
  tt::TiffBuilder b;
  AddPage(b, 5, 6, 8, 4, 2, 3).Short(tt::kTagExtraSamples, {2});
  AddPage(b, 4, 3, 8, 1, 1, 40);
  const std::vector<uint8_t> alpha = b.Build();
  const std::vector<uint8_t> deflate = DeflateGrey(6, 7);
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    OpenFile f(api_, round % 2 ? alpha : deflate, 1 + round % 3);
    ASSERT_EQ(f.Open().status, 0);
    ASSERT_EQ(f.session.Section().status, 0);
    (void)f.session.Read();
    std::vector<uint8_t> area = f.session.Save();
    const std::vector<uint8_t> valid = area;
    for (size_t at : {size_t{4}, size_t{8}, size_t{12}, size_t{24}}) {
      if (next() % 3 != 0) continue;
      const uint32_t choices[5] = {0, 1, 0x20, next() % 64, next()};
      const uint32_t value = choices[next() % 5];
      std::memcpy(area.data() + at, &value, 4);
    }
    if (next() % 2) ReadRest(f);
    f.session.Restore(area);
    if (f.session.Seek().bailedOut) continue;
    for (int calls = 0; calls < 40; ++calls) {
      const refhost::CallResult r = f.session.relay().sawEndOfSection || f.session.relay().sawEndOfDocument
                                        ? f.session.Section()
                                        : f.session.Read();
      if (r.bailedOut || f.session.relay().sawEndOfDocument) break;
    }
  }
}

TEST_F(PositionTest, MaskRowIsRebuiltAfterAFailedRequest) {
  // Page 1 (width 5) gets a mask row; page 2 is wider and its mask request
  // fails (bail-out 13). Restoring page 1 afterwards delivers its mask rows.
  tt::TiffBuilder b;
  AddPage(b, 5, 4, 8, 2, 1, 7).Short(tt::kTagExtraSamples, {1});
  AddPage(b, 777, 2, 8, 2, 1).Short(tt::kTagExtraSamples, {1});
  OpenFile f(api_, b.Build());
  ASSERT_EQ(f.Open().status, 0);
  ASSERT_EQ(f.session.Section().status, 0);
  f.host.StopEvery(1);
  ASSERT_EQ(f.session.Read().status, 0);
  const Saved saved = Save(f);
  f.host.StopEvery(0);
  ASSERT_TRUE(f.ReadSection());
  const Rows straight = f.host.rows;
  refhost::MemoryFailSize(777);
  const refhost::CallResult second = f.session.Section();
  EXPECT_TRUE(second.bailedOut);
  EXPECT_EQ(second.bailCode, 13u);
  refhost::MemoryFailSize(0);

  f.host.rows.clear();
  const refhost::CallResult seek = Restore(f, saved);
  ASSERT_FALSE(seek.bailedOut) << seek.bailCode;
  ASSERT_TRUE(f.ReadSection());
  EXPECT_EQ(f.host.rows, Tail(straight, 1));
  EXPECT_EQ(f.host.Of(kCbScanlineWithMask).size(), 4u + 3u);
}

}  // namespace
}  // namespace ifacetest
