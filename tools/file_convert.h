// `rasterin convert` of one input: the filter's pages written as PNG or PAM
// files (or one image to standard output), the messages and the summary
// lines of the file collected in an ItemResult for the batch runner.
//
// Output files appear atomically: each page is written under a hidden
// partial name beside its final one (output_names.h) and renamed when it
// is complete; the input's first output is renamed last, after every other
// page, so its presence tells --skip-existing the input was finished.
#pragma once

#include <string>

#include "batch_run.h"
#include "cli_options.h"
#include "input_list.h"

namespace rasterin_cli {

// Final path of a page of this input: the single form's OUTPUT (page marks
// expanded), or the batch name under -o DIR.
std::string ConvertOutputPath(const CliOptions& o, const InputItem& item, uint32_t page);

ItemResult ConvertFile(const InputItem& item, const CliOptions& o);

}  // namespace rasterin_cli
