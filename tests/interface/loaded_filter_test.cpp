// The filter as a host that loads it with dlopen sees it: the routine table
// against the exported names, VwLocalUp's option request, and a whole file
// read through the table with no callback installed (every slot SODummy).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "interface/interface_fixture.h"
#include "rasterin/options.h"

namespace ifacetest {
namespace {

// Every test makes its own dlopen call. The entries in loaded_ are addresses inside that library,
// so calls through the table must finish before TearDown reaches dlclose.
class LoadedFilterTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // RTLD_NOW resolves the library's undefined symbols at load time, so a missing one fails here
    // instead of at the first call that needs it.
    dl_ = dlopen(RASTERIN_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl_, nullptr) << dlerror();
    loaded_ = refhost::FilterApi::Loaded(dl_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle can still be
    // null here.
    if (dl_ != nullptr) dlclose(dl_);
    FilterTest::TearDown();
  }
  void* Sym(const char* name) { return dlsym(dl_, name); }
  void* dl_ = nullptr;
  refhost::FilterApi loaded_;
};

TEST_F(LoadedFilterTest, RoutineTableNamesTheExportedEntryPoints) {
  // The array index is the slot number: VwStreamRead sits in slot 2, and slots 15 and 16 are
  // expected to be empty. The other tests call through these same indexes, so a shifted entry
  // would make them cast a routine to the wrong signature.
  const char* names[18] = {"VwStreamOpen", "VwStreamSection", "VwStreamRead", "VwStreamTell",  "VwStreamSeek",
                           "VwGetInfo",    "VwGetData",       "VwSetData",    "VwLocalUp",     "VwLocalDown",
                           "VwAllocProc",  "VwFreeProc",      "VwSetUser",    "VwSetSoRtn",    "VwStreamClose",
                           nullptr,        nullptr,           "VwStreamReadRecord"};
  for (int slot = 0; slot < 18; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(loaded_.routines[slot], names[slot] != nullptr ? Sym(names[slot]) : nullptr);
  }
  EXPECT_EQ(loaded_.routines[18], Sym("VwDoSpecial"));
  for (int slot = 19; slot < 36; ++slot) EXPECT_EQ(loaded_.routines[slot], nullptr) << slot;
  uint16_t sizes[2] = {};
  auto getInfo = reinterpret_cast<int32_t (*)(void*, uint16_t)>(loaded_.routines[5]);
  EXPECT_EQ(getInfo(&sizes[0], 1), 1);
  EXPECT_EQ(getInfo(&sizes[1], 2), 1);
  // Request 1 yields 104, the size of the buffer that the whole-file test hands to slot 6.
  EXPECT_EQ(sizes[0], 104);
  EXPECT_EQ(sizes[1], 5960);
}

TEST_F(LoadedFilterTest, LocalUpAsksForOption112WithSixteenBytes) {
  using AllocFn = void* (*)();
  using FreeFn = void (*)(void*);
  using LocalUpFn = void (*)(uint64_t, void**, void*);
  using LocalDownFn = void (*)(void*, uint64_t*);
  auto alloc = reinterpret_cast<AllocFn>(loaded_.routines[10]);
  auto freeProc = reinterpret_cast<FreeFn>(loaded_.routines[11]);
  auto localUp = reinterpret_cast<LocalUpFn>(loaded_.routines[8]);
  auto localDown = reinterpret_cast<LocalDownFn>(loaded_.routines[9]);
  struct Case {
    bool set;
    uint32_t kib;
    uint32_t bytes;
  };
  // The option service writes all 16 announced bytes: the filter's buffer
  // must hold them (the sanitizer build catches a 4-byte one).
  for (const Case c : {Case{false, 0, 2048}, Case{true, 4, 4096}, Case{true, 3, 3072}}) {
    SCOPED_TRACE(c.kib);
    // Clears what the previous pass set, so that the unset case really measures the default of
    // 2048 bytes.
    refhost::OptionsReset();
    if (c.set) refhost::SetGlobalOption(kOptionWorkBlockKiB, c.kib);
    void* inst = alloc();
    ASSERT_NE(inst, nullptr);
    void* globals = nullptr;
    // 77 is only a marker: VwLocalUp has to keep it in the globals block, and VwLocalDown must
    // hand it back below.
    localUp(77, &globals, inst);
    EXPECT_EQ(refhost::LastGlobalOptionRequestSize(kOptionWorkBlockKiB), 16u);
    ASSERT_NE(globals, nullptr);
    uint32_t bytes = 0;
    // The block size is kept in bytes, 16 bytes into the globals block. An option value of 3 must
    // arrive as 3 * 1024 = 3072, so it is not rounded to a power of two.
    std::memcpy(&bytes, static_cast<uint8_t*>(globals) + 16, 4);
    EXPECT_EQ(bytes, c.bytes);
    uint64_t back = 0;
    localDown(globals, &back);
    EXPECT_EQ(back, 77u);
    freeProc(inst);
  }
  // Starts at a nonzero value so that the 0 expected below proves VwLocalDown wrote to it even
  // without a globals block.
  uint64_t back = 5;
  localDown(nullptr, &back);  // what a failed VwLocalUp leaves behind
  EXPECT_EQ(back, 0u);
}

TEST_F(LoadedFilterTest, FileReadsWithNoCallbackInstalled) {
  using AllocFn = void* (*)();
  using FreeFn = void (*)(void*);
  using LocalUpFn = void (*)(uint64_t, void**, void*);
  using LocalDownFn = void (*)(void*, uint64_t*);
  using OpenFn = int32_t (*)(HostFileHandle*, uint16_t, uint64_t, OpenInfo*, void*);
  using StreamFn = int32_t (*)(HostFileHandle*, void*);
  using CloseFn = void (*)(HostFileHandle*, void*);
  tt::TiffBuilder b;
  AddPage(b, 4, 3, 8, 1, 1);
  AddPage(b, 2, 2, 8, 3, 2);
  const std::vector<uint8_t> bytes = b.Build();
  HostFile* file = refhost::OpenMemoryStream(bytes);
  HostFileHandle* handle = refhost::CreateFileHandle(file);
  void* inst = reinterpret_cast<AllocFn>(loaded_.routines[10])();
  void* globals = nullptr;
  reinterpret_cast<LocalUpFn>(loaded_.routines[8])(0, &globals, inst);
  OpenInfo info{};
  EXPECT_EQ(reinterpret_cast<OpenFn>(loaded_.routines[0])(handle, 1501, 0, &info, inst), 0);
  // Without HostCbBreak answers every read runs to the end of its section;
  // each section is started and read once.
  for (int section = 0; section < 2; ++section) {
    EXPECT_EQ(reinterpret_cast<StreamFn>(loaded_.routines[1])(handle, inst), 0);
    EXPECT_EQ(reinterpret_cast<StreamFn>(loaded_.routines[2])(handle, inst), 0);
  }
  std::vector<uint8_t> area(104);
  reinterpret_cast<void (*)(void*, void*)>(loaded_.routines[6])(area.data(), inst);
  uint32_t row;
  // The row counter is at offset 12 of the saved area. The first page has 3 rows and the second
  // has 2, so a 2 here cannot be a leftover from the first section.
  std::memcpy(&row, area.data() + 12, 4);
  EXPECT_EQ(row, 2u) << "rows of the second section delivered";
  // Teardown mirrors setup in reverse: close the stream, give up the globals, free the instance,
  // then destroy the host's handle and file, which the filter may use until its close call
  // returns.
  reinterpret_cast<CloseFn>(loaded_.routines[14])(handle, inst);
  reinterpret_cast<LocalDownFn>(loaded_.routines[9])(globals, nullptr);
  reinterpret_cast<FreeFn>(loaded_.routines[11])(inst);
  refhost::DestroyFileHandle(handle);
  refhost::CloseStream(file);
}

}  // namespace
}  // namespace ifacetest
