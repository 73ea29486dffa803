// VwStreamSection on TIFF files: the callback order, the bitmap header
// (kind, depth, resolution, orientation, mask promise), refused layouts,
// palettes, pass-through, unreadable directories and directory loops.
#include <gtest/gtest.h>

#include <functional>

#include "interface/interface_fixture.h"
#include "rasterin/options.h"

namespace ifacetest {
namespace {

// Builds small TIFF files in memory, runs them through the filter and compares what the host
// recorded with what the layout should give. A test fills a builder, opens the bytes and checks
// that Open returned 0, then either calls Section (with ReadSection where rows matter) or lets
// RunAll walk the whole document. The callbacks pile up in the host's event list, which the checks
// read by index or by id. Headers, palettes and directory chains are table-driven, so a new layout
// there is a new row in a table. The long chain at the end is written byte by byte and only
// counted.
class SectionTest : public FilterTest {};

// ---- Callback order --------------------------------------------------------

TEST_F(SectionTest, CallbackOrderOfAPaletteSection) {
  tt::TiffBuilder b;
  // The colour map is planar: 16 reds, then 16 greens, then 16 blues. Adding c makes the three
  // planes differ, and the largest value, 15 * 16 + 2 = 242, still fits in a byte.
  std::vector<tt::V> map;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 16; ++i) map.push_back(i * 16 + c);
  AddPage(b, 4, 2, 4, 1, 3).Short(tt::kTagColorMap, map).Ascii(tt::kTagImageDescription, "four-bit");
  OpenFile f(api_, b.Build());
  ASSERT_EQ(f.Open().status, 0);
  const refhost::CallResult r = f.session.Section();
  ASSERT_FALSE(r.bailedOut);
  ASSERT_EQ(r.status, 0);

  const auto& ev = f.host.events;
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].id, kCbSectionFlags);
  EXPECT_EQ(ev[0].args, (std::vector<uint64_t>{0x8000}));
  // The three image-size properties 500..502 (codes 235..237), then kind and header.
  std::vector<uint64_t> propertyIds;
  // Positions in the event list. The loop overwrites kindAt, headerAt and lastPropertyAt, so they
  // end on the last match; a callback that never came leaves its index at 0 and fails the
  // comparisons below.
  size_t headerAt = 0, kindAt = 0, firstPaletteAt = 0, lastPropertyAt = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].id == kCbTaggedBegin && ev[i].args[0] == kTaggedPropertyBlock) {
      propertyIds.push_back(ev[i].args[1]);
      lastPropertyAt = i;
    }
    if (ev[i].id == kCbSectionKind) kindAt = i;
    if (ev[i].id == kCbBitmapHeader) headerAt = i;
    if (ev[i].id == kCbPaletteBegin) firstPaletteAt = i;
  }
  // Has to stop the test when it fails, because the next check copies three elements from the
  // front of propertyIds.
  ASSERT_GE(propertyIds.size(), 4u) << "image size properties and the description";
  EXPECT_EQ(std::vector<uint64_t>(propertyIds.begin(), propertyIds.begin() + 3), (std::vector<uint64_t>{500, 501, 502}));
  EXPECT_EQ(ev[kindAt].args, (std::vector<uint64_t>{4, 0, 0}));
  // Nothing may come between the kind and the header, not even a property.
  EXPECT_EQ(headerAt, kindAt + 1);
  size_t sizeBlocksBeforeKind = 0;
  // Sums booleans, one for each property block ahead of the kind. The total of 3 means that the
  // description, a property too, is sent after the header.
  for (size_t i = 0; i < kindAt; ++i)
    sizeBlocksBeforeKind += ev[i].id == kCbTaggedBegin && ev[i].args[0] == kTaggedPropertyBlock;
  EXPECT_EQ(sizeBlocksBeforeKind, 3u);
  EXPECT_GT(firstPaletteAt, lastPropertyAt) << "the palette comes after the directory's properties";
  EXPECT_EQ(ev.back().id, kCbPaletteEnd);
  // The image-size property records {code, value}: ImageWidth, ImageLength
  // and B x colour samples.
  std::vector<uint32_t> records;
  for (const auto& e : ev) {
    // The length test keeps the memcpy of two 32-bit words inside the data, and it picks out the
    // blocks made of one code and value pair.
    if (e.id != kCbTaggedBegin || e.args[0] != kTaggedPropertyBlock || e.data.size() != 8) continue;
    uint32_t rec[2];
    std::memcpy(rec, e.data.data(), 8);
    records.push_back(rec[0]);
    records.push_back(rec[1]);
  }
  // Width 4 under code 235, length 2 under 236, and 4 bits times one sample under 237. A further
  // 8-byte block would lengthen the list and fail here.
  EXPECT_EQ(records, (std::vector<uint32_t>{235, 4, 236, 2, 237, 4}));
}

