// Code tables of the CCITT decoding stream: the modified Huffman run-length
// codes (T.4 tables 1 to 3) and the two-dimensional mode codes (T.4 table 4),
// as direct lookup tables indexed by the next bits of the input, most
// significant bit first.
#pragma once

#include <array>
#include <cstdint>

namespace refhost::ccitt {

enum class RunKind : uint8_t {
  Invalid = 0,  // no code starts with these bits
  Terminating,  // run of 0..63 pixels; ends the run
  MakeUp,       // run of 64..2560 pixels; more codes of the same colour follow
  Eol           // eleven zero bits: the start of an EOL (its 1 bit is not consumed)
};

struct RunCode {
  uint16_t run;   // pixels
  uint8_t bits;   // code length; 0 for Invalid
  RunKind kind;
};

enum class Mode : uint8_t { Invalid = 0, Pass, Horizontal, Vertical, Extension, Eol };

struct ModeCode {
  Mode mode;
  uint8_t bits;   // code length
  int8_t delta;   // Vertical: a1 - b1, -3..3
};

constexpr int kWhiteLookupBits = 12;  // longest white code, and the EOL prefix
constexpr int kBlackLookupBits = 13;  // longest black code
constexpr int kModeLookupBits = 7;    // longest mode code; seven zeros start an EOL

extern const std::array<RunCode, 1 << kWhiteLookupBits> kWhiteCodes;
extern const std::array<RunCode, 1 << kBlackLookupBits> kBlackCodes;
extern const std::array<ModeCode, 1 << kModeLookupBits> kModeCodes;

}  // namespace refhost::ccitt
