// JPEG decoding through the filter beside libjpeg-turbo on the same files in
// the same run, one thread.
//
// Files are written at start-up: 12-megapixel (4000 x 3000) baseline JPEGs,
// quality 85 — greyscale, 4:2:0, 4:4:4, 4:2:2, 4:2:0 with a restart marker
// after every MCU row — and a compression-7 TIFF of the same size (YCbCr
// 2x2, 64-row strips; libjpeg decodes each strip with the JPEGTables stream
// in front, as the filter does).
//
//   BM_Filter   whole calling order on the reference host, rows handed to a
//               sink that only looks at them;
//   BM_Libjpeg  jpeg_read_scanlines with the integer slow IDCT and
//               replication upsampling (the filter's arithmetic), RGB or grey;
//   BM_FilterStages / BM_LibjpegStages  the same decodes split by stage
//               (ours also with each lower kernel set)
//               (counters huffman_ms, idct_ms, colour_ms per decode). Ours is
//               timed around each stage call; libjpeg's is derived from three
//               decodes: jpeg_skip_scanlines over every row (entropy decoding
//               only), raw component rows (+ IDCT) and RGB or grey rows
//               (+ upsampling and colour).
//   BM_FilterSmooth / BM_LibjpegFancy  the colour files with smooth chroma
//               (extension bit) beside libjpeg's default triangle-filter
//               upsampling, everything else as BM_Filter / BM_Libjpeg.
// Counter Mpixels: megapixels decoded per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "bench_jpeg.h"
#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"
#include "jpeg/idct.h"
#include "jpeg/jpeg_entry.h"
#include "jpeg/marker_reader.h"
#include "jpeg/upsample_colour.h"
#include "refhost/callback_table.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "rasterin/options.h"
#include "refhost/streams.h"
#include "support/jpeg_references.h"

namespace {

using benchjpeg::LibjpegDecodeOnce;
using benchjpeg::LibjpegMode;
using benchjpeg::RowSink;

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

struct BenchFile {
  const char* name;
  std::vector<uint8_t> bytes;                 // what the filter reads
  uint16_t formatId = 1535;
  std::vector<std::vector<uint8_t>> streams;  // what libjpeg decodes (tables + strip for TIFF)
  testsupport::JpegSpace space = testsupport::JpegSpace::kYcc;
};

std::vector<std::vector<uint8_t>> TiffStreams(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> out;
  std::string path = (std::filesystem::temp_directory_path() / "rasterin_bench_XXXXXX").string();
  char* name = path.data();
  const int fd = mkstemp(name);
  if (fd < 0) return out;
  FILE* f = fdopen(fd, "wb");
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(name, "r");
  if (tif != nullptr) {
    uint32_t count = 0;
    void* data = nullptr;
    std::vector<uint8_t> tables;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &data) && count > 2) {
      tables.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count - 2);  // without EOI
    }
    uint64_t* sizes = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &sizes);
    for (uint32_t s = 0; sizes != nullptr && s < TIFFNumberOfStrips(tif); ++s) {
      std::vector<uint8_t> raw(static_cast<size_t>(sizes[s]));
      const tmsize_t got = TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size()));
      if (got < 2) continue;
      std::vector<uint8_t> stream = tables;
      stream.insert(stream.end(), raw.begin() + (tables.empty() ? 0 : 2), raw.begin() + got);
      out.push_back(std::move(stream));
    }
    TIFFClose(tif);
  }
  std::remove(name);
  return out;
}

const std::vector<BenchFile>& Files() {
  static const std::vector<BenchFile> files = [] {
    std::vector<BenchFile> list;
    using testsupport::JpegSpace;
    const testsupport::Picture colour = testsupport::SyntheticPicture(kWidth, kHeight, 3, 11);
    const testsupport::Picture grey = testsupport::SyntheticPicture(kWidth, kHeight, 1, 11);
    auto jpeg = [&](const char* name, JpegSpace space, int h0, int v0, unsigned restartRows) {
      testsupport::EncodeOptions o;
      o.space = space;
      o.h0 = h0;
      o.v0 = v0;
      o.quality = 85;
      o.restartRows = restartRows;
      BenchFile f;
      f.name = name;
      f.bytes = testsupport::LibjpegEncode(space == JpegSpace::kGrey ? grey : colour, o);
      f.streams = {f.bytes};
      f.space = space;
      return f;
    };
    list.push_back(jpeg("grey", JpegSpace::kGrey, 1, 1, 0));
    list.push_back(jpeg("ycc420", JpegSpace::kYcc, 2, 2, 0));
    list.push_back(jpeg("ycc444", JpegSpace::kYcc, 1, 1, 0));
    list.push_back(jpeg("ycc422", JpegSpace::kYcc, 2, 1, 0));
    list.push_back(jpeg("ycc420_restart_rows", JpegSpace::kYcc, 2, 2, 1));
    testsupport::JpegTiffOptions t;
    t.photometric = 6;
    t.rowsPerStrip = 64;
    t.quality = 85;
    BenchFile tiff;
    tiff.name = "tiff_jpeg_ycc420";
    tiff.bytes = testsupport::LibtiffJpegTiff(colour, t);
    tiff.formatId = 1501;
    tiff.streams = TiffStreams(tiff.bytes);
    tiff.space = JpegSpace::kYcc;
    list.push_back(std::move(tiff));
    return list;
  }();
  return files;
}


