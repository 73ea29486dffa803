// CCITT decoding streams (modified Huffman, T.4 1-D and 2-D, T.6) against
// libtiff: files that libtiff encodes at test time must decode to libtiff's
// own rows, damaged strips must give libtiff's rows up to the point where
// libtiff gives up, and nothing may fail other than with -9 for a row that
// cannot be decoded. Rows are (width + 7) / 8 bytes, a set bit for a pixel of
// a black-coded run, the first pixel in bit 7, padding bits clear.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "refhost/decoder_streams.h"
#include "refhost/streams.h"
#include "support/bit_writer.h"
#include "support/corpus_manifest.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FaxLayout {
  uint16_t compression = 4;   // 2, 3 or 4
  uint32_t t4Options = 0;     // bit 0: 2-D coding, bit 2: fill bits
  uint16_t fillOrder = 1;     // 2: least significant bit first
  uint16_t photometric = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowsPerStrip = 0;  // 0: one strip
  uint32_t RowBytes() const { return (width + 7) / 8; }
  uint32_t StripRows() const { return rowsPerStrip == 0 ? height : rowsPerStrip; }
};

// The parameter block the filter builds for such an image.
DecoderParams ParamsFor(const FaxLayout& f, HostFile* source) {
  DecoderParams p{};
  p.source = source;
  p.method = kDecoderMethodCcitt;
  uint32_t flags = kCcittFlagAlways;
  if (f.compression == 2) {
    flags |= kCcittFlagModifiedHuffman | kCcittFlagByteAlignedRows;
  } else if (f.compression == 3) {
    p.k = f.t4Options & 1;
    if (f.t4Options & 4) flags |= kCcittFlagFillBits;
  } else {
    p.k = 0xFFFFFFFFu;
    flags |= kCcittFlagT6;
  }
  if (f.photometric == 0) flags |= kCcittFlagWhiteIsZero;
  if (f.fillOrder == 2) flags |= kCcittFlagLsbFirst;
  p.flags = flags;
  p.width = static_cast<uint16_t>(f.width);
  p.length = static_cast<uint16_t>(f.height);
  return p;
}

// Clears the bits past the last pixel of every row.
void MaskPadding(const FaxLayout& f, Bytes* rows) {
  if (f.width % 8 == 0) return;
  const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - f.width % 8));
  for (size_t i = f.RowBytes() - 1; i < rows->size(); i += f.RowBytes()) (*rows)[i] &= keep;
}

// ---- libtiff side -------------------------------------------------------------

// Per process, so that test runs of several build trees do not collide.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "ccitt_stream_" + std::to_string(getpid()) + "_" + name + ".tif";
}

TIFF* OpenForWrite(const std::string& path, const FaxLayout& f) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return nullptr;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
  TIFFSetField(tif, TIFFTAG_FILLORDER, f.fillOrder);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  if (f.compression == 3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, f.t4Options);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.StripRows());
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  return tif;
}

// libtiff encodes `rows` (height rows of RowBytes each).
std::string WriteEncoded(const std::string& name, const FaxLayout& f, const Bytes& rows) {
  const std::string path = TempPath(name);
  TIFF* tif = OpenForWrite(path, f);
  if (tif == nullptr) return "";
  for (uint32_t y = 0; y < f.height; ++y) {
    if (TIFFWriteScanline(tif, const_cast<uint8_t*>(rows.data() + size_t{y} * f.RowBytes()), y, 0) < 0) {
      TIFFClose(tif);
      return "";
    }
  }
  TIFFClose(tif);
  return path;
}

// A file whose strips hold the given coded bytes as they are.
std::string WriteRaw(const std::string& name, const FaxLayout& f, const std::vector<Bytes>& strips) {
  const std::string path = TempPath(name);
  TIFF* tif = OpenForWrite(path, f);
  if (tif == nullptr) return "";
  for (size_t s = 0; s < strips.size(); ++s) {
    // libtiff refuses to write an empty strip; one zero byte decodes to nothing too.
    const Bytes data = strips[s].empty() ? Bytes{0} : strips[s];
    TIFFWriteRawStrip(tif, static_cast<uint32_t>(s), const_cast<uint8_t*>(data.data()), data.size());
  }
  TIFFClose(tif);
  return path;
}

