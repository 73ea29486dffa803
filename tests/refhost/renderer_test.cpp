// The renderer on synthetic callback sequences: unpacking of every bit
// depth and kind, palettes, masks, the eight orientations, page boundaries,
// pass-through records and the limits.
#include "refhost/renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using refhost::CallbackEvent;
using refhost::Image;
using refhost::Renderer;

// Drives the renderer with hand-made callback events and checks the pages, pixels, properties and
// stop requests that come out. A section opens with the section flags, then has a header, an
// optional palette and its rows, and closes with a break; properties may come before or after the
// header. The helpers build these events, and RenderOne plays a one-page document through a fresh
// renderer. The answer to a row break tells the host to go on (0) or to stop (1). Later tests add
// a row consumer, a budget, caps and a deadline through RenderOptions.
CallbackEvent Event(uint32_t id, std::vector<uint64_t> args = {}, std::vector<uint8_t> data = {},
                    std::vector<uint8_t> data2 = {}) {
  CallbackEvent e;
  e.id = id;
  e.args = std::move(args);
  e.data = std::move(data);
  e.data2 = std::move(data2);
  return e;
}

// The defaults describe a valid page of one 8-bit grey pixel with no mask and no turn, so a test
// sets only the fields it is about.
struct HeaderFields {
  uint32_t kind = 2;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t bpp = 8;
  uint32_t orientation = 0;
  uint32_t mask = 0;
  uint16_t invertedCcitt = 0;
};

CallbackEvent Header(const HeaderFields& s) {
  // Value-initialised, so header fields that are not set below reach the renderer as zero and not
  // as stack leftovers.
  BitmapHeader h{};
  h.size = 72;
  h.kind = s.kind;
  h.invertedCcitt = s.invertedCcitt;
  h.width = s.width;
  h.height = s.height;
  h.widthAgain = s.width;
  h.rowsPerBand = 1;
  h.bitsPerPixel = s.bpp;
  h.one = 1;
  h.orientationFlags = s.orientation;
  h.maskDescriptor = s.mask;
  std::vector<uint8_t> bytes(sizeof h);
  // The renderer receives the header as raw bytes in the event's data, so the struct is copied out
  // byte for byte and the event owns its own copy.
  std::memcpy(bytes.data(), &h, sizeof h);
  return Event(kCbBitmapHeader, {}, bytes);
}

CallbackEvent Row(std::vector<uint8_t> bytes) { return Event(kCbScanline, {}, std::move(bytes)); }
// The mode travels as the only argument and the mask bytes in the second data block, one byte per
// pixel. The tests pair mode 1 with mask descriptor 0x1001 and mode 0x20 with 0x1020.
CallbackEvent MaskedRow(std::vector<uint8_t> bytes, std::vector<uint8_t> mask, uint32_t mode) {
  return Event(kCbScanlineWithMask, {mode}, std::move(bytes), std::move(mask));
}
CallbackEvent Break(uint32_t code) { return Event(kCbBreak, {code, 0}); }
CallbackEvent Flags() { return Event(kCbSectionFlags, {0x8000}); }

// Feeds a section start, the header, rows (each followed by break 8) and
// the last break; returns the page as an image.
Image RenderOne(const HeaderFields& fields, const std::vector<CallbackEvent>& between,
                const std::vector<CallbackEvent>& rows, bool orient = true) {
  Renderer r;
  r.OnEvent(Flags());
  r.OnEvent(Header(fields));
  for (const CallbackEvent& e : between) r.OnEvent(e);
  for (const CallbackEvent& e : rows) {
    r.OnEvent(e);
    r.OnEvent(Break(kBreakRow));
  }
  r.OnEvent(Break(kBreakEndOfLastSection));
  // A function that returns a value cannot use ASSERT, so a wrong page count is recorded here and
  // the next line keeps front() from being called on an empty list.
  EXPECT_EQ(r.pages().size(), 1u);
  if (r.pages().empty()) return Image{};
  return r.pages().front().ToImage(orient);
}

CallbackEvent PaletteEntry(int32_t red, int32_t green, int32_t blue) {
  // Arguments are unsigned 64-bit, so a negative component is sign-extended: -1 travels as 64 set
  // bits and -128 as 0xFFFFFFFFFFFFFF80. The renderer is expected to keep the low byte, 255 and
  // 128.
  auto widen = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  return Event(kCbPaletteEntry, {widen(red), widen(green), widen(blue)});
}

// One packed row and the samples it must unpack to. The expected list holds width times channels
// bytes: Palette1 has 3 pixels of 3 channels, hence 9 values.
struct UnpackCase {
  const char* name;
  HeaderFields header;
  std::vector<CallbackEvent> palette;
  std::vector<uint8_t> row;
  uint32_t channels;
  std::vector<uint8_t> expected;
};

