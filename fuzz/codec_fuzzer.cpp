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
#include <algorithm>
#include <cstring>
#include <span>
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

  // The strip, and a copy with the 8 bytes after it the LZW reader may load
  // (and must not use): both decodes must agree.
  std::vector<uint8_t> input(control.rest(), control.rest() + control.restSize());
  const uint32_t inputBytes = static_cast<uint32_t>(input.size());
  std::vector<uint8_t> padded = input;
  padded.resize(padded.size() + 8, 0xCD);
  // Exactly the promised size: any write past it is an ASan report.
  std::vector<uint8_t> out(outBytes, 0);

  refhost::MemoryReset();
  if (mode & 1) {
    rasterin::DecodePackBitsStrip(input, out, rowBytes, rows);
  } else {
    MemHandle handle = 0;
    rasterin::LzwTable* table = nullptr;
    if (rasterin::CreateLzwTable(&handle, &table) != rasterin::RasterStatus::Ok) Broken("LZW table");
    // Two strips through the same table, as an image decodes them, the
    // second from the padded copy into a buffer with room past the limit.
    uint32_t written = 0;
    const rasterin::RasterStatus first = rasterin::DecodeLzwStrip(table, input, inputBytes, out, outBytes, &written);
    if (written > outBytes) Broken("LZW wrote more than its limit");
    const std::vector<uint8_t> once(out.begin(), out.begin() + written);
    std::vector<uint8_t> roomy(outBytes + 64, 0);
    uint32_t again = 0;
    const rasterin::RasterStatus second = rasterin::DecodeLzwStrip(table, padded, inputBytes, roomy, outBytes, &again);
    if (second != first || again != written || !std::equal(once.begin(), once.end(), roomy.begin())) {
      Broken("LZW output depends on the bytes after the strip or the room after the limit");
    }
    rasterin::ReleaseLzwTable(&handle, &table);
    if (handle != 0 || table != nullptr) Broken("LZW table not cleared");
  }

  const uint32_t bits = (mode & 0x10) ? 16 : 8;
  const uint32_t samples = 1 + ((mode >> 1) & 3);
  const uint32_t width = rowBytes / (samples * bits / 8);
  const uint16_t order = (mode & 8) ? 19789 : 18761;
  for (uint32_t r = 0; r < rows && width > 0; ++r) {
    const std::span<uint8_t> row(out.data() + uint64_t{r} * rowBytes, rowBytes);
    std::vector<uint8_t> copied(rowBytes);
    std::vector<uint8_t> portable(row.begin(), row.end());
    const rasterin::RasterStatus into = rasterin::UndoHorizontalPredictorInto(bits, samples, width, row, copied, order);
    const rasterin::RasterStatus slow = rasterin::UndoHorizontalPredictor(bits, samples, width, portable, order,
                                                                         rasterin::PredictorPath::Portable);
    const rasterin::RasterStatus inPlace = rasterin::UndoHorizontalPredictor(bits, samples, width, row, order);
    if (into != inPlace || !std::equal(copied.begin(), copied.end(), row.begin())) Broken("predictor copy and in place differ");
    if (slow != inPlace || !std::equal(portable.begin(), portable.end(), row.begin())) Broken("predictor paths differ");
  }
  if (!refhost::MemoryCheck().Clean()) Broken("codec memory not released");
  refhost::MemoryReset();  // the accounting's records too: a run frees what it allocated
  return 0;
}
