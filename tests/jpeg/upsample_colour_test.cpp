// Upsampling by replication and the colour converters: hand-worked pixel
// values, the converter each stream gets, and YCbCr against libjpeg-turbo's
// own conversion of the same samples.
#include "jpeg/upsample_colour.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host_memory.h"
#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"
#include "jpeg/idct.h"
#include "jpeg/tiff_jpeg.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "support/filter_harness.h"
#include "support/jpeg_references.h"
#include "support/reference_decoders.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

using Pixel4 = std::array<uint8_t, 4>;
using Rgb = std::array<uint8_t, 3>;

// An instance with one decoder record and output buffers of `width` x
// `rows` per frame component, as row delivery lays them out.
class ConverterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    refhost::MemoryReset();
    inst_ = std::make_unique<FilterInstance>();
    inst_->state.jpeg.currentDecoder = &decoder_;
    FillRangeLimitTable(rangeLimit_);
    inst_->state.jpeg.rangeLimit = rangeLimit_ + kRangeLimitCentre;
  }
  void TearDown() override {
    JpegInstanceState& j = inst_->state.jpeg;
    MemUnlockFree(&j.crToRHandle);
    MemUnlockFree(&j.cbToBHandle);
    MemUnlockFree(&j.crToGHandle);
    MemUnlockFree(&j.cbToGHandle);
    PoolFreeAll(&decoder_.blockList);
    ReleaseTagValues(&inst_->state.image);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }

  void Layout(int16_t components, uint32_t width, uint32_t rows) {
    decoder_.componentCount = components;
    decoder_.outputComponents = static_cast<uint16_t>(components);
    decoder_.width = static_cast<uint16_t>(width);
    planes_.assign(static_cast<size_t>(components), std::vector<uint8_t>(width * rows, 0));
    compRowPtrs_.assign(static_cast<size_t>(components), std::vector<uint8_t*>(rows));
    JpegInstanceState& j = inst_->state.jpeg;
    for (int16_t c = 0; c < components; ++c) {
      for (uint32_t r = 0; r < rows; ++r) compRowPtrs_[c][r] = planes_[c].data() + r * width;
      j.componentRows[c] = compRowPtrs_[c].data();
    }
    j.compRowsWidth = width;
    j.compRowsRows = rows;
    j.compRowsCount = static_cast<uint32_t>(components);
    // Guard bytes after the last row catch a converter writing too far.
    colour_.assign(static_cast<size_t>(components) * width * rows + 16, 0xEE);
    colourPtrs_.resize(rows);
    for (uint32_t r = 0; r < rows; ++r) colourPtrs_[r] = colour_.data() + r * components * width;
    j.colourRows = colourPtrs_.data();
    j.colourRowsWidth = width;
    j.colourRowsRows = rows;
    j.colourRowsComponents = static_cast<uint32_t>(components);
  }

  // Converts single pixels: pixel i sits at x = i of row 0.
  std::vector<Rgb> Convert(JpegColour transform, const std::vector<Pixel4>& pixels, int16_t components) {
    Layout(components, static_cast<uint32_t>(pixels.size()), 1);
    for (size_t i = 0; i < pixels.size(); ++i) {
      for (int16_t c = 0; c < components; ++c) planes_[c][i] = pixels[i][c];
    }
    decoder_.colourTransform = transform;
    SelectColourConverter(inst_.get());
    decoder_.initColour(inst_.get());
    decoder_.convertRows(inst_.get(), 1);
    std::vector<Rgb> out;
    for (size_t i = 0; i < pixels.size(); ++i) out.push_back({colour_[3 * i], colour_[3 * i + 1], colour_[3 * i + 2]});
    return out;
  }

  std::unique_ptr<FilterInstance> inst_;
  JpegDecoder decoder_{};
  uint8_t rangeLimit_[kRangeLimitBytes];
  std::vector<std::vector<uint8_t>> planes_;
  std::vector<std::vector<uint8_t*>> compRowPtrs_;
  std::vector<uint8_t> colour_;
  std::vector<uint8_t*> colourPtrs_;
};