// Shown by name in test listings and failure messages.
void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackTest, OneRow) {
  const UnpackCase& c = GetParam();
  std::vector<CallbackEvent> between;
  // Cases without a palette send no palette events at all, so a bilevel or grey page is also
  // tested with no palette begin or end in front of its rows.
  if (!c.palette.empty()) {
    between.push_back(Event(kCbPaletteBegin));
    between.insert(between.end(), c.palette.begin(), c.palette.end());
    between.push_back(Event(kCbPaletteEnd));
  }
  const Image image = RenderOne(c.header, between, {Row(c.row)});
  EXPECT_EQ(image.channels, c.channels);
  EXPECT_EQ(image.pixels, c.expected);
}

// Height stays 1 and orientation and mask stay 0, which suits the one-row cases; other tests
// change those fields on the returned copy.
HeaderFields H(uint32_t kind, uint32_t width, uint32_t bpp, uint16_t invertedCcitt = 0) {
  HeaderFields h;
  h.kind = kind;
  h.width = width;
  h.bpp = bpp;
  h.invertedCcitt = invertedCcitt;
  return h;
}

// Index 0 is 10, 20, 30 and index 1 is 255, 128, 127 once the signs are gone. In Palette1 the byte
// 0x40 is bits 010, so the pixels take entries 0, 1, 0.
const std::vector<CallbackEvent> kTwoColours = {PaletteEntry(10, 20, 30), PaletteEntry(-1, -128, 127)};

INSTANTIATE_TEST_SUITE_P(
    Renderer, UnpackTest,
    ::testing::Values(
        // A0 40: bits 1010 0000 01; a set bit is white.
        UnpackCase{"Bilevel", H(4, 10, 1), {}, {0xA0, 0x40}, 1,
                   {255, 0, 255, 0, 0, 0, 0, 0, 0, 255}},
        UnpackCase{"BilevelInverted", H(0x44, 10, 1), {}, {0xA0, 0x40}, 1,
                   {0, 255, 0, 255, 255, 255, 255, 255, 255, 0}},
        UnpackCase{"BilevelInvertedCcittMarker", H(0x44, 10, 1, 1), {}, {0xA0, 0x40}, 1,
                   {255, 0, 255, 0, 0, 0, 0, 0, 0, 255}},
        // Eight pixels from each whole byte, then the last byte's leading
        // bits; a row short by its last byte reads as unset bits.
        UnpackCase{"BilevelWide", H(4, 19, 1), {}, {0xF0, 0x81, 0xA0}, 1,
                   {255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 255}},
        UnpackCase{"BilevelWideInvertedShortRow", H(0x44, 19, 1), {}, {0xF0, 0x81}, 1,
                   {0, 0, 0, 0, 255, 255, 255, 255, 0, 255, 255, 255, 255, 255, 255, 0, 255, 255, 255}},
        // 2 bits: 00 01 10 11 | 11 scale by 85.
        UnpackCase{"Grey2", H(2, 5, 2), {}, {0x1B, 0xC0}, 1, {0, 85, 170, 255, 255}},
        // 4 bits: 0, F, 8, A scale by 17.
        UnpackCase{"Grey4", H(2, 4, 4), {}, {0x0F, 0x8A}, 1, {0, 255, 136, 170}},
        UnpackCase{"Grey4Inverted", H(0x42, 4, 4), {}, {0x0F, 0x8A}, 1, {255, 0, 119, 85}},
        // 6 bits: 000000 111111 100000 000001 → 0, 255, 32·255/63 ≈ 130, 1·255/63 ≈ 4.
        UnpackCase{"Grey6", H(2, 4, 6), {}, {0x03, 0xF8, 0x01}, 1, {0, 255, 130, 4}},
        UnpackCase{"Grey8", H(2, 3, 8), {}, {0, 128, 255}, 1, {0, 128, 255}},
        UnpackCase{"Grey8Inverted", H(0x42, 3, 8), {}, {0, 128, 255}, 1, {255, 127, 0}},
        UnpackCase{"JpegGrey", H(0x82, 2, 8), {}, {7, 9}, 1, {7, 9}},
        // Short row: the missing bytes are black.
        UnpackCase{"ShortRow", H(2, 3, 8), {}, {5}, 1, {5, 0, 0}},
        // Signed palette components -1 and -128 are bytes 255 and 128.
        UnpackCase{"Palette1", H(8, 3, 1), kTwoColours, {0x40}, 3,
                   {10, 20, 30, 255, 128, 127, 10, 20, 30}},
        UnpackCase{"Palette4", H(8, 2, 4), kTwoColours, {0x10}, 3, {255, 128, 127, 10, 20, 30}},
        UnpackCase{"Palette1Wide", H(8, 9, 1), kTwoColours, {0x81, 0x00}, 3,
                   {255, 128, 127, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30,
                    255, 128, 127, 10, 20, 30}},
        // Index 7 lies beyond the two entries: black.
        UnpackCase{"Palette8MissingEntry", H(8, 2, 8), kTwoColours, {1, 7}, 3,
                   {255, 128, 127, 0, 0, 0}},
        UnpackCase{"Colour24", H(0x10, 2, 24), {}, {1, 2, 3, 4, 5, 6}, 3, {1, 2, 3, 4, 5, 6}},
        UnpackCase{"JpegColour", H(0x90, 1, 24), {}, {200, 100, 50}, 3, {200, 100, 50}},
        // Expanded 1-bit RGB under a grey kind is still three samples.
        UnpackCase{"Grey24", H(2, 1, 24), {}, {255, 0, 255}, 3, {255, 0, 255}}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

// A nonzero mask descriptor adds one channel, stored after the colour samples of each pixel: three
// samples become four and one becomes two. The number of channels is fixed for the page, so a
// plain row on a masked page needs a filler alpha, 255, to line up with the rows that have a mask.
TEST(Renderer, MaskRowsBecomeAlphaAndPlainRowsOpaque) {
  HeaderFields fields = H(0x10, 2, 24);
  fields.height = 2;
  fields.mask = 0x1001;
  const Image image = RenderOne(fields, {}, {MaskedRow({1, 2, 3, 4, 5, 6}, {0, 128}, 1), Row({7, 8, 9, 10, 11, 12})});
  EXPECT_EQ(image.channels, 4u);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 255}));

  HeaderFields grey = H(2, 2, 8);
  grey.mask = 0x1020;
  // With mask bytes 255 and 9, the grey samples 50 and 60 come out as the pairs 50, 255 and 60, 9.
  const Image ga = RenderOne(grey, {}, {MaskedRow({50, 60}, {255, 9}, 0x20)});
  EXPECT_EQ(ga.channels, 2u);
  EXPECT_EQ(ga.pixels, (std::vector<uint8_t>{50, 255, 60, 9}));
}

