// HostFile objects of the reference host: file and memory streams, byte
// ranges (inclusive last byte), 64-bit positions, faults, stream counting
// and the buffered handle.
#include "refhost/streams.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

std::vector<uint8_t> Digits() {
  std::vector<uint8_t> bytes;
  for (char c : std::string("0123456789")) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

std::string ReadAll(HostFile* f, uint32_t chunk = 3) {
  std::string out;
  for (;;) {
    char buffer[64];
    uint32_t count = 99;
    EXPECT_EQ(f->read(f, buffer, chunk, &count), 0);
    if (count == 0) return out;
    out.append(buffer, count);
  }
}

// Writes `bytes` to a temporary file that is removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "refhost_streams_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refhost::ResetStreamProblems();
    baseline_ = refhost::OpenStreamCount();
  }
  void TearDown() override {
    EXPECT_EQ(refhost::OpenStreamCount(), baseline_) << "a stream was left open";
    EXPECT_TRUE(refhost::StreamProblems().empty());
    refhost::ResetStreamProblems();
  }
  int64_t baseline_ = 0;
};

// The same checks over a memory stream and a file stream.
TEST_F(StreamsTest, TopLevelStreamsReadSeekTell) {
  TempFile file(Digits());
  const std::vector<uint8_t> bytes = Digits();
  const std::pair<const char*, std::function<HostFile*()>> kinds[] = {
      {"memory", [&] { return refhost::OpenMemoryStream(bytes); }},
      {"file", [&] { return refhost::OpenFileStream(file.path.c_str()); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first);
    HostFile* f = kind.second();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "0123456789");
    uint32_t pos = 0;
    EXPECT_EQ(f->seek(f, kSeekFromEnd, 0), 0);
    EXPECT_EQ(f->tell(f, &pos), 0);
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(f->seek(f, kSeekFromEnd, static_cast<uint32_t>(-3)), 0);
    EXPECT_EQ(ReadAll(f), "789");
    EXPECT_EQ(f->seek(f, kSeekFromStart, 4), 0);
    EXPECT_EQ(ReadAll(f, 64), "456789");
    EXPECT_NE(f->seek(f, 7, 0), 0) << "unknown origin";
    EXPECT_NE(f->seek64(f, kSeekFromStart, -1), 0);

    EXPECT_EQ(f->query(f, kQuery64BitPositions, 0), 0);
    // Past 4 GiB: the 64-bit pair works, the 32-bit tell refuses, reads end.
    const int64_t far = (int64_t{1} << 32) + 5;
    EXPECT_EQ(f->seek64(f, kSeekFromStart, far), 0);
    int64_t pos64 = 0;
    EXPECT_EQ(f->tell64(f, &pos64), 0);
    EXPECT_EQ(pos64, far);
    EXPECT_NE(f->tell(f, &pos), 0);
    EXPECT_EQ(ReadAll(f), "");
    refhost::CloseStream(f);
  }
  EXPECT_EQ(refhost::OpenFileStream("no/such/file"), nullptr);
}

// The file stream reads ahead through a window that grows while reads are
// sequential; every pattern of reads must still see the file's bytes: runs
// of small reads (the window growing to its largest), reads across the
// window's end, jumps back into and out of it, reads larger than the
// window, and reads running into the end of the file.
TEST_F(StreamsTest, FileReadsThroughTheWindowSeeTheFile) {
  std::vector<uint8_t> bytes(700 * 1024 + 37);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  TempFile file(bytes);
  HostFile* f = refhost::OpenFileStream(file.path.c_str());
  ASSERT_NE(f, nullptr);
  struct Step {
    int64_t at;  // -1: where the last read ended
    uint32_t length;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 120; ++i) steps.push_back({-1, 12000});  // strips one after another
  const Step more[] = {{5, 3},          {20000, 70000}, {-1, 1},      {100, 300000}, {-1, 5000},
                       {680000, 4096},  {650000, 1},    {-1, 60000},  {716000, 9000}, {-1, 100},
                       {400000, 16384}, {399999, 2},    {0, 716837},  {716837, 1}};
  steps.insert(steps.end(), std::begin(more), std::end(more));
  int64_t pos = 0;
  std::vector<uint8_t> got;
  for (const Step& step : steps) {
    if (step.at >= 0) {
      pos = step.at;
      ASSERT_EQ(f->seek64(f, kSeekFromStart, pos), 0);
    }
    SCOPED_TRACE(testing::Message() << "read of " << step.length << " at " << pos);
    got.assign(step.length, 0xEE);
    uint32_t count = 0;
    ASSERT_EQ(f->read(f, got.data(), step.length, &count), 0);
    const uint64_t expected = pos < static_cast<int64_t>(bytes.size())
                                  ? std::min<uint64_t>(step.length, bytes.size() - pos)
                                  : 0;
    ASSERT_EQ(count, expected);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + count, bytes.begin() + pos));
    pos += count;
    int64_t tell = 0;
    EXPECT_EQ(f->tell64(f, &tell), 0);
    EXPECT_EQ(tell, pos);
  }
  refhost::CloseStream(f);
}

HostFile* ByteRange(HostFile* source, uint64_t first, uint64_t last, int32_t* status = nullptr) {
  ByteRangeParams p{source, first, last};
  HostFile* result = reinterpret_cast<HostFile*>(1);
  const int32_t rc = source->create(&result, kStreamTypeByteRange, &p, 1);
  if (status != nullptr) *status = rc;
  if (rc != 0) {
    EXPECT_EQ(result, nullptr) << "a failed create leaves no object";
  }
  return rc == 0 ? result : nullptr;
}

