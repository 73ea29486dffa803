// Huffman entropy decoding of sequential JPEG scans.
//
// Input: the entropy-coded bytes of the current JpegDecoder's byte source
// (0xFF 0x00 stuffing, RSTn markers, the marker that ends the scan).
// Output: dequantised coefficient blocks, natural order, 16-bit, one MCU row
// per call, into the instance's coefficient rows.
// State kept between calls (in the record, the form a saved position uses):
// bitBuffer / bitCount, the DC predictors, restartsToGo and nextRestart.
//
// Damaged data never fails and never leaves the buffers: data cut short by a
// marker or the end of the file reads as zero bits, a code longer than 16
// bits decodes as symbol 0, missing or shuffled restart markers are
// resynchronised, and coefficients a corrupt run places past position 63 are
// dropped.
#pragma once

#include <cstdint>

#include "core/jpeg_records.h"

namespace rasterin {

// One Huffman table slot. The marker reader (or the TIFF table loader) fills
// bits and huffval; BuildDerivedTable computes the rest.
struct HuffTable {
  uint8_t bits[17];        // BITS[0..16], codes per length; bits[0] = 0
  uint8_t huffval[256];    // symbols in code order (the first sum(bits) are used)
  uint8_t reserved0[3];
  int32_t mincode[17];     // smallest code of each length 1..16
  int32_t maxcode[18];     // largest code per length, -1 none; [17] = 0xFFFFF ends every search
  uint16_t valptr[17];     // huffval index of the first code of each length
  uint16_t lookNbits[256]; // length 1..8 of the code the 8-bit value starts with, 0 longer
  uint8_t lookSym[256];    // symbol of that code
};
static_assert(std::is_trivially_copyable_v<HuffTable>);

// Bits of the lookahead index: codes up to this length decode in one lookup.
inline constexpr int32_t kLookaheadBits = 8;

// Derives mincode, maxcode, valptr and the lookahead arrays from bits and
// huffval. 9 when a code of 8 bits or less does not fit its length (the
// table is unusable), else 0.
[[nodiscard]] int16_t BuildDerivedTable(HuffTable* table);

// decodeMcuRow routines: zero the current MCU row's coefficient blocks, then
// decode mcusPerRow MCUs into them (interleaved: every scan component's
// mcuWidth x mcuHeight blocks per MCU; single: one block per MCU).
void DecodeMcuRowInterleaved(FilterInstance* inst);
void DecodeMcuRowSingle(FilterInstance* inst);

}  // namespace rasterin
