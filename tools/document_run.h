// Runs one input file through the linked filter on the reference host, the
// way a host does: detect the format, open, start each section, read its
// rows, close. Every page is handed to a callback as soon as its section
// ends, so a converter can write it and drop its pixels.
//
// Limits: the refhost memory cap, a width × height cap checked from each
// BitmapHeader (the page is refused before its rows are read) and a time
// bound per file (checked at every row and between entry-point calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "refhost/renderer.h"

namespace rasterin_cli {

// Format id a host would announce for a file starting with these bytes:
// "II"/"MM" → 1501, a JPEG start or a MacBinary-wrapped JPEG → 1535,
// anything else 1504 (TIFF behind a wrapper header).
uint16_t DetectFormat(const uint8_t* head, size_t size);
const char* FormatName(uint16_t formatId);

struct RunSettings {
  int32_t formatId = -1;          // -1: detect
  uint32_t openFlags = 0;         // OpenInfo flags (0x80, 0x100)
  bool fullMetadata = false;      // global option 273250
  uint32_t extensions = 0;        // global option kOptionExtensions (0: the written behaviour)
  bool noImageData = false;       // per-open option 338781 bit 0
  bool passThrough = false;       // per-open option 87547
  uint64_t maxMemory = 0;         // 0 = no cap
  uint64_t maxPixels = 0;         // 0 = no cap
  uint32_t timeLimitSeconds = 0;  // 0 = none
  bool keepRows = true;
  uint32_t onlyPage = 0;          // keep rows of this page only (1-based), 0 = all
  uint32_t lastPage = 0;          // stop after this page, 0 = read every page
  // The whole file in memory (standard input); null: read `path`, which then
  // only names the file in messages.
  const std::vector<uint8_t>* bytes = nullptr;
};

struct RunOutcome {
  bool ok = false;
  std::string error;          // what was refused or failed, with its status
  uint16_t formatId = 0;
  std::string formatName;     // as the filter reported it at open
  uint32_t pagesSeen = 0;
  bool limitRefusal = false;  // a limit (memory, pixels, time) stopped the file
  std::string memoryProblems; // blocks the filter did not give back (should be empty)
  // Where the filter refused or gave up, for a plain-words explanation: the
  // page (0 = at open) and the status or bail-out code (0 = neither, such as
  // a limit or an unreadable file).
  uint32_t failedPage = 0;
  int32_t failureCode = 0;
  bool failureIsBailOut = false;
};

// Called once per finished page (number is 1-based); returning false stops
// the run with `error` as the outcome's error.
using PageHandler = std::function<bool(refhost::RenderedPage& page, uint32_t number, std::string* error)>;

RunOutcome RunFile(const std::string& path, const RunSettings& settings, refhost::Renderer& renderer,
                   const PageHandler& onPage);

// Text for a HostCbBailOut code ("bad data", "out of memory", ...).
const char* BailOutMeaning(uint32_t code);

}  // namespace rasterin_cli
