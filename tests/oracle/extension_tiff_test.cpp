// TIFF layouts the filter decodes only when a host switches them on through
// kOptionExtensions: tiles of any size, separate planes, 16-bit samples
// under every compression, other bit depths, subsampled YCbCr. Each fixture
// is written with libtiff at test time, in both byte orders. With its bits
// set, the filter's page must equal
// libtiff's RGBA rendering, a host stopping after every row must see the
// same rows, and restores (also in the middle of a tile row) must give the
// rows again; with the option absent, the file is refused exactly as
// before. Every allocation failing in turn must leave no block or stream.
// Deflate strips with FillOrder 2 likewise, against libtiff's decode.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "rasterin/options.h"
#include "refhost/linked_filter.h"
#include "refhost/option_service.h"
#include "support/filter_harness.h"

namespace {

struct ExtCase {
  const char* name;
  uint32_t width, height;
  uint16_t samples, bits, photometric, compression;
  uint16_t predictor;       // 1 none, 2 horizontal
  uint32_t tileWidth;       // 0: strips
  uint32_t tileLength;      // rows per tile, or rows per strip
  bool separate;            // PlanarConfiguration 2
  bool bigEndian;
  uint16_t extraSample;     // 0 none, else EXTRASAMPLE_* of the last sample
  uint32_t extensions;      // bits the layout needs
  uint32_t tolerance;       // largest channel difference allowed
  uint32_t strictBailCode;  // HostCbBailOut code with the option absent
  // YCbCr: luma samples per data unit across and down (0: full
  // resolution), YCbCrPositioning (0: tag left out), and a studio-range
  // ReferenceBlackWhite instead of the default.
  uint16_t subH, subV, positioning;
  bool studioRange;
};

void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.name; }

constexpr uint16_t kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW, kPackBits = COMPRESSION_PACKBITS,
                   kDeflate = COMPRESSION_ADOBE_DEFLATE, kG4 = COMPRESSION_CCITTFAX4;
constexpr uint16_t kRgb = PHOTOMETRIC_RGB, kBlack = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE,
                   kCmyk = PHOTOMETRIC_SEPARATED, kPalette = PHOTOMETRIC_PALETTE, kYcc = PHOTOMETRIC_YCBCR;
constexpr uint32_t kTiles = kExtTiles, kPlanes = kExtSeparatePlanes, kSixteen = kExtSixteenBitCompressed,
                   kDepths = kExtOtherBitDepths, kSub = kExtSubsampledYcbcr;
constexpr uint16_t kCentred = YCBCRPOSITION_CENTERED, kCosited = YCBCRPOSITION_COSITED;

