// The rasterin command for one file, as a user runs it: conversion to PNG
// and PAM (pixels read back with libpng), page choice and page-number
// patterns, orientation, format detection, standard input and output, exit
// statuses and the wording of usage errors.
#include "cli_fixture.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"

namespace {

using namespace clitest;

// Builds small TIFFs whose samples follow the formula in Pixels, converts each to both formats and
// expects exactly those samples back. Rgba also covers wrapping: its last alpha is 10 + 60 + 12 +
// 180 = 262, which is stored as 6.
TEST_F(CliTest, ConvertsToPngAndPam) {
  struct Case {
    const char* name;
    uint16_t samples, photometric;
    bool extraAlpha;
    uint32_t channels;
  };
  // Photometric 1 (black is zero) and 2 (RGB) let the samples through without inversion or colour
  // conversion, so Pixels serves as both the input and the expected output.
  for (const Case c : {Case{"grey", 1, 1, false, 1}, Case{"rgb", 3, 2, false, 3}, Case{"rgba", 4, 2, true, 4}}) {
    SCOPED_TRACE(c.name);
    tt::TiffBuilder b;
    tt::TiffIfd& ifd = Page(b, 5, 4, c.samples, c.photometric);
    // ExtraSamples 2 marks the fourth sample as unassociated alpha. The colours are not
    // premultiplied, so they must come out exactly as stored.
    if (c.extraAlpha) ifd.Short(tt::kTagExtraSamples, {2});
    const fs::path input = Write(std::string(c.name) + ".tif", b.Build());
    const fs::path png = dir_ / (std::string(c.name) + ".png");
    const CliRun r = Run({"convert", input, png});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A successful convert names the file it wrote on standard output.
    EXPECT_NE(r.out.find(png.string()), std::string::npos);
    const PngImage image = ReadPng(png);
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 4u);
    EXPECT_EQ(image.channels, c.channels);
    EXPECT_EQ(image.pixels, Pixels(5, 4, c.samples));

    const fs::path pam = dir_ / (std::string(c.name) + ".pam");
    ASSERT_EQ(Run({"convert", input, pam}).exitCode, 0);
    const std::string text = ReadText(pam);
    // The comparison stops after MAXVAL; header lines between it and ENDHDR are not checked here.
    const std::string header = "P7\nWIDTH 5\nHEIGHT 4\nDEPTH " + std::to_string(c.channels) + "\nMAXVAL 255\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    const size_t body = text.find("ENDHDR\n");
    // The offset must be valid before it is used below: npos + 7 would wrap to a small number and
    // compare from the wrong place.
    ASSERT_NE(body, std::string::npos);
    const std::vector<uint8_t> expected = Pixels(5, 4, c.samples);
    // Skips the 7 characters of "ENDHDR\n" and compares everything that follows, so missing pixels
    // and extra trailing bytes both fail.
    EXPECT_EQ(text.substr(body + 7), std::string(expected.begin(), expected.end()));
  }
}

