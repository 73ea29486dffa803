// TIFF files written with libtiff at test time, for every strip compression,
// photometric and bit depth the filter accepts, in both byte orders, as
// multi-page files and inside the wrapper format: the filter's pages must
// equal libtiff's RGBA rendering of the same file (within the stated
// tolerance), a host that stops after every row must see the same rows, and
// save / restore in the middle must give the same rows again. Layouts the
// filter does not deliver must be refused cleanly.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "refhost/linked_filter.h"
#include "support/filter_harness.h"

namespace {

// Where a case's content differs from a plain strip image.
enum Variant : uint32_t {
  // Variants are bit flags tested with &, so a new one needs its own bit, though no row of kCases
  // combines two. WritePages, SampleValue and PageCompression read them to shape the file, and the
  // test body reads only kWrapper.
  kPlain = 0,
  kWrapper = 1 << 0,        // the TIFF data sits at an offset in a format-1504 file
  kMixedPages = 1 << 1,     // pages cycle through the case's, PackBits and Deflate compression
  kYccRanges = 1 << 2,      // YCbCr with ReferenceBlackWhite and BT.709 coefficients
  kSubsampled = 1 << 3,     // YCbCr 2x2 data units
  kTwoExtras = 1 << 4,      // ExtraSamples (unassociated alpha, unspecified)
};

// One row of kCases. It drives the writer, the sample generator, the reference and the expected
// outcome alike, so a changed field alters both the file and what the test demands of it.
struct TiffCase {
  const char* name;
  uint32_t width, height;
  // samples counts the extra samples too: RGB with one alpha sample is 4, CMYK with one is 5.
  uint16_t samples, bits, photometric, compression;
  uint16_t predictor;     // 1 none, 2 horizontal
  // The last strip may be shorter: 40 rows at 7 per strip make five full strips and one of 5 rows.
  uint32_t rowsPerStrip;  // 0: one strip
  bool bigEndian;
  // With kTwoExtras this value describes the last but one sample, and the last is written as
  // unspecified.
  uint16_t extraSample;   // 0 none, else EXTRASAMPLE_* for the last sample
  uint16_t fillOrder;     // 1 or 2
  uint32_t pages;
  uint32_t tolerance;     // largest channel difference allowed
  uint32_t variant;
  uint32_t refusal;       // 0: decodes; else the HostCbBailOut code expected
};

// Test names in ctest and failure messages.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

constexpr uint16_t kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW, kPackBits = COMPRESSION_PACKBITS,
                   kDeflate = COMPRESSION_ADOBE_DEFLATE, kG3 = COMPRESSION_CCITTFAX3, kG4 = COMPRESSION_CCITTFAX4,
                   kRle = COMPRESSION_CCITTRLE;
constexpr uint16_t kRgb = PHOTOMETRIC_RGB, kBlack = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE,
                   kPalette = PHOTOMETRIC_PALETTE, kCmyk = PHOTOMETRIC_SEPARATED, kYcc = PHOTOMETRIC_YCBCR;

// Rows are positional and must follow the field order of TiffCase. Among the cases that decode,
// 16-bit samples are allowed a difference of 1 and CMYK a difference of 2; everything else must
// match exactly. Each name also becomes a file name and a test name, so it must be unique and hold
// only letters, digits and underscores.
const TiffCase kCases[] = {
    // name                  w    h  spp bits photometric compr pred rps  BE   extra fill pages tol variant refusal
    {"rgb8_none_le", 37, 23, 3, 8, kRgb, kNone, 1, 5, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_none_be", 37, 23, 3, 8, kRgb, kNone, 1, 5, true, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_lzw_pred", 64, 40, 3, 8, kRgb, kLzw, 2, 7, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_lzw_be", 61, 33, 3, 8, kRgb, kLzw, 1, 0, true, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_lzw_pred_be", 50, 19, 3, 8, kRgb, kLzw, 2, 4, true, 0, 1, 1, 0, kPlain, 0},
    // Rows of more than 65535 samples under the predictor.
    {"grey8_lzw_pred_wide", 70000, 3, 1, 8, kBlack, kLzw, 2, 2, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_deflate_pred_wide", 22000, 2, 3, 8, kRgb, kDeflate, 2, 1, true, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_packbits", 50, 30, 3, 8, kRgb, kPackBits, 1, 8, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_packbits_be", 50, 30, 3, 8, kRgb, kPackBits, 1, 1, true, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_deflate_pred", 45, 31, 3, 8, kRgb, kDeflate, 2, 4, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb8_deflate_one_row_strips", 45, 9, 3, 8, kRgb, kDeflate, 1, 1, true, 0, 1, 1, 0, kPlain, 0},
    {"rgb1_bilevel_colour", 29, 12, 3, 1, kRgb, kNone, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"rgb1_bilevel_colour_lzw", 29, 12, 3, 1, kRgb, kLzw, 1, 5, true, 0, 1, 1, 0, kPlain, 0},
    {"rgba8_assoc", 20, 18, 4, 8, kRgb, kNone, 1, 0, false, EXTRASAMPLE_ASSOCALPHA, 1, 1, 0, kPlain, 0},
    {"rgba8_unassoc_lzw", 20, 18, 4, 8, kRgb, kLzw, 1, 0, false, EXTRASAMPLE_UNASSALPHA, 1, 1, 0, kPlain, 0},
    {"rgba8_two_extras_packbits", 22, 14, 5, 8, kRgb, kPackBits, 1, 3, true, EXTRASAMPLE_UNASSALPHA, 1, 1, 0,
     kTwoExtras, 0},
    {"rgb16_none", 19, 11, 3, 16, kRgb, kNone, 1, 0, false, 0, 1, 1, 1, kPlain, 0},
    {"rgb16_none_be", 19, 11, 3, 16, kRgb, kNone, 1, 3, true, 0, 1, 1, 1, kPlain, 0},
    {"rgba16_assoc_be", 19, 11, 4, 16, kRgb, kNone, 1, 0, true, EXTRASAMPLE_ASSOCALPHA, 1, 1, 1, kPlain, 0},
    {"grey8_none", 33, 21, 1, 8, kBlack, kNone, 1, 6, false, 0, 1, 1, 0, kPlain, 0},
    {"grey8_white_lzw", 33, 21, 1, 8, kWhite, kLzw, 2, 0, true, 0, 1, 1, 0, kPlain, 0},
    {"grey8_deflate", 33, 21, 1, 8, kBlack, kDeflate, 1, 5, false, 0, 1, 1, 0, kPlain, 0},
    {"grey4_packbits", 35, 17, 1, 4, kBlack, kPackBits, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"grey4_white_lzw_be", 35, 17, 1, 4, kWhite, kLzw, 1, 4, true, 0, 1, 1, 0, kPlain, 0},
    {"grey16_none", 21, 13, 1, 16, kBlack, kNone, 1, 0, false, 0, 1, 1, 1, kPlain, 0},
    {"grey16_none_be", 21, 13, 1, 16, kWhite, kNone, 1, 4, true, 0, 1, 1, 1, kPlain, 0},
    {"grey8_alpha", 21, 13, 2, 8, kBlack, kNone, 1, 0, false, EXTRASAMPLE_ASSOCALPHA, 1, 1, 0, kPlain, 0},
    {"bilevel_none", 70, 25, 1, 1, kWhite, kNone, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_black_packbits", 70, 25, 1, 1, kBlack, kPackBits, 1, 9, true, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_lzw_lsb", 70, 25, 1, 1, kWhite, kLzw, 1, 7, false, 0, 2, 1, 0, kPlain, 0},
    {"bilevel_g3_1d", 203, 41, 1, 1, kWhite, kG3, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_g3_strips", 203, 41, 1, 1, kWhite, kG3, 1, 10, true, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_g4", 203, 41, 1, 1, kWhite, kG4, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_g4_lsb_be", 203, 41, 1, 1, kWhite, kG4, 1, 0, true, 0, 2, 1, 0, kPlain, 0},
    {"bilevel_g4_one_row_strips", 99, 6, 1, 1, kWhite, kG4, 1, 1, false, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_rle", 130, 20, 1, 1, kWhite, kRle, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"bilevel_g4_black", 99, 20, 1, 1, kBlack, kG4, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"palette8_lzw", 40, 20, 1, 8, kPalette, kLzw, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"palette8_packbits_be", 40, 20, 1, 8, kPalette, kPackBits, 1, 6, true, 0, 1, 1, 0, kPlain, 0},
    {"palette4_none", 41, 20, 1, 4, kPalette, kNone, 1, 0, true, 0, 1, 1, 0, kPlain, 0},
    {"palette1_none", 41, 20, 1, 1, kPalette, kNone, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"cmyk8_none", 24, 16, 4, 8, kCmyk, kNone, 1, 0, false, 0, 1, 1, 2, kPlain, 0},
    {"cmyk8_lzw_pred_be", 24, 16, 4, 8, kCmyk, kLzw, 2, 5, true, 0, 1, 1, 2, kPlain, 0},
    {"cmyk8_alpha_lzw", 24, 16, 5, 8, kCmyk, kLzw, 1, 0, false, EXTRASAMPLE_UNASSALPHA, 1, 1, 2, kPlain, 0},
    {"ycbcr8_none", 31, 17, 3, 8, kYcc, kNone, 1, 0, false, 0, 1, 1, 0, kPlain, 0},
    {"ycbcr8_lzw_ranges_be", 31, 17, 3, 8, kYcc, kLzw, 1, 6, true, 0, 1, 1, 0, kYccRanges, 0},
    {"multipage_lzw", 30, 20, 3, 8, kRgb, kLzw, 1, 0, false, 0, 1, 3, 0, kPlain, 0},
    {"multipage_mixed_be", 30, 20, 1, 8, kBlack, kNone, 1, 7, true, 0, 1, 4, 0, kMixedPages, 0},
    {"wrapper_rgb8_lzw", 37, 23, 3, 8, kRgb, kLzw, 2, 5, false, 0, 1, 1, 0, kWrapper, 0},
    {"wrapper_multipage_be", 20, 10, 1, 8, kBlack, kPackBits, 1, 0, true, 0, 1, 2, 0, kWrapper, 0},
    {"wrapper_g4", 203, 41, 1, 1, kWhite, kG4, 1, 0, false, 0, 1, 1, 0, kWrapper, 0},
    // Refused: 16-bit samples come only uncompressed; subsampled YCbCr
    // without JPEG is not unpacked.
    {"refuse_rgb16_lzw_be", 19, 11, 3, 16, kRgb, kLzw, 2, 3, true, 0, 1, 1, 0, kPlain, 14},
    {"refuse_grey16_deflate", 21, 13, 1, 16, kBlack, kDeflate, 1, 0, false, 0, 1, 1, 0, kPlain, 14},
    {"refuse_ycbcr_subsampled", 32, 16, 3, 8, kYcc, kNone, 1, 0, false, 0, 1, 1, 0, kSubsampled, 14},
};

// Deterministic content with edges, gradients and flat runs, so every
// compression sees both literal and repeated data.
uint8_t Pattern(uint32_t x, uint32_t y, uint32_t s, uint32_t page) {
  // Every third 7 x 5 block along a row or column of blocks is flat, with a value that depends
  // only on sample and page; sample 1 on page 0 gives 40.
  if (((x / 7) + (y / 5)) % 3 == 0) return static_cast<uint8_t>(40 * s + 10 * page);
  // The sum wraps to 8 bits. At (20, 3), sample 1, it is 100 + 33 + 70 + 15 = 218 on page 0; page
  // 2 adds 62, and 280 becomes 24. The page term lets a page delivered in another's place show up
  // as a difference.
  return static_cast<uint8_t>(x * 5 + y * 11 + s * 70 + page * 31 + ((x * y) >> 2));
}

uint16_t PageCompression(const TiffCase& c, uint32_t page) {
  if (!(c.variant & kMixedPages)) return c.compression;
  // Page 0 keeps the case's own compression and page 3 is LZW, so the four pages of
  // multipage_mixed_be each use a different one.
  const uint16_t cycle[] = {c.compression, kPackBits, kDeflate, kLzw};
  return cycle[page % 4];
}

// Sample s of pixel (x, y) on `page`, at the case's bit depth.
uint32_t SampleValue(const TiffCase& c, uint32_t x, uint32_t y, uint32_t s, uint32_t page) {
  // Alpha is computed for every sample, not just the alpha one, because the premultiplication
  // below needs the alpha of the same pixel.
  const uint32_t alpha = (x * 13 + y * 7) % 256;
  uint32_t v = Pattern(x, y, s, page);
  // With 5 samples and kTwoExtras, sample 3 is alpha and sample 4 keeps the plain pattern; with 4
  // samples and one extra, sample 3 is alpha.
  const bool isAlpha = c.extraSample && s == c.samples - ((c.variant & kTwoExtras) ? 2u : 1u);
  if (isAlpha) v = alpha;
  // Associated alpha means that colour is stored already multiplied, so no colour value may exceed
  // its alpha: 200 under alpha 51 is stored as 40. The alpha sample itself is left out by the test
  // on s.
  if (c.extraSample == EXTRASAMPLE_ASSOCALPHA && s + 1u < c.samples) v = v * alpha / 255;  // premultiplied
  // Bilevel content ignores the pattern and the page. It mixes short runs with irregular changes,
  // and the result is already a single bit.
  if (c.bits == 1) return (x / 3 + y / 2 + (x * y) % 5 + s) % 2;
  // v * 257 repeats v in both bytes, which would look the same in either byte order. Adding the
  // low bits of x makes the bytes differ, as in 0x0A0A becoming 0x0A0B, so a wrong swap can be
  // noticed.
  if (c.bits == 16) return v * 257 + (x & 3);
  // Scales to the full range of the depth: at 4 bits, 200 * 15 / 255 gives 11. The result fits its
  // field, which the bit packing in WritePages relies on, and is a valid index for 4-bit palettes.
  if (c.bits < 8) return v * ((1u << c.bits) - 1) / 255;
  return v;
}

// Writes all pages of a case and returns false as soon as libtiff cannot open the file or store
// data. Tags come first in each page, since the scanline size and the codec's own tags depend on
// them.
bool WritePages(const TiffCase& c, const std::string& path) {
  // In libtiff's mode string "b" asks for big-endian and "l" for little-endian output; the "b"
  // does not mean binary as in fopen. Without the letter the file would take the byte order of the
  // machine.
  TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  if (!tif) return false;
  for (uint32_t page = 0; page < c.pages; ++page) {
    // All the tags are set again for each page, because TIFFWriteDirectory starts the next
    // directory from defaults.
    const uint16_t compression = PageCompression(c, page);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip ? c.rowsPerStrip : c.height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 150.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The row packing below stays high bit first whatever the fill order is.
    if (c.fillOrder == 2) TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // The predictor tag belongs to the LZW and Deflate codecs, so it can be set only after the
    // compression tag has selected one of them. Uncompressed pages have no such tag.
    if (c.predictor == 2 && compression != kNone) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (c.extraSample) {
      uint16_t kinds[2] = {c.extraSample, EXTRASAMPLE_UNSPECIFIED};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, (c.variant & kTwoExtras) ? 2 : 1, kinds);
    }
    if (compression == kG3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    if (c.photometric == kPalette) {
      // libtiff takes the length of each colour map from BitsPerSample, so the three arrays need
      // exactly 2^bits entries and the depth must be set already.
      const uint32_t n = 1u << c.bits;
      std::vector<uint16_t> r(n), g(n), b(n);
      for (uint32_t i = 0; i < n; ++i) {
        // Entries are 8-bit values widened by 257, so reducing them to 8 bits again loses nothing:
        // index 7 gives 259 % 256 = 3, stored as 771. The odd multipliers give each of up to 256
        // indices its own value in each channel, so a wrong index shows.
        r[i] = static_cast<uint16_t>((i * 37 % 256) * 257);
        // The remainder is taken before the subtraction, so the result stays within 0 to 255.
        g[i] = static_cast<uint16_t>((255 - i * 11 % 256) * 257);
        b[i] = static_cast<uint16_t>((i * 91 % 256) * 257);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    if (c.photometric == kYcc) {
      // The tag must be written even without subsampling, because its default in TIFF is 2 x 2.
      const uint16_t sub = (c.variant & kSubsampled) ? 2 : 1;
      TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, sub, sub);
      if (c.variant & kYccRanges) {
        float rbw[6] = {16, 235, 128, 240, 128, 240};
        float luma[3] = {0.2125f, 0.7154f, 0.0721f};
        TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, rbw);
        TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, luma);
      }
    }
    if (c.pages > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(c.pages));
    }
    // Scanline writing does not fit these data units, so the page is stored as one encoded strip.
    // This works only for even sizes and a single strip: 32 x 16 gives 16 * 8 units of 6 bytes,
    // 768 in all.
    if (c.variant & kSubsampled) {
      // 2x2 data units of 4 Y, Cb, Cr: the content does not matter, the
      // layout must be refused.
      std::vector<uint8_t> units(static_cast<size_t>(c.width / 2) * (c.height / 2) * 6, 128);
      if (TIFFWriteEncodedStrip(tif, 0, units.data(), static_cast<tmsize_t>(units.size())) < 0) {
        TIFFClose(tif);
        return false;
      }
      TIFFWriteDirectory(tif);
      continue;
    }
    // The size is rounded up to whole bytes: 29 pixels of three 1-bit samples are 87 bits, or 11
    // bytes.
    const tmsize_t rowBytes = TIFFScanlineSize(tif);
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    for (uint32_t y = 0; y < c.height; ++y) {
      // Samples below 8 bits are ORed in, so bits of the previous row would otherwise remain.
      std::fill(row.begin(), row.end(), 0);
      for (uint32_t x = 0; x < c.width; ++x) {
        for (uint32_t s = 0; s < c.samples; ++s) {
          const uint32_t v = SampleValue(c, x, y, s, page);
          const uint64_t sampleIndex = uint64_t{x} * c.samples + s;
          if (c.bits == 8) {
            row[sampleIndex] = static_cast<uint8_t>(v);
          } else if (c.bits == 16) {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(&row[sampleIndex * 2], &w, 2);  // libtiff swaps for "MM"
          } else {
            const uint64_t bit = sampleIndex * c.bits;
            // The first sample goes into the highest bits. At 4 bits, sample 3 starts at bit 12,
            // which is byte 1 with a shift of 0, the low half.
            row[bit / 8] |= static_cast<uint8_t>(v << (8 - c.bits - bit % 8));
          }
        }
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return true;
}

// The wrapper format: the TIFF data after a 64-byte prefix whose u32 at
// byte 20 (little-endian) gives the base offset.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& tiff) {
  std::vector<uint8_t> out(64, 0);
  std::memcpy(out.data(), "WRAP", 4);
  // The other three bytes of the u32 are already zero. Offsets inside the TIFF data are left as
  // they were, so they count from byte 64 of the wrapped file and not from its start.
  out[20] = 64;
  out.insert(out.end(), tiff.begin(), tiff.end());
  return out;
}

// libtiff does not render 1-bit RGB; the reference is then built from the
// samples libtiff reads back: each bit becomes 0 or 255.
testsupport::ReferenceImage BilevelRgbReference(const std::string& path, uint32_t page) {
  testsupport::ReferenceImage ref;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif || !TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    ref.error = "libtiff cannot read the page";
    if (tif) TIFFClose(tif);
    return ref;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &ref.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ref.height);
  ref.channels = 3;
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  for (uint32_t y = 0; y < ref.height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) ref.error = "libtiff cannot read a row";
    // The bit index restarts with each row because rows begin on a byte boundary. Index 9, the
    // first sample of pixel 3, is bit 6 of byte 1.
    for (uint32_t i = 0; i < 3 * ref.width; ++i) ref.pixels.push_back((row[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0);
  }
  TIFFClose(tif);
  return ref;
}

// Holds the directory shared by all cases of the suite. The process id in its name keeps test
// processes running side by side from removing each other's files.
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

// Writes the case's file, decodes it once straight through and judges that against libtiff. This
// decode then serves as the yardstick for the run that stops after each row, so a failure in the
// early part ends the test before the later parts use its pages.
TEST_P(GeneratedTiff, MatchesLibtiffAndSurvivesStopsAndRestores) {
  const TiffCase& c = GetParam();
  const std::string path = (dir_ / (std::string(c.name) + ".tif")).string();
  ASSERT_TRUE(WritePages(c, path)) << "libtiff could not write the fixture";
  std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  uint16_t format = 1501;
  // Only the bytes given to the filter are wrapped; the references below still read the bare TIFF
  // at path.
  if (c.variant & kWrapper) {
    bytes = Wrap(bytes);
    format = 1504;
  }

  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
  // Memory and streams are checked before the refusal branch returns, so a refused file must
  // release everything too.
  EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
  EXPECT_EQ(d.streamsLeft, 0);
  if (c.refusal != 0) {
    EXPECT_FALSE(d.result.ok);
    EXPECT_EQ(d.bailCode, c.refusal) << d.result.error;
    // A refused file may still have announced a page, but no row of it may have reached the host.
    for (const refhost::RenderedPage& page : d.pages) EXPECT_EQ(page.rowsReceived, 0u);
    return;
  }
  ASSERT_TRUE(d.result.ok) << d.result.error;
  // This has to be an ASSERT, since the loop indexes d.pages by the case's page count.
  ASSERT_EQ(d.pages.size(), c.pages);
  for (uint32_t p = 0; p < c.pages; ++p) {
    const testsupport::ReferenceImage ref =
        (c.bits == 1 && c.samples == 3) ? BilevelRgbReference(path, p) : testsupport::LibtiffRgba(path, p);
    ASSERT_TRUE(ref.ok()) << ref.error;
    // The last argument is true for the two RGB cases with unassociated alpha and false for the
    // CMYK case that has it.
    const testsupport::Comparison cmp =
        testsupport::ComparePage(d.pages[p], ref, c.extraSample == EXTRASAMPLE_UNASSALPHA && c.photometric != kCmyk);
    ASSERT_TRUE(cmp.sizeMatches) << cmp.note;
    EXPECT_LE(cmp.maxDifference, c.tolerance) << "page " << p + 1 << " mean " << cmp.meanDifference;
  }

  // The final 1 makes the host stop after every row. The result is compared with the first decode,
  // not with libtiff, so it must be identical even where a tolerance applies.
  const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format, 1);
  ASSERT_EQ(stopped.pages.size(), d.pages.size());
  for (size_t p = 0; p < d.pages.size(); ++p) {
    EXPECT_EQ(stopped.pages[p].samples, d.pages[p].samples) << "page " << p + 1;
    EXPECT_EQ(stopped.pages[p].alpha, d.pages[p].alpha) << "page " << p + 1;
  }
  EXPECT_TRUE(stopped.memory.Clean()) << stopped.memory.Describe();

  // Saves after the first row, halfway and just before the last row. Heights must be at least 2,
  // or row 0 would be asked for; at height 2 all three are row 1.
  for (uint32_t at : {1u, c.height / 2, c.height - 1}) {
    const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, format, at);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.failure, "") << "save after row " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, GeneratedTiff, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TiffCase>& info) { return info.param.name; });

}  // namespace
