// The conformance report: every file of the shared corpus decoded by the
// filter (through the reference host) and by the reference decoders the
// oracle tests use (libtiff's RGBA rendering; libjpeg-turbo with the integer
// slow IDCT and no fancy upsampling, JPEGTables in front of each strip for
// compression 7), written as one HTML page that needs no network: for each
// file and page our rendering, the reference and a difference map (PNG files
// beside the page), the figures (largest and mean channel difference, PSNR)
// and a verdict; files grouped by verdict, a summary table on top.
//
// The page carries a small script that, once the page has loaded, counts
// the images that decoded and writes the counts into data-images-total and
// data-images-loaded on the <html> element, so a browser check can read them
// from the DOM.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace conformance {

struct ReportSummary {
  uint32_t files = 0;                        // corpus rows reported
  uint32_t images = 0;                       // <img> elements on the page
  std::map<std::string, uint32_t> verdicts;  // files per verdict
  std::string page;                          // the HTML file written
  std::string error;                         // set when nothing could be written
};

// Writes index.html and img/*.png into `outDir` (created when missing) for
// the corpus at `corpusRoot` (a folder holding MANIFEST.tsv); the known
// differences list excuses listed mismatches (its reason is shown).
ReportSummary WriteConformanceReport(const std::string& corpusRoot, const std::string& outDir,
                                     const std::string& knownDifferencesPath);

}  // namespace conformance
