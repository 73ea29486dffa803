// Per-image decode buffers and decoder state, sized once from the
// description right after the directory is decoded.
//
// Input: the TiffImageDesc of the image just read. Output: the buffers
// named in the description, each a host block it owns: rowBuffer,
// expandBuffer and ycbcrState unlocked; stripBuffer (strips of more than one
// row), inputBuffer (strips decoded in memory), stripStreams (decoder
// streams) and lzwState (the LZW table) locked while they exist, their
// addresses in stripData, inputData, stripStreamEntries and lzwTable; plus
// inputCapacity, stripBufferBytes and cachedStrip. Nothing else is kept.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

// One entry per strip of a decoder-stream image (CCITT, Deflate): the
// byte-range stream over the strip and the decoding stream opened on it.
// Both null until the strip is first read.
struct StripStreamEntry {
  HostFile* subStream;
  HostFile* decoder;
};
static_assert(sizeof(StripStreamEntry) == 16);

// Compressions by road.
inline bool IsDecoderStreamCompression(uint32_t c) { return c == 2 || c == 3 || c == 4 || c == 8 || c == 32946; }
inline bool IsCcittCompression(uint32_t c) { return c == 2 || c == 3 || c == 4; }
inline bool IsJpegCompression(uint32_t c) { return c == 6 || c == 7; }

// Whether the rows of this image are YCbCr samples that scanline output
// converts to RGB (PhotometricInterpretation 6 without JPEG compression).
bool NeedsYCbCrConversion(const TiffImageDesc& desc);

// Obtains every buffer row fetch and scanline output need. On failure
// nothing obtained by this call is left allocated. Statuses: 1001 memory,
// 1004 a size past 32 bits, 1 StripByteCounts absent or not LONG or a
// compression no road decodes, 36 a strip larger than the file, 14
// (Refused) a layout the rows cannot be delivered in (subsampled YCbCr
// without JPEG, CCITT wider than 65535 pixels or not 1-bit grey): the
// caller ends the section with HostCbBailOut 14 for that one.
[[nodiscard]] RasterStatus PrepareDecodeBuffers(FilterInstance* inst, uint32_t fileSize, TiffImageDesc* desc);
// Closes the strip streams (decoding stream before its byte range), unlocks
// and frees the decode buffers and LZW table; tag value blocks are not
// touched.
void ReleaseDecodeState(TiffImageDesc* desc);
// Closes the open strip streams only, so row fetch reopens them (used when a
// position restore goes backwards inside a decoder-stream image).
void CloseStripStreams(TiffImageDesc* desc);

}  // namespace rasterin