struct PixelCase {
  Pixel4 in;
  Rgb out;
};

void ExpectPixels(const std::vector<PixelCase>& cases, const std::vector<Rgb>& got) {
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].out) << "pixel " << i << " in " << int(cases[i].in[0]) << "," << int(cases[i].in[1])
                                    << "," << int(cases[i].in[2]) << "," << int(cases[i].in[3]);
  }
}

std::vector<Pixel4> Inputs(const std::vector<PixelCase>& cases) {
  std::vector<Pixel4> in;
  for (const auto& c : cases) in.push_back(c.in);
  return in;
}

TEST_F(ConverterFixture, YccToRgbCentresChromaAt127_5) {
  // Hand-worked from the 16-bit tables: crToR[128] = 78709 >> 16 = 1,
  // cbToB[128] = 1, green (-23401 + 21491) >> 16 = -1.
  const std::vector<PixelCase> cases = {
      {{128, 128, 128, 0}, {129, 127, 129}}, {{100, 127, 127, 0}, {99, 101, 99}},
      {{255, 128, 128, 0}, {255, 254, 255}}, {{0, 128, 255, 0}, {179, 0, 1}},
      {{128, 100, 100, 0}, {89, 157, 79}},   {{0, 0, 0, 0}, {0, 135, 0}},
      {{255, 255, 255, 0}, {255, 120, 255}},
  };
  ExpectPixels(cases, Convert(kColourYcc, Inputs(cases), 3));
}

TEST_F(ConverterFixture, YccInCompressionSevenWithTablesHasNoChromaShift) {
  // Greenish chroma (both below 128) must stay green in a JPEG-compressed
  // TIFF with JPEGTables, exactly as in any other stream.
  decoder_.compression = 7;
  decoder_.hasJpegTables = 1;
  const std::vector<PixelCase> cases = {{{128, 100, 100, 0}, {89, 157, 79}}, {{100, 127, 127, 0}, {99, 101, 99}}};
  ExpectPixels(cases, Convert(kColourYcc, Inputs(cases), 3));
}

TEST_F(ConverterFixture, CmykConverters) {
  // Interpolated model: 255 = no ink. Full yellow is corner 2, full black
  // corner 1 (35.01153, 31.00812, 32.00251), truncated.
  const std::vector<PixelCase> interpolated = {
      {{255, 255, 255, 255}, {255, 255, 255}}, {{0, 0, 0, 0}, {0, 0, 0}},
      {{255, 255, 0, 255}, {255, 241, 0}},     {{255, 255, 255, 0}, {35, 31, 32}},
      {{0, 255, 255, 255}, {0, 172, 239}},
  };
  decoder_.lastAppMarker = kNoAppMarker;
  ExpectPixels(interpolated, Convert(kColourCmyk, Inputs(interpolated), 4));

  // Plain CMYK (0 = no ink): ((255 - c) x (255 - k) + 127) >> 8; e.g.
  // (155 x 235 + 127) >> 8 = 142.
  const std::vector<PixelCase> plain = {
      {{0, 0, 0, 0}, {254, 254, 254}}, {{255, 0, 0, 0}, {0, 254, 254}}, {{0, 0, 0, 255}, {0, 0, 0}},
      {{100, 50, 0, 20}, {142, 188, 234}},
      {{127, 0, 0, 0}, {127, 254, 254}},  // 128 x 255 = 127 x 256 + 128: rounds down
  };
  decoder_.lastAppMarker = 1;  // last APP segment an APP1: not Adobe-inverted
  ExpectPixels(plain, Convert(kColourCmyk, Inputs(plain), 4));

  // Adobe CMYK without transform: c x k / 255. YCCK: k x (255 - RGB') / 255
  // with RGB' = (129, 127, 129) for Y = Cb = Cr = 128.
  const std::vector<PixelCase> stored = {{{200, 100, 50, 128}, {100, 50, 25}}, {{255, 255, 255, 255}, {255, 255, 255}}};
  ExpectPixels(stored, Convert(kColourStored, Inputs(stored), 4));
  const std::vector<PixelCase> ycck = {{{128, 128, 128, 255}, {126, 128, 126}}, {{128, 128, 128, 0}, {0, 0, 0}}};
  ExpectPixels(ycck, Convert(kColourYcck, Inputs(ycck), 4));
}

