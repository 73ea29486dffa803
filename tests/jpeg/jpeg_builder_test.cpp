// The JPEG fixture builder checked against libjpeg: its tables are the
// standard's, and the streams it writes decode without warnings to the
// samples it was given.
#include "support/jpeg_builder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <jpeglib.h>

namespace testsupport {
namespace {

// A default Decoded reads as a failure. ok turns true only once DecodeRaw has run to its end, so
// after a libjpeg error the sizes and pixels may be half filled; the tests assert ok before they
// look at pixels.
struct Decoded {
  bool ok = false;
  int warnings = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;  // raw component values (no colour conversion)
};

// base has to stay the first member: libjpeg passes back only cinfo->err, which points at base,
// and TrapExit casts that pointer to the whole ErrorTrap to reach escape.
struct ErrorTrap {
  jpeg_error_mgr base;
  jmp_buf escape;
};

// libjpeg requires that error_exit does not return to its caller. The jump lands in DecodeRaw's
// setjmp, which then yields 1.
void TrapExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->escape, 1); }
void Quiet(j_common_ptr, int) {}

// Decodes keeping the stream's own colour space (YCbCr stays YCbCr), with
// the integer IDCT and replication upsampling.
bool DecodeRaw(const std::vector<uint8_t>& bytes, jpeg_decompress_struct* cinfo, ErrorTrap* trap, Decoded* out) {
  // The jump target is set before the first library call, since the calls below may end in
  // TrapExit. The objects live in Decode's frame and so outlast the jump, and Decode zeroed cinfo,
  // so it can be destroyed even if creation itself failed.
  if (setjmp(trap->escape)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  // Must follow jpeg_read_header, which fills in jpeg_color_space and a default output space, and
  // precede jpeg_start_decompress, which acts on the choice.
  cinfo->out_color_space = cinfo->jpeg_color_space;
  cinfo->dct_method = JDCT_ISLOW;
  // Replication lets the sampling test find a component's sample by dividing pixel coordinates;
  // smoothing would mix in its neighbours.
  cinfo->do_fancy_upsampling = FALSE;
  jpeg_start_decompress(cinfo);
  out->width = cinfo->output_width;
  out->height = cinfo->output_height;
  out->components = cinfo->output_components;
  const size_t stride = size_t{out->width} * out->components;
  out->pixels.resize(stride * out->height);
  while (cinfo->output_scanline < cinfo->output_height) {
    // libjpeg advances output_scanline as rows are read, so the row pointer is worked out afresh
    // on each pass.
    JSAMPROW row = out->pixels.data() + stride * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  out->warnings = static_cast<int>(cinfo->err->num_warnings);
  jpeg_destroy_decompress(cinfo);
  return true;
}

Decoded Decode(const std::vector<uint8_t>& bytes) {
  Decoded out;
  jpeg_decompress_struct cinfo{};
  ErrorTrap trap{};
  cinfo.err = jpeg_std_error(&trap.base);
  trap.base.error_exit = TrapExit;
  trap.base.emit_message = Quiet;
  out.ok = DecodeRaw(bytes, &cinfo, &trap, &out);
  return out;
}

TEST(JpegBuilderTables, StandardTablesMatchLibjpegDefaults) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Set before jpeg_set_defaults, which derives the JPEG colour space and component setup from it.
  c.in_color_space = JCS_YCbCr;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  for (int which = 0; which < 2; ++which) {
    const JHUFF_TBL* dc = c.dc_huff_tbl_ptrs[which];
    const JHUFF_TBL* ac = c.ac_huff_tbl_ptrs[which];
    for (int i = 0; i < 16; ++i) {
      // libjpeg indexes bits by code length and leaves entry 0 unused; the builder's array starts
      // at length 1, hence i + 1.
      EXPECT_EQ(StandardDc(which).bits[i], dc->bits[i + 1]) << which << " dc bits " << i;
      EXPECT_EQ(StandardAc(which).bits[i], ac->bits[i + 1]) << which << " ac bits " << i;
    }
    for (size_t k = 0; k < StandardDc(which).values.size(); ++k) EXPECT_EQ(StandardDc(which).values[k], dc->huffval[k]);
    for (size_t k = 0; k < StandardAc(which).values.size(); ++k) EXPECT_EQ(StandardAc(which).values[k], ac->huffval[k]);
    const QuantTable q = StandardQuant(which == 1, 75);
    const auto& zz = ZigzagToNatural();
    // The builder keeps quantisers in zigzag order, libjpeg in natural order. At k = 2 the
    // builder's third value is compared with quantval[8], the first entry of the second row.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(q[k], c.quant_tbl_ptrs[which]->quantval[zz[k]]) << which << " q " << k;
  }
  jpeg_destroy_compress(&c);
  // Hand-checked corners of the zigzag walk.
  const auto& zz = ZigzagToNatural();
  // Natural indexes are row x 8 + column: the walk steps right to 1, down-left to 8, then down to
  // 16, and ends in the bottom right corner at 63.
  EXPECT_EQ(zz[1], 1);
  EXPECT_EQ(zz[2], 8);
  EXPECT_EQ(zz[3], 16);
  EXPECT_EQ(zz[63], 63);
}

TEST(JpegBuilderTables, CanonicalCodesOfTheDcLuminanceTable) {
  // Annex K.3.1: category 0 is 00, 1..5 are 010..110, 6 is 1110.
  const HuffmanCode c = DeriveCodes(StandardDc(0));
  // Canonical codes count up within a length and gain a zero bit at each longer one: 110 for
  // category 5 plus one is 111, which becomes 1110 for category 6. From there each length holds
  // one code, so category 11 needs nine bits.
  EXPECT_EQ(c.length[0], 2);
  EXPECT_EQ(c.code[0], 0b00);
  EXPECT_EQ(c.length[5], 3);
  EXPECT_EQ(c.code[5], 0b110);
  EXPECT_EQ(c.length[6], 4);
  EXPECT_EQ(c.code[6], 0b1110);
  EXPECT_EQ(c.length[11], 9);
  EXPECT_EQ(c.code[11], 0b111111110);
}

TEST(JpegBuilderScan, DcOnlyBlocksDecodeToTheirLevels) {
  // Quant 8, DC d: the block is flat at 128 + d (the DC gain of the IDCT is 1/8).
  ScanLayout layout;
  layout.width = 24;
  layout.height = 16;
  layout.frame = {{1, 1, 1, 0}};
  layout.scan = {{1, 0, 0}};
  // Has to agree with the Dri(2) below: EncodeScan is given the layout, while the decoder learns
  // the interval from the DRI segment.
  layout.restartInterval = 2;
  ComponentBlocks grid = EmptyBlocks(layout, 0, false);
  ASSERT_EQ(grid.blocksWide, 3u);
  ASSERT_EQ(grid.blocksHigh, 2u);
  // One level per block in row order. 127 and -128 land exactly on the sample limits 255 and 0.
  const int16_t levels[6] = {-100, 0, 50, 127, -128, 3};
  for (int i = 0; i < 6; ++i) grid.blocks[i][0] = levels[i];
  JpegBuilder b;
  b.Soi().Dqt(0, FlatQuant(8)).Sof(0, 8, 16, 24, layout.frame).StandardHuffmanTables().Dri(2).Sos(layout.scan)
      .Raw(EncodeScan(layout, {grid})).Eoi();
  const Decoded d = Decode(b.Bytes());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.warnings, 0);
  for (int i = 0; i < 6; ++i) {
    // Probes one sample inside each 8 x 8 block. Block 4 is row 1, column 1: y = 11, x = 13, and
    // its level -128 must read back as 0.
    const uint32_t y = (i / 3) * 8 + 3;
    const uint32_t x = (i % 3) * 8 + 5;
    EXPECT_EQ(d.pixels[y * 24 + x], std::clamp(128 + levels[i], 0, 255)) << "block " << i;
  }
  // RST0 after the second MCU, RST1 after the fourth, none after the last.
  const std::vector<size_t> markers = MarkerOffsets(b.Bytes());
  int restarts = 0;
  // The mask drops the low three bits, which number the restart markers 0 to 7, so any RSTn
  // compares equal to RST0.
  for (size_t at : markers) restarts += (b.Bytes()[at + 1] & 0xF8) == kRst0;
  EXPECT_EQ(restarts, 2);
}

