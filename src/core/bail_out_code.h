// Codes the filter ends a section with through the host's bail-out routine
// (HostCbBailOut). The host sees the number; inside the filter each code has
// a name, and BailOut (host/host_callbacks.h) is the one way to send one.
#pragma once

#include <cstdint>

namespace rasterin {

enum class BailOutCode : uint32_t {
  BadData = 9,           // the file's data cannot be decoded as it says
  NoMemory = 13,         // a block the decoder needs was refused
  Unsupported = 14,      // a layout or coding this filter does not deliver
  JpegTableMemory = 30,  // the JPEG clamp table could not be made
  NoImage = 833,         // the first directory describes no image
};

}  // namespace rasterin
