// The directory chain: the next-IFD reader, the visited set and its loop
// checks, the rebuild after a restore and the walk used when the set's
// memory is refused.
#include "tiff/directory_chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "refhost/memory_service.h"
#include "support/tiff_builder.h"
#include "tiff/tiff_unit_host.h"

namespace {

using testsupport::TiffBuilder;
using testsupport::V;

struct Chain {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ifds;  // TIFF-relative offsets, in chain order
};

// Five one-pixel directories A..E; E points back at B.
Chain LoopingChain(testsupport::TiffByteOrder order) {
  TiffBuilder b(order);
  for (int i = 0; i < 5; ++i) b.AddIfd().BasicImage(1, 1, 8, 1, 1).Strips({{0}});
  b.Ifd(4).SetNext(V::IfdAt(1));
  Chain c;
  c.bytes = b.Build();
  for (uint32_t i = 0; i < 5; ++i) c.ifds.push_back(b.IfdOffset(i));
  return c;
}

uint16_t OrderOf(testsupport::TiffByteOrder order) {
  return order == testsupport::kBigEndian ? rasterin::kByteOrderBig : rasterin::kByteOrderLittle;
}

class DirectoryChain : public ::testing::TestWithParam<testsupport::TiffByteOrder> {};

TEST_P(DirectoryChain, NextPointersFollowTheFileAndStopAtItsEnd) {
  const Chain c = LoopingChain(GetParam());
  tifftest::UnitHost host(c.bytes, 0, OrderOf(GetParam()));
  const rasterin::TiffSource source = rasterin::TiffSourceOf(host.inst());
  const uint32_t expected[] = {c.ifds[1], c.ifds[2], c.ifds[3], c.ifds[4], c.ifds[1]};
  for (size_t i = 0; i < c.ifds.size(); ++i) {
    uint32_t next = 0;
    ASSERT_TRUE(rasterin::ReadNextIfdPointer(source, OrderOf(GetParam()), c.ifds[i], &next)) << i;
    EXPECT_EQ(next, expected[i]) << i;
  }
  uint32_t next = 0;
  const uint32_t size = static_cast<uint32_t>(c.bytes.size());
  EXPECT_FALSE(rasterin::ReadNextIfdPointer(source, OrderOf(GetParam()), size, &next));
  // An entry count whose pointer lies past the end of the file.
  EXPECT_FALSE(rasterin::ReadNextIfdPointer(source, OrderOf(GetParam()), size - 2, &next));
}

TEST_P(DirectoryChain, SetFindsWhatWasWalkedAndIsRebuiltAfterARestore) {
  const Chain c = LoopingChain(GetParam());
  tifftest::UnitHost host(c.bytes, 0, OrderOf(GetParam()));
  rasterin::FilterInstance* inst = host.inst();
  inst->state.header.firstIfd = c.ifds[0];
  for (uint32_t ifd : c.ifds) rasterin::NoteIfdVisited(inst, ifd);
  // E's pointer names B: met before, so following it would loop.
  EXPECT_TRUE(rasterin::IfdMetBefore(inst, c.ifds[1]));
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, c.ifds[4] + 2));

  // A restore to C: only A, B and C count as walked until C is passed again.
  rasterin::ForgetVisitedIfds(inst, c.ifds[2]);
  EXPECT_TRUE(rasterin::IfdMetBefore(inst, c.ifds[0]));
  EXPECT_TRUE(rasterin::IfdMetBefore(inst, c.ifds[2]));
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, c.ifds[3]));
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, c.ifds[4]));

  rasterin::ReleaseVisitedIfds(inst);
  host.ExpectReleasedClean();
}

TEST_P(DirectoryChain, RefusedMemoryFallsBackToWalkingTheChain) {
  const Chain c = LoopingChain(GetParam());
  tifftest::UnitHost host(c.bytes, 0, OrderOf(GetParam()));
  rasterin::FilterInstance* inst = host.inst();
  inst->state.header.firstIfd = c.ifds[0];
  refhost::MemoryFailAt(1);
  for (uint32_t ifd : c.ifds) rasterin::NoteIfdVisited(inst, ifd);
  EXPECT_NE(inst->state.visitedUnusable, 0);
  inst->state.currentIfd = c.ifds[4];
  EXPECT_TRUE(rasterin::IfdMetBefore(inst, c.ifds[1]));
  EXPECT_TRUE(rasterin::IfdMetBefore(inst, c.ifds[4]));
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, c.ifds[4] + 2));
  host.ExpectReleasedClean();
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, DirectoryChain,
                         ::testing::Values(testsupport::kLittleEndian, testsupport::kBigEndian),
                         [](const auto& info) { return info.param == testsupport::kBigEndian ? "MM" : "II"; });

TEST(DirectoryChainSet, GrowsPastManyDirectoriesWithoutLosingAny) {
  tifftest::UnitHost host({});
  rasterin::FilterInstance* inst = host.inst();
  // Offsets that collide in a small table: multiples of 4096.
  for (uint32_t i = 1; i <= 5000; ++i) rasterin::NoteIfdVisited(inst, i * 4096);
  EXPECT_EQ(inst->state.visitedCount, 5000u);
  for (uint32_t i = 1; i <= 5000; ++i) ASSERT_TRUE(rasterin::IfdMetBefore(inst, i * 4096)) << i;
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, 4096 * 5001));
  EXPECT_FALSE(rasterin::IfdMetBefore(inst, 4095));
  rasterin::ReleaseVisitedIfds(inst);
  host.ExpectReleasedClean();
}

TEST(DirectoryChainBudget, FollowsTheFileSizeAndTheSet) {
  struct Case {
    uint32_t fileSize;
    bool setUsable;
    uint32_t budget;
  };
  const Case cases[] = {
      {17, true, 1},  // not even one directory fits: the first is still read
      {180, true, 11},
      // Long chains of small pages go on as far as the file holds them.
      {18u * 200000, true, 200001},
      {18u * 200000, false, rasterin::kMaxIfdVisitsByWalk},  // each loop check walks the chain
      {180, false, 11},
      {0, true, rasterin::kMaxIfdVisitsUnknownSize},  // size unknown
      {0xFFFFFFFFu, true, rasterin::kMaxIfdVisitsUnknownSize},  // tell failed
      {0, false, rasterin::kMaxIfdVisitsByWalk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rasterin::IfdVisitBudget(c.fileSize, c.setUsable), c.budget) << c.fileSize << " " << c.setUsable;
  }
}

}  // namespace
