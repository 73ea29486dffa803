// Every TIFF file of the shared corpus through the whole filter and the
// reference host: "decode" files against libtiff's RGBA rendering in stored
// orientation, "refuse" files must fail with a clear status, and no file may
// crash, hang or leave a block or stream behind. A host that stops after
// every row, and a save / read on / restore / read again, must give the same
// rows as a straight read.
//
// Tolerances (largest channel difference): exact for bilevel, grey, palette
// and 8-bit RGB(A) (unassociated alpha compared after premultiplying ours the
// way libtiff does), 1 for 16-bit samples and YCbCr, 2 for CMYK. Where
// libtiff's renderer refuses a layout the filter delivers (6-bit grey,
// 16-bit CMYK), the reference is built from the samples libtiff decodes
// (1 for the grey scaling, 2 for CMYK).
// JPEG-compressed images (6, 7) are compared by the JPEG oracle.
//
// Files listed in known_differences.tsv are still run (crashes and leaks
// still fail) but a pixel mismatch or an unexpected outcome is reported as
// known instead of failing; each line there says why.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "rasterin/options.h"
#include "refhost/linked_filter.h"
#include "refhost/option_service.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"

namespace {

using testsupport::CorpusEntry;

std::map<std::string, std::string> LoadKnownDifferences() {
  return testsupport::LoadKnownDifferences(std::string(RASTERIN_ORACLE_DIR) + "/known_differences.tsv");
}

struct TiffTraits {
  bool read = false;
  uint16_t bitsPerSample = 1;
  uint16_t samples = 1;
  uint16_t photometric = 0;
  uint16_t compression = 1;
  uint16_t extraCount = 0;
  uint16_t firstExtra = 0;  // ExtraSamples value of the first extra sample
};

TiffTraits ReadTiffTraits(const std::string& path, uint32_t page) {
  TiffTraits t;
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    t.read = true;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extraCount, &kinds) && t.extraCount > 0 && kinds)
      t.firstExtra = kinds[0];
  }
  TIFFClose(tif);
  return t;
}

// The alpha plane libtiff decodes for sample `alphaIndex` of 8-bit pixels.
std::vector<uint8_t> AlphaSamples(const std::string& path, uint32_t page, const TiffTraits& t, uint32_t alphaIndex) {
  std::vector<uint8_t> alpha;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif || !TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    if (tif) TIFFClose(tif);
    return alpha;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) break;
    for (uint32_t x = 0; x < width; ++x) alpha.push_back(row[uint64_t{x} * t.samples + alphaIndex]);
  }
  TIFFClose(tif);
  return alpha;
}

// What kind of image a page is, for the tolerance and the summary.
std::string Category(const TiffTraits& t) {
  if (t.photometric == PHOTOMETRIC_SEPARATED) return t.bitsPerSample == 16 ? "cmyk16" : "cmyk8";
  if (t.photometric == PHOTOMETRIC_YCBCR) return "ycbcr";
  if (t.photometric == PHOTOMETRIC_PALETTE) return "palette";
  if (t.bitsPerSample == 1 && t.samples == 1) return "bilevel";
  const bool alpha = t.extraCount > 0;
  if (t.photometric == PHOTOMETRIC_RGB) {
    if (t.bitsPerSample == 16) return alpha ? "rgba16" : "rgb16";
    return alpha ? (t.firstExtra == EXTRASAMPLE_UNASSALPHA ? "rgba8-unassoc" : "rgba8") : "rgb8";
  }
  return t.bitsPerSample == 16 ? "grey16" : "grey";
}

uint32_t Tolerance(const TiffTraits& t, bool fromSamples) {
  if (t.photometric == PHOTOMETRIC_SEPARATED) return 2;
  // Grey depths libtiff's renderer refuses (6 bits) are scaled to 0..255 by
  // truncation here and may be rounded by the host's renderer.
  if (fromSamples) return 1;
  if (t.bitsPerSample == 16 || t.photometric == PHOTOMETRIC_YCBCR) return 1;
  return 0;
}

enum class Word { kMatch, kRefused, kSkipped, kKnown, kFail };
const char* WordName(Word w) {
  switch (w) {
    case Word::kMatch: return "match";
    case Word::kRefused: return "refused";
    case Word::kSkipped: return "skipped";
    case Word::kKnown: return "KNOWN";
    case Word::kFail: return "FAIL";
  }
  return "?";
}

struct Verdict {
  std::string file;
  std::string expected;
  Word word = Word::kMatch;
  std::string outcome;
  bool failed = false;  // before the known-differences list is applied
  bool hygieneFailed = false;
};

