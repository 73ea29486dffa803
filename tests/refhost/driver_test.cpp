// The driver's calling order, its bail-out guard and RunDocument, against a
// small filter defined here (it takes host memory at open and during reads,
// so the accounting shows whether close was reached).
#include "refhost/driver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rasterin/host_services.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"

namespace {

// Runs refhost's session code against a scripted filter and checks both sides of the exchange:
// g_count holds what the filter saw, recorder_ what the host received. FakeApi hands the Fake
// routines to a FilterSession, which goes through them from instance allocation to close. The
// filter's whole position is two numbers in the instance's save area, so a read can stop after a
// row and be taken up again by the next one. The routines are plain functions with no argument for
// test settings, so g_config and g_count are globals, and SetUp must reset them before each test.
struct FakeConfig {
  uint32_t sections = 2;
  uint32_t rowsPerSection = 3;
  // Signed and 64 bits wide so that -1 can mean no bail-out: FakeRead's uint32_t section is
  // widened for the comparison and cannot equal -1, even at 0xFFFFFFFF.
  int64_t bailSection = -1;  // section and row at which HostCbBailOut is called
  uint32_t bailRow = 0;
  uint32_t bailCode = 9;
};

struct FakeCounters {
  int opens = 0, closes = 0, reads = 0, seeks = 0, localUps = 0, localDowns = 0, frees = 0;
  uint32_t openFlags = 0;
  uint64_t perOpenSet = 0;
  bool sawHandleBlock = false;
  uint16_t formatId = 0;
};

FakeConfig g_config;
FakeCounters g_count;

// Must stay a plain struct, because FakeAllocProc clears it with memset. A zero block handle
// therefore means nothing is held. Only save is copied out and back, so restoring a position
// leaves the callbacks and owned blocks as they are.
struct FakeInstance {
  uint8_t save[104];  // [0,4) section, [4,8) row
  void* callbacks[kCallbackSlotCount];
  uint64_t user1, user2, self;
  uint64_t openBlock;  // taken at open, released at close
  uint64_t readBlock;  // taken just before a bail-out
};

uint32_t Get(const FakeInstance* f, int at) {
  uint32_t v;
  std::memcpy(&v, f->save + at, 4);
  return v;
}
void Put(FakeInstance* f, int at, uint32_t v) { std::memcpy(f->save + at, &v, 4); }

// The id must have a slot and a routine already stored by FakeSetSoRtn; neither a negative slot
// nor a null pointer is caught here.
template <typename Fn>
Fn Cb(FakeInstance* f, uint32_t id) {
  return reinterpret_cast<Fn>(f->callbacks[CallbackSlot(id)]);
}

// The instance stays locked from here until FakeFreeProc, which keeps the returned pointer valid
// for all the calls in between.
void* FakeAllocProc() {
  const uint64_t h = SYSNativeAlloc(sizeof(FakeInstance));
  auto* f = static_cast<FakeInstance*>(SYSNativeLock(h));
  std::memset(f, 0, sizeof *f);
  // Has to follow the memset, which would wipe it; FakeFreeProc has no other way to find the
  // handle.
  f->self = h;
  return f;
}
void FakeFreeProc(void* inst) {
  ++g_count.frees;
  // Copied out first, because the handle is stored inside the block that is about to be released.
  const uint64_t h = static_cast<FakeInstance*>(inst)->self;
  SYSNativeUnlock(h);
  SYSNativeFree(h);
}
// Keeps the host's value in a heap cell that FakeLocalDown reads back and deletes, so a session
// must pair the two calls; ExpectReleased compares their counts.
void FakeLocalUp(uint64_t hostValue, void** globalsOut, void* inst) {
  ++g_count.localUps;
  *globalsOut = new uint64_t(hostValue);
}
void FakeLocalDown(void* globals, uint64_t* hostValueOut) {
  ++g_count.localDowns;
  *hostValueOut = *static_cast<uint64_t*>(globals);
  delete static_cast<uint64_t*>(globals);
}
void FakeSetSoRtn(uint16_t id, void* routine, void* inst) {
  // An id without a slot gives a negative index and is ignored instead of being written outside
  // the array.
  const int slot = CallbackSlot(id);
  if (slot >= 0) static_cast<FakeInstance*>(inst)->callbacks[slot] = routine;
}
void FakeSetUser(uint64_t u1, uint64_t u2, void* inst) {
  static_cast<FakeInstance*>(inst)->user1 = u1;
  static_cast<FakeInstance*>(inst)->user2 = u2;
}
void FakeGetData(void* dst, void* inst) { std::memcpy(dst, static_cast<FakeInstance*>(inst)->save, 104); }
void FakeSetData(const void* src, void* inst) { std::memcpy(static_cast<FakeInstance*>(inst)->save, src, 104); }

// Opens files that start with "OK".
int32_t FakeOpen(HostFileHandle* handle, uint16_t formatId, uint64_t, OpenInfo* info, void* inst) {
  ++g_count.opens;
  auto* f = static_cast<FakeInstance*>(inst);
  g_count.formatId = formatId;
  // Recorded before the assignment below replaces the host's flags with the filter's answer in the
  // same field.
  g_count.openFlags = info->flags;
  g_count.sawHandleBlock = info->hostHandles != nullptr;
  g_count.perOpenSet = info->hostHandles != nullptr ? info->hostHandles[3] : 0;
  info->flags = 4;
  info->word1 = 0x00010100;
  char magic[2] = {};
  uint32_t count = 0;
  HostFile* file = handle->file;
  file->seek(file, kSeekFromStart, 0);
  // A failed read, a short file and wrong letters all give 9. The return comes before openBlock is
  // taken, so a failed open leaves nothing for FakeClose to release.
  if (file->read(file, magic, 2, &count) != 0 || count != 2 || std::memcmp(magic, "OK", 2) != 0) return 9;
  f->openBlock = SYSNativeAlloc(32);
  return 0;
}

int32_t FakeSection(HostFileHandle*, void* inst) {
  auto* f = static_cast<FakeInstance*>(inst);
  // Past the last section there is no header to send: the end is reported through the break
  // callback and the call still succeeds.
  if (Get(f, 0) >= g_config.sections) {
    Cb<HostCbBreakFn>(f, kCbBreak)(kBreakEndOfLastSection, 0, f->user1, f->user2);
    return 0;
  }
  Cb<HostCbSectionFlagsFn>(f, kCbSectionFlags)(0x8000, f->user1, f->user2);
  BitmapHeader h{};
  h.size = 72;
  // Four pixels of 8 bits make a 4-byte row, which must match the pixels array in FakeRead and the
  // rowBytes the first test expects.
  h.width = 4;
  h.height = g_config.rowsPerSection;
  h.bitsPerPixel = 8;
  Cb<HostCbBitmapHeaderFn>(f, kCbBitmapHeader)(&h, f->user1, f->user2);
  // FakeRead leaves the row at rowsPerSection when a section ends. Without this reset the next
  // read would skip its loop and count the section as done with no rows sent.
  Put(f, 4, 0);
  return 0;
}

int32_t FakeRead(HostFileHandle*, void* inst) {
  ++g_count.reads;
  auto* f = static_cast<FakeInstance*>(inst);
  const uint32_t section = Get(f, 0);
  while (Get(f, 4) < g_config.rowsPerSection) {
    const uint32_t row = Get(f, 4);
    // Tested before the row is sent, so the bail-out row itself never reaches the host.
    if (g_config.bailSection == section && g_config.bailRow == row) {
      f->readBlock = SYSNativeAlloc(16);
      // This callback jumps back into the driver instead of returning, so readBlock can only be
      // released by a later FakeClose.
      Cb<HostCbBailOutFn>(f, kCbBailOut)(g_config.bailCode, f->user1, f->user2);
      ADD_FAILURE() << "bail-out returned";
      return -1;
    }
    uint8_t pixels[4] = {static_cast<uint8_t>(section), static_cast<uint8_t>(row), 0, 0};
    Cb<HostCbScanlineFn>(f, kCbScanline)(pixels, f->user1, f->user2);
    // Stored before the host is asked whether to stop, so that a return below resumes at the next
    // row and does not send this one twice.
    Put(f, 4, row + 1);
    const int32_t stop = Cb<HostCbBreakFn>(f, kCbBreak)(kBreakRow, 0, f->user1, f->user2);
    // Checked ahead of stop, so a stop on the last row is ignored and the section ends in the same
    // call. With three rows and a stop after each, the reads send row 0, row 1, then row 2 plus
    // the section end: three calls, not four.
    if (row + 1 == g_config.rowsPerSection) break;
    if (stop != 0) return 0;
  }
  Put(f, 0, section + 1);
  // With two sections, finishing section 0 compares 1 < 2 and reports a section end; finishing
  // section 1 compares 2 < 2 and reports the last one.
  Cb<HostCbBreakFn>(f, kCbBreak)(section + 1 < g_config.sections ? kBreakEndOfSection : kBreakEndOfLastSection, 0,
                                 f->user1, f->user2);
  return 0;
}

// Nothing to move: rows are made from the counters in the save area, not read from the file, so
// FakeSetData has already changed the position.
int32_t FakeSeek(HostFileHandle*, void*) {
  ++g_count.seeks;
  return 0;
}

void FakeClose(HostFileHandle*, void* inst) {
  ++g_count.closes;
  auto* f = static_cast<FakeInstance*>(inst);
  if (f->openBlock != 0) SYSNativeFree(f->openBlock);
  if (f->readBlock != 0) SYSNativeFree(f->readBlock);
  // Zeroed so that another close on the same instance would not free the handles twice.
  f->openBlock = f->readBlock = 0;
}

// The casts to void* hide the signatures from the compiler, so a routine whose parameters change
// here must be matched by hand to the type the driver calls it through.
refhost::FilterApi FakeApi() {
  refhost::FilterApi api;
  api.routines[kRtStreamOpen] = reinterpret_cast<void*>(&FakeOpen);
  api.routines[kRtStreamSection] = reinterpret_cast<void*>(&FakeSection);
  api.routines[kRtStreamRead] = reinterpret_cast<void*>(&FakeRead);
  api.routines[kRtStreamSeek] = reinterpret_cast<void*>(&FakeSeek);
  api.routines[kRtGetData] = reinterpret_cast<void*>(&FakeGetData);
  api.routines[kRtSetData] = reinterpret_cast<void*>(&FakeSetData);
  api.routines[kRtLocalUp] = reinterpret_cast<void*>(&FakeLocalUp);
  api.routines[kRtLocalDown] = reinterpret_cast<void*>(&FakeLocalDown);
  api.routines[kRtAllocProc] = reinterpret_cast<void*>(&FakeAllocProc);
  api.routines[kRtFreeProc] = reinterpret_cast<void*>(&FakeFreeProc);
  api.routines[kRtSetUser] = reinterpret_cast<void*>(&FakeSetUser);
  api.routines[kRtSetSoRtn] = reinterpret_cast<void*>(&FakeSetSoRtn);
  api.routines[kRtStreamClose] = reinterpret_cast<void*>(&FakeClose);
  api.setSoRtn = &FakeSetSoRtn;
  api.setUser = &FakeSetUser;
  return api;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_config = FakeConfig();
    g_count = FakeCounters();
    refhost::MemoryReset();
    refhost::OptionsReset();
    // Counted before file_ is opened, so TearDown's comparison also catches a stream that a test
    // opened itself and left open.
    streamsBefore_ = refhost::OpenStreamCount();
    file_ = refhost::OpenMemoryStream(std::vector<uint8_t>{'O', 'K', 0, 0});
  }
  void TearDown() override {
    refhost::CloseStream(file_);
    EXPECT_EQ(refhost::OpenStreamCount(), streamsBefore_);
  }
  // Call it only after the session has closed, and with one session per test, since exactly one
  // freed instance is expected.
  void ExpectReleased() {
    const refhost::MemoryReport r = refhost::MemoryCheck();
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(g_count.localDowns, g_count.localUps);
    EXPECT_EQ(g_count.frees, 1);
  }
  HostFile* file_ = nullptr;
  int64_t streamsBefore_ = 0;
  refhost::CallbackRecorder recorder_;
};

