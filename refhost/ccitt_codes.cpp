// Lookup tables of the CCITT decoding stream, built at compile time from the
// code lists of T.4. An index is the next kLookupBits of the input; every
// index that starts with a code holds that code, so one lookup settles any
// code and its length tells how many bits to consume.
#include "refhost/ccitt_codes.h"

#include <cstddef>
#include <string_view>

namespace refhost::ccitt {
namespace {

// One code list entry. The bits stay as text because leading zeros are part of a code: 0111 and
// 00111 have the same numeric value and differ only in length.
struct CodeText {
  uint16_t run;
  std::string_view bits;  // the code, first bit first
};

// Codes for runs of 0 to 63 pixels, which end a run. Zero needs its own code because a run that is
// an exact multiple of 64 still has to be closed, and because a line that starts with black opens
// with an empty white run.
constexpr CodeText kWhiteTerminating[] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},      {4, "1011"},
    {5, "1100"},      {6, "1110"},      {7, "1111"},      {8, "10011"},     {9, "10100"},
    {10, "00111"},    {11, "01000"},    {12, "001000"},   {13, "000011"},   {14, "110100"},
    {15, "110101"},   {16, "101010"},   {17, "101011"},   {18, "0100111"},  {19, "0001100"},
    {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},  {24, "0101000"},
    {25, "0101011"},  {26, "0010011"},  {27, "0100100"},  {28, "0011000"},  {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"},
    {35, "00010100"}, {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"},
    {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"}, {44, "00101101"},
    {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"},
    {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};

// Multiples of 64 that are added to a following terminating code. A white run of 200 is 192
// (010111) followed by 8 (10011).
constexpr CodeText kWhiteMakeUp[] = {
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},
    {320, "00110110"},   {384, "00110111"},   {448, "01100100"},   {512, "01100101"},
    {576, "01101000"},   {640, "01100111"},   {704, "011001100"},  {768, "011001101"},
    {832, "011010010"},  {896, "011010011"},  {960, "011010100"},  {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};

// Black has its own code set, and the same bits can mean another run here: 1011 is a white run of
// 4, while in black its first two bits, 10, are already a complete run of 3. A lookup must
// therefore use the table of the current colour.
constexpr CodeText kBlackTerminating[] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
};

// The longest codes here have 13 bits, so the black lookup has to be at least that wide or Place
// rejects them and the build stops.
constexpr CodeText kBlackMakeUp[] = {
    {64, "0000001111"},     {128, "000011001000"},  {192, "000011001001"},  {256, "000001011011"},
    {320, "000000110011"},  {384, "000000110100"},  {448, "000000110101"},  {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"},
    {1280, "0000001010010"}, {1344, "0000001010011"}, {1408, "0000001010100"},
    {1472, "0000001010101"}, {1536, "0000001011010"}, {1600, "0000001011011"},
    {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Make-up codes beyond 1728 (T.4 table 3), shared by both colours.
constexpr CodeText kExtendedMakeUp[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},
    {1984, "000000010010"}, {2048, "000000010011"}, {2112, "000000010100"},
    {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// Reads the text as a binary number, most significant bit first, so 0111 gives 7. Leading zeros
// vanish from the value, which is why callers keep the length separately.
constexpr uint32_t CodeValue(std::string_view bits) {
  uint32_t v = 0;
  for (char c : bits) v = v * 2 + (c == '1' ? 1 : 0);
  return v;
}

// Writes `entry` at every index whose first bits are `bits`. Returns false
// when an index already holds a code (two codes would share a prefix).
template <typename Entry, size_t N>
constexpr bool Place(std::array<Entry, N>& table, int lookupBits, std::string_view bits, Entry entry) {
  const int len = static_cast<int>(bits.size());
  // An empty code would claim the whole table, and one longer than the index would make the shift
  // counts below negative.
  if (len == 0 || len > lookupBits) return false;
  // The code fills the top bits of the index and the remaining low bits take every value. With a
  // 12-bit lookup, 0111 starts at 7 << 8 = 1792 and covers 256 entries, up to 2047.
  const uint32_t first = CodeValue(bits) << (lookupBits - len);
  const uint32_t count = 1u << (lookupBits - len);
  for (uint32_t i = first; i < first + count; ++i) {
    // A length of 0 marks a free entry, so every placed entry must carry a nonzero length. Entries
    // written before a clash is found stay in the table; the false result is what makes it
    // unusable.
    if (table[i].bits != 0) return false;
    table[i] = entry;
  }
  return true;
}

// Working table for either colour, sized for the black lookup. A white build fills only the first
// 1 << kWhiteLookupBits entries.
struct RunTable {
  std::array<RunCode, 1 << kBlackLookupBits> codes{};
  bool valid = true;
};

// Places one colour's codes, the shared extended ones and the EOL prefix. The results are gathered
// with &=, so one failure sticks while the remaining codes are still tried. Gaps are allowed: no
// code starts with 000000001, so those indexes keep length 0 and a decoder has to treat them as
// invalid input. The EOL entry's length of 11 counts only zeros, not further fill bits or the
// closing 1.
template <size_t T, size_t M>
constexpr RunTable BuildRunTable(int lookupBits, const CodeText (&terminating)[T], const CodeText (&makeUp)[M]) {
  RunTable t;
  std::array<RunCode, 1 << kBlackLookupBits>& c = t.codes;
  for (const CodeText& code : terminating)
    t.valid &= Place(c, lookupBits, code.bits, RunCode{code.run, static_cast<uint8_t>(code.bits.size()), RunKind::Terminating});
  for (const CodeText& code : makeUp)
    t.valid &= Place(c, lookupBits, code.bits, RunCode{code.run, static_cast<uint8_t>(code.bits.size()), RunKind::MakeUp});
  for (const CodeText& code : kExtendedMakeUp)
    t.valid &= Place(c, lookupBits, code.bits, RunCode{code.run, static_cast<uint8_t>(code.bits.size()), RunKind::MakeUp});
  // Eleven zeros can only be the start of an EOL (with or without fill bits).
  t.valid &= Place(c, lookupBits, "00000000000", RunCode{0, 11, RunKind::Eol});
  return t;
}

// Copies the first N entries, dropping the unused tail of a white build. N must not exceed the
// size of the working table.
template <size_t N>
constexpr std::array<RunCode, N> Shrink(const RunTable& t) {
  std::array<RunCode, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = t.codes[i];
  return out;
}

constexpr RunTable kWhiteBuilt = BuildRunTable(kWhiteLookupBits, kWhiteTerminating, kWhiteMakeUp);
constexpr RunTable kBlackBuilt = BuildRunTable(kBlackLookupBits, kBlackTerminating, kBlackMakeUp);
// A mistyped code that collides with another, or is too long for the lookup, stops the build here.
// A wrong run length or an unused bit pattern is not detected.
static_assert(kWhiteBuilt.valid, "white codes overlap");
static_assert(kBlackBuilt.valid, "black codes overlap");

struct ModeTable {
  std::array<ModeCode, 1 << kModeLookupBits> codes{};
  bool valid = true;
};

// Fills the two-dimensional mode table. For vertical modes, delta is the offset of the coded
// colour change from the one on the reference line, positive to the right: 011 means one pixel
// right, 010 one pixel left. The other modes carry 0.
constexpr ModeTable BuildModeTable() {
  ModeTable t;
  auto put = [&t](std::string_view bits, Mode mode, int delta) {
    t.valid &= Place(t.codes, kModeLookupBits, bits,
                     ModeCode{mode, static_cast<uint8_t>(bits.size()), static_cast<int8_t>(delta)});
  };
  put("1", Mode::Vertical, 0);
  put("011", Mode::Vertical, 1);
  put("000011", Mode::Vertical, 2);
  put("0000011", Mode::Vertical, 3);
  put("010", Mode::Vertical, -1);
  put("000010", Mode::Vertical, -2);
  put("0000010", Mode::Vertical, -3);
  put("001", Mode::Horizontal, 0);
  put("0001", Mode::Pass, 0);
  // Only the prefix is matched; the bits that say which extension follows are not part of this
  // length.
  put("0000001", Mode::Extension, 0);
  // Seven zeros fit no other mode but are only the beginning of an EOL, so the rest of it still
  // has to be read.
  put("0000000", Mode::Eol, 0);
  // Unlike the run tables, this one may have no gaps. Over 128 indexes the codes cover 64 + 3 x 16
  // + 8 + 2 x 2 + 4 x 1 = 128, so each lookup yields a mode and a nonzero length.
  for (const ModeCode& c : t.codes) t.valid &= c.bits != 0;  // the seven-bit space is complete
  return t;
}

constexpr ModeTable kModeBuilt = BuildModeTable();
static_assert(kModeBuilt.valid, "mode codes overlap or leave gaps");

}  // namespace

// White is cut down to its own index width, so it must be indexed with kWhiteLookupBits bits, not
// with the black width.
const std::array<RunCode, 1 << kWhiteLookupBits> kWhiteCodes = Shrink<1 << kWhiteLookupBits>(kWhiteBuilt);
const std::array<RunCode, 1 << kBlackLookupBits> kBlackCodes = Shrink<1 << kBlackLookupBits>(kBlackBuilt);
const std::array<ModeCode, 1 << kModeLookupBits> kModeCodes = kModeBuilt.codes;

}  // namespace refhost::ccitt
