// The rows the filter delivers for TIFF files, pinned byte for byte: every
// TIFF of the shared corpus and a set of fixtures built here (every strip
// compression, both LZW bit orders, the predictor at several strides, strips
// cut short, damaged and over-long, strips read in pieces, one-row strips,
// missing strip entries) decode to the digests in tiff_decoded_record.tsv.
// Speed work must leave every delivered byte as it was; a change that is
// meant to alter output updates the record in the same commit (run the test
// with RASTERIN_WRITE_TIFF_RECORD=<file> to write a fresh one).
//
// Each line: source:name, the digest of the input bytes, how the document
// ended, and one rows:digest item per section (rows and mask rows in order).
// Every file is read twice: with the written behaviour (source "corpus",
// "fixture") and with the extensions the CLI sets by default, every bit but
// smooth chroma ("corpus+all", "fixture+all").
// A fixture whose input digest differs from the record (an encoder library
// that writes other bytes) is reported and not compared: its rows would be
// those of another file. Generated fixtures are also read by a host that
// stops after every row, which must see the same rows.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"
#include "support/bit_writer.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"
#include "support/tiff_builder.h"

namespace regress {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BitWriter;
using testsupport::TiffBuilder;
using testsupport::TiffIfd;

// ---------------------------------------------------------------------------
// Digests and the recording host.

// FNV-1a, 64 bits: a regression check, not a security one.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  void AddU32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Add(b, 4);
  }
  std::string Hex() const {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
  }
};

std::string DigestOf(const Bytes& b) {
  Digest d;
  d.Add(b.data(), b.size());
  return d.Hex();
}

// Hashes every delivered row (its length, its bytes, the mask row) into the
// section it belongs to; a section ends at HostCbBreak 3 or 2.
class RecordingSink : public refhost::CallbackSink {
 public:
  explicit RecordingSink(uint32_t stopEvery) : stopEvery_(stopEvery) {}
  int32_t OnEvent(const refhost::CallbackEvent& e) override {
    if (e.id == kCbScanline || e.id == kCbScanlineWithMask) {
      current_.AddU32(static_cast<uint32_t>(e.data.size()));
      current_.Add(e.data.data(), e.data.size());
      current_.AddU32(static_cast<uint32_t>(e.data2.size()));
      current_.Add(e.data2.data(), e.data2.size());
      ++rows_;
    }
    if (e.id == kCbBreak && !e.args.empty()) {
      const uint64_t code = e.args[0];
      if (code == kBreakEndOfSection || code == kBreakEndOfLastSection) CloseSection();
      if (code == kBreakRow && stopEvery_ != 0 && ++seen_ % stopEvery_ == 0) return 1;
    }
    return 0;
  }
  // Sections so far, plus an unfinished one when rows arrived for it.
  std::string Sections() {
    if (rows_ != 0) CloseSection();
    std::string out;
    for (const std::string& s : sections_) out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "-" : out;
  }

 private:
  void CloseSection() {
    sections_.push_back(std::to_string(rows_) + ":" + current_.Hex());
    current_ = Digest{};
    rows_ = 0;
  }
  uint32_t stopEvery_;
  uint64_t seen_ = 0;
  Digest current_;
  uint64_t rows_ = 0;
  std::vector<std::string> sections_;
};

struct Decoded {
  std::string ending;    // ok, bail <code>, status <n>, or the failing step
  std::string sections;
};

Decoded Decode(const Bytes& bytes, uint32_t stopEvery, bool allExtensions) {
  refhost::MemoryReset();
  refhost::OptionsReset();
  if (allExtensions) refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll & ~uint32_t{kExtSmoothChroma});
  RecordingSink sink(stopEvery);
  HostFile* file = refhost::OpenMemoryStream(bytes);
  refhost::DocumentResult doc;
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
    refhost::OpenOptions options;
    options.formatId = testsupport::DetectFormat(bytes);
    doc = refhost::RunDocument(session, file, options);
    session.Close();
  }
  refhost::CloseStream(file);
  Decoded d;
  if (doc.ok) {
    d.ending = "ok";
  } else if (doc.last.bailedOut) {
    d.ending = "bail " + std::to_string(doc.last.bailCode);
  } else {
    d.ending = "status " + std::to_string(static_cast<int16_t>(doc.last.status));
  }
  d.sections = sink.Sections();
  return d;
}

