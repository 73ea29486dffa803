// PNG files read back with libpng, PAM files byte for byte, and the
// refusals of the writers.
#include "refhost/image_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using refhost::Image;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/rasterin_writer_" + std::to_string(getpid()) + "_" + name;
}

Image Make(uint32_t w, uint32_t h, uint32_t channels) {
  Image image;
  image.width = w;
  image.height = h;
  image.channels = channels;
  image.pixels.resize(uint64_t{w} * h * channels);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

// libpng's own reading of the file, in the format the file declares.
bool ReadPng(const std::string& path, Image* out, uint32_t* format) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  *format = png.format;
  out->width = png.width;
  out->height = png.height;
  out->channels = PNG_IMAGE_SAMPLE_CHANNELS(png.format);
  out->pixels.resize(PNG_IMAGE_SIZE(png));
  return png_image_finish_read(&png, nullptr, out->pixels.data(), 0, nullptr) != 0;
}

TEST(ImageWriter, PngKeepsEveryChannelLayout) {
  const uint32_t expectedFormats[5] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  for (uint32_t channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    const Image image = Make(5, 3, channels);
    const std::string path = TempPath(std::to_string(channels) + "c.png");
    std::string error;
    ASSERT_TRUE(refhost::WriteImageFile(path, image, &error)) << error;
    Image back;
    uint32_t format = 0;
    ASSERT_TRUE(ReadPng(path, &back, &format));
    EXPECT_EQ(format, expectedFormats[channels]);
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.height, 3u);
    EXPECT_EQ(back.pixels, image.pixels);
    std::remove(path.c_str());
  }
}

TEST(ImageWriter, PamHeaderAndBytes) {
  const Image image = Make(2, 1, 4);
  const std::string path = TempPath("a.PAM");  // extension case does not matter
  std::string error;
  ASSERT_TRUE(refhost::WriteImageFile(path, image, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string header = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  ASSERT_EQ(bytes.size(), header.size() + 8);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  EXPECT_EQ(std::string(image.pixels.begin(), image.pixels.end()), bytes.substr(header.size()));
  std::remove(path.c_str());
}

TEST(ImageWriter, RefusalsNameTheReason) {
  std::string error;
  EXPECT_FALSE(refhost::WriteImageFile(TempPath("x.bmp"), Make(1, 1, 1), &error));
  EXPECT_NE(error.find(".png"), std::string::npos);

  Image broken = Make(2, 2, 3);
  broken.pixels.pop_back();
  EXPECT_FALSE(refhost::WritePng(TempPath("broken.png"), broken, &error));
  EXPECT_FALSE(refhost::WritePam(TempPath("empty.pam"), Make(0, 4, 1), &error));
  EXPECT_FALSE(refhost::WritePng(TempPath("five.png"), Make(1, 1, 5), &error));

  const std::string missingDir = TempPath("no-such-dir") + "/x.png";
  EXPECT_FALSE(refhost::WritePng(missingDir, Make(1, 1, 1), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos);
}

}  // namespace
