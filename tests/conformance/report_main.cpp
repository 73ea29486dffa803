// rasterin-conformance-report: writes the conformance page of the corpus.
//
//   rasterin-conformance-report OUT_DIR [--corpus DIR]
//
// The corpus is the one the tests use (RASTERIN_CORPUS, else the configured
// folder) unless --corpus names another. Prints the page's path and the files
// per verdict; exit 0 when the page was written, 1 when not, 2 on a usage
// error.
#include <cstdio>
#include <cstring>
#include <string>

#include "conformance/conformance_report.h"
#include "support/corpus_manifest.h"

int main(int argc, char** argv) {
  std::string out, corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) {
      corpus = argv[++i];
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: rasterin-conformance-report OUT_DIR [--corpus DIR]\n");
      return 0;
    } else if (argv[i][0] != '-' && out.empty()) {
      out = argv[i];
    } else {
      std::fprintf(stderr, "rasterin-conformance-report: unexpected argument '%s' (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: rasterin-conformance-report OUT_DIR [--corpus DIR]\n");
    return 2;
  }
  if (corpus.empty()) corpus = testsupport::CorpusRoot();
  if (corpus.empty()) {
    std::fprintf(stderr, "rasterin-conformance-report: %s\n", testsupport::CorpusMissingReason().c_str());
    return 1;
  }
  const conformance::ReportSummary s =
      conformance::WriteConformanceReport(corpus, out, std::string(RASTERIN_ORACLE_DIR) + "/known_differences.tsv");
  if (!s.error.empty()) {
    std::fprintf(stderr, "rasterin-conformance-report: %s\n", s.error.c_str());
    return 1;
  }
  std::printf("%s: %u files, %u images\n", s.page.c_str(), s.files, s.images);
  for (const auto& [verdict, files] : s.verdicts) std::printf("  %-28s %u\n", verdict.c_str(), files);
  return 0;
}
