// Position restores. The input picks a file (TIFF or JPEG), rows at which
// the host saves the SaveArea, and the order in which the saved areas are
// restored. After each restore the rows must equal those of a straight read
// from the same point. In the second mode bytes of a saved area are flipped
// first: the filter may end the section with a bail-out, but must not crash,
// hang or leak. Either way with or without every extension (progressive
// JPEG, tiles, separate planes).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "fuzz_host.h"
#include "rasterin/callbacks.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"

namespace {

// Every restore decodes the saved iteration again (a whole MCU row of a
// JPEG), and up to eight restores follow the straight read: a page of a
// quarter megapixel keeps an input well under a second in the sanitizer
// build (a 64093 x 16 CMYK page with 2 x 2 sampling took 13 s).
constexpr uint64_t kMaxPixels = uint64_t{1} << 18;
constexpr size_t kMaxRows = 4096;

// Records the rows of the document: (section, row in section) → bytes.
class RowSink : public refhost::CallbackSink {
 public:
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbBitmapHeader && event.data.size() >= 8) {
      const BitmapHeader* h = reinterpret_cast<const BitmapHeader*>(event.data.data());
      if (uint64_t{h->width} * h->height > kMaxPixels) tooBig = true;
    }
    if (event.id == kCbScanline || event.id == kCbScanlineWithMask) {
      std::vector<uint8_t> row = event.data;
      row.insert(row.end(), event.data2.begin(), event.data2.end());
      rows.push_back(std::move(row));
    }
    if (event.id == kCbBreak && !event.args.empty()) {
      if (event.args[0] == kBreakEndOfSection) sectionEnded = true;
      if (event.args[0] == kBreakEndOfLastSection) sectionEnded = documentEnded = true;
      if (event.args[0] == 8) return 1;  // one row per read, so saves fall between rows
    }
    return 0;
  }
  bool tooBig = false;
  bool sectionEnded = false;
  bool documentEnded = false;
  std::vector<std::vector<uint8_t>> rows;
};

bool Ok(const refhost::CallResult& r) { return !r.bailedOut && static_cast<int16_t>(r.status) == 0; }
bool ReadOk(const refhost::CallResult& r) {
  const int16_t s = static_cast<int16_t>(r.status);
  return !r.bailedOut && (s == 0 || s == -3);
}

struct Saved {
  std::vector<uint8_t> area;
  size_t section;       // index of the section the area was saved in
  size_t rowInSection;  // rows of that section delivered before the save
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  const bool flipBytes = (mode & 1) != 0;
  const uint16_t formatId = (mode & 2) ? 1535 : 1501;
  uint8_t savePoints[4];
  for (uint8_t& p : savePoints) p = control.Take();
  const uint8_t order = control.Take();
  const uint8_t flipAt = control.Take();
  const uint8_t flipMask = control.Take();
  std::vector<uint8_t> bytes(control.rest(), control.rest() + control.restSize());

  refhost::MemoryReset();
  refhost::OptionsReset();
  refhost::MemorySetCap(uint64_t{256} << 20);
  // Bit 4: every extension; bit 8: smooth chroma among them.
  if (mode & 4) refhost::SetGlobalOption(kOptionExtensions, fuzzhost::ExtensionSet(true, (mode & 8) != 0));
  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    RowSink sink;
    refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
    refhost::OpenOptions options;
    options.formatId = formatId;
    // Straight read, one row per call, saving at the chosen rows.
    std::vector<Saved> saved;
    std::vector<size_t> sectionStart;  // index into sink.rows of each section's first row
    std::vector<std::pair<uint32_t, uint32_t>> layouts;  // rowBytes, maskBytes of each section
    if (Ok(session.Open(file, options))) {
      for (size_t section = 0; section < 8 && !sink.documentEnded && !sink.tooBig; ++section) {
        sink.sectionEnded = false;
        if (!Ok(session.Section()) || sink.documentEnded) break;
        sectionStart.push_back(sink.rows.size());
        // A host keeps each section's row layout: a restore does not send
        // the header again.
        layouts.push_back({session.relay().rowBytes, session.relay().maskBytes});
        bool failed = false;
        while (!sink.sectionEnded && !sink.tooBig && sink.rows.size() < kMaxRows) {
          const size_t rowInSection = sink.rows.size() - sectionStart.back();
          for (uint8_t p : savePoints)
            if (p == rowInSection && saved.size() < 8) saved.push_back({session.Save(), section, rowInSection});
          if (!ReadOk(session.Read())) {
            failed = true;
            break;
          }
        }
        if (failed || sink.rows.size() >= kMaxRows) break;
      }
      // Restores in the order the input picks; compare a few rows after each.
      const std::vector<std::vector<uint8_t>> straight = sink.rows;
      for (size_t i = 0; i < saved.size(); ++i) {
        const Saved& s = saved[(i + order) % saved.size()];
        std::vector<uint8_t> area = s.area;
        if (flipBytes && !area.empty()) area[flipAt % area.size()] ^= flipMask ? flipMask : 1;
        sink.rows.clear();
        sink.sectionEnded = sink.documentEnded = false;
        session.relay().rowBytes = layouts[s.section].first;
        session.relay().maskBytes = layouts[s.section].second;
        session.Restore(area);
        if (!Ok(session.Seek())) continue;
        for (int n = 0; n < 4 && !sink.sectionEnded; ++n)
          if (!ReadOk(session.Read())) break;
        if (flipBytes) continue;
        for (size_t k = 0; k < sink.rows.size(); ++k) {
          const size_t index = sectionStart[s.section] + s.rowInSection + k;
          if (index >= straight.size()) break;
          if (straight[index] != sink.rows[k]) {
            size_t at = 0;
            while (at < straight[index].size() && at < sink.rows[k].size() && straight[index][at] == sink.rows[k][at]) ++at;
            std::fprintf(stderr, "row %zu of section %zu differs after a restore (restore %zu of %zu): %zu vs %zu bytes, first difference at byte %zu\n",
                         s.rowInSection + k, s.section, i, saved.size(), straight[index].size(), sink.rows[k].size(), at);
            std::abort();
          }
        }
      }
    }
    session.Close();
  }
  refhost::CloseStream(file);
  fuzzhost::CheckClean(streamsBefore, "restore");
  refhost::MemorySetCap(0);
  refhost::MemoryReset();  // the accounting's records too: a run frees what it allocated
  refhost::OptionsReset();
  return 0;
}