TEST_F(ConverterFixture, ThreeComponentStreamsAlwaysDeliverThreeBytes) {
  // Undecided transform and identifiers 1, 4, 5: component 0 in all three
  // bytes (the header announces 24 bits). Old-style RGB: the components as
  // stored.
  const std::vector<PixelCase> first = {{{10, 20, 30, 0}, {10, 10, 10}}, {{200, 1, 2, 0}, {200, 200, 200}}};
  ExpectPixels(first, Convert(kColourUndecided, Inputs(first), 3));
  ExpectPixels(first, Convert(kColour145, Inputs(first), 3));
  const std::vector<PixelCase> rgb = {{{10, 20, 30, 0}, {10, 20, 30}}};
  ExpectPixels(rgb, Convert(kColourOldStyleRgb, Inputs(rgb), 3));
  ExpectPixels(rgb, Convert(kColourStored, Inputs(rgb), 3));
}

TEST_F(ConverterFixture, ConverterChoice) {
  struct Case {
    JpegColour transform;
    int16_t components;
    uint16_t lastApp;
    uint16_t compression;
    uint16_t model;
  };
  const Case cases[] = {
      {kColourGrey, 1, kNoAppMarker, 0, kModelGrey},
      {kColourYcc, 1, 0, 7, kModelGrey},
      {kColourYcc, 3, 0, 0, kModelYcc},
      {kColourUndecided, 3, 14, 0, kModelFirstComponent},
      {kColour145, 3, kNoAppMarker, 0, kModelFirstComponent},
      {kColourCmyk, 4, kNoAppMarker, 0, kModelCmykInterpolated},
      {kColourCmyk, 4, 14, 0, kModelCmykInterpolated},
      {kColourCmyk, 4, 14, 7, kModelCmykInterpolated},
      {kColourCmyk, 4, 1, 0, kModelCmyk},             // was component 0 alone
      {kColourCmyk, 4, 0, 7, kModelCmyk},
      {kColourCmyk, 4, 13, 6, kModelCmyk},
      {kColourCmyk, 4, kNoAppMarker, 7, kModelCmyk},  // libtiff's CMYK strips: was inverted
      {kColourCmyk, 4, kNoAppMarker, 6, kModelCmyk},
      {kColourStored, 3, 14, 0, kModelStoredRgb},
      {kColourStored, 4, 14, 0, kModelStoredCmyk},
      {kColourOldStyleRgb, 3, 0, 6, kModelStoredRgb},
      {kColourYcck, 4, 14, 0, kModelYcck},
  };
  for (const Case& c : cases) {
    decoder_.colourTransform = c.transform;
    decoder_.componentCount = c.components;
    decoder_.lastAppMarker = c.lastApp;
    decoder_.compression = c.compression;
    SelectColourConverter(inst_.get());
    EXPECT_EQ(decoder_.colourModel, c.model) << "transform " << static_cast<int>(c.transform) << " components " << c.components;
    EXPECT_EQ(decoder_.convertRows == ConvertGrey, c.model == kModelGrey) << "transform " << static_cast<int>(c.transform);
    const bool tables = c.model == kModelYcc || c.model == kModelYcck;
    EXPECT_EQ(decoder_.initColour == BuildYccTables, tables) << "transform " << static_cast<int>(c.transform);
  }
}

