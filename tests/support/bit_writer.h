// Bit-level writer for entropy-coded test data (LZW codes, Huffman codes).
//
// Values are appended most significant bit first into bytes filled from
// bit 7 down (TIFF LZW, JPEG, CCITT with FillOrder 1), or least significant
// bit first into bytes filled from bit 0 up (the old LZW variant of TIFF
// writers before 6.0, FillOrder 2 streams). The last byte is padded with
// zero bits (or with `padBit` ones).
//
//   testsupport::BitWriter w;                 // MSB first
//   w.Put(256, 9).Put(65, 9).Put(257, 9);
//   std::vector<uint8_t> strip = w.Finish();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace testsupport {

class BitWriter {
 public:
  enum class Order { kMsbFirst, kLsbFirst };
  explicit BitWriter(Order order = Order::kMsbFirst) : order_(order) {}

  // Appends the low `bits` bits of `value` (bits <= 32).
  BitWriter& Put(uint32_t value, uint32_t bits);
  // Appends each code with its width: {{256, 9}, {65, 9}, ...}.
  BitWriter& PutAll(std::initializer_list<std::pair<uint32_t, uint32_t>> codes);
  // Appends the same width for every code.
  BitWriter& PutCodes(std::initializer_list<uint32_t> codes, uint32_t bits);
  // Pads to a byte boundary with `padBit` and returns the bytes; the
  // writer can go on appending afterwards.
  std::vector<uint8_t> Finish(uint32_t padBit = 0);

  uint64_t bitCount() const { return bitCount_; }

 private:
  Order order_;
  std::vector<uint8_t> bytes_;
  uint64_t bitCount_ = 0;
};

}  // namespace testsupport