struct OrientationCase {
  uint32_t tiff;
  uint32_t kindFlag;  // 1 for orientation 4
  // Judging by the table, 0x40 turns clockwise, 0x100 counter-clockwise, 0x80 by half a turn, and
  // 0x400 mirrors before any turn. For 0x440 the picture becomes 3 2 1 / 6 5 4 and then turns
  // clockwise into 6 3 / 5 2 / 4 1.
  uint32_t flags;
  // The size as displayed. Orientations 5 to 8 swap the sides, so the stored 3 × 2 picture is
  // shown as 2 × 3.
  uint32_t width, height;
  std::vector<uint8_t> expected;
};

// Shown by name in test listings and failure messages.
void PrintTo(const OrientationCase& c, std::ostream* os) { *os << "Orientation" << c.tiff; }

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

// Stored 3 × 2 picture: 1 2 3 / 4 5 6. Each case is the picture as TIFF
// orientation `tiff` displays it.
TEST_P(OrientationTest, DisplaysAsTiffOrientation) {
  const OrientationCase& c = GetParam();
  // The vertical flip has no orientation flag of its own here: it is the lowest bit of the kind,
  // so it is combined with the grey kind 2 to give 3.
  HeaderFields fields = H(2 | c.kindFlag, 3, 8);
  fields.height = 2;
  fields.orientation = c.flags;
  Renderer r;
  r.OnEvent(Flags());
  r.OnEvent(Header(fields));
  // The rows go in without a row break between them, unlike in RenderOne, so the row position has
  // to advance with the scanlines and not with the breaks.
  r.OnEvent(Row({1, 2, 3}));
  r.OnEvent(Row({4, 5, 6}));
  r.OnEvent(Break(kBreakEndOfLastSection));
  ASSERT_EQ(r.pages().size(), 1u);
  const refhost::RenderedPage& page = r.pages().front();
  EXPECT_EQ(page.TiffOrientation(), c.tiff);

  const Image shown = page.ToImage(true);
  EXPECT_EQ(shown.width, c.width);
  EXPECT_EQ(shown.height, c.height);
  EXPECT_EQ(page.OrientedWidth(true), c.width);
  EXPECT_EQ(shown.pixels, c.expected);

  // Asking again without orientation must give the stored order, which also shows that the
  // oriented conversion above left the page's samples as they were.
  const Image stored = page.ToImage(false);
  EXPECT_EQ(stored.width, 3u);
  EXPECT_EQ(stored.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

INSTANTIATE_TEST_SUITE_P(Renderer, OrientationTest,
                         ::testing::Values(OrientationCase{1, 0, 0, 3, 2, {1, 2, 3, 4, 5, 6}},
                                           OrientationCase{2, 0, 0x400, 3, 2, {3, 2, 1, 6, 5, 4}},
                                           OrientationCase{3, 0, 0x80, 3, 2, {6, 5, 4, 3, 2, 1}},
                                           OrientationCase{4, 1, 0, 3, 2, {4, 5, 6, 1, 2, 3}},
                                           OrientationCase{5, 0, 0x500, 2, 3, {1, 4, 2, 5, 3, 6}},
                                           OrientationCase{6, 0, 0x40, 2, 3, {4, 1, 5, 2, 6, 3}},
                                           OrientationCase{7, 0, 0x440, 2, 3, {6, 3, 5, 2, 4, 1}},
                                           OrientationCase{8, 0, 0x100, 2, 3, {3, 6, 2, 5, 1, 4}}),
                         [](const ::testing::TestParamInfo<OrientationCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the number is joined on without a space.
                           return "Orientation" + std::to_string(info.param.tiff);
                         });

TEST(Renderer, OrientationCarriesTheAlphaChannel) {
  HeaderFields fields = H(2, 2, 8);
  fields.mask = 0x1020;
  fields.orientation = 0x40;
  // The clockwise turn makes the 2 × 1 row a 1 × 2 column. Each alpha value has to move with its
  // grey sample, giving 10, 1 above 20, 2; turning single bytes instead of pixels would mix them.
  const Image image = RenderOne(fields, {}, {MaskedRow({10, 20}, {1, 2}, 0x20)});
  EXPECT_EQ(image.width, 1u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{10, 1, 20, 2}));
}

// Properties and pages: the image-size properties come before the header
// and belong to its page; each section ends with break 3 or 2; a section
// without a header makes no page.
TEST(Renderer, PagesCollectTheirPropertiesInOrder) {
  Renderer r;
  // The record is eight bytes, the property code followed by the value, and the value is sent a
  // second time through the put-value event. The id in the arguments (500 below) is a different
  // number from the code.
  auto sizeProperty = [](uint32_t id, uint32_t code, uint32_t value) {
    std::vector<uint8_t> record(8);
    std::memcpy(record.data(), &code, 4);
    std::memcpy(record.data() + 4, &value, 4);
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &value, 4);
    return std::vector<CallbackEvent>{
        Event(kCbTaggedBegin, {kTaggedPropertyBlock, id}, record),
        Event(kCbValueFormat, {2, 0, code}), Event(kCbPutValue, {kValueUnsigned32, 0}, v),
        Event(kCbTaggedEnd, {kTaggedPropertyBlock, id})};
  };
  // Characters inside the nested name block form the name, and those after it, up to the end of
  // the property block, form the value. The order of the events is therefore what tells "Artist"
  // from "A".
  auto textProperty = [](uint32_t id, const std::string& name, const std::string& value) {
    std::vector<uint8_t> record(4);
    std::memcpy(record.data(), &id, 4);
    std::vector<CallbackEvent> events = {Event(kCbTaggedBegin, {kTaggedPropertyBlock, id}, record),
                                         Event(kCbCharSet, {kCharSetDefault}),
                                         Event(kCbTaggedBegin, {kTaggedPropertyNameBlock, id}, record)};
    // Going through unsigned char keeps a byte above 127 from turning into a huge sign-extended
    // argument.
    for (unsigned char c : name) events.push_back(Event(kCbPutChar, {c}));
    // The name block opens with the property's id but closes with kNameBlockEndId, so begin and
    // end cannot be paired by comparing ids.
    events.push_back(Event(kCbTaggedEnd, {kTaggedPropertyNameBlock, kNameBlockEndId}));
    for (unsigned char c : value) events.push_back(Event(kCbPutChar, {c}));
    events.push_back(Event(kCbTaggedEnd, {kTaggedPropertyBlock, id}));
    return events;
  };
  auto feed = [&r](const std::vector<CallbackEvent>& events) {
    for (const CallbackEvent& e : events) r.OnEvent(e);
  };

  r.OnEvent(Flags());
  // At this point no page exists yet, so the renderer has to hold the property until the header
  // creates one.
  feed(sizeProperty(500, kPropertyImageWidth, 1));
  r.OnEvent(Header(H(2, 1, 8)));
  feed(textProperty(503, "Artist", "A"));
  r.OnEvent(Row({9}));
  EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 0);
  r.OnEvent(Break(kBreakEndOfSection));
  // Two separate states: this break ends the section only, and the document counts as ended after
  // the break for the last section, checked further down.
  EXPECT_TRUE(r.SectionEnded());
  EXPECT_FALSE(r.DocumentEnded());

  r.OnEvent(Flags());
  feed(textProperty(504, "Bad", "directory"));  // an unreadable last directory
  r.OnEvent(Break(kBreakEndOfLastSection));
  EXPECT_TRUE(r.DocumentEnded());

  // Two sections went in but only one had a header. The property of the other must not be attached
  // to the finished page; it is expected among the stray ones.
  ASSERT_EQ(r.pages().size(), 1u);
  const refhost::PropertyList& list = r.pages().front().properties;
  ASSERT_EQ(list.properties.size(), 2u);
  EXPECT_EQ(list.properties[0].code, uint32_t{kPropertyImageWidth});
  EXPECT_EQ(list.properties[0].formatId, uint32_t{kPropertyImageWidth});
  EXPECT_EQ(list.properties[1].name, "Artist");
  EXPECT_EQ(list.properties[1].TrimmedText(), "A");
  EXPECT_EQ(r.pages().front().endCode, uint32_t{kBreakEndOfSection});
  ASSERT_EQ(r.strayProperties().properties.size(), 1u);
  EXPECT_EQ(r.strayProperties().properties[0].name, "Bad");
}

