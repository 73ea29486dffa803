/*
 * Turns control bytes into a plan and back, and builds a TIFF file from a plan and a payload.
 * Parsing and encoding mirror each other bit for bit, so a change to one needs the same change in
 * the other. The builder writes the directory first, then hands out the payload from front to
 * back: the chosen road may take a leading piece for tables or an interchange stream, and the
 * strips share what is left. The quantisation and Huffman tables are built on first use and kept
 * for later runs.
 */
#include "jpeg_tiff_plan.h"

#include "support/jpeg_builder.h"
#include "support/tiff_builder.h"

namespace fuzzhost {

namespace tt = testsupport;

namespace {

// The fourth entry repeats 1, so every two-bit code selects a valid factor.
constexpr uint8_t kSampling[4] = {1, 2, 4, 1};

// Inverse of kSampling for 1, 2 and 4; any other factor becomes code 0 and reads back as 1.
uint8_t SamplingCode(uint8_t factor) { return factor == 2 ? 1 : factor == 4 ? 2 : 0; }

std::vector<uint8_t> HuffmanBytes(const tt::HuffmanCodeTable& table) {
  std::vector<uint8_t> out(table.bits.begin(), table.bits.end());
  out.insert(out.end(), table.values.begin(), table.values.end());
  return out;
}

}  // namespace

// The order of the reads is the layout: two single bytes, then seven 16-bit values, low byte
// first, which makes the 16 bytes of kJpegTiffPlanBytes. Exhausted input reads as zeros, so a
// short input still gives a usable plan.
JpegTiffPlan TakeJpegTiffPlan(ControlBytes& control) {
  JpegTiffPlan p;
  const uint8_t a = control.Take();
  p.road = a & 3;
  p.bigEndian = (a & 4) != 0;
  p.fullMetadata = (a & 8) != 0;
  p.photometric = (a >> 4) & 7;
  p.passThrough = (a & 0x80) != 0;
  const uint8_t b = control.Take();
  p.subsampH = kSampling[b & 3];
  p.subsampV = kSampling[(b >> 2) & 3];
  // Stored inverted: a clear bit writes the tag, so an all-zero byte keeps it.
  p.subsamplingTag = (b & 0x10) == 0;
  p.stopEvery = b >> 5;
  // Up to 4096 x 4096: a wider frame costs most of an execution decoding
  // its first MCU row before the host's pixel cap can stop it, and the
  // whole-file targets cover huge sizes already.
  p.width = control.Take16() % (kMaxJpegTiffSide + 1);
  p.height = control.Take16() % (kMaxJpegTiffSide + 1);
  // The top bit of the RowsPerStrip field switches the extensions on, the
  // next one smooth chroma among them.
  const uint16_t rows = control.Take16();
  // For example, 0xC010 means 16 rows per strip with both extension flags set.
  p.rowsPerStrip = rows & 0x3FFF;
  p.extensions = (rows & 0x8000) != 0;
  p.smoothChroma = (rows & 0x4000) != 0;
  p.tablesBytes = control.Take16();
  for (uint16_t& s : p.stripBytes) s = control.Take16();
  return p;
}

// Fields narrower than their type are masked, but width and height are written as they are: a
// value above kMaxJpegTiffSide would read back reduced by the modulo, 4097 as 0.
std::vector<uint8_t> EncodeJpegTiffPlan(const JpegTiffPlan& p) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>((p.road & 3) | (p.bigEndian ? 4 : 0) | (p.fullMetadata ? 8 : 0) |
                                     ((p.photometric & 7) << 4) | (p.passThrough ? 0x80 : 0)));
  out.push_back(static_cast<uint8_t>(SamplingCode(p.subsampH) | (SamplingCode(p.subsampV) << 2) |
                                     (p.subsamplingTag ? 0 : 0x10) | ((p.stopEvery & 7) << 5)));
  auto put16 = [&out](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(p.width);
  put16(p.height);
  put16(static_cast<uint16_t>((p.rowsPerStrip & 0x3FFF) | (p.extensions ? 0x8000 : 0) | (p.smoothChroma ? 0x4000 : 0)));
  put16(p.tablesBytes);
  for (uint16_t s : p.stripBytes) put16(s);
  return out;
}

const std::vector<uint8_t>& FixedQuant(int which) {
  static const std::vector<uint8_t> tables[2] = {
      [] {
        const tt::QuantTable q = tt::StandardQuant(false, 75);
        return std::vector<uint8_t>(q.begin(), q.end());
      }(),
      [] {
        const tt::QuantTable q = tt::StandardQuant(true, 75);
        return std::vector<uint8_t>(q.begin(), q.end());
      }()};
  return tables[which & 1];
}

const std::vector<uint8_t>& FixedDc(int which) {
  static const std::vector<uint8_t> tables[2] = {HuffmanBytes(tt::StandardDc(0)), HuffmanBytes(tt::StandardDc(1))};
  return tables[which & 1];
}

const std::vector<uint8_t>& FixedAc(int which) {
  static const std::vector<uint8_t> tables[2] = {HuffmanBytes(tt::StandardAc(0)), HuffmanBytes(tt::StandardAc(1))};
  return tables[which & 1];
}

const std::vector<uint8_t>& FixedJpegTables() {
  static const std::vector<uint8_t> stream = [] {
    tt::JpegBuilder b;
    b.Soi().Dqt(0, tt::StandardQuant(false, 75)).Dqt(1, tt::StandardQuant(true, 75)).StandardHuffmanTables().Eoi();
    return b.Bytes();
  }();
  return stream;
}

