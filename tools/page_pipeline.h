// The per-file page pipelines of `rasterin convert` and `rasterin info`:
// one input through RunFile, each page written or printed as its section
// ends and then dropped, so memory stays flat in the page count.
//
// convert: a page whose rows arrive in output order (--orient none, or an
// orientation without a flip or a quarter turn) is streamed: each row goes
// to the PNG or PAM writer as the filter delivers it and no image is held.
// Other pages are stored, then turned and written; their stored samples
// move into the image when no turn is needed. Rows the filter never
// delivered are written black (opaque). A write that fails, or a time limit
// that passes while writing, removes the partial file.
//
// info: text pages are printed as they end. The first line names the
// page count, so the report of a file is kept as text until it ends or
// passes 1 MiB; past that the line is printed without the count, pages
// follow as they end, and a last line gives the count. JSON is printed page
// by page, the file's "ok" and "error" after its pages.
//
// Both name the file in every message on stderr and warn about property
// values cut by --max-property.
#pragma once

#include <cstdio>
#include <string>

#include "cli_options.h"

namespace rasterin_cli {

// Exit status for the file: 0 written, 1 unreadable or refused.
int ConvertFile(const CliOptions& o, const std::string& input, const std::string& output);

// Prints the report of `input` to `out`. For JSON, `indent` is the nesting
// depth of the file's object (0 alone, 1 inside the array of several files)
// and `first` false puts the separating comma before it.
int InfoFile(const CliOptions& o, const std::string& input, FILE* out, int indent, bool first);

}  // namespace rasterin_cli
