// The filter's own strip decoders on their own: LZW (both bit orders) and
// PackBits into an output buffer of exactly the size the caller gives, then
// the horizontal predictor over the decoded rows. Far more executions per
// second than through whole files, on the code that writes the most bytes.
//
// Control bytes: mode (bit 0: PackBits, bits 1-2: predictor samples 1..4,
// bit 3: "MM" for 16-bit samples, bit 4: 16-bit samples), row bytes (16
// bits, 1..4096), rows (1..64); the rest is the strip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_host.h"
#include "raster/lzw.h"
#include "raster/packbits.h"
#include "raster/predictor.h"
#include "refhost/memory_service.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  const uint32_t rowBytes = 1 + control.Take16() % 4096;
  const uint32_t rows = 1 + control.Take() % 64;
  const uint32_t outBytes = rowBytes * rows;

  // The strip with the four zero bytes the LZW bit reader may look at.
  std::vector<uint8_t> input(control.rest(), control.rest() + control.restSize());
  const uint32_t inputBytes = static_cast<uint32_t>(input.size());
  input.resize(input.size() + 4, 0);
  // Exactly the promised size: any write past it is an ASan report.
  std::vector<uint8_t> out(outBytes, 0);

  refhost::MemoryReset();
  if (mode & 1) {
    rasterin::DecodePackBitsStrip(input.data(), inputBytes, out.data(), rowBytes, rows);
  } else {
    MemHandle state = 0;
    if (rasterin::CreateLzwState(&state) != rasterin::RasterStatus::Ok) Broken("LZW state");
    uint32_t written = 0;
    // Two strips through the same state, as an image decodes them.
    for (int strip = 0; strip < 2; ++strip) {
      written = 0;
      (void)rasterin::DecodeLzwStrip(state, input.data(), inputBytes, out.data(), outBytes, &written);
      if (written > outBytes) Broken("LZW wrote more than its limit");
    }
    rasterin::ReleaseLzwState(&state);
    if (state != 0) Broken("LZW state not cleared");
  }

  const uint32_t bits = (mode & 0x10) ? 16 : 8;
  const uint32_t samples = 1 + ((mode >> 1) & 3);
  const uint32_t width = rowBytes / (samples * bits / 8);
  const uint16_t order = (mode & 8) ? 19789 : 18761;
  for (uint32_t r = 0; r < rows && width > 0; ++r) {
    (void)rasterin::UndoHorizontalPredictor(bits, samples, width, out.data() + uint64_t{r} * rowBytes, rowBytes,
                                            order);
  }
  if (!refhost::MemoryCheck().Clean()) Broken("codec memory not released");
  refhost::MemoryReset();  // the accounting's records too: a run frees what it allocated
  return 0;
}
