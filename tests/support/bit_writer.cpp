/*
 * Packs values of varying bit width into a byte vector, with every append ending in Put, where
 * bitCount_ alone decides the next position.
 */
#include "support/bit_writer.h"

namespace testsupport {

BitWriter& BitWriter::Put(uint32_t value, uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i) {
    // MSB first takes the value's bits from the top; LSB first from bit 0.
    const uint32_t bit = order_ == Order::kMsbFirst ? (value >> (bits - 1 - i)) & 1 : (value >> i) & 1;
    // With bitCount_ at 9 the bit lands in byte 1 under mask 0x40 (MSB first) or 0x02 (LSB first).
    const uint64_t byteIndex = bitCount_ / 8;
    const uint32_t bitInByte = static_cast<uint32_t>(bitCount_ % 8);
    // New bytes start at zero because only one bits are ORed in below.
    if (bitInByte == 0) bytes_.push_back(0);
    if (bit) {
      bytes_[byteIndex] |= order_ == Order::kMsbFirst ? static_cast<uint8_t>(0x80 >> bitInByte)
                                                      : static_cast<uint8_t>(1 << bitInByte);
    }
    ++bitCount_;
  }
  return *this;
}

BitWriter& BitWriter::PutAll(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
  for (const auto& [value, bits] : codes) Put(value, bits);
  return *this;
}

BitWriter& BitWriter::PutCodes(std::initializer_list<uint32_t> codes, uint32_t bits) {
  for (uint32_t c : codes) Put(c, bits);
  return *this;
}

std::vector<uint8_t> BitWriter::Finish(uint32_t padBit) {
  while (bitCount_ % 8 != 0) Put(padBit, 1);
  // Returns a copy, so a later Finish includes these bytes again.
  return bytes_;
}

}  // namespace testsupport
