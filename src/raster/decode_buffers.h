// Per-image decode buffers and decoder state, sized once from the
// description right after the directory is decoded.
#pragma once

#include <cstdint>

#include "interface/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

// Obtains every buffer row fetch and scanline output need. On failure
// nothing obtained by this call is left allocated.
[[nodiscard]] RasterStatus PrepareDecodeBuffers(FilterInstance* inst, uint32_t fileSize, TiffImageDesc* desc);
// Closes the strip streams (decoding stream before its byte range) and frees
// the decode buffers and LZW state; tag value blocks are not touched.
void ReleaseDecodeState(TiffImageDesc* desc);
// Closes the open strip streams only, so row fetch reopens them (used when a
// position restore goes backwards inside a decoder-stream image).
void CloseStripStreams(TiffImageDesc* desc);

}  // namespace rasterin
