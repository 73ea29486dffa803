// Byte-exact JPEG streams for tests.
//
// A JpegBuilder appends marker segments in the order they are called, so a
// test states the stream it wants marker by marker, including broken ones:
//
//   testsupport::JpegBuilder b;
//   b.Soi().Jfif(1, 72, 72).Comment("hello")
//    .Dqt(0, testsupport::FlatQuant(1))
//    .Sof(0, 8, 16, 16, {{1, 1, 1, 0}})
//    .StandardHuffmanTables()
//    .Sos({{1, 0, 0}})
//    .Raw(testsupport::EncodeScan(layout, blocks))
//    .Eoi();
//   std::vector<uint8_t> jpeg = b.Bytes();
//
// Segment() writes any marker with a correct length; SegmentWithLength()
// writes a length field that lies. Entropy-coded data comes either as raw
// bytes (Raw, stuffed or not as the test wants) or from the scan encoder
// below, which turns quantised coefficient blocks into Huffman-coded MCUs
// with restart markers. EncodeSamples() adds a forward DCT, so a test can
// also start from sample planes of any size and sampling.
//
// Every table here follows the JPEG standard (ITU T.81): the zigzag order,
// the Annex K Huffman tables and the canonical code assignment of Annex C.
// The API only grows; existing calls keep their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Marker codes (the byte after 0xFF).
enum JpegMarker : uint8_t {
  kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2, kSof3 = 0xC3, kDht = 0xC4,
  kSof5 = 0xC5, kSof9 = 0xC9, kDac = 0xCC,
  kRst0 = 0xD0, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD,
  kApp0 = 0xE0, kApp1 = 0xE1, kApp13 = 0xED, kApp14 = 0xEE, kCom = 0xFE,
};

// zigzag[k] = natural (row-major) index of the k-th coefficient in zigzag order.
const std::array<uint8_t, 64>& ZigzagToNatural();

// 64 quantisation entries, zigzag order.
using QuantTable = std::array<uint16_t, 64>;
QuantTable FlatQuant(uint16_t value);
// Annex K.1 tables (luminance, chrominance) scaled by the libjpeg quality
// rule (1..100; 50 = the tables as printed), clamped to 1..255.
QuantTable StandardQuant(bool chrominance, int quality = 75);

// A Huffman table as DHT carries it: counts of codes of length 1..16 and
// the symbols in code order.
struct HuffmanCodeTable {
  std::array<uint8_t, 16> bits{};
  std::vector<uint8_t> values;
};
// Annex K.3 tables: DC/AC, luminance (0) / chrominance (1).
const HuffmanCodeTable& StandardDc(int which);
const HuffmanCodeTable& StandardAc(int which);

// Canonical codes of a table (Annex C): code and length per symbol, length 0
// when the symbol is not in the table.
struct HuffmanCode {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};
HuffmanCode DeriveCodes(const HuffmanCodeTable& table);

struct FrameComponent {
  uint8_t id;
  uint8_t h;
  uint8_t v;
  uint8_t tq;
};
struct ScanComponent {
  uint8_t id;
  uint8_t td;  // DC table 0..3
  uint8_t ta;  // AC table 0..3
};

class JpegBuilder {
 public:
  // Bytes appended so far; Position() is the offset the next byte gets.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  uint32_t Position() const { return static_cast<uint32_t>(bytes_.size()); }

  JpegBuilder& Soi() { return Marker(kSoi); }
  JpegBuilder& Eoi() { return Marker(kEoi); }
  JpegBuilder& Rst(uint8_t n) { return Marker(static_cast<uint8_t>(kRst0 + (n & 7))); }
  // 0xFF and the code, nothing else (RSTn, TEM, stray markers).
  JpegBuilder& Marker(uint8_t code);
  // 0xFF, code, length = body + 2, body.
  JpegBuilder& Segment(uint8_t code, const std::vector<uint8_t>& body);
  // Same with any length field (too short, too long, 0).
  JpegBuilder& SegmentWithLength(uint8_t code, uint16_t length, const std::vector<uint8_t>& body);
  JpegBuilder& Raw(const std::vector<uint8_t>& bytes);
  JpegBuilder& Byte(uint8_t b);

  // APP0 "JFIF\0", version 1.02, units (0 none, 1 dpi, 2 dpcm), densities,
  // no thumbnail.
  JpegBuilder& Jfif(uint8_t units, uint16_t xDensity, uint16_t yDensity);
  // APP1 "Exif\0\0" followed by `tiffBlock` (a TIFF header and IFDs; a
  // TiffBuilder file is exactly that). ExifBlock() below makes a small one.
  JpegBuilder& Exif(const std::vector<uint8_t>& tiffBlock);
  // APP1 with the XMP packet identifier and the packet.
  JpegBuilder& Xmp(const std::string& packet);
  // APP13 "Photoshop 3.0\0" with one 8BIM resolution resource (id 1005):
  // horizontal and vertical resolution as 16.16 fixed point integers.
  JpegBuilder& PhotoshopResolution(uint16_t xDpi, uint16_t yDpi);
  // APP14 "Adobe", version 100, flags 0, 0, the transform byte.
  JpegBuilder& Adobe(uint8_t transform);
  // COM with the bytes of `text` (no NUL added).
  JpegBuilder& Comment(const std::string& text);

