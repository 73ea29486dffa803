// The rasterin tool run as a program, on files written at test time: a
// scratch directory per test, a runner that captures the exit status,
// standard output and standard error (standard input from a file or
// /dev/null), and the small fixture images the CLI tests share.
#pragma once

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

namespace clitest {

namespace fs = std::filesystem;
namespace tt = testsupport;

struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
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
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // `stdinPath` empty: standard input is /dev/null. `shellPrefix` runs
  // before the tool in the same shell (a ulimit).
  CliRun Run(const std::vector<std::string>& args, const std::string& stdinPath = "",
             const std::string& shellPrefix = "") {
    std::string command = shellPrefix + Quote(RASTERIN_CLI_PATH);
    for (const std::string& a : args) {
      command += ' ';
      command += Quote(a);
    }
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string()) + " <" +
               Quote(stdinPath.empty() ? "/dev/null" : stdinPath);
    const int status = std::system(command.c_str());
    CliRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    // The tool checks the filter's memory accounting after every file.
    EXPECT_EQ(r.err.find("did not give back"), std::string::npos) << r.err;
    return r;
  }

  // Runs and parses standard output as JSON (null when it is not JSON).
  nlohmann::json RunJson(const std::vector<std::string>& args, CliRun* run = nullptr) {
    CliRun r = Run(args);
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << r.out << r.err;
    if (run) *run = r;
    return j.is_discarded() ? nlohmann::json() : j;
  }

  fs::path dir_;
};

// Pixel (x, y) of sample s: 10 + 20y + 3x + 60s.
inline std::vector<uint8_t> Pixels(uint32_t w, uint32_t h, uint32_t samples) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t s = 0; s < samples; ++s) out.push_back(static_cast<uint8_t>(10 + 20 * y + 3 * x + 60 * s));
  return out;
}

inline tt::TiffIfd& Page(tt::TiffBuilder& b, uint32_t w, uint32_t h, uint16_t samples, uint16_t photometric) {
  return b.AddIfd()
      .BasicImage(w, h, 8, samples, photometric)
      .Long(tt::kTagRowsPerStrip, {h})
      .Strips({Pixels(w, h, samples)});
}

// A one-page 8-bit TIFF of w x h (grey unless `samples` is 3).
inline std::vector<uint8_t> SimpleTiff(uint32_t w, uint32_t h, uint16_t samples = 1) {
  tt::TiffBuilder b;
  Page(b, w, h, samples, samples == 3 ? 2 : 1);
  return b.Build();
}

struct PngImage {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

inline PngImage ReadPng(const fs::path& path) {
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

}  // namespace clitest