struct TiffStrips {
  FaxLayout layout;
  std::vector<Bytes> coded;  // the strips' bytes as stored in the file
};

bool ReadFileBytes(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool LoadStrips(TIFF* tif, const std::string& path, TiffStrips* out) {
  FaxLayout& f = out->layout;
  uint32_t w = 0, h = 0, rps = 0, t4 = 0;
  uint16_t fill = 1, photo = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
  if (f.compression == 3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4);
  f.width = w;
  f.height = h;
  f.rowsPerStrip = rps >= h ? 0 : rps;
  f.fillOrder = fill;
  f.photometric = photo;
  f.t4Options = t4;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) || !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts))
    return false;
  Bytes file;
  if (!ReadFileBytes(path, &file)) return false;
  out->coded.clear();
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    const uint64_t at = std::min<uint64_t>(offsets[s], file.size());
    const uint64_t n = std::min<uint64_t>(counts[s], file.size() - at);
    out->coded.emplace_back(file.begin() + at, file.begin() + at + n);
  }
  return true;
}

// libtiff's rows of one strip, and which of them it wrote before it gave up
// (a row it never reached keeps the buffer's earlier bytes).
struct LibtiffStrip {
  Bytes rows;
  std::vector<bool> written;
  bool failed = false;  // TIFFReadEncodedStrip reported an error
};

LibtiffStrip LibtiffDecodeStrip(TIFF* tif, const FaxLayout& f, uint32_t strip) {
  const uint32_t first = strip * f.StripRows();
  const uint32_t n = std::min(f.StripRows(), f.height - first);
  const size_t size = size_t{n} * f.RowBytes();
  // Two decodes over different fillers tell written rows from untouched ones.
  Bytes a(size, 0x5A), b(size, 0xA5);
  LibtiffStrip out;
  out.failed = TIFFReadEncodedStrip(tif, strip, a.data(), static_cast<tmsize_t>(size)) < 0;
  TIFFReadEncodedStrip(tif, strip, b.data(), static_cast<tmsize_t>(size));
  MaskPadding(f, &a);
  MaskPadding(f, &b);
  out.written.resize(n);
  for (uint32_t r = 0; r < n; ++r)
    out.written[r] = std::memcmp(a.data() + size_t{r} * f.RowBytes(), b.data() + size_t{r} * f.RowBytes(),
                                 f.RowBytes()) == 0;
  out.rows = std::move(a);
  return out;
}

// ---- our side -------------------------------------------------------------------

struct StreamRows {
  Bytes rows;                    // zeros for rows that failed
  std::vector<int32_t> status;   // per row: the read's status
};

class CcittStream {
 public:
  CcittStream(const FaxLayout& f, const Bytes& coded) : layout_(f), coded_(coded) {
    source_ = refhost::OpenMemoryStream(coded_);
    DecoderParams p = ParamsFor(f, source_);
    stream_ = refhost::CreateCcittStream(p);
  }
  ~CcittStream() {
    if (stream_ != nullptr) stream_->close(stream_);
    refhost::CloseStream(source_);
  }
  HostFile* get() const { return stream_; }

  // Reads one row at the current position; a row that is not delivered in
  // full reads as zeros. Checks the status is one the filter expects.
  int32_t ReadRow(uint8_t* out, uint32_t* count) {
    const uint32_t n = layout_.RowBytes();
    std::memset(out, 0xCC, n);
    *count = 0;
    const int32_t status = stream_->read(stream_, out, n, count);
    EXPECT_TRUE(status == 0 || status == kDecoderRowFailed) << status;
    EXPECT_LE(*count, n);
    if (status == 0) { EXPECT_EQ(*count, n) << "a row that reads without failure is whole"; }
    if (status != 0 || *count != n) std::memset(out, 0, n);
    return status;
  }

