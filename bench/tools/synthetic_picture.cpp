// Writes the test suites' synthetic photograph (smooth ramps, hard edges,
// mild noise) as a binary PPM (3 channels) or PGM (1 channel), for the
// whole-process benchmark to compress with cjpeg and libtiff's tools.
//
//   rasterin_bench_picture WIDTH HEIGHT CHANNELS OUTPUT [SEED]
#include <cstdio>
#include <cstdlib>

#include "support/jpeg_references.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT CHANNELS(1|3) OUTPUT [SEED]\n", argv[0]);
    return 2;
  }
  const long width = std::strtol(argv[1], nullptr, 10);
  const long height = std::strtol(argv[2], nullptr, 10);
  const long channels = std::strtol(argv[3], nullptr, 10);
  const long seed = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 11;
  if (width < 1 || height < 1 || width > 65535 || height > 65535 || (channels != 1 && channels != 3)) {
    std::fprintf(stderr, "%s: width and height 1..65535, channels 1 or 3\n", argv[0]);
    return 2;
  }
  const testsupport::Picture p = testsupport::SyntheticPicture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                               static_cast<uint32_t>(channels), static_cast<uint32_t>(seed));
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::perror(argv[4]);
    return 1;
  }
  std::fprintf(out, "P%c\n%ld %ld\n255\n", channels == 3 ? '6' : '5', width, height);
  const bool written = std::fwrite(p.samples.data(), 1, p.samples.size(), out) == p.samples.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
