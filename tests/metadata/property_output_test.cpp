// Property output: the image-size properties, and the id sequence a TIFF
// section start produces with either tag scan, including after the host
// restores a saved position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "metadata/property_output.h"
#include "metadata_fixture.h"
#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "support/tiff_builder.h"

namespace metadata_test {
namespace {

namespace tt = testsupport;

TEST(PropertyOutput, UserCommentCharacterCodes) {
  struct Case {
    const char* name;
    std::string code;  // the eight bytes in front of the text
    rasterin::CommentCode expected;
  } cases[] = {
      {"unicode", std::string("UNICODE\0", 8), rasterin::CommentCode::Unicode},
      {"jis", std::string("JIS\0\0\0\0\0", 8), rasterin::CommentCode::Jis},
      {"ascii", std::string("ASCII\0\0\0", 8), rasterin::CommentCode::Other},
      {"undefined", std::string(8, '\0'), rasterin::CommentCode::Other},
      {"unicode without its NUL", "UNICODE ", rasterin::CommentCode::Other},
      {"lower case", std::string("unicode\0", 8), rasterin::CommentCode::Other},
      {"jis with a byte after it", std::string("JIS\0\0\0\0x", 8), rasterin::CommentCode::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rasterin::ClassifyCommentCode(reinterpret_cast<const uint8_t*>(c.code.data())), c.expected) << c.name;
  }
}

TEST(PropertyOutput, ImageSizePropertiesUseTheirCodesAsFormats) {
  MetadataHost host({});
  uint32_t counter = 500;
  rasterin::PutImageSizeProperties(host.inst(), &counter, 640, 480, 24);
  EXPECT_EQ(counter, 503u);
  const refhost::PropertyList list = host.List();
  ASSERT_EQ(list.properties.size(), 3u);
  const uint32_t values[3] = {640, 480, 24};
  for (uint32_t i = 0; i < 3; ++i) {
    const refhost::Property& p = list.properties[i];
    EXPECT_EQ(p.id, 500 + i);
    EXPECT_EQ(p.code, 235 + i);
    EXPECT_TRUE(p.name.empty());
    ASSERT_EQ(p.type, refhost::PropertyValueType::Number);
    EXPECT_EQ(p.numbers[0].integer, values[i]);
    EXPECT_EQ(p.numbers[0].kind, kValueUnsigned32);
    EXPECT_EQ(p.formatId, 235 + i);
    EXPECT_EQ(list.formats.at(235 + i).picture, std::vector<uint32_t>(13, 0x101));
  }
  // The code names them: no name blocks and no character sets.
  EXPECT_EQ(CountEvents(host.recorder, kCbCharSet), 0u);
  for (const refhost::CallbackEvent& e : host.recorder.events) {
    if (e.id == kCbTaggedBegin) {
      EXPECT_NE(e.args[0], kTaggedPropertyNameBlock);
    }
  }
  EXPECT_TRUE(BlocksWellFormed(host.recorder));
}

// A two-page file through the section start: ids run on from the image-size
// properties through the tag properties and on into the second page, and a
// section started again from a restored position gets the same ids.
class SectionIds : public ::testing::TestWithParam<bool> {};

std::vector<uint8_t> TwoPages() {
  tt::TiffBuilder b(tt::kBigEndian);
  b.AddIfd()
      .BasicImage(2, 1, 8, 1, 1)
      .Strips({{1, 2}})
      .Ascii(tt::kTagMake, "maker")
      .Long(tt::kTagExifIfd, {tt::V::IfdAt(2)})
      .SetNext(tt::V::IfdAt(1));
  b.AddIfd().BasicImage(2, 1, 8, 1, 1).Strips({{3, 4}}).Ascii(tt::kTagModel, "second").SetNext(0);
  b.AddIfd().Ascii(36867, "2020:01:01 00:00:00").SetNext(0);
  return b.Build();
}

struct SectionRecord {
  std::vector<uint32_t> ids;
  std::vector<std::string> names;
};

SectionRecord Decode(const refhost::CallbackRecorder& r) {
  SectionRecord out;
  for (const refhost::Property& p : refhost::DecodeProperties(r.events).properties) {
    out.ids.push_back(p.id);
    out.names.push_back(p.code != 0 ? std::to_string(p.code) : p.name);
  }
  return out;
}

TEST_P(SectionIds, RunOnAndRepeatAfterARestore) {
  const bool full = GetParam();
  const std::vector<uint8_t> bytes = TwoPages();
  refhost::MemoryReset();
  if (full) refhost::SetGlobalOption(kOptionFullMetadata, 1);
  refhost::CallbackRecorder recorder;
  HostFile* file = refhost::OpenMemoryStream(bytes);
  SectionRecord first, again, second;
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &recorder);
    ASSERT_EQ(session.Open(file, {}).status, 0);
    const std::vector<uint8_t> saved = session.Save();
    ASSERT_FALSE(session.Section().bailedOut);
    first = Decode(recorder);
    recorder.Clear();
    session.Restore(saved);
    ASSERT_FALSE(session.Seek().bailedOut);
    ASSERT_FALSE(session.Section().bailedOut);
    again = Decode(recorder);
    for (int i = 0; i < 10 && !session.relay().sawEndOfSection; ++i) ASSERT_FALSE(session.Read().bailedOut);
    recorder.Clear();
    ASSERT_FALSE(session.Section().bailedOut);
    second = Decode(recorder);
    session.Close();
  }
  refhost::CloseStream(file);
  refhost::ClearGlobalOption(kOptionFullMetadata);
  refhost::MemoryReset();

  // Plain scan: Make, then the EXIF directory's DateTimeOriginal; the
  // number tags each take a second id for their format.
  const SectionRecord plain{{500, 501, 502, 503, 505, 507, 508},
                            {"235", "236", "237", "ImageWidth", "ImageLength", "Make", "DateTimeOriginal"}};
  if (!full) {
    EXPECT_EQ(first.ids, plain.ids);
    EXPECT_EQ(first.names, plain.names);
  } else {
    ASSERT_GT(first.ids.size(), 8u);
    for (size_t i = 0; i < first.ids.size(); ++i) EXPECT_EQ(first.ids[i], 500 + i);
    EXPECT_EQ(first.names.back(), "DateTimeOriginal");
  }
  EXPECT_EQ(again.ids, first.ids);
  EXPECT_EQ(again.names, first.names);
  ASSERT_FALSE(second.ids.empty());
  // The second page continues after the first page's last id (the plain
  // scan's last property is text, so no format id follows it).
  EXPECT_EQ(second.ids.front(), first.ids.back() + 1);
  EXPECT_NE(std::find(second.names.begin(), second.names.end(), "Model"), second.names.end());
}

INSTANTIATE_TEST_SUITE_P(Scans, SectionIds, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "FullWalk" : "PlainScan"); });

}  // namespace
}  // namespace metadata_test
