// TIFF strip decoding in one process: the filter through its whole calling
// order on the reference host, beside libtiff decoding the same bytes from
// memory (TIFFReadEncodedStrip, predictor undone, no colour conversion), and
// a copy floor, in the same run, one thread.
//
// Files are written with libtiff at start-up, 2048 x 1536 (3.1 megapixels),
// with libtiff's usual strips of about 8 KB (one row of RGB): the synthetic
// photograph of bench/tools/bench_pictures.h uncompressed, LZW with and
// without the horizontal predictor, PackBits and Deflate with the
// predictor, and the bilevel text page in CCITT Group 4.
//
// The filter's rows and breaks go to routines installed in place of the
// reference host's event recorder: one looks at a byte of each row, the
// other notes the ends of sections. So what is measured is the filter and
// the host services it calls (file reads, memory blocks, decoder streams),
// not a host copying rows into events.
//
// BM_CopyFloor is the memory traffic no decoder of these rows can avoid,
// strip by strip: the coded bytes copied out of the file's bytes (into one
// strip buffer; for uncompressed rows that copy is the row), then, when
// they are coded, the decoded rows written once (into one row buffer).
// Counter Mpixels: megapixels decoded per second.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/streams.h"
#include "tools/bench_pictures.h"

namespace {

// RASTERIN_TIFF_BENCH_SIZE=WxH picks another size (4000x3000: pages that
// no longer fit in the caches).
struct Size {
  uint32_t width = 2048, height = 1536;
};
const Size kSize = [] {
  Size s;
  if (const char* v = std::getenv("RASTERIN_TIFF_BENCH_SIZE")) {
    unsigned w = 0, h = 0;
    if (std::sscanf(v, "%ux%u", &w, &h) == 2 && w > 0 && h > 0) s = {w, h};
  }
  return s;
}();
const uint32_t kWidth = kSize.width;
const uint32_t kHeight = kSize.height;

struct Kind {
  const char* name;
  uint16_t compression;
  uint16_t predictor;
  bool bilevel;
};

const Kind kKinds[] = {
    {"none", COMPRESSION_NONE, PREDICTOR_NONE, false},
    {"lzw", COMPRESSION_LZW, PREDICTOR_NONE, false},
    {"lzw_predictor", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false},
    {"packbits", COMPRESSION_PACKBITS, PREDICTOR_NONE, false},
    {"deflate_predictor", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
    {"g4", COMPRESSION_CCITTFAX4, PREDICTOR_NONE, true},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

uint32_t RowBytes(const Kind& k) { return k.bilevel ? (kWidth + 7) / 8 : kWidth * 3; }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::filesystem::file_size(path)));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  std::fclose(f);
  return bytes;
}

// Writes the image with libtiff to a temporary file and returns its bytes.
std::vector<uint8_t> WriteTiff(const Kind& k) {
  std::string path = (std::filesystem::temp_directory_path() / "rasterin_tiff_bench_XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  std::vector<uint8_t> bytes;
  if (tif != nullptr) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.bilevel ? 1 : 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.bilevel ? kHeight : TIFFDefaultStripSize(tif, 0));
    if (k.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, k.predictor);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < kHeight; ++y) {
      if (k.bilevel) {
        benchpictures::TextRow(y, kWidth, 0, row.data());
      } else {
        benchpictures::PhotoRow(y, kWidth, kHeight, 0, row.data());
      }
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    bytes = ReadAll(path);
  }
  std::remove(path.c_str());
  return bytes;
}

// Each file is written the first time a benchmark asks for it.
const std::vector<uint8_t>& File(int64_t kind) {
  static std::vector<uint8_t> files[kKindCount];
  static bool written[kKindCount] = {};
  if (!written[kind]) {
    files[kind] = WriteTiff(kKinds[kind]);
    written[kind] = true;
  }
  return files[kind];
}

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& file) {
  state.SetLabel(kKinds[state.range(0)].name);
  state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fileKB"] = static_cast<double>(file.size()) / 1024.0;
}

// The scanline and break routines the filter calls.
uint64_t g_rowChecksum = 0;
uint64_t g_rows = 0;
bool g_sectionEnded = false;
bool g_documentEnded = false;
int32_t LookAtRow(const void* row, uint64_t, uint64_t) {
  g_rowChecksum += static_cast<const uint8_t*>(row)[0];
  return 0;
}
int32_t NoteBreak(uint32_t code, uint32_t, uint64_t, uint64_t) {
  if (code == kBreakRow) ++g_rows;
  if (code == kBreakEndOfSection) g_sectionEnded = true;
  if (code == kBreakEndOfLastSection) g_sectionEnded = g_documentEnded = true;
  return 0;
}

