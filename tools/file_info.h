// `rasterin info` of one input: the filter's description of every section
// (no rows decoded) and the CLI's structure reader, merged into one report
// and rendered as text, a JSON object or one JSON line, written through
// the batch runner's writer page by page (messages in the ItemResult).
#pragma once

#include "batch_run.h"
#include "cli_options.h"
#include "input_list.h"

namespace rasterin_cli {

ItemResult InfoFile(const InputItem& item, const CliOptions& o, const OutputWriter& write);

}  // namespace rasterin_cli
