// Image directory decoding on files built byte by byte, in both byte
// orders: every validation status, the bail-out for unusable kept tags,
// defaults, tiles taken as strips, the single-strip byte-count repair, the
// alpha sample choice and the next-IFD probe. Each case ends with the tag
// blocks released and the memory accounting clean.
#include "tiff/image_directory.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "host/host_memory.h"
#include "support/tiff_builder.h"
#include "tiff_unit_host.h"

namespace tifftest {
namespace {

using namespace testsupport;
using rasterin::TiffStatus;

// The value lies outside every status the table expects (-2 to 37), so one int can say either
// "returned this status" or "bailed out with code 9" and be compared in one line.
constexpr int kBail9 = 1000;  // expected: HostCbBailOut(9)

// Needed where a test calls ReadDirectory on a host itself. Decode takes the order from the
// builder instead, so the order the file was written in and the order it is read in come from the
// same object.
uint16_t OrderOf(TiffByteOrder o) { return o == kBigEndian ? rasterin::kByteOrderBig : rasterin::kByteOrderLittle; }

// A 4 x 2 8-bit grey image in one strip: the base every case edits.
void Grey(TiffIfd& ifd) { ifd.BasicImage(4, 2, 8, 1, 1).Strips({std::vector<uint8_t>(8, 0x40)}); }

// Keeps the host alive after the read, because every accessor below reads through host->desc() and
// the blocks behind the description still have to be released. The unique_ptr makes the struct
// move-only. Tests finish with host->ExpectReleasedClean(), after their last look at the
// description.
struct Decoded {
  std::unique_ptr<UnitHost> host;
  UnitHost::Outcome outcome;
  // Folds the two ways a read can end into one int. A bail-out with a code other than 9 becomes
  // -1000, which no case expects, so it fails the comparison instead of passing for kBail9 or for
  // a status.
  int code() const {
    return outcome.bailedOut ? (outcome.bailCode == 9 ? kBail9 : -1000) : static_cast<int>(outcome.status);
  }
  const rasterin::TiffImageDesc& desc() const { return host->desc(); }
  uint32_t Long(rasterin::TagSlot s) const { return rasterin::SlotLong(desc(), s); }
  uint16_t Short(rasterin::TagSlot s) const { return rasterin::SlotShort(desc(), s); }
  // Reads one element of a tag's value list. A failed lookup is recorded by the EXPECT but does
  // not stop the test; the filler 0xEEEEEEEE is then returned, so the caller's own comparison
  // fails as well.
  uint32_t Element(rasterin::TagSlot s, uint32_t i) const {
    uint32_t v = 0xEEEEEEEEu;
    EXPECT_EQ(rasterin::GetTagElement(&desc(), s, i, &v), TiffStatus::Ok);
    return v;
  }
};

// Builds the file, opens a host on it and reads one directory. The tweak runs between the last two
// steps: the host already exists, so a changed file size or a failing tell replaces what the host
// was set up with, and the read that follows sees it. The read starts directly at the chosen
// directory's offset, without going through the file header or earlier directories.
Decoded Decode(TiffBuilder& b, uint32_t ifdIndex = 0, const std::function<void(UnitHost&)>& tweak = nullptr) {
  std::vector<uint8_t> file = b.Build();
  Decoded d;
  const uint16_t order = b.bigEndian() ? rasterin::kByteOrderBig : rasterin::kByteOrderLittle;
  d.host = std::make_unique<UnitHost>(file, 0, order);
  if (tweak) tweak(*d.host);
  d.outcome = d.host->ReadDirectory(b.IfdOffset(ifdIndex), order);
  return d;
}

// The build function gets the builder as well as the directory because some cases add loose data,
// such as a blob whose offset a tag then holds.
struct StatusCase {
  const char* name;
  std::function<void(TiffBuilder&, TiffIfd&)> build;
  int expected;  // TiffStatus value, or kBail9
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The parameter pairs a case with a byte order, so each row of the table runs as an "II" and as an
// "MM" file and must give the same status in both.
class DirectoryStatus : public ::testing::TestWithParam<std::tuple<StatusCase, TiffByteOrder>> {};

// The release check follows refused directories too: a status other than 0, or a bail-out, may
// come after some tag blocks were loaded, and those must still be releasable.
TEST_P(DirectoryStatus, IsTheDocumentedOne) {
  const StatusCase& c = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  c.build(b, b.AddIfd());
  Decoded d = Decode(b);
  EXPECT_EQ(d.code(), c.expected);
  d.host->ExpectReleasedClean();
}

// Most rows start from an accepted image and change one thing, so the status can be traced to that
// change. A tag the base already holds is removed before its new value is added; otherwise the
// directory would list it twice and the first entry would count. Neighbouring rows often form a
// pair on both sides of a limit, such as width 524287 (accepted) and 524288 (-2).
const StatusCase kStatusCases[] = {
    {"GreyImage", [](TiffBuilder&, TiffIfd& f) { Grey(f); }, 0},
    {"NoImageWidth", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageWidth); }, 4},
    {"ImageWidthZero", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageWidth).Long(kTagImageWidth, {0}); }, 4},
    {"NoImageLength", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageLength); }, 5},
    {"ImageLengthZero",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageLength).Short(kTagImageLength, {0}); }, 5},
    {"WidthAtTheLimitWithTinyData",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageWidth).Long(kTagImageWidth, {524287}); }, 0},
    {"WidthPastTheLimit",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageWidth).Long(kTagImageWidth, {524288}); }, -2},
    {"LengthPastTheLimit",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageLength).Long(kTagImageLength, {0xFFFFFFFFu}); }, -2},
    {"NeitherStripsNorTiles",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagStripOffsets).Remove(kTagStripByteCounts); }, 6},
    {"OldJpegByInterchangeNeedsNoStrips",
     [](TiffBuilder& b, TiffIfd& f) {
       // The JPEG stream is just a start and an end marker, with no picture in it. Reading the
       // directory does not decode it: with compression 6, the interchange tag takes the place of
       // strips. The next row drops that tag and gets 24.
       f.BasicImage(16, 16, 8, 3, 6).Short(kTagCompression, {6});
       f.Long(kTagJpegInterchangeFormat, {V::OffsetOf(b.AddBlob({0xFF, 0xD8, 0xFF, 0xD9}))});
     },
     0},
    {"OldJpegWithoutStripsOrInterchange",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(16, 16, 8, 3, 6).Short(kTagCompression, {6}); }, 24},
    {"BitsPerSampleTwo", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 2, 1, 1).Strips({{1, 2}}); }, 12},
    {"BitsPerSampleSix", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 6, 1, 1).Strips({{1, 2, 3, 4, 5, 6}}); }, 0},
    {"BitsPerSampleSixteenUncompressed",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 16, 1, 1).Strips({std::vector<uint8_t>(16)}); }, 0},
    {"BitsPerSampleSixteenWithLzw",
     [](TiffBuilder&, TiffIfd& f) {
       // The row above accepts the same 16-bit image without compression, so it is the combination
       // with LZW that is refused, not the depth.
       f.BasicImage(4, 2, 16, 1, 1).Strips({std::vector<uint8_t>(16)}).Short(kTagCompression, {5});
     },
     12},
    {"SamplesPerPixelZero",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagSamplesPerPixel).Short(kTagSamplesPerPixel, {0}); }, 12},
    {"PlanarTwoWithThreeSamples",
     [](TiffBuilder&, TiffIfd& f) {
       // Planar configuration 2 is refused because there is more than one sample to keep in
       // separate planes. With one sample, as in the next row, both layouts are the same and the
       // value is accepted.
       f.BasicImage(4, 2, 8, 3, 2).Strips({std::vector<uint8_t>(24)}).Short(kTagPlanarConfiguration, {2});
     },
     11},
    {"PlanarTwoWithOneSampleIsFine", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Short(kTagPlanarConfiguration, {2}); }, 0},
    {"PlanarTwoWithOldJpegIsFine",
     [](TiffBuilder&, TiffIfd& f) {
       // Same three-sample planar layout as the refused case above, with the compression changed
       // to 6, which lifts the refusal.
       f.BasicImage(4, 2, 8, 3, 6).Strips({std::vector<uint8_t>(24)}).Short(kTagPlanarConfiguration, {2});
       f.Short(kTagCompression, {6});
     },
     0},
    {"PhotometricFour", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagPhotometric).Short(kTagPhotometric, {4}); }, 9},
    {"PhotometricLogLuv",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagPhotometric).Short(kTagPhotometric, {32844}); }, 9},
    {"CmykFourSamples", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 4, 5).Strips({std::vector<uint8_t>(32)}); }, 0},
    {"CmykThreeSamples", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 3, 5).Strips({std::vector<uint8_t>(24)}); }, 21},
    {"CmykWithOneExtraSample",
     [](TiffBuilder&, TiffIfd& f) {
       // The declared extra sample is taken off before the CMYK check: 5 samples - 1 extra = 4
       // colour samples. Without the tag, as in the next row, all 5 count as colour and the status
       // is 21.
       f.BasicImage(4, 2, 8, 5, 5).Strips({std::vector<uint8_t>(40)}).Short(kTagExtraSamples, {2});
     },
     0},
    {"CmykFiveSamplesWithoutExtra",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 5, 5).Strips({std::vector<uint8_t>(40)}); }, 21},
    {"CmykFourBits", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 4, 4, 5).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"PredictorTwoEightBits", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Short(kTagPredictor, {2}); }, 0},
    {"PredictorTwoFourBits",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 4, 1, 1).Strips({{1, 2, 3, 4}}).Short(kTagPredictor, {2}); }, 18},
    {"PredictorThree", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Short(kTagPredictor, {3}); }, 10},
    {"NoByteCountsForTwoStrips",
     [](TiffBuilder&, TiffIfd& f) {
       // With two strips, absent byte counts are an error. The repair tested by SingleStripRepair
       // works for a lone strip, whose end can be derived from the directory or the end of the
       // file.
       f.BasicImage(4, 2, 8, 1, 1).Strips({{1, 2, 3, 4}, {5, 6, 7, 8}}).Long(kTagRowsPerStrip, {1});
       f.Remove(kTagStripByteCounts);
     },
     24},
    {"FirstStripPastTheEndOfTheFile",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagStripOffsets).Long(kTagStripOffsets, {100000}); }, -1},
    {"KeptTagOfUnknownTypeBailsOut",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagImageWidth).RawEntry(kTagImageWidth, kTiffFloat, 1, 4); },
     kBail9},
    {"KeptTagUndefinedBailsOut",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagStripOffsets).RawEntry(kTagStripOffsets, kTiffUndefined, 2, 8); },
     kBail9},
    {"KeptTagValuesPastTheFileBailOut",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.RawEntry(kTagColorMap, kTiffShort, 48, 0x7FFFFFF0u); }, kBail9},
    {"KeptTagCountWrappingBailsOut",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagStripByteCounts).RawEntry(kTagStripByteCounts, kTiffLong, 0x40000001u, 8); },
     kBail9},
    {"IgnoredTagThatIsUnusableIsSkipped",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.RawEntry(kTagImageDescription, kTiffAscii, 0xFFFFFFFFu, 0x7FFFFFF0u); }, 0},
    {"SubIfdsOfTypeIfdLoadAsLongs",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Add(kTagSubIfds, kTiffIfd, {8, 8, 8}); }, 0},
    {"IgnoredTagOfUnknownTypeIsSkipped", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.RawEntry(700, 13, 3, 9); }, 0},
    {"AsciiBitsPerSampleCannotBeCoerced",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Remove(kTagBitsPerSample).Ascii(kTagBitsPerSample, "8"); }, 1},
    {"ByteJpegTablesCannotBeCoerced",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Byte(kTagJpegTables, std::vector<V>(10, V(1))); }, 1},
    {"Tag32934WithJpegAndTwoSamples",
     [](TiffBuilder&, TiffIfd& f) {
       // The tag matters here together with compression 7 and two samples. The next row puts the
       // same tag in a plain grey image, where it changes nothing.
       f.BasicImage(4, 2, 8, 2, 1).Strips({std::vector<uint8_t>(16)}).Short(kTagCompression, {7});
       f.Long(32934, {1});
     },
     -1},
    {"Tag32934OtherwiseIgnored", [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Long(32934, {1}); }, 0},
    {"ExtraSamplesAsManyAsSamples",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Short(kTagExtraSamples, {1, 2}); }, 12},
    {"ExtraSamplesNotEightOrSixteenBits",
     [](TiffBuilder&, TiffIfd& f) {
       // One grey and one declared extra sample agree in number, so the count is not the reason
       // for the refusal; the 4-bit depth is.
       f.BasicImage(4, 2, 4, 2, 1).Strips({std::vector<uint8_t>(8)}).Short(kTagExtraSamples, {2});
     },
     12},
    {"RowBytesPast32Bits",
     [](TiffBuilder&, TiffIfd& f) {
       // 524287 x 8193 bytes is 4295483391, past the 32-bit maximum of 4294967295. A product cut
       // to 32 bits would be 516095 and look like a plausible row. The 8192 declared extras
       // account for all samples but the grey one, so the limit on undeclared samples is not what
       // refuses this file.
       f.BasicImage(524287, 1, 8, 8193, 1).Strips({std::vector<uint8_t>(8)});
       f.Short(kTagExtraSamples, std::vector<V>(8192, V(0)));
     },
     12},
    {"RowBytesJustBelow32Bits",
     [](TiffBuilder&, TiffIfd& f) {
       // One sample fewer than above: 524287 x 8192 = 4294959104, which is 8192 below 2^32 and so
       // still accepted. The 8191 extras again leave one colour sample.
       f.BasicImage(524287, 1, 8, 8192, 1).Strips({std::vector<uint8_t>(8)});
       f.Short(kTagExtraSamples, std::vector<V>(8191, V(0)));
     },
     0},
    // More samples than the colour samples, the declared extra samples and
    // a margin of four undeclared ones.
    {"GreyWithFourUndeclaredSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(2, 1, 8, 5, 1).Strips({std::vector<uint8_t>(10)}); }, 0},
    {"GreyWithFiveUndeclaredSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(2, 1, 8, 6, 1).Strips({std::vector<uint8_t>(12)}); }, 12},
    {"RgbWithFiveUndeclaredSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(2, 1, 8, 8, 2).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"CmykWithDeclaredAndUndeclaredSamples",
     [](TiffBuilder&, TiffIfd& f) {
       // 4 CMYK samples and 2 declared extras account for all 6, so nothing is drawn from the
       // margin of four.
       f.BasicImage(2, 1, 8, 6, 5).Strips({std::vector<uint8_t>(12)}).Short(kTagExtraSamples, {0, 0});
     },
     0},
    // Writers that emit a tag twice: the first entry counts.
    {"RepeatedBitsPerSampleFirstCounts",
     [](TiffBuilder&, TiffIfd& f) {
       // KeepOrder holds the two BitsPerSample entries in the order they were added. The first
       // says 1 bit, which is accepted; had the second counted, its 2 bits would give status 12.
       f.KeepOrder().BasicImage(8, 2, 1, 1, 0).Strips({std::vector<uint8_t>(2)}).Short(kTagBitsPerSample, {2});
     },
     0},
    {"RepeatedBitsPerSampleFirstRefused",
     [](TiffBuilder&, TiffIfd& f) {
       // The mirror image of the case above: the first entry says 2 bits and is refused, although
       // a later entry holds an acceptable 1.
       f.KeepOrder().BasicImage(8, 2, 2, 1, 0).Strips({std::vector<uint8_t>(4)}).Short(kTagBitsPerSample, {1});
     },
     12},
    {"ThousandsOfSamplesOnASmallPage",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(2, 1, 8, 5794, 2).Strips({std::vector<uint8_t>(8)}); }, 12},
    // Rows that could not be delivered as the bitmap header announces them.
    {"RgbFourBitsFourSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 4, 4, 2).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"RgbOneBitThreeSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(8, 2, 1, 3, 2).Strips({std::vector<uint8_t>(6)}); }, 0},
    {"GreyFourBitsTwoSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 4, 2, 1).Strips({std::vector<uint8_t>(8)}); }, 12},
    {"GreyEightBitsThreeSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 3, 1).Strips({std::vector<uint8_t>(24)}); }, 0},
    {"PaletteWithTwoColourSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 2, 3).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"SixteenBitPalette",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 16, 1, 3).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"SixBitPalette", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 6, 1, 3).Strips({std::vector<uint8_t>(6)}); }, 12},
    {"FourBitPalette", [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 4, 1, 3).Strips({std::vector<uint8_t>(4)}); }, 0},
    {"PaletteWithAnExtraSample",
     [](TiffBuilder&, TiffIfd& f) {
       // Declaring the second sample as extra leaves one palette index per pixel. The same two
       // samples undeclared are refused in PaletteWithTwoColourSamples.
       f.BasicImage(4, 2, 8, 2, 3).Strips({std::vector<uint8_t>(16)}).Short(kTagExtraSamples, {0});
     },
     0},
    {"FourBitPaletteWithAnExtraSample",
     [](TiffBuilder&, TiffIfd& f) {
       // The extra sample that an 8-bit palette image may carry is refused at 4 bits.
       f.BasicImage(4, 2, 4, 2, 3).Strips({std::vector<uint8_t>(8)}).Short(kTagExtraSamples, {0});
     },
     12},
    {"YCbCrWithTwoSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 2, 6).Strips({std::vector<uint8_t>(16)}); }, 12},
    {"YCbCrWithThreeSamples",
     [](TiffBuilder&, TiffIfd& f) { f.BasicImage(4, 2, 8, 3, 6).Strips({std::vector<uint8_t>(24)}); }, 0},
    // Tiles.
    {"FullWidthTiles",
     [](TiffBuilder&, TiffIfd& f) {
       // A tile as wide as the image holds whole rows, just like a strip, so the two tiles can be
       // read as two strips of two rows.
       f.BasicImage(4, 4, 8, 1, 1).Tiles(4, 2, {std::vector<uint8_t>(8), std::vector<uint8_t>(8)});
     },
     0},
    {"NarrowTiles",
     [](TiffBuilder&, TiffIfd& f) {
       // 1000 pixels need four tiles of 256 side by side, so no tile holds a complete row and the
       // tiles cannot stand in for strips.
       f.BasicImage(1000, 4, 8, 1, 1).Tiles(256, 4, std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(8)));
     },
     37},
    {"TilesWithoutByteCounts",
     [](TiffBuilder&, TiffIfd& f) {
       // Tile offsets without their byte counts give the same status as a directory with neither
       // strips nor tiles.
       f.BasicImage(4, 4, 8, 1, 1).Tiles(4, 2, {std::vector<uint8_t>(8)}).Remove(kTagTileByteCounts);
     },
     6},
    {"NarrowTilesListedAsStrips",
     [](TiffBuilder&, TiffIfd& f) { Grey(f); f.Long(kTagTileWidth, {2}).Long(kTagTileLength, {2}); }, 37},
    {"SingleTileWithInterchangeNeedsOldJpeg",
     [](TiffBuilder&, TiffIfd& f) {
       // A 16 x 16 tile is wider than the 4-pixel image, so it is not a strip of whole rows. The
       // interchange tag does not help here, because the compression is not 6.
       f.BasicImage(4, 4, 8, 1, 1).Tiles(16, 16, {std::vector<uint8_t>(8)}).Long(kTagJpegInterchangeFormat, {8});
     },
     37},
    {"SingleTileWithInterchangeOldJpeg",
     [](TiffBuilder&, TiffIfd& f) {
       // Same tile and interchange tag as above, accepted now that the compression is 6.
       f.BasicImage(4, 4, 8, 3, 6).Tiles(16, 16, {std::vector<uint8_t>(8)}).Long(kTagJpegInterchangeFormat, {8});
       f.Short(kTagCompression, {6});
     },
     0},
    {"SingleOldJpegTileCoveringTheImage",
     [](TiffBuilder&, TiffIfd& f) {
       // The tile is wider and taller than the image (240 x 224 against 234 x 213), so it holds
       // the whole picture. With compression 6 that is enough, even without an interchange tag.
       f.BasicImage(234, 213, 8, 3, 6).Tiles(240, 224, {std::vector<uint8_t>(8)}).Short(kTagCompression, {6});
     },
     0},
    {"NarrowOldJpegTiles",
     [](TiffBuilder&, TiffIfd& f) {
       // Two tiles of 256 are needed across 500 pixels; compression 6 does not make side-by-side
       // tiles acceptable.
       f.BasicImage(500, 16, 8, 3, 6).Tiles(256, 16, {std::vector<uint8_t>(8), std::vector<uint8_t>(8)});
       f.Short(kTagCompression, {6});
     },
     37},
};

// Combine crosses the table with both byte orders, so adding a row adds two tests.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryStatus,
                         ::testing::Combine(::testing::ValuesIn(kStatusCases),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           // The byte order goes into the name because GoogleTest requires unique
                           // names within a suite. Case names must stay letters and digits, since
                           // they become part of the test name.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

class Directory : public ::testing::TestWithParam<TiffByteOrder> {};

// An empty directory has no width, hence status 4. A second directory does follow in the file, yet
// nextIfd stays 0, unlike the refused directory in NextDirectoryIsRecordedOnlyWhenReadable, whose
// successor is recorded.
TEST_P(Directory, NoEntriesIsStatusFourAndNoNextDirectory) {
  TiffBuilder b(GetParam());
  b.AddIfd();
  Grey(b.AddIfd());
  Decoded d = Decode(b);
  EXPECT_EQ(d.code(), 4);
  EXPECT_EQ(d.host->inst()->save.nextIfd, 0u);
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, FillsDefaultsAndKeepsTheFirstOccurrence) {
  TiffBuilder b(GetParam());
  auto& f = b.AddIfd();
  // Taking out SamplesPerPixel makes the reader supply it from the RGB photometric value.
  // KeepOrder is set before the repeated tags are added, so that the first entry in the file is
  // the first one added.
  f.BasicImage(4, 6, 8, 1, 2).Remove(kTagSamplesPerPixel).KeepOrder();
  // Six rows at three per strip need two strips, each of 4 pixels x 3 samples x 3 rows = 36 bytes.
  f.Strips({std::vector<uint8_t>(36), std::vector<uint8_t>(36)}).Long(kTagRowsPerStrip, {3});
  // A repeated entry is ignored, as the reference decoders do: the first
  // one counts (both out of line).
  f.Long(kTagColorMap, {1, 2, 3}).Short(kTagColorMap, {9, 8, 7, 6});
  // A second width. If it won, the checks below would find 590 instead of 4, and a different row
  // size.
  f.Long(kTagImageWidth, {590});
  // Rationals reach the description as whole numbers, rounded down: 300/1 gives 300 and 151/2 =
  // 75.5 gives 75.
  f.Rational(kTagXResolution, {{300, 1}}).Rational(kTagYResolution, {{151, 2}});
  Decoded d = Decode(b);
  ASSERT_EQ(d.code(), 0);
  // The file has no Compression entry. The default is stored as a real slot, marked present and of
  // type SHORT, so later readers need no special case for it.
  const rasterin::TagValue& compression = d.desc().slots[rasterin::kSlotCompression];
  EXPECT_EQ(compression.present, 1);
  EXPECT_EQ(compression.type, rasterin::kTypeShort);
  EXPECT_EQ(compression.value, 1u);
  EXPECT_EQ(d.Short(rasterin::kSlotSamplesPerPixel), 3);  // RGB without the tag
  EXPECT_EQ(d.Short(rasterin::kSlotPredictor), 1);
  EXPECT_EQ(d.Long(rasterin::kSlotRowsPerStrip), 3u);
  EXPECT_EQ(d.desc().stripCount, 2u);
  // 4 pixels x 3 samples x 8 bits = 96 bits, or 12 bytes; this depends on the defaulted sample
  // count as well as on the first width.
  EXPECT_EQ(d.desc().bytesPerRow, 12u);
  EXPECT_EQ(d.desc().alphaSample, -1);
  EXPECT_EQ(d.Long(rasterin::kSlotXResolution), 300u);
  EXPECT_EQ(d.Long(rasterin::kSlotYResolution), 75u);
  EXPECT_EQ(d.Long(rasterin::kSlotImageWidth), 4u);
  EXPECT_EQ(d.desc().slots[rasterin::kSlotColorMap].count, 3u);
  // Element 2 tells the two colour maps apart: the first entry has 3 there, the repeated one 7.
  // The count of 3 above does the same, since the repeated entry has four values.
  EXPECT_EQ(d.Element(rasterin::kSlotColorMap, 2) & 0xFFFF, 3u);
  EXPECT_EQ(d.desc().ifdOffset, b.IfdOffset(0));
  EXPECT_EQ(d.desc().version, 42);
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, RowsPerStripBecomesTheImageLength) {
  struct Case {
    uint32_t rows, strips, expected;
  };
  // The image has 6 rows. Values of 0xFFFFFFFF, 0 and 7 become 6. So does 2 with a single strip,
  // because that strip has to hold the whole image. 3 rows in 2 strips already describe the image
  // and stay as they are.
  for (const Case c : {Case{0xFFFFFFFFu, 2, 6}, Case{0, 2, 6}, Case{7, 2, 6}, Case{2, 1, 6}, Case{3, 2, 3}}) {
    TiffBuilder b(GetParam());
    auto& f = b.AddIfd();
    f.BasicImage(4, 6, 8, 1, 1).Long(kTagRowsPerStrip, {c.rows});
    f.Strips(std::vector<std::vector<uint8_t>>(c.strips, std::vector<uint8_t>(12)));
    Decoded d = Decode(b);
    ASSERT_EQ(d.code(), 0);
    EXPECT_EQ(d.Long(rasterin::kSlotRowsPerStrip), c.expected) << c.rows << " rows, " << c.strips << " strips";
    d.host->ExpectReleasedClean();
  }
}

TEST_P(Directory, FullWidthTilesAreTakenAsStrips) {
  TiffBuilder b(GetParam());
  auto& f = b.AddIfd();
  // Five rows in tiles of two need three tiles; the last one reaches past the bottom of the image.
  // The tiles are separate blobs of 8 bytes laid one after another, which is why the loop below
  // expects offsets 8 apart.
  f.BasicImage(4, 5, 8, 1, 1).Tiles(4, 2, {std::vector<uint8_t>(8, 1), std::vector<uint8_t>(8, 2), std::vector<uint8_t>(8, 3)});
  // Two LONGs take 8 bytes and do not fit the four-byte value field, so this tag gets a block of
  // its own. A single value would sit in the entry and leave nothing to free when TileLength takes
  // its place.
  f.Long(kTagRowsPerStrip, {1, 1});  // replaced by TileLength; its block is freed
  Decoded d = Decode(b);
  ASSERT_EQ(d.code(), 0);
  EXPECT_EQ(d.desc().stripCount, 3u);
  EXPECT_EQ(d.Long(rasterin::kSlotRowsPerStrip), 2u);
  const uint32_t firstTile = b.BlobOffset(0);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.Element(rasterin::kSlotStripOffsets, i), firstTile + 8 * i);
    EXPECT_EQ(d.Element(rasterin::kSlotStripByteCounts, i), 8u);
  }
  // Once the strip slots hold the tile tables, the tile slots are marked absent, so a table is not
  // listed under two tags. TileWidth has no strip counterpart and stays.
  EXPECT_EQ(d.desc().slots[rasterin::kSlotTileLength].present, 0);
  EXPECT_EQ(d.desc().slots[rasterin::kSlotTileOffsets].present, 0);
  EXPECT_EQ(d.desc().slots[rasterin::kSlotTileByteCounts].present, 0);
  EXPECT_EQ(d.desc().slots[rasterin::kSlotTileWidth].present, 1);
  d.host->ExpectReleasedClean();
}

