// Progressive JPEG decoding through the filter (extension bit set, whole
// calling order on the reference host) beside libjpeg-turbo (integer slow
// IDCT, replication upsampling, no block smoothing) on the same files in the
// same run, one thread. Files written at start-up, 3.1 megapixels:
// greyscale and 4:2:0 with libjpeg's default progression, and 4:2:0 with
// restart markers every MCU row. Counter Mpixels: megapixels per second.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "rasterin/options.h"
#include "bench_jpeg.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/streams.h"
#include "support/jpeg_references.h"

namespace {

// Both sides are multiples of 16, so the 4:2:0 files divide into whole MCUs with no padding: 2048
// / 16 = 128 across and 1536 / 16 = 96 down.
constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 1536;

struct ProgressiveFile {
  const char* name;
  std::vector<uint8_t> bytes;
  testsupport::JpegSpace space;
};

const std::vector<ProgressiveFile>& Files() {
  // Encoded once, on the first call, which both benchmarks make ahead of their timed loops; after
  // that they share the same bytes.
  static const std::vector<ProgressiveFile> files = [] {
    using testsupport::JpegSpace;
    auto make = [](const char* name, JpegSpace space, unsigned restartRows) {
      testsupport::EncodeOptions o;
      o.space = space;
      // Grey has a single component, sampled 1x1; colour takes 2x2 luma, which makes it 4:2:0.
      o.h0 = space == JpegSpace::kGrey ? 1 : 2;
      o.v0 = o.h0;
      o.quality = 85;
      o.progressive = true;
      o.restartRows = restartRows;
      const testsupport::Picture p =
          testsupport::SyntheticPicture(kWidth, kHeight, space == JpegSpace::kGrey ? 1 : 3, 13);
      return ProgressiveFile{name, testsupport::LibjpegEncode(p, o), space};
    };
    // The position in this list is the benchmark argument, so the order here decides which file
    // each number means.
    return std::vector<ProgressiveFile>{make("progressive_grey", JpegSpace::kGrey, 0),
                                        make("progressive_ycc420", JpegSpace::kYcc, 0),
                                        make("progressive_ycc420_restarts", JpegSpace::kYcc, 1)};
  }();
  return files;
}


void BM_FilterProgressive(benchmark::State& state) {
  const ProgressiveFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  // The option is global, not per session: it is set before the first open and cleared after the
  // loop, which the error path also reaches through break.
  refhost::SetGlobalOption(kOptionExtensions, kExtProgressiveJpeg);
  for (auto _ : state) {
    benchjpeg::RowSink sink;
    HostFile* file = refhost::OpenMemoryStream(f.bytes);
    {
      refhost::FilterSession session(api, &sink);
      refhost::OpenOptions options;
      options.formatId = 1535;
      const refhost::DocumentResult r = refhost::RunDocument(session, file, options);
      // A decode that reports success but delivers fewer rows than the picture has counts as a
      // failure, since its time would flatter the filter.
      if (!r.ok || r.rows != kHeight) {
        state.SkipWithError(("filter: " + r.error).c_str());
        refhost::CloseStream(file);
        break;
      }
      // The session reads from the stream, so it is closed first.
      session.Close();
    }
    refhost::CloseStream(file);
    benchmark::DoNotOptimize(sink.checksum);
  }
  refhost::ClearGlobalOption(kOptionExtensions);
  refhost::MemoryReset();
  benchjpeg::SetMpixelCounter(state, kWidth, kHeight);
}

void BM_LibjpegProgressive(benchmark::State& state) {
  const ProgressiveFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  // Reused for every row. RGB output needs 2048 * 3 = 6144 bytes and grey 2048, so 8192 holds
  // either.
  std::vector<uint8_t> row(size_t{kWidth} * 4);
  uint64_t checksum = 0;
  for (auto _ : state) {
    if (!benchjpeg::LibjpegDecodeOnce(f.bytes, f.space, benchjpeg::LibjpegMode::kRows, row.data(), &checksum)) {
      state.SkipWithError("libjpeg failed");
      return;
    }
    benchmark::DoNotOptimize(checksum);
  }
  // Each iteration counts 3.145728 megapixels, so 20 iterations in one second report about 62.9.
  benchjpeg::SetMpixelCounter(state, kWidth, kHeight);
}

void ProgressiveFiles(benchmark::internal::Benchmark* b) {
  // The bound must match the number of entries in Files(), which is indexed unchecked.
  for (int i = 0; i < 3; ++i) b->Arg(i);
  b->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_FilterProgressive)->Apply(ProgressiveFiles);
BENCHMARK(BM_LibjpegProgressive)->Apply(ProgressiveFiles);
