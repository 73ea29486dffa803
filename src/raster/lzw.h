// TIFF LZW (Compression 5) strip decoder.
//
// Input: the raw bytes of one strip. Output: up to `limit` decoded bytes at
// the start of `out`. State kept between strips: the image's string table
// (LzwTable, one host block made by PrepareDecodeBuffers, locked while it
// exists); a strip starts afresh at its first Clear, so nothing of one strip
// is read by the next.
//
// One pass: codes are read with a 64-bit load per code and expanded as they
// come, each string written as one 8-byte store of its head and, when
// longer, copied on from the output. Strips whose first nine bits are zero
// were written by the old LSB-first variant (Clear = 256 read least
// significant bit first, code width growing one code later than the TIFF 6
// variant); they are decoded with that bit order.
#pragma once

#include <cstdint>
#include <span>

#include "raster/raster_status.h"
#include "rasterin/records.h"

namespace rasterin {

constexpr uint16_t kLzwClear = 256;
constexpr uint16_t kLzwEndOfInformation = 257;
constexpr uint16_t kLzwFirstFree = 258;

// Entries a strip may define between two Clears: the 4096 a 12-bit code can
// name plus 1023 that none can (writers may run past the table before their
// Clear; the reference decoders allow this many). Every one of them is
// written, so the table holds them all.
constexpr uint32_t kLzwCountedEntries = 5119;
constexpr uint32_t kLzwTableEntries = 5120;

// One string, 16 bytes: its first (up to) 8 bytes, first byte in the low
// byte, so most strings are written from a register; where the rest of a
// longer one lies in the output (every string a code names has already been
// written there); its length in bytes (0: not defined). Roots 0..255 are
// single bytes; 256 and 257 (Clear, EndOfInformation) hold a length longer
// than any output, which sends them off the fast path.
struct LzwEntry {
  uint64_t head;
  uint32_t position;
  uint32_t length;
};
static_assert(sizeof(LzwEntry) == 16);
struct LzwTable {
  LzwEntry entry[kLzwTableEntries];
};
static_assert(sizeof(LzwTable) == 81920);

// Makes the table block with its roots set and leaves it locked; *table is
// its address. On failure nothing is left allocated (status 1001).
[[nodiscard]] RasterStatus CreateLzwTable(MemHandle* handle, LzwTable** table);
// Unlocks and frees the table block; clears both.
void ReleaseLzwTable(MemHandle* handle, LzwTable** table);

// Decodes the strip, the first `stripBytes` bytes of `input` (bytes after
// them are read, never used, when `input` holds them: 8 more let every code
// be read with one load), producing at most `limit` bytes (<= out.size()).
// *written receives the count produced. Bytes of `out` from there on may be
// overwritten (the caller clears what it delivers). Statuses: 0, 2001 an
// entry would be defined past kLzwCountedEntries, 1002 no table.
[[nodiscard]] RasterStatus DecodeLzwStrip(LzwTable* table, std::span<const uint8_t> input, uint32_t stripBytes,
                                          std::span<uint8_t> out, uint32_t limit, uint32_t* written);

}  // namespace rasterin
