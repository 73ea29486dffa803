// TIFF LZW (Compression 5) strip decoder.
//
// Input: the raw bytes of one strip (inputBuffer, with at least four zero
// bytes after them so the bit reader may look ahead). Output: up to
// `outLimit` decoded bytes at the start of the strip buffer. State kept
// between strips: the LzwState block of the image (string table and code
// array), made once per image by PrepareDecodeBuffers and reused.
//
// Two passes: pass 1 collects every code of the strip into the code array,
// pass 2 expands them through the string table. Strips whose first nine
// bits are zero were written by the old LSB-first variant (Clear = 256 read
// least significant bit first, code width growing one code later than the
// TIFF 6 variant); they are decoded with that bit order.
#pragma once

#include <cstdint>

#include "raster/raster_status.h"
#include "rasterin/records.h"

namespace rasterin {

constexpr uint32_t kLzwTableEntries = 4097;       // roots 0..255, 256, 257, 258..4096
constexpr uint32_t kLzwCodeGrowth = 8092;         // codes added per growth step
constexpr uint16_t kLzwClear = 256;
constexpr uint16_t kLzwEndOfInformation = 257;
constexpr uint16_t kLzwFirstFree = 258;

// The per-image decoder record (its own host block, named by
// TiffImageDesc::lzwState). Both blocks are unlocked between strips.
struct LzwState {
  MemHandle table;    // string table, LzwTableView below (24582 bytes)
  MemHandle codes;    // code array, `capacity` 16-bit codes
  uint32_t capacity;  // codes the code array holds
  uint32_t reserved;
};

// The string table block holds two parallel arrays of kLzwTableEntries:
// u32 position and u16 length. Every string an entry names has already been
// written to the strip's output: the entry defined after code c is the
// previous code's string followed by the first byte of c's, and those two
// strings lie next to each other in the output. So an entry is its position
// in the strip buffer and its length, and a code's string is copied from
// there (forwards, byte by byte when it overlaps the copy, as the code equal
// to the next free entry does). Roots (0..255) need no entry.
constexpr uint32_t kLzwTableBytes = kLzwTableEntries * 6;
static_assert(kLzwTableBytes == 24582);
struct LzwTableView {
  uint32_t* position;  // byte offset of the string in the strip buffer
  uint16_t* length;    // bytes; 0 for roots and undefined entries
};
inline LzwTableView LzwTable(void* block) {
  auto* base = static_cast<uint8_t*>(block);
  return {reinterpret_cast<uint32_t*>(base), reinterpret_cast<uint16_t*>(base + 4 * kLzwTableEntries)};
}

// Makes the LzwState block with its (zeroed) table and a code array of
// kLzwCodeGrowth codes. On failure nothing is left allocated.
[[nodiscard]] RasterStatus CreateLzwState(MemHandle* stateHandle);
// Frees the table, the code array and the record; clears *stateHandle.
void ReleaseLzwState(MemHandle* stateHandle);

// Decodes `inputBytes` bytes at `input` into `out`, producing at most
// `outLimit` bytes. *written receives the count of bytes produced; bytes
// from there up to `outCapacity` (the writable size of `out`, at least
// outLimit) may be overwritten, and the caller clears them. `input` must be
// readable for inputBytes + 4 bytes, the 4 after the strip being zero.
[[nodiscard]] RasterStatus DecodeLzwStrip(MemHandle stateHandle, const uint8_t* input, uint32_t inputBytes,
                                          uint8_t* out, uint32_t outLimit, uint32_t outCapacity,
                                          uint32_t* written);
// The same with no room past outLimit.
[[nodiscard]] inline RasterStatus DecodeLzwStrip(MemHandle stateHandle, const uint8_t* input, uint32_t inputBytes,
                                                 uint8_t* out, uint32_t outLimit, uint32_t* written) {
  return DecodeLzwStrip(stateHandle, input, inputBytes, out, outLimit, outLimit, written);
}

}  // namespace rasterin
