// JPEG frame and scan set-up, the decoder record array and the block pools.
//
// ReadJpegHeaders takes the current record from just after SOI to the first
// byte of entropy-coded data: frame header, colour transform, scan header,
// routines, MCU geometry, buffers (reused while every scan component still
// fits), derived Huffman tables, position saved. A progressive frame (when
// the host enables it) stops at its first scan header instead: its scans
// are read at the first row request (jpeg/progressive_scan.h). Every block it obtains comes
// from the host and hangs off the instance (pool lists) or the record.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/jpeg_records.h"

namespace rasterin {

enum class JpegStatus : int16_t {
  Ok = 0,
  BadData = 9,
  NoMemory = 13,
  Unsupported = 14,
};

// Frame layout the TIFF photometric of a JPEG-compressed image asks for:
// the component count and the colour transform. Tables built from the TIFF
// fields (compression 6) read RGB and palette directories as old-style RGB;
// compression-7 RGB keeps its samples as stored and has no palette layout.
// components 0: no JPEG layout (transparency mask, Lab, anything above 6).
struct TiffJpegLayout {
  int16_t components;
  JpegColour colourTransform;
};
constexpr TiffJpegLayout TiffJpegLayoutOf(uint16_t photometric, uint16_t compression) {
  const bool fromTables = compression == 6;
  switch (photometric) {
    case 0:
    case 1: return {1, kColourGrey};
    case 2: return {3, fromTables ? kColourOldStyleRgb : kColourStored};
    case 3: return fromTables ? TiffJpegLayout{3, kColourOldStyleRgb} : TiffJpegLayout{0, kColourUndecided};
    case 5: return {4, kColourCmyk};
    case 6: return {3, kColourYcc};
    default: return {0, kColourUndecided};
  }
}

// Appends a zero-filled record and makes it current: Ok or NoMemory.
[[nodiscard]] JpegStatus AddJpegDecoder(FilterInstance* inst);
// Makes record `index` current (index must be below decoderCount).
void SelectJpegDecoder(FilterInstance* inst, uint32_t index);
// Record for the JPEG image of IFD `ownerIfd` (TIFF-relative): the one made
// for it before, released and zero-filled, or a new one; it becomes current.
// NoMemory when no record can be made.
[[nodiscard]] JpegStatus AcquireJpegDecoder(FilterInstance* inst, uint32_t ownerIfd);
// Frees the record's comment list, its own blocks and its component array,
// then zero-fills it.
void ResetJpegDecoder(FilterInstance* inst, JpegDecoder* d);

[[nodiscard]] JpegStatus ReadJpegHeaders(FilterInstance* inst);

// The steps every stream takes once its frame components and scan are
// known, whether read from the stream or built from TIFF table fields:
// the largest sampling factors (BadData for a factor outside 1..4) ...
[[nodiscard]] JpegStatus SetSamplingMaxima(JpegDecoder* d);
// ... the sample sizes, decoding routines and the converter's tables ...
void SelectFrameRoutines(FilterInstance* inst);
// ... and the MCU geometry, decode buffers, derived Huffman tables and the
// entropy state at the start of the scan.
[[nodiscard]] JpegStatus PrepareScan(FilterInstance* inst);
// Routines of the current record (MCU-row decoder, colour converter) and the
// kernel set they use.
void SelectJpegMethods(FilterInstance* inst);
// The best kernel set (kJpegKernels*) this processor runs, by a CPU check,
// at most the cap.
[[nodiscard]] uint16_t ChooseJpegKernels();
// Caps the kernel sets later streams choose, so tests can run each path on
// one machine; a negative cap removes it. Not for hosts: a process-wide
// setting.
void SetJpegKernelCap(int32_t cap);
[[nodiscard]] JpegStatus SetupInterleavedMcu(FilterInstance* inst);
[[nodiscard]] JpegStatus SetupSingleMcu(FilterInstance* inst);
// Reallocates the coefficient and sample buffers when a scan component of
// the current record does not fit the ones there are.
void EnsureDecodeBuffers(FilterInstance* inst);
[[nodiscard]] JpegStatus PrepareHuffmanTables(FilterInstance* inst);
// 768-byte clamp table, once per instance; bail-out 30 without memory.
void BuildRangeLimitTable(FilterInstance* inst);
inline bool HasRangeLimitTable(const FilterInstance* inst) { return inst->state.jpeg.rangeLimit != nullptr; }
// sampleWidth / sampleHeight of every frame component from width, height
// and the maxima (maxH, maxV at least 1).
void ComputeSampleSizes(JpegDecoder* d);

// Pool blocks: zero-filled host blocks with a 24-byte header in front.
void* PoolAllocBlock(void** list, uint64_t size);  // payload or null
// Row array of `rows` rows of `rowBytes` bytes; the table is linked on
// rowList, table and rows are blocks on generalList. Null on failure.
void** PoolAllocRows(void** rowList, void** generalList, uint64_t rowBytes, uint32_t rows);
void PoolFreeBlock(void** list, void* payload);
void PoolFreeRows(void** rowList, void** generalList, void** rowTable);
void PoolFreeAll(void** list);
// A HuffTable from the current record's own list; bail-out 13 without memory.
HuffTable* AllocHuffTable(FilterInstance* inst);

}  // namespace rasterin
