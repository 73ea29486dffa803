#pragma once

#include <cstdint>

namespace rasterin {

// Statuses of the strip decoders and their buffers. Values other than the
// named ones pass TIFF read statuses (-1, -2) through.
enum class RasterStatus : int16_t {
  Ok = 0,
  ReadFailed = -1,
  UnusableValue = -2,
  CcittRowFailed = -3,      // the decoder stream could not decode this row
  Unsupported = 1,          // compression no road handles / StripByteCounts not LONG
  Refused = 14,             // layout this decoder does not deliver (e.g. old LZW)
  NoRows = 9,               // a read of a description without rows (no image loaded)
  StripLargerThanFile = 36,
  BufferNoMemory = 1001,
  LzwNoState = 1002,
  SizeTooLarge = 1004,
  LzwTableFull = 2001,
};

}  // namespace rasterin
