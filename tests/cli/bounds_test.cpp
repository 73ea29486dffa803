// The rasterin command within its bounds: PNG of bilevel pages (1 bit,
// pHYs) and its levels, --page N without the rows of earlier pages, one
// property value cut at --max-property and properties counted against
// --max-memory, a page chain cut by the memory limit, and the host running
// out of memory.
#include <csetjmp>

#include "cli_fixture.h"

namespace {

using namespace clitest;

// PNG bit depth and pHYs (-1 unit: no pHYs) as libpng reads them.
struct PngFacts {
  int bitDepth = 0;
  uint32_t x = 0, y = 0;
  int unit = -1;
};

PngFacts ReadFacts(const fs::path& path) {
  PngFacts facts;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return facts;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    facts.bitDepth = png_get_bit_depth(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
      facts.x = x;
      facts.y = y;
      facts.unit = unit;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return facts;
}

// A 204 x 98 dpi fax page is written as 1-bit PNG with its resolution in
// pHYs (pixels per metre), so it is not shown squashed; turned a quarter,
// the two resolutions swap. Every --png-level gives the same pixels.
TEST_F(CliTest, PngOfBilevelPagesAndLevels) {
  tt::TiffBuilder b;
  const std::vector<uint8_t> bits = {0xF0, 0x0F, 0xAA, 0x55, 0x00, 0xFF, 0x81, 0x7E};
  for (uint16_t orientation : {1, 6}) {
    b.AddIfd()
        .BasicImage(16, 4, 1, 1, 0)
        .Short(tt::kTagOrientation, {orientation})
        .Rational(tt::kTagXResolution, {{204, 1}})
        .Rational(tt::kTagYResolution, {{98, 1}})
        .Short(tt::kTagResolutionUnit, {2})
        .Long(tt::kTagRowsPerStrip, {4})
        .Strips({bits});
  }
  const fs::path input = Write("fax.tif", b.Build());
  ASSERT_EQ(Run({"convert", input, dir_ / "fax.png"}).exitCode, 0);
  PngFacts facts = ReadFacts(dir_ / "fax.png");
  EXPECT_EQ(facts.bitDepth, 1);
  EXPECT_EQ(facts.x, 8031u);  // 204 / 0.0254
  EXPECT_EQ(facts.y, 3858u);  // 98 / 0.0254
  EXPECT_EQ(facts.unit, PNG_RESOLUTION_METER);
  ASSERT_EQ(Run({"convert", input, dir_ / "turned.png", "--page", "2"}).exitCode, 0);
  facts = ReadFacts(dir_ / "turned.png");
  EXPECT_EQ(facts.x, 3858u);
  EXPECT_EQ(facts.y, 8031u);

  ASSERT_EQ(Run({"convert", input, dir_ / "fax.pam"}).exitCode, 0);
  const std::string pam = ReadText(dir_ / "fax.pam");
  const std::vector<uint8_t> grey(pam.end() - 64, pam.end());  // 8-bit grey, white 255
  EXPECT_EQ(ReadPng(dir_ / "fax.png").pixels, grey);
  for (const char* level : {"0", "9"}) {
    ASSERT_EQ(Run({"convert", input, dir_ / "level.png", "--png-level", level}).exitCode, 0);
    EXPECT_EQ(ReadPng(dir_ / "level.png").pixels, grey) << level;
  }
  const CliRun bad = Run({"convert", input, dir_ / "x.png", "--png-level", "10"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--png-level"), std::string::npos) << bad.err;
}

// --page N passes the pages before N without reading their rows: a first
// page whose strip cannot be decoded does not stop page 2.
TEST_F(CliTest, PageSkipsTheRowsOfEarlierPages) {
  tt::TiffBuilder b;
  b.AddIfd()
      .BasicImage(4, 2, 8, 1, 1)
      .Short(tt::kTagCompression, {8})  // Deflate, and the data is not a zlib stream
      .Long(tt::kTagRowsPerStrip, {2})
      .Strips({{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}});
  Page(b, 3, 2, 1, 1);
  const fs::path input = Write("skip.tif", b.Build());
  EXPECT_EQ(Run({"convert", input, dir_ / "p1.pam"}).exitCode, 1);
  const CliRun second = Run({"convert", input, dir_ / "p2.pam", "--page", "2"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string pam = ReadText(dir_ / "p2.pam");
  const std::vector<uint8_t> expected = Pixels(3, 2, 1);
  EXPECT_EQ(pam.substr(pam.size() - 6), std::string(expected.begin(), expected.end()));
  const CliRun third = Run({"convert", input, dir_ / "p3.pam", "--page", "3"});
  EXPECT_EQ(third.exitCode, 1);
  EXPECT_NE(third.err.find("has 2 pages, no page 3"), std::string::npos) << third.err;
}

// One value is cut at --max-property with a warning that names it; what the
// properties hold counts against --max-memory (which convert, keeping no
// properties, is not refused by).
TEST_F(CliTest, PropertiesAreBounded) {
  tt::TiffBuilder b;
  Page(b, 2, 2, 1, 1).Ascii(tt::kTagImageDescription, std::string(400000, 'd'));
  const fs::path input = Write("described.tif", b.Build());

  CliRun cut;
  const nlohmann::json report = RunJson({"info", input, "--json", "--max-property", "100"}, &cut);
  ASSERT_EQ(cut.exitCode, 0) << cut.err;
  EXPECT_NE(cut.err.find("warning: page 1: ImageDescription: value cut to its first 100 of 400000"),
            std::string::npos)
      << cut.err;
  bool found = false;
  for (const auto& p : report[0]["pages"][0]["properties"]) {
    if (p["name"] != "ImageDescription") continue;
    found = true;
    EXPECT_EQ(p["value"], std::string(100, 'd'));
    EXPECT_EQ(p["cut"]["keptCharacters"], 100);
    EXPECT_EQ(p["cut"]["characters"], 400000);
  }
  EXPECT_TRUE(found) << cut.out;

  const CliRun refused = Run({"info", input, "--max-property", "0", "--max-memory", "300K"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the document properties need more memory than the limit of 307200 bytes (--max-memory)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Run({"convert", input, dir_ / "d.pam", "--max-memory", "300K"}).exitCode, 0);
}

// A directory the filter cannot read within --max-memory ends the page
// chain early; that is reported as a cut, not as the document's end, in
// both forms: the pages before it were written as they came, and the
// report closes with the count and the failure.
TEST_F(CliTest, ChainCutByTheMemoryLimitIsReported) {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  // 50,000 strip offsets and counts: 400 KB of tag values to load.
  b.AddIfd()
      .BasicImage(1, 50000, 8, 1, 1)
      .Long(tt::kTagRowsPerStrip, {1})
      .Strips(std::vector<std::vector<uint8_t>>(50000, std::vector<uint8_t>{7}));
  const fs::path input = Write("cut.tif", b.Build());
  EXPECT_EQ(Run({"info", input}).exitCode, 0);
  const CliRun cut = Run({"info", input, "--max-memory", "300K"});
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.err.find("stopped after 1 page: memory limit of 307200 bytes (--max-memory)"), std::string::npos)
      << cut.err;
  EXPECT_EQ(cut.out.substr(cut.out.rfind("\n  ", cut.out.size() - 2)), "\n  2 pages (1 decoded)\n") << cut.out;

  for (const char* form : {"--json", "--jsonl"}) {
    const CliRun json = Run({"info", form, input, input, "--max-memory", "300K", "-j", "2"});
    EXPECT_EQ(json.exitCode, 1);
    const nlohmann::json j = nlohmann::json::parse(std::string(form) == "--json" ? json.out : json.out.substr(0, json.out.find('\n')));
    const nlohmann::json& file = j.is_array() ? j[0] : j;
    EXPECT_FALSE(file["ok"].get<bool>()) << form;
    EXPECT_TRUE(file["error"]["limit"].get<bool>()) << form;
    EXPECT_NE(file["error"]["message"].get<std::string>().find("stopped after 1 page: memory limit"), std::string::npos);
    ASSERT_EQ(file["pageCount"], 2) << form;
    EXPECT_EQ(file["pages"][0]["state"], "decoded");
    EXPECT_EQ(file["pages"][1]["state"], "refused");
  }
}

// The host's own allocations failing (a page that must be held whole to be
// turned, under an address-space limit) end the file with a message naming
// it, not an abort. Sanitizer builds reserve more address space than any
// such limit allows, so they skip this case.
TEST_F(CliTest, HostOutOfMemoryIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#endif
#endif
  tt::TiffBuilder b;
  b.AddIfd()
      .BasicImage(20000, 20000, 8, 1, 1)
      .Short(tt::kTagOrientation, {6})
      .Long(tt::kTagRowsPerStrip, {20000})
      .Strips({std::vector<uint8_t>(16, 1)});
  const fs::path input = Write("huge.tif", b.Build());
  const CliRun r = Run({"convert", input, dir_ / "huge.pam", "--max-pixels", "1000000000", "--max-memory", "8G"}, "",
                       "ulimit -v 400000 && ");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("huge.tif: stopped: out of memory in the host"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "huge.pam"));
}

}  // namespace
