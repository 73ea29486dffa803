// JPEG-in-TIFF files built around fuzzed JPEG bytes: a fixed, valid TIFF
// directory (shape, photometric and sampling from control bytes) whose
// strips, JPEGTables or interchange stream are the fuzzed bytes. The fuzz
// target parses the plan from its control bytes; the seed generator writes
// plans the same way, so seeds and target agree on one layout.
//
// Roads:
//   0  compression 7, fixed JPEGTables (Annex K tables, quality 75: DQT 0
//      luminance, DQT 1 chrominance, DHT DC/AC 0 and 1), strips fuzzed;
//   1  compression 7, JPEGTables = the first `tablesBytes` payload bytes
//      (0: no JPEGTables), strips from the rest;
//   2  compression 6, JPEGInterchangeFormat = the first `tablesBytes`
//      payload bytes (0 or past the end: the whole payload, one strip at its
//      start), strips from the rest;
//   3  compression 6 with JPEGQTables / JPEGDCTables / JPEGACTables (the
//      fixed tables, one set per colour component), strips fuzzed,
//      JPEGRestartInterval = `tablesBytes` when not 0.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_host.h"

namespace fuzzhost {

struct JpegTiffPlan {
  uint8_t road = 0;            // 0..3, see above
  bool bigEndian = false;
  bool fullMetadata = false;
  bool passThrough = false;    // per-open option 87547
  // 0 YCbCr, 1 RGB, 2 grey (black is zero), 3 grey (white is zero),
  // 4 separated (CMYK), 5 YCbCr with studio-range ReferenceBlackWhite,
  // 6 RGB with an unassociated alpha sample, 7 palette.
  uint8_t photometric = 0;
  uint8_t subsampH = 2;        // 1, 2 or 4
  uint8_t subsampV = 2;
  bool subsamplingTag = true;  // YCbCrSubSampling written (else the default 2, 2)
  uint8_t stopEvery = 0;       // host stops after every n-th row (0..7)
  uint16_t width = 16;         // 0..kMaxJpegTiffSide
  uint16_t height = 16;
  uint16_t rowsPerStrip = 0;   // 0: no RowsPerStrip tag; below 16384
  bool extensions = false;     // every extension on (global option 273260)
  bool smoothChroma = false;   // with the extensions: smooth chroma among them
  uint16_t tablesBytes = 0;    // see the roads
  uint16_t stripBytes[3] = {}; // lengths of the first strips; 0 ends the list, the last strip takes the rest
};

constexpr size_t kJpegTiffPlanBytes = 16;
constexpr uint16_t kMaxJpegTiffSide = 4096;  // width and height, pixels

JpegTiffPlan TakeJpegTiffPlan(ControlBytes& control);
// The control bytes TakeJpegTiffPlan reads back as `plan`.
std::vector<uint8_t> EncodeJpegTiffPlan(const JpegTiffPlan& plan);

// The whole TIFF file of `plan` around `payload`.
std::vector<uint8_t> BuildJpegTiff(const JpegTiffPlan& plan, const uint8_t* payload, size_t payloadSize);

// The fixed tables of roads 0 and 3: quantisation (zigzag order) and
// Huffman tables (16 counts, then the symbols) for luminance (0) and
// chrominance (1), and the abbreviated table stream of road 0.
const std::vector<uint8_t>& FixedQuant(int which);
const std::vector<uint8_t>& FixedDc(int which);
const std::vector<uint8_t>& FixedAc(int which);
const std::vector<uint8_t>& FixedJpegTables();

}  // namespace fuzzhost
