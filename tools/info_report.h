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
  std::vector<refhost::RenderedPage> pages;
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

std::vector<PageReport> ReportPages(const FileReport& report);

std::string ReportText(const FileReport& report);
nlohmann::ordered_json ReportJson(const FileReport& report);

// Name of a character set code ("default", "ucs2", "jis", "none" for 0,
// else the code in hexadecimal).
std::string CharSetName(uint32_t charset);
// Name of a TIFF orientation value.
const char* OrientationName(uint32_t orientation);

}  // namespace rasterin_cli
