/*
 * Builds JPEG and JPEG-in-TIFF test files in memory from synthetic pictures and pairs them with
 * what a test checks against: a colour space and, for some, a reference JPEG. Case tables name the
 * variants; a loop turns a row into a picture, passes it to a libjpeg or libtiff helper and
 * collects the fixture. The old-style TIFF cases are assembled by hand instead: one coded scan is
 * cut into strips at its restart markers and also written out as an equivalent plain JPEG. In the
 * table loops the seed counts up with the rows, so inserting a row changes the pictures of the
 * rows after it.
 */
#include "support/jpeg_fixtures.h"

#include <algorithm>
#include <array>

#include "support/jpeg_builder.h"
#include "support/tiff_builder.h"

namespace testsupport {
namespace {

// One row of the plain JPEG table. The channel count is not stored, because it follows from
// options.space through ChannelsFor().
struct GeneratedJpeg {
  const char* name;
  uint32_t width;
  uint32_t height;
  EncodeOptions options;
};

// The sizes matter as much as the options: many are not multiples of the MCU size, so the last MCU
// column or row is partly padding. New cases belong at the end if the existing pictures are to
// stay as they are, since seeds follow list order.
std::vector<GeneratedJpeg> GeneratedJpegList() {
  std::vector<GeneratedJpeg> list;
  list.push_back({"grey_64x48", 64, 48, SpaceAndSampling(JpegSpace::kGrey, 1, 1)});
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kGrey, 1, 1);
    // A grey MCU is 8x8, so 37 samples make 5 MCUs per row and this interval ends exactly with
    // each MCU row.
    o.restartMcus = 5;
    list.push_back({"grey_odd_37x29_restart5", 37, 29, o});
  }
  list.push_back({"ycc444_80x64", 80, 64, SpaceAndSampling(JpegSpace::kYcc, 1, 1)});
  list.push_back({"ycc422_81x47", 81, 47, SpaceAndSampling(JpegSpace::kYcc, 2, 1)});
  list.push_back({"ycc420_100x75", 100, 75, SpaceAndSampling(JpegSpace::kYcc, 2, 2)});
  list.push_back({"ycc440_60x90", 60, 90, SpaceAndSampling(JpegSpace::kYcc, 1, 2)});
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    // With 2x2 sampling an MCU is 16x16, so 123x77 has 5 rows of 8 MCUs, and one row between
    // restarts means 8 MCUs.
    o.restartRows = 1;
    list.push_back({"ycc420_restart_each_row_123x77", 123, 77, o});
  }
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 1);
    // With 2x1 sampling an MCU is 16x8, so 90 pixels make 6 MCUs per row. An interval of 7
    // therefore runs over the row end and the restarts fall in a different column from row to row.
    o.restartMcus = 7;
    list.push_back({"ycc422_restart7_90x50", 90, 50, o});
  }
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 1, 1);
    o.quality = 100;
    list.push_back({"ycc444_q100_48x40", 48, 40, o});
  }
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    o.quality = 8;
    o.optimizeCoding = true;
    list.push_back({"ycc420_q8_optimized_72x56", 72, 56, o});
  }
  // The smallest image possible: one 16x16 MCU that holds a single real pixel, the rest being
  // padding.
  list.push_back({"ycc420_1x1", 1, 1, SpaceAndSampling(JpegSpace::kYcc, 2, 2)});
  // 17 is one pixel past a 16-pixel MCU, so the second MCU column carries one real column.
  list.push_back({"ycc422_17x13", 17, 13, SpaceAndSampling(JpegSpace::kYcc, 2, 1)});
  // 513 pixels need 33 MCUs, the last with one real column, while the 9 rows fit in a single MCU
  // row.
  list.push_back({"ycc420_wide_513x9", 513, 9, SpaceAndSampling(JpegSpace::kYcc, 2, 2)});
  list.push_back({"ycc420_640x480", 640, 480, SpaceAndSampling(JpegSpace::kYcc, 2, 2)});
  list.push_back({"rgb_adobe_50x40", 50, 40, SpaceAndSampling(JpegSpace::kRgb, 1, 1)});
  list.push_back({"cmyk_adobe_48x40", 48, 40, SpaceAndSampling(JpegSpace::kCmyk, 1, 1)});
  list.push_back({"ycck_adobe_56x41", 56, 41, SpaceAndSampling(JpegSpace::kYcck, 2, 2)});
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kCmyk, 1, 1);
    o.adobe = false;
    list.push_back({"cmyk_no_adobe_40x32", 40, 32, o});
    // Another APP segment last: the plain CMYK model.
    o.exif = testsupport::ExifBlock(false, 1, 72, 72, 2);
    // The same options object is used again, so adobe = false still holds here and the Exif block
    // is the only difference between the two cases.
    list.push_back({"cmyk_exif_no_adobe_40x32", 40, 32, o});
  }
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    // Orientation 6 describes a quarter turn for display; the width and height in the fixture stay
    // those of the coded image, 66x50.
    o.exif = testsupport::ExifBlock(true, 6, 300, 300, 2);
    o.comments = {"first comment", "second comment"};
    list.push_back({"ycc420_exif_comments_66x50", 66, 50, o});
  }
  return list;
}

