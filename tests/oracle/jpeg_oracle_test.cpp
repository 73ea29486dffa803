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
//   - with the progressive extension bit, progressive files (libjpeg's and
//     other scan scripts, restarts, JFIF files, compression 6 and 7, the
//     corpus files re-encoded losslessly): the bytes of their sequential
//     twins, libjpeg within the same limits, also when cut between scans;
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

#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/image_writer.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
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

// ---- Progressive frames (an extension the host switches on) ----------------------------

// The reference host's options are process-wide: the extension bits for one
// scope.
class Extensions {
 public:
  explicit Extensions(uint32_t bits) { refhost::SetGlobalOption(kOptionExtensions, bits); }
  ~Extensions() { refhost::ClearGlobalOption(kOptionExtensions); }
  Extensions(const Extensions&) = delete;
  Extensions& operator=(const Extensions&) = delete;
};

// The filter's rows of `file` byte for byte those of `twin`, a lossless
// transcoding of the same coefficients.
void ExpectSameRows(const std::vector<uint8_t>& file, const std::vector<uint8_t>& twin, uint16_t format, Verdict* v) {
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  const testsupport::FilterDecode a = testsupport::DecodeWithFilter(api, file, format);
  const testsupport::FilterDecode b = testsupport::DecodeWithFilter(api, twin, format);
  Hygiene(a, v);
  Hygiene(b, v);
  if (a.pages.empty() || b.pages.empty() || !a.result.ok || !b.result.ok) {
    v->failed = true;
    v->outcome += " | no page: " + a.result.error + " / " + b.result.error;
  } else if (a.pages[0].samples != b.pages[0].samples || a.pages[0].rowsReceived != b.pages[0].rowsReceived) {
    v->failed = true;
    v->outcome += " | rows differ from the sequential twin";
  } else {
    v->outcome += " | same bytes as the sequential twin";
  }
}

std::vector<testsupport::ScanScript> SpectralAndApproximationScript(int components) {
  // DC of each component in a scan of its own with two refinements, AC
  // split into three bands with three refinement levels for the first, an
  // uneven split for the others.
  std::vector<testsupport::ScanScript> s;
  for (int c = 0; c < components; ++c) s.push_back({{c}, 0, 0, 0, 2});
  for (int c = 0; c < components; ++c) {
    s.push_back({{c}, 1, 5, 0, 3});
    s.push_back({{c}, 6, 63, 0, 1});
  }
  for (int c = 0; c < components; ++c) s.push_back({{c}, 0, 0, 2, 1});
  for (int c = 0; c < components; ++c) {
    s.push_back({{c}, 1, 5, 3, 2});
    s.push_back({{c}, 1, 5, 2, 1});
    s.push_back({{c}, 1, 5, 1, 0});
    s.push_back({{c}, 6, 63, 1, 0});
  }
  for (int c = 0; c < components; ++c) s.push_back({{c}, 0, 0, 1, 0});
  return s;
}

struct ProgressiveCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  EncodeOptions encode;           // the sequential original
  testsupport::TranscodeOptions transcode;
};

std::vector<ProgressiveCase> ProgressiveCases() {
  using testsupport::TranscodeOptions;
  std::vector<ProgressiveCase> list;
  const TranscodeOptions simple;
  list.push_back({"grey_64x48", 64, 48, SpaceAndSampling(JpegSpace::kGrey, 1, 1), simple});
  list.push_back({"grey_odd_37x29", 37, 29, SpaceAndSampling(JpegSpace::kGrey, 1, 1), simple});
  list.push_back({"ycc444_80x64", 80, 64, SpaceAndSampling(JpegSpace::kYcc, 1, 1), simple});
  list.push_back({"ycc422_81x47", 81, 47, SpaceAndSampling(JpegSpace::kYcc, 2, 1), simple});
  list.push_back({"ycc420_100x75", 100, 75, SpaceAndSampling(JpegSpace::kYcc, 2, 2), simple});
  list.push_back({"ycc440_60x90", 60, 90, SpaceAndSampling(JpegSpace::kYcc, 1, 2), simple});
  list.push_back({"ycc420_1x1", 1, 1, SpaceAndSampling(JpegSpace::kYcc, 2, 2), simple});
  list.push_back({"ycc420_wide_513x9", 513, 9, SpaceAndSampling(JpegSpace::kYcc, 2, 2), simple});
  list.push_back({"rgb_adobe_50x40", 50, 40, SpaceAndSampling(JpegSpace::kRgb, 1, 1), simple});
  list.push_back({"cmyk_adobe_48x40", 48, 40, SpaceAndSampling(JpegSpace::kCmyk, 1, 1), simple});
  list.push_back({"ycck_adobe_56x41", 56, 41, SpaceAndSampling(JpegSpace::kYcck, 2, 2), simple});
  {
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    o.quality = 100;  // large coefficients: long codes and many refinement bits
    list.push_back({"ycc420_q100_72x56", 72, 56, o, simple});
  }
  TranscodeOptions restarts;
  restarts.restartMcus = 3;
  list.push_back({"ycc420_restart3_90x70", 90, 70, SpaceAndSampling(JpegSpace::kYcc, 2, 2), restarts});
  restarts.restartMcus = 1;
  list.push_back({"grey_restart1_43x21", 43, 21, SpaceAndSampling(JpegSpace::kGrey, 1, 1), restarts});
  TranscodeOptions script;
  script.scans = SpectralAndApproximationScript(3);
  list.push_back({"ycc420_own_script_77x61", 77, 61, SpaceAndSampling(JpegSpace::kYcc, 2, 2), script});
  script.restartMcus = 5;
  list.push_back({"ycc422_own_script_restart5_66x35", 66, 35, SpaceAndSampling(JpegSpace::kYcc, 2, 1), script});
  script.scans = SpectralAndApproximationScript(1);
  script.restartMcus = 0;
  list.push_back({"grey_own_script_50x33", 50, 33, SpaceAndSampling(JpegSpace::kGrey, 1, 1), script});
  return list;
}

