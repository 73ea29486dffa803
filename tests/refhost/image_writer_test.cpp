// PNG files read back with libpng (every level, filter and thread count,
// images of several bands, 1-bit pages, pHYs), PAM files byte for byte, the
// row-by-row writer's clean-up, and the refusals of the writers.
#include "refhost/image_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

using refhost::Image;

// Writes small generated images through refhost's PNG and PAM writers, reads the files back by
// other means and compares them with the source. Make and Picture give the same pixels on every
// call, so results can be compared exactly; ReadPng returns the decoded pixels, while ReadFacts
// gets header values that the simplified libpng interface does not give. Paths from TempPath
// contain the process id, which keeps test processes running side by side apart. Within one
// process a name maps to one path, so a test that reuses a name must be done with the earlier file
// first.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/rasterin_writer_" + std::to_string(getpid()) + "_" + name;
}

Image Make(uint32_t w, uint32_t h, uint32_t channels) {
  Image image;
  image.width = w;
  image.height = h;
  image.channels = channels;
  // The braces widen w before the multiplication, so the byte count is not cut to 32 bits.
  image.pixels.resize(uint64_t{w} * h * channels);
  // Values run 3, 10, 17 and so on modulo 256. As 7 is odd, they repeat only after 256 bytes, so
  // swapped channels or shifted rows change the result.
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
  // A row stride of 0 means tightly packed rows, the layout Image uses. The format is left as the
  // file declares it, so no colour conversion can hide a wrong channel layout.
  return png_image_finish_read(&png, nullptr, out->pixels.data(), 0, nullptr) != 0;
}

TEST(ImageWriter, PngKeepsEveryChannelLayout) {
  // Indexed by channel count; entry 0 is only a filler.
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

// A file that cannot be opened gives an empty string, so two missing files would compare equal;
// the caller first checks that each file decodes.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A picture with smooth areas, edges and noise, so every filter has
// something to do.
Image Picture(uint32_t w, uint32_t h, uint32_t channels) {
  Image image;
  image.width = w;
  image.height = h;
  image.channels = channels;
  image.pixels.resize(uint64_t{w} * h * channels);
  // The fixed seed makes the noise, and so the whole picture, the same on every run.
  uint32_t noise = 1;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        noise = noise * 1103515245u + 12345u;
        // Blocks of 16 by 16 alternate between a slope that differs by channel and a tone shared
        // by all channels that falls by one per row. Below row 200 the subtraction wraps, and the
        // cast keeps the low byte: row 259 gives 197 before noise.
        const uint32_t base = (x / 16 + y / 16) % 2 ? x + 2 * y + 40 * c : 200 - y;
        image.pixels[(uint64_t{y} * w + x) * channels + c] = static_cast<uint8_t>(base + ((noise >> 16) & 7));
      }
    }
  }
  return image;
}

// Bit depth and pHYs as libpng reads them (unit 1 = metre; -1 without pHYs).
struct PngFacts {
  int bitDepth = 0;
  uint32_t xPerMetre = 0, yPerMetre = 0;
  int unit = -1;
};

PngFacts ReadFacts(const std::string& path) {
  PngFacts facts;
  FILE* f = std::fopen(path.c_str(), "rb");
  // The defaults returned here, depth 0 and unit -1, match no valid file's facts, so the caller's
  // depth check fails.
  if (!f) return facts;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point with a non-zero value. The block is then
  // skipped, and control reaches the clean-up below on both paths.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    facts.bitDepth = png_get_bit_depth(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    // Returns 0 when the chunk is absent, which leaves unit at -1 and so distinct from 0, the
    // value for a pHYs of unknown unit.
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
      facts.xPerMetre = x;
      facts.yPerMetre = y;
      facts.unit = unit;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return facts;
}

