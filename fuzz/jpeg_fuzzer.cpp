// JPEG files as format 1535: the whole image with host stops and one save /
// restore round trip inside the entropy data, both XMP hand-offs, one host
// allocation refused, and the extensions (progressive frames, smooth chroma,
// damage warnings) switched on or off.
#include "fuzz_host.h"
#include "rasterin/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  fuzzhost::DocumentPlan plan;
  plan.formatId = 1535;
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
  std::vector<uint8_t> file(control.rest(), control.rest() + control.restSize());
  fuzzhost::RunDocumentChecked(file, plan);
  return 0;
}
