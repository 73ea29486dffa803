// JPEG row delivery and position save/restore (see row_delivery.h).
//
// One iteration = perIteration MCU rows (1, or the component's v for a
// single-component scan) = rowsPerMcuRow output rows. Each iteration is
// decoded, upsampled and converted as one batch and delivered at once; the
// batch is cut at the end of the stream's rows (frame height, and for
// compression 7 also ImageLength), so a strip or image always ends on the
// last row of a batch.
#include "jpeg/row_delivery.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "jpeg/frame_setup.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/idct.h"
#include "jpeg/jpeg_entry.h"
#include "jpeg/marker_reader.h"
#include "jpeg/tiff_jpeg.h"
#include "jpeg/upsample_colour.h"
#include "rasterin/filter.h"

namespace rasterin {
namespace {

uint32_t PerIteration(const JpegDecoder* d) { return d->scanComponentCount == 1 ? d->scanComponents[0]->v : 1; }

uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Stream rows (from the stream's first row) before the batch of iteration
// `iteration`, and the rows of that batch. Batches are rowsPerMcuRow rows,
// lagging by contextShift (smooth chroma filtered vertically: the first
// batch that much shorter, the last that much longer).
uint32_t BatchStart(const JpegDecoder* d, uint32_t iteration) {
  return iteration == 0 ? 0 : iteration * uint32_t{d->rowsPerMcuRow} - d->contextShift;
}
uint32_t BatchLength(const JpegDecoder* d, uint32_t iteration) {
  const bool last = uint64_t{iteration + 1} * PerIteration(d) >= d->mcuRows;
  const uint32_t end = (iteration + 1) * uint32_t{d->rowsPerMcuRow} - (last ? 0u : d->contextShift);
  return end - BatchStart(d, iteration);
}

// Row after the last one this stream delivers (image rows). A compression-7
// strip gives at most its RowsPerStrip rows (writers often put RowsPerStrip
// in the last strip's frame), and no strip gives rows past ImageLength.
uint32_t RowsEnd(const FilterInstance* inst, const JpegDecoder* d) {
  uint64_t end = uint64_t{d->firstRow} + d->height;
  if (d->compression == 7) {
    const uint32_t rowsPerStrip = inst->state.jpeg.tiff.rowsPerStrip;
    if (rowsPerStrip != 0 && end > uint64_t{d->firstRow} + rowsPerStrip) end = uint64_t{d->firstRow} + rowsPerStrip;
    const uint32_t length = inst->state.jpeg.tiff.imageLength;
    if (end > length) end = length;
  }
  return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

uint32_t ReadPosition(const FilterInstance* inst, const JpegDecoder* d) {
  return static_cast<uint32_t>(d->readPtr - inst->state.jpeg.inputArea);
}

void TakeSnapshot(const FilterInstance* inst, JpegDecoder* d) {
  d->contextStart = d->iterationStart;
  JpegRowSnapshot& s = d->iterationStart;
  s.mcuRowsDone = d->mcuRowsDone;
  s.bufferToggle = d->bufferToggle;
  s.valid = 1;
  s.bufferFilePos = d->bufferFilePos;
  s.fillCount = d->fillCount;
  s.bytesLeft = d->bytesLeft;
  s.readOffset = ReadPosition(inst, d);
  s.bitBuffer = d->bitBuffer;
  s.bitCount = d->bitCount;
  s.restartsToGo = d->restartsToGo;
  std::memcpy(s.dcPredictors, d->dcPredictors, sizeof s.dcPredictors);
  s.nextRestart = d->nextRestart;
}

void FreeRowArray(FilterInstance* inst, uint8_t*** rows) {
  JpegInstanceState& j = inst->state.jpeg;
  if (*rows != nullptr) PoolFreeRows(&j.rowArrays, &j.generalBlocks, reinterpret_cast<void**>(*rows));
  *rows = nullptr;
}

// The output buffers the current stream's layout needs: colourRows for a
// frame that is converted, componentRows only when its components are
// replicated before conversion (a one-component frame is delivered from
// its sample rows, and the common samplings are converted straight from
// them). Each is kept while large enough, else rebuilt. Bail-out 13
// without memory.
void EnsureOutputBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  const uint32_t outWidth = RoundUp(d->width, 8u * static_cast<uint32_t>(d->maxH));
  const uint32_t rows = uint32_t{d->rowsPerMcuRow} + d->contextShift;
  const uint32_t count = static_cast<uint32_t>(d->componentCount);
  bool keep = j.compRowsCount >= count && j.compRowsRows >= rows && j.compRowsWidth >= outWidth;
  for (uint32_t c = 0; keep && c < count; ++c) keep = j.componentRows[c] != nullptr;
  if (NeedsComponentRows(d) && !keep) {
    for (uint8_t**& r : j.componentRows) FreeRowArray(inst, &r);
    j.compRowsCount = j.compRowsRows = j.compRowsWidth = 0;
    for (uint32_t c = 0; c < count; ++c) {
      void** table = PoolAllocRows(&j.rowArrays, &j.generalBlocks, outWidth, rows);
      if (table == nullptr) BailOut(inst, BailOutCode::NoMemory);
      j.componentRows[c] = reinterpret_cast<uint8_t**>(table);
    }
    j.compRowsCount = count;
    j.compRowsRows = rows;
    j.compRowsWidth = outWidth;
  }
  if (d->colourModel == kModelGrey) return;
  const uint32_t components = d->outputComponents < 3 ? 3 : d->outputComponents;
  if (j.colourRows == nullptr || j.colourRowsComponents < components || j.colourRowsRows < rows ||
      j.colourRowsWidth < outWidth) {
    FreeRowArray(inst, &j.colourRows);
    j.colourRowsComponents = j.colourRowsRows = j.colourRowsWidth = 0;
    void** table = PoolAllocRows(&j.rowArrays, &j.generalBlocks, uint64_t{components} * outWidth, rows);
    if (table == nullptr) BailOut(inst, BailOutCode::NoMemory);
    j.colourRows = reinterpret_cast<uint8_t**>(table);
    j.colourRowsComponents = components;
    j.colourRowsRows = rows;
    j.colourRowsWidth = outWidth;
  }
}

// Old-style data coded strip by strip: at the first row of each strip the
// byte source moves to that strip and the entropy state starts afresh, as
// after a restart marker.
void EnterDataStrip(FilterInstance* inst, JpegDecoder* d) {
  const uint32_t perIteration = PerIteration(d);
  const uint64_t row = uint64_t{d->mcuRowsDone / perIteration} * d->rowsPerMcuRow;
  if (d->stripDataRows == 0 || row == 0 || row % d->stripDataRows != 0) return;
  const uint64_t strip = row / d->stripDataRows;
  if (strip >= inst->state.jpeg.tiff.stripCount) return;
  uint32_t physical = 0;
  if (!TiffStripPosition(inst, static_cast<uint32_t>(strip), &physical) || !PositionJpegSource(inst, physical)) return;
  d->bitCount = 0;
  d->bitBuffer = 0;
  for (int16_t& p : d->dcPredictors) p = 0;
  d->restartsToGo = d->restartInterval;
  d->nextRestart = 0;
}

// Turns the damage the entropy decoder met in MCU row `mcuRow` of this
// stream into the section's record when it is the first (lowest row) there.
void RecordDamage(FilterInstance* inst, const JpegDecoder* d, uint32_t mcuRow) {
  JpegInstanceState& j = inst->state.jpeg;
  const uint16_t events = j.damageEvents;
  j.damageEvents = 0;
  if (events == 0) return;
  const uint32_t ifd = inst->state.formatId == kFormatJfif ? 0 : inst->state.currentIfd;
  // Image rows per MCU row: an iteration's rows over its MCU rows.
  const uint64_t row = uint64_t{d->firstRow} + uint64_t{mcuRow} * d->rowsPerMcuRow / PerIteration(d) + 1;
  if (j.damageKind != 0 && j.damageIfd == ifd && j.damageRow <= row) return;
  j.damageKind = (events & kJpegDamageCorrupt) != 0 ? kJpegDamageCorrupt : kJpegDamageEndsEarly;
  j.damageRow = row > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(row);
  j.damageIfd = ifd;
}

// Decodes one iteration into the other sample set and, when the layout
// converts from componentRows, upsamples all eight row groups into them.
void DecodeIteration(FilterInstance* inst, JpegDecoder* d) {
  EnterDataStrip(inst, d);
  TakeSnapshot(inst, d);
  d->bufferToggle = static_cast<uint16_t>(1 - d->bufferToggle);
  const uint32_t set = d->bufferToggle;
  const uint32_t perIteration = PerIteration(d);
  for (uint32_t k = 0; k < perIteration; ++k) {
    if (d->mcuRowsDone + k < d->mcuRows) {
      d->mcuRowCursor = d->mcuRowsDone + k;
      d->decodeMcuRow(inst);
      if (inst->state.jpeg.damageEvents != 0) [[unlikely]] RecordDamage(inst, d, d->mcuRowsDone + k);
      InverseDctRows(inst, set, 8 * k);
    } else {
      // Past the last MCU row of a v = 2 single-component scan: repeat the
      // last decoded row so the upsampler reads defined samples.
      uint8_t* const* rows = inst->state.jpeg.sampleRows[set][0];
      const uint32_t width = d->scanComponents[0]->alignedWidth;
      for (uint32_t r = 8 * k; r < 8 * k + 8; ++r) std::memcpy(rows[r], rows[8 * k - 1], width);
    }
  }
  if (NeedsComponentRows(d) && d->smoothChroma == 0) {
    for (uint32_t g = 0; g < 8; ++g) UpsampleComponents(inst, set, g, g);
  }
}

// The image's last row is out: no more rows this section. The break that
// ends the section is sent by the caller of DeliverJpegRows, once these
// frames have returned.
int32_t EndJpegImage(FilterInstance* inst) {
  inst->state.jpeg.imageEnded = 1;
  return 0;
}

// Rows batchNext.. of the converted batch, each followed by a break; the end
// of the strip or image is handled after the row that reaches it.
int32_t DeliverBatchRows(FilterInstance* inst) {
  SaveArea& save = inst->save;
  JpegInstanceState& j = inst->state.jpeg;
  while (save.batchNext < save.batchRows) {
    // Straight from the rows the converter (or for one component the IDCT)
    // wrote: the host copies each during the call.
    const uint8_t* row = DeliveredRow(inst, save.batchNext);
    if (row == nullptr) BailOut(inst, BailOutCode::BadData);
    (void)CbScanline(inst, row);
    int32_t s = CbBreak(inst, kBreakRow);
    ++save.batchNext;
    ++save.currentRow;
    JpegDecoder* d = j.currentDecoder;
    if (save.currentRow >= RowsEnd(inst, d)) {
      // Batches end where the stream's rows end, so nothing of this one is
      // left; a restored batch that claimed more is cut here.
      save.batchNext = static_cast<uint16_t>(save.batchRows);
      const JpegTiffConstraints& tiff = inst->state.jpeg.tiff;
      const bool moreStrips =
          d->compression == 7 && d->stripIndex + 1 < tiff.stripCount && save.currentRow < tiff.imageLength;
      if (moreStrips) {
        LoadStrip(inst, d->stripIndex + 1);
        return s;
      }
      return EndJpegImage(inst);
    }
    if (s != 0) return s;
  }
  return 0;
}

// A record usable for rows of the loaded image.
bool DecoderBelongsHere(const FilterInstance* inst, const JpegDecoder* d) {
  if (d == nullptr || d->ready == 0) return false;
  if (inst->state.formatId == kFormatJfif) return true;
  return d->ownerIfd == inst->state.currentIfd && d->ownerIfd != 0;
}

void RestoreSource(FilterInstance* inst, JpegDecoder* d, uint32_t bufferFilePos, int32_t fillCount,
                   int32_t bytesLeft, uint32_t readOffset) {
  HostFile* file = inst->state.fileHandle != nullptr ? inst->state.fileHandle->file : nullptr;
  if (fillCount == 0) {
    // Positioned, nothing read yet.
    if (!PositionJpegSource(inst, bufferFilePos)) BailOut(inst, BailOutCode::BadData);
    return;
  }
  if (readOffset >= kJpegSpareBytes) {
    if (!IoSeek(file, kSeekFromStart, bufferFilePos)) BailOut(inst, BailOutCode::BadData);
    LoadInputBuffer(inst);
    // The same bytes must come back; a file that changed cannot continue.
    if (d->fillCount != fillCount) BailOut(inst, BailOutCode::BadData);
    d->bytesLeft = static_cast<int16_t>(bytesLeft);
    d->readPtr = inst->state.jpeg.inputArea + readOffset;
    return;
  }
  // Bytes pushed back in front of the buffer are the file bytes just before
  // this fill: the stream goes on from there with a fresh fill.
  const uint32_t back = kJpegSpareBytes - readOffset;
  if (bufferFilePos < back || !IoSeek(file, kSeekFromStart, bufferFilePos - back)) BailOut(inst, BailOutCode::BadData);
  LoadInputBuffer(inst);
}

}  // namespace

// ---- Delivery ------------------------------------------------------------------

int32_t DeliverRows(FilterInstance* inst, uint32_t n) {
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  if (n > DeliverableRows(inst)) BailOut(inst, BailOutCode::BadData);
  d->convertRows(inst, n);
  inst->save.batchRows = static_cast<int16_t>(n);
  inst->save.batchNext = 0;
  return DeliverBatchRows(inst);
}

int32_t DecodeImageRows(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  // Section start makes it; a host that reads without starting the
  // section still gets a table to clamp with.
  BuildRangeLimitTable(inst);
  EnsureOutputBuffers(inst);
  const uint32_t perIteration = PerIteration(d);
  while (d->mcuRowsDone < d->mcuRows && j.imageEnded == 0) {
    const uint32_t current = inst->save.currentRow;
    const uint32_t end = RowsEnd(inst, d);
    if (current >= end) return EndJpegImage(inst);
    const uint32_t batch = BatchLength(d, d->mcuRowsDone / perIteration);
    DecodeIteration(inst, d);
    d->mcuRowsDone += perIteration;
    const uint32_t left = end - current;
    const uint32_t strip = d->stripIndex;
    const int32_t s = DeliverRows(inst, left < batch ? left : batch);
    if (s != 0 || j.imageEnded != 0 || d->stripIndex != strip) return s;
  }
  // Every MCU row decoded but rows still owed (a frame shorter than its own
  // MCU rows cannot be, so only after a restore that claimed otherwise).
  if (j.imageEnded == 0) return EndJpegImage(inst);
  return 0;
}

void DecodeStreamInto(FilterInstance* inst, uint8_t* out, uint32_t outStride, uint32_t outRows, uint32_t rowBytes) {
  JpegDecoder* d = inst->state.jpeg.currentDecoder;
  BuildRangeLimitTable(inst);
  EnsureOutputBuffers(inst);
  const uint32_t perIteration = PerIteration(d);
  const uint32_t end = RowsEnd(inst, d);
  while (d->mcuRowsDone < d->mcuRows) {
    const uint32_t iteration = d->mcuRowsDone / perIteration;
    const uint64_t first = uint64_t{d->firstRow} + BatchStart(d, iteration);
    if (first >= end) break;
    const uint32_t batch = BatchLength(d, iteration);
    DecodeIteration(inst, d);
    d->mcuRowsDone += perIteration;
    const uint64_t left = end - first;
    const uint32_t n = left < batch ? static_cast<uint32_t>(left) : batch;
    if (n > DeliverableRows(inst)) BailOut(inst, BailOutCode::BadData);
    d->convertRows(inst, n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = first - d->firstRow + i;
      if (at >= outRows) return;
      const uint8_t* row = DeliveredRow(inst, i);
      if (row == nullptr) BailOut(inst, BailOutCode::BadData);
      std::memcpy(out + at * outStride, row, rowBytes);
    }
  }
}

// ---- Position ------------------------------------------------------------------

namespace {

void WriteSnapshot(const JpegRowSnapshot& s, SaveArea* save) {
  save->mcuRowsDone = s.mcuRowsDone;
  save->bufferToggle = s.bufferToggle;
  save->bufferFilePos = s.bufferFilePos;
  save->fillCount = static_cast<uint16_t>(s.fillCount);
  save->bytesLeft = static_cast<uint16_t>(s.bytesLeft);
  save->readOffset = s.readOffset;
  save->bitCount = static_cast<uint16_t>(s.bitCount);
  save->bitBuffer = s.bitBuffer;
  std::memcpy(save->dcPredictors, s.dcPredictors, sizeof save->dcPredictors);
  save->restartsToGo = s.restartsToGo;
  save->nextRestart = s.nextRestart;
}

}  // namespace

void SaveDecoderPosition(FilterInstance* inst) {
  SaveArea& save = inst->save;
  const JpegInstanceState& j = inst->state.jpeg;
  if (inst->state.formatId != kFormatJfif && j.tiff.tiled != 0) {
    SaveJpegTilePosition(inst);
    return;
  }
  save.savedDecoderIndex = j.currentDecoderIndex;
  const JpegDecoder* d = j.currentDecoder;
  if (d == nullptr) return;
  save.stripIndex = d->stripIndex;
  const bool pending = save.batchNext < save.batchRows;
  if (d->contextShift != 0) {
    // A batch needs the iteration before its own: the position names that
    // one while it exists, for the batch partly delivered or the next.
    const JpegRowSnapshot* context = nullptr;
    if (pending && d->mcuRowsDone > PerIteration(d) && d->contextStart.valid != 0) {
      context = &d->contextStart;
    } else if (!pending && d->mcuRowsDone > 0 && d->mcuRowsDone < d->mcuRows && j.imageEnded == 0 &&
               d->iterationStart.valid != 0) {
      context = &d->iterationStart;
    }
    save.contextIteration = context != nullptr ? 1 : 0;
    if (context != nullptr) {
      WriteSnapshot(*context, &save);
      return;
    }
  }
  // While a batch is partly delivered the position is the start of the
  // iteration that made it: a restore decodes it again.
  if (pending && d->iterationStart.valid != 0) {
    WriteSnapshot(d->iterationStart, &save);
    return;
  }
  save.mcuRowsDone = d->mcuRowsDone;
  save.bufferToggle = d->bufferToggle;
  save.bufferFilePos = d->bufferFilePos;
  save.fillCount = static_cast<uint16_t>(d->fillCount);
  save.bytesLeft = static_cast<uint16_t>(d->bytesLeft);
  save.readOffset = ReadPosition(inst, d);
  save.bitCount = static_cast<uint16_t>(d->bitCount);
  save.bitBuffer = d->bitBuffer;
  std::memcpy(save.dcPredictors, d->dcPredictors, sizeof save.dcPredictors);
  save.restartsToGo = d->restartsToGo;
  save.nextRestart = d->nextRestart;
}

void RestoreDecoderPosition(FilterInstance* inst) {
  SaveArea& save = inst->save;
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  if (!DecoderBelongsHere(inst, d)) BailOut(inst, BailOutCode::BadData);

  // Every restored value that indexes memory or bounds a loop is checked.
  const uint32_t perIteration = PerIteration(d);
  const uint32_t rowsPerIteration = d->rowsPerMcuRow;
  // Smooth chroma filtered vertically: the position may name the iteration
  // before the one meant (decoded again first, for its last rows).
  const uint32_t context = d->contextShift != 0 ? save.contextIteration : 0;
  const int32_t fillCount = save.fillCount;
  const int32_t bytesLeft = save.bytesLeft;
  const uint32_t readOffset = save.readOffset;
  const bool pending = save.batchNext < save.batchRows;
  bool sane = save.bufferToggle <= 1 && save.batchRows >= 0 && save.batchNext <= save.batchRows &&
              static_cast<uint32_t>(save.batchRows) <= rowsPerIteration + d->contextShift && context <= 1 &&
              fillCount <= int32_t{kJpegInputBufferBytes} &&
              bytesLeft <= fillCount + int32_t{kJpegSpareBytes} &&
              readOffset == static_cast<uint32_t>(int32_t{kJpegSpareBytes} + fillCount - bytesLeft) &&
              save.bitCount <= 32 && save.nextRestart <= 7 && save.restartsToGo <= d->restartInterval &&
              save.mcuRowsDone % perIteration == 0 && save.mcuRowsDone < d->mcuRows + perIteration &&
              save.stripIndex == d->stripIndex && save.bufferFilePos != kUnknownFilePos;
  if (!sane) BailOut(inst, BailOutCode::BadData);
  j.imageEnded = 0;
  if (!pending && context == 0) {
    // After the image's last row: nothing is decoded or delivered again.
    const JpegTiffConstraints& tiff = inst->state.jpeg.tiff;
    bool ended = false;
    if (d->compression == 7) {
      ended = save.currentRow >= tiff.imageLength ||
              (save.mcuRowsDone >= d->mcuRows && d->stripIndex + 1 >= tiff.stripCount);
    } else if (save.mcuRowsDone >= d->mcuRows) {
      if (save.currentRow != d->height) BailOut(inst, BailOutCode::BadData);
      ended = true;
    }
    if (ended) {
      j.imageEnded = 1;
      return;
    }
  }
  // The iteration whose batch is partly delivered or comes next; after
  // the first, a vertically filtered batch needs the one before it.
  const uint32_t iteration = save.mcuRowsDone / perIteration + context;
  if (d->contextShift != 0 && (iteration > 0) != (context != 0)) BailOut(inst, BailOutCode::BadData);
  const bool pastLast = uint64_t{iteration} * perIteration >= d->mcuRows;
  const uint64_t rowsBefore = uint64_t{BatchStart(d, iteration)} + (pending ? save.batchNext : 0);
  if (rowsBefore > save.currentRow || (!pending && pastLast)) BailOut(inst, BailOutCode::BadData);
  // The rows of earlier streams (compression 7 strips) come before this one.
  if (d->compression == 7) d->firstRow = save.currentRow - static_cast<uint32_t>(rowsBefore);
  if (d->compression != 7 && rowsBefore != save.currentRow) BailOut(inst, BailOutCode::BadData);
  const uint32_t end = RowsEnd(inst, d);
  const uint32_t iterationStart = d->firstRow + BatchStart(d, iteration);
  if (pending) {
    const uint32_t owed = end > iterationStart ? end - iterationStart : 0;
    const uint32_t length = BatchLength(d, iteration);
    const uint32_t batch = owed < length ? owed : length;
    if (pastLast || static_cast<uint32_t>(save.batchRows) != batch) BailOut(inst, BailOutCode::BadData);
  } else if (save.currentRow >= end) {
    BailOut(inst, BailOutCode::BadData);
  }

  d->mcuRowsDone = save.mcuRowsDone;
  d->bufferToggle = save.bufferToggle;
  d->bitCount = static_cast<int16_t>(save.bitCount);
  d->bitBuffer = save.bitBuffer;
  std::memcpy(d->dcPredictors, save.dcPredictors, sizeof d->dcPredictors);
  d->restartsToGo = save.restartsToGo;
  d->nextRestart = save.nextRestart;
  d->iterationStart.valid = 0;
  d->contextStart.valid = 0;
  RestoreSource(inst, d, save.bufferFilePos, fillCount, bytesLeft, readOffset);

  // Buffers may have been rebuilt for another section's stream since.
  EnsureDecodeBuffers(inst);
  if (pending || context != 0) {
    BuildRangeLimitTable(inst);
    EnsureOutputBuffers(inst);
  }
  if (context != 0) {
    DecodeIteration(inst, d);
    d->mcuRowsDone += perIteration;
  }
  if (pending) {
    DecodeIteration(inst, d);
    d->mcuRowsDone += perIteration;
    d->convertRows(inst, static_cast<uint32_t>(save.batchRows));
  }
}

// ---- Entry points of the decoder -------------------------------------------------

JpegStatus OpenJpegStream(FilterInstance* inst) {
  if (AddJpegDecoder(inst) != JpegStatus::Ok) return JpegStatus::NoMemory;
  inst->state.jpeg.imageEnded = 0;
  const uint8_t first = ReadJpegByte(inst);
  if (first == 0xFF) {
    UnreadJpegByte(inst, first);
  } else if (!IsMacBinaryJpeg(inst)) {
    return JpegStatus::BadData;
  }
  if (NextMarker(inst) != kMarkerSoi) return JpegStatus::BadData;
  return ReadJpegHeaders(inst);
}

void DeliverJpegRows(FilterInstance* inst, bool* imageEnded) {
  JpegInstanceState& j = inst->state.jpeg;
  JpegDecoder* d = j.currentDecoder;
  *imageEnded = false;
  if (inst->state.formatId != kFormatJfif && j.tiff.tiled != 0) {
    // Each band loads its tiles' streams afresh, so the record need only be
    // this image's (a tile that failed leaves it unready, and a restore to
    // an earlier band still reads).
    if (d == nullptr || d->ownerIfd != inst->state.currentIfd || d->ownerIfd == 0) BailOut(inst, BailOutCode::BadData);
    DeliverJpegTileRows(inst, imageEnded);
    return;
  }
  if (!DecoderBelongsHere(inst, d)) BailOut(inst, BailOutCode::BadData);
  const bool endedBefore = j.imageEnded != 0;
  if (j.imageEnded == 0 && inst->save.batchNext < inst->save.batchRows) {
    if (static_cast<uint32_t>(inst->save.batchRows) > DeliverableRows(inst)) BailOut(inst, BailOutCode::BadData);
    const int32_t s = DeliverBatchRows(inst);
    if (s != 0) {
      SaveDecoderPosition(inst);
      return;
    }
  }
  // The position is saved after the section-end break when this call ends
  // the image, so a position taken at that break is the one before it.
  // Compression 7 goes on with the next strip's stream after a switch.
  while (j.imageEnded == 0) {
    d = j.currentDecoder;
    const uint32_t strip = d->stripIndex;
    const int32_t s = DecodeImageRows(inst);
    if (s != 0 || d->compression != 7 || d->stripIndex == strip) break;
  }
  if (!endedBefore && j.imageEnded != 0) {
    *imageEnded = true;
    return;
  }
  SaveDecoderPosition(inst);
}

void SeekJpeg(FilterInstance* inst, bool reloadedIfd) {
  JpegInstanceState& j = inst->state.jpeg;
  const SaveArea saved = inst->save;
  const int32_t index = saved.savedDecoderIndex;
  const bool jfif = inst->state.formatId == kFormatJfif;
  if (index < 0 || static_cast<uint32_t>(index) >= j.decoderCount) {
    // A TIFF position taken before this image's section started: the
    // section start that follows sets the decoder up.
    if (!jfif) return;
    BailOut(inst, BailOutCode::BadData);
  }
  JpegDecoder* d = &j.decoders[index];
  if (!jfif && d->ownerIfd != inst->state.currentIfd) return;
  SelectJpegDecoder(inst, static_cast<uint32_t>(index));
  // The directory was loaded again by the restore.
  if (!jfif) TakeTiffConstraints(inst);
  if (!jfif && j.tiff.tiled != 0) {
    RestoreJpegTilePosition(inst);
    return;
  }
  if (!jfif && j.tiff.compression == 7 &&
      (reloadedIfd || d->ready == 0 || d->stripIndex != saved.stripIndex)) {
    LoadStrip(inst, saved.stripIndex);
    // Reading the headers saved their own position over the restored one.
    inst->save = saved;
  }
  RestoreDecoderPosition(inst);
}

void ReleaseJpegResources(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  MemUnlockFree(&j.crToRHandle);
  MemUnlockFree(&j.cbToBHandle);
  MemUnlockFree(&j.crToGHandle);
  MemUnlockFree(&j.cbToGHandle);
  MemUnlockFree(&j.rangeLimitHandle);
  // Row arrays: their tables and rows are general blocks, freed below.
  j.coefficientArrays = nullptr;
  j.rowArrays = nullptr;
  PoolFreeAll(&j.generalBlocks);
  if (j.decoders != nullptr) {
    for (uint32_t i = 0; i < j.decoderCount; ++i) ResetJpegDecoder(inst, &j.decoders[i]);
  }
  MemUnlockFree(&j.decodersHandle);
  std::memset(&j, 0, sizeof j);
  j.currentDecoderIndex = -1;
}

}  // namespace rasterin
