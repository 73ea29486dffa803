// Horizontal differencing predictor (Predictor 2) undone on one decoded row.
// Each sample becomes the running sum of its own channel along the row
// (modulo 2^bits). No state is kept between rows.
#pragma once

#include <cstdint>
#include <span>

#include "raster/raster_status.h"

namespace rasterin {

// How the sums are computed: portable C++, or SSE2 vectors (x86-64; 8-bit
// rows of 1 to 4 samples per pixel). Every path gives the same bytes; the
// default is the fastest the build has, and tests run each.
enum class PredictorPath : uint8_t { Portable, Sse2 };
#if defined(__SSE2__)
constexpr PredictorPath kPredictorBest = PredictorPath::Sse2;
#else
constexpr PredictorPath kPredictorBest = PredictorPath::Portable;
#endif
bool PredictorPathAvailable(PredictorPath path);

// `row` holds a row of `width` pixels of `samplesPerPixel` samples; only
// whole samples inside it are summed. 16-bit samples are in the file's byte
// order (`byteOrder` 18761 "II" or 19789 "MM"). Unsupported for bit depths
// other than 8 and 16 (status 1, row untouched).
[[nodiscard]] RasterStatus UndoHorizontalPredictor(uint32_t bitsPerSample, uint32_t samplesPerPixel,
                                                   uint32_t width, std::span<uint8_t> row, uint16_t byteOrder,
                                                   PredictorPath path = kPredictorBest);
// The same in one pass with the copy: `row` (at least as long as
// `differences`) receives the summed row, bytes past the samples copied as
// they are; `differences` is left as it was, so it can be summed again.
// Unsupported depths copy the row unchanged and return 1.
[[nodiscard]] RasterStatus UndoHorizontalPredictorInto(uint32_t bitsPerSample, uint32_t samplesPerPixel,
                                                       uint32_t width, std::span<const uint8_t> differences,
                                                       std::span<uint8_t> row, uint16_t byteOrder,
                                                       PredictorPath path = kPredictorBest);

}  // namespace rasterin
