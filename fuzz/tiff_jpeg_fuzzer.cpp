// JPEG inside TIFF: the fuzzed bytes are the strips, the JPEGTables stream
// or the interchange stream of a valid TIFF directory (see jpeg_tiff_plan.h
// for the roads and the control bytes), so mutation works on the JPEG data
// and the directory stays one the filter accepts. Every row is read, with
// host stops and one save / restore round trip.
#include "fuzz_host.h"
#include "jpeg_tiff_plan.h"
#include "rasterin/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const fuzzhost::JpegTiffPlan jpegTiff = fuzzhost::TakeJpegTiffPlan(control);
  fuzzhost::DocumentPlan plan;
  plan.stopEvery = jpegTiff.stopEvery;
  plan.roundTripRow = jpegTiff.stopEvery != 0 ? 3u * jpegTiff.stopEvery + 1 : 0;
  plan.fullMetadata = jpegTiff.fullMetadata;
  plan.passThrough = jpegTiff.passThrough ? 1 : 0;
  plan.extensions = fuzzhost::ExtensionSet(jpegTiff.extensions, jpegTiff.smoothChroma);
  fuzzhost::RunDocumentChecked(fuzzhost::BuildJpegTiff(jpegTiff, control.rest(), control.restSize()), plan);
  return 0;
}
