// What a host may rely on with threads: one filter instance per thread and
// nothing shared between instances. Several threads decode the same files at
// once, each with its own instance, file object and renderer; every thread
// must see the pages a lone decode gives. Built once more under
// ThreadSanitizer by the test script, where any write the instances share
// (a table filled on first use, a static scratch buffer) is reported.
//
// The workers touch no GoogleTest macro: they record what they saw and the
// main thread compares after joining.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"

namespace {

struct Fixture {
  const char* name;
  uint16_t formatId;
  std::vector<uint8_t> bytes;
};

struct Decoded {
  bool ok = false;
  std::string error;
  std::vector<std::vector<uint8_t>> pages;  // stored samples, then alpha
};

// One page of each strip decoder the filter has or asks the host for.
struct TiffPage {
  uint16_t compression, photometric, samples, bits;
  uint16_t predictor;
};
constexpr TiffPage kPages[] = {
    {COMPRESSION_LZW, PHOTOMETRIC_RGB, 3, 8, PREDICTOR_HORIZONTAL},
    {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1, PREDICTOR_NONE},
    {COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, 1, 8, PREDICTOR_NONE},
    {COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 1, 8, PREDICTOR_NONE},
};

std::vector<uint8_t> MultiPageTiff(const std::filesystem::path& path) {
  constexpr uint32_t kWidth = 83, kHeight = 61;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return {};
  for (const TiffPage& p : kPages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(tif, TIFFTAG_ARTIST, "several threads");
    if (p.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.photometric == PHOTOMETRIC_PALETTE) {
      std::vector<uint16_t> r(256), g(256), b(256);
      for (uint32_t i = 0; i < 256; ++i) {
        r[i] = static_cast<uint16_t>(i * 257);
        g[i] = static_cast<uint16_t>((255 - i) * 257);
        b[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const testsupport::Picture picture = testsupport::SyntheticPicture(kWidth, kHeight, p.samples, p.compression);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < kHeight; ++y) {
      const uint8_t* src = &picture.samples[static_cast<size_t>(y) * kWidth * p.samples];
      if (p.bits == 1) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < kWidth; ++x)
          if (src[x] > 127) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      } else {
        std::copy(src, src + row.size(), row.begin());
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) break;
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return testsupport::ReadFileBytes(path.string());
}

std::vector<Fixture> Fixtures() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rasterin-threads-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Fixture> out;
  out.push_back({"four strip codecs", 1501, MultiPageTiff(dir / "pages.tif")});
  std::filesystem::remove_all(dir);

  testsupport::EncodeOptions jpeg;
  jpeg.restartMcus = 3;
  jpeg.comments = {"decoded on several threads"};
  jpeg.exif = testsupport::ExifBlock(false, 6, 300, 300);
  out.push_back({"4:2:0 JPEG with restarts and EXIF", 1535,
                 testsupport::LibjpegEncode(testsupport::SyntheticPicture(97, 75, 3, 7), jpeg)});
  testsupport::JpegTiffOptions tiled;
  out.push_back({"JPEG inside TIFF", 1501,
                 testsupport::LibtiffJpegTiff(testsupport::SyntheticPicture(64, 48, 3, 9), tiled)});
  return out;
}

// Everything the decode of one file uses is local to this call.
Decoded Decode(const Fixture& f) {
  Decoded out;
  refhost::Renderer renderer;
  HostFile* file = refhost::OpenMemoryStream(f.bytes);
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &renderer);
    refhost::OpenOptions options;
    options.formatId = f.formatId;
    const refhost::DocumentResult result = refhost::RunDocument(session, file, options);
    out.ok = result.ok;
    out.error = result.error;
  }
  refhost::CloseStream(file);
  for (const refhost::RenderedPage& page : renderer.pages()) {
    std::vector<uint8_t> bytes = page.samples;
    bytes.insert(bytes.end(), page.alpha.begin(), page.alpha.end());
    out.pages.push_back(std::move(bytes));
  }
  return out;
}

TEST(ConcurrentInstances, ThreadsDecodingAtOnceSeeTheLoneDecode) {
  const std::vector<Fixture> fixtures = Fixtures();
  std::vector<Decoded> lone;
  for (const Fixture& f : fixtures) {
    ASSERT_FALSE(f.bytes.empty()) << f.name;
    lone.push_back(Decode(f));
    ASSERT_TRUE(lone.back().ok) << f.name << ": " << lone.back().error;
    ASSERT_FALSE(lone.back().pages.empty()) << f.name;
  }
  ASSERT_EQ(lone[0].pages.size(), std::size(kPages));

  constexpr unsigned kThreads = 4, kRounds = 3;
  // seen[t][round * fixtures + i]
  std::vector<std::vector<Decoded>> seen(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fixtures, &seen, t] {
      for (unsigned round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < fixtures.size(); ++i)  // each thread starts on a different file
          seen[t].push_back(Decode(fixtures[(i + t) % fixtures.size()]));
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (unsigned t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < seen[t].size(); ++k) {
      const size_t i = (k % fixtures.size() + t) % fixtures.size();
      SCOPED_TRACE(std::string(fixtures[i].name) + ", thread " + std::to_string(t));
      EXPECT_TRUE(seen[t][k].ok) << seen[t][k].error;
      EXPECT_TRUE(seen[t][k].pages == lone[i].pages) << "pages differ from the lone decode";
    }
  }
  const refhost::MemoryReport memory = refhost::MemoryCheck();
  EXPECT_TRUE(memory.Clean()) << memory.Describe();
}

}  // namespace
