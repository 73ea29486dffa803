/*
 * Locates the corpus folder and parses its tab-separated lists. CorpusRoot checks the path from
 * CorpusLocation for a manifest, and LoadCorpusManifest passes the result on, so a missing corpus
 * becomes an empty list.
 */
#include "support/corpus_manifest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string CorpusLocation() {
  const char* fromEnvironment = std::getenv("RASTERIN_CORPUS");
  // A variable set to an empty string counts as unset.
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return RASTERIN_CORPUS_DIR;
}

std::string CorpusRoot() {
  std::error_code ec;
  const std::filesystem::path root(CorpusLocation());
  // With the error_code overload, a failed lookup gives false instead of throwing.
  if (!std::filesystem::is_regular_file(root / "MANIFEST.tsv", ec)) return {};
  return root.string();
}

std::string CorpusMissingReason() {
  return "no corpus (MANIFEST.tsv) at " + CorpusLocation() + "; set RASTERIN_CORPUS to the corpus folder to run this test";
}

std::vector<CorpusEntry> LoadCorpusManifest() { return LoadCorpusManifestAt(CorpusRoot()); }

std::vector<CorpusEntry> LoadCorpusManifestAt(const std::string& root) {
  std::vector<CorpusEntry> entries;
  if (root.empty()) return entries;
  std::ifstream in(root + "/MANIFEST.tsv");
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    std::string field;
    while (std::getline(row, field, '\t')) fields.push_back(field);
    // Rows with fewer than four fields are skipped; extra fields are ignored.
    if (fields.size() < 4) continue;
    entries.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return entries;
}

std::map<std::string, std::string> LoadKnownDifferences(const std::string& path) {
  std::map<std::string, std::string> known;
  // A file that cannot be opened yields an empty map.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // Without a tab, substr(0, npos) makes the whole line the key, with an empty reason; a
    // repeated key keeps its last reason.
    known[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return known;
}

}  // namespace testsupport
