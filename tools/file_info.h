// `rasterin info` of one input: the filter's description of every section
// (no rows decoded) and the CLI's structure reader, merged into one report
// and rendered as text, a JSON object or one JSON line, collected in an
// ItemResult for the batch runner.
#pragma once

#include "batch_run.h"
#include "cli_options.h"
#include "input_list.h"

namespace rasterin_cli {

ItemResult InfoFile(const InputItem& item, const CliOptions& o);

}  // namespace rasterin_cli
