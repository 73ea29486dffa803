// Plain-words failures (see failure_reason.h).
#include "failure_reason.h"

namespace rasterin_cli {

std::vector<int> MatchDirectories(const FileFacts& facts, const std::vector<PageSize>& decoded,
                                  uint32_t extensions) {
  // Directories past the last decoded page keep -1, since the loop ends when the pages run out.
  // With directories A (refused, another size), B and C and one decoded page of B's size, the
  // result is {-1, 0, -1}.
  std::vector<int> matches(facts.directories.size(), -1);
  size_t next = 0;
  for (size_t i = 0; i < facts.directories.size() && next < decoded.size(); ++i) {
    const DirectoryFacts& d = facts.directories[i];
    bool skips = false;
    // A reason alone does not pass a directory over; `skips` must be set too, so one that would
    // stop the file can still take a page.
    const bool refused = !UnsupportedReason(d, extensions, &skips).empty() && skips;
    const bool sameSize = d.width && d.height && *d.width == decoded[next].width && *d.height == decoded[next].height;
    if (!refused || sameSize) matches[i] = static_cast<int>(next++);
  }
  return matches;
}

int FailedDirectory(const FileFacts& facts, const std::vector<int>& matches, uint32_t extensions) {
  // Starts after the last match, not at the first -1: {-1, 0, -1} gives 2, and no match at all
  // gives 0.
  size_t from = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (matches[i] >= 0) from = i + 1;
  }
  for (size_t i = from; i < facts.directories.size(); ++i) {
    bool skips = false;
    const std::string reason = UnsupportedReason(facts.directories[i], extensions, &skips);
    // A directory without a known reason is returned too; the caller then finds no reason and
    // keeps the run's own message.
    if (reason.empty() || !skips) return static_cast<int>(i);
  }
  return -1;
}

FailureExplanation ExplainFailure(const RunOutcome& outcome, const FileFacts& facts,
                                  const std::vector<PageSize>& decoded) {
  FailureExplanation e;
  // Set first so that every early return already carries a usable message.
  e.message = outcome.error;
  // A limit that stopped the file is what its own message names, not the
  // layout.
  if (outcome.ok || outcome.failureCode == 0 || outcome.limitRefusal) return e;
  const uint32_t extensions = outcome.extensions;
  e.reason = FileLevelReason(facts, extensions);
  // A non-TIFF file counts as file level even without a reason, which skips the directory search.
  e.fileLevel = !e.reason.empty() || !facts.IsTiff();
  if (!e.fileLevel) {
    const std::vector<int> matches = MatchDirectories(facts, decoded, extensions);
    const int failed = FailedDirectory(facts, matches, extensions);
    if (failed >= 0) {
      e.reason = UnsupportedReason(facts.directories[static_cast<size_t>(failed)], extensions);
    } else {
      // Every directory left was refused as it was read: their reasons, once each.
      size_t from = 0;
      for (size_t i = 0; i < matches.size(); ++i) {
        if (matches[i] >= 0) from = i + 1;
      }
      for (size_t i = from; i < facts.directories.size(); ++i) {
        const std::string r = UnsupportedReason(facts.directories[i], extensions);
        // Reasons "A", "B", "A" join as "A; B".
        if (r.empty() || e.reason.find(r) != std::string::npos) continue;
        e.reason += (e.reason.empty() ? "" : "; ") + r;
      }
    }
  }
  if (e.reason.empty()) return e;
  e.message = outcome.failedPage != 0 && !e.fileLevel ? "page " + std::to_string(outcome.failedPage) + " refused: "
                                                      : "refused: ";
  e.message += e.reason + " (" + (outcome.failureIsBailOut ? "bail-out code " : "status ") +
               std::to_string(outcome.failureCode) + ")";
  return e;
}

}  // namespace rasterin_cli
