// Row fetch through the whole filter on byte-built files: strips that hold
// more rows than RowsPerStrip allows, fewer strips than the image needs,
// data that ends early, short strip reads, old-style LZW, damaged codes and
// refused layouts. Every delivered byte the file does not supply must be 0,
// nothing may be written past a buffer, and every block must come back.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <ostream>
#include <string>
#include <vector>

#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
#include "support/bit_writer.h"
#include "support/filter_harness.h"
#include "support/tiff_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;
using testsupport::TiffBuilder;

// Clear, one 9-bit literal per byte, end of information (fewer than 254
// bytes, so the code width stays 9).
Bytes LzwLiterals(const Bytes& data, BitWriter::Order order = BitWriter::Order::kMsbFirst) {
  BitWriter w(order);
  w.Put(256, 9);
  for (uint8_t b : data) w.Put(b, 9);
  w.Put(257, 9);
  return w.Finish();
}

Bytes Ramp(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

struct FetchCase {
  const char* name;
  Bytes (*build)();  // the whole file
  uint32_t width, height;
  Bytes expected;     // 8-bit grey samples, rows top to bottom (empty when refused)
  uint32_t bailCode;  // 0: decodes
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// 8-bit grey (BlackIsZero) image of `width` x `height` with `compression`.
testsupport::TiffIfd& GreyImage(TiffBuilder& b, uint32_t width, uint32_t height, uint16_t compression) {
  return b.AddIfd().BasicImage(width, height, 8, 1, 1).Short(testsupport::kTagCompression, {compression});
}

const FetchCase kFetchCases[] = {
    {"uncompressed_single_offset_many_rows",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 6, 1).Strips({Ramp(24, 1)}).Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 6, Ramp(24, 1), 0},
    // The strip is the end of the file and holds 6 of 16 bytes: the rest of
    // row 1 and rows 2, 3 are zeros, not bytes of an earlier row.
    {"uncompressed_data_ends_early",
     [] {
       TiffBuilder b;
       b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
       GreyImage(b, 4, 4, 1).Strips({Ramp(6, 10)});
       Bytes file = b.Build();
       // Entries by tag: 256 257 258 259 262 273 277 279; StripByteCounts
       // (entry 7) claims the whole image.
       b.PutU32(file, b.Ifd(0).EntryOffset(7) + 8, 16);
       return file;
     },
     4, 4, Concat({Ramp(6, 10), Bytes(10, 0)}), 0},
    {"uncompressed_strip_past_the_end",
     [] {
       TiffBuilder b;
       const auto strip = b.AddBlob(Ramp(8, 0xA0));
       GreyImage(b, 4, 4, 1)
           .Long(testsupport::kTagStripOffsets, {testsupport::V::OffsetOf(strip), 0x7FFF0000})
           .Long(testsupport::kTagStripByteCounts, {8, 8})
           .Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 4, Concat({Ramp(8, 0xA0), Bytes(8, 0)}), 0},
    // Strips past the StripOffsets values have no data: zeros, not bytes
    // read from the start of the file.
    {"uncompressed_fewer_strips_than_rows",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 6, 1).Strips({Ramp(8, 1), Ramp(8, 9)}).Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 6, Concat({Ramp(16, 1), Bytes(8, 0)}), 0},
    {"deflate_fewer_strips_than_rows",
     [] {
       // zlib stream of 8 bytes 1..8 (stored block).
       const Bytes stored = {0x78, 0x01, 0x01, 0x08, 0x00, 0xF7, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x80, 0x00, 0x25};
       TiffBuilder b;
       GreyImage(b, 4, 6, 8).Strips({stored, stored}).Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 6, Concat({Ramp(8, 1), Ramp(8, 1), Bytes(8, 0)}), 0},
    // Two strips for four strips' worth of rows: strip 1 codes 6 rows but
    // holds 2; rows 4..7 have no strip and are zeros.
    {"lzw_fewer_strips_than_rows",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 8, 5)
           .Strips({LzwLiterals(Ramp(8, 1)), LzwLiterals(Ramp(24, 50))})
           .Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 8, Concat({Ramp(8, 1), Ramp(8, 50), Bytes(16, 0)}), 0},
    // Strip 1 codes four rows; the strip buffer holds two.
    {"packbits_strip_coding_too_many_rows",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 4, 32773)
           .Strips({{0xFD, 0x11, 0xFD, 0x11},
                    {0x03, 1, 2, 3, 4, 0x03, 5, 6, 7, 8, 0xFD, 0x99, 0x03, 9, 9, 9, 9}})
           .Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 4, Concat({Bytes(8, 0x11), Ramp(8, 1)}), 0},
    // RowsPerStrip with one value per strip: the first is R.
    {"rows_per_strip_two_values",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 4, 5)
           .Strips({LzwLiterals(Ramp(8, 1)), LzwLiterals(Ramp(8, 101))})
           .Long(testsupport::kTagRowsPerStrip, {2, 99});
       return b.Build();
     },
     4, 4, Concat({Ramp(8, 1), Ramp(8, 101)}), 0},
    // Strip 1 is cut by the end of the file after 5 of its 12 bytes (the
    // Clear, three literals and 4 bits of the next): what was not read is
    // zeros, never bytes of strip 0 left in the input buffer, and the cut
    // code is not completed with zero bits.
    {"lzw_short_strip_read",
     [] {
       TiffBuilder b;
       b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
       GreyImage(b, 4, 4, 5)
           .Strips({LzwLiterals(Ramp(8, 1)), LzwLiterals(Ramp(8, 101))})
           .Long(testsupport::kTagRowsPerStrip, {2});
       Bytes file = b.Build();
       file.resize(file.size() - 7);
       return file;
     },
     4, 4, Concat({Ramp(8, 1), Ramp(3, 101), Bytes(5, 0)}), 0},
    {"lzw_old_style_lsb_first",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 2, 5).Strips({LzwLiterals(Ramp(8, 200), BitWriter::Order::kLsbFirst)});
       return b.Build();
     },
     4, 2, Ramp(8, 200), 0},
    {"lzw_fill_order_reversed",
     [] {
       Bytes strip = LzwLiterals(Ramp(8, 30));
       for (uint8_t& byte : strip) byte = Reverse(byte);
       TiffBuilder b;
       GreyImage(b, 4, 2, 5).Strips({strip}).Short(testsupport::kTagFillOrder, {2});
       return b.Build();
     },
     4, 2, Ramp(8, 30), 0},
    // FillOrder 2 on every strip road the filter decodes itself: the bits of
    // each stored byte are reversed before decoding.
    {"uncompressed_fill_order_reversed",
     [] {
       Bytes strip = Ramp(8, 30);
       for (uint8_t& byte : strip) byte = Reverse(byte);
       TiffBuilder b;
       GreyImage(b, 4, 2, 1).Strips({strip}).Short(testsupport::kTagFillOrder, {2});
       return b.Build();
     },
     4, 2, Ramp(8, 30), 0},
    {"packbits_fill_order_reversed",
     [] {
       Bytes strip = {3, 1, 2, 3, 4, 3, 5, 6, 7, 8};  // a literal run of four bytes per row
       for (uint8_t& byte : strip) byte = Reverse(byte);
       TiffBuilder b;
       GreyImage(b, 4, 2, 32773).Strips({strip}).Short(testsupport::kTagFillOrder, {2});
       return b.Build();
     },
     4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
    // After the second Clear, 258 names a string from before it: decoding
    // stops there and the rest of the strip is zeros.
    {"lzw_table_code_after_clear",
     [] {
       BitWriter w;
       w.PutCodes({256, 65, 66, 258, 256, 258, 258, 258, 257}, 9);
       TiffBuilder b;
       GreyImage(b, 4, 2, 5).Strips({w.Finish()});
       return b.Build();
     },
     4, 2, Concat({{65, 66, 65, 66}, Bytes(4, 0)}), 0},
    {"lzw_predictor",
     [] {
       TiffBuilder b;
       GreyImage(b, 4, 2, 5).Strips({LzwLiterals({10, 1, 1, 1, 200, 0xFF, 0xFF, 0xFF})}).Short(
           testsupport::kTagPredictor, {2});
       return b.Build();
     },
     4, 2, {10, 11, 12, 13, 200, 199, 198, 197}, 0},
    // A byte count near 4 GiB must not wrap the input buffer's size.
    {"strip_byte_count_near_4GiB",
     [] {
       TiffBuilder b;
       const auto strip = b.AddBlob(LzwLiterals(Ramp(8, 1)));
       GreyImage(b, 4, 4, 5)
           .Long(testsupport::kTagStripOffsets, {testsupport::V::OffsetOf(strip), testsupport::V::OffsetOf(strip)})
           .Long(testsupport::kTagStripByteCounts, {0xFFFFFFF0u, 4})
           .Long(testsupport::kTagRowsPerStrip, {2});
       return b.Build();
     },
     4, 4, {}, 9},
    // 500000 rows of 10000 bytes in one LZW strip: the strip buffer would
    // pass 4 GiB; refused at set-up, nothing that large is requested.
    {"lzw_strip_buffer_past_4GiB",
     [] {
       TiffBuilder b;
       GreyImage(b, 10000, 500000, 5).Strips({LzwLiterals(Ramp(8, 1))}).Long(testsupport::kTagRowsPerStrip, {500000});
       return b.Build();
     },
     0, 0, {}, 9},
    // The decoder stream takes the width as 16 bits: wider CCITT images are
    // refused rather than decoded as width 4464.
    {"ccitt_wider_than_16_bits",
     [] {
       TiffBuilder b;
       b.AddIfd()
           .BasicImage(70000, 2, 1, 1, 0)
           .Short(testsupport::kTagCompression, {4})
           .Strips({Bytes(16, 0)});
       return b.Build();
     },
     0, 0, {}, 14},
};