// ---- Bitmap header -----------------------------------------------------------

struct HeaderCase {
  const char* name;
  // Adds the page to an empty builder. The case holds a function rather than bytes so that the
  // table stays readable and the file is built inside the test loop.
  std::function<void(tt::TiffBuilder&)> build;
  // The cases are brace-initialised by position, so the order of the fields from here on must
  // match the rows of HeaderCases.
  uint32_t kind, bitsPerPixel, maskDescriptor, maskMode;
  // These defaults let a case stop after maskMode when it expects no resolution, orientation flags
  // or inverted CCITT data.
  uint32_t xRes = 0, yRes = 0, orientationFlags = 0;
  uint16_t invertedCcitt = 0;
};

// Pages here are two rows high, which the row count in BitmapHeaderAndTheMaskPromise relies on. A
// case of another height would need that check changed.
std::vector<HeaderCase> HeaderCases() {
  using B = tt::TiffBuilder;
  std::vector<HeaderCase> c;
  c.push_back({"rgb8", [](B& b) { AddPage(b, 3, 2, 8, 3, 2); }, 0x10, 24, 0, 0});
  // The pair after the bit count is the mask descriptor and the mask mode. Alpha is left out of
  // the bit count: four 8-bit samples still announce 24 bits.
  c.push_back({"rgba8 unassociated", [](B& b) { AddPage(b, 3, 2, 8, 4, 2).Short(tt::kTagExtraSamples, {2}); },
               0x10, 24, 0x1001, 1});
  c.push_back({"rgb with a fourth sample and no ExtraSamples", [](B& b) { AddPage(b, 3, 2, 8, 4, 2); }, 0x10, 24,
               0, 0});
  // One bit per sample is still announced as 24 bits per pixel, so the header describes the rows
  // delivered and not the depth stored.
  c.push_back({"bilevel rgb", [](B& b) { AddPage(b, 9, 2, 1, 3, 2); }, 0x10, 24, 0, 0});
  c.push_back({"grey with associated alpha",
               [](B& b) { AddPage(b, 3, 2, 8, 2, 1).Short(tt::kTagExtraSamples, {1}); }, 2, 8, 0x1020, 0x20});
  c.push_back({"grey with an unspecified extra sample",
               [](B& b) { AddPage(b, 3, 2, 8, 2, 1).Short(tt::kTagExtraSamples, {0}); }, 2, 8, 0, 0});
  // Compare with the next case: the same one-bit page differs only in its photometric value, and
  // the kind changes from 4 to 0x44.
  c.push_back({"bilevel WhiteIsZero", [](B& b) { AddPage(b, 9, 2, 1, 1, 0); }, 0x44, 1, 0, 0});
  c.push_back({"bilevel BlackIsZero", [](B& b) { AddPage(b, 9, 2, 1, 1, 1); }, 4, 1, 0, 0});
  // With G4 compression BlackIsZero gets the kind that uncompressed WhiteIsZero has, and
  // invertedCcitt is set as well.
  c.push_back({"bilevel BlackIsZero G4",
               [](B& b) { AddPage(b, 9, 2, 1, 1, 1).Short(tt::kTagCompression, {4}); }, 0x44, 1, 0, 0, 0, 0, 0, 1});
  // 16-bit samples are announced as 8 bits per pixel, and as 24 for the rgb16 case below.
  c.push_back({"grey16", [](B& b) { AddPage(b, 3, 2, 16, 1, 1); }, 2, 8, 0, 0});
  c.push_back({"grey16 with alpha", [](B& b) { AddPage(b, 3, 2, 16, 2, 1).Short(tt::kTagExtraSamples, {2}); }, 2, 8,
               0x1020, 0x20});
  c.push_back({"rgb16", [](B& b) { AddPage(b, 3, 2, 16, 3, 2); }, 0x10, 24, 0, 0});
  c.push_back({"cmyk8", [](B& b) { AddPage(b, 3, 2, 8, 4, 5); }, 0x10, 24, 0, 0});
  // Directory decoding picks no alpha sample when SamplesPerPixel is not
  // above the photometric value (5 here): no mask is promised, none is sent.
  c.push_back({"cmyk8 with an extra sample", [](B& b) { AddPage(b, 3, 2, 8, 5, 5).Short(tt::kTagExtraSamples, {2}); },
               0x10, 24, 0, 0});
  c.push_back({"grey with three samples and no ExtraSamples", [](B& b) { AddPage(b, 3, 2, 8, 3, 1); }, 2, 8, 0, 0});
  // 768 values make a full map for 8-bit indices, 256 for each colour, so the expected absence of
  // a mask is not due to a short map.
  c.push_back({"palette8 with an alpha sample: no mask promised",
               [](B& b) {
                 std::vector<tt::V> map(768, 0);
                 AddPage(b, 3, 2, 8, 2, 3).Short(tt::kTagExtraSamples, {2}).Short(tt::kTagColorMap, map);
               },
               8, 8, 0, 0});
  // Unit 3 is the centimetre and the header wants dots per inch: 300 * 2.54 = 762.
  c.push_back({"resolution in centimetres",
               [](B& b) {
                 AddPage(b, 3, 2, 8, 1, 1)
                     .Rational(tt::kTagXResolution, {{300, 1}})
                     .Rational(tt::kTagYResolution, {{300, 1}})
                     .Short(tt::kTagResolutionUnit, {3});
               },
               2, 8, 0, 0, 762, 762});
  // Unit 1 means that the values have no absolute unit, so 300 must not be passed on as a dpi
  // figure and both fields stay 0.
  c.push_back({"resolution without unit",
               [](B& b) {
                 AddPage(b, 3, 2, 8, 1, 1)
                     .Rational(tt::kTagXResolution, {{300, 1}})
                     .Rational(tt::kTagYResolution, {{300, 1}})
                     .Short(tt::kTagResolutionUnit, {1});
               },
               2, 8, 0, 0, 0, 0});
  // The two axes are judged separately: 1 becomes 0 while 72 is kept. No unit tag is written, and
  // the TIFF default is the inch.
  c.push_back({"resolution of 1 dpi reads as none",
               [](B& b) {
                 AddPage(b, 3, 2, 8, 1, 1)
                     .Rational(tt::kTagXResolution, {{1, 1}})
                     .Rational(tt::kTagYResolution, {{72, 1}});
               },
               2, 8, 0, 0, 0, 72});
  c.push_back({"orientation 6", [](B& b) { AddPage(b, 3, 2, 8, 1, 1).Short(tt::kTagOrientation, {6}); }, 2, 8, 0,
               0, 0, 0, 0x40});
  // Orientation 4 shows up in the kind, 3 in place of 2, and leaves the orientation flags at 0.
  c.push_back({"orientation 4", [](B& b) { AddPage(b, 3, 2, 8, 1, 1).Short(tt::kTagOrientation, {4}); }, 3, 8, 0,
               0});
  c.push_back({"orientation 7", [](B& b) { AddPage(b, 3, 2, 8, 1, 1).Short(tt::kTagOrientation, {7}); }, 2, 8, 0,
               0, 0, 0, 0x440});
  return c;
}

