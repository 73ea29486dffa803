// A bounds-checked view of bytes read from a file. Every read tests
// `at <= size && length <= size - at` (no sum that could wrap) and returns
// false, writing nothing, when the bytes are not all inside the view.
#pragma once

#include <cstdint>

#include "core/tiff_records.h"

namespace rasterin {

struct ByteView {
  const uint8_t* data;
  uint32_t size;  // bytes
};

[[nodiscard]] inline bool Inside(ByteView view, uint32_t at, uint32_t length) {
  return at <= view.size && length <= view.size - at;
}

// The `length` bytes at `at` as a view of their own.
[[nodiscard]] inline bool Sub(ByteView view, uint32_t at, uint32_t length, ByteView* out) {
  if (!Inside(view, at, length)) return false;
  *out = ByteView{view.data + at, length};
  return true;
}

[[nodiscard]] inline bool ReadU8(ByteView view, uint32_t at, uint8_t* out) {
  if (!Inside(view, at, 1)) return false;
  *out = view.data[at];
  return true;
}

// 16- and 32-bit values in a TIFF byte order (kByteOrderLittle "II" or
// kByteOrderBig "MM"; any other value reads as big-endian, the JPEG order).
[[nodiscard]] inline bool ReadU16(ByteView view, uint32_t at, uint16_t order, uint16_t* out) {
  if (!Inside(view, at, 2)) return false;
  const uint8_t* p = view.data + at;
  *out = order == kByteOrderLittle ? static_cast<uint16_t>(p[0] | p[1] << 8)
                                   : static_cast<uint16_t>(p[0] << 8 | p[1]);
  return true;
}

[[nodiscard]] inline bool ReadU32(ByteView view, uint32_t at, uint16_t order, uint32_t* out) {
  if (!Inside(view, at, 4)) return false;
  const uint8_t* p = view.data + at;
  *out = order == kByteOrderLittle
             ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
             : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  return true;
}

}  // namespace rasterin
