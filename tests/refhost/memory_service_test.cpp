// Memory service accounting: every misuse a filter can make of a handle is
// reported once, leaks are listed, and the cap and the injected failure
// behave like a real out-of-memory.
#include "refhost/memory_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "rasterin/host_services.h"

namespace {

class MemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { refhost::MemoryReset(); }
  void TearDown() override { refhost::MemoryReset(); }
};

TEST_F(MemoryServiceTest, BlockLifecycleIsClean) {
  const uint64_t h = SYSNativeAlloc(64);
  ASSERT_NE(h, 0u);
  uint8_t* p = static_cast<uint8_t*>(SYSNativeLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(reinterpret_cast<uint64_t>(p), h) << "handles are ids, not addresses";
  std::memset(p, 7, 64);
  // Nested locks keep the address.
  EXPECT_EQ(SYSNativeLock(h), p);
  EXPECT_EQ(SYSNativeUnlock(h), 0);
  EXPECT_EQ(refhost::MemoryCheck().lockedBlocks, 1u);
  EXPECT_EQ(SYSNativeUnlock(h), 0);
  EXPECT_EQ(SYSNativeFree(h), 0);
  const refhost::MemoryReport r = refhost::MemoryCheck();
  EXPECT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.allocations, 1u);
  EXPECT_EQ(r.peakBytes, 64u);
}

TEST_F(MemoryServiceTest, LeakIsListed) {
  const uint64_t kept = SYSNativeAlloc(10);
  SYSNativeFree(SYSNativeAlloc(20));
  ASSERT_NE(kept, 0u);
  const refhost::MemoryReport r = refhost::MemoryCheck();
  EXPECT_FALSE(r.Clean());
  EXPECT_EQ(r.liveBlocks, 1u);
  EXPECT_EQ(r.liveBytes, 10u);
  ASSERT_EQ(r.leaks.size(), 1u);
  EXPECT_NE(r.leaks[0].find("10 bytes"), std::string::npos) << r.leaks[0];
  EXPECT_TRUE(r.problems.empty());
}

struct MisuseCase {
  const char* name;
  std::function<void()> misuse;
  const char* expected;  // part of the single problem reported
  uint64_t liveAfter;
};

TEST_F(MemoryServiceTest, MisuseIsReportedOnce) {
  const MisuseCase cases[] = {
      {"double free", [] { uint64_t h = SYSNativeAlloc(8); SYSNativeFree(h); EXPECT_NE(SYSNativeFree(h), 0); },
       "SYSNativeFree", 0},
      {"free of locked block",
       [] { uint64_t h = SYSNativeAlloc(8); SYSNativeLock(h); EXPECT_EQ(SYSNativeFree(h), 0); }, "locked", 0},
      {"lock of freed block",
       [] { uint64_t h = SYSNativeAlloc(8); SYSNativeFree(h); EXPECT_EQ(SYSNativeLock(h), nullptr); },
       "already freed", 0},
      {"unlock of unlocked block",
       [] { uint64_t h = SYSNativeAlloc(8); EXPECT_NE(SYSNativeUnlock(h), 0); SYSNativeFree(h); }, "not locked", 0},
      {"lock of unknown handle", [] { EXPECT_EQ(SYSNativeLock(0x1234), nullptr); }, "unknown", 0},
      {"lock of null handle", [] { EXPECT_EQ(SYSNativeLock(0), nullptr); }, "null", 0},
      {"lock of resized-away handle",
       [] {
         uint64_t h = SYSNativeAlloc(8);
         uint64_t g = SYSNativeReAlloc(h, 16);
         EXPECT_EQ(SYSNativeLock(h), nullptr);
         SYSNativeFree(g);
       },
       "resized", 0},
      {"resize of locked block",
       [] {
         uint64_t h = SYSNativeAlloc(8);
         SYSNativeLock(h);
         EXPECT_EQ(SYSNativeReAlloc(h, 16), 0u);
         SYSNativeUnlock(h);
         SYSNativeFree(h);
       },
       "locked", 0},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    refhost::MemoryReset();
    c.misuse();
    const refhost::MemoryReport r = refhost::MemoryCheck();
    ASSERT_EQ(r.problems.size(), 1u) << r.Describe();
    EXPECT_NE(r.problems[0].find(c.expected), std::string::npos) << r.problems[0];
    EXPECT_EQ(r.liveBlocks, c.liveAfter);
    EXPECT_FALSE(r.Clean());
  }
}

