// Runs a whole file through the filter (given by its entry points, so the
// same code serves the linked library and a dlopen'ed one) and the reference
// host's renderer, and compares the pages with an independent decoder's
// pixels.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "refhost/driver.h"
#include "refhost/memory_service.h"
#include "refhost/renderer.h"
#include "support/reference_decoders.h"

namespace testsupport {

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Format id a host would pick: "II"/"MM" TIFF, a JPEG start, else the
// wrapper format.
uint16_t DetectFormat(const std::vector<uint8_t>& bytes);

struct FilterDecode {
  refhost::DocumentResult result;
  std::vector<refhost::RenderedPage> pages;
  refhost::MemoryReport memory;   // after close
  int64_t streamsLeft = 0;        // streams the open left open after close
  uint32_t bailCode = 0;          // HostCbBailOut code seen by the renderer, 0 when none
};

// `stopEvery`: the host answers HostCbBreak(8) with "stop" after every n-th
// row (0 never), so reading resumes through further VwStreamRead calls.
// `failAllocationAt`: the n-th host allocation of the run fails (0 none).
FilterDecode DecodeWithFilter(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId, uint32_t stopEvery = 0,
                              uint32_t openFlags = 0, uint64_t failAllocationAt = 0);

// What a document delivers, reduced to a digest (Digest64) of every row of
// every section, each row preceded by its section number and length, so
// rows that move between sections or change length change it.
// `outcome` is "ok", or how the document stopped ("open 9", "bail-out 9
// while reading", ...). `stopEvery` as for DecodeWithFilter.
struct RowDigest {
  std::string outcome;
  uint32_t sections = 0;
  uint64_t rows = 0;
  uint64_t digest = 0;
  bool clean = true;  // no block or stream left after close
};
RowDigest DigestRows(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId,
                     uint32_t stopEvery = 0);
// A 64-bit digest of a byte string (FNV-1a's multiplier over 8-byte words,
// folded), chained through `seed`. For comparing outputs, not for security.
uint64_t Digest64(const std::vector<uint8_t>& bytes, uint64_t seed = 0xcbf29ce484222325ULL);

// Rows of the first section: a straight read, and a read that stops after
// `saveAtRow` rows, saves the SaveArea, reads on, restores it, seeks, and
// reads on again. Both reads after the save point must match.
struct RestoreCheck {
  bool ran = false;               // false when the file has no first section
  std::string failure;            // empty when the rows matched
  std::string ending;             // how the read after the save ended: empty at the section's end, else the
                                  // bail-out or status (the read after the restore must end the same way)
  uint32_t rowsCompared = 0;
};
// `damaged`: the read after the save may end in a bail-out, which the read
// after the restore must then repeat; otherwise any such ending is a failure.
RestoreCheck CheckSaveRestore(const refhost::FilterApi& api, const std::vector<uint8_t>& bytes, uint16_t formatId,
                              uint32_t saveAtRow, bool damaged = false);

// Pixel comparison of a rendered page (stored orientation) with a reference
// image. Grey pages are compared as R = G = B; pages without alpha against
// reference alpha 255.
struct Comparison {
  bool sizeMatches = false;
  uint32_t maxDifference = 0;
  double meanDifference = 0.0;
  double psnr = 0.0;              // dB, infinity when identical
  std::string note;
};
// `premultipliedAlpha`: the reference premultiplies colour by alpha (libtiff
// with unassociated alpha), so our colour is premultiplied before comparing.
// `differences`, when given and the sizes match, receives one byte per pixel:
// the largest channel difference of that pixel.
Comparison ComparePage(const refhost::RenderedPage& page, const ReferenceImage& reference,
                       bool premultipliedAlpha, std::vector<uint8_t>* differences = nullptr);

}  // namespace testsupport
