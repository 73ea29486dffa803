// PackBits strip decoder, one row at a time.
#include "raster/packbits.h"

#include <cstring>

namespace rasterin {
namespace {

// Literal runs are at most 128 bytes: copied as one fixed-size block of
// 16, 32, 64 or 128 bytes (copies the compiler keeps in registers, without
// a loop) when both the row and the input have room for it; the bytes past
// the literal are rewritten by the row's next runs or zeroed at its end.
template <uint32_t kBytes>
inline void CopyBlock(uint8_t* dst, const uint8_t* src) {
  std::memcpy(dst, src, kBytes);
}

inline void CopyLiteral(uint8_t* dst, const uint8_t* src, uint32_t n, uint32_t dstRoom, uint32_t srcRoom) {
  const uint32_t room = dstRoom < srcRoom ? dstRoom : srcRoom;
  if (n <= 16 && room >= 16) return CopyBlock<16>(dst, src);
  if (n <= 32 && room >= 32) return CopyBlock<32>(dst, src);
  if (n <= 64 && room >= 64) return CopyBlock<64>(dst, src);
  if (room >= 128) return CopyBlock<128>(dst, src);
  std::memcpy(dst, src, n);
}

}  // namespace

void DecodePackBitsStrip(std::span<const uint8_t> inputBytesSpan, std::span<uint8_t> outSpan, uint32_t rowBytes,
                         uint32_t rows) {
  if (rowBytes == 0) return;
  if (static_cast<uint64_t>(rows) * rowBytes > outSpan.size()) rows = static_cast<uint32_t>(outSpan.size() / rowBytes);
  const uint8_t* input = inputBytesSpan.data();
  const uint32_t inputBytes = static_cast<uint32_t>(inputBytesSpan.size());
  uint8_t* out = outSpan.data();
  uint32_t in = 0;  // bytes of input consumed
  uint32_t row = 0;
  for (; row < rows; ++row) {
    uint8_t* dst = out + static_cast<uint64_t>(row) * rowBytes;
    uint32_t filled = 0;
    // While any run fits whole, in the row and in the input (a control
    // byte, then at most 128 bytes), runs need no cutting: each is one
    // 128-byte block, the bytes past the run rewritten by the next ones.
    while (uint64_t{filled} + 128 <= rowBytes && uint64_t{in} + 129 <= inputBytes) {
      // Whole runs (a 128-byte literal, 0x7F, or a repeat of 128, 0x81),
      // the commonest in photographs and flat areas, move both positions by
      // constants: the branch is predicted, so the next control byte's
      // address does not wait for this one to load. Every other run's
      // length comes from its control byte, a load-to-address chain of a
      // few cycles per run.
      const uint8_t control = input[in];
      if (control == 0x7F) {
        std::memcpy(dst + filled, input + in + 1, 128);
        in += 129;
        filled += 128;
        continue;
      }
      if (control == 0x81) {
        std::memset(dst + filled, input[in + 1], 128);
        in += 2;
        filled += 128;
        continue;
      }
      ++in;
      const int32_t n = static_cast<int8_t>(control);
      if (n >= 0) {
        std::memcpy(dst + filled, input + in, 128);
        in += static_cast<uint32_t>(n) + 1;
        filled += static_cast<uint32_t>(n) + 1;
      } else if (n != -128) {
        std::memset(dst + filled, input[in++], 128);
        filled += static_cast<uint32_t>(1 - n);
      }
    }
    while (filled < rowBytes && in < inputBytes) {
      const int32_t n = static_cast<int8_t>(input[in++]);
      if (n == -128) continue;  // no operation
      const uint32_t room = rowBytes - filled;
      if (n >= 0) {
        uint32_t take = static_cast<uint32_t>(n) + 1;
        if (take > room) take = room;
        if (take > inputBytes - in) take = inputBytes - in;
        CopyLiteral(dst + filled, input + in, take, rowBytes - filled, inputBytes - in);
        in += take;
        filled += take;
      } else {
        uint32_t repeat = static_cast<uint32_t>(1 - n);
        if (repeat > room) repeat = room;
        // A repeat control byte without its byte still moves the row on
        // (over zeros: the strip ends there).
        std::memset(dst + filled, in < inputBytes ? input[in++] : 0, repeat);
        filled += repeat;
      }
    }
    std::memset(dst + filled, 0, rowBytes - filled);
    if (in >= inputBytes) {
      ++row;
      break;
    }
  }
  if (row < rows) {
    std::memset(out + static_cast<uint64_t>(row) * rowBytes, 0, static_cast<uint64_t>(rows - row) * rowBytes);
  }
}

}  // namespace rasterin
