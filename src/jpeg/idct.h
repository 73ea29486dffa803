// Inverse DCT stage: quantised coefficient blocks of one MCU row (from the
// Huffman stage, natural order, 16-bit) are dequantised and become 8-bit
// samples in the sample row set chosen by the caller.
//
// The transform is the accurate integer 8x8 IDCT (13-bit fixed-point
// constants, two extra bits of precision between the passes), run in place
// on each 16-bit block, rows first and columns second. Because the first
// pass rounds, the order of the passes is part of the result: it differs
// from a columns-first decoder by at most a unit or two per sample.
//
// Keeps no state between calls.
#pragma once

#include <cstdint>

namespace rasterin {

struct FilterInstance;

// The range-limit table: 768 bytes, 0 for entries 0..255, the entry's value
// minus 256 for 256..511, 255 for 512..767. Callers index it through a
// pointer at entry 256, so any value -256..511 comes out clamped to 0..255.
inline constexpr uint32_t kRangeLimitBytes = 768;
inline constexpr uint32_t kRangeLimitCentre = 256;
void FillRangeLimitTable(uint8_t* table);
// A constant copy of the table (pointer at entry 256), for stages called
// before the instance has its own.
const uint8_t* ConstantRangeLimit();

// One block, plain C++: `coefficients` (64 quantised values, natural
// order) times `quant` (64 factors, natural order); the samples go to bytes
// col .. col + 7 of rows[0..7]. `rangeLimit` points at entry 256 of the
// range-limit table.
void InverseDctBlock(const int16_t* coefficients, const uint16_t* quant, uint8_t* const* rows, uint32_t col,
                     const uint8_t* rangeLimit);

// A block row: `count` consecutive blocks from `coefficients`, block i to
// bytes 8i .. 8i + 7 of rows[0..7].
using InverseDctRowFn = void (*)(const int16_t* coefficients, uint32_t count, const uint16_t* quant,
                                 uint8_t* const* rows, const uint8_t* rangeLimit);
// The block-row routine of kernel set `kernels` (kJpegKernels*; a set this
// build has no routine for gets the next lower one).
InverseDctRowFn InverseDctRowRoutine(uint16_t kernels);

// Every block of every block row of every scan component of the current
// decoder: block row b of component k fills rows startRow + 8b .. + 7 of
// sample set `sampleSet` (0 or 1), block i bytes 8i .. 8i + 7.
void InverseDctRows(FilterInstance* inst, uint32_t sampleSet, uint32_t startRow);

}  // namespace rasterin
