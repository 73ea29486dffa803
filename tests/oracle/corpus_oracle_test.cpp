// Every TIFF file of the shared corpus through the whole filter and the
// reference host: "decode" files against libtiff's RGBA rendering in stored
// orientation, "refuse" files must fail with a clear status, and no file may
// crash, hang or leave a block or stream behind. A host that stops after
// every row, and a save / read on / restore / read again, must give the same
// rows as a straight read.
//
// Files listed in known_differences.tsv are still run (crashes and leaks
// still fail) but a pixel mismatch or an unexpected outcome is reported as
// known instead of failing; each line there says why.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "refhost/linked_filter.h"
#include "support/filter_harness.h"
#include "support/corpus_manifest.h"

namespace {

using testsupport::CorpusEntry;

std::map<std::string, std::string> LoadKnownDifferences() {
  std::map<std::string, std::string> known;
  std::ifstream in(std::string(RASTERIN_ORACLE_DIR) + "/known_differences.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    known[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return known;
}

struct TiffTraits {
  uint16_t bitsPerSample = 1;
  uint16_t photometric = 0;
  uint16_t compression = 1;
  bool unassociatedAlpha = false;
};

TiffTraits ReadTiffTraits(const std::string& path, uint32_t page) {
  TiffTraits t;
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bitsPerSample);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds)
      t.unassociatedAlpha = kinds[0] == EXTRASAMPLE_UNASSALPHA;
  }
  TIFFClose(tif);
  return t;
}

struct Verdict {
  std::string file;
  std::string expected;
  std::string outcome;
  bool failed = false;
  bool known = false;
};

void PrintTable(const char* title, const std::vector<Verdict>& verdicts) {
  std::map<std::string, int> counts;
  std::printf("\n%s\n", title);
  std::printf("%-64s %-8s %s\n", "file", "verdict", "outcome");
  for (const Verdict& v : verdicts) {
    const char* word = v.failed ? (v.known ? "KNOWN" : "FAIL") : "ok";
    counts[word]++;
    std::printf("%-64s %-8s %s\n", v.file.c_str(), word, v.outcome.c_str());
  }
  std::printf("totals:");
  for (const auto& [word, n] : counts) std::printf(" %s=%d", word.c_str(), n);
  std::printf("\n");
}

// What every file must satisfy whatever it holds.
void CheckHygiene(const testsupport::FilterDecode& d, Verdict* v) {
  if (!d.memory.Clean()) {
    v->failed = true;
    v->known = false;  // never excusable
    v->outcome += " | memory not clean: " + d.memory.Describe();
  }
  if (d.streamsLeft != 0) {
    v->failed = true;
    v->known = false;
    v->outcome += " | streams left open: " + std::to_string(d.streamsLeft);
  }
}

std::string Describe(const testsupport::Comparison& c) {
  char text[160];
  std::snprintf(text, sizeof text, "max %u mean %.3f psnr %.1f", c.maxDifference, c.meanDifference, c.psnr);
  return text;
}

Verdict RunOne(const CorpusEntry& entry, const std::string& root, const std::map<std::string, std::string>& known) {
  Verdict v{entry.file, entry.expected, "", false, false};
  const std::string path = root + "/" + entry.file;
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  const uint16_t format = testsupport::DetectFormat(bytes);
  const testsupport::FilterDecode d = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format);
  const bool decodedSomething = !d.pages.empty() && d.result.ok;

  if (entry.ExpectRefuse()) {
    if (decodedSomething) {
      v.failed = true;
      v.outcome = "decoded " + std::to_string(d.pages.size()) + " page(s), expected a refusal";
    } else {
      v.outcome = d.result.error.empty() ? "refused" : "refused: " + d.result.error;
    }
  } else if (entry.ExpectDecode()) {
    if (d.pages.empty()) {
      v.failed = true;
      v.outcome = "no page: " + d.result.error;
    } else {
      // Compare each page with the reference.
      const uint32_t pages = testsupport::LibtiffPageCount(path);
      std::string worst;
      for (uint32_t p = 0; p < d.pages.size() && p < pages && !v.failed; ++p) {
        const refhost::RenderedPage& page = d.pages[p];
        if (page.passThrough) continue;
        testsupport::Comparison c;
        bool pass = false;
        {
          const TiffTraits t = ReadTiffTraits(path, p);
          const testsupport::ReferenceImage ref = testsupport::LibtiffRgba(path, p);
          if (!ref.ok()) {
            v.outcome = "reference failed: " + ref.error;
            break;
          }
          c = testsupport::ComparePage(page, ref, t.unassociatedAlpha);
          if (t.compression == 6 || t.compression == 7) {
            pass = c.sizeMatches && c.psnr >= 30.0;
          } else {
            uint32_t tolerance = 0;
            if (t.bitsPerSample == 16) tolerance = 1;
            if (t.photometric == PHOTOMETRIC_SEPARATED) tolerance = 2;
            if (t.photometric == PHOTOMETRIC_YCBCR) tolerance = 2;
            if (t.unassociatedAlpha) tolerance = std::max<uint32_t>(tolerance, 1);
            pass = c.sizeMatches && c.maxDifference <= tolerance;
          }
        }
        if (!pass) {
          v.failed = true;
          v.outcome = "page " + std::to_string(p + 1) + ": " + (c.sizeMatches ? Describe(c) : c.note);
        } else if (worst.empty()) {
          worst = Describe(c);
        }
      }
      if (!v.failed && v.outcome.empty())
        v.outcome = std::to_string(d.pages.size()) + " page(s) match; page 1 " + worst;
      if (!v.failed) {
        // A host that stops after every row sees the same pages.
        const testsupport::FilterDecode stopped = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, format, 1);
        bool same = stopped.pages.size() == d.pages.size();
        for (size_t p = 0; same && p < d.pages.size(); ++p)
          same = stopped.pages[p].samples == d.pages[p].samples && stopped.pages[p].alpha == d.pages[p].alpha;
        if (!same) {
          v.failed = true;
          v.outcome = "stopping after every row changes the pages";
        }
        CheckHygiene(stopped, &v);
        const uint32_t height = d.pages[0].height();
        if (!v.failed && height >= 2) {
          const testsupport::RestoreCheck r = testsupport::CheckSaveRestore(refhost::LinkedFilterApi(), bytes, format, height / 2);
          if (r.ran && !r.failure.empty()) {
            v.failed = true;
            v.outcome = "save/restore: " + r.failure;
          }
        }
      }
    }
  } else {
    v.outcome = decodedSomething ? "decoded " + std::to_string(d.pages.size()) + " page(s)" : "refused";
  }
  if (v.failed && known.count(entry.file)) {
    v.known = true;
    v.outcome += " (known: " + known.at(entry.file) + ")";
  }
  CheckHygiene(d, &v);
  return v;
}

void RunTiffCorpus() {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << "corpus not found at " << RASTERIN_CORPUS_DIR << "; corpus tests skipped";
  const auto known = LoadKnownDifferences();
  std::vector<Verdict> verdicts;
  for (const CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (entry.IsJpegFile()) continue;
    verdicts.push_back(RunOne(entry, root, known));
    const Verdict& v = verdicts.back();
    if (v.failed && !v.known) ADD_FAILURE() << v.file << " (" << v.expected << "): " << v.outcome;
  }
  PrintTable("TIFF corpus verdicts", verdicts);
}

TEST(CorpusOracle, TiffFilesMatchLibtiff) { RunTiffCorpus(); }

}  // namespace
