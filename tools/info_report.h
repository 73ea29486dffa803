// What `rasterin info` prints for a file: per page what the filter
// described (size, kind, bits per pixel, resolution, orientation, mask,
// palette, pass-through records, document properties) beside what the
// CLI's structure reader found (compression, photometric, bits per sample
// as stored, planar configuration, tiling, rows per strip, JPEG process and
// sampling, ICC profile), as text or as JSON (schema in docs/json.md).
//
// Pages are the file's directories in chain order (one for a JPEG file):
// each is "decoded" (the filter described it), "refused" (left out or
// failed, with the reason) or "not read" (after the page the file stopped
// on). Pages the filter gave that no directory explains are listed after.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document_run.h"
#include "failure_reason.h"
#include "file_facts.h"
#include "refhost/renderer.h"

namespace rasterin_cli {

constexpr int kJsonSchemaVersion = 1;

struct FileReport {
  std::string path;           // as given ("-" for standard input)
  std::string name;           // in messages ("<stdin>")
  bool opened = false;        // false: `error` says why the input could not be read
  RunOutcome outcome;
  FileFacts facts;
  FailureExplanation failure;  // when the run failed
  std::string error;           // the file's failure message, "" when it succeeded
};

enum class PageState { Decoded, Refused, NotRead };

struct PageReport {
  uint32_t number = 0;                          // 1-based, in file order
  uint32_t decodedNumber = 0;                   // the filter's page number (convert --page), 0 none
  PageState state = PageState::Decoded;
  const refhost::RenderedPage* page = nullptr;  // the filter's description
  const DirectoryFacts* directory = nullptr;    // TIFF: the stored directory
  const JpegFacts* jpeg = nullptr;              // JPEG file: its frame
  std::string refusal;                          // Refused / NotRead: why
};

// The report, built as the filter's pages end, so no page has to be kept.
// Pairing: the directories are taken in chain order; each page the filter
// gives becomes the first directory from there that the filter does not
// leave out (or that has the page's size), and the directories passed over
// on the way are reported as left out. A page is rendered as soon as it is
// paired; the directories after the last paired one depend on how the run
// ended and are rendered by Finish, then the pages no directory accounts
// for. The output is the text report, the file's JSON object (pretty) or
// its JSON line.
class StreamedReport {
 public:
  enum class Form { Text, Json, JsonLine };
  // `facts` (read before the run) must outlive the report. `indent`: spaces
  // before every line of the JSON form (2 inside the --json array).
  StreamedReport(Form form, const FileFacts& facts, int indent = 0)
      : form_(form), facts_(facts), indent_(static_cast<size_t>(indent)) {}
  void AddPage(const refhost::RenderedPage& page);
  // `report` holds the outcome, error and facts; its `pages` are not read.
  // Text: "" when the file has nothing to show (refused before any page).
  std::string Finish(const FileReport& report);
  const std::vector<PageSize>& Decoded() const { return decoded_; }
  size_t Pages() const { return decoded_.size(); }

 private:
  void Emit(const PageReport& r, std::string* into);
  Form form_;
  const FileFacts& facts_;
  size_t indent_;
  std::vector<PageSize> decoded_;  // every page added, for the failure explanation
  size_t nextDirectory_ = 0;       // directories looked at so far
  size_t pairedUpTo_ = 0;          // directories up to the last paired one
  size_t decodedEntries_ = 0;      // entries rendered as decoded
  std::string settled_;            // rendered entries up to the last paired directory
  std::string extras_;             // pages no directory accounts for
  size_t extraCount_ = 0;
};

// Name of a character set code ("default", "ucs2", "jis", "none" for 0,
// else the code in hexadecimal).
std::string CharSetName(uint32_t charset);
// Name of a TIFF orientation value.
const char* OrientationName(uint32_t orientation);

}  // namespace rasterin_cli