TEST_F(DriverTest, RunsTheWholeDocumentInCallingOrder) {
  refhost::FilterSession session(FakeApi(), &recorder_);
  const refhost::DocumentResult doc = refhost::RunDocument(session, file_, refhost::OpenOptions());
  EXPECT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.sections, 2u);
  EXPECT_EQ(doc.rows, 6u);
  EXPECT_EQ(g_count.formatId, 1501);
  EXPECT_FALSE(g_count.sawHandleBlock) << "no per-open option set: no handle block";
  // One section gives nine callbacks: flags, header, three pairs of scanline and row break, then
  // the break that ends the section.
  const std::vector<uint32_t> section = {kCbSectionFlags, kCbBitmapHeader, kCbScanline, kCbBreak, kCbScanline,
                                         kCbBreak, kCbScanline, kCbBreak, kCbBreak};
  std::vector<uint32_t> expected = section;
  expected.insert(expected.end(), section.begin(), section.end());
  EXPECT_EQ(recorder_.Ids(), expected);
  // Both kinds of section end use the same callback id, so the list above cannot tell them apart;
  // only the first argument can.
  EXPECT_EQ(recorder_.events.back().args[0], static_cast<uint64_t>(kBreakEndOfLastSection));
  EXPECT_EQ(recorder_.rowBytes, 4u) << "row size reaches the caller's sink";
  EXPECT_EQ(recorder_.events[2].data, (std::vector<uint8_t>{0, 0, 0, 0}));
  // FakeOpen's answers, 4 and 0x00010100, as two little-endian 32-bit words.
  const uint8_t openWords[8] = {4, 0, 0, 0, 0, 1, 1, 0};
  EXPECT_EQ(std::memcmp(&session.openInfo(), openWords, 8), 0);
  session.Close();
  session.Close();  // idempotent
  EXPECT_EQ(g_count.closes, 1);
  EXPECT_EQ(session.hostValueReturned(), refhost::FilterSession::kSessionHostValue);
  ExpectReleased();
}

