// TIFF strip decoding through the filter (whole calling order on the
// reference host, rows handed to a sink that only looks at them) beside
// libtiff decoding the same files from memory in the same run, one thread.
// Files are written with libtiff at start-up, 2048 x 1536 (3.1 megapixels):
// LZW with the horizontal predictor (RGB), PackBits (8-bit grey), Deflate
// (RGB) and CCITT Group 4 (bilevel). libtiff decodes every strip with
// TIFFReadEncodedStrip (predictor undone), no colour conversion; the filter
// also converts and hands over each row, as a host would see it.
// Counter Mpixels: megapixels decoded per second.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/streams.h"
#include "support/jpeg_references.h"

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 1536;

struct Kind {
  const char* name;
  uint16_t compression;
  uint16_t samples;
  uint16_t bits;
  uint16_t photometric;
  uint16_t predictor;
  uint32_t rowsPerStrip;
};

const Kind kKinds[] = {
    {"lzw_rgb_predictor", COMPRESSION_LZW, 3, 8, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, 16},
    {"packbits_grey", COMPRESSION_PACKBITS, 1, 8, PHOTOMETRIC_MINISBLACK, PREDICTOR_NONE, 32},
    {"deflate_rgb", COMPRESSION_ADOBE_DEFLATE, 3, 8, PHOTOMETRIC_RGB, PREDICTOR_NONE, 16},
    {"g4_bilevel", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE, PREDICTOR_NONE, 0},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Writes the image with libtiff to a temporary file and returns its bytes.
std::vector<uint8_t> WriteTiff(const Kind& k) {
  const testsupport::Picture p = testsupport::SyntheticPicture(kWidth, kHeight, k.bits == 1 ? 1 : k.samples, 21);
  std::string path = (std::filesystem::temp_directory_path() / "rasterin_tiff_bench_XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  std::vector<uint8_t> bytes;
  if (tif != nullptr) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rowsPerStrip ? k.rowsPerStrip : kHeight);
    if (k.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, k.predictor);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < kHeight; ++y) {
      const uint8_t* src = p.samples.data() + static_cast<size_t>(y) * kWidth * p.channels;
      if (k.bits == 1) {
        // Ordered dither of the grey picture: text-like edges and flat runs.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < kWidth; ++x) {
          const uint32_t threshold = ((x & 3) * 4 + (y & 3)) * 16 + 8;
          if (src[x] < threshold) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      } else {
        std::memcpy(row.data(), src, row.size());
      }
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    bytes.resize(static_cast<size_t>(std::filesystem::file_size(path)));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
      if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
      std::fclose(f);
    }
  }
  std::remove(path.c_str());
  return bytes;
}

const std::vector<std::vector<uint8_t>>& Files() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    std::vector<std::vector<uint8_t>> list;
    for (const Kind& k : kKinds) list.push_back(WriteTiff(k));
    return list;
  }();
  return files;
}

// Looks at every row (so none is optimised away) and never stops the filter.
class RowSink : public refhost::CallbackSink {
 public:
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if ((event.id == kCbScanline || event.id == kCbScanlineWithMask) && !event.data.empty())
      checksum += event.data[event.data.size() / 2];
    return 0;
  }
  uint64_t checksum = 0;
};

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& file) {
  state.SetLabel(kKinds[state.range(0)].name);
  state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fileKB"] = static_cast<double>(file.size()) / 1024.0;
}

void BM_TiffFilter(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Files()[static_cast<size_t>(state.range(0))];
  if (bytes.empty()) {
    state.SkipWithError("libtiff could not write the file");
    return;
  }
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  for (auto _ : state) {
    RowSink sink;
    HostFile* file = refhost::OpenMemoryStream(bytes);
    {
      refhost::FilterSession session(api, &sink);
      refhost::OpenOptions options;
      options.formatId = 1501;
      const refhost::DocumentResult r = refhost::RunDocument(session, file, options);
      session.Close();
      if (!r.ok || r.rows != kHeight) {
        state.SkipWithError(("filter: " + r.error).c_str());
        refhost::CloseStream(file);
        break;
      }
    }
    refhost::CloseStream(file);
    benchmark::DoNotOptimize(sink.checksum);
  }
  refhost::MemoryReset();
  SetCounters(state, bytes);
}

// libtiff over the same bytes in memory.
struct MemoryFile {
  const std::vector<uint8_t>* bytes;
  toff_t position;
};
tsize_t MemRead(thandle_t h, tdata_t buffer, tsize_t size) {
  auto* m = static_cast<MemoryFile*>(h);
  const toff_t left = m->position < m->bytes->size() ? m->bytes->size() - m->position : 0;
  const tsize_t n = static_cast<tsize_t>(static_cast<toff_t>(size) < left ? static_cast<toff_t>(size) : left);
  std::memcpy(buffer, m->bytes->data() + m->position, static_cast<size_t>(n));
  m->position += static_cast<toff_t>(n);
  return n;
}
tsize_t MemWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t MemSeek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<MemoryFile*>(h);
  if (whence == SEEK_SET) m->position = offset;
  if (whence == SEEK_CUR) m->position += offset;
  if (whence == SEEK_END) m->position = m->bytes->size() + offset;
  return m->position;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes->size(); }
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

void BM_TiffLibtiff(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Files()[static_cast<size_t>(state.range(0))];
  if (bytes.empty()) {
    state.SkipWithError("libtiff could not write the file");
    return;
  }
  TIFFSetWarningHandler(nullptr);
  std::vector<uint8_t> strip;
  uint64_t checksum = 0;
  for (auto _ : state) {
    MemoryFile m{&bytes, 0};
    TIFF* tif = TIFFClientOpen("bench", "rm", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (tif == nullptr) {
      state.SkipWithError("libtiff cannot open the file");
      break;
    }
    strip.resize(static_cast<size_t>(TIFFStripSize(tif)));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t s = 0; s < strips; ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
      if (n > 0) checksum += strip[static_cast<size_t>(n) / 2];
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(checksum);
  }
  SetCounters(state, bytes);
}

void AllKinds(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < kKindCount; ++i) b->Arg(i);
  b->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_TiffFilter)->Apply(AllKinds);
BENCHMARK(BM_TiffLibtiff)->Apply(AllKinds);
