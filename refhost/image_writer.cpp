// PNG and PAM writers of the reference host (see image_writer.h).
#include "refhost/image_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace refhost {
namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// libpng reports errors by longjmp; the message is kept here so the caller
// can name what failed. Only plain data lives in the frames it crosses.
struct PngErrorState {
  char message[256];
};

void PngError(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", text ? text : "libpng error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Runs libpng over an open FILE. Kept apart from WritePng so no object with
// a destructor is live in the frame libpng longjmps into.
bool WritePngStream(FILE* file, const Image& image, PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (!png) {
    std::snprintf(state->message, sizeof state->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state->message, sizeof state->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  static constexpr int kColourTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                          PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, kColourTypes[image.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const uint64_t rowBytes = image.RowBytes();
  for (uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels.data() + y * rowBytes);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool CheckImage(const Image& image, std::string* error) {
  if (!image.Consistent()) {
    SetError(error, "image size and pixel buffer disagree");
    return false;
  }
  if (image.width == 0 || image.height == 0) {
    SetError(error, "image has no pixels");
    return false;
  }
  // Both formats store the dimensions in 31 bits.
  if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu) {
    SetError(error, "image too large for the file format");
    return false;
  }
  return true;
}

FILE* OpenForWrite(const std::string& path, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) SetError(error, "cannot create " + path + ": " + std::strerror(errno));
  return file;
}

bool FinishFile(FILE* file, const std::string& path, bool ok, std::string* error) {
  if (std::fclose(file) != 0 && ok) {
    SetError(error, "cannot write " + path + ": " + std::strerror(errno));
    ok = false;
  }
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace

bool Image::Consistent() const {
  if (channels < 1 || channels > 4) return false;
  return pixels.size() == uint64_t{width} * height * channels;
}

ImageFileType ImageFileTypeFor(const std::string& path) {
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".png")) return ImageFileType::Png;
  if (EndsWith(lower, ".pam")) return ImageFileType::Pam;
  return ImageFileType::Unknown;
}

bool WritePng(const std::string& path, const Image& image, std::string* error) {
  if (!CheckImage(image, error)) return false;
  FILE* file = OpenForWrite(path, error);
  if (!file) return false;
  PngErrorState state{};
  const bool ok = WritePngStream(file, image, &state);
  if (!ok) SetError(error, "cannot write PNG " + path + ": " + state.message);
  return FinishFile(file, path, ok, error);
}

bool WritePam(const std::string& path, const Image& image, std::string* error) {
  if (!CheckImage(image, error)) return false;
  static constexpr const char* kTupleTypes[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB",
                                                 "RGB_ALPHA"};
  FILE* file = OpenForWrite(path, error);
  if (!file) return false;
  bool ok = std::fprintf(file, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                         image.width, image.height, image.channels,
                         kTupleTypes[image.channels]) > 0;
  if (ok) ok = std::fwrite(image.pixels.data(), 1, image.pixels.size(), file) == image.pixels.size();
  if (!ok) SetError(error, "cannot write " + path + ": " + std::strerror(errno));
  return FinishFile(file, path, ok, error);
}

bool WriteImageFile(const std::string& path, const Image& image, std::string* error) {
  switch (ImageFileTypeFor(path)) {
    case ImageFileType::Png:
      return WritePng(path, image, error);
    case ImageFileType::Pam:
      return WritePam(path, image, error);
    case ImageFileType::Unknown:
      break;
  }
  SetError(error, "unknown image file type for " + path + " (use .png or .pam)");
  return false;
}

}  // namespace refhost
