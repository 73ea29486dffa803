// Progressive JPEG scans into the coefficient store (see progressive_scan.h).
//
// Coefficient arithmetic: a first scan with point transform Al stores each
// value shifted left by Al; a refinement scan for bit Al adds that bit to
// the magnitude of coefficients that are already non-zero and gives newly
// significant ones the magnitude 1 << Al with their sign. Values are kept in
// 16 bits with two's-complement wrapping, which valid data never reaches;
// damaged data wraps instead of overflowing. Worked example of one
// coefficient over two scans with Al = 1 then Al = 0: the first scan codes
// -3, stored as -6 (magnitude 6 = 110b); the refinement's correction bit 1
// sets bit 0 of the magnitude: -7.
#include "jpeg/progressive_scan.h"

#include <bit>
#include <cstring>

#include "host/host_callbacks.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/marker_reader.h"

namespace rasterin {
namespace {

constexpr uint32_t kUnknownPosition = 0xFFFFFFFFu;
constexpr uint8_t kMarkerRstLast = kMarkerRst0 + 7;

// Natural (row-major) index of each zigzag position: the anti-diagonals of
// the block, walked up and to the right on even sums of row and column and
// down and to the left on odd ones. Only the output uses it: the store is
// in zigzag order, so a band is a run of consecutive positions.
struct NaturalOrder {
  uint8_t index[64];
};
constexpr NaturalOrder MakeNaturalOrder() {
  NaturalOrder order{};
  int k = 0;
  for (int sum = 0; sum < 15; ++sum) {
    for (int i = 0; i <= sum; ++i) {
      const int row = sum % 2 == 0 ? sum - i : i;
      const int col = sum - row;
      if (row < 8 && col < 8) order.index[k++] = static_cast<uint8_t>(8 * row + col);
    }
  }
  return order;
}
constexpr NaturalOrder kNatural = MakeNaturalOrder();
static_assert(kNatural.index[1] == 1 && kNatural.index[2] == 8 && kNatural.index[3] == 16 && kNatural.index[5] == 2);
static_assert(kNatural.index[35] == 56 && kNatural.index[36] == 57 && kNatural.index[61] == 55 &&
              kNatural.index[63] == 63);

// ---- Huffman tables of one scan --------------------------------------------------

// Codes up to this length decode with one lookup.
constexpr int32_t kFastBits = 9;

// A table ready for decoding. fast[v] for the next kFastBits bits v:
// (length << 8) | symbol of the code they start with, 0 when that code is
// longer. Longer codes: a code of length l is the l-bit value c with
// c <= maxcode[l] (the first such length), its symbol huffval[c + valoffset[l]].
struct ScanTable {
  uint16_t fast[1u << kFastBits];
  int32_t maxcode[17];    // -1: no code of that length
  int32_t valoffset[17];
  uint8_t huffval[256];
};

// Canonical code assignment: consecutive values within a length, doubled
// when the length grows. False when a length holds more codes than its bits
// can name (the table is unusable).
bool BuildScanTable(const JpegDhtTable& codes, ScanTable* t) {
  std::memset(t->fast, 0, sizeof t->fast);
  std::memcpy(t->huffval, codes.huffval, sizeof t->huffval);
  int32_t code = 0;
  int32_t index = 0;
  for (int32_t l = 1; l <= 16; ++l) {
    const int32_t n = codes.bits[l];
    t->maxcode[l] = -1;
    t->valoffset[l] = 0;
    if (n > 0) {
      if (index + n > 256 || code + n > (int32_t{1} << l)) return false;
      t->maxcode[l] = code + n - 1;
      t->valoffset[l] = index - code;
      if (l <= kFastBits) {
        for (int32_t i = 0; i < n; ++i) {
          const uint32_t first = static_cast<uint32_t>(code + i) << (kFastBits - l);
          const uint32_t span = uint32_t{1} << (kFastBits - l);
          const uint16_t entry = static_cast<uint16_t>(l << 8 | codes.huffval[index + i]);
          for (uint32_t j = 0; j < span; ++j) t->fast[first + j] = entry;
        }
      }
    }
    index += n;
    code = (code + n) << 1;
  }
  return true;
}

// ---- Bits ------------------------------------------------------------------------

// The entropy-coded bits of one restart interval. Bits are taken from bit
// 63 down; bits past `count` are zero, so a value that runs past the data
// reads as zeros.
struct BitReader {
  uint64_t bits;
  int32_t count;       // valid bits, 0..64
  uint16_t atMarker;   // a marker ends the data: no byte is taken past it
  uint16_t exhausted;  // bits past that marker were asked for: the rest of the interval is missing
  uint8_t marker;      // code of that marker
  uint8_t events;      // kJpegDamage* met and not yet noted in the store
};

// Loads whole bytes while eight more fit. 0xFF 0x00 is a data 0xFF; 0xFF and
// any other byte is a marker, pushed back so that the next byte read is its
// 0xFF again. Every call stops: at most eight bytes are taken.
[[gnu::noinline]] void FillBits(FilterInstance* inst, BitReader& br) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  while (br.count <= 56 && br.atMarker == 0) {
    uint8_t b = 0;
    if (d->bytesLeft > 0 && d->readPtr[0] != 0xFF) [[likely]] {
      b = *d->readPtr++;
      --d->bytesLeft;
    } else {
      b = ReadJpegByte(inst);
      if (b == 0xFF) {
        const uint8_t next = ReadJpegByte(inst);
        if (next != 0) {
          UnreadJpegByte(inst, next);
          UnreadJpegByte(inst, 0xFF);
          br.atMarker = 1;
          br.marker = next;
          return;
        }
      }
    }
    br.bits |= uint64_t{b} << (56 - br.count);
    br.count += 8;
  }
}

// n = 1..16. Bits past the data mean it ended early (at an EOI, or the end
// of the file) or was cut by another marker.
inline void ConsumeBits(BitReader& br, int32_t n) {
  if (n > br.count) [[unlikely]] {
    if (br.exhausted == 0) br.events |= br.marker == kMarkerEoi ? kJpegDamageEndsEarly : kJpegDamageCorrupt;
    br.exhausted = 1;
    br.bits = 0;
    br.count = 0;
    return;
  }
  br.bits <<= n;
  br.count -= n;
}

// The next n = 1..16 bits as a number.
inline uint32_t GetBits(FilterInstance* inst, BitReader& br, int32_t n) {
  if (br.count < n) FillBits(inst, br);
  const uint32_t value = static_cast<uint32_t>(br.bits >> (64 - n));
  ConsumeBits(br, n);
  return value;
}

[[gnu::noinline]] uint8_t DecodeLongCode(BitReader& br, const ScanTable& t) {
  for (int32_t l = kFastBits + 1; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(br.bits >> (64 - l));
    if (code <= t.maxcode[l]) {
      ConsumeBits(br, l);
      const int32_t index = code + t.valoffset[l];
      return index >= 0 && index < 256 ? t.huffval[index] : 0;
    }
  }
  // No code of 16 bits or less: damaged data, read as symbol 0 (a DC
  // difference of 0, an end of band).
  br.events |= kJpegDamageCorrupt;
  ConsumeBits(br, 16);
  return 0;
}

inline uint8_t DecodeSymbol(FilterInstance* inst, BitReader& br, const ScanTable& t) {
  if (br.count < 16) FillBits(inst, br);
  const uint16_t entry = t.fast[br.bits >> (64 - kFastBits)];
  if (entry != 0) [[likely]] {
    ConsumeBits(br, entry >> 8);
    return static_cast<uint8_t>(entry);
  }
  return DecodeLongCode(br, t);
}

// The s-bit value r of a coefficient (s = 1..15): r when its top bit is
// set, else r + 1 - 2^s.
inline int32_t Extend(uint32_t r, int32_t s) {
  const int32_t v = static_cast<int32_t>(r);
  return v < (int32_t{1} << (s - 1)) ? v + 1 - (int32_t{1} << s) : v;
}

// value x 2^shift in 16 bits, wrapping.
inline int16_t Shifted(int32_t value, uint32_t shift) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) << shift));
}