TEST_F(SectionTest, BitmapHeaderAndTheMaskPromise) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    tt::TiffBuilder b;
    c.build(b);
    OpenFile f(api_, b.Build());
    ASSERT_EQ(f.Open().status, 0);
    const refhost::CallResult r = f.session.Section();
    // A bail-out ends the test before HeaderAt, since a refused section may have recorded no
    // header to look up.
    ASSERT_FALSE(r.bailedOut) << "bail-out " << r.bailCode;
    const BitmapHeader h = f.host.HeaderAt(0);
    EXPECT_EQ(h.size, 72u);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(h.maskDescriptor, c.maskDescriptor);
    EXPECT_EQ(h.xResolution, c.xRes);
    EXPECT_EQ(h.yResolution, c.yRes);
    EXPECT_EQ(h.orientationFlags, c.orientationFlags);
    EXPECT_EQ(h.invertedCcitt, c.invertedCcitt);
    EXPECT_EQ(h.widthAgain, h.width);
    EXPECT_EQ(h.one, 1u);
    EXPECT_EQ(h.rowsPerBand, 1u);
    // The mask mode is not part of the header, so it is read from the session's saved state, as 32
    // bits at offset 24. A change to the layout of that state must be followed here.
    const std::vector<uint8_t> area = f.session.Save();
    uint32_t maskMode;
    std::memcpy(&maskMode, area.data() + 24, 4);
    EXPECT_EQ(maskMode, c.maskMode);
    if (c.invertedCcitt != 0) continue;  // no real CCITT data to read
    // The rows keep the header's promise: a mask row with every row exactly
    // when a mask was announced.
    ASSERT_TRUE(f.ReadSection());
    const size_t rows = f.host.Of(kCbScanline).size() + f.host.Of(kCbScanlineWithMask).size();
    // Both kinds of row callback are added up, so the next check also proves that a page does not
    // mix rows with and without a mask.
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(f.host.Of(kCbScanlineWithMask).size(), c.maskDescriptor != 0 ? 2u : 0u);
  }
}

