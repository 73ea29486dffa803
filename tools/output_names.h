// Output names of `rasterin convert`: page-number patterns and the names a
// batch derives from each input's name.
//
// Patterns: "%n" is the input's name without its last extension ("stdin"
// for standard input), "%d" the page number, "%0Nd" the page number padded
// with zeros to N digits (N 1..9), "%%" a percent sign; any other '%' stays
// as it is.
#pragma once

#include <cstdint>
#include <string>

#include "cli_options.h"

namespace rasterin_cli {

// Page marks ("%d", "%0Nd") in a pattern.
uint32_t CountPageMarks(const std::string& pattern);
// True when the pattern holds "%n".
bool HasStemMark(const std::string& pattern);
std::string ExpandPattern(const std::string& pattern, const std::string& stem, uint32_t page);

// The input's base name without its last extension: "scans/a.tif" → "a",
// "a.b.tiff" → "a.b", ".profile" → ".profile", "-" → "stdin".
std::string InputStem(const std::string& path);

// Name pattern of a batch: --name, or "%n" for one page and "%n-%d" with
// --all.
std::string BatchPattern(const CliOptions& o);
// Format of a batch's images: the pattern's own .png/.pam ending, else
// --format (PNG by default).
ImageFormat BatchFormat(const CliOptions& o);

// Where page `page` of an input goes in a batch: DIR/relativeDir/name.ext,
// the extension left out when the pattern already ends in one.
std::string BatchOutputPath(const CliOptions& o, const std::string& relativeDir, const std::string& stem,
                            uint32_t page);

// Name under which a page is written before it is put in place: the same
// directory, a hidden name, the same extension (which picks the writer).
// "out/a-1.png" → "out/.a-1.part.png".
std::string PartialPath(const std::string& finalPath);

}  // namespace rasterin_cli