// ---- One block -------------------------------------------------------------------

enum class ScanKind { kDcFirst, kDcRefine, kAcFirst, kAcRefine };

// One block of the store: its coefficients (zigzag order) and its word of
// non-zero AC flags.
struct BlockRef {
  int16_t* coef;
  uint64_t* nonZero;
};

// What every block of a scan needs besides its coefficients.
struct BandState {
  uint32_t ss, se;      // band 0..63
  uint32_t al;          // bit position of this scan
  uint32_t eobRun;      // blocks left in the current end-of-band run
};

// Flags of positions from..to (inclusive, from <= to <= 63).
inline uint64_t BandBits(uint32_t from, uint32_t to) { return (~uint64_t{0} >> (63 - to)) & (~uint64_t{0} << from); }
// Flags of positions 0..n - 1 (n <= 64).
inline uint64_t BitsBelow(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Set bits of each byte value.
struct ByteBitCounts {
  uint8_t count[256];
};
constexpr ByteBitCounts MakeByteBitCounts() {
  ByteBitCounts t{};
  for (uint32_t v = 1; v < 256; ++v) t.count[v] = static_cast<uint8_t>(t.count[v >> 1] + (v & 1));
  return t;
}
constexpr ByteBitCounts kByteBitCounts = MakeByteBitCounts();
static_assert(kByteBitCounts.count[0] == 0 && kByteBitCounts.count[0xB5] == 5 && kByteBitCounts.count[255] == 8);

// Position of set bit n (0 = the lowest) of `flags`, 64 when it has no more
// than n. Whole bytes are passed by their counts: a long run of
// zero-history coefficients costs a few steps.
inline uint32_t NthSetBit(uint64_t flags, uint32_t n) {
  uint32_t base = 0;
  while (flags != 0) {
    const uint32_t inByte = kByteBitCounts.count[flags & 0xFF];
    if (n < inByte) {
      for (; n > 0; --n) flags &= flags - 1;
      return base + static_cast<uint32_t>(std::countr_zero(flags));
    }
    n -= inByte;
    flags >>= 8;
    base += 8;
  }
  return 64;
}

void DecodeDcFirst(FilterInstance* inst, BitReader& br, const ScanTable& t, BlockRef block, int16_t* predictor,
                   uint32_t al) {
  const int32_t category = DecodeSymbol(inst, br, t);
  // Categories above 15 exist only in a damaged table: the difference is 0.
  if (category != 0 && category <= 15) {
    const int32_t diff = Extend(GetBits(inst, br, category), category);
    *predictor = static_cast<int16_t>(static_cast<uint16_t>(*predictor) + static_cast<uint16_t>(diff));
  }
  block.coef[0] = Shifted(*predictor, al);
}

void DecodeDcRefine(FilterInstance* inst, BitReader& br, BlockRef block, uint32_t al) {
  if (GetBits(inst, br, 1) == 0) return;
  block.coef[0] = static_cast<int16_t>(static_cast<uint16_t>(block.coef[0]) | (1u << al));
}

void DecodeAcFirst(FilterInstance* inst, BitReader& br, const ScanTable& t, BlockRef block, BandState& band) {
  if (band.eobRun > 0) {
    --band.eobRun;
    return;
  }
  uint64_t flags = *block.nonZero;
  for (uint32_t k = band.ss; k <= band.se;) {
    const uint32_t rs = DecodeSymbol(inst, br, t);
    const uint32_t run = rs >> 4;
    const int32_t size = static_cast<int32_t>(rs & 15);
    if (size != 0) {
      k += run;
      const int32_t value = Extend(GetBits(inst, br, size), size);
      // A run past the band is damaged data: the value has no place.
      if (k > band.se) break;
      const int16_t stored = Shifted(value, band.al);
      block.coef[k] = stored;
      if (stored != 0) flags |= uint64_t{1} << k;
      ++k;
    } else if (run == 15) {
      k += 16;  // sixteen zeros
    } else {
      // End of band for this block and 2^run - 1 + (run extra bits) more.
      band.eobRun = (uint32_t{1} << run) - 1;
      if (run != 0) band.eobRun += GetBits(inst, br, static_cast<int32_t>(run));
      break;
    }
  }
  *block.nonZero = flags;
}

// Correction bit for a coefficient that is already non-zero: a 1 adds the
// scan's bit to its magnitude (unless damaged data set it before). The
// coefficient never becomes 0.
inline void Correct(FilterInstance* inst, BitReader& br, int16_t* coefficient, int32_t bit) {
  if (GetBits(inst, br, 1) == 0) return;
  const int32_t value = *coefficient;
  const int32_t magnitude = value < 0 ? -value : value;
  if ((magnitude & bit) != 0) return;
  *coefficient = static_cast<int16_t>(value < 0 ? value - bit : value + bit);
}

// Correction bits, in band order, for the non-zero coefficients `flags` names.
inline void CorrectAll(FilterInstance* inst, BitReader& br, int16_t* coef, uint64_t flags, int32_t bit) {
  while (flags != 0) {
    Correct(inst, br, &coef[std::countr_zero(flags)], bit);
    flags &= flags - 1;
  }
}

// A refinement band: each code names how many zero-history coefficients
// (zero before this scan) to pass and whether a new coefficient of
// magnitude 2^al follows (its sign bit comes right after the code); every
// non-zero-history coefficient passed on the way takes a correction bit. A
// zero run (15, 0) passes sixteen zero-history coefficients. An end-of-band
// run gives the rest of the band, and the bands of the run's further
// blocks, correction bits only.
void DecodeAcRefine(FilterInstance* inst, BitReader& br, const ScanTable& t, BlockRef block, BandState& band) {
  const int32_t bit = int32_t{1} << band.al;
  uint64_t flags = *block.nonZero;
  uint32_t k = band.ss;
  if (band.eobRun == 0) {
    while (k <= band.se) {
      const uint32_t rs = DecodeSymbol(inst, br, t);
      const uint32_t run = rs >> 4;
      const uint32_t size = rs & 15;
      int32_t newValue = 0;
      if (size != 0) {
        // Sizes other than 1 exist only in damaged data; read as 1.
        newValue = GetBits(inst, br, 1) != 0 ? bit : -bit;
      } else if (run != 15) {
        band.eobRun = uint32_t{1} << run;
        if (run != 0) band.eobRun += GetBits(inst, br, static_cast<int32_t>(run));
        break;
      }
      // The target: the zero-history position after `run` others, or past
      // the band when it has no more.
      const uint64_t window = BandBits(k, band.se);
      const uint32_t found = NthSetBit(~flags & window, run);
      const uint32_t target = found <= band.se ? found : band.se + 1;
      CorrectAll(inst, br, block.coef, flags & window & BitsBelow(target), bit);
      if (target > band.se) {
        k = target;
        break;
      }
      if (newValue != 0) {
        block.coef[target] = static_cast<int16_t>(newValue);
        flags |= uint64_t{1} << target;
      }
      k = target + 1;
    }
    *block.nonZero = flags;
    if (band.eobRun == 0) return;
  }
  if (k <= band.se) CorrectAll(inst, br, block.coef, flags & BandBits(k, band.se), bit);
  --band.eobRun;
}

// ---- Restart markers --------------------------------------------------------------

// Restart point between intervals: the held bits are dropped and the
// expected RSTn is looked for. A marker the following intervals want (RST
// next+1, next+2) is left in place and this interval counts as missing;
// markers just behind (RST next-1, next-2) and bytes that are no marker are
// passed over; any other RST is taken in place of the expected one. False
// when the marker there is no restart marker at all: the scan's data ended,
// the rest of the scan is missing. Every step takes bytes, and at the end
// of the data the source yields EOI, which ends the search. Anything but
// the expected marker is noted: EOI as data that ends early, the rest as
// damage.
bool ProcessRestart(FilterInstance* inst, BitReader& br, uint32_t* nextRestart) {
  br = BitReader{};
  const uint32_t expected = *nextRestart & 7u;
  *nextRestart = (expected + 1) & 7u;
  for (bool first = true;; first = false) {
    const uint16_t m = NextMarker(inst);
    if (first && m != kMarkerRst0 + expected) br.events = m == kMarkerEoi ? kJpegDamageEndsEarly : kJpegDamageCorrupt;
    if (m < 0xC0) continue;
    const bool isRst = m >= kMarkerRst0 && m <= kMarkerRstLast;
    const uint32_t n = (m - kMarkerRst0) & 7u;
    if (!isRst || n == ((expected + 1) & 7u) || n == ((expected + 2) & 7u)) {
      UnreadJpegByte(inst, static_cast<uint8_t>(m));
      UnreadJpegByte(inst, 0xFF);
      if (!isRst) return false;
      br.atMarker = 1;
      br.exhausted = 1;
      return true;
    }
    if (n == expected || (n != ((expected + 7) & 7u) && n != ((expected + 6) & 7u))) return true;
  }
}

// ---- One scan ---------------------------------------------------------------------

struct ScanParams {
  uint32_t ns;                            // components in the scan, 1..4
  const JpegComponent* comps[kJpegMaxComponents];  // scan order
  uint32_t tableOf[kJpegMaxComponents];   // slot in `tables` of each scan component
  uint32_t ss, se, ah, al;
  ScanKind kind;
};

// Damage met at frame MCU row `row`: the lowest such row is kept, with
// every kind met there.
void NoteDamage(JpegCoefficientStore* store, uint32_t row, BitReader* br) {
  if (store->damageEvents == 0 || row < store->damageMcuRow) {
    store->damageMcuRow = row;
    store->damageEvents = br->events;
  } else if (row == store->damageMcuRow) {
    store->damageEvents = static_cast<uint16_t>(store->damageEvents | br->events);
  }
  br->events = 0;
}

inline BlockRef BlockAt(const JpegCoefficientStore* store, uint32_t component, uint32_t x, uint32_t y) {
  const uint64_t index = uint64_t{y} * store->widthBlocks[component] + x;
  return BlockRef{store->blocks[component] + 64 * index, store->nonZero[component] + index};
}

template <ScanKind kKind>
inline void DecodeBlock(FilterInstance* inst, BitReader& br, const ScanTable& t, BlockRef block, int16_t* predictor,
                        BandState& band) {
  if constexpr (kKind == ScanKind::kDcFirst) {
    DecodeDcFirst(inst, br, t, block, predictor, band.al);
  } else if constexpr (kKind == ScanKind::kDcRefine) {
    DecodeDcRefine(inst, br, block, band.al);
  } else if constexpr (kKind == ScanKind::kAcFirst) {
    DecodeAcFirst(inst, br, t, block, band);
  } else {
    DecodeAcRefine(inst, br, t, block, band);
  }
}

// Every MCU of the scan: a single-component scan has one block per MCU over
// the component's own blocks; an interleaved one the frame's MCUs.
template <ScanKind kKind>
void DecodeScanMcus(FilterInstance* inst, const JpegDecoder* d, JpegCoefficientStore* store,
                    const ScanParams& p, const ScanTable* tables) {
  const bool single = p.ns == 1;
  const JpegComponent* first = p.comps[0];
  const uint32_t perRow = single ? (first->sampleWidth + 7) / 8 : d->mcusPerRow;
  const uint32_t rows = single ? (first->sampleHeight + 7) / 8 : d->mcuRows;
  const uint64_t total = uint64_t{perRow} * rows;
  const uint32_t interval = store->workRestartInterval;
  uint32_t toGo = interval;
  uint32_t nextRestart = 0;
  BitReader br{};
  int16_t predictors[kJpegMaxComponents] = {};
  BandState band{p.ss, p.se, p.al, 0};
  // Frame MCU row of the scan's MCU m (for damage notes).
  const auto frameRow = [&](uint64_t m) {
    const uint64_t y = m / perRow;
    return static_cast<uint32_t>(single && first->mcuHeight > 1 ? y / first->mcuHeight : y);
  };
  for (uint64_t m = 0; m < total;) {
    if (interval != 0 && toGo == 0) {
      const bool goesOn = ProcessRestart(inst, br, &nextRestart);
      if (br.events != 0) [[unlikely]] NoteDamage(store, frameRow(m), &br);
      if (!goesOn) return;
      for (int16_t& pred : predictors) pred = 0;
      band.eobRun = 0;
      toGo = interval;
    }
    if (br.exhausted != 0) [[unlikely]] {
      // The rest of the interval is missing; without intervals, the rest
      // of the scan.
      if (interval == 0) return;
      const uint64_t skip = total - m < toGo ? total - m : toGo;
      m += skip;
      toGo -= static_cast<uint32_t>(skip);
      continue;
    }
    if (interval != 0) --toGo;
    const uint32_t x = static_cast<uint32_t>(m % perRow);
    const uint32_t y = static_cast<uint32_t>(m / perRow);
    if (single) {
      DecodeBlock<kKind>(inst, br, tables[p.tableOf[0]], BlockAt(store, first->index, x, y), &predictors[0], band);
    } else {
      for (uint32_t k = 0; k < p.ns; ++k) {
        const JpegComponent* c = p.comps[k];
        for (uint32_t j = 0; j < c->v; ++j) {
          for (uint32_t i = 0; i < c->h; ++i) {
            DecodeBlock<kKind>(inst, br, tables[p.tableOf[k]], BlockAt(store, c->index, x * c->h + i, y * c->v + j),
                               &predictors[k], band);
          }
        }
      }
    }
    if (br.events != 0) [[unlikely]] NoteDamage(store, frameRow(m), &br);
    ++m;
  }
}

// Scan header after SOS. False (the scan is passed over) when it names a
// component twice or one the frame lacks, a band or approximation that no
// progressive scan has, or a table that is missing or unusable; `tables`
// receives the scan's tables.
bool ReadProgressiveScanHeader(FilterInstance* inst, JpegDecoder* d, JpegCoefficientStore* store, ScanParams* p,
                               ScanTable* tables) {
  const int32_t length = ReadJpegWord(inst);
  const uint32_t ns = ReadJpegByte(inst);
  int32_t left = length - 3;
  bool bad = ns < 1 || ns > kJpegMaxComponents || left < static_cast<int32_t>(2 * ns + 3);
  uint32_t dcSlot[kJpegMaxComponents] = {};
  uint32_t acSlot[kJpegMaxComponents] = {};
  if (!bad) {
    p->ns = ns;
    bool used[kJpegMaxComponents] = {};
    for (uint32_t i = 0; i < ns; ++i) {
      const uint8_t id = ReadJpegByte(inst);
      const uint8_t selectors = ReadJpegByte(inst);
      left -= 2;
      const JpegComponent* found = nullptr;
      for (int32_t c = 0; c < d->componentCount; ++c) {
        if (d->components[c].id == id) found = &d->components[c];
      }
      if (found == nullptr || found->index >= kJpegMaxComponents || used[found->index]) {
        bad = true;
        continue;
      }
      used[found->index] = true;
      p->comps[i] = found;
      dcSlot[i] = selectors >> 4;
      acSlot[i] = selectors & 0x0F;
    }
    p->ss = ReadJpegByte(inst);
    p->se = ReadJpegByte(inst);
    const uint8_t approximation = ReadJpegByte(inst);
    p->ah = approximation >> 4;
    p->al = approximation & 0x0F;
    left -= 3;
  }
  for (; left > 0; --left) (void)ReadJpegByte(inst);
  if (bad) return false;
  // DC scans may interleave components; AC scans hold one component and a
  // band inside 1..63. A refinement refines the bit just below the one the
  // scan before it stopped at.
  const bool dc = p->ss == 0;
  if (dc ? p->se != 0 : (p->ns != 1 || p->se < p->ss || p->se > 63)) return false;
  if (p->al > 13 || (p->ah != 0 && p->ah != p->al + 1)) return false;
  p->kind = dc ? (p->ah == 0 ? ScanKind::kDcFirst : ScanKind::kDcRefine)
               : (p->ah == 0 ? ScanKind::kAcFirst : ScanKind::kAcRefine);
  // One table per distinct slot the scan names.
  uint32_t built = 0;
  uint32_t builtSlot[kJpegMaxComponents] = {};
  for (uint32_t i = 0; i < p->ns; ++i) {
    p->tableOf[i] = 0;
    if (p->kind == ScanKind::kDcRefine) continue;
    const uint32_t slot = dc ? dcSlot[i] : acSlot[i];
    if (slot > 3) return false;
    uint32_t b = 0;
    while (b < built && builtSlot[b] != slot) ++b;
    if (b == built) {
      const JpegDhtTable& codes = dc ? store->dcCodes[slot] : store->acCodes[slot];
      if (codes.defined == 0 || !BuildScanTable(codes, &tables[b])) return false;
      builtSlot[built++] = slot;
    }
    p->tableOf[i] = b;
  }
  return true;
}

// The quantisation table of each component at its first scan.
void TakeQuantTables(JpegCoefficientStore* store, const ScanParams& p) {
  for (uint32_t i = 0; i < p.ns; ++i) {
    const uint32_t c = p.comps[i]->index;
    if (store->quantTaken[c] != 0) continue;
    const uint16_t* zigzag = store->workQuant[p.comps[i]->quantTable & 3];
    std::memcpy(store->quant[c], zigzag, sizeof store->quant[c]);
    store->quantTaken[c] = 1;
  }
}

// Whether every block the scan names lies inside the store (the frame
// set-up makes it so; checked once per scan all the same, since the loops
// write without further checks).
bool ScanFitsStore(const JpegDecoder* d, const JpegCoefficientStore* store, const ScanParams& p) {
  for (uint32_t k = 0; k < p.ns; ++k) {
    const JpegComponent* c = p.comps[k];
    const uint32_t i = c->index;
    if (store->blocks[i] == nullptr || store->nonZero[i] == nullptr) return false;
    const uint64_t wide = p.ns == 1 ? (c->sampleWidth + 7) / 8 : uint64_t{d->mcusPerRow} * c->h;
    const uint64_t high = p.ns == 1 ? (c->sampleHeight + 7) / 8 : uint64_t{d->mcuRows} * c->v;
    if (wide > store->widthBlocks[i] || high > store->heightBlocks[i]) return false;
  }
  return true;
}

void DecodeScan(FilterInstance* inst, JpegDecoder* d, JpegCoefficientStore* store) {
  ScanParams p{};
  ScanTable tables[kJpegMaxComponents];
  if (!ReadProgressiveScanHeader(inst, d, store, &p, tables) || !ScanFitsStore(d, store, p)) return;
  TakeQuantTables(store, p);
  switch (p.kind) {
    case ScanKind::kDcFirst: DecodeScanMcus<ScanKind::kDcFirst>(inst, d, store, p, tables); break;
    case ScanKind::kDcRefine: DecodeScanMcus<ScanKind::kDcRefine>(inst, d, store, p, tables); break;
    case ScanKind::kAcFirst: DecodeScanMcus<ScanKind::kAcFirst>(inst, d, store, p, tables); break;
    case ScanKind::kAcRefine: DecodeScanMcus<ScanKind::kAcRefine>(inst, d, store, p, tables); break;
  }
}

// ---- The store --------------------------------------------------------------------

void CopyDhtTable(const HuffTable* table, JpegDhtTable* codes) {
  std::memset(codes, 0, sizeof *codes);
  if (table == nullptr) return;
  std::memcpy(codes->bits, table->bits, sizeof codes->bits);
  std::memcpy(codes->huffval, table->huffval, sizeof codes->huffval);
  codes->bits[0] = 0;
  codes->defined = 1;
}

// The record's store with every coefficient 0 and the tables as the headers
// left them. Bail-out 13 when a block is refused.
JpegCoefficientStore* PrepareStore(FilterInstance* inst, JpegDecoder* d) {
  JpegInstanceState& j = inst->state.jpeg;
  if (d->store == nullptr) {
    // One store per instance: another record's is read again when needed.
    for (uint32_t i = 0; i < j.decoderCount; ++i) {
      if (&j.decoders[i] != d && j.decoders[i].store != nullptr) ReleaseCoefficientStore(&j.decoders[i]);
    }
    d->store = static_cast<JpegCoefficientStore*>(PoolAllocBlock(&d->blockList, sizeof(JpegCoefficientStore)));
    if (d->store == nullptr) BailOut(inst, BailOutCode::NoMemory);
  }
  JpegCoefficientStore* store = d->store;
  const int32_t count = d->componentCount < int32_t{kJpegMaxComponents} ? d->componentCount : kJpegMaxComponents;
  for (int32_t c = 0; c < count; ++c) {
    const JpegComponent& comp = d->components[c];
    const uint32_t width = comp.alignedWidth / 8;
    const uint32_t height = comp.alignedHeight / 8;
    const uint64_t blockCount = uint64_t{width} * height;
    const uint64_t bytes = blockCount * 64 * sizeof(int16_t);
    if (store->blocks[c] != nullptr && store->nonZero[c] != nullptr && store->widthBlocks[c] == width &&
        store->heightBlocks[c] == height) {
      std::memset(store->blocks[c], 0, bytes);
      std::memset(store->nonZero[c], 0, blockCount * sizeof(uint64_t));
      continue;
    }
    PoolFreeBlock(&d->blockList, store->blocks[c]);
    PoolFreeBlock(&d->blockList, store->nonZero[c]);
    store->blocks[c] = nullptr;
    store->nonZero[c] = nullptr;
    store->widthBlocks[c] = store->heightBlocks[c] = 0;
    if (blockCount == 0) BailOut(inst, BailOutCode::BadData);
    store->blocks[c] = static_cast<int16_t*>(PoolAllocBlock(&d->blockList, bytes));
    if (store->blocks[c] == nullptr) BailOut(inst, BailOutCode::NoMemory);
    store->nonZero[c] = static_cast<uint64_t*>(PoolAllocBlock(&d->blockList, blockCount * sizeof(uint64_t)));
    if (store->nonZero[c] == nullptr) BailOut(inst, BailOutCode::NoMemory);
    store->widthBlocks[c] = width;
    store->heightBlocks[c] = height;
  }
  std::memset(store->quant, 0, sizeof store->quant);
  std::memset(store->quantTaken, 0, sizeof store->quantTaken);
  for (uint32_t slot = 0; slot < 4; ++slot) {
    CopyDhtTable(d->dcTables[slot], &store->dcCodes[slot]);
    CopyDhtTable(d->acTables[slot], &store->acCodes[slot]);
  }
  std::memcpy(store->workQuant, d->quantTables, sizeof store->workQuant);
  store->workRestartInterval = d->restartInterval;
  store->scansRead = 0;
  store->damageEvents = 0;
  store->damageMcuRow = 0;
  return store;
}

bool IsFrameMarker(uint16_t m) { return m >= 0xC0 && m <= 0xCF && m != kMarkerDht && m != 0xC8 && m != kMarkerDac; }

// Outside the scan reading the byte source names scansStart, nothing read,
// so every position saved in the frame is the same.
void KeepSourceAtScans(FilterInstance* inst, JpegDecoder* d) {
  const bool there = d->bufferFilePos == d->scansStart && d->fillCount == 0 && d->bytesLeft == 0;
  if (!there || d->readPtr != JpegInputStart(inst)) (void)PositionJpegSource(inst, d->scansStart);
}

}  // namespace

