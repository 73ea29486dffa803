// Outcome of the TIFF container stage: typed reads, tag loading and image
// directory decoding. Positive values are the directory-decoding refusals
// (their numbers are the ones the section start maps to bail-out codes);
// negative values are read failures.
#pragma once

#include <cstdint>

namespace rasterin {

enum class [[nodiscard]] TiffStatus : int16_t {
  Ok = 0,
  ReadFailed = -1,
  UnusableValue = -2,
  BadCoercion = 1,
  NoMemory = 2,
  LockFailed = 3,
  NoImageWidth = 4,
  NoImageLength = 5,
  NoStrips = 6,
  BadPhotometric = 9,
  BadPredictor = 10,
  BadPlanar = 11,
  BadBitsPerSample = 12,
  PredictorNeeds8Bits = 18,
  BadCmykSamples = 21,
  NoStripByteCounts = 24,
  BadTiles = 37,
};

}  // namespace rasterin