std::vector<uint8_t> BuildJpegTiff(const JpegTiffPlan& p, const uint8_t* payload, size_t payloadSize) {
  tt::TiffBuilder b(p.bigEndian ? tt::kBigEndian : tt::kLittleEndian);
  const size_t total = payloadSize;
  size_t at = 0;
  // Cuts the next n bytes off the payload, or fewer when less remains, so no length in the plan
  // can read past the end. Each call moves the position, so the order of calls decides which bytes
  // go where.
  auto take = [&](size_t n) {
    if (n > total - at) n = total - at;
    std::vector<uint8_t> out(payload + at, payload + at + n);
    at += n;
    return out;
  };

  // Both arrays are indexed by the plan's photometric code, not by the TIFF value: code 4 gives
  // photometric 5 with four samples, code 6 gives RGB with a fourth sample for alpha.
  static constexpr uint16_t kPhotometric[8] = {6, 2, 1, 0, 5, 6, 2, 3};
  static constexpr uint16_t kSamples[8] = {3, 3, 1, 1, 4, 3, 4, 1};
  const uint16_t photometric = kPhotometric[p.photometric & 7];
  const uint16_t samples = kSamples[p.photometric & 7];
  const uint32_t colourTables = samples >= 3 ? 3 : 1;

  tt::TiffIfd& ifd = b.AddIfd();
  ifd.BasicImage(p.width, p.height, 8, samples, photometric).Short(tt::kTagPlanarConfiguration, {1});
  if (p.rowsPerStrip != 0) ifd.Long(tt::kTagRowsPerStrip, {p.rowsPerStrip});
  // This tests the TIFF value, which codes 0 and 5 share; the tests of p.photometric below use the
  // plan's code, where 5 and 6 mean something else.
  if (photometric == 6 && p.subsamplingTag) ifd.Short(tt::kTagYCbCrSubSampling, {p.subsampH, p.subsampV});
  if (p.photometric == 5) {
    ifd.Rational(tt::kTagReferenceBlackWhite, {{16, 1}, {235, 1}, {128, 1}, {240, 1}, {128, 1}, {240, 1}});
  }
  if (p.photometric == 6) ifd.Short(tt::kTagExtraSamples, {2});
  if (photometric == 3) {
    std::vector<tt::V> map(3 * 256);
    // Multiplying by 257 stretches 0..255 over the full 16 bits (255 becomes 65535); the ramp
    // repeats for red, green and blue, giving a grey palette.
    for (size_t i = 0; i < map.size(); ++i) map[i] = tt::V(static_cast<uint32_t>((i % 256) * 257));
    ifd.Short(tt::kTagColorMap, map);
  }
  ifd.Ascii(tt::kTagSoftware, "fuzz wrapper");

  std::vector<std::vector<uint8_t>> strips;
  switch (p.road & 3) {
    case 0:
      ifd.Short(tt::kTagCompression, {7}).Undefined(tt::kTagJpegTables, FixedJpegTables());
      break;
    case 1:
      ifd.Short(tt::kTagCompression, {7});
      if (p.tablesBytes != 0) ifd.Undefined(tt::kTagJpegTables, take(p.tablesBytes));
      break;
    case 2: {
      ifd.Short(tt::kTagCompression, {6}).Short(tt::kTagJpegProc, {1});
      const bool whole = p.tablesBytes == 0 || p.tablesBytes >= total;
      const tt::BlobId interchange = b.AddBlob(take(whole ? total : p.tablesBytes));
      ifd.Long(tt::kTagJpegInterchangeFormat, {tt::V::OffsetOf(interchange)})
          .Long(tt::kTagJpegInterchangeFormatLength, {tt::V::SizeOf(interchange)});
      if (whole) {
        // One strip over the interchange stream itself.
        ifd.Long(tt::kTagStripOffsets, {tt::V::OffsetOf(interchange)})
            .Long(tt::kTagStripByteCounts, {tt::V::SizeOf(interchange)});
        // Returns early because the strip tags are already written and the whole payload is used;
        // the shared strip code below would add them again.
        return b.Build();
      }
      break;
    }
    default: {
      ifd.Short(tt::kTagCompression, {6}).Short(tt::kTagJpegProc, {1});
      std::vector<tt::V> q, dc, ac;
      for (uint32_t c = 0; c < colourTables; ++c) {
        // The first component gets the luminance tables, the others the chrominance ones.
        const int which = c == 0 ? 0 : 1;
        q.push_back(tt::V::OffsetOf(b.AddBlob(FixedQuant(which))));
        dc.push_back(tt::V::OffsetOf(b.AddBlob(FixedDc(which))));
        ac.push_back(tt::V::OffsetOf(b.AddBlob(FixedAc(which))));
      }
      ifd.Long(tt::kTagJpegQTables, q).Long(tt::kTagJpegDcTables, dc).Long(tt::kTagJpegAcTables, ac);
      // On this road tablesBytes is the restart interval itself and takes nothing from the
      // payload.
      if (p.tablesBytes != 0) ifd.Short(tt::kTagJpegRestartInterval, {p.tablesBytes});
      break;
    }
  }
  // With 100 bytes left and lengths 30, 50, 0 the strips get 30 and 50 bytes, and the last one
  // below takes the other 20.
  for (uint16_t length : p.stripBytes) {
    if (length == 0 || at >= total) break;
    strips.push_back(take(length));
  }
  // An empty payload still gets one strip of zero bytes, so the strip list is never empty; asking
  // for total is enough, as take cuts it to the remainder.
  if (at < total || strips.empty()) strips.push_back(take(total));
  ifd.Strips(strips);
  return b.Build();
}

}  // namespace fuzzhost