void SetCounters(benchmark::State& state) { benchjpeg::SetMpixelCounter(state, kWidth, kHeight); }

void FilterRun(benchmark::State& state) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  uint64_t rows = 0;
  for (auto _ : state) {
    RowSink sink;
    HostFile* file = refhost::OpenMemoryStream(f.bytes);
    {
      refhost::FilterSession session(api, &sink);
      refhost::OpenOptions options;
      options.formatId = f.formatId;
      const refhost::DocumentResult r = refhost::RunDocument(session, file, options);
      if (!r.ok) {
        state.SkipWithError(("filter: " + r.error).c_str());
        refhost::CloseStream(file);
        break;
      }
      rows = r.rows;
      session.Close();
    }
    refhost::CloseStream(file);
    benchmark::DoNotOptimize(sink.checksum);
  }
  refhost::MemoryReset();
  SetCounters(state);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Filter(benchmark::State& state) { FilterRun(state); }

void BM_FilterSmooth(benchmark::State& state) {
  refhost::SetGlobalOption(kOptionExtensions, kExtSmoothChroma);
  FilterRun(state);
  refhost::ClearGlobalOption(kOptionExtensions);
}

// ---- The filter by stage -----------------------------------------------------------

// A zeroed instance over the file with the reference host's callbacks, the
// way the open entry point sets one up, for calling the JPEG stages in the
// decoder's own order. Only JPEG files (one stream) are timed by stage.
struct StageTimes {
  double huffman = 0, idct = 0, colour = 0;  // seconds
};

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool DecodeByStage(const std::vector<uint8_t>& bytes, StageTimes* times) {
  using namespace rasterin;
  refhost::CallbackRecorder recorder;
  auto inst = std::make_unique<FilterInstance>();
  refhost::InstallCallbacks(inst.get(), &recorder, &VwSetSoRtn, &VwSetUser);
  HostFile* file = refhost::OpenMemoryStream(bytes);
  HostFileHandle* handle = refhost::CreateFileHandle(file);
  inst->state.fileHandle = handle;
  inst->state.fileSize = static_cast<uint32_t>(bytes.size());
  inst->state.formatId = kFormatJfif;
  inst->state.jpeg.currentDecoderIndex = -1;
  inst->save.savedDecoderIndex = -1;
  bool ok = false;
  refhost::BailOutGuard guard{};
  refhost::PushBailOutGuard(&guard);
  if (setjmp(guard.env) == 0) {
    FilterInstance* in = inst.get();
    if (OpenJpegStream(in) == JpegStatus::Ok) {
      BuildRangeLimitTable(in);
      JpegInstanceState& j = in->state.jpeg;
      JpegDecoder* d = j.currentDecoder;
      const uint32_t outWidth = (d->width + 8u * d->maxH - 1) / (8u * d->maxH) * (8u * d->maxH);
      const uint32_t rows = d->rowsPerMcuRow;
      for (int32_t c = 0; c < d->componentCount; ++c) {
        j.componentRows[c] = reinterpret_cast<uint8_t**>(PoolAllocRows(&j.rowArrays, &j.generalBlocks, outWidth, rows));
      }
      j.compRowsCount = static_cast<uint32_t>(d->componentCount);
      j.compRowsRows = rows;
      j.compRowsWidth = outWidth;
      j.colourRows = reinterpret_cast<uint8_t**>(PoolAllocRows(&j.rowArrays, &j.generalBlocks, 3u * outWidth, rows));
      j.colourRowsComponents = 3;
      j.colourRowsRows = rows;
      j.colourRowsWidth = outWidth;
      const uint32_t perIteration = d->scanComponentCount == 1 ? d->scanComponents[0]->v : 1;
      while (d->mcuRowsDone < d->mcuRows) {
        d->bufferToggle = static_cast<uint16_t>(1 - d->bufferToggle);
        for (uint32_t k = 0; k < perIteration && d->mcuRowsDone + k < d->mcuRows; ++k) {
          Clock::time_point t = Clock::now();
          d->decodeMcuRow(in);
          times->huffman += Since(t);
          t = Clock::now();
          InverseDctRows(in, d->bufferToggle, 8 * k);
          times->idct += Since(t);
        }
        const Clock::time_point t = Clock::now();
        if (NeedsComponentRows(d)) {
          for (uint32_t g = 0; g < 8; ++g) UpsampleComponents(in, d->bufferToggle, g, g);
        }
        d->convertRows(in, rows);
        times->colour += Since(t);
        d->mcuRowsDone += perIteration;
      }
      ok = true;
    }
  }
  refhost::PopBailOutGuard(&guard);
  ReleaseJpegResources(inst.get());
  refhost::DestroyFileHandle(handle);
  refhost::CloseStream(file);
  refhost::MemoryReset();
  return ok;
}