// 70000 strips: every offset and the full count survive.
TEST_P(Directory, KeepsStripTablesOf65536EntriesAndMore) {
  constexpr uint32_t kStrips = 70000;
  TiffBuilder b(GetParam());
  std::vector<uint64_t> offsets(kStrips), counts(kStrips, 1);
  // Each offset differs from the others, so a wrapped index shows up: entry 65536 must be 65552,
  // while an index cut to 16 bits would read entry 0 and give 16.
  for (uint32_t i = 0; i < kStrips; ++i) offsets[i] = 16 + i;
  // Large enough that all offsets lie inside the file: the highest is 16 + 69999 = 70015 and the
  // blob alone has 70016 bytes.
  const BlobId pixels = b.AddBlob(std::vector<uint8_t>(kStrips + 16));
  // The tables are added as raw blobs, so Encode has to put their values in the file's byte order
  // first; the entries below then refer to them by offset.
  const BlobId offsetTable = b.AddBlob(b.Encode(kTiffLong, offsets));
  const BlobId countTable = b.AddBlob(b.Encode(kTiffLong, counts));
  (void)pixels;
  auto& f = b.AddIfd();
  f.BasicImage(1, kStrips, 8, 1, 1).Long(kTagRowsPerStrip, {1});
  f.RawEntry(kTagStripOffsets, kTiffLong, kStrips, V::OffsetOf(offsetTable));
  f.RawEntry(kTagStripByteCounts, kTiffLong, kStrips, V::OffsetOf(countTable));
  Decoded d = Decode(b);
  ASSERT_EQ(d.code(), 0);
  EXPECT_EQ(d.desc().stripCount, kStrips);
  // The indexes lie on both sides of the 16-bit limit, plus the first and last entry. From 65534
  // on, the offsets themselves also need more than 16 bits.
  for (uint32_t i : {0u, 65534u, 65535u, 65536u, kStrips - 1}) {
    EXPECT_EQ(d.Element(rasterin::kSlotStripOffsets, i), 16 + i) << i;
    EXPECT_EQ(d.Element(rasterin::kSlotStripByteCounts, i), 1u) << i;
  }
  d.host->ExpectReleasedClean();
}

