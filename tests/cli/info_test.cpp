// What `rasterin info` tells and how a refusal reads: the stored facts of
// TIFF, JPEG-in-TIFF and JPEG files, a refused page among decoded ones,
// tag names instead of generated ones, the JSON types and framing, and the
// plain-words reason with its code for each kind of refused file.
#include <cstring>

#include "cli_fixture.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"

namespace {

using namespace clitest;

// A JPEG stream with an ICC profile of `profileBytes` in one APP2 segment.
std::vector<uint8_t> WithIcc(std::vector<uint8_t> jpeg, size_t profileBytes) {
  // FF E2, length, "ICC_PROFILE\0", chunk 1 of 1, the profile.
  std::vector<uint8_t> segment(4 + 14 + profileBytes, 0x5A);
  // The length field counts its own two bytes but not the FF E2 marker: a 100-byte profile gives 2
  // + 14 + 100 = 116, stored high byte first as 00 74. The field has 16 bits, so profileBytes may
  // be at most 65519.
  const size_t length = 2 + 14 + profileBytes;
  segment[0] = 0xFF;
  segment[1] = 0xE2;
  segment[2] = static_cast<uint8_t>(length >> 8);
  segment[3] = static_cast<uint8_t>(length);
  // Twelve bytes take the literal's closing NUL along with its eleven letters. They fill bytes 4
  // to 15, which puts the chunk number and the chunk count at 16 and 17.
  std::memcpy(segment.data() + 4, "ICC_PROFILE", 12);
  segment[16] = 1;
  segment[17] = 1;
  // The segment goes right behind the two-byte SOI marker, so the input must hold at least those
  // two bytes.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// A little-endian BigTIFF of one 4 x 2 grey page, uncompressed.
std::vector<uint8_t> BigTiff() {
  // The header is 16 bytes: byte order, version 43, an offset size of 8, a zero word, then the
  // 64-bit offset of the first directory, which is 16 and so follows at once.
  std::vector<uint8_t> f = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  // Appends the low `bytes` bytes of v, lowest first: put(256, 2) adds 00 01.
  auto put = [&f](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The pixels start after the header, the 8-byte entry count, seven entries of 20 bytes and the
  // 8-byte next-directory offset: 16 + 8 + 140 + 8 = 172. A change to the tag list must change
  // `entries` too, or the strip offset points to the wrong place.
  const uint64_t entries = 7, dataAt = 16 + 8 + entries * 20 + 8;
  put(entries, 8);
  // Each row is tag, field type and value. Type 3 is a 16-bit SHORT and 16 a 64-bit LONG8; the
  // count is written as 1 for all of them.
  const uint64_t tags[7][3] = {{256, 3, 4}, {257, 3, 2}, {258, 3, 8}, {262, 3, 1}, {273, 16, dataAt},
                               {278, 3, 2}, {279, 16, 8}};
  for (const auto& t : tags) {
    put(t[0], 2);
    put(t[1], 2);
    put(1, 8);
    // A little-endian SHORT sits in the first bytes of the 8-byte value field, so writing each
    // value as 64 bits suits both types.
    put(t[2], 8);
  }
  put(0, 8);
  // 4 x 2 pixels of one byte each, the 8 bytes that StripByteCounts (279) announces.
  f.insert(f.end(), 8, 0x80);
  return f;
}

// One 8 x 8 component with 12-bit samples. Baseline JPEG allows 8 bits only, hence frame type 1,
// extended sequential. No coded data is added between Sos and Eoi, since the tests expect the
// refusal to come from the sample depth.
std::vector<uint8_t> TwelveBitJpeg() {
  tt::JpegBuilder b;
  b.Soi().Dqt(0, tt::FlatQuant(1)).Sof(1, 12, 8, 8, {{1, 1, 1, 0}}).StandardHuffmanTables().Sos({{1, 0, 0}}).Eoi();
  return b.Bytes();
}

// Each case is written once and then run through convert and info, with and without --strict. Both
// commands must give the same reason, so a change to the wording in one of them fails here.
TEST_F(CliTest, RefusalsSayWhatAndWhy) {
  tt::TiffBuilder tiled;
  // An 8 x 4 page in 4 x 4 tiles needs two tiles side by side, which makes the tiles narrower than
  // the page.
  tiled.AddIfd().BasicImage(8, 4, 8, 1, 1).Tiles(4, 4, {Pixels(4, 4, 1), Pixels(4, 4, 1)});
  tt::TiffBuilder lzw16;
  // The strip is 16 zero bytes, the size of 4 x 2 samples of two bytes. Its case has no message
  // without --strict, so the file is run in the mode that refuses it and not in the other.
  lzw16.AddIfd().BasicImage(4, 2, 16, 1, 1).Short(tt::kTagCompression, {5}).Strips({std::vector<uint8_t>(16, 0)});
  tt::TiffBuilder planes;
  planes.AddIfd().BasicImage(4, 2, 8, 3, 2).Short(tt::kTagPlanarConfiguration, {2}).Strips({Pixels(4, 2, 3)});
  tt::TiffBuilder palette16;
  palette16.AddIfd().BasicImage(4, 2, 16, 1, 3).Strips({std::vector<uint8_t>(16, 0)});
  tt::TiffBuilder tiledPalette16;
  // Combines two reasons for refusal: two narrow tiles, each 4 x 4 x 2 = 32 bytes, and 16-bit
  // palette indices. It shows which reason is reported first in each mode.
  tiledPalette16.AddIfd().BasicImage(8, 4, 16, 1, 3).Tiles(4, 4, {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0)});
  tt::EncodeOptions progressive;
  progressive.progressive = true;
  // Layouts an extension decodes are refused by the written behaviour,
  // --strict, which says so; with the extensions the reason is what they
  // leave unsupported.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* strictMessage;  // after "rasterin: FILE: "
    const char* message;        // without --strict; null: decoded
  };
  const char* const kDecoded = nullptr;
  // The messages are compared as prefixes, so a text may stop early, as the one for planes.tif
  // does before its code number. The tiled palette file gives the tiling as its reason under
  // --strict; without it tiling is no obstacle, and the palette depth is named instead.
  const Case cases[] = {
      {"tiled.tif", tiled.Build(),
       "page 1 refused: tiled TIFF with tiles narrower than the page; decoded without --strict (bail-out code 14)",
       kDecoded},
      {"lzw16.tif", lzw16.Build(),
       "page 1 refused: 16-bit samples with LZW compression; decoded without --strict (bail-out code 14)", kDecoded},
      {"planes.tif", planes.Build(),
       "page 1 refused: separate colour planes (PlanarConfiguration 2); decoded without --strict (bail-out code",
       kDecoded},
      {"palette16.tif", palette16.Build(), "page 1 refused: 16-bit palette indices (bail-out code 14)",
       "page 1 refused: 16-bit palette indices (bail-out code 14)"},
      {"tiled_palette16.tif", tiledPalette16.Build(),
       "page 1 refused: tiled TIFF with tiles narrower than the page (bail-out code 14)",
       "page 1 refused: 16-bit palette indices (bail-out code 14)"},
      {"twelve.jpg", TwelveBitJpeg(), "refused: 12-bit JPEG (status 9)", "refused: 12-bit JPEG (status 9)"},
      {"progressive.jpg", tt::LibjpegEncode(tt::SyntheticPicture(16, 16, 3), progressive),
       "refused: progressive JPEG; decoded without --strict (status 14)", kDecoded},
      {"big.tif", BigTiff(), "refused: BigTIFF is not supported (bail-out code 9)",
       "refused: BigTIFF is not supported (bail-out code 9)"},
      {"text.tif", std::vector<uint8_t>(64, 'x'), "refused: not a TIFF or JPEG file (status 9)",
       "refused: not a TIFF or JPEG file (status 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = Write(c.name, c.bytes);
    for (const bool strict : {true, false}) {
      const char* message = strict ? c.strictMessage : c.message;
      // A null message marks a layout that decodes in this mode; there is no refusal to compare,
      // so neither command is run.
      if (message == nullptr) continue;
      const std::string expected = "rasterin: " + input.string() + ": " + message;
      for (const std::string command : {"convert", "info"}) {
        SCOPED_TRACE(command + (strict ? " --strict" : ""));
        std::vector<std::string> args = {command, input};
        // convert needs an output path and info takes none. All cases share x.png, which lets one
        // check after the loop cover every refused conversion.
        if (command == "convert") args.push_back(dir_ / "x.png");
        if (strict) args.push_back("--strict");
        const CliRun r = Run(args);
        EXPECT_EQ(r.exitCode, 1);
        // Position 0 means that stderr begins with the expected text. Together with the line count
        // this rules out warnings before the reason or after it.
        EXPECT_EQ(r.err.find(expected), 0u) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.png"));
}

// Three files go through one run, and j[0] to j[2] are read in the order of the arguments. The
// expected values follow from the options given to the builders here.
TEST_F(CliTest, InfoReportsStoredFacts) {
  tt::TiffBuilder rgb;
  // Five rows at two rows per strip make strips of 2, 2 and 1 rows, hence the three pixel blocks
  // and the strip count of 3 expected below. Tag 34675 is the ICC profile; its 20 bytes are
  // filler, as the test looks at presence and size.
  rgb.AddIfd()
      .BasicImage(4, 5, 8, 3, 2)
      .Long(tt::kTagRowsPerStrip, {2})
      .Strips({Pixels(4, 2, 3), Pixels(4, 2, 3), Pixels(4, 1, 3)})
      .Rational(tt::kTagXResolution, {{300, 1}})
      .Rational(tt::kTagYResolution, {{150, 1}})
      .Short(tt::kTagResolutionUnit, {2})
      .Undefined(34675, std::vector<uint8_t>(20, 7));
  tt::JpegTiffOptions jpegTiff;
  tt::EncodeOptions sampled;
  // Luma sampled 2 x 1 against chroma at 1 x 1 halves the colour horizontally but not vertically,
  // which is 4:2:2.
  sampled.h0 = 2;
  sampled.v0 = 1;
  const tt::Picture picture = tt::SyntheticPicture(32, 32, 3);

  const nlohmann::json j = RunJson({"info", "--json", Write("rgb.tif", rgb.Build()),
                                    Write("jpeg.tif", tt::LibtiffJpegTiff(picture, jpegTiff)),
                                    Write("photo.jpg", WithIcc(tt::LibjpegEncode(picture, sampled), 100))});
  ASSERT_EQ(j.size(), 3u);
  const nlohmann::json& strips = j[0]["pages"][0];
  EXPECT_EQ(strips["compression"], (nlohmann::json{{"code", 1}, {"name", "uncompressed"}}));
  EXPECT_EQ(strips["photometric"]["name"], "RGB");
  EXPECT_EQ(strips["bitsPerSample"], nlohmann::json({8, 8, 8}));
  EXPECT_EQ(strips["planarConfiguration"]["code"], 1);
  EXPECT_EQ(strips["tiled"], false);
  // The page is stored in strips, so its tile width has to be null rather than 0.
  EXPECT_TRUE(strips["tileWidth"].is_null());
  EXPECT_EQ(strips["rowsPerStrip"], 2);
  EXPECT_EQ(strips["strips"], 3);
  EXPECT_EQ(strips["iccProfile"], true);
  EXPECT_EQ(strips["iccProfileBytes"], 20);
  EXPECT_TRUE(strips["jpeg"].is_null());
  EXPECT_EQ(strips["resolution"]["x"], 300);
  EXPECT_EQ(strips["resolution"]["y"], 150);

  const nlohmann::json& inTiff = j[1]["pages"][0];
  EXPECT_EQ(inTiff["compression"]["code"], 7);
  EXPECT_EQ(inTiff["photometric"]["name"], "YCbCr");
  // One horizontal and vertical factor pair per component: luma 2 x 2 over chroma 1 x 1 is 4:2:0.
  // The TIFF writer's default options are expected to give this.
  EXPECT_EQ(inTiff["jpeg"]["sampling"], nlohmann::json({{2, 2}, {1, 1}, {1, 1}}));
  EXPECT_EQ(inTiff["jpeg"]["subsampling"], "4:2:0");
  EXPECT_EQ(inTiff["jpeg"]["progressive"], false);
  EXPECT_EQ(inTiff["iccProfile"], false);

  const nlohmann::json& photo = j[2]["pages"][0];
  EXPECT_EQ(photo["compression"]["name"], "JPEG");
  EXPECT_EQ(photo["jpeg"]["process"], "baseline");
  EXPECT_EQ(photo["jpeg"]["subsampling"], "4:2:2");
  EXPECT_EQ(photo["bitsPerSample"], nlohmann::json({8, 8, 8}));
  // The profile's own size, without the 14 bytes of name and chunk numbers that WithIcc puts
  // before it in the segment.
  EXPECT_EQ(photo["iccProfileBytes"], 100);
  // JFIF density without units says nothing about the resolution.
  EXPECT_TRUE(photo["resolution"]["x"].is_null()) << photo["resolution"].dump();

  // Reads the photo.jpg written above, so this run has to stay after the JSON one. It checks that
  // the text form gives the same facts.
  const CliRun text = Run({"info", dir_ / "photo.jpg"});
  EXPECT_NE(text.out.find("stored: JPEG baseline, YCbCr, 8 bits per sample, 3 components, sampling 2x1,1x1,1x1 "
                          "(4:2:2), not progressive, ICC profile (100 bytes)"),
            std::string::npos)
      << text.out;
}

// The middle page of three is refused, so the test can tell page positions in the file from
// positions among the decoded pages. The file is run under --strict because the tiled page would
// decode without it.
TEST_F(CliTest, RefusedPageKeepsWhatWasLearnt) {
  tt::TiffBuilder b;
  Page(b, 3, 2, 1, 1);
  b.AddIfd().BasicImage(8, 4, 8, 1, 1).Tiles(4, 4, {Pixels(4, 4, 1), Pixels(4, 4, 1)});
  Page(b, 5, 4, 3, 2);
  const fs::path input = Write("mixed.tif", b.Build());

  CliRun r;
  const nlohmann::json j = RunJson({"info", input, "--json", "--strict"}, &r);
  // A refused page does not make the run fail while other pages decode.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json& pages = j[0]["pages"];
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["state"], "decoded");
  EXPECT_EQ(pages[0]["pixelKind"], "grey");
  EXPECT_EQ(pages[1]["state"], "refused");
  EXPECT_EQ(pages[1]["refusal"], "tiled TIFF with tiles narrower than the page; decoded without --strict");
  // What comes from decoding is null for the refused page, while width and tile width, read from
  // its directory, are still reported.
  EXPECT_TRUE(pages[1]["decodedPage"].is_null());
  EXPECT_EQ(pages[1]["width"], 8);
  EXPECT_EQ(pages[1]["tileWidth"], 4);
  EXPECT_TRUE(pages[1]["pixelKind"].is_null());
  EXPECT_EQ(pages[2]["state"], "decoded");
  // decodedPage counts decoded pages from 1 and passes over the refused one: the third page of the
  // file is the second decoded.
  EXPECT_EQ(pages[2]["decodedPage"], 2);
  EXPECT_EQ(pages[2]["pixelKind"], "colour");

  const CliRun text = Run({"info", input, "--strict"});
  EXPECT_NE(text.out.find("page 2: refused: tiled TIFF with tiles narrower than the page; decoded without --strict\n"
                          "    stored: 8 x 4, uncompressed (1), min-is-black (1), 8 bits per sample"),
            std::string::npos)
      << text.out;
  // The text form uses the same two numbers, the place in the file first and the converted page in
  // brackets.
  EXPECT_NE(text.out.find("page 3 (converted as page 2): 5 x 4"), std::string::npos) << text.out;
}

// Builds a page with an EXIF and a GPS directory of its own, then checks the names, groups and
// JSON types of their entries, the text form, and --jsonl with an input that does not exist.
TEST_F(CliTest, TagNamesAndJsonTypes) {
  tt::TiffBuilder b;
  // IfdAt takes the index of a directory in the order they were added: 1 is the EXIF directory and
  // 2 the GPS one. SetNext(0) ends the page chain here, so that those two are reached through
  // their tags and not as further pages.
  Page(b, 4, 2, 1, 1)
      .Rational(tt::kTagXResolution, {{300, 1}})
      .Long(tt::kTagExifIfd, {tt::V::IfdAt(1)})
      .Long(tt::kTagGpsIfd, {tt::V::IfdAt(2)})
      .SetNext(0);
  // Tag 33434 is ExposureTime; 1/125 s is 0.008 as a decimal.
  b.AddIfd().Rational(33434, {{1, 125}}).SetNext(0);
  // GPS tags 1 to 4 are the latitude reference, latitude, longitude reference and longitude, with
  // degrees, minutes and seconds as three rationals. 52 + 30/60 gives 52.5; 4 + 54/60 + 36/3600
  // gives 4.91, negative because the reference is W.
  b.AddIfd()
      .Ascii(1, "N")
      .Rational(2, {{52, 1}, {30, 1}, {0, 1}})
      .Ascii(3, "W")
      .Rational(4, {{4, 1}, {54, 1}, {36, 1}})
      .SetNext(0);
  const fs::path tagged = Write("tagged.tif", b.Build());

  CliRun r;
  const nlohmann::json j = RunJson({"info", tagged, "--json", "--all-metadata"}, &r);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(j[0]["schemaVersion"], 1);
  EXPECT_TRUE(j[0]["error"].is_null());
  const nlohmann::json& page = j[0]["pages"][0];
  // XResolution without a unit is a default inch; no YResolution: null.
  EXPECT_TRUE(page["resolution"]["y"].is_null()) << page["resolution"].dump();
  std::map<std::string, nlohmann::json> byName;
  // Indexed by name so that the checks do not depend on the order of the properties. If a name
  // came twice, the later one would stay.
  for (const nlohmann::json& p : page["properties"]) byName[p["name"]] = p;
  // Asserted first because operator[] on the map would quietly insert a null value for a missing
  // name.
  ASSERT_TRUE(byName.count("ExposureTime")) << page["properties"].dump();
  const nlohmann::json& exposure = byName["ExposureTime"];
  EXPECT_EQ(exposure["group"], "EXIF");
  EXPECT_EQ(exposure["tag"], 33434);
  // The generated name stays available to JSON readers in its own field, while `name` carries the
  // readable one.
  EXPECT_EQ(exposure["filterName"], "EXIF_33434");
  EXPECT_EQ(exposure["type"], "rational");
  EXPECT_EQ(exposure["value"]["num"], 1);
  EXPECT_EQ(exposure["value"]["den"], 125);
  EXPECT_DOUBLE_EQ(exposure["value"]["value"].get<double>(), 0.008);
  EXPECT_EQ(byName["XResolution"]["group"], "TIFF");
  EXPECT_EQ(byName["XResolution"]["value"]["value"], 300.0);
  EXPECT_EQ(byName["GPSLatitudeRef"]["group"], "GPS");
  EXPECT_EQ(byName["GPSLatitudeRef"]["value"], "N");
  EXPECT_EQ(byName["BitsPerSample"]["type"], "number");
  EXPECT_EQ(byName["BitsPerSample"]["value"], 8);
  // Multi-valued entries give a list, and the position decimal degrees.
  const nlohmann::json& latitude = byName["GPSLatitude"];
  EXPECT_EQ(latitude["type"], "list") << latitude.dump();
  ASSERT_EQ(latitude["value"].size(), 3u);
  EXPECT_EQ(latitude["value"][1]["num"], 30);
  EXPECT_EQ(latitude["value"][1]["den"], 1);
  EXPECT_DOUBLE_EQ(page["gps"]["latitude"].get<double>(), 52.5);
  EXPECT_DOUBLE_EQ(page["gps"]["longitude"].get<double>(), -(4 + 54 / 60.0 + 36 / 3600.0));
  // The written behaviour reports the first value of one-value entries only.
  CliRun strictRun;
  const nlohmann::json strict = RunJson({"info", tagged, "--json", "--all-metadata", "--strict"}, &strictRun);
  ASSERT_EQ(strictRun.exitCode, 0) << strictRun.err;
  // Latitude and longitude have three values each, so without multi-valued entries there is
  // nothing to compute a position from.
  EXPECT_TRUE(strict[0]["pages"][0]["gps"].is_null());
  for (const nlohmann::json& p : strict[0]["pages"][0]["properties"]) EXPECT_NE(p["name"], "GPSLatitude");

  const CliRun text = Run({"info", tagged, "--all-metadata"});
  EXPECT_NE(text.out.find("ExposureTime = 1/125"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("GPSLatitude = 52 30 0"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("GPS position: 52.500000, -4.910000"), std::string::npos) << text.out;
  // Generated names such as EXIF_33434 must not appear anywhere in the text output.
  EXPECT_EQ(text.out.find("EXIF_"), std::string::npos) << text.out;

  // --jsonl: one object a line. A file that cannot be opened is an object
  // too, with nulls for what is unknown.
  const CliRun lines = Run({"info", tagged, dir_ / "missing.tif", "--jsonl"});
  // One input that cannot be opened makes the exit code 1, yet the good file before it still gets
  // its line.
  EXPECT_EQ(lines.exitCode, 1);
  ASSERT_EQ(CountLines(lines.out), 2u);
  // Parses from behind the first newline, which is the second object, for the missing file.
  const nlohmann::json missing = nlohmann::json::parse(lines.out.substr(lines.out.find('\n') + 1));
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"]["message"].get<std::string>().find("cannot open"), std::string::npos);
  EXPECT_TRUE(missing["error"]["code"].is_null());
  EXPECT_TRUE(missing["format"]["id"].is_null());
  EXPECT_EQ(missing["pages"], nlohmann::json::array());
}

}  // namespace

namespace {

using namespace clitest;

// Every prefix of three files, and directory chains that loop or lie about
// their size, in one batch: each input gets a report (a JSON line) and a
// status, and no worker dies on any of them.
TEST_F(CliTest, DamagedFilesGetAReport) {
  // The sources cover three parsers: a tiled page with a profile followed by a stripped page, a
  // JPEG-compressed TIFF, and a bare JPEG with a profile.
  tt::TiffBuilder tiled;
  tiled.AddIfd().BasicImage(8, 4, 8, 1, 1).Tiles(4, 4, {Pixels(4, 4, 1), Pixels(4, 4, 1)})
      .Undefined(34675, std::vector<uint8_t>(12, 1));
  Page(tiled, 3, 2, 1, 1);
  tt::JpegTiffOptions jpegTiff;
  const tt::Picture picture = tt::SyntheticPicture(16, 16, 3);
  const std::vector<std::vector<uint8_t>> files = {
      tiled.Build(), tt::LibtiffJpegTiff(picture, jpegTiff),
      WithIcc(tt::LibjpegEncode(picture, tt::EncodeOptions{}), 40)};

  std::string list;
  size_t count = 0;
  // Files are numbered from 0 and all end in .tif, JPEG prefixes included. `count` grows with each
  // file written, which makes it the number of output lines to expect later.
  auto add = [&](const std::vector<uint8_t>& bytes) {
    list += Write("damaged/" + std::to_string(count++) + ".tif", bytes).string() + "\n";
  };
  for (const std::vector<uint8_t>& file : files) {
    // Files of up to 400 bytes are cut at every length. Longer ones are cut in steps of a 200th of
    // their size to bound the number of inputs: 1000 bytes give a step of 5 and 200 prefixes.
    // Length 0, an empty file, is included and the whole file is not.
    const size_t step = file.size() > 400 ? file.size() / 200 : 1;
    for (size_t n = 0; n < file.size(); n += step) add(std::vector<uint8_t>(file.begin(), file.begin() + n));
  }
  tt::TiffBuilder loop;
  // The directory names itself as the next one, so a reader that follows the chain without a check
  // would never end.
  Page(loop, 2, 2, 1, 1).SetNext(tt::V::IfdAt(0));
  add(loop.Build());
  tt::TiffBuilder huge;
  // Claims 65535 entries, the most a 16-bit count can hold, in a file that holds only a few.
  Page(huge, 2, 2, 1, 1).SetEntryCountOverride(65535);
  add(huge.Build());
  tt::TiffBuilder past;
  // The next directory is said to lie just under 2 GiB, far behind the end of this small file.
  Page(past, 2, 2, 1, 1).SetNext(0x7FFFFFF0u);
  add(past.Build());

  // Hundreds of paths are passed in a list file, one per line, instead of as arguments.
  const fs::path listFile = Write("list.txt", std::vector<uint8_t>(list.begin(), list.end()));
  const CliRun r = Run({"info", "--files-from", listFile, "--jsonl", "--jobs", "2"});
  // Some inputs, the empty file among them, cannot be reported as good, so the batch as a whole
  // must fail. What matters is that it does so without the message about a lost worker process.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("worker process"), std::string::npos) << r.err;
  // One line for each input. The loop below relies on this count, since it looks for that many
  // newlines.
  ASSERT_EQ(CountLines(r.out), count);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t end = r.out.find('\n', at);
    const nlohmann::json j = nlohmann::json::parse(r.out.substr(at, end - at), nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out.substr(at, end - at);
    // Some damaged files may still be readable, so either outcome is accepted; a failure, however,
    // must say why.
    if (!j["ok"].get<bool>()) {
      EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    }
    at = end + 1;
  }
}

}  // namespace
