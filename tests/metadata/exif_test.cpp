// The full metadata walk: reporting rules and names per directory, every
// value type, the Windows XP texts and UserComment codes, pointer loops,
// entries past the end of the file, format and id numbering, and the
// buffered handle reads it runs on.
#include <gtest/gtest.h>

#include "rasterin/options.h"

#include <cstring>
#include <functional>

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

// The subtraction runs in unsigned 32-bit arithmetic and wraps on purpose: with a first id of 500,
// k = 1 gives 501 - 0x100000 = 0xFFF001F5. That puts format ids near the top of the range, away
// from the property ids that count up from kFirstId. k starts at 1, since Expect uses 0 to mean
// text.
uint32_t FormatId(uint32_t k) { return kFirstId + k - 0x100000u; }

// Narrows each code to one char and keeps NULs, so the result can be compared with a std::string
// of explicit length. A code above 255 would lose its upper bits here, so this suits byte-sized
// expectations only.
std::string CodesText(const refhost::Property& p) {
  std::string s;
  for (uint32_t c : p.codes) s.push_back(static_cast<char>(c));
  return s;
}

// Copies by the string's own length. A value with embedded NULs must therefore come in as
// std::string(literal, length); a bare literal would stop at its first NUL.
std::vector<uint8_t> Str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Expected property of a full walk. Text: `value` holds the exact character
// codes (NULs included) and formatK is 0. Numbers: `value` is the list's
// ValueText ("72/1" for rationals), with the MetadataFormats k and the kind.
// A value "@n" stands for the offset of IFD n (pointer entries).
struct Expect {
  std::string name;
  std::string value;
  uint32_t formatK = 0;
  // Compared for each number of a property with a non-zero formatK; a text expectation never looks
  // at it.
  uint32_t kind = 0;
  uint32_t charset = kCharSetDefault;
};

::testing::AssertionResult Matches(const refhost::Property& got, const Expect& want, const TiffBuilder& b) {
  if (got.name != want.name) return ::testing::AssertionFailure() << "name " << got.name << " != " << want.name;
  if (got.charset != want.charset) return ::testing::AssertionFailure() << want.name << ": charset " << got.charset;
  std::string value = want.value;
  // Offsets are settled by the builder, so a pointer's expected value is looked up here and not
  // written into the table. "@1" becomes the decimal offset of IFD 1, in the form ValueText gives.
  if (!value.empty() && value[0] == '@') value = std::to_string(b.IfdOffset(std::stoul(value.substr(1))));
  // A text or a property without a value must carry no numbers at all; checking the codes alone
  // would let a numeric property pass against an empty expectation.
  if (want.formatK == 0) {
    if (!got.numbers.empty() || CodesText(got) != value) {
      return ::testing::AssertionFailure() << want.name << ": text \"" << CodesText(got) << "\" numbers "
                                           << got.numbers.size();
    }
    return ::testing::AssertionSuccess();
  }
  if (got.ValueText() != value) return ::testing::AssertionFailure() << want.name << ": value " << got.ValueText();
  // A rational contributes two numbers, so format and kind are checked on numerator and
  // denominator alike.
  for (const refhost::PropertyNumber& n : got.numbers) {
    if (n.formatId != FormatId(want.formatK) || n.kind != want.kind) {
      return ::testing::AssertionFailure() << want.name << ": format " << n.formatId << " kind " << n.kind;
    }
  }
  return ::testing::AssertionSuccess();
}

struct WalkCase {
  const char* label;
  std::function<void(TiffBuilder&)> build;  // IFD0 is IFD 0
  // In the order the properties are reported. Unless a case calls KeepOrder, that is ascending tag
  // order within a directory, whatever the order of the builder calls: Artist is added last in the
  // XP case and expected first.
  std::vector<Expect> expect;
};

// IFD0 -> EXIF (IFD 1) -> interoperability (IFD 2); IFD0 -> GPS (IFD 3).
void AllDirectories(TiffBuilder& b) {
  TiffIfd& ifd0 = b.AddIfd();
  // StripOffsets and BitsPerSample hold three values each and are absent from the expected list of
  // the plain walk; the multi-value test further down uses this same layout and does expect them.
  // Entry 60100 shows the opposite edge: no values, yet its name is reported.
  ifd0.Long(tt::kTagImageWidth, {100})
      .Ascii(tt::kTagMake, "Acmec")
      .Long(tt::kTagStripOffsets, {8, 9, 10})
      .Short(tt::kTagOrientation, {6})
      .Short(tt::kTagBitsPerSample, {8, 8, 8})
      .Rational(tt::kTagXResolution, {{72, 1}})
      .Long(tt::kTagExifIfd, {V::IfdAt(1)})
      .Long(tt::kTagGpsIfd, {V::IfdAt(3)})
      .Long(60100, {})  // count 0: reported, without a value
      .SetNext(0);
  // Three UNDEFINED entries of four bytes behave differently: 36864 and 40960 are expected as
  // text, 37121 is not expected at all. The SRATIONAL stores 0xFFFFFFFF over 3, which must come
  // out as -1/3 and so proves the signed reading. Entry 40965 is the sole way to the
  // interoperability directory, as the next pointers are 0.
  b.AddIfd()
      .Undefined(36864, Str("0230"))
      .Undefined(37121, {1, 2, 3, 0})
      .Undefined(40960, Str("0100"))
      .Ascii(36867, "2001:02:03 04:05:06")
      .Short(40962, {640})
      .Rational(33434, {{1, 125}})
      .Add(37380, tt::kTiffSRational, {V(0xFFFFFFFFu), V(3u)})
      .Long(40965, {V::IfdAt(2)})
      .Undefined(37510, Str("abcdefgh"))
      .SetNext(0);
  b.AddIfd().Ascii(1, "R98").Undefined(2, Str("0100")).SetNext(0);
  // The four-byte tag 0 and the three-rational tag 2 are left out of the plain walk's
  // expectations, while the single text and the single byte are reported.
  b.AddIfd()
      .Byte(0, {2, 2, 0, 0})
      .Ascii(1, "N")
      .Rational(2, {{35, 1}, {40, 1}, {0, 1}})
      .Byte(5, {1})
      .SetNext(0);
}

