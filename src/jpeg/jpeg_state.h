// JPEG decoder state kept in the FilterInstance: decoder records, the memory
// lists, the byte source's input buffer and the colour tables.
//
// PLACEHOLDER layout: the JPEG decoder unit owns this record and replaces it.
#pragma once

#include <cstdint>

#include "rasterin/records.h"

namespace rasterin {

struct JpegInstanceState {
  int32_t currentDecoderIndex;  // -1 none
  uint32_t decoderCount;
  MemHandle decodersHandle;
  void* decoders;
  void* currentDecoder;
  uint32_t xmpOffset;  // physical position of an XMP packet in the stream
  uint32_t xmpLength;
};

}  // namespace rasterin
