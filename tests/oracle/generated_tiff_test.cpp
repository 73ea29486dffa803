// TIFF files written with libtiff at test time, for every strip compression,
// photometric and bit depth the filter accepts, in both byte orders: the
// filter's pages must equal libtiff's RGBA rendering of the same file, a host
// that stops after every row must see the same rows, and save / restore in
// the middle must give the same rows again.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "refhost/linked_filter.h"
#include "support/filter_harness.h"

namespace {

struct TiffCase {
  const char* name;
  uint32_t width, height;
  uint16_t samples, bits, photometric, compression;
  uint16_t predictor;     // 1 none, 2 horizontal
  uint32_t rowsPerStrip;  // 0: one strip
  bool bigEndian;
  uint16_t extraSample;   // 0 none, else EXTRASAMPLE_* for the last sample
  uint16_t fillOrder;     // 1 or 2
  uint32_t pages;
  uint32_t tolerance;
};

const TiffCase kCases[] = {
    {"rgb8_none_le", 37, 23, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 5, false, 0, 1, 1, 0},
    {"rgb8_none_be", 37, 23, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 5, true, 0, 1, 1, 0},
    {"rgb8_lzw_pred", 64, 40, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, 7, false, 0, 1, 1, 0},
    {"rgb8_lzw_be", 61, 33, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 0, true, 0, 1, 1, 0},
    {"rgb8_packbits", 50, 30, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 8, false, 0, 1, 1, 0},
    {"rgb8_deflate_pred", 45, 31, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, 4, false, 0, 1, 1, 0},
    {"rgba8_assoc", 20, 18, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false, EXTRASAMPLE_ASSOCALPHA, 1, 1, 0},
    {"rgba8_unassoc_lzw", 20, 18, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 0, false, EXTRASAMPLE_UNASSALPHA, 1, 1, 1},
    {"rgb16_none", 19, 11, 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false, 0, 1, 1, 1},
    {"rgb16_lzw_be", 19, 11, 3, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, 3, true, 0, 1, 1, 1},
    {"grey8_none", 33, 21, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 6, false, 0, 1, 1, 0},
    {"grey8_white_lzw", 33, 21, 1, 8, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, 2, 0, true, 0, 1, 1, 0},
    {"grey4_packbits", 35, 17, 1, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, 0, false, 0, 1, 1, 0},
    {"grey16_deflate", 21, 13, 1, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1, 0, false, 0, 1, 1, 1},
    {"grey8_alpha", 21, 13, 2, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 0, false, EXTRASAMPLE_ASSOCALPHA, 1, 1, 0},
    {"bilevel_none", 70, 25, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, 1, 0, false, 0, 1, 1, 0},
    {"bilevel_black_packbits", 70, 25, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, 9, true, 0, 1, 1, 0},
    {"bilevel_g3_1d", 203, 41, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 1, 0, false, 0, 1, 1, 0},
    {"bilevel_g4", 203, 41, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, 0, false, 0, 1, 1, 0},
    {"bilevel_g4_lsb_be", 203, 41, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, 0, true, 0, 2, 1, 0},
    {"bilevel_rle", 130, 20, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTRLE, 1, 0, false, 0, 1, 1, 0},
    {"bilevel_g4_black", 99, 20, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4, 1, 0, false, 0, 1, 1, 0},
    {"palette8_lzw", 40, 20, 1, 8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 1, 0, false, 0, 1, 1, 0},
    {"palette4_none", 41, 20, 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 1, 0, true, 0, 1, 1, 0},
    {"cmyk8_none", 24, 16, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 1, 0, false, 0, 1, 1, 2},
    {"multipage_lzw", 30, 20, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 0, false, 0, 1, 3, 0},
};

// Deterministic content with edges, gradients and flat runs, so every
// compression sees both literal and repeated data.
uint8_t Pattern(uint32_t x, uint32_t y, uint32_t s, uint32_t page) {
  if (((x / 7) + (y / 5)) % 3 == 0) return static_cast<uint8_t>(40 * s + 10 * page);
  return static_cast<uint8_t>(x * 5 + y * 11 + s * 70 + page * 31 + ((x * y) >> 2));
}

std::string WriteCase(const TiffCase& c, const std::string& dir) {
  const std::string path = dir + "/" + c.name + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  if (!tif) return {};
  for (uint32_t page = 0; page < c.pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip ? c.rowsPerStrip : c.height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 150.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (c.fillOrder == 2) TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    if (c.predictor == 2) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (c.extraSample) {
      uint16_t kinds[1] = {c.extraSample};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    if (c.photometric == PHOTOMETRIC_PALETTE) {
      const uint32_t n = 1u << c.bits;
      std::vector<uint16_t> r(n), g(n), b(n);
      for (uint32_t i = 0; i < n; ++i) {
        r[i] = static_cast<uint16_t>((i * 37 % 256) * 257);
        g[i] = static_cast<uint16_t>((255 - i * 11 % 256) * 257);
        b[i] = static_cast<uint16_t>((i * 91 % 256) * 257);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (c.pages > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(c.pages));
    }
    const tmsize_t rowBytes = TIFFScanlineSize(tif);
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    for (uint32_t y = 0; y < c.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (uint32_t x = 0; x < c.width; ++x) {
        for (uint32_t s = 0; s < c.samples; ++s) {
          uint32_t v = Pattern(x, y, s, page);
          if (c.extraSample && s == c.samples - 1u) v = (x * 13 + y * 7) % 256;
          if (c.extraSample == EXTRASAMPLE_ASSOCALPHA && s + 1u < c.samples)
            v = v * ((x * 13 + y * 7) % 256) / 255;  // colour premultiplied
          const uint64_t sampleIndex = uint64_t{x} * c.samples + s;
          if (c.bits == 8) {
            row[sampleIndex] = static_cast<uint8_t>(v);
          } else if (c.bits == 16) {
            const uint16_t w = static_cast<uint16_t>(v * 257 + (x & 3));
            std::memcpy(&row[sampleIndex * 2], &w, 2);
          } else {
            const uint32_t levels = (1u << c.bits) - 1;
            const uint32_t q = c.bits == 1 ? ((x / 3 + y / 2 + (x * y) % 5) % 2) : (v * levels / 255);
            const uint64_t bit = sampleIndex * c.bits;
            row[bit / 8] |= static_cast<uint8_t>(q << (8 - c.bits - bit % 8));
          }
        }
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
        TIFFClose(tif);
        return {};
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return path;
}

class GeneratedTiff : public ::testing::TestWithParam<TiffCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("rasterin-oracle-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
};
std::filesystem::path GeneratedTiff::dir_;

TEST_P(GeneratedTiff, MatchesLibtiffAndSurvivesStopsAndRestores) {
  const TiffCase& c = GetParam();
  const std::string path = WriteCase(c, dir_.string());
  ASSERT_FALSE(path.empty()) << "libtiff could not write the fixture";
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);

  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
  ASSERT_TRUE(d.result.ok) << d.result.error;
  EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
  EXPECT_EQ(d.streamsLeft, 0);
  ASSERT_EQ(d.pages.size(), c.pages);
  for (uint32_t p = 0; p < c.pages; ++p) {
    const testsupport::ReferenceImage ref = testsupport::LibtiffRgba(path, p);
    ASSERT_TRUE(ref.ok()) << ref.error;
    const testsupport::Comparison cmp =
        testsupport::ComparePage(d.pages[p], ref, c.extraSample == EXTRASAMPLE_UNASSALPHA);
    ASSERT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_LE(cmp.maxDifference, c.tolerance) << "page " << p + 1 << " mean " << cmp.meanDifference;
  }

  const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501, 1);
  ASSERT_EQ(stopped.pages.size(), d.pages.size());
  for (size_t p = 0; p < d.pages.size(); ++p) EXPECT_EQ(stopped.pages[p].samples, d.pages[p].samples);
  EXPECT_TRUE(stopped.memory.Clean()) << stopped.memory.Describe();

  for (uint32_t at : {1u, c.height / 2, c.height - 1}) {
    const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, 1501, at);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.failure, "") << "save after row " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, GeneratedTiff, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TiffCase>& info) { return info.param.name; });

}  // namespace
