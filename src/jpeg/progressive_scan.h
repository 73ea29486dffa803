// Progressive JPEG scans (SOF2, Huffman coding): spectral selection and
// successive approximation, DC and AC, first and refinement scans, restart
// intervals and end-of-band runs.
//
// Input: the current JpegDecoder once ReadJpegHeaders has read its frame
// header and the segments in front of the first scan, and the byte source.
// Output: the record's JpegCoefficientStore with every scan applied, then,
// one MCU row per decodeMcuRow call, quantised blocks (natural order,
// 16-bit) in the instance's coefficient rows, exactly as the sequential
// decoder leaves them for the same coefficients, and in the record's table
// slots the quantisation tables the components' first scans found. The
// IDCT (which dequantises), upsampling, colour conversion and row delivery
// that follow are the sequential ones, so a file and its lossless
// progressive re-encoding give the same rows.
//
// State between calls: the store (a block of the record's own list, so a
// reset of the record or the close path frees it) and the record's
// coefficientsReady and scansStart. Nothing of it is in the SaveArea: a
// restored position finds the store still there, or has the scans read
// again from scansStart. One store exists per instance at a time.
//
// Damaged data never fails: a scan whose header cannot be used is passed
// over; data cut short by a marker or the end of the file leaves the
// coefficients the missing data would have changed as they were (zero when
// no earlier scan set them); restart markers are resynchronised as in the
// sequential decoder. At most kMaxProgressiveScans scans are read.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/jpeg_records.h"
#include "jpeg/frame_setup.h"

namespace rasterin {

// Scans read per frame; later ones are ignored. Real files have 6 to a few
// dozen; each scan may cost a pass over the whole frame, so the count bounds
// the work a small file can ask for.
inline constexpr uint32_t kMaxProgressiveScans = 500;

// Called by ReadJpegHeaders right after the first SOS marker of a
// progressive frame: notes where the scans start and makes every frame
// component a scan component (frame order), so the MCU geometry and buffers
// are those of an interleaved sequential frame. BadData when the position
// of the byte source is not known (the scans could not be found again).
[[nodiscard]] JpegStatus BeginProgressiveScans(FilterInstance* inst);
// In place of the Huffman table preparation of a sequential frame: chooses
// ProgressiveMcuRow and positions the byte source at scansStart. BadData
// when that seek fails.
[[nodiscard]] JpegStatus FinishProgressiveSetup(FilterInstance* inst);

// Reads every scan of the current record's frame into its store (obtained,
// or cleared, first; any other record's store is given back), sets
// coefficientsReady and leaves the byte source at scansStart. Bail-out 13
// when the store is refused.
void DecodeProgressiveScans(FilterInstance* inst);
// decodeMcuRow routine of a progressive frame: MCU row mcuRowCursor of the
// store into the coefficient rows (the scans are read first when the store
// is not ready).
void ProgressiveMcuRow(FilterInstance* inst);
// Gives the record's store back (coefficientsReady = 0).
void ReleaseCoefficientStore(JpegDecoder* d);

}  // namespace rasterin
