// Image files written by the reference host: PNG and PAM, whole or one row
// at a time.
//
// Input: 8-bit channels, rows top to bottom, pixels interleaved. One
// channel is grey, two grey + alpha, three RGB, four RGB + alpha.
//
// PNG (png_encoder.h): a two-level page (only 0 and 255, one channel) is
// written as 1-bit grey; the resolution, when both values are known, as a
// pHYs chunk in pixels per metre, so a 204 x 98 dpi fax keeps its aspect.
// The default level is 1 with the Up filter on every row. Measured on two
// 12-megapixel photos (one from a JPEG, one noisier), one thread: files 2%
// and 8% larger than libpng's defaults (level 6, its adaptive filters) in
// a ninth and a sixth of the time; Up was the smallest or within 2% of it
// among the five filters and the adaptive choice at level 1. Levels 6 to 9
// choose each row's filter by trial (the smallest sum of absolute filtered
// values, as libpng does), for the smallest photos. Bilevel pages are never
// filtered (every filter made faxes larger).
// PAM: the samples as they are (a two-level page stays 8-bit grey);
// resolution has no place in it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "refhost/png_encoder.h"

namespace refhost {

struct Image {
  uint32_t width = 0;     // pixels
  uint32_t height = 0;    // rows
  uint32_t channels = 0;  // 1, 2, 3 or 4 (see above)
  std::vector<uint8_t> pixels;  // width × height × channels bytes

  bool HasAlpha() const { return channels == 2 || channels == 4; }
  uint64_t RowBytes() const { return uint64_t{width} * channels; }
  // True when the size fields and the pixel buffer agree.
  bool Consistent() const;
};

enum class ImageFileType { Unknown, Png, Pam };

// By the extension of `path`, case-insensitive: ".png" or ".pam".
ImageFileType ImageFileTypeFor(const std::string& path);

constexpr int kDefaultPngLevel = 1;

// What an image file says beyond its samples, and how PNG is compressed.
struct ImageFileOptions {
  bool twoLevel = false;  // only 0 and 255 occur: 1-bit PNG
  uint32_t xDpi = 0;      // 0 = unknown
  uint32_t yDpi = 0;
  int pngLevel = kDefaultPngLevel;  // 0..9
  PngFilter pngFilter = PngFilter::ByLevel;
  uint32_t pngThreads = 0;  // 0: as the machine allows (see png_encoder.h)
};

// Writes one image file row by row. Open creates the file; Finish completes
// it once every row is written; a writer destroyed (or Abandon-ed) before
// Finish succeeded removes the file. OpenDescriptor writes to an open file
// descriptor instead (standard output), which it leaves open; what was
// written before a failure stays written there.
class ImageFileWriter {
 public:
  ImageFileWriter();
  ~ImageFileWriter();
  ImageFileWriter(const ImageFileWriter&) = delete;
  ImageFileWriter& operator=(const ImageFileWriter&) = delete;

  bool Open(const std::string& path, ImageFileType type, uint32_t width, uint32_t height, uint32_t channels,
            const ImageFileOptions& options, std::string* error);
  // `name` names the destination in messages.
  bool OpenDescriptor(int fd, const std::string& name, ImageFileType type, uint32_t width, uint32_t height,
                      uint32_t channels, const ImageFileOptions& options, std::string* error);
  // The next row: width × channels bytes.
  bool WriteRow(const uint8_t* pixels, std::string* error);
  bool Finish(std::string* error);
  void Abandon();
  bool IsOpen() const { return file_ != nullptr; }
  uint32_t RowsWritten() const { return rows_; }
  uint32_t Height() const { return height_; }
  uint64_t RowBytes() const { return uint64_t{width_} * channels_; }

 private:
  // Takes `file` (null: it could not be opened) and writes the format's header.
  bool Begin(FILE* file, const std::string& name, bool removable, ImageFileType type, uint32_t width, uint32_t height,
             uint32_t channels, const ImageFileOptions& options, std::string* error);

  std::string path_;   // the file, or the name of the descriptor
  bool removable_ = false;  // path_ is a file this writer created
  FILE* file_ = nullptr;
  ImageFileType type_ = ImageFileType::Unknown;
  uint32_t width_ = 0, height_ = 0, channels_ = 0;
  uint32_t rows_ = 0;
  std::unique_ptr<PngEncoder> png_;
  static constexpr size_t kOutputBuffer = 256 * 1024;  // bytes
  std::unique_ptr<char[]> buffer_;  // the open file's stdio buffer; outlives file_
};

// Each returns false and sets `error` (when not null) on failure; a partly
// written file is removed.
bool WritePng(const std::string& path, const Image& image, std::string* error,
              const ImageFileOptions& options = {});
bool WritePam(const std::string& path, const Image& image, std::string* error);
// Chooses the writer by ImageFileTypeFor(path).
bool WriteImageFile(const std::string& path, const Image& image, std::string* error,
                    const ImageFileOptions& options = {});

}  // namespace refhost
