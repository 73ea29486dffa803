/*
 * Builds JPEG byte streams for tests, from single markers up to a complete baseline file, along
 * with wrapped and shortened variants. In BaselineJpeg, EncodeSamples turns sample planes into
 * quantised blocks, EncodeScan codes those through an EntropyWriter, and JpegBuilder puts the
 * tables and headers in front. Blocks and quantisation tables are both kept in zigzag order, so
 * index k means the same frequency in each. The block grid depends on whether the scan is
 * interleaved, so both encoding steps must agree on that. Calls that cannot be encoded abort
 * through Misuse instead of returning an error.
 */
#include "support/jpeg_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/tiff_builder.h"

namespace testsupport {
namespace {

// Aborts the whole test process, since a wrong call is a mistake in the test and not a result to
// report.
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "JpegBuilder misuse: %s\n", what);
  std::abort();
}

// JPEG stores 16-bit values high byte first. Bits above the low 16 are dropped without a check.
void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The explicit length lets callers include a terminating NUL, or stop before it.
void PutText(std::vector<uint8_t>& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<uint8_t>(text[i]));
}

// Annex K.1, natural (row-major) order.
constexpr uint8_t kLuminanceQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Also row-major; StandardQuant reorders both tables when it scales them.
constexpr uint8_t kChrominanceQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Annex K.3 symbol lists.
constexpr uint8_t kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
// Ordered by increasing code length, as the AC table above is; the order decides which code a
// symbol gets.
constexpr uint8_t kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The sum of bits should equal count: DeriveCodes aborts when bits asks for more symbols than
// there are values.
HuffmanCodeTable MakeCodeTable(std::array<uint8_t, 16> bits, const uint8_t* values, size_t count) {
  HuffmanCodeTable s;
  s.bits = bits;
  s.values.assign(values, values + count);
  return s;
}

// Number of bits of |v| (the JPEG magnitude category).
uint32_t Category(int32_t v) {
  uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  uint32_t n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

void Emit(EntropyWriter& w, const HuffmanCode& table, uint8_t symbol) {
  // Length 0 marks a symbol without a code. Writing it would add no bits and silently shift the
  // meaning of the rest of the scan, hence the abort.
  if (table.length[symbol] == 0) Misuse("symbol has no code in the Huffman table");
  w.PutBits(table.code[symbol], table.length[symbol]);
}

// Magnitude bits of v in category n: v itself, or v - 1 for negatives
// (ones' complement of |v|), low n bits.
void EmitMagnitude(EntropyWriter& w, int32_t v, uint32_t n) {
  if (n == 0) return;
  // For v = 5 and n = 3 the bits are 101. For v = -5 they are the low three bits of -6, 010, so a
  // leading 0 tells a decoder that the value is negative.
  const int32_t bits = v < 0 ? v - 1 : v;
  w.PutBits(static_cast<uint32_t>(bits) & ((1u << n) - 1), n);
}

struct Maxima {
  uint32_t h = 1;
  uint32_t v = 1;
};
// The largest sampling factors of the whole frame, not just of the scan: component sizes are
// relative to these even when a scan holds a single component.
Maxima FrameMaxima(const ScanLayout& layout) {
  Maxima m;
  for (const FrameComponent& c : layout.frame) {
    m.h = std::max<uint32_t>(m.h, c.h);
    m.v = std::max<uint32_t>(m.v, c.v);
  }
  return m;
}

// Rounds up, so 17 samples need CeilDiv(17, 8) = 3 blocks. The sum a + b - 1 must fit in 32 bits.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// With duplicate ids the first match wins.
size_t FrameIndexOf(const ScanLayout& layout, uint8_t id) {
  for (size_t i = 0; i < layout.frame.size(); ++i) {
    if (layout.frame[i].id == id) return i;
  }
  Misuse("scan names a component the frame does not have");
}

}  // namespace