  // DQT with one table: precision 0 (8-bit) or 1 (16-bit entries).
  JpegBuilder& Dqt(uint8_t tq, const QuantTable& table, uint8_t precision = 0);
  // DQT with several tables in one segment: {tq, table} each, 8-bit.
  JpegBuilder& DqtMulti(const std::vector<std::pair<uint8_t, QuantTable>>& tables);
  // DHT with one table: class 0 DC, 1 AC; index 0..3.
  JpegBuilder& Dht(uint8_t tableClass, uint8_t index, const HuffmanCodeTable& table);
  // DHT with several tables in one segment: {Tc/Th byte, table} each.
  JpegBuilder& DhtMulti(const std::vector<std::pair<uint8_t, HuffmanCodeTable>>& tables);
  // DC 0 and AC 0 luminance, DC 1 and AC 1 chrominance (Annex K) as four
  // DHT segments.
  JpegBuilder& StandardHuffmanTables();
  JpegBuilder& Dri(uint16_t interval);

  // SOF0 + n (0 baseline, 1 extended, 2 progressive, 9 arithmetic, ...).
  JpegBuilder& Sof(uint8_t n, uint8_t precision, uint16_t height, uint16_t width,
                   const std::vector<FrameComponent>& components);
  // SOS with spectral selection 0..63 and approximation 0 by default.
  JpegBuilder& Sos(const std::vector<ScanComponent>& components, uint8_t ss = 0, uint8_t se = 63,
                   uint8_t ahAl = 0);

 private:
  std::vector<uint8_t> bytes_;
};

// ---- Entropy-coded data ----------------------------------------------------------

// Writes Huffman-coded bits MSB first, stuffs a 0x00 after every 0xFF byte,
// pads with 1 bits before a marker and at the end.
class EntropyWriter {
 public:
  void PutBits(uint32_t value, uint32_t count);
  // Codes one block: `coefficients` quantised, zigzag order; *dcPredictor
  // is the previous DC of the component and is updated.
  void EncodeBlock(const int16_t coefficients[64], int16_t* dcPredictor, const HuffmanCode& dc,
                   const HuffmanCode& ac);
  // Pads to a byte with 1 bits and writes RSTn (n taken modulo 8).
  void Restart(uint8_t n);
  // Pads to a byte with 1 bits; returns the bytes written so far.
  std::vector<uint8_t> Finish();

 private:
  void PutByte(uint8_t b);
  std::vector<uint8_t> bytes_;
  uint32_t buffer_ = 0;
  uint32_t count_ = 0;
};

// The geometry of one scan, as a decoder derives it.
struct ScanLayout {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<FrameComponent> frame;     // every frame component
  std::vector<ScanComponent> scan;       // the scan's components, in scan order
  uint16_t restartInterval = 0;          // MCUs per interval, 0 none
  // Huffman tables by index (0..3); unset slots use the Annex K table 0/1.
  std::array<HuffmanCodeTable, 4> dcTables = {StandardDc(0), StandardDc(1), StandardDc(0), StandardDc(1)};
  std::array<HuffmanCodeTable, 4> acTables = {StandardAc(0), StandardAc(1), StandardAc(0), StandardAc(1)};
};

// Blocks of a frame component: blocksWide x blocksHigh for the whole
// padded component (its block rows of all MCU rows).
struct ComponentBlocks {
  uint32_t blocksWide = 0;
  uint32_t blocksHigh = 0;
  std::vector<std::array<int16_t, 64>> blocks;  // row-major, zigzag order
  std::array<int16_t, 64>& At(uint32_t row, uint32_t col) { return blocks[row * blocksWide + col]; }
};
// Block grid a decoder expects for frame component `index`: interleaved
// scans cover whole MCUs, single-component scans ceil(samples / 8).
ComponentBlocks EmptyBlocks(const ScanLayout& layout, size_t index, bool interleaved);

// Entropy-codes the scan: `blocks` has one entry per frame component (only
// the scan's components are read). Restart markers RST0, RST1, ... after
// every `restartInterval` MCUs except at the end.
std::vector<uint8_t> EncodeScan(const ScanLayout& layout, const std::vector<ComponentBlocks>& blocks);

// Sample planes (one per frame component, at that component's resolution,
// ceil(width * h / maxH) x ceil(height * v / maxV), row-major) through an
// exact forward DCT and quantisation by `quant[tq]` into the block grid of
// EmptyBlocks (edges replicated).
std::vector<ComponentBlocks> EncodeSamples(const ScanLayout& layout,
                                           const std::vector<std::vector<uint8_t>>& planes,
                                           const std::array<QuantTable, 4>& quant, bool interleaved);

// A complete baseline file from sample planes: SOI, optional JFIF, DQT for
// the tables used, SOF0, DHT (the layout's tables used), DRI when set, one
// SOS over all frame components (interleaved when more than one), EOI.
std::vector<uint8_t> BaselineJpeg(const ScanLayout& layout, const std::vector<std::vector<uint8_t>>& planes,
                                  int quality = 90, bool jfif = true);

// ---- Wrappers and damage -----------------------------------------------------------

// MacBinary II header (128 bytes: name, type "JPEG", creator "8BIM", data
// fork length) in front of the stream, data fork padded to 128 bytes.
std::vector<uint8_t> WrapMacBinary(const std::vector<uint8_t>& jpeg);
// The first `length` bytes.
std::vector<uint8_t> Truncated(const std::vector<uint8_t>& bytes, size_t length);
// Offsets of every marker outside entropy-coded data and of RSTn inside it
// (the 0xFF byte), in file order.
std::vector<size_t> MarkerOffsets(const std::vector<uint8_t>& jpeg);

// A TIFF block for APP1: IFD0 with Orientation (SHORT), XResolution and
// YResolution (RATIONAL value/1), ResolutionUnit (SHORT); a 0 leaves the
// tag out. `bigEndian` selects "MM".
std::vector<uint8_t> ExifBlock(bool bigEndian, uint16_t orientation, uint32_t xResolution = 0,
                               uint32_t yResolution = 0, uint16_t resolutionUnit = 0);

}  // namespace testsupport
