// One input file through the filter (see document_run.h).
//
// The calling order is the host's: VwStreamOpen, then per section
// VwStreamSection followed by VwStreamRead until the renderer has seen the
// section's end break (2 or 3), then VwStreamClose. The renderer answers
// HostCbBreak 8 with 1 when a page is refused or the time is up, so a read
// returns after the row in progress and the run stops there.
#include "document_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"

namespace rasterin_cli {
namespace {

// Reads in a row that neither deliver a row nor end the section before the
// run is declared stuck.
constexpr uint32_t kMaxIdleReads = 4;
// A section start that gives neither a page nor the end of the document.
constexpr uint32_t kMaxIdleSections = 4;
constexpr uint32_t kMaxSections = 100000;
// The hard stop comes this long after the time bound, for a filter call
// that never returns to the cooperative checks.
constexpr std::chrono::seconds kWatchdogGrace{10};

// Last resort against a filter call that never returns: past the deadline
// plus the grace period it names the file and ends the process with 1.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static Watchdog* dog = new Watchdog;  // never destroyed: the thread outlives main's statics
    return *dog;
  }
  void Arm(const std::string& path, std::chrono::steady_clock::time_point deadline,
           uint32_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    deadline_ = deadline + kWatchdogGrace;
    seconds_ = seconds;
    armed_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    wake_.notify_all();
  }

 private:
  Watchdog() = default;
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "rasterin: %s: refused: no result within the time limit of %u s\n",
                     path_.c_str(), seconds_);
        std::fflush(stderr);
        _exit(1);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::string path_;
  std::chrono::steady_clock::time_point deadline_{};
  uint32_t seconds_ = 0;
  bool armed_ = false;
};

struct WatchdogScope {
  bool armed = false;
  ~WatchdogScope() {
    if (armed) Watchdog::Instance().Disarm();
  }
};

std::string OpenStatusMeaning(int32_t status) {
  switch (status) {
    case kStatusNotThisFormat:
      return "not a file of the announced format";
    case 270:
      return "refused by a host option";
    default:
      return "refused";
  }
}

}  // namespace

uint16_t DetectFormat(const uint8_t* head, size_t size) {
  if (size >= 2 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
    return kFormatTiff;
  }
  if (size >= 2 && head[0] == 0xFF && head[1] == 0xD8) return kFormatJfif;
  // MacBinary: "JPEG8BIM" as type and creator at byte 65, the JPEG stream
  // at byte 128.
  if (size >= 129 && std::memcmp(head + 65, "JPEG8BIM", 8) == 0 && head[128] == 0xFF) {
    return kFormatJfif;
  }
  return kFormatWrappedTiff;
}

const char* FormatName(uint16_t formatId) {
  switch (formatId) {
    case kFormatTiff:
      return "TIFF";
    case kFormatWrappedTiff:
      return "TIFF inside a wrapper";
    case kFormatJfif:
      return "JPEG";
    default:
      return "unlisted format";
  }
}

const char* BailOutMeaning(uint32_t code) {
  switch (code) {
    case kBailBadData:
      return "bad data";
    case kBailNoMemory:
      return "out of memory";
    case kBailUnsupported:
      return "unsupported image layout";
    case kBailJpegTableMemory:
      return "out of memory for JPEG tables";
    case kBailNoImage:
      return "no readable image";
    default:
      return "unknown code";
  }
}

