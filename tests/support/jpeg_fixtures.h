// The generated JPEG fixtures several suites decode: JPEG files written with
// libjpeg (every sampling, restart intervals, CMYK and YCCK, odd sizes, EXIF
// and comments, a MacBinary wrapper), compression-7 TIFFs written with
// libtiff, and old-style (compression 6) TIFFs built here from sample
// planes. The JPEG oracle compares them with libjpeg and libtiff; the
// decoded-rows record pins the filter's own output for them.
//
// Every list is deterministic for a given libjpeg / libtiff: pictures come
// from SyntheticPicture with fixed seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/jpeg_references.h"

namespace testsupport {

struct JpegFixture {
  std::string name;
  std::vector<uint8_t> bytes;      // what the filter reads
  std::vector<uint8_t> reference;  // the stream libjpeg decodes for the reference (a JPEG file: `bytes` unwrapped)
  JpegSpace space = JpegSpace::kYcc;
  uint16_t formatId = 0;           // 0: the format a host would detect
  uint32_t width = 0;
  uint32_t height = 0;
};

// Colour space and sampling of component 0 (the others 1x1).
EncodeOptions SpaceAndSampling(JpegSpace space, int h0, int v0);
uint32_t ChannelsFor(JpegSpace space);

// JPEG files written with libjpeg, the last one behind a MacBinary header.
std::vector<JpegFixture> GeneratedJpegFiles();
// Compression-7 TIFFs written with libtiff (YCbCr 2x2, 2x1, 1x1, grey, RGB,
// CMYK, one strip, big-endian, tiles as wide as the image).
std::vector<JpegFixture> GeneratedJpegTiffFiles();
// Compression-7 TIFFs in tiles narrower than the image (read only with the
// tiles extension): YCbCr 2x2, 2x1, 1x1, grey, RGB, CMYK, big-endian, image
// sizes no multiple of the tile, one tile larger than the image; and RGB in
// separate planes, tiles and strips (with the planes extension as well).
std::vector<JpegFixture> GeneratedTiledJpegTiffFiles();

// Old-style TIFF that locates a complete JPEG stream (JPEGInterchangeFormat).
std::vector<uint8_t> InterchangeTiff(const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height);

// Old-style TIFF whose tables sit in the JPEGQTables / JPEGDCTables /
// JPEGACTables fields. `equivalentJpeg` receives a JPEG file with the same
// tables and entropy data, for a libjpeg reference.
// With `rowsPerStrip` (a multiple of the MCU height; 0 = one strip) every
// strip is an entropy-coded segment of its own, the way old-style writers
// store them: the scan is coded with a restart interval of one strip and cut
// at its RST markers, which the TIFF leaves out.
// `interchange`: JPEGInterchangeFormat also names a stream of the headers
// alone (no scan header), and strip 0 opens with the scan header, the way
// some old-style writers lay such files out.
// `studioRange`: ReferenceBlackWhite 16 235 128 240 128 240.
std::vector<uint8_t> TableTiff(uint32_t width, uint32_t height, bool colour, uint32_t seed,
                               std::vector<uint8_t>* equivalentJpeg, uint32_t rowsPerStrip = 0,
                               bool interchange = false, bool studioRange = false);

// The old-style TIFFs the oracle checks: `reference` holds the equivalent
// JPEG file where one exists (empty otherwise); `studioRange` files need the
// ReferenceBlackWhite expansion to match libtiff closely.
struct OldStyleFixture {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> reference;
  JpegSpace space = JpegSpace::kYcc;
  bool studioRange = false;
};
std::vector<OldStyleFixture> OldStyleJpegTiffFiles();

}  // namespace testsupport