  // Reads `rows` rows from the start, in order, without seeking.
  StreamRows ReadAll(uint32_t rows) {
    StreamRows out;
    out.rows.assign(size_t{rows} * layout_.RowBytes(), 0);
    for (uint32_t r = 0; r < rows; ++r) {
      uint32_t count = 0;
      out.status.push_back(ReadRow(out.rows.data() + size_t{r} * layout_.RowBytes(), &count));
    }
    return out;
  }

  // Seeks to row `row` and reads it.
  int32_t ReadRowAt(uint32_t row, Bytes* out) {
    out->assign(layout_.RowBytes(), 0);
    EXPECT_EQ(stream_->seek(stream_, kSeekFromStart, static_cast<int32_t>(row * layout_.RowBytes())), 0);
    uint32_t count = 0;
    return ReadRow(out->data(), &count);
  }

 private:
  FaxLayout layout_;
  Bytes coded_;
  HostFile* source_ = nullptr;
  HostFile* stream_ = nullptr;
};

std::string RowText(const FaxLayout& f, const uint8_t* row) {
  std::string s;
  for (uint32_t x = 0; x < f.width; ++x) s += (row[x >> 3] & (0x80 >> (x & 7))) ? '#' : '.';
  return s;
}

// Compares our rows of every strip with libtiff's, row by row, for the rows
// libtiff wrote. With `exact`, libtiff must have written and accepted all
// rows and ours must all succeed. Returns the number of rows compared.
uint32_t ExpectStripsMatchLibtiff(const std::string& path, bool exact, uint32_t page = 0) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return 0;
  }
  uint32_t compared = 0;
  TiffStrips strips;
  if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page)) || !LoadStrips(tif, path, &strips)) {
    ADD_FAILURE() << "cannot read the strips of " << path;
    TIFFClose(tif);
    return 0;
  }
  const FaxLayout& f = strips.layout;
  for (uint32_t s = 0; s < strips.coded.size(); ++s) {
    SCOPED_TRACE("strip " + std::to_string(s));
    const LibtiffStrip ref = LibtiffDecodeStrip(tif, f, s);
    const uint32_t n = static_cast<uint32_t>(ref.written.size());
    CcittStream stream(f, strips.coded[s]);
    if (stream.get() == nullptr) {
      ADD_FAILURE() << "no stream";
      continue;
    }
    const StreamRows ours = stream.ReadAll(n);
    if (exact) { EXPECT_FALSE(ref.failed) << "libtiff failed on a strip it wrote"; }
    for (uint32_t r = 0; r < n; ++r) {
      if (exact) {
        EXPECT_TRUE(ref.written[r]) << "row " << r;
        EXPECT_EQ(ours.status[r], 0) << "row " << r;
      }
      if (!ref.written[r]) continue;
      ++compared;
      const uint8_t* want = ref.rows.data() + size_t{r} * f.RowBytes();
      const uint8_t* got = ours.rows.data() + size_t{r} * f.RowBytes();
      if (std::memcmp(want, got, f.RowBytes()) != 0) {
        ADD_FAILURE() << "row " << r << " (status " << ours.status[r] << ") differs from libtiff"
                      << (f.width <= 200 ? "\n libtiff " + RowText(f, want) + "\n ours    " + RowText(f, got) : "");
        break;
      }
    }
  }
  TIFFClose(tif);
  return compared;
}

// ---- pictures -------------------------------------------------------------------