TEST(ReferenceRemap, StudioRangeExpandsToFullRange) {
  // Y' = (v - 16) x 255 / 219, C' = 128 + (v - 128) x 127 / 112, truncated
  // toward zero and clamped: 125 -> 27795 / 219 = 126.9 -> 126,
  // 184 -> 128 + 63.5 -> 191, 72 -> 128 - 63.5 -> 65.
  const uint32_t studio[6] = {16, 235, 128, 240, 128, 240};
  uint8_t remap[768];
  ASSERT_TRUE(FillReferenceRemap(studio, remap));
  struct Case {
    uint32_t component;  // 0 Y, 1 Cb, 2 Cr
    uint8_t in, out;
  };
  const Case cases[] = {
      {0, 16, 0},    {0, 235, 255}, {0, 125, 126}, {0, 0, 0},      {0, 255, 255},
      {1, 240, 255}, {1, 16, 1},    {1, 128, 128}, {1, 184, 191}, {1, 72, 65},
      {2, 240, 255}, {2, 16, 1},    {2, 128, 128}, {2, 255, 255}, {2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remap[256 * c.component + c.in], c.out) << "component " << c.component << " sample " << int(c.in);
  }
  // No expansion: full range, and pairs that give no range at all.
  const uint32_t none[][6] = {{0, 255, 128, 255, 128, 255}, {16, 16, 128, 240, 128, 240}, {16, 235, 128, 240, 9, 9}};
  for (const auto& reference : none) {
    uint8_t untouched[768];
    std::memset(untouched, 0xA5, sizeof untouched);
    EXPECT_FALSE(FillReferenceRemap(reference, untouched)) << reference[0] << " " << reference[1];
    EXPECT_EQ(untouched[100], 0xA5);
  }
}

TEST_F(ConverterFixture, StudioRangeOnlyForOldStyleYccTiffs) {
  // ReferenceBlackWhite 16 235 128 240 128 240 on a YCbCr image. Y 235 and
  // 16 with neutral chroma become 255 and 0 before the converter, which
  // takes (255, 128, 128) to (255, 254, 255) and (0, 128, 128) to (1, 0, 1);
  // unexpanded 235 gives (236, 234, 236).
  TiffImageDesc& image = inst_->state.image;
  image.slots[kSlotPhotometric].present = 1;
  image.slots[kSlotPhotometric].value = 6;
  TagValue& rbw = image.slots[kSlotReferenceBlackWhite];
  auto* values = static_cast<uint32_t*>(MemAllocLockedZero(6 * sizeof(uint32_t), &rbw.block));
  ASSERT_NE(values, nullptr);
  const uint32_t studio[6] = {16, 235, 128, 240, 128, 240};
  std::memcpy(values, studio, sizeof studio);
  rbw.data = reinterpret_cast<uint8_t*>(values);  // held locked, as a loaded record holds its block
  rbw.present = 1;
  rbw.allocated = 1;
  rbw.type = kTypeLong;
  rbw.count = 6;
  rbw.blockCount = 6;
  // The decoder reads the directory through what the JPEG-in-TIFF set-up
  // copies of it.
  TakeTiffConstraints(inst_.get());
  const std::vector<Pixel4> in = {{235, 128, 128, 0}, {16, 128, 128, 0}};
  struct Case {
    uint16_t compression;
    uint16_t model;
    std::vector<Rgb> out;
  };
  const Case cases[] = {
      {6, kModelYccExpanded, {{255, 254, 255}, {1, 0, 1}}},
      {7, kModelYcc, {{236, 234, 236}, {17, 15, 17}}},  // plain JFIF YCbCr whatever the field says
      {0, kModelYcc, {{236, 234, 236}, {17, 15, 17}}},  // a JPEG file
  };
  for (const Case& c : cases) {
    decoder_.compression = c.compression;
    EXPECT_EQ(Convert(kColourYcc, in, 3), c.out) << "compression " << c.compression;
    EXPECT_EQ(decoder_.colourModel, c.model) << "compression " << c.compression;
  }
  // Set up again for the same record: the table it owns is refilled, not
  // obtained twice (TearDown finds every block freed).
  decoder_.compression = 6;
  uint8_t* const first = decoder_.sampleRemap;
  EXPECT_EQ(Convert(kColourYcc, in, 3)[0], (Rgb{255, 254, 255}));
  EXPECT_EQ(decoder_.sampleRemap, first);
  // Another photometric with the same field is left alone.
  image.slots[kSlotPhotometric].value = 2;
  TakeTiffConstraints(inst_.get());
  EXPECT_EQ(Convert(kColourYcc, in, 3)[0], (Rgb{236, 234, 236}));
}