// Each progressive file gives the bytes of its sequential twin, matches
// libjpeg within the JPEG limits, and survives stops after every row,
// restores, cuts and overwritten bytes.
TEST(JpegOracle, ProgressiveFilesMatchTheirSequentialTwinsAndLibjpeg) {
  const Extensions on(kExtProgressiveJpeg);
  std::vector<Verdict> verdicts;
  uint32_t seed = 200;
  for (const ProgressiveCase& c : ProgressiveCases()) {
    const Picture picture = testsupport::SyntheticPicture(c.width, c.height, ChannelsFor(c.encode.space), seed++);
    const std::vector<uint8_t> sequential = testsupport::LibjpegEncode(picture, c.encode);
    const std::vector<uint8_t> progressive = testsupport::LibjpegTranscode(sequential, c.transcode);
    Verdict v = CheckFile(c.name, progressive, ReferenceForJpeg(progressive, c.encode.space), Limit::kLibjpeg,
                          c.width * c.height <= 5000);
    ExpectSameRows(progressive, sequential, 1535, &v);
    verdicts.push_back(v);
  }
  {
    // Written progressive by libjpeg's compressor, and its sequential twin.
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    o.progressive = true;
    const std::vector<uint8_t> progressive =
        testsupport::LibjpegEncode(testsupport::SyntheticPicture(640, 480, 3, 299), o);
    testsupport::TranscodeOptions back;
    back.progressive = false;
    Verdict v = CheckFile("ycc420_encoded_progressive_640x480", progressive,
                          ReferenceForJpeg(progressive, JpegSpace::kYcc), Limit::kLibjpeg, false);
    ExpectSameRows(progressive, testsupport::LibjpegTranscode(progressive, back), 1535, &v);
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Progressive JPEG files against their sequential twins and libjpeg", verdicts), 0);
}

// Only the progressive bit opens a progressive frame: without it (and with
// every other bit set) the open refuses it as before, 14 and no page.
TEST(JpegOracle, ProgressiveFramesOpenOnlyWithTheirBit) {
  EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
  o.progressive = true;
  const std::vector<uint8_t> bytes = testsupport::LibjpegEncode(testsupport::SyntheticPicture(40, 24, 3, 7), o);
  const struct {
    uint32_t bits;
    bool decodes;
  } cases[] = {{0, false},
               {kExtensionsAll & ~uint32_t{kExtProgressiveJpeg}, false},
               {kExtProgressiveJpeg, true},
               {kExtensionsAll, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const Extensions bits(c.bits);
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1535);
    EXPECT_TRUE(d.memory.Clean()) << d.memory.Describe();
    EXPECT_FALSE(d.result.open.bailedOut);
    if (c.decodes) {
      ASSERT_EQ(d.pages.size(), 1u) << d.result.error;
      EXPECT_EQ(d.pages[0].rowsReceived, 24u);
    } else {
      EXPECT_EQ(static_cast<int16_t>(d.result.open.status), 14);
      EXPECT_TRUE(d.pages.empty());
    }
  }
}

// A file cut where a scan starts holds every earlier scan whole: the
// coefficients the missing scans would have refined stay as they are, as
// libjpeg leaves them, so the two still agree within the JPEG limits.
TEST(JpegOracle, ProgressiveFilesCutBetweenScansMatchLibjpeg) {
  const Extensions on(kExtProgressiveJpeg);
  testsupport::TranscodeOptions script;
  script.scans = SpectralAndApproximationScript(3);
  script.restartMcus = 4;
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"ycc420_default_script",
       testsupport::LibjpegTranscode(
           testsupport::LibjpegEncode(testsupport::SyntheticPicture(96, 80, 3, 31), SpaceAndSampling(JpegSpace::kYcc, 2, 2)), {})},
      {"ycc422_own_script_restart4",
       testsupport::LibjpegTranscode(
           testsupport::LibjpegEncode(testsupport::SyntheticPicture(72, 40, 3, 32), SpaceAndSampling(JpegSpace::kYcc, 2, 1)),
           script)},
  };
  std::vector<Verdict> verdicts;
  for (const auto& [name, bytes] : files) {
    bool first = true;
    for (size_t at : testsupport::MarkerOffsets(bytes)) {
      if (bytes[at + 1] != testsupport::kSos) continue;
      if (first) {
        first = false;  // nothing of the image before the first scan
        continue;
      }
      std::vector<uint8_t> cut = testsupport::Truncated(bytes, at);
      cut.push_back(0xFF);
      cut.push_back(testsupport::kEoi);
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), cut, 1535);
      Verdict v{name + " cut at " + std::to_string(at), "", false, false};
      Hygiene(d, &v);
      const ReferenceImage ref = ReferenceForJpeg(cut, JpegSpace::kYcc);
      if (d.pages.empty() || !ref.ok()) {
        v.failed = true;
        v.outcome = "no page: " + d.result.error + ref.error;
      } else {
        const Comparison c = testsupport::ComparePage(d.pages[0], ref, false);
        v.outcome = Describe(c) + v.outcome;
        v.failed = v.failed || !c.sizeMatches || c.meanDifference > kMaxMeanDifference ||
                   c.maxDifference > kMaxDifference;
      }
      verdicts.push_back(v);
    }
  }
  EXPECT_GT(verdicts.size(), 10u);
  EXPECT_EQ(Report("Progressive files cut between scans against libjpeg", verdicts), 0);
}