struct GeneratedTiff {
  const char* name;
  uint32_t width;
  uint32_t height;
  JpegTiffOptions options;
};

// Photometric uses the TIFF numbers: 1 grey, 2 RGB, 5 CMYK, 6 YCbCr. Options not set here keep
// their defaults, and callers add byte order, tiles or separate planes afterwards.
JpegTiffOptions TiffOptions(uint16_t photometric, uint16_t h, uint16_t v, uint32_t rows) {
  JpegTiffOptions o;
  o.photometric = photometric;
  o.subsampH = h;
  o.subsampV = v;
  o.rowsPerStrip = rows;
  return o;
}

}  // namespace

EncodeOptions SpaceAndSampling(JpegSpace space, int h0, int v0) {
  EncodeOptions o;
  o.space = space;
  o.h0 = h0;
  o.v0 = v0;
  return o;
}

// The count has to match the space handed to the encoder: 1 for grey, 4 for CMYK and YCCK, 3 for
// what remains (YCbCr and RGB).
uint32_t ChannelsFor(JpegSpace s) {
  return s == JpegSpace::kGrey ? 1 : (s == JpegSpace::kCmyk || s == JpegSpace::kYcck) ? 4 : 3;
}

std::vector<JpegFixture> GeneratedJpegFiles() {
  std::vector<JpegFixture> out;
  uint32_t seed = 1;
  for (const GeneratedJpeg& g : GeneratedJpegList()) {
    // The seed advances once per row, starting at 1, which makes the pictures differ between cases
    // yet stay the same from run to run.
    const Picture picture = SyntheticPicture(g.width, g.height, ChannelsFor(g.options.space), seed++);
    JpegFixture f;
    f.name = g.name;
    f.bytes = LibjpegEncode(picture, g.options);
    // A bare JPEG serves as its own reference; the two differ only for the MacBinary case below,
    // where the reference is the stream without its wrapper.
    f.reference = f.bytes;
    f.space = g.options.space;
    f.width = g.width;
    f.height = g.height;
    out.push_back(std::move(f));
  }
  // The same kind of stream behind a MacBinary header: read from byte 128 on.
  JpegFixture mac;
  mac.name = "macbinary_ycc420_72x40";
  mac.reference = LibjpegEncode(SyntheticPicture(72, 40, 3, 99), SpaceAndSampling(JpegSpace::kYcc, 2, 2));
  mac.bytes = WrapMacBinary(mac.reference);
  mac.formatId = 1535;
  mac.width = 72;
  mac.height = 40;
  out.push_back(std::move(mac));
  return out;
}

