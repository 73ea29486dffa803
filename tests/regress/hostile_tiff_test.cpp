// Hostile TIFF files: sizes at the limits with almost no data, strip and
// tile tables pointing outside the file, byte counts that wrap 32 bits,
// directory chains and EXIF pointers that loop, and a multi-strip,
// multi-page file cut at every length. Whatever the bytes, the filter must
// end with a documented status or bail-out, keep its loops bounded, and give
// back every block and stream.
#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostile_host.h"
#include "support/filter_harness.h"
#include "support/tiff_builder.h"

namespace regress {
namespace {

using namespace testsupport;

// Feeds damaged, oversized and looping TIFF images to the filter and checks how each run ends. A
// test holds the whole file in a byte vector, describes the run in a HostilePlan, calls RunHostile
// and hands the result to ExpectCleanEnding. Further checks bound sections, rows, properties or
// allocations where looping or repeated loading is the risk. The parameterised suites cross a
// table of cases with the byte order, so a new table row is enough to add a case. Case names in
// those tables become part of the gtest names, so they must be unique and use only letters, digits
// and underscores.
constexpr uint16_t kTagInteroperabilityIfd = 40965;

std::string OrderName(TiffByteOrder o) { return o == kBigEndian ? "MM" : "II"; }

// ---------------------------------------------------------------------------
// Dimensions at the 524287 limit with a few bytes of data.

struct LimitCase {
  const char* name;
  uint32_t width, length;
  // The values are the raw TIFF tag codes. Compression 1 is none, 3 and 4 are CCITT T.4 and T.6, 5
  // is LZW, 8 is Deflate and 32773 is PackBits.
  uint16_t bits, samples, photometric, compression;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DimensionsAtTheLimit : public ::testing::TestWithParam<std::tuple<LimitCase, TiffByteOrder>> {};

// Both outcomes are accepted: a refusal before any section starts, or a section that delivers
// rows. Only a section that was started, did not bail out and gave no rows fails the row check.
TEST_P(DimensionsAtTheLimit, DecodeOrRefuseCleanly) {
  const LimitCase& c = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  auto& f = b.AddIfd();
  f.BasicImage(c.width, c.length, c.bits, c.samples, c.photometric).Short(kTagCompression, {c.compression});
  // The same eight bytes serve every compression, so no case has data for more than a tiny part of
  // the size it declares.
  f.Strips({{0x80, 0x00, 0x80, 0x00, 0x01, 0x02, 0x03, 0x04}});
  const std::vector<uint8_t> file = b.Build();
  HostilePlan plan;
  // Keeps the tall cases short, since a page may declare 524287 rows.
  plan.rowLimit = 8;
  const HostileRun r = RunHostile(file, plan);
  ExpectCleanEnding(r, c.name);
  // A page that was started delivers rows (blank past the data) or ends cleanly.
  if (r.sections > 0 && !r.bailedOut) {
    EXPECT_GT(r.rows, 0u) << r.Describe();
  }
}

// The sizes strain different products. HugeGrey declares 524287 x 524287 = 274876858369 bytes, far
// beyond 32 bits, while its row is only 524287 bytes. WideRgb16 has few rows, but each takes
// 524287 x 3 x 2 = 3145722 bytes.
const LimitCase kLimitCases[] = {
    {"WideGrey", 524287, 1, 8, 1, 1, 1},
    {"TallGrey", 1, 524287, 8, 1, 1, 1},
    {"HugeBilevel", 524287, 524287, 1, 1, 0, 1},
    {"HugeGrey", 524287, 524287, 8, 1, 1, 1},
    {"WideRgb16", 524287, 3, 16, 3, 2, 1},
    {"WideRgbaWithMask", 524287, 2, 8, 4, 2, 1},
    {"WideLzw", 524287, 524287, 8, 1, 1, 5},
    {"WidePackBits", 524287, 3, 8, 3, 2, 32773},
    {"WideDeflate", 524287, 2, 8, 1, 1, 8},
    {"WideG4", 524287, 2, 1, 1, 0, 4},
    {"TallG3", 8, 524287, 1, 1, 0, 3},
    {"WidePaletteNoColorMap", 524287, 2, 8, 1, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DimensionsAtTheLimit,
                         ::testing::Combine(::testing::ValuesIn(kLimitCases),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  OrderName(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Strip and tile tables outside the file, byte counts that wrap.

// Three strips of a 4 x 6 8-bit grey image, two rows each.
struct TableCase {
  std::string name;
  uint16_t compression;
  std::function<void(TiffBuilder&, TiffIfd&)> tables;  // writes StripOffsets/StripByteCounts (or tiles)
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class StripTables : public ::testing::TestWithParam<std::tuple<TableCase, TiffByteOrder, bool>> {};

// Only the ending is checked, not the row count, because the cases differ in how much of the image
// can still be read.
TEST_P(StripTables, PointingAnywhereEndCleanly) {
  const TableCase& c = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  auto& f = b.AddIfd();
  // Two rows of four 8-bit pixels make 8 bytes per uncompressed strip, which is why the tables
  // below step their offsets and counts by 8.
  f.BasicImage(4, 6, 8, 1, 1).Short(kTagCompression, {c.compression}).Long(kTagRowsPerStrip, {2});
  c.tables(b, f);
  HostilePlan plan;
  plan.unknownSize = std::get<2>(GetParam());
  const HostileRun r = RunHostile(b.Build(), plan);
  ExpectCleanEnding(r, c.name);
}

// Filler of one repeated value: these tests depend on where the data lies, not on what it decodes
// to.
std::vector<uint8_t> Data(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// Builds eleven table layouts for each of five compressions, 55 cases in all. Crossed with two
// byte orders and the unknown-size flag they make 220 tests.
std::vector<TableCase> MakeTableCases() {
  std::vector<TableCase> cases;
  for (const uint16_t comp : {uint16_t{1}, uint16_t{5}, uint16_t{32773}, uint16_t{8}, uint16_t{3}}) {
    const std::string n = "C" + std::to_string(comp);
    // The helper refers to locals of this loop pass and is used only within it. The functions it
    // stores capture nothing, so they can be called long after the loop has ended.
    auto add = [&](const std::string& name, std::function<void(TiffBuilder&, TiffIfd&)> fn) {
      cases.push_back({n + name, comp, std::move(fn)});
    };
    add("OffsetTablePastTheFile", [](TiffBuilder& b, TiffIfd& f) {
      // Three longs need 12 bytes and do not fit the entry's 4-byte value field, so the reader
      // must take the value as an offset to the table. RawEntry lets the test choose that offset
      // freely.
      f.RawEntry(kTagStripOffsets, kTiffLong, 3, 0x7FFFFF00u);
      f.Long(kTagStripByteCounts, {8, 8, 8});
      b.AddBlob(Data(8));
    });
    add("CountTablePastTheFile", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      f.Long(kTagStripOffsets, {V::OffsetOf(d), V::OffsetOf(d, 8), V::OffsetOf(d, 16)});
      // The 12 bytes starting at 0xFFFFFFF0 would end at 0xFFFFFFFC. The table is therefore far
      // outside the file although its end does not wrap 32 bits.
      f.RawEntry(kTagStripByteCounts, kTiffLong, 3, 0xFFFFFFF0u);
    });
    add("LaterOffsetsPastTheFile", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(8));
      // The first strip is readable, so decoding can begin before the bad entries are met. The
      // second would end at 0x7FFFFFF8, still within 31 bits, and the third at 0xFFFFFFF8 + 8,
      // which wraps to 0.
      f.Long(kTagStripOffsets, {V::OffsetOf(d), 0x7FFFFFF0u, 0xFFFFFFF8u}).Long(kTagStripByteCounts, {8, 8, 8});
    });
    add("CountsRunningPastTheFile", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      f.Long(kTagStripOffsets, {V::OffsetOf(d), V::OffsetOf(d, 8), V::OffsetOf(d, 16)});
      // The first count is right and the second runs past the end. The third, added to its
      // non-zero offset, exceeds the largest signed 32-bit value.
      f.Long(kTagStripByteCounts, {8, 100000, 0x7FFFFFFFu});
    });
    add("CountsWrapping32Bits", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      f.Long(kTagStripOffsets, {V::OffsetOf(d), V::OffsetOf(d, 8), V::OffsetOf(d, 16)});
      // An end computed in 32 bits can land before its start: a strip at offset 40 with count
      // 0xFFFFFFFF would seem to end at 39, and so pass a plain comparison with the file size.
      f.Long(kTagStripByteCounts, {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFF00u});
    });
    add("SingleStripCountWrapping", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      // With one value each, both tables sit inside their directory entries, while the rows per
      // strip still call for three strips.
      f.Long(kTagStripOffsets, {V::OffsetOf(d)}).Long(kTagStripByteCounts, {0xFFFFFFF0u});
    });
    add("ZeroCounts", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      f.Long(kTagStripOffsets, {V::OffsetOf(d), V::OffsetOf(d, 8), V::OffsetOf(d, 16)});
      // The offsets are good but no strip has any bytes, so a loop that advances by the count
      // would make no progress.
      f.Long(kTagStripByteCounts, {0, 0, 0});
    });
    add("FewerOffsetsThanStrips", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(24));
      // The second strip has an offset but no count, and the third has neither, so each table must
      // be checked against its own length.
      f.Long(kTagStripOffsets, {V::OffsetOf(d), V::OffsetOf(d, 8)}).Long(kTagStripByteCounts, {8});
    });
    add("MoreOffsetsThanRows", [](TiffBuilder& b, TiffIfd& f) {
      const BlobId d = b.AddBlob(Data(64));
      std::vector<V> offsets, counts;
      // Forty strips are listed where the image needs three. They overlap, each starting one byte
      // after the last, and the final one ends at 39 + 24 = 63, still within the 64-byte blob.
      for (int i = 0; i < 40; ++i) {
        offsets.push_back(V::OffsetOf(d, i));
        counts.push_back(V(24));
      }
      f.Long(kTagStripOffsets, offsets).Long(kTagStripByteCounts, counts);
    });
    add("TilesPastTheFile", [](TiffBuilder& b, TiffIfd& f) {
      (void)b;
      f.Long(kTagTileWidth, {4}).Long(kTagTileLength, {2});
      // Three 4 x 2 tiles cover the image. The second offset has only the top bit set, and adding
      // its count wraps to 0x7FFFFFFF; the third, 0xFFFFFFFF + 8, wraps to 7.
      f.Long(kTagTileOffsets, {0x7FFFFFF0u, 0x80000000u, 0xFFFFFFFFu}).Long(kTagTileByteCounts, {8, 0xFFFFFFFFu, 8});
    });
    add("TileTableCountWrapping", [](TiffBuilder& b, TiffIfd& f) {
      b.AddBlob(Data(8));
      f.Long(kTagTileWidth, {4}).Long(kTagTileLength, {2});
      // The table size wraps: 0x40000001 entries of 4 bytes are 0x100000004 bytes, which is 4 in
      // 32 bits, the size of a single entry.
      f.RawEntry(kTagTileOffsets, kTiffLong, 0x40000001u, 8).Long(kTagTileByteCounts, {8});
    });
  }
  return cases;
}