TEST_F(ConverterFixture, OneComponentRowsAreTheSampleRows) {
  // A 5-pixel grey frame of one 8-row MCU row: nothing is converted, the
  // host gets the rows of the sample set the IDCT just filled, and none
  // past the MCU row.
  Layout(1, 5, 8);
  decoder_.colourTransform = kColourGrey;
  SelectColourConverter(inst_.get());
  JpegComponent grey{};
  grey.h = grey.v = 1;
  grey.alignedWidth = 8;
  decoder_.scanComponents[0] = &grey;
  decoder_.scanComponentCount = 1;
  decoder_.maxH = decoder_.maxV = 1;
  decoder_.rowsPerMcuRow = 8;
  std::vector<uint8_t> samples(2 * 10 * 8, 0);
  std::vector<uint8_t*> sets[2];
  JpegInstanceState& j = inst_->state.jpeg;
  for (int set = 0; set < 2; ++set) {
    for (int r = 0; r < 10; ++r) sets[set].push_back(samples.data() + (set * 10 + r) * 8);
    j.sampleRows[set][0] = sets[set].data();
  }
  j.bufV[0] = 1;
  j.bufAlignedWidth[0] = 8;
  decoder_.bufferToggle = 1;
  decoder_.convertRows(inst_.get(), 8);
  EXPECT_EQ(DeliverableRows(inst_.get()), 8u);
  for (uint32_t r = 0; r < 8; ++r) EXPECT_EQ(DeliveredRow(inst_.get(), r), sets[1][r]) << r;
  EXPECT_EQ(DeliveredRow(inst_.get(), 8), nullptr);
  for (uint8_t b : colour_) EXPECT_EQ(b, 0xEE);
  j.sampleRows[0][0] = j.sampleRows[1][0] = nullptr;
}

TEST_F(ConverterFixture, ConvertersStayInsideTheirRows) {
  // Three rows of a 5-pixel CMYK frame: the colour rows take 15 of their
  // 20 bytes; a row count beyond the buffers converts only the rows there
  // are.
  Layout(4, 5, 3);
  decoder_.colourTransform = kColourCmyk;
  decoder_.lastAppMarker = 1;
  SelectColourConverter(inst_.get());
  decoder_.convertRows(inst_.get(), 7);
  for (uint32_t r = 0; r < 3; ++r) {
    for (uint32_t b = 0; b < 20; ++b) EXPECT_EQ(colour_[r * 20 + b], b < 15 ? 254 : 0xEE) << r << "," << b;
  }
  for (size_t i = 60; i < colour_.size(); ++i) EXPECT_EQ(colour_[i], 0xEE) << i;
}

