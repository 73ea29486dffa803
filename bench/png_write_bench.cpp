// PNG writing: the reference host's encoder beside libpng in the same run,
// on a 12-megapixel RGB picture made at start-up (smooth gradients with
// noise, as a photo has), written to memory. libpng runs with its defaults
// (level 6, adaptive filters) and at the host's default settings (level 1,
// Up), which shows what the encoder adds around zlib. The host's encoder
// runs on one thread and on as many as it picks.
// Counters: MB/s of pixel bytes; ratio, the file's size over libpng's
// default file.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "refhost/png_encoder.h"

namespace {

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

const std::vector<uint8_t>& Photo() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(size_t{kWidth} * kHeight * 3);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const double fx = x / double(kWidth), fy = y / double(kHeight);
        const double c[3] = {128 + 90 * std::sin(fx * 7 + fy * 3) + 30 * std::sin(fx * 40),
                             128 + 80 * std::cos(fy * 9 - fx * 2) + 25 * std::sin(fy * 55 + fx * 13),
                             100 + 100 * fx * fy + 40 * std::sin((fx + fy) * 25)};
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 13) - 6;
        for (int s = 0; s < 3; ++s) {
          p[(size_t{y} * kWidth + x) * 3 + s] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, c[s] + noise)));
        }
      }
    }
    return p;
  }();
  return pixels;
}

// A FILE* over memory; returns the bytes written.
struct MemoryFile {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);
  ~MemoryFile() {
    if (file) std::fclose(file);
    std::free(data);
  }
  size_t Close() {
    std::fclose(file);
    file = nullptr;
    return size;
  }
};

size_t WriteLibpng(int level, int filter) {
  MemoryFile out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, out.file);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (level >= 0) png_set_compression_level(png, level);
    if (filter >= 0) png_set_filter(png, 0, filter);
    png_write_info(png, info);
    const uint8_t* p = Photo().data();
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, p + size_t{y} * kWidth * 3);
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  return out.Close();
}

size_t WriteHost(int level, uint32_t threads) {
  MemoryFile out;
  refhost::PngEncoder encoder;
  refhost::PngImageInfo info;
  info.width = kWidth;
  info.height = kHeight;
  info.channels = 3;
  refhost::PngEncoderSettings settings;
  settings.level = level;
  settings.threads = threads;
  std::string error;
  if (!encoder.Begin(out.file, info, settings, &error)) return 0;
  const uint8_t* p = Photo().data();
  for (uint32_t y = 0; y < kHeight; ++y) encoder.AddRow(p + size_t{y} * kWidth * 3, &error);
  encoder.Finish(&error);
  return out.Close();
}

size_t LibpngDefaultSize() {
  static const size_t size = WriteLibpng(-1, -1);
  return size;
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Photo().size()));
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(LibpngDefaultSize());
}

void BM_LibpngDefault(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteLibpng(-1, -1);
  Report(state, bytes);
}

void BM_LibpngLevel1Up(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteLibpng(1, PNG_FILTER_UP);
  Report(state, bytes);
}

// Args: level, threads (0: the encoder's choice).
void BM_HostEncoder(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteHost(static_cast<int>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  Report(state, bytes);
}

BENCHMARK(BM_LibpngDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpngLevel1Up)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostEncoder)
    ->ArgNames({"level", "threads"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({6, 0})
    ->Args({9, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
