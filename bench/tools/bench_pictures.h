// Benchmark pictures, one row at a time: a synthetic photograph (smooth
// shading, value-noise textures of three scales, about one level of sensor
// noise; 8-bit RGB) and a bilevel page of text-like marks (1 bit, a set bit
// is ink). Integer functions of the position, so every run writes the same
// samples.
#pragma once

#include <cstdint>
#include <cstring>

namespace benchpictures {

inline uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// Value noise on a lattice of `cell` pixels, bilinear, 0..255.
inline float Lattice(uint32_t x, uint32_t y, uint32_t cell, uint32_t seed) {
  const uint32_t gx = x / cell, gy = y / cell;
  const float fx = static_cast<float>(x % cell) / cell, fy = static_cast<float>(y % cell) / cell;
  auto v = [&](uint32_t i, uint32_t j) { return static_cast<float>(Hash(i * 7919u + j * 104729u + seed) & 255); };
  const float a = v(gx, gy) + (v(gx + 1, gy) - v(gx, gy)) * fx;
  const float b = v(gx, gy + 1) + (v(gx + 1, gy + 1) - v(gx, gy + 1)) * fx;
  return a + (b - a) * fy;
}

inline void PhotoRow(uint32_t y, uint32_t width, uint32_t height, uint32_t page, uint8_t* row) {
  uint32_t noise = Hash(y * 31 + page * 1000003u);
  for (uint32_t x = 0; x < width; ++x) {
    const float shade = 60.0f * static_cast<float>(x + y) / static_cast<float>(width + height);
    const float coarse = Lattice(x, y, 97, page), mid = Lattice(x, y, 23, page + 11), fine = Lattice(x, y, 5, page + 23);
    for (uint32_t c = 0; c < 3; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const float n = static_cast<float>((noise >> 30) & 3) * 0.7f;  // sensor noise: about one level
      float v = 30.0f + shade + 0.45f * coarse + 0.2f * mid * (c == 1 ? 0.5f : 1.0f) + 0.06f * fine + n + 12.0f * c;
      v = v < 0 ? 0 : (v > 255 ? 255 : v);
      row[3 * x + c] = static_cast<uint8_t>(v);
    }
  }
}

// Lines of "words": dark blocks of varying length on white, with margins.
inline void TextRow(uint32_t y, uint32_t width, uint32_t page, uint8_t* row) {
  const uint32_t rowBytes = (width + 7) / 8;
  std::memset(row, 0, rowBytes);
  const uint32_t line = y / 40, inLine = y % 40;
  if (inLine < 8 || inLine > 30 || y < 80) return;
  uint32_t x = width / 12;
  uint32_t h = Hash(line * 131 + page);
  while (x < width - width / 12) {
    h = Hash(h);
    const uint32_t word = 20 + (h & 127);
    for (uint32_t i = 0; i < word && x + i < width; ++i) {
      const uint32_t letter = (x + i) / 9;
      const bool stroke = ((Hash(letter * 17 + line) >> (inLine % 16)) & 1) || (i % 9 < 2);
      if (stroke) row[(x + i) / 8] |= static_cast<uint8_t>(0x80 >> ((x + i) % 8));
    }
    x += word + 12 + (h >> 28);
  }
}

}  // namespace benchpictures
