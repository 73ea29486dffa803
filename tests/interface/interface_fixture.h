// Shared set-up of the interface tests: a host that renders pages and keeps
// every callback in order, small TIFF fixtures, and a test base whose
// TearDown checks that every host block and stream the filter obtained was
// given back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
#include "support/tiff_builder.h"

namespace ifacetest {

namespace tt = testsupport;

// Renders pages and records every event; answers HostCbBreak(8) with "stop"
// after every `stopEvery`-th row (0: never).
class RecordingHost : public refhost::Renderer {
 public:
  explicit RecordingHost(uint32_t stopEvery = 0) : stopEvery_(stopEvery) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    events.push_back(event);
    const int32_t answer = Renderer::OnEvent(event);
    if (event.id == kCbScanline || event.id == kCbScanlineWithMask) {
      std::vector<uint8_t> row = event.data;
      row.insert(row.end(), event.data2.begin(), event.data2.end());
      rows.push_back(std::move(row));
    }
    if (event.id == kCbBreak && !event.args.empty() && event.args[0] == kBreakRow && stopEvery_ != 0 &&
        ++rowCount_ % stopEvery_ == 0) {
      return 1;
    }
    return answer;
  }
  // Events of one id, in order.
  std::vector<refhost::CallbackEvent> Of(uint32_t id) const {
    std::vector<refhost::CallbackEvent> out;
    for (const auto& e : events)
      if (e.id == id) out.push_back(e);
    return out;
  }
  // Break codes in order.
  std::vector<uint64_t> Breaks(bool withRows = false) const {
    std::vector<uint64_t> out;
    for (const auto& e : events)
      if (e.id == kCbBreak && (withRows || e.args[0] != kBreakRow)) out.push_back(e.args[0]);
    return out;
  }
  BitmapHeader HeaderAt(size_t i) const {
    BitmapHeader h{};
    const auto headers = Of(kCbBitmapHeader);
    if (i < headers.size()) std::memcpy(&h, headers[i].data.data(), sizeof h);
    return h;
  }
  void StopEvery(uint32_t n) { stopEvery_ = n; rowCount_ = 0; }
  std::vector<refhost::CallbackEvent> events;
  std::vector<std::vector<uint8_t>> rows;  // row bytes, then mask bytes

 private:
  uint32_t stopEvery_;
  uint64_t rowCount_ = 0;
};

// Every test that opens a file ends with clean accounting: no live block,
// no misuse, no stream left open, no callback with misplaced user values.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refhost::MemoryReset();
    refhost::OptionsReset();
    refhost::ResetStreamProblems();
    streamsBefore_ = refhost::OpenStreamCount();
    misdirectedBefore_ = refhost::MisdirectedCallbacks();
  }
  void TearDown() override {
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    EXPECT_EQ(refhost::OpenStreamCount(), streamsBefore_) << "streams left open";
    EXPECT_TRUE(refhost::StreamProblems().empty());
    EXPECT_EQ(refhost::MisdirectedCallbacks(), misdirectedBefore_);
    refhost::MemoryReset();
    refhost::OptionsReset();
  }
  refhost::FilterApi api_ = refhost::LinkedFilterApi();

 private:
  int64_t streamsBefore_ = 0;
  uint64_t misdirectedBefore_ = 0;
};

// One open file: the session, its memory stream and its host.
struct OpenFile {
  explicit OpenFile(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint32_t stopEvery = 0)
      : host(stopEvery), file(refhost::OpenMemoryStream(bytes)), session(api, &host) {}
  ~OpenFile() {
    session.Close();
    refhost::CloseStream(file);
  }
  refhost::CallResult Open(uint16_t formatId = 1501, uint64_t perOpenSet = 0, uint32_t flags = 0) {
    refhost::OpenOptions o;
    o.formatId = formatId;
    o.perOpenOptionSet = perOpenSet;
    o.openFlags = flags;
    return session.Open(file, o);
  }
  // Reads until the section ends (or a read fails); false on a failure.
  bool ReadSection() {
    for (int i = 0; i < 100000; ++i) {
      const refhost::CallResult r = session.Read();
      if (r.bailedOut) return false;
      if (session.relay().sawEndOfSection || session.relay().sawEndOfDocument) return true;
      if (static_cast<int16_t>(r.status) != 0) return false;
    }
    return false;
  }
  refhost::DocumentResult RunAll(uint16_t formatId = 1501, uint64_t perOpenSet = 0) {
    refhost::OpenOptions o;
    o.formatId = formatId;
    o.perOpenOptionSet = perOpenSet;
    return refhost::RunDocument(session, file, o, 1000);
  }
  RecordingHost host;
  HostFile* file;
  refhost::FilterSession session;
};

// Uncompressed 8-bit image whose pixel (x, y) of sample s is seed + 7y + 3x + s.
inline std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, uint32_t samples, uint32_t seed = 1) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t s = 0; s < samples; ++s) out.push_back(static_cast<uint8_t>(seed + 7 * y + 3 * x + 50 * s));
  return out;
}

// A one-strip uncompressed page.
inline tt::TiffIfd& AddPage(tt::TiffBuilder& b, uint32_t width, uint32_t height, uint16_t bits,
                            uint16_t samples, uint16_t photometric, uint32_t seed = 1) {
  const uint64_t rowBytes = (uint64_t{width} * bits * samples + 7) / 8;
  std::vector<uint8_t> data;
  if (bits == 8) {
    data = Pixels(width, height, samples, seed);
  } else {
    data.resize(rowBytes * height);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 31 + i * 13);
  }
  tt::TiffIfd& ifd = b.AddIfd();
  ifd.BasicImage(width, height, bits, samples, photometric).Strips({data}).Long(tt::kTagRowsPerStrip, {height});
  return ifd;
}

inline std::vector<uint8_t> GreyFile(uint32_t width = 6, uint32_t height = 5,
                                     tt::TiffByteOrder order = tt::kLittleEndian) {
  tt::TiffBuilder b(order);
  AddPage(b, width, height, 8, 1, 1);
  return b.Build();
}

}  // namespace ifacetest