const std::vector<WalkCase>& WalkCases() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid and
  // the table is ready even when test registration asks for its size before any test runs.
  static const std::vector<WalkCase> cases = {
      {"EachDirectoryByItsRules",
       AllDirectories,
       {{"ImageWidth", "100", 1, kValueUnsigned32},
        {"Make", std::string("Acmec\0", 6)},
        {"TIFF_274", "6", 1, kValueUnsigned32},
        {"TIFF_282", "72/1", 1, kValueUnsigned32},
        {"TIFF_34665", "@1", 1, kValueUnsigned32},
        {"TIFF_34853", "@3", 1, kValueUnsigned32},
        {"TIFF_60100", ""},
        {"EXIF_33434", "1/125", 1, kValueUnsigned32},
        {"EXIF_36864", "0230"},
        {"DateTimeOriginal", std::string("2001:02:03 04:05:06\0", 20)},
        {"EXIF_37380", "-1/3", 1, kValueSigned32},
        {"UserComment", "abcdefgh"},
        {"EXIF_40960", "0100"},
        {"PixelXDimension", "640", 1, kValueUnsigned32},
        {"EXIF_40965", "@2", 1, kValueUnsigned32},
        {"EXIF_INTEROP_1", std::string("R98\0", 4)},
        {"EXIF_GPS_1", std::string("N\0", 2)},
        {"EXIF_GPS_5", "1", 5, kValueUnsigned32}}},
      // One entry of each type, count 1 (always reported); only the first
      // value of the numeric EXIF versions is taken.
      {"EveryFieldType",
       [](TiffBuilder& b) {
         // Signed and unsigned types share bit patterns to show the sign handling: 0xFFFFFFF0 is
         // 4294967280 as LONG and -16 as SLONG, and the SBYTE 0xFE is -2. Type 13 is handled as
         // raw bytes, so its count of 1 yields just the 9.
         b.AddIfd()
             .Byte(60001, {200})
             .Add(60006, tt::kTiffSByte, {0xFE})
             .Short(60003, {65535})
             .Add(60008, tt::kTiffSShort, {0xFFFF})
             .Long(60004, {0xFFFFFFF0u})
             .Add(60009, tt::kTiffSLong, {0xFFFFFFF0u})
             .Rational(60005, {{3000000000u, 7}})
             .Add(60010, tt::kTiffSRational, {V(0xFFFFFFFFu), V(3u)})
             .Add(60011, tt::kTiffFloat, {0x3FC00000u})            // 1.5f
             .Add(60012, tt::kTiffDouble, {V(uint64_t{0xC002000000000000u})})  // -2.25
             .Ascii(60002, "")
             .Undefined(60007, {0x7F})
             .RawEntryBytes(60013, 13, 1, {9, 8, 7, 6})
             .Long(tt::kTagExifIfd, {V::IfdAt(1)})
             .SetNext(0);
         // Ten bytes under an unknown type: the first eight are taken as the character code and
         // passed over, leaving "ij". The eight-byte comment in AllDirectories has nothing after
         // such a code and is kept whole.
         const auto comment = b.AddBlob(Str("abcdefghij"));
         b.AddIfd()
             .Short(36864, {7, 8, 9})
             .RawEntry(37510, 99, 10, V::OffsetOf(comment))  // unknown type: bytes at the offset
             .Long(40960, {0x01020304u, 5})
             .SetNext(0);
       },
       {{"TIFF_34665", "@1", 1, kValueUnsigned32},
        {"TIFF_60001", "200", 5, kValueUnsigned32},
        {"TIFF_60002", std::string(1, '\0')},
        {"TIFF_60003", "65535", 1, kValueUnsigned32},
        {"TIFF_60004", "4294967280", 1, kValueUnsigned32},
        {"TIFF_60005", "3000000000/7", 1, kValueUnsigned32},
        {"TIFF_60006", "-2", 1, kValueSigned32},
        {"TIFF_60007", "\x7F"},
        {"TIFF_60008", "-1", 1, kValueSigned32},
        {"TIFF_60009", "-16", 1, kValueSigned32},
        {"TIFF_60010", "-1/3", 1, kValueSigned32},
        {"TIFF_60011", "1.5", 2, kValueFloat32},
        {"TIFF_60012", "-2.25", 6, 0 /* kind by byte order, checked below */},
        {"TIFF_60013", "\x09"},
        {"EXIF_36864", "7", 1, kValueUnsigned32},
        {"UserComment", "ij"},
        {"EXIF_40960", "16909060", 1, kValueUnsigned32}}},
      {"WindowsXpTexts",
       [](TiffBuilder& b) {
         // The bytes are laid down as given in both byte orders and the same text is expected, so
         // units are paired low byte first even in a big-endian file. "Hi" ends before its zero
         // unit, the lone 'x' is dropped, and the ASCII-typed 40092 follows the ordinary text
         // rule, keeping its NUL and the default character set. 'S' is reported as the number 83.
         b.AddIfd()
             .AddRaw(40091, tt::kTiffByte, {'H', 0, 'i', 0, 0, 0})
             .AddRaw(40093, tt::kTiffShort, {'A', 0, 'u', 0})
             .AddRaw(40094, tt::kTiffByte, {'K', 0, 'w', 0, 'x'})  // odd count: half a unit at the end
             .Ascii(40092, "plain")
             .AddRaw(40095, tt::kTiffByte, {'S'})  // count 1: an ordinary byte value
             .Ascii(tt::kTagArtist, "after");
       },
       {{"Artist", std::string("after\0", 6)},
        {"Title", "Hi", 0, 0, kCharSetUcs2},
        {"Comment", std::string("plain\0", 6)},
        {"Author", "Au", 0, 0, kCharSetUcs2},
        {"Keywords", "Kw", 0, 0, kCharSetUcs2},
        {"Subject", "83", 5, kValueUnsigned32}}},
      {"XpTextPastEndOfFileEndsIfd0",
       [](TiffBuilder& b) {
         // KeepOrder is what gives this case its meaning: sorted by tag, Model (272) would come
         // before 40091 and be reported before the unreadable text ends the directory.
         b.AddIfd()
             .KeepOrder()
             .Ascii(tt::kTagMake, "first")
             .RawEntry(40091, tt::kTiffByte, 100, 0x7FFFFF00u)
             .Ascii(tt::kTagModel, "never");
       },
       {{"Make", std::string("first\0", 6)}}},
      {"UserCommentUnicode",
       [](TiffBuilder& b) {
         b.AddIfd().Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
         // Eight code bytes and four text bytes make the 12. The text is expected as one code per
         // stored byte, zeros included, unlike the XP texts, where each pair is already one code.
         b.AddIfd().Undefined(37510, Str(std::string("UNICODE\0H\0i\0", 12))).SetNext(0);
       },
       {{"TIFF_34665", "@1", 1, kValueUnsigned32}, {"UserComment", std::string("H\0i\0", 4), 0, 0, kCharSetUcs2}}},
      {"UserCommentJis",
       [](TiffBuilder& b) {
         b.AddIfd().Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
         // The code is padded with NULs to eight bytes, so "ab" starts at byte 8 of the 10 and is
         // tagged with the JIS character set.
         b.AddIfd().Undefined(37510, Str(std::string("JIS\0\0\0\0\0ab", 10))).SetNext(0);
       },
       {{"TIFF_34665", "@1", 1, kValueUnsigned32}, {"UserComment", "ab", 0, 0, kCharSetJis}}},
      {"UserCommentAscii",
       [](TiffBuilder& b) {
         b.AddIfd().Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
         // The ASCII code is stripped like the others but leaves the default character set, and
         // the text's closing NUL is passed on.
         b.AddIfd().Undefined(37510, Str(std::string("ASCII\0\0\0abc\0", 12))).SetNext(0);
       },
       {{"TIFF_34665", "@1", 1, kValueUnsigned32}, {"UserComment", std::string("abc\0", 4)}}},
      {"UserCommentCodeOnly",
       [](TiffBuilder& b) {
         b.AddIfd().Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
         // Exactly eight bytes leave no text behind the code, so the value is reported whole and
         // with the default character set, not as an empty Unicode text.
         b.AddIfd().Undefined(37510, Str(std::string("UNICODE\0", 8))).SetNext(0);
       },
       {{"TIFF_34665", "@1", 1, kValueUnsigned32}, {"UserComment", std::string("UNICODE\0", 8)}}},
      // An ASCII value ends at its first NUL (which is passed), inline or not.
      {"TextsEndAtTheirFirstNul",
       [](TiffBuilder& b) {
         // Four bytes fit in the entry's value field and sixteen do not, so the two entries cover
         // the inline read and the read at an offset.
         b.AddIfd()
             .AddRaw(tt::kTagMake, tt::kTiffAscii, Str(std::string("a\0b\0", 4)))
             .AddRaw(tt::kTagModel, tt::kTiffAscii, Str(std::string("ION230\0\x7Fgarbage\0", 16)));
       },
       {{"Make", std::string("a\0", 2)}, {"Model", std::string("ION230\0", 7)}}},
      // A repeated entry: the first one is reported, the repeat passed over.
      {"RepeatedEntry",
       [](TiffBuilder& b) {
         // KeepOrder holds the repeat apart from its first occurrence, so comparing a tag with
         // just the one before it would not catch it.
         b.AddIfd().KeepOrder().Ascii(tt::kTagMake, "first").Ascii(tt::kTagModel, "m").Ascii(tt::kTagMake, "second");
       },
       {{"Make", std::string("first\0", 6)}, {"Model", std::string("m\0", 2)}}},
      // Pointer loops: no directory is walked twice.
      {"PointerLoops",
       [](TiffBuilder& b) {
         // GPS points back to IFD0, and the EXIF directory's own pointer names itself. The
         // pointers are still reported with their offsets; what must not happen is a second set of
         // entries from the same directory. Model found inside EXIF is named EXIF_272, since names
         // go by the directory walked.
         b.AddIfd()
             .Ascii(tt::kTagMake, "m")
             .Long(tt::kTagExifIfd, {V::IfdAt(1)})
             .Long(tt::kTagGpsIfd, {V::IfdAt(0)})
             .SetNext(0);
         b.AddIfd().Ascii(tt::kTagModel, "e").Long(40965, {V::IfdAt(1)}).SetNext(0);
       },
       {{"Make", std::string("m\0", 2)},
        {"TIFF_34665", "@1", 1, kValueUnsigned32},
        {"TIFF_34853", "@0", 1, kValueUnsigned32},
        {"EXIF_272", std::string("e\0", 2)},
        {"EXIF_40965", "@1", 1, kValueUnsigned32}}},
      {"ExifPointsToIfd0AndGpsToExif",
       [](TiffBuilder& b) {
         // Both pointers lead to IFD0, which is already being walked, so Make appears once and no
         // EXIF_ or EXIF_GPS_ property follows.
         b.AddIfd()
             .Ascii(tt::kTagMake, "m")
             .Long(tt::kTagExifIfd, {V::IfdAt(0)})
             .Long(tt::kTagGpsIfd, {V::IfdAt(0)})
             .SetNext(0);
       },
       {{"Make", std::string("m\0", 2)},
        {"TIFF_34665", "@0", 1, kValueUnsigned32},
        {"TIFF_34853", "@0", 1, kValueUnsigned32}}},
      // Values that cannot be read keep their property's name only; a text
      // stops at the end of the file.
      {"ValuesPastEndOfFile",
       [](TiffBuilder& b) {
         // Directories first puts the blob at the very end of the file, which lets a 50-byte text
         // at "tail" run out after four bytes.
         b.SetLayout(TiffBuilder::Layout::kIfdsFirst);
         const auto tail = b.AddBlob(Str("tail"));
         // For Make, offset plus count is 0x80000010 + 0x80000000, which wraps to 0x10 in 32 bits
         // and would look like a range inside the file. The EXIF pointer is reported as a number
         // even though nothing can be read where it leads.
         b.AddIfd()
             .RawEntry(tt::kTagMake, tt::kTiffAscii, 0x80000000u, 0x80000010u)
             .RawEntry(tt::kTagModel, tt::kTiffAscii, 50, V::OffsetOf(tail))
             .RawEntry(tt::kTagXResolution, tt::kTiffRational, 1, 0x7FFFFFF0u)
             .RawEntry(60012, tt::kTiffDouble, 1, 0x7FFFFFF0u)
             .RawEntry(60003, tt::kTiffShort, 1, 0)  // inline: fine
             .Long(tt::kTagExifIfd, {0x7FFFFFF0u})
             .SetNext(0);
       },
       {{"Make", ""},
        {"Model", "tail"},
        {"TIFF_282", ""},
        {"TIFF_34665", "2147483632", 1, kValueUnsigned32},
        {"TIFF_60003", "0", 1, kValueUnsigned32},
        {"TIFF_60012", ""}}},
  };
  return cases;
}