class FetchRows : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchRows, DeliversOnlyWhatTheFileHolds) {
  const FetchCase& c = GetParam();
  const Bytes file = c.build();
  for (uint32_t stopEvery : {0u, 1u}) {
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), file, 1501, stopEvery);
    EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
    EXPECT_EQ(d.streamsLeft, 0);
    if (c.bailCode != 0) {
      EXPECT_FALSE(d.result.ok);
      EXPECT_EQ(d.bailCode, c.bailCode) << d.result.error;
      continue;
    }
    ASSERT_TRUE(d.result.ok) << d.result.error;
    ASSERT_EQ(d.pages.size(), 1u);
    EXPECT_EQ(d.pages[0].width(), c.width);
    EXPECT_EQ(d.pages[0].height(), c.height);
    EXPECT_EQ(d.pages[0].samples, c.expected) << (stopEvery ? "stopping after every row" : "straight read");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchRows, ::testing::ValuesIn(kFetchCases),
                         [](const ::testing::TestParamInfo<FetchCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A byte count near 4 GiB with the file size unknown (the host cannot seek
// to the end): the input buffer size is computed in 64 bits and refused,
// not wrapped to a few bytes that then receive the strip.
TEST(FetchRowsUnknownSize, HugeByteCountIsRefusedWithoutWrapping) {
  TiffBuilder b;
  const auto strip = b.AddBlob(LzwLiterals(Ramp(8, 1)));
  GreyImage(b, 4, 4, 5)
      .Long(testsupport::kTagStripOffsets, {testsupport::V::OffsetOf(strip), testsupport::V::OffsetOf(strip)})
      .Long(testsupport::kTagStripByteCounts, {0xFFFFFFF0u, 4})
      .Long(testsupport::kTagRowsPerStrip, {2});
  const Bytes bytes = b.Build();
  refhost::MemoryReset();
  refhost::Renderer host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  refhost::SetStreamFaults(file, /*failSeekEnd=*/true, /*failTell=*/false);
  refhost::DocumentResult r;
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    r = refhost::RunDocument(session, file, options);
    session.Close();
  }
  refhost::CloseStream(file);
  EXPECT_FALSE(r.ok);
  for (const refhost::RenderedPage& page : host.pages()) EXPECT_EQ(page.rowsReceived, 0u);
  const refhost::MemoryReport report = refhost::MemoryCheck();
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_LT(report.peakBytes, 1u << 20);
}

}  // namespace