std::vector<JpegFixture> GeneratedJpegTiffFiles() {
  // Rows per strip are multiples of the MCU height, 16 with vertical subsampling 2 and 8
  // otherwise, so that a strip ends on an MCU boundary. 70 rows in strips of 16 give 5 strips, the
  // last with 6 rows; 32 rows for a height of 20 give a single strip.
  std::vector<GeneratedTiff> cases = {
      {"tiff7_ycbcr22_96x70_strips16", 96, 70, TiffOptions(6, 2, 2, 16)},
      {"tiff7_ycbcr21_67x33_strips8", 67, 33, TiffOptions(6, 2, 1, 8)},
      {"tiff7_ycbcr11_40x30_strips8", 40, 30, TiffOptions(6, 1, 1, 8)},
      {"tiff7_grey_50x41_strips8", 50, 41, TiffOptions(1, 1, 1, 8)},
      {"tiff7_rgb_40x24_strips16", 40, 24, TiffOptions(2, 1, 1, 16)},
      {"tiff7_cmyk_32x32_strips16", 32, 32, TiffOptions(5, 1, 1, 16)},
      {"tiff7_ycbcr22_one_strip_33x20", 33, 20, TiffOptions(6, 2, 2, 32)},
  };
  GeneratedTiff be{"tiff7_ycbcr22_bigendian_48x40", 48, 40, TiffOptions(6, 2, 2, 16)};
  be.options.bigEndian = true;
  cases.push_back(be);
  // Tiles as wide as the image: a column of tiles reads like strips.
  GeneratedTiff tiled{"tiff7_ycbcr22_tiles_64x16_of_64x40", 64, 40, TiffOptions(6, 2, 2, 16)};
  // 40 rows in tiles of 16 make 3 tiles, and the last one has 8 rows of picture and 8 of padding.
  tiled.options.tileWidth = 64;
  tiled.options.tileLength = 16;
  cases.push_back(tiled);
  std::vector<JpegFixture> out;
  uint32_t seed = 40;
  for (const GeneratedTiff& c : cases) {
    // One channel for photometric 1, four for 5, three for the RGB and YCbCr rows.
    const uint32_t channels = c.options.photometric == 1 ? 1 : c.options.photometric == 5 ? 4 : 3;
    JpegFixture f;
    f.name = c.name;
    f.bytes = LibtiffJpegTiff(SyntheticPicture(c.width, c.height, channels, seed++), c.options);
    f.space = c.options.photometric == 1 ? JpegSpace::kGrey : c.options.photometric == 5 ? JpegSpace::kCmyk
                                                                                          : JpegSpace::kYcc;
    f.formatId = 1501;
    f.width = c.width;
    f.height = c.height;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<JpegFixture> GeneratedTiledJpegTiffFiles() {
  // A row describes either tiles or strips. A tileWidth of 0 selects strips, and tileLength then
  // means rows per strip.
  struct Tiled {
    const char* name;
    uint32_t width, height;
    uint16_t photometric, subsampH, subsampV;
    uint32_t tileWidth, tileLength;  // 0 x rows: strips (separate planes)
    bool bigEndian;
    bool separate;
  };
  // Tile sides are multiples of 16, as TIFF asks, while the images mostly are not, which leaves
  // partly filled tiles at the right and bottom. 75x50 in 32x16 tiles gives 3 across and 4 down,
  // 12 tiles; with separate planes the grid repeats per channel, so 45x37 in 16x16 tiles gives 3
  // times 9, 27.
  const Tiled cases[] = {
      {"tiff7_tiles_ycbcr22_32x16_of_75x50", 75, 50, 6, 2, 2, 32, 16, false, false},
      {"tiff7_tiles_ycbcr22_16x32_of_70x45_be", 70, 45, 6, 2, 2, 16, 32, true, false},
      {"tiff7_tiles_ycbcr21_16x16_of_45x37", 45, 37, 6, 2, 1, 16, 16, false, false},
      {"tiff7_tiles_ycbcr11_16x16_of_40x23", 40, 23, 6, 1, 1, 16, 16, false, false},
      {"tiff7_tiles_grey_16x16_of_50x41", 50, 41, 1, 1, 1, 16, 16, false, false},
      {"tiff7_tiles_rgb_32x16_of_70x33", 70, 33, 2, 1, 1, 32, 16, false, false},
      {"tiff7_tiles_cmyk_16x16_of_33x20", 33, 20, 5, 1, 1, 16, 16, false, false},
      {"tiff7_tiles_one_64x64_of_40x30", 40, 30, 6, 2, 2, 64, 64, false, false},
      {"tiff7_planes_tiles_rgb_16x16_of_45x37", 45, 37, 2, 1, 1, 16, 16, false, true},
      {"tiff7_planes_strips_rgb_8_of_41x29_be", 41, 29, 2, 1, 1, 0, 8, true, true},
  };
  std::vector<JpegFixture> out;
  uint32_t seed = 90;
  for (const Tiled& c : cases) {
    // Tiled rows pass a fixed 16 for rows per strip. For the strip row tileLength goes in here and
    // the tile length below is set to 0, so the two layouts are never requested together.
    JpegTiffOptions o = TiffOptions(c.photometric, c.subsampH, c.subsampV, c.tileWidth != 0 ? 16 : c.tileLength);
    o.tileWidth = c.tileWidth;
    o.tileLength = c.tileWidth != 0 ? c.tileLength : 0;
    o.bigEndian = c.bigEndian;
    o.separate = c.separate;
    const uint32_t channels = c.photometric == 1 ? 1 : c.photometric == 5 ? 4 : 3;
    JpegFixture f;
    f.name = c.name;
    f.bytes = LibtiffJpegTiff(SyntheticPicture(c.width, c.height, channels, seed++), o);
    f.space = c.photometric == 1 ? JpegSpace::kGrey : c.photometric == 5 ? JpegSpace::kCmyk : JpegSpace::kYcc;
    f.formatId = 1501;
    f.width = c.width;
    f.height = c.height;
    out.push_back(std::move(f));
  }
  return out;
}

// Wraps a complete JPEG file as an old-style (compression 6) TIFF with one strip. The interchange
// tags and the strip tags point at the same blob, so both routes lead to the same bytes. The tags
// state three channels and 2x2 subsampling regardless of the input, so `jpeg` has to be a YCbCr
// 4:2:0 stream of the given size.
std::vector<uint8_t> InterchangeTiff(const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height) {
  TiffBuilder b;
  const BlobId blob = b.AddBlob(jpeg);
  auto& ifd = b.AddIfd();
  ifd.BasicImage(width, height, 8, 3, 6)
      .Short(kTagCompression, {6})
      .Long(kTagJpegInterchangeFormat, {V::OffsetOf(blob)})
      .Long(kTagJpegInterchangeFormatLength, {V::SizeOf(blob)})
      .Long(kTagStripOffsets, {V::OffsetOf(blob)})
      .Long(kTagStripByteCounts, {V::SizeOf(blob)})
      .Long(kTagRowsPerStrip, {height})
      .Short(kTagYCbCrSubSampling, {2, 2})
      .Short(kTagJpegProc, {1})
      .Short(kTagPlanarConfiguration, {1});
  return b.Build();
}

// Writes an old-style TIFF whose tables lie outside the strips, and stores the same scan as a
// normal JPEG in *equivalentJpeg, which must not be null. Width and height must fit in 16 bits. A
// rowsPerStrip of 0, or one not below the height, means a single strip; otherwise it must be a
// multiple of the MCU height, 16 in colour and 8 in grey. `interchange` adds a header stream
// beside the table tags, and `studioRange` is meant for colour, since its tag holds values for
// three channels.
std::vector<uint8_t> TableTiff(uint32_t width, uint32_t height, bool colour, uint32_t seed,
                               std::vector<uint8_t>* equivalentJpeg, uint32_t rowsPerStrip, bool interchange,
                               bool studioRange) {
  ScanLayout layout;
  layout.width = static_cast<uint16_t>(width);
  layout.height = static_cast<uint16_t>(height);
  if (colour) {
    layout.frame = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 2}};
    layout.scan = {{1, 0, 0}, {2, 1, 1}, {3, 2, 2}};
    // Cr codes with table slot 2, which holds the chrominance tables here.
    layout.dcTables[2] = StandardDc(1);
    layout.acTables[2] = StandardAc(1);
  } else {
    layout.frame = {{1, 1, 1, 0}};
    layout.scan = {{1, 0, 0}};
  }
  const std::array<QuantTable, 4> quant = {StandardQuant(false, 80), StandardQuant(true, 80),
                                           StandardQuant(true, 80), StandardQuant(true, 80)};
  // Sample planes in YCbCr: a luma picture and gentle chroma ramps.
  const Picture picture = SyntheticPicture(width, height, 1, seed);
  std::vector<std::vector<uint8_t>> planes;
  planes.push_back(picture.samples);
  if (colour) {
    // Rounded up, because EncodeSamples() expects chroma planes of ceil(size / 2) under 2x2
    // sampling; a width of 45 would give 23.
    const uint32_t cw = (width + 1) / 2;
    const uint32_t ch = (height + 1) / 2;
    std::vector<uint8_t> cb(size_t{cw} * ch);
    std::vector<uint8_t> cr(size_t{cw} * ch);
    for (uint32_t y = 0; y < ch; ++y) {
      for (uint32_t x = 0; x < cw; ++x) {
        // Cb climbs from 90 to 160 across the plane and Cr falls from 170 to 110 down it, so a
        // swap of the two or of the axes shows. With 28 columns, x = 13 gives 90 + 910 / 27 = 123.
        // The max() avoids a division by zero when the plane is one sample wide or high.
        cb[y * cw + x] = static_cast<uint8_t>(90 + 70 * x / std::max(1u, cw - 1));
        cr[y * cw + x] = static_cast<uint8_t>(170 - 60 * y / std::max(1u, ch - 1));
      }
    }
    planes.push_back(cb);
    planes.push_back(cr);
  }
  const uint32_t mcuHeight = colour ? 16 : 8;
  const uint32_t mcusWide = (width + (colour ? 15 : 7)) / (colour ? 16 : 8);
  if (rowsPerStrip != 0 && rowsPerStrip < height) {
    // One restart interval equals one strip, which is what allows the scan to be cut below. For
    // 50x70 in colour with 16 rows per strip: 4 MCUs per row times 1 MCU row is an interval of 4,
    // and 5 MCU rows give 4 markers and 5 strips.
    layout.restartInterval = static_cast<uint16_t>(mcusWide * (rowsPerStrip / mcuHeight));
  } else {
    // The RowsPerStrip tag written further down needs a real value even when the caller passed 0.
    rowsPerStrip = height;
  }
  const std::vector<uint8_t> scan = EncodeScan(layout, EncodeSamples(layout, planes, quant, colour));
  std::vector<std::vector<uint8_t>> strips(1);
  for (size_t i = 0; i < scan.size(); ++i) {
    // Masking with 0xF8 matches D0 to D7, thus RST0 to RST7. A 0xFF inside coded data is followed
    // by a stuffed 0x00, so it never matches and is kept with its stuffing. The marker itself is
    // dropped, and each strip starts on a byte boundary because the encoder pads before a restart.
    if (scan[i] == 0xFF && i + 1 < scan.size() && (scan[i + 1] & 0xF8) == kRst0) {
      strips.emplace_back();
      ++i;
      continue;
    }
    strips.back().push_back(scan[i]);
  }
  std::vector<uint8_t> headersOnly;
  {
    JpegBuilder j;
    j.Soi();
    for (uint8_t t = 0; t < (colour ? 3 : 1); ++t) j.Dqt(t, quant[t]);
    j.Sof(0, 8, layout.height, layout.width, layout.frame);
    if (layout.restartInterval != 0) j.Dri(layout.restartInterval);
    for (uint8_t t = 0; t < (colour ? 3 : 1); ++t) {
      j.Dht(0, t, StandardDc(t == 0 ? 0 : 1)).Dht(1, t, StandardAc(t == 0 ? 0 : 1));
    }
    // Taken before SOS is appended: this copy ends after the Huffman tables and holds no scan. The
    // builder then goes on to form the full file, with the restart markers still in the scan and
    // DRI announcing them.
    headersOnly = j.Bytes();
    j.Sos(layout.scan).Raw(scan).Eoi();
    *equivalentJpeg = j.Bytes();
  }
  if (interchange) {
    // The header stream stops short of SOS, so the scan header goes in front of the first strip's
    // data. Later strips stay pure entropy-coded data.
    JpegBuilder sos;
    sos.Sos(layout.scan);
    std::vector<uint8_t> first = sos.Bytes();
    first.insert(first.end(), strips[0].begin(), strips[0].end());
    strips[0] = first;
  }
  TiffBuilder b;
  const BlobId headers = b.AddBlob(headersOnly);
  std::vector<V> q;
  std::vector<V> dc;
  std::vector<V> ac;
  const size_t n = colour ? 3 : 1;
  for (size_t i = 0; i < n; ++i) {
    // The entries narrow to bytes without loss because StandardQuant() clamps to 1..255; they stay
    // in zigzag order.
    q.push_back(V::OffsetOf(b.AddBlob(std::vector<uint8_t>(quant[i].begin(), quant[i].end()))));
    // Lays a Huffman table out as the TIFF table tags expect it: 16 code counts, then the symbols,
    // without the class and index byte that DHT has.
    auto table = [](const HuffmanCodeTable& s) {
      std::vector<uint8_t> t(s.bits.begin(), s.bits.end());
      t.insert(t.end(), s.values.begin(), s.values.end());
      return t;
    };
    dc.push_back(V::OffsetOf(b.AddBlob(table(StandardDc(i == 0 ? 0 : 1)))));
    ac.push_back(V::OffsetOf(b.AddBlob(table(StandardAc(i == 0 ? 0 : 1)))));
  }
  std::vector<V> offsets;
  std::vector<V> counts;
  for (const std::vector<uint8_t>& strip : strips) {
    // A few unrelated bytes between strips: each strip is read from its own
    // offset, not as the continuation of the one before.
    if (!offsets.empty()) (void)b.AddBlob({0x5A, 0xFF, 0x00, 0xA5, 0x33});
    const BlobId blob = b.AddBlob(strip);
    offsets.push_back(V::OffsetOf(blob));
    counts.push_back(V::SizeOf(blob));
  }
  auto& ifd = b.AddIfd();
  ifd.BasicImage(width, height, 8, colour ? 3 : 1, colour ? 6 : 1)
      .Short(kTagCompression, {6})
      .Short(kTagJpegProc, {1})
      .Long(kTagJpegQTables, q)
      .Long(kTagJpegDcTables, dc)
      .Long(kTagJpegAcTables, ac)
      .Long(kTagStripOffsets, offsets)
      .Long(kTagStripByteCounts, counts)
      .Long(kTagRowsPerStrip, {rowsPerStrip});
  if (colour) ifd.Short(kTagYCbCrSubSampling, {2, 2}).Short(kTagPlanarConfiguration, {1});
  if (studioRange) {
    // Black and white pairs for Y, Cb and Cr. Only this tag marks the studio range; the samples
    // are coded exactly as they would be without it.
    ifd.Rational(kTagReferenceBlackWhite, {{16, 1}, {235, 1}, {128, 1}, {240, 1}, {128, 1}, {240, 1}});
  }
  if (interchange) {
    ifd.Long(kTagJpegInterchangeFormat, {V::OffsetOf(headers)})
        .Long(kTagJpegInterchangeFormatLength, {V::SizeOf(headers)});
  }
  return b.Build();
}