// The parameter is an index into WalkCases, with the byte order beside it. The plain TEST cases
// below can share the suite name because the instantiated ones run under the "Cases/" prefix.
class FullWalk : public ::testing::TestWithParam<std::tuple<size_t, TiffByteOrder>> {};

TEST_P(FullWalk, ReportsEntriesByTheRules) {
  const WalkCase& c = WalkCases()[std::get<0>(GetParam())];
  const bool big = std::get<1>(GetParam()) == kBigEndian;
  TiffBuilder b(std::get<1>(GetParam()));
  c.build(b);
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  const uint32_t next = host.Full(0, b.IfdOffset(0), big, static_cast<uint32_t>(file.size()));
  EXPECT_TRUE(BlocksWellFormed(host.recorder));
  const refhost::PropertyList list = host.List();
  // Must be an ASSERT: the loop below indexes the property list by the expectation's size.
  // Printing the names shows which entry is extra or absent.
  ASSERT_EQ(list.properties.size(), c.expect.size()) << ::testing::PrintToString(Names(list));
  for (size_t i = 0; i < c.expect.size(); ++i) {
    // Works on a copy, because the table is shared by both byte orders and the kind of a double
    // differs between them. The formatK test leaves out the unreadable 60012, which is expected as
    // a name without a value.
    Expect want = c.expect[i];
    if (want.name == "TIFF_60012" && want.formatK != 0) want.kind = big ? kValueDoubleBe : kValueDoubleLe;
    EXPECT_TRUE(Matches(list.properties[i], want, b));
    EXPECT_EQ(list.properties[i].id, kFirstId + i);
  }
  // The walk returns the next free id, so a caller can go on numbering from there. Reported
  // properties take one id each, including those without a value; entries passed over take none.
  EXPECT_EQ(next, kFirstId + c.expect.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FullWalk,
                         ::testing::Combine(::testing::Range<size_t>(0, WalkCases().size()),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           // The generated names must be unique and made of letters, digits and
                           // underscores, so a new case's label has to keep to that.
                           return std::string(WalkCases()[std::get<0>(info.param)].label) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

// The host pairs a "UNICODE" UserComment's bytes itself, also when none of
// them is 0.
TEST(FullWalk, UnicodeUserCommentReachesTheListAsText) {
  // Units are read low byte first: E5 65 is 0x65E5, which ValueText gives in UTF-8 as E6 97 A5.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("UNICODE\0\xE5\x65\x2C\x67", 12), "\xE6\x97\xA5\xE6\x9C\xAC"},  // U+65E5 U+672C
      {std::string("UNICODE\0A\0b\0", 12), "Ab"},
  };
  for (const auto& [stored, text] : cases) {
    TiffBuilder b;
    b.AddIfd().Long(tt::kTagExifIfd, {V::IfdAt(1)}).SetNext(0);
    b.AddIfd().Undefined(37510, Str(stored)).SetNext(0);
    const std::vector<uint8_t> file = b.Build();
    MetadataHost host(file);
    host.Full(0, b.IfdOffset(0), false, static_cast<uint32_t>(file.size()));
    const refhost::PropertyList list = host.List();
    // Property 0 is the EXIF pointer in IFD0, property 1 the comment itself.
    ASSERT_EQ(list.properties.size(), 2u);
    EXPECT_EQ(list.properties[1].ValueText(), text);
  }
}

TEST(FullWalk, DoubleBytesStayInFileOrderWithTheirKind) {
  for (TiffByteOrder order : {kLittleEndian, kBigEndian}) {
    TiffBuilder b(order);
    b.AddIfd().Add(60012, tt::kTiffDouble, {V(uint64_t{0xC002000000000000u})});
    const std::vector<uint8_t> file = b.Build();
    MetadataHost host(file);
    host.Full(0, b.IfdOffset(0), order == kBigEndian, static_cast<uint32_t>(file.size()));
    const refhost::CallbackEvent* put = nullptr;
    for (const refhost::CallbackEvent& e : host.recorder.events) {
      if (e.id == kCbPutValue && (e.args[0] == kValueDoubleLe || e.args[0] == kValueDoubleBe)) put = &e;
    }
    ASSERT_NE(put, nullptr);  // the last one: the formats' thresholds come first
    // The pattern 0xC002000000000000 is -2.25: sign set, exponent 1, mantissa 1.125. The walk
    // hands over the eight bytes unswapped and lets the kind tell the host how to read them, so
    // these arrays are the file's own bytes.
    const std::vector<uint8_t> le = {0, 0, 0, 0, 0, 0, 0x02, 0xC0};
    const std::vector<uint8_t> be = {0xC0, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(put->args[0], order == kBigEndian ? kValueDoubleBe : kValueDoubleLe);
    EXPECT_EQ(put->data, order == kBigEndian ? be : le);
  }
}

// First id 500, format base 500: the eight formats get 0xFFF001F5..FC and
// are defined in the order 1, 5, 2, 3, 4, 6, 7, 8 before any property.
TEST(FullWalk, MetadataFormatsComeFirstWithTheirIds) {
  TiffBuilder b;
  b.AddIfd().Short(tt::kTagOrientation, {1});
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  // One property moves the returned id on by one: the eight formats draw their ids from a separate
  // range and do not use up property ids.
  EXPECT_EQ(host.Full(0, b.IfdOffset(0), false, static_cast<uint32_t>(file.size())), kFirstId + 1);
  EXPECT_EQ(FormatId(1), 0xFFF001F5u);
  std::vector<uint32_t> order;
  for (const refhost::CallbackEvent& e : host.recorder.events) {
    // Stopping at the first property block means a format defined too late is absent from the
    // list, so the comparison below checks both the order and the position.
    if (e.id == kCbTaggedBegin && e.args[0] == kTaggedPropertyBlock) break;
    if (e.id == kCbTaggedBegin && e.args[0] == kTaggedNumberFormatBlock) order.push_back(static_cast<uint32_t>(e.args[1]));
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{FormatId(1), FormatId(5), FormatId(2), FormatId(3), FormatId(4),
                                          FormatId(6), FormatId(7), FormatId(8)}));
  const refhost::PropertyList list = host.List();
  // Three pictures serve six formats: integer for 1 and 5, scientific for 3 and 7, fixed for 4 and
  // 8. Built up, they are 13, 18 and 27 codes long.
  const std::vector<uint32_t> integer(13, 0x101);
  std::vector<uint32_t> fixed(13, 0x101);
  fixed.push_back(0x103);
  fixed.insert(fixed.end(), 13, 0x101);
  std::vector<uint32_t> scientific = {0x101, 0x103};
  scientific.insert(scientific.end(), 13, 0x101);
  scientific.insert(scientific.end(), {0x10B, 0x101, 0x101});
  EXPECT_EQ(list.formats.at(FormatId(1)).picture, integer);
  ASSERT_EQ(list.formats.at(FormatId(1)).attributes.size(), 1u);
  EXPECT_EQ(list.formats.at(FormatId(1)).attributes[0].selector, 0u);
  EXPECT_EQ(list.formats.at(FormatId(5)).picture, integer);
  EXPECT_EQ(list.formats.at(FormatId(3)).picture, scientific);
  EXPECT_EQ(list.formats.at(FormatId(4)).picture, fixed);
  EXPECT_EQ(list.formats.at(FormatId(7)).picture, scientific);
  EXPECT_EQ(list.formats.at(FormatId(8)).picture, fixed);
  // Formats 2 and 6 choose between others by size: 2 refers to 3 and 4, 6 refers to 7 and 8, in
  // each pair the scientific one first. Their two values are the thresholds, stored as floats for
  // 2 and as doubles for 6.
  for (uint32_t k : {2u, 6u}) {
    const refhost::NumberFormat& f = list.formats.at(FormatId(k));
    ASSERT_EQ(f.attributes.size(), 2u);
    EXPECT_EQ(f.attributes[0].selector, 2u);
    EXPECT_EQ(f.attributes[0].value, FormatId(k + 1));
    EXPECT_EQ(f.attributes[1].selector, 4u);
    EXPECT_EQ(f.attributes[1].value, FormatId(k + 2));
    ASSERT_EQ(f.values.size(), 2u);
    for (const refhost::PropertyNumber& n : f.values) {
      EXPECT_EQ(n.kind, k == 2 ? kValueFloat32 : kValueDoubleLe);
      EXPECT_DOUBLE_EQ(n.real, k == 2 ? static_cast<double>(1.0e10f) : 99999999999999.0);
    }
  }
  for (const refhost::CallbackEvent& e : host.recorder.events) {
    if (e.id == kCbAttribute) {
      EXPECT_EQ(e.args[0], 0x80u);
    }
  }
}

// The directory of IFD0 must fit: offset + 12 x count one byte beyond the
// file gives nothing at all; exactly at the end it is read.
TEST(FullWalk, Ifd0MustFitTheFile) {
  TiffBuilder b;
  b.AddIfd().Short(tt::kTagOrientation, {1}).Short(tt::kTagCompression, {1});
  const std::vector<uint8_t> built = b.Build();
  // Two entries of 12 bytes give a limit of offset + 24. The two-byte entry count in front of them
  // is not part of the sum, so a stricter limit that included it would fail the first round of
  // this loop.
  const uint32_t fits = b.IfdOffset(0) + 12 * 2;
  for (uint32_t length : {fits, fits - 1}) {
    std::vector<uint8_t> file(built.begin(), built.begin() + std::min<size_t>(length, built.size()));
    MetadataHost host(file);
    const uint32_t next = host.Full(0, b.IfdOffset(0), false, length);
    if (length == fits) {
      EXPECT_GT(host.recorder.events.size(), 0u);
    } else {
      EXPECT_TRUE(host.recorder.events.empty());
      EXPECT_EQ(next, kFirstId);
    }
  }
  // One host serves two refused calls: a directory offset ten bytes past the end, and a pair whose
  // sum wraps to 0xF0 in 32 bits. Neither may make a single callback, not even for the formats.
  MetadataHost empty(built);
  EXPECT_EQ(empty.Full(0, static_cast<uint32_t>(built.size()) + 10, false, static_cast<uint32_t>(built.size())),
            kFirstId);
  EXPECT_EQ(empty.Full(0xFFFFFFF0u, 0x100, false, static_cast<uint32_t>(built.size())), kFirstId);
  EXPECT_TRUE(empty.recorder.events.empty());
}

TEST(FullWalk, EmptyIfd0DefinesFormatsOnly) {
  TiffBuilder b;
  b.AddIfd();
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  // A directory of zero entries still passes the size check, so the formats are defined, unlike
  // for a directory that does not fit. The returned id does not move.
  EXPECT_EQ(host.Full(0, b.IfdOffset(0), false, static_cast<uint32_t>(file.size())), kFirstId);
  EXPECT_EQ(host.List().formats.size(), 8u);
  EXPECT_TRUE(host.List().properties.empty());
}

// A rich file walked with every small buffer size, the handle's position
// restored, and the file length found by the walker itself: all give the
// same calls as one big buffer with the length given.
TEST(FullWalk, BufferEdgesAndUnknownLengthChangeNothing) {
  for (TiffByteOrder order : {kLittleEndian, kBigEndian}) {
    TiffBuilder b(order);
    AllDirectories(b);
    // Adds a two-byte text and an eight-byte double to the layout, so those reads are also split
    // across refills.
    b.Ifd(0).AddRaw(40091, tt::kTiffByte, {'H', 0, 'i', 0, 0, 0}).Add(60012, tt::kTiffDouble, {V(uint64_t{0x4000000000000000u})});
    const std::vector<uint8_t> file = b.Build();
    const bool big = order == kBigEndian;
    MetadataHost reference(file);
    const uint32_t next = reference.Full(0, b.IfdOffset(0), big, static_cast<uint32_t>(file.size()));
    // Guards against an empty comparison: two walks that both reported nothing would otherwise
    // count as equal.
    ASSERT_GT(reference.recorder.events.size(), 100u);
    // A size of 1 refills on every byte, and 11, 12 and 13 lie around the 12-byte directory entry,
    // so fields straddle the buffer edge at shifting places. Length 0 asks the walk to find the
    // file's length itself.
    for (uint32_t bufferSize : {1u, 2u, 3u, 5u, 7u, 11u, 12u, 13u, 16u, 31u}) {
      for (uint32_t length : {static_cast<uint32_t>(file.size()), 0u}) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize) + " length " + std::to_string(length));
        MetadataHost host(file, bufferSize);
        // Seeking to 5 and reading one byte leaves the position at 6. After the walk both the
        // reported position and the next byte must agree with that, which shows that the buffer
        // contents were restored along with the number.
        ASSERT_EQ(rasterin::HandleSeek(host.handle(), 5, 0), 0);
        ASSERT_EQ(rasterin::HandleGetByte(host.handle()), file[5]);
        EXPECT_EQ(host.Full(0, b.IfdOffset(0), big, length), next);
        EXPECT_EQ(rasterin::HandlePosition(host.handle()), 6u);
        EXPECT_EQ(rasterin::HandleGetByte(host.handle()), file[6]);
        ASSERT_EQ(host.recorder.events.size(), reference.recorder.events.size());
        for (size_t i = 0; i < host.recorder.events.size(); ++i) {
          const refhost::CallbackEvent& a = host.recorder.events[i];
          const refhost::CallbackEvent& r = reference.recorder.events[i];
          ASSERT_TRUE(a.id == r.id && a.args == r.args && a.data == r.data) << "event " << i;
        }
      }
    }
  }
}