// Every kernel set's YCbCr row routine against the plain one, chroma at
// full and at half resolution, every width from 1 to 100 and a long row:
// same bytes, and nothing written past the row's pixels.
TEST(ColourRows, EveryKernelSetGivesThePlainYccRows) {
  uint8_t limitTable[kRangeLimitBytes];
  FillRangeLimitTable(limitTable);
  // The tables as BuildYccTables fills them.
  int16_t crToR[256], cbToB[256];
  int32_t crToG[256], cbToG[256];
  for (int32_t i = 0; i < 256; ++i) {
    crToR[i] = static_cast<int16_t>((-11682187 + 91882 * i) >> 16);
    cbToB[i] = static_cast<int16_t>((-14773807 + 116130 * i) >> 16);
    crToG[i] = 5967255 - 46802 * i;
    cbToG[i] = 2908403 - 22554 * i;
  }
  uint32_t seed = 5;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  std::vector<uint16_t> sets;
  for (const uint16_t k : {kJpegKernelsSse2, kJpegKernelsAvx2}) {
    SetJpegKernelCap(k);
    if (ChooseJpegKernels() == k) sets.push_back(k);
  }
  SetJpegKernelCap(-1);
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 100; ++w) widths.push_back(w);
  widths.push_back(4000);
  for (const uint8_t chromaShift : {uint8_t{0}, uint8_t{1}}) {
    const uint8_t shift[kJpegMaxComponents] = {0, chromaShift, chromaShift, 0};
    const JpegColourRowFn plain = ColourRowRoutine(kModelYcc, kJpegKernelsPlain, shift);
    for (const uint32_t width : widths) {
      std::vector<uint8_t> y(width), cb(width), cr(width);
      for (uint32_t x = 0; x < width; ++x) {
        y[x] = next();
        cb[x] = next();
        cr[x] = next();
      }
      // Extremes where the sums leave 0..255 on both sides.
      if (width > 3) {
        y[0] = 0, cb[0] = 0, cr[0] = 0;
        y[1] = 255, cb[1] = 255, cr[1] = 255;
      }
      JpegColourRow row{};
      row.in[0] = y.data();
      row.in[1] = cb.data();
      row.in[2] = cr.data();
      for (uint32_t c = 0; c < kJpegMaxComponents; ++c) row.shift[c] = shift[c];
      row.width = width;
      row.crToR = crToR;
      row.cbToB = cbToB;
      row.crToG = crToG;
      row.cbToG = cbToG;
      row.limit = limitTable + kRangeLimitCentre;
      std::vector<uint8_t> want(3 * width + 64, 0xEE);
      row.out = want.data();
      plain(&row);
      for (const uint16_t set : sets) {
        std::vector<uint8_t> got(3 * width + 64, 0xEE);
        row.out = got.data();
        ColourRowRoutine(kModelYcc, set, shift)(&row);
        ASSERT_EQ(got, want) << "kernel set " << set << ", chroma shift " << int(chromaShift) << ", width " << width;
      }
    }
  }
}

// ---- Upsampling -------------------------------------------------------------------

TEST(Upsample, ReplicationRepeatsSamplesAndRows) {
  const uint8_t input[3] = {1, 2, 3};
  const uint8_t* in[1] = {input};
  uint8_t out[3][8];
  std::memset(out, 0xEE, sizeof(out));
  uint8_t* outRows[3] = {out[0], out[1], out[2]};
  ReplicateUpsample(in, outRows, 3, 2, 2, 8);
  const uint8_t expected[8] = {1, 1, 2, 2, 3, 3, 0xEE, 0xEE};
  for (int r = 0; r < 2; ++r) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out[r][x], expected[x]) << r << "," << x;
  }
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out[2][x], 0xEE);
  // hx = 4 cut at the output width: only whole replicated samples fit.
  std::memset(out, 0xEE, sizeof(out));
  ReplicateUpsample(in, outRows, 3, 4, 1, 7);
  const uint8_t four[8] = {1, 1, 1, 1, 0xEE, 0xEE, 0xEE, 0xEE};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out[0][x], four[x]) << x;
}