RunOutcome RunFile(const std::string& path, const RunSettings& settings, refhost::Renderer& renderer,
                   const PageHandler& onPage) {
  RunOutcome outcome;

  // Format detection reads the first bytes itself, which also names the
  // reason when the file cannot be opened at all.
  uint8_t head[132] = {};
  size_t headSize = 0;
  if (settings.bytes) {
    headSize = std::min(sizeof head, settings.bytes->size());
    if (headSize != 0) std::memcpy(head, settings.bytes->data(), headSize);
  } else {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      outcome.error = std::string("cannot open: ") + std::strerror(errno);
      return outcome;
    }
    headSize = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  outcome.formatId = settings.formatId >= 0 ? static_cast<uint16_t>(settings.formatId)
                                            : DetectFormat(head, headSize);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  WatchdogScope watchdog;
  if (settings.timeLimitSeconds != 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.timeLimitSeconds);
    Watchdog::Instance().Arm(path, *deadline, settings.timeLimitSeconds);
    watchdog.armed = true;
  }
  renderer.SetDeadline(deadline);
  auto timeUp = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  const std::string timeMessage =
      "refused: no result within the time limit of " + std::to_string(settings.timeLimitSeconds) + " s";

  refhost::OptionsReset();
  if (settings.fullMetadata) refhost::SetGlobalOption(kOptionFullMetadata, 1);
  if (settings.extensions != 0) refhost::SetGlobalOption(kOptionExtensions, settings.extensions);
  uint64_t perOpen = 0;
  if (settings.noImageData || settings.passThrough) {
    perOpen = refhost::CreateOptionSet();
    if (settings.noImageData) refhost::SetOption(perOpen, kOptionNoImageData, 1);
    if (settings.passThrough) refhost::SetOption(perOpen, kOptionPassThrough, 1);
  }
  refhost::MemoryReset();
  refhost::MemorySetCap(settings.maxMemory);

  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* file = settings.bytes ? refhost::OpenMemoryStream(*settings.bytes)
                                 : refhost::OpenFileStream(path.c_str());
  if (!file) {
    outcome.error = "cannot open the file for reading";
    return outcome;
  }

  // Explains a failure: the memory cap, when an allocation was refused.
  auto withMemoryNote = [&](std::string text) {
    if (settings.maxMemory != 0 && refhost::MemoryCheck().failedAllocations != 0) {
      text += "; the filter asked for more memory than the limit of " +
              std::to_string(settings.maxMemory) + " bytes (--max-memory)";
      outcome.limitRefusal = true;
    }
    return text;
  };

  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &renderer);
    refhost::OpenOptions open;
    open.formatId = outcome.formatId;
    open.openFlags = settings.openFlags;
    open.perOpenOptionSet = perOpen;
    const refhost::CallResult opened = session.Open(file, open);
    outcome.formatName = session.openInfo().formatName[0] != '\0'
                             ? std::string(session.openInfo().formatName,
                                           strnlen(session.openInfo().formatName,
                                                   sizeof session.openInfo().formatName))
                             : FormatName(outcome.formatId);
    if (opened.bailedOut) {
      outcome.failureCode = static_cast<int32_t>(opened.bailCode);
      outcome.failureIsBailOut = true;
      outcome.error = withMemoryNote("open as format " + std::to_string(outcome.formatId) + " (" +
                                     FormatName(outcome.formatId) + ") ended by bail-out code " +
                                     std::to_string(opened.bailCode) + " (" +
                                     BailOutMeaning(opened.bailCode) + ")");
    } else if (opened.status != 0) {
      outcome.failureCode = static_cast<int16_t>(opened.status);
      outcome.error = withMemoryNote("open as format " + std::to_string(outcome.formatId) + " (" +
                                     FormatName(outcome.formatId) + ") refused with status " +
                                     std::to_string(static_cast<int16_t>(opened.status)) + " (" +
                                     OpenStatusMeaning(static_cast<int16_t>(opened.status)) + ")");
    }

    uint32_t idleSections = 0;
    for (uint32_t section = 0; outcome.error.empty() && section < kMaxSections; ++section) {
      if (renderer.DocumentEnded()) break;
      if (timeUp()) {
        outcome.error = timeMessage;
        outcome.limitRefusal = true;
        break;
      }
      const uint32_t number = static_cast<uint32_t>(renderer.pages().size()) + 1;
      refhost::RenderOptions& options = renderer.options();
      options.keepRows = settings.keepRows && (settings.onlyPage == 0 || settings.onlyPage == number);
      options.maxPixels = settings.maxPixels;

      const size_t pagesBefore = renderer.pages().size();
      const refhost::CallResult started = session.Section();
      if (started.bailedOut) {
        outcome.failedPage = number;
        outcome.failureCode = static_cast<int32_t>(started.bailCode);
        outcome.failureIsBailOut = true;
        outcome.error = withMemoryNote("page " + std::to_string(number) +
                                       ": section start ended by bail-out code " +
                                       std::to_string(started.bailCode) + " (" +
                                       BailOutMeaning(started.bailCode) + ")");
        break;
      }
      if (started.status != 0) {
        outcome.failedPage = number;
        outcome.failureCode = static_cast<int16_t>(started.status);
        outcome.error = withMemoryNote("page " + std::to_string(number) +
                                       ": section start refused with status " +
                                       std::to_string(static_cast<int16_t>(started.status)) +
                                       (started.status == 270 ? " (refused by a host option)" : ""));
        break;
      }
      if (renderer.pages().size() == pagesBefore) {
        // No header: the document ended at section start (an unreadable last
        // directory), or the filter gave nothing.
        if (renderer.DocumentEnded()) break;
        if (++idleSections >= kMaxIdleSections) {
          outcome.error = "page " + std::to_string(number) + ": section start delivered no image";
          break;
        }
        continue;
      }
      idleSections = 0;
      refhost::RenderedPage& page = renderer.pages().back();
      if (page.refused) {
        outcome.error = "page " + std::to_string(number) + ": refused: " + page.refusal;
        outcome.limitRefusal = true;
        break;
      }

      uint32_t idleReads = 0;
      while (!renderer.SectionEnded()) {
        const uint64_t rowsBefore = page.rowsReceived;
        const refhost::CallResult read = session.Read();
        if (read.bailedOut) {
          outcome.failedPage = number;
          outcome.failureCode = static_cast<int32_t>(read.bailCode);
          outcome.failureIsBailOut = true;
          outcome.error = withMemoryNote("page " + std::to_string(number) + ": reading row " +
                                         std::to_string(page.rowsReceived + 1) +
                                         " ended by bail-out code " + std::to_string(read.bailCode) +
                                         " (" + BailOutMeaning(read.bailCode) + ")");
          break;
        }
        if (renderer.SectionEnded()) break;
        if (renderer.TimedOut() || timeUp()) {
          outcome.error = "page " + std::to_string(number) + ": " + timeMessage;
          outcome.limitRefusal = true;
          break;
        }
        if (page.refused) {
          outcome.error = "page " + std::to_string(number) + ": refused: " + page.refusal;
          outcome.limitRefusal = true;
          break;
        }
        if (read.status != 0) {
          outcome.failedPage = number;
          outcome.failureCode = static_cast<int16_t>(read.status);
          outcome.error = "page " + std::to_string(number) + ": reading failed with status " +
                          std::to_string(static_cast<int16_t>(read.status)) + " after " +
                          std::to_string(page.rowsReceived) + " of " +
                          std::to_string(page.header.height) + " rows";
          break;
        }
        if (page.rowsReceived == rowsBefore && ++idleReads >= kMaxIdleReads) {
          outcome.error = "page " + std::to_string(number) + ": reading stopped delivering rows after " +
                          std::to_string(page.rowsReceived) + " of " +
                          std::to_string(page.header.height) + " rows";
          break;
        }
        if (page.rowsReceived != rowsBefore) idleReads = 0;
      }
      if (!outcome.error.empty()) break;
      outcome.pagesSeen = number;
      if (onPage && !onPage(page, number, &outcome.error)) break;
      if (settings.lastPage != 0 && number >= settings.lastPage) break;
    }
    session.Close();
  }
  refhost::CloseStream(file);
  renderer.SetDeadline(std::nullopt);

  const refhost::MemoryReport memory = refhost::MemoryCheck();
  if (!memory.Clean()) outcome.memoryProblems = memory.Describe();
  // Strip streams the filter opened must be closed by its close path too.
  const int64_t streamsLeft = refhost::OpenStreamCount() - streamsBefore;
  if (streamsLeft > 0) {
    if (!outcome.memoryProblems.empty()) outcome.memoryProblems += "; ";
    outcome.memoryProblems += std::to_string(streamsLeft) + " stream(s) left open";
  }
  refhost::MemoryReset();
  refhost::MemorySetCap(0);
  outcome.ok = outcome.error.empty();
  return outcome;
}

}  // namespace rasterin_cli
