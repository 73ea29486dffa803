// Command line of the rasterin tool: the commands, their options and the
// limits, parsed into one record. Parsing never exits; a usage error comes
// back as text for the caller to print (exit status 2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rasterin_cli {

enum class Command { None, Help, Version, Convert, Info };
enum class XmpMode { None, DataRef, Service };

struct CliOptions {
  Command command = Command::None;
  std::vector<std::string> inputs;  // convert: exactly one; info: one or more
  std::string output;               // convert only; holds %d with --all

  uint32_t page = 1;        // 1-based page to convert
  bool allPages = false;    // --all
  bool applyOrientation = true;

  bool json = false;         // info --json
  bool allMetadata = false;  // info --all-metadata (global option 273250)
  XmpMode xmp = XmpMode::Service;
  bool passThrough = false;  // info --pass-through (per-open option 87547)

  int pngLevel = 1;                      // convert --png-level: 0 (stored) to 9 (smallest)
  int32_t formatId = -1;                 // --format-id; -1 detect
  uint64_t maxMemory = 1ull << 30;       // bytes of live filter memory
  uint64_t maxPixels = 1ull << 28;       // width × height per page
  uint32_t timeLimitSeconds = 60;        // per input file, 0 = none
  uint64_t maxPropertyBytes = 1ull << 20;  // one property's name or value, 0 = no cap

  bool Batch() const { return allPages || inputs.size() > 1; }
};

// Returns false with `error` set on a usage error.
bool ParseCommandLine(int argc, char** argv, CliOptions* options, std::string* error);

// The --help text.
const char* UsageText();

// OUTPUT with every "%d" replaced by the page number.
std::string OutputPathForPage(const std::string& pattern, uint32_t page);

}  // namespace rasterin_cli