// The compressed data itself is not sent, only records of where it lies. A strip finds its byte
// range through the id of a data reference announced before it.
TEST(Renderer, PassThroughStripsNameTheirByteRanges) {
  Renderer r(refhost::RenderOptions{});
  r.OnEvent(Flags());
  HeaderFields fields = H(0x44, 16, 1, 1);
  fields.height = 10;
  r.OnEvent(Header(fields));
  CompressedImageInfo info{20, 1, 5, 0, 2};
  std::vector<uint8_t> infoBytes(sizeof info);
  std::memcpy(infoBytes.data(), &info, sizeof info);
  r.OnEvent(Event(kCbCompressedImageInfo, {}, infoBytes));
  // Offset and length of each strip. The second starts where the first ends, 100 + 40 = 140.
  const uint32_t offsets[2][2] = {{100, 40}, {140, 22}};
  for (uint32_t i = 0; i < 2; ++i) {
    r.OnEvent(Event(kCbAllocDataRef, {i + 7}));
    r.OnEvent(Event(kCbDataRefBegin, {8, offsets[i][0], offsets[i][1]}));
    r.OnEvent(Event(kCbDataRefEnd));
    // The strips carry 8 and 2 rows, which add up to the page height of 10. The id, 7 for the
    // first and 8 for the second, repeats the one given to the data reference above and is the
    // link between the two.
    CompressedStripInfo strip{i == 0 ? 8u : 2u, 16, i + 7};
    std::vector<uint8_t> bytes(sizeof strip);
    std::memcpy(bytes.data(), &strip, sizeof strip);
    r.OnEvent(Event(kCbCompressedStrip, {}, bytes));
  }
  r.OnEvent(Break(kBreakEndOfLastSection));
  ASSERT_EQ(r.pages().size(), 1u);
  const auto& pass = r.pages().front().passThrough;
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->info.compressionCode, 5u);
  ASSERT_EQ(pass->strips.size(), 2u);
  EXPECT_EQ(pass->strips[1].strip.rowCount, 2u);
  EXPECT_EQ(pass->strips[1].data.offset, 140u);
  EXPECT_EQ(pass->strips[1].data.length, 22u);
  EXPECT_EQ(pass->strips[0].data.id, 7u);
}