// Compression-7 strips that are progressive streams: the bytes of the same
// page with sequential strips, libjpeg's strips within the limits, and the
// resumption and damage checks (a restore into another strip reads that
// strip's scans again). Compression 6 locating a progressive stream: the
// bytes of the same page locating its sequential twin.
TEST(JpegOracle, ProgressiveJpegTiffStrips) {
  const Extensions on(kExtProgressiveJpeg);
  struct Case {
    const char* name;
    uint32_t width, height, rowsPerStrip;
    EncodeOptions encode;
    uint16_t photometric;
  };
  EncodeOptions grey = SpaceAndSampling(JpegSpace::kGrey, 1, 1);
  grey.jfif = false;
  EncodeOptions ycc = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
  ycc.jfif = false;
  const Case cases[] = {{"tiff7_progressive_ycbcr22_70x75_strips32", 70, 75, 32, ycc, 6},
                        {"tiff7_progressive_grey_45x40_strips16", 45, 40, 16, grey, 1}};
  std::vector<Verdict> verdicts;
  uint32_t seed = 80;
  for (const Case& c : cases) {
    const uint32_t channels = c.photometric == 1 ? 1 : 3;
    const Picture picture = testsupport::SyntheticPicture(c.width, c.height, channels, seed++);
    std::vector<std::vector<uint8_t>> sequential;
    std::vector<std::vector<uint8_t>> progressive;
    for (uint32_t top = 0; top < c.height; top += c.rowsPerStrip) {
      Picture strip;
      strip.width = c.width;
      strip.height = std::min(c.rowsPerStrip, c.height - top);
      strip.channels = channels;
      const size_t stride = size_t{c.width} * channels;
      strip.samples.assign(picture.samples.begin() + top * stride,
                           picture.samples.begin() + (top + strip.height) * stride);
      sequential.push_back(testsupport::LibjpegEncode(strip, c.encode));
      progressive.push_back(testsupport::LibjpegTranscode(sequential.back(), {}));
    }
    auto tiff = [&](const std::vector<std::vector<uint8_t>>& strips) {
      testsupport::TiffBuilder b;
      auto& ifd = b.AddIfd();
      ifd.BasicImage(c.width, c.height, 8, static_cast<uint16_t>(channels), c.photometric)
          .Short(testsupport::kTagCompression, {7})
          .Long(testsupport::kTagRowsPerStrip, {c.rowsPerStrip})
          .Short(testsupport::kTagPlanarConfiguration, {1})
          .Strips(strips);
      if (c.photometric == 6) ifd.Short(testsupport::kTagYCbCrSubSampling, {2, 2});
      return b.Build();
    };
    const std::vector<uint8_t> bytes = tiff(progressive);
    const std::string path = WriteTemp(bytes, "progressive_tiff");
    const ReferenceImage ref = testsupport::LibjpegTiffReference(path, 0);
    std::remove(path.c_str());
    Verdict v = CheckFile(c.name, bytes, ref, Limit::kLibjpeg, true);
    ExpectSameRows(bytes, tiff(sequential), 1501, &v);
    verdicts.push_back(v);
  }
  {
    const std::vector<uint8_t> sequential =
        testsupport::LibjpegEncode(testsupport::SyntheticPicture(64, 48, 3, 90), SpaceAndSampling(JpegSpace::kYcc, 2, 2));
    const std::vector<uint8_t> progressive = testsupport::LibjpegTranscode(sequential, {});
    const std::vector<uint8_t> bytes = testsupport::InterchangeTiff(progressive, 64, 48);
    Verdict v = CheckFile("tiff6_interchange_progressive_ycc420_64x48", bytes,
                          ReferenceForJpeg(progressive, JpegSpace::kYcc), Limit::kLibjpeg, false);
    ExpectSameRows(bytes, testsupport::InterchangeTiff(sequential, 64, 48), 1501, &v);
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("JPEG-compressed TIFFs with progressive streams", verdicts), 0);
}

