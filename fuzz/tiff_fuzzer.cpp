// TIFF files as format 1501, or behind a wrapper header as format 1504:
// every section and row, a host that stops every few rows, one save /
// restore round trip, both property modes, and both XMP hand-offs.
#include "fuzz_host.h"
#include "rasterin/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  fuzzhost::DocumentPlan plan;
  plan.stopEvery = control.Take() % 9;
  plan.roundTripRow = control.Take16() % 600;
  plan.fullMetadata = (mode & 2) != 0;
  plan.openFlags = (mode & 4) ? 0x100 : ((mode & 8) ? 0x80 : 0);
  // Every extension this build has, or the written behaviour.
  plan.extensions = (mode & 16) ? kExtensionsAll : 0;
  std::vector<uint8_t> file;
  if (mode & 1) {
    plan.formatId = 1504;
    file = fuzzhost::WrapTiff(control.rest(), control.restSize());
  } else {
    file.assign(control.rest(), control.rest() + control.restSize());
  }
  fuzzhost::RunDocumentChecked(file, plan);
  return 0;
}
