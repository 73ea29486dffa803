// PNG encoder of the reference host: rows in, a PNG stream out, one row at
// a time.
//
// Input rows are 8-bit samples, `channels` per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGB and alpha). A two-level image (only 0 and 255 occur,
// one channel) is written as 1-bit grey: a sample of 128 or more becomes
// bit 1, white.
//
// Each row is filtered (one PNG filter type per row, see PngFilter) and
// appended to a band of about kPngBandBytes. Full bands are deflated with
// zlib, on worker threads when there are several, and written in order as
// IDAT chunks. A band after the first is compressed with the last 32 KiB of
// the band before as its dictionary, so cutting the stream costs almost
// nothing in size; every band but the last ends byte-aligned (a sync
// flush), the last ends the stream, and the zlib check value is combined
// from the bands' own. The bytes written depend on the image and the
// level and filter only, not on the number of threads.
//
// Memory: at most 2 × threads bands (input and output) in flight.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace refhost {

// PNG row filters. Adaptive tries all five on each row and keeps the one
// whose filtered bytes, taken as signed, have the smallest sum of absolute
// values.
enum class PngFilter { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4, Adaptive = 5, ByLevel = 6 };

constexpr uint64_t kPngBandBytes = 512 * 1024;  // filtered bytes per band

struct PngEncoderSettings {
  int level = 1;                         // zlib level, 0 (stored) to 9
  PngFilter filter = PngFilter::ByLevel; // ByLevel: see FilterForLevel
  uint32_t threads = 0;                  // deflate threads; 0: up to 4, as the machine has
};

// The filter a level uses when none is given: the one measured best for
// that level (see image_writer.h).
PngFilter FilterForLevel(int level, bool twoLevel);

struct PngImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 1;  // 1..4
  bool twoLevel = false;  // 1-bit grey (channels must be 1)
  uint32_t xDpi = 0;      // pHYs is written when both are known
  uint32_t yDpi = 0;
};

class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();  // stops the workers; an unfinished stream is left as it is
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Writes the signature, IHDR and pHYs to `file` (not owned).
  bool Begin(FILE* file, const PngImageInfo& info, const PngEncoderSettings& settings, std::string* error);
  // One row of width × channels bytes.
  bool AddRow(const uint8_t* pixels, std::string* error);
  // After all rows: the last band, the check value and IEND.
  bool Finish(std::string* error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Pixels per metre of a resolution in dots per inch, rounded.
uint32_t DpiToPixelsPerMetre(uint32_t dpi);

}  // namespace refhost