TEST_F(DriverTest, HostThatStopsAfterEveryRowStillReadsEverything) {
  recorder_.breakAfterRows = 1;
  refhost::FilterSession session(FakeApi(), &recorder_);
  const refhost::DocumentResult doc = refhost::RunDocument(session, file_, refhost::OpenOptions());
  EXPECT_TRUE(doc.ok) << doc.error;
  EXPECT_EQ(doc.rows, 6u);
  EXPECT_EQ(g_count.reads, 6);  // one row per read; the last row's answer is not a stop
  session.Close();
  ExpectReleased();
}

TEST_F(DriverTest, BailOutReturnsItsCodeAndCloseReleasesEverything) {
  g_config.bailSection = 1;
  g_config.bailRow = 1;
  g_config.bailCode = 14;
  {
    refhost::FilterSession session(FakeApi(), &recorder_);
    const refhost::DocumentResult doc = refhost::RunDocument(session, file_, refhost::OpenOptions());
    EXPECT_FALSE(doc.ok);
    EXPECT_TRUE(doc.last.bailedOut);
    EXPECT_EQ(doc.last.bailCode, 14u);
    EXPECT_NE(doc.error.find("bailed out with code 14"), std::string::npos) << doc.error;
    EXPECT_EQ(doc.sections, 2u);
    // Three rows from section 0 and row 0 of section 1. The second section still counts although
    // it was cut short.
    EXPECT_EQ(doc.rows, 4u);
    EXPECT_FALSE(refhost::BailOutGuardActive());
    EXPECT_FALSE(refhost::MemoryCheck().Clean()) << "the filter still holds its blocks before close";
    // The session keeps working after the jump: the position can be saved.
    EXPECT_EQ(session.Save().size(), refhost::kSaveAreaBytes);
  }  // the destructor closes
  EXPECT_EQ(g_count.closes, 1);
  ExpectReleased();
}

