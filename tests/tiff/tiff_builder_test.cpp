// The fixture builder checked against libtiff: files it writes in both byte
// orders must read back with the tags, strips and chain it was given.
#include "support/tiff_builder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace testsupport {
namespace {

// Checks TiffBuilder from two sides: libtiff opens files built in both byte orders and reads back
// tags, pixels and the page chain, while two further tests compare the raw bytes. WriteTemp
// bridges the first kind, because TIFFOpen takes a path and not a buffer. The byte tests never
// call libtiff, so they can cover a file with a looping chain and a huge count. Expected offsets
// there are worked out by hand from the 8-byte header, the 2-byte entry count and 12 bytes per
// entry.
std::string WriteTemp(const std::vector<uint8_t>& bytes) {
  std::string name = ::testing::TempDir() + "tiff_builder_XXXXXX";
  const int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

class TiffBuilderOrder : public ::testing::TestWithParam<TiffByteOrder> {};

TEST_P(TiffBuilderOrder, LibtiffReadsTwoPagesWithStripsAndOutOfLineValues) {
  TiffBuilder b(GetParam());
  auto& p0 = b.AddIfd();
  // Each 12-byte strip is one row of 4 pixels with 3 samples, which is why RowsPerStrip is 1.
  p0.BasicImage(4, 2, 8, 3, 2)
      .Strips({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}})
      .Long(kTagRowsPerStrip, {1})
      .Rational(kTagXResolution, {{300, 1}})
      .Ascii(kTagSoftware, "builder");
  auto& p1 = b.AddIfd();
  p1.BasicImage(2, 1, 8, 1, 1).Strips({{0xAA, 0x55}}, kTiffShort);
  const std::vector<uint8_t> file = b.Build();
  EXPECT_EQ(file[0], GetParam() == kBigEndian ? 'M' : 'I');

  const std::string path = WriteTemp(file);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A fatal assertion, since every later call would use the null handle.
  ASSERT_NE(t, nullptr);
  uint32_t width = 0;
  uint16_t spp = 0;
  float xres = 0;
  // libtiff hands back a pointer to its own copy of the string, so it is not freed here and is
  // valid only while the file is open.
  char* software = nullptr;
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width), 1);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp), 1);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres), 1);
  EXPECT_FLOAT_EQ(xres, 300.0f);
  EXPECT_EQ(TIFFGetField(t, TIFFTAG_SOFTWARE, &software), 1);
  EXPECT_STREQ(software, "builder");
  uint8_t row[12] = {};
  // Row 1 lies in the second strip, so reading 13 to 24 shows that the second strip's offset is
  // right too.
  ASSERT_EQ(TIFFReadScanline(t, row, 1, 0), 1);
  EXPECT_EQ(row[0], 13);
  EXPECT_EQ(row[11], 24);
  ASSERT_EQ(TIFFReadDirectory(t), 1);
  ASSERT_EQ(TIFFReadScanline(t, row, 0, 0), 1);
  EXPECT_EQ(row[0], 0xAA);
  EXPECT_EQ(row[1], 0x55);
  // Zero means there is no further directory: the chain ends after two pages.
  EXPECT_EQ(TIFFReadDirectory(t), 0);
  TIFFClose(t);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TiffBuilderOrder, ::testing::Values(kLittleEndian, kBigEndian),
                         [](const ::testing::TestParamInfo<TiffByteOrder>& info) {
                           return std::string(info.param == kBigEndian ? "MM" : "II");
                         });

TEST(TiffBuilder, ExactBytesOfASmallBigEndianFile) {
  TiffBuilder b(kBigEndian);
  // Added with the higher tag first, so the expected bytes also prove the sorting.
  b.AddIfd().Short(kTagCompression, {1}).Long(kTagImageWidth, {0x01020304});
  const std::vector<uint8_t> file = b.Build();
  const std::vector<uint8_t> expected = {
      'M', 'M', 0, 42, 0, 0, 0, 8,                   // header, IFD at 8
      0, 2,                                          // two entries, sorted by tag
      0x01, 0x00, 0, 4, 0, 0, 0, 1, 1, 2, 3, 4,      // 256 LONG 1
      0x01, 0x03, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0,      // 259 SHORT 1, left-justified
      0, 0, 0, 0};                                   // no next IFD
  EXPECT_EQ(file, expected);
  EXPECT_EQ(b.IfdOffset(0), 8u);
  // 8 for the header, 2 for the entry count and 12 for the first entry give 22.
  EXPECT_EQ(b.Ifd(0).EntryOffset(1), 22u);
}

TEST(TiffBuilder, WrapperLoopsAndRawEntries) {
  TiffBuilder b(kLittleEndian);
  b.SetWrapper(100, 0xEE);
  const BlobId data = b.AddBlob({9, 9, 9, 9});
  // The count claims far more values than the 4-byte blob holds, and the entry must still be
  // written as given.
  b.AddIfd().RawEntry(kTagStripOffsets, kTiffLong, 0x40000001u, V::OffsetOf(data)).SetNext(V::IfdAt(0));
  const std::vector<uint8_t> file = b.Build();
  ASSERT_GT(file.size(), 100u);
  // Byte 20 of the wrapper carries the position where the TIFF data starts.
  EXPECT_EQ(file[20], 100);
  EXPECT_EQ(file[0], 0xEE);
  EXPECT_EQ(file[100], 'I');
  const uint32_t ifd = b.IfdOffset(0);
  EXPECT_EQ(ifd, 12u);  // header 8 + blob 4
  // Offsets inside the TIFF count from its own first byte, so the 100 wrapper bytes are added
  // here.
  auto u32 = [&](uint32_t at) {
    return uint32_t{file[100 + at]} | uint32_t{file[101 + at]} << 8 | uint32_t{file[102 + at]} << 16 |
           uint32_t{file[103 + at]} << 24;
  };
  EXPECT_EQ(u32(4), ifd);
  // Past the 2-byte entry count, the entry has its count at +4 and its value at +8; the next-IFD
  // field follows at +12.
  EXPECT_EQ(u32(ifd + 2 + 4), 0x40000001u);
  EXPECT_EQ(u32(ifd + 2 + 8), b.BlobOffset(data));
  EXPECT_EQ(u32(ifd + 2 + 12), ifd);  // next points back at itself
}

}  // namespace
}  // namespace testsupport
