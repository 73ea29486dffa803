// The reference host's property list, fed hand-written callback streams: how
// characters are decoded by character set, when a value is a number or a
// rational, and how formats and data references are kept.
#include <gtest/gtest.h>

#include <cstring>

#include "refhost/property_list.h"

namespace metadata_test {
namespace {

using refhost::CallbackEvent;
using refhost::PropertyValueType;

// Writes the least significant byte first on any host, so 0x3FC00000, the bits of 1.5f, becomes 00
// 00 C0 3F.
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Arguments are positional: for tagged blocks args[0] is the block kind and args[1] the id. The
// record bytes in `data` stay empty unless a caller passes them.
CallbackEvent Ev(uint32_t id, std::vector<uint64_t> args, std::vector<uint8_t> data = {}) {
  CallbackEvent e;
  e.id = id;
  e.args = std::move(args);
  e.data = std::move(data);
  return e;
}

// A custom property with `charset` (0: none set) and value events.
std::vector<CallbackEvent> Custom(uint32_t id, const std::string& name, uint32_t charset,
                                  const std::vector<CallbackEvent>& value) {
  // A custom property's record is just its id in four bytes; the predefined one further down
  // carries eight bytes, code then value.
  std::vector<CallbackEvent> out = {Ev(kCbTaggedBegin, {kTaggedPropertyBlock, id}, Le32(id))};
  // Sent inside the block but ahead of the name, so name and value are both read under this set.
  // With 0 no event goes out, and whatever set an earlier property chose still applies.
  if (charset != 0) out.push_back(Ev(kCbCharSet, {charset}));
  out.push_back(Ev(kCbTaggedBegin, {kTaggedPropertyNameBlock, id}, Le32(id)));
  // Where char is signed, a byte such as 0xE9 is negative; the cast keeps it at 233 instead of
  // sign-extending it into the 64-bit argument.
  for (char c : name) out.push_back(Ev(kCbPutChar, {static_cast<uint8_t>(c)}));
  // Name blocks close with the fixed end id, not the property's own id, unlike the property block
  // closed below.
  out.push_back(Ev(kCbTaggedEnd, {kTaggedPropertyNameBlock, kNameBlockEndId}));
  // Value events must come after the name block closes and before the property block does, since
  // position alone tells value characters from name characters.
  out.insert(out.end(), value.begin(), value.end());
  out.push_back(Ev(kCbTaggedEnd, {kTaggedPropertyBlock, id}));
  return out;
}

// Each code travels whole in one event, so a case can pass single bytes or 16-bit units. No
// terminator is added; a case that wants a trailing zero lists it.
std::vector<CallbackEvent> Chars(const std::vector<uint32_t>& codes) {
  std::vector<CallbackEvent> out;
  for (uint32_t c : codes) out.push_back(Ev(kCbPutChar, {c}));
  return out;
}

// The format event precedes the value and carries `format` as its third argument, the number
// expected back as formatId. `bytes` must already be in the byte order that `kind` implies.
std::vector<CallbackEvent> Number(uint32_t format, uint32_t kind, std::vector<uint8_t> bytes) {
  return {Ev(kCbValueFormat, {2, 0, format}), Ev(kCbPutValue, {kind, 0}, std::move(bytes))};
}

// Appends the parts in argument order, which matters because the decoder carries state from one
// event to the next.
std::vector<CallbackEvent> Join(std::initializer_list<std::vector<CallbackEvent>> parts) {
  std::vector<CallbackEvent> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The pair D83D DE00 combines as 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four UTF-8 bytes. A
// surrogate without its partner becomes U+FFFD and the character after it survives. When UCS-2
// text arrives as single bytes, the position of the zeros gives the order, so H 0 i 0 and 0 H 0 i
// both read "Hi".
TEST(PropertyList, TextByCharacterSet) {
  const struct {
    const char* label;
    uint32_t charset;
    std::vector<uint32_t> codes;
    // A std::string rather than a C string, so that the expected text can include the trailing
    // zero byte of the first case.
    std::string text;
  } cases[] = {
      {"DefaultBytes", kCharSetDefault, {'a', 0xE9, 0}, std::string("a\xE9\0", 3)},
      {"Ucs2Units", kCharSetUcs2, {'A', 0x20AC}, "A\xE2\x82\xAC"},
      {"Ucs2SurrogatePair", kCharSetUcs2, {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"Ucs2LoneSurrogate", kCharSetUcs2, {0xD800, 'x'}, "\xEF\xBF\xBDx"},
      {"Ucs2BytesPairedByZeros", kCharSetUcs2, {'H', 0, 'i', 0}, "Hi"},
      {"Ucs2BytesBigEndian", kCharSetUcs2, {0, 'H', 0, 'i'}, "Hi"},
      {"JisBytesKept", kCharSetJis, {0x1B, 0x24, 0x42, 0x30}, "\x1B$B0"},
      {"UnknownSetLargeCode", 0x1234, {'a', 0x3042}, "a\xE3\x81\x82"},
  };
  for (const auto& c : cases) {
    const refhost::PropertyList list = refhost::DecodeProperties(Custom(600, "N", c.charset, Chars(c.codes)));
    ASSERT_EQ(list.properties.size(), 1u) << c.label;
    const refhost::Property& p = list.properties[0];
    EXPECT_EQ(p.name, "N") << c.label;
    EXPECT_EQ(p.charset, c.charset) << c.label;
    EXPECT_EQ(p.text, c.text) << c.label;
    EXPECT_EQ(p.type, PropertyValueType::Text) << c.label;
  }
}

TEST(PropertyList, CharacterSetStaysInForceAcrossProperties) {
  const refhost::PropertyList list = refhost::DecodeProperties(
      Join({Custom(1, "a", kCharSetUcs2, Chars({0x20AC})), Custom(2, "b", 0, Chars({0x20AC}))}));
  // Stops the test here on a wrong count, because the lines below index element 1.
  ASSERT_EQ(list.properties.size(), 2u);
  EXPECT_EQ(list.properties[1].charset, kCharSetUcs2);
  EXPECT_EQ(list.properties[1].text, "\xE2\x82\xAC");
}

TEST(PropertyList, NumbersRationalsAndMixtures) {
  // Exactly representable in binary, so the decoded text can be compared without rounding.
  double d = -2.25;
  std::vector<uint8_t> le(8), be(8);
  std::memcpy(le.data(), &d, 8);
  // Reversing gives the big-endian form. This relies on the host storing doubles little-endian, as
  // `le` is a plain memory copy.
  for (int i = 0; i < 8; ++i) be[i] = le[7 - i];
  // Only the exact sequence number, '/', number counts as a rational. One more character turns the
  // value into text, and that text holds the characters alone: "/x", without 72 or 1.
  const struct {
    const char* label;
    std::vector<CallbackEvent> value;
    PropertyValueType type;
    std::string text;
  } cases[] = {
      {"Unsigned", Number(7, kValueUnsigned32, Le32(4000000000u)), PropertyValueType::Number, "4000000000"},
      {"Signed", Number(7, kValueSigned32, Le32(0xFFFFFFFFu)), PropertyValueType::Number, "-1"},
      {"Float", Number(7, kValueFloat32, Le32(0x3FC00000u)), PropertyValueType::Number, "1.5"},
      {"DoubleLe", Number(7, kValueDoubleLe, le), PropertyValueType::Number, "-2.25"},
      {"DoubleBe", Number(7, kValueDoubleBe, be), PropertyValueType::Number, "-2.25"},
      {"Rational", Join({Number(7, 1, Le32(72)), Chars({'/'}), Number(7, 1, Le32(1))}), PropertyValueType::Rational,
       "72/1"},
      {"NotARational", Join({Number(7, 1, Le32(72)), Chars({'/'}), Number(7, 1, Le32(1)), Chars({'x'})}),
       PropertyValueType::Text, "/x"},
      {"NoValue", {}, PropertyValueType::None, ""},
  };
  for (const auto& c : cases) {
    const refhost::PropertyList list = refhost::DecodeProperties(Custom(600, "N", kCharSetDefault, c.value));
    ASSERT_EQ(list.properties.size(), 1u) << c.label;
    EXPECT_EQ(list.properties[0].type, c.type) << c.label;
    EXPECT_EQ(list.properties[0].ValueText(), c.text) << c.label;
    // The other types are left out because an empty value sends no format event at all.
    if (c.type == PropertyValueType::Number || c.type == PropertyValueType::Rational) {
      EXPECT_EQ(list.properties[0].formatId, 7u) << c.label;
    }
  }
}

TEST(PropertyList, FormatsByIdPredefinedCodesAndDataReferences) {
  const std::vector<CallbackEvent> events = Join({
      {Ev(kCbTaggedBegin, {kTaggedNumberFormatBlock, 9}), Ev(kCbPutSpecialChar, {0x101}),
       Ev(kCbTaggedEnd, {kTaggedNumberFormatBlock, 9})},
      // A later definition of the same id replaces the first.
      {Ev(kCbTaggedBegin, {kTaggedNumberFormatBlock, 9}), Ev(kCbAttribute, {0x80, 2, 1, 10}),
       Ev(kCbPutValue, {kValueFloat32, 0}, Le32(0x3F800000u)), Ev(kCbPutSpecialChar, {0x103}),
       Ev(kCbTaggedEnd, {kTaggedNumberFormatBlock, 9})},
      // Predefined property: its record is {code, value}.
      {Ev(kCbTaggedBegin, {kTaggedPropertyBlock, 500}, {235, 0, 0, 0, 64, 0, 0, 0}),
       Ev(kCbValueFormat, {2, 0, 235}), Ev(kCbPutValue, {kValueUnsigned32, 0}, Le32(64)),
       Ev(kCbTaggedEnd, {kTaggedPropertyBlock, 500})},
      {Ev(kCbAllocDataRef, {3}, Le32(3)), Ev(kCbDataRefBegin, {8, 1234, 99}), Ev(kCbDataRefEnd, {}),
       Ev(kCbEmbedDataRef, {3, 0})},
  });
  const refhost::PropertyList list = refhost::DecodeProperties(events);
  ASSERT_EQ(list.formats.count(9), 1u);
  const refhost::NumberFormat& f = list.formats.at(9);
  // Only 0x103 remains: the second definition replaced the picture 0x101 instead of appending to
  // it.
  EXPECT_EQ(f.picture, std::vector<uint32_t>{0x103});
  ASSERT_EQ(f.attributes.size(), 1u);
  // Of the attribute arguments {0x80, 2, 1, 10}, the second is the selector and the last the
  // value.
  EXPECT_EQ(f.attributes[0].selector, 2u);
  EXPECT_EQ(f.attributes[0].value, 10u);
  ASSERT_EQ(f.values.size(), 1u);
  EXPECT_EQ(f.values[0].real, 1.0);
  ASSERT_EQ(list.properties.size(), 1u);
  // Read from the first four record bytes, 235 0 0 0, as this property has no name block.
  EXPECT_EQ(list.properties[0].code, 235u);
  EXPECT_EQ(list.properties[0].ValueText(), "64");
  EXPECT_NE(list.FindCode(235), nullptr);
  ASSERT_EQ(list.embedded.size(), 1u);
  // The entry joins two events: the id comes from the allocation, while type, offset and length
  // come from the begin event {8, 1234, 99}.
  EXPECT_EQ(list.embedded[0].id, 3u);
  EXPECT_EQ(list.embedded[0].type, 8u);
  EXPECT_EQ(list.embedded[0].offset, 1234u);
  EXPECT_EQ(list.embedded[0].length, 99u);
}

// A name or value keeps at most maxValueBytes (characters one byte each,
// numbers eight); the rest is counted, dropped, and the property says so.
TEST(PropertyList, ValuesAndNamesAreCutAtTheCap) {
  const std::vector<uint32_t> ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const struct {
    const char* label;
    std::string name;
    uint32_t charset;
    std::vector<CallbackEvent> value;
    std::string name2, text;
    // Set when either the name or the value lost something; in NameCut the value is whole, with
    // one character kept of one received.
    bool cut;
    // The cap counts characters, not UTF-8 bytes: WideTextCut keeps four of five units although
    // their text takes 1 + 3 + 1 + 3 = 8 bytes.
    uint64_t kept, received, numbers;
  } cases[] = {
      {"FitsExactly", "N", kCharSetDefault, Chars({'a', 'b', 'c', 'd'}), "N", "abcd", false, 4, 4, 0},
      {"TextCut", "N", kCharSetDefault, Chars(ten), "N", "0123", true, 4, 10, 0},
      // Units above a byte switch the kept codes to 32-bit units midway.
      {"WideTextCut", "N", kCharSetUcs2, Chars({'a', 0x20AC, 'b', 0x20AC, 'c'}), "N", "a\xE2\x82\xAC" "b\xE2\x82\xAC",
       true, 4, 5, 0},
      {"NameCut", "LongName", kCharSetDefault, Chars({'v'}), "Long", "v", true, 1, 1, 0},
      // One number takes 8 of the 4 bytes: it does not fit and is dropped.
      {"NumberDropped", "N", kCharSetDefault, Number(7, kValueUnsigned32, Le32(5)), "N", "", true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const refhost::PropertyList list =
        refhost::DecodeProperties(Custom(600, c.name, c.charset, c.value), refhost::PropertyLimits{4, true});
    ASSERT_EQ(list.properties.size(), 1u) << c.label;
    const refhost::Property& p = list.properties[0];
    EXPECT_EQ(p.name, c.name2) << c.label;
    EXPECT_EQ(p.text, c.text) << c.label;
    EXPECT_EQ(p.cut, c.cut) << c.label;
    EXPECT_EQ(p.keptCharacters, c.kept) << c.label;
    EXPECT_EQ(p.receivedCharacters, c.received) << c.label;
    EXPECT_EQ(p.receivedNumbers, c.numbers) << c.label;
    // Holds because the second limit, true here, asks for the codes to be kept beside the text.
    EXPECT_EQ(p.codes.size(), c.kept) << c.label;
  }
}

// Without the codes a property holds its decoded text only, and the
// decoder's count of held bytes follows the text it keeps.
TEST(PropertyList, TextOnlyListsCountWhatTheyHold) {
  // A cap of 0 means no cap, as all 100000 characters come through; false drops the codes.
  refhost::PropertyDecoder decoder(refhost::PropertyLimits{0, false});
  EXPECT_EQ(decoder.HeldBytes(), 0u);
  const std::vector<uint32_t> bytes(100000, 'x');
  decoder.Feed(Custom(600, "Big", kCharSetDefault, Chars(bytes)));
  const uint64_t held = decoder.HeldBytes();
  EXPECT_GE(held, 100000u);
  // Codes held as 32-bit units would add 400000 bytes, and even one byte each would double the
  // total. The spare 1000 covers the name and bookkeeping.
  EXPECT_LT(held, 101000u);  // the text once, with no copy of its codes
  const refhost::PropertyList list = decoder.Take();
  ASSERT_EQ(list.properties.size(), 1u);
  EXPECT_EQ(list.properties[0].text, std::string(100000, 'x'));
  EXPECT_TRUE(list.properties[0].codes.empty());
  // Take hands the list over, so the decoder no longer counts it.
  EXPECT_EQ(decoder.HeldBytes(), 0u);
}

// With a list of names only those properties are kept, and the value of
// any other is not held while it arrives.
TEST(PropertyList, OnlyNamedPropertiesAreKept) {
  refhost::PropertyLimits limits;
  limits.onlyNames = {"Warning"};
  refhost::PropertyDecoder decoder(limits);
  decoder.Feed(Custom(600, "Artist", kCharSetDefault, Chars(std::vector<uint32_t>(50000, 'a'))));
  // Checked after the whole 50000-character value has been fed, so a decoder still holding it
  // would fail here.
  EXPECT_LT(decoder.HeldBytes(), 1000u);
  // A second Feed continues the same stream, and Take returns what both calls left.
  decoder.Feed(Custom(601, "Warning", kCharSetDefault, Chars({'c', 'u', 't'})));
  const refhost::PropertyList list = decoder.Take();
  ASSERT_EQ(list.properties.size(), 1u);
  EXPECT_EQ(list.properties[0].name, "Warning");
  EXPECT_EQ(list.properties[0].text, "cut");
}

}  // namespace
}  // namespace metadata_test