// Rows of varied content: random short and long runs (past the 64 and 2560
// make-up steps), alternating pixels, all white, all black, lone pixels at
// both ends, and runs of exactly 63, 64, 2560 and 2561 pixels.
Bytes Picture(const FaxLayout& f, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes rows(size_t{f.height} * f.RowBytes(), 0);
  auto set = [&](uint32_t y, uint32_t x0, uint32_t x1) {
    for (uint32_t x = x0; x < std::min(x1, f.width); ++x) rows[size_t{y} * f.RowBytes() + x / 8] |= 0x80 >> (x % 8);
  };
  const uint32_t exact[] = {63, 64, 65, 127, 128, 1727, 1728, 1792, 2559, 2560, 2561, 2623, 2624};
  for (uint32_t y = 0; y < f.height; ++y) {
    switch (y % 9) {
      case 0: break;
      case 1: set(y, 0, f.width); break;
      case 2:
        // Every pixel a run. (Starting with black, a row of a width that is
        // a multiple of 32 overflows libtiff's 1-D run array.)
        for (uint32_t x = 1; x < f.width; x += 2) set(y, x, x + 1);
        break;
      case 3:
        set(y, 0, 1);
        set(y, f.width - 1, f.width);
        break;
      case 4: {
        const uint32_t run = exact[(y / 9) % (sizeof exact / sizeof exact[0])];
        set(y, run % f.width, run % f.width + run);
        break;
      }
      default: {
        // Geometric-ish run lengths, now and then very long ones.
        uint32_t x = 0;
        bool black = (rng() & 1) != 0;
        while (x < f.width) {
          uint32_t run = 1 + rng() % ((rng() % 8 == 0) ? 3000 : 40);
          if (black) set(y, x, x + run);
          x += run;
          black = !black;
        }
        // Some rows repeat the row above with small shifts (vertical codes).
        if (y % 9 == 8) {
          for (uint32_t i = 0; i < f.RowBytes(); ++i) rows[size_t{y} * f.RowBytes() + i] = rows[size_t{y - 1} * f.RowBytes() + i];
          set(y, rng() % f.width, rng() % f.width);
        }
        break;
      }
    }
  }
  MaskPadding(f, &rows);
  return rows;
}

class CcittStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    streamsBefore_ = refhost::OpenStreamCount();
  }
  void TearDown() override {
    EXPECT_EQ(refhost::OpenStreamCount(), streamsBefore_);
    EXPECT_TRUE(refhost::StreamProblems().empty());
  }
  int64_t streamsBefore_ = 0;
};

// ---- tests ------------------------------------------------------------------------

struct EncodedCase {
  const char* name;
  FaxLayout layout;
};

TEST_F(CcittStreamTest, LibtiffEncodedFilesDecodeExactly) {
  const EncodedCase cases[] = {
      {"mh_1729", {2, 0, 1, 0, 1729, 40, 0}},
      {"mh_lsb_7", {2, 0, 2, 0, 7, 30, 0}},
      {"mh_1", {2, 0, 1, 1, 1, 20, 0}},
      {"t4_1d_2592", {3, 0, 1, 0, 2592, 40, 16}},
      {"t4_1d_lsb_1729", {3, 0, 2, 1, 1729, 30, 0}},
      {"t4_1d_fill_7", {3, 4, 1, 0, 7, 30, 0}},
      {"t4_2d_1728", {3, 1, 1, 0, 1728, 60, 0}},
      {"t4_2d_lsb_2592", {3, 1, 2, 0, 2592, 45, 20}},
      {"t4_2d_fill_1729", {3, 5, 1, 0, 1729, 40, 0}},
      {"t4_2d_fill_lsb_1", {3, 5, 2, 1, 1, 20, 0}},
      {"t6_1729", {4, 0, 1, 0, 1729, 60, 0}},
      {"t6_lsb_2592", {4, 0, 2, 1, 2592, 45, 0}},
      {"t6_7", {4, 0, 1, 0, 7, 30, 7}},
      {"t6_1", {4, 0, 1, 0, 1, 20, 0}},
      {"t6_5200", {4, 0, 1, 0, 5200, 30, 0}},
      {"t4_2d_5200", {3, 1, 1, 0, 5200, 30, 0}},
      {"mh_65535", {2, 0, 1, 0, 65535, 9, 0}},
      {"t6_65535", {4, 0, 1, 0, 65535, 9, 0}},
  };
  for (const EncodedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes picture = Picture(c.layout, 11);
    const std::string path = WriteEncoded(c.name, c.layout, picture);
    ASSERT_FALSE(path.empty());
    // libtiff reproduces the picture, so its rows are the picture's rows.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes back;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
      const LibtiffStrip strip = LibtiffDecodeStrip(tif, c.layout, s);
      back.insert(back.end(), strip.rows.begin(), strip.rows.end());
    }
    TIFFClose(tif);
    EXPECT_EQ(back, picture) << "libtiff round trip";
    EXPECT_GT(ExpectStripsMatchLibtiff(path, true), 0u);
    std::remove(path.c_str());
  }
}

