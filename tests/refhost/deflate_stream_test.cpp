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

// zlib's own inflate of `strip`, piece by piece as the stream's rows need
// it: the bytes before the first failure, and whether one came.
std::vector<uint8_t> ZlibRows(const std::vector<uint8_t>& strip, bool* failed) {
  std::vector<uint8_t> out(kRowBytes * kRows * 4 + 4096);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(strip.data());
  z.avail_in = static_cast<uInt>(strip.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  *failed = rc != Z_STREAM_END;
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

std::vector<uint8_t> CompressWith(const std::vector<uint8_t>& raw, int level, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Whether the strip is inflated in one go or piece by piece, every row the
// stream delivers is the one zlib gives, up to the first damage, and the
// read that reaches damage fails: small windows, bytes after the end, a
// cut or flipped end check, damage near the start, a strip whose rows
// repeat so much that it inflates past a thousand times its size.
TEST_F(DeflateStreamTest, RowsAreZlibsWhicheverWayTheStripIsInflated) {
  const std::vector<uint8_t> raw = Rows();
  struct Variant {
    const char* name;
    std::vector<uint8_t> strip;
  };
  std::vector<Variant> variants;
  variants.push_back({"window_512", CompressWith(raw, 6, 9)});
  variants.push_back({"window_4k_level_9", CompressWith(raw, 9, 12)});
  // A header claiming a 512-byte window over data that reaches further
  // back (zlib keeps its 32 KiB window for it: both roads must agree).
  std::vector<uint8_t> claimed = Compress(raw);
  claimed[0] = 0x18;
  claimed[1] = static_cast<uint8_t>(claimed[1] & 0xE0);
  claimed[1] = static_cast<uint8_t>(claimed[1] + (31 - (claimed[0] * 256 + claimed[1]) % 31) % 31);
  variants.push_back({"window_claimed_smaller_than_used", claimed});
  std::vector<uint8_t> trailing = Compress(raw);
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  variants.push_back({"bytes_after_the_end", trailing});
  std::vector<uint8_t> noCheck = Compress(raw);
  noCheck.resize(noCheck.size() - 4);
  variants.push_back({"end_check_missing", noCheck});
  std::vector<uint8_t> badCheck = Compress(raw);
  badCheck.back() ^= 1;
  variants.push_back({"end_check_wrong", badCheck});
  std::vector<uint8_t> early = Compress(raw);
  for (size_t i = 10; i < 20; ++i) early[i] ^= 0xA5;
  variants.push_back({"damage_near_the_start", early});
  const std::vector<uint8_t> flat(kRowBytes * kRows * 3, 7);
  variants.push_back({"ratio_past_a_thousand", Compress(flat)});
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    bool zlibFailed = false;
    const std::vector<uint8_t> reference = ZlibRows(v.strip, &zlibFailed);
    TearDown();
    decoder_ = sub_ = file_ = nullptr;
    Open(v.strip);
    const uint32_t rows = static_cast<uint32_t>(reference.size() / kRowBytes) + 2;
    for (uint32_t row = 0; row < rows; ++row) {
      std::vector<uint8_t> got;
      uint32_t count = 0;
      const int32_t status = ReadRow(row, &got, &count);
      const size_t start = size_t{row} * kRowBytes;
      const size_t have = start < reference.size() ? std::min<size_t>(kRowBytes, reference.size() - start) : 0;
      if (status != 0) {
        // Only damage fails a read, and only past the bytes zlib gave.
        EXPECT_TRUE(zlibFailed) << "row " << row;
        EXPECT_LT(have, kRowBytes) << "row " << row;
        break;
      }
      ASSERT_EQ(count, have) << "row " << row;
      ASSERT_EQ(std::memcmp(got.data(), reference.data() + start, have), 0) << "row " << row;
    }
  }
}

TEST_F(DeflateStreamTest, NotZlibDataFailsAtOnce) {
  Open(std::vector<uint8_t>(100, 0x41));
  std::vector<uint8_t> got;
  uint32_t count = 9;
  EXPECT_NE(ReadRow(0, &got, &count), 0);
  EXPECT_EQ(count, 0u);
}

}  // namespace