TEST(FullWalk, UnknownLengthThatCannotBeFoundEndsTheWalk) {
  TiffBuilder b;
  b.AddIfd().Short(tt::kTagOrientation, {1});
  const std::vector<uint8_t> file = b.Build();
  MetadataHost host(file);
  // With length 0 the walk has to find the end of the file through the stream; the fault set here
  // makes that fail, and the walk then stops before defining even the formats.
  refhost::SetStreamFaults(host.file(), true, false);
  EXPECT_EQ(host.Full(0, b.IfdOffset(0), false, 0), kFirstId);
  EXPECT_TRUE(host.recorder.events.empty());
}

// ---- The buffered reads ----------------------------------------------------------

TEST(HandleReads, BytesAcrossRefillsThenEndOfData) {
  const std::vector<uint8_t> file = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  // The sizes cover a file that divides evenly into fills (1), ends in a partial fill (3 and 4),
  // fills the buffer exactly (10) and leaves it part empty (64).
  for (uint32_t bufferSize : {1u, 3u, 4u, 10u, 64u}) {
    MetadataHost host(file, bufferSize);
    HostFileHandle* h = host.handle();
    for (uint8_t want : file) ASSERT_EQ(rasterin::HandleGetByte(h), want) << bufferSize;
    // remaining is unsigned in the record: an empty buffer must refill, not
    // hand out bytes from before the buffer.
    EXPECT_EQ(rasterin::HandleGetByte(h), -1);
    // Reading again at the end must give -1 once more. The wider reads below combine such bytes
    // into all ones, so their callers cannot tell the end of the data from a stored 0xFFFF.
    EXPECT_EQ(rasterin::HandleGetByte(h), -1);
    EXPECT_EQ(h->remaining, 0u);
    EXPECT_EQ(rasterin::HandleRead16(h, false), 0xFFFF);
    EXPECT_EQ(rasterin::HandleRead32(h, true), 0xFFFFFFFFu);
  }
}