// Uses three pages of different sizes, so that a wrong page or a missed turn shows up in the
// dimensions alone. Only the middle page carries an orientation.
TEST_F(CliTest, PagesAndOrientation) {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  Page(b, 4, 3, 3, 2).Short(tt::kTagOrientation, {6});
  Page(b, 2, 5, 1, 1);
  const fs::path input = Write("pages.tif", b.Build());

  // Orientation 6: stored 4 x 3, shown turned a quarter clockwise as 3 x 4.
  ASSERT_EQ(Run({"convert", input, dir_ / "p2.png", "--page", "2"}).exitCode, 0);
  PngImage turned = ReadPng(dir_ / "p2.png");
  EXPECT_EQ(turned.width, 3u);
  EXPECT_EQ(turned.height, 4u);
  // The first shown row is the stored first column, read bottom to top.
  const std::vector<uint8_t> stored = Pixels(4, 3, 3);
  // Stops the test before the loop indexes the pixels: a failed ReadPng gives an empty vector. The
  // size is 3 x 4 pixels of 3 samples.
  ASSERT_EQ(turned.pixels.size(), 36u);
  // Shown pixel (x, 0) comes from stored pixel (0, 2 - x). For x = 0 that is stored row 2, sample
  // index 24, with red 10 + 40 = 50; for x = 2 it is row 0, with red 10.
  for (uint32_t x = 0; x < 3; ++x)
    for (int s = 0; s < 3; ++s) EXPECT_EQ(turned.pixels[3 * x + s], stored[((2 - x) * 4 + 0) * 3 + s]);
  // Also covers the --page=2 spelling of the option. With --orient none the page keeps its stored
  // 4 x 3 shape and sample order.
  ASSERT_EQ(Run({"convert", input, dir_ / "p2s.png", "--page=2", "--orient", "none"}).exitCode, 0);
  const PngImage asStored = ReadPng(dir_ / "p2s.png");
  EXPECT_EQ(asStored.width, 4u);
  EXPECT_EQ(asStored.pixels, stored);

  const CliRun all = Run({"convert", input, (dir_ / "all-%d.png").string(), "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // Heights as shown, not as stored: page 2 is stored 3 rows high and becomes 4 after its turn.
  const uint32_t heights[3] = {2, 4, 5};
  for (int p = 1; p <= 3; ++p) {
    const PngImage page = ReadPng(dir_ / ("all-" + std::to_string(p) + ".png"));
    EXPECT_EQ(page.height, heights[p - 1]) << "page " << p;
  }
  // Zero-padded page numbers; no partial file is left beside the pages.
  ASSERT_EQ(Run({"convert", input, (dir_ / "pad-%03d.png").string(), "--all"}).exitCode, 0);
  EXPECT_EQ(ReadPng(dir_ / "pad-003.png").height, 5u);
  // The whole scratch directory is scanned, so this covers the single-page outputs and both --all
  // runs above, not just the padded names.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }

  const CliRun missing = Run({"convert", input, dir_ / "p4.png", "--page", "4"});
  // Exit 1 and not 2: the arguments are well formed, and only the file's own page count makes them
  // impossible to satisfy.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find(input.string()), std::string::npos);
  EXPECT_NE(missing.err.find("no page 4"), std::string::npos) << missing.err;
}

// Checks that info recognises little-endian, big-endian and wrapped TIFFs from their content, then
// looks closer at one page's record. The files written in the loop stay in the scratch directory
// and are read again further down.
TEST_F(CliTest, InfoJsonAndFormatDetection) {
  tt::TiffBuilder little;
  Page(little, 6, 2, 1, 1).Ascii(tt::kTagSoftware, "cli test");
  Page(little, 3, 3, 3, 2);
  tt::TiffBuilder big(tt::kBigEndian);
  Page(big, 2, 2, 3, 2);
  tt::TiffBuilder wrapped;
  wrapped.SetWrapper(128);
  Page(wrapped, 7, 1, 1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int formatId;
    std::vector<uint32_t> widths;
  };
  // Both byte orders share id 1501, while the wrapped file gets its own, 1504. The widths differ
  // between pages, so they also prove the page order.
  const Case cases[] = {{"little.tif", little.Build(), 1501, {6, 3}},
                        {"big.tif", big.Build(), 1501, {2}},
                        {"wrapped.bin", wrapped.Build(), 1504, {7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r;
    const nlohmann::json all = RunJson({"info", Write(c.name, c.bytes), "--json"}, &r);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 1u);
    const nlohmann::json& j = all[0];
    EXPECT_EQ(j["format"]["id"], c.formatId);
    EXPECT_TRUE(j["ok"].get<bool>());
    // The page count must match before the loop indexes the array by page.
    ASSERT_EQ(j["pages"].size(), c.widths.size());
    for (size_t p = 0; p < c.widths.size(); ++p) EXPECT_EQ(j["pages"][p]["width"], c.widths[p]);
  }
  const nlohmann::json first = RunJson({"info", dir_ / "little.tif", "--json"})[0];
  // A reference into first, which therefore has to stay alive as long as page is used.
  const nlohmann::json& page = first["pages"][0];
  EXPECT_EQ(page["height"], 2);
  EXPECT_EQ(page["bitsPerPixel"], 8);
  EXPECT_EQ(page["pixelKind"], "grey");
  bool software = false;
  // Name and value must match in the same entry; the position in the list does not matter.
  for (const auto& p : page["properties"]) software |= p["name"] == "Software" && p["value"] == "cli test";
  EXPECT_TRUE(software) << page["properties"].dump();

  // JPEG and MacBinary starts are detected as format 1535 whether or not
  // they then open.
  std::vector<uint8_t> macBinary(200, 0);
  // A MacBinary header is 128 bytes long, with the file type at offset 65 and the creator at 69,
  // so this one write fills both. The data begins at offset 128, where the next line puts the
  // first byte of a JPEG marker.
  std::memcpy(macBinary.data() + 65, "JPEG8BIM", 8);
  macBinary[128] = 0xFF;
  for (const auto& bytes : {std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}, macBinary}) {
    // Only the format id is compared. The exit status is left unchecked because these stubs need
    // not open.
    EXPECT_EQ(RunJson({"info", Write("x.jpg", bytes), "--json"})[0]["format"]["id"], 1535);
  }

  // --format-id overrides the detection: the wrapper read as plain TIFF is refused.
  const CliRun forced = Run({"info", dir_ / "wrapped.bin", "--format-id", "1501"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_NE(forced.err.find("status 9"), std::string::npos) << forced.err;
}

// Table of command lines with their exit status and a piece of the expected message. Status 2
// stands for a command line that is refused, 1 for a file that could not be handled.
TEST_F(CliTest, ExitStatusesAndMessages) {
  // Many usage cases name this unreadable file on purpose. They still expect 2, so the arguments
  // must be judged before the input's content: reading it first would give 1.
  const fs::path garbage = Write("garbage.tif", std::vector<uint8_t>(64, 0x42));
  const fs::path good = Write("good.tif", SimpleTiff(3, 2));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* inErr;  // text the message must hold ("" none)
    const char* inOut;
  };
  // Never written, so opening it must fail.
  const std::string missing = (dir_ / "nowhere.tif").string();
  const Case cases[] = {
      {"help", {"--help"}, 0, "", "usage: rasterin convert"},
      {"-h after a command", {"convert", "-h"}, 0, "", "usage: rasterin convert"},
      {"version", {"--version"}, 0, "", "rasterin "},
      {"no command", {}, 2, "no command given", ""},
      {"unknown option", {"info", garbage, "--colour"}, 2, "unknown option --colour", ""},
      {"unknown short option", {"info", garbage, "-x"}, 2, "unknown option -x", ""},
      {"convert without output", {"convert", garbage}, 2, "convert needs INPUT and OUTPUT", ""},
      {"several inputs without -o", {"convert", good, good, "x.png"}, 2, "needs -o DIR", ""},
      {"output of another type", {"convert", garbage, "x.gif"}, 2, ".png or .pam", ""},
      {"--all without %d", {"convert", garbage, "x.png", "--all"}, 2, "%d", ""},
      {"--all to standard output", {"convert", good, "-", "--all"}, 2, "standard output", ""},
      {"page 0", {"convert", garbage, "x.png", "--page", "0"}, 2, "--page", ""},
      {"bad shard", {"info", good, "--shard", "3/2"}, 2, "--shard", ""},
      {"jobs 0", {"info", good, "--jobs", "0"}, 2, "--jobs", ""},
      {"convert option on info", {"info", good, "--skip-existing"}, 2, "belong to convert", ""},
      {"-r without -o", {"convert", "-r", dir_.string(), "x.png"}, 2, "need -o DIR", ""},
      {"stdin twice", {"info", "-", "-"}, 2, "standard input can be read only once", ""},
      {"unreadable file", {"convert", garbage, (dir_ / "g.png").string()}, 1, "garbage.tif", ""},
      {"missing file", {"info", missing}, 1, "nowhere.tif: cannot open", ""},
      {"a directory", {"info", dir_.string()}, 1, "is a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // An empty expected text is found at position 0, so "" passes whatever was printed.
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    if (c.exitCode == 2) {
      // One line with the hint, never the whole help.
      EXPECT_EQ(CountLines(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find("try 'rasterin --help'"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    }
  }
  // The "unreadable file" case named this output; a refused conversion must not leave it behind.
  EXPECT_FALSE(fs::exists(dir_ / "g.png"));
}

// Converts one RGB image through files first and uses those results as the reference for the runs
// over standard input and output.
TEST_F(CliTest, StandardInputAndOutput) {
  const fs::path input = Write("in.tif", SimpleTiff(5, 4, 3));
  ASSERT_EQ(Run({"convert", input, dir_ / "file.png"}).exitCode, 0);
  const PngImage expected = ReadPng(dir_ / "file.png");
  // ReadPng returns an empty image on failure. Without this check two failed reads would compare
  // equal below.
  ASSERT_EQ(expected.width, 5u);

  // Input read from standard input, which cannot seek.
  const CliRun fromStdin = Run({"convert", "-", dir_ / "piped.png"}, input.string());
  ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(ReadPng(dir_ / "piped.png").pixels, expected.pixels);

  // Output to standard output, in the format --format names: the same
  // bytes as the file, and nothing else.
  ASSERT_EQ(Run({"convert", input, dir_ / "file.pam"}).exitCode, 0);
  for (const char* format : {"png", "pam"}) {
    SCOPED_TRACE(format);
    // The name "-" has no extension to tell the type from, so --format supplies it. Each format is
    // compared with the file of the same extension written above.
    const CliRun toStdout = Run({"convert", input, "-", "--format", format});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
    std::ifstream file(dir_ / (std::string("file.") + format), std::ios::binary);
    EXPECT_EQ(toStdout.out, std::string(std::istreambuf_iterator<char>(file), {}));
  }

  CliRun r = Run({"info", "-", "--json"}, input.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  // The JSON record keeps the name as given on the command line, while messages for people say
  // <stdin>, as the last check here shows.
  EXPECT_EQ(j[0]["file"], "-");
  EXPECT_EQ(j[0]["pages"][0]["width"], 5);

  // Empty standard input is a file too: refused, still reported as JSON.
  const nlohmann::json empty = RunJson({"info", "-", "--json"}, &r);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(empty[0]["error"]["reason"], "the file is empty") << empty.dump();

  // A refusal names standard input.
  const fs::path garbage = Write("garbage.bin", std::vector<uint8_t>(40, 0x11));
  r = Run({"info", "-"}, garbage.string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("<stdin>: refused: not a TIFF or JPEG file"), std::string::npos) << r.err;
}

}  // namespace

// A cut JPEG converts with exit 0 and one warning line naming the file,
// the page and the first row without data; --strict keeps today's silence.
TEST_F(CliTest, DamagedJpegDataIsAWarning) {
  // One grey component with 1 x 1 sampling makes an MCU 8 x 8 pixels, so 48 rows are 6 MCU rows. A
  // restart after each of them puts 5 RST markers between the rows, which is the count asserted
  // below.
  tt::EncodeOptions o;
  o.space = tt::JpegSpace::kGrey;
  o.h0 = o.v0 = 1;
  o.restartRows = 1;
  const std::vector<uint8_t> intact = tt::LibjpegEncode(tt::SyntheticPicture(64, 48, 1, 5), o);
  std::vector<size_t> rst;
  for (const size_t m : tt::MarkerOffsets(intact)) {
    // Restart markers cycle through eight codes, RST0 to RST7, so the byte after the 0xFF is
    // tested against that range.
    if (intact[m + 1] >= tt::kRst0 && intact[m + 1] <= tt::kRst0 + 7) rst.push_back(m);
  }
  ASSERT_EQ(rst.size(), 5u);
  // Cut after the second marker: MCU rows 3.. (image rows 17..) are missing.
  const fs::path cut = Write("cut.jpg", tt::Truncated(intact, rst[1] + 2));
  const fs::path good = Write("good.jpg", intact);
  // The complete text expected on standard error. It is compared for equality, so a second warning
  // or any other line fails the test.
  const std::string warning = "rasterin: " + cut.string() + ": warning: page 1: JPEG data ends early at row 17 of 48\n";

  const CliRun r = Run({"convert", cut.string(), (dir_ / "cut.png").string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, warning);
  EXPECT_TRUE(fs::exists(dir_ / "cut.png"));
  // In a batch the intact file must add nothing, and the damaged one must neither change the exit
  // status nor repeat its warning.
  const CliRun batch = Run({"convert", good.string(), cut.string(), "-o", (dir_ / "out").string()});
  EXPECT_EQ(batch.exitCode, 0);
  EXPECT_EQ(batch.err, warning);
  const CliRun strict = Run({"convert", cut.string(), (dir_ / "strict.png").string(), "--strict"});
  EXPECT_EQ(strict.exitCode, 0);
  EXPECT_EQ(strict.err, "");
  EXPECT_EQ(Run({"convert", good.string(), (dir_ / "good.png").string()}).err, "");

  // info reads JPEG data through to learn of damage: the same line on
  // standard error, and the page's record says it.
  const CliRun text = Run({"info", cut.string()});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.err, warning);
  EXPECT_NE(text.out.find("\n    warning: JPEG data ends early at row 17 of 48\n"), std::string::npos) << text.out;
  const CliRun json = Run({"info", "--json", good.string(), cut.string()});
  EXPECT_EQ(json.err, warning);
  const nlohmann::json j = nlohmann::json::parse(json.out);
  // An undamaged page still has the warnings field, as an empty array, so readers of the JSON need
  // not test for its presence.
  EXPECT_EQ(j[0]["pages"][0]["warnings"], nlohmann::json::array());
  EXPECT_EQ(j[1]["pages"][0]["warnings"], nlohmann::json::array({"JPEG data ends early at row 17 of 48"}));
  // Damage of this kind is a warning and not an error: the file still counts as ok.
  EXPECT_TRUE(j[1]["ok"].get<bool>());
  const CliRun strictInfo = Run({"info", "--json", cut.string(), "--strict"});
  EXPECT_EQ(strictInfo.err, "");
  EXPECT_EQ(nlohmann::json::parse(strictInfo.out)[0]["pages"][0]["warnings"], nlohmann::json::array());
}

namespace {

using namespace clitest;

// Smooth chroma only when asked: by default (and with --strict) a 4:2:0
// JPEG gives the replicated rows, with --smooth-chroma libjpeg's default
// decode within the JPEG tolerance, with or without --strict.
TEST_F(CliTest, SmoothChromaOnlyWhenAsked) {
  // Neither side is a multiple of the 16-pixel MCU of 4:2:0 (45 = 2 x 16 + 13, 31 = 16 + 15), so
  // partly filled blocks at the right and bottom edges are compared too.
  const std::vector<uint8_t> jpeg = tt::LibjpegEncode(tt::SyntheticPicture(45, 31, 3, 8), tt::EncodeOptions{});
  const fs::path input = Write("c420.jpg", jpeg);
  // Converts with the extra options and returns only the pixel bytes after the PAM header, or an
  // empty string when there is no header. Each call overwrites the same output file, so results
  // are kept as strings.
  auto convert = [&](std::vector<std::string> extra) {
    const fs::path pam = dir_ / "out.pam";
    std::vector<std::string> args = {"convert", input.string(), pam.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string text = ReadText(pam);
    const size_t body = text.find("ENDHDR\n");
    return body == std::string::npos ? std::string() : text.substr(body + 7);
  };
  // Largest difference between two samples at the same position. A size mismatch gives 256, more
  // than two 8-bit samples can differ, so it fails every tolerance check.
  auto maxDifference = [](const std::string& ours, const tt::ReferenceImage& ref) {
    if (ours.size() != ref.pixels.size()) return 256u;
    uint32_t worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // The cast matters where char is signed: a sample of 200 would otherwise read as -56. With
      // 200 against 203, d is -3 and counts as 3.
      const int d = static_cast<uint8_t>(ours[i]) - ref.pixels[i];
      worst = std::max(worst, static_cast<uint32_t>(d < 0 ? -d : d));
    }
    return worst;
  };
  const std::string plain = convert({});
  // Exact equality between the tool's own runs; the 6-level tolerance is used only against
  // libjpeg.
  EXPECT_EQ(convert({"--strict"}), plain);
  const std::string smooth = convert({"--smooth-chroma"});
  EXPECT_EQ(convert({"--strict", "--smooth-chroma"}), smooth);
  // Guards against the option being accepted but ignored.
  EXPECT_NE(smooth, plain);
  // The last argument selects the upsampling of the reference: true for libjpeg's smoothed chroma,
  // false for replicated chroma.
  const tt::ReferenceImage fancy = tt::LibjpegDecodeAs(jpeg.data(), jpeg.size(), tt::JpegSpace::kYcc, true);
  const tt::ReferenceImage replicated = tt::LibjpegDecodeAs(jpeg.data(), jpeg.size(), tt::JpegSpace::kYcc, false);
  EXPECT_LE(maxDifference(smooth, fancy), 6u);
  EXPECT_LE(maxDifference(plain, replicated), 6u);
  // The option is a plain switch, so giving it a value is a usage error.
  EXPECT_EQ(Run({"convert", input.string(), (dir_ / "x.pam").string(), "--smooth-chroma=1"}).exitCode, 2);
}

}  // namespace