const std::array<uint8_t, 64>& ZigzagToNatural() {
  // Walk the anti-diagonals, alternating direction (Figure 5 of T.81).
  static const std::array<uint8_t, 64> table = [] {
    std::array<uint8_t, 64> t{};
    int k = 0;
    for (int s = 0; s < 15; ++s) {
      for (int i = 0; i < 8; ++i) {
        // On even diagonals the row counts down, on odd ones up. Diagonal 1 gives natural
        // positions 1 and 8, and diagonal 2 gives 16, 9 and 2. Positions outside the 8x8 square
        // are skipped.
        const int row = (s % 2 == 0) ? s - i : i;
        const int col = s - row;
        if (row < 0 || row > 7 || col < 0 || col > 7) continue;
        t[k++] = static_cast<uint8_t>(row * 8 + col);
      }
    }
    return t;
  }();
  return table;
}

QuantTable FlatQuant(uint16_t value) {
  QuantTable t;
  t.fill(value);
  return t;
}

QuantTable StandardQuant(bool chrominance, int quality) {
  quality = std::clamp(quality, 1, 100);
  // Quality 50 leaves the base table as it is (scale 100) and 75 halves it: 16 becomes (16 * 50 +
  // 50) / 100 = 8. Quality 100 gives scale 0, and the clamp below then turns each entry into 1,
  // since a divisor of 0 is not allowed.
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  const uint8_t* base = chrominance ? kChrominanceQuant : kLuminanceQuant;
  QuantTable t;
  const auto& zz = ZigzagToNatural();
  for (int k = 0; k < 64; ++k) {
    // The result is indexed by zigzag position while the base table is row-major, so the lookup
    // goes through zz.
    const int v = (base[zz[k]] * scale + 50) / 100;
    t[k] = static_cast<uint16_t>(std::clamp(v, 1, 255));
  }
  return t;
}

