// rasterin: converts TIFF and JPEG pages to PNG or PAM and reports their
// structure, description and document properties, through the linked
// filter on the reference host; one file or batches of any size.
//
// Exit status: 0 success, 1 a file could not be read (or a limit refused
// it), 2 usage error. Messages about a file name it, what was refused and
// the status code; a usage error is one line with a hint.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch_run.h"
#include "cli_options.h"
#include "file_convert.h"
#include "file_info.h"
#include "input_list.h"

#ifndef RASTERIN_VERSION
#define RASTERIN_VERSION "unknown"
#endif

namespace rasterin_cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "rasterin: %s (try 'rasterin --help')\n", message.c_str());
  return kExitUsage;
}

// Two inputs of a batch that would write the same file: refused before any
// work, since the second would overwrite the first.
bool FindCollision(const CliOptions& o, const std::vector<InputItem>& items, std::string* message) {
  std::unordered_map<std::string, size_t> seen;
  const uint32_t page = o.allPages ? 1 : o.page;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string path = ConvertOutputPath(o, items[i], page);
    const auto [it, fresh] = seen.emplace(path, i);
    if (!fresh) {
      *message = items[it->second].path + " and " + items[i].path + " would both write " + path +
                 " (use --name with %n, or -r to keep subdirectories)";
      return true;
    }
  }
  return false;
}

int Run(const CliOptions& o) {
  std::vector<InputItem> items;
  std::vector<std::string> problems;
  std::string error;
  if (!CollectInputs(o, &items, &problems, &error)) {
    std::fprintf(stderr, "rasterin: %s\n", error.c_str());
    return kExitUnreadable;
  }
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  if (o.shardCount != 0) KeepShard(&items, o.shardIndex, o.shardCount);

  const bool convert = o.command == Command::Convert;
  if (convert && !o.BatchOutput() && o.output == "-" && isatty(STDOUT_FILENO)) {
    return UsageError("not writing image data to a terminal; redirect standard output");
  }
  if (convert && o.BatchOutput()) {
    std::string collision;
    if (FindCollision(o, items, &collision)) return UsageError(collision);
  }

  BatchOptions batch;
  batch.jobs = o.jobs != 0 ? o.jobs : AvailableCores();
  batch.progress = items.size() > 1 && isatty(STDERR_FILENO);
  batch.nameOf = [&items](size_t i) { return items[i].path == "-" ? std::string("<stdin>") : items[i].path; };
  if (!convert && o.json == JsonMode::Array) {
    batch.begin = "[\n";
    batch.separator = ",\n";
    batch.end = "\n]\n";
    batch.empty = "[]\n";
  }
  const BatchSummary summary = RunBatch(items.size(), batch, [&](size_t i, const OutputWriter& write) {
    return convert ? ConvertFile(items[i], o) : InfoFile(items[i], o, write);
  });
  return summary.failed != 0 || !problems.empty() ? kExitUnreadable : kExitOk;
}

}  // namespace
}  // namespace rasterin_cli

int main(int argc, char** argv) {
  using namespace rasterin_cli;
  CliOptions options;
  std::string error;
  if (!ParseCommandLine(argc, argv, &options, &error)) return UsageError(error);
  switch (options.command) {
    case Command::Help:
      std::fputs(UsageText(), stdout);
      return kExitOk;
    case Command::Version:
      std::printf("rasterin %s\n", RASTERIN_VERSION);
      return kExitOk;
    case Command::Convert:
    case Command::Info:
      return Run(options);
    case Command::None:
      break;
  }
  return UsageError("no command given");
}
