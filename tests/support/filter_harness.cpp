/*
 * Feeds an in-memory document to a filter through a FilterSession, with a host object receiving
 * the callbacks, and reduces what arrives to rendered pages, a row digest or a save/restore
 * verdict. RunDocument drives the whole-document runs, while the restore check steps through Open,
 * Section, Read, Save, Restore and Seek itself. The host is declared outside the session's block
 * because the session is given its address and its results are read after the session is gone.
 * Memory reports are taken once the session is destroyed and before the closing MemoryReset.
 * ComparePage works on a finished page and needs no session.
 */
#include "support/filter_harness.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "rasterin/callbacks.h"
#include "refhost/streams.h"

namespace testsupport {

// A file that cannot be opened yields an empty vector, just like an empty file, so a caller that
// cares must check the size.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks at the first two bytes alone; shorter input and unknown starts fall through to 1504.
uint16_t DetectFormat(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 2 && ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
    return 1501;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return 1535;
  return 1504;
}

namespace {

// A renderer whose host stops reading after every n-th row and which can
// capture the rows of the first section as delivered.
class TestHost : public refhost::Renderer {
 public:
  explicit TestHost(uint32_t stopEvery) : stopEvery_(stopEvery) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    // The base class handles the event first, so the renderer has seen it even when the answer is
    // then replaced by a stop.
    const int32_t answer = Renderer::OnEvent(event);
    if (event.id == kCbScanline || event.id == kCbScanlineWithMask) {
      if (capturing) {
        std::vector<uint8_t> row = event.data;
        row.insert(row.end(), event.data2.begin(), event.data2.end());
        captured.push_back(std::move(row));
      }
    }
    if (event.id == kCbBailOut && !event.args.empty()) bailCode = static_cast<uint32_t>(event.args[0]);
    if (event.id == kCbBreak && !event.args.empty()) {
      const uint64_t code = event.args[0];
      // Stays set until the caller clears it, which a second read of the same section depends on.
      if (code == kBreakEndOfSection || code == kBreakEndOfLastSection) sectionEnded = true;
      // The count runs on across sections: with stopEvery_ 3, the third, sixth and ninth row
      // breaks answer 1. The zero test must come first, since it keeps the modulo from dividing by
      // zero.
      if (code == 8 && stopEvery_ != 0 && ++rows_ % stopEvery_ == 0) return 1;
    }
    return answer;
  }
  bool capturing = false;
  bool sectionEnded = false;
  uint32_t bailCode = 0;
  std::vector<std::vector<uint8_t>> captured;

 private:
  uint32_t stopEvery_;
  uint64_t rows_ = 0;
};

}  // namespace

FilterDecode DecodeWithFilter(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId, uint32_t stopEvery,
                              uint32_t openFlags, uint64_t failAllocationAt) {
  FilterDecode out;
  refhost::MemoryReset();
  if (failAllocationAt != 0) refhost::MemoryFailAt(failAllocationAt);
  const int64_t streamsBefore = refhost::OpenStreamCount();
  TestHost host(stopEvery);
  {
    // The inner block ends the session's lifetime before the reports below are taken, so nothing
    // its destructor releases is counted as left over.
    HostFile* file = refhost::OpenMemoryStream(bytes);
    refhost::FilterSession session(api, &host);
    refhost::OpenOptions options;
    options.formatId = formatId;
    options.openFlags = openFlags;
    out.result = refhost::RunDocument(session, file, options);
    session.Close();
    refhost::CloseStream(file);
  }
  out.pages = host.pages();
  out.bailCode = host.bailCode;
  out.memory = refhost::MemoryCheck();
  // A difference, so streams that were open before the run are not charged to it.
  out.streamsLeft = refhost::OpenStreamCount() - streamsBefore;
  refhost::MemoryReset();
  return out;
}

// The length is mixed into the seed, then whole words, then the remaining bytes: 19 bytes make two
// words and three single steps. Words are loaded in the machine's byte order, so digests compare
// between machines of the same endianness. An empty input returns the seed unchanged.
uint64_t Digest64(const std::vector<uint8_t>& bytes, uint64_t seed) {
  uint64_t h = seed ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ULL;
    // Multiplication carries upward only, so this brings high bits back down where they can affect
    // the low ones.
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  return h;
}

