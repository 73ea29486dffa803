// One input file through the filter (see document_run.h).
//
// The calling order is the host's: VwStreamOpen, then per section
// VwStreamSection followed by VwStreamRead until the renderer has seen the
// section's end break (2 or 3), then VwStreamClose. The renderer answers
// HostCbBreak 8 with 1 when a page is refused, the host side has stopped
// the file or the time is up, so a read returns after the row in progress
// and the run stops there.
//
// Nothing here throws into the filter: the callback table catches what its
// sink throws. An exception from this file's own work (std::bad_alloc)
// leaves through RunFile; every resource it holds is released on the way
// (FilterSession, the stream guard and the memory reset are scoped).
#include "document_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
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
// Sections cannot outnumber the directories a file can hold: an IFD takes
// at least 6 bytes (a zero entry count and the next offset).
constexpr uint64_t kMinDirectoryBytes = 6;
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

// The memory cap shared by the filter's live blocks and what the renderer
// keeps: what the renderer holds lowers the cap the memory service applies
// to the filter, and the renderer gets only what the filter leaves.
class SharedBudget : public refhost::MemoryBudget {
 public:
  explicit SharedBudget(uint64_t cap) : cap_(cap) { refhost::MemorySetCap(cap_); }
  ~SharedBudget() override { refhost::MemorySetCap(0); }
  bool Reserve(uint64_t bytes) override {
    if (cap_ == 0) return true;
    const uint64_t live = refhost::MemoryLiveBytes();
    if (held_ + live > cap_ || bytes > cap_ - held_ - live) return false;
    held_ += bytes;
    refhost::MemorySetCap(cap_ - held_);
    return true;
  }
  void Release(uint64_t bytes) override {
    held_ -= bytes < held_ ? bytes : held_;
    if (cap_ != 0) refhost::MemorySetCap(cap_ - held_);
  }

 private:
  uint64_t cap_;
  uint64_t held_ = 0;
};

// Closes the file stream and clears the memory service whichever way the
// run ends.
struct StreamGuard {
  HostFile* file = nullptr;
  ~StreamGuard() {
    if (file != nullptr) refhost::CloseStream(file);
  }
};

