// A host for hostile files: drives the whole calling order through the
// shared filter, stops a document after a fixed number of rows (so images at
// the size limits cost little), and reports how the filter ended along with
// the memory and stream accounting after close. No page buffers are kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"

namespace regress {

struct HostilePlan {
  uint16_t formatId = 1501;
  uint64_t rowLimit = 256;     // the host stops the document after this many rows
  bool fullMetadata = false;   // global option 273250 (EXIF, GPS, interoperability walk)
  bool unknownSize = false;    // the seek to the end fails: the filter cannot measure the file
};

struct HostileRun {
  int32_t openStatus = 0;
  uint32_t sections = 0;       // sections started
  uint64_t rows = 0;
  uint64_t properties = 0;     // property blocks begun
  bool bailedOut = false;
  uint32_t bailCode = 0;
  int32_t lastStatus = 0;      // status of the call that ended the document
  bool documentEnded = false;  // HostCbBreak 2 seen
  std::string broken;          // a promise the filter broke (empty: none)
  refhost::MemoryReport memory;
  int64_t streamsLeft = 0;

  std::string Describe() const {
    return "open " + std::to_string(openStatus) + ", sections " + std::to_string(sections) + ", rows " +
           std::to_string(rows) + (bailedOut ? ", bail-out " + std::to_string(bailCode) : "") + ", last status " +
           std::to_string(lastStatus) + (broken.empty() ? "" : ", BROKEN: " + broken);
  }
};

class CountingSink : public refhost::CallbackSink {
 public:
  explicit CountingSink(uint64_t rowLimit) : rowLimit_(rowLimit) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbTaggedBegin) ++properties;
    if (event.id != kCbBreak || event.args.empty()) return 0;
    switch (event.args[0]) {
      case kBreakEndOfSection: sectionEnded = true; break;
      case kBreakEndOfLastSection: sectionEnded = documentEnded = true; break;
      case kBreakRow:
        ++rows;
        return rows >= rowLimit_ ? 1 : 0;
      default: break;
    }
    return 0;
  }
  uint64_t rows = 0;
  uint64_t properties = 0;
  bool sectionEnded = false;
  bool documentEnded = false;

 private:
  uint64_t rowLimit_;
};

inline HostileRun RunHostile(const std::vector<uint8_t>& bytes, const HostilePlan& plan = {}) {
  HostileRun out;
  refhost::MemoryReset();
  refhost::OptionsReset();
  refhost::MemorySetCap(uint64_t{256} << 20);
  if (plan.fullMetadata) refhost::SetGlobalOption(273250, 1);
  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* file = refhost::OpenMemoryStream(bytes);
  if (plan.unknownSize) refhost::SetStreamFaults(file, true, false);
  CountingSink sink(plan.rowLimit);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
    refhost::OpenOptions options;
    options.formatId = plan.formatId;
    refhost::CallResult r = session.Open(file, options);
    out.openStatus = static_cast<int16_t>(r.status);
    if (!r.bailedOut && out.openStatus == 0) {
      for (uint32_t s = 0; s < 256 && !sink.documentEnded && sink.rows < plan.rowLimit; ++s) {
        sink.sectionEnded = false;
        r = session.Section();
        if (r.bailedOut || static_cast<int16_t>(r.status) != 0 || sink.documentEnded) break;
        ++out.sections;
        while (!sink.sectionEnded && sink.rows < plan.rowLimit) {
          const uint64_t before = sink.rows;
          r = session.Read();
          const int16_t status = static_cast<int16_t>(r.status);
          if (r.bailedOut || (status != 0 && status != -3)) break;
          if (!sink.sectionEnded && sink.rows == before) {
            out.broken = "a read neither delivered a row nor ended the section";
            break;
          }
        }
        if (r.bailedOut || (static_cast<int16_t>(r.status) != 0 && static_cast<int16_t>(r.status) != -3) ||
            !out.broken.empty()) {
          break;
        }
      }
    }
    out.bailedOut = r.bailedOut;
    out.bailCode = r.bailCode;
    out.lastStatus = static_cast<int16_t>(r.status);
    session.Close();
  }
  refhost::CloseStream(file);
  out.rows = sink.rows;
  out.properties = sink.properties;
  out.documentEnded = sink.documentEnded;
  out.memory = refhost::MemoryCheck();
  out.streamsLeft = refhost::OpenStreamCount() - streamsBefore;
  refhost::MemorySetCap(0);
  refhost::MemoryReset();
  refhost::OptionsReset();
  return out;
}

// The promise for any input: a documented ending and nothing left behind.
inline void ExpectCleanEnding(const HostileRun& r, const std::string& what) {
  EXPECT_TRUE(r.broken.empty()) << what << ": " << r.Describe();
  EXPECT_TRUE(r.memory.Clean()) << what << ": " << r.memory.Describe();
  EXPECT_EQ(r.streamsLeft, 0) << what;
  EXPECT_TRUE(r.openStatus == 0 || r.openStatus == 9) << what << ": " << r.Describe();
  if (r.bailedOut) {
    const uint32_t c = r.bailCode;
    EXPECT_TRUE(c == 9 || c == 13 || c == 14 || c == 30 || c == 833) << what << ": " << r.Describe();
  }
}

}  // namespace regress