// The mask row must grow between pages of one document, from 3 bytes to 9. A buffer sized once for
// the first page would be too short for the second.
TEST_F(SectionTest, WiderAlphaPageGrowsTheMaskRow) {
  tt::TiffBuilder b;
  AddPage(b, 3, 2, 8, 2, 1, 1).Short(tt::kTagExtraSamples, {2});
  AddPage(b, 9, 2, 8, 4, 2, 5).Short(tt::kTagExtraSamples, {2});
  OpenFile f(api_, b.Build());
  const refhost::DocumentResult doc = f.RunAll();
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(f.host.pages().size(), 2u);
  for (size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    const auto& page = f.host.pages()[p];
    const uint32_t width = p == 0 ? 3 : 9, samples = p == 0 ? 2 : 4;
    const std::vector<uint8_t> pixels = Pixels(width, 2, samples, p == 0 ? 1 : 5);
    std::vector<uint8_t> alpha;
    // Alpha is the last sample of a pixel. With two samples that is index 1, 3, 5 and so on, with
    // four it is 3, 7, 11. The seeds 1 and 5 repeat those given to AddPage, so Pixels yields the
    // same bytes.
    for (size_t i = samples - 1; i < pixels.size(); i += samples) alpha.push_back(pixels[i]);
    EXPECT_TRUE(page.hasAlpha);
    EXPECT_EQ(page.alpha, alpha);
  }
}

TEST_F(SectionTest, HostOptionsShapeTheSections) {
  tt::TiffBuilder b;
  AddPage(b, 3, 2, 8, 1, 1);
  // Compression 5 is LZW. The first page is uncompressed, so the refusal further down can be
  // pinned to the second page alone.
  AddPage(b, 2, 4, 8, 1, 1).Short(tt::kTagCompression, {5});
  const std::vector<uint8_t> bytes = b.Build();
  {
    SCOPED_TRACE("338781: sections without rows");
    // This option travels in a set handed to RunAll and applies to that run, whereas the LZW
    // refusal below is a global option.
    const uint64_t options = refhost::CreateOptionSet();
    refhost::SetOption(options, kOptionNoImageData, 1);
    OpenFile f(api_, bytes);
    const refhost::DocumentResult doc = f.RunAll(1501, options);
    ASSERT_TRUE(doc.ok) << doc.error;
    ASSERT_EQ(f.host.pages().size(), 2u);
    EXPECT_EQ(f.host.rows.size(), 0u);
    // Sections without rows must still be closed properly, with the last one marked as the last.
    EXPECT_EQ(f.host.Breaks(), (std::vector<uint64_t>{kBreakEndOfSection, kBreakEndOfLastSection}));
  }
  {
    SCOPED_TRACE("273246: LZW refused after the section flags");
    refhost::SetGlobalOption(kOptionRefuseLzw, 1);
    OpenFile f(api_, bytes);
    ASSERT_EQ(f.Open().status, 0);
    ASSERT_EQ(f.session.Section().status, 0);
    // The first page is read to its end before the next Section call, which then moves on to the
    // LZW page.
    ASSERT_TRUE(f.ReadSection());
    // Drops the first page's events, so that events[0] and the search for a header concern the
    // refused section alone.
    f.host.events.clear();
    // The refusal comes back as a status, unlike the unusable layouts in the next test, which bail
    // out.
    EXPECT_EQ(f.session.Section().status, 270);
    ASSERT_FALSE(f.host.events.empty());
    EXPECT_EQ(f.host.events[0].id, kCbSectionFlags);
    EXPECT_TRUE(f.host.Of(kCbBitmapHeader).empty());
  }
}

TEST_F(SectionTest, LayoutsWithoutAHeaderAreRefusedBeforeIt) {
  struct Case {
    const char* name;
    uint16_t bits, samples, photometric;
  };
  for (const Case c : {Case{"rgb with two samples", 8, 2, 2}, Case{"16-bit palette indices", 16, 1, 3}}) {
    SCOPED_TRACE(c.name);
    tt::TiffBuilder b;
    tt::TiffIfd& ifd = AddPage(b, 3, 2, c.bits, c.samples, c.photometric);
    // A complete map for 16-bit indices, 65536 values per colour, so that the index depth is the
    // reason for the refusal and not a missing or short map.
    if (c.photometric == 3) ifd.Short(tt::kTagColorMap, std::vector<tt::V>(3 * 65536, 0));
    OpenFile f(api_, b.Build());
    // Open accepts these files; the layout is judged in Section.
    ASSERT_EQ(f.Open().status, 0);
    const refhost::CallResult r = f.session.Section();
    EXPECT_TRUE(r.bailedOut);
    EXPECT_EQ(r.bailCode, 14u);
    EXPECT_TRUE(f.host.Of(kCbBitmapHeader).empty());
  }
}

