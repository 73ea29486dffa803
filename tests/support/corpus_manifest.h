// The shared corpus of real files and its MANIFEST.tsv: one row per file
// with its origin, a summary of its layout, and the expected outcome
// ("decode", "refuse: <reason>", or "refuse or decode what is valid; never
// crash").
#pragma once
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct CorpusEntry {
  std::string file;      // path relative to the corpus root
  std::string origin;
  std::string facts;
  std::string expected;
  bool ExpectDecode() const { return expected == "decode"; }
  bool ExpectRefuse() const { return expected.rfind("refuse:", 0) == 0; }
  bool IsJpegFile() const { return file.rfind("jpeg/", 0) == 0; }
};

// Where the corpus is looked for: the RASTERIN_CORPUS environment variable
// when set, else the folder the build was configured with
// (-DRASTERIN_CORPUS_DIR, by default ../shared/corpus beside the sources).
std::string CorpusLocation();
// The corpus root, or an empty string when it is not present.
std::string CorpusRoot();
// Why corpus tests are skipped, for GTEST_SKIP(): names the folder tried and
// the variable that moves it.
std::string CorpusMissingReason();
// Every row of MANIFEST.tsv (empty when the corpus is not present), of the
// corpus found by CorpusRoot() or of the one at `root`.
std::vector<CorpusEntry> LoadCorpusManifest();
std::vector<CorpusEntry> LoadCorpusManifestAt(const std::string& root);
// A known-differences list (file<TAB>reason per line, # comments): corpus
// files whose mismatch with the reference is excused, by file.
std::map<std::string, std::string> LoadKnownDifferences(const std::string& path);

}  // namespace testsupport
