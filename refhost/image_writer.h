// Image files written by the reference host: PNG (through libpng) and PAM.
//
// Input: an `Image` of 8-bit channels, rows top to bottom, pixels
// interleaved. One channel is grey, two grey + alpha, three RGB, four
// RGB + alpha. The writers keep no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Each returns false and sets `error` (when not null) on failure; a partly
// written file is removed.
bool WritePng(const std::string& path, const Image& image, std::string* error);
bool WritePam(const std::string& path, const Image& image, std::string* error);
// Chooses the writer by ImageFileTypeFor(path).
bool WriteImageFile(const std::string& path, const Image& image, std::string* error);

}  // namespace refhost
