// What every fuzz target shares: a whole reference host in memory that runs
// one input through the filter's calling order and aborts when a promise is
// broken (memory or streams left behind, a read that neither delivers a row
// nor ends the section, rows that differ after a restore).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rasterin/options.h"

namespace fuzzhost {

// The extension set of one run: none (the written behaviour), or every
// extension with smooth chroma chosen apart, since it changes the rows of
// every subsampled JPEG and would otherwise hide the replicating path.
inline uint32_t ExtensionSet(bool on, bool smoothChroma) {
  if (!on) return 0;
  return smoothChroma ? kExtensionsAll : (kExtensionsAll & ~uint32_t{kExtSmoothChroma});
}

// Reads the control bytes in front of the file bytes.
class ControlBytes {
 public:
  ControlBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Take() {
    if (used_ >= size_) return 0;
    return data_[used_++];
  }
  uint16_t Take16() {
    const uint16_t low = Take();
    return static_cast<uint16_t>(low | (Take() << 8));
  }
  const uint8_t* rest() const { return data_ + (used_ < size_ ? used_ : size_); }
  size_t restSize() const { return used_ < size_ ? size_ - used_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

struct DocumentPlan {
  uint16_t formatId = 1501;
  uint32_t stopEvery = 0;        // the host stops reading after every n-th row (0: never)
  uint32_t roundTripRow = 0;     // rows into the document of one save / restore (0: none)
  bool fullMetadata = false;     // global option 273250
  uint32_t openFlags = 0;        // OpenInfo flags 0x80 / 0x100
  uint16_t passThrough = 0;      // per-open option 87547 (0: not set)
  bool noImageData = false;      // per-open option 338781 bit 0: sections without rows
  uint32_t failAllocation = 0;   // the n-th host allocation of the run fails (0: none)
  uint32_t extensions = 0;       // global option 273260: behaviour beyond the written one (0: none)
};

// Runs the whole document; aborts on a broken promise.
void RunDocumentChecked(const std::vector<uint8_t>& file, const DocumentPlan& plan);

// Bytes of a wrapper file (format 1504): 24 bytes of header with the TIFF
// base at byte 20, then the TIFF data.
std::vector<uint8_t> WrapTiff(const uint8_t* data, size_t size);

// Aborts unless every block and stream the last run obtained was released.
void CheckClean(int64_t streamsBefore, const char* where);

}  // namespace fuzzhost