JpegStatus BeginProgressiveScans(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  if (d->bufferFilePos == kUnknownPosition) return JpegStatus::BadData;
  ReleaseCoefficientStore(d);
  d->scansStart = JpegSourcePosition(d);
  const int32_t count = d->componentCount;
  if (count < 1 || count > int32_t{kJpegMaxComponents}) return JpegStatus::BadData;
  d->scanComponentCount = static_cast<int16_t>(count);
  for (int32_t c = 0; c < count; ++c) {
    d->scanComponents[c] = &d->components[c];
    d->components[c].dcTable = 0;
    d->components[c].acTable = 0;
  }
  return JpegStatus::Ok;
}

JpegStatus FinishProgressiveSetup(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->decodeMcuRow = &ProgressiveMcuRow;
  d->bitCount = 0;
  for (int16_t& p : d->dcPredictors) p = 0;
  d->restartsToGo = d->restartInterval;
  d->nextRestart = 0;
  d->mcuRowCursor = 0;
  return PositionJpegSource(inst, d->scansStart) ? JpegStatus::Ok : JpegStatus::BadData;
}

void ReleaseCoefficientStore(JpegDecoder* d) {
  d->coefficientsReady = 0;
  if (d->store == nullptr) return;
  for (uint32_t c = 0; c < kJpegMaxComponents; ++c) {
    PoolFreeBlock(&d->blockList, d->store->blocks[c]);
    PoolFreeBlock(&d->blockList, d->store->nonZero[c]);
    d->store->blocks[c] = nullptr;
    d->store->nonZero[c] = nullptr;
  }
  PoolFreeBlock(&d->blockList, d->store);
  d->store = nullptr;
}