// Our rows of a whole page, strip after strip, with each row's status.
bool DecodePage(const std::string& path, uint32_t page, FaxLayout* layout, StreamRows* out) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  TiffStrips strips;
  const bool ok = TIFFSetDirectory(tif, static_cast<tdir_t>(page)) && LoadStrips(tif, path, &strips);
  TIFFClose(tif);
  if (!ok) return false;
  *layout = strips.layout;
  *out = StreamRows{};
  for (uint32_t s = 0; s < strips.coded.size(); ++s) {
    const uint32_t first = s * layout->StripRows();
    if (first >= layout->height) break;
    CcittStream stream(*layout, strips.coded[s]);
    if (stream.get() == nullptr) return false;
    const StreamRows part = stream.ReadAll(std::min(layout->StripRows(), layout->height - first));
    out->rows.insert(out->rows.end(), part.rows.begin(), part.rows.end());
    out->status.insert(out->status.end(), part.status.begin(), part.status.end());
  }
  return true;
}

// The rows of an uncompressed or LZW reference file, decoded by libtiff.
bool ReadReferenceRows(const std::string& path, const FaxLayout& f, Bytes* rows) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  bool ok = w == f.width && h == f.height && TIFFScanlineSize(tif) == static_cast<tmsize_t>(f.RowBytes());
  rows->assign(size_t{h} * f.RowBytes(), 0);
  for (uint32_t y = 0; ok && y < h; ++y) ok = TIFFReadScanline(tif, rows->data() + size_t{y} * f.RowBytes(), y, 0) >= 0;
  TIFFClose(tif);
  MaskPadding(f, rows);
  return ok;
}

// Every CCITT file of the corpus: each strip decodes to libtiff's rows (all
// of them for intact files, those libtiff reaches for damaged ones), and the
// files for which libtiff's test suite keeps its expected output decode to
// exactly that output.
TEST_F(CcittStreamTest, CorpusFaxFilesMatchLibtiff) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  int files = 0;
  for (const testsupport::CorpusEntry& e : testsupport::LoadCorpusManifest()) {
    const size_t at = e.facts.find("comp=");
    if (at == std::string::npos) continue;
    const std::string comp = e.facts.substr(at + 5, e.facts.find(' ', at) - at - 5);
    if (comp != "2" && comp != "3" && comp != "4") continue;
    SCOPED_TRACE(e.file);
    ++files;
    const std::string path = root + "/" + e.file;
    FaxLayout layout;
    StreamRows ours;
    ASSERT_TRUE(DecodePage(path, 0, &layout, &ours));
    int failedRows = 0;
    for (int32_t st : ours.status) failedRows += st != 0;
    // libtiff's test suite keeps the output of a libtiff newer than the one
    // installed for some of its damaged files: that output is the reference
    // where it exists, the installed libtiff's strip decode elsewhere.
    std::string verdict;
    const size_t slash = e.file.rfind('/');
    std::string base = e.file.substr(slash + 1);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tif") == 0) base += "f";
    const std::string refPath = root + "/" + e.file.substr(0, slash) + "/refs/o-" + base;
    if (std::ifstream(refPath).good()) {
      Bytes want;
      ASSERT_TRUE(ReadReferenceRows(refPath, layout, &want)) << refPath;
      uint32_t differing = 0, firstDiff = 0;
      for (uint32_t y = 0; y < layout.height; ++y) {
        if (std::memcmp(want.data() + size_t{y} * layout.RowBytes(), ours.rows.data() + size_t{y} * layout.RowBytes(),
                        layout.RowBytes()) != 0) {
          if (differing++ == 0) firstDiff = y;
        }
      }
      EXPECT_EQ(differing, 0u) << "rows differ from " << refPath << ", first " << firstDiff;
      verdict = differing == 0 ? "= libtiff test-suite output" : std::to_string(differing) + " rows differ from test-suite output";
    } else {
      const uint32_t compared = ExpectStripsMatchLibtiff(path, e.ExpectDecode());
      verdict = std::to_string(compared) + " rows = libtiff";
    }
    std::printf("%-60s %-5s %6u rows, %d failed, %s\n", e.file.c_str(), comp.c_str(), layout.height, failedRows,
                verdict.c_str());
  }
  EXPECT_GT(files, 0);
}

