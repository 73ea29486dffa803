// Decode buffer set-up on descriptions built slot by slot: which buffers an
// image gets (locked while they exist where row fetch uses them), and the refusals
// (sizes past 32 bits, strips larger than the file, layouts the rows cannot
// be delivered in). On every refusal nothing may stay allocated.
#include "raster/decode_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "host/host_memory.h"
#include "refhost/memory_service.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

struct BufferCase {
  const char* name;
  uint16_t compression, bits, samples, photometric;
  uint32_t width, length, rowsPerStrip;
  std::vector<uint32_t> byteCounts;
  FieldType byteCountType;
  uint32_t fileSize;
  RasterStatus status;
  // On success: the buffers made.
  bool expand, strip, input, streams, lzw;
  uint32_t inputCapacity;
  // Subsampled YCbCr data units as directory decoding records them (0:
  // none), and the Predictor value (0: 1).
  uint16_t subH, subV, predictor;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

constexpr FieldType kLong = kTypeLong, kShort = kTypeShort;

const BufferCase kBufferCases[] = {
    // name  compr bits spp photo  width length rps  counts type fileSize  status
    //       expand strip input chunk streams lzw inputCapacity
    {"uncompressed_bilevel_rgb", 1, 1, 3, 2, 100, 10, 0, {375}, kLong, 0, RasterStatus::Ok,
     true, false, false, false, false, 0},
    {"lzw_strips", 5, 8, 1, 1, 1000, 100, 10, {100, 65520}, kLong, 0, RasterStatus::Ok,
     false, true, true, false, true, 65536},
    // Strips of one row are decoded straight into the row.
    {"lzw_one_row_strips", 5, 8, 3, 2, 1000, 3, 1, {100, 90, 80}, kLong, 0, RasterStatus::Ok,
     false, false, true, false, true, 116},
    {"packbits_no_lzw_state", 32773, 8, 3, 2, 50, 20, 5, {10, 10, 10, 10}, kLong, 100000, RasterStatus::Ok,
     false, true, true, false, false, 26},
    // Decoder streams read their strips themselves: no input buffer.
    {"ccitt_twelve_strips", 4, 1, 1, 0, 1728, 120, 10, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, kLong, 0,
     RasterStatus::Ok, false, false, false, true, false, 0},
    {"deflate_strip_larger_than_file", 8, 8, 1, 1, 100, 100, 100, {20000}, kLong, 10000,
     RasterStatus::StripLargerThanFile, false, false, false, false, false, 0},
    {"strip_larger_than_file", 5, 8, 1, 1, 100, 100, 100, {20000}, kLong, 10000, RasterStatus::StripLargerThanFile,
     false, false, false, false, false, 0},
    {"strip_buffer_past_4GiB", 5, 8, 1, 1, 10000, 500000, 500000, {1000}, kLong, 0, RasterStatus::SizeTooLarge,
     false, false, false, false, false, 0},
    // 0xFFFFFFF0 + 16 passes 32 bits: refused, not wrapped to a 0-byte buffer.
    {"byte_count_near_4GiB_size_unknown", 5, 8, 1, 1, 4, 4, 2, {0xFFFFFFF0u, 4}, kLong, 0, RasterStatus::SizeTooLarge,
     false, false, false, false, false, 0},
    {"byte_counts_not_long", 5, 8, 1, 1, 4, 4, 4, {16}, kShort, 0, RasterStatus::Unsupported,
     false, false, false, false, false, 0},
    {"ccitt_wider_than_16_bits", 3, 1, 1, 0, 65536, 10, 10, {100}, kLong, 0, RasterStatus::Refused,
     false, false, false, false, false, 0},
    {"ccitt_not_bilevel", 4, 8, 1, 1, 100, 10, 10, {100}, kLong, 0, RasterStatus::Refused,
     false, false, false, false, false, 0},
    {"ycbcr_subsampled_default", 1, 8, 3, 6, 16, 16, 16, {768}, kLong, 0, RasterStatus::Refused,
     false, false, false, false, false, 0},
    {"compression_no_road_decodes", 32809, 4, 1, 1, 16, 16, 16, {128}, kLong, 0, RasterStatus::Unsupported,
     false, false, false, false, false, 0},
    // Data units: 4 x 2 units 37 pixels across are 100 bytes a unit row, 50
    // a predictor row, which is no whole number of 3-sample pixels.
    {"ycbcr_units_predictor_rows_not_whole_pixels", 5, 8, 3, 6, 37, 20, 6, {100, 100, 100, 100}, kLong, 0,
     RasterStatus::Refused, false, false, false, false, false, 0, 4, 2, 2},
    // 125000 units of 6 bytes, 500000 unit rows in one strip.
    {"ycbcr_units_chunk_past_4GiB", 5, 8, 3, 6, 500000, 500000, 500000, {1000}, kLong, 0, RasterStatus::SizeTooLarge,
     false, false, false, false, false, 0, 4, 1, 1},
};

class DecodeBuffers : public ::testing::TestWithParam<BufferCase> {
 protected:
  void SetUp() override {
    refhost::MemoryReset();
    std::memset(&inst_, 0, sizeof inst_);
  }
  void TearDown() override {
    ReleaseTagValue(&desc().slots[kSlotStripByteCounts]);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }
  TiffImageDesc& desc() { return inst_.state.image; }
  static void SetSlot(TiffImageDesc& d, TagSlot slot, FieldType type, uint32_t value) {
    d.slots[slot] = TagValue{.present = 1, .type = type, .count = 1, .value = value};
  }
  void Describe(const BufferCase& c) {
    TiffImageDesc& d = desc();
    d.byteOrder = kByteOrderLittle;
    d.alphaSample = -1;
    SetSlot(d, kSlotCompression, kShort, c.compression);
    SetSlot(d, kSlotBitsPerSample, kShort, c.bits);
    SetSlot(d, kSlotSamplesPerPixel, kShort, c.samples);
    SetSlot(d, kSlotPhotometric, kShort, c.photometric);
    SetSlot(d, kSlotImageWidth, kLong, c.width);
    SetSlot(d, kSlotImageLength, kLong, c.length);
    SetSlot(d, kSlotPredictor, kShort, c.predictor != 0 ? c.predictor : 1);
    d.ycbcrSubH = c.subH;
    d.ycbcrSubV = c.subV;
    if (c.rowsPerStrip != 0) SetSlot(d, kSlotRowsPerStrip, kLong, c.rowsPerStrip);
    d.stripCount = static_cast<uint32_t>(c.byteCounts.size());
    d.bytesPerRow = static_cast<uint32_t>((uint64_t{c.width} * c.samples * c.bits + 7) / 8);
    TagValue& counts = d.slots[kSlotStripByteCounts];
    counts = TagValue{.present = 1, .type = c.byteCountType, .count = d.stripCount, .value = c.byteCounts[0]};
    if (c.byteCounts.size() > 1) {
      auto* v = static_cast<uint32_t*>(MemAllocLockedZero(4 * c.byteCounts.size(), &counts.block));
      ASSERT_NE(v, nullptr);
      std::memcpy(v, c.byteCounts.data(), 4 * c.byteCounts.size());
      counts.data = reinterpret_cast<uint8_t*>(v);  // held locked, as a loaded record holds its block
      counts.allocated = 1;
      counts.blockCount = d.stripCount;
    }
  }
  FilterInstance inst_;
};

TEST_P(DecodeBuffers, MakesWhatTheRoadNeedsOrNothing) {
  const BufferCase& c = GetParam();
  Describe(c);
  const uint64_t before = refhost::MemoryCheck().liveBytes;
  TiffImageDesc& d = desc();
  ASSERT_EQ(PrepareDecodeBuffers(&inst_, c.fileSize, &d), c.status);
  if (c.status != RasterStatus::Ok) {
    EXPECT_EQ(refhost::MemoryCheck().liveBytes, before) << "a refusal left blocks behind";
    EXPECT_LT(refhost::MemoryCheck().peakBytes, 1u << 24);
    return;
  }
  EXPECT_NE(d.rowBuffer, 0u);
  EXPECT_EQ(d.expandBuffer != 0, c.expand);
  EXPECT_EQ(d.stripBuffer != 0, c.strip);
  EXPECT_EQ(d.inputBuffer != 0, c.input);
  EXPECT_EQ(d.stripStreams != 0, c.streams);
  EXPECT_EQ(d.lzwState != 0, c.lzw);
  // Row fetch reaches these through their addresses, never locking them.
  EXPECT_EQ(d.stripData != nullptr, c.strip);
  EXPECT_EQ(d.inputData != nullptr, c.input);
  EXPECT_EQ(d.stripStreamEntries != nullptr, c.streams);
  EXPECT_EQ(d.lzwTable != nullptr, c.lzw);
  // Plus the byte-count block the description itself holds locked.
  EXPECT_EQ(refhost::MemoryCheck().lockedBlocks,
            uint64_t{c.strip} + c.input + c.streams + c.lzw + (c.byteCounts.size() > 1 ? 1 : 0));
  if (c.input) {
    EXPECT_EQ(d.inputCapacity, c.inputCapacity);
  }
  EXPECT_EQ(d.cachedStrip, kNoCachedStrip);
  if (c.strip) {
    // R rows of bytesPerRow plus the spare the decoders may write into.
    const uint32_t r = c.rowsPerStrip != 0 && c.rowsPerStrip < c.length ? c.rowsPerStrip : c.length;
    EXPECT_EQ(d.stripBufferBytes, r * d.bytesPerRow + 128);
  }
  ReleaseDecodeState(&d);
  EXPECT_EQ(refhost::MemoryCheck().liveBytes, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeBuffers, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rasterin