// ---- Damaged JPEG files -----------------------------------------------------------------------

// Entropy data cut short or with its restart markers removed or garbled:
// libjpeg shows what is missing flat (all-zero blocks to the next restart
// point), and our pages must agree with its own decode of the same bytes
// within the usual limits, the missing area included.
std::vector<std::pair<std::string, std::vector<uint8_t>>> DamagedCopies(const std::vector<uint8_t>& bytes) {
  using Bytes = std::vector<uint8_t>;
  std::vector<std::pair<std::string, Bytes>> out;
  size_t start = bytes.size();
  std::vector<size_t> rst;
  for (const size_t m : testsupport::MarkerOffsets(bytes)) {
    if (bytes[m + 1] == testsupport::kSos && start == bytes.size()) start = m + 2 + (size_t{bytes[m + 2]} << 8 | bytes[m + 3]);
    if (bytes[m + 1] >= testsupport::kRst0 && bytes[m + 1] <= testsupport::kRst0 + 7) rst.push_back(m);
  }
  if (start + 8 >= bytes.size()) return out;
  // Every cut point of a small file's scan, else about 40 spread over it.
  const size_t span = bytes.size() - 2 - start;
  const size_t step = span > 40 ? span / 40 : 1;
  for (size_t cut = start + 1; cut < bytes.size() - 2; cut += step) {
    out.push_back({"cut at " + std::to_string(cut), testsupport::Truncated(bytes, cut)});
  }
  auto at = [](const Bytes& b, size_t i) { return b.begin() + static_cast<std::ptrdiff_t>(i); };
  for (size_t k = 0; k < rst.size(); k += rst.size() / 3 + 1) {
    const std::string which = " RST #" + std::to_string(k);
    Bytes removed = bytes;
    removed.erase(at(removed, rst[k]), at(removed, rst[k] + 2));
    out.push_back({"removed" + which, std::move(removed)});
    for (const int shift : {1, 2, 4, 7}) {
      Bytes garbled = bytes;
      garbled[rst[k] + 1] = static_cast<uint8_t>(testsupport::kRst0 + ((garbled[rst[k] + 1] - testsupport::kRst0 + shift) & 7));
      out.push_back({"garbled" + which + " +" + std::to_string(shift), std::move(garbled)});
    }
    Bytes data = bytes;
    data[rst[k]] = 0x5A;
    data[rst[k] + 1] = 0xA5;
    out.push_back({"overwritten by data" + which, std::move(data)});
  }
  // A marker inside the data (EOI, RST5): the rest of that interval is gone.
  for (const size_t inside : {start + span / 3, start + 2 * span / 3}) {
    Bytes marked = bytes;
    marked.insert(at(marked, inside), {0xFF, static_cast<uint8_t>(inside == start + span / 3 ? 0xD9 : 0xD5)});
    if (marked[inside - 1] == 0xFF) marked[inside - 1] = 0x00;
    out.push_back({"stray marker at " + std::to_string(inside), std::move(marked)});
  }
  return out;
}

