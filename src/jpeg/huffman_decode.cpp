// Huffman decoding: derived tables, the bit buffer, symbol decoding, MCUs,
// restart resynchronisation and the two MCU-row drivers.
#include "jpeg/huffman_decode.h"

#include <cstring>

#include "core/filter_instance.h"
#include "jpeg/marker_reader.h"

namespace rasterin {
namespace {

// Natural (row-major) position of each zigzag position, followed by 16
// harmless entries for positions a corrupt run could name (they are never
// stored: see DecodeBlock).
constexpr uint8_t kZigzag[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
static_assert(kZigzag[2] == 8 && kZigzag[3] == 16 && kZigzag[9] == 24 && kZigzag[61] == 55 && kZigzag[63] == 63);

constexpr int32_t kMaxCodeLength = 16;
constexpr int32_t kMaxCodeSentinel = 0xFFFFF;
// The buffer is topped up to at least this many bits, so a symbol and its
// extra bits (at most 16 + 15) rarely need a refill in between.
constexpr int32_t kFillTarget = 25;
constexpr uint8_t kMarkerRstLast = kMarkerRst0 + 7;

// The bit buffer as locals of the MCU loop: `buffer` holds `count` valid
// bits in its low end, oldest highest. Stored back into the record (its
// saved form: u32 + count 0..32) at the end of each MCU row.
struct BitState {
  uint32_t buffer;
  int32_t count;
};

// Loads whole bytes until at least kFillTarget bits are held. This is the
// only bit-path code that sees 0xFF: 0xFF 0x00 is a data 0xFF; 0xFF and any
// other byte is a marker, which is pushed back so the next byte read is its
// 0xFF again. Past a marker the data reads as zero bits: zero bytes are
// appended until `wanted` bits are held, and the marker stays for the
// restart logic or the end of the scan. Every call stops: at most four
// bytes are appended.
[[gnu::noinline]] BitState FillBits(FilterInstance* inst, BitState s, int32_t wanted) {
  while (s.count < kFillTarget) {
    const uint8_t b = ReadJpegByte(inst);
    if (b == 0xFF) [[unlikely]] {
      const uint8_t next = ReadJpegByte(inst);
      if (next != 0) {
        UnreadJpegByte(inst, next);
        UnreadJpegByte(inst, 0xFF);
        while (s.count < wanted) {
          s.buffer <<= 8;
          s.count += 8;
        }
        return s;
      }
    }
    s.buffer = (s.buffer << 8) | b;
    s.count += 8;
  }
  return s;
}

// Tops the buffer up. Fast path: with four bytes left in the input buffer
// and none of them 0xFF, whole bytes are taken straight from it; anything
// else (0xFF, the end of the fill) goes through FillBits.
inline void Refill(FilterInstance* inst, BitState& s) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  if (d->bytesLeft >= 4) [[likely]] {
    const uint8_t* p = d->readPtr;
    while (s.count < kFillTarget && *p != 0xFF) {
      s.buffer = (s.buffer << 8) | *p++;
      s.count += 8;
    }
    const int32_t taken = static_cast<int32_t>(p - d->readPtr);
    d->bytesLeft = static_cast<int16_t>(d->bytesLeft - taken);
    d->readPtr += taken;
    if (s.count >= kFillTarget) return;
  }
  s = FillBits(inst, s, 0);
}

// n = 1..16 bits, refilling first when fewer are held.
inline uint32_t GetBits(FilterInstance* inst, BitState& s, int32_t n) {
  if (s.count < n) [[unlikely]] s = FillBits(inst, s, n);
  s.count -= n;
  return (s.buffer >> s.count) & ((uint32_t{1} << n) - 1);
}

// Bit-by-bit decoding from code length l (1..16).
[[gnu::noinline]] uint8_t DecodeHuffmanSlow(FilterInstance* inst, const HuffTable* t, BitState& s, int32_t l) {
  int32_t code = static_cast<int32_t>(GetBits(inst, s, l));
  while (code > t->maxcode[l]) {
    code = (code << 1) | static_cast<int32_t>(GetBits(inst, s, 1));
    ++l;
    // maxcode[17] ends the search: a code longer than 16 bits is corrupt
    // data and decodes as symbol 0.
    if (l > kMaxCodeLength) return 0;
  }
  const int32_t index = t->valptr[l] + code - t->mincode[l];
  // Canonical codes keep index inside the table's symbols; a table whose
  // long codes overflow their length must still not index outside huffval.
  if (index < 0 || index > 255) [[unlikely]] return 0;
  return t->huffval[index];
}

// The buffer is topped up well before it runs low (at most 4 bytes are
// taken at once, never past a marker), so a code of up to 8 bits and its
// extra bits normally need no refill in between. Which byte a refill takes
// does not change any decoded value: only the order of the bits matters.
inline uint8_t DecodeHuffman(FilterInstance* inst, const HuffTable* t, BitState& s) {
  if (s.count < 16) {
    Refill(inst, s);
    if (s.count < kLookaheadBits) [[unlikely]] return DecodeHuffmanSlow(inst, t, s, 1);
  }
  const uint32_t look = (s.buffer >> (s.count - kLookaheadBits)) & 0xFF;
  const int32_t length = t->lookNbits[look];
  if (length == 0) [[unlikely]] return DecodeHuffmanSlow(inst, t, s, kLookaheadBits + 1);
  s.count -= length;
  return t->lookSym[look];
}

// The s-bit value r of a coefficient: r as is when its top bit is set,
// else r + 1 - 2^s (negative).
inline int32_t Extend(uint32_t r, int32_t s) {
  const int32_t v = static_cast<int32_t>(r);
  return v < (int32_t{1} << (s - 1)) ? v + 1 - (int32_t{1} << s) : v;
}

// Restart point: drop the held bits, find the marker and check it is the
// expected RSTn; otherwise resynchronise. A marker that the following
// intervals will want (RST next+1, next+2) or that is not a restart marker
// at all is left in place, so those MCUs decode from zero bits; markers just
// behind us (RST next-1, next-2) and non-markers are skipped; any other RST
// is taken in place of the expected one. Every step consumes bytes, and at
// the end of the data the source yields EOI, which stops the search.
void ProcessRestart(FilterInstance* inst, JpegDecoder* d, BitState& s, int16_t* predictors) {
  s.count = 0;
  s.buffer = 0;
  const uint32_t expected = d->nextRestart & 7u;
  uint32_t m = NextMarker(inst);
  if (m != kMarkerRst0 + expected) {
    for (;;) {
      if (m >= 0xC0) {
        const bool isRst = m >= kMarkerRst0 && m <= kMarkerRstLast;
        const uint32_t n = (m - kMarkerRst0) & 7u;
        if (!isRst || n == ((expected + 1) & 7u) || n == ((expected + 2) & 7u)) {
          UnreadJpegByte(inst, static_cast<uint8_t>(m));
          UnreadJpegByte(inst, 0xFF);
          break;
        }
        if (n != ((expected + 7) & 7u) && n != ((expected + 6) & 7u)) break;
      }
      m = NextMarker(inst);
    }
  }
  for (int k = 0; k < 4; ++k) predictors[k] = 0;
  d->restartsToGo = static_cast<uint16_t>(d->restartInterval - 1);
  d->nextRestart = static_cast<uint16_t>((expected + 1) & 7u);
}

// One block: DC difference and AC run-lengths, dequantised while stored.
inline void DecodeBlock(FilterInstance* inst, BitState& s, int16_t* block, const HuffTable* dc, const HuffTable* ac,
                        const uint16_t* q, int16_t* predictor) {
  const int32_t category = DecodeHuffman(inst, dc, s);
  if (category != 0) {
    // Categories above 15 exist only in a malformed DC table: no extra
    // bits are taken and the difference counts as 0.
    if (category <= 15) {
      const int32_t diff = Extend(GetBits(inst, s, category), category);
      *predictor = static_cast<int16_t>(static_cast<uint16_t>(*predictor) + static_cast<uint16_t>(diff));
    }
  }
  block[0] = static_cast<int16_t>(static_cast<int32_t>(*predictor) * q[0]);

  for (int32_t k = 1; k <= 63;) {
    const uint32_t rs = DecodeHuffman(inst, ac, s);
    const int32_t run = static_cast<int32_t>(rs >> 4);
    const int32_t size = static_cast<int32_t>(rs & 15);
    if (size != 0) {
      k += run;
      const int32_t v = Extend(GetBits(inst, s, size), size);
      // A run past position 63 is corrupt data: its value has no place in
      // the block and is dropped; the block ends.
      if (k > 63) [[unlikely]] break;
      block[kZigzag[k]] = static_cast<int16_t>(v * q[k]);
      ++k;
    } else {
      if (run < 15) break;  // end of block
      k += 16;              // sixteen zeros
    }
  }
}

// Everything one MCU needs besides its blocks, looked up once per row.
struct McuTables {
  const HuffTable* dc[kJpegMaxBlocksInMcu];
  const HuffTable* ac[kJpegMaxBlocksInMcu];
  const uint16_t* quant[kJpegMaxBlocksInMcu];
  uint16_t scanIndex[kJpegMaxBlocksInMcu];
  int32_t blocks;
};

// A table slot the set-up left empty (it refuses such scans) still decodes
// safely through this all-zero-length table: every code is "longer than 16
// bits" and so symbol 0.
const HuffTable* EmptyTable() {
  static constexpr HuffTable kEmpty = [] {
    HuffTable t{};
    for (int l = 1; l <= 16; ++l) t.maxcode[l] = -1;
    t.maxcode[17] = kMaxCodeSentinel;
    return t;
  }();
  return &kEmpty;
}

// `ns` scan components are set up (at least one).
void PrepareMcuTables(const JpegDecoder* d, int32_t ns, McuTables* t) {
  int32_t blocks = d->blocksInMcu;
  if (blocks < 0) blocks = 0;
  if (blocks > static_cast<int32_t>(kJpegMaxBlocksInMcu)) blocks = kJpegMaxBlocksInMcu;
  t->blocks = blocks;
  for (int32_t b = 0; b < blocks; ++b) {
    uint16_t k = d->mcuMembership[b];
    if (k >= ns) k = 0;
    const JpegComponent* c = d->scanComponents[k];
    t->scanIndex[b] = k;
    t->dc[b] = d->dcTables[c->dcTable & 3] ? d->dcTables[c->dcTable & 3] : EmptyTable();
    t->ac[b] = d->acTables[c->acTable & 3] ? d->acTables[c->acTable & 3] : EmptyTable();
    t->quant[b] = d->quantTables[c->quantTable & 3];
  }
}

// Restart bookkeeping in front of each MCU.
inline void BeforeMcu(FilterInstance* inst, JpegDecoder* d, BitState& s, int16_t* predictors) {
  if (d->restartInterval == 0) return;
  if (d->restartsToGo != 0) {
    --d->restartsToGo;
    return;
  }
  ProcessRestart(inst, d, s, predictors);
}

// The bit buffer as the record holds it; a count no valid state has (only a
// damaged restored position could carry one) starts from an empty buffer.
inline BitState LoadBits(const JpegDecoder* d) {
  BitState s{d->bitBuffer, d->bitCount};
  if (s.count < 0 || s.count > 32) s = {0, 0};
  return s;
}

// Blocks per coefficient row the buffers hold for scan component k; MCUs
// reaching past it (never, with consistent geometry) decode into scratch.
inline uint32_t RowBlocks(const JpegComponent* c) { return c->alignedWidth / 8; }

}  // namespace

int16_t BuildDerivedTable(HuffTable* t) {
  // Code lengths in code order (at most 256 codes, the marker reader
  // guarantees; more are cut off rather than overrun).
  uint8_t length[257];
  int32_t count = 0;
  for (int32_t l = 1; l <= kMaxCodeLength; ++l) {
    for (int32_t i = 0; i < t->bits[l] && count < 256; ++i) length[count++] = static_cast<uint8_t>(l);
  }
  length[count] = 0;

  // Canonical assignment: consecutive values within a length, doubled when
  // the length grows.
  uint32_t codes[256];
  uint32_t code = 0;
  int32_t size = length[0];
  for (int32_t p = 0; length[p] != 0;) {
    while (length[p] == size) codes[p++] = code++;
    code <<= 1;
    ++size;
  }

  int32_t p = 0;
  for (int32_t l = 1; l <= kMaxCodeLength; ++l) {
    const int32_t n = t->bits[l];
    if (n > 0 && p < count) {
      t->valptr[l] = static_cast<uint16_t>(p);
      t->mincode[l] = static_cast<int32_t>(codes[p]);
      p += n;
      if (p > count) p = count;
      t->maxcode[l] = static_cast<int32_t>(codes[p - 1]);
    } else {
      t->valptr[l] = 0;
      t->mincode[l] = 0;
      t->maxcode[l] = -1;
    }
  }
  t->maxcode[0] = -1;
  t->maxcode[17] = kMaxCodeSentinel;

  std::memset(t->lookNbits, 0, sizeof(t->lookNbits));
  std::memset(t->lookSym, 0, sizeof(t->lookSym));
  for (int32_t i = 0; i < count && length[i] <= kLookaheadBits; ++i) {
    const int32_t l = length[i];
    const uint32_t look = codes[i] << (kLookaheadBits - l);
    if (look > 255) return 9;
    const uint32_t span = uint32_t{1} << (kLookaheadBits - l);
    for (uint32_t j = 0; j < span; ++j) {
      t->lookNbits[look + j] = static_cast<uint16_t>(l);
      t->lookSym[look + j] = t->huffval[i];
    }
  }
  return 0;
}

void DecodeMcuRowInterleaved(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  int16_t** const* rows = inst->state.jpeg.coefficientRows;
  const int32_t ns = d->scanComponentCount < 1 ? 0
                     : d->scanComponentCount > static_cast<int32_t>(kJpegMaxComponents) ? kJpegMaxComponents
                                                                                         : d->scanComponentCount;
  for (int32_t k = 0; k < ns; ++k) {
    if (d->scanComponents[k] == nullptr || rows[k] == nullptr) return;  // no scan set up
  }
  for (int32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    for (uint32_t y = 0; y < c->mcuHeight; ++y) std::memset(rows[k][y], 0, RowBlocks(c) * 64 * sizeof(int16_t));
  }

  McuTables tables;
  if (ns == 0) return;
  PrepareMcuTables(d, ns, &tables);
  BitState s = LoadBits(d);
  int16_t predictors[4];
  std::memcpy(predictors, d->dcPredictors, sizeof(predictors));
  int16_t scratch[64];
  int16_t* blocks[kJpegMaxBlocksInMcu];

  for (uint32_t x = 0; x < d->mcusPerRow; ++x) {
    int32_t n = 0;
    for (int32_t k = 0; k < ns; ++k) {
      const JpegComponent* c = d->scanComponents[k];
      for (uint32_t y = 0; y < c->mcuHeight; ++y) {
        for (uint32_t i = 0; i < c->mcuWidth; ++i) {
          const uint32_t column = c->mcuWidth * x + i;
          if (n < static_cast<int32_t>(kJpegMaxBlocksInMcu)) {
            blocks[n++] = column < RowBlocks(c) ? rows[k][y] + 64 * column : scratch;
          }
        }
      }
    }
    BeforeMcu(inst, d, s, predictors);
    for (int32_t b = 0; b < tables.blocks && b < n; ++b) {
      if (blocks[b] == scratch) std::memset(scratch, 0, sizeof(scratch));
      DecodeBlock(inst, s, blocks[b], tables.dc[b], tables.ac[b], tables.quant[b], &predictors[tables.scanIndex[b]]);
    }
  }

  d->bitBuffer = s.buffer;
  d->bitCount = static_cast<int16_t>(s.count);
  std::memcpy(d->dcPredictors, predictors, sizeof(predictors));
}

void DecodeMcuRowSingle(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const JpegComponent* c = d->scanComponents[0];
  if (c == nullptr || inst->state.jpeg.coefficientRows[0] == nullptr) return;  // no scan set up
  int16_t* row = inst->state.jpeg.coefficientRows[0][0];
  const uint32_t rowBlocks = RowBlocks(c);
  std::memset(row, 0, rowBlocks * 64 * sizeof(int16_t));

  const HuffTable* dc = d->dcTables[c->dcTable & 3] ? d->dcTables[c->dcTable & 3] : EmptyTable();
  const HuffTable* ac = d->acTables[c->acTable & 3] ? d->acTables[c->acTable & 3] : EmptyTable();
  const uint16_t* q = d->quantTables[c->quantTable & 3];
  BitState s = LoadBits(d);
  int16_t predictors[4];
  std::memcpy(predictors, d->dcPredictors, sizeof(predictors));
  int16_t scratch[64];

  for (uint32_t x = 0; x < d->mcusPerRow; ++x) {
    int16_t* block = x < rowBlocks ? row + 64 * x : scratch;
    if (block == scratch) std::memset(scratch, 0, sizeof(scratch));
    BeforeMcu(inst, d, s, predictors);
    DecodeBlock(inst, s, block, dc, ac, q, &predictors[0]);
  }

  d->bitBuffer = s.buffer;
  d->bitCount = static_cast<int16_t>(s.count);
  std::memcpy(d->dcPredictors, predictors, sizeof(predictors));
}

}  // namespace rasterin
