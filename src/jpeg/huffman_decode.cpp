// Huffman decoding: derived tables, the bit reader, symbol decoding, MCUs,
// restart resynchronisation and the two MCU-row drivers.
#include "jpeg/huffman_decode.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "core/filter_instance.h"
#include "jpeg/marker_reader.h"

namespace rasterin {
namespace {

constexpr int32_t kMaxCodeLength = 16;
constexpr int32_t kMaxCodeSentinel = 0xFFFFF;
constexpr uint8_t kMarkerRstLast = kMarkerRst0 + 7;
constexpr int32_t kPackedBits = kPackedLookaheadBits;
// Held bits below which the buffer is topped up before a symbol: a symbol
// and its extra bits take at most 16 + 15.
constexpr int32_t kSymbolBits = 32;
// A new fill of the input buffer is read only while fewer bits than this
// are held, so at most 24 bits of an earlier fill are ever in the buffer
// (the oldest ones). At the end of an MCU row at least 25 bits are kept,
// so the whole bytes given back to the byte source all lie in the current
// fill.
constexpr int32_t kNewFillBits = 25;
// Source bytes one block can take at most (64 symbols of 31 bits, every
// byte stuffed), and what fills read beyond the bits they keep (8 bytes
// loaded ahead, stuffed, and the 8 a word load looks at), for deciding that
// a whole MCU fits in the fill.
constexpr int32_t kBlockBytes = 2 * (64 * 31 + 7) / 8;
constexpr int32_t kReadAheadBytes = 32;
// bitBuffer of a saved reader whose interval has run out (bitCount 0).
constexpr uint32_t kDataOutMark = 1;

// The bit reader of an MCU row, in locals. buf holds the next bits, oldest
// at bit 63; of its bits below `count`, those a word fill added beyond its
// whole bytes are the data that follows at p, all others are 0 (so a later
// fill may OR the same bytes in again). Past a marker the data is zero bits
// without end: `zeros` counts the zero bits at the low end of the held ones
// (-1 while no marker was reached), p stays on the marker's 0xFF.
// dataOut: a decode has needed a bit beyond the data in front of the
// marker, so the data of this restart interval (or of the scan) has run
// out: every later MCU up to the next restart point is all-zero blocks, DC
// predictors untouched, which shows missing data flat instead of as the
// texture each table's all-zero code would paint. A restart that takes
// its RSTn clears it; one that leaves a marker for later keeps it.
// Between MCU rows it travels in the saved form as a bitBuffer of
// kDataOutMark with no bit held (a value no other state has: with bitCount
// 0 the buffer is otherwise 0), so it goes through row snapshots and saved
// positions and a restore continues exactly as a straight read.
struct BitReader {
  uint64_t buf;
  int32_t count;
  int32_t zeros;
  const uint8_t* p;    // next byte of the fill
  const uint8_t* end;  // end of the fill's bytes
  bool dataOut;
  uint8_t events;      // kJpegDamage* met in this MCU row
};

// A block of 64 coefficients zeroed with plain wide stores (a memset of
// 128 bytes may become a string instruction with a slow start).
inline void ZeroBlock(int16_t* block) {
#if defined(__x86_64__)
  // Written out: a loop of stores would be turned back into a memset.
  const __m128i zero = _mm_setzero_si128();
  __m128i* b = reinterpret_cast<__m128i*>(block);
  _mm_storeu_si128(b, zero);
  _mm_storeu_si128(b + 1, zero);
  _mm_storeu_si128(b + 2, zero);
  _mm_storeu_si128(b + 3, zero);
  _mm_storeu_si128(b + 4, zero);
  _mm_storeu_si128(b + 5, zero);
  _mm_storeu_si128(b + 6, zero);
  _mm_storeu_si128(b + 7, zero);
#else
  std::memset(block, 0, 64 * sizeof(int16_t));
#endif
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// True when any byte of w is 0xFF (a zero byte of ~w).
inline bool HasFF(uint64_t w) {
  const uint64_t v = ~w;
  return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}

inline void Consume(BitReader& r, int32_t n) {
  r.buf <<= n;
  r.count -= n;
}

inline void Sync(FilterInstance* inst, const BitReader& r) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->readPtr = const_cast<uint8_t*>(r.p);
  d->bytesLeft = static_cast<int16_t>(r.end - r.p);
}

inline void Resume(FilterInstance* inst, BitReader& r) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  r.p = d->readPtr;
  r.end = d->readPtr + (d->bytesLeft > 0 ? d->bytesLeft : 0);
}

inline void InsertByte(BitReader& r, uint8_t b) {
  r.buf |= uint64_t{b} << (56 - r.count);
  r.count += 8;
}

// At the marker: the held data bits stay, every bit below them is a zero
// bit standing in for the data (those bits of buf are 0).
// Why the data of the interval ran out: the marker standing at p (or
// pushed back in front of it) is EOI at the end of the file or of the
// image, any other one is damage.
inline void NoteRunOut(BitReader& r) {
  const bool eoi = r.end - r.p >= 2 && r.p[0] == 0xFF && r.p[1] == kMarkerEoi;
  r.events |= eoi ? kJpegDamageEndsEarly : kJpegDamageCorrupt;
}

inline void ReachMarker(BitReader& r) {
  if (r.zeros >= 0 && r.count < r.zeros && !r.dataOut) {
    r.dataOut = true;
    NoteRunOut(r);
  }
  const int32_t data = r.zeros < 0 ? r.count : (r.count > r.zeros ? r.count - r.zeros : 0);
  r.zeros = 64 - data;
  r.count = 64;
}

// The byte-by-byte fill, the only bit-path code that sees 0xFF: 0xFF 0x00
// is a data 0xFF; 0xFF and any other byte is a marker, which stays where
// it is (pushed back when it was read from a new fill, so the next byte
// read is its 0xFF again) for the restart logic or the end of the scan.
// Bytes are taken from the fill up to 57 or more held bits; a new fill is
// read only below kNewFillBits. Afterwards at least kNewFillBits bits are
// held (or zero bits stand in). Every call stops: it takes at most 8 bytes.
[[gnu::noinline]] BitReader RefillCareful(FilterInstance* inst, BitReader r) {
  if (r.zeros >= 0) {
    ReachMarker(r);
    return r;
  }
  r.buf = r.count == 0 ? 0 : r.buf & (~uint64_t{0} << (64 - r.count));
  while (r.count <= 56) {
    if (r.p < r.end && r.p[0] != 0xFF) {
      InsertByte(r, *r.p++);
      continue;
    }
    if (r.end - r.p >= 2) {
      if (r.p[1] == 0) {
        r.p += 2;
        InsertByte(r, 0xFF);
        continue;
      }
      ReachMarker(r);
      return r;
    }
    // The fill is used up, or ends in a 0xFF whose next byte is in the
    // next fill.
    if (r.count >= kNewFillBits) return r;
    Sync(inst, r);
    const uint8_t b = ReadJpegByte(inst);
    if (b == 0xFF) {
      const uint8_t next = ReadJpegByte(inst);
      if (next != 0) {
        UnreadJpegByte(inst, next);
        UnreadJpegByte(inst, 0xFF);
        Resume(inst, r);
        ReachMarker(r);
        return r;
      }
    }
    Resume(inst, r);
    InsertByte(r, b);
  }
  return r;
}

// Tops the buffer up to 56..63 bits with one 8-byte load when those bytes
// hold no 0xFF; `kRoomy`: the caller knows the fill holds them.
template <bool kRoomy>
inline void Refill(FilterInstance* inst, BitReader& r) {
  if (kRoomy || r.end - r.p >= 8) [[likely]] {
    const uint64_t w = LoadBigEndian64(r.p);
    if (!HasFF(w)) [[likely]] {
      r.buf |= w >> r.count;
      const int32_t bytes = (63 - r.count) >> 3;
      r.p += bytes;
      r.count += bytes * 8;
      return;
    }
  }
  r = RefillCareful(inst, r);
}

// Symbol << 8 | length of a code longer than kPackedBits at the top of buf,
// bit by bit from maxcode; a code longer than 16 bits is corrupt data and
// decodes as symbol 0 after 17 bits.
[[gnu::noinline]] uint32_t LongCode(const HuffTable* t, uint64_t buf) {
  for (int32_t l = kPackedBits + 1; l <= kMaxCodeLength; ++l) {
    const int32_t code = static_cast<int32_t>(buf >> (64 - l));
    if (code <= t->maxcode[l]) {
      const int32_t index = t->valptr[l] + code - t->mincode[l];
      // Canonical codes keep index inside the table's symbols; a table
      // whose long codes overflow their length must still not index
      // outside huffval.
      const uint32_t symbol = index < 0 || index > 255 ? 0 : t->huffval[index];
      return symbol << 8 | static_cast<uint32_t>(l);
    }
  }
  return static_cast<uint32_t>(kMaxCodeLength + 1);
}

// Decodes a symbol; at least kNewFillBits bits (or stand-in zeros) held.
inline uint32_t DecodeSymbol(const HuffTable* t, BitReader& r) {
  uint32_t e = t->look[r.buf >> (64 - kPackedBits)];
  if (e == 0) [[unlikely]] {
    e = LongCode(t, r.buf);
    if ((e & 0xFF) > kMaxCodeLength) r.events |= kJpegDamageCorrupt;
  }
  Consume(r, static_cast<int32_t>(e & 63));
  return e >> 8;
}

// The s-bit value (s = 1..15) at the top of buf, taken: as is when its top
// bit is set, else value + 1 - 2^s, without a branch.
inline int32_t TakeExtended(BitReader& r, int32_t s) {
  const int32_t value = static_cast<int32_t>(r.buf >> (64 - s));
  const int32_t negative = static_cast<int32_t>((~r.buf) >> 63);
  Consume(r, s);
  return value - (-negative & ((int32_t{1} << s) - 1));
}

// The s-bit value r of a coefficient: r as is when its top bit is set,
// else r + 1 - 2^s (negative).
constexpr int32_t Extend(int32_t v, int32_t s) { return v < (int32_t{1} << (s - 1)) ? v + 1 - (int32_t{1} << s) : v; }

// Restart point: drop the held bits, find the marker and check it is the
// expected RSTn; otherwise resynchronise. A marker that the following
// intervals will want (RST next+1, next+2) or that is not a restart marker
// at all is left in place, so those MCUs decode from zero bits; markers just
// behind us (RST next-1, next-2) and non-markers are skipped; any other RST
// is taken in place of the expected one. Every step consumes bytes, and at
// the end of the data the source yields EOI, which stops the search.
[[gnu::noinline]] BitReader ProcessRestart(FilterInstance* inst, JpegDecoder* d, BitReader r, int16_t* predictors) {
  Sync(inst, r);
  const uint32_t expected = d->nextRestart & 7u;
  uint32_t m = NextMarker(inst);
  // Data follows a marker taken as this restart's; one left in place
  // means the coming interval has none either.
  bool markerLeft = false;
  if (m != kMarkerRst0 + expected) {
    // EOI (or the end of the file) where a restart is due: the data ends
    // early; any other marker here is damage.
    r.events |= m == kMarkerEoi ? kJpegDamageEndsEarly : kJpegDamageCorrupt;
    for (;;) {
      if (m >= 0xC0) {
        const bool isRst = m >= kMarkerRst0 && m <= kMarkerRstLast;
        const uint32_t n = (m - kMarkerRst0) & 7u;
        if (!isRst || n == ((expected + 1) & 7u) || n == ((expected + 2) & 7u)) {
          UnreadJpegByte(inst, static_cast<uint8_t>(m));
          UnreadJpegByte(inst, 0xFF);
          markerLeft = true;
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
  r.buf = 0;
  r.count = 0;
  r.zeros = -1;
  if (!markerLeft) r.dataOut = false;
  Resume(inst, r);
  return r;
}

// After an MCU: whether it needed bits beyond the data (the stand-in zero
// bits a marker gives), which ends the data of the interval.
inline void NoteDataOut(BitReader& r) {
  if (r.zeros >= 0 && r.count < r.zeros && !r.dataOut) [[unlikely]] {
    r.dataOut = true;
    NoteRunOut(r);
  }
}

// One block: DC difference and AC run-lengths, stored as decoded into a
// zeroed block.
// Inlined into the row loops so the reader's fields stay in registers.
template <bool kRoomy>
[[gnu::always_inline]] inline void DecodeBlock(FilterInstance* inst, BitReader& r, int16_t* block, const HuffTable* dc,
                                               const HuffTable* ac, int16_t* predictor) {
  ZeroBlock(block);
  if (r.count < kSymbolBits) Refill<kRoomy>(inst, r);
  const int32_t category = static_cast<int32_t>(DecodeSymbol(dc, r));
  // Categories above 15 exist only in a malformed DC table: no extra bits
  // are taken and the difference counts as 0.
  if (category != 0 && category <= 15) {
    if (r.count < category) [[unlikely]] Refill<false>(inst, r);
    const int32_t diff = TakeExtended(r, category);
    *predictor = static_cast<int16_t>(static_cast<uint16_t>(*predictor) + static_cast<uint16_t>(diff));
  }
  block[0] = *predictor;

  for (int32_t k = 1; k <= 63;) {
    if (r.count < kSymbolBits) Refill<kRoomy>(inst, r);
    const uint32_t index = static_cast<uint32_t>(r.buf >> (64 - kPackedBits));
    const int32_t fast = ac->fastAc[index];
    if (fast != 0) {
      // A run and a value whose code and extra bits took (fast & 63) bits;
      // value 0: end of block, or sixteen zeros (run 15).
      Consume(r, fast & 63);
      const int32_t run = (fast >> 8) & 15;
      const int32_t value = fast >> 16;
      if (value == 0) {
        if (run < 15) break;
        k += 16;
        continue;
      }
      k += run;
      if (k > 63) [[unlikely]] break;
      block[kZigzag[k]] = static_cast<int16_t>(value);
      ++k;
      continue;
    }
    const uint32_t rs = DecodeSymbol(ac, r);
    const int32_t run = static_cast<int32_t>(rs >> 4);
    const int32_t size = static_cast<int32_t>(rs & 15);
    if (size != 0) {
      k += run;
      if (r.count < size) [[unlikely]] Refill<false>(inst, r);
      const int32_t v = TakeExtended(r, size);
      // A run past position 63 is corrupt data: its value has no place in
      // the block and is dropped; the block ends.
      if (k > 63) [[unlikely]] break;
      block[kZigzag[k]] = static_cast<int16_t>(v);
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
  }
}

// Restart bookkeeping in front of each MCU.
inline void BeforeMcu(FilterInstance* inst, JpegDecoder* d, BitReader& r, int16_t* predictors) {
  if (d->restartInterval == 0) return;
  if (d->restartsToGo != 0) {
    --d->restartsToGo;
    return;
  }
  r = ProcessRestart(inst, d, r, predictors);
}

// The reader from the record's saved form; a count no valid state has (only
// a damaged restored position could carry one) starts from an empty buffer.
inline BitReader LoadReader(FilterInstance* inst) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  BitReader r;
  r.count = d->bitCount < 0 || d->bitCount > 32 ? 0 : d->bitCount;
  r.buf = r.count == 0 ? 0 : uint64_t{d->bitBuffer} << (64 - r.count);
  r.zeros = -1;
  r.dataOut = r.count == 0 && d->bitBuffer == kDataOutMark;
  r.events = 0;
  Resume(inst, r);
  // The fill never reaches past the input area.
  const uint8_t* areaEnd = inst->state.jpeg.inputArea + sizeof(inst->state.jpeg.inputArea);
  if (r.end > areaEnd) r.end = areaEnd;
  if (r.p > r.end) r.p = r.end;
  return r;
}

// Back to the saved form: stand-in zero bits are dropped (the marker still
// stands at the read position and gives them again), and whole bytes held
// beyond 32 bits go back to the byte source, a stuffed 0xFF as its two
// bytes.
void SaveReader(FilterInstance* inst, BitReader r) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  int32_t real = r.count;
  if (r.zeros >= 0) real = r.zeros < r.count ? r.count - r.zeros : 0;
  const uint8_t* fillStart = JpegInputStart(inst);
  while (real > 32) {
    if (r.p - 2 >= fillStart && r.p[-1] == 0x00 && r.p[-2] == 0xFF) {
      r.p -= 2;
    } else if (r.p - 1 >= fillStart) {
      r.p -= 1;
    } else {
      break;  // never: those bytes are all in this fill
    }
    real -= 8;
  }
  if (real > 32) real = 32;
  // Once the data is out every data bit is taken, so real is 0.
  if (r.dataOut) real = 0;
  d->bitBuffer = real == 0 ? (r.dataOut ? kDataOutMark : 0) : static_cast<uint32_t>(r.buf >> (64 - real));
  d->bitCount = static_cast<int16_t>(real);
  inst->state.jpeg.damageEvents |= r.events;
  Sync(inst, r);
}

// True when the fill holds more bytes than `blocks` blocks can take, so
// their refills need not look at its end.
inline bool Roomy(const BitReader& r, int32_t blocks) { return r.end - r.p >= blocks * kBlockBytes + kReadAheadBytes; }

// Blocks per coefficient row the buffers hold for scan component k; MCUs
// reaching past it (never, with consistent geometry) decode into scratch.
inline uint32_t RowBlocks(const JpegComponent* c) { return c->alignedWidth / 8; }

// Zeroes blocks of a coefficient row no MCU covers (none with consistent
// geometry), so the inverse DCT finds them as the decoder left them before.
inline void ZeroUncovered(int16_t* row, uint32_t covered, uint32_t rowBlocks) {
  if (covered < rowBlocks) std::memset(row + 64 * covered, 0, (rowBlocks - covered) * 64 * sizeof(int16_t));
}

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

  std::memset(t->look, 0, sizeof(t->look));
  std::memset(t->fastAc, 0, sizeof(t->fastAc));
  for (int32_t i = 0; i < count && length[i] <= kPackedBits; ++i) {
    const int32_t l = length[i];
    const uint32_t look = codes[i] << (kPackedBits - l);
    if (look > (1u << kPackedBits) - 1) continue;  // a code past its length: never matched
    const uint32_t span = uint32_t{1} << (kPackedBits - l);
    const uint8_t symbol = t->huffval[i];
    const int32_t run = symbol >> 4;
    const int32_t size = symbol & 15;
    for (uint32_t j = 0; j < span; ++j) {
      t->look[look + j] = static_cast<uint16_t>(symbol << 8 | l);
      if (size == 0) {
        // End of block (any run below 15) or sixteen zeros: value 0.
        t->fastAc[look + j] = (run == 15 ? 15 << 8 : 0) + l;
        continue;
      }
      // With its extra bits inside the index, a coefficient decodes whole:
      // the bits after the code are its value.
      if (l + size > kPackedBits) continue;
      const int32_t bits = static_cast<int32_t>(j >> (kPackedBits - l - size)) & ((1 << size) - 1);
      const int32_t value = Extend(bits, size);
      if (value < -128 || value > 127) continue;
      t->fastAc[look + j] = value * 65536 + (run << 8) + (l + size);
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
  if (ns == 0) return;
  McuTables tables;
  PrepareMcuTables(d, ns, &tables);
  BitReader r = LoadReader(inst);
  int16_t predictors[4];
  std::memcpy(predictors, d->dcPredictors, sizeof(predictors));
  int16_t scratch[64];
  int16_t* blocks[kJpegMaxBlocksInMcu];
  // Block list of MCU x: for each scan component in scan order, its
  // mcuHeight block rows y, mcuWidth blocks from column mcuWidth x. With
  // every component's MCUs inside its rows (consistent geometry) each
  // entry just moves on by mcuWidth blocks per MCU; otherwise blocks past a
  // row go to scratch.
  int32_t n = 0;
  int32_t advance[kJpegMaxBlocksInMcu];
  bool inside = true;
  for (int32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    inside = inside && uint64_t{c->mcuWidth} * d->mcusPerRow <= RowBlocks(c);
    for (uint32_t y = 0; y < c->mcuHeight; ++y) {
      for (uint32_t i = 0; i < c->mcuWidth && n < static_cast<int32_t>(kJpegMaxBlocksInMcu); ++i) {
        blocks[n] = rows[k][y] + 64 * i;
        advance[n++] = 64 * c->mcuWidth;
      }
    }
  }

  for (uint32_t x = 0; x < d->mcusPerRow; ++x) {
    if (x != 0 && inside) {
      for (int32_t b = 0; b < n; ++b) blocks[b] += advance[b];
    } else if (!inside) {
      n = 0;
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
    }
    BeforeMcu(inst, d, r, predictors);
    if (r.dataOut) [[unlikely]] {
      for (int32_t b = 0; b < n; ++b) ZeroBlock(blocks[b]);
      continue;
    }
    const int32_t decoded = tables.blocks < n ? tables.blocks : n;
    if (Roomy(r, decoded)) {
      for (int32_t b = 0; b < decoded; ++b) {
        DecodeBlock<true>(inst, r, blocks[b], tables.dc[b], tables.ac[b], &predictors[tables.scanIndex[b]]);
      }
    } else {
      for (int32_t b = 0; b < decoded; ++b) {
        DecodeBlock<false>(inst, r, blocks[b], tables.dc[b], tables.ac[b], &predictors[tables.scanIndex[b]]);
      }
    }
    for (int32_t b = decoded; b < n; ++b) std::memset(blocks[b], 0, 64 * sizeof(int16_t));
    NoteDataOut(r);
  }
  for (int32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    for (uint32_t y = 0; y < c->mcuHeight; ++y) ZeroUncovered(rows[k][y], c->mcuWidth * d->mcusPerRow, RowBlocks(c));
  }

  SaveReader(inst, r);
  std::memcpy(d->dcPredictors, predictors, sizeof(predictors));
}

void DecodeMcuRowSingle(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const JpegComponent* c = d->scanComponents[0];
  if (c == nullptr || inst->state.jpeg.coefficientRows[0] == nullptr) return;  // no scan set up
  int16_t* row = inst->state.jpeg.coefficientRows[0][0];
  const uint32_t rowBlocks = RowBlocks(c);

  const HuffTable* dc = d->dcTables[c->dcTable & 3] ? d->dcTables[c->dcTable & 3] : EmptyTable();
  const HuffTable* ac = d->acTables[c->acTable & 3] ? d->acTables[c->acTable & 3] : EmptyTable();
  BitReader r = LoadReader(inst);
  int16_t predictors[4];
  std::memcpy(predictors, d->dcPredictors, sizeof(predictors));
  int16_t scratch[64];

  for (uint32_t x = 0; x < d->mcusPerRow; ++x) {
    int16_t* block = x < rowBlocks ? row + 64 * x : scratch;
    BeforeMcu(inst, d, r, predictors);
    if (r.dataOut) [[unlikely]] {
      ZeroBlock(block);
      continue;
    }
    if (Roomy(r, 1)) {
      DecodeBlock<true>(inst, r, block, dc, ac, &predictors[0]);
    } else {
      DecodeBlock<false>(inst, r, block, dc, ac, &predictors[0]);
    }
    NoteDataOut(r);
  }
  ZeroUncovered(row, d->mcusPerRow, rowBlocks);

  SaveReader(inst, r);
  std::memcpy(d->dcPredictors, predictors, sizeof(predictors));
}

}  // namespace rasterin