namespace {

// Folds the rows into the digest as they arrive; with stopEvery the host
// stops the reading after every n-th row.
class DigestHost : public refhost::CallbackSink {
 public:
  explicit DigestHost(uint32_t stopEvery) : stopEvery_(stopEvery) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbBitmapHeader) ++sections;
    if (event.id == kCbScanline || event.id == kCbScanlineWithMask) {
      const uint64_t size = event.data.size() + event.data2.size();
      // The low 16 bits of the section number and the low 24 bits of the row length; section
      // numbers start at 1 once a bitmap header has arrived.
      const std::vector<uint8_t> prefix = {static_cast<uint8_t>(sections), static_cast<uint8_t>(sections >> 8),
                                           static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                           static_cast<uint8_t>(size >> 16)};
      digest = Digest64(prefix, digest);
      digest = Digest64(event.data, digest);
      // For a row without a second buffer this leaves the digest as it was.
      digest = Digest64(event.data2, digest);
      ++rows;
    }
    if (event.id == kCbBreak && !event.args.empty() && event.args[0] == kBreakRow && stopEvery_ != 0 &&
        ++rowsSinceStop_ % stopEvery_ == 0) {
      return 1;
    }
    return 0;
  }
  uint32_t sections = 0;
  uint64_t rows = 0;
  uint64_t digest = 0xcbf29ce484222325ULL;

 private:
  uint32_t stopEvery_;
  uint64_t rowsSinceStop_ = 0;
};

}  // namespace

RowDigest DigestRows(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId,
                     uint32_t stopEvery) {
  RowDigest out;
  refhost::MemoryReset();
  const int64_t streamsBefore = refhost::OpenStreamCount();
  DigestHost host(stopEvery);
  {
    HostFile* file = refhost::OpenMemoryStream(bytes);
    refhost::FilterSession session(api, &host);
    refhost::OpenOptions options;
    options.formatId = formatId;
    const refhost::DocumentResult r = refhost::RunDocument(session, file, options);
    out.outcome = r.ok ? "ok" : r.error;
    session.Close();
    refhost::CloseStream(file);
  }
  out.sections = host.sections;
  out.rows = host.rows;
  out.digest = host.digest;
  out.clean = refhost::MemoryCheck().Clean() && refhost::OpenStreamCount() == streamsBefore;
  refhost::MemoryReset();
  return out;
}

namespace {

// Reads the current section until it ends or the guard trips; rows go to
// host.captured while host.capturing is set.
std::string ReadToSectionEnd(refhost::FilterSession& session, TestHost& host) {
  // A section end already recorded on entry means no Read at all, so sectionEnded must be cleared
  // before reading again. An empty return string stands for a normal section end.
  for (int calls = 0; calls < 10000000 && !host.sectionEnded; ++calls) {
    const refhost::CallResult r = session.Read();
    if (r.bailedOut) return "bail-out " + std::to_string(r.bailCode) + " while reading";
    // Narrowed to signed 16 bits so that a status of 0xFFFD compares equal to -3, which is
    // accepted like 0 and lets the loop go on.
    const int16_t status = static_cast<int16_t>(r.status);
    if (status != 0 && status != -3) return "read status " + std::to_string(status);
  }
  return host.sectionEnded ? std::string() : "section never ended";
}

}  // namespace

// When the section ends within the first Read there is nothing left to compare: ran is true,
// failure is empty and rowsCompared stays 0. A caller that wants proof of a comparison has to look
// at rowsCompared as well.
RestoreCheck CheckSaveRestore(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId,
                              uint32_t saveAtRow, bool damaged) {
  RestoreCheck check;
  refhost::MemoryReset();
  TestHost host(saveAtRow == 0 ? 0 : saveAtRow);
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    refhost::FilterSession session(api, &host);
    refhost::OpenOptions options;
    options.formatId = formatId;
    const refhost::CallResult open = session.Open(file, options);
    // A failed open is turned into a section result with status 1, so one test below covers both
    // and ran stays false.
    const refhost::CallResult section = open.status == 0 && !open.bailedOut ? session.Section()
                                                                            : refhost::CallResult{1, false, 0};
    if (section.status == 0 && !section.bailedOut && !host.pages().empty()) {
      check.ran = true;
      // The first Read stops after saveAtRow rows (the host answers 1).
      const refhost::CallResult first = session.Read();
      if (first.bailedOut || first.status != 0) {
        check.failure = "first read failed";
      } else if (!host.sectionEnded) {
        const std::vector<uint8_t> area = session.Save();
        host.capturing = true;
        // Damaged data: a read that ends in a bail-out must end the same
        // way, after the same rows, when read again from the restored area.
        check.ending = ReadToSectionEnd(session, host);
        std::vector<std::vector<uint8_t>> straight;
        // The swap also empties host.captured, so the second read collects its rows from index 0
        // while capturing stays on.
        straight.swap(host.captured);
        // The host's row count is not reset, so its stops may fall on other rows in the second
        // read; the rows delivered must still be the same.
        host.sectionEnded = false;
        if (!damaged && !check.ending.empty()) check.failure = check.ending;
        if (check.failure.empty()) {
          session.Restore(area);
          const refhost::CallResult seek = session.Seek();
          if (seek.bailedOut || seek.status != 0) {
            check.failure = "seek failed";
          } else {
            const std::string again = ReadToSectionEnd(session, host);
            if (again != check.ending) {
              check.failure = "read after the restore: " + (again.empty() ? "section end" : again) +
                              ", straight read: " + (check.ending.empty() ? "section end" : check.ending);
            }
          }
        }
        if (check.failure.empty()) {
          // Counts the rows of the straight read, and is set even when the second read then turns
          // out to have a different number.
          check.rowsCompared = static_cast<uint32_t>(straight.size());
          if (straight.size() != host.captured.size()) {
            check.failure = "rows after restore: " + std::to_string(host.captured.size()) + ", expected " +
                            std::to_string(straight.size());
          } else {
            for (size_t i = 0; i < straight.size(); ++i) {
              if (straight[i] != host.captured[i]) {
                check.failure = "row " + std::to_string(i) + " after the save point differs";
                break;
              }
            }
          }
        }
      }
    }
    session.Close();
  }
  refhost::CloseStream(file);
  const refhost::MemoryReport memory = refhost::MemoryCheck();
  // An earlier failure takes precedence, because leftover memory may merely follow from it.
  if (check.failure.empty() && !memory.Clean()) check.failure = "memory: " + memory.Describe();
  refhost::MemoryReset();
  return check;
}

