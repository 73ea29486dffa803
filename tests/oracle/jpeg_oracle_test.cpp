// The JPEG decoder against libjpeg-turbo and libtiff, through the whole
// filter and the reference host:
//   - JPEG files written with libjpeg at test time (every sampling, restart
//     intervals, CMYK and YCCK, odd sizes, EXIF and comments) and the
//     corpus JPEG files marked "decode": libjpeg with the integer slow IDCT
//     and replication upsampling, mean absolute difference <= 1.0 and
//     largest difference <= 6 per file (the chroma centring at 127.5 and the
//     rows-first IDCT account for the rest);
//   - new-style (compression 7) TIFFs written with libtiff and from the
//     corpus: libjpeg decoding JPEGTables + each strip, same limits;
//   - old-style (compression 6) TIFFs built here and from the corpus:
//     libtiff's RGBA rendering, PSNR >= 30 dB;
//   - progressive, arithmetic and 12-bit files refused with their statuses;
//   - every decodable file also read by a host that stops after every row,
//     with a save in the middle of a batch and a later restore, and cut or
//     damaged: same rows, declared size, no crash, nothing leaked.
// Per-file verdicts and counts are printed. Set RASTERIN_ORACLE_PNG_DIR to
// get our page and the reference of every compared file as PNGs, with the
// input file beside them.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

#include "refhost/image_writer.h"
#include "refhost/linked_filter.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_fixtures.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace {

using testsupport::Comparison;
using testsupport::EncodeOptions;
using testsupport::JpegSpace;
using testsupport::Picture;
using testsupport::ReferenceImage;

constexpr double kMaxMeanDifference = 1.0;
constexpr uint32_t kMaxDifference = 6;
constexpr double kMinOldStylePsnr = 30.0;
// Files built here whose samples our converter and libtiff's take alike
// (about 47 dB and up); a studio range taken as full range is near 30 dB.
constexpr double kMinClosePsnr = 40.0;

std::map<std::string, std::string> LoadKnownDifferences() {
  return testsupport::LoadKnownDifferences(std::string(RASTERIN_ORACLE_DIR) + "/known_differences.tsv");
}

struct Verdict {
  std::string file;
  std::string outcome;
  bool failed = false;
  bool known = false;
};

// Prints the table and returns the number of unexpected failures.
int Report(const char* title, const std::vector<Verdict>& verdicts) {
  std::map<std::string, int> counts;
  std::printf("\n%s\n%-58s %-6s %s\n", title, "file", "verdict", "outcome");
  int failures = 0;
  for (const Verdict& v : verdicts) {
    const char* word = v.failed ? (v.known ? "KNOWN" : "FAIL") : "ok";
    counts[word]++;
    failures += v.failed && !v.known;
    std::printf("%-58s %-6s %s\n", v.file.c_str(), word, v.outcome.c_str());
  }
  std::printf("totals:");
  for (const auto& [word, n] : counts) std::printf(" %s=%d", word.c_str(), n);
  std::printf("\n");
  std::fflush(stdout);
  return failures;
}

std::string Describe(const Comparison& c) {
  char text[160];
  std::snprintf(text, sizeof text, "max %u mean %.3f psnr %.1f", c.maxDifference, c.meanDifference, c.psnr);
  return text;
}

std::string SafeName(std::string name) {
  for (char& ch : name) {
    if (ch == '/' || ch == ' ') ch = '_';
  }
  return name;
}

void MaybeWritePngs(const std::string& name, const std::vector<uint8_t>& input, const refhost::RenderedPage& page,
                    const ReferenceImage& ref) {
  const char* dir = std::getenv("RASTERIN_ORACLE_PNG_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::string stem = std::string(dir) + "/" + SafeName(name);
  (void)refhost::WritePng(stem + "-ours.png", page.ToImage(false), nullptr);
  std::ofstream(stem + ".input", std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                         static_cast<std::streamsize>(input.size()));
  refhost::Image r;
  r.width = ref.width;
  r.height = ref.height;
  r.channels = ref.channels;
  r.pixels = ref.pixels;
  (void)refhost::WritePng(stem + "-ref.png", r, nullptr);
}

void Hygiene(const testsupport::FilterDecode& d, Verdict* v) {
  if (!d.memory.Clean()) {
    v->failed = true;
    v->outcome += " | memory: " + d.memory.Describe();
  }
  if (d.streamsLeft != 0) {
    v->failed = true;
    v->outcome += " | streams left open: " + std::to_string(d.streamsLeft);
  }
}

std::string WriteTemp(const std::vector<uint8_t>& bytes, const char* stem) {
  std::string name = ::testing::TempDir() + stem + "_XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    (void)n;
    close(fd);
  }
  return name;
}