const HuffmanCodeTable& StandardDc(int which) {
  static const uint8_t kDigits[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The sixteen numbers say how many codes there are of lengths 1 to 16; here they add up to the
  // 12 DC categories.
  static const HuffmanCodeTable lum = MakeCodeTable({0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDigits, 12);
  static const HuffmanCodeTable chr = MakeCodeTable({0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDigits, 12);
  // Anything but 0 selects the chrominance table.
  return which == 0 ? lum : chr;
}

const HuffmanCodeTable& StandardAc(int which) {
  static const HuffmanCodeTable lum =
      MakeCodeTable({0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kAcLuminanceValues, 162);
  static const HuffmanCodeTable chr =
      MakeCodeTable({0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kAcChrominanceValues, 162);
  return which == 0 ? lum : chr;
}

// With counts 0, 1, 5, 1 for lengths 1 to 4, the first symbol gets 00, the next five get 010 to
// 110, and the seventh gets 1110. The result is indexed by symbol, not by position in the table.
HuffmanCode DeriveCodes(const HuffmanCodeTable& table) {
  // Annex C: codes of each length are consecutive; moving to the next length
  // appends a zero bit.
  HuffmanCode out;
  uint32_t code = 0;
  size_t k = 0;
  for (uint32_t length = 1; length <= 16; ++length) {
    for (uint32_t i = 0; i < table.bits[length - 1]; ++i) {
      if (k >= table.values.size()) Misuse("BITS count more symbols than HUFFVAL holds");
      out.code[table.values[k]] = static_cast<uint16_t>(code);
      out.length[table.values[k]] = static_cast<uint8_t>(length);
      ++code;
      ++k;
    }
    code <<= 1;
  }
  return out;
}

// ---- JpegBuilder ----------------------------------------------------------------

JpegBuilder& JpegBuilder::Marker(uint8_t code) {
  bytes_.push_back(0xFF);
  bytes_.push_back(code);
  return *this;
}

JpegBuilder& JpegBuilder::Segment(uint8_t code, const std::vector<uint8_t>& body) {
  // The length field counts its own two bytes, so the largest body is 65535 - 2 = 65533 bytes.
  if (body.size() + 2 > 0xFFFF) Misuse("segment body longer than 65533 bytes");
  return SegmentWithLength(code, static_cast<uint16_t>(body.size() + 2), body);
}

// Writes the length as given without comparing it with the body, so a test can build a segment
// whose length is wrong.
JpegBuilder& JpegBuilder::SegmentWithLength(uint8_t code, uint16_t length, const std::vector<uint8_t>& body) {
  Marker(code);
  PutU16(bytes_, length);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  return *this;
}

JpegBuilder& JpegBuilder::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

JpegBuilder& JpegBuilder::Byte(uint8_t b) {
  bytes_.push_back(b);
  return *this;
}

JpegBuilder& JpegBuilder::Jfif(uint8_t units, uint16_t xDensity, uint16_t yDensity) {
  std::vector<uint8_t> body;
  // Five bytes, because the identifier includes its terminating NUL. The body comes to 14 bytes,
  // so the segment length is 16.
  PutText(body, "JFIF", 5);
  body.push_back(1);
  body.push_back(2);
  body.push_back(units);
  PutU16(body, xDensity);
  PutU16(body, yDensity);
  body.push_back(0);  // thumbnail width
  body.push_back(0);  // thumbnail height
  return Segment(kApp0, body);
}

JpegBuilder& JpegBuilder::Exif(const std::vector<uint8_t>& tiffBlock) {
  std::vector<uint8_t> body;
  // The literal has one explicit NUL and one implied by the language, which together make the
  // six-byte identifier.
  PutText(body, "Exif\0", 6);
  body.insert(body.end(), tiffBlock.begin(), tiffBlock.end());
  return Segment(kApp1, body);
}

JpegBuilder& JpegBuilder::Xmp(const std::string& packet) {
  static const char kId[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and the NUL
  static_assert(sizeof kId == 29);
  std::vector<uint8_t> body;
  // sizeof includes the NUL that separates the identifier from the packet; the assertion above
  // guards that count.
  PutText(body, kId, sizeof kId);
  PutText(body, packet.data(), packet.size());
  return Segment(kApp1, body);
}

JpegBuilder& JpegBuilder::PhotoshopResolution(uint16_t xDpi, uint16_t yDpi) {
  std::vector<uint8_t> body;
  PutText(body, "Photoshop 3.0", 14);
  PutText(body, "8BIM", 4);
  // Resource 1005 is Photoshop's resolution information. Its 16 data bytes are the eight 16-bit
  // values written below.
  PutU16(body, 1005);
  body.push_back(0);  // empty name
  body.push_back(0);  // padding to even
  PutU16(body, 0);
  PutU16(body, 16);  // 32-bit size 16
  // hRes 16.16, hResUnit, widthUnit, vRes 16.16, vResUnit, heightUnit
  PutU16(body, xDpi);
  PutU16(body, 0);
  PutU16(body, 1);
  PutU16(body, 1);
  PutU16(body, yDpi);
  PutU16(body, 0);
  PutU16(body, 1);
  PutU16(body, 1);
  return Segment(kApp13, body);
}

JpegBuilder& JpegBuilder::Adobe(uint8_t transform) {
  std::vector<uint8_t> body;
  // The Adobe identifier has no terminating NUL: five letters, three 16-bit fields and the
  // transform byte make a 12-byte body.
  PutText(body, "Adobe", 5);
  PutU16(body, 100);
  PutU16(body, 0);
  PutU16(body, 0);
  body.push_back(transform);
  return Segment(kApp14, body);
}

JpegBuilder& JpegBuilder::Comment(const std::string& text) {
  return Segment(kCom, std::vector<uint8_t>(text.begin(), text.end()));
}

JpegBuilder& JpegBuilder::Dqt(uint8_t tq, const QuantTable& table, uint8_t precision) {
  std::vector<uint8_t> body;
  // Precision sits in the high nibble and the table number in the low one. Precision 0 stores one
  // byte per entry, so larger values lose their high byte; otherwise entries take two bytes.
  body.push_back(static_cast<uint8_t>((precision << 4) | tq));
  for (uint16_t v : table) {
    if (precision != 0) body.push_back(static_cast<uint8_t>(v >> 8));
    body.push_back(static_cast<uint8_t>(v));
  }
  return Segment(kDqt, body);
}

// Puts several tables into one segment. Entries are written as single bytes, so the pair's first
// member should be a plain table number with a zero high nibble.
JpegBuilder& JpegBuilder::DqtMulti(const std::vector<std::pair<uint8_t, QuantTable>>& tables) {
  std::vector<uint8_t> body;
  for (const auto& [tq, table] : tables) {
    body.push_back(tq);
    for (uint16_t v : table) body.push_back(static_cast<uint8_t>(v));
  }
  return Segment(kDqt, body);
}

JpegBuilder& JpegBuilder::Dht(uint8_t tableClass, uint8_t index, const HuffmanCodeTable& table) {
  // Class goes in the high nibble and index in the low one: AC table 1 becomes 0x11.
  return DhtMulti({{static_cast<uint8_t>((tableClass << 4) | index), table}});
}

JpegBuilder& JpegBuilder::DhtMulti(const std::vector<std::pair<uint8_t, HuffmanCodeTable>>& tables) {
  std::vector<uint8_t> body;
  for (const auto& [tcth, table] : tables) {
    body.push_back(tcth);
    body.insert(body.end(), table.bits.begin(), table.bits.end());
    // The values follow the sixteen counts with no length of their own; a reader finds the next
    // table by adding up the counts.
    body.insert(body.end(), table.values.begin(), table.values.end());
  }
  return Segment(kDht, body);
}

JpegBuilder& JpegBuilder::StandardHuffmanTables() {
  Dht(0, 0, StandardDc(0));
  Dht(1, 0, StandardAc(0));
  Dht(0, 1, StandardDc(1));
  return Dht(1, 1, StandardAc(1));
}

JpegBuilder& JpegBuilder::Dri(uint16_t interval) {
  std::vector<uint8_t> body;
  PutU16(body, interval);
  return Segment(kDri, body);
}

JpegBuilder& JpegBuilder::Sof(uint8_t n, uint8_t precision, uint16_t height, uint16_t width,
                              const std::vector<FrameComponent>& components) {
  std::vector<uint8_t> body;
  body.push_back(precision);
  PutU16(body, height);
  PutU16(body, width);
  body.push_back(static_cast<uint8_t>(components.size()));
  for (const FrameComponent& c : components) {
    body.push_back(c.id);
    body.push_back(static_cast<uint8_t>((c.h << 4) | (c.v & 15)));
    body.push_back(c.tq);
  }
  // n is added to the SOF0 marker, so 0 means baseline and 2 progressive. The sums for 4, 8 and 12
  // are not frame headers in JPEG: they are DHT, a reserved code and DAC.
  return Segment(static_cast<uint8_t>(kSof0 + n), body);
}

JpegBuilder& JpegBuilder::Sos(const std::vector<ScanComponent>& components, uint8_t ss, uint8_t se,
                              uint8_t ahAl) {
  std::vector<uint8_t> body;
  // The component count and the spectral and approximation bytes are written unchecked, so a scan
  // header may disagree with the data that follows it.
  body.push_back(static_cast<uint8_t>(components.size()));
  for (const ScanComponent& c : components) {
    body.push_back(c.id);
    body.push_back(static_cast<uint8_t>((c.td << 4) | (c.ta & 15)));
  }
  body.push_back(ss);
  body.push_back(se);
  body.push_back(ahAl);
  return Segment(kSos, body);
}

// ---- EntropyWriter ---------------------------------------------------------------

void EntropyWriter::PutByte(uint8_t b) {
  bytes_.push_back(b);
  // A zero is stuffed after 0xFF so that entropy-coded data cannot be mistaken for a marker.
  if (b == 0xFF) bytes_.push_back(0x00);
}

void EntropyWriter::PutBits(uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Bits go out highest first. A partly filled byte stays in buffer_ between calls, so codes can
    // straddle byte boundaries.
    buffer_ = (buffer_ << 1) | ((value >> (count - 1 - i)) & 1);
    if (++count_ == 8) {
      PutByte(static_cast<uint8_t>(buffer_));
      buffer_ = 0;
      count_ = 0;
    }
  }
}

// Expects the coefficients in zigzag order. The DC value is coded as a difference from the same
// component's previous block, so the caller keeps one predictor per component and this call
// updates it.
void EntropyWriter::EncodeBlock(const int16_t coefficients[64], int16_t* dcPredictor, const HuffmanCode& dc,
                                const HuffmanCode& ac) {
  const int32_t diff = coefficients[0] - *dcPredictor;
  *dcPredictor = coefficients[0];
  const uint32_t dcCategory = Category(diff);
  Emit(*this, dc, static_cast<uint8_t>(dcCategory));
  EmitMagnitude(*this, diff, dcCategory);
  uint32_t run = 0;
  for (int k = 1; k < 64; ++k) {
    const int32_t v = coefficients[k];
    if (v == 0) {
      ++run;
      continue;
    }
    // A symbol can hold a run of at most 15. Twenty zeros before a 5 become 0xF0, then 0x43 (run
    // 4, size 3), then the bits 101.
    while (run > 15) {
      Emit(*this, ac, 0xF0);  // sixteen zeros
      run -= 16;
    }
    const uint32_t size = Category(v);
    if (size > 10) Misuse("AC coefficient outside -1023..1023");
    Emit(*this, ac, static_cast<uint8_t>((run << 4) | size));
    EmitMagnitude(*this, v, size);
    run = 0;
  }
  // Runs are written when a nonzero value follows, so trailing zeros end up here as a single
  // symbol. A block whose last coefficient is nonzero gets no end-of-block code.
  if (run != 0) Emit(*this, ac, 0x00);  // end of block
}

// Fills the current byte with 1 bits and then appends the marker directly, bypassing PutByte:
// stuffing a zero after its 0xFF would stop it from being a marker. The caller must reset its DC
// predictors to match.
void EntropyWriter::Restart(uint8_t n) {
  while (count_ != 0) PutBits(1, 1);
  bytes_.push_back(0xFF);
  bytes_.push_back(static_cast<uint8_t>(kRst0 + (n & 7)));
}

// Pads the last byte with 1 bits as Restart does. On a byte boundary there is nothing to pad.
std::vector<uint8_t> EntropyWriter::Finish() {
  while (count_ != 0) PutBits(1, 1);
  return bytes_;
}

// ---- Scans ------------------------------------------------------------------------

ComponentBlocks EmptyBlocks(const ScanLayout& layout, size_t index, bool interleaved) {
  const Maxima m = FrameMaxima(layout);
  const FrameComponent& c = layout.frame.at(index);
  ComponentBlocks out;
  // An interleaved scan is made of whole MCUs, so its grid is rounded up to them. At width 17 with
  // h = 2 and a maximum of 2, that is 2 MCUs and 4 blocks across, whereas the component alone
  // needs 3.
  if (interleaved) {
    out.blocksWide = CeilDiv(layout.width, 8 * m.h) * c.h;
    out.blocksHigh = CeilDiv(layout.height, 8 * m.v) * c.v;
  } else {
    out.blocksWide = CeilDiv(CeilDiv(layout.width * c.h, m.h), 8);
    out.blocksHigh = CeilDiv(CeilDiv(layout.height * c.v, m.v), 8);
  }
  out.blocks.assign(size_t{out.blocksWide} * out.blocksHigh, std::array<int16_t, 64>{});
  return out;
}

// The blocks are indexed by frame position, not scan position, and so must cover the frame up to
// the highest component scanned. A grid made for an interleaved scan is large enough for a
// single-component one too; its extra blocks are skipped.
std::vector<uint8_t> EncodeScan(const ScanLayout& layout, const std::vector<ComponentBlocks>& blocks) {
  if (layout.scan.empty()) Misuse("scan without components");
  std::array<HuffmanCode, 4> dc;
  std::array<HuffmanCode, 4> ac;
  for (int i = 0; i < 4; ++i) {
    dc[i] = DeriveCodes(layout.dcTables[i]);
    ac[i] = DeriveCodes(layout.acTables[i]);
  }
  const Maxima m = FrameMaxima(layout);
  const bool interleaved = layout.scan.size() > 1;
  std::vector<size_t> frameIndex;
  for (const ScanComponent& s : layout.scan) frameIndex.push_back(FrameIndexOf(layout, s.id));

  uint32_t mcusWide = 0;
  uint32_t mcusHigh = 0;
  if (interleaved) {
    mcusWide = CeilDiv(layout.width, 8 * m.h);
    mcusHigh = CeilDiv(layout.height, 8 * m.v);
  } else {
    // With one component an MCU is a single block, whatever the sampling factors, so the count
    // comes from the component's own size.
    const FrameComponent& c = layout.frame[frameIndex[0]];
    mcusWide = CeilDiv(CeilDiv(layout.width * c.h, m.h), 8);
    mcusHigh = CeilDiv(CeilDiv(layout.height * c.v, m.v), 8);
  }
  EntropyWriter w;
  std::array<int16_t, 4> predictors{};
  const uint64_t total = uint64_t{mcusWide} * mcusHigh;
  uint64_t done = 0;
  uint8_t nextRst = 0;
  for (uint32_t my = 0; my < mcusHigh; ++my) {
    for (uint32_t mx = 0; mx < mcusWide; ++mx) {
      for (size_t s = 0; s < layout.scan.size(); ++s) {
        const FrameComponent& c = layout.frame[frameIndex[s]];
        const ComponentBlocks& grid = blocks.at(frameIndex[s]);
        const uint32_t bh = interleaved ? c.h : 1;
        const uint32_t bv = interleaved ? c.v : 1;
        for (uint32_t y = 0; y < bv; ++y) {
          for (uint32_t x = 0; x < bh; ++x) {
            const uint32_t row = my * bv + y;
            const uint32_t col = mx * bh + x;
            // Rows are found through the grid's own width, so a larger grid is read correctly and
            // a smaller one must be refused.
            if (row >= grid.blocksHigh || col >= grid.blocksWide) Misuse("block grid smaller than the scan");
            w.EncodeBlock(grid.blocks[size_t{row} * grid.blocksWide + col].data(), &predictors[s],
                          dc[layout.scan[s].td & 3], ac[layout.scan[s].ta & 3]);
          }
        }
      }
      ++done;
      // No restart marker follows the last MCU. The marker number is reduced to 0 to 7 in Restart,
      // and since 256 is a multiple of 8 the sequence stays unbroken when nextRst wraps.
      if (layout.restartInterval != 0 && done % layout.restartInterval == 0 && done < total) {
        w.Restart(nextRst++);
        // A decoder starts again from predictor 0 after a restart marker, so the encoder has to do
        // the same.
        predictors.fill(0);
      }
    }
  }
  return w.Finish();
}

// Each plane must have its component's subsampled size: at width 17 with h = 1 and a maximum of 2,
// a row has 9 samples. Downsampling is left to the caller.
std::vector<ComponentBlocks> EncodeSamples(const ScanLayout& layout,
                                           const std::vector<std::vector<uint8_t>>& planes,
                                           const std::array<QuantTable, 4>& quant, bool interleaved) {
  const Maxima m = FrameMaxima(layout);
  const auto& zz = ZigzagToNatural();
  double cosines[8][8];  // [sample][frequency]
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) cosines[x][u] = std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
  std::vector<ComponentBlocks> out;
  for (size_t ci = 0; ci < layout.frame.size(); ++ci) {
    const FrameComponent& c = layout.frame[ci];
    const uint32_t sw = CeilDiv(layout.width * c.h, m.h);
    const uint32_t sh = CeilDiv(layout.height * c.v, m.v);
    if (planes.at(ci).size() != size_t{sw} * sh) Misuse("sample plane size does not match the component");
    ComponentBlocks grid = EmptyBlocks(layout, ci, interleaved);
    const QuantTable& q = quant[c.tq & 3];
    for (uint32_t by = 0; by < grid.blocksHigh; ++by) {
      for (uint32_t bx = 0; bx < grid.blocksWide; ++bx) {
        double s[8][8];
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            // Blocks reaching past the plane repeat its last row and column, which avoids a hard
            // edge inside the block.
            const uint32_t py = std::min(by * 8 + y, sh - 1);
            const uint32_t px = std::min(bx * 8 + x, sw - 1);
            // The level shift centres 8-bit samples on zero, giving -128 to 127.
            s[y][x] = planes[ci][size_t{py} * sw + px] - 128.0;
          }
        }
        std::array<int16_t, 64>& block = grid.At(by, bx);
        for (int k = 0; k < 64; ++k) {
          const int v = zz[k] / 8;  // vertical frequency
          const int u = zz[k] % 8;
          double sum = 0;
          for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) sum += s[y][x] * cosines[x][u] * cosines[y][v];
          }
          const double cu = u == 0 ? M_SQRT1_2 : 1.0;
          const double cv = v == 0 ? M_SQRT1_2 : 1.0;
          // For a flat block of samples 138 the shifted value is 10, the sum is 640 and the DC
          // coefficient is 80; a quantiser of 16 makes it 5.
          const double coefficient = 0.25 * cu * cv * sum;
          long quantised = std::lround(coefficient / q[k]);
          // Keeps AC values within the ten magnitude bits that EncodeBlock accepts.
          quantised = std::clamp(quantised, k == 0 ? -2047L : -1023L, k == 0 ? 2047L : 1023L);
          block[k] = static_cast<int16_t>(quantised);
        }
      }
    }
    out.push_back(std::move(grid));
  }
  return out;
}