struct SamplingCase {
  const char* name;
  std::vector<FrameComponent> frame;
  uint16_t width;
  uint16_t height;
  uint16_t restart;
};

// Shown by name in test listings and failure messages.
void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class JpegBuilderSampling : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(JpegBuilderSampling, LibjpegDecodesTheSamplePlanes) {
  const SamplingCase& c = GetParam();
  ScanLayout layout;
  layout.width = c.width;
  layout.height = c.height;
  layout.frame = c.frame;
  layout.restartInterval = c.restart;
  uint32_t maxH = 1, maxV = 1;
  for (const auto& f : c.frame) {
    maxH = std::max<uint32_t>(maxH, f.h);
    maxV = std::max<uint32_t>(maxV, f.v);
  }
  std::vector<std::vector<uint8_t>> planes;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (size_t i = 0; i < c.frame.size(); ++i) {
    // Plane sizes round up. For 4:2:0 at 45 x 31 the chroma planes are (45 + 1) / 2 = 23 wide and
    // (31 + 1) / 2 = 16 high.
    const uint32_t w = (c.width * c.frame[i].h + maxH - 1) / maxH;
    const uint32_t h = (c.height * c.frame[i].v + maxV - 1) / maxV;
    sizes.push_back({w, h});
    std::vector<uint8_t> p(size_t{w} * h);
    // Smooth ramps, different per component, so a wrong block order shows.
    for (uint32_t y = 0; y < h; ++y) {
      // Values stay within 40 to 209, clear of clipping at 0 and 255. In the first row the ramp
      // wraps after x = 56: 208 is followed by 41.
      for (uint32_t x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(40 + (x * 3 + y * (i + 1)) % 170);
    }
    planes.push_back(std::move(p));
  }
  const std::vector<uint8_t> file = BaselineJpeg(layout, planes, 100);
  const Decoded d = Decode(file);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.warnings, 0);
  ASSERT_EQ(d.width, c.width);
  ASSERT_EQ(d.height, c.height);
  // Full-size output: replicated components are compared at their own
  // sample positions.
  int worst = 0;
  for (size_t i = 0; i < c.frame.size(); ++i) {
    const uint32_t sx = maxH / c.frame[i].h;
    const uint32_t sy = maxV / c.frame[i].v;
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        const int got = d.pixels[(size_t{y} * c.width + x) * d.components + i];
        // Maps an output pixel back to the sample it was replicated from. For 4:2:0 chroma at 45 x
        // 31, pixel (44, 30) gives sample (22, 15), index 15 x 23 + 22 = 367, the last of the 368.
        const int want = planes[i][(y / sy) * sizes[i].first + x / sx];
        worst = std::max(worst, std::abs(got - want));
      }
    }
  }
  // Quality 100 (all quantisers 1) leaves rounding only, apart from the
  // ramps' wrap edges.
  EXPECT_LE(worst, 12) << c.name;
}

