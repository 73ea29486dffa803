// The GPS position `info` reports (decimal degrees, south and west negative)
// against exiftool's numeric GPSLatitude and GPSLongitude, on every corpus
// file exiftool finds a position in. exiftool runs once over the corpus.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "cli_fixture.h"
#include "support/corpus_manifest.h"

namespace {

using namespace clitest;

constexpr const char* kExiftool = "/usr/bin/exiftool";

// Returns what the command prints on stdout, gathered in blocks of up to 4096 bytes. The command's
// exit status is dropped with pclose, so a failed start and a silent command both give an empty
// string and the caller has to judge by the text.
std::string ReadCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST_F(CliTest, GpsPositionMatchesExiftool) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  if (access(kExiftool, X_OK) != 0) GTEST_SKIP() << kExiftool << " not installed; GPS comparison skipped";

  // Exceptions are off, so empty or broken output becomes a discarded value, which is not an array
  // and fails the assertion below instead of throwing.
  const nlohmann::json reference = nlohmann::json::parse(
      ReadCommand(std::string(kExiftool) + " -q -q -n -r -json -GPSLatitude -GPSLongitude -ext jpg -ext jpeg " +
                  "-ext tif -ext tiff " + Quote(root) + " 2>/dev/null"),
      nullptr, false);
  ASSERT_TRUE(reference.is_array()) << "exiftool gave no JSON";
  std::map<std::string, std::pair<double, double>> positions;
  for (const nlohmann::json& f : reference) {
    // Both values must be JSON numbers; an entry with one coordinate, or with text in place of a
    // number, is left out of the comparison.
    if (f.contains("GPSLatitude") && f.contains("GPSLongitude") && f["GPSLatitude"].is_number() &&
        f["GPSLongitude"].is_number()) {
      positions[f["SourceFile"].get<std::string>()] = {f["GPSLatitude"].get<double>(), f["GPSLongitude"].get<double>()};
    }
  }
  if (positions.empty()) GTEST_SKIP() << "no corpus file has a GPS position";

  for (const auto& [path, position] : positions) {
    // SourceFile is the path exiftool was led to from the corpus root, so it can be handed to the
    // program unchanged.
    const CliRun r = Run({"info", "--json", "--all-metadata", path});
    ASSERT_EQ(r.exitCode, 0) << path << ": " << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_array() && !j.empty()) << r.out;
    const nlohmann::json& gps = j[0]["pages"][0]["gps"];
    ASSERT_TRUE(gps.is_object()) << path << " has no position";
    // A tolerance of 1e-6 degrees is about 0.1 m of latitude.
    EXPECT_NEAR(gps["latitude"].get<double>(), position.first, 1e-6) << path;
    EXPECT_NEAR(gps["longitude"].get<double>(), position.second, 1e-6) << path;
  }
  std::printf("%zu corpus files with a GPS position agree with exiftool\n", positions.size());
}

}  // namespace