// A page over the pixel cap keeps no rows and asks the host to stop after
// every row; the next page is judged on its own.
TEST(Renderer, PixelAndMemoryCapsRefuseThePage) {
  refhost::RenderOptions options;
  // 11 × 10 = 110 pixels is over this cap, while the 10 × 10 page further down meets it exactly
  // and is accepted, so the limit itself still counts as allowed.
  options.maxPixels = 100;
  Renderer r(options);
  r.OnEvent(Flags());
  HeaderFields big = H(2, 11, 8);
  big.height = 10;
  r.OnEvent(Header(big));
  EXPECT_TRUE(r.Refused());
  // The refusal text has to contain the pixel count, so that whoever reads it can see how far over
  // the cap the page was.
  EXPECT_NE(r.pages().back().refusal.find("110"), std::string::npos);
  r.OnEvent(Row(std::vector<uint8_t>(11, 1)));
  EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 1);
  EXPECT_TRUE(r.pages().back().samples.empty());
  r.OnEvent(Break(kBreakEndOfSection));

  // Carrying on after the stop request shows that a refusal belongs to its page and does not stick
  // to the renderer.
  r.OnEvent(Flags());
  HeaderFields fits = H(2, 10, 8);
  fits.height = 10;
  r.OnEvent(Header(fits));
  EXPECT_FALSE(r.Refused());

  // Stored rows come from the budget: a 20 × 20 grey page takes its 400
  // bytes (they become the image as they are); a palette page also needs
  // its 1200-byte RGB image.
  refhost::CappedBudget budget(1000);
  refhost::RenderOptions memory;
  memory.budget = &budget;
  memory.keepPages = false;
  Renderer m(memory);
  m.OnEvent(Flags());
  HeaderFields square = H(2, 20, 8);
  square.height = 20;
  m.OnEvent(Header(square));
  EXPECT_FALSE(m.Refused());
  // The bytes are taken as soon as the header is seen, before any row arrives, so a page that
  // cannot fit is refused at the start and not halfway through.
  EXPECT_EQ(budget.held(), 400u);
  m.OnEvent(Break(kBreakEndOfSection));
  m.OnEvent(Flags());  // the finished page is dropped and its bytes given back
  // Kind 8 makes it a palette page: 400 bytes of indices plus 1200 of RGB come to 1600, over the
  // budget of 1000.
  square.kind = 8;
  m.OnEvent(Header(square));
  EXPECT_TRUE(m.Refused());
  // Zero covers two things: the 400 bytes of the dropped page went back, and the refused page left
  // no partial reservation behind.
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Renderer, UnsupportedDepthIsRefusedAndExtraRowsIgnored) {
  Renderer r;
  r.OnEvent(Flags());
  r.OnEvent(Header(H(0x10, 2, 16)));  // 16 is not three whole samples
  EXPECT_TRUE(r.Refused());

  // The header announces one row, so the second has no place in the image and must not overwrite
  // the first or lengthen the pixel list.
  const Image image = RenderOne(H(2, 1, 8), {}, {Row({3}), Row({4})});
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{3}));
}

