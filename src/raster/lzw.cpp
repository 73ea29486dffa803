// TIFF LZW strip decoder: codes read and expanded in one pass.
#include "raster/lzw.h"

#include <cstring>

#include "host/host_memory.h"

namespace rasterin {
namespace {

// Code width and the counter that drives it. The counter counts codes since
// the last Clear starting from `counterStart`; the width grows when it
// reaches the threshold. With the TIFF 6 start of 258 the counter runs one
// ahead of the table's next free index, so 10-bit codes begin once the
// decoder's next free index is 511 (the "early change"); the old LSB-first
// writers change one code later, which a start of 257 gives.
constexpr uint32_t kCounterStartTiff6 = 258;
constexpr uint32_t kCounterStartOldStyle = 257;
constexpr uint32_t kMaxWidth = 12;

// The quirk of the last word: a code of this value in the strip's last
// whole 16-bit word, at a particular count, marks a strip whose writer
// emitted its final code doubled; the code before it is halved and the
// strip ends there. Kept for the files written that way.
constexpr uint32_t kLastWordQuirkCode = 1028;

// The main loop reads a code only while neither it nor the code after it
// can end in the last whole word, where the quirk may change the code
// before: two codes of at most 12 bits, and the 16 bits of the word.
constexpr uint64_t kQuirkReachBits = 2 * kMaxWidth + 16;
// Codes left when the main loop stops: at most 56 bits (see Decode).
constexpr uint32_t kTailCodes = 16;

// Length of the entries of Clear and EndOfInformation: longer than any
// output, so the fast path's room check, which every string passes until
// the output's last bytes, sends them to the exact path, which handles
// them. The main loop then needs no compare of its own for them.
constexpr uint32_t kControlLength = 0xFFFFFFFFu;

// A fast write stores whole 8 or 16-byte blocks: up to 15 bytes past the
// string, which later strings overwrite or the caller clears.
constexpr uint32_t kWriteSlack = 16;

// The previous string's head with one byte after it, when it has room.
inline uint64_t HeadPlus(uint64_t head, uint32_t length, uint32_t byte) {
  return length < 8 ? head | (static_cast<uint64_t>(byte) << (8 * (length & 7))) : head;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// `width` bits at bit `pos` through one 8-byte load: bytes pos / 8 .. + 7
// must be readable.
template <bool kLsbFirst>
inline uint32_t PeekFast(const uint8_t* in, uint64_t pos, uint32_t width) {
  const uint64_t w = Load64(in + (pos >> 3));
  if (kLsbFirst) return static_cast<uint32_t>((w >> (pos & 7)) & ((1u << width) - 1));
  return static_cast<uint32_t>((__builtin_bswap64(w) << (pos & 7)) >> (64 - width));
}

// The same from the bytes that exist: bytes past `size` read as zeros (they
// only ever fill bits below a code that lies inside the strip).
template <bool kLsbFirst>
inline uint32_t PeekSafe(const uint8_t* in, size_t size, uint64_t pos, uint32_t width) {
  uint8_t b[8] = {};
  const uint64_t at = pos >> 3;
  for (uint32_t i = 0; i < 3 && at + i < size; ++i) b[i] = in[at + i];
  return PeekFast<kLsbFirst>(b, pos & 7, width);
}

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Copies `length` bytes from out[from] to out[to], forwards, in blocks no
// longer than the distance between them, so a block never reads bytes this
// copy has yet to write (the string of the code equal to the next free entry
// starts its length - 1 bytes back: here, past its 8-byte head, at least 8).
// Blocks may run up to 15 bytes past the string.
inline void CopyLong(uint8_t* out, uint32_t from, uint32_t to, uint32_t length) {
  uint8_t* d = out + to;
  const uint8_t* s = out + from;
  const uint32_t distance = to - from;
  if (distance >= 16) {
    for (uint32_t i = 0; i < length; i += 16) std::memcpy(d + i, s + i, 16);
  } else {
    for (uint32_t i = 0; i < length; i += 8) std::memcpy(d + i, s + i, 8);
  }
}

// Full: the table has kLzwCountedEntries entries; only a Clear may follow.
enum class Mode : uint8_t { BeforeClear, AfterClear, Normal, Full };

// Decodes one strip. The whole state lives in locals (the expansion is a
// lambda over them), so the byte stores into the output, which may alias
// anything, never force it back to memory.
template <bool kLsbFirst>
RasterStatus Decode(LzwTable* table, std::span<const uint8_t> input, uint32_t stripBytes, std::span<uint8_t> output,
                    uint32_t limit, uint32_t* writtenOut) {
  LzwEntry* const t = table->entry;
  const uint8_t* const in = input.data();
  const size_t inSize = input.size();
  uint8_t* const out = output.data();
  const uint64_t limitBits = static_cast<uint64_t>(stripBytes) * 8;   // bits of the strip
  const uint64_t wordBits = static_cast<uint64_t>(stripBytes / 2) * 16;  // bits of its whole 16-bit words
  // A string ending at or before this output offset is written in blocks;
  // it lies below the limit, so only the exact path can reach the limit.
  uint64_t fastEnd = output.size() >= kWriteSlack ? output.size() - kWriteSlack : 0;
  if (fastEnd > limit - 1) fastEnd = limit - 1;

  constexpr uint32_t kCounterStart = kLsbFirst ? kCounterStartOldStyle : kCounterStartTiff6;
  // Between Clears the width counter is the next free index plus this (the
  // first code after a Clear defines nothing, every later one an entry), so
  // the width grows when the next free index reaches a threshold less it.
  constexpr uint32_t kCounterAhead = kCounterStart - (kLzwFirstFree - 1);
  uint64_t pos = 0;  // next bit of the strip
  uint32_t width = 9;
  uint32_t growAt = 0;  // next free index at which the width grows; 0 never
  // Codes read from the strip up to and including the last Clear; the
  // codes since it are what the width counter counted.
  uint32_t countAtClear = 0;
  Mode mode = Mode::BeforeClear;
  // The next entry to define in Normal mode; 0 in every other, so that one
  // compare (code < nextFree: a defined entry) leaves every code that needs
  // a check (no Clear yet, the code after a Clear, a full table, the code
  // equal to the next free entry, a code past it) to the slow branch.
  uint32_t nextFree = 0;
  uint32_t written = 0;
  uint32_t prevPos = 0;    // where the previous string was written
  uint32_t prevLen = 0;    // its length (as named, even when cut at the limit)
  uint64_t prevHead = 0;   // its first (up to) 8 bytes
  RasterStatus status = RasterStatus::Ok;

  // Codes the width counter has counted since the last Clear.
  auto sinceClear = [&]() -> uint32_t {
    if (mode == Mode::Full) return kLzwCountedEntries - (kLzwFirstFree - 1);
    return mode == Mode::Normal ? nextFree - (kLzwFirstFree - 1) : 0;
  };
  auto resetWidth = [&]() {
    countAtClear += sinceClear() + 1;
    width = 9;
    growAt = 0;
    nextFree = 0;
  };
  // At 12 bits the width stops growing; growAt then marks the full table.
  auto grow = [&]() __attribute__((always_inline)) {
    if (nextFree == growAt) [[unlikely]] {
      if (width < kMaxWidth) {
        ++width;
        growAt = width < kMaxWidth ? (1u << width) - kCounterAhead : kLzwCountedEntries;
      } else {
        mode = Mode::Full;
        nextFree = 0;
      }
    }
  };

  // A string of `length` bytes, `head` its first ones, has been written at
  // `written`: `slot` gets the entry the previous string and this one's
  // first byte define, this string becomes the previous one, and the output
  // moves on by `advance` bytes (the string, or what the limit kept of it).
  auto follow = [&](LzwEntry* slot, uint64_t head, uint32_t length, uint32_t advance) __attribute__((always_inline)) {
    *slot = {HeadPlus(prevHead, prevLen, static_cast<uint32_t>(head & 0xFF)), prevPos, prevLen + 1};
    prevPos = written;
    prevLen = length;
    prevHead = head;
    written += advance;
  };

  // Expands one code; false when the strip ends here. The entry a code
  // defines is the previous string followed by the first byte of this
  // one's. For the code equal to the next free entry, that first byte is
  // the previous string's own first byte, so its string is the entry about
  // to be defined, built from the previous one alone.
  // Clear and EndOfInformation, wherever they are met.
  auto control = [&](uint32_t code) -> bool {
    if (code == kLzwEndOfInformation) return false;
    resetWidth();
    mode = Mode::AfterClear;
    return true;
  };
  auto expandCode = [&](uint32_t code) __attribute__((always_inline)) -> bool {
    LzwEntry e;
    const uint32_t nextLength = prevLen + 1;
    if (code < nextFree) [[likely]] {
      e = t[code];  // Clear and EndOfInformation too: see kControlLength
    } else {
      if (code - kLzwClear < 2) return control(code);
      // Writers may go on past the 4096 entries before their Clear (the old
      // LSB-first ones do); such entries can never be named by a 12-bit
      // code, so they are counted (and written, unread) up to the reference
      // limit.
      if (mode == Mode::Full) {
        status = RasterStatus::LzwTableFull;
        return false;
      }
      if (mode != Mode::Normal) [[unlikely]] {
        // Nothing is defined before the first Clear; after one only a root
        // is (a higher code would name an entry from before the Clear).
        if (mode == Mode::BeforeClear || code > 0xFF) return false;
        out[written] = static_cast<uint8_t>(code);
        prevPos = written;
        prevLen = 1;
        prevHead = code;
        ++written;
        nextFree = kLzwFirstFree;
        mode = Mode::Normal;
        growAt = (1u << width) - kCounterAhead;
        return written != limit;
      }
      if (code > nextFree) [[unlikely]] return false;
      // The code equal to the next free entry: the previous string plus its
      // own first byte.
      e = {HeadPlus(prevHead, prevLen, static_cast<uint32_t>(prevHead & 0xFF)), prevPos, nextLength};
    }
    const uint32_t length = e.length;

    if (uint64_t{written} + length <= fastEnd) [[likely]] {
      Store64(out + written, e.head);
      if (length > 8) [[unlikely]] CopyLong(out, e.position + 8, written + 8, length - 8);
      follow(&t[nextFree], e.head, length, length);
      ++nextFree;
      grow();
      return true;
    }
    // The control codes' entries end up here, by their length.
    if (code - kLzwClear < 2) [[unlikely]] return control(code);
    uint32_t copied = length;
    {
      // Near the end of the output: the string cut at the limit, byte by
      // byte (forwards, so the overlapping string of the next free entry
      // reads the bytes it has just written), nothing past what is kept.
      const uint32_t room = limit - written;
      copied = length < room ? length : room;
      uint8_t* d = out + written;
      for (uint32_t i = 0; i < copied && i < 8; ++i) d[i] = static_cast<uint8_t>(e.head >> (8 * i));
      for (uint32_t i = 8; i < copied; ++i) d[i] = out[e.position + i];
    }
    follow(&t[nextFree], e.head, length, copied);
    ++nextFree;
    grow();
    return written != limit;
  };

  // Main loop: each code read with one load, far enough from the end that
  // the last-word quirk cannot reach back to it. Bound (in bits): the load
  // stays inside `input` (pos / 8 + 8 <= size), and for TIFF 6 strips
  // pos + kQuirkReachBits < wordBits; LSB-first strips only need the code
  // inside the strip.
  uint64_t fastBits = inSize >= 8 ? (static_cast<uint64_t>(inSize) - 7) * 8 : 0;
  const uint64_t end = kLsbFirst ? (limitBits >= kMaxWidth ? limitBits - kMaxWidth + 1 : 0)
                                 : (wordBits > kQuirkReachBits ? wordBits - kQuirkReachBits : 0);
  if (fastBits > end) fastBits = end;
  bool going = true;
  while (going && pos < fastBits) {
    // A batch: codes that can neither reach the input bound, nor the output
    // bound when each writes at most 8 bytes, nor change the width (each
    // defines one entry, and the width grows only at growAt). Inside it a
    // short string needs no check but the gate; anything else (a long
    // string, Clear, EndOfInformation, the code equal to the next free
    // entry, a bad code) goes through expandCode and ends the batch.
    uint64_t batch = (fastBits - pos + width - 1) / width;
    const uint64_t byOutput = fastEnd > written ? (fastEnd - written) / 8 : 0;
    if (batch > byOutput) batch = byOutput;
    // 0 before the first Clear and right after one; with a full table
    // (nextFree 0) every code leaves at the gate.
    if (batch > growAt - nextFree) batch = growAt - nextFree;
    if (batch == 0) {
      const uint32_t code = PeekFast<kLsbFirst>(in, pos, width);
      pos += width;
      going = expandCode(code);
      continue;
    }
    // The next entry to define, as an address: the gate compares the code's
    // entry with it, so the batch needs no index of its own.
    LzwEntry* next = t + nextFree;
    for (;;) {
      const uint32_t code = PeekFast<kLsbFirst>(in, pos, width);
      pos += width;
      // The bit position carries each code to the next: kept in a register
      // (short of registers, the compiler would rather spill it than a loop
      // invariant, and every code would then wait on a store and a load).
      __asm__("" : "+r"(pos));
      const LzwEntry* e = t + code;
      if (e >= next || e->length > 8) [[unlikely]] {
        nextFree = static_cast<uint32_t>(next - t);
        going = expandCode(code);
        break;
      }
      const uint64_t head = e->head;
      const uint32_t length = e->length;
      Store64(out + written, head);
      follow(next++, head, length, length);
      if (--batch == 0) {
        nextFree = static_cast<uint32_t>(next - t);
        // The batch's last entry may be the one at which the width grows.
        grow();
        break;
      }
    }
  }

  // The codes after the main loop (at most 56 bits, so a handful): all
  // collected first, as the quirk may change the code before the one that
  // shows it, then expanded. A code is taken only when all its bits lie
  // inside the strip: a strip cut short, or one without a final 257, ends
  // at its last complete code (padding bits never become a code).
  if (going) {
    // The width as the codes are read: the counter, its threshold, and the
    // codes read from the strip so far.
    uint32_t count = countAtClear + sinceClear();
    uint32_t counter = kCounterStart + sinceClear();
    uint32_t readWidth = width;
    uint32_t threshold = 1u << readWidth;
    uint32_t codes[kTailCodes];
    uint32_t n = 0;
    while (n < kTailCodes && pos + readWidth <= limitBits) {
      const uint32_t code = PeekSafe<kLsbFirst>(in, inSize, pos, readWidth);
      pos += readWidth;
      ++count;
      codes[n++] = code;
      if (code == kLzwClear) {
        readWidth = 9;
        counter = kCounterStart;
        threshold = 512;
        continue;
      }
      if (code == kLzwEndOfInformation) break;
      if (++counter == threshold && readWidth < kMaxWidth) {
        ++readWidth;
        threshold <<= 1;
      }
      // Once per code, not a loop: only a code read up to the last word.
      if (!kLsbFirst && pos < wordBits && pos + 16 >= wordBits && code == kLastWordQuirkCode && count >= 2 &&
          static_cast<uint16_t>(2 * count + 510) == threshold && n >= 2) {
        codes[n - 2] >>= 1;
        codes[n - 1] = kLzwEndOfInformation;
        break;
      }
    }
    for (uint32_t i = 0; i < n && expandCode(codes[i]); ++i) {
    }
  }
  *writtenOut = written;
  return status;
}

}  // namespace

RasterStatus CreateLzwTable(MemHandle* handle, LzwTable** table) {
  *table = static_cast<LzwTable*>(MemAllocLockedZero(sizeof(LzwTable), handle));
  if (*table == nullptr) return RasterStatus::BufferNoMemory;
  for (uint32_t c = 0; c < 256; ++c) (*table)->entry[c] = {c, 0, 1};
  (*table)->entry[kLzwClear] = {0, 0, kControlLength};
  (*table)->entry[kLzwEndOfInformation] = {0, 0, kControlLength};
  return RasterStatus::Ok;
}

void ReleaseLzwTable(MemHandle* handle, LzwTable** table) {
  if (*handle != 0) MemUnlockFree(handle);
  *handle = 0;
  *table = nullptr;
}

RasterStatus DecodeLzwStrip(LzwTable* table, std::span<const uint8_t> input, uint32_t stripBytes,
                            std::span<uint8_t> out, uint32_t limit, uint32_t* written) {
  *written = 0;
  if (table == nullptr) return RasterStatus::LzwNoState;
  if (stripBytes > input.size()) stripBytes = static_cast<uint32_t>(input.size());
  if (limit > out.size()) limit = static_cast<uint32_t>(out.size());
  if (limit == 0) return RasterStatus::Ok;
  // The old LSB-first writers start with Clear (256) least significant bit
  // first: byte 0 is 00 and bit 0 of byte 1 is set. A TIFF 6 strip starts
  // with 80 (Clear, most significant bit first).
  const bool oldStyle = stripBytes >= 2 && input[0] == 0 && (input[1] & 1) != 0;
  if (oldStyle) return Decode<true>(table, input, stripBytes, out, limit, written);
  return Decode<false>(table, input, stripBytes, out, limit, written);
}

}  // namespace rasterin
