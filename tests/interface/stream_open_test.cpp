// VwStreamOpen: format checks, the wrapper base, statuses, the OpenInfo
// bytes and the SaveArea it initialises; then whether the opened file
// really reads from where the open said the TIFF data begins.
#include <gtest/gtest.h>

#include "interface/interface_fixture.h"
#include "rasterin/options.h"
#include "support/jpeg_references.h"

namespace ifacetest {
namespace {

uint32_t U32At(const std::vector<uint8_t>& area, size_t at) {
  uint32_t v;
  std::memcpy(&v, area.data() + at, 4);
  return v;
}

struct OpenCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint16_t formatId;
  int16_t status;
  uint32_t firstIfd;  // expected sectionIfd when the open succeeds
};

std::vector<OpenCase> OpenCases() {
  std::vector<OpenCase> cases;
  {
    tt::TiffBuilder b(tt::kLittleEndian);
    AddPage(b, 2, 2, 8, 1, 1);
    auto bytes = b.Build();
    cases.push_back({"little-endian", bytes, 1501, 0, b.IfdOffset(0)});
    cases.push_back({"little-endian announced as wrapper", bytes, 1504, 0, b.IfdOffset(0)});
    cases.push_back({"unlisted format id reads as TIFF", bytes, 7, 0, b.IfdOffset(0)});
  }
  {
    tt::TiffBuilder b(tt::kBigEndian);
    b.SetVersion(43);  // the version number is not checked
    AddPage(b, 2, 2, 8, 1, 1);
    auto bytes = b.Build();
    cases.push_back({"big-endian, version 43", bytes, 1501, 0, b.IfdOffset(0)});
  }
  {
    tt::TiffBuilder b(tt::kBigEndian);
    b.SetWrapper(300, 0x11);
    AddPage(b, 2, 2, 8, 1, 1);
    auto bytes = b.Build();
    cases.push_back({"wrapper with big-endian TIFF at 300", bytes, 1504, 0, b.IfdOffset(0)});
    cases.push_back({"wrapper announced as plain TIFF", bytes, 1501, 9, 0});
    auto badBase = bytes;
    badBase[20] = 0x10;  // base 0x110: no header there
    cases.push_back({"wrapper base not at a header", badBase, 1504, 9, 0});
    auto pastEnd = bytes;
    pastEnd[23] = 0x7F;
    cases.push_back({"wrapper base past the end", pastEnd, 1504, 9, 0});
    cases.push_back({"wrapper cut at byte 22", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 22), 1504, 9, 0});
  }
  cases.push_back({"empty file", {}, 1501, 9, 0});
  cases.push_back({"header without its first-IFD offset", {'I', 'I', 42, 0}, 1501, 9, 0});
  cases.push_back({"mixed byte order mark", {'I', 'M', 42, 0, 8, 0, 0, 0}, 1501, 9, 0});
  cases.push_back({"JPEG start announced as TIFF", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'}, 1501, 9, 0});
  return cases;
}

class StreamOpenTest : public FilterTest {};

TEST_F(StreamOpenTest, StatusesOpenInfoAndInitialSaveArea) {
  for (const OpenCase& c : OpenCases()) {
    SCOPED_TRACE(c.name);
    OpenFile f(api_, c.bytes);
    const OpenInfo& info = f.session.openInfo();
    const refhost::CallResult r = f.Open(c.formatId);
    ASSERT_FALSE(r.bailedOut);
    EXPECT_EQ(static_cast<int16_t>(r.status), c.status);
    // Written on every open, whatever its outcome.
    uint8_t first8[8];
    std::memcpy(first8, &info, 8);
    EXPECT_EQ(std::vector<uint8_t>(first8, first8 + 8), (std::vector<uint8_t>{4, 0, 0, 0, 0, 1, 1, 0}));
    EXPECT_STREQ(info.formatName, "TIFF");
    if (c.status != 0) continue;
    const std::vector<uint8_t> area = f.session.Save();
    EXPECT_EQ(U32At(area, 4), c.firstIfd) << "sectionIfd";
    EXPECT_EQ(U32At(area, 8), 0u) << "nextIfd";
    EXPECT_EQ(U32At(area, 12), 0u) << "currentRow";
    EXPECT_EQ(static_cast<int32_t>(U32At(area, 28)), -1) << "savedDecoderIndex";
    EXPECT_EQ(U32At(area, 96), 500u) << "nextObjectId";
    EXPECT_EQ(area[100] | area[101] << 8, 0) << "optionsRead";
    // A TIFF open takes no memory: the instance is the only block.
    EXPECT_EQ(refhost::MemoryCheck().liveBlocks, 1u);
  }
}

TEST_F(StreamOpenTest, JfifRefusalOptionLeavesTiffAlone) {
  refhost::SetGlobalOption(kOptionRefuseJfif, 1);
  {
    OpenFile f(api_, {0xFF, 0xD8, 0xFF, 0xD9});
    const refhost::CallResult r = f.Open(1535);
    EXPECT_EQ(r.status, 270);
    EXPECT_EQ(refhost::MemoryCheck().liveBlocks, 1u) << "nothing but the instance";
  }
  OpenFile f(api_, GreyFile());
  EXPECT_EQ(f.Open(1501).status, 0);
}

TEST_F(StreamOpenTest, OpenedFileReadsFromTheTiffBase) {
  // Pixels of the wrapper file must be those of the TIFF data inside it.
  for (tt::TiffByteOrder order : {tt::kLittleEndian, tt::kBigEndian}) {
    SCOPED_TRACE(order);
    tt::TiffBuilder b(order);
    b.SetWrapper(517);
    AddPage(b, 5, 4, 8, 1, 1, 9);
    OpenFile f(api_, b.Build());
    const refhost::DocumentResult doc = f.RunAll(1504);
    ASSERT_TRUE(doc.ok) << doc.error;
    ASSERT_EQ(f.host.pages().size(), 1u);
    EXPECT_EQ(f.host.pages()[0].samples, Pixels(5, 4, 1, 9));
  }
}

TEST_F(StreamOpenTest, UnknownFileSizeStillReads) {
  // The seek to the end fails: the size is unknown (0), and strips cannot be
  // checked against it, but the file reads.
  OpenFile f(api_, GreyFile(3, 3));
  refhost::SetStreamFaults(f.file, true, false);
  const refhost::DocumentResult doc = f.RunAll();
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(f.host.pages().size(), 1u);
  EXPECT_EQ(f.host.pages()[0].samples, Pixels(3, 3, 1));
}

TEST_F(StreamOpenTest, ReopenWithoutCloseReleasesThePreviousFile) {
  // A host that opens again on the same instance must not leak the first
  // file's blocks.
  const std::vector<uint8_t> bytes = GreyFile(4, 4);
  RecordingHost host;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  {
    refhost::FilterSession session(api_, &host);
    refhost::OpenOptions o;
    ASSERT_EQ(session.Open(file, o).status, 0);
    ASSERT_EQ(session.Section().status, 0);
    using OpenFn = int32_t (*)(HostFileHandle*, uint16_t, uint64_t, OpenInfo*, void*);
    OpenInfo info{};
    EXPECT_EQ(reinterpret_cast<OpenFn>(api_.routines[0])(session.handle(), 1501, 0, &info, session.instance()), 0);
    EXPECT_EQ(refhost::MemoryCheck().liveBlocks, 1u);
  }
  refhost::CloseStream(file);
}

// Counts the host's bail-out routine; everything else as the renderer.
class BailOutCountingHost : public RecordingHost {
 public:
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbBailOut) ++bailOuts;
    return RecordingHost::OnEvent(event);
  }
  uint32_t bailOuts = 0;
};