// The list is built on the first call and then kept, so it is ready whenever test registration
// asks for it.
const std::vector<TableCase>& TableCases() {
  static const std::vector<TableCase> cases = MakeTableCases();
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StripTables,
                         ::testing::Combine(::testing::ValuesIn(TableCases()),
                                            ::testing::Values(kLittleEndian, kBigEndian), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + OrderName(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_UnknownSize" : "");
                         });

// ---------------------------------------------------------------------------
// Directory chains and EXIF pointers that loop.

// A two-page file whose IFDs point at each other or at themselves; some
// pages are undecodable (BitsPerSample 2), so they are skipped along their
// next pointer.
struct LoopCase {
  const char* name;
  std::vector<int> next;     // next IFD index per IFD (-1: 0)
  // Must have as many elements as next, because both are read with the same index.
  std::vector<bool> good;    // decodable
  // An upper bound and not an exact count: a document that ends earlier also passes.
  uint32_t maxSections;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class DirectoryLoops : public ::testing::TestWithParam<std::tuple<LoopCase, TiffByteOrder>> {};

TEST_P(DirectoryLoops, EndTheDocument) {
  const LoopCase& c = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  for (size_t i = 0; i < c.next.size(); ++i) {
    auto& f = b.AddIfd();
    f.BasicImage(4, 2, c.good[i] ? 8 : 2, 1, 1).Strips({Data(8)});
  }
  // The links are set in a second pass, once every directory exists, because a page may point
  // forward as well as back.
  for (size_t i = 0; i < c.next.size(); ++i) {
    b.Ifd(i).SetNext(c.next[i] < 0 ? V(0) : V::IfdAt(static_cast<uint32_t>(c.next[i])));
  }
  const std::vector<uint8_t> file = b.Build();
  for (const bool full : {false, true}) {
    HostilePlan plan;
    plan.fullMetadata = full;
    // A page has two rows, so even three sections give only six. Reaching 1000 means that the
    // chain was repeated.
    plan.rowLimit = 1000;
    const HostileRun r = RunHostile(file, plan);
    ExpectCleanEnding(r, c.name);
    EXPECT_LE(r.sections, c.maxSections) << c.name << ": " << r.Describe();
    EXPECT_LT(r.rows, 1000u) << c.name << ": the chain was walked again and again";
  }
}

// In LoopBackToSecond the walk goes 0, 1, 2 and then meets 1 again, so at most three sections may
// appear. In BadPageLoopsToGood the skipped second page leads back to the first, which must not be
// delivered twice.
const LoopCase kLoopCases[] = {
    {"SelfLoop", {0}, {true}, 1},
    {"TwoPagesLoop", {1, 0}, {true, true}, 2},
    {"LoopBackToSecond", {1, 2, 1}, {true, true, true}, 3},
    {"BadPageLoopsToItself", {1, 1}, {true, false}, 1},
    {"FirstBadPageLoopsToItself", {0}, {false}, 0},
    {"BadPagesLoopEachOther", {1, 2, 1}, {true, false, false}, 1},
    {"BadPageLoopsToGood", {1, 0}, {true, false}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryLoops,
                         ::testing::Combine(::testing::ValuesIn(kLoopCases),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  OrderName(std::get<1>(info.param));
                         });

class ExifLoops : public ::testing::TestWithParam<TiffByteOrder> {};

TEST_P(ExifLoops, EndTheWalk) {
  // Every pointer tag of IFD0 and of the EXIF IFD leads back into the chain.
  struct Case {
    const char* name;
    std::function<void(TiffBuilder&)> build;
  };
  const Case cases[] = {
      {"ExifPointsAtIfd0",
       [](TiffBuilder& b) { b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(0)}); }},
      {"ExifPointsAtItself",
       [](TiffBuilder& b) {
         b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(1)});
         b.Ifd(1).Long(kTagExifIfd, {V::IfdAt(1)}).Long(kTagGpsIfd, {V::IfdAt(0)});
       }},
      {"GpsAndInteropPointAtEachOther",
       [](TiffBuilder& b) {
         b.Ifd(0).Long(kTagExifIfd, {V::IfdAt(1)}).Long(kTagGpsIfd, {V::IfdAt(1)});
         b.Ifd(1).Long(kTagInteroperabilityIfd, {V::IfdAt(1)}).Long(kTagExifIfd, {V::IfdAt(0)});
       }},
      {"SubIfdsPointBack",
       [](TiffBuilder& b) { b.Ifd(0).Long(kTagSubIfds, {V::IfdAt(0), V::IfdAt(1), V::IfdAt(0)}); }},
  };
  for (const Case& c : cases) {
    TiffBuilder b(GetParam());
    b.AddIfd().BasicImage(4, 2, 8, 1, 1).Strips({Data(8)}).Ascii(kTagMake, "loop");
    // The EXIF directory also gets a next pointer to the first page, one more way back for a walk
    // that follows it.
    b.AddIfd().Ascii(kTagArtist, "exif").Long(0x9000, {0x30323330}).SetNext(V::IfdAt(0));
    // The explicit zero keeps the second directory out of the page chain. It can then be reached
    // only through a pointer tag, and exactly one section is expected.
    b.Ifd(0).SetNext(V(0));
    // Runs after both directories exist, since the cases address them by index 0 and 1.
    c.build(b);
    const std::vector<uint8_t> file = b.Build();
    for (const bool full : {false, true}) {
      HostilePlan plan;
      plan.fullMetadata = full;
      const HostileRun r = RunHostile(file, plan);
      ExpectCleanEnding(r, c.name);
      EXPECT_EQ(r.sections, 1u) << c.name << ": " << r.Describe();
      // A single walk meets only a handful of tags, so a count near this limit means that
      // directories were read repeatedly.
      EXPECT_LT(r.properties, 2000u) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ExifLoops, ::testing::Values(kLittleEndian, kBigEndian),
                         [](const auto& info) { return OrderName(info.param); });

// Thousands of undecodable directories, each loading the same array of
// almost the file's size: the loads of one walk of the chain are bounded,
// so the work does not grow with directories x file size.
TEST(DirectoryChains, SharingOneHugeArrayAreBounded) {
  constexpr uint32_t kSize = 256 * 1024;
  // A directory with one entry: a 2-byte entry count, the 12-byte entry and the 4-byte next
  // pointer, 18 bytes together.
  constexpr uint32_t kIfdBytes = 2 + 12 + 4;
  // (262144 - 8) / 18 - 1 gives 14562 directories, packed one after another behind the 8-byte
  // header.
  const uint32_t ifds = (kSize - 8) / kIfdBytes - 1;
  std::vector<uint8_t> file(kSize, 0);
  auto put16 = [&](uint32_t at, uint32_t v) {
    file[at] = static_cast<uint8_t>(v);
    file[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](uint32_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  file[0] = file[1] = 'I';
  put16(2, 42);
  put32(4, 8);
  for (uint32_t i = 0; i < ifds; ++i) {
    const uint32_t at = 8 + i * kIfdBytes;
    put16(at, 1);
    put16(at + 2, kTagColorMap);  // kept, and no image: every directory fails
    put16(at + 4, kTiffShort);
    // The array has 131056 shorts, or 262112 bytes. It starts at offset 8 and so overlaps the
    // directories themselves, yet it ends inside the file. Loading it for each of the 14562
    // directories would read about 3.8 GB.
    put32(at + 6, kSize / 2 - 16);
    put32(at + 10, 8);
    // The chain runs forward and ends with 0, so no directory is met twice and loop detection
    // alone would not limit the work.
    put32(at + 14, i + 1 < ifds ? at + kIfdBytes : 0);
  }
  const HostileRun r = RunHostile(file);
  ExpectCleanEnding(r, "shared array");
  EXPECT_EQ(r.sections, 0u);
  EXPECT_LT(r.memory.allocations, 2000u) << "one block per directory: the loads were not bounded";
}

// ---------------------------------------------------------------------------
// A multi-strip, multi-page file cut at every length.

// Three pages written by libtiff: LZW with the predictor in 3 strips, a
// PackBits palette image in 2 strips, and Deflate grey with an EXIF block.
std::vector<uint8_t> WriteMultiStripFile(bool bigEndian) {
  // mkstemp replaces the X characters in place, so path afterwards holds the real file name. The
  // descriptor is closed at once because libtiff opens the file again by name.
  std::string path = ::testing::TempDir() + "regress_multistrip_XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  EXPECT_NE(t, nullptr);
  struct Page {
    uint16_t compression, photometric, samples;
    uint32_t width, length, rowsPerStrip;
  };
  // Rounded up, 7 rows by 3, 6 by 3 and 5 by 2 give 3, 2 and 3 strips, so each page has a strip
  // boundary to cut at.
  const Page pages[] = {{COMPRESSION_LZW, PHOTOMETRIC_RGB, 3, 9, 7, 3},
                        {COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 1, 13, 6, 3},
                        {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, 1, 11, 5, 2}};
  for (const Page& p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_SOFTWARE, "regress");
    // Must come after the compression is set, since libtiff knows the predictor tag only once a
    // codec that supports it is chosen.
    if (p.compression == COMPRESSION_LZW) TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
    if (p.photometric == PHOTOMETRIC_PALETTE) {
      std::vector<uint16_t> map(256);
      // Multiplying by 257 spreads 0 to 255 over the full 16-bit range: 255 becomes 65535.
      for (int i = 0; i < 256; ++i) map[i] = static_cast<uint16_t>(i * 257);
      TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    std::vector<uint8_t> row(p.width * p.samples);
    for (uint32_t y = 0; y < p.length; ++y) {
      for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>((x * 37 + y * 11) & 0xFF);
      EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    // Finishes the page and starts an empty directory, which is why every tag is set again for the
    // next page.
    EXPECT_EQ(TIFFWriteDirectory(t), 1);
  }
  // Closing comes before reading, so that everything libtiff still holds has reached the file.
  TIFFClose(t);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::remove(path.c_str());
  return bytes;
}

class Truncation : public ::testing::TestWithParam<std::tuple<TiffByteOrder, bool>> {};

TEST_P(Truncation, AtEveryLengthEndsCleanly) {
  const bool wrapped = std::get<1>(GetParam());
  std::vector<uint8_t> whole = WriteMultiStripFile(std::get<0>(GetParam()) == kBigEndian);
  ASSERT_GT(whole.size(), 200u);
  if (wrapped) {
    std::vector<uint8_t> w(32, 0);
    // The low byte of a little-endian offset to the TIFF data, equal to the length of the 32-byte
    // prefix. The offsets inside the TIFF stay unchanged, so they count from its own start.
    w[20] = 32;
    w.insert(w.end(), whole.begin(), whole.end());
    whole = std::move(w);
  }
  HostilePlan plan;
  plan.formatId = wrapped ? 1504 : 1501;
  plan.rowLimit = 100;
  // The uncut file must give all three pages first; otherwise the cuts could pass on a file that
  // was never readable.
  const HostileRun full = RunHostile(whole, plan);
  ExpectCleanEnding(full, "whole file");
  EXPECT_EQ(full.sections, 3u) << full.Describe();
  EXPECT_TRUE(full.documentEnded) << full.Describe();
  for (size_t len = 0; len < whole.size(); ++len) {
    // Each length gets its own copy, so the bytes after the cut are not left in the vector that is
    // read.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    for (const bool metadata : {false, true}) {
      plan.fullMetadata = metadata;
      const HostileRun r = RunHostile(cut, plan);
      ExpectCleanEnding(r, "cut at " + std::to_string(len) + (metadata ? " (full metadata)" : ""));
      // Stops at the first bad length instead of reporting every later one. A failed check on the
      // whole file also counts and ends the loop at length 0.
      ASSERT_FALSE(HasFailure()) << "first failing length " << len;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Truncation,
                         ::testing::Combine(::testing::Values(kLittleEndian, kBigEndian), ::testing::Bool()),
                         [](const auto& info) {
                           return OrderName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_Wrapped" : "");
                         });

}  // namespace
}  // namespace regress