void DecodeProgressiveScans(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->coefficientsReady = 0;
  JpegCoefficientStore* store = PrepareStore(inst, d);
  // A position that cannot be reached leaves every coefficient 0.
  if (PositionJpegSource(inst, d->scansStart)) {
    // Positioned at the first scan header; every later marker is read here.
    // The loop takes bytes on every pass and ends at the latest at the EOI
    // the source yields after the data.
    uint16_t m = kMarkerSos;
    for (;;) {
      if (m == kMarkerSos) {
        if (store->scansRead >= kMaxProgressiveScans) break;
        ++store->scansRead;
        DecodeScan(inst, d, store);
      } else if (m == kMarkerDht) {
        (void)ReadDhtTables(inst, store->dcCodes, store->acCodes);
      } else if (m == kMarkerDqt) {
        // Tables from JPEGTables stay, as for the sequential decoder.
        if (d->tablesPreloaded != 0) {
          SkipSegment(inst);
        } else {
          (void)ReadQuantTablesInto(inst, store->workQuant);
        }
      } else if (m == kMarkerDri) {
        (void)ReadRestartInterval(inst, &store->workRestartInterval);
      } else if (m == kMarkerEoi || m == kMarkerSoi || IsFrameMarker(m)) {
        break;
      } else if (m >= 0xC0 && !(m >= kMarkerRst0 && m <= kMarkerRstLast)) {
        SkipSegment(inst);
      }
      // RSTn and TEM outside a scan, and bytes that are no marker, carry
      // nothing.
      m = NextMarker(inst);
    }
  }
  // The IDCT dequantises with the record's tables: each slot gets the table
  // its components took at their first scans. (Components that share a slot
  // a DQT changed between their first scans take the later table.)
  const int32_t count = d->componentCount < int32_t{kJpegMaxComponents} ? d->componentCount : kJpegMaxComponents;
  for (int32_t c = 0; c < count; ++c) {
    if (store->quantTaken[c] == 0) continue;
    std::memcpy(d->quantTables[d->components[c].quantTable & 3], store->quant[c], sizeof store->quant[c]);
  }
  d->coefficientsReady = 1;
  (void)PositionJpegSource(inst, d->scansStart);
}

