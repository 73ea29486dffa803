// The rasterin command-line tool, run as a user runs it on files written at
// test time: conversion to PNG and PAM (pixels read back with libpng), page
// choice, orientation, the JSON report, format detection, exit statuses and
// the messages of a failure, and the bounds: property values and memory,
// long reports, the host running out of memory.
#include <gtest/gtest.h>
#include <png.h>
#include <csetjmp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/tiff_builder.h"

namespace {

namespace fs = std::filesystem;
namespace tt = testsupport;

struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rasterin-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // `shellPrefix` runs before the tool in the same shell (a ulimit).
  CliRun Run(const std::vector<std::string>& args, const std::string& shellPrefix = "") {
    std::string command = shellPrefix + Quote(RASTERIN_CLI_PATH);
    for (const std::string& a : args) command += " " + Quote(a);
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " </dev/null";
    const int status = std::system(command.c_str());
    CliRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    // The tool checks the filter's memory accounting after every file.
    EXPECT_EQ(r.err.find("did not give back"), std::string::npos) << r.err;
    return r;
  }

  fs::path dir_;
};

// Pixel (x, y) of sample s: 10 + 20y + 3x + 60s.
std::vector<uint8_t> Pixels(uint32_t w, uint32_t h, uint32_t samples) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t s = 0; s < samples; ++s) out.push_back(static_cast<uint8_t>(10 + 20 * y + 3 * x + 60 * s));
  return out;
}

tt::TiffIfd& Page(tt::TiffBuilder& b, uint32_t w, uint32_t h, uint16_t samples, uint16_t photometric) {
  return b.AddIfd()
      .BasicImage(w, h, 8, samples, photometric)
      .Long(tt::kTagRowsPerStrip, {h})
      .Strips({Pixels(w, h, samples)});
}

struct PngImage {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

PngImage ReadPng(const fs::path& path) {
  PngImage out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  out.channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) out = PngImage{};
  return out;
}

TEST_F(CliTest, ConvertsToPngAndPam) {
  struct Case {
    const char* name;
    uint16_t samples, photometric;
    bool extraAlpha;
    uint32_t channels;
  };
  for (const Case c : {Case{"grey", 1, 1, false, 1}, Case{"rgb", 3, 2, false, 3}, Case{"rgba", 4, 2, true, 4}}) {
    SCOPED_TRACE(c.name);
    tt::TiffBuilder b;
    tt::TiffIfd& ifd = Page(b, 5, 4, c.samples, c.photometric);
    if (c.extraAlpha) ifd.Short(tt::kTagExtraSamples, {2});
    const fs::path input = Write(std::string(c.name) + ".tif", b.Build());
    const fs::path png = dir_ / (std::string(c.name) + ".png");
    const CliRun r = Run({"convert", input, png});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(png.string()), std::string::npos);
    const PngImage image = ReadPng(png);
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 4u);
    EXPECT_EQ(image.channels, c.channels);
    EXPECT_EQ(image.pixels, Pixels(5, 4, c.samples));

    const fs::path pam = dir_ / (std::string(c.name) + ".pam");
    ASSERT_EQ(Run({"convert", input, pam}).exitCode, 0);
    const std::string text = ReadText(pam);
    const std::string header = "P7\nWIDTH 5\nHEIGHT 4\nDEPTH " + std::to_string(c.channels) + "\nMAXVAL 255\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    const size_t body = text.find("ENDHDR\n");
    ASSERT_NE(body, std::string::npos);
    const std::vector<uint8_t> expected = Pixels(5, 4, c.samples);
    EXPECT_EQ(text.substr(body + 7), std::string(expected.begin(), expected.end()));
  }
}

