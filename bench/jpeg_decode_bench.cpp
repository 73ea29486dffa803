// JPEG decoding through the filter (whole calling order on the reference
// host, rows handed to a sink that only looks at them) beside libjpeg-turbo
// with the integer slow IDCT and replication upsampling, on the same files
// in the same run, one thread. Files are written at start-up: greyscale,
// 4:2:0 and 4:4:4 baseline JPEGs of 3.1 megapixels, and a compression-7
// TIFF of the same size (YCbCr 2x2, 64-row strips; libjpeg decodes each
// strip with the JPEGTables stream in front, as the filter does).
// Counter Mpixels: megapixels decoded per second.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/streams.h"
#include "support/jpeg_references.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 1536;

struct BenchFile {
  std::vector<uint8_t> bytes;            // what the filter reads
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
    auto jpeg = [&](JpegSpace space, int h0, int v0) {
      testsupport::EncodeOptions o;
      o.space = space;
      o.h0 = h0;
      o.v0 = v0;
      o.quality = 85;
      const testsupport::Picture p =
          testsupport::SyntheticPicture(kWidth, kHeight, space == JpegSpace::kGrey ? 1 : 3, 11);
      BenchFile f;
      f.bytes = testsupport::LibjpegEncode(p, o);
      f.streams = {f.bytes};
      f.space = space;
      return f;
    };
    list.push_back(jpeg(JpegSpace::kGrey, 1, 1));
    list.push_back(jpeg(JpegSpace::kYcc, 2, 2));
    list.push_back(jpeg(JpegSpace::kYcc, 1, 1));
    testsupport::JpegTiffOptions t;
    t.photometric = 6;
    t.rowsPerStrip = 64;
    BenchFile tiff;
    tiff.bytes = testsupport::LibtiffJpegTiff(testsupport::SyntheticPicture(kWidth, kHeight, 3, 12), t);
    tiff.formatId = 1501;
    tiff.streams = TiffStreams(tiff.bytes);
    tiff.space = JpegSpace::kYcc;
    list.push_back(std::move(tiff));
    return list;
  }();
  return files;
}

const char* const kNames[] = {"grey", "ycc420", "ycc444", "tiff_jpeg_ycc420"};

// Looks at every row (so none is optimised away) and never stops the filter.
class RowSink : public refhost::CallbackSink {
 public:
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbScanline && !event.data.empty()) checksum += event.data[event.data.size() / 2];
    if (event.id == kCbBailOut) bailed = true;
    return 0;
  }
  uint64_t checksum = 0;
  bool bailed = false;
};

void BM_Filter(benchmark::State& state) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kNames[state.range(0)]);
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
  state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rows"] = static_cast<double>(rows);
}

struct Trap {
  jpeg_error_mgr base;
  jmp_buf escape;
};
void TrapExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<Trap*>(cinfo->err)->escape, 1); }

// One stream decoded row by row into a reused row buffer; no C++ objects in
// this frame (libjpeg errors longjmp out of it).
bool LibjpegDecodeOnce(const std::vector<uint8_t>& stream, testsupport::JpegSpace space, uint8_t* row,
                       uint64_t* checksum) {
  jpeg_decompress_struct cinfo;
  Trap trap;
  cinfo.err = jpeg_std_error(&trap.base);
  trap.base.error_exit = TrapExit;
  if (setjmp(trap.escape)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (space == testsupport::JpegSpace::kYcc) {
    cinfo.jpeg_color_space = JCS_YCbCr;
    cinfo.out_color_space = JCS_RGB;
  }
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
    *checksum += row[cinfo.output_width / 2];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

void BM_Libjpeg(benchmark::State& state) {
  const BenchFile& f = Files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(kNames[state.range(0)]);
  std::vector<uint8_t> row(size_t{kWidth} * 4);
  uint64_t checksum = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& s : f.streams) {
      if (!LibjpegDecodeOnce(s, f.space, row.data(), &checksum)) {
        state.SkipWithError("libjpeg failed");
        return;
      }
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void Files4(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 4; ++i) b->Arg(i);
  b->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Filter)->Apply(Files4);
BENCHMARK(BM_Libjpeg)->Apply(Files4);