TEST_F(DriverTest, FailedOpenIsNotClosedButTheInstanceIsFreed) {
  HostFile* bad = refhost::OpenMemoryStream(std::vector<uint8_t>{'N', 'O'});
  refhost::FilterSession session(FakeApi(), &recorder_);
  const refhost::DocumentResult doc = refhost::RunDocument(session, bad, refhost::OpenOptions());
  EXPECT_FALSE(doc.ok);
  EXPECT_EQ(doc.open.status, 9);
  EXPECT_NE(doc.error.find("VwStreamOpen returned status 9"), std::string::npos) << doc.error;
  // FakeSection has no path that returns -1, so this status comes from the session itself.
  EXPECT_EQ(session.Section().status, -1) << "nothing to read after a failed open";
  session.Close();
  EXPECT_EQ(g_count.closes, 0);
  ExpectReleased();
  refhost::CloseStream(bad);
}

TEST_F(DriverTest, OpenPassesFlagsAndThePerOpenOptionSet) {
  refhost::OpenOptions options;
  // Differs from the 1501 the first test sees with default options, so a format id that was not
  // passed on would show.
  options.formatId = 1504;
  options.openFlags = kOpenFlagXmpToService;
  options.perOpenOptionSet = refhost::CreateOptionSet();
  refhost::FilterSession session(FakeApi(), &recorder_);
  EXPECT_EQ(session.Open(file_, options).status, 0);
  EXPECT_EQ(g_count.formatId, 1504);
  EXPECT_EQ(g_count.openFlags, static_cast<uint32_t>(kOpenFlagXmpToService));
  EXPECT_TRUE(g_count.sawHandleBlock);
  EXPECT_EQ(g_count.perOpenSet, options.perOpenOptionSet);
  ASSERT_NE(session.handle(), nullptr);
  EXPECT_EQ(session.handle()->file, file_);
  session.Close();
  ExpectReleased();
}

TEST_F(DriverTest, SaveAndRestoreGoBackToARow) {
  // Makes each Read return after one row, so the position between two calls is known exactly.
  recorder_.breakAfterRows = 1;
  refhost::FilterSession session(FakeApi(), &recorder_);
  ASSERT_EQ(session.Open(file_, refhost::OpenOptions()).status, 0);
  ASSERT_EQ(session.Section().status, 0);
  ASSERT_EQ(session.Read().status, 0);  // row 0
  // The saved row counter is 1 here. The next Read moves it to 2, and Restore puts it back to 1.
  const std::vector<uint8_t> area = session.Save();
  ASSERT_EQ(session.Read().status, 0);  // row 1
  session.Restore(area);
  EXPECT_EQ(session.Seek().status, 0);
  // Drops the earlier rows, so events[0] below is the first scanline after the restore; its second
  // byte is the row number.
  recorder_.Clear();
  ASSERT_EQ(session.Read().status, 0);
  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events[0].data[1], 1) << "reading resumes at the saved row";
  EXPECT_EQ(g_count.seeks, 1);
  session.Close();
  ExpectReleased();
}

}  // namespace
