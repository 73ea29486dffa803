// Byte source and marker reader on byte-level streams: push-back across a
// refill, the synthesised end marker, every marker handler's results, the
// side information (densities, colour transform, comments, EXIF and XMP
// locations), JPEGTables and the MacBinary wrapper.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpeg/frame_setup.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/marker_reader.h"
#include "jpeg_stage.h"
#include "support/jpeg_builder.h"
#include "support/tiff_builder.h"

namespace jpeg_test {
namespace {

using rasterin::JpegDecoder;
using testsupport::JpegBuilder;

// Takes the first vector by value, so the caller's copy stays unchanged while the second is
// appended.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stage whose record exists and whose source sits at the first byte.
void Begin(JpegStage& s) {
  // The stage starts from a zeroed instance, so s.d() has no decoder to return until this call has
  // added one. The tests here run it before they read a byte or look at decoder fields.
  ASSERT_EQ(rasterin::AddJpegDecoder(s.inst()), rasterin::JpegStatus::Ok);
}

TEST(MarkerReader, PushBackAcrossRefillAndEndMarkers) {
  // Four bytes more than the 4096 of the first fill, so the reads cross a refill and then soon
  // reach the end of the data.
  std::vector<uint8_t> bytes(4100);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a read that is off by a few positions
  // shows up as a wrong value.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  JpegStage s(bytes);
  Begin(s);
  rasterin::FilterInstance* inst = s.inst();
  for (size_t i = 0; i < 4097; ++i) ASSERT_EQ(rasterin::ReadJpegByte(inst), bytes[i]) << i;
  // Byte 4096 came from the second fill; 4095 from the first one.
  rasterin::UnreadJpegByte(inst, bytes[4096]);
  // Bytes go back in reverse order of reading, and the last one returned is the first one read
  // again. This second step takes the source back over the refill boundary.
  rasterin::UnreadJpegByte(inst, bytes[4095]);
  // 4097 bytes read less two returned: the position follows push-back and counts from the start of
  // the file, not of the current buffer.
  EXPECT_EQ(rasterin::JpegSourcePosition(s.d()), 4095u);
  for (size_t i = 4095; i < 4100; ++i) EXPECT_EQ(rasterin::ReadJpegByte(inst), bytes[i]) << i;
  // Past the end: EOI markers for ever.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rasterin::ReadJpegByte(inst), 0xFF);
    EXPECT_EQ(rasterin::ReadJpegByte(inst), 0xD9);
  }
  // Three whole pairs were read, so the source stands at the start of another one. A marker loop
  // on a truncated file therefore meets an EOI instead of running on.
  EXPECT_EQ(rasterin::NextMarker(inst), 0xD9);
  EXPECT_TRUE(s.Release());
}

// Takes ints so that hex bytes and character literals mix in one list; each is reduced to its low
// 8 bits.
std::vector<uint8_t> Body(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}


// ReadMarkers' outcome as one number for the table: the marker it stopped
// at, or a negative value naming the refusal.
constexpr int32_t kSegmentError = -1;
constexpr int32_t kHuffmanError = -2;
// Markers are single bytes, so the negative codes cannot collide with one. -100 stands for any
// other status and is expected by no case, so it always shows as a mismatch.
int32_t Outcome(rasterin::MarkerRead r) {
  switch (r.status) {
    case rasterin::MarkerStatus::Ok: return r.marker;
    case rasterin::MarkerStatus::SegmentError: return kSegmentError;
    case rasterin::MarkerStatus::HuffmanError: return kHuffmanError;
    default: return -100;
  }
}

// One stream and what reading it must give. build appends to a stream that already holds SOI, and
// check sees the stage after ReadMarkers, before its resources are released.
struct MarkerCase {
  const char* name;
  std::function<void(JpegBuilder&)> build;  // after SOI
  int32_t result;                            // Outcome of ReadMarkers
  std::function<void(JpegStage&)> check;     // optional
};

void RunMarkerCase(const MarkerCase& c) {
  SCOPED_TRACE(c.name);
  JpegBuilder b;
  b.Soi();
  c.build(b);
  JpegStage s(b.Bytes());
  Begin(s);
  // SOI is consumed here, so ReadMarkers starts at the first segment the case wrote.
  ASSERT_EQ(rasterin::NextMarker(s.inst()), rasterin::kMarkerSoi);
  // APP0 is recorded as 0, so the field gets a separate none-seen value before any marker is read.
  s.d()->lastAppMarker = rasterin::kNoAppMarker;
  int32_t result = 0;
  // Malformed segments have to come back as a status. A bail-out would leave through the guard,
  // skip the assignment to result and fail this assertion.
  ASSERT_EQ(s.Guarded([&result](rasterin::FilterInstance* inst) { result = Outcome(rasterin::ReadMarkers(inst)); }), kNoBail);
  EXPECT_EQ(result, c.result);
  if (c.check) c.check(s);
  EXPECT_TRUE(s.Release());
}

TEST(MarkerReader, MarkerLoopResults) {
  const testsupport::QuantTable flat = testsupport::FlatQuant(3);
  // In the first case APP0 claims 256 bytes but the file stops after two of its data bytes, so the
  // marker reported is the synthesised EOI. In the second, FF 00 is not a marker and the run of FF
  // bytes is fill, which leaves C1. In the third, taking a length after RST3 or TEM would swallow
  // the DA that must be found.
  const MarkerCase cases[] = {
      {"file ends inside a segment", [](JpegBuilder& b) { b.Raw(Body({0xFF, 0xE0, 0x01, 0x00, 'J', 'F'})); }, 0xD9,
       nullptr},
      {"garbage and fill bytes before a marker",
       [](JpegBuilder& b) { b.Raw(Body({0x00, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF, 0xFF, 0xC1})); }, 0xC1, nullptr},
      {"RST and TEM carry no length", [](JpegBuilder& b) { b.Rst(3).Marker(0x01).Marker(0xDA); }, 0xDA, nullptr},
      {"16-bit DQT (131) and two 8-bit tables (132) end at their lengths",
       [flat](JpegBuilder& b) {
         // The 16-bit table takes 2 + 1 + 64 x 2 = 131 bytes, the pair of 8-bit tables 2 + 2 x 65
         // = 132. The DRI follows directly, so a wrong end would lose the restart interval as
         // well.
         b.Dqt(1, flat, 1).DqtMulti({{2, flat}, {3, testsupport::FlatQuant(9)}}).Dri(7).Marker(0xDA);
       },
       0xDA,
       [](JpegStage& s) {
         EXPECT_EQ(s.d()->quantTables[1][63], 3);
         // Table 3 is the second one in its segment, so the 9 shows that reading went on after the
         // first 65 bytes.
         EXPECT_EQ(s.d()->quantTables[3][0], 9);
         EXPECT_EQ(s.d()->restartInterval, 7);
       }},
      {"DQT table index 4", [flat](JpegBuilder& b) { b.Dqt(4, flat); }, kSegmentError, nullptr},
      {"DRI length 5", [](JpegBuilder& b) { b.SegmentWithLength(0xDD, 5, Body({0, 4, 0})); }, kSegmentError, nullptr},
      {"DAC class above 31", [](JpegBuilder& b) { b.Segment(0xCC, Body({0x01, 0x10, 0x20, 0x05})); }, kSegmentError, nullptr},
      {"DAC within limits", [](JpegBuilder& b) { b.Segment(0xCC, Body({0x01, 0x10})).Marker(0xC0); }, 0xC0,
       nullptr},
      {"DHT with 257 symbols",
       [](JpegBuilder& b) {
         std::vector<uint8_t> body = {0x00};
         // Fifteen lengths with 16 codes and one with 17 make 257, one more than the 256 values a
         // symbol byte can take.
         for (int l = 1; l <= 16; ++l) body.push_back(l == 16 ? 17 : 16);
         // All 257 symbols are really present, so the refusal does not come from the segment
         // running out of data.
         body.resize(body.size() + 257, 0);
         b.Segment(0xC4, body);
       },
       kHuffmanError, nullptr},
      {"DHT with more symbols than the segment holds",
       [](JpegBuilder& b) {
         std::vector<uint8_t> body(17, 0);  // class 0, index 0; three codes of length 2
         // body[0] is the class and index byte, so body[l] counts the codes of length l.
         body[2] = 3;
         // One symbol where the counts announce three.
         body.push_back(1);
         b.Segment(0xC4, body);
       },
       kHuffmanError, nullptr},
      {"DHT class/index byte 0x20",
       [](JpegBuilder& b) {
         // The table itself is valid, so only its class and index byte can be at fault: the high
         // half is 2, where 0 is DC and 1 is AC.
         testsupport::HuffmanCodeTable def = testsupport::StandardDc(0);
         b.DhtMulti({{0x20, def}});
       },
       kHuffmanError, nullptr},
      // Signed remaining counts: a segment shorter than its fixed part
      // skips nothing, so the marker after it is found.
      {"APP0 with length 0 skips nothing",
       [](JpegBuilder& b) { b.Raw(Body({0xFF, 0xE0, 0x00, 0x00, 'x', 'x', 'x', 'x', 'x', 0xFF, 0xC0})); }, 0xC0,
       nullptr},
      {"APP14 with length 2 skips nothing",
       [](JpegBuilder& b) { b.Raw(Body({0xFF, 0xEE, 0x00, 0x02, 'x', 'x', 'x', 'x', 'x', 0xFF, 0xC9})); }, 0xC9,
       [](JpegStage& s) { EXPECT_EQ(s.d()->lastAppMarker, 14); }},
      {"DQT and DHT with length 1",
       [](JpegBuilder& b) { b.Raw(Body({0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xC4, 0x00, 0x00, 0xFF, 0xC0})); }, 0xC0,
       nullptr},
  };
  // Each case gets its own stream and stage, so tables left by one cannot influence the next.
  for (const MarkerCase& c : cases) RunMarkerCase(c);
}

TEST(MarkerReader, HuffmanSlotsKeepTheFirstDefinition) {
  // The two standard DC tables differ in their code counts, so comparing 16 bytes is enough to
  // tell which definition a slot holds.
  testsupport::HuffmanCodeTable a = testsupport::StandardDc(0);
  testsupport::HuffmanCodeTable b = testsupport::StandardDc(1);
  RunMarkerCase({"a later segment does not replace a slot; a second definition in one segment does",
                 [&](JpegBuilder& j) {
                   // DC 0 is defined in two segments and must keep a. AC 1 (0x11) is defined twice
                   // within one segment and must end up as b.
                   j.Dht(0, 0, a).Dht(0, 0, b).DhtMulti({{0x11, a}, {0x11, b}}).Marker(0xC0);
                 },
                 0xC0, [&](JpegStage& s) {
                   ASSERT_NE(s.d()->dcTables[0], nullptr);
                   ASSERT_NE(s.d()->acTables[1], nullptr);
                   // The decoder's bits is indexed by code length from 1, the builder's from 0,
                   // hence the + 1.
                   EXPECT_EQ(0, std::memcmp(s.d()->dcTables[0]->bits + 1, a.bits.data(), 16));
                   EXPECT_EQ(0, std::memcmp(s.d()->acTables[1]->bits + 1, b.bits.data(), 16));
                 }});
}

TEST(MarkerReader, SideInformation) {
  const MarkerCase cases[] = {
      {"JFIF dots per centimetre", [](JpegBuilder& b) { b.Jfif(2, 118, 118).Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         // 118 dots per centimetre x 2.54 is 299.72 per inch, and the fraction is dropped rather
         // than rounded to 300.
         EXPECT_EQ(s.d()->densityX, 299);
         EXPECT_EQ(s.d()->densityY, 299);
         EXPECT_EQ(s.d()->colourTransform, rasterin::kColourYcc);
         EXPECT_EQ(s.d()->lastAppMarker, 0);
       }},
      {"JFIF density 1 is no resolution", [](JpegBuilder& b) { b.Jfif(1, 1, 96).Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         // Each axis is judged alone: the 1 is discarded while the 96 beside it is kept.
         EXPECT_EQ(s.d()->densityX, 0);
         EXPECT_EQ(s.d()->densityY, 96);
       }},
      {"Photoshop resolution only without JFIF density",
       [](JpegBuilder& b) { b.Jfif(1, 72, 72).PhotoshopResolution(300, 300).Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         // The JFIF density stays although APP13 comes later and is recorded as the last
         // application marker.
         EXPECT_EQ(s.d()->densityX, 72);
         EXPECT_EQ(s.d()->lastAppMarker, 13);
       }},
      {"Photoshop resolution", [](JpegBuilder& b) { b.PhotoshopResolution(300, 150).Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         EXPECT_EQ(s.d()->densityX, 300);
         EXPECT_EQ(s.d()->densityY, 150);
       }},
      // A resource of 3 data bytes is padded to 4: the resolution resource
      // after it is found only when the pad byte is skipped.
      {"Photoshop resolution after an odd-length resource",
       [](JpegBuilder& b) {
         std::vector<uint8_t> body = Body({'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0});
         // Signature, ID, an empty name padded to two bytes, a 4-byte size of 3, the data and the
         // pad byte.
         const std::vector<uint8_t> odd = {'8', 'B', 'I', 'M', 0x03, 0xE8, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0};
         // The resolutions are 16.16 fixed point: 01 2C 00 00 is 300 and 00 96 00 00 is 150. They
         // differ so that swapped axes would show.
         const std::vector<uint8_t> resolution = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16,
                                                  0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0, 150, 0, 0, 0, 1, 0, 1};
         body.insert(body.end(), odd.begin(), odd.end());
         body.insert(body.end(), resolution.begin(), resolution.end());
         b.Segment(testsupport::kApp13, body).Marker(0xC0);
       },
       0xC0,
       [](JpegStage& s) {
         EXPECT_EQ(s.d()->densityX, 300);
         EXPECT_EQ(s.d()->densityY, 150);
       }},
      {"Adobe transform 2 before the frame is YCCK", [](JpegBuilder& b) { b.Adobe(2).Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         EXPECT_EQ(s.d()->colourTransform, rasterin::kColourYcck);
         EXPECT_EQ(s.d()->lastAppMarker, 14);
       }},
      {"every comment, in file order",
       [](JpegBuilder& b) { b.Comment("one").Jfif(0, 1, 1).Comment("").Comment("three").Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         ASSERT_EQ(s.d()->commentCount, 3u);
         // Positions of the length fields: SOI(2) + FF FE, then the rest.
         EXPECT_EQ(s.d()->comments[0], 4u);
         // The first comment's length field and text take 5 bytes, the JFIF segment 2 + 16, and
         // the next FF FE 2, which gives 29.
         EXPECT_EQ(s.d()->comments[1], 4u + 5 + 2 + 16 + 2);
         // An empty comment is recorded too. It is only its 2-byte length field, so the next
         // length field follows 4 bytes later, at 33.
         EXPECT_EQ(s.d()->comments[2], s.d()->comments[1] + 2 + 2);
       }},
      // Comments past the 256th are skipped unrecorded; the loop goes on to
      // the frame. Each "c" segment is 5 bytes: the 256th length field is at
      // SOI(2) + 255 x 5 + FF FE.
      {"more than 256 comments",
       [](JpegBuilder& b) {
         for (int i = 0; i < 300; ++i) b.Comment("c");
         // Reaching this marker shows that the 44 comments beyond the limit were still stepped
         // over.
         b.Marker(0xC0);
       },
       0xC0,
       [](JpegStage& s) {
         ASSERT_EQ(s.d()->commentCount, 256u);
         EXPECT_EQ(s.d()->comments[255], 2u + 255 * 5 + 2);
       }},
      {"XMP packet location",
       [](JpegBuilder& b) { b.Xmp("<x:xmpmeta/>").Marker(0xC0); }, 0xC0,
       [](JpegStage& s) {
         // SOI, FF E1, length, 29-byte identifier.
         EXPECT_EQ(s.inst()->state.jpeg.xmpOffset, 2u + 4 + 29);
         // Counts the packet's 12 characters only, without the identifier before it.
         EXPECT_EQ(s.inst()->state.jpeg.xmpLength, 12u);
         EXPECT_EQ(s.d()->lastAppMarker, 1);
       }},
  };
  for (const MarkerCase& c : cases) RunMarkerCase(c);
}

// Builds a big-endian TIFF block with one entry, tag 274 (orientation) set to 6, and then
// overwrites the magic number in bytes 2 and 3. Blocks for 42 and 43 thus differ in nothing else.
std::vector<uint8_t> ExifTiff(uint16_t magic) {
  testsupport::TiffBuilder t(testsupport::kBigEndian);
  t.AddIfd().Short(274, {6});
  std::vector<uint8_t> block = t.Build();
  block[2] = static_cast<uint8_t>(magic >> 8);
  block[3] = static_cast<uint8_t>(magic);
  return block;
}

TEST(MarkerReader, ExifLocationIsPhysicalAndOnlyWhenValid) {
  for (const uint16_t magic : {uint16_t{42}, uint16_t{43}}) {
    JpegBuilder b;
    b.Soi().Exif(ExifTiff(magic)).Marker(0xC0);
    JpegStage s(b.Bytes());
    // A wrapper base must not move a position the byte source measured.
    s.inst()->state.tiffBase = 100;
    Begin(s);
    ASSERT_EQ(rasterin::NextMarker(s.inst()), rasterin::kMarkerSoi);
    EXPECT_EQ(Outcome(rasterin::ReadMarkers(s.inst())), 0xC0);
    const rasterin::ExifLocation& exif = s.inst()->save.exif;
    if (magic == 42) {
      // SOI 2, marker and length 4, "Exif" with its two zero bytes 6: the TIFF header is at 12,
      // with the 100 of tiffBase not added.
      EXPECT_EQ(exif.headerOffset, 2u + 4 + 6);
      EXPECT_EQ(exif.byteOrder, rasterin::kByteOrderBig);
      // Relative to the TIFF header, not to the file: the first IFD follows the 8-byte header.
      EXPECT_EQ(exif.ifd0Offset, 8u);
    } else {
      // With the wrong magic number nothing is stored, and the fields keep the zeros the instance
      // started with.
      EXPECT_EQ(exif.headerOffset, 0u);
      EXPECT_EQ(exif.byteOrder, 0);
    }
    // The byte source continues right after the APP1 segment.
    EXPECT_EQ(rasterin::JpegSourcePosition(s.d()), b.Bytes().size());
    EXPECT_TRUE(s.Release());
  }
}

TEST(MarkerReader, JpegTablesPreloadAndRestoreTheSource) {
  // File: [tables stream][image stream]. The image's own DQT is skipped, its
  // DHT for DC 0 does not replace the tables' one, its AC 1 is taken.
  JpegBuilder tables;
  // Quantiser 5 and the chrominance DC table differ from the image's 9 and luminance table, so the
  // checks below can tell which stream a table came from.
  tables.Soi().Dqt(0, testsupport::FlatQuant(5)).Dht(0, 0, testsupport::StandardDc(1)).Eoi();
  JpegBuilder image;
  image.Soi()
      .Dqt(0, testsupport::FlatQuant(9))
      .Dht(0, 0, testsupport::StandardDc(0))
      .Dht(1, 1, testsupport::StandardAc(1))
      .Marker(0xC0);
  for (const bool withEoi : {true, false}) {
    SCOPED_TRACE(withEoi ? "tables end with EOI" : "tables end by their byte count");
    std::vector<uint8_t> t = tables.Bytes();
    // Cuts off the two bytes of EOI. Loading then has to stop at the byte count, because the
    // image's SOI comes next.
    if (!withEoi) t.resize(t.size() - 2);
    const uint32_t tablesSize = static_cast<uint32_t>(t.size());
    JpegStage s(Concat(t, image.Bytes()));
    Begin(s);
    // The image starts where the tables end, so tablesSize is both the tables' length and the
    // image's offset.
    ASSERT_TRUE(rasterin::PositionJpegSource(s.inst(), tablesSize));
    ASSERT_EQ(rasterin::NextMarker(s.inst()), rasterin::kMarkerSoi);
    EXPECT_EQ(rasterin::LoadJpegTables(s.inst(), 0, tablesSize), rasterin::MarkerStatus::Ok);
    // Loading reads from offset 0 and then puts the source back just after the image's SOI, where
    // ReadMarkers has to carry on.
    EXPECT_EQ(rasterin::JpegSourcePosition(s.d()), tablesSize + 2);
    EXPECT_EQ(s.d()->tablesPreloaded, 1);
    EXPECT_EQ(Outcome(rasterin::ReadMarkers(s.inst())), 0xC0);
    // 5 comes from the tables stream; the image's own DQT would have given 9.
    EXPECT_EQ(s.d()->quantTables[0][0], 5);
    ASSERT_NE(s.d()->dcTables[0], nullptr);
    EXPECT_EQ(0, std::memcmp(s.d()->dcTables[0]->bits + 1, testsupport::StandardDc(1).bits.data(), 16));
    EXPECT_NE(s.d()->acTables[1], nullptr);
    EXPECT_TRUE(s.Release());
  }
  // Tables past the end of the file are not read.
  JpegStage s(image.Bytes());
  Begin(s);
  // 1000 bytes from offset 10 reach well beyond this small file, so the range is refused and the
  // preloaded flag stays 0.
  EXPECT_EQ(rasterin::LoadJpegTables(s.inst(), 10, 1000), rasterin::MarkerStatus::SegmentError);
  EXPECT_EQ(s.d()->tablesPreloaded, 0);
}

// A 128-byte header, zero apart from the 8 bytes of type and creator at offset 65, followed by a
// two-byte data fork. With FF as the first data byte that fork is an SOI.
std::vector<uint8_t> MacBinary(const char* typeCreator, uint8_t firstDataByte) {
  std::vector<uint8_t> file(128, 0);
  std::memcpy(file.data() + 65, typeCreator, 8);
  file.push_back(firstDataByte);
  file.push_back(0xD8);
  return file;
}

TEST(MarkerReader, MacBinaryWrapper) {
  // Each refused file breaks the pattern in its own way: the type, the first data byte, or a
  // length of 70 that ends inside the type and creator field.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool accepted;
  } cases[] = {
      {"JPEG8BIM with FF at 128", MacBinary("JPEG8BIM", 0xFF), true},
      {"other type", MacBinary("TEXT8BIM", 0xFF), false},
      {"data fork not FF", MacBinary("JPEG8BIM", 0x00), false},
      {"file too short", std::vector<uint8_t>(70, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegStage s(c.file);
    Begin(s);
    EXPECT_EQ(rasterin::IsMacBinaryJpeg(s.inst()), c.accepted);
    // The header holds no FF byte, so the first marker to be found is the SOI at offset 128.
    if (c.accepted) { EXPECT_EQ(rasterin::NextMarker(s.inst()), rasterin::kMarkerSoi); }
  }
}

}  // namespace
}  // namespace jpeg_test