// ---- Palette -----------------------------------------------------------------

struct PaletteCase {
  const char* name;
  uint16_t bits;
  std::vector<tt::V> map;      // empty: an inline two-value map
  std::vector<int32_t> expect;  // r, g, b per entry, as the host receives them
};

// Works out what the host should receive from a planar map: with k values per colour, entry j is
// map[j], map[k + j], map[2k + j]. For map24, k is 8 and entry 0 is 200, 208, 216, which as signed
// bytes is -56, -48, -40.
std::vector<int32_t> Triples(const std::vector<tt::V>& map, uint32_t entries, bool high) {
  const size_t k = map.size() / 3;
  std::vector<int32_t> out;
  for (uint32_t j = 0; j < entries; ++j) {
    for (int c = 0; c < 3; ++c) {
      // The guard on j keeps the index inside the map and turns entries beyond it black: entries 8
      // to 15 when 24 values serve a 4-bit image.
      const uint64_t v = j < k ? map[c * k + j].number : 0;
      // Wide maps give their high byte: 1300 is 0x0514 and yields 5. The signed cast matches the
      // form in which the host gets the components.
      out.push_back(static_cast<int8_t>(high ? v >> 8 : v & 0xFF));
    }
  }
  return out;
}

TEST_F(SectionTest, PaletteEntries) {
  std::vector<tt::V> map48, map24, wide, map768;
  for (int i = 0; i < 48; ++i) map48.push_back(i * 5);
  for (int i = 0; i < 24; ++i) map24.push_back(200 + i);
  // Reaches 47 * 1300 = 61100, beyond a byte but within 16 bits, which is what calls for the high
  // bytes.
  for (int i = 0; i < 48; ++i) wide.push_back(i * 1300);
  // The remainder keeps values below 256, so the low bytes are expected. With 256 values per
  // colour, entry 1 is 1, 257 % 251 = 6 and 513 % 251 = 11.
  for (int i = 0; i < 768; ++i) map768.push_back(i % 251);
  const std::vector<PaletteCase> cases = {
      {"4-bit, 48 values", 4, map48, Triples(map48, 16, false)},
      {"4-bit, 24 values: 8 entries then black", 4, map24, Triples(map24, 16, false)},
      {"16-bit values: high bytes", 4, wide, Triples(wide, 16, true)},
      {"1-bit image with an 8-bit map: two entries", 1, map768, Triples(map768, 2, false)},
      {"inline map of two values: black entries", 1, {}, std::vector<int32_t>(6, 0)},
  };
  for (const PaletteCase& c : cases) {
    SCOPED_TRACE(c.name);
    tt::TiffBuilder b;
    tt::TiffIfd& ifd = AddPage(b, 8, 1, c.bits, 1, 3);
    if (c.map.empty()) {
      // Two 16-bit values fill the four-byte value field of the directory entry, so the map is
      // stored there and not at an offset. Two values cannot give one per colour, hence the black
      // entries.
      ifd.Short(tt::kTagColorMap, {7, 9});
    } else {
      ifd.Short(tt::kTagColorMap, c.map);
    }
    OpenFile f(api_, b.Build());
    ASSERT_EQ(f.Open().status, 0);
    const refhost::CallResult r = f.session.Section();
    ASSERT_FALSE(r.bailedOut) << "bail-out " << r.bailCode;
    EXPECT_EQ(f.host.Of(kCbPaletteBegin).size(), 1u);
    EXPECT_EQ(f.host.Of(kCbPaletteEnd).size(), 1u);
    std::vector<int32_t> got;
    for (const auto& e : f.host.Of(kCbPaletteEntry))
      for (int k = 0; k < 3; ++k) got.push_back(static_cast<int32_t>(e.args[k]));
    EXPECT_EQ(got, c.expect);
  }
}

// ---- Pass-through ----------------------------------------------------------

