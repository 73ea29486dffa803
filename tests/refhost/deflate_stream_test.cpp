// Deflate decoding streams over byte ranges: rows come out as zlib put them
// in, at any row start, forward or back; damaged data fails the read.
#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <cstring>
#include <random>

#include "refhost/streams.h"

namespace {

constexpr uint32_t kRowBytes = 300;
constexpr uint32_t kRows = 400;  // 120 000 bytes: several input pieces

std::vector<uint8_t> Rows() {
  std::vector<uint8_t> rows(kRowBytes * kRows);
  std::mt19937 rng(7);
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i] = (i / kRowBytes) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i * 7 / kRowBytes);
  return rows;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& raw) {
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// A file with the compressed strip at `kAt` between unrelated bytes, as a
// TIFF strip would sit in its file.
constexpr uint64_t kAt = 37;

class DeflateStreamTest : public ::testing::Test {
 protected:
  void Open(const std::vector<uint8_t>& strip) {
    // Sized once and filled in place (growing inserts trip a false
    // -Warray-bounds in GCC 12).
    std::vector<uint8_t> file(kAt + strip.size() + 50, 0xDD);
    std::fill(file.begin(), file.begin() + kAt, 0xEE);
    std::copy(strip.begin(), strip.end(), file.begin() + kAt);
    file_ = refhost::OpenMemoryStream(file);
    ASSERT_NE(file_, nullptr);
    ByteRangeParams range{file_, kAt, kAt + strip.size() - 1};
    ASSERT_EQ(file_->create(&sub_, kStreamTypeByteRange, &range, 1), 0);
    DecoderParams params{};
    params.source = sub_;
    params.method = kDecoderMethodDeflate;
    ASSERT_EQ(sub_->create(&decoder_, kStreamTypeDecoder, &params, 1), 0);
    ASSERT_NE(decoder_, nullptr);
  }
  void TearDown() override {
    if (decoder_ != nullptr) decoder_->close(decoder_);
    if (sub_ != nullptr) sub_->close(sub_);
    if (file_ != nullptr) refhost::CloseStream(file_);
    EXPECT_TRUE(refhost::StreamProblems().empty());
  }
  // Reads row `row` after seeking to its start; returns the read status.
  int32_t ReadRow(uint32_t row, std::vector<uint8_t>* out, uint32_t* count) {
    out->assign(kRowBytes, 0);
    EXPECT_EQ(decoder_->seek(decoder_, kSeekFromStart, row * kRowBytes), 0);
    return decoder_->read(decoder_, out->data(), kRowBytes, count);
  }
  HostFile* file_ = nullptr;
  HostFile* sub_ = nullptr;
  HostFile* decoder_ = nullptr;
};

TEST_F(DeflateStreamTest, RowsInAnyOrder) {
  const std::vector<uint8_t> raw = Rows();
  Open(Compress(raw));
  // In order, then backwards (each a restart), then skipping forward.
  std::vector<uint32_t> order;
  for (uint32_t r = 0; r < kRows; ++r) order.push_back(r);
  for (uint32_t r : {399u, 200u, 0u, 1u, 3u, 398u, 150u, 151u}) order.push_back(r);
  for (uint32_t row : order) {
    SCOPED_TRACE(row);
    std::vector<uint8_t> got;
    uint32_t count = 0;
    ASSERT_EQ(ReadRow(row, &got, &count), 0);
    ASSERT_EQ(count, kRowBytes);
    ASSERT_EQ(std::memcmp(got.data(), raw.data() + row * kRowBytes, kRowBytes), 0);
  }
  int64_t pos = 0;
  EXPECT_EQ(decoder_->tell64(decoder_, &pos), 0);
  EXPECT_EQ(pos, 151 * kRowBytes + kRowBytes);
  // Past the end of the data: nothing, and no failure.
  std::vector<uint8_t> got;
  uint32_t count = 5;
  EXPECT_EQ(ReadRow(kRows, &got, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(decoder_->seek(decoder_, kSeekFromEnd, 0), 0) << "the decoded size is not known";
}

TEST_F(DeflateStreamTest, DamagedDataFailsTheRead) {
  const std::vector<uint8_t> raw = Rows();
  std::vector<uint8_t> strip = Compress(raw);
  std::vector<uint8_t> corrupt = strip;
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  Open(corrupt);
  bool failed = false;
  for (uint32_t row = 0; row < kRows && !failed; ++row) {
    std::vector<uint8_t> got;
    uint32_t count = 0;
    failed = ReadRow(row, &got, &count) != 0;
  }
  EXPECT_TRUE(failed);
  // The rows before the damage still decode after a restart.
  std::vector<uint8_t> got;
  uint32_t count = 0;
  EXPECT_EQ(ReadRow(0, &got, &count), 0);
  EXPECT_EQ(std::memcmp(got.data(), raw.data(), kRowBytes), 0);
}

TEST_F(DeflateStreamTest, TruncatedDataDeliversWhatItHoldsThenFails) {
  const std::vector<uint8_t> raw = Rows();
  std::vector<uint8_t> strip = Compress(raw);
  strip.resize(strip.size() / 2);
  Open(strip);
  uint32_t row = 0;
  int32_t status = 0;
  uint32_t count = 0;
  std::vector<uint8_t> got;
  for (; row < kRows; ++row) {
    status = ReadRow(row, &got, &count);
    if (status != 0 || count != kRowBytes) break;
    ASSERT_EQ(std::memcmp(got.data(), raw.data() + row * kRowBytes, kRowBytes), 0) << row;
  }
  EXPECT_LT(row, kRows);
  EXPECT_NE(status, 0);
}

TEST_F(DeflateStreamTest, NotZlibDataFailsAtOnce) {
  Open(std::vector<uint8_t>(100, 0x41));
  std::vector<uint8_t> got;
  uint32_t count = 9;
  EXPECT_NE(ReadRow(0, &got, &count), 0);
  EXPECT_EQ(count, 0u);
}

}  // namespace
