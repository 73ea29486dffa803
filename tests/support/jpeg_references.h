// JPEG fixtures written with libjpeg and libtiff at test time, and the
// reference decodes the JPEG oracle compares the filter with.
//
// Writers: LibjpegEncode (greyscale, YCbCr with any sampling, RGB, CMYK and
// YCCK with or without the Adobe marker, restart intervals, comments, an
// EXIF block, progressive or arithmetic coding for the refusal cases) and
// LibtiffJpegTiff (new-style compression 7 in strips or tiles, with
// JPEGTables). Pictures are synthetic but photographic enough (gradients,
// edges, noise) to exercise every coefficient.
//
// References: libjpeg with the integer slow IDCT and replication upsampling,
// in a colour space the caller fixes (as a TIFF's photometric does), and the
// CMYK-to-RGB models of the filter's converters applied to libjpeg's CMYK
// output. For a compression-7 TIFF, each strip or tile is decoded with the
// JPEGTables stream in front and the pieces are placed into the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/reference_decoders.h"

namespace testsupport {

// Interleaved 8-bit samples: 1 (grey), 3 (RGB) or 4 (CMYK, inverted as
// Adobe writers store it: 255 = no ink) channels.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> samples;
};
// Deterministic for a seed: smooth ramps, a few hard edges, mild noise.
Picture SyntheticPicture(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed = 1);

enum class JpegSpace { kGrey, kYcc, kRgb, kCmyk, kYcck };

struct EncodeOptions {
  JpegSpace space = JpegSpace::kYcc;
  // Sampling of component 0 (the others 1x1): 1x1 = 4:4:4, 2x1 = 4:2:2,
  // 2x2 = 4:2:0, 1x2 = 4:4:0.
  int h0 = 2;
  int v0 = 2;
  int quality = 85;
  unsigned restartMcus = 0;  // DRI in MCUs (0 none)
  unsigned restartRows = 0;  // DRI in MCU rows (used when restartMcus is 0)
  bool jfif = true;          // APP0 for grey / YCbCr (libjpeg's default)
  bool adobe = true;         // APP14 for CMYK / YCCK / RGB (libjpeg's default for CMYK/YCCK)
  uint16_t jfifUnits = 0;    // JFIF density units and values
  uint16_t xDensity = 1;
  uint16_t yDensity = 1;
  std::vector<std::string> comments;   // COM segments, in order
  std::vector<uint8_t> exif;           // TIFF block for APP1 "Exif\0\0" (empty: none)
  bool progressive = false;
  bool arithmetic = false;
  bool optimizeCoding = false;
};
// The picture's channel count must match the space (1 grey, 3 YCbCr/RGB,
// 4 CMYK/YCCK). Aborts on a libjpeg error (a fixture bug).
std::vector<uint8_t> LibjpegEncode(const Picture& picture, const EncodeOptions& options);

// One scan of a progressive scan script: frame component indices (0-based,
// frame order), the band Ss..Se and the approximation bits Ah, Al.
struct ScanScript {
  std::vector<int> components;
  int ss = 0;
  int se = 0;
  int ah = 0;
  int al = 0;
};
struct TranscodeOptions {
  bool progressive = true;        // false: one sequential (baseline) scan set
  std::vector<ScanScript> scans;  // progressive with this script (empty: libjpeg's default script)
  unsigned restartMcus = 0;       // DRI of the new file (0 none)
  bool optimizeCoding = false;    // sequential output: optimised tables instead of Annex K ones
};
// Lossless transcoding as jpegtran does it (libjpeg's coefficient API): the
// quantised coefficients of `jpeg` written again in the coding the options
// name, every APPn and COM segment copied in its order (so the colour
// transform and the EXIF block stay). Aborts on a libjpeg error.
std::vector<uint8_t> LibjpegTranscode(const std::vector<uint8_t>& jpeg, const TranscodeOptions& options);

struct JpegTiffOptions {
  uint16_t photometric = 6;    // 1 grey, 2 RGB, 5 separated (CMYK), 6 YCbCr
  uint16_t subsampH = 2;       // YCbCr only
  uint16_t subsampV = 2;
  uint32_t rowsPerStrip = 16;  // multiple of 8 x subsampV
  uint32_t tileWidth = 0;      // non-zero: tiled (multiples of 16)
  uint32_t tileLength = 0;
  int quality = 85;
  bool bigEndian = false;
  bool separate = false;       // PlanarConfiguration 2 (RGB: one stream per plane)
};
// A compression-7 TIFF: YCbCr images are handed to libtiff as RGB
// (JPEGCOLORMODE_RGB), so the file holds subsampled YCbCr JPEG data.
std::vector<uint8_t> LibtiffJpegTiff(const Picture& picture, const JpegTiffOptions& options);

// libjpeg decode (JDCT_ISLOW, no fancy upsampling unless `fancy`) with the
// stream's colour space forced; out: 1 (grey), 3 (RGB) or 4 (CMYK as stored)
// channels.
ReferenceImage LibjpegDecodeAs(const uint8_t* data, size_t size, JpegSpace space, bool fancy = false);

// The converters' CMYK models applied to libjpeg's 4-channel output:
// kStored (R = C x K / 255 ..., Adobe CMYK without transform, and YCCK),
// kInterpolated (the 16-corner model: CMYK whose last APP0/1/13/14 segment
// is APP14, or a JPEG file's CMYK without any), kPlain (R = ((255 - C) x
// (255 - K) + 127) >> 8: compression-7 strips without an Adobe segment last,
// and JPEG files whose last APP segment is another one).
enum class CmykModel { kStored, kInterpolated, kPlain };
ReferenceImage CmykToRgb(const ReferenceImage& cmyk, CmykModel model);
// The model the filter picks for a four-component stream (from its APP
// segments and whether it is a compression-7 strip).
CmykModel CmykModelFor(const std::vector<uint8_t>& stream, bool compression7);

// Reference for a compression-7 TIFF page: every strip or tile decoded by
// libjpeg with JPEGTables in front, in the colour space the photometric
// names. Error set when the file is not such a TIFF.
ReferenceImage LibjpegTiffReference(const std::string& path, uint32_t page, bool fancy = false);

// TIFF Compression of a page (0 when libtiff cannot read it).
uint16_t TiffCompression(const std::string& path, uint32_t page);

}  // namespace testsupport
