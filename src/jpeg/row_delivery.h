// JPEG row delivery and position save/restore.
//
// DecodeImageRows decodes one iteration (one MCU row, or v MCU rows of a
// single-component scan) at a time, upsamples it into componentRows and
// converts a finished iteration into colourRows as one batch, which is
// handed to the host row by row with a break after each. A host stop leaves
// the batch partly delivered (batchNext < batchRows in the SaveArea).
//
// Position invariant: between calls the SaveArea names either the start of
// the next iteration (no batch pending) or, while a batch is partly
// delivered, the start of the iteration that made it (kept in the record),
// together with currentRow and the batch counters. A restore re-decodes and
// re-converts that iteration and continues with the same rows in the same
// order. Compression 7 strips are read again when another one is loaded;
// the strip's first image row follows from currentRow and the rows the
// saved point lies into the strip. Compression 7 in tiles or planes is
// delivered from assembled bands instead (tiff_jpeg.h), its position the
// row alone.
//
// Smooth chroma filtered vertically (JpegDecoder::contextShift = maxV): a
// batch needs the first sample row of the next MCU row, so batches lag the
// iterations by maxV rows (the first one shorter, the last longer), and a
// batch also reads the last rows of the iteration before (sample row groups
// 8 and 9 of the pointer set). Then the SaveArea names the iteration
// before the one the invariant above names, with contextIteration = 1
// (none before the first: 0), and a restore decodes that one first.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/jpeg_records.h"

namespace rasterin {

// Decodes and delivers the rest of the current image (compression 7: of the
// current strip). 0 when it ran to the end of its rows, else the non-zero
// break result that stopped it.
int32_t DecodeImageRows(FilterInstance* inst);
// Converts n rows of componentRows into colourRows and delivers them.
int32_t DeliverRows(FilterInstance* inst, uint32_t n);
// Writes the decoding position of the current record into the SaveArea.
void SaveDecoderPosition(FilterInstance* inst);
// Rebuilds the current record from the SaveArea (see the invariant above).
// Bail-out 9 on a position that does not belong to the loaded image.
void RestoreDecoderPosition(FilterInstance* inst);
// Decodes the rest of the current stream (up to its last row, as delivery
// cuts it) without any host call: converted row i of the stream (0 its
// first row, firstRow) is copied, rowBytes bytes, to out + i x outStride
// while i < outRows. The rows must hold rowBytes (the frame covers them).
void DecodeStreamInto(FilterInstance* inst, uint8_t* out, uint32_t outStride, uint32_t outRows, uint32_t rowBytes);

}  // namespace rasterin