// ---------------------------------------------------------------------------
// Encoders for the fixtures: plain versions of what writers do, so the
// fixture bytes depend on nothing but this file (zlib and libtiff's CCITT
// coder excepted; the input digest tells when those write other bytes).

// TIFF LZW: Clear first, the code width grown by the same counter the
// format's decoders use (start 258; 257 for the old LSB-first writers, which
// change width one code later), Clear again before the table fills.
Bytes LzwEncode(const Bytes& data, bool oldStyle, bool endCode = true) {
  BitWriter w(oldStyle ? BitWriter::Order::kLsbFirst : BitWriter::Order::kMsbFirst);
  const uint32_t counterStart = oldStyle ? 257 : 258;
  std::map<uint32_t, uint32_t> dict;  // prefix code << 8 | byte -> code
  uint32_t width = 9, counter = counterStart, next = 258;
  auto emit = [&](uint32_t code) {
    w.Put(code, width);
    if (code == 256) {
      width = 9;
      counter = counterStart;
      return;
    }
    if (++counter == (1u << width) && width < 12) ++width;
  };
  emit(256);
  if (data.empty()) {
    if (endCode) emit(257);
    return w.Finish();
  }
  uint32_t prefix = data[0];
  for (size_t i = 1; i < data.size(); ++i) {
    const uint32_t key = prefix << 8 | data[i];
    auto it = dict.find(key);
    if (it != dict.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    dict[key] = next++;
    prefix = data[i];
    if (next == 4093) {
      emit(256);
      dict.clear();
      next = 258;
    }
  }
  emit(prefix);
  if (endCode) emit(257);
  return w.Finish();
}

// PackBits per row: repeats of three or more, literals of up to 128.
Bytes PackBitsEncode(const Bytes& data, size_t rowBytes) {
  Bytes out;
  for (size_t row = 0; row < data.size(); row += rowBytes) {
    const size_t end = std::min(data.size(), row + rowBytes);
    size_t i = row;
    while (i < end) {
      size_t run = 1;
      while (i + run < end && run < 128 && data[i + run] == data[i]) ++run;
      if (run >= 3) {
        out.push_back(static_cast<uint8_t>(257 - run));
        out.push_back(data[i]);
        i += run;
        continue;
      }
      size_t lit = 0;
      while (i + lit < end && lit < 128) {
        if (i + lit + 2 < end && data[i + lit] == data[i + lit + 1] && data[i + lit] == data[i + lit + 2]) break;
        ++lit;
      }
      out.push_back(static_cast<uint8_t>(lit - 1));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + lit));
      i += lit;
    }
  }
  return out;
}

Bytes ZlibEncode(const Bytes& data, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// Horizontal differencing, 8-bit samples, per row.
Bytes ApplyPredictor(Bytes data, size_t rowBytes, size_t stride) {
  for (size_t row = 0; row + rowBytes <= data.size(); row += rowBytes) {
    for (size_t i = rowBytes; i-- > stride;) data[row + i] = static_cast<uint8_t>(data[row + i] - data[row + i - stride]);
  }
  return data;
}

Bytes ReverseBits(Bytes data) {
  for (uint8_t& b : data) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    b = r;
  }
  return data;
}

// ---------------------------------------------------------------------------
// Pictures.

enum class Content { Smooth, Noise, Flat, Bilevel };

uint32_t Lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 24;
}

// rowBytes x rows bytes: smooth ramps with a little noise (what the
// predictor is for), white noise (short LZW strings), long flat runs, or
// 1-bit rows with text-like runs.
Bytes Picture(Content c, size_t rowBytes, size_t rows, uint32_t seed) {
  Bytes p(rowBytes * rows);
  uint32_t s = seed;
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < rowBytes; ++x) {
      uint8_t v = 0;
      switch (c) {
        case Content::Smooth: v = static_cast<uint8_t>(x / 3 + y * 2 + (x % 3) * 60 + (Lcg(s) & 3)); break;
        case Content::Noise: v = static_cast<uint8_t>(Lcg(s)); break;
        case Content::Flat: v = static_cast<uint8_t>(((x / 97) + (y / 13)) % 3 * 100); break;
        case Content::Bilevel: v = static_cast<uint8_t>(((x * 7 + y * 3) / 11) % 5 == 0 ? 0xFF : (y % 9 == 0 ? 0x0F : 0)); break;
      }
      p[y * rowBytes + x] = v;
    }
  }
  return p;
}