std::vector<uint8_t> BaselineJpeg(const ScanLayout& given, const std::vector<std::vector<uint8_t>>& planes,
                                  int quality, bool jfif) {
  ScanLayout layout = given;
  if (layout.scan.empty()) {
    for (size_t i = 0; i < layout.frame.size(); ++i) {
      // Without a given scan, the first component uses Huffman tables 0 and the others tables 1,
      // in one scan over the whole frame.
      const uint8_t t = i == 0 ? 0 : 1;
      layout.scan.push_back({layout.frame[i].id, t, t});
    }
  }
  std::array<QuantTable, 4> quant = {StandardQuant(false, quality), StandardQuant(true, quality),
                                     StandardQuant(true, quality), StandardQuant(true, quality)};
  JpegBuilder b;
  b.Soi();
  if (jfif) b.Jfif(0, 1, 1);
  bool quantUsed[4] = {};
  // Tables are written only for the slots in use, and components sharing a slot share one DQT
  // segment.
  for (const FrameComponent& c : layout.frame) quantUsed[c.tq & 3] = true;
  for (uint8_t t = 0; t < 4; ++t) {
    if (quantUsed[t]) b.Dqt(t, quant[t]);
  }
  b.Sof(0, 8, layout.height, layout.width, layout.frame);
  bool dcUsed[4] = {};
  bool acUsed[4] = {};
  for (const ScanComponent& s : layout.scan) {
    dcUsed[s.td & 3] = true;
    acUsed[s.ta & 3] = true;
  }
  for (uint8_t t = 0; t < 4; ++t) {
    if (dcUsed[t]) b.Dht(0, t, layout.dcTables[t]);
    if (acUsed[t]) b.Dht(1, t, layout.acTables[t]);
  }
  // The interval has to come before the scan header, because a decoder must know it when the scan
  // data starts.
  if (layout.restartInterval != 0) b.Dri(layout.restartInterval);
  b.Sos(layout.scan);
  const bool interleaved = layout.scan.size() > 1;
  // The same interleaved flag shapes the grids here that EncodeScan derives again from the scan's
  // component count.
  b.Raw(EncodeScan(layout, EncodeSamples(layout, planes, quant, interleaved)));
  b.Eoi();
  return b.Bytes();
}

