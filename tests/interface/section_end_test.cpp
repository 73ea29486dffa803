// Section end of a JPEG page whose entropy data ran out or was damaged:
// with kExtDamageWarnings the page gets a "Warning" text property naming
// the first affected row; without it the callbacks are those of a host
// that never asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rasterin/options.h"
#include "refhost/linked_filter.h"
#include "refhost/option_service.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Grey 64 x 64 with a restart marker after each of its eight MCU rows
// (RST0 ends rows 1..8, RST6 rows 49..56), so damage at a marker lands on a
// known row.
Bytes RestartEachRow() {
  testsupport::ScanLayout layout;
  layout.width = 64;
  layout.height = 64;
  layout.frame = {{1, 1, 1, 0}};
  layout.scan = {{1, 0, 0}};
  layout.restartInterval = 8;
  std::vector<testsupport::ComponentBlocks> blocks{testsupport::EmptyBlocks(layout, 0, false)};
  for (size_t b = 0; b < blocks[0].blocks.size(); ++b) {
    blocks[0].blocks[b][0] = static_cast<int16_t>(b % 7 * 20 - 60);
    blocks[0].blocks[b][1] = static_cast<int16_t>(b % 5 - 2);
  }
  testsupport::JpegBuilder j;
  j.Soi().Dqt(0, testsupport::FlatQuant(2), 0).Sof(0, 8, 64, 64, layout.frame).StandardHuffmanTables().Dri(8);
  j.Sos(layout.scan).Raw(testsupport::EncodeScan(layout, blocks)).Eoi();
  return j.Bytes();
}

std::vector<size_t> RestartMarkers(const Bytes& jpeg) {
  std::vector<size_t> out;
  for (const size_t m : testsupport::MarkerOffsets(jpeg)) {
    if (jpeg[m + 1] >= testsupport::kRst0 && jpeg[m + 1] <= testsupport::kRst0 + 7) out.push_back(m);
  }
  return out;
}

std::string WarningOf(const testsupport::FilterDecode& d) {
  if (d.pages.empty()) return "no page";
  const refhost::Property* p = d.pages[0].properties.Find("Warning");
  return p == nullptr ? "" : p->ValueText();
}

TEST(SectionEnd, DamagedJpegDataIsReportedOnlyToHostsThatAsk) {
  const Bytes intact = RestartEachRow();
  const std::vector<size_t> rst = RestartMarkers(intact);
  ASSERT_EQ(rst.size(), 7u);
  Bytes cut = testsupport::Truncated(intact, rst[2] + 2);  // rows 25.. have no data
  Bytes garbled = intact;
  garbled[rst[4] + 1] = testsupport::kRst0 + 5;  // RST5 where RST4 is due: rows 41..48 have none
  Bytes cutMidRow = testsupport::Truncated(intact, (rst[5] + rst[6]) / 2);
  Bytes eoiForRst = intact;
  eoiForRst[rst[0] + 1] = testsupport::kEoi;  // the image ends after row 8
  struct Case {
    const char* name;
    const Bytes* bytes;
    const char* warning;  // with the bit set; "" none
  };
  const Case cases[] = {
      {"intact", &intact, ""},
      {"cut after a restart marker", &cut, "JPEG data ends early at row 25 of 64"},
      {"cut inside an MCU row", &cutMidRow, "JPEG data ends early at row 49 of 64"},
      {"restart marker out of order", &garbled, "JPEG data damaged at row 41 of 64"},
      {"EOI in place of a restart marker", &eoiForRst, "JPEG data ends early at row 9 of 64"},
  };
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refhost::ClearGlobalOption(kOptionExtensions);
    const testsupport::FilterDecode unasked = testsupport::DecodeWithFilter(api, *c.bytes, 1535);
    refhost::SetGlobalOption(kOptionExtensions, kExtensionsAll & ~kExtDamageWarnings);
    const testsupport::FilterDecode otherBits = testsupport::DecodeWithFilter(api, *c.bytes, 1535);
    refhost::SetGlobalOption(kOptionExtensions, kExtDamageWarnings);
    const testsupport::FilterDecode asked = testsupport::DecodeWithFilter(api, *c.bytes, 1535);
    // A host stopping after every row resumes across the damage.
    const testsupport::FilterDecode stopping = testsupport::DecodeWithFilter(api, *c.bytes, 1535, 1);
    refhost::ClearGlobalOption(kOptionExtensions);

    ASSERT_TRUE(unasked.result.ok && asked.result.ok && stopping.result.ok) << asked.result.error;
    ASSERT_EQ(asked.pages.size(), 1u);
    EXPECT_EQ(asked.pages[0].rowsReceived, 64u);
    EXPECT_EQ(WarningOf(asked), c.warning);
    EXPECT_EQ(WarningOf(stopping), c.warning);
    EXPECT_EQ(stopping.pages[0].samples, asked.pages[0].samples);
    EXPECT_TRUE(asked.pages[0].ended);
    EXPECT_EQ(WarningOf(unasked), "");
    EXPECT_EQ(WarningOf(otherBits), "");
    // Unasked, the property vocabulary is what it always was, and the rows
    // do not depend on the bit.
    const size_t unaskedCount = unasked.pages[0].properties.properties.size();
    EXPECT_EQ(unaskedCount, otherBits.pages[0].properties.properties.size());
    EXPECT_EQ(asked.pages[0].properties.properties.size() > unaskedCount, *c.warning != '\0');
    EXPECT_EQ(unasked.pages[0].samples, asked.pages[0].samples);
    EXPECT_TRUE(asked.memory.Clean()) << asked.memory.Describe();
  }
}

}  // namespace