// Splits decoded data into strips of `rowsPerStrip` rows and encodes each.
std::vector<Bytes> EncodeStrips(const Bytes& data, size_t rowBytes, size_t rowsPerStrip,
                                const std::function<Bytes(const Bytes&)>& encode) {
  std::vector<Bytes> strips;
  const size_t stripBytes = rowBytes * rowsPerStrip;
  for (size_t at = 0; at < data.size(); at += stripBytes) {
    const size_t end = std::min(data.size(), at + stripBytes);
    strips.push_back(encode(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return strips;
}

struct Layout {
  uint32_t width, length;
  uint16_t bits, samples, photometric;
  uint32_t rowsPerStrip;
  size_t RowBytes() const { return (static_cast<size_t>(width) * samples * bits + 7) / 8; }
};

// One page of a fixture: a directory with the given strips.
void AddPage(TiffBuilder& b, const Layout& l, uint16_t compression, const std::vector<Bytes>& strips,
             uint16_t predictor = 1, uint16_t fillOrder = 1) {
  TiffIfd& ifd = b.AddIfd();
  ifd.BasicImage(l.width, l.length, l.bits, l.samples, l.photometric)
      .Short(testsupport::kTagCompression, {compression})
      .Long(testsupport::kTagRowsPerStrip, {l.rowsPerStrip})
      .Strips(strips);
  if (predictor != 1) ifd.Short(testsupport::kTagPredictor, {predictor});
  if (fillOrder != 1) ifd.Short(testsupport::kTagFillOrder, {fillOrder});
  if (l.photometric == 3) {
    std::vector<testsupport::V> map;
    for (uint32_t i = 0; i < 3u << l.bits; ++i) map.push_back((i * 7919u) & 0xFFFF);
    ifd.Short(testsupport::kTagColorMap, map);
  }
  // Samples past the colour ones: unassociated alpha first, then unspecified.
  const uint16_t colour = l.photometric == 2 ? 3 : (l.photometric == 5 ? 4 : 1);
  if (l.samples > colour) {
    std::vector<testsupport::V> extras(l.samples - colour, 0);
    extras[0] = 2;
    ifd.Short(testsupport::kTagExtraSamples, extras);
  }
}

Bytes OnePage(testsupport::TiffByteOrder order, const Layout& l, uint16_t compression, const std::vector<Bytes>& strips,
              uint16_t predictor = 1, uint16_t fillOrder = 1) {
  TiffBuilder b(order);
  AddPage(b, l, compression, strips, predictor, fillOrder);
  return b.Build();
}

std::function<Bytes(const Bytes&)> Lzw(bool oldStyle = false) {
  return [oldStyle](const Bytes& d) { return LzwEncode(d, oldStyle); };
}

// A whole file written by libtiff (the CCITT coders).
Bytes LibtiffFile(const Layout& l, uint16_t compression, const Bytes& data, uint32_t group3Options = 0,
                  uint16_t fillOrder = 1, bool bigEndian = false) {
  std::string path = ::testing::TempDir() + "tiff_record_XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  EXPECT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.length);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (fillOrder == 2) TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, group3Options);
  const size_t rowBytes = l.RowBytes();
  for (uint32_t y = 0; y < l.length; ++y) {
    Bytes row(data.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
              data.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  TIFFClose(t);
  Bytes bytes = testsupport::ReadFileBytes(path);
  std::remove(path.c_str());
  return bytes;
}

// The strip bytes of strip `index` of a one-page little-endian file built by
// TiffBuilder or libtiff, located through its tags.
struct StripSpan {
  uint32_t offset = 0, count = 0;
};
StripSpan FindStrip(const Bytes& file, uint32_t index) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const uint32_t ifd = u32(4);
  const uint32_t entries = u16(ifd);
  StripSpan s;
  for (uint32_t e = 0; e < entries; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    const uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
    auto value = [&](uint32_t i) {
      const size_t field = at + 8;
      const uint32_t size = type == 3 ? 2 : 4;
      const size_t base = count * size <= 4 ? field : u32(field);
      return size == 2 ? u16(base + 2 * i) : u32(base + 4 * i);
    };
    if (tag == 273) s.offset = value(index);
    if (tag == 279) s.count = value(index);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The fixtures.

struct Fixture {
  std::string name;
  Bytes bytes;
};

std::vector<Fixture> BuildFixtures() {
  using testsupport::kBigEndian;
  using testsupport::kLittleEndian;
  std::vector<Fixture> f;
  auto add = [&f](std::string name, Bytes bytes) { f.push_back({std::move(name), std::move(bytes)}); };

  // LZW: both byte orders, the predictor at strides 1 to 5, noise (short
  // strings, many Clears), flat runs (long strings and KwKwK codes).
  {
    const Layout l{301, 67, 8, 3, 2, 16};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 1);
    add("lzw_rgb_predictor_le", OnePage(kLittleEndian, l, 5, EncodeStrips(ApplyPredictor(pic, l.RowBytes(), 3), l.RowBytes(), 16, Lzw()), 2));
    add("lzw_rgb_predictor_be", OnePage(kBigEndian, l, 5, EncodeStrips(ApplyPredictor(pic, l.RowBytes(), 3), l.RowBytes(), 16, Lzw()), 2));
    add("lzw_rgb_plain", OnePage(kLittleEndian, l, 5, EncodeStrips(pic, l.RowBytes(), 16, Lzw())));
  }
  for (uint16_t samples : {1, 2, 4, 5, 7}) {
    const Layout l{123, 29, 8, samples, static_cast<uint16_t>(samples == 5 ? 5 : (samples >= 3 ? 2 : 1)), 7};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, samples);
    add("lzw_predictor_stride" + std::to_string(samples),
        OnePage(kLittleEndian, l, 5, EncodeStrips(ApplyPredictor(pic, l.RowBytes(), samples), l.RowBytes(), 7, Lzw()), 2));
  }
  {
    const Layout l{257, 90, 8, 1, 1, 30};
    add("lzw_grey_noise", OnePage(kBigEndian, l, 5, EncodeStrips(Picture(Content::Noise, l.RowBytes(), l.length, 7), l.RowBytes(), 30, Lzw())));
    const Layout w{1000, 40, 8, 1, 1, 40};
    add("lzw_grey_flat", OnePage(kLittleEndian, w, 5, EncodeStrips(Picture(Content::Flat, w.RowBytes(), w.length, 0), w.RowBytes(), 40, Lzw())));
  }
  {
    // One strip of about 170 KB of codes: read in pieces.
    const Layout l{512, 300, 8, 1, 1, 300};
    add("lzw_big_strip", OnePage(kLittleEndian, l, 5, EncodeStrips(Picture(Content::Noise, l.RowBytes(), l.length, 3), l.RowBytes(), 300, Lzw())));
  }
  {
    const Layout l{77, 31, 8, 1, 1, 31};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 4);
    add("lzw_old_style", OnePage(kLittleEndian, l, 5, EncodeStrips(pic, l.RowBytes(), 31, Lzw(true))));
    const Layout n{400, 30, 8, 1, 1, 30};
    add("lzw_old_style_noise", OnePage(kBigEndian, n, 5, EncodeStrips(Picture(Content::Noise, n.RowBytes(), n.length, 9), n.RowBytes(), 30, Lzw(true))));
    add("lzw_fill_order_2", OnePage(kLittleEndian, l, 5, EncodeStrips(pic, l.RowBytes(), 31, [](const Bytes& d) { return ReverseBits(LzwEncode(d, false)); }), 1, 2));
    add("lzw_bilevel", OnePage(kLittleEndian, {77, 31, 1, 1, 0, 10}, 5,
                               EncodeStrips(Picture(Content::Bilevel, 10, 31, 0), 10, 10, Lzw())));
    add("lzw_bilevel_rgb", OnePage(kBigEndian, {30, 12, 1, 3, 2, 5}, 5,
                                   EncodeStrips(Picture(Content::Bilevel, 12, 12, 0), 12, 5, Lzw())));
    add("lzw_palette4", OnePage(kLittleEndian, {61, 20, 4, 1, 3, 8}, 5,
                                EncodeStrips(Picture(Content::Noise, 31, 20, 2), 31, 8, Lzw())));
  }
  {
    // Damaged LZW: strips cut short, without an end code, over-long (more
    // codes than the strip's rows hold), garbage after a valid start, and a
    // strip of one byte.
    const Layout l{99, 40, 8, 3, 2, 20};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 5);
    std::vector<Bytes> strips = EncodeStrips(pic, l.RowBytes(), 20, Lzw());
    std::vector<Bytes> cut = strips;
    cut[0].resize(cut[0].size() / 2);
    cut[1].resize(cut[1].size() - 3);
    add("lzw_cut_short", OnePage(kLittleEndian, l, 5, cut));
    add("lzw_no_end_code", OnePage(kLittleEndian, l, 5, EncodeStrips(pic, l.RowBytes(), 20, [](const Bytes& d) { return LzwEncode(d, false, false); })));
    Bytes doubled = pic;
    doubled.insert(doubled.end(), pic.begin(), pic.end());
    add("lzw_over_long", OnePage(kBigEndian, l, 5, {LzwEncode(doubled, false), LzwEncode(pic, true)}));
    Bytes garbage = strips[0];
    uint32_t s = 11;
    for (size_t i = garbage.size() / 3; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(Lcg(s));
    add("lzw_garbage", OnePage(kLittleEndian, l, 5, {garbage, Bytes{0x80}}));
    add("lzw_predictor_cut", OnePage(kLittleEndian, l, 5, {Bytes(cut[0].begin(), cut[0].begin() + 40), strips[1]}, 2));
  }
  // PackBits: grey, RGB, a strip larger than 64 KB, a cut strip, rows whose
  // literals run over the row end, and a 4-bit one.
  {
    const Layout l{203, 50, 8, 1, 1, 16};
    const Bytes pic = Picture(Content::Flat, l.RowBytes(), l.length, 0);
    auto pb = [&l](const Bytes& d) { return PackBitsEncode(d, l.RowBytes()); };
    add("packbits_grey", OnePage(kLittleEndian, l, 32773, EncodeStrips(pic, l.RowBytes(), 16, pb)));
    const Layout c{91, 33, 8, 3, 2, 11};
    auto pbc = [&c](const Bytes& d) { return PackBitsEncode(d, c.RowBytes()); };
    add("packbits_rgb_be", OnePage(kBigEndian, c, 32773, EncodeStrips(Picture(Content::Smooth, c.RowBytes(), c.length, 6), c.RowBytes(), 11, pbc)));
    const Layout big{700, 110, 8, 1, 1, 110};
    auto pbb = [&big](const Bytes& d) { return PackBitsEncode(d, big.RowBytes()); };
    add("packbits_big_strip", OnePage(kLittleEndian, big, 32773, EncodeStrips(Picture(Content::Noise, big.RowBytes(), big.length, 8), big.RowBytes(), 110, pbb)));
    std::vector<Bytes> strips = EncodeStrips(pic, l.RowBytes(), 16, pb);
    strips[1].resize(strips[1].size() / 3);
    strips[2] = Bytes{0x05, 1, 2};  // a literal cut by the end of its strip
    add("packbits_cut", OnePage(kLittleEndian, l, 32773, strips));
    // Rows coded as one stream across row ends (a writer that ignores rows).
    Bytes across = PackBitsEncode(pic, pic.size());
    add("packbits_across_rows", OnePage(kBigEndian, {203, 50, 8, 1, 1, 50}, 32773, {across}));
    add("packbits_grey4", OnePage(kLittleEndian, {45, 21, 4, 1, 1, 21}, 32773, {PackBitsEncode(Picture(Content::Flat, 23, 21, 0), 23)}));
  }
  // Uncompressed: strips, one offset for many strips (one block), a file
  // that ends inside the data, a strip table shorter than the strips, a
  // wide row.
  {
    const Layout l{57, 40, 8, 3, 2, 9};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 10);
    add("none_rgb_strips", OnePage(kLittleEndian, l, 1, EncodeStrips(pic, l.RowBytes(), 9, [](const Bytes& d) { return d; })));
    TiffBuilder one(kBigEndian);
    const testsupport::BlobId blob = one.AddBlob(pic);
    one.AddIfd().BasicImage(l.width, l.length, 8, 3, 2).Long(testsupport::kTagRowsPerStrip, {9})
        .Long(testsupport::kTagStripOffsets, {testsupport::V::OffsetOf(blob)})
        .Long(testsupport::kTagStripByteCounts, {static_cast<uint32_t>(pic.size())});
    add("none_one_offset", one.Build());
    TiffBuilder ifdFirst(kLittleEndian);
    ifdFirst.SetLayout(TiffBuilder::Layout::kIfdsFirst);
    AddPage(ifdFirst, {57, 40, 8, 3, 2, 40}, 1, {pic});
    Bytes ended = ifdFirst.Build();
    ended.resize(ended.size() - pic.size() / 2 - 7);
    add("none_file_ends_early", ended);
    TiffBuilder few(kLittleEndian);
    const testsupport::BlobId b0 = few.AddBlob(Bytes(pic.begin(), pic.begin() + static_cast<std::ptrdiff_t>(l.RowBytes() * 9)));
    few.AddIfd().BasicImage(l.width, l.length, 8, 3, 2).Long(testsupport::kTagRowsPerStrip, {9})
        .Long(testsupport::kTagStripOffsets, {testsupport::V::OffsetOf(b0)})
        .Long(testsupport::kTagStripByteCounts, {testsupport::V::SizeOf(b0)});
    add("none_one_offset_per_image", few.Build());
    const Layout wide{30000, 3, 8, 3, 2, 1};
    add("none_wide", OnePage(kBigEndian, wide, 1, EncodeStrips(Picture(Content::Noise, wide.RowBytes(), 3, 12), wide.RowBytes(), 1, [](const Bytes& d) { return d; })));
    add("none_grey16", OnePage(kLittleEndian, {33, 9, 16, 1, 1, 4}, 1, EncodeStrips(Picture(Content::Noise, 66, 9, 13), 66, 4, [](const Bytes& d) { return d; })));
  }
  // Deflate: the predictor, one-row strips, a stream cut short, one damaged
  // in the middle, one with bytes after its end, a raw stream without the
  // zlib wrapper, and a strip of zero bytes.
  {
    const Layout l{143, 48, 8, 3, 2, 16};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 14);
    add("deflate_rgb_predictor", OnePage(kLittleEndian, l, 8, EncodeStrips(ApplyPredictor(pic, l.RowBytes(), 3), l.RowBytes(), 16, [](const Bytes& d) { return ZlibEncode(d); }), 2));
    add("deflate_old_code", OnePage(kBigEndian, l, 32946, EncodeStrips(pic, l.RowBytes(), 16, [](const Bytes& d) { return ZlibEncode(d, 1); })));
    const Layout rows{143, 9, 8, 1, 1, 1};
    add("deflate_one_row_strips", OnePage(kLittleEndian, rows, 8, EncodeStrips(Picture(Content::Noise, 143, 9, 15), 143, 1, [](const Bytes& d) { return ZlibEncode(d); }), 2));
    std::vector<Bytes> strips = EncodeStrips(pic, l.RowBytes(), 16, [](const Bytes& d) { return ZlibEncode(d); });
    // Each damage in a file of its own, so the strips after it are read.
    auto withStrip = [&strips](size_t i, Bytes b) {
      std::vector<Bytes> v = strips;
      v[i] = std::move(b);
      return v;
    };
    add("deflate_cut", OnePage(kLittleEndian, l, 8, withStrip(0, Bytes(strips[0].begin(), strips[0].begin() + static_cast<std::ptrdiff_t>(strips[0].size() * 2 / 3))), 2));
    Bytes corrupt = strips[1];
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 8; ++i) corrupt[i] ^= 0x5A;
    add("deflate_corrupt", OnePage(kLittleEndian, l, 8, withStrip(1, corrupt), 2));
    Bytes trailing = strips[2];
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
    add("deflate_trailing_bytes", OnePage(kBigEndian, l, 8, withStrip(2, trailing)));
    add("deflate_unwrapped", OnePage(kBigEndian, l, 8, withStrip(0, Bytes(strips[0].begin() + 2, strips[0].end() - 4))));
    add("deflate_empty_strip", OnePage(kLittleEndian, l, 8, withStrip(1, Bytes{})));
    add("deflate_header_only", OnePage(kLittleEndian, l, 8, withStrip(2, Bytes{0x78, 0x9c})));
    add("deflate_no_adler", OnePage(kLittleEndian, l, 8, withStrip(1, Bytes(strips[1].begin(), strips[1].end() - 4))));
    // One strip inflating to about 200 KB, fed to the decoder in pieces.
    const Layout big{600, 110, 8, 3, 2, 110};
    add("deflate_big_strip", OnePage(kLittleEndian, big, 8, EncodeStrips(Picture(Content::Noise, big.RowBytes(), big.length, 16), big.RowBytes(), 110, [](const Bytes& d) { return ZlibEncode(d); })));
  }
  // CCITT, written by libtiff: modified Huffman, T.4 one- and two-
  // dimensional, T.6, reversed bit order; strips of T.6 and T.4 data cut
  // short and damaged.
  {
    const Layout l{517, 60, 1, 1, 0, 60};
    const Bytes pic = Picture(Content::Bilevel, l.RowBytes(), l.length, 0);
    add("ccitt_rle", LibtiffFile(l, COMPRESSION_CCITTRLE, pic));
    add("ccitt_g3_1d", LibtiffFile(l, COMPRESSION_CCITTFAX3, pic));
    add("ccitt_g3_2d_fill", LibtiffFile({517, 60, 1, 1, 0, 20}, COMPRESSION_CCITTFAX3, pic, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS));
    add("ccitt_g4", LibtiffFile(l, COMPRESSION_CCITTFAX4, pic));
    add("ccitt_g4_lsb_be", LibtiffFile({517, 60, 1, 1, 1, 7}, COMPRESSION_CCITTFAX4, pic, 0, 2, true));
    for (const uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX3}) {
      Bytes g = LibtiffFile(l, compression, pic, compression == COMPRESSION_CCITTFAX3 ? GROUP3OPT_2DENCODING : 0);
      const StripSpan s = FindStrip(g, 0);
      Bytes damaged = g;
      for (uint32_t i = s.count / 2; i < s.count / 2 + 6; ++i) damaged[s.offset + i] ^= 0xA7;
      add(std::string(compression == COMPRESSION_CCITTFAX4 ? "ccitt_g4" : "ccitt_g3_2d") + "_damaged", damaged);
      // The byte count says the strip ends at two thirds.
      Bytes cut = g;
      const StripSpan c = FindStrip(cut, 0);
      const uint32_t shorter = c.count * 2 / 3;
      // One strip: its byte count is inline in the entry.
      const uint32_t ifd = cut[4] | cut[5] << 8 | cut[6] << 16 | cut[7] << 24;
      const uint32_t entries = cut[ifd] | cut[ifd + 1] << 8;
      for (uint32_t e = 0; e < entries; ++e) {
        const size_t at = ifd + 2 + 12 * e;
        if ((cut[at] | cut[at + 1] << 8) != 279) continue;
        const bool isShort = (cut[at + 2] | cut[at + 3] << 8) == 3;
        cut[at + 8] = static_cast<uint8_t>(shorter);
        cut[at + 9] = static_cast<uint8_t>(shorter >> 8);
        if (!isShort) {
          cut[at + 10] = static_cast<uint8_t>(shorter >> 16);
          cut[at + 11] = static_cast<uint8_t>(shorter >> 24);
        }
      }
      add(std::string(compression == COMPRESSION_CCITTFAX4 ? "ccitt_g4" : "ccitt_g3_2d") + "_cut", cut);
    }
  }
  // Several pages of different compressions, and a wrapped file.
  {
    TiffBuilder b(kLittleEndian);
    const Layout l{64, 24, 8, 1, 1, 8};
    const Bytes pic = Picture(Content::Smooth, l.RowBytes(), l.length, 17);
    AddPage(b, l, 5, EncodeStrips(ApplyPredictor(pic, 64, 1), 64, 8, Lzw()), 2);
    AddPage(b, l, 32773, EncodeStrips(pic, 64, 8, [](const Bytes& d) { return PackBitsEncode(d, 64); }));
    AddPage(b, l, 8, EncodeStrips(pic, 64, 8, [](const Bytes& d) { return ZlibEncode(d); }));
    AddPage(b, l, 1, EncodeStrips(pic, 64, 8, [](const Bytes& d) { return d; }));
    add("pages_mixed", b.Build());
    TiffBuilder w(kBigEndian);
    w.SetWrapper(64, 0x20);
    AddPage(w, l, 5, EncodeStrips(pic, 64, 8, Lzw()));
    add("wrapped_lzw", w.Build());
  }
  return f;
}