// MCU size in pixels from the frame header (8 x 8 for one component).
std::pair<uint32_t, uint32_t> McuSize(const std::vector<uint8_t>& jpeg) {
  for (const size_t m : testsupport::MarkerOffsets(jpeg)) {
    if (jpeg[m + 1] != 0xC0 || m + 10 >= jpeg.size()) continue;
    const uint32_t count = jpeg[m + 9];
    uint32_t h = 1, v = 1;
    for (uint32_t c = 0; c < count && m + 12 + 3 * c < jpeg.size(); ++c) {
      h = std::max<uint32_t>(h, jpeg[m + 11 + 3 * c] >> 4);
      v = std::max<uint32_t>(v, jpeg[m + 11 + 3 * c] & 15);
    }
    return count == 1 ? std::pair<uint32_t, uint32_t>{8, 8} : std::pair<uint32_t, uint32_t>{8 * h, 8 * v};
  }
  return {8, 8};
}

struct DamageComparison {
  bool sizeMatches = false;
  uint32_t maxOutside = 0;    // largest difference outside the worst MCU
  double meanOutside = 0.0;   // per sample, outside the worst MCU
  uint32_t maxInside = 0;     // largest difference inside it
};

// The MCU the data runs out in is decoded from zero bits by both decoders;
// its coefficients can be wild, and libjpeg's inverse DCT wraps sums far
// outside the sample range where ours clamps. So that one MCU (the one
// with the largest difference) is measured apart; everything else, the
// flat area included, must meet the usual limits.
DamageComparison CompareDamaged(const refhost::RenderedPage& page, const ReferenceImage& ref, uint32_t mcuW,
                                uint32_t mcuH) {
  DamageComparison c;
  const refhost::Image ours = page.ToImage(false);
  if (ours.width != ref.width || ours.height != ref.height || ours.channels != ref.channels) return c;
  c.sizeMatches = true;
  const uint32_t ch = ours.channels;
  auto diff = [&](uint32_t x, uint32_t y, uint32_t k) {
    const size_t i = (size_t{y} * ours.width + x) * ch + k;
    return static_cast<uint32_t>(std::abs(int{ours.pixels[i]} - int{ref.pixels[i]}));
  };
  uint32_t worstX = 0, worstY = 0, worst = 0;
  for (uint32_t y = 0; y < ours.height; ++y) {
    for (uint32_t x = 0; x < ours.width; ++x) {
      for (uint32_t k = 0; k < ch; ++k) {
        if (diff(x, y, k) > worst) {
          worst = diff(x, y, k);
          worstX = x / mcuW;
          worstY = y / mcuH;
        }
      }
    }
  }
  uint64_t sum = 0, samples = 0;
  for (uint32_t y = 0; y < ours.height; ++y) {
    for (uint32_t x = 0; x < ours.width; ++x) {
      const bool inside = x / mcuW == worstX && y / mcuH == worstY;
      for (uint32_t k = 0; k < ch; ++k) {
        const uint32_t d = diff(x, y, k);
        if (inside) {
          c.maxInside = std::max(c.maxInside, d);
          continue;
        }
        c.maxOutside = std::max(c.maxOutside, d);
        sum += d;
        ++samples;
      }
    }
  }
  c.meanOutside = samples == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(samples);
  return c;
}