// A 4:2:0 frame, 16 x 16: luma 2x2 (one row group = 2 rows), chroma 1x1
// (one group = 1 row, covering 2 output rows).
class UpsampleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_unique<FilterInstance>();
    inst_->state.jpeg.currentDecoder = &d_;
    d_.maxH = 2;
    d_.maxV = 2;
    d_.componentCount = 3;
    d_.scanComponentCount = 3;
    const uint16_t factors[3] = {2, 1, 1};
    JpegInstanceState& j = inst_->state.jpeg;
    for (uint16_t c = 0; c < 3; ++c) {
      comps_[c] = {};
      comps_[c].id = static_cast<uint16_t>(c + 1);
      comps_[c].index = c;
      comps_[c].h = comps_[c].v = factors[c];
      comps_[c].alignedWidth = 8u * factors[c];
      const uint32_t rows = kJpegRowGroups * factors[c];
      samples_[c].assign(rows * comps_[c].alignedWidth, 0);
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t x = 0; x < comps_[c].alignedWidth; ++x) {
          samples_[c][r * comps_[c].alignedWidth + x] = static_cast<uint8_t>(100 * c + 10 * r + x);
        }
        sampleRowPtrs_[c].push_back(samples_[c].data() + r * comps_[c].alignedWidth);
      }
      j.bufAlignedWidth[c] = comps_[c].alignedWidth;
      j.bufV[c] = factors[c];
      j.sampleRows[0][c] = sampleRowPtrs_[c].data();
      out_[c].assign(16 * 16, 0xEE);
      for (uint32_t r = 0; r < 16; ++r) outRowPtrs_[c].push_back(out_[c].data() + 16 * r);
      j.componentRows[c] = outRowPtrs_[c].data();
    }
    j.compRowsWidth = 16;
    j.compRowsRows = 16;
    j.compRowsCount = 3;
  }

  std::unique_ptr<FilterInstance> inst_;
  JpegDecoder d_{};
  JpegComponent comps_[3];
  std::vector<uint8_t> samples_[3];
  std::vector<uint8_t*> sampleRowPtrs_[3];
  std::vector<uint8_t> out_[3];
  std::vector<uint8_t*> outRowPtrs_[3];
};

TEST_F(UpsampleFixture, ChromaCoversTwoByTwoSquaresInFrameOrder) {
  // Scan lists the components out of frame order: each still lands in its
  // own frame component's rows.
  d_.scanComponents[0] = &comps_[2];
  d_.scanComponents[1] = &comps_[0];
  d_.scanComponents[2] = &comps_[1];
  inst_->state.jpeg.sampleRows[0][0] = sampleRowPtrs_[2].data();
  inst_->state.jpeg.sampleRows[0][1] = sampleRowPtrs_[0].data();
  inst_->state.jpeg.sampleRows[0][2] = sampleRowPtrs_[1].data();
  for (uint32_t k = 0; k < 3; ++k) {
    const uint32_t c = d_.scanComponents[k]->index;
    inst_->state.jpeg.bufAlignedWidth[k] = comps_[c].alignedWidth;
    inst_->state.jpeg.bufV[k] = comps_[c].v;
  }
  ASSERT_EQ(SelectUpsamplers(inst_.get()), 0);
  EXPECT_EQ(d_.upsample[0], ReplicateUpsample);
  EXPECT_EQ(d_.upsample[1], CopyUpsample);
  // Row group 3 into output group 5: luma rows 6, 7 -> output rows 10, 11;
  // chroma row 3 -> output rows 10, 11, each sample twice.
  UpsampleComponents(inst_.get(), 0, 3, 5);
  for (uint32_t r = 0; r < 16; ++r) {
    for (uint32_t x = 0; x < 16; ++x) {
      const bool inGroup = r == 10 || r == 11;
      const uint8_t luma = inGroup ? static_cast<uint8_t>(10 * (6 + r - 10) + x) : 0xEE;
      EXPECT_EQ(out_[0][16 * r + x], luma) << r << "," << x;
      for (uint32_t c = 1; c < 3; ++c) {
        const uint8_t chroma = inGroup ? static_cast<uint8_t>(100 * c + 30 + x / 2) : 0xEE;
        EXPECT_EQ(out_[c][16 * r + x], chroma) << c << ":" << r << "," << x;
      }
    }
  }
}

TEST_F(UpsampleFixture, FactorsThatDoNotDivideTheMaximumAreRefused) {
  d_.maxH = 4;
  comps_[0].h = 4;
  comps_[1].h = 3;
  d_.scanComponents[0] = &comps_[0];
  d_.scanComponents[1] = &comps_[1];
  d_.scanComponents[2] = &comps_[2];
  EXPECT_EQ(SelectUpsamplers(inst_.get()), 9);
}

// ---- YCbCr against libjpeg-turbo --------------------------------------------------