TEST(HandleReads, SixteenAndThirtyTwoBitsInBothOrdersAndPartialAtEnd) {
  const std::vector<uint8_t> file = {0x12, 0x34, 0x56, 0x78, 0x9A};
  // A three-byte buffer makes the 32-bit reads cross a refill, so both byte orders are checked on
  // bytes that come from two fills.
  MetadataHost host(file, 3);
  HostFileHandle* h = host.handle();
  EXPECT_EQ(rasterin::HandleRead16(h, false), 0x3412);
  ASSERT_EQ(rasterin::HandleSeek(h, 0, 0), 0);
  EXPECT_EQ(rasterin::HandleRead16(h, true), 0x1234);
  ASSERT_EQ(rasterin::HandleSeek(h, 0, 0), 0);
  EXPECT_EQ(rasterin::HandleRead32(h, false), 0x78563412u);
  ASSERT_EQ(rasterin::HandleSeek(h, 1, 0), 0);
  EXPECT_EQ(rasterin::HandleRead32(h, true), 0x3456789Au);
  ASSERT_EQ(rasterin::HandleSeek(h, 4, 0), 0);
  EXPECT_EQ(rasterin::HandleRead16(h, false), 0xFF9A);  // the missing byte reads 0xFF
}

TEST(HandleReads, SeekInsideTheFillKeepsTheBuffer) {
  std::vector<uint8_t> file(40);
  // Multiples of 3 up to 117 are all different and fit a byte, so a read from the wrong position
  // shows up as a wrong value.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 3);
  MetadataHost host(file, 16);
  HostFileHandle* h = host.handle();
  ASSERT_EQ(rasterin::HandleSeek(h, 16, 0), 0);
  ASSERT_EQ(rasterin::HandleGetByte(h), file[16]);
  EXPECT_EQ(h->bufferStart, 16);
  EXPECT_EQ(h->filled, 16u);
  // The fill covers 16 to 31. Reading 31 uses it up, and the seek back to 16 must then revive the
  // same bytes without another read of the file.
  for (uint32_t p : {31u, 16u, 20u}) {
    ASSERT_EQ(rasterin::HandleSeek(h, p, 0), 0);
    EXPECT_EQ(h->bufferStart, 16) << "no refill inside the fill";
    EXPECT_EQ(h->filled, 16u);
    EXPECT_EQ(rasterin::HandlePosition(h), p);
    EXPECT_EQ(rasterin::HandleGetByte(h), file[p]);
  }
  ASSERT_EQ(rasterin::HandleSeek(h, 32, 0), 0);  // one past the fill
  // A seek outside the fill only drops the buffer; the file is read at the next byte request.
  EXPECT_EQ(h->filled, 0u);
  EXPECT_EQ(rasterin::HandleGetByte(h), file[32]);
  ASSERT_EQ(rasterin::HandleSeek(h, 0, kSeekFromEnd), 0);
  EXPECT_EQ(rasterin::HandlePosition(h), 40u);
  EXPECT_EQ(rasterin::HandleGetByte(h), -1);
  // Reaching the end of the data is not final: seeking back makes the handle readable again.
  ASSERT_EQ(rasterin::HandleSeek(h, 3, 0), 0);
  EXPECT_EQ(rasterin::HandleGetByte(h), file[3]);
}