const ExtCase kCases[] = {
    // name                   w   h spp bits photo compr pred tileW tileL sep   BE    extra ext tol strict
    // Tiles: edge tiles cropped on both sides, every road.
    {"tiles_rgb8_none_le", 37, 29, 3, 8, kRgb, kNone, 1, 16, 16, false, false, 0, kTiles, 0, 14},
    {"tiles_rgb8_none_be", 37, 29, 3, 8, kRgb, kNone, 1, 16, 16, false, true, 0, kTiles, 0, 14},
    {"tiles_rgb8_lzw_pred_le", 70, 45, 3, 8, kRgb, kLzw, 2, 32, 16, false, false, 0, kTiles, 0, 14},
    {"tiles_rgb8_lzw_pred_be", 70, 45, 3, 8, kRgb, kLzw, 2, 32, 16, false, true, 0, kTiles, 0, 14},
    {"tiles_grey8_packbits_le", 50, 33, 1, 8, kBlack, kPackBits, 1, 16, 32, false, false, 0, kTiles, 0, 14},
    {"tiles_grey8_packbits_be", 50, 33, 1, 8, kWhite, kPackBits, 1, 16, 32, false, true, 0, kTiles, 0, 14},
    {"tiles_rgba8_deflate_le", 41, 40, 4, 8, kRgb, kDeflate, 2, 16, 16, false, false, EXTRASAMPLE_ASSOCALPHA, kTiles, 0,
     14},
    {"tiles_cmyk8_deflate_be", 33, 20, 4, 8, kCmyk, kDeflate, 1, 16, 16, false, true, 0, kTiles, 2, 14},
    {"tiles_grey4_lzw_be", 45, 21, 1, 4, kBlack, kLzw, 1, 16, 16, false, true, 0, kTiles, 0, 14},
    {"tiles_bilevel_none_le", 70, 37, 1, 1, kWhite, kNone, 1, 32, 16, false, false, 0, kTiles, 0, 14},
    {"tiles_bilevel_g4_le", 90, 40, 1, 1, kWhite, kG4, 1, 32, 32, false, false, 0, kTiles, 0, 14},
    // A single tile larger than the image in both directions.
    {"tiles_one_larger_tile", 20, 10, 3, 8, kRgb, kLzw, 1, 32, 32, false, false, 0, kTiles, 0, 14},
    // Separate planes, strips and tiles; the alpha plane gives the mask.
    {"planes_rgb8_none_le", 31, 22, 3, 8, kRgb, kNone, 1, 0, 7, true, false, 0, kPlanes, 0, 9},
    {"planes_rgb8_lzw_pred_be", 31, 22, 3, 8, kRgb, kLzw, 2, 0, 5, true, true, 0, kPlanes, 0, 9},
    {"planes_rgba8_packbits_le", 26, 17, 4, 8, kRgb, kPackBits, 1, 0, 17, true, false, EXTRASAMPLE_ASSOCALPHA, kPlanes,
     0, 9},
    {"planes_cmyk8_deflate_be", 26, 17, 4, 8, kCmyk, kDeflate, 1, 0, 4, true, true, 0, kPlanes, 2, 9},
    {"planes_tiles_rgb8_lzw_le", 40, 35, 3, 8, kRgb, kLzw, 2, 16, 16, true, false, 0, kTiles | kPlanes, 0, 14},
    {"planes_tiles_rgba8_deflate_be", 40, 35, 4, 8, kRgb, kDeflate, 1, 16, 32, true, true, EXTRASAMPLE_ASSOCALPHA,
     kTiles | kPlanes, 0, 14},
    // 16-bit samples under every compression, the predictor in the file's
    // byte order.
    {"sixteen_rgb16_lzw_pred_le", 29, 19, 3, 16, kRgb, kLzw, 2, 0, 6, false, false, 0, kSixteen, 1, 14},
    {"sixteen_rgb16_lzw_pred_be", 29, 19, 3, 16, kRgb, kLzw, 2, 0, 6, false, true, 0, kSixteen, 1, 14},
    {"sixteen_grey16_deflate_pred_be", 29, 19, 1, 16, kBlack, kDeflate, 2, 0, 19, false, true, 0, kSixteen, 1, 14},
    {"sixteen_grey16_packbits_le", 29, 19, 1, 16, kWhite, kPackBits, 1, 0, 4, false, false, 0, kSixteen, 1, 14},
    {"sixteen_rgba16_deflate_le", 23, 15, 4, 16, kRgb, kDeflate, 2, 0, 15, false, false, EXTRASAMPLE_ASSOCALPHA,
     kSixteen, 1, 14},
    {"sixteen_planes_tiles_rgb16_lzw_be", 40, 20, 3, 16, kRgb, kLzw, 2, 16, 16, true, true, 0,
     kTiles | kPlanes | kSixteen, 1, 14},
    // Other depths, each sample scaled to 8 bits (the reference truncates
    // where this rounds: within 1).
    {"depth_grey2_none_le", 37, 11, 1, 2, kBlack, kNone, 1, 0, 4, false, false, 0, kDepths, 1, 14},
    {"depth_grey3_lzw_be", 37, 11, 1, 3, kWhite, kLzw, 1, 0, 11, false, true, 0, kDepths, 1, 14},
    {"depth_grey5_packbits_le", 37, 11, 1, 5, kBlack, kPackBits, 1, 0, 3, false, false, 0, kDepths, 1, 14},
    {"depth_grey7_deflate_be", 37, 11, 1, 7, kBlack, kDeflate, 1, 0, 11, false, true, 0, kDepths, 1, 14},
    {"depth_grey10_lzw_le", 37, 11, 1, 10, kWhite, kLzw, 1, 0, 5, false, false, 0, kDepths, 1, 14},
    {"depth_grey12_none_be", 37, 11, 1, 12, kBlack, kNone, 1, 0, 11, false, true, 0, kDepths, 1, 14},
    {"depth_grey14_deflate_le", 37, 11, 1, 14, kBlack, kDeflate, 1, 0, 2, false, false, 0, kDepths, 1, 14},
    {"depth_rgb10_lzw_be", 29, 13, 3, 10, kRgb, kLzw, 1, 0, 13, false, true, 0, kDepths, 1, 14},
    {"depth_rgb5_none_le", 29, 13, 3, 5, kRgb, kNone, 1, 0, 4, false, false, 0, kDepths, 1, 14},
    // Palette indices below 8 bits but 4 (6 bits: beyond libtiff's renderer,
    // compared with its samples through the ColorMap).
    {"depth_palette2_none_le", 37, 11, 1, 2, kPalette, kNone, 1, 0, 4, false, false, 0, kDepths, 0, 14},
    {"depth_palette2_lzw_be", 37, 11, 1, 2, kPalette, kLzw, 1, 0, 11, false, true, 0, kDepths, 0, 14},
    {"depth_palette3_packbits_le", 29, 9, 1, 3, kPalette, kPackBits, 1, 0, 3, false, false, 0, kDepths, 0, 14},
    {"depth_palette6_deflate_be", 29, 9, 1, 6, kPalette, kDeflate, 1, 0, 9, false, true, 0, kDepths, 0, 14},
    {"depth_palette2_tiles_le", 40, 20, 1, 2, kPalette, kLzw, 1, 16, 16, false, false, 0, kDepths | kTiles, 0, 14},
    // Separate planes of samples narrower than a byte, placed bit by bit.
    {"planes_rgb12_none_le", 19, 13, 3, 12, kRgb, kNone, 1, 0, 5, true, false, 0, kPlanes | kDepths, 1, 14},
    {"planes_rgb10_lzw_be", 21, 13, 3, 10, kRgb, kLzw, 1, 0, 13, true, true, 0, kPlanes | kDepths, 1, 14},
    {"planes_rgb1_packbits_le", 29, 9, 3, 1, kRgb, kPackBits, 1, 0, 4, true, false, 0, kPlanes, 0, 9},
    {"planes_rgb4_deflate_be", 23, 9, 3, 4, kRgb, kDeflate, 1, 0, 9, true, true, 0, kPlanes, 0, 9},
    {"planes_rgb5_none_le", 13, 7, 3, 5, kRgb, kNone, 1, 0, 7, true, false, 0, kPlanes | kDepths, 1, 14},
    {"planes_tiles_rgb14_lzw_le", 40, 20, 3, 14, kRgb, kLzw, 1, 16, 16, true, false, 0, kPlanes | kDepths | kTiles, 1,
     14},
    // Subsampled YCbCr, every unit shape, edge units cut on both sides,
    // strips and tiles, every compression, the predictor on rows of
    // unitRowBytes / v bytes.
    {"ycbcr22_none_le", 37, 29, 3, 8, kYcc, kNone, 1, 0, 6, false, false, 0, kSub, 1, 14, 2, 2, kCentred},
    {"ycbcr21_none_be", 37, 29, 3, 8, kYcc, kNone, 1, 0, 7, false, true, 0, kSub, 1, 14, 2, 1, kCosited},
    {"ycbcr41_lzw_le", 38, 21, 3, 8, kYcc, kLzw, 1, 0, 5, false, false, 0, kSub, 1, 14, 4, 1, kCentred},
    {"ycbcr42_packbits_be", 39, 23, 3, 8, kYcc, kPackBits, 1, 0, 8, false, true, 0, kSub, 1, 14, 4, 2, kCosited},
    {"ycbcr12_deflate_le", 37, 25, 3, 8, kYcc, kDeflate, 1, 0, 4, false, false, 0, kSub, 1, 14, 1, 2, 0},
    // 4 x 4 units an even number across: libtiff's renderer reads a strip
    // as rows of unitRowBytes / 4 bytes, rounded down, and so misses the
    // end of each strip when the units across are odd.
    {"ycbcr44_lzw_be", 37, 27, 3, 8, kYcc, kLzw, 1, 0, 12, false, true, 0, kSub, 1, 14, 4, 4, kCentred},
    {"ycbcr22_one_strip_studio", 35, 19, 3, 8, kYcc, kLzw, 1, 0, 19, false, false, 0, kSub, 1, 14, 2, 2, 0, true},
    {"ycbcr22_lzw_pred_le", 70, 23, 3, 8, kYcc, kLzw, 2, 0, 6, false, false, 0, kSub, 1, 14, 2, 2, kCentred},
    {"ycbcr21_deflate_pred_be", 48, 17, 3, 8, kYcc, kDeflate, 2, 0, 5, false, true, 0, kSub, 1, 14, 2, 1, kCosited},
    {"ycbcr22_tiles_none_le", 37, 29, 3, 8, kYcc, kNone, 1, 16, 16, false, false, 0, kSub | kTiles, 1, 14, 2, 2,
     kCentred},
    {"ycbcr42_tiles_lzw_be", 70, 35, 3, 8, kYcc, kLzw, 1, 32, 16, false, true, 0, kSub | kTiles, 1, 14, 4, 2, kCosited},
    {"ycbcr22_tiles_deflate_pred_le", 99, 20, 3, 8, kYcc, kDeflate, 2, 32, 16, false, false, 0, kSub | kTiles, 1, 14, 2,
     2, 0, true},
    {"ycbcr11_tiles_packbits_be", 37, 29, 3, 8, kYcc, kPackBits, 1, 16, 16, false, true, 0, kTiles, 1, 14, 1, 1,
     kCentred},
};