TEST_F(CliTest, PagesAndOrientation) {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  Page(b, 4, 3, 3, 2).Short(tt::kTagOrientation, {6});
  Page(b, 2, 5, 1, 1);
  const fs::path input = Write("pages.tif", b.Build());

  // Orientation 6: stored 4 x 3, shown turned a quarter clockwise as 3 x 4.
  ASSERT_EQ(Run({"convert", input, dir_ / "p2.png", "--page", "2"}).exitCode, 0);
  PngImage turned = ReadPng(dir_ / "p2.png");
  EXPECT_EQ(turned.width, 3u);
  EXPECT_EQ(turned.height, 4u);
  // The first shown row is the stored first column, read bottom to top.
  const std::vector<uint8_t> stored = Pixels(4, 3, 3);
  ASSERT_EQ(turned.pixels.size(), 36u);
  for (uint32_t x = 0; x < 3; ++x)
    for (int s = 0; s < 3; ++s) EXPECT_EQ(turned.pixels[3 * x + s], stored[((2 - x) * 4 + 0) * 3 + s]);
  ASSERT_EQ(Run({"convert", input, dir_ / "p2s.png", "--page=2", "--orient", "none"}).exitCode, 0);
  const PngImage asStored = ReadPng(dir_ / "p2s.png");
  EXPECT_EQ(asStored.width, 4u);
  EXPECT_EQ(asStored.pixels, stored);

  const CliRun all = Run({"convert", input, (dir_ / "all-%d.png").string(), "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const uint32_t heights[3] = {2, 4, 5};
  for (int p = 1; p <= 3; ++p) {
    const PngImage page = ReadPng(dir_ / ("all-" + std::to_string(p) + ".png"));
    EXPECT_EQ(page.height, heights[p - 1]) << "page " << p;
  }

  const CliRun missing = Run({"convert", input, dir_ / "p4.png", "--page", "4"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find(input.string()), std::string::npos);
  EXPECT_NE(missing.err.find("no page 4"), std::string::npos) << missing.err;
}

TEST_F(CliTest, InfoJsonAndFormatDetection) {
  tt::TiffBuilder little;
  Page(little, 6, 2, 1, 1).Ascii(tt::kTagSoftware, "cli test");
  Page(little, 3, 3, 3, 2);
  tt::TiffBuilder big(tt::kBigEndian);
  Page(big, 2, 2, 3, 2);
  tt::TiffBuilder wrapped;
  wrapped.SetWrapper(128);
  Page(wrapped, 7, 1, 1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int formatId;
    std::vector<uint32_t> widths;
  };
  const Case cases[] = {{"little.tif", little.Build(), 1501, {6, 3}},
                        {"big.tif", big.Build(), 1501, {2}},
                        {"wrapped.bin", wrapped.Build(), 1504, {7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = Run({"info", Write(c.name, c.bytes), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["formatId"], c.formatId);
    EXPECT_TRUE(j["ok"].get<bool>());
    ASSERT_EQ(j["pages"].size(), c.widths.size());
    for (size_t p = 0; p < c.widths.size(); ++p) EXPECT_EQ(j["pages"][p]["width"], c.widths[p]);
  }
  const nlohmann::json first = nlohmann::json::parse(Run({"info", dir_ / "little.tif", "--json"}).out);
  const nlohmann::json& page = first["pages"][0];
  EXPECT_EQ(page["height"], 2);
  EXPECT_EQ(page["bitsPerPixel"], 8);
  EXPECT_EQ(page["pixelKind"], "grey");
  bool software = false;
  for (const auto& p : page["properties"]) software |= p["name"] == "Software" && p["value"] == "cli test";
  EXPECT_TRUE(software) << page["properties"].dump();

  // JPEG and MacBinary starts are detected as format 1535 whether or not
  // they then open.
  std::vector<uint8_t> macBinary(200, 0);
  std::memcpy(macBinary.data() + 65, "JPEG8BIM", 8);
  macBinary[128] = 0xFF;
  for (const auto& bytes : {std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}, macBinary}) {
    const CliRun r = Run({"info", Write("x.jpg", bytes), "--json"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["formatId"], 1535);
  }

  // --format-id overrides the detection: the wrapper read as plain TIFF is refused.
  const CliRun forced = Run({"info", dir_ / "wrapped.bin", "--format-id", "1501"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_NE(forced.err.find("status 9"), std::string::npos) << forced.err;
}

TEST_F(CliTest, ExitStatusesAndMessages) {
  const fs::path garbage = Write("garbage.tif", std::vector<uint8_t>(64, 0x42));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* inErr;  // text the message must hold ("" none)
    const char* inOut;
  };
  const std::string missing = (dir_ / "nowhere.tif").string();
  const Case cases[] = {
      {"help", {"--help"}, 0, "", "usage: rasterin convert"},
      {"version", {"--version"}, 0, "", "rasterin "},
      {"no command", {}, 2, "usage:", ""},
      {"unknown option", {"info", garbage, "--colour"}, 2, "unknown option --colour", ""},
      {"convert without output", {"convert", garbage}, 2, "convert needs INPUT and OUTPUT", ""},
      {"output of another type", {"convert", garbage, "x.gif"}, 2, ".png or .pam", ""},
      {"--all without %d", {"convert", garbage, "x.png", "--all"}, 2, "%d", ""},
      {"page 0", {"convert", garbage, "x.png", "--page", "0"}, 2, "--page", ""},
      {"unreadable file", {"convert", garbage, (dir_ / "g.png").string()}, 1, "garbage.tif", ""},
      {"missing file", {"info", missing}, 1, "nowhere.tif", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
  }
  // A refused file names the file, what was refused and the status code.
  const CliRun r = Run({"info", garbage});
  EXPECT_NE(r.err.find("garbage.tif"), std::string::npos);
  EXPECT_NE(r.err.find("status 9"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "g.png"));
}

// PNG bit depth and pHYs (-1 unit: no pHYs) as libpng reads them.
struct PngFacts {
  int bitDepth = 0;
  uint32_t x = 0, y = 0;
  int unit = -1;
};

PngFacts ReadFacts(const fs::path& path) {
  PngFacts facts;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return facts;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    facts.bitDepth = png_get_bit_depth(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
      facts.x = x;
      facts.y = y;
      facts.unit = unit;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return facts;
}

// A 204 x 98 dpi fax page is written as 1-bit PNG with its resolution in
// pHYs (pixels per metre), so it is not shown squashed; turned a quarter,
// the two resolutions swap. Every --png-level gives the same pixels.
TEST_F(CliTest, PngOfBilevelPagesAndLevels) {
  tt::TiffBuilder b;
  const std::vector<uint8_t> bits = {0xF0, 0x0F, 0xAA, 0x55, 0x00, 0xFF, 0x81, 0x7E};
  for (uint16_t orientation : {1, 6}) {
    b.AddIfd()
        .BasicImage(16, 4, 1, 1, 0)
        .Short(tt::kTagOrientation, {orientation})
        .Rational(tt::kTagXResolution, {{204, 1}})
        .Rational(tt::kTagYResolution, {{98, 1}})
        .Short(tt::kTagResolutionUnit, {2})
        .Long(tt::kTagRowsPerStrip, {4})
        .Strips({bits});
  }
  const fs::path input = Write("fax.tif", b.Build());
  ASSERT_EQ(Run({"convert", input, dir_ / "fax.png"}).exitCode, 0);
  PngFacts facts = ReadFacts(dir_ / "fax.png");
  EXPECT_EQ(facts.bitDepth, 1);
  EXPECT_EQ(facts.x, 8031u);  // 204 / 0.0254
  EXPECT_EQ(facts.y, 3858u);  // 98 / 0.0254
  EXPECT_EQ(facts.unit, PNG_RESOLUTION_METER);
  ASSERT_EQ(Run({"convert", input, dir_ / "turned.png", "--page", "2"}).exitCode, 0);
  facts = ReadFacts(dir_ / "turned.png");
  EXPECT_EQ(facts.x, 3858u);
  EXPECT_EQ(facts.y, 8031u);

  ASSERT_EQ(Run({"convert", input, dir_ / "fax.pam"}).exitCode, 0);
  const std::string pam = ReadText(dir_ / "fax.pam");
  const std::vector<uint8_t> grey(pam.end() - 64, pam.end());  // 8-bit grey, white 255
  EXPECT_EQ(ReadPng(dir_ / "fax.png").pixels, grey);
  for (const char* level : {"0", "9"}) {
    ASSERT_EQ(Run({"convert", input, dir_ / "level.png", "--png-level", level}).exitCode, 0);
    EXPECT_EQ(ReadPng(dir_ / "level.png").pixels, grey) << level;
  }
  const CliRun bad = Run({"convert", input, dir_ / "x.png", "--png-level", "10"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--png-level"), std::string::npos) << bad.err;
}

// --page N passes the pages before N without reading their rows: a first
// page whose strip cannot be decoded does not stop page 2.
TEST_F(CliTest, PageSkipsTheRowsOfEarlierPages) {
  tt::TiffBuilder b;
  b.AddIfd()
      .BasicImage(4, 2, 8, 1, 1)
      .Short(tt::kTagCompression, {8})  // Deflate, and the data is not a zlib stream
      .Long(tt::kTagRowsPerStrip, {2})
      .Strips({{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}});
  Page(b, 3, 2, 1, 1);
  const fs::path input = Write("skip.tif", b.Build());
  EXPECT_EQ(Run({"convert", input, dir_ / "p1.pam"}).exitCode, 1);
  const CliRun second = Run({"convert", input, dir_ / "p2.pam", "--page", "2"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string pam = ReadText(dir_ / "p2.pam");
  const std::vector<uint8_t> expected = Pixels(3, 2, 1);
  EXPECT_EQ(pam.substr(pam.size() - 6), std::string(expected.begin(), expected.end()));
  const CliRun third = Run({"convert", input, dir_ / "p3.pam", "--page", "3"});
  EXPECT_EQ(third.exitCode, 1);
  EXPECT_NE(third.err.find("has 2 pages, no page 3"), std::string::npos) << third.err;
}

// One value is cut at --max-property with a warning that names it; what the
// properties hold counts against --max-memory (which convert, keeping no
// properties, is not refused by).
TEST_F(CliTest, PropertiesAreBounded) {
  tt::TiffBuilder b;
  Page(b, 2, 2, 1, 1).Ascii(tt::kTagImageDescription, std::string(400000, 'd'));
  const fs::path input = Write("described.tif", b.Build());

  const CliRun cut = Run({"info", input, "--json", "--max-property", "100"});
  ASSERT_EQ(cut.exitCode, 0) << cut.err;
  EXPECT_NE(cut.err.find("warning: page 1: ImageDescription: value cut to its first 100 of 400000"),
            std::string::npos)
      << cut.err;
  bool found = false;
  const nlohmann::json report = nlohmann::json::parse(cut.out);
  for (const auto& p : report["pages"][0]["properties"]) {
    if (p["name"] != "ImageDescription") continue;
    found = true;
    EXPECT_EQ(p["value"], std::string(100, 'd'));
    EXPECT_EQ(p["cut"]["keptCharacters"], 100);
    EXPECT_EQ(p["cut"]["characters"], 400000);
  }
  EXPECT_TRUE(found) << cut.out;

  const CliRun refused = Run({"info", input, "--max-property", "0", "--max-memory", "300K"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the document properties need more memory than the limit of 307200 bytes (--max-memory)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Run({"convert", input, dir_ / "d.pam", "--max-memory", "300K"}).exitCode, 0);
}

// A directory the filter cannot read within --max-memory ends the page
// chain early; that is reported as a cut, not as the document's end.
TEST_F(CliTest, ChainCutByTheMemoryLimitIsReported) {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  // 50,000 strip offsets and counts: 400 KB of tag values to load.
  b.AddIfd()
      .BasicImage(1, 50000, 8, 1, 1)
      .Long(tt::kTagRowsPerStrip, {1})
      .Strips(std::vector<std::vector<uint8_t>>(50000, std::vector<uint8_t>{7}));
  const fs::path input = Write("cut.tif", b.Build());
  EXPECT_EQ(Run({"info", input}).exitCode, 0);
  const CliRun cut = Run({"info", input, "--max-memory", "300K"});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.err.find("stopped after 1 page: memory limit of 307200 bytes (--max-memory)"), std::string::npos)
      << cut.err;
  EXPECT_NE(cut.out.find("  page 1: 3 x 2"), std::string::npos) << cut.out;
}

// A text report longer than 1 MiB is printed as its pages end: the first
// line comes without the count, which ends the report instead. JSON gives
// every page, "ok" after them.
TEST_F(CliTest, LongReportsAreStreamed) {
  // Control characters print as four (\x01), so 80 values of 4000 make a
  // report of 1.3 MB.
  tt::TiffBuilder b;
  for (int p = 0; p < 80; ++p) Page(b, 1, 1, 1, 1).Ascii(tt::kTagImageDescription, std::string(4000, '\x01'));
  const fs::path input = Write("long.tif", b.Build());
  const CliRun text = Run({"info", input});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1), input.string() + ": TIFF (format 1501)\n");
  const std::string last = input.string() + ": 80 pages\n";
  ASSERT_GE(text.out.size(), last.size());
  EXPECT_EQ(text.out.substr(text.out.size() - last.size()), last);
  EXPECT_NE(text.out.find("  page 80: 1 x 1"), std::string::npos);

  tt::TiffBuilder many;
  for (int p = 0; p < 300; ++p) Page(many, 1, 1, 1, 1);
  const CliRun json = Run({"info", Write("many.tif", many.Build()), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["pages"].size(), 300u);
  EXPECT_EQ(j["pages"][299]["page"], 300);
  EXPECT_TRUE(j["ok"].get<bool>());
}

// The host's own allocations failing (a page that must be held whole to be
// turned, under an address-space limit) end the file with a message naming
// it, not an abort. Sanitizer builds reserve more address space than any
// such limit allows, so they skip this case.
TEST_F(CliTest, HostOutOfMemoryIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#endif
#endif
  tt::TiffBuilder b;
  b.AddIfd()
      .BasicImage(20000, 20000, 8, 1, 1)
      .Short(tt::kTagOrientation, {6})
      .Long(tt::kTagRowsPerStrip, {20000})
      .Strips({std::vector<uint8_t>(16, 1)});
  const fs::path input = Write("huge.tif", b.Build());
  const CliRun r = Run({"convert", input, dir_ / "huge.pam", "--max-pixels", "1000000000", "--max-memory", "8G"},
                       "ulimit -v 400000 && ");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("huge.tif: stopped: out of memory in the host"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "huge.pam"));
}

}  // namespace
