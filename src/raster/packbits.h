// PackBits (Compression 32773) strip decoder.
//
// Input: the raw bytes of one strip. Output: consecutive rows of `rowBytes`
// bytes in the strip buffer. Each row is decoded on its own: a run is cut
// at the row's end (a literal's remaining bytes are then read as control
// bytes of the next row, a repeat's remaining count is dropped). No state
// is kept between calls.
#pragma once

#include <cstdint>
#include <span>

namespace rasterin {

// Sets of the decoder's block moves: plain C++ on every machine, AVX2 on
// x86-64 processors that run it. Every set writes the same bytes.
enum class PackBitsKernels : uint8_t { kPlain = 0, kAvx2 = 1 };

// The widest set this machine runs.
[[nodiscard]] PackBitsKernels BestPackBitsKernels();

// Decodes `rows` rows into rows x rowBytes bytes at the start of `out`
// (nothing is written past them; fewer rows when `out` is shorter); bytes
// that no run reaches (the tail of a short row, rows after the input ends)
// are zeros. Uses the widest set this machine runs.
void DecodePackBitsStrip(std::span<const uint8_t> input, std::span<uint8_t> out, uint32_t rowBytes, uint32_t rows);

// With `kernels`, or the plain set where the machine does not run them.
void DecodePackBitsStripWith(PackBitsKernels kernels, std::span<const uint8_t> input, std::span<uint8_t> out,
                             uint32_t rowBytes, uint32_t rows);

}  // namespace rasterin