TEST(JpegOracle, DamagedJpegsConcealLikeLibjpeg) {
  std::vector<std::pair<std::string, testsupport::JpegFixture>> files;
  for (testsupport::JpegFixture& f : testsupport::GeneratedJpegFiles()) {
    if (f.name == "grey_odd_37x29_restart5" || f.name == "ycc422_81x47" || f.name == "ycc420_100x75" ||
        f.name == "ycc420_restart_each_row_123x77" || f.name == "ycc422_restart7_90x50" || f.name == "ycc444_80x64") {
      files.push_back({f.name, std::move(f)});
    }
  }
  {
    // Intervals of three MCUs, so restart points fall inside MCU rows.
    EncodeOptions o = SpaceAndSampling(JpegSpace::kYcc, 2, 2);
    o.restartMcus = 3;
    testsupport::JpegFixture f;
    f.name = "ycc420_restart3_96x64";
    f.bytes = testsupport::LibjpegEncode(testsupport::SyntheticPicture(96, 64, 3, 41), o);
    f.reference = f.bytes;
    files.push_back({f.name, std::move(f)});
  }
  ASSERT_EQ(files.size(), 7u);
  std::vector<Verdict> verdicts;
  size_t compared = 0;
  DamageComparison worst;
  for (const auto& [name, f] : files) {
    for (const auto& [what, damaged] : DamagedCopies(f.bytes)) {
      ++compared;
      const ReferenceImage ref = ReferenceForJpeg(damaged, f.space);
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), damaged, 1535);
      Verdict v{name + ", " + what, "", false, false};
      Hygiene(d, &v);
      if (!ref.ok() || d.pages.empty() || !d.result.ok) {
        // Both refuse (the cut left no frame to decode) or only one does.
        v.failed = ref.ok() != !d.pages.empty();
        v.outcome = "reference: " + (ref.ok() ? std::string("ok") : ref.error) + "; ours: " +
                    (d.pages.empty() ? d.result.error : std::string("a page"));
        if (v.failed || !v.outcome.empty()) verdicts.push_back(v);
        continue;
      }
      const auto [mcuW, mcuH] = McuSize(f.bytes);
      const DamageComparison c = CompareDamaged(d.pages[0], ref, mcuW, mcuH);
      v.failed = v.failed || !c.sizeMatches || c.maxOutside > kMaxDifference || c.meanOutside > kMaxMeanDifference;
      worst.maxOutside = std::max(worst.maxOutside, c.maxOutside);
      worst.meanOutside = std::max(worst.meanOutside, c.meanOutside);
      worst.maxInside = std::max(worst.maxInside, c.maxInside);
      char text[96];
      std::snprintf(text, sizeof text, "max %u mean %.3f (the MCU the data ends in: max %u)", c.maxOutside,
                    c.meanOutside, c.maxInside);
      v.outcome = c.sizeMatches ? text : "size differs";
      if (v.failed) {
        MaybeWritePngs(name + "_" + what, damaged, d.pages[0], ref);
        verdicts.push_back(v);
      }
    }
  }
  std::printf("%zu damaged copies compared; largest difference %u, largest mean %.3f; in the MCU the data ends in %u\n",
              compared, worst.maxOutside, worst.meanOutside, worst.maxInside);
  EXPECT_EQ(Report("Damaged JPEG files against libjpeg (failures and refusals only)", verdicts), 0);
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

// Tiles narrower than the image and separate planes: refused as before
// without their bits (and with every other bit), decoded with them within
// the JPEG tolerance of libjpeg's decode of each tile with the JPEGTables
// (libtiff's RGBA rendering for planes, which that decode does not
// interleave), stops and restores (also inside a tile row) giving the same
// rows. libtiff's RGBA rendering, which upsamples chroma smoothly, is
// reported beside it.
TEST(JpegOracle, TiledJpegTiffsDecodeOnlyWithTheirBits) {
  std::vector<Verdict> verdicts;
  for (const testsupport::JpegFixture& f : testsupport::GeneratedTiledJpegTiffFiles()) {
    const bool planes = f.name.find("_planes_") != std::string::npos;
    const bool tiles = f.name.find("_tiles_") != std::string::npos;
    const uint32_t needed = (tiles ? uint32_t{kExtTiles} : 0u) | (planes ? uint32_t{kExtSeparatePlanes} : 0u);
    for (const uint32_t bits : {0u, uint32_t{kExtensionsAll} & ~needed}) {
      Extensions on(bits);
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), f.bytes, 1501);
      Verdict v{f.name + (bits == 0 ? " strict" : " other bits"), "bail-out " + std::to_string(d.bailCode), false,
                false};
      v.failed = d.bailCode != (tiles ? 14u : 9u) || !d.pages.empty();
      Hygiene(d, &v);
      verdicts.push_back(v);
    }
    Extensions on(needed);
    const std::string path = WriteTemp(f.bytes, "jpeg_tiles");
    const ReferenceImage rgba = testsupport::LibtiffRgba(path, 0);
    const ReferenceImage ref = planes ? rgba : testsupport::LibjpegTiffReference(path, 0);
    std::remove(path.c_str());
    Verdict v = CheckFile(f.name, f.bytes, ref, Limit::kLibjpeg, true);
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), f.bytes, 1501);
    if (!d.pages.empty() && rgba.ok()) v.outcome += " | libtiff RGBA: " + Describe(testsupport::ComparePage(d.pages[0], rgba, false));
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Tiled compression-7 TIFFs against libjpeg (tables + tiles)", verdicts), 0);
}

