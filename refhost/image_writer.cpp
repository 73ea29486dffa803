// PNG and PAM writers of the reference host (see image_writer.h).
//
// State of a writer between rows: the open file, its size fields, the rows
// written so far and, for PNG, the encoder.
#include "refhost/image_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace refhost {
namespace {

// `error` may be null, in which case the text is dropped and the caller learns of the failure only
// from the return value.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Changes only the ASCII letters A to Z, whatever the locale, so the other bytes of a UTF-8 path
// stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The length test must come first: with a shorter `s` the unsigned subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The channel range matters beyond the message: Begin uses the count as an index into its tuple
// type names.
bool CheckSize(uint32_t width, uint32_t height, uint32_t channels, std::string* error) {
  if (channels < 1 || channels > 4) {
    SetError(error, "image has " + std::to_string(channels) + " channels; 1 to 4 can be written");
    return false;
  }
  if (width == 0 || height == 0) {
    SetError(error, "image has no pixels");
    return false;
  }
  // Both formats store the dimensions in 31 bits.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    SetError(error, "image too large for the file format");
    return false;
  }
  return true;
}

// A destination of this type for an image of this size can be written.
bool CheckWritable(const std::string& name, ImageFileType type, uint32_t width, uint32_t height, uint32_t channels,
                   std::string* error) {
  if (type == ImageFileType::Unknown) {
    SetError(error, "unknown image file type for " + name + " (use .png or .pam)");
    return false;
  }
  return CheckSize(width, height, channels, error);
}

bool WriteWhole(const std::string& path, ImageFileType type, const Image& image, const ImageFileOptions& options,
                std::string* error) {
  // Checked before the file is created, because the loop below takes each row pointer from
  // `pixels` without a further bounds check.
  if (!image.Consistent()) {
    SetError(error, "image size and pixel buffer disagree");
    return false;
  }
  ImageFileWriter writer;
  if (!writer.Open(path, type, image.width, image.height, image.channels, options, error)) return false;
  const uint64_t rowBytes = image.RowBytes();
  for (uint32_t y = 0; y < image.height; ++y) {
    // The offset is computed in 64 bits: with 160000 bytes per row, row 30000 starts at byte
    // 4800000000. On failure the writer's destructor cleans up whatever is still open.
    if (!writer.WriteRow(image.pixels.data() + y * rowBytes, error)) return false;
  }
  return writer.Finish(error);
}

}  // namespace

bool Image::Consistent() const {
  if (channels < 1 || channels > 4) return false;
  // Widening `width` first keeps 65536 x 65536 x 1 from wrapping to 0 in 32 bits and matching an
  // empty buffer.
  return pixels.size() == uint64_t{width} * height * channels;
}

ImageFileType ImageFileTypeFor(const std::string& path) {
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".png")) return ImageFileType::Png;
  if (EndsWith(lower, ".pam")) return ImageFileType::Pam;
  return ImageFileType::Unknown;
}

ImageFileWriter::ImageFileWriter() = default;

ImageFileWriter::~ImageFileWriter() { Abandon(); }

// Drops an unfinished image. With `file_` null it closes and deletes nothing, so the destructor
// can call it after a successful Finish and the completed file stays.
void ImageFileWriter::Abandon() {
  png_.reset();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
    if (removable_) std::remove(path_.c_str());
  }
}

bool ImageFileWriter::Open(const std::string& path, ImageFileType type, uint32_t width, uint32_t height,
                           uint32_t channels, const ImageFileOptions& options, std::string* error) {
  Abandon();
  // Must precede fopen, since mode "wb" truncates: a refused type or size leaves an existing file
  // at `path` untouched.
  if (!CheckWritable(path, type, width, height, channels, error)) return false;
  return Begin(std::fopen(path.c_str(), "wb"), path, true, type, width, height, channels, options, error);
}

bool ImageFileWriter::OpenDescriptor(int fd, const std::string& name, ImageFileType type, uint32_t width,
                                     uint32_t height, uint32_t channels, const ImageFileOptions& options,
                                     std::string* error) {
  Abandon();
  if (!CheckWritable(name, type, width, height, channels, error)) return false;
  // A copy of the descriptor, so closing the stream leaves `fd` open.
  FILE* file = nullptr;
  const int copy = dup(fd);
  if (copy >= 0) {
    file = fdopen(copy, "wb");
    // A failed fdopen does not take over the descriptor, so the copy has to be closed here.
    if (file == nullptr) close(copy);
  }
  // Not removable: `name` only labels messages here, and deleting a file by that name could hit
  // something unrelated.
  return Begin(file, name, false, type, width, height, channels, options, error);
}