// Same pages from a host that stops after every row; the same rows after a
// save at `row` (inside a batch), reading on, and a restore.
void CheckResumption(const std::vector<uint8_t>& bytes, uint16_t format, const testsupport::FilterDecode& straight,
                     Verdict* v) {
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(api, bytes, format, 1);
  bool same = stopped.pages.size() == straight.pages.size();
  for (size_t p = 0; same && p < straight.pages.size(); ++p) same = stopped.pages[p].samples == straight.pages[p].samples;
  if (!same) {
    v->failed = true;
    v->outcome += " | stopping after every row changes the rows";
  }
  Hygiene(stopped, v);
  const uint32_t height = straight.pages[0].height();
  for (uint32_t row : {3u, height / 2 + 5, height - 1}) {
    if (row == 0 || row >= height) continue;
    const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(api, bytes, format, row);
    if (r.ran && !r.failure.empty()) {
      v->failed = true;
      v->outcome += " | restore at row " + std::to_string(row) + ": " + r.failure;
      break;
    }
  }
}

// Cut at markers and at fractions of the file, and bytes of the entropy
// data overwritten: a header that is still whole must give the declared
// number of rows; anything else a clean refusal.
void CheckDamage(const std::vector<uint8_t>& bytes, uint16_t format, uint32_t height, Verdict* v) {
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  std::vector<size_t> cuts;
  const std::vector<size_t> markers = testsupport::MarkerOffsets(bytes);
  size_t entropyStart = bytes.size();
  for (size_t at : markers) {
    if (bytes[at + 1] == testsupport::kSos && at + 3 < bytes.size()) {
      entropyStart = at + 2 + ((size_t{bytes[at + 2]} << 8) | bytes[at + 3]);
      break;
    }
  }
  const size_t step = markers.size() > 12 ? markers.size() / 12 : 1;
  for (size_t i = 0; i < markers.size(); i += step) cuts.push_back(markers[i] + 1);
  for (double f : {0.3, 0.6, 0.9}) cuts.push_back(static_cast<size_t>(bytes.size() * f));
  cuts.push_back(bytes.size() - 1);
  for (size_t cut : cuts) {
    if (cut == 0 || cut >= bytes.size()) continue;
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(api, testsupport::Truncated(bytes, cut), format);
    Hygiene(d, v);
    if (cut > entropyStart + 1 && format == 1535) {
      if (d.pages.empty() || d.pages[0].rowsReceived != height) {
        v->failed = true;
        v->outcome += " | cut at " + std::to_string(cut) + ": " +
                      (d.pages.empty() ? "no page " + d.result.error
                                       : std::to_string(d.pages[0].rowsReceived) + " rows");
        return;
      }
    }
  }
  uint32_t state = static_cast<uint32_t>(bytes.size());
  for (int k = 0; k < 6 && entropyStart + 16 < bytes.size(); ++k) {
    std::vector<uint8_t> damaged = bytes;
    for (int j = 0; j < 8; ++j) {
      state = state * 1103515245u + 12345u;
      const size_t at = entropyStart + (state >> 8) % (bytes.size() - entropyStart - 2);
      damaged[at] = static_cast<uint8_t>(state >> 3);
    }
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(api, damaged, format);
    Hygiene(d, v);
    if (format == 1535 && (d.pages.empty() || d.pages[0].rowsReceived != height)) {
      v->failed = true;
      v->outcome += " | damaged entropy data (seed " + std::to_string(k) + "): " +
                    (d.pages.empty() ? "no page " + d.result.error : std::to_string(d.pages[0].rowsReceived) + " rows");
      return;
    }
  }
}

