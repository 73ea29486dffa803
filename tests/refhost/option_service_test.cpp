// Option service: global options, the global option set and per-open sets;
// a request writes exactly the announced size.
#include "refhost/option_service.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rasterin/host_services.h"

namespace {

// Checks that options stored through the refhost functions come back through the UTGet calls,
// which answer 0 when the option is there and nonzero when it or its set is missing. The values
// sit in state that outlives a single test, so the fixture clears it before and after each one.
// Global options and option sets are separate stores; a set is picked by its id, and id 0 names
// none.
class OptionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { refhost::OptionsReset(); }
  void TearDown() override { refhost::OptionsReset(); }
};

TEST_F(OptionServiceTest, MissingGlobalOptionLeavesValueAlone) {
  // 77 marks the variable, so a failed read that wrote 0 or anything else would show.
  uint32_t value = 77;
  uint32_t size = 4;
  EXPECT_NE(UTGetGlobalOption(273246, &value, &size), 0);
  EXPECT_EQ(value, 77u);
  refhost::SetGlobalOption(273246, 1);
  EXPECT_EQ(UTGetGlobalOption(273246, &value, &size), 0);
  EXPECT_EQ(value, 1u);
  refhost::ClearGlobalOption(273246);
  EXPECT_NE(UTGetGlobalOption(273246, &value, &size), 0);
}

// The announced size is honoured: 16 bytes for option 112 (value then
// zeros), 2 bytes for a 16-bit option (nothing beyond them is touched).
TEST_F(OptionServiceTest, WritesTheAnnouncedSize) {
  struct Case {
    uint32_t size;
    uint32_t value;
    uint8_t expected[18];
  } cases[] = {
      {16, 0x04030201, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE}},
      {4, 0x04030201, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {2, 0x00050001, {1, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    refhost::SetGlobalOption(112, c.value);
    uint8_t buffer[18];
    // The fill makes stray writes visible, as the buffer is two bytes longer than the largest
    // announced size. For 0x00050001 read as two bytes, the low half arrives as 01 00 and the 5 in
    // the upper half is dropped.
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t size = c.size;
    ASSERT_EQ(UTGetGlobalOption(112, buffer, &size), 0);
    EXPECT_EQ(std::memcmp(buffer, c.expected, sizeof buffer), 0);
  }
}

TEST_F(OptionServiceTest, OptionSetsAreSeparate) {
  const uint64_t global = UTGetGlobalOptionSet();
  EXPECT_NE(global, 0u);
  EXPECT_EQ(UTGetGlobalOptionSet(), global);
  EXPECT_EQ(refhost::GlobalOptionSet(), global);
  const uint64_t perOpen = refhost::CreateOptionSet();
  EXPECT_NE(perOpen, global);

  refhost::SetOption(global, 140, 300);
  refhost::SetOption(perOpen, 87547, 1);
  refhost::SetGlobalOption(140, 5);  // the global store is not an option set

  uint32_t value = 0, size = 4;
  // 300 went into the set and 5 into the global store, so reading 300 tells which one was asked.
  EXPECT_EQ(UTGetOption(global, 140, &value, &size), 0);
  EXPECT_EQ(value, 300u);
  value = 0;
  EXPECT_NE(UTGetOption(perOpen, 140, &value, &size), 0);
  EXPECT_EQ(value, 0u);
  uint16_t pass = 0;
  size = 2;
  EXPECT_EQ(UTGetOption(perOpen, 87547, &pass, &size), 0);
  EXPECT_EQ(pass, 1u);
  EXPECT_NE(UTGetOption(0, 87547, &pass, &size), 0);
  EXPECT_NE(UTGetOption(perOpen + 1000, 87547, &pass, &size), 0);

  refhost::OptionsReset();
  EXPECT_NE(UTGetOption(perOpen, 87547, &pass, &size), 0) << "reset removes every set";
}

}  // namespace