// The host's view of the other callbacks: none of them is kept.
class IgnoringSink : public refhost::CallbackSink {
 public:
  int32_t OnEvent(const refhost::CallbackEvent&) override { return 0; }
};

void BM_TiffFilter(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = File(state.range(0));
  if (bytes.empty()) {
    state.SkipWithError("libtiff could not write the file");
    return;
  }
  const refhost::FilterApi api = refhost::LinkedFilterApi();
  for (auto _ : state) {
    IgnoringSink sink;
    HostFile* file = refhost::OpenMemoryView(bytes.data(), bytes.size());
    {
      refhost::FilterSession session(api, &sink);
      refhost::OpenOptions options;
      options.formatId = 1501;
      refhost::CallResult open = session.Open(file, options);
      if (open.bailedOut || static_cast<int16_t>(open.status) != 0) {
        state.SkipWithError("filter: open failed");
        session.Close();
        refhost::CloseStream(file);
        break;
      }
      api.setSoRtn(kCbScanline, reinterpret_cast<void*>(&LookAtRow), session.instance());
      api.setSoRtn(kCbBreak, reinterpret_cast<void*>(&NoteBreak), session.instance());
      g_rows = 0;
      g_documentEnded = false;
      bool failed = false;
      while (!g_documentEnded && !failed) {
        g_sectionEnded = false;
        const refhost::CallResult section = session.Section();
        if (section.bailedOut || static_cast<int16_t>(section.status) != 0 || g_documentEnded) break;
        while (!g_sectionEnded) {
          const refhost::CallResult read = session.Read();
          if (read.bailedOut || (static_cast<int16_t>(read.status) != 0 && static_cast<int16_t>(read.status) != -3)) {
            failed = true;
            break;
          }
        }
      }
      const uint64_t rows = g_rows;
      session.Close();
      if (failed || rows != kHeight) {
        state.SkipWithError("filter: the rows did not all arrive");
        refhost::CloseStream(file);
        break;
      }
    }
    refhost::CloseStream(file);
    benchmark::DoNotOptimize(g_rowChecksum);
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
  const std::vector<uint8_t>& bytes = File(state.range(0));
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

// Argument naming and units of every benchmark registered above.
void Configure(benchmark::internal::Benchmark* b) { b->ArgName("file")->Unit(benchmark::kMillisecond)->UseRealTime(); }

void BM_CopyFloor(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = File(state.range(0));
  TIFFSetWarningHandler(nullptr);
  MemoryFile m{&bytes, 0};
  TIFF* tif = TIFFClientOpen("bench", "rm", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  if (tif == nullptr) {
    state.SkipWithError("libtiff cannot open the file");
    return;
  }
  // Where each strip's coded bytes lie, and the rows it decodes to.
  struct Strip {
    uint64_t offset, count, rows;
  };
  std::vector<Strip> strips;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  uint32_t rowsPerStrip = kHeight;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const uint32_t n = TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t rows = std::min<uint64_t>(rowsPerStrip, kHeight - uint64_t{i} * rowsPerStrip);
    strips.push_back({offsets[i], counts[i], rows});
  }
  TIFFClose(tif);
  const bool coded = kKinds[state.range(0)].compression != COMPRESSION_NONE;
  const uint32_t rowBytes = RowBytes(kKinds[state.range(0)]);
  uint64_t largest = 0;
  for (const Strip& s : strips) largest = std::max(largest, s.count);
  std::vector<uint8_t> input(largest);
  std::vector<uint8_t> decoded(static_cast<size_t>(rowBytes) * rowsPerStrip, 1);
  std::vector<uint8_t> row(rowBytes);
  for (auto _ : state) {
    for (const Strip& s : strips) {
      std::memcpy(input.data(), bytes.data() + s.offset, s.count);
      benchmark::DoNotOptimize(input.data());
      if (coded) {
        for (uint64_t r = 0; r < s.rows; ++r) std::memcpy(row.data(), decoded.data() + r * rowBytes, rowBytes);
        benchmark::DoNotOptimize(row.data());
      }
      benchmark::ClobberMemory();
    }
  }
  SetCounters(state, bytes);
}

// Registered file by file, the filter beside its peers, so a run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving=true
// alternates them.
const bool kRegistered = [] {
  for (int i = 0; i < kKindCount; ++i) {
    Configure(benchmark::RegisterBenchmark("BM_TiffFilter", BM_TiffFilter)->Arg(i));
    Configure(benchmark::RegisterBenchmark("BM_TiffLibtiff", BM_TiffLibtiff)->Arg(i));
    if (kKinds[i].compression == COMPRESSION_NONE || kKinds[i].compression == COMPRESSION_PACKBITS)
      Configure(benchmark::RegisterBenchmark("BM_CopyFloor", BM_CopyFloor)->Arg(i));
  }
  return true;
}();

}  // namespace