uint32_t SampleValue(const ExtCase& c, uint32_t x, uint32_t y, uint32_t s) {
  uint32_t v = ((x / 7) + (y / 5)) % 3 == 0 ? 40 * s : (x * 5 + y * 11 + s * 70 + ((x * y) >> 2)) & 0xFF;
  const bool isAlpha = c.extraSample != 0 && s + 1u == c.samples;
  const uint32_t alpha = (x * 13 + y * 7) % 256;
  if (isAlpha) v = alpha;
  if (c.extraSample == EXTRASAMPLE_ASSOCALPHA && !isAlpha) v = v * alpha / 255;
  if (c.bits == 1) return (x / 3 + y / 2 + (x * y) % 5 + s) % 2;
  if (c.bits == 16) return v * 257 + (x & 3) * 5 + (y & 1);
  if (c.bits != 8) return (v * 257 + x) * ((1u << c.bits) - 1) / 65535;
  return v;
}

// Subsampled YCbCr: the region's data units, each subH x subV luma samples
// (rows of the unit in turn) then the Cb and Cr of its top-left pixel;
// pixels past the image are 0.
std::vector<uint8_t> PackUnits(const ExtCase& c, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  for (uint32_t uy = 0; uy < h; uy += c.subV) {
    for (uint32_t ux = 0; ux < w; ux += c.subH) {
      auto at = [&](uint32_t x, uint32_t y, uint32_t s) -> uint8_t {
        return x < c.width && y < c.height ? static_cast<uint8_t>(SampleValue(c, x, y, s)) : 0;
      };
      for (uint32_t j = 0; j < c.subV; ++j) {
        for (uint32_t i = 0; i < c.subH; ++i) out.push_back(at(x0 + ux + i, y0 + uy + j, 0));
      }
      out.push_back(at(x0 + ux, y0 + uy, 1));
      out.push_back(at(x0 + ux, y0 + uy, 2));
    }
  }
  return out;
}

