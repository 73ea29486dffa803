// What `rasterin info` prints for a file: per page the size, kind, bits per
// pixel, resolution, orientation, mask, palette, pass-through records and
// the document properties, as text or as JSON (nlohmann-json).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document_run.h"
#include "refhost/renderer.h"

namespace rasterin_cli {

struct FileReport {
  std::string path;
  RunOutcome outcome;
  std::vector<refhost::RenderedPage> pages;
};

std::string ReportText(const FileReport& report);
nlohmann::ordered_json ReportJson(const FileReport& report);

// The pieces of a report, for printing page by page: the file's first line
// of the text report, one page's text, one page's JSON object.
std::string FileLine(const std::string& path, const RunOutcome& outcome, size_t pageCount);
std::string PageText(const refhost::RenderedPage& page, uint32_t number);
nlohmann::ordered_json PageJson(const refhost::RenderedPage& page, uint32_t number);

// Name of a character set code ("default", "ucs2", "jis", "none" for 0,
// else the code in hexadecimal).
std::string CharSetName(uint32_t charset);
// Name of a TIFF orientation value.
const char* OrientationName(uint32_t orientation);

}  // namespace rasterin_cli
