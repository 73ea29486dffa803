// Horizontal predictor reversal, 8- and 16-bit samples.
#include "raster/predictor.h"

#include "core/tiff_records.h"

namespace rasterin {
namespace {

// Samples of the row the predictor covers: width x samples, cut to the
// row's length. Computed in 64 bits: rows may hold more than 65535 samples.
inline uint64_t SampleCount(uint32_t samplesPerPixel, uint32_t width, uint64_t samplesInRow) {
  const uint64_t samples = static_cast<uint64_t>(samplesPerPixel) * width;
  return samples < samplesInRow ? samples : samplesInRow;
}

template <uint32_t kStride>
inline void Accumulate8Fixed(uint8_t* row, uint64_t count) {
  for (uint64_t i = kStride; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - kStride]);
}

void Accumulate8(uint8_t* row, uint64_t count, uint32_t stride) {
  switch (stride) {
    case 1: Accumulate8Fixed<1>(row, count); return;
    case 2: Accumulate8Fixed<2>(row, count); return;
    case 3: Accumulate8Fixed<3>(row, count); return;
    case 4: Accumulate8Fixed<4>(row, count); return;
    default:
      for (uint64_t i = stride; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
  }
}

template <bool kBigEndian>
void Accumulate16(uint8_t* row, uint64_t count, uint32_t stride) {
  auto load = [row](uint64_t i) -> uint32_t {
    const uint8_t* p = row + 2 * i;
    return kBigEndian ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
  };
  for (uint64_t i = stride; i < count; ++i) {
    const uint32_t sum = (load(i) + load(i - stride)) & 0xFFFF;
    uint8_t* p = row + 2 * i;
    if (kBigEndian) {
      p[0] = static_cast<uint8_t>(sum >> 8);
      p[1] = static_cast<uint8_t>(sum);
    } else {
      p[0] = static_cast<uint8_t>(sum);
      p[1] = static_cast<uint8_t>(sum >> 8);
    }
  }
}

}  // namespace

RasterStatus UndoHorizontalPredictor(uint32_t bitsPerSample, uint32_t samplesPerPixel, uint32_t width,
                                     uint8_t* row, uint32_t rowBytes, uint16_t byteOrder) {
  if (samplesPerPixel == 0) return RasterStatus::Ok;
  if (bitsPerSample == 8) {
    Accumulate8(row, SampleCount(samplesPerPixel, width, rowBytes), samplesPerPixel);
    return RasterStatus::Ok;
  }
  if (bitsPerSample == 16) {
    const uint64_t count = SampleCount(samplesPerPixel, width, rowBytes / 2);
    if (byteOrder == kByteOrderBig) {
      Accumulate16<true>(row, count, samplesPerPixel);
    } else {
      Accumulate16<false>(row, count, samplesPerPixel);
    }
    return RasterStatus::Ok;
  }
  return RasterStatus::Unsupported;
}

}  // namespace rasterin