// The samples of the region (x0, y0, w, h), of `plane` or of every sample
// (plane < 0), packed as libtiff expects a strip or tile buffer; pixels
// past the image are 0.
std::vector<uint8_t> PackRegion(const ExtCase& c, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int plane) {
  if (c.subH != 0) return PackUnits(c, x0, y0, w, h);
  const uint32_t perPixel = plane < 0 ? c.samples : 1;
  const size_t rowBytes = (static_cast<size_t>(w) * perPixel * c.bits + 7) / 8;
  std::vector<uint8_t> out(rowBytes * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = &out[y * rowBytes];
    for (uint32_t x = 0; x < w; ++x) {
      if (x0 + x >= c.width || y0 + y >= c.height) continue;
      for (uint32_t k = 0; k < perPixel; ++k) {
        const uint32_t s = plane < 0 ? k : static_cast<uint32_t>(plane);
        const uint32_t v = SampleValue(c, x0 + x, y0 + y, s);
        const uint64_t index = uint64_t{x} * perPixel + k;
        if (c.bits == 8) {
          row[index] = static_cast<uint8_t>(v);
        } else if (c.bits == 16) {
          const uint16_t word = static_cast<uint16_t>(v);
          std::memcpy(&row[index * 2], &word, 2);  // libtiff swaps for "MM"
        } else {
          // Most significant bit first, across byte boundaries.
          const uint64_t bit = index * c.bits;
          for (uint32_t k = 0; k < c.bits; ++k) {
            if ((v >> (c.bits - 1 - k)) & 1) row[(bit + k) / 8] |= static_cast<uint8_t>(0x80u >> ((bit + k) % 8));
          }
        }
      }
    }
  }
  return out;
}

