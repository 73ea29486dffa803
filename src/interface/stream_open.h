// Stream open and format detection: VwStreamOpen.
//
// Input: the host's file handle, the announced format id and its OpenInfo.
// Output: the status (0, 9 not that format, 270 refused by option, or a JPEG
// header status), the format name and the two fixed words in OpenInfo.
// State: clears the instance state, then records the file size, options,
// TIFF base and header (TIFF) or the first JpegDecoder (JFIF).
#pragma once

#include <cstdint>

namespace rasterin {

// Byte of a format-1504 wrapper file holding the TIFF base (u32, LE).
constexpr uint32_t kWrapperBaseOffset = 20;
// First id of the property blocks of an open file.
constexpr uint32_t kFirstObjectId = 500;
// Words written over the start of OpenInfo.
constexpr uint32_t kOpenInfoWord0 = 4;
constexpr uint32_t kOpenInfoWord1 = 0x00010100;

}  // namespace rasterin
