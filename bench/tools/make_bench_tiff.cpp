// make_bench_tiff OUT WIDTH HEIGHT KIND [PAGES] [ROWS_PER_STRIP]
//
// Writes a benchmark input with libtiff: a synthetic photograph (smooth
// shading, textures of several scales and a little sensor noise; RGB, 8 bits)
// or, for the CCITT kinds, a bilevel page of text-like marks. KIND is one of
//   none lzw lzw-pred packbits deflate deflate-pred g3 g4
// PAGES (default 1) repeats the page, each with its own content.
// ROWS_PER_STRIP 0 (default) lets libtiff choose its usual strip of about
// 8 KB. The bytes depend only on the arguments (and the libtiff version).
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pictures.h"

using benchpictures::PhotoRow;
using benchpictures::TextRow;

namespace {

struct Kind {
  const char* name;
  uint16_t compression;
  uint16_t predictor;
  bool bilevel;
};

const Kind kKinds[] = {
    {"none", COMPRESSION_NONE, 1, false},          {"lzw", COMPRESSION_LZW, 1, false},
    {"lzw-pred", COMPRESSION_LZW, 2, false},       {"packbits", COMPRESSION_PACKBITS, 1, false},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, false}, {"deflate-pred", COMPRESSION_ADOBE_DEFLATE, 2, false},
    {"g3", COMPRESSION_CCITTFAX3, 1, true},        {"g4", COMPRESSION_CCITTFAX4, 1, true},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: make_bench_tiff OUT WIDTH HEIGHT KIND [PAGES] [ROWS_PER_STRIP]\n");
    return 2;
  }
  const uint32_t width = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t height = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (std::strcmp(k.name, argv[4]) == 0) kind = &k;
  const uint32_t pages = argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 1;
  const uint32_t rowsPerStrip = argc > 6 ? static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)) : 0;
  if (kind == nullptr || width == 0 || height == 0 || pages == 0) {
    std::fprintf(stderr, "make_bench_tiff: bad arguments\n");
    return 2;
  }
  TIFF* tif = TIFFOpen(argv[1], "w");
  if (tif == nullptr) return 1;
  for (uint32_t page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind->bilevel ? 1 : 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind->bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind->bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kind->compression);
    if (kind->predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, kind->predictor);
    if (kind->compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    const uint32_t rps = rowsPerStrip != 0 ? rowsPerStrip
                         : kind->bilevel ? height
                                         : TIFFDefaultStripSize(tif, 0);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    if (pages > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(pages));
    }
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < height; ++y) {
      if (kind->bilevel) {
        TextRow(y, width, page, row.data());
      } else {
        PhotoRow(y, width, height, page, row.data());
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) {
        TIFFClose(tif);
        return 1;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return 1;
    }
  }
  TIFFClose(tif);
  return 0;
}