TEST(Renderer, DeadlineStopsTheRead) {
  refhost::RenderOptions options;
  // A deadline already in the past makes the outcome independent of how fast the test runs. The
  // stop request is looked for at the row break.
  options.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  Renderer r(options);
  r.OnEvent(Flags());
  r.OnEvent(Header(H(2, 1, 8)));
  r.OnEvent(Row({1}));
  EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 1);
  EXPECT_TRUE(r.TimedOut());
}

// Takes every page's rows as they arrive and keeps them as the image.
class RowTaker : public refhost::RowConsumer {
 public:
  // Agrees only to pages whose output rows come in the order in which they arrive. For the others
  // the renderer has to fall back to storing the rows.
  bool TakesRows(const refhost::RenderedPage& page) override { return page.RowsInOutputOrder(true); }
  bool OnRow(const refhost::RenderedPage& page, uint32_t y, const uint8_t* pixels, std::string* error) override {
    // -1 switches the failure off. The sign is tested first because the cast would turn -1 into
    // 4294967295, a row number like any other.
    if (failAt >= 0 && y == static_cast<uint32_t>(failAt)) {
      *error = "disk full";
      return false;
    }
    ys.push_back(y);
    // The length of an output row, not of a stored one: a mirrored palette page 3 pixels wide is
    // stored in 2 bytes per row but arrives here as 9. Widening before the multiplication keeps it
    // in 64 bits.
    const uint64_t n = uint64_t{page.OrientedWidth(true)} * page.OutputChannels();
    rows.insert(rows.end(), pixels, pixels + n);
    return true;
  }
  int failAt = -1;
  std::vector<uint32_t> ys;
  std::vector<uint8_t> rows;
};