// ---------------------------------------------------------------------------
// The record.

struct RecordLine {
  std::string inputDigest, ending, sections;
};

std::string RecordPath() { return std::string(RASTERIN_REGRESS_DIR) + "/tiff_decoded_record.tsv"; }

std::map<std::string, RecordLine> LoadRecord() {
  std::map<std::string, RecordLine> record;
  std::ifstream in(RecordPath());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    std::string field;
    while (std::getline(row, field, '\t')) fields.push_back(field);
    if (fields.size() != 4) continue;
    record[fields[0]] = {fields[1], fields[2], fields[3]};
  }
  return record;
}

// Lines of a fresh record, written when RASTERIN_WRITE_TIFF_RECORD names a
// file (each test adds its own, so run the whole suite).
const char* FreshRecordPath() {
  const char* path = std::getenv("RASTERIN_WRITE_TIFF_RECORD");
  return path != nullptr && *path != 0 ? path : nullptr;
}

void WriteLines(const std::vector<std::pair<std::string, RecordLine>>& lines) {
  if (FreshRecordPath() == nullptr) return;
  std::ofstream out(FreshRecordPath(), std::ios::app);
  for (const auto& [name, l] : lines) out << name << '\t' << l.inputDigest << '\t' << l.ending << '\t' << l.sections << '\n';
}

