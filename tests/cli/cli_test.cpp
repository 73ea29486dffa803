// The rasterin command-line tool, run as a user runs it on files written at
// test time: conversion to PNG and PAM (pixels read back with libpng), page
// choice, orientation, the JSON report, format detection, exit statuses and
// the messages of a failure.
#include <gtest/gtest.h>
#include <png.h>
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

  CliRun Run(const std::vector<std::string>& args) {
    std::string command = Quote(RASTERIN_CLI_PATH);
    for (const std::string& a : args) {
      command += ' ';
      command += Quote(a);
    }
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

}  // namespace