// `count` 4-byte blocks, block i holding i, the even-numbered ones freed
// again; stops early (a shorter list) when an allocation fails.
std::vector<uint64_t> NumberedBlocksEvenFreed(uint32_t count) {
  std::vector<uint64_t> handles;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t h = SYSNativeAlloc(4);
    if (h == 0) return handles;
    std::memcpy(SYSNativeLock(h), &i, 4);
    SYSNativeUnlock(h);
    handles.push_back(h);
  }
  for (uint32_t i = 0; i < handles.size(); i += 2) SYSNativeFree(handles[i]);
  return handles;
}

// Slots live in chunks that double in size; blocks on both sides of each
// chunk edge (and across a reset, whose ids continue) keep their own bytes,
// and a freed one is still known as freed.
TEST_F(MemoryServiceTest, BlocksAcrossChunkEdgesStayApart) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::vector<uint64_t> handles = NumberedBlocksEvenFreed(2000);
    ASSERT_EQ(handles.size(), 2000u);
    for (const uint32_t i : {254u, 255u, 256u, 257u, 766u, 767u, 768u, 769u, 1790u, 1791u, 1792u, 1793u, 1999u}) {
      SCOPED_TRACE(i);
      void* p = SYSNativeLock(handles[i]);
      if (i % 2 == 0) {
        EXPECT_EQ(p, nullptr);
        continue;
      }
      ASSERT_NE(p, nullptr);
      uint32_t stored = 0;
      std::memcpy(&stored, p, 4);
      EXPECT_EQ(stored, i);
      SYSNativeUnlock(handles[i]);
    }
    const refhost::MemoryReport r = refhost::MemoryCheck();
    EXPECT_EQ(r.liveBlocks, 1000u);
    EXPECT_EQ(r.leaks.size(), 1000u);
    EXPECT_EQ(r.problems.size(), 6u) << r.Describe();  // the six freed ones locked above
    refhost::MemoryReset();
    EXPECT_EQ(SYSNativeLock(handles[1]), nullptr) << "an id from before the reset";
    EXPECT_EQ(refhost::MemoryCheck().problems.size(), 1u);
    refhost::MemoryReset();
  }
}

