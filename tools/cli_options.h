// Command line of the rasterin tool: the commands, their options and the
// limits, parsed into one record. Parsing never exits; a usage error comes
// back as one line of text for the caller to print (exit status 2).
//
// Inputs: paths as given, "-" for standard input (read into memory, since
// the filter seeks). Batches add directories (-r), a list file
// (--files-from, "-" for standard input), a shard of the whole list
// (--shard K/N) and worker processes (--jobs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rasterin_cli {

enum class Command { None, Help, Version, Convert, Info };
enum class XmpMode { None, DataRef, Service };
enum class ImageFormat { Png, Pam };
enum class JsonMode { None, Array, Lines };

struct CliOptions {
  Command command = Command::None;
  std::vector<std::string> inputs;  // positional inputs, "-" = standard input

  // convert, single form: OUTPUT (a .png/.pam path, %d with --all, or "-")
  std::string output;
  // convert, batch form: -o DIR, the name pattern and the image format
  std::string outputDir;            // empty: single form
  std::string namePattern;          // --name; empty = the default (see OutputPatternFor)
  ImageFormat format = ImageFormat::Png;
  bool formatGiven = false;
  bool skipExisting = false;

  uint32_t page = 1;        // 1-based page to convert
  bool allPages = false;    // --all
  bool applyOrientation = true;

  JsonMode json = JsonMode::None;  // info --json / --jsonl
  bool allMetadata = false;        // info --all-metadata (global option 273250)
  XmpMode xmp = XmpMode::Service;
  bool passThrough = false;        // info --pass-through (per-open option 87547)

  // Batches (both commands)
  bool recursive = false;     // -r: directories are walked
  std::string filesFrom;      // --files-from LIST, "-" = standard input
  uint32_t jobs = 0;          // --jobs; 0 = one per available core
  uint32_t shardIndex = 0;    // --shard K/N: K, 1-based (0 = no shard)
  uint32_t shardCount = 0;    //               N

  bool strict = false;                   // --strict: the filter's written behaviour, no extensions
  bool smoothChroma = false;             // --smooth-chroma: JPEG chroma by the triangle filter
  int pngLevel = 1;                      // convert --png-level: 0 (stored) to 9 (smallest)
  int32_t formatId = -1;                 // --format-id; -1 detect
  uint64_t maxMemory = 1ull << 30;       // bytes of live filter memory
  uint64_t maxPixels = 1ull << 28;       // width × height per page
  uint32_t timeLimitSeconds = 60;        // per input file, 0 = none
  uint64_t maxPropertyBytes = 1ull << 20;  // one property's name or value, 0 = no cap

  bool BatchOutput() const { return !outputDir.empty(); }
  // Global option kOptionExtensions for these options: every extension bit
  // but smooth chroma (it changes the colours of a JPEG's every colour edge,
  // so it waits to be asked for), none with --strict; --smooth-chroma adds
  // its bit to either.
  uint32_t Extensions() const;
};

// Returns false with `error` set (one line, no newline) on a usage error.
bool ParseCommandLine(int argc, char** argv, CliOptions* options, std::string* error);

// The --help text.
const char* UsageText();

// Extension of an image format, with its dot (".png", ".pam").
const char* FormatExtension(ImageFormat format);

}  // namespace rasterin_cli