Comparison ComparePage(const refhost::RenderedPage& page, const ReferenceImage& reference,
                       bool premultipliedAlpha, std::vector<uint8_t>* differences) {
  Comparison c;
  const refhost::Image image = page.ToImage(false);
  if (image.width != reference.width || image.height != reference.height) {
    c.note = "size " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", reference " +
             std::to_string(reference.width) + "x" + std::to_string(reference.height);
    // The numeric fields keep their defaults here, so maxDifference 0 means a match only when
    // sizeMatches is true; differences is left untouched.
    return c;
  }
  c.sizeMatches = true;
  const uint64_t pixels = uint64_t{image.width} * image.height;
  const uint32_t ours = image.channels;
  const uint32_t theirs = reference.channels;
  uint64_t sum = 0;
  double squares = 0;
  uint64_t samples = 0;
  if (differences != nullptr) differences->assign(pixels, 0);
  for (uint64_t i = 0; i < pixels; ++i) {
    const uint8_t* p = image.pixels.data() + i * ours;
    const uint8_t* q = reference.pixels.data() + i * theirs;
    int rgba[4];
    if (ours <= 2) {
      rgba[0] = rgba[1] = rgba[2] = p[0];
      rgba[3] = ours == 2 ? p[1] : 255;
    } else {
      rgba[0] = p[0];
      rgba[1] = p[1];
      rgba[2] = p[2];
      rgba[3] = ours == 4 ? p[3] : 255;
    }
    if (premultipliedAlpha) {
      // Integer division with rounding: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      // Alpha itself is not changed.
      for (int k = 0; k < 3; ++k) rgba[k] = (rgba[k] * rgba[3] + 127) / 255;
    }
    int ref[4];
    if (theirs == 1) {
      ref[0] = ref[1] = ref[2] = q[0];
      ref[3] = 255;
    } else {
      ref[0] = q[0];
      ref[1] = q[1];
      ref[2] = q[2];
      ref[3] = theirs == 4 ? q[3] : 255;
    }
    // Alpha counts only when the reference has four channels. A grey reference still contributes
    // three equal samples per pixel, which leaves the mean as it would be with one.
    const int channels = theirs == 4 ? 4 : 3;
    for (int k = 0; k < channels; ++k) {
      const uint32_t d = static_cast<uint32_t>(std::abs(rgba[k] - ref[k]));
      if (d > c.maxDifference) c.maxDifference = d;
      if (differences != nullptr && d > (*differences)[i]) (*differences)[i] = static_cast<uint8_t>(d);
      sum += d;
      squares += static_cast<double>(d) * d;
      ++samples;
    }
  }
  c.meanDifference = samples ? static_cast<double>(sum) / samples : 0.0;
  const double mse = samples ? squares / samples : 0.0;
  // A mean square error of 1 gives about 48.1 dB. A page without pixels has no samples and reports
  // 0 difference and infinity.
  c.psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(255.0 * 255.0 / mse);
  return c;
}

}  // namespace testsupport
