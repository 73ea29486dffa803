// rasterin: converts TIFF and JPEG pages to PNG or PAM and reports their
// description and document properties, through the linked filter on the
// reference host.
//
// Exit status: 0 success, 1 a file could not be read (or a limit refused
// it), 2 usage error. Messages about a file name it, what was refused and
// the status code.
#include <cstdio>
#include <new>
#include <string>

#include "cli_options.h"
#include "page_pipeline.h"

#ifndef RASTERIN_VERSION
#define RASTERIN_VERSION "unknown"
#endif

namespace rasterin_cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

int Convert(const CliOptions& o) { return ConvertFile(o, o.inputs.front(), o.output); }

int Info(const CliOptions& o) {
  int status = kExitOk;
  // Several files' JSON reports form an array; one file's is the object.
  const bool array = o.json && o.inputs.size() > 1;
  if (array) std::fputs("[\n", stdout);
  bool first = true;
  for (const std::string& input : o.inputs) {
    if (InfoFile(o, input, stdout, array ? 1 : 0, first) != kExitOk) status = kExitUnreadable;
    first = false;
  }
  if (array) std::fputs("\n]", stdout);
  if (o.json) std::fputs("\n", stdout);
  std::fflush(stdout);
  return status;
}

// Each file catches its own allocation failures; this is the last resort
// for the work between files.
template <typename Run>
int Guarded(Run run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rasterin: stopped: out of memory\n");
    return kExitUnreadable;
  }
}

}  // namespace
}  // namespace rasterin_cli

int main(int argc, char** argv) {
  using namespace rasterin_cli;
  CliOptions options;
  std::string error;
  if (!ParseCommandLine(argc, argv, &options, &error)) {
    std::fprintf(stderr, "rasterin: %s\n%s", error.c_str(), UsageText());
    return kExitUsage;
  }
  switch (options.command) {
    case Command::Help:
      std::fputs(UsageText(), stdout);
      return kExitOk;
    case Command::Version:
      std::printf("rasterin %s\n", RASTERIN_VERSION);
      return kExitOk;
    case Command::Convert:
      return Guarded([&] { return Convert(options); });
    case Command::Info:
      return Guarded([&] { return Info(options); });
    case Command::None:
      break;
  }
  std::fprintf(stderr, "rasterin: no command given\n%s", UsageText());
  return kExitUsage;
}