// Largest difference seen per category of page, for the summary.
std::map<std::string, uint32_t>& MaxByCategory() {
  static std::map<std::string, uint32_t> m;
  return m;
}

void PrintTable(const std::vector<Verdict>& verdicts) {
  std::map<std::string, int> counts;
  std::printf("\nTIFF corpus verdicts\n%-62s %-8s %s\n", "file", "verdict", "outcome");
  for (const Verdict& v : verdicts) {
    counts[WordName(v.word)]++;
    std::printf("%-62s %-8s %s\n", v.file.c_str(), WordName(v.word), v.outcome.c_str());
  }
  std::printf("totals:");
  for (const auto& [word, n] : counts) std::printf(" %s=%d", word.c_str(), n);
  std::printf("\nlargest difference by kind of page (matching pages):");
  for (const auto& [category, d] : MaxByCategory()) std::printf(" %s=%u", category.c_str(), d);
  std::printf("\n");
}

// What every file must satisfy whatever it holds; never excusable.
void CheckHygiene(const testsupport::FilterDecode& d, Verdict* v) {
  if (!d.memory.Clean()) {
    v->hygieneFailed = true;
    v->outcome += " | memory not clean: " + d.memory.Describe();
  }
  if (d.streamsLeft != 0) {
    v->hygieneFailed = true;
    v->outcome += " | streams left open: " + std::to_string(d.streamsLeft);
  }
}

std::string Describe(const testsupport::Comparison& c) {
  char text[160];
  std::snprintf(text, sizeof text, "max %u mean %.3f", c.maxDifference, c.meanDifference);
  return text;
}

// Compares page p with the reference; returns an empty string when it
// matches (or is skipped), else what differs. *skipped is set for JPEG pages.
std::string ComparePageWithReference(const refhost::RenderedPage& page, const std::string& path, uint32_t p,
                                     bool* skipped) {
  const TiffTraits t = ReadTiffTraits(path, p);
  if (t.compression == COMPRESSION_OJPEG || t.compression == COMPRESSION_JPEG) {
    *skipped = true;
    return "";
  }
  testsupport::ReferenceImage ref = testsupport::LibtiffRgba(path, p);
  bool fromSamples = false;
  if (!ref.ok()) {
    const std::string rgbaError = ref.error;
    ref = testsupport::LibtiffSampleReference(path, p);
    if (!ref.ok()) return "no reference: " + rgbaError;
    fromSamples = true;
  }
  refhost::RenderedPage compared = page;
  std::string alphaNote;
  bool premultiply = t.firstExtra == EXTRASAMPLE_UNASSALPHA && t.photometric != PHOTOMETRIC_SEPARATED;
  if (t.photometric == PHOTOMETRIC_SEPARATED && page.hasAlpha) {
    // libtiff renders CMYK without its alpha; the mask is checked against
    // the alpha sample itself.
    const std::vector<uint8_t> alpha = AlphaSamples(path, p, t, 4);
    if (t.bitsPerSample == 8 && alpha != page.alpha) alphaNote = "; mask differs from the alpha sample";
    compared.hasAlpha = false;
    compared.alpha.clear();
    premultiply = false;
  }
  const testsupport::Comparison c = testsupport::ComparePage(compared, ref, premultiply);
  if (!c.sizeMatches) return c.note;
  if (c.maxDifference > Tolerance(t, fromSamples) || !alphaNote.empty())
    return "page " + std::to_string(p + 1) + ": " + Describe(c) + alphaNote;
  uint32_t& worst = MaxByCategory()[Category(t) + (fromSamples ? "(samples)" : "")];
  worst = std::max(worst, c.maxDifference);
  return "";
}