// Streamed rows are the output rows the stored page would give (palette
// applied, alpha interleaved, mirrored), and nothing is stored. A flip or a
// turn needs the whole image, so those pages are stored.
TEST(Renderer, StreamedRowsAreTheOutputRows) {
  // Three 4-bit indices fill one and a half bytes, so the row 10 00 holds 1, 0, 0 and a spare half
  // byte. Mirrored output is 0, 0, 1; counting the spare half as a pixel would shift the row.
  HeaderFields palette = H(8, 3, 4);
  palette.height = 2;
  palette.orientation = 0x400;  // mirrored: row by row
  HeaderFields masked = H(0x10, 2, 24);
  masked.height = 2;
  masked.mask = 0x1001;
  HeaderFields turned = H(2, 3, 8);
  turned.height = 2;
  turned.orientation = 0x40;
  const struct {
    const char* name;
    HeaderFields header;
    std::vector<CallbackEvent> rows;
    bool streamed;
  } cases[] = {
      {"PaletteMirrored", palette, {Row({0x10, 0x00}), Row({0x01, 0x10})}, true},
      {"ColourWithMask", masked, {MaskedRow({1, 2, 3, 4, 5, 6}, {0, 128}, 1), Row({7, 8, 9})}, true},
      {"Grey8", H(2, 3, 8), {Row({1, 2, 3})}, true},
      {"Turned", turned, {Row({1, 2, 3}), Row({4, 5, 6})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases get the palette entries, also the grey and colour ones, and no palette end
    // follows. The rows have to come out right even so.
    std::vector<CallbackEvent> between = {Event(kCbPaletteBegin)};
    between.insert(between.end(), kTwoColours.begin(), kTwoColours.end());
    // The same events without a consumer give the reference, so the test compares two routes
    // through the renderer and needs no hand-written pixels.
    const Image stored = RenderOne(c.header, between, c.rows);

    RowTaker taker;
    refhost::RenderOptions options;
    // The options hold a plain pointer. The consumer is declared before the renderer and is
    // therefore destroyed after it.
    options.rowConsumer = &taker;
    Renderer r(options);
    r.OnEvent(Flags());
    r.OnEvent(Header(c.header));
    for (const CallbackEvent& e : between) r.OnEvent(e);
    for (const CallbackEvent& e : c.rows) {
      r.OnEvent(e);
      EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 0);
    }
    r.OnEvent(Break(kBreakEndOfLastSection));
    ASSERT_EQ(r.pages().size(), 1u);
    const refhost::RenderedPage& page = r.pages().front();
    EXPECT_EQ(page.rowsStreamed, c.streamed);
    if (c.streamed) {
      EXPECT_TRUE(page.samples.empty());
      EXPECT_EQ(taker.ys.size(), std::min<size_t>(c.rows.size(), c.header.height));
      // A short row comes out black; rows never sent are the consumer's.
      std::vector<uint8_t> expected(stored.pixels.begin(), stored.pixels.begin() + taker.rows.size());
      EXPECT_EQ(taker.rows, expected);
    } else {
      // The consumer declined the turned page, so it must not see a single row of it, and the
      // stored samples must still give the full image.
      EXPECT_TRUE(taker.ys.empty());
      EXPECT_EQ(page.ToImage(true).pixels, stored.pixels);
    }
  }
}

TEST(Renderer, ConsumerErrorStopsTheFile) {
  RowTaker taker;
  taker.failAt = 1;
  refhost::RenderOptions options;
  options.rowConsumer = &taker;
  Renderer r(options);
  r.OnEvent(Flags());
  HeaderFields fields = H(2, 2, 8);
  fields.height = 3;
  r.OnEvent(Header(fields));
  r.OnEvent(Row({1, 2}));
  EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 0);
  r.OnEvent(Row({3, 4}));
  // Row 0 was accepted and answered with 0. Row 1 is the one refused, and the failure reaches the
  // host as the answer to the break after it.
  EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 1);
  EXPECT_EQ(r.StopReason(), "disk full");
  // The consumer's own text is passed on as the stop reason, and the stop must not be mistaken for
  // one caused by the budget.
  EXPECT_FALSE(r.StoppedByBudget());
}