std::vector<OldStyleFixture> OldStyleJpegTiffFiles() {
  std::vector<OldStyleFixture> out;
  // Takes its arguments by value, so the fixtures keep their own copies while `bytes` and
  // `equivalent` are overwritten by the next case.
  auto add = [&out](std::string name, std::vector<uint8_t> bytes, std::vector<uint8_t> reference, JpegSpace space,
                    bool studio) { out.push_back({std::move(name), std::move(bytes), std::move(reference), space, studio}); };
  add("tiff6_interchange_ycc420_64x48",
      InterchangeTiff(LibjpegEncode(SyntheticPicture(64, 48, 3, 61), SpaceAndSampling(JpegSpace::kYcc, 2, 2)), 64, 48),
      {}, JpegSpace::kYcc, false);
  std::vector<uint8_t> equivalent;
  // TableTiff() runs in its own statement before add(), because C++ leaves the order of argument
  // evaluation open: in one call, `equivalent` could be copied before it is filled.
  std::vector<uint8_t> bytes = TableTiff(56, 40, true, 62, &equivalent);
  add("tiff6_tables_ycc420_56x40", bytes, equivalent, JpegSpace::kYcc, false);
  bytes = TableTiff(45, 30, false, 63, &equivalent);
  add("tiff6_tables_grey_45x30", bytes, equivalent, JpegSpace::kGrey, false);
  bytes = TableTiff(50, 70, true, 64, &equivalent, 16);
  add("tiff6_tables_ycc420_strips16_50x70", bytes, equivalent, JpegSpace::kYcc, false);
  bytes = TableTiff(41, 37, false, 65, &equivalent, 8);
  add("tiff6_tables_grey_strips8_41x37", bytes, equivalent, JpegSpace::kGrey, false);
  bytes = TableTiff(48, 64, true, 66, &equivalent, 16, true);
  add("tiff6_interchange_headers_strips16_48x64", bytes, equivalent, JpegSpace::kYcc, false);
  // Samples coded in the studio range: the equivalent JPEG file decodes
  // them as full range, so it is no reference.
  add("tiff6_tables_ycc420_studio_range_56x40", TableTiff(56, 40, true, 67, &equivalent, 0, false, true), {},
      JpegSpace::kYcc, true);
  // `equivalent` is only a place for the output here; the empty reference is what gets stored, so
  // nesting the call is harmless.
  add("tiff6_interchange_headers_studio_range_strips16_48x64",
      TableTiff(48, 64, true, 68, &equivalent, 16, true, true), {}, JpegSpace::kYcc, true);
  return out;
}

}  // namespace testsupport