// Each allocation of a tiled read refused in turn: a clean refusal, nothing
// left behind.
TEST(JpegOracle, TiledJpegTiffsRefusedAllocationsLeaveNothing) {
  Extensions on(kExtTiles);
  const testsupport::JpegFixture f = testsupport::GeneratedTiledJpegTiffFiles().front();
  bool completed = false;
  uint64_t n = 1;
  for (; n < 400 && !completed; ++n) {
    const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), f.bytes, 1501, 0, 0, n);
    EXPECT_TRUE(d.memory.Clean()) << "allocation " << n << ": " << d.memory.Describe();
    EXPECT_EQ(d.streamsLeft, 0) << "allocation " << n;
    completed = d.result.ok && d.memory.failedAllocations == 0;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 4u);
}

// A tile whose stream cannot be read ends the section at its band, after
// the rows before it; a restore to an earlier row of the file still reads
// those rows (each band loads its own tiles).
TEST(JpegOracle, TiledJpegTiffsRestoreBeforeABrokenTile) {
  Extensions on(kExtTiles);
  const testsupport::JpegFixture f = testsupport::GeneratedTiledJpegTiffFiles().front();  // 75 x 50, tiles 32 x 16
  std::vector<uint8_t> bytes = f.bytes;
  ASSERT_EQ(bytes[0], 'I');
  auto u16 = [&](size_t at) { return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t ifd = u32(4);
  size_t broken = 0;
  for (uint32_t i = 0; i < u16(ifd); ++i) {
    const size_t entry = ifd + 2 + 12 * size_t{i};
    if (u16(entry) == 324) broken = u32(u32(entry + 8) + 4 * 4);  // tile 4: band 1, column 1
  }
  ASSERT_GT(broken, 0u);
  bytes[broken] = 0;  // no SOI

  class Host : public refhost::Renderer {
   public:
    int32_t OnEvent(const refhost::CallbackEvent& event) override {
      const int32_t answer = Renderer::OnEvent(event);
      if (event.id == kCbScanline) rows.push_back(event.data);
      if (event.id == kCbBreak && !event.args.empty() && event.args[0] == kBreakRow && ++seen == stopAt) return 1;
      return answer;
    }
    std::vector<std::vector<uint8_t>> rows;
    uint32_t seen = 0;
    uint32_t stopAt = 5;
  } host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &host);
    refhost::OpenOptions options;
    options.formatId = 1501;
    ASSERT_EQ(session.Open(file, options).status, 0);
    ASSERT_FALSE(session.Section().bailedOut);
    ASSERT_FALSE(session.Read().bailedOut);
    ASSERT_EQ(host.rows.size(), 5u);
    const std::vector<uint8_t> area = session.Save();
    const refhost::CallResult broke = session.Read();
    EXPECT_TRUE(broke.bailedOut);
    EXPECT_EQ(broke.bailCode, 9u);
    ASSERT_EQ(host.rows.size(), 16u);  // the first band, then the broken one
    const std::vector<std::vector<uint8_t>> first(host.rows.begin() + 5, host.rows.end());
    host.rows.clear();
    session.Restore(area);
    ASSERT_FALSE(session.Seek().bailedOut);
    const refhost::CallResult again = session.Read();
    EXPECT_TRUE(again.bailedOut);
    EXPECT_EQ(host.rows, first);
    session.Close();
  }
  refhost::CloseStream(file);
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
  refhost::MemoryReset();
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
    // Progressive files decode with their extension bit only; without it
    // they are refused as unsupported (14).
    const bool progressive = entry.facts.rfind("SOF2", 0) == 0;
    if (progressive) {
      const testsupport::FilterDecode refused = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1535);
      if (static_cast<int16_t>(refused.result.open.status) != 14 || !refused.pages.empty()) {
        v.failed = true;
        v.outcome = "not refused without the progressive bit | ";
      }
    }
    if (entry.ExpectDecode()) {
      ReferenceImage ref = testsupport::LibjpegDecodeFile(path);
      if (ref.ok() && ref.channels == 4) ref = testsupport::CmykToRgb(ref, testsupport::CmykModelFor(bytes, false));
      const Extensions bits(progressive ? kExtProgressiveJpeg : 0);
      const Verdict checked = CheckFile(entry.file, bytes, ref, Limit::kLibjpeg, true);
      v = Verdict{checked.file, v.outcome + checked.outcome, v.failed || checked.failed, false};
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

// Every corpus JPEG file that decodes, transcoded losslessly to progressive
// (jpegtran -progressive, through libjpeg's coefficient API): with the bit
// set, the same bytes as the original without it.
TEST(JpegOracle, CorpusJpegFilesReencodedProgressive) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << "corpus not found at " << RASTERIN_CORPUS_DIR << "; corpus JPEG tests skipped";
  std::vector<Verdict> verdicts;
  for (const testsupport::CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (!entry.IsJpegFile() || !entry.ExpectDecode()) continue;
    if (entry.facts.rfind("SOF0", 0) != 0 && entry.facts.rfind("SOF1", 0) != 0) continue;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(root + "/" + entry.file);
    const std::vector<uint8_t> progressive = testsupport::LibjpegTranscode(bytes, {});
    const refhost::FilterApi api = refhost::LinkedFilterApi();
    const testsupport::FilterDecode original = testsupport::DecodeWithFilter(api, bytes, 1535);
    const Extensions on(kExtProgressiveJpeg);
    const testsupport::FilterDecode decoded = testsupport::DecodeWithFilter(api, progressive, 1535);
    Verdict v{entry.file, "", false, false};
    Hygiene(original, &v);
    Hygiene(decoded, &v);
    if (original.pages.empty() || decoded.pages.empty()) {
      v.failed = true;
      v.outcome = "no page: " + original.result.error + " / " + decoded.result.error;
    } else if (decoded.pages[0].samples != original.pages[0].samples ||
               decoded.pages[0].rowsReceived != original.pages[0].rowsReceived) {
      v.failed = true;
      v.outcome = "rows differ from the original's";
    } else {
      v.outcome = "same bytes (" + std::to_string(progressive.size()) + " bytes progressive, " +
                  std::to_string(bytes.size()) + " original)";
    }
    verdicts.push_back(v);
  }
  EXPECT_GT(verdicts.size(), 0u);
  EXPECT_EQ(Report("Corpus JPEG files and their progressive re-encodings", verdicts), 0);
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
      // What the extensions read of it (those the CLI sets by default: all
      // but smooth chroma) must match the reference as a written layout
      // would.
      Extensions on(kExtensionsAll & ~uint32_t{kExtSmoothChroma});
      const testsupport::FilterDecode all = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
      if (compression == 7 && all.result.ok && !all.pages.empty()) {
        const Verdict e = CheckFile(entry.file, bytes, testsupport::LibjpegTiffReference(path, 0), Limit::kLibjpeg, true);
        v.outcome += " | extensions: " + e.outcome;
        v.failed = v.failed || e.failed;
      }
    }
    if (v.failed && known.count(entry.file)) {
      v.known = true;
      v.outcome += " (known: " + known.at(entry.file) + ")";
    }
    verdicts.push_back(v);
  }
  EXPECT_EQ(Report("Corpus JPEG-compressed TIFFs (c7 against libjpeg, c6 against libtiff)", verdicts), 0);
}

