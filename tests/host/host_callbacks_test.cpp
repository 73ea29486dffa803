// BailOut: the host's routine is called with the code, and the entry
// point's guard is disarmed before it, so a host that jumps away for good
// leaves no flag naming a dead return point; a routine that returns is
// answered by a jump back to the guard.
#include "host/host_callbacks.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <memory>

namespace {

std::jmp_buf g_hostReturn;
uint32_t g_code = 0;

int32_t JumpingBailOut(uint32_t code, uint64_t, uint64_t) {
  g_code = code;
  std::longjmp(g_hostReturn, 1);
}
int32_t ReturningBailOut(uint32_t code, uint64_t, uint64_t) {
  g_code = code;
  return 0;
}

TEST(BailOut, HostThatJumpsAwayLeavesTheGuardDisarmed) {
  auto inst = std::make_unique<rasterin::FilterInstance>();
  inst->callbacks[CallbackSlot(kCbBailOut)] = reinterpret_cast<void*>(&JumpingBailOut);
  inst->state.bailOutArmed = 1;  // as an entry point's guard leaves it
  g_code = 0;
  if (setjmp(g_hostReturn) == 0) rasterin::BailOut(inst.get(), rasterin::BailOutCode::Unsupported);
  EXPECT_EQ(g_code, 14u);
  EXPECT_EQ(inst->state.bailOutArmed, 0);
}

int32_t GuardedEntry(rasterin::FilterInstance* inst) {
  RASTERIN_BAILOUT_GUARD(inst, -static_cast<int32_t>(inst->state.bailOutCode));
  rasterin::BailOut(inst, rasterin::BailOutCode::NoMemory);
}

TEST(BailOut, HostThatReturnsIsAnsweredThroughTheGuard) {
  auto inst = std::make_unique<rasterin::FilterInstance>();
  inst->callbacks[CallbackSlot(kCbBailOut)] = reinterpret_cast<void*>(&ReturningBailOut);
  g_code = 0;
  EXPECT_EQ(GuardedEntry(inst.get()), -13);
  EXPECT_EQ(g_code, 13u);
  EXPECT_EQ(inst->state.bailOutArmed, 0);
}

}  // namespace