TEST_F(StreamsTest, ByteRangeLastByteIsInclusive) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  const struct {
    uint64_t first, last;
    const char* expected;
  } cases[] = {
      {2, 5, "2345"},
      {0, 0, "0"},
      {0, 9, "0123456789"},
      {7, 20, "789"},  // runs past the end of the source: short
      {4, 3, ""},      // first + count - 1 with a count of 0
      {12, 15, ""},    // wholly past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    HostFile* r = ByteRange(f, c.first, c.last);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadAll(r), c.expected);
    r->close(r);
  }
  int32_t status = 0;
  EXPECT_EQ(ByteRange(f, 5, 2, &status), nullptr);
  EXPECT_NE(status, 0);
  refhost::CloseStream(f);
}

TEST_F(StreamsTest, ByteRangePositionsAreRelativeToTheRange) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  HostFile* r = ByteRange(f, 3, 8);  // "345678"
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->seek(r, kSeekFromStart, 2), 0);
  EXPECT_EQ(ReadAll(r), "5678");
  EXPECT_EQ(r->seek(r, kSeekFromEnd, static_cast<uint32_t>(-1)), 0);
  EXPECT_EQ(ReadAll(r), "8");
  uint32_t pos = 0;
  EXPECT_EQ(r->tell(r, &pos), 0);
  EXPECT_EQ(pos, 6u);
  // Moving the source does not move the range, and vice versa.
  EXPECT_EQ(f->seek(f, kSeekFromStart, 0), 0);
  EXPECT_EQ(r->seek(r, kSeekFromStart, 1), 0);
  char c = 0;
  uint32_t count = 0;
  EXPECT_EQ(r->read(r, &c, 1, &count), 0);
  EXPECT_EQ(c, '4');
  // A range of a range, created through the inner range's table.
  HostFile* inner = ByteRange(r, 1, 2);  // "45"
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ReadAll(inner), "45");
  inner->close(inner);
  r->close(r);
  refhost::CloseStream(f);
}

TEST_F(StreamsTest, CreateRefusesBadRequests) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  ByteRangeParams p{f, 0, 3};
  EXPECT_NE(f->create(nullptr, kStreamTypeByteRange, &p, 1), 0);
  HostFile* out = nullptr;
  EXPECT_NE(f->create(&out, kStreamTypeByteRange, nullptr, 1), 0);
  EXPECT_NE(f->create(&out, 5, &p, 1), 0);
  DecoderParams d{};
  d.source = f;
  d.method = 99;
  EXPECT_NE(f->create(&out, kStreamTypeDecoder, &d, 1), 0);
  EXPECT_EQ(out, nullptr);
  refhost::CloseStream(f);
}

TEST_F(StreamsTest, InjectedFaults) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  refhost::SetStreamFaults(f, true, false);
  EXPECT_NE(f->seek(f, kSeekFromEnd, 0), 0);
  EXPECT_NE(f->seek64(f, kSeekFromEnd, 0), 0);
  EXPECT_EQ(f->seek(f, kSeekFromStart, 3), 0);
  refhost::SetStreamFaults(f, false, true);
  uint32_t pos = 0;
  int64_t pos64 = 0;
  EXPECT_NE(f->tell(f, &pos), 0);
  EXPECT_NE(f->tell64(f, &pos64), 0);
  refhost::SetStreamFaults(f, false, false);
  EXPECT_EQ(f->tell(f, &pos), 0);
  EXPECT_EQ(pos, 3u);

  refhost::FailStreamCreation(kStreamTypeByteRange, 2);
  HostFile* first = ByteRange(f, 0, 1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ByteRange(f, 0, 1), nullptr);
  HostFile* third = ByteRange(f, 0, 1);
  EXPECT_NE(third, nullptr);
  first->close(first);
  third->close(third);
  refhost::CloseStream(f);
}

TEST_F(StreamsTest, ClosingASourceEarlyIsReportedNotFollowed) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  const int64_t open = refhost::OpenStreamCount();
  HostFile* r = ByteRange(f, 0, 4);
  EXPECT_EQ(refhost::OpenStreamCount(), open + 1);
  // A read first, so both streams are ones this thread has found live.
  char buffer[4];
  uint32_t count = 7;
  EXPECT_EQ(r->read(r, buffer, 4, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(r->seek(r, kSeekFromStart, 0), 0);
  refhost::CloseStream(f);  // while r is open
  count = 7;
  EXPECT_NE(r->read(r, buffer, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  r->close(r);
  const std::vector<std::string> problems = refhost::StreamProblems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("created from it are open"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("closed"), std::string::npos) << problems[1];
  refhost::ResetStreamProblems();
}

TEST_F(StreamsTest, FileHandleStartsEmptyWithItsOwnBuffer) {
  HostFile* f = refhost::OpenMemoryStream(Digits());
  HostFileHandle* h = refhost::CreateFileHandle(f, 512);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->file, f);
  EXPECT_EQ(h->bufferSize, 512u);
  ASSERT_NE(h->buffer, nullptr);
  EXPECT_EQ(h->next, h->buffer);
  EXPECT_EQ(h->remaining, 0u);  // the first byte taken refills
  EXPECT_EQ(h->filled, 0u);
  EXPECT_EQ(h->bufferStart, 0);
  h->buffer[511] = 1;  // the whole buffer is usable
  refhost::DestroyFileHandle(h);
  refhost::CloseStream(f);
}

}  // namespace