// `extensions`: the pass with every extension bit set, where a file the
// written behaviour refuses for its layout may decode and is then compared
// like any other.
Verdict RunOne(const CorpusEntry& entry, const std::string& root, bool extensions) {
  Verdict v{entry.file, entry.expected};
  const std::string path = root + "/" + entry.file;
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  const uint16_t format = testsupport::DetectFormat(bytes);
  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
  CheckHygiene(d, &v);
  const bool decodedSomething = !d.pages.empty() && d.result.ok;
  const std::string refusal = d.result.error.empty() ? "refused" : "refused: " + d.result.error;

  if (entry.ExpectRefuse() && !(extensions && decodedSomething)) {
    v.word = decodedSomething ? Word::kFail : Word::kRefused;
    v.failed = decodedSomething;
    v.outcome = (decodedSomething ? "decoded " + std::to_string(d.pages.size()) + " page(s), expected a refusal"
                                  : refusal) + v.outcome;
    return v;
  }
  if (!entry.ExpectDecode() && !entry.ExpectRefuse()) {  // "refuse or decode what is valid": only hygiene counts
    v.word = decodedSomething ? Word::kMatch : Word::kRefused;
    v.outcome = (decodedSomething ? "decoded " + std::to_string(d.pages.size()) + " page(s)" : refusal) + v.outcome;
    return v;
  }
  const TiffTraits first = ReadTiffTraits(path, 0);
  if (first.compression == COMPRESSION_OJPEG || first.compression == COMPRESSION_JPEG) {
    v.word = Word::kSkipped;
    v.outcome = "JPEG-compressed, compared by the JPEG oracle" + v.outcome;
    return v;
  }
  if (d.pages.empty()) {
    v.word = Word::kFail;
    v.failed = true;
    v.outcome = "no page: " + d.result.error + v.outcome;
    return v;
  }

  const uint32_t libtiffPages = testsupport::LibtiffPageCount(path);
  std::string problem;
  uint32_t skipped = 0;
  for (uint32_t p = 0; p < d.pages.size() && p < libtiffPages && problem.empty(); ++p) {
    if (d.pages[p].passThrough) continue;
    bool jpeg = false;
    problem = ComparePageWithReference(d.pages[p], path, p, &jpeg);
    skipped += jpeg ? 1 : 0;
  }
  if (problem.empty() && d.pages.size() != libtiffPages)
    problem = std::to_string(d.pages.size()) + " page(s), libtiff reads " + std::to_string(libtiffPages);
  if (problem.empty() && !d.result.ok) problem = "pages match but the document failed: " + d.result.error;

  if (problem.empty()) {
    // A host that stops after every row sees the same pages.
    const testsupport::FilterDecode stopped =
        testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format, 1);
    CheckHygiene(stopped, &v);
    bool same = stopped.pages.size() == d.pages.size();
    for (size_t p = 0; same && p < d.pages.size(); ++p)
      same = stopped.pages[p].samples == d.pages[p].samples && stopped.pages[p].alpha == d.pages[p].alpha;
    if (!same) problem = "stopping after every row changes the pages";
  }
  const uint32_t height = d.pages[0].height();
  for (uint32_t at : {1u, height / 2, height - 1}) {
    if (!problem.empty() || height < 2) break;
    const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, format, at);
    if (r.ran && !r.failure.empty()) problem = "save/restore after row " + std::to_string(at) + ": " + r.failure;
  }

  if (!problem.empty()) {
    v.word = Word::kFail;
    v.failed = true;
    v.outcome = problem + v.outcome;
  } else if (skipped == d.pages.size()) {
    v.word = Word::kSkipped;
    v.outcome = "JPEG-compressed, compared by the JPEG oracle" + v.outcome;
  } else {
    v.outcome = std::to_string(d.pages.size()) + " page(s) match, stops and restores agree" + v.outcome;
  }
  return v;
}

void RunCorpus(bool extensions) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  const auto known = LoadKnownDifferences();
  std::vector<Verdict> verdicts;
  for (const CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (entry.IsJpegFile()) continue;
    Verdict v = RunOne(entry, root, extensions);
    // Lines keyed "extensions:<file>" hold for the extensions pass only;
    // the plain lines hold for both.
    auto k = extensions ? known.find("extensions:" + entry.file) : known.end();
    if (k == known.end()) k = known.find(entry.file);
    if (k != known.end()) {
      if (v.failed) {
        v.word = Word::kKnown;
        v.outcome += " (known: " + k->second + ")";
      } else if (v.word == Word::kMatch) {
        v.outcome += " (listed as a known difference but now passes: remove the line)";
      }
    }
    if (v.hygieneFailed) v.word = Word::kFail;
    if (v.word == Word::kFail) ADD_FAILURE() << v.file << " (" << v.expected << "): " << v.outcome;
    verdicts.push_back(std::move(v));
  }
  PrintTable(verdicts);
}

TEST(CorpusOracle, TiffFilesMatchLibtiff) { RunCorpus(false); }

// The extension bits the CLI sets by default (all but smooth chroma).
TEST(CorpusOracle, TiffFilesMatchLibtiffWithExtensions) {
  refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll & ~uint32_t{kExtSmoothChroma});
  RunCorpus(true);
  refhost::ClearGlobalOption(kOptionExtensions);
}

}  // namespace