TEST(HandleReads, EntryValueFieldByByteLength) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;  // 12 bytes, big-endian file
    uint32_t value;
  };
  // Inline SHORTs are swapped one by one with the first in the low half: 00 06 AA BB becomes
  // 0xAABB0006. Three SHORTs need six bytes, so the field is one 32-bit offset. A count of
  // 0x80000000 times two wraps to 0 in 32 bits and would pass as inline if the product were
  // tested; the offset 0x100 is expected instead. Bytes and unknown types stay in file order, the
  // first lowest.
  const std::vector<Case> cases = {
      {"ShortCountOne", {0, 1, 0, 3, 0, 0, 0, 1, 0, 6, 0xAA, 0xBB}, 0xAABB0006u},
      {"ShortCountTwo", {0, 1, 0, 3, 0, 0, 0, 2, 0, 1, 0, 2}, 0x00020001u},
      {"ShortsOutOfLine", {0, 1, 0, 3, 0, 0, 0, 3, 0, 0, 1, 0}, 0x100u},
      {"HugeShortCountIsAnOffset", {0, 1, 0, 3, 0x80, 0, 0, 0, 0, 0, 1, 0}, 0x100u},
      {"LongCountZero", {0, 1, 0, 4, 0, 0, 0, 0, 1, 2, 3, 4}, 0x01020304u},
      {"BytesRawInFileOrder", {0, 1, 0, 1, 0, 0, 0, 3, 1, 2, 3, 4}, 0x04030201u},
      {"UnknownTypeRaw", {0, 1, 0, 99, 0, 0, 0, 9, 1, 2, 3, 4}, 0x04030201u},
  };
  for (const Case& c : cases) {
    MetadataHost host(c.bytes, 5);
    rasterin::DirEntry e{};
    rasterin::HandleReadEntry(host.handle(), &e, true);
    EXPECT_EQ(e.tag, 1u) << c.label;
    EXPECT_EQ(e.value, c.value) << c.label;
    // All 12 bytes must be consumed whichever way the value field was read, or the next entry
    // would start at the wrong place.
    EXPECT_EQ(rasterin::HandlePosition(host.handle()), 12u) << c.label;
  }
}