enum class Limit { kLibjpeg, kPsnr, kClosePsnr };

// The whole check of one decodable file against its reference.
// `formatId` 0: the format a host would detect.
Verdict CheckFile(const std::string& name, const std::vector<uint8_t>& bytes, const ReferenceImage& ref, Limit limit,
                  bool damage, uint16_t formatId = 0) {
  Verdict v{name, "", false, false};
  const uint16_t format = formatId != 0 ? formatId : testsupport::DetectFormat(bytes);
  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
  Hygiene(d, &v);
  if (!ref.ok()) {
    v.failed = true;
    v.outcome = "reference failed: " + ref.error;
    return v;
  }
  if (d.pages.empty() || !d.result.ok) {
    v.failed = true;
    v.outcome = "no page: " + d.result.error + v.outcome;
    return v;
  }
  const refhost::RenderedPage& page = d.pages[0];
  const Comparison c = testsupport::ComparePage(page, ref, false);
  MaybeWritePngs(name, bytes, page, ref);
  const bool pass = c.sizeMatches && (limit == Limit::kPsnr        ? c.psnr >= kMinOldStylePsnr
                                       : limit == Limit::kClosePsnr ? c.psnr >= kMinClosePsnr
                                                                    : c.meanDifference <= kMaxMeanDifference &&
                                                                          c.maxDifference <= kMaxDifference);
  v.outcome = (c.sizeMatches ? Describe(c) : c.note) + v.outcome;
  if (!pass) {
    v.failed = true;
    return v;
  }
  CheckResumption(bytes, format, d, &v);
  if (damage) CheckDamage(bytes, format, page.height(), &v);
  return v;
}

ReferenceImage ReferenceForJpeg(const std::vector<uint8_t>& bytes, JpegSpace space) {
  ReferenceImage ref = testsupport::LibjpegDecodeAs(bytes.data(), bytes.size(), space);
  if (ref.ok() && ref.channels == 4)
    ref = testsupport::CmykToRgb(ref, testsupport::CmykModelFor(bytes, false));
  return ref;
}

// ---- JPEG files written with libjpeg ------------------------------------------------

using testsupport::ChannelsFor;
using testsupport::SpaceAndSampling;

TEST(JpegOracle, GeneratedJpegsMatchLibjpeg) {
  std::vector<Verdict> verdicts;
  for (const testsupport::JpegFixture& f : testsupport::GeneratedJpegFiles()) {
    verdicts.push_back(CheckFile(f.name, f.bytes, ReferenceForJpeg(f.reference, f.space), Limit::kLibjpeg,
                                 f.formatId == 0 && f.width * f.height <= 20000, f.formatId));
  }
  EXPECT_EQ(Report("Generated JPEG files against libjpeg", verdicts), 0);
}

TEST(JpegOracle, RefusedCodingsReturnTheirStatuses) {
  struct Case {
    const char* name;
    EncodeOptions options;
    int32_t status;
  };
  EncodeOptions progressive = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
  progressive.progressive = true;
  EncodeOptions arithmetic = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
  arithmetic.arithmetic = true;
  EncodeOptions progressiveGrey = SpaceAndSampling(JpegSpace::kGrey, 1, 1);
  progressiveGrey.progressive = true;
  // SOF2 is refused as unsupported (14); an arithmetic SOF9 stream has no
  // Huffman tables for its scan, which is bad data (9).
  const Case cases[] = {{"progressive_ycc420", progressive, 14},
                        {"progressive_grey", progressiveGrey, 14},
                        {"arithmetic_ycc420", arithmetic, 9}};
  std::vector<Verdict> verdicts;
  for (const Case& c : cases) {
    const Picture picture = testsupport::SyntheticPicture(40, 24, ChannelsFor(c.options.space), 7);
    const std::vector<uint8_t> bytes = testsupport::LibjpegEncode(picture, c.options);
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1535);
    Verdict v{c.name, "open status " + std::to_string(static_cast<int16_t>(d.result.open.status)), false, false};
    v.failed = d.result.open.bailedOut || static_cast<int16_t>(d.result.open.status) != c.status || !d.pages.empty();
    Hygiene(d, &v);
    verdicts.push_back(v);
  }
  {
    // A 12-bit frame (SOF1, precision 12) is refused as bad data.
    testsupport::JpegBuilder b;
    b.Soi().Dqt(0, testsupport::FlatQuant(1), 1).Sof(1, 12, 8, 8, {{1, 1, 1, 0}}).StandardHuffmanTables()
        .Sos({{1, 0, 0}}).Raw({0x00}).Eoi();
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), b.Bytes(), 1535);
    Verdict v{"precision12_built", "open status " + std::to_string(static_cast<int16_t>(d.result.open.status)), false,
              false};
    v.failed = static_cast<int16_t>(d.result.open.status) != 9 || !d.pages.empty();
    Hygiene(d, &v);
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Refused JPEG codings", verdicts), 0);
}

