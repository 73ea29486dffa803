// What the JPEG benchmarks share: a row sink that looks at every row, the
// megapixel counter, and libjpeg-turbo decoding one stream the ways the
// benchmarks compare against (integer slow IDCT).
#pragma once
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "refhost/callback_table.h"
#include "support/jpeg_references.h"

namespace benchjpeg {

// Looks at every row (so none is optimised away) and never stops the filter.
class RowSink : public refhost::CallbackSink {
 public:
  int32_t OnEvent(const refhost::CallbackEvent& event) override {
    if (event.id == kCbScanline && !event.data.empty()) checksum += event.data[event.data.size() / 2];
    return 0;
  }
  uint64_t checksum = 0;
};

// Megapixels per second for a picture of width x height per iteration.
inline void SetMpixelCounter(benchmark::State& state, uint32_t width, uint32_t height) {
  state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

struct Trap {
  jpeg_error_mgr base;
  jmp_buf escape;
};
inline void TrapExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<Trap*>(cinfo->err)->escape, 1); }

enum class LibjpegMode { kRows, kRawRows, kSkipRows, kFancyRows };

// One stream decoded row by row into a reused row buffer (or only its
// coefficients); no C++ objects in this frame (libjpeg errors longjmp out).
inline bool LibjpegDecodeOnce(const std::vector<uint8_t>& stream, testsupport::JpegSpace space, LibjpegMode mode,
                       uint8_t* row, uint64_t* checksum) {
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
  // Progressive frames: no smoothing of the early scans' blocks (a
  // baseline frame has none to smooth).
  cinfo.do_block_smoothing = FALSE;
  cinfo.do_fancy_upsampling = mode == LibjpegMode::kFancyRows ? TRUE : FALSE;
  cinfo.raw_data_out = mode == LibjpegMode::kRawRows ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  if (mode == LibjpegMode::kSkipRows) {
    // Entropy decoding only: skipped rows are not transformed. (A skip to
    // the very end would skip the decoding too; the last row is read.)
    jpeg_skip_scanlines(&cinfo, cinfo.output_height - 1);
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
    *checksum += row[0];
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (mode == LibjpegMode::kRawRows) {
    // Component rows straight from the IDCT, one MCU row at a time; `row`
    // holds 16 rows of every component side by side.
    JSAMPROW pointers[4][16];
    JSAMPARRAY planes[4];
    for (int c = 0; c < cinfo.num_components && c < 4; ++c) {
      for (int r = 0; r < 16; ++r) pointers[c][r] = row + (size_t{16} * c + r) * (cinfo.output_width + 64);
      planes[c] = pointers[c];
    }
    const JDIMENSION step = static_cast<JDIMENSION>(8 * cinfo.max_v_samp_factor);
    while (cinfo.output_scanline < cinfo.output_height) {
      if (jpeg_read_raw_data(&cinfo, planes, step) == 0) break;
      *checksum += pointers[0][0][0];
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
    *checksum += row[cinfo.output_width / 2];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace benchjpeg
