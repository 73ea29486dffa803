/*
 * Decodes the files listed in the corpus manifest, compares their pages with libjpeg or libtiff
 * output and writes the result as one HTML page with PNG images beside it. WriteConformanceReport
 * creates the image directory, then gives each manifest entry to ReportWriter::Run, which decodes
 * the file, has its pages compared and settles one verdict. The results are grouped by verdict,
 * and the groups are written in the fixed order of kVerdictOrder, first as a summary and then in
 * detail. Verdicts travel as plain strings, which serve as group keys, headings and link targets,
 * so their spelling must agree throughout.
 */
#include "conformance/conformance_report.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "refhost/image_writer.h"
#include "refhost/linked_filter.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"
#include "support/jpeg_references.h"

namespace conformance {
namespace {

namespace fs = std::filesystem;

// The oracle tests' limits, largest channel difference unless stated:
// JPEG data against libjpeg (same IDCT, replication upsampling) mean <= 1.0
// and max <= 6; old-style JPEG TIFFs against libtiff's own conversion
// PSNR >= 30 dB; every other TIFF layout max <= 2 (0 for most, 1 for 16-bit
// samples and YCbCr, 2 for CMYK).
constexpr double kJpegMaxMean = 1.0;
// This limit and its neighbours are also written out as text in the notes of ComparePage and in
// the introduction of the page; a changed value has to be changed there too.
constexpr uint32_t kJpegMax = 6;
constexpr double kOldJpegMinPsnr = 30.0;
constexpr uint32_t kTiffMax = 2;
// Pages after the sixteenth are neither compared nor drawn, so they have no part in the verdict.
// The file's note then says how many were left out, for example "16 of 40 pages shown".
constexpr uint32_t kMaxPagesShown = 16;

// Verdicts, in the order the page lists their groups: what needs a look first.
const char* const kVerdictOrder[] = {
    "differs",          "decoded, expected a refusal", "refused, expected to decode", "known difference",
    "no reference",     "within limits",                "identical",                   "refused as expected",
    "damaged: decoded", "damaged: refused"};

// The figures and `pass` mean something only when `compared` is true. Otherwise they keep their
// zeros and `note` may give the reason, so readers must test `compared` first.
struct PageResult {
  uint32_t index = 0;  // 0-based page
  bool compared = false;
  uint32_t maxDifference = 0;
  double meanDifference = 0;
  double psnr = 0;
  bool pass = false;
  std::string note;                  // size mismatch, missing reference, limit used
  std::string ours, reference, map;  // image paths relative to the page ("" when none)
};

// pagesDecoded counts all pages the filter gave, while `pages` stops at kMaxPagesShown; the two
// differ for long files.
struct FileResult {
  testsupport::CorpusEntry entry;
  std::string verdict;
  std::string note;
  uint32_t pagesDecoded = 0;
  std::vector<PageResult> pages;
};

// Escapes text for element content and for attribute values in double quotes. The apostrophe
// passes unchanged, so attributes filled with this must not use single quotes.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is ready HTML and must not go through Html again, which would turn the infinity
// entity into visible text. Infinity occurs as the PSNR of pages without any difference.
std::string Fixed(double v, int decimals) {
  if (std::isinf(v)) return "&infin;";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

refhost::Image FromReference(const testsupport::ReferenceImage& ref) {
  refhost::Image image;
  image.width = ref.width;
  image.height = ref.height;
  image.channels = ref.channels;
  image.pixels = ref.pixels;
  return image;
}

// Identical pixels as a dim grey copy of our page; differing ones from
// yellow (1) to red (16 and more).
refhost::Image DifferenceMap(const refhost::Image& ours, const std::vector<uint8_t>& differences) {
  // `differences` holds one value per pixel in row order, so it must have width x height entries
  // to match our page. The map is RGB whatever the page's channels are.
  refhost::Image map;
  map.width = ours.width;
  map.height = ours.height;
  map.channels = 3;
  map.pixels.resize(differences.size() * 3);
  for (size_t i = 0; i < differences.size(); ++i) {
    uint8_t* out = &map.pixels[i * 3];
    const uint8_t d = differences[i];
    if (d == 0) {
      const uint8_t* p = &ours.pixels[i * ours.channels];
      // The weights add up to 256, so the shift by 8 brings the sum back to 0 to 255: white gives
      // 255 * 256 >> 8 = 255. Pages with one or two channels use their first sample as grey.
      const uint32_t grey = ours.channels >= 3 ? (p[0] * 77u + p[1] * 150u + p[2] * 29u) >> 8 : p[0];
      // A quarter of the brightness, at most 63, keeps the picture recognisable while the coloured
      // pixels stand out.
      out[0] = out[1] = out[2] = static_cast<uint8_t>(grey / 4);
    } else {
      out[0] = 255;
      // Green falls by 16 per step: a difference of 1 gives 239, 15 gives 15, and from 16 on it is
      // 0. The test for 16 keeps the subtraction from going below zero.
      out[1] = static_cast<uint8_t>(d >= 16 ? 0 : 255 - d * 16);
      out[2] = 0;
    }
  }
  return map;
}

// The page holds hundreds of images: written with libpng's fast setting
// (most of the report's time is otherwise spent compressing).
bool WritePngFast(const fs::path& path, const refhost::Image& image) {
  // Indexed by channel count. Entry 0 is a filler that the range check below keeps from being
  // used.
  static constexpr png_uint_32 kFormats[5] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  if (!image.Consistent() || image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4)
    return false;
  png_image png;
  // libpng's simplified API expects the structure zeroed and its version set before any call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = kFormats[image.channels];
  png.flags = PNG_IMAGE_FLAG_FAST;
  // A row stride of 0 tells libpng that the rows follow each other without padding.
  const bool ok = png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

// The defaults stand for an uncompressed page without special alpha. They are what the caller gets
// when the file or the directory cannot be opened, so a comparison is still tried.
struct TiffPageTraits {
  uint16_t compression = 1;
  uint16_t photometric = 0;
  bool unassociatedAlpha = false;
};

TiffPageTraits ReadTraits(const std::string& path, uint32_t page) {
  TiffPageTraits t;
  // These handlers are global to libtiff, so its messages stay off for the whole process after the
  // first call, not just for this file.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return t;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    // Compression has a default in the TIFF standard, which the Defaulted call supplies. For
    // photometric the plain call leaves the 0 from above if the tag is missing.
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // `kinds` points into memory that belongs to the open TIFF, so it has to be read before
    // TIFFClose. The first extra sample alone decides.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds != nullptr)
      t.unassociatedAlpha = kinds[0] == EXTRASAMPLE_UNASSALPHA;
  }
  TIFFClose(tif);
  return t;
}

// Holds what is the same for all files: where the corpus is, where the images go and which
// differences are known. Run works on one file and changes no member, so files can be handled in
// any order. The img directory must exist before the first call, otherwise no image can be
// written.
class ReportWriter {
 public:
  ReportWriter(std::string root, fs::path out, std::map<std::string, std::string> known)
      : root_(std::move(root)), out_(std::move(out)), known_(std::move(known)) {}

  // `number` becomes part of the image names and must be different for each file, or later images
  // would replace earlier ones.
  FileResult Run(const testsupport::CorpusEntry& entry, size_t number) {
    FileResult r;
    r.entry = entry;
    const std::string path = root_ + "/" + entry.file;
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
    const testsupport::FilterDecode d =
        testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), bytes, testsupport::DetectFormat(bytes));
    // A file counts as decoded when the filter reports success and has given at least one page;
    // success without a page is treated like a refusal.
    const bool decoded = d.result.ok && !d.pages.empty();
    r.pagesDecoded = static_cast<uint32_t>(d.pages.size());
    if (!d.result.ok) r.note = d.result.error.empty() ? "refused" : d.result.error;
    if (!d.memory.Clean()) r.note += (r.note.empty() ? "" : "; ") + std::string("memory not clean after close");
    // Pages that arrived before an error are compared and shown too, even though the file's
    // verdict will then be a refusal.
    for (uint32_t p = 0; p < d.pages.size() && p < kMaxPagesShown; ++p)
      r.pages.push_back(ComparePage(entry, path, bytes, d.pages[p], p, number));
    if (d.pages.size() > kMaxPagesShown)
      r.note += (r.note.empty() ? "" : "; ") + std::to_string(kMaxPagesShown) + " of " +
                std::to_string(d.pages.size()) + " pages shown";

    // What the manifest expects is looked at first. For a file expected to be refused, or one with
    // neither expectation, the differences do not affect the verdict; they matter only for a file
    // that should decode and did.
    if (entry.ExpectRefuse()) {
      r.verdict = decoded ? "decoded, expected a refusal" : "refused as expected";
    } else if (!entry.ExpectDecode()) {
      r.verdict = decoded ? "damaged: decoded" : "damaged: refused";
    } else if (!decoded) {
      r.verdict = "refused, expected to decode";
    } else {
      // Pages without a comparison are passed over. With one page lacking a reference and another
      // at a largest difference of 1, the file is "within limits"; "no reference" needs every
      // shown page to be without a comparison.
      bool anyCompared = false, allPass = true, allZero = true;
      for (const PageResult& page : r.pages) {
        if (!page.compared) continue;
        anyCompared = true;
        allPass = allPass && page.pass;
        allZero = allZero && page.maxDifference == 0;
      }
      // The order of the tests matters: without a compared page allPass and allZero are still
      // true, and the file would otherwise read as identical.
      r.verdict = !anyCompared ? "no reference" : !allPass ? "differs" : allZero ? "identical" : "within limits";
    }
    const bool failing = r.verdict == "differs" || r.verdict == "decoded, expected a refusal" ||
                         r.verdict == "refused, expected to decode" || r.verdict == "no reference";
    const auto k = known_.find(entry.file);
    // The list of known differences excuses failures only. A listed file that now passes keeps its
    // good verdict, and an excused one keeps its former verdict in the note.
    if (failing && k != known_.end()) {
      r.note += (r.note.empty() ? "" : "; ") + ("was: " + r.verdict + "; known: " + k->second);
      r.verdict = "known difference";
    }
    return r;
  }