TEST_F(SectionTest, PassThroughIsDecidedPerImage) {
  // G4 (no FillOrder: the default 1 qualifies), uncompressed (does not), G4.
  tt::TiffBuilder b;
  // Puts 64 bytes ahead of the TIFF data, so offsets inside the TIFF and positions in the file
  // differ.
  b.SetWrapper(64);
  // Ten rows at four per strip give strips of 4, 4 and 2 rows. The three lengths differ so that
  // swapped strips are noticed, and the first strip is filled with the seed to tell the pages
  // apart.
  auto g4 = [&](uint32_t seed) {
    tt::TiffIfd& ifd = b.AddIfd();
    ifd.BasicImage(16, 10, 1, 1, 1)
        .Short(tt::kTagCompression, {4})
        .Long(tt::kTagRowsPerStrip, {4})
        .Strips({std::vector<uint8_t>(5, static_cast<uint8_t>(seed)), std::vector<uint8_t>(7, 1),
                 std::vector<uint8_t>(3, 2)});
  };
  g4(1);
  // The uncompressed page sits between two that qualify, so a decision made once for the document
  // would fail on one side or the other.
  AddPage(b, 4, 3, 8, 1, 1);
  g4(2);
  const std::vector<uint8_t> bytes = b.Build();
  const uint64_t options = refhost::CreateOptionSet();
  refhost::SetOption(options, kOptionPassThrough, 1);
  OpenFile f(api_, bytes);
  const refhost::DocumentResult doc = f.RunAll(1504, options);
  ASSERT_TRUE(doc.ok) << doc.error;
  const auto& pages = f.host.pages();
  ASSERT_EQ(pages.size(), 3u);
  for (size_t p : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(pages[p].passThrough.has_value());
    const CompressedImageInfo& info = pages[p].passThrough->info;
    EXPECT_EQ(info.size, 20u);
    EXPECT_EQ(info.colourCode, 1u);
    EXPECT_EQ(info.compressionCode, 5u);
    EXPECT_EQ(info.bitOrderFlag, 0u);
    EXPECT_EQ(info.stripCount, 3u);
    const auto& strips = pages[p].passThrough->strips;
    ASSERT_EQ(strips.size(), 3u);
    const uint32_t rows[3] = {4, 4, 2};
    const uint32_t lengths[3] = {5, 7, 3};
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(strips[s].strip.rowCount, rows[s]);
      EXPECT_EQ(strips[s].strip.width, 16u);
      EXPECT_EQ(strips[s].data.length, lengths[s]);
      // Physical position: the wrapper base is added.
      ASSERT_LE(uint64_t{strips[s].data.offset} + lengths[s], bytes.size());
      EXPECT_GE(strips[s].data.offset, 64u);
    }
    // Reads the file at the reported position: finding the page's own seed shows that the offset
    // is right, not merely in range.
    EXPECT_EQ(bytes[strips[0].data.offset], p == 0 ? 1 : 2);
    // Strips replace rows: a page passed through delivers no scanlines, while the middle page
    // still delivers its three.
    EXPECT_EQ(pages[p].rowsReceived, 0u);
  }
  EXPECT_FALSE(pages[1].passThrough.has_value());
  EXPECT_EQ(pages[1].rowsReceived, 3u);
}

TEST_F(SectionTest, PassThroughRowCountsStopAtZero) {
  // Four strips of four rows for a ten-row image: 4, 4, 2, then 0.
  tt::TiffBuilder b;
  // Rows left before each strip are 10, 6, 2 and 0. The fourth strip must report 0, where an
  // unsigned 10 - 12 would wrap to a huge count.
  b.AddIfd()
      .BasicImage(8, 10, 1, 1, 0)
      .Short(tt::kTagCompression, {3})
      .Long(tt::kTagT4Options, {1})
      .Long(tt::kTagRowsPerStrip, {4})
      .Strips({{1}, {2}, {3}, {4}});
  const uint64_t options = refhost::CreateOptionSet();
  refhost::SetOption(options, kOptionPassThrough, 1);
  OpenFile f(api_, b.Build());
  const refhost::DocumentResult doc = f.RunAll(1501, options);
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(f.host.pages().size(), 1u);
  const auto& pass = f.host.pages()[0].passThrough;
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->info.colourCode, 1u);
  EXPECT_EQ(pass->info.compressionCode, 4u) << "T.4 two-dimensional";
  std::vector<uint32_t> rows;
  for (const auto& s : pass->strips) rows.push_back(s.strip.rowCount);
  EXPECT_EQ(rows, (std::vector<uint32_t>{4, 4, 2, 0}));
}

// ---- Unreadable directories and loops ---------------------------------------