TEST_F(StreamOpenTest, RefusedBlocksDuringAJpegOpenAreAStatusNotABailOut) {
  // The JPEG open reads the headers and sets decoding up (records, Huffman
  // tables, colour tables, sample and coefficient buffers); each block
  // refused in turn ends the open with 13, no bail-out and nothing kept.
  testsupport::EncodeOptions options;  // 4:2:0 YCbCr
  const std::vector<uint8_t> bytes = testsupport::LibjpegEncode(testsupport::SyntheticPicture(40, 24, 3), options);
  uint32_t refusals = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    refhost::MemoryReset();
    BailOutCountingHost host;
    HostFile* file = refhost::OpenMemoryStream(bytes);
    int32_t status = 0;
    {
      refhost::FilterSession session(api_, &host);
      refhost::OpenOptions o;
      o.formatId = 1535;
      refhost::MemoryFailAt(n);
      const refhost::CallResult r = session.Open(file, o);
      const bool failed = refhost::MemoryCheck().failedAllocations != 0;
      refhost::MemoryFailAt(0);
      EXPECT_FALSE(r.bailedOut);
      EXPECT_EQ(host.bailOuts, 0u);
      status = r.status;
      // The first block is the instance the host allocates before it opens.
      if (n == 1) {
        EXPECT_EQ(status, -1);
      } else {
        EXPECT_EQ(status, failed ? 13 : 0);
      }
      if (status == 13) ++refusals;
    }
    refhost::CloseStream(file);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    if (status == 0) break;
    ASSERT_LT(n, 200u);
  }
  EXPECT_GE(refusals, 5u);
}

}  // namespace
}  // namespace ifacetest