 private:
  // Writes our page first, then chooses a reference and a limit by the file's format and
  // compression, and compares. Each early return leaves `compared` false but keeps the images
  // written so far, so the report can still show them.
  PageResult ComparePage(const testsupport::CorpusEntry& entry, const std::string& path,
                         const std::vector<uint8_t>& bytes, const refhost::RenderedPage& page, uint32_t index,
                         size_t number) {
    PageResult out;
    out.index = index;
    char stem[64];
    // File 7, page 1 gives "img/f007-p1-". The path is relative to the output directory, where the
    // HTML page lies too, so the same string serves as file name and as link.
    std::snprintf(stem, sizeof stem, "img/f%03zu-p%u-", number, index + 1);
    const refhost::Image ours = page.ToImage(false);
    // The path is stored only after a successful write; an empty one makes the report show a dash
    // instead of a broken image.
    if (WritePngFast(out_ / (std::string(stem) + "ours.png"), ours))
      out.ours = std::string(stem) + "ours.png";

    testsupport::ReferenceImage ref;
    bool premultiply = false;
    bool jpegLimits = false, psnrLimit = false;
    // A separate copy, because its alpha may be removed below to suit the reference while the
    // image shown keeps what was decoded.
    refhost::RenderedPage compared = page;
    if (entry.IsJpegFile()) {
      // The reference decoder gives a single picture for a JPEG file, so a further page has
      // nothing to be compared with.
      if (index > 0) return out;
      ref = testsupport::LibjpegDecodeFile(path);
      // Four channels are CMYK here and have to become RGB before they can be compared; the model
      // for the conversion is chosen from the file's bytes.
      if (ref.ok() && ref.channels == 4) ref = testsupport::CmykToRgb(ref, testsupport::CmykModelFor(bytes, false));
      jpegLimits = true;
    } else {
      const TiffPageTraits t = ReadTraits(path, index);
      // New-style JPEG in TIFF is compared with libjpeg under the JPEG limits. Old-style JPEG
      // takes the other branch and is judged by PSNR against libtiff.
      if (t.compression == COMPRESSION_JPEG) {
        ref = testsupport::LibjpegTiffReference(path, index);
        jpegLimits = true;
      } else {
        ref = testsupport::LibtiffRgba(path, index);
        // Layouts the RGBA renderer refuses: libtiff's decoded samples.
        if (!ref.ok()) {
          // If this fails as well, `ref` keeps the first error, and that is the one the note
          // reports.
          testsupport::ReferenceImage samples = testsupport::LibtiffSampleReference(path, index);
          if (samples.ok()) ref = std::move(samples);
        }
        psnrLimit = t.compression == COMPRESSION_OJPEG;
      }
      if (t.photometric == PHOTOMETRIC_SEPARATED) {
        // libtiff renders CMYK without its alpha sample.
        compared.hasAlpha = false;
        // The flag and the samples are cleared together so that the copy stays consistent as a
        // page without alpha.
        compared.alpha.clear();
      } else {
        premultiply = t.unassociatedAlpha;  // libtiff premultiplies unassociated alpha
      }
    }
    if (!ref.ok()) {
      out.note = "no reference: " + ref.error;
      return out;
    }
    // Written before the sizes are compared, so a page of the wrong size can be seen next to its
    // reference.
    if (WritePngFast(out_ / (std::string(stem) + "ref.png"), FromReference(ref)))
      out.reference = std::string(stem) + "ref.png";
    std::vector<uint8_t> differences;
    // The qualified name calls the comparison in testsupport, not this method. It also fills
    // `differences`, which the map below is drawn from.
    const testsupport::Comparison c = testsupport::ComparePage(compared, ref, premultiply, &differences);
    // With different sizes the pixels do not correspond, so there are no figures and no map, just
    // the note.
    if (!c.sizeMatches) {
      out.note = c.note;
      return out;
    }
    out.compared = true;
    out.maxDifference = c.maxDifference;
    out.meanDifference = c.meanDifference;
    out.psnr = c.psnr;
    // JPEG decoders may round differently, so the mean has to be small as well as the largest
    // difference. A page with mean 0.4 and maximum 7 fails on the maximum alone.
    if (jpegLimits) {
      out.pass = c.meanDifference <= kJpegMaxMean && c.maxDifference <= kJpegMax;
      out.note = "limit: mean <= 1, max <= 6";
    } else if (psnrLimit) {
      out.pass = c.psnr >= kOldJpegMinPsnr;
      out.note = "limit: PSNR >= 30 dB";
    } else {
      out.pass = c.maxDifference <= kTiffMax;
      out.note = "limit: max <= 2";
    }
    if (WritePngFast(out_ / (std::string(stem) + "diff.png"), DifferenceMap(ours, differences)))
      out.map = std::string(stem) + "diff.png";
    return out;
  }