// Samples already in output form become the image without a copy; others
// are converted once and the stored samples are given up either way.
TEST(Renderer, TakeImageMovesSamplesThatNeedNoConversion) {
  HeaderFields grey = H(2, 3, 8);
  grey.height = 2;
  HeaderFields mirrored = grey;
  mirrored.orientation = 0x400;
  const struct {
    const char* name;
    HeaderFields header;
    bool orient;
    bool moved;
    std::vector<uint8_t> pixels;
  } cases[] = {
      {"AsStored", grey, true, true, {1, 2, 3, 4, 5, 6}},
      {"MirrorNotApplied", mirrored, false, true, {1, 2, 3, 4, 5, 6}},
      {"Mirrored", mirrored, true, false, {3, 2, 1, 6, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refhost::RenderOptions options;
    // Set to the same value that is later passed to TakeImage, so the renderer prepares the page
    // for the form in which it will be taken.
    options.applyOrientation = c.orient;
    Renderer r(options);
    r.OnEvent(Flags());
    r.OnEvent(Header(c.header));
    r.OnEvent(Row({1, 2, 3}));
    r.OnEvent(Row({4, 5, 6}));
    r.OnEvent(Break(kBreakEndOfLastSection));
    refhost::RenderedPage& page = r.pages().front();
    // A moved vector keeps its buffer, so an unchanged address proves that nothing was copied. The
    // address must be noted first, as TakeImage empties the page's samples.
    const uint8_t* before = page.samples.data();
    const Image image = page.TakeImage(c.orient);
    EXPECT_EQ(image.pixels, c.pixels);
    EXPECT_EQ(image.pixels.data() == before, c.moved);
    EXPECT_EQ(page.samples.capacity(), 0u);
  }
}

// What the renderer holds comes from the budget and goes back with the page:
// with keepPages false a finished page is dropped at the next section, so a
// long document holds one page at a time.
TEST(Renderer, PagesAndPropertiesHoldTheirBudget) {
  // A cap of 0 cannot mean zero bytes, since the loop below holds more than 10000 under it; the
  // budget only counts here.
  refhost::CappedBudget budget(0);
  refhost::RenderOptions options;
  options.budget = &budget;
  options.keepPages = false;
  options.applyOrientation = false;
  Renderer r(options);
  for (uint32_t page = 1; page <= 50; ++page) {
    r.OnEvent(Flags());
    HeaderFields fields = H(2, 100, 8);
    fields.height = 100;
    r.OnEvent(Header(fields));
    // A small property for each page, so that property memory is part of what has to be returned.
    // The record bytes 88, 2 are the id in little-endian order: 88 + 2 · 256 = 600.
    for (const CallbackEvent& e : std::vector<CallbackEvent>{
             Event(kCbTaggedBegin, {kTaggedPropertyBlock, 600}, {88, 2, 0, 0}),
             Event(kCbPutChar, {'x'}), Event(kCbTaggedEnd, {kTaggedPropertyBlock, 600})}) {
      r.OnEvent(e);
    }
    r.OnEvent(Break(kBreakEndOfSection));
    // The page just finished is still there and can be read; it is dropped when the next section
    // starts.
    EXPECT_EQ(r.pages().size(), 1u);
    EXPECT_GE(budget.held(), 10000u);  // the page's 100 x 100 samples
    // Leaves 131072 bytes for bookkeeping on top of the samples. If pages were not given back, the
    // samples alone would pass this bound of 141072 at the fifteenth page.
    EXPECT_LT(budget.held(), 10000u + 2 * 65536u);
  }
  // The count includes the dropped pages, unlike pages().size(), which stays at 1.
  EXPECT_EQ(r.PageCount(), 50u);
  // Detaching the budget has to return everything still held, although the renderer and its last
  // page are still alive.
  r.SetBudget(nullptr);
  EXPECT_EQ(budget.held(), 0u);
}

// Properties past the budget stop the file (the host is asked to stop at
// the next row) and are not kept; one value past maxPropertyBytes is cut.
TEST(Renderer, PropertiesAreCappedAndCounted) {
  // Unlike the helper in the page test, this one sends no name block, only a value of the given
  // length made of the repeating alphabet, so the place of a cut can be seen in the text.
  auto textProperty = [](uint32_t id, size_t length) {
    std::vector<uint8_t> record(4);
    std::memcpy(record.data(), &id, 4);
    std::vector<CallbackEvent> events = {Event(kCbTaggedBegin, {kTaggedPropertyBlock, id}, record)};
    for (size_t i = 0; i < length; ++i) events.push_back(Event(kCbPutChar, {'a' + i % 26}));
    events.push_back(Event(kCbTaggedEnd, {kTaggedPropertyBlock, id}));
    return events;
  };
  {
    refhost::RenderOptions options;
    options.maxPropertyBytes = 10;
    Renderer r(options);
    r.OnEvent(Flags());
    r.OnEvent(Header(H(2, 1, 8)));
    for (const CallbackEvent& e : textProperty(600, 25)) r.OnEvent(e);
    r.OnEvent(Break(kBreakEndOfLastSection));
    const refhost::Property& p = r.pages().front().properties.properties.at(0);
    EXPECT_EQ(p.text, "abcdefghij");
    EXPECT_TRUE(p.cut);
    // Counting goes on after the cut: 10 characters are kept, but all 25 are reported, so a reader
    // can tell how much is gone.
    EXPECT_EQ(p.receivedCharacters, 25u);
  }
  {
    refhost::CappedBudget budget(200 * 1024);
    refhost::RenderOptions options;
    options.budget = &budget;
    // With 0 the single value is not cut to nothing; otherwise these properties could not use up
    // the budget and the stop expected below would not come.
    options.maxPropertyBytes = 0;
    Renderer r(options);
    r.OnEvent(Flags());
    r.OnEvent(Header(H(2, 1, 8)));
    // Ten values of 50000 characters, 500000 in all, against a budget of 204800, so it runs out
    // partway through the loop while events keep coming.
    for (uint32_t id = 600; id < 610; ++id) {
      for (const CallbackEvent& e : textProperty(id, 50000)) r.OnEvent(e);
    }
    EXPECT_TRUE(r.StoppedByBudget());
    EXPECT_NE(r.StopReason().find("properties"), std::string::npos) << r.StopReason();
    EXPECT_LE(budget.held(), 200u * 1024);
    r.OnEvent(Row({1}));
    EXPECT_EQ(r.OnEvent(Break(kBreakRow)), 1);
    r.OnEvent(Break(kBreakEndOfLastSection));
    // Four values take 200000 bytes and a fifth would need 250000, so fewer than five can have
    // been kept.
    EXPECT_LT(r.pages().front().properties.properties.size(), 5u);
  }
}

}  // namespace
