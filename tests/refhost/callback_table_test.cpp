// Callback trampolines: each call reaches the sink with its arguments and a
// copy of the records it points at (sized by the section's header), data
// reference ids come from the table, HostCbBailOut leaves through the
// innermost guard, and what a sink throws stays on the host's side.
#include "refhost/callback_table.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <algorithm>
#include <cstring>
#include <new>

#include "rasterin/records.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/streams.h"
#include "support/tiff_builder.h"

namespace {

// Stands in for the filter's instance: the callback slots and user values.
struct FakeInstance {
  void* slots[kCallbackSlotCount] = {};
  uint64_t user1 = 0;
  uint64_t user2 = 0;
};

void FakeSetSoRtn(uint16_t id, void* routine, void* instance) {
  const int slot = CallbackSlot(id);
  if (slot >= 0) static_cast<FakeInstance*>(instance)->slots[slot] = routine;
}
void FakeSetUser(uint64_t u1, uint64_t u2, void* instance) {
  static_cast<FakeInstance*>(instance)->user1 = u1;
  static_cast<FakeInstance*>(instance)->user2 = u2;
}

class CallbackTableTest : public ::testing::Test {
 protected:
  void SetUp() override { refhost::InstallCallbacks(&inst_, &recorder_, &FakeSetSoRtn, &FakeSetUser); }
  template <typename Fn>
  Fn Slot(uint32_t id) {
    return reinterpret_cast<Fn>(inst_.slots[CallbackSlot(id)]);
  }
  const refhost::CallbackEvent& Last() { return recorder_.events.back(); }
  FakeInstance inst_;
  refhost::CallbackRecorder recorder_;
};

TEST_F(CallbackTableTest, EveryFilterCallbackIdHasATrampoline) {
  const uint32_t ids[] = {kCbPutChar, kCbPutSpecialChar, kCbBreak, kCbSectionKind, kCbBailOut, kCbBitmapHeader,
                          kCbPaletteBegin, kCbPaletteEntry, kCbPaletteEnd, kCbScanline, kCbTaggedBegin,
                          kCbTaggedEnd, kCbValueFormat, kCbPutValue, kCbCharSet, kCbAllocDataRef, kCbAttribute,
                          kCbScanlineWithMask, kCbEmbedDataRef, kCbCompressedImageInfo, kCbCompressedStrip,
                          kCbSectionFlags, kCbDataRefBegin, kCbDataRefEnd};
  for (uint32_t id : ids) EXPECT_NE(inst_.slots[CallbackSlot(id)], nullptr) << id;
  EXPECT_EQ(refhost::CallbackIdsWithTrampoline().size(), std::size(ids));
}

TEST_F(CallbackTableTest, HeaderSizesTheRowsThatFollow) {
  BitmapHeader h{};
  h.size = 72;
  h.width = 5;
  h.bitsPerPixel = 24;
  h.maskDescriptor = 0x1001;
  Slot<HostCbBitmapHeaderFn>(kCbBitmapHeader)(&h, inst_.user1, inst_.user2);
  EXPECT_EQ(recorder_.rowBytes, 15u);
  EXPECT_EQ(recorder_.maskBytes, 5u);
  ASSERT_EQ(Last().data.size(), 72u);

  // Exactly-sized heap rows: a copy past them would be caught by ASan.
  std::vector<uint8_t> row(15), mask(5);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
  Slot<HostCbScanlineWithMaskFn>(kCbScanlineWithMask)(row.data(), mask.data(), 1, inst_.user1, inst_.user2);
  EXPECT_EQ(Last().data, row);
  EXPECT_EQ(Last().data2, mask);
  EXPECT_EQ(Last().args, std::vector<uint64_t>{1});

  // 1-bit rows round up to whole bytes; no mask announced, no mask copied.
  h.width = 9;
  h.bitsPerPixel = 1;
  h.maskDescriptor = 0;
  Slot<HostCbBitmapHeaderFn>(kCbBitmapHeader)(&h, inst_.user1, inst_.user2);
  EXPECT_EQ(recorder_.rowBytes, 2u);
  EXPECT_EQ(recorder_.maskBytes, 0u);
  std::vector<uint8_t> bits{0xA5, 0x80};
  Slot<HostCbScanlineFn>(kCbScanline)(bits.data(), inst_.user1, inst_.user2);
  EXPECT_EQ(Last().data, bits);
}

// A sink that takes rows as views sees the filter's own row during the
// call, nothing copied; the mask row is still copied.
TEST(CallbackTableViews, RowsReachAViewTakingSinkUncopied) {
  struct ViewSink : refhost::CallbackSink {
    ViewSink() { rowsAsViews = true; }
    int32_t OnEvent(const refhost::CallbackEvent& e) override {
      if (e.id != kCbScanline && e.id != kCbScanlineWithMask) return 0;
      const refhost::EventRow r = refhost::RowOf(e);
      views.push_back(r.bytes);
      rows.emplace_back(r.begin(), r.end());
      copied += e.data.size();
      masks.push_back(e.data2);
      return 0;
    }
    std::vector<const uint8_t*> views;
    std::vector<std::vector<uint8_t>> rows, masks;
    size_t copied = 0;
  } sink;
  FakeInstance inst;
  refhost::InstallCallbacks(&inst, &sink, &FakeSetSoRtn, &FakeSetUser);
  auto slot = [&](uint32_t id) { return inst.slots[CallbackSlot(id)]; };
  BitmapHeader h{};
  h.size = 72;
  h.width = 3;
  h.bitsPerPixel = 24;
  h.maskDescriptor = 0x1001;
  reinterpret_cast<HostCbBitmapHeaderFn>(slot(kCbBitmapHeader))(&h, inst.user1, inst.user2);
  const std::vector<uint8_t> row{1, 2, 3, 4, 5, 6, 7, 8, 9}, mask{10, 11, 12};
  reinterpret_cast<HostCbScanlineFn>(slot(kCbScanline))(row.data(), inst.user1, inst.user2);
  reinterpret_cast<HostCbScanlineWithMaskFn>(slot(kCbScanlineWithMask))(row.data(), mask.data(), 1, inst.user1,
                                                                          inst.user2);
  EXPECT_EQ(sink.views, (std::vector<const uint8_t*>{row.data(), row.data()}));
  EXPECT_EQ(sink.rows, (std::vector<std::vector<uint8_t>>{row, row}));
  EXPECT_EQ(sink.copied, 0u);
  EXPECT_EQ(sink.masks.back(), mask);
}

TEST_F(CallbackTableTest, PropertyRecordsAndValuesAreCopiedByTheirSize) {
  // A custom property's record is the id alone (4 bytes, on the heap so an
  // over-read shows); an image-size property carries code and value.
  auto* id = new uint32_t(500);
  Slot<HostCbTaggedBeginFn>(kCbTaggedBegin)(kTaggedPropertyBlock, 500, id, inst_.user1, inst_.user2);
  EXPECT_EQ(Last().data.size(), 4u);
  EXPECT_EQ(Last().args, (std::vector<uint64_t>{kTaggedPropertyBlock, 500}));
  delete id;
  PropertyRecord sized{kPropertyImageHeight, 480};
  Slot<HostCbTaggedBeginFn>(kCbTaggedBegin)(kTaggedPropertyBlock, 501, &sized, inst_.user1, inst_.user2);
  ASSERT_EQ(Last().data.size(), 8u);
  uint32_t value = 0;
  std::memcpy(&value, Last().data.data() + 4, 4);
  EXPECT_EQ(value, 480u);
  Slot<HostCbTaggedBeginFn>(kCbTaggedBegin)(kTaggedNumberFormatBlock, 235, nullptr, inst_.user1, inst_.user2);
  EXPECT_TRUE(Last().data.empty());

  const struct {
    uint32_t kind;
    size_t bytes;
  } values[] = {{kValueSigned32, 4}, {kValueUnsigned32, 4}, {kValueFloat32, 4}, {kValueDoubleLe, 8},
                {kValueDoubleBe, 8}};
  for (const auto& v : values) {
    std::vector<uint8_t> payload(v.bytes, 0x3C);
    Slot<HostCbPutValueFn>(kCbPutValue)(v.kind, 0, payload.data(), inst_.user1, inst_.user2);
    EXPECT_EQ(Last().data, payload) << v.kind;
  }
}

TEST_F(CallbackTableTest, ArgumentsArriveInOrder) {
  Slot<HostCbPaletteEntryFn>(kCbPaletteEntry)(-1, 127, -128, inst_.user1, inst_.user2);
  EXPECT_EQ(static_cast<int64_t>(Last().args[0]), -1);
  EXPECT_EQ(Last().args[1], 127u);
  EXPECT_EQ(static_cast<int64_t>(Last().args[2]), -128);
  Slot<HostCbAttributeFn>(kCbAttribute)(0x80, 2, 1, 77, inst_.user1, inst_.user2);
  EXPECT_EQ(Last().args, (std::vector<uint64_t>{0x80, 2, 1, 77}));
  Slot<HostCbDataRefBeginFn>(kCbDataRefBegin)(8, 1000, 64, inst_.user1, inst_.user2);
  EXPECT_EQ(Last().args, (std::vector<uint64_t>{8, 1000, 64}));
  CompressedStripInfo strip{16, 1728, 3};
  Slot<HostCbCompressedStripFn>(kCbCompressedStrip)(&strip, inst_.user1, inst_.user2);
  EXPECT_EQ(Last().data.size(), sizeof strip);
}

TEST_F(CallbackTableTest, DataReferenceIdsComeFromTheTable) {
  uint32_t a = 0, b = 0;
  Slot<HostCbAllocDataRefFn>(kCbAllocDataRef)(&a, inst_.user1, inst_.user2);
  Slot<HostCbAllocDataRefFn>(kCbAllocDataRef)(&b, inst_.user1, inst_.user2);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(Last().args, std::vector<uint64_t>{b});
}

TEST_F(CallbackTableTest, BreakAnswersAfterEveryNthRow) {
  recorder_.breakAfterRows = 2;
  auto brk = Slot<HostCbBreakFn>(kCbBreak);
  EXPECT_EQ(brk(kBreakRow, 0, inst_.user1, inst_.user2), 0);
  EXPECT_NE(brk(kBreakRow, 0, inst_.user1, inst_.user2), 0);
  EXPECT_EQ(brk(kBreakEndOfSection, 0, inst_.user1, inst_.user2), 0);  // not a row
  EXPECT_EQ(brk(kBreakRow, 0, inst_.user1, inst_.user2), 0);
  EXPECT_EQ(recorder_.rowsSeen, 3u);
}

TEST_F(CallbackTableTest, MisplacedUserValuesAreDropped) {
  const uint64_t before = refhost::MisdirectedCallbacks();
  Slot<HostCbPutCharFn>(kCbPutChar)('x', inst_.user2, inst_.user1);
  EXPECT_EQ(refhost::MisdirectedCallbacks(), before + 1);
  EXPECT_TRUE(recorder_.events.empty());
}

// The frame between the guard and the bail-out holds only plain data, as
// the filter's frames do.
__attribute__((noinline)) void FilterFrameThatBailsOut(FakeInstance* inst, uint32_t code) {
  reinterpret_cast<HostCbBailOutFn>(inst->slots[CallbackSlot(kCbBailOut)])(code, inst->user1, inst->user2);
  ADD_FAILURE() << "HostCbBailOut returned to the filter";
}

TEST_F(CallbackTableTest, BailOutJumpsToTheInnermostGuard) {
  refhost::BailOutGuard outer;
  refhost::PushBailOutGuard(&outer);
  volatile int landedOuter = 0;
  if (setjmp(outer.env) != 0) landedOuter = 1;
  if (landedOuter == 0) {
    refhost::BailOutGuard inner;
    refhost::PushBailOutGuard(&inner);
    if (setjmp(inner.env) == 0) FilterFrameThatBailsOut(&inst_, 14);
    refhost::PopBailOutGuard(&inner);
    EXPECT_EQ(inner.code, 14u);
  }
  refhost::PopBailOutGuard(&outer);
  EXPECT_EQ(landedOuter, 0);
  EXPECT_FALSE(refhost::BailOutGuardActive());
  EXPECT_EQ(Last().id, static_cast<uint32_t>(kCbBailOut));
  EXPECT_EQ(Last().args, std::vector<uint64_t>{14});

  // Without a guard the trampoline can only return; that is counted.
  const uint64_t before = refhost::UnguardedBailOuts();
  reinterpret_cast<HostCbBailOutFn>(inst_.slots[CallbackSlot(kCbBailOut)])(9, inst_.user1, inst_.user2);
  EXPECT_EQ(refhost::UnguardedBailOuts(), before + 1);
}

// Throws std::bad_alloc from every `every`-th event of the listed kinds
// (all kinds when the list is empty).
class ThrowingSink : public refhost::CallbackSink {
 public:
  ThrowingSink(uint32_t every, std::vector<uint32_t> ids) : every_(every), ids_(std::move(ids)) {}
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbBreak && !event.args.empty() && event.args[0] != kBreakRow) ended = true;
    const bool listed = ids_.empty() || std::find(ids_.begin(), ids_.end(), event.id) != ids_.end();
    if (listed && ++seen_ % every_ == 0) throw std::bad_alloc();
    return 0;
  }
  bool ended = false;

 private:
  uint32_t every_;
  std::vector<uint32_t> ids_;
  uint32_t seen_ = 0;
};