bool ImageFileWriter::Begin(FILE* file, const std::string& name, bool removable, ImageFileType type, uint32_t width,
                            uint32_t height, uint32_t channels, const ImageFileOptions& options, std::string* error) {
  if (file == nullptr) {
    SetError(error, "cannot create " + name + ": " + std::strerror(errno));
    return false;
  }
  // The members are set before the first write so that Abandon, on a failed header, can close the
  // file and remove it by path.
  path_ = name;
  removable_ = removable;
  type_ = type;
  width_ = width;
  height_ = height;
  channels_ = channels;
  rows_ = 0;
  file_ = file;
  // Rows are a few kilobytes: gathered into large writes, so a page costs
  // a system call per kOutputBuffer bytes, not two per row.
  if (!buffer_) buffer_ = std::make_unique<char[]>(kOutputBuffer);
  // setvbuf has to come before any output on the stream, and the buffer must live until fclose,
  // hence a member rather than a local.
  std::setvbuf(file_, buffer_.get(), _IOFBF, kOutputBuffer);
  bool ok;
  std::string why;
  if (type == ImageFileType::Png) {
    png_ = std::make_unique<PngEncoder>();
    PngImageInfo info;
    info.width = width;
    info.height = height;
    info.channels = channels;
    info.twoLevel = options.twoLevel && channels == 1;
    info.xDpi = options.xDpi;
    info.yDpi = options.yDpi;
    PngEncoderSettings settings;
    settings.level = options.pngLevel;
    settings.filter = options.pngFilter;
    settings.threads = options.pngThreads;
    ok = png_->Begin(file_, info, settings, &why);
  } else {
    // Indexed by channel count, so 3 gives "RGB"; entry 0 is never reached because CheckSize
    // refuses 0 channels.
    static constexpr const char* kTupleTypes[5] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    ok = std::fprintf(file_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width, height,
                      channels, kTupleTypes[channels]) > 0;
    if (!ok) why = std::strerror(errno);
  }
  if (!ok) {
    SetError(error, "cannot write " + name + ": " + why);
    Abandon();
  }
  return ok;
}

bool ImageFileWriter::WriteRow(const uint8_t* pixels, std::string* error) {
  if (file_ == nullptr) {
    SetError(error, "no image file is open");
    return false;
  }
  // Refusing a surplus row leaves the file open, so Finish can still complete the image; a failed
  // write below abandons it instead.
  if (rows_ >= height_) {
    SetError(error, "more rows than the image's height");
    return false;
  }
  bool ok;
  std::string why;
  if (png_) {
    ok = png_->AddRow(pixels, &why);
  } else {
    const uint64_t n = RowBytes();
    ok = std::fwrite(pixels, 1, n, file_) == n;
    if (!ok) why = std::strerror(errno);
  }
  if (!ok) {
    SetError(error, "cannot write " + path_ + ": " + why);
    Abandon();
    return false;
  }
  // Counted only after the row was accepted, so Finish can compare `rows_` with `height_` to
  // detect an incomplete image.
  ++rows_;
  return true;
}

bool ImageFileWriter::Finish(std::string* error) {
  if (file_ == nullptr) {
    SetError(error, "no image file is open");
    return false;
  }
  if (rows_ != height_) {
    SetError(error, "cannot write " + path_ + ": " + std::to_string(rows_) + " of " + std::to_string(height_) +
                        " rows given");
    Abandon();
    return false;
  }
  std::string why;
  bool ok = !png_ || png_->Finish(&why);
  png_.reset();
  FILE* file = file_;
  // Cleared before closing, so neither the destructor nor a later Open closes the stream again or
  // deletes the finished file.
  file_ = nullptr;
  // fclose flushes the buffered tail, so a full disk may show up only here. It runs even after an
  // encoder failure, whose message is then kept.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    SetError(error, "cannot write " + path_ + ": " + why);
    // Abandon would do nothing now that `file_` is null, so the broken file is removed here.
    if (removable_) std::remove(path_.c_str());
  }
  return ok;
}

bool WritePng(const std::string& path, const Image& image, std::string* error, const ImageFileOptions& options) {
  return WriteWhole(path, ImageFileType::Png, image, options, error);
}

// Takes no options because the PAM branch of Begin reads none.
bool WritePam(const std::string& path, const Image& image, std::string* error) {
  return WriteWhole(path, ImageFileType::Pam, image, ImageFileOptions{}, error);
}

bool WriteImageFile(const std::string& path, const Image& image, std::string* error, const ImageFileOptions& options) {
  const ImageFileType type = ImageFileTypeFor(path);
  if (type == ImageFileType::Unknown) {
    SetError(error, "unknown image file type for " + path + " (use .png or .pam)");
    return false;
  }
  return WriteWhole(path, type, image, options, error);
}

}  // namespace refhost