// Damaged strips: cut at every byte, bits flipped, garbage. Rows libtiff
// decodes before it gives up must come out the same; after that nothing
// but rows and -9 may come out, and every stream ends (no hang).
bool OpensWithEol(const Bytes& coded, bool lsbFirst) {
  for (uint32_t i = 0; i < 11; ++i) {
    if (i / 8 >= coded.size()) return true;  // zero padding
    const uint8_t bit = lsbFirst ? (coded[i / 8] >> (i % 8)) & 1 : (coded[i / 8] >> (7 - i % 8)) & 1;
    if (bit != 0) return false;
  }
  return true;
}

struct DamageCase {
  const char* name;
  FaxLayout layout;
};

// Shown by name in test listings and failure messages.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class CcittDamageTest : public CcittStreamTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CcittDamageTest, DamagedStripsMatchLibtiffAsFarAsItGoes) {
  const DamageCase& c = GetParam();
  const FaxLayout& f = c.layout;
  const Bytes picture = Picture(f, 5);
  const std::string intact = WriteEncoded(std::string(c.name) + "_intact", f, picture);
  ASSERT_FALSE(intact.empty());
  TiffStrips strips;
  {
    TIFF* tif = TIFFOpen(intact.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(LoadStrips(tif, intact, &strips));
    TIFFClose(tif);
  }
  ASSERT_EQ(strips.coded.size(), 1u);
  const Bytes& coded = strips.coded[0];
  std::vector<std::pair<std::string, Bytes>> variants;
  for (size_t n = 0; n < coded.size(); ++n) variants.emplace_back("cut at " + std::to_string(n), Bytes(coded.begin(), coded.begin() + n));
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    Bytes b = coded;
    const int flips = 1 + i % 3;
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    variants.emplace_back("flip " + std::to_string(i), b);
  }
  for (int i = 0; i < 30; ++i) {
    Bytes b(1 + rng() % 200);
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng() >> 5);
    // Half of them open like a T.4 strip, with an EOL.
    if (i % 2 == 0 && b.size() > 2) b[0] = 0, b[1] = (f.fillOrder == 2 ? 0x08 : 0x10);
    variants.emplace_back("garbage " + std::to_string(i), b);
  }
  const std::string path = TempPath(std::string(c.name) + "_damaged");
  uint32_t compared = 0, checked = 0;
  for (const auto& [what, bytes] : variants) {
    SCOPED_TRACE(what);
    // A T.4 strip that does not open with an EOL is read as rows without
    // EOLs, as libtiff does from 4.6 on; the installed one may be older and
    // hunt for an EOL instead, so such strips are left out here (the corpus
    // has a real one, checked against libtiff's own expected output).
    if (f.compression == 3 && !OpensWithEol(bytes, f.fillOrder == 2)) continue;
    ASSERT_FALSE(WriteRaw(std::string(c.name) + "_damaged", f, {bytes}).empty());
    compared += ExpectStripsMatchLibtiff(path, false);
    ++checked;
    if (HasFailure()) break;
  }
  // Most variants keep many decodable rows: the comparison is not vacuous.
  EXPECT_GT(compared, checked * f.height / 4) << checked << " variants";
  std::remove(path.c_str());
  std::remove(intact.c_str());
}