void CompareWithRecord(const std::string& key, const Bytes& bytes, const Decoded& d,
                       const std::map<std::string, RecordLine>& record, std::vector<std::string>* skipped) {
  if (FreshRecordPath() != nullptr) return;
  auto it = record.find(key);
  ASSERT_NE(it, record.end()) << key << ": not in the record";
  const RecordLine& r = it->second;
  if (r.inputDigest != DigestOf(bytes)) {
    skipped->push_back(key);
    return;
  }
  EXPECT_EQ(d.ending, r.ending) << key;
  EXPECT_EQ(d.sections, r.sections) << key;
}

TEST(TiffDecodedRecord, GeneratedFixturesDeliverTheRecordedRows) {
  const std::map<std::string, RecordLine> record = LoadRecord();
  ASSERT_TRUE(!record.empty() || FreshRecordPath() != nullptr) << "no record at " << RecordPath();
  std::vector<std::pair<std::string, RecordLine>> fresh;
  std::vector<std::string> skipped;
  for (const Fixture& fx : BuildFixtures()) {
    for (const bool all : {false, true}) {
      const std::string key = std::string(all ? "fixture+all:" : "fixture:") + fx.name;
      const Decoded straight = Decode(fx.bytes, 0, all);
      fresh.push_back({key, {DigestOf(fx.bytes), straight.ending, straight.sections}});
      CompareWithRecord(key, fx.bytes, straight, record, &skipped);
      const Decoded stopped = Decode(fx.bytes, 1, all);
      EXPECT_EQ(stopped.sections, straight.sections) << key << ": a host stopping after every row";
    }
  }
  WriteLines(fresh);
  for (const std::string& s : skipped) std::printf("[ NOTE ] %s: input bytes differ from the record's, not compared\n", s.c_str());
}

