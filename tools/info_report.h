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

#include <functional>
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

// The report, written as the filter's pages end, so no page has to be kept
// and the output of a long chain never has to be held.
// Pairing: the directories are taken in chain order; each page the filter
// gives becomes the first directory from there that the filter does not
// leave out (or that has the page's size), and the directories passed over
// on the way are reported as left out. A page is written as soon as it is
// paired; the directories after the last paired one depend on how the run
// ended and are written by Finish, then the pages no directory accounts
// for (written at once when every directory is paired).
//
// The output, in pieces through `write`: the text report (its first line
// before the first page, with the page count when the structure reader saw
// the whole chain; a closing line with the count when the first line did
// not have it or the run decoded fewer), the file's JSON object (pretty) or
// its JSON line. In the JSON forms the members known at open come first,
// then "pages" one by one, then the members the end of the run decides
// (pageCount, ok, error), so the object stays valid however the run ends.
class StreamedReport {
 public:
  enum class Form { Text, Json, JsonLine };
  using Writer = std::function<void(const std::string& piece)>;
  // `report` (its facts read before the run; its outcome's format set at
  // open, the rest before Finish) must outlive this. `indent`: spaces before
  // every line of the JSON form (2 inside the --json array).
  StreamedReport(Form form, const FileReport& report, Writer write, int indent = 0)
      : form_(form), report_(report), facts_(report.facts), write_(std::move(write)),
        indent_(static_cast<size_t>(indent)) {}
  void AddPage(const refhost::RenderedPage& page);
  // Writes what is left, from `report`'s outcome, error and failure.
  void Finish();
  const std::vector<PageSize>& Decoded() const { return decoded_; }
  size_t Pages() const { return decoded_.size(); }

 private:
  std::string Render(const PageReport& r);
  // Writes an entry (after the front when it is the first).
  void Settle(const PageReport& r);
  // Keeps an entry that has to wait for directories not yet settled.
  void Hold(const PageReport& r);
  // The first line, or the JSON members before the pages and "[".
  std::string Front();
  Form form_;
  const FileReport& report_;
  const FileFacts& facts_;
  Writer write_;
  size_t indent_;
  std::vector<PageSize> decoded_;  // every page added, for the failure explanation
  size_t nextDirectory_ = 0;       // directories looked at so far
  size_t pairedUpTo_ = 0;          // directories up to the last paired one
  size_t decodedEntries_ = 0;      // entries rendered as decoded
  size_t entriesWritten_ = 0;
  bool frontWritten_ = false;
  long long headCount_ = -1;       // page count the first line gave, -1 none
  bool headComplete_ = false;      // the first line was written at the end, with every count
  std::string extras_;             // held pages no directory accounts for
  size_t extraCount_ = 0;
};

// The filter's damage warnings of a page (text properties "Warning", with
// kExtDamageWarnings): "JPEG data ends early at row 304 of 1000".
std::vector<std::string> DamageWarnings(const refhost::RenderedPage& page);

// Name of a character set code ("default", "ucs2", "jis", "none" for 0,
// else the code in hexadecimal).
std::string CharSetName(uint32_t charset);
// Name of a TIFF orientation value.
const char* OrientationName(uint32_t orientation);

}  // namespace rasterin_cli