// With the multi-valued extension, a numeric entry of several values is
// reported with all of them, separated by spaces (rationals as n/d); without
// it only the first value is (the table above).
TEST(FullWalk, MultiValuedEntriesListEveryValueWhenAsked) {
  for (TiffByteOrder order : {kLittleEndian, kBigEndian}) {
    TiffBuilder b(order);
    AllDirectories(b);
    const std::vector<uint8_t> file = b.Build();
    MetadataHost host(file);
    // Has to be set before Full, which is the call that reads the entries.
    host.inst()->state.extensions = kExtMultiValuedMetadata;
    host.Full(0, b.IfdOffset(0), order == kBigEndian, static_cast<uint32_t>(file.size()));
    const refhost::PropertyList list = host.List();
    struct Want {
      const char* name;
      std::vector<int64_t> numbers;
      // The property keeps numbers and separators apart, so n numbers go with n - 1 characters.
      // Three rationals are six numbers and five separators, "/ / /": a slash inside each pair and
      // a space between pairs.
      std::string separators;  // the characters between them
    };
    const Want wants[] = {
        {"TIFF_258", {8, 8, 8}, "  "},             // BitsPerSample, SHORTs inline and not
        {"TIFF_273", {8, 9, 10}, "  "},            // StripOffsets, LONGs
        {"EXIF_GPS_0", {2, 2, 0, 0}, "   "},       // GPSVersionID, BYTEs inline
        {"EXIF_GPS_2", {35, 1, 40, 1, 0, 1}, "/ / /"},  // GPSLatitude, RATIONALs
        {"ImageWidth", {100}, ""},                 // one value: as before
    };
    for (const Want& w : wants) {
      const refhost::Property* p = nullptr;
      for (const refhost::Property& q : list.properties) {
        if (q.name == w.name) p = &q;
      }
      // Stops here when the property was not reported, as the lines below go through the pointer.
      ASSERT_NE(p, nullptr) << w.name;
      std::vector<int64_t> numbers;
      for (const refhost::PropertyNumber& n : p->numbers) numbers.push_back(n.integer);
      EXPECT_EQ(numbers, w.numbers) << w.name;
      EXPECT_EQ(std::string(p->codes.begin(), p->codes.end()), w.separators) << w.name;
    }
  }
}

}  // namespace
}  // namespace metadata_test
