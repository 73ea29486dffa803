#include "fuzz_host.h"

#include <cstdio>
#include <cstdlib>

#include "rasterin/callbacks.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"

namespace fuzzhost {

namespace {

// Largest page the fuzz host accepts; bigger ones stop the document, as the
// CLI's pixel cap would.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
// Pixels delivered per document before the host stops reading: enough for
// every decoder path to run over many rows, few enough that a large image
// costs a fraction of a second in the instrumented build.
constexpr uint64_t kMaxDeliveredPixels = uint64_t{1} << 17;
// Live memory cap: a file may ask for much, but a fuzz run must not swap.
constexpr uint64_t kMaxLiveBytes = uint64_t{512} << 20;

class FuzzSink : public refhost::CallbackSink {
 public:
  explicit FuzzSink(uint32_t stopEvery) : stopEvery_(stopEvery) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    switch (event.id) {
      case kCbBitmapHeader:
        if (event.data.size() >= 8) {
          const BitmapHeader* h = reinterpret_cast<const BitmapHeader*>(event.data.data());
          if (uint64_t{h->width} * h->height > kMaxPixels) tooBig = true;
          width_ = h->width;
        }
        break;
      case kCbBreak:
        if (event.args.empty()) break;
        if (event.args[0] == kBreakEndOfSection) sectionEnded = true;
        if (event.args[0] == kBreakEndOfLastSection) sectionEnded = documentEnded = true;
        if (event.args[0] == 8) {
          ++rows;
          delivered_ += width_ != 0 ? width_ : 1;
          if (delivered_ > kMaxDeliveredPixels) tooBig = true;
          if (tooBig) return 1;
          if (stopEvery_ != 0 && rows % stopEvery_ == 0) return 1;
        }
        break;
      default:
        break;
    }
    return 0;
  }
  bool tooBig = false;
  bool sectionEnded = false;
  bool documentEnded = false;
  uint64_t rows = 0;

 private:
  uint32_t stopEvery_;
  uint64_t width_ = 0;      // of the current section's header
  uint64_t delivered_ = 0;  // pixels of all rows so far
};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

}  // namespace

void CheckClean(int64_t streamsBefore, const char* where) {
  const refhost::MemoryReport report = refhost::MemoryCheck();
  if (!report.Clean()) {
    std::fprintf(stderr, "%s: %s\n", where, report.Describe().c_str());
    Broken("memory not released");
  }
  if (refhost::OpenStreamCount() != streamsBefore) Broken("streams left open");
}

std::vector<uint8_t> WrapTiff(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(24, 0);
  out[20] = 24;
  out.insert(out.end(), data, data + size);
  return out;
}

void RunDocumentChecked(const std::vector<uint8_t>& bytes, const DocumentPlan& plan) {
  refhost::MemoryReset();
  refhost::OptionsReset();
  refhost::MemorySetCap(kMaxLiveBytes);
  if (plan.failAllocation != 0) refhost::MemoryFailAt(plan.failAllocation);
  if (plan.fullMetadata) refhost::SetGlobalOption(273250, 1);
  if (plan.extensions != 0) refhost::SetGlobalOption(kOptionExtensions, plan.extensions);
  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* file = refhost::OpenMemoryStream(bytes);
  if (!file) Broken("memory stream");
  {
    FuzzSink sink(plan.stopEvery);
    refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
    refhost::OpenOptions options;
    options.formatId = plan.formatId;
    options.openFlags = plan.openFlags;
    if (plan.passThrough != 0 || plan.noImageData) {
      options.perOpenOptionSet = refhost::CreateOptionSet();
      if (plan.passThrough != 0) refhost::SetOption(options.perOpenOptionSet, 87547, plan.passThrough);
      if (plan.noImageData) refhost::SetOption(options.perOpenOptionSet, 338781, 1);
    }
    refhost::CallResult r = session.Open(file, options);
    bool roundTripDone = plan.roundTripRow == 0;
    if (!r.bailedOut && static_cast<int16_t>(r.status) == 0) {
      for (int section = 0; section < 64 && !sink.documentEnded && !sink.tooBig; ++section) {
        sink.sectionEnded = false;
        r = session.Section();
        if (r.bailedOut || static_cast<int16_t>(r.status) != 0 || sink.documentEnded) break;
        bool failed = false;
        while (!sink.sectionEnded && !sink.tooBig) {
          const uint64_t before = sink.rows;
          r = session.Read();
          const int16_t status = static_cast<int16_t>(r.status);
          if (r.bailedOut || (status != 0 && status != -3)) {
            failed = true;
            break;
          }
          if (!sink.sectionEnded && sink.rows == before) Broken("a read neither delivered a row nor ended the section");
          if (!roundTripDone && sink.rows >= plan.roundTripRow && !sink.sectionEnded) {
            roundTripDone = true;
            const std::vector<uint8_t> area = session.Save();
            r = session.Read();
            if (r.bailedOut) {
              failed = true;
              break;
            }
            sink.sectionEnded = false;
            sink.documentEnded = false;
            session.Restore(area);
            r = session.Seek();
            if (r.bailedOut || static_cast<int16_t>(r.status) != 0) {
              failed = true;
              break;
            }
          }
        }
        if (failed) break;
      }
    }
    session.Close();
  }
  refhost::CloseStream(file);
  CheckClean(streamsBefore, "document");
  refhost::MemorySetCap(0);
  // The accounting's own records go too, so a run frees what it allocated
  // and libFuzzer does not rerun every input to look for a leak.
  refhost::MemoryReset();
  refhost::OptionsReset();
}

}  // namespace fuzzhost