// A sink's exception is noted in the sink and answered as a stop request:
// 1 from HostCbBreak, 0 from the rest; nothing reaches the caller.
TEST(CallbackTableFailures, ExceptionsBecomeAStopAnswer) {
  FakeInstance inst;
  ThrowingSink sink(1, {});
  refhost::InstallCallbacks(&inst, &sink, &FakeSetSoRtn, &FakeSetUser);
  auto slot = [&](uint32_t id) { return inst.slots[CallbackSlot(id)]; };
  EXPECT_EQ(reinterpret_cast<HostCbPutCharFn>(slot(kCbPutChar))('a', inst.user1, inst.user2), 0);
  EXPECT_STREQ(sink.hostFailure, "out of memory");
  EXPECT_EQ(reinterpret_cast<HostCbBreakFn>(slot(kCbBreak))(kBreakRow, 0, inst.user1, inst.user2), 1);
  std::vector<uint8_t> row(4);
  EXPECT_EQ(reinterpret_cast<HostCbScanlineFn>(slot(kCbScanline))(row.data(), inst.user1, inst.user2), 0);
  uint32_t id = 0;
  EXPECT_EQ(reinterpret_cast<HostCbAllocDataRefFn>(slot(kCbAllocDataRef))(&id, inst.user1, inst.user2), 0);
  EXPECT_NE(id, 0u);  // the id is handed out before the sink sees the call
  BitmapHeader h{};
  h.width = 3;
  h.bitsPerPixel = 8;
  EXPECT_EQ(reinterpret_cast<HostCbBitmapHeaderFn>(slot(kCbBitmapHeader))(&h, inst.user1, inst.user2), 0);
  EXPECT_EQ(sink.rowBytes, 3u);
  EXPECT_EQ(sink.hostFailures, 5u);
}

