// The plain property scan: which tags of IFD0 and of the EXIF directory
// become properties, how their texts and numbers reach the host, how ids are
// taken, and that hostile directories only shorten the output.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "host/host_io.h"
#include "metadata_fixture.h"
#include "support/tiff_builder.h"

namespace metadata_test {
namespace {

using testsupport::kBigEndian;
using testsupport::kLittleEndian;
using testsupport::TiffBuilder;
using testsupport::TiffByteOrder;
using testsupport::TiffIfd;
using testsupport::V;
namespace tt = testsupport;

constexpr uint32_t kDefault = kCharSetDefault;
constexpr uint32_t kUcs2 = kCharSetUcs2;

// Writes each unit low byte first whatever the file's byte order, because the XP texts are
// expected to read the same in little-endian and big-endian files. The text u"Ab" with terminate
// set becomes 'A', 0, 'b', 0, 0, 0.
std::vector<uint8_t> Utf16Le(const std::u16string& s, bool terminate) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

// Adds no terminating NUL, so a case decides for itself whether its text ends in one. A
// std::string built with an explicit length keeps its inner NULs: Str(std::string("a\0b\0", 4))
// gives four bytes.
std::vector<uint8_t> Str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Joins a UserComment's eight code bytes to its text. Both parts need an explicit length when they
// hold NULs, since a plain literal would stop at the first one.
std::vector<uint8_t> Concat(std::string a, std::string b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Expected property: text codes, or (number >= 0) an unsigned number in a
// format of its own.
struct Expect {
  std::string name;
  uint32_t charset;
  // One entry for each code the host receives. XP texts arrive as whole 16-bit units, while a
  // Unicode UserComment is expected byte by byte: "Hi" in two-byte units gives 'H', 0, 'i', 0.
  std::vector<uint32_t> codes;
  // Any negative value marks a text property, so the codes are compared only then.
  int64_t number = -1;
};

// The test adds IFD0 itself and hands it to build, so a case calls AddIfd only for further
// directories. The expect list is in the order of the reports and must be complete, because the
// number of properties is compared too.
struct PlainCase {
  // Becomes part of the test's name, so it must be unique and hold only letters and digits.
  const char* label;
  std::function<void(TiffBuilder&, TiffIfd&)> build;
  std::vector<Expect> expect;
};

// IFD1 as the EXIF directory of IFD0.
TiffIfd& AddExif(TiffBuilder& b, TiffIfd& ifd0) {
  // The pointer names directory 1 before that directory is added, so this must be the first AddIfd
  // after IFD0.
  ifd0.Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
  return b.AddIfd().SetNext(0);
}

// Built on first use and then kept. The suite's range, the test names and the test body all index
// this one list, so a new case needs only a new element here.
const std::vector<PlainCase>& PlainCases() {
  static const std::vector<PlainCase> cases = {
      {"AsciiTextsDropTheirTerminator",
       [](TiffBuilder&, TiffIfd& d) {
         // The empty Artist is still reported, as a text without codes; an ASCII entry whose count
         // is 0 is left out instead, as ZeroNumberAndEmptyTextAreLeftOut shows.
         d.Ascii(tt::kTagMake, "Acmec").Ascii(tt::kTagModel, "D7").Ascii(tt::kTagArtist, "")
             .Ascii(tt::kTagCopyright, "(c) X");
       },
       {{"Make", kDefault, Bytes("Acmec")}, {"Model", kDefault, Bytes("D7")}, {"Artist", kDefault, {}},
        {"Copyright", kDefault, Bytes("(c) X")}}},
      // Only a terminating NUL is dropped: an unterminated text keeps its
      // last character (as other readers show it).
      {"UnterminatedTextsKeepTheirLastCharacter",
       [](TiffBuilder&, TiffIfd& d) {
         // Covers both places a value can live: six bytes do not fit the entry's four-byte value
         // field and are stored elsewhere, while two bytes sit inside it.
         d.AddRaw(tt::kTagMake, tt::kTiffAscii, Str("Acmec!")).AddRaw(tt::kTagModel, tt::kTiffAscii, Str("ab"));
       },
       {{"Make", kDefault, Bytes("Acmec!")}, {"Model", kDefault, Bytes("ab")}}},
      {"NumbersTakeTwoIdsEach",
       [](TiffBuilder&, TiffIfd& d) {
         // Counting from the first id, ImageWidth takes +0 and its format +1, ImageLength +2 and
         // its format +3, and Make +4. The length 70000 is above 65535, so it also shows that a
         // LONG is not cut to 16 bits.
         d.Short(tt::kTagImageWidth, {640}).Long(tt::kTagImageLength, {70000}).Ascii(tt::kTagMake, "ab");
       },
       {{"ImageWidth", kDefault, {}, 640}, {"ImageLength", kDefault, {}, 70000}, {"Make", kDefault, Bytes("ab")}}},
      // An ASCII value ends at its first NUL, inline or not.
      {"TextsEndAtTheirFirstNul",
       [](TiffBuilder&, TiffIfd& d) {
         // Model's 16 bytes lie outside the entry and Make's four fit inside it, so the cut at the
         // first NUL is checked for both.
         d.AddRaw(tt::kTagModel, tt::kTiffAscii, Str(std::string("ION230\0\x7Fgarbage\0", 16)))
             .AddRaw(tt::kTagMake, tt::kTiffAscii, Str(std::string("a\0b\0", 4)));
       },
       {{"Make", kDefault, Bytes("a")}, {"Model", kDefault, Bytes("ION230")}}},
      // Numbers stored in any integer or rational type; a negative one is
      // absent.
      {"NumbersOfEveryIntegerAndRationalType",
       [](TiffBuilder& b, TiffIfd& d) {
         // 1281/2 is 640.5 and is reported as 640, the fraction dropped. 0xFFFF read as a signed
         // 16-bit number is -1, so ImageLength is absent.
         d.Rational(tt::kTagImageWidth, {{1281, 2}}).Add(tt::kTagImageLength, tt::kTiffSShort, {V(0xFFFF)});
         // PixelYDimension holds two values, and only the first, 7, is reported.
         AddExif(b, d).Add(40962, tt::kTiffSLong, {500}).Add(40963, tt::kTiffByte, {7, 8});
       },
       {{"ImageWidth", kDefault, {}, 640}, {"PixelXDimension", kDefault, {}, 500},
        {"PixelYDimension", kDefault, {}, 7}}},
      {"SignedRationalAndSignedByte",
       [](TiffBuilder& b, TiffIfd& d) {
         d.Add(tt::kTagImageWidth, tt::kTiffSByte, {V(0x05)});
         // The raw bytes are the same in both byte orders, yet negative in each: big-endian gives
         // -10/2 = -5, little-endian gives -150994945/33554432, about -4.5. One expectation
         // therefore serves both.
         d.AddRaw(tt::kTagImageLength, tt::kTiffSRational, Str(std::string("\xFF\xFF\xFF\xF6\x00\x00\x00\x02", 8)));
       },
       {{"ImageWidth", kDefault, {}, 5}}},
      {"ZeroNumberAndEmptyTextAreLeftOut",
       [](TiffBuilder&, TiffIfd& d) {
         // The two entries left out must not use up ids either: Make is expected to get the very
         // first one.
         d.Long(tt::kTagImageWidth, {0}).RawEntry(tt::kTagSoftware, tt::kTiffAscii, 0, 0).Ascii(tt::kTagMake, "m");
       },
       {{"Make", kDefault, Bytes("m")}}},
      {"XpTitleThenDateTime",
       [](TiffBuilder&, TiffIfd& d) {
         // Title is expected ahead of DateTime although its tag number is higher; KeepOrder is
         // there so that the entries stay as they were added.
         d.KeepOrder()
             .AddRaw(40091, tt::kTiffByte, Utf16Le(u"Ab\u20ACd", true))
             .Ascii(tt::kTagDateTime, "2024:01:02 03:04:05");
       },
       {{"Title", kUcs2, {'A', 'b', 0x20AC, 'd'}}, {"DateTime", kDefault, Bytes("2024:01:02 03:04:05")}}},
      // An odd inline byte count holds one unit and half of another: only
      // the whole unit is read.
      {"XpInlineOddCount",
       [](TiffBuilder&, TiffIfd& d) { d.AddRaw(40095, tt::kTiffByte, {'A', 0, 'B'}); },
       {{"Subject", kUcs2, {'A'}}}},
      // Texts typed SHORT or LONG: the byte length decides inline or not,
      // and inline bytes are taken in file order in either byte order.
      {"XpShortTypedInline",
       [](TiffBuilder&, TiffIfd& d) { d.AddRaw(40094, tt::kTiffShort, {'K', 0, 'w', 0}); },
       {{"Keywords", kUcs2, {'K', 'w'}}}},
      {"ShortTypedTextInline",
       [](TiffBuilder&, TiffIfd& d) { d.AddRaw(tt::kTagSoftware, tt::kTiffShort, {'H', 'i', '!', 0}); },
       {{"Software", kDefault, Bytes("Hi!")}}},
      {"LongTypedTextOutOfLine",
       [](TiffBuilder&, TiffIfd& d) { d.AddRaw(tt::kTagSoftware, tt::kTiffLong, Concat("Longer!", std::string(1, '\0'))); },
       {{"Software", kDefault, Bytes("Longer!")}}},
      {"UserCommentAsciiCodeSetsNoCharSet",
       [](TiffBuilder&, TiffIfd& d) {
         // The eight code bytes select the character set and are not part of the text, so only
         // "abcdef" is left once the NUL is dropped. A value of just eight bytes has no room for
         // text after a code, and the last UserComment case expects it to be shown as text itself.
         d.Undefined(37510, Concat(std::string("ASCII\0\0\0", 8), std::string("abcdef\0", 7)));
       },
       {{"UserComment", kDefault, Bytes("abcdef")}}},
      {"UserCommentUnicode",
       [](TiffBuilder&, TiffIfd& d) { d.Undefined(37510, Concat(std::string("UNICODE\0", 8), std::string("H\0i\0", 4))); },
       {{"UserComment", kUcs2, {'H', 0, 'i', 0}}}},
      {"UserCommentJis",
       [](TiffBuilder&, TiffIfd& d) { d.Undefined(37510, Concat(std::string("JIS\0\0\0\0\0", 8), std::string("ab\0", 3))); },
       {{"UserComment", kCharSetJis, Bytes("ab")}}},
      {"UserCommentOfEightBytesHasNoCode",
       [](TiffBuilder&, TiffIfd& d) { d.Undefined(37510, Concat(std::string("UNICODE", 7), std::string(1, '\0'))); },
       {{"UserComment", kDefault, Bytes("UNICODE")}}},
      {"ExifDirectoryIsFollowed",
       [](TiffBuilder& b, TiffIfd& d) {
         d.Ascii(tt::kTagMake, "Orbit");
         // Artist is reported from the EXIF directory as it would be from IFD0, while Orientation
         // is in neither expected list entry and so must produce no property. IFD0's own
         // properties come first.
         AddExif(b, d)
             .Ascii(36867, "2001:02:03 04:05:06")
             .Long(40962, {1024})
             .Short(40963, {768})
             .Ascii(tt::kTagArtist, "in exif")
             .Short(tt::kTagOrientation, {6});
       },
       {{"Make", kDefault, Bytes("Orbit")},
        {"Artist", kDefault, Bytes("in exif")},
        {"DateTimeOriginal", kDefault, Bytes("2001:02:03 04:05:06")},
        {"PixelXDimension", kDefault, {}, 1024},
        {"PixelYDimension", kDefault, {}, 768}}},
      {"ExifPointerBackToIfd0",
       [](TiffBuilder&, TiffIfd& d) { d.Ascii(tt::kTagMake, "once").Long(tt::kTagExifIfd, {V::IfdAt(0)}); },
       {{"Make", kDefault, Bytes("once")}}},
      {"ExifDirectoryPointingBackToIfd0",
       [](TiffBuilder& b, TiffIfd& d) {
         d.Ascii(tt::kTagMake, "ifd0");
         // The EXIF directory's own pointer leads back to a directory already reported, so Make
         // must appear once and the scan must end.
         AddExif(b, d).Ascii(tt::kTagModel, "exif").Long(tt::kTagExifIfd, {V::IfdAt(0)});
       },
       {{"Make", kDefault, Bytes("ifd0")}, {"Model", kDefault, Bytes("exif")}}},
  };
  return cases;
}

class PlainScan : public ::testing::TestWithParam<std::tuple<size_t, TiffByteOrder>> {};

// Builds one case in one byte order, runs the plain scan on it and compares the decoded properties
// one by one. A running id is advanced alongside, once for a text and twice for a number, so a
// skipped or extra id shows up at the property where it happens.
TEST_P(PlainScan, ReportsTheKnownTags) {
  const PlainCase& c = PlainCases()[std::get<0>(GetParam())];
  const bool big = std::get<1>(GetParam()) == kBigEndian;
  TiffBuilder b(std::get<1>(GetParam()));
  c.build(b, b.AddIfd());
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  host.Plain(0, b.IfdOffset(0), big);
  EXPECT_TRUE(BlocksWellFormed(host.recorder));
  const refhost::PropertyList list = host.List();
  // Must stop the test on a mismatch, because the loop below indexes the decoded list by the
  // expected count.
  ASSERT_EQ(list.properties.size(), c.expect.size()) << ::testing::PrintToString(Names(list));
  uint32_t id = kFirstId;
  for (size_t i = 0; i < c.expect.size(); ++i) {
    const Expect& want = c.expect[i];
    const refhost::Property& got = list.properties[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.charset, want.charset);
    EXPECT_EQ(got.id, id++);
    if (want.number >= 0) {
      ASSERT_EQ(got.type, refhost::PropertyValueType::Number);
      EXPECT_EQ(got.numbers[0].kind, kValueUnsigned32);
      EXPECT_EQ(got.numbers[0].integer, want.number);
      // The property's own integer format takes the next id.
      EXPECT_EQ(got.formatId, id++);
      ASSERT_EQ(list.formats.count(got.formatId), 1u);
      EXPECT_EQ(list.formats.at(got.formatId).picture, std::vector<uint32_t>(13, 0x101));
    } else {
      EXPECT_EQ(got.codes, want.codes);
      EXPECT_TRUE(got.numbers.empty());
    }
  }
  // Catches ids taken after the last property or for entries that were left out. For ImageWidth,
  // ImageLength and Make the next free id is kFirstId + 5.
  EXPECT_EQ(host.inst()->save.nextObjectId, id);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainScan,
                         ::testing::Combine(::testing::Range<size_t>(0, PlainCases().size()),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           // The byte order suffix keeps the names of a case's two runs apart, as
                           // googletest requires unique names.
                           return std::string(PlainCases()[std::get<0>(info.param)].label) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

// Hostile directories: whatever the entries claim, the scan reads only bytes
// of the file, ends, and leaves out what it cannot show.
struct HostileCase {
  const char* label;
  // The finished bytes are returned, not just the builder filled, so that a case can cut the file
  // after Build.
  std::function<std::vector<uint8_t>(TiffBuilder&)> build;  // returns the file
  std::vector<std::string> names;                            // properties expected
  // The default cannot be 0, since 0 is itself a length that cases set, meaning unknown.
  uint32_t fileSizeOverride = 0xFFFFFFFEu;                   // instance file length; default: real size
};

const std::vector<HostileCase>& HostileCases() {
  static const std::vector<HostileCase> cases = {
      // count + value wraps in 32 bits: must not pass the bounds test.
      {"HugeCountTextIsLeftOut",
       [](TiffBuilder& b) {
         // 0x80000000 + 0x80000010 is 0x100000010, which is only 0x10 in 32 bits and would look
         // like an end inside the file. The Model entry shows that the scan goes on after the bad
         // one.
         b.AddIfd().RawEntry(tt::kTagMake, tt::kTiffAscii, 0x80000000u, 0x80000010u).Ascii(tt::kTagModel, "ok");
         return b.Build();
       },
       {"Model"}},
      {"TextEndingAtEndOfFileIsKept",
       [](TiffBuilder& b) {
         // Directories first puts the blob at the end, so the text's sixth byte, its NUL, is the
         // last byte of the file.
         b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
         const auto blob = b.AddBlob({'A', 'c', 'm', 'e', 'c', 0});
         b.AddIfd().RawEntry(tt::kTagMake, tt::kTiffAscii, 6, V::OffsetOf(blob));
         return b.Build();
       },
       {"Make"}},
      {"TextOneBytePastEndOfFileIsLeftOut",
       [](TiffBuilder& b) {
         b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
         const auto blob = b.AddBlob({'A', 'c', 'm', 'e', 'c', 0});
         // The count is one more than the blob's six bytes, so the value would end one byte past
         // the file. It is dropped whole, not shortened.
         b.AddIfd().RawEntry(tt::kTagMake, tt::kTiffAscii, 7, V::OffsetOf(blob)).Ascii(tt::kTagModel, "m");
         return b.Build();
       },
       {"Model"}},
      {"EntryCountBeyondTheFile",
       [](TiffBuilder& b) {
         b.AddIfd().Ascii(tt::kTagMake, "a").Ascii(tt::kTagModel, "b").SetEntryCountOverride(60000);
         return b.Build();
       },
       {"Make", "Model"}},
      {"TruncatedInsideAnEntry",
       [](TiffBuilder& b) {
         b.AddIfd().Ascii(tt::kTagMake, "a").Ascii(tt::kTagModel, "b").Ascii(tt::kTagSoftware, "c");
         std::vector<uint8_t> file = b.Build();
         // Keeps the two-byte entry count, two full entries of 12 bytes and five bytes of the
         // third: 31 bytes from the start of the directory.
         file.resize(b.IfdOffset(0) + 2 + 12 * 2 + 5);  // third entry cut
         return file;
       },
       {"Make", "Model"}},
      {"ExifPointerPastEndOfFile",
       [](TiffBuilder& b) {
         b.AddIfd().Ascii(tt::kTagMake, "a").Long(tt::kTagExifIfd, {0x7FFFFFF0});
         return b.Build();
       },
       {"Make"}},
      // File length unknown (0): only the first entry is looked at, and a
      // text above 5 bytes cannot be shown.
      {"UnknownFileLengthFirstEntryOnly",
       [](TiffBuilder& b) {
         // With its NUL "abcd" is exactly five bytes, the longest text still shown. Model would be
         // short enough, but it is the second entry and is never reached.
         b.AddIfd().Ascii(tt::kTagMake, "abcd").Ascii(tt::kTagModel, "xy");
         return b.Build();
       },
       {"Make"},
       0},
      {"UnknownFileLengthLongTextLeftOut",
       [](TiffBuilder& b) {
         b.AddIfd().Ascii(tt::kTagMake, "abcdef");
         return b.Build();
       },
       {},
       0},
  };
  return cases;
}

class PlainHostile : public ::testing::TestWithParam<std::tuple<size_t, TiffByteOrder>> {};

TEST_P(PlainHostile, OnlyShortensTheOutput) {
  const HostileCase& c = HostileCases()[std::get<0>(GetParam())];
  TiffBuilder b(std::get<1>(GetParam()));
  const std::vector<uint8_t> file = c.build(b);
  MetadataHost host(file);
  // Changes only the length the instance believes in; the stream keeps all its bytes.
  if (c.fileSizeOverride != 0xFFFFFFFEu) host.inst()->state.fileSize = c.fileSizeOverride;
  // Parks the stream at a position the scan has no reason to leave it at, so that the check at the
  // end proves a restore.
  ASSERT_TRUE(rasterin::IoSeek(host.file(), kSeekFromStart, 3));
  host.Plain(0, b.IfdOffset(0), std::get<1>(GetParam()) == kBigEndian);
  EXPECT_TRUE(BlocksWellFormed(host.recorder));
  EXPECT_EQ(Names(host.List()), c.names);
  uint32_t position = 0;
  ASSERT_TRUE(rasterin::IoTell(host.file(), &position));
  EXPECT_EQ(position, 3u) << "the HostFile position is restored";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainHostile,
                         ::testing::Combine(::testing::Range<size_t>(0, HostileCases().size()),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(HostileCases()[std::get<0>(info.param)].label) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

// Puts 100 bytes in front of the TIFF data. "wrapped" with its NUL is eight bytes and so stored
// outside its entry, which means the base has to be added to the value's offset as well as to the
// directory's.
TEST(PlainScan, TiffDataAtAnOffsetUsesTheBase) {
  TiffBuilder b(kBigEndian);
  b.SetWrapper(100);
  b.AddIfd().Ascii(tt::kTagMake, "wrapped").Short(tt::kTagImageWidth, {33});
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  host.Plain(b.Base(), b.IfdOffset(0), true);
  const refhost::PropertyList list = host.List();
  ASSERT_NE(list.Find("Make"), nullptr);
  EXPECT_EQ(list.Find("Make")->codes, Bytes("wrapped"));
  ASSERT_NE(list.Find("ImageWidth"), nullptr);
  EXPECT_EQ(list.Find("ImageWidth")->numbers[0].integer, 33);
}

TEST(PlainScan, DirectoryOffsetPastEndOfFileEmitsNothing) {
  TiffBuilder b;
  b.AddIfd().Ascii(tt::kTagMake, "a");
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  host.Plain(0, static_cast<uint32_t>(file.size()) + 100, false);
  host.Plain(0xFFFFFFF0u, 0x100, false);  // base + offset beyond 32 bits
  EXPECT_TRUE(host.recorder.events.empty());
  // Neither call may take an id, just as neither may send anything to the host.
  EXPECT_EQ(host.inst()->save.nextObjectId, kFirstId);
}


// EXIF pointers chained through more directories than the scan keeps track
// of, closing into a cycle: the scan ends and reports no directory twice.
TEST(PlainScan, LongPointerCycleEndsWithoutRepeats) {
  // Each directory has its own Make text, so a repeated text means a repeated directory. The last
  // one, dir39, points back to dir0. The count is checked only as an upper limit, because the scan
  // may stop before it has followed all 40.
  constexpr uint32_t kDirectories = 40;
  TiffBuilder b(kBigEndian);
  for (uint32_t i = 0; i < kDirectories; ++i) {
    b.AddIfd()
        .Ascii(tt::kTagMake, "dir" + std::to_string(i))
        .Long(tt::kTagExifIfd, {V::IfdAt((i + 1) % kDirectories)})
        .SetNext(0);
  }
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  host.Plain(0, b.IfdOffset(0), true);
  const refhost::PropertyList list = host.List();
  ASSERT_FALSE(list.properties.empty());
  EXPECT_LE(list.properties.size(), kDirectories);
  std::set<std::string> seen;
  for (const refhost::Property& p : list.properties) {
    EXPECT_TRUE(seen.insert(p.TrimmedText()).second) << p.TrimmedText() << " reported twice";
  }
  EXPECT_EQ(list.properties[0].TrimmedText(), "dir0");
}

// Every truncation of a file rich in both scans' cases, and single-byte
// corruptions of it: the output only shortens, blocks stay well formed, and
// nothing is read outside the file (checked under the sanitizers).
TEST(Metadata, TruncatedAndCorruptedFilesStayInBounds) {
  for (TiffByteOrder order : {kLittleEndian, kBigEndian}) {
    TiffBuilder b(order);
    const std::string xmp = "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                            "xmlns:d=\"urn:d\" d:a=\"1\"/></rdf:RDF>";
    // Mixes inline and outside values, numbers, texts, XMP and pointers. Directory 2 is reached by
    // two routes, from the GPS pointer here and from tag 40965 in the EXIF directory.
    b.AddIfd()
        .Short(tt::kTagImageWidth, {7})
        .Long(tt::kTagImageLength, {3, 4})
        .Ascii(tt::kTagMake, "a make of some length")
        .Rational(tt::kTagXResolution, {{300, 1}})
        .AddRaw(700, tt::kTiffByte, std::vector<uint8_t>(xmp.begin(), xmp.end()))
        .AddRaw(40091, tt::kTiffByte, Utf16Le(u"title text", true))
        .Add(60012, tt::kTiffDouble, {V(uint64_t{0x4000000000000000u})})
        .Long(tt::kTagExifIfd, {V::IfdAt(1)})
        .Long(tt::kTagGpsIfd, {V::IfdAt(2)})
        .SetNext(0);
    b.AddIfd()
        .Undefined(37510, Concat(std::string("UNICODE\0", 8), std::string("t\0e\0x\0t\0", 8)))
        .Undefined(36864, {'0', '2', '3', '0'})
        .Long(40962, {64})
        .Long(40965, {V::IfdAt(2)})
        .SetNext(0);
    b.AddIfd().Ascii(1, "N").Rational(6, {{10, 1}}).SetNext(0);
    const std::vector<uint8_t> whole = b.Build();
    // XMP: none, as a data reference, through the service, in turn.
    const auto run = [&](const std::vector<uint8_t>& file, size_t way) {
      // Each run gets a fresh host, and both scans write to its one recorder, so the block check
      // covers their combined output. The directory offset is always that of the whole file, so in
      // short files it can lie past the end.
      MetadataHost host(file, 7);
      host.inst()->state.xmpAsDataRef = way % 3 == 1;
      host.inst()->state.xmpToProperties = way % 3 == 2;
      host.Plain(0, b.IfdOffset(0), order == kBigEndian);
      host.Full(0, b.IfdOffset(0), order == kBigEndian, static_cast<uint32_t>(file.size()));
      // Inside the lambda a failed ASSERT leaves only the lambda; the loops go on with the next
      // file.
      ASSERT_TRUE(BlocksWellFormed(host.recorder));
    };
    // Runs from the empty file up to and including the untouched one. The length also picks the
    // XMP way, so neighbouring lengths differ in it.
    for (size_t length = 0; length <= whole.size(); ++length) {
      run(std::vector<uint8_t>(whole.begin(), whole.begin() + length), length);
    }
    // A fixed seed gives the same 600 files on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < 600; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::vector<uint8_t> file = whole;
      // Flips one bit: bits 4 to 6 of the seed choose which, and the bits from 8 up choose the
      // byte.
      file[(seed >> 8) % file.size()] ^= static_cast<uint8_t>(1u << ((seed >> 4) & 7));
      // Odd rounds also overwrite a whole byte, which can reach values that a single flipped bit
      // cannot.
      if (i % 2) file[(seed >> 16) % file.size()] = static_cast<uint8_t>(seed >> 24);
      run(file, static_cast<size_t>(i));
    }
  }
}

}  // namespace
}  // namespace metadata_test
