// ByteView reads at and around the edges of the view, in both byte orders.
#include "core/byte_view.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using rasterin::ByteView;
using rasterin::kByteOrderBig;
using rasterin::kByteOrderLittle;

// All six bytes differ, so a value read back tells both its offset and its byte order: 0x2211 can
// only be bytes 0 and 1 taken low byte first.
constexpr uint8_t kBytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr ByteView kView{kBytes, sizeof kBytes};

TEST(ByteView, ReadsInsideAndRefusesPastTheEnd) {
  struct Case {
    uint32_t at;
    bool ok16;
    uint16_t little16, big16;
    bool ok32;
    uint32_t little32, big32;
  };
  const Case cases[] = {
      {0, true, 0x2211, 0x1122, true, 0x44332211u, 0x11223344u},
      {2, true, 0x4433, 0x3344, true, 0x66554433u, 0x33445566u},
      {3, true, 0x5544, 0x4455, false, 0, 0},  // 32 bits would need byte 6
      {4, true, 0x6655, 0x5566, false, 0, 0},
      {5, false, 0, 0, false, 0, 0},
      {6, false, 0, 0, false, 0, 0},
      {0xFFFFFFFFu, false, 0, 0, false, 0, 0},  // at + length would wrap
  };
  for (const Case& c : cases) {
    uint16_t v16 = 0xABCD;
    EXPECT_EQ(ReadU16(kView, c.at, kByteOrderLittle, &v16), c.ok16) << c.at;
    EXPECT_EQ(v16, c.ok16 ? c.little16 : 0xABCD) << c.at;  // nothing written on failure
    // Reuses v16, which the little-endian read may already have filled, so the big-endian value is
    // compared only when the read succeeds.
    EXPECT_EQ(ReadU16(kView, c.at, kByteOrderBig, &v16), c.ok16) << c.at;
    if (c.ok16) {
      EXPECT_EQ(v16, c.big16) << c.at;
    }
    uint32_t v32 = 0xDEADBEEFu;
    EXPECT_EQ(ReadU32(kView, c.at, kByteOrderLittle, &v32), c.ok32) << c.at;
    EXPECT_EQ(v32, c.ok32 ? c.little32 : 0xDEADBEEFu) << c.at;
    EXPECT_EQ(ReadU32(kView, c.at, kByteOrderBig, &v32), c.ok32) << c.at;
    if (c.ok32) {
      EXPECT_EQ(v32, c.big32) << c.at;
    }
  }
}

TEST(ByteView, SubViewsStayInside) {
  ByteView sub{};
  ASSERT_TRUE(Sub(kView, 2, 4, &sub));
  uint8_t b = 0;
  // Offsets count from the start of the sub-view: 3 here is byte 5 of kView, 0x66.
  EXPECT_TRUE(ReadU8(sub, 3, &b));
  EXPECT_EQ(b, 0x66);
  EXPECT_FALSE(ReadU8(sub, 4, &b));
  EXPECT_TRUE(Sub(kView, 6, 0, &sub));  // empty, at the end
  EXPECT_FALSE(Sub(kView, 3, 4, &sub));
  // 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a bounds check on the plain sum would let this
  // through.
  EXPECT_FALSE(Sub(kView, 1, 0xFFFFFFFFu, &sub));
  // Offset 6 equals the size and may start an empty view; 7 lies beyond it and is refused even
  // with length 0.
  EXPECT_FALSE(Sub(kView, 7, 0, &sub));
}

}  // namespace