// ---- JPEG inside TIFF ---------------------------------------------------------------------

TEST(JpegOracle, GeneratedJpegTiffsMatchLibjpegTablesAndStrips) {
  std::vector<Verdict> verdicts;
  for (const testsupport::JpegFixture& f : testsupport::GeneratedJpegTiffFiles()) {
    const std::string path = WriteTemp(f.bytes, "jpeg_tiff");
    const ReferenceImage ref = testsupport::LibjpegTiffReference(path, 0);
    std::remove(path.c_str());
    verdicts.push_back(CheckFile(f.name, f.bytes, ref, Limit::kLibjpeg, true));
  }
  EXPECT_EQ(Report("Generated compression-7 TIFFs against libjpeg (tables + strips)", verdicts), 0);
}

// Compression 7 with ReferenceBlackWhite 16 235 128 240 128 240: libtiff
// writes (JPEGCOLORMODE RGB) and renders such files as plain full-range
// JFIF YCbCr, whatever the field says, so the field must change nothing.
TEST(JpegOracle, CompressionSevenIgnoresReferenceBlackWhite) {
  const Picture picture = testsupport::SyntheticPicture(72, 48, 3, 69);
  const std::string path = ::testing::TempDir() + "rasterin_c7_rbw.tif";
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  // No chroma subsampling: libtiff's rendering upsamples smoothly, which
  // would blur the comparison with libtiff's own reading of the field.
  TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  const float reference[6] = {16, 235, 128, 240, 128, 240};
  TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, reference);
  TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  std::vector<uint8_t> row(size_t{picture.width} * 3);
  for (uint32_t y = 0; y < picture.height; ++y) {
    std::copy_n(&picture.samples[size_t{y} * row.size()], row.size(), row.begin());
    ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
  }
  TIFFClose(tif);
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  const ReferenceImage rgba = testsupport::LibtiffRgba(path, 0);
  const ReferenceImage tables = testsupport::LibjpegTiffReference(path, 0);
  std::remove(path.c_str());
  ASSERT_TRUE(bytes.size() > 8);
  std::vector<Verdict> verdicts;
  verdicts.push_back(CheckFile("tiff7_ycbcr11_studio_field_72x48 vs libtiff", bytes, rgba, Limit::kClosePsnr, false));
  verdicts.push_back(CheckFile("tiff7_ycbcr11_studio_field_72x48 vs libjpeg", bytes, tables, Limit::kLibjpeg, false));
  EXPECT_EQ(Report("Compression 7 with a studio-range ReferenceBlackWhite", verdicts), 0);
}