  std::string root_;
  fs::path out_;
  // Maps a file's name, as the manifest gives it, to the reason for its difference.
  std::map<std::string, std::string> known_;
};

// Gives one table cell, with a dash when there is no image, and adds to `images` only when an img
// element is written. `alt` goes in unescaped, so it must be a plain literal.
std::string Image(const std::string& src, const char* alt, uint32_t* images) {
  if (src.empty()) return "<td class=none>&mdash;</td>";
  ++*images;
  return "<td><a href=\"" + Html(src) + "\"><img src=\"" + Html(src) + "\" alt=\"" + alt + "\"></a></td>";
}

// Each character other than a letter or digit becomes a hyphen: "damaged: decoded" gives
// "v-damaged--decoded". The summary's links and the group headings both use this, which keeps them
// matched.
std::string Anchor(const std::string& verdict) {
  std::string id = "v-";
  for (char c : verdict) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return id;
}

const char kStyle[] = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #ccc; padding: 4px 6px; vertical-align: top; text-align: left; }
th { background: #f2f2f2; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.none { color: #999; text-align: center; }
img { max-width: 200px; max-height: 200px; image-rendering: pixelated; background:
      repeating-conic-gradient(#ddd 0% 25%, #fff 0% 50%) 50% / 16px 16px; }
.file { font-family: monospace; }
.small { color: #666; font-size: 12px; }
.bad { color: #b00; font-weight: bold; }
)";

// Marks on <html> how many images the page holds and how many decoded.
const char kImageCheck[] = R"(
window.addEventListener('load', function () {
  var images = document.images, loaded = 0, broken = [];
  for (var i = 0; i < images.length; i++) {
    if (images[i].complete && images[i].naturalWidth > 0) loaded++; else broken.push(images[i].getAttribute('src'));
  }
  var root = document.documentElement;
  root.setAttribute('data-images-total', images.length);
  root.setAttribute('data-images-loaded', loaded);
  document.getElementById('image-check').textContent =
      loaded + ' of ' + images.length + ' images loaded' + (broken.length ? '; missing: ' + broken.join(' ') : '');
});
)";

}  // namespace

// An empty `error` in the result means success. Failing to create the directory or finding no
// manifest entries ends the work before anything is decoded; a failed write of the page is noticed
// at the very end, with the counts already filled in.
ReportSummary WriteConformanceReport(const std::string& corpusRoot, const std::string& outDir,
                                     const std::string& knownDifferencesPath) {
  ReportSummary summary;
  std::error_code ec;
  const fs::path out(outDir);
  // A directory that exists already is no error, so a report can be written over an earlier one.
  fs::create_directories(out / "img", ec);
  if (ec) {
    summary.error = "cannot create " + (out / "img").string() + ": " + ec.message();
    return summary;
  }
  const std::vector<testsupport::CorpusEntry> entries = testsupport::LoadCorpusManifestAt(corpusRoot);
  if (entries.empty()) {
    summary.error = "no MANIFEST.tsv rows under " + corpusRoot;
    return summary;
  }

  ReportWriter writer(corpusRoot, out, testsupport::LoadKnownDifferences(knownDifferencesPath));
  std::map<std::string, std::vector<FileResult>> groups;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Numbers start at 1 and follow the manifest, so adding a row in its middle renames the images
    // of all files after it.
    FileResult r = writer.Run(entries[i], i + 1);
    groups[r.verdict].push_back(std::move(r));
    ++summary.files;
  }

  // The page is put together in memory and written in one go once all files are done.
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=en>\n<head>\n<meta charset=utf-8>\n"
       << "<title>rasterin conformance report</title>\n<style>" << kStyle << "</style>\n"
       << "<script>" << kImageCheck << "</script>\n</head>\n<body>\n"
       << "<h1>rasterin conformance report</h1>\n"
       << "<p>Every file of the corpus (" << summary.files
       << " files) decoded by rasterin through the reference host, beside the reference decoders: "
          "libtiff&rsquo;s RGBA rendering in stored orientation for TIFF (its decoded samples where the renderer refuses the layout: 6-bit grey, 16-bit CMYK), libjpeg-turbo (integer slow IDCT, no "
          "fancy upsampling; JPEGTables before each strip for JPEG-compressed TIFF) for JPEG data. "
          "Figures are channel differences in 0&ndash;255 over every sample of the page. Limits: JPEG data "
          "mean &le; 1 and max &le; 6; old-style JPEG TIFF PSNR &ge; 30 dB against libtiff; other TIFF max "
          "&le; 2. The difference map shows identical pixels as a dim grey copy of rasterin&rsquo;s page and "
          "differing ones from yellow (1) to red (16 and more).</p>\n"
       << "<p id=image-check class=small>images not checked yet</p>\n";

  html << "<h2>Summary</h2>\n<table>\n<tr><th>verdict</th><th>files</th><th>largest max</th>"
          "<th>largest mean</th><th>lowest PSNR (dB)</th></tr>\n";
  // Goes by kVerdictOrder and not by the map's alphabetical order. A verdict that Run sets but
  // that list lacks would appear neither on the page nor in summary.verdicts, so a new one must be
  // added there. Empty groups are left out.
  for (const char* verdict : kVerdictOrder) {
    const auto g = groups.find(verdict);
    if (g == groups.end()) continue;
    uint32_t worstMax = 0;
    // Starts at infinity so that any finite value replaces it; a group whose pages are all
    // identical keeps it and shows the infinity sign.
    double worstMean = 0, worstPsnr = INFINITY;
    bool any = false;
    for (const FileResult& f : g->second) {
      for (const PageResult& p : f.pages) {
        if (!p.compared) continue;
        any = true;
        worstMax = std::max(worstMax, p.maxDifference);
        worstMean = std::max(worstMean, p.meanDifference);
        worstPsnr = std::min(worstPsnr, p.psnr);
      }
    }
    summary.verdicts[verdict] = static_cast<uint32_t>(g->second.size());
    html << "<tr><td><a href=\"#" << Anchor(verdict) << "\">" << verdict << "</a></td><td class=num>"
         << g->second.size() << "</td>";
    // Without a compared page the starting values would look like perfect results, so dashes are
    // shown instead.
    if (any) {
      html << "<td class=num>" << worstMax << "</td><td class=num>" << Fixed(worstMean, 3) << "</td><td class=num>"
           << Fixed(worstPsnr, 1) << "</td></tr>\n";
    } else {
      html << "<td class=none>&mdash;</td><td class=none>&mdash;</td><td class=none>&mdash;</td></tr>\n";
    }
  }
  html << "</table>\n";

  uint32_t images = 0;
  for (const char* verdict : kVerdictOrder) {
    const auto g = groups.find(verdict);
    if (g == groups.end()) continue;
    html << "<h2 id=\"" << Anchor(verdict) << "\">" << verdict << " (" << g->second.size() << ")</h2>\n<table>\n"
         << "<tr><th>file</th><th>page</th><th>max</th><th>mean</th><th>PSNR (dB)</th><th>rasterin</th>"
            "<th>reference</th><th>difference</th></tr>\n";
    for (const FileResult& f : g->second) {
      // The file cell spans one row per shown page. A file without pages still needs a row for its
      // "no page" cell, hence at least 1.
      const size_t rows = std::max<size_t>(1, f.pages.size());
      html << "<tr data-file=\"" << Html(f.entry.file) << "\"><td rowspan=" << rows << "><div class=file>"
           << Html(f.entry.file) << "</div><div class=small>" << Html(f.entry.facts) << "</div><div class=small>"
           << "expected: " << Html(f.entry.expected) << "; " << f.pagesDecoded << " page(s) decoded</div>";
      if (!f.note.empty()) html << "<div class=small>" << Html(f.note) << "</div>";
      html << "</td>";
      // Seven columns remain beside the file cell: page, the three figures and the three images.
      if (f.pages.empty()) html << "<td colspan=7 class=none>no page</td></tr>\n";
      for (size_t i = 0; i < f.pages.size(); ++i) {
        const PageResult& p = f.pages[i];
        // The first page continues the row opened with the file cell; later pages start their own.
        if (i > 0) html << "<tr>";
        html << "<td class=num>" << p.index + 1 << "</td>";
        if (p.compared) {
          html << "<td class=\"num" << (p.pass ? "" : " bad") << "\" title=\"" << Html(p.note) << "\">"
               << p.maxDifference << "</td><td class=num>"
               << Fixed(p.meanDifference, 3) << "</td><td class=num>" << Fixed(p.psnr, 1) << "</td>";
        } else {
          // Takes the place of the maximum, mean and PSNR cells, so the images stay in their
          // columns.
          html << "<td colspan=3 class=small>" << Html(p.note) << "</td>";
        }
        html << Image(p.ours, "rasterin", &images) << Image(p.reference, "reference", &images)
             << Image(p.map, "difference", &images) << "</tr>\n";
      }
    }
    html << "</table>\n";
  }
  html << "</body>\n</html>\n";

  summary.images = images;
  summary.page = (out / "index.html").string();
  std::ofstream file(summary.page, std::ios::binary);
  file << html.str();
  // A file that could not be opened and a write that failed both leave the stream in a failed
  // state, so one test covers the two.
  if (!file) summary.error = "cannot write " + summary.page;
  return summary;
}

}  // namespace conformance