// Every filter at a fast level, and every level with its own filter, on
// an image of two bands (the second compressed with the first's end as its
// dictionary); the bytes are the same whether the bands go to threads or not.
TEST(ImageWriter, PngRoundTripsAtEveryLevelFilterAndThreadCount) {
  const Image image = Picture(700, 260, 3);  // 546,260 filtered bytes: two bands
  // Each row adds one filter byte: 260 rows of 2,101 bytes make 546,260. If the band size grew
  // past that, the image would fit one band and the loop would no longer test the joins, so the
  // test stops here.
  ASSERT_GT(image.pixels.size() + image.height, refhost::kPngBandBytes);
  struct Case {
    int level;
    refhost::PngFilter filter;
  };
  std::vector<Case> cases;
  // Relies on ByLevel being the last enumerator and the values having no gaps. It includes ByLevel
  // at level 1, which is why the list below leaves level 1 out.
  for (int f = 0; f <= static_cast<int>(refhost::PngFilter::ByLevel); ++f) {
    cases.push_back({1, static_cast<refhost::PngFilter>(f)});
  }
  for (int level : {0, 3, 6, 9}) cases.push_back({level, refhost::PngFilter::ByLevel});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " filter " << static_cast<int>(c.filter));
    std::string bytes[2];
    for (uint32_t threads : {1u, 3u}) {
      refhost::ImageFileOptions options;
      options.pngLevel = c.level;
      options.pngFilter = c.filter;
      options.pngThreads = threads;
      const std::string path = TempPath("band.png");
      std::string error;
      ASSERT_TRUE(refhost::WritePng(path, image, &error, options)) << error;
      Image back;
      uint32_t format = 0;
      ASSERT_TRUE(ReadPng(path, &back, &format));
      EXPECT_EQ(back.pixels, image.pixels);
      // Both thread counts write to the same path, so the bytes must be kept before the file is
      // removed.
      bytes[threads == 1 ? 0 : 1] = FileBytes(path);
      std::remove(path.c_str());
    }
    EXPECT_EQ(bytes[0], bytes[1]);
  }
}

// A bilevel page is 1-bit; its resolution becomes pixels per metre, so a
// 204 x 98 dpi fax is not shown squashed. Without both values no pHYs.
TEST(ImageWriter, TwoLevelPagesAreOneBitAndResolutionIsKept) {
  Image page;
  page.width = 13;
  page.height = 3;
  page.channels = 1;
  // Only 0 and 255 occur, as a 1-bit page needs. A width of 13 does not fill whole bytes: each
  // packed row takes two, with three bits unused.
  for (uint32_t i = 0; i < 39; ++i) page.pixels.push_back(i % 3 == 0 || i % 7 == 0 ? 255 : 0);
  // Expected densities are dpi / 0.0254 rounded to the nearest integer: 204 gives 8031.5 less a
  // little, so 8031, and 72 gives 2834.6, so 2835. The middle case lacks a vertical value and
  // expects no pHYs at all.
  const struct {
    bool twoLevel;
    uint32_t xDpi, yDpi;
    int bitDepth;
    uint32_t xPerMetre, yPerMetre;
    int unit;
  } cases[] = {
      {true, 204, 98, 1, 8031, 3858, PNG_RESOLUTION_METER},
      {true, 300, 0, 1, 0, 0, -1},
      {false, 72, 72, 8, 2835, 2835, PNG_RESOLUTION_METER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.xDpi << " x " << c.yDpi << (c.twoLevel ? " two-level" : ""));
    refhost::ImageFileOptions options;
    options.twoLevel = c.twoLevel;
    options.xDpi = c.xDpi;
    options.yDpi = c.yDpi;
    const std::string path = TempPath("fax.png");
    std::string error;
    ASSERT_TRUE(refhost::WritePng(path, page, &error, options)) << error;
    const PngFacts facts = ReadFacts(path);
    EXPECT_EQ(facts.bitDepth, c.bitDepth);
    EXPECT_EQ(facts.xPerMetre, c.xPerMetre);
    EXPECT_EQ(facts.yPerMetre, c.yPerMetre);
    EXPECT_EQ(facts.unit, c.unit);
    Image back;
    uint32_t format = 0;
    ASSERT_TRUE(ReadPng(path, &back, &format));
    // libpng expands 1-bit samples to 0 and 255 on reading, so the page can be compared byte for
    // byte.
    EXPECT_EQ(back.pixels, page.pixels);
    std::remove(path.c_str());
  }
}

