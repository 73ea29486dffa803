// TIFF files as format 1501, or behind a wrapper header as format 1504:
// every section and row, a host that stops every few rows, one save /
// restore round trip, both property modes, both XMP hand-offs, the
// per-open options for pass-through and sections without rows, one host
// allocation refused, and everything beyond the written behaviour (tiles,
// planes, other depths) switched on or off.
#include "fuzz_host.h"
#include "rasterin/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  fuzzhost::DocumentPlan plan;
  const uint8_t stops = control.Take();
  plan.stopEvery = stops % 9;
  const uint16_t roundTrip = control.Take16();
  plan.roundTripRow = roundTrip % 600;
  // One refused allocation among the first 256 of the run.
  if (mode & 0x40) plan.failAllocation = 1u + (roundTrip >> 8);
  plan.fullMetadata = (mode & 2) != 0;
  plan.openFlags = (mode & 4) ? 0x100 : ((mode & 8) ? 0x80 : 0);
  plan.passThrough = (mode & 0x10) ? 1 : 0;
  plan.noImageData = (mode & 0x20) != 0;
  // Every extension this build has (smooth chroma when the stop byte's top
  // bit is set), or the written behaviour.
  plan.extensions = fuzzhost::ExtensionSet((mode & 0x80) != 0, (stops & 0x80) != 0);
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