struct RendererBudgetScope {
  refhost::Renderer& renderer;
  ~RendererBudgetScope() {
    renderer.SetBudget(nullptr);
    renderer.SetDeadline(std::nullopt);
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

bool PastDeadline(const refhost::Renderer& renderer) {
  const auto& deadline = renderer.options().deadline;
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

namespace {

constexpr uint32_t kOptionNoImageDataBit = 1;

// One open of the file: the session, the section loop and what it learned.
class DocumentPass {
 public:
  DocumentPass(const RunSettings& settings, refhost::Renderer& renderer, RunOutcome& outcome,
               uint64_t maxSections)
      : settings_(settings), renderer_(renderer), outcome_(outcome), maxSections_(maxSections) {}

  // Opens `file` with the per-open option set `perOpen`; false when the
  // open failed (outcome.error says why).
  bool Open(refhost::FilterSession& session, HostFile* file, uint64_t perOpen) {
    refhost::OpenOptions open;
    open.formatId = outcome_.formatId;
    open.openFlags = settings_.openFlags;
    open.perOpenOptionSet = perOpen;
    const refhost::CallResult opened = session.Open(file, open);
    const OpenInfo& info = session.openInfo();
    outcome_.formatName = info.formatName[0] != '\0'
                              ? std::string(info.formatName, strnlen(info.formatName, sizeof info.formatName))
                              : FormatName(outcome_.formatId);
    if (HostFailed()) return false;
    if (opened.bailedOut) {
      outcome_.failureCode = static_cast<int32_t>(opened.bailCode);
      outcome_.failureIsBailOut = true;
      outcome_.error = WithMemoryNote("open as format " + std::to_string(outcome_.formatId) + " (" +
                                      FormatName(outcome_.formatId) + ") ended by bail-out code " +
                                      std::to_string(opened.bailCode) + " (" + BailOutMeaning(opened.bailCode) + ")");
      return false;
    }
    if (opened.status != 0) {
      outcome_.failureCode = static_cast<int16_t>(opened.status);
      outcome_.error = WithMemoryNote("open as format " + std::to_string(outcome_.formatId) + " (" +
                                      FormatName(outcome_.formatId) + ") refused with status " +
                                      std::to_string(static_cast<int16_t>(opened.status)) + " (" +
                                      OpenStatusMeaning(static_cast<int16_t>(opened.status)) + ")");
      return false;
    }
    return true;
  }

  // Sections until the document ends, a page handler or limit stops it,
  // or page `stopAfter` (0: none) has been handled. Page numbers start
  // after `firstNumber - 1`.
  void Sections(refhost::FilterSession& session, uint32_t firstNumber, uint32_t stopAfter,
                const PageHandler& onPage, const PageStart& onPageStart) {
    const std::string timeMessage = "refused: no result within the time limit of " +
                                    std::to_string(settings_.timeLimitSeconds) + " s";
    uint32_t idleSections = 0;
    for (uint64_t section = 0;; ++section) {
      if (renderer_.DocumentEnded()) break;
      const uint32_t number = firstNumber + static_cast<uint32_t>(renderer_.PageCount());
      if (section >= maxSections_) {
        outcome_.error = "stopped after " + std::to_string(number - 1) + " pages: more sections than the file " +
                         "has room for directories";
        break;
      }
      if (PastDeadline(renderer_)) {
        outcome_.error = timeMessage;
        outcome_.limitRefusal = true;
        break;
      }
      refhost::RenderOptions& options = renderer_.options();
      options.keepRows = settings_.keepRows && (settings_.onlyPage == 0 || settings_.onlyPage == number);
      options.maxPixels = settings_.maxPixels;
      if (onPageStart) onPageStart(number);

      const uint64_t pagesBefore = renderer_.PageCount();
      const refhost::CallResult started = session.Section();
      if (HostFailed() || Stopped(number)) break;
      // A document that ends at a section start (not after the last page's
      // rows) ends at a directory the filter could not use; after a refused
      // block that is the cap cutting the chain (the filter stops following
      // a long chain once its set of visited directories cannot grow).
      auto memoryFailed = [&] { return settings_.maxMemory != 0 && refhost::MemoryCheck().failedAllocations != 0; };
      if (started.bailedOut || started.status != 0) {
        if (number > 1 && memoryFailed()) {
          outcome_.error = ChainCut(number - 1);
          outcome_.limitRefusal = true;
        } else if (started.bailedOut) {
          outcome_.failedPage = number;
          outcome_.failureCode = static_cast<int32_t>(started.bailCode);
          outcome_.failureIsBailOut = true;
          outcome_.error = WithMemoryNote("page " + std::to_string(number) +
                                          ": section start ended by bail-out code " +
                                          std::to_string(started.bailCode) + " (" +
                                          BailOutMeaning(started.bailCode) + ")");
        } else {
          outcome_.failedPage = number;
          outcome_.failureCode = static_cast<int16_t>(started.status);
          outcome_.error = WithMemoryNote("page " + std::to_string(number) + ": section start refused with status " +
                                          std::to_string(static_cast<int16_t>(started.status)) +
                                          (started.status == 270 ? " (refused by a host option)" : ""));
        }
        break;
      }
      if (renderer_.PageCount() == pagesBefore) {
        // No header: the document ended at section start (an unreadable last
        // directory, or a chain the filter stopped following), or the filter
        // gave nothing.
        if (renderer_.DocumentEnded()) {
          if (number > 1 && memoryFailed()) {
            outcome_.error = ChainCut(number - 1);
            outcome_.limitRefusal = true;
          }
          break;
        }
        if (++idleSections >= kMaxIdleSections) {
          outcome_.error = "page " + std::to_string(number) + ": section start delivered no image";
          break;
        }
        continue;
      }
      idleSections = 0;
      refhost::RenderedPage& page = *renderer_.LastPage();
      lastKind_ = page.header.kind;
      if (page.refused) {
        outcome_.error = "page " + std::to_string(number) + ": refused: " + page.refusal;
        outcome_.limitRefusal = true;
        break;
      }
      if (beforeRead_ && !beforeRead_(number)) break;

      uint32_t idleReads = 0;
      while (!renderer_.SectionEnded()) {
        const uint64_t rowsBefore = page.rowsReceived;
        const refhost::CallResult read = session.Read();
        if (HostFailed()) break;
        if (read.bailedOut) {
          outcome_.failedPage = number;
          outcome_.failureCode = static_cast<int32_t>(read.bailCode);
          outcome_.failureIsBailOut = true;
          outcome_.error = WithMemoryNote("page " + std::to_string(number) + ": reading row " +
                                          std::to_string(page.rowsReceived + 1) + " ended by bail-out code " +
                                          std::to_string(read.bailCode) + " (" + BailOutMeaning(read.bailCode) + ")");
          break;
        }
        if (Stopped(number)) break;
        if (renderer_.SectionEnded()) break;
        if (renderer_.TimedOut() || PastDeadline(renderer_)) {
          outcome_.error = "page " + std::to_string(number) + ": " + timeMessage;
          outcome_.limitRefusal = true;
          break;
        }
        if (page.refused) {
          outcome_.error = "page " + std::to_string(number) + ": refused: " + page.refusal;
          outcome_.limitRefusal = true;
          break;
        }
        if (read.status != 0) {
          outcome_.failedPage = number;
          outcome_.failureCode = static_cast<int16_t>(read.status);
          outcome_.error = "page " + std::to_string(number) + ": reading failed with status " +
                           std::to_string(static_cast<int16_t>(read.status)) + " after " +
                           std::to_string(page.rowsReceived) + " of " + std::to_string(page.header.height) + " rows";
          break;
        }
        if (page.rowsReceived == rowsBefore && ++idleReads >= kMaxIdleReads) {
          outcome_.error = "page " + std::to_string(number) + ": reading stopped delivering rows after " +
                           std::to_string(page.rowsReceived) + " of " + std::to_string(page.header.height) + " rows";
          break;
        }
        if (page.rowsReceived != rowsBefore) idleReads = 0;
      }
      if (!outcome_.error.empty()) break;
      outcome_.pagesSeen = number;
      if (afterPage_) afterPage_(session, number);
      if (onPage && !onPage(page, number, &outcome_.error)) {
        if (PastDeadline(renderer_)) {
          outcome_.error = "page " + std::to_string(number) + ": " + timeMessage;
          outcome_.limitRefusal = true;
        }
        break;
      }
      if (stopAfter != 0 && number >= stopAfter) break;
    }
  }

  std::string WithMemoryNote(std::string text) {
    if (settings_.maxMemory != 0 && refhost::MemoryCheck().failedAllocations != 0) {
      text += "; the filter asked for more memory than the limit of " + std::to_string(settings_.maxMemory) +
              " bytes (--max-memory)";
      outcome_.limitRefusal = true;
    }
    return text;
  }

  // Hooks of the skipping pass: before a page's rows are read (false stops
  // the pass), and after its section ended.
  std::function<bool(uint32_t number)> beforeRead_;
  std::function<void(refhost::FilterSession&, uint32_t number)> afterPage_;
  uint32_t lastKind_ = 0;

 private:
  std::string ChainCut(uint32_t pages) const {
    return "stopped after " + std::to_string(pages) + (pages == 1 ? " page" : " pages") + ": memory limit of " +
           std::to_string(settings_.maxMemory) + " bytes (--max-memory)";
  }

  // A callback failed on the host side (caught before it reached the filter).
  bool HostFailed() {
    if (renderer_.hostFailure == nullptr) return false;
    if (outcome_.error.empty()) outcome_.error = std::string("stopped: ") + renderer_.hostFailure + " in the host";
    return true;
  }

  // The renderer stopped the file (budget, a row consumer's error).
  bool Stopped(uint32_t number) {
    if (renderer_.StopReason().empty()) return false;
    outcome_.error = "page " + std::to_string(number) + ": " + renderer_.StopReason();
    if (renderer_.StoppedByBudget()) {
      outcome_.error += " of " + std::to_string(settings_.maxMemory) + " bytes (--max-memory)";
      outcome_.limitRefusal = true;
    }
    return true;
  }

  const RunSettings& settings_;
  refhost::Renderer& renderer_;
  RunOutcome& outcome_;
  uint64_t maxSections_;
};

uint64_t FileSize(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(f);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace

RunOutcome RunFile(const std::string& path, const RunSettings& settings, refhost::Renderer& renderer,
                   const PageHandler& onPage, const PageStart& onPageStart, const Opened& onOpened) {
  RunOutcome outcome;
  outcome.extensions = settings.extensions;

  // Format detection reads the first bytes itself, which also names the
  // reason when the file cannot be opened at all.
  uint8_t head[132] = {};
  size_t headSize = 0;
  uint64_t fileSize = 0;
  if (settings.bytes) {
    headSize = std::min(sizeof head, settings.bytes->size());
    if (headSize != 0) std::memcpy(head, settings.bytes->data(), headSize);
    fileSize = settings.bytes->size();
  } else {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      outcome.error = std::string("cannot open: ") + std::strerror(errno);
      return outcome;
    }
    headSize = std::fread(head, 1, sizeof head, f);
    fileSize = FileSize(f);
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

  refhost::OptionsReset();
  if (settings.fullMetadata) refhost::SetGlobalOption(kOptionFullMetadata, 1);
  if (settings.extensions != 0) refhost::SetGlobalOption(kOptionExtensions, settings.extensions);
  auto optionSet = [&](bool noImageData) -> uint64_t {
    if (!noImageData && !settings.passThrough) return 0;
    const uint64_t set = refhost::CreateOptionSet();
    if (noImageData) refhost::SetOption(set, kOptionNoImageData, kOptionNoImageDataBit);
    if (settings.passThrough) refhost::SetOption(set, kOptionPassThrough, 1);
    return set;
  };
  refhost::MemoryReset();

  const int64_t streamsBefore = refhost::OpenStreamCount();
  StreamGuard stream;
  stream.file = settings.bytes ? refhost::OpenMemoryStream(*settings.bytes) : refhost::OpenFileStream(path.c_str());
  if (!stream.file) {
    outcome.error = "cannot open the file for reading";
    return outcome;
  }
  const uint64_t maxSections = fileSize / kMinDirectoryBytes + 2;

  {
    SharedBudget budget(settings.maxMemory);
    RendererBudgetScope scope{renderer};
    renderer.SetBudget(&budget);
    renderer.SetDeadline(deadline);
    refhost::RenderOptions& options = renderer.options();
    options.keepPages = settings.keepPages;
    options.maxPropertyBytes = settings.maxPropertyBytes;

    // The position at the end of the section before the wanted page, found
    // by a pass without rows.
    std::vector<uint8_t> resumeArea;
    uint32_t resumeNumber = 1;
    const bool tiff = outcome.formatId != kFormatJfif;
    if (settings.onlyPage > 1 && settings.lastPage == settings.onlyPage && tiff && !settings.noImageData) {
      refhost::RenderOptions skipOptions;
      skipOptions.keepRows = false;
      skipOptions.keepPages = false;
      skipOptions.maxPropertyBytes = settings.maxPropertyBytes;
      skipOptions.budget = &budget;
      skipOptions.deadline = deadline;
      refhost::Renderer walker(skipOptions);
      RunSettings walk = settings;
      walk.keepRows = false;
      walk.onlyPage = 0;
      walk.maxPixels = 0;  // no rows are read
      RunOutcome walked = outcome;
      DocumentPass pass(walk, walker, walked, maxSections);
      std::vector<uint8_t> area;
      bool usable = false;
      // The walked pages' headers, handed to onPage once the walk is used
      // (the handler sees every page, as in a plain run).
      std::vector<BitmapHeader> walkedHeaders;
      pass.afterPage_ = [&](refhost::FilterSession& session, uint32_t number) {
        walkedHeaders.push_back(walker.LastPage()->header);
        if (number == settings.onlyPage - 1) area = session.Save();
      };
      pass.beforeRead_ = [&](uint32_t number) {
        if (number < settings.onlyPage) return true;
        usable = (pass.lastKind_ & 0x80) == 0;  // not JPEG-compressed
        return false;
      };
      {
        refhost::FilterSession session(refhost::LinkedFilterApi(), &walker);
        if (pass.Open(session, stream.file, optionSet(true))) {
          pass.Sections(session, 1, 0, nullptr, nullptr);
        }
        session.Close();
      }
      if (walker.hostFailure != nullptr) renderer.hostFailure = walker.hostFailure;
      const bool fewer = walked.error.empty() && walked.pagesSeen < settings.onlyPage && walker.DocumentEnded();
      if ((usable && !area.empty()) || fewer) {
        for (size_t i = 0; i < walkedHeaders.size() && outcome.error.empty(); ++i) {
          refhost::RenderedPage page;
          page.hasHeader = true;
          page.header = walkedHeaders[i];
          page.ended = true;
          if (onPage && !onPage(page, static_cast<uint32_t>(i + 1), &outcome.error)) break;
        }
      }
      if (!outcome.error.empty()) {
        outcome.pagesSkipped = true;  // nothing more to run
      } else if (usable && !area.empty()) {
        resumeArea = area;
        resumeNumber = settings.onlyPage;
      } else if (fewer) {
        // The document has fewer pages: nothing to decode.
        outcome.formatName = walked.formatName;
        outcome.pagesSeen = walked.pagesSeen;
        outcome.pagesSkipped = true;
      }
      refhost::MemoryReset();
    }

    DocumentPass pass(settings, renderer, outcome, maxSections);
    refhost::FilterSession session(refhost::LinkedFilterApi(), &renderer);
    if (!outcome.pagesSkipped && pass.Open(session, stream.file, optionSet(settings.noImageData))) {
      uint32_t first = 1;
      if (!resumeArea.empty()) {
        session.Restore(resumeArea);
        const refhost::CallResult sought = session.Seek();
        if (!sought.bailedOut && sought.status == 0 && renderer.hostFailure == nullptr) {
          first = resumeNumber;
          outcome.pagesSkipped = true;
        } else {
          // Back to the start, reading every page.
          session.Close();
          refhost::MemoryReset();
          pass.Open(session, stream.file, optionSet(settings.noImageData));
        }
      }
      if (outcome.error.empty()) {
        if (onOpened) onOpened(outcome);
        pass.Sections(session, first, settings.lastPage, onPage, onPageStart);
      }
    }
    session.Close();
  }

  const refhost::MemoryReport memory = refhost::MemoryCheck();
  if (!memory.Clean()) outcome.memoryProblems = memory.Describe();
  refhost::CloseStream(stream.file);
  stream.file = nullptr;
  // Strip streams the filter opened must be closed by its close path too.
  const int64_t streamsLeft = refhost::OpenStreamCount() - streamsBefore;
  if (streamsLeft > 0) {
    if (!outcome.memoryProblems.empty()) outcome.memoryProblems += "; ";
    outcome.memoryProblems += std::to_string(streamsLeft) + " stream(s) left open";
  }
  refhost::MemoryReset();
  outcome.ok = outcome.error.empty();
  return outcome;
}

}  // namespace rasterin_cli
