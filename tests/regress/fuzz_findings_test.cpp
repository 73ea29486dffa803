// Inputs the fuzz targets found, as whole files through the shared filter.
// Each case names its fault class; the strip bytes are the minimised ones.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "hostile_host.h"
#include "support/tiff_builder.h"

namespace regress {
namespace {

using namespace testsupport;

struct Finding {
  const char* name;   // fault class and where it was
  uint32_t width, length;
  uint16_t compression;
  std::vector<uint8_t> strip;
};

// Test names in logs: the case name, not its bytes.
void PrintTo(const Finding& c, std::ostream* os) { *os << c.name; }

class FuzzFindings : public ::testing::TestWithParam<std::tuple<Finding, TiffByteOrder>> {};

TEST_P(FuzzFindings, EndCleanly) {
  const Finding& f = std::get<0>(GetParam());
  TiffBuilder b(std::get<1>(GetParam()));
  b.AddIfd().BasicImage(f.width, f.length, 8, 1, 1).Short(kTagCompression, {f.compression}).Strips({f.strip});
  const HostileRun r = RunHostile(b.Build());
  ExpectCleanEnding(r, f.name);
}

const Finding kFindings[] = {
    // heap write past the output: an old-style (LSB-first) LZW strip whose
    // first code after the Clear fills a one-byte limit, then a literal
    // (codec_fuzzer; the strip buffer's spare bytes hide it in whole files).
    {"LzwLiteralPastAOneByteLimit", 1, 1, 5, {0x00, 0x2f, 0x24, 0xfa}},
    {"LzwLiteralPastAOneRowLimit", 3, 1, 5, {0x00, 0x2f, 0x24, 0xfa, 0x00, 0x2f}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FuzzFindings,
                         ::testing::Combine(::testing::ValuesIn(kFindings),
                                            ::testing::Values(kLittleEndian, kBigEndian)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kBigEndian ? "_MM" : "_II");
                         });

}  // namespace
}  // namespace regress