constexpr uint32_t kEmptyList = 0xFFFFFFFFu;  // StripByteCounts with count 0

// The right count depends on where the builder places the strip and the directory, so 0 and 1 are
// symbols that the test turns into numbers after the file is built. A row can therefore not expect
// a literal count of 0 or 1.
struct RepairCase {
  const char* name;
  bool ifdsFirst;
  bool hasByteCounts;
  uint32_t byteCount;
  bool unknownSize;
  // Expected byte count, from the layout: 0 = to the end of the file,
  // 1 = to the directory, else the literal.
  uint32_t expected;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class SingleStripRepair : public ::testing::TestWithParam<std::tuple<RepairCase, TiffByteOrder>> {};

// Runs one image whose lone 8-byte strip has a right, wrong, empty or absent byte count. All cases
// must decode with status 0: the count is repaired, not refused.
TEST_P(SingleStripRepair, GivesAByteCountThatFitsTheFile) {
  const RepairCase& c = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  if (c.ifdsFirst) b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
  const BlobId strip = b.AddBlob(std::vector<uint8_t>(8, 0x55));
  auto& f = b.AddIfd();
  f.BasicImage(4, 2, 8, 1, 1).Long(kTagStripOffsets, {V::OffsetOf(strip)});
  // An empty list is an entry that exists but has no values, which is different from having no
  // entry. It is written raw with count 0, and kEmptyList is kept out of the next line, where it
  // would be stored as a real count.
  if (c.hasByteCounts && c.byteCount == kEmptyList) f.RawEntry(kTagStripByteCounts, kTiffLong, 0, 0);
  if (c.hasByteCounts && c.byteCount != kEmptyList) f.Long(kTagStripByteCounts, {c.byteCount});
  // Bytes after the last structure make "to the end of the file" differ from the end of the strip
  // or of the directory, so the repairs cannot be mistaken for one another.
  b.SetTrailer(std::vector<uint8_t>(20, 0));
  Decoded d = Decode(b, 0, [&](UnitHost& h) { h.file().failTell = c.unknownSize; });
  ASSERT_EQ(d.code(), 0);
  // When tell fails, the size counts as 0xFFFFFFFF and a strip running to the end gets 0xFFFFFFFF
  // - offset: for a strip at offset 8, that is 0xFFFFFFF7.
  const uint32_t fileSize = c.unknownSize ? 0xFFFFFFFFu : static_cast<uint32_t>(d.host->file().bytes.size());
  const uint32_t offset = b.BlobOffset(strip);
  uint32_t expected = c.expected;
  if (expected == 0) expected = fileSize - offset;
  // This test also sees the value the line above may have set. The two cannot clash: at least the
  // strip's 8 bytes and the 20 trailing ones lie between the offset and the end, so that
  // difference is never 1.
  if (expected == 1) expected = b.IfdOffset(0) - offset;
  const rasterin::TagValue& counts = d.desc().slots[rasterin::kSlotStripByteCounts];
  EXPECT_EQ(counts.present, 1);
  EXPECT_EQ(counts.type, rasterin::kTypeLong);
  // The repaired count has to be right both in the slot itself and through GetTagElement, since
  // callers may use either way to read it.
  EXPECT_EQ(counts.value, expected);
  EXPECT_EQ(d.Element(rasterin::kSlotStripByteCounts, 0), expected);
  d.host->ExpectReleasedClean();
}

// By default the directory comes after the strip, so an absent count can end there. With the
// directories first, the directory lies before the strip and gives no end, so the strip runs to
// the end of the file. A count of 0, one too large for the file, or an empty list also runs to the
// end, even with a directory behind the strip.
const RepairCase kRepairCases[] = {
    {"RightCountKept", false, true, 8, false, 8},
    {"ZeroRunsToTheEnd", false, true, 0, false, 0},
    {"TooLargeRunsToTheEnd", false, true, 100000, false, 0},
    {"AbsentEndsAtTheDirectory", false, false, 0, false, 1},
    {"AbsentWithDirectoryFirstRunsToTheEnd", true, false, 0, false, 0},
    {"ZeroWithUnknownSize", false, true, 0, true, 0},
    {"EmptyListRunsToTheEnd", false, true, kEmptyList, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SingleStripRepair,
                         ::testing::Combine(::testing::ValuesIn(kRepairCases),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

// alpha is an index among the extra samples, not among all samples of the pixel: in RgbSecondOfTwo
// it is 1, although that sample is the fifth of the pixel. -1 means no alpha. extraCount is kept
// apart from extraField so that an entry can hold more bytes than its count covers.
struct AlphaCase {
  const char* name;
  uint16_t photometric, samples;
  std::vector<uint8_t> extraField;  // ExtraSamples SHORTs as little-endian bytes
  uint32_t extraCount;
  int32_t alpha;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class AlphaSample : public ::testing::TestWithParam<std::tuple<AlphaCase, TiffByteOrder>> {};

TEST_P(AlphaSample, IsChosenFromTheValuesThatExist) {
  const AlphaCase& c = std::get<0>(GetParam());
  const TiffByteOrder order = std::get<1>(GetParam());
  TiffBuilder b(order);
  auto& f = b.AddIfd();
  f.BasicImage(2, 1, 8, c.samples, c.photometric).Strips({std::vector<uint8_t>(2 * c.samples)});
  std::vector<uint64_t> values;
  // Joins byte pairs into values, low byte first: {0, 0, 2, 0} becomes 0 and 2. Encode then writes
  // them in the file's order. Writing the bound as i + 1 < size keeps it correct for an empty
  // field, where size - 1 would wrap around.
  for (size_t i = 0; i + 1 < c.extraField.size(); i += 2) values.push_back(c.extraField[i] | c.extraField[i + 1] << 8);
  std::vector<uint8_t> payload = b.Encode(kTiffShort, values);
  // The payload and the count are passed separately. With {0, 0, 2, 0} and count 1, the entry has
  // one value, 0, and the 2 remains in the unused half of the value field.
  f.AddRaw(kTagExtraSamples, kTiffShort, payload, c.extraCount);
  Decoded d = Decode(b);
  ASSERT_EQ(d.code(), 0);
  EXPECT_EQ(d.desc().alphaSample, c.alpha);
  d.host->ExpectReleasedClean();
}

// With one or two extra samples, type 2 (unassociated) or type 1 (associated) is taken as alpha.
// With three, the rows show type 2 chosen at index 2 and type 1 passed over, giving -1. Type 0 is
// not taken as alpha, and CMYK gets none even when its extra sample has type 2.
const AlphaCase kAlphaCases[] = {
    {"RgbaUnassociated", 2, 4, {2, 0}, 1, 0},
    {"RgbaUnspecified", 2, 4, {0, 0}, 1, -1},
    {"RgbaAssociated", 2, 4, {1, 0}, 1, 0},
    {"RgbSecondOfTwo", 2, 5, {0, 0, 2, 0}, 2, 1},
    {"RgbAssociatedFirstOfTwo", 2, 5, {1, 0, 0, 0}, 2, 0},
    // The padding after a single value reads 2: it is not a second value.
    {"OneValueWithTwoInThePadding", 2, 4, {0, 0, 2, 0}, 1, -1},
    // The file lists two extra samples, the pixel holds one: index 1 would
    // name the next pixel's first sample.
    {"RgbIndexPastTheSamplesThePixelHolds", 2, 4, {0, 0, 2, 0}, 2, -1},
    {"CmykWithExtraHasNoAlpha", 5, 5, {2, 0}, 1, -1},
    {"GreyWithAlpha", 1, 2, {1, 0}, 1, 0},
    {"GreyWithThreeExtras", 1, 4, {0, 0, 0, 0, 2, 0}, 3, 2},
    {"ThreeExtrasWithoutUnassociated", 1, 4, {1, 0, 1, 0, 0, 0}, 3, -1},
    {"NoExtraValues", 1, 2, {}, 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, AlphaSample,
                         ::testing::Combine(::testing::ValuesIn(kAlphaCases),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

TEST_P(Directory, NextDirectoryIsRecordedOnlyWhenReadable) {
  struct Case {
    const char* name;
    int next;  // -1: the following IFD; else a literal pointer
    bool expectFollowing;
    uint32_t expectLiteral;
  };
  const Case cases[] = {
      {"FollowingDirectory", -1, true, 0},
      {"Zero", 0, false, 0},
      {"PastTheEnd", 0x00FFFFFF, false, 0},
      {"NearTheEndWithNothingFourBytesOn", -2, false, 0},
  };
  // An unreadable successor is not an error of this directory: the status stays 0 and the pointer
  // is recorded as 0, which ends the chain.
  for (const Case& c : cases) {
    TiffBuilder b(GetParam());
    Grey(b.AddIfd());
    Grey(b.AddIfd());
    // This first build just measures the file. A next pointer has a fixed width, so the build
    // inside Decode has the same size with the new pointer in it, and size - 4 still names a place
    // four bytes before the end.
    std::vector<uint8_t> probe = b.Build();
    if (c.next == -2) b.Ifd(0).SetNext(static_cast<uint32_t>(probe.size() - 4));
    if (c.next >= 0) b.Ifd(0).SetNext(static_cast<uint32_t>(c.next));
    Decoded d = Decode(b);
    EXPECT_EQ(d.code(), 0) << c.name;
    EXPECT_EQ(d.host->inst()->save.nextIfd, c.expectFollowing ? b.IfdOffset(1) : c.expectLiteral) << c.name;
    d.host->ExpectReleasedClean();
  }
  // A failing directory still records its successor.
  TiffBuilder b(GetParam());
  // Two bits per sample give status 12, but the successor is recorded all the same, so one refused
  // page does not cut off the pages after it.
  b.AddIfd().BasicImage(4, 2, 2, 1, 1).Strips({{1, 2}});
  Grey(b.AddIfd());
  Decoded d = Decode(b);
  EXPECT_EQ(d.code(), 12);
  EXPECT_EQ(d.host->inst()->save.nextIfd, b.IfdOffset(1));
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, UnknownFileSizeSkipsTheFirstStripTest) {
  TiffBuilder b(GetParam());
  Grey(b.AddIfd());
  // Size 0 means unknown. Compared literally, any strip offset would lie past the end and give -1,
  // as in FirstStripPastTheEndOfTheFile. The tweak has to run after the host is made, or the
  // host's own setup would count.
  Decoded d = Decode(b, 0, [](UnitHost& h) { h.inst()->state.fileSize = 0; });
  EXPECT_EQ(d.code(), 0);
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, ABailOutLeavesEveryBlockReleasable) {
  TiffBuilder b(GetParam());
  auto& f = b.AddIfd();
  // 48 SHORTs take 96 bytes and so need a block. ColorMap has a lower tag number than TileOffsets,
  // so its block exists when the undefined type stops the read.
  f.BasicImage(4, 2, 8, 3, 2).Strips({std::vector<uint8_t>(24)}).Short(kTagColorMap, std::vector<V>(48, V(1)));
  f.RawEntry(kTagTileOffsets, kTiffUndefined, 5, 8);  // after the blocks above, in tag order
  Decoded d = Decode(b);
  EXPECT_EQ(d.code(), kBail9);
  // Shows that the bail-out really came with blocks still held; without this, the release check
  // below could pass with nothing to release.
  EXPECT_GT(refhost::MemoryCheck().liveBlocks, 0u);
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, ReloadingADirectoryRebuildsTheDescription) {
  TiffBuilder b(GetParam());
  auto& f0 = b.AddIfd();
  f0.BasicImage(4, 2, 8, 3, 2).Strips({std::vector<uint8_t>(24)}).Short(kTagColorMap, std::vector<V>(48, V(7)));
  Grey(b.AddIfd());
  Decoded d = Decode(b);
  ASSERT_EQ(d.code(), 0);
  // The second directory replaces the first; the first one's blocks are freed.
  ASSERT_EQ(d.host->ReadDirectory(b.IfdOffset(1), OrderOf(GetParam())).status, TiffStatus::Ok);
  // The grey directory has no colour map, so a slot still marked present would be left over from
  // the first read.
  EXPECT_EQ(d.desc().slots[rasterin::kSlotColorMap].present, 0);
  EXPECT_EQ(d.Short(rasterin::kSlotPhotometric), 1);
  // The grey image's values all fit in their entries. Any block still live at this point would
  // therefore belong to the first directory.
  EXPECT_EQ(refhost::MemoryCheck().liveBlocks, 0u);
  d.host->ExpectReleasedClean();
}

TEST_P(Directory, LeavesADescriptionWithOpenDecoderStateWhole) {
  TiffBuilder b(GetParam());
  Grey(b.AddIfd());
  std::vector<uint8_t> file = b.Build();
  UnitHost host(file, 0, OrderOf(GetParam()));
  // Stands in for a strip decoder that is still open. The block is unlocked again at once, because
  // the handle in lzwState is what marks the description as in use.
  void* block = rasterin::MemAllocLockedZero(16, &host.desc().lzwState);
  ASSERT_NE(block, nullptr);
  rasterin::MemUnlock(host.desc().lzwState);
  // A marker value: a successful read of this one-strip image would set the count to 1, so finding
  // 7 afterwards shows that the refused read left the description alone.
  host.desc().stripCount = 7;
  EXPECT_EQ(host.ReadDirectory(b.IfdOffset(0), OrderOf(GetParam())).status, TiffStatus::ReadFailed);
  EXPECT_EQ(host.desc().stripCount, 7u);
  // The refused read does not free the decoder state, so the test has to do it before the memory
  // check.
  rasterin::MemFreeHandle(&host.desc().lzwState);
  host.ExpectReleasedClean();
}

// Repeated huge entries cannot make one directory load without bound when
// the file size is unknown.
TEST_P(Directory, OutOfLineLoadsAreBounded) {
  TiffBuilder b(GetParam());
  auto& f = b.AddIfd();
  Grey(f);
  f.RawEntry(kTagColorMap, kTiffShort, 40u << 20, 8);  // 80 MiB of values
  // With the size unknown, the list cannot be refused for running past the end of the file, so the
  // limit on loaded bytes has to stop it.
  Decoded d = Decode(b, 0, [](UnitHost& h) { h.inst()->state.fileSize = 0; });
  EXPECT_EQ(d.code(), kBail9);
  // A peak of 0 means the request was turned down before any memory was taken, not allocated and
  // then given back. The grey base does not disturb this, as its values sit in the entries.
  EXPECT_EQ(refhost::MemoryCheck().peakBytes, 0u);
  d.host->ExpectReleasedClean();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, Directory, ::testing::Values(kLittleEndian, kBigEndian),
                         [](const auto& info) { return std::string(info.param == kBigEndian ? "MM" : "II"); });

}  // namespace
}  // namespace tifftest