bool WriteFixture(const ExtCase& c, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (c.predictor == 2) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (c.extraSample != 0) {
    const uint16_t kinds[1] = {c.extraSample};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  std::vector<uint16_t> map;
  if (c.photometric == kPalette) {
    // Distinct colours, every value above 0xFF (a 16-bit map).
    const size_t n = size_t{1} << c.bits;
    map.resize(3 * n);
    for (size_t i = 0; i < 3 * n; ++i) map[i] = static_cast<uint16_t>(((i * 97 + (i / n) * 40) % 256) * 257);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  if (c.subH != 0) {
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, c.subH, c.subV);
    if (c.positioning != 0) TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, c.positioning);
    float studio[6] = {16, 235, 128, 240, 128, 240};
    if (c.studioRange) TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, studio);
  }
  const int planes = c.separate ? c.samples : 1;
  bool ok = true;
  if (c.tileWidth != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tileLength);
    for (int p = 0; p < planes && ok; ++p) {
      for (uint32_t y = 0; y < c.height && ok; y += c.tileLength) {
        for (uint32_t x = 0; x < c.width && ok; x += c.tileWidth) {
          std::vector<uint8_t> tile = PackRegion(c, x, y, c.tileWidth, c.tileLength, c.separate ? p : -1);
          ok = TIFFWriteTile(tif, tile.data(), x, y, 0, static_cast<uint16_t>(p)) >= 0;
        }
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.tileLength);
    const uint32_t perPlane = (c.height + c.tileLength - 1) / c.tileLength;
    for (int p = 0; p < planes && ok; ++p) {
      for (uint32_t s = 0; s < perPlane && ok; ++s) {
        const uint32_t y = s * c.tileLength;
        const uint32_t rows = std::min(c.tileLength, c.height - y);
        std::vector<uint8_t> strip = PackRegion(c, 0, y, c.width, rows, c.separate ? p : -1);
        ok = TIFFWriteEncodedStrip(tif, p * perPlane + s, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
      }
    }
  }
  ok = ok && TIFFWriteDirectory(tif);
  TIFFClose(tif);
  return ok;
}

class ExtensionTiff : public ::testing::TestWithParam<ExtCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("rasterin-ext-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void TearDown() override { refhost::ClearGlobalOption(kOptionExtensions); }

  std::vector<uint8_t> Fixture(const ExtCase& c, std::string* path) {
    *path = (dir_ / (std::string(c.name) + ".tif")).string();
    if (!WriteFixture(c, *path)) return {};
    return testsupport::ReadFileBytes(*path);
  }
  static std::filesystem::path dir_;
};
std::filesystem::path ExtensionTiff::dir_;