// A directory the reader refuses (no ImageWidth) that still has a property.
tt::TiffIfd& AddBadIfd(tt::TiffBuilder& b, const std::string& make) {
  // Returns the directory so that a case can chain SetNext to it. The make text is the mark by
  // which the test recognises which directories were reported.
  tt::TiffIfd& ifd = b.AddIfd();
  ifd.Ascii(tt::kTagMake, make).Short(tt::kTagPhotometric, {1});
  return ifd;
}

// Collects the makes from the whole event list in the order they arrived, so a directory reported
// twice shows up as a repeated entry.
std::vector<std::string> MakeValues(const RecordingHost& host) {
  std::vector<std::string> out;
  for (const auto& p : refhost::DecodeProperties(host.events).properties)
    if (p.name == "Make") out.push_back(p.TrimmedText());
  return out;
}

struct ChainCase {
  const char* name;
  // Directories are numbered from 0 in the order they are added, and IfdAt and Ifd use those
  // numbers.
  std::function<void(tt::TiffBuilder&)> build;
  size_t pages;
  bool bailOut;           // no readable image at all
  // An empty list means that the makes are not compared, not that none are expected.
  std::vector<std::string> makes;  // properties of the unreadable directories, each once
};

std::vector<ChainCase> ChainCases() {
  using B = tt::TiffBuilder;
  std::vector<ChainCase> c;
  c.push_back({"first unreadable, second good",
               [](B& b) {
                 AddBadIfd(b, "bad1");
                 AddPage(b, 2, 2, 8, 1, 1);
               },
               1, false, {"bad1"}});
  c.push_back({"last unreadable ends the document",
               [](B& b) {
                 AddPage(b, 2, 2, 8, 1, 1);
                 AddBadIfd(b, "bad2");
               },
               1, false, {"bad2"}});
  // The page is delivered once, and its link to itself counts as the end of the chain.
  c.push_back({"good page naming itself", [](B& b) { AddPage(b, 2, 2, 8, 1, 1).SetNext(tt::V::IfdAt(0)); }, 1,
               false, {}});
  c.push_back({"two good pages looping to the first",
               [](B& b) {
                 AddPage(b, 2, 2, 8, 1, 1);
                 AddPage(b, 3, 2, 8, 1, 1).SetNext(tt::V::IfdAt(0));
               },
               2, false, {}});
  // Directory 3 leads back to directory 1, so comparing with the first directory alone would miss
  // the loop. The four pages are expected once each.
  c.push_back({"chain looping back into its middle",
               [](B& b) {
                 for (int i = 0; i < 4; ++i) AddPage(b, 2 + i, 2, 8, 1, 1);
                 b.Ifd(3).SetNext(tt::V::IfdAt(1));
               },
               4, false, {}});
  c.push_back({"unreadable directory leading back to the good first",
               [](B& b) {
                 AddPage(b, 2, 2, 8, 1, 1);
                 AddBadIfd(b, "back").SetNext(tt::V::IfdAt(0));
               },
               1, false, {"back"}});
  // The loop holds no readable page, so the search for the next image must notice it by itself or
  // it would circle between directories 1 and 2.
  c.push_back({"loop of two unreadable directories after a page",
               [](B& b) {
                 AddPage(b, 2, 2, 8, 1, 1);
                 AddBadIfd(b, "b");
                 AddBadIfd(b, "c").SetNext(tt::V::IfdAt(1));
               },
               1, false, {"b", "c"}});
  c.push_back({"only an unreadable directory naming itself",
               [](B& b) { AddBadIfd(b, "self").SetNext(tt::V::IfdAt(0)); }, 0, true, {"self"}});
  // The bad directories are numbers 1 to 100. Together with the page that is 101, more than the 64
  // slots of the set's first block, so the set has to grow. The makes are left unchecked.
  c.push_back({"long loop of unreadable directories",
               [](B& b) {
                 AddPage(b, 2, 2, 8, 1, 1);
                 for (int i = 0; i < 100; ++i) AddBadIfd(b, "x");
                 b.Ifd(100).SetNext(tt::V::IfdAt(1));
               },
               1, false, {}});
  return c;
}

