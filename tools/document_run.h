// Runs one input file through the linked filter on the reference host, the
// way a host does: detect the format, open, start each section, read its
// rows, close. Every page is handed to a callback as soon as its section
// ends, so a converter can write it and drop its pixels; with `keepPages`
// false the renderer holds no page past the next section start, so memory
// stays flat in the page count.
//
// Limits: one memory cap shared by the filter's live blocks and what the
// host keeps for the file (the renderer's pages and properties), a width ×
// height cap checked from each BitmapHeader (the page is refused before its
// rows are read), a cap on one property's value, and a time bound per file
// (checked at every row, between entry-point calls and by the page
// handler while it writes). A chain of pages cut by the memory cap is
// reported as "stopped after N pages: memory limit".
//
// Skipping to page N of a TIFF (`onlyPage` = `lastPage` = N > 1): a first
// open with the no-image-data option walks the sections before N, which
// start as usual but deliver no rows, and keeps the position record saved
// at the end of section N - 1. The calling order has no way to leave a
// section before its rows are read, and the option is read once per open,
// so a second open restores that record (VwSetData, VwStreamSeek) and
// starts section N with its rows. Only pages that are not JPEG-compressed
// are reached that way: a JPEG position restore needs the decoder state of
// the open that saved it, so for those (and when the restore fails) the
// pages before N are read in full.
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
  uint64_t maxPropertyBytes = refhost::kDefaultMaxValueBytes;  // 0 = no cap
  uint32_t timeLimitSeconds = 0;  // 0 = none
  bool keepRows = true;
  bool keepPages = false;         // keep every page in the renderer (tests, reports)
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
  uint32_t pagesSeen = 0;     // pages whose section ended (the last page's number)
  bool limitRefusal = false;  // a limit (memory, pixels, time) stopped the file
  bool pagesSkipped = false;  // pages before onlyPage were passed without their rows
  std::string memoryProblems; // blocks the filter did not give back (should be empty)
  // Where the filter refused or gave up, for a plain-words explanation: the
  // page (0 = at open) and the status or bail-out code (0 = neither, such as
  // a limit or an unreadable file).
  uint32_t failedPage = 0;
  int32_t failureCode = 0;
  bool failureIsBailOut = false;
  uint32_t extensions = 0;    // the run's extension bits (RunSettings::extensions), for the reasons
};

// Called once per finished page (number is 1-based); returning false stops
// the run with `error` as the outcome's error.
using PageHandler = std::function<bool(refhost::RenderedPage& page, uint32_t number, std::string* error)>;
// Called before each section start with the number its page will have,
// for a row consumer to learn it.
using PageStart = std::function<void(uint32_t number)>;
// Called once the file is open (formatName is known), before any page.
using Opened = std::function<void(const RunOutcome& outcome)>;

RunOutcome RunFile(const std::string& path, const RunSettings& settings, refhost::Renderer& renderer,
                   const PageHandler& onPage, const PageStart& onPageStart = nullptr,
                   const Opened& onOpened = nullptr);

// Text for a HostCbBailOut code ("bad data", "out of memory", ...).
const char* BailOutMeaning(uint32_t code);

// True once the run's time bound (set on the renderer while a file runs)
// has passed.
bool PastDeadline(const refhost::Renderer& renderer);

}  // namespace rasterin_cli