TEST_P(ExtensionTiff, MatchesLibtiffWithItsBitsAndIsRefusedWithout) {
  const ExtCase& c = GetParam();
  std::string path;
  const std::vector<uint8_t> bytes = Fixture(c, &path);
  ASSERT_FALSE(bytes.empty()) << "libtiff could not write the fixture";

  refhost::ClearGlobalOption(kOptionExtensions);
  const testsupport::FilterDecode strict = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
  EXPECT_FALSE(strict.result.ok);
  EXPECT_EQ(strict.bailCode, c.strictBailCode) << strict.result.error;
  EXPECT_TRUE(strict.memory.Clean()) << strict.memory.Describe();
  // Bits of the other extensions change nothing.
  refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll & ~c.extensions);
  const testsupport::FilterDecode others = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
  EXPECT_EQ(others.bailCode, c.strictBailCode) << others.result.error;

  refhost::SetGlobalOption(kOptionExtensions, c.extensions);
  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
  EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
  EXPECT_EQ(d.streamsLeft, 0);
  ASSERT_TRUE(d.result.ok) << d.result.error << " bail " << d.bailCode;
  ASSERT_EQ(d.pages.size(), 1u);
  testsupport::ReferenceImage ref = testsupport::LibtiffRgba(path, 0);
  // libtiff's renderer takes 1, 2, 4, 8 and 16 bits only.
  if (!ref.ok()) ref = testsupport::LibtiffSampleReference(path, 0);
  ASSERT_TRUE(ref.ok()) << ref.error;
  const testsupport::Comparison cmp = testsupport::ComparePage(d.pages[0], ref, false);
  ASSERT_TRUE(cmp.sizeMatches) << cmp.note;
  EXPECT_LE(cmp.maxDifference, c.tolerance) << "mean " << cmp.meanDifference;

  const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501, 1);
  ASSERT_EQ(stopped.pages.size(), 1u);
  EXPECT_EQ(stopped.pages[0].samples, d.pages[0].samples);
  EXPECT_EQ(stopped.pages[0].alpha, d.pages[0].alpha);

  // Inside the first band, at its last row, inside a later band, and near
  // the end.
  const uint32_t band = std::min(c.tileLength, c.height);
  for (uint32_t at : {1u, band - 1, band + band / 2, c.height - 1}) {
    if (at == 0 || at >= c.height) continue;
    const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, 1501, at);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.failure, "") << "save after row " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtensionTiff, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExtCase>& info) { return info.param.name; });

// Damaged tiles: the second tile of a tile row overwritten, or listed with
// no bytes. A Deflate stream that cannot be read ends the section there
// (after a band whose first tile was already decoded: the second tile
// row); a tile without bytes is blank and the read goes on (the first tile
// row, decoded again by a restore into it). Either way a host stopping
// after every row, and restores inside both tile rows, see the rows of a
// straight read.
TEST(ExtensionTiffDamage, RestoresInsideDamagedTilesGiveTheRowsAgain) {
  const auto dir = std::filesystem::temp_directory_path() / ("rasterin-extdmg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll);
  struct Damage {
    const char* name;
    uint32_t tileRow;
    bool emptyTile;  // its TileByteCounts value set to 0 (little-endian fixtures)
  };
  const Damage damaged[] = {{"tiles_rgba8_deflate_le", 1, false},
                            {"ycbcr22_tiles_deflate_pred_le", 1, false},
                            {"tiles_bilevel_g4_le", 0, true},
                            {"ycbcr22_tiles_deflate_pred_le", 0, true}};
  for (const auto& [name, tileRow, emptyTile] : damaged) {
    const ExtCase* c = std::find_if(std::begin(kCases), std::end(kCases),
                                    [name = name](const ExtCase& e) { return std::strcmp(e.name, name) == 0; });
    ASSERT_NE(c, std::end(kCases)) << name;
    const std::string path = (dir / (std::string(name) + ".tif")).string();
    ASSERT_TRUE(WriteFixture(*c, path));
    std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    // The second tile of the tile row: overwritten past its first two bytes, or emptied.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) && TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts));
    const uint32_t across = (c->width + c->tileWidth - 1) / c->tileWidth;
    const uint32_t tile = across * tileRow + 1;
    const uint64_t at = offsets[tile], count = counts[tile];
    TIFFClose(tif);
    ASSERT_GT(count, 4u);
    if (!emptyTile) {
      for (uint64_t i = 2; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(0xA5 ^ i);
    } else {
      // The TileByteCounts entry of the first directory, its values out of line.
      auto u16 = [&bytes](size_t i) { return static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8); };
      auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
      const size_t ifd = u32(4);
      bool patched = false;
      for (uint32_t e = 0; e < u16(ifd) && !patched; ++e) {
        const size_t entry = ifd + 2 + 12 * size_t{e};
        if (u16(entry) != TIFFTAG_TILEBYTECOUNTS) continue;
        const size_t width = u16(entry + 2) == TIFF_SHORT ? 2 : 4;
        std::memset(&bytes[u32(entry + 8) + width * tile], 0, width);
        patched = true;
      }
      ASSERT_TRUE(patched) << name;
    }

    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
    EXPECT_TRUE(d.memory.Clean()) << name << ": " << d.memory.Describe();
    EXPECT_EQ(d.streamsLeft, 0) << name;
    ASSERT_EQ(d.pages.size(), 1u) << name;
    const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501, 1);
    ASSERT_EQ(stopped.pages.size(), 1u) << name;
    EXPECT_EQ(stopped.pages[0].samples, d.pages[0].samples) << name;
    for (uint32_t row : {1u, c->tileLength - 1, c->tileLength + 1, c->tileLength + c->tileLength / 2}) {
      if (row >= c->height) continue;
      const testsupport::RestoreCheck r =
          testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, 1501, row, true);
      EXPECT_TRUE(r.ran) << name;
      // No save past the row a damaged stream ended the section at.
      if (!d.result.ok && r.failure == "first read failed") continue;
      EXPECT_EQ(r.failure, "") << name << ": saved after row " << row << " (read ended: " << r.ending << ")";
    }
  }
  refhost::ClearGlobalOption(kOptionExtensions);
  std::filesystem::remove_all(dir);
}