TEST(TiffDecodedRecord, CorpusFilesDeliverTheRecordedRows) {
  const std::vector<testsupport::CorpusEntry> manifest = testsupport::LoadCorpusManifest();
  if (manifest.empty()) GTEST_SKIP() << "shared corpus not present";
  const std::map<std::string, RecordLine> record = LoadRecord();
  ASSERT_TRUE(!record.empty() || FreshRecordPath() != nullptr) << "no record at " << RecordPath();
  const std::string root = testsupport::CorpusRoot();
  std::vector<std::pair<std::string, RecordLine>> fresh;
  std::vector<std::string> skipped;
  for (const testsupport::CorpusEntry& e : manifest) {
    if (e.IsJpegFile()) continue;
    const Bytes bytes = testsupport::ReadFileBytes(root + "/" + e.file);
    for (const bool all : {false, true}) {
      const std::string key = std::string(all ? "corpus+all:" : "corpus:") + e.file;
      const Decoded d = Decode(bytes, 0, all);
      fresh.push_back({key, {DigestOf(bytes), d.ending, d.sections}});
      CompareWithRecord(key, bytes, d, record, &skipped);
    }
  }
  WriteLines(fresh);
  for (const std::string& s : skipped) std::printf("[ NOTE ] %s: file differs from the recorded one, not compared\n", s.c_str());
}

}  // namespace
}  // namespace regress