INSTANTIATE_TEST_SUITE_P(Codings, CcittDamageTest,
                         ::testing::Values(DamageCase{"mh", {2, 0, 1, 0, 77, 24, 0}},
                                           DamageCase{"mh_lsb", {2, 0, 2, 0, 77, 24, 0}},
                                           DamageCase{"t4_1d", {3, 0, 1, 0, 77, 24, 0}},
                                           DamageCase{"t4_1d_fill", {3, 4, 2, 0, 77, 24, 0}},
                                           DamageCase{"t4_2d", {3, 1, 1, 0, 77, 24, 0}},
                                           DamageCase{"t4_2d_fill_lsb", {3, 5, 2, 0, 77, 24, 0}},
                                           DamageCase{"t6", {4, 0, 1, 0, 77, 24, 0}},
                                           DamageCase{"t6_lsb", {4, 0, 2, 0, 77, 24, 0}}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---- hand-built strips ---------------------------------------------------------

// Codes as bit strings, first bit first; spaces are ignored.
Bytes Bits(std::initializer_list<const char*> codes) {
  testsupport::BitWriter w;
  for (const char* c : codes)
    for (const char* p = c; *p != 0; ++p)
      if (*p == '0' || *p == '1') w.Put(*p == '1' ? 1 : 0, 1);
  return w.Finish();
}

// Run codes used below (T.4 tables): white W0 00110101, W1 000111, W3 1000,
// W6 1110, W8 10011, W10 00111, W16 101010, make-up W64 11011; black B5 0011,
// B10 0000100, B15 000011000. Modes: H 001, P 0001, V0 1, VR1 011, VR3
// 0000011, VL1 010, VL3 0000010; EOL 000000000001.
struct HandCase {
  const char* name;
  uint16_t compression;
  uint32_t t4Options;
  uint32_t width;
  Bytes coded;
  std::vector<std::string> rows;  // expected rows; "-9" for a failed read
};

TEST_F(CcittStreamTest, HandBuiltStripsDecodeAsWorkedOut) {
  const std::string white16(16, '.');
  const HandCase cases[] = {
      {"mh rows are byte aligned", 2, 0, 16,
       Bits({"1000 0011 10011", "000", "101010", "00"}),
       {"...#####........", white16, "-9"}},
      {"mh make-up codes", 2, 0, 80, Bits({"11011 000111 000011000"}), {std::string(65, '.') + std::string(15, '#')}},
      {"mh run past the row end drops it", 2, 0, 16, Bits({"00111 0000100"}), {white16}},
      {"mh make-up code without its terminating code", 2, 0, 80, Bits({"11011"}),
       {std::string(80, '.'), "-9"}},
      {"no data at all", 2, 0, 16, {}, {"-9", "-9"}},
      {"t4 premature EOL ends the row, the next row follows it", 3, 0, 16,
       Bits({"000000000001 1000 0011", "000000000001 101010"}),
       {"...#####........", white16, "-9"}},
      {"t4 junk before an EOL is skipped", 3, 0, 16,
       Bits({"000000000001 101010", "1101", "000000000001 1000 0011 10011"}),
       {white16, "...#####........"}},
      {"t4 without EOLs", 3, 0, 16, Bits({"1000 0011 10011", "101010", "00111 0011 000111"}),
       {"...#####........", white16, "..........#####."}},
      // The first EOL is missing, the others are there: after the damaged
      // second row the third is found by its EOL.
      {"t4 rows found by their EOLs after the first one", 3, 0, 16,
       Bits({"1000 0011 10011", "000000000001 000000001", "000000000001 1000 0011 10011"}),
       {"...#####........", white16, "...#####........"}},
      {"t4 row whose EOL never comes", 3, 0, 16, Bits({"000000000001 101010 11111111 1111"}), {white16, "-9"}},
      {"t4 2-d rows", 3, 1, 16,
       Bits({"000000000001 1 1000 0011 10011", "000000000001 0 1 1 1", "000000000001 0 011 010 1"}),
       {"...#####........", "...#####........", "....###........."}},
      // Pass codes leave the run from 0 open; the EOL then gives the pixels
      // after a0 the colour at a0 and the open run's length the other colour.
      {"t4 2-d EOL after a pass code", 3, 1, 16,
       Bits({"000000000001 1 1000 0011 10011", "000000000001 0 0001", "000000000001 1 101010"}),
       {"...#####........", "........########", white16}},
      {"t6 rows, then the end-of-block mark", 4, 0, 16,
       Bits({"001 1000 0011 1", "1 1 1", "011 010 1", "000000000001 000000000001"}),
       {"...#####........", "...#####........", "....###.........", white16, "-9"}},
      // The completed row keeps its runs, a zero-length black one at 6
      // included, so V0 V0 on the next row changes colour at 6.
      {"t6 VL left of a0 completes the row white", 4, 0, 16,
       Bits({"001 1000 0011 1", "0000011 0000010", "1 1 1"}),
       {"...#####........", white16, "......##########"}},
      // The zero bits that finish the last byte read as an EOL: the colour
      // at a0 runs to the end.
      {"t6 data ends inside a row", 4, 0, 16, Bits({"001 1000 0011 1", "0000011"}),
       {"...#####........", "......##########", "-9"}},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaxLayout f;
    f.compression = c.compression;
    f.t4Options = c.t4Options;
    f.width = c.width;
    f.height = static_cast<uint32_t>(c.rows.size());
    CcittStream stream(f, c.coded);
    ASSERT_NE(stream.get(), nullptr);
    const StreamRows got = stream.ReadAll(f.height);
    for (uint32_t r = 0; r < f.height; ++r) {
      const std::string text = RowText(f, got.rows.data() + size_t{r} * f.RowBytes());
      if (c.rows[r] == "-9") {
        EXPECT_EQ(got.status[r], kDecoderRowFailed) << "row " << r << ": " << text;
      } else {
        EXPECT_EQ(got.status[r], 0) << "row " << r;
        EXPECT_EQ(text, c.rows[r]) << "row " << r;
      }
    }
  }
}

// Rows read after seeks to row starts, backwards and forwards, equal the rows
// of a straight read; a seek far past the data costs nothing and fails.
TEST_F(CcittStreamTest, SeeksToAnyRowGiveTheSameRows) {
  const FaxLayout layouts[] = {{4, 0, 1, 0, 1729, 50, 0}, {3, 5, 2, 0, 300, 50, 0}, {2, 0, 1, 0, 77, 50, 0}};
  for (const FaxLayout& f : layouts) {
    SCOPED_TRACE(f.compression);
    const Bytes picture = Picture(f, 3);
    const std::string path = WriteEncoded("seek", f, picture);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    TiffStrips strips;
    ASSERT_TRUE(LoadStrips(tif, path, &strips));
    TIFFClose(tif);
    CcittStream stream(f, strips.coded[0]);
    ASSERT_NE(stream.get(), nullptr);
    const StreamRows straight = stream.ReadAll(f.height);
    ASSERT_EQ(straight.rows, picture);
    for (uint32_t row : {49u, 0u, 25u, 24u, 26u, 1u, 48u, 10u, 30u, 0u, 49u}) {
      SCOPED_TRACE(row);
      Bytes got;
      ASSERT_EQ(stream.ReadRowAt(row, &got), 0);
      EXPECT_EQ(std::memcmp(got.data(), picture.data() + size_t{row} * f.RowBytes(), f.RowBytes()), 0);
    }
    Bytes got;
    EXPECT_EQ(stream.ReadRowAt(3'000'000 / f.RowBytes(), &got), kDecoderRowFailed);
    EXPECT_EQ(stream.ReadRowAt(7, &got), 0) << "a failed read leaves the stream usable";
    std::remove(path.c_str());
  }
}

// One-dimensional data stuck on a code that is no code (eight zeros and a
// one) moves no further: its first row is completed white, and no later row
// is decoded, however far the seek.
TEST_F(CcittStreamTest, StuckDataEndsTheRows) {
  FaxLayout f;
  f.compression = 2;
  f.width = 16;
  f.height = 3;
  CcittStream stream(f, Bytes{0x00, 0x80, 0x00, 0x80});
  ASSERT_NE(stream.get(), nullptr);
  const StreamRows rows = stream.ReadAll(2);
  EXPECT_EQ(rows.status[0], 0);
  EXPECT_EQ(RowText(f, rows.rows.data()), std::string(16, '.'));
  EXPECT_EQ(rows.status[1], kDecoderRowFailed);
  Bytes got;
  EXPECT_EQ(stream.ReadRowAt(0x7FFFFFF0u / f.RowBytes(), &got), kDecoderRowFailed);
}

}  // namespace