// Some writers list the tiles of a tiled image under StripOffsets and
// StripByteCounts: refused as before without the tiles bit, read with it as
// the same file with TileOffsets is. The tags are renamed in place (the
// reader takes entries in file order).
TEST(ExtensionTiffTilesAsStrips, TilesListedUnderStripOffsetsAreTiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("rasterin-extstrips-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const ExtCase& c : {kCases[2], kCases[5]}) {
    const std::string path = (dir / (std::string(c.name) + ".tif")).string();
    ASSERT_TRUE(WriteFixture(c, path));
    const std::vector<uint8_t> tiles = testsupport::ReadFileBytes(path);
    std::vector<uint8_t> strips = tiles;
    const bool big = tiles[0] == 'M';
    auto u16 = [&](size_t at) { return big ? uint32_t{tiles[at]} << 8 | tiles[at + 1] : uint32_t{tiles[at + 1]} << 8 | tiles[at]; };
    auto u32 = [&](size_t at) { return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at); };
    const size_t ifd = u32(4);
    int renamed = 0;
    for (uint32_t i = 0; i < u16(ifd); ++i) {
      const size_t entry = ifd + 2 + 12 * size_t{i};
      const uint32_t tag = u16(entry);
      if (tag != 324 && tag != 325) continue;
      const uint32_t to = tag == 324 ? 273 : 279;
      strips[entry + (big ? 0 : 1)] = static_cast<uint8_t>(to >> 8);
      strips[entry + (big ? 1 : 0)] = static_cast<uint8_t>(to & 0xFF);
      ++renamed;
    }
    ASSERT_EQ(renamed, 2) << c.name;
    refhost::ClearGlobalOption(kOptionExtensions);
    const testsupport::FilterDecode strict = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), strips, 1501);
    EXPECT_EQ(strict.bailCode, 14u) << c.name;
    EXPECT_TRUE(strict.memory.Clean()) << strict.memory.Describe();
    refhost::SetGlobalOption(kOptionExtensions, kExtTiles);
    const testsupport::FilterDecode want = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), tiles, 1501);
    const testsupport::FilterDecode got = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), strips, 1501);
    ASSERT_TRUE(got.result.ok) << c.name << ": " << got.result.error;
    ASSERT_EQ(got.pages.size(), 1u);
    ASSERT_EQ(want.pages.size(), 1u);
    EXPECT_EQ(got.pages[0].samples, want.pages[0].samples) << c.name;
    EXPECT_TRUE(got.memory.Clean()) << got.memory.Describe();
  }
  refhost::ClearGlobalOption(kOptionExtensions);
  std::filesystem::remove_all(dir);
}