void ProgressiveMcuRow(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  if (d->coefficientsReady == 0 || d->store == nullptr) DecodeProgressiveScans(inst);
  KeepSourceAtScans(inst, d);
  JpegInstanceState& j = inst->state.jpeg;
  const JpegCoefficientStore* store = d->store;
  // Damage the scans met shows at the first MCU row it touched, where row
  // delivery records it as the sequential decoder's.
  if (store->damageEvents != 0 && d->mcuRowCursor == store->damageMcuRow) {
    j.damageEvents = static_cast<uint16_t>(j.damageEvents | store->damageEvents);
  }
  const int32_t ns = d->scanComponentCount < int32_t{kJpegMaxComponents} ? d->scanComponentCount : kJpegMaxComponents;
  for (int32_t k = 0; k < ns; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    int16_t* const* rows = j.coefficientRows[k];
    if (c == nullptr || rows == nullptr || c->index >= kJpegMaxComponents) continue;
    const uint32_t ci = c->index;
    // Only inside what the coefficient rows were made for.
    const uint32_t bufferBlocks = j.bufAlignedWidth[k] / 8;
    const uint32_t rowBlocks = c->alignedWidth / 8 < bufferBlocks ? c->alignedWidth / 8 : bufferBlocks;
    const uint32_t copyBlocks = rowBlocks < store->widthBlocks[ci] ? rowBlocks : store->widthBlocks[ci];
    const uint32_t blockRows = c->mcuHeight < j.bufMcuHeight[k] ? c->mcuHeight : j.bufMcuHeight[k];
    for (uint32_t y = 0; y < blockRows; ++y) {
      int16_t* out = rows[y];
      std::memset(out, 0, uint64_t{rowBlocks} * 64 * sizeof(int16_t));
      const uint64_t by = uint64_t{d->mcuRowCursor} * c->mcuHeight + y;
      if (store->blocks[ci] == nullptr || store->nonZero[ci] == nullptr || by >= store->heightBlocks[ci]) continue;
      const uint64_t first = by * store->widthBlocks[ci];
      const int16_t* in = store->blocks[ci] + 64 * first;
      const uint64_t* flags = store->nonZero[ci] + first;
      // Quantised values in natural order, as the sequential decoder
      // leaves them (the IDCT dequantises with the record's table slots);
      // only the DC and the non-zero AC coefficients are written over the
      // zeros.
      for (uint32_t b = 0; b < copyBlocks; ++b, in += 64, out += 64) {
        out[0] = in[0];
        for (uint64_t f = flags[b] & ~uint64_t{1}; f != 0; f &= f - 1) {
          const uint32_t k = static_cast<uint32_t>(std::countr_zero(f));
          out[kNatural.index[k]] = in[k];
        }
      }
    }
  }
}

}  // namespace rasterin