// ---- Wrappers and damage -------------------------------------------------------------

std::vector<uint8_t> WrapMacBinary(const std::vector<uint8_t>& jpeg) {
  // A 128-byte header, the data, zeros up to the next multiple of 128.
  const uint32_t n = static_cast<uint32_t>(jpeg.size());
  // Header and data are rounded up together: 1000 bytes give CeilDiv(1128, 128) = 9 units, or 1152
  // bytes.
  std::vector<uint8_t> out(static_cast<size_t>(CeilDiv(128 + n, 128)) * 128, 0);
  static const char kName[] = "test.jpg";
  // The name is stored with a leading length byte and no NUL, hence the - 1 here and in the copy.
  out[1] = static_cast<uint8_t>(sizeof kName - 1);
  std::memcpy(&out[2], kName, sizeof kName - 1);
  std::memcpy(&out[65], "JPEG8BIM", 8);
  // The length of the data, big-endian, without the header or the padding.
  out[83] = static_cast<uint8_t>(n >> 24);
  out[84] = static_cast<uint8_t>(n >> 16);
  out[85] = static_cast<uint8_t>(n >> 8);
  out[86] = static_cast<uint8_t>(n);
  std::copy(jpeg.begin(), jpeg.end(), out.begin() + 128);
  return out;
}