TEST_F(SectionTest, UnreadableDirectoriesAndLoopsEndTheDocument) {
  // Also with the memory for the set of walked directories refused (its
  // first block is 64 slots of 4 bytes): the chain is walked instead.
  for (const bool tableRefused : {false, true})
  for (const ChainCase& c : ChainCases()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(tableRefused ? "set refused" : "set in memory");
    // 64 slots of 4 bytes are 256 bytes, so refusing that size hits the set's first block. It is
    // set before the file is opened, ahead of any walking. If the size of the first block changes,
    // this number must follow.
    refhost::MemoryFailSize(tableRefused ? 256 : 0);
    tt::TiffBuilder b;
    c.build(b);
    OpenFile f(api_, b.Build());
    const refhost::DocumentResult doc = f.RunAll();
    // Compared before the outcome is looked at, so a case that bails out is also shown to deliver
    // no page.
    EXPECT_EQ(f.host.pages().size(), c.pages);
    if (c.bailOut) {
      EXPECT_FALSE(doc.ok);
      EXPECT_TRUE(doc.last.bailedOut);
      EXPECT_NE(doc.last.bailCode, 0u);
    } else {
      ASSERT_TRUE(doc.ok) << doc.error;
      // A chain cut at a loop must end like one with a zero link: the host is told that this was
      // the last section.
      EXPECT_EQ(f.host.Breaks().back(), kBreakEndOfLastSection);
    }
    if (!c.makes.empty()) { EXPECT_EQ(MakeValues(f.host), c.makes); }
    // Proves that the refusal really happened; without it the second pass could go through the set
    // again and still succeed.
    if (tableRefused) { EXPECT_GE(refhost::MemoryCheck().failedAllocations, 1u); }
  }
}

TEST_F(SectionTest, NoReadableImageBailsOutWith833) {
  tt::TiffBuilder b;
  b.AddIfd().BasicImage(2, 2, 8, 1, 4).Strips({{1, 2, 3, 4}});  // photometric 4: not an image
  OpenFile f(api_, b.Build());
  ASSERT_EQ(f.Open().status, 0);
  const refhost::CallResult r = f.session.Section();
  // Open succeeded, so the lack of any usable image comes to light in the first Section call, as a
  // bail-out and not as a status.
  EXPECT_TRUE(r.bailedOut);
  EXPECT_EQ(r.bailCode, 833u);
}

}  // namespace
}  // namespace ifacetest

namespace {

// Counts what a document delivers and keeps nothing.
class CountingSink : public refhost::CallbackSink {
 public:
  // Returns 0 for all events so that the run goes on, and counts headers because a page sends one.
  // Recording the events of 70000 pages would cost memory for nothing.
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbBitmapHeader) ++headers;
    return 0;
  }
  uint64_t headers = 0;
};

// `pages` one-pixel grey pages, all sharing the one data byte at offset 8;
// directories of 8 entries (102 bytes) follow each other.
std::vector<uint8_t> ManyPages(uint32_t pages) {
  // Little-endian header: the mark, 42, then the offset 16 of the first directory. The byte 0x80
  // at offset 8 is the shared pixel, and zeros pad up to 16.
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 16, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  auto put16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // Tag, type and value, in the ascending tag order TIFF asks for. Type 3 is a 16-bit and type 4 a
  // 32-bit value; tag 273 points the strip at offset 8.
  const uint16_t entries[8][3] = {{256, 3, 1}, {257, 3, 1}, {258, 3, 8}, {259, 3, 1},
                                  {262, 3, 1}, {273, 4, 8}, {278, 3, 1}, {279, 4, 1}};
  for (uint32_t p = 0; p < pages; ++p) {
    const uint32_t here = static_cast<uint32_t>(out.size());
    put16(8);
    for (const auto& e : entries) {
      put16(e[0]);
      put16(e[1]);
      put32(1);
      // Writing 32 bits also suits the 16-bit entries, because in little-endian order the value
      // lands in the first two bytes of the field.
      put32(e[2]);
    }
    // A directory takes 2 + 8 * 12 + 4 = 102 bytes, so the first at 16 links to 118. The last link
    // is 0 and ends the chain.
    put32(p + 1 < pages ? here + 102 : 0);
  }
  return out;
}

}  // namespace

class LongChainTest : public ifacetest::FilterTest {};

// 70000 exceeds 65535, so a page counter of 16 bits would wrap on the way.
TEST_F(LongChainTest, ChainsLongerThanSixtyFiveThousandPagesGoOnToTheirEnd) {
  // Loops are caught exactly by the set of walked directories, so a long
  // chain is not mistaken for one.
  const uint32_t kPages = 70000;
  const std::vector<uint8_t> bytes = ManyPages(kPages);
  CountingSink sink;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    refhost::FilterSession session(api_, &sink);
    refhost::OpenOptions o;
    o.formatId = 1501;
    // The limit lies ten above the page count, so a result of exactly kPages sections means the
    // chain ended by itself and was not cut off.
    const refhost::DocumentResult doc = refhost::RunDocument(session, file, o, kPages + 10);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.sections, kPages);
    EXPECT_EQ(sink.headers, kPages);
    EXPECT_EQ(doc.rows, kPages);
  }
  refhost::CloseStream(file);
}
