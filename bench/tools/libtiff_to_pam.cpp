// libtiff_to_pam IN OUT [--all]
//
// The libtiff side of the whole-process comparison: decodes the strips of
// the first page (every page with --all, OUT then holding %d for the
// 1-based page number) with TIFFReadEncodedStrip and writes the samples as
// PAM, the way `rasterin convert --orient none` writes them: 8-bit RGB as
// RGB, 8-bit grey as GRAYSCALE, bilevel expanded to 0 / 255 grey (white 255
// whatever the photometric), through a 256 KB stdio buffer as the reference
// host's writer does. Holds one strip, never the page.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WritePage(TIFF* tif, const char* path) {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, planar = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (TIFFIsTiled(tif) || planar != 1 || !((bits == 8 && (samples == 1 || samples == 3)) || (bits == 1 && samples == 1))) {
    std::fprintf(stderr, "libtiff_to_pam: layout not handled\n");
    return false;
  }
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  // The same output buffering as the reference host's image writer (256 KB),
  // so the comparison is of decoding, not of how often each side calls write.
  static char buffer[256 * 1024];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  const uint32_t channels = bits == 1 ? 1 : samples;
  std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width, height, channels,
               channels == 3 ? "RGB" : "GRAYSCALE");
  const tmsize_t stripSize = TIFFStripSize(tif);
  const tmsize_t rowBytes = TIFFScanlineSize(tif);
  std::vector<uint8_t> strip(static_cast<size_t>(stripSize));
  std::vector<uint8_t> expanded(bits == 1 ? width : 0);
  const uint8_t ink = photometric == PHOTOMETRIC_MINISWHITE ? 0 : 255;  // value of a set bit
  bool ok = true;
  const uint32_t strips = TIFFNumberOfStrips(tif);
  for (uint32_t s = 0; s < strips && ok; ++s) {
    const uint32_t rows = (s + 1) * rowsPerStrip <= height ? rowsPerStrip : height - s * rowsPerStrip;
    if (TIFFReadEncodedStrip(tif, s, strip.data(), rows * rowBytes) < 0) std::memset(strip.data(), 0, rows * rowBytes);
    for (uint32_t r = 0; r < rows && ok; ++r) {
      const uint8_t* row = strip.data() + static_cast<size_t>(r) * rowBytes;
      if (bits == 1) {
        for (uint32_t x = 0; x < width; ++x)
          expanded[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? ink : static_cast<uint8_t>(255 - ink);
        ok = std::fwrite(expanded.data(), 1, width, out) == width;
      } else {
        ok = std::fwrite(row, 1, static_cast<size_t>(rowBytes), out) == static_cast<size_t>(rowBytes);
      }
    }
  }
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: libtiff_to_pam IN OUT [--all]\n");
    return 2;
  }
  const bool all = argc > 3 && std::strcmp(argv[3], "--all") == 0;
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(argv[1], "r");
  if (tif == nullptr) return 1;
  int page = 1;
  bool ok = true;
  do {
    char path[4096];
    if (all) {
      std::snprintf(path, sizeof path, argv[2], page);
    } else {
      std::snprintf(path, sizeof path, "%s", argv[2]);
    }
    ok = WritePage(tif, path);
    ++page;
  } while (ok && all && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return ok ? 0 : 1;
}
