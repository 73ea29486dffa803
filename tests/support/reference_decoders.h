// Independent reference decoders for oracle comparisons: libtiff's RGBA
// rendering and libjpeg-turbo with the integer slow IDCT and no fancy
// upsampling.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Interleaved 8-bit pixels, rows top to bottom.
struct ReferenceImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1 grey, 3 RGB, 4 RGBA / CMYK
  std::vector<uint8_t> pixels;
  std::string error;      // set when the reference could not decode
  bool ok() const { return error.empty(); }
};

// Number of directories libtiff sees in the file (0 when it cannot open it).
uint32_t LibtiffPageCount(const std::string& path);

// libtiff's RGBA rendering of directory `page` (0-based) in stored row
// order (the Orientation tag is not applied). Always 4 channels.
ReferenceImage LibtiffRgba(const std::string& path, uint32_t page);

// For layouts libtiff's RGBA renderer refuses (6-bit grey, 16-bit CMYK): the
// page's samples as libtiff decodes them (TIFFReadScanline), turned into
// pixels by the format's own rules: grey levels and the samples of chunky
// RGB of 2 to 16 bits scaled to 0..255 by truncation, WhiteIsZero inverted, CMYK by the ink formula on the more
// significant byte of each sample. 1 (grey) or 3 (RGB) channels; error set
// for any other layout.
ReferenceImage LibtiffSampleReference(const std::string& path, uint32_t page);

// libjpeg decode of a JPEG held in memory: JDCT_ISLOW, no fancy upsampling
// (with `fancy`, libjpeg's default triangle-filter upsampling), no block
// smoothing. Grey files give 1 channel, colour files RGB;
// CMYK / YCCK files give 4 channels as libjpeg outputs them.
// `jpegColourSpace` / `outColourSpace` (J_COLOR_SPACE values, -1 = what
// libjpeg picks from the markers) force how the stream is read and output.
ReferenceImage LibjpegDecode(const uint8_t* data, size_t size, int jpegColourSpace = -1,
                             int outColourSpace = -1, bool fancy = false);
ReferenceImage LibjpegDecodeFile(const std::string& path, bool fancy = false);

}  // namespace testsupport