// A length beyond the end returns the whole input.
std::vector<uint8_t> Truncated(const std::vector<uint8_t>& bytes, size_t length) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(length, bytes.size())));
}

std::vector<size_t> MarkerOffsets(const std::vector<uint8_t>& jpeg) {
  std::vector<size_t> out;
  // Stuffed bytes (FF 00) and fill bytes never start a marker, so entropy
  // data needs no state of its own.
  size_t at = 0;
  while (at + 1 < jpeg.size()) {
    if (jpeg[at] != 0xFF || jpeg[at + 1] == 0x00 || jpeg[at + 1] == 0xFF) {
      ++at;
      continue;
    }
    const uint8_t code = jpeg[at + 1];
    out.push_back(at);
    const bool standalone = code == 0x01 || code == kSoi || code == kEoi || (code >= kRst0 && code <= kRst0 + 7);
    if (standalone) {
      at += 2;
      continue;
    }
    // A marker cut off before its length field is still reported, but nothing after it can be
    // located.
    if (at + 3 >= jpeg.size()) break;
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    // Jumping over the segment keeps markers inside its body, such as those of an embedded
    // thumbnail, out of the list. A marker at 2 with length 16 leads to 20. Lengths below 2 count
    // as 2, so the walk moves past the length field.
    at += 2 + std::max<size_t>(length, 2);
  }
  return out;
}

// Zero leaves a tag out, so a test can build a block that lacks any of the four. Resolutions are
// stored as rationals over 1, which limits them to whole numbers.
std::vector<uint8_t> ExifBlock(bool bigEndian, uint16_t orientation, uint32_t xResolution, uint32_t yResolution,
                               uint16_t resolutionUnit) {
  TiffBuilder b(bigEndian ? kBigEndian : kLittleEndian);
  TiffIfd& ifd = b.AddIfd();
  if (orientation != 0) ifd.Short(kTagOrientation, {orientation});
  if (xResolution != 0) ifd.Rational(kTagXResolution, {{xResolution, 1}});
  if (yResolution != 0) ifd.Rational(kTagYResolution, {{yResolution, 1}});
  if (resolutionUnit != 0) ifd.Short(kTagResolutionUnit, {resolutionUnit});
  return b.Build();
}

}  // namespace testsupport
