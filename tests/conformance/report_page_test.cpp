// The conformance page as a reader sees it: written for the whole corpus,
// then opened in headless Chromium, whose DOM (after the page's own check
// has run on the load event) must report every image decoded and list every
// corpus file once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "conformance/conformance_report.h"
#include "support/corpus_manifest.h"

namespace {

namespace fs = std::filesystem;

std::string FindChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(candidate, X_OK) == 0) return candidate;
  return {};
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` and returns what it printed on stdout.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

uint32_t Attribute(const std::string& dom, const char* name) {
  std::smatch m;
  const std::regex pattern(std::string(name) + "=\"([0-9]+)\"");
  return std::regex_search(dom, m, pattern) ? static_cast<uint32_t>(std::stoul(m[1])) : 0;
}

TEST(ConformancePage, EveryImageLoadsInHeadlessChromium) {
  const std::string corpus = testsupport::CorpusRoot();
  if (corpus.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium not installed (scripts/install_deps.sh installs it); page not checked";

  const fs::path dir = fs::temp_directory_path() / ("rasterin-conformance-" + std::to_string(getpid()));
  fs::remove_all(dir);
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{dir};
  const conformance::ReportSummary s = conformance::WriteConformanceReport(
      corpus, (dir / "report").string(), std::string(RASTERIN_ORACLE_DIR) + "/known_differences.tsv");
  ASSERT_TRUE(s.error.empty()) << s.error;
  EXPECT_EQ(s.files, testsupport::LoadCorpusManifestAt(corpus).size());
  ASSERT_GT(s.images, s.files) << "most files should show a rendering and a reference";

  // A fresh profile, nothing fetched, nothing synced; the sandbox cannot run
  // as root. A browser that hangs is stopped after two minutes.
  std::string command = "timeout 120 " + Quote(chromium) +
                        " --headless --disable-gpu --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --user-data-dir=" +
                        Quote((dir / "profile").string());
  if (geteuid() == 0) command += " --no-sandbox";
  command += " --dump-dom " + Quote("file://" + fs::absolute(s.page).string()) + " 2>/dev/null";
  const std::string dom = Capture(command);
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium printed no page";

  EXPECT_EQ(Attribute(dom, "data-images-total"), s.images) << "the page's check did not run or saw other images";
  EXPECT_EQ(Attribute(dom, "data-images-loaded"), s.images)
      << dom.substr(dom.find("id=\"image-check\""), 2000);
  size_t rows = 0;
  for (size_t at = dom.find("data-file="); at != std::string::npos; at = dom.find("data-file=", at + 1)) ++rows;
  EXPECT_EQ(rows, s.files) << "one row per corpus file";
}

}  // namespace