namespace {

// A renderer that notes the most host streams open while rows arrive.
class StreamCountingHost : public refhost::Renderer {
 public:
  explicit StreamCountingHost(int64_t base) : base_(base) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbScanline || event.id == kCbScanlineWithMask)
      mostOpen = std::max(mostOpen, refhost::OpenStreamCount() - base_);
    return Renderer::OnEvent(event);
  }
  int64_t mostOpen = 0;

 private:
  int64_t base_;
};

// Decoder-stream strips are read in order: once a strip is done its byte
// range and decoder are closed, so a file of many strips holds one strip's
// streams in the host at a time.
TEST(FetchRowsDecoderStreams, OneStripsStreamsOpenAtATime) {
  for (const uint16_t compression : {uint16_t{COMPRESSION_CCITTFAX4}, uint16_t{COMPRESSION_ADOBE_DEFLATE}}) {
    std::string path = ::testing::TempDir() + "strips_XXXXXX";
    close(mkstemp(path.data()));
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t width = 64, height = 40;
    const uint16_t bits = compression == COMPRESSION_CCITTFAX4 ? 1 : 8;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    Bytes row(static_cast<size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < height; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 37 + y * 11) & 0xF0);
      TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    const Bytes bytes = testsupport::ReadFileBytes(path);
    std::remove(path.c_str());

    refhost::MemoryReset();
    const int64_t before = refhost::OpenStreamCount();
    StreamCountingHost host(before);
    HostFile* file = refhost::OpenMemoryStream(bytes);
    refhost::DocumentResult r;
    {
      refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
      r = refhost::RunDocument(session, file, refhost::OpenOptions{});
      session.Close();
    }
    refhost::CloseStream(file);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows, height);
    // The file's own stream, one byte range and one decoder.
    EXPECT_LE(host.mostOpen, 3) << "compression " << compression;
    EXPECT_EQ(refhost::OpenStreamCount(), before);
    EXPECT_TRUE(refhost::MemoryCheck().Clean());
  }
}

}  // namespace