// With every extension bit, smooth chroma included, every corpus JPEG file
// that decodes and every compression-7 page that decodes with them (tiled
// ones too) against libjpeg's default decode (triangle-filter upsampling,
// ISLOW; each tile its own stream), within the same limits; the whole
// check, so stops, restores and damage run with the bit too.
TEST(JpegOracle, CorpusSmoothChromaMatchesLibjpegDefaultDecode) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  const auto known = LoadKnownDifferences();
  const Extensions bits(kExtensionsAll);
  std::vector<Verdict> verdicts;
  for (const testsupport::CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    const std::string path = root + "/" + entry.file;
    const bool jpegFile = entry.IsJpegFile();
    if (jpegFile ? !entry.ExpectDecode() : testsupport::TiffCompression(path, 0) != 7) continue;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    if (!jpegFile && !entry.ExpectDecode()) {
      const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, 1501);
      if (!d.result.ok || d.pages.empty()) continue;
    }
    ReferenceImage ref = jpegFile ? testsupport::LibjpegDecodeFile(path, true) : testsupport::LibjpegTiffReference(path, 0, true);
    if (ref.ok() && ref.channels == 4) ref = testsupport::CmykToRgb(ref, testsupport::CmykModelFor(bytes, false));
    Verdict v = CheckFile(entry.file, bytes, ref, Limit::kLibjpeg, true);
    v.outcome = entry.facts.substr(0, entry.facts.find(" prec")) + " " + v.outcome;
    if (v.failed && known.count(entry.file)) {
      v.known = true;
      v.outcome += " (known: " + known.at(entry.file) + ")";
    }
    verdicts.push_back(v);
  }
  EXPECT_GT(verdicts.size(), 0u);
  EXPECT_EQ(Report("Corpus JPEG files and compression-7 TIFFs, smooth chroma, against libjpeg's default decode", verdicts), 0);
}

}  // namespace