TEST_F(MemoryServiceTest, FreeOfNullHandleIsHarmless) {
  EXPECT_NE(SYSNativeFree(0), 0);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

TEST_F(MemoryServiceTest, ReAllocKeepsContentsUnderANewHandle) {
  const uint64_t h = SYSNativeAlloc(4);
  std::memcpy(SYSNativeLock(h), "abcd", 4);
  SYSNativeUnlock(h);
  const uint64_t g = SYSNativeReAlloc(h, 4096);
  ASSERT_NE(g, 0u);
  EXPECT_NE(g, h);
  EXPECT_EQ(std::memcmp(SYSNativeLock(g), "abcd", 4), 0);
  SYSNativeUnlock(g);
  const uint64_t shrunk = SYSNativeReAlloc(g, 2);
  ASSERT_NE(shrunk, 0u);
  EXPECT_EQ(std::memcmp(SYSNativeLock(shrunk), "ab", 2), 0);
  SYSNativeUnlock(shrunk);
  EXPECT_EQ(refhost::MemoryCheck().liveBytes, 2u);
  SYSNativeFree(shrunk);
  EXPECT_TRUE(refhost::MemoryCheck().Clean()) << refhost::MemoryCheck().Describe();
}

TEST_F(MemoryServiceTest, CapFailsAllocationsPastIt) {
  refhost::MemorySetCap(100);
  const uint64_t a = SYSNativeAlloc(60);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(SYSNativeAlloc(41), 0u);
  const uint64_t b = SYSNativeAlloc(40);  // exactly at the cap
  ASSERT_NE(b, 0u);
  // A resize that would pass the cap fails and leaves the old block alive.
  EXPECT_EQ(SYSNativeReAlloc(a, 61), 0u);
  EXPECT_NE(SYSNativeLock(a), nullptr);
  SYSNativeUnlock(a);
  refhost::MemoryReport r = refhost::MemoryCheck();
  EXPECT_EQ(r.failedAllocations, 2u);
  EXPECT_EQ(r.liveBytes, 100u);
  EXPECT_TRUE(r.problems.empty()) << r.Describe();
  SYSNativeFree(a);
  SYSNativeFree(b);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

TEST_F(MemoryServiceTest, FailAtCountsAllocationRequests) {
  refhost::MemoryFailAt(3);
  const uint64_t a = SYSNativeAlloc(1);
  const uint64_t b = SYSNativeReAlloc(a, 2);  // request 2
  EXPECT_EQ(SYSNativeAlloc(1), 0u);           // request 3 fails
  const uint64_t c = SYSNativeAlloc(1);       // later requests succeed again
  EXPECT_NE(b, 0u);
  EXPECT_NE(c, 0u);
  EXPECT_EQ(refhost::MemoryCheck().failedAllocations, 1u);
  SYSNativeFree(b);
  SYSNativeFree(c);
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
}

TEST_F(MemoryServiceTest, HandlesStayDistinctAcrossThousandsOfBlocksAndAReset) {
  // More blocks than one slot chunk holds: every handle finds its own
  // block, freed ones are still told apart from unknown ones, and handles
  // from before a reset are unknown afterwards.
  const std::vector<uint64_t> handles = NumberedBlocksEvenFreed(9000);
  ASSERT_EQ(handles.size(), 9000u);
  for (uint32_t i = 1; i < handles.size(); i += 2) {
    uint32_t v = 0;
    std::memcpy(&v, SYSNativeLock(handles[i]), 4);
    SYSNativeUnlock(handles[i]);
    ASSERT_EQ(v, i);
  }
  EXPECT_EQ(SYSNativeLock(handles[8000]), nullptr);
  refhost::MemoryReport r = refhost::MemoryCheck();
  EXPECT_EQ(r.liveBlocks, 4500u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("already freed"), std::string::npos) << r.problems[0];
  refhost::MemoryReset();
  EXPECT_EQ(SYSNativeLock(handles[8001]), nullptr);
  r = refhost::MemoryCheck();
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("unknown"), std::string::npos) << r.problems[0];
}

TEST_F(MemoryServiceTest, LocksOnSeveralThreadsKeepTheirCounts) {
  // Threads lock and unlock their own blocks while another allocates and
  // frees (starting new slot chunks): no lock count is lost, nothing is
  // reported.
  constexpr int kThreads = 3;
  uint64_t own[kThreads];
  for (uint64_t& h : own) h = SYSNativeAlloc(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h = own[t]] {
      for (int i = 0; i < 20000; ++i) {
        if (SYSNativeLock(h) == nullptr || SYSNativeLock(h) == nullptr) return;
        SYSNativeUnlock(h);
        SYSNativeUnlock(h);
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 10000; ++i) SYSNativeFree(SYSNativeAlloc(8));
  });
  for (std::thread& t : threads) t.join();
  const refhost::MemoryReport r = refhost::MemoryCheck();
  EXPECT_EQ(r.lockedBlocks, 0u);
  EXPECT_EQ(r.liveBlocks, uint64_t{kThreads});
  EXPECT_TRUE(r.problems.empty()) << r.Describe();
  for (uint64_t h : own) SYSNativeFree(h);
}

TEST_F(MemoryServiceTest, ResetForgetsEverything) {
  SYSNativeAlloc(5);
  SYSNativeLock(0x99);
  refhost::MemorySetCap(1);
  refhost::MemoryReset();
  EXPECT_TRUE(refhost::MemoryCheck().Clean());
  const uint64_t h = SYSNativeAlloc(1000);  // cap gone
  EXPECT_NE(h, 0u);
  SYSNativeFree(h);
}

}  // namespace