// Old-style TIFFs: ones that locate a complete JPEG stream, and ones whose
// tables sit in the JPEGQTables / JPEGDCTables / JPEGACTables fields.
TEST(JpegOracle, OldStyleJpegTiffsMatchLibtiff) {
  std::vector<Verdict> verdicts;
  const std::vector<testsupport::OldStyleFixture> files = testsupport::OldStyleJpegTiffFiles();
  // The table-built files hold the same data as a plain JPEG file: libjpeg
  // on that file is an exact reference beside libtiff's rendering.
  for (const testsupport::OldStyleFixture& f : files) {
    if (f.reference.empty()) continue;
    verdicts.push_back(CheckFile(f.name + " vs libjpeg", f.bytes, ReferenceForJpeg(f.reference, f.space),
                                 Limit::kLibjpeg, false));
    if (f.name == "tiff6_tables_ycc420_56x40") {
      verdicts.push_back(CheckFile("tables_ycc420_56x40 as a JPEG file", f.reference,
                                   ReferenceForJpeg(f.reference, f.space), Limit::kLibjpeg, false));
    }
  }
  // Samples coded in the studio range (ReferenceBlackWhite 16 235 128 240
  // 128 240): libtiff expands them before its conversion; taken as full
  // range the page is washed out, near 28 dB.
  for (const testsupport::OldStyleFixture& f : files) {
    const std::string path = WriteTemp(f.bytes, "ojpeg");
    const ReferenceImage ref = testsupport::LibtiffRgba(path, 0);
    std::remove(path.c_str());
    if (!ref.ok()) {
      // libtiff's old-JPEG reader may not accept every layout: our decode
      // must still be clean.
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), f.bytes, 1501);
      Verdict v{f.name, "no libtiff reference (" + ref.error + "); decoded " + std::to_string(d.pages.size()) + " page(s)",
                false, false};
      Hygiene(d, &v);
      verdicts.push_back(v);
      continue;
    }
    verdicts.push_back(CheckFile(f.name, f.bytes, ref, f.studioRange ? Limit::kClosePsnr : Limit::kPsnr, true));
  }
  EXPECT_EQ(Report("Old-style JPEG TIFFs against libtiff (PSNR)", verdicts), 0);
}

// ---- The corpus -----------------------------------------------------------------------------

TEST(JpegOracle, CorpusJpegFiles) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  const auto known = LoadKnownDifferences();
  std::vector<Verdict> verdicts;
  for (const testsupport::CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (!entry.IsJpegFile()) continue;
    const std::string path = root + "/" + entry.file;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    Verdict v;
    if (entry.ExpectDecode()) {
      ReferenceImage ref = testsupport::LibjpegDecodeFile(path);
      if (ref.ok() && ref.channels == 4) ref = testsupport::CmykToRgb(ref, testsupport::CmykModelFor(bytes, false));
      v = CheckFile(entry.file, bytes, ref, Limit::kLibjpeg, true);
    } else {
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1535);
      v.file = entry.file;
      v.outcome = "open status " + std::to_string(static_cast<int16_t>(d.result.open.status)) + " (" + entry.expected + ")";
      v.failed = entry.ExpectRefuse() && !d.pages.empty() && d.result.ok;
      Hygiene(d, &v);
    }
    if (v.failed && known.count(entry.file)) {
      v.known = true;
      v.outcome += " (known: " + known.at(entry.file) + ")";
    }
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Corpus JPEG files against libjpeg", verdicts), 0);
}

TEST(JpegOracle, CorpusJpegTiffs) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  const auto known = LoadKnownDifferences();
  std::vector<Verdict> verdicts;
  for (const testsupport::CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (entry.IsJpegFile()) continue;
    const std::string path = root + "/" + entry.file;
    const uint16_t compression = testsupport::TiffCompression(path, 0);
    if (compression != 6 && compression != 7) continue;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    Verdict v;
    if (entry.ExpectDecode()) {
      const ReferenceImage ref =
          compression == 7 ? testsupport::LibjpegTiffReference(path, 0) : testsupport::LibtiffRgba(path, 0);
      v = CheckFile(entry.file, bytes, ref, compression == 7 ? Limit::kLibjpeg : Limit::kPsnr, true);
      v.outcome = "c" + std::to_string(compression) + " " + v.outcome;
    } else {
      const uint16_t format = testsupport::DetectFormat(bytes);
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
      v.file = entry.file;
      v.outcome = "c" + std::to_string(compression) + " " +
                  (d.pages.empty() || !d.result.ok ? "refused: " + d.result.error : "decoded") + " (" +
                  entry.expected + ")";
      v.failed = entry.ExpectRefuse() && !d.pages.empty() && d.result.ok;
      Hygiene(d, &v);
    }
    if (v.failed && known.count(entry.file)) {
      v.known = true;
      v.outcome += " (known: " + known.at(entry.file) + ")";
    }
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Corpus JPEG-compressed TIFFs (c7 against libjpeg, c6 against libtiff)", verdicts), 0);
}

}  // namespace
