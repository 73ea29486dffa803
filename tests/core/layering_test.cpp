// The filter's folders form layers, each including only those below it:
//   core <- host <- tiff <- {raster, jpeg} <- metadata <- interface
// raster and jpeg are side by side and do not include each other, and
// nothing in src/ includes the reference host. This test reads every
// #include line of src/ and names each one that runs upwards or sideways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int>& Ranks() {
  static const std::map<std::string, int> ranks = {
      {"core", 0}, {"host", 1}, {"tiff", 2}, {"raster", 3}, {"jpeg", 3}, {"metadata", 4}, {"interface", 5},
  };
  return ranks;
}

// Why `folder` may not include `target`, or empty when it may.
std::string Violation(const std::string& folder, const std::string& include) {
  const std::string top = include.substr(0, include.find('/'));
  if (top == "rasterin") return {};  // the public headers are everyone's
  const auto& ranks = Ranks();
  const auto from = ranks.find(folder);
  const auto to = ranks.find(top);
  if (from == ranks.end()) return "file outside the layers";
  if (to == ranks.end()) return "includes outside the filter";
  if (top == folder) return {};
  if (to->second > from->second) return "upwards";
  if (to->second == from->second) return "sideways";
  return {};
}

TEST(Layering, RuleItself) {
  EXPECT_EQ(Violation("interface", "jpeg/row_delivery.h"), "");
  EXPECT_EQ(Violation("jpeg", "tiff/header.h"), "");
  EXPECT_EQ(Violation("core", "rasterin/records.h"), "");
  EXPECT_EQ(Violation("tiff", "interface/section_start.h"), "upwards");
  EXPECT_EQ(Violation("raster", "jpeg/jpeg_entry.h"), "sideways");
  EXPECT_EQ(Violation("jpeg", "raster/scanline_output.h"), "sideways");
  EXPECT_EQ(Violation("core", "host/host_memory.h"), "upwards");
  EXPECT_EQ(Violation("metadata", "refhost/renderer.h"), "includes outside the filter");
}

TEST(Layering, NoIncludeRunsUpwardsOrSideways) {
  const fs::path src = fs::path(RASTERIN_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> problems;
  size_t filesRead = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
    const std::string folder = fs::relative(path, src).begin()->string();
    std::ifstream in(path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, includeLine)) continue;
      const std::string why = Violation(folder, m[1].str());
      if (!why.empty()) {
        problems.push_back(fs::relative(path, src).string() + ":" + std::to_string(number) + " includes " +
                           m[1].str() + " (" + why + ")");
      }
    }
    ++filesRead;
  }
  EXPECT_GT(filesRead, 40u);
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << problems.size() << " include lines break the layering:" << all;
}

// The JPEG decoder reads TIFF fields in one unit only.
TEST(Layering, OnlyTheJpegInTiffUnitIncludesTheTiffStage) {
  const fs::path jpeg = fs::path(RASTERIN_SOURCE_DIR) / "src" / "jpeg";
  const std::regex tiffInclude(R"(^\s*#\s*include\s*"tiff/)");
  for (const auto& entry : fs::directory_iterator(jpeg)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tiff_jpeg.", 0) == 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) EXPECT_FALSE(std::regex_search(line, tiffInclude)) << name << ": " << line;
  }
}

}  // namespace