struct LibjpegRaw {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

LibjpegRaw DecodeAs(const std::vector<uint8_t>& jpeg, J_COLOR_SPACE space) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = space;
  d.dct_method = JDCT_ISLOW;
  d.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&d);
  LibjpegRaw raw;
  raw.width = d.output_width;
  raw.height = d.output_height;
  raw.pixels.resize(static_cast<size_t>(raw.width) * raw.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = raw.pixels.data() + static_cast<size_t>(d.output_scanline) * raw.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return raw;
}

TEST_F(ConverterFixture, YccToRgbWithinOneOfLibjpegOnTheSameSamples) {
  // A 4:4:4 file of random colours; libjpeg delivers its YCbCr samples and
  // its own RGB from them. Our converter runs on the YCbCr samples.
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> rgb(w * h * 3);
  uint32_t seed = 7;
  for (auto& b : rgb) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = rgb.data() + c.next_scanline * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const std::vector<uint8_t> jpeg(mem, mem + size);
  std::free(mem);

  const LibjpegRaw ycc = DecodeAs(jpeg, JCS_YCbCr);
  const LibjpegRaw ref = DecodeAs(jpeg, JCS_RGB);
  ASSERT_EQ(ycc.pixels.size(), static_cast<size_t>(w * h * 3));
  std::vector<Pixel4> pixels;
  for (uint32_t i = 0; i < w * h; ++i) pixels.push_back({ycc.pixels[3 * i], ycc.pixels[3 * i + 1], ycc.pixels[3 * i + 2], 0});
  const std::vector<Rgb> ours = Convert(kColourYcc, pixels, 3);
  int maxDiff = 0;
  double sum = 0;
  for (uint32_t i = 0; i < w * h; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      const int d = std::abs(int(ours[i][ch]) - int(ref.pixels[3 * i + ch]));
      maxDiff = std::max(maxDiff, d);
      sum += d;
    }
  }
  std::printf("YCbCr->RGB vs libjpeg on %u pixels: max diff %d, mean %.4f\n", w * h, maxDiff, sum / (w * h * 3));
  EXPECT_LE(maxDiff, 1);
}

// ---- CMYK in a JPEG-compressed TIFF -----------------------------------------------

TEST(CmykTiff, LibtiffWrittenStripsMatchLibtiffsRendering) {
  // libtiff writes photometric-5 JPEG strips without any APP segment; TIFF
  // CMYK means 0 = no ink. The page must look as libtiff renders it (it
  // used to come out inverted: white paper as black).
  testsupport::Picture picture = testsupport::SyntheticPicture(48, 32, 4, 5);
  for (uint32_t x = 0; x < 48; ++x) {  // a row of blank paper
    for (int ch = 0; ch < 4; ++ch) picture.samples[4 * x + ch] = 0;
  }
  testsupport::JpegTiffOptions options;
  options.photometric = 5;
  options.quality = 95;
  const std::vector<uint8_t> tiff = testsupport::LibtiffJpegTiff(picture, options);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("rasterin-cmyk-" + std::to_string(getpid()) + ".tif")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(tiff.data()), static_cast<std::streamsize>(tiff.size()));
  const testsupport::ReferenceImage reference = testsupport::LibtiffRgba(path, 0);
  std::filesystem::remove(path);
  ASSERT_TRUE(reference.ok()) << reference.error;

  const testsupport::FilterDecode decoded = testsupport::DecodeWithFilter(refhost::LinkedFilterApi(), tiff, 1501);
  ASSERT_EQ(decoded.pages.size(), 1u);
  const testsupport::Comparison cmp = testsupport::ComparePage(decoded.pages[0], reference, false);
  std::printf("libtiff CMYK JPEG TIFF vs libtiff RGBA: max %u, mean %.3f, psnr %.1f dB\n", cmp.maxDifference,
              cmp.meanDifference, cmp.psnr);
  EXPECT_TRUE(cmp.sizeMatches) << cmp.note;
  EXPECT_LE(cmp.maxDifference, 4u);
  EXPECT_LT(cmp.meanDifference, 1.0);
  EXPECT_TRUE(decoded.memory.Clean()) << decoded.memory.Describe();
}

}  // namespace
}  // namespace rasterin