// Through the filter: failures in property, row and break callbacks leave
// the filter running to a clean close, every block given back.
TEST(CallbackTableFailures, TheFilterRunsOnToACleanClose) {
  testsupport::TiffBuilder b;
  std::vector<uint8_t> pixels(6 * 4, 7);
  b.AddIfd()
      .BasicImage(6, 4, 8, 1, 1)
      .Long(testsupport::kTagRowsPerStrip, {4})
      .Ascii(testsupport::kTagSoftware, "a tag with some text")
      .Strips({pixels});
  const std::vector<uint8_t> file = b.Build();
  const std::vector<std::vector<uint32_t>> kinds = {
      {kCbPutChar}, {kCbScanline}, {kCbBreak}, {kCbTaggedBegin, kCbTaggedEnd}, {}};
  for (const auto& ids : kinds) {
    for (uint32_t every : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "kind " << (ids.empty() ? 0 : ids[0]) << " every " << every);
      refhost::MemoryReset();
      ThrowingSink sink(every, ids);
      HostFile* stream = refhost::OpenMemoryStream(file);
      {
        refhost::FilterSession session(refhost::LinkedFilterApi(), &sink);
        refhost::RunDocument(session, stream, refhost::OpenOptions{});
        session.Close();
      }
      refhost::CloseStream(stream);
      EXPECT_STREQ(sink.hostFailure, "out of memory");
      const refhost::MemoryReport memory = refhost::MemoryCheck();
      EXPECT_TRUE(memory.Clean()) << memory.Describe();
    }
  }
  refhost::MemoryReset();
}

}  // namespace