// One case per road (straight read, memory decode, decoder stream, data
// units): each allocation of the run refused in turn.
TEST(ExtensionTiffMemory, EveryRefusedAllocationLeavesNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("rasterin-extmem-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll);
  const ExtCase* units = std::find_if(std::begin(kCases), std::end(kCases),
                                      [](const ExtCase& c) { return std::strcmp(c.name, "ycbcr42_packbits_be") == 0; });
  ASSERT_NE(units, std::end(kCases));
  for (const ExtCase& c : {kCases[0], kCases[2], kCases[6], kCases[10], kCases[13], kCases[17], *units}) {
    const std::string path = (dir / (std::string(c.name) + ".tif")).string();
    ASSERT_TRUE(WriteFixture(c, path));
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    bool completed = false;
    uint64_t n = 1;
    for (; n < 400 && !completed; ++n) {
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501, 0, 0, n);
      EXPECT_TRUE(d.memory.Clean()) << c.name << " allocation " << n << ": " << d.memory.Describe();
      EXPECT_EQ(d.streamsLeft, 0) << c.name << " allocation " << n;
      completed = d.result.ok && d.memory.failedAllocations == 0;
    }
    EXPECT_TRUE(completed) << c.name;
    EXPECT_GT(n, 4u) << c.name << ": the run made too few allocations to test";
  }
  refhost::ClearGlobalOption(kOptionExtensions);
  std::filesystem::remove_all(dir);
}

// Deflate with FillOrder 2: libtiff stores the coded bytes bit-reversed.
// With kExtDeflateFillOrder the host's stream reverses them back, so the
// page equals libtiff's, read straight, with a stop after every row, and
// from restores (which reopen the decoder stream at the strip's start);
// with every other bit the reversed bytes do not inflate to the page.
TEST(ExtensionTiffFillOrder, DeflateStripsWithFillOrderTwo) {
  struct FillCase {
    const char* name;
    uint16_t compression, predictor;
    uint32_t rowsPerStrip;  // 0: one strip
  };
  const FillCase cases[] = {
      {"adobe_deflate_pred_strips", COMPRESSION_ADOBE_DEFLATE, 2, 5},
      {"deflate_one_strip", COMPRESSION_DEFLATE, 1, 0},
      {"deflate_row_strips", COMPRESSION_DEFLATE, 1, 1},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("rasterin-fill-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  constexpr uint32_t kWidth = 45, kHeight = 23;
  for (const FillCase& c : cases) {
    const std::string path = (dir / (std::string(c.name) + ".tif")).string();
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip != 0 ? c.rowsPerStrip : kHeight);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    std::vector<uint8_t> row(kWidth * 3);
    bool written = true;
    for (uint32_t y = 0; y < kHeight && written; ++y) {
      for (uint32_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13 + ((i * y) >> 3));
      written = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    written = written && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    ASSERT_TRUE(written) << c.name;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    const testsupport::ReferenceImage ref = testsupport::LibtiffRgba(path, 0);
    ASSERT_TRUE(ref.ok()) << ref.error;

    refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll & ~kExtDeflateFillOrder);
    const testsupport::FilterDecode without = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
    EXPECT_TRUE(without.memory.Clean()) << without.memory.Describe();
    if (without.result.ok && without.pages.size() == 1) {
      EXPECT_GT(testsupport::ComparePage(without.pages[0], ref, false).maxDifference, 0u) << c.name;
    }

    refhost::SetGlobalOption(kOptionExtensions, kExtDeflateFillOrder);
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
    EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
    EXPECT_EQ(d.streamsLeft, 0);
    ASSERT_TRUE(d.result.ok) << c.name << ": " << d.result.error;
    ASSERT_EQ(d.pages.size(), 1u);
    const testsupport::Comparison cmp = testsupport::ComparePage(d.pages[0], ref, false);
    ASSERT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_EQ(cmp.maxDifference, 0u) << c.name;
    const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501, 1);
    ASSERT_EQ(stopped.pages.size(), 1u);
    EXPECT_EQ(stopped.pages[0].samples, d.pages[0].samples) << c.name;
    for (uint32_t at : {1u, 7u, kHeight - 1}) {
      const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, 1501, at);
      EXPECT_TRUE(r.ran);
      EXPECT_EQ(r.failure, "") << c.name << ": save after row " << at;
    }
  }
  refhost::ClearGlobalOption(kOptionExtensions);
  std::filesystem::remove_all(dir);
}

}  // namespace