void SetStageCounters(benchmark::State& state, const StageTimes& t) {
  const double n = static_cast<double>(state.iterations());
  state.counters["huffman_ms"] = 1e3 * t.huffman / n;
  state.counters["idct_ms"] = 1e3 * t.idct / n;
  state.counters["colour_ms"] = 1e3 * t.colour / n;
}

// range(1): the kernel set (kJpegKernels*), -1 the best this machine runs.
void BM_FilterStages(benchmark::State& state) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  if (f.formatId != 1535) {
    state.SkipWithError("stages are timed on JPEG files");
    return;
  }
  rasterin::SetJpegKernelCap(static_cast<int32_t>(state.range(1)));
  if (state.range(1) >= 0 && rasterin::ChooseJpegKernels() != state.range(1)) {
    rasterin::SetJpegKernelCap(-1);
    state.SkipWithError("kernel set not run by this machine");
    return;
  }
  StageTimes times;
  for (auto _ : state) {
    if (!DecodeByStage(f.bytes, &times)) {
      state.SkipWithError("stage decode failed");
      break;
    }
  }
  rasterin::SetJpegKernelCap(-1);
  SetStageCounters(state, times);
  SetCounters(state);
}

// ---- libjpeg ------------------------------------------------------------------------


bool LibjpegDecodeFile(const BenchFile& f, LibjpegMode mode, std::vector<uint8_t>& row, uint64_t* checksum) {
  for (const std::vector<uint8_t>& s : f.streams) {
    if (!LibjpegDecodeOnce(s, f.space, mode, row.data(), checksum)) return false;
  }
  return true;
}

void LibjpegRun(benchmark::State& state, LibjpegMode mode) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  std::vector<uint8_t> row(size_t{kWidth} * 4);
  uint64_t checksum = 0;
  for (auto _ : state) {
    if (!LibjpegDecodeFile(f, mode, row, &checksum)) {
      state.SkipWithError("libjpeg failed");
      return;
    }
    benchmark::DoNotOptimize(checksum);
  }
  SetCounters(state);
}

void BM_Libjpeg(benchmark::State& state) { LibjpegRun(state, LibjpegMode::kRows); }
void BM_LibjpegFancy(benchmark::State& state) { LibjpegRun(state, LibjpegMode::kFancyRows); }

void BM_LibjpegStages(benchmark::State& state) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  std::vector<uint8_t> row(size_t{kWidth + 64} * 64);
  uint64_t checksum = 0;
  double seconds[3] = {0, 0, 0};
  const LibjpegMode modes[3] = {LibjpegMode::kSkipRows, LibjpegMode::kRawRows, LibjpegMode::kRows};
  for (auto _ : state) {
    for (int m = 0; m < 3; ++m) {
      const Clock::time_point t = Clock::now();
      if (!LibjpegDecodeFile(f, modes[m], row, &checksum)) {
        state.SkipWithError("libjpeg failed");
        return;
      }
      seconds[m] += Since(t);
    }
    benchmark::DoNotOptimize(checksum);
  }
  StageTimes t;
  t.huffman = seconds[0];
  t.idct = seconds[1] - seconds[0];
  t.colour = seconds[2] - seconds[1];
  SetStageCounters(state, t);
}

// Per file: the filter, then libjpeg, then the two stage splits, so a run
// alternates between the decoders (add --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true to interleave repetitions).
// FilterStagesSse2 and FilterStagesPlain split the filter's decode with
// those kernel sets.
const int kRegistered = [] {
  const char* names[] = {"grey", "ycc420", "ycc444", "ycc422", "ycc420_restart_rows", "tiff_jpeg_ycc420"};
  for (int i = 0; i < 6; ++i) {
    const std::string n = names[i];
    auto setup = [](benchmark::internal::Benchmark* b, int file) {
      b->Arg(file)->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    setup(benchmark::RegisterBenchmark(("Filter/" + n).c_str(), BM_Filter), i);
    setup(benchmark::RegisterBenchmark(("Libjpeg/" + n).c_str(), BM_Libjpeg), i);
    if (n == "ycc420" || n == "ycc422" || n == "tiff_jpeg_ycc420") {
      setup(benchmark::RegisterBenchmark(("FilterSmooth/" + n).c_str(), BM_FilterSmooth), i);
      setup(benchmark::RegisterBenchmark(("LibjpegFancy/" + n).c_str(), BM_LibjpegFancy), i);
    }
    if (i < 5) {
      auto stages = [&](const char* name, int kernels) {
        benchmark::RegisterBenchmark((std::string(name) + "/" + n).c_str(), BM_FilterStages)
            ->Args({i, kernels})
            ->ArgNames({"file", "kernels"})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      };
      stages("FilterStages", -1);
      setup(benchmark::RegisterBenchmark(("LibjpegStages/" + n).c_str(), BM_LibjpegStages), i);
      stages("FilterStagesSse2", rasterin::kJpegKernelsSse2);
      stages("FilterStagesPlain", rasterin::kJpegKernelsPlain);
    }
  }
  return 0;
}();

}  // namespace