// Sizes such as 37 x 21 and 45 x 31 leave partly filled MCUs at the right and bottom edges. A last
// field of 0 means no restarts. The names become test name suffixes, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegBuilderSampling,
    ::testing::Values(SamplingCase{"grey_odd", {{1, 1, 1, 0}}, 37, 21, 0},
                      SamplingCase{"444", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 19, 9, 3},
                      SamplingCase{"422", {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 33, 17, 0},
                      SamplingCase{"420_restarts", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 45, 31, 1},
                      SamplingCase{"440", {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 16, 40, 0},
                      SamplingCase{"411", {{1, 4, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, 70, 8, 2}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) { return std::string(info.param.name); });

TEST(JpegBuilderSegments, MetadataSegmentsAndWrapper) {
  JpegBuilder b;
  b.Soi().Jfif(1, 300, 301).Exif(ExifBlock(true, 6, 72, 72, 2)).Xmp("<x/>").PhotoshopResolution(150, 150)
      .Adobe(1).Comment("hi");
  const std::vector<uint8_t>& s = b.Bytes();
  // SOI, then APP0 with length 16 and density 300 x 301.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[2], 0xFF);
  EXPECT_EQ(s[3], kApp0);
  EXPECT_EQ((s[4] << 8) | s[5], 16);
  // APP0 starts at 2: marker, length, five identifier bytes, two version bytes and the unit put
  // the X density at 14.
  EXPECT_EQ((s[14] << 8) | s[15], 300);
  EXPECT_EQ((s[16] << 8) | s[17], 301);
  // APP1 EXIF: "Exif\0\0" then "MM", 42.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[24]), 4), "Exif");
  EXPECT_EQ(s[30], 'M');
  EXPECT_EQ(s[33], 42);
  const std::vector<size_t> markers = MarkerOffsets(s);
  // SOI, APP0, two APP1 (EXIF and XMP), APP13, APP14 and COM.
  ASSERT_EQ(markers.size(), 7u);
  EXPECT_EQ(s[markers[6] + 1], kCom);
  // The comment closes the stream: marker 2, length 2 and the two characters of "hi".
  EXPECT_EQ(s.size() - markers[6], 6u);

  const std::vector<uint8_t> wrapped = WrapMacBinary(s);
  EXPECT_EQ(wrapped.size() % 128, 0u);
  // The Mac file type and creator sit at offset 65 of the 128-byte header; the JPEG itself starts
  // right after it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wrapped[65]), 8), "JPEG8BIM");
  EXPECT_EQ(wrapped[128], 0xFF);
  EXPECT_EQ(wrapped[129], kSoi);
  EXPECT_EQ(Truncated(s, 3).size(), 3u);
}

}  // namespace
}  // namespace testsupport
