// Why a file stopped, in plain words: the filter reports a status or a
// bail-out code; the CLI's structure reader (file_facts.h) finds what in
// the file explains it. Also pairs the filter's pages with the TIFF
// directories they came from, since the filter leaves out directories it
// cannot read and does not say so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "document_run.h"
#include "file_facts.h"

namespace rasterin_cli {

struct PageSize {
  uint32_t width = 0, height = 0;
};

// For each directory of `facts`, the index of the decoded page it became,
// or -1. Pages are taken in order; a directory the filter refuses as it
// reads it (see UnsupportedReason, under `extensions`) is passed over unless
// its size is that of the next page.
std::vector<int> MatchDirectories(const FileFacts& facts, const std::vector<PageSize>& decoded,
                                  uint32_t extensions);

// Index of the directory the filter stopped on when it failed after
// `decoded` pages, or -1 when none can be named. The directory after the
// matched ones that the filter would not pass over; when every remaining
// one would be passed over, -1 (see RemainingReasons).
int FailedDirectory(const FileFacts& facts, const std::vector<int>& matches, uint32_t extensions);

struct FailureExplanation {
  std::string reason;      // plain words, "" when the structure explains nothing
  bool fileLevel = false;  // the reason concerns the whole file (not one page)
  // The message without the "rasterin: NAME: " lead: "refused: 12-bit JPEG
  // (status 9)", "page 2 refused: tiled TIFF with tiles narrower than the
  // page (bail-out code 14)", or the filter's own message when there is no
  // reason or no code.
  std::string message;
};

// The reasons are those under the run's extension bits (outcome.extensions).
FailureExplanation ExplainFailure(const RunOutcome& outcome, const FileFacts& facts,
                                  const std::vector<PageSize>& decoded);

}  // namespace rasterin_cli