// The row writer leaves no partial file: not finished, rows missing, or a
// row too many.
TEST(ImageWriter, RowWriterRemovesWhatItDidNotFinish) {
  const Image image = Make(4, 3, 3);
  for (refhost::ImageFileType type : {refhost::ImageFileType::Png, refhost::ImageFileType::Pam}) {
    const std::string path = TempPath(type == refhost::ImageFileType::Png ? "rows.png" : "rows.pam");
    std::string error;
    {
      refhost::ImageFileWriter writer;
      ASSERT_TRUE(writer.Open(path, type, 4, 3, 3, {}, &error)) << error;
      ASSERT_TRUE(writer.WriteRow(image.pixels.data(), &error)) << error;
      // Shows that the file was really created, so its absence after the scope ends means the
      // destructor removed it.
      EXPECT_TRUE(Exists(path));
    }
    EXPECT_FALSE(Exists(path));

    refhost::ImageFileWriter short_;
    ASSERT_TRUE(short_.Open(path, type, 4, 3, 3, {}, &error)) << error;
    ASSERT_TRUE(short_.WriteRow(image.pixels.data(), &error));
    // Three rows were declared and one written. Finish itself must delete the file, as short_ is
    // still alive when its absence is checked.
    EXPECT_FALSE(short_.Finish(&error));
    EXPECT_NE(error.find("1 of 3 rows"), std::string::npos) << error;
    EXPECT_FALSE(Exists(path));

    refhost::ImageFileWriter whole;
    // Declares a height of 1, so the second WriteRow is the surplus one. It is refused without
    // spoiling the row already written: Finish still succeeds and the file stays.
    ASSERT_TRUE(whole.Open(path, type, 4, 1, 3, {}, &error)) << error;
    ASSERT_TRUE(whole.WriteRow(image.pixels.data(), &error));
    EXPECT_FALSE(whole.WriteRow(image.pixels.data(), &error));
    EXPECT_NE(error.find("more rows"), std::string::npos) << error;
    ASSERT_TRUE(whole.Finish(&error)) << error;
    EXPECT_TRUE(Exists(path));
    std::remove(path.c_str());
  }
}

TEST(ImageWriter, PamHeaderAndBytes) {
  const Image image = Make(2, 1, 4);
  const std::string path = TempPath("a.PAM");  // extension case does not matter
  std::string error;
  ASSERT_TRUE(refhost::WriteImageFile(path, image, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string header = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  // Two pixels of four channels make 8 bytes after the header. Stopping on a wrong size also keeps
  // substr from being given a start past the end.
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
  // Leaves 11 bytes where 2 x 2 x 3 needs 12.
  broken.pixels.pop_back();
  EXPECT_FALSE(refhost::WritePng(TempPath("broken.png"), broken, &error));
  // With a width of 0 the empty pixel buffer has the right size, so the refusal has to come from
  // the dimension itself.
  EXPECT_FALSE(refhost::WritePam(TempPath("empty.pam"), Make(0, 4, 1), &error));
  EXPECT_FALSE(refhost::WritePng(TempPath("five.png"), Make(1, 1, 5), &error));

  // The image is valid here, so only creating the file in a directory that does not exist can
  // fail.
  const std::string missingDir = TempPath("no-such-dir") + "/x.png";
  EXPECT_FALSE(refhost::WritePng(missingDir, Make(1, 1, 1), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos);
}

}  // namespace
