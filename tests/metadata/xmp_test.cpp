// The XMP packet of IFD0 tag 700 reaching the host both ways: as a data
// reference (open flag 0x80) and through the reference host's XMP service
// (open flag 0x100), which must cope with any packet.
#include <gtest/gtest.h>

#include "metadata_fixture.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "support/tiff_builder.h"

namespace metadata_test {
namespace {

using testsupport::kBigEndian;
using testsupport::kLittleEndian;
using testsupport::TiffBuilder;
using testsupport::TiffByteOrder;
using testsupport::V;
namespace tt = testsupport;

constexpr uint16_t kTagXmp = 700;

// Opens the packet and leaves rdf:Description unclosed, so a test can append kBody, kRating and
// kTail or stop early to get a truncated packet. The tiff:Make attribute is complete as soon as
// this start tag ends, which is why it is still expected from packets that break later on.
const std::string kHead =
    "<x:xmpmeta xmlns:x=\"urn:test:meta\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"urn:test:xmp\" "
    "xmlns:tiff=\"urn:test:tiff\" tiff:Make=\"Acme\">";
// Mixes values the service reports with ones it passes over. dc:title lists "de" before
// "x-default", so taking the first alternative would give the wrong text. The structure, the empty
// dc:subject sequence and the sequence of structures in xmp:History must produce no property.
const std::string kBody =
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"de\">Titel</rdf:li><rdf:li xml:lang=\"x-default\">Title</rdf:li>"
    "</rdf:Alt></dc:title>"
    "<dc:creator><rdf:Seq><rdf:li>First</rdf:li><rdf:li>Second</rdf:li></rdf:Seq></dc:creator>"
    "<xmp:CreatorTool>Tool 1.0</xmp:CreatorTool>"
    "<dc:description>Caf\xC3\xA9</dc:description>"
    "<xmp:Struct rdf:parseType=\"Resource\"><xmp:a>1</xmp:a></xmp:Struct>"
    "<dc:subject><rdf:Seq/></dc:subject>"
    "<xmp:History><rdf:Seq><rdf:li rdf:parseType=\"Resource\"><xmp:a>1</xmp:a></rdf:li></rdf:Seq></xmp:History>";
const std::string kRating = "<xmp:Rating>5</xmp:Rating>";
const std::string kTail = "</rdf:Description></rdf:RDF></x:xmpmeta>";

// Copies byte for byte, so NUL bytes and invalid UTF-8 in a packet reach the file unchanged.
std::vector<uint8_t> Str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

enum class Way { DataRef, Service };

// IFD0: Make, the packet (tag 700, `count` bytes of `blob`), Copyright.
struct XmpFile {
  std::vector<uint8_t> bytes;
  uint32_t ifd = 0;
  uint32_t base = 0;
  uint32_t packetStart = 0;  // physical
};

// `count` is what the directory entry claims and is independent of the size of `blob`. Tests use
// the gap to declare a packet that stops before the stored bytes do, or one that runs past the end
// of the file.
XmpFile Build(TiffByteOrder order, const std::vector<uint8_t>& blob, uint32_t count, uint16_t type = tt::kTiffByte,
              uint32_t wrapper = 0) {
  TiffBuilder b(order);
  if (wrapper != 0) b.SetWrapper(wrapper);
  const auto id = b.AddBlob(blob);
  b.AddIfd().Ascii(tt::kTagMake, "m").RawEntry(kTagXmp, type, count, V::OffsetOf(id)).Ascii(tt::kTagCopyright, "c");
  XmpFile f;
  f.bytes = b.Build();
  f.ifd = b.IfdOffset(0);
  f.base = b.Base();
  // The blob offset counts from the TIFF header, so the base is added to get the position in the
  // whole file.
  f.packetStart = b.Base() + b.BlobOffset(id);
  return f;
}

struct WalkResult {
  refhost::PropertyList list;
  std::vector<uint32_t> ids;  // callback ids in order
  bool wellFormed = false;
  uint32_t nextId = 0;
};

// Runs one full directory walk with one of the two ways switched on and copies the results out
// before the host is destroyed. The default `fileSize` of 0xFFFFFFFF is a marker for the real
// number of bytes in the file.
WalkResult Walk(const XmpFile& f, Way way, bool big, uint32_t fileSize = 0xFFFFFFFFu) {
  // Taken before the host exists and compared after its scope has ended, so a stream opened by
  // either the walk or the host and left open changes the count.
  const int64_t streamsBefore = refhost::OpenStreamCount();
  WalkResult r;
  {
    MetadataHost host(f.bytes);
    host.inst()->state.xmpAsDataRef = way == Way::DataRef;
    host.inst()->state.xmpToProperties = way == Way::Service;
    r.nextId = host.Full(f.base, f.ifd, big, fileSize == 0xFFFFFFFFu ? static_cast<uint32_t>(f.bytes.size()) : fileSize);
    // Has to be checked while the host is alive, because the state belongs to its instance.
    EXPECT_EQ(host.inst()->state.xmpStream, nullptr);
    r.list = host.List();
    r.ids = host.recorder.Ids();
    r.wellFormed = BlocksWellFormed(host.recorder);
  }
  EXPECT_EQ(refhost::OpenStreamCount(), streamsBefore) << "the packet's stream is closed";
  return r;
}

// Keeps the order of the list and does not drop repeats, so comparing the result with an expected
// vector also catches duplicates and wrong order. OwnNames gives the complementary half.
std::vector<std::string> XmpNames(const refhost::PropertyList& list) {
  std::vector<std::string> out;
  for (const refhost::Property& p : list.properties) {
    if (p.fromXmp) out.push_back(p.name);
  }
  return out;
}

std::vector<std::string> OwnNames(const refhost::PropertyList& list) {
  std::vector<std::string> out;
  for (const refhost::Property& p : list.properties) {
    if (!p.fromXmp) out.push_back(p.name);
  }
  return out;
}

class XmpBothOrders : public ::testing::TestWithParam<TiffByteOrder> {};

TEST_P(XmpBothOrders, DataReferenceCoversExactlyThePacket) {
  const std::string packet = kHead + kBody + kRating + kTail;
  // The wrapper of 64 puts data ahead of the TIFF header, so an offset reported relative to that
  // header would not equal packetStart.
  const XmpFile f = Build(GetParam(), Str(packet), static_cast<uint32_t>(packet.size()), tt::kTiffByte, 64);
  const WalkResult r = Walk(f, Way::DataRef, GetParam() == kBigEndian);
  EXPECT_TRUE(r.wellFormed);
  ASSERT_EQ(r.list.embedded.size(), 1u);
  EXPECT_EQ(r.list.embedded[0].type, 8u);
  EXPECT_EQ(r.list.embedded[0].offset, f.packetStart);
  EXPECT_EQ(r.list.embedded[0].length, packet.size());
  // Other callbacks may come in between, so the ids are reduced to the four data reference calls.
  // The comparison then demands one of each, in the order allocate, begin, end, embed.
  std::vector<uint32_t> refCalls;
  for (uint32_t id : r.ids) {
    if (id == kCbAllocDataRef || id == kCbDataRefBegin || id == kCbDataRefEnd || id == kCbEmbedDataRef) {
      refCalls.push_back(id);
    }
  }
  EXPECT_EQ(refCalls, (std::vector<uint32_t>{kCbAllocDataRef, kCbDataRefBegin, kCbDataRefEnd, kCbEmbedDataRef}));
  EXPECT_EQ(r.list.xmpBlocks, 0u);
  // The BYTE packet itself (count above 1) is not a property.
  EXPECT_EQ(OwnNames(r.list), (std::vector<std::string>{"Make", "Copyright"}));
}

TEST_P(XmpBothOrders, ServiceEmitsTheSimplePropertiesInsideAnXmpBlock) {
  const std::string packet = kHead + kBody + kRating + kTail;
  // Both field types must be accepted as a packet and give identical results.
  for (uint16_t type : {uint16_t{tt::kTiffByte}, uint16_t{tt::kTiffUndefined}}) {
    const XmpFile f = Build(GetParam(), Str(packet), static_cast<uint32_t>(packet.size()), type);
    const WalkResult r = Walk(f, Way::Service, GetParam() == kBigEndian);
    EXPECT_TRUE(r.wellFormed);
    EXPECT_EQ(r.list.xmpBlocks, 1u);
    EXPECT_TRUE(r.list.embedded.empty());
    // Names are expected in packet order, with the attribute on rdf:Description ahead of the child
    // elements.
    EXPECT_EQ(XmpNames(r.list), (std::vector<std::string>{"tiff:Make", "dc:title", "dc:creator", "xmp:CreatorTool",
                                                          "dc:description", "xmp:Rating"}));
    // Returns a marker text for an absent property, so the comparison fails with a readable
    // message and no null pointer is followed.
    const auto value = [&](const char* name) {
      const refhost::Property* p = r.list.Find(name);
      return p == nullptr ? std::string("(missing)") : p->ValueText();
    };
    EXPECT_EQ(value("tiff:Make"), "Acme");
    EXPECT_EQ(value("dc:title"), "Title");
    EXPECT_EQ(value("dc:creator"), "First");
    EXPECT_EQ(value("xmp:CreatorTool"), "Tool 1.0");
    EXPECT_EQ(value("dc:description"), "Caf\xC3\xA9");
    // The value holds a two-byte UTF-8 character and is reported as UCS-2, while the plain ASCII
    // value of tiff:Make keeps the default character set.
    EXPECT_EQ(r.list.Find("dc:description")->charset, kCharSetUcs2);
    EXPECT_EQ(r.list.Find("tiff:Make")->charset, kCharSetDefault);
    // The service's ids are its own; the walker's continue after the packet.
    EXPECT_EQ(OwnNames(r.list), (std::vector<std::string>{"Make", "Copyright"}));
    EXPECT_EQ(r.list.Find("Copyright")->id, kFirstId + 1);
    EXPECT_EQ(r.nextId, kFirstId + 2);
  }
}

// The stream the service reads ends at the packet's last byte: a packet that
// ends with '>' keeps its last property, and a '>' just after a packet that
// lacks it is not read.
TEST_P(XmpBothOrders, ServiceStreamEndsAtTheLastPacketByte) {
  const std::string complete = kHead + kRating;
  std::string cut = complete;
  cut.pop_back();
  // The bytes after the counted length start a new tag, which would disturb the parse if they were
  // read.
  const XmpFile whole = Build(GetParam(), Str(complete + "\n<junk"), static_cast<uint32_t>(complete.size()));
  // The final '>' is in the file directly behind the counted bytes. With the count one short, the
  // end tag of xmp:Rating stays incomplete, so that property must not appear.
  const XmpFile shortened = Build(GetParam(), Str(complete), static_cast<uint32_t>(cut.size()));
  const bool big = GetParam() == kBigEndian;
  EXPECT_EQ(XmpNames(Walk(whole, Way::Service, big).list), (std::vector<std::string>{"tiff:Make", "xmp:Rating"}));
  EXPECT_EQ(XmpNames(Walk(shortened, Way::Service, big).list), (std::vector<std::string>{"tiff:Make"}));
}

TEST_P(XmpBothOrders, PacketPastEndOfFileOrWithoutFlagIsNotHandedOver) {
  const std::string packet = kHead + kRating + kTail;
  const bool big = GetParam() == kBigEndian;
  // The 4096 extra bytes exceed everything stored after the packet, so its declared end lies
  // beyond the file. The packet must be refused whole, not shortened to fit.
  const XmpFile beyond = Build(GetParam(), Str(packet), static_cast<uint32_t>(packet.size()) + 4096);
  for (Way way : {Way::DataRef, Way::Service}) {
    const WalkResult r = Walk(beyond, way, big);
    EXPECT_TRUE(r.list.embedded.empty());
    EXPECT_EQ(r.list.xmpBlocks, 0u);
    EXPECT_EQ(OwnNames(r.list), (std::vector<std::string>{"Make", "Copyright"}));
  }
  const XmpFile fine = Build(GetParam(), Str(packet), static_cast<uint32_t>(packet.size()));
  // Neither state flag is set on this host, so a valid packet must cause no data reference and no
  // XMP block.
  MetadataHost host(fine.bytes);
  host.Full(0, fine.ifd, big, static_cast<uint32_t>(fine.bytes.size()));
  EXPECT_EQ(CountEvents(host.recorder, kCbAllocDataRef), 0u);
  EXPECT_EQ(host.List().xmpBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, XmpBothOrders, ::testing::Values(kLittleEndian, kBigEndian),
                         [](const auto& info) { return std::string(info.param == kBigEndian ? "MM" : "II"); });

TEST(Xmp, StreamThatCannotBeOpenedEmitsNothing) {
  const std::string packet = kHead + kRating + kTail;
  const XmpFile f = Build(kLittleEndian, Str(packet), static_cast<uint32_t>(packet.size()));
  // The injected failure lasts beyond this call, so it is reset right after the walk to keep it
  // from reaching later tests.
  refhost::FailStreamCreation(8, 1);
  const WalkResult r = Walk(f, Way::Service, false);
  refhost::ResetStreamProblems();
  // No block may be begun when the stream is missing. This differs from a packet that opens but
  // cannot be parsed, which still yields one empty block.
  EXPECT_EQ(r.list.xmpBlocks, 0u);
  EXPECT_TRUE(XmpNames(r.list).empty());
  EXPECT_EQ(OwnNames(r.list), (std::vector<std::string>{"Make", "Copyright"}));
}

// Whatever the packet holds, the service returns, leaves no block open, and
// the walker carries on with the directory.
TEST(Xmp, MalformedPacketsSurvive) {
  std::string deep = kHead;
  // The elements are never closed, so the parser has to hold 5000 open levels when the data ends.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // Each level repeats the one below eight times: a is 10 characters, b 80, c 640 and d 5120, so
  // the three references in the root would expand to 15360.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]><r>&d;&d;&d;</r>";
  // Properties finished before a fault stay reported, and nothing after it is picked up: BadUtf8
  // loses the valid xmp:Rating that follows the bad label. BinaryJunk passes its length of 16
  // because the literal contains NUL bytes that would otherwise end the string early.
  const struct {
    const char* label;
    std::string packet;
    std::vector<std::string> emitted;  // what is complete before the fault
  } cases[] = {
      {"AllNul", std::string(64, '\0'), {}},
      {"NotXml", "this is not a packet at all", {}},
      {"CutInsideATag", kHead + "<xmp:Rating>5</xmp:Ra", {"tiff:Make"}},
      {"UnclosedElements", kHead + kRating, {"tiff:Make", "xmp:Rating"}},
      {"EntityExpansion", laughs, {}},
      {"DeepNesting", deep, {"tiff:Make"}},
      {"BadUtf8", kHead + "<xmp:Label>\xFF\xFE\xC3</xmp:Label>" + kRating + kTail, {"tiff:Make"}},
      {"UnquotedAttribute", "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description a=b>",
       {}},
      {"UndeclaredPrefix", "<rdf:RDF><rdf:Description><q:x>1</q:x></rdf:Description></rdf:RDF>", {}},
      {"HugeValue", kHead + "<xmp:Big>" + std::string(200000, 'v') + "</xmp:Big>" + kTail, {"tiff:Make", "xmp:Big"}},
      {"BinaryJunk", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (TiffByteOrder order : {kLittleEndian, kBigEndian}) {
      const XmpFile f = Build(order, Str(c.packet), static_cast<uint32_t>(c.packet.size()));
      const WalkResult r = Walk(f, Way::Service, order == kBigEndian);
      EXPECT_TRUE(r.wellFormed);
      EXPECT_EQ(r.list.xmpBlocks, 1u);
      EXPECT_EQ(XmpNames(r.list), c.emitted);
      EXPECT_EQ(OwnNames(r.list), (std::vector<std::string>{"Make", "Copyright"}));
      // Present just for HugeValue, whose 200000 characters must come back cut to 65536 bytes at
      // most.
      if (const refhost::Property* big = r.list.Find("xmp:Big")) {
        EXPECT_LE(big->ValueText().size(), 65536u);
      }
    }
  }
}

// The JPEG section start hands over its APP1 packet with the same routine;
// positions there are physical.
TEST(Xmp, PacketAtAPhysicalPositionBothWays) {
  const std::string packet = "PREFIX" + kHead + kRating + kTail + "SUFFIX";
  const std::vector<uint8_t> file = Str(packet);
  const uint32_t start = 6;
  // Leaves out the six bytes of PREFIX and the six of SUFFIX.
  const uint32_t length = static_cast<uint32_t>(packet.size()) - 12;
  for (Way way : {Way::DataRef, Way::Service}) {
    MetadataHost host(file);
    host.inst()->state.xmpAsDataRef = way == Way::DataRef;
    host.inst()->state.xmpToProperties = way == Way::Service;
    rasterin::PutXmpPacket(host.inst(), host.file(), start, length, static_cast<uint32_t>(file.size()));
    // An empty packet must add nothing, which the counts of one below confirm.
    rasterin::PutXmpPacket(host.inst(), host.file(), start, 0, static_cast<uint32_t>(file.size()));
    // The range ends at 6 + length + 7, one byte more than the file size of length + 12, so this
    // call must be ignored as well.
    rasterin::PutXmpPacket(host.inst(), host.file(), start, length + 7, static_cast<uint32_t>(file.size()));
    const refhost::PropertyList list = host.List();
    if (way == Way::DataRef) {
      ASSERT_EQ(list.embedded.size(), 1u);
      EXPECT_EQ(list.embedded[0].offset, start);
      EXPECT_EQ(list.embedded[0].length, length);
    } else {
      EXPECT_EQ(list.xmpBlocks, 1u);
      EXPECT_EQ(XmpNames(list), (std::vector<std::string>{"tiff:Make", "xmp:Rating"}));
    }
  }
}

}  // namespace
}  // namespace metadata_test

namespace metadata_test {
namespace {

// Through the whole filter: the open flags choose the way (0x100 wins over
// 0x80), and the full walk of the section start hands the packet over.
TEST(Xmp, OpenFlagsChooseTheWay) {
  const std::string packet = kHead + kRating + kTail;
  TiffBuilder b(kBigEndian);
  const auto blob = b.AddBlob(Str(packet));
  b.AddIfd().BasicImage(2, 1, 8, 1, 1).Strips({{1, 2}}).RawEntry(kTagXmp, tt::kTiffUndefined,
                                                                    static_cast<uint32_t>(packet.size()),
                                                                    V::OffsetOf(blob));
  const std::vector<uint8_t> bytes = b.Build();
  // The full walk depends on this global option, which stays set for all four rounds and is
  // cleared at the end so that other tests do not inherit it.
  refhost::SetGlobalOption(kOptionFullMetadata, 1);
  // Expected results: 0 gives neither form, 0x80 one data reference, 0x100 one XMP block, and
  // 0x180 the same as 0x100 with no data reference.
  for (uint32_t flags : {0u, 0x80u, 0x100u, 0x180u}) {
    SCOPED_TRACE(flags);
    // Starts the accounting afresh, so the blocks counted further down belong to this round alone.
    refhost::MemoryReset();
    refhost::CallbackRecorder recorder;
    // Opened outside the session's scope because the session reads from it; it is closed once the
    // session is gone.
    HostFile* file = refhost::OpenMemoryStream(bytes);
    {
      refhost::FilterSession session(refhost::LinkedFilterApi(), &recorder);
      refhost::OpenOptions options;
      options.openFlags = flags;
      ASSERT_EQ(session.Open(file, options).status, 0);
      ASSERT_FALSE(session.Section().bailedOut);
      session.Close();
    }
    refhost::CloseStream(file);
    // Checked after both the session and the stream are finished, so a block still alive here has
    // been leaked.
    const refhost::MemoryReport memory = refhost::MemoryCheck();
    EXPECT_EQ(memory.liveBlocks, 0u);
    EXPECT_TRUE(memory.problems.empty());
    const refhost::PropertyList list = refhost::DecodeProperties(recorder.events);
    EXPECT_EQ(list.embedded.size(), flags == 0x80u ? 1u : 0u);
    if (flags == 0x80u) {
      // This file has no wrapper, so the blob offset is already the physical position.
      EXPECT_EQ(list.embedded[0].offset, b.BlobOffset(blob));
      EXPECT_EQ(list.embedded[0].length, packet.size());
    }
    EXPECT_EQ(list.xmpBlocks, flags & 0x100u ? 1u : 0u);
    // The two names are tiff:Make and xmp:Rating.
    EXPECT_EQ(XmpNames(list).size(), flags & 0x100u ? 2u : 0u);
  }
  refhost::ClearGlobalOption(kOptionFullMetadata);
  refhost::MemoryReset();
}

}  // namespace
}  // namespace metadata_test
