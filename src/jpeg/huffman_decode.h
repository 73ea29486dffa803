// Huffman entropy decoding of sequential JPEG scans.
//
// Input: the entropy-coded bytes of the current JpegDecoder's byte source
// (0xFF 0x00 stuffing, RSTn markers, the marker that ends the scan).
// Output: quantised coefficient blocks, natural order, 16-bit, one MCU row
// per call, into the instance's coefficient rows (the inverse DCT
// dequantises).
// State kept between calls (in the record, the form a saved position uses):
// bitBuffer / bitCount, the DC predictors, restartsToGo and nextRestart.
// Within an MCU row the bits live in a 64-bit register buffer filled 8
// bytes at a time where no 0xFF is among them; at the end of the row the
// whole bytes it holds beyond 32 bits go back to the byte source, so the
// saved form is the same as for a byte-at-a-time reader.
//
// Damaged data never fails and never leaves the buffers: data cut short by a
// marker or the end of the file reads as zero bits for the rest of the MCU
// it ends in, and every later MCU up to the next restart point is all-zero
// blocks (flat, as other decoders show missing data); a code longer than 16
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
  uint8_t reserved1[2];
  // The decoder's own lookups, indexed by the next kPackedLookaheadBits
  // bits. look: symbol << 8 | code length, 0 when the code is longer.
  // fastAc (AC tables): a whole coefficient whose code and extra bits fit
  // the index, value << 16 | run << 8 | bits taken (value -128..127); value
  // 0 for end of block (run 0) and sixteen zeros (run 15); 0 when the code
  // and its extra bits are longer. In both the bits taken fill the low six
  // bits alone, so the entry itself is the shift count of the bit buffer.
  uint16_t look[1024];
  int32_t fastAc[1024];
};
static_assert(std::is_trivially_copyable_v<HuffTable>);

// Natural (row-major) position of each zigzag position, followed by 16
// harmless entries for positions a corrupt run could name (they are never
// stored).
inline constexpr uint8_t kZigzag[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
static_assert(kZigzag[2] == 8 && kZigzag[3] == 16 && kZigzag[9] == 24 && kZigzag[61] == 55 && kZigzag[63] == 63);

// Bits of the lookahead index: codes up to this length decode in one lookup.
inline constexpr int32_t kLookaheadBits = 8;
// Bits of the index of the packed lookups (look, fastAc).
inline constexpr int32_t kPackedLookaheadBits = 10;
static_assert(sizeof(HuffTable::look) / sizeof(HuffTable::look[0]) == (1u << kPackedLookaheadBits));

// Derives mincode, maxcode, valptr and the lookahead arrays (lookNbits,
// lookSym, look, fastAc) from bits and huffval. 9 when a code of 8 bits or
// less does not fit its length (the table is unusable), else 0.
[[nodiscard]] int16_t BuildDerivedTable(HuffTable* table);

// decodeMcuRow routines: zero the current MCU row's coefficient blocks, then
// decode mcusPerRow MCUs into them (interleaved: every scan component's
// mcuWidth x mcuHeight blocks per MCU; single: one block per MCU).
void DecodeMcuRowInterleaved(FilterInstance* inst);
void DecodeMcuRowSingle(FilterInstance* inst);

}  // namespace rasterin
