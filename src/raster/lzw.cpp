// TIFF LZW strip decoder: code collection, then string expansion.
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

// Entries a strip may define between two Clears: the 4097 stored ones plus
// 1022 that no 12-bit code can name (the reference decoders' table size).
constexpr uint32_t kLzwCountedEntries = 5119;

// The quirk of the last word: a code of this value in the strip's last
// whole 16-bit word, at a particular count, marks a strip whose writer
// emitted its final code doubled; the code before it is halved and the
// strip ends there. Kept for the files written that way.
constexpr uint32_t kLastWordQuirkCode = 1028;

// `width` bits at bit `pos`; the four bytes from pos / 8 must be readable.
inline uint32_t PeekMsbFirst(const uint8_t* in, uint64_t pos, uint32_t width) {
  const uint8_t* b = in + (pos >> 3);
  const uint32_t word = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return (word << (pos & 7)) >> (32 - width);
}

inline uint32_t PeekLsbFirst(const uint8_t* in, uint64_t pos, uint32_t width) {
  const uint8_t* b = in + (pos >> 3);
  const uint32_t word = b[0] | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
                        (static_cast<uint32_t>(b[3]) << 24);
  return (word >> (pos & 7)) & ((1u << width) - 1);
}

// Upper bound of the codes pass 1 can collect from `inputBytes` bytes:
// every code is at least 9 bits wide.
inline uint64_t MaxCodes(uint32_t inputBytes) { return (static_cast<uint64_t>(inputBytes) * 8) / 9 + 2; }

// Pass 1. A code is taken only when all its bits lie inside the strip: a
// strip cut short, or one without a final 257, ends at its last complete
// code (padding bits never become a code). Returns the number of codes
// stored (the array holds MaxCodes(inputBytes)).
template <bool kLsbFirst>
uint32_t CollectCodes(const uint8_t* in, uint32_t inputBytes, uint16_t* codes) {
  const uint64_t limitBits = static_cast<uint64_t>(inputBytes) * 8;
  const uint64_t wordBits = static_cast<uint64_t>(inputBytes / 2) * 16;  // the whole 16-bit words
  const uint32_t counterStart = kLsbFirst ? kCounterStartOldStyle : kCounterStartTiff6;
  uint64_t pos = 0;
  uint32_t count = 0;
  uint32_t width = 9;
  uint32_t counter = counterStart;
  uint32_t threshold = 512;
  while (pos + width <= limitBits) {
    const uint32_t code = kLsbFirst ? PeekLsbFirst(in, pos, width) : PeekMsbFirst(in, pos, width);
    pos += width;
    codes[count++] = static_cast<uint16_t>(code);
    if (code == kLzwClear) {
      width = 9;
      counter = counterStart;
      threshold = 512;
      continue;
    }
    if (code == kLzwEndOfInformation) break;
    if (++counter == threshold && width < kMaxWidth) {
      ++width;
      threshold <<= 1;
    }
    // Once per code, not a loop: only a code read up to the last word.
    if (!kLsbFirst && pos < wordBits && pos + 16 >= wordBits && code == kLastWordQuirkCode && count >= 2 &&
        static_cast<uint16_t>(2 * count + 510) == threshold) {
      codes[count - 2] = static_cast<uint16_t>(codes[count - 2] >> 1);
      codes[count - 1] = kLzwEndOfInformation;
      break;
    }
  }
  return count;
}

// Copies `length` bytes from out[from] to out[to] (from < to), forwards:
// where the ranges overlap the source runs into bytes this copy writes, as
// the code equal to the next free entry needs. Strings of up to 16 bytes
// that do not overlap go as one 16-byte block when the buffer has room past
// them; the bytes beyond the string are rewritten by later strings or
// cleared by the caller.
inline void CopyString(uint8_t* out, uint32_t from, uint32_t to, uint32_t length, uint32_t capacity) {
  if (length <= 16 && from + 16 <= to && static_cast<uint64_t>(to) + 16 <= capacity) {
    std::memcpy(out + to, out + from, 16);
  } else if (from + length <= to) {
    std::memcpy(out + to, out + from, length);
  } else {
    for (uint32_t i = 0; i < length; ++i) out[to + i] = out[from + i];
  }
}

// Pass 2: expands the codes into at most `limit` bytes.
RasterStatus ExpandCodes(const LzwTableView& t, const uint16_t* codes, uint32_t count, uint8_t* out,
                         uint32_t limit, uint32_t capacity, uint32_t* writtenOut) {
  RasterStatus status = RasterStatus::Ok;
  uint32_t written = 0;
  uint32_t nextFree = 0;     // 0 until the first Clear: nothing is defined yet
  uint32_t prevPosition = 0;  // where the previous code's string was written
  uint32_t prevLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t code = codes[i];
    if (code == kLzwEndOfInformation) break;
    if (code == kLzwClear) {
      while (i + 1 < count && codes[i + 1] == kLzwClear) ++i;
      if (++i >= count) break;
      code = codes[i];
      // After a Clear only a root is defined; a higher code would name an
      // entry left from before the Clear.
      if (code >= kLzwClear) break;
      if (written >= limit) break;
      prevPosition = written;
      prevLength = 1;
      out[written++] = static_cast<uint8_t>(code);
      nextFree = kLzwFirstFree;
      if (written == limit) break;
      continue;
    }
    if (nextFree == 0 || written >= limit) break;
    // Every code past the first after a Clear defines an entry. Writers may
    // go on past the 4096 entries before their Clear (the old LSB-first ones
    // do); such entries can never be named by a 12-bit code, so they are
    // counted but not stored, up to the limit the reference decoders allow.
    if (nextFree >= kLzwCountedEntries) {
      status = RasterStatus::LzwTableFull;
      break;
    }
    uint32_t from;
    uint32_t length;
    if (code < kLzwClear) {
      from = 0;
      length = 1;
    } else if (code < nextFree) {
      from = t.position[code];
      length = t.length[code];
      // Entries since the Clear name written bytes; anything else is a
      // broken table and ends the strip.
      if (length == 0 || static_cast<uint64_t>(from) + length > written) break;
    } else if (code == nextFree) {
      // KwKwK: the previous string followed by its own first byte, which
      // the overlapping copy from the previous string's start produces.
      from = prevPosition;
      length = prevLength + 1;
    } else {
      break;
    }
    const uint32_t room = limit - written;
    const uint32_t copy = length < room ? length : room;
    if (code < kLzwClear) {
      out[written] = static_cast<uint8_t>(code);
    } else {
      CopyString(out, from, written, copy, capacity);
    }
    if (nextFree < kLzwTableEntries) {
      t.position[nextFree] = prevPosition;
      t.length[nextFree] = static_cast<uint16_t>(prevLength + 1);
    }
    ++nextFree;
    prevPosition = written;
    prevLength = length;
    written += copy;
    if (written == limit) break;
  }
  *writtenOut = written;
  return status;
}

}  // namespace

RasterStatus CreateLzwState(MemHandle* stateHandle) {
  *stateHandle = 0;
  MemHandle handle = 0;
  auto* state = static_cast<LzwState*>(MemAllocLockedZero(sizeof(LzwState), &handle));
  if (state == nullptr) return RasterStatus::BufferNoMemory;
  void* table = MemAllocLockedZero(kLzwTableBytes, &state->table);
  if (table == nullptr) {
    MemUnlockFree(&handle);
    return RasterStatus::BufferNoMemory;
  }
  (void)table;  // zeroed: no entry is defined until a strip defines it
  MemUnlock(state->table);
  if (MemAllocLockedZero(static_cast<uint64_t>(kLzwCodeGrowth) * 2, &state->codes) == nullptr) {
    MemFreeHandle(&state->table);
    MemUnlockFree(&handle);
    return RasterStatus::BufferNoMemory;
  }
  MemUnlock(state->codes);
  state->capacity = kLzwCodeGrowth;
  MemUnlock(handle);
  *stateHandle = handle;
  return RasterStatus::Ok;
}

void ReleaseLzwState(MemHandle* stateHandle) {
  if (*stateHandle == 0) return;
  auto* state = static_cast<LzwState*>(MemLock(*stateHandle));
  if (state != nullptr) {
    MemFreeHandle(&state->table);
    MemFreeHandle(&state->codes);
    state->capacity = 0;
    MemUnlock(*stateHandle);
  }
  MemFreeHandle(stateHandle);
}

RasterStatus DecodeLzwStrip(MemHandle stateHandle, const uint8_t* input, uint32_t inputBytes, uint8_t* out,
                            uint32_t outLimit, uint32_t outCapacity, uint32_t* written) {
  *written = 0;
  auto* state = static_cast<LzwState*>(MemLock(stateHandle));
  if (state == nullptr) return RasterStatus::LzwNoState;

  // Size the code array for the whole strip once, in steps of the growth
  // unit, so pass 1 never checks for room.
  const uint64_t needed = MaxCodes(inputBytes);
  if (needed > state->capacity) {
    const uint64_t capacity = (needed + kLzwCodeGrowth - 1) / kLzwCodeGrowth * kLzwCodeGrowth;
    const MemHandle grown = MemReAlloc(state->codes, capacity * 2);
    if (grown == 0) {
      MemUnlock(stateHandle);
      return RasterStatus::LzwCodesNoMemory;
    }
    state->codes = grown;
    state->capacity = static_cast<uint32_t>(capacity);
  }
  void* tableBlock = MemLock(state->table);
  auto* codes = static_cast<uint16_t*>(MemLock(state->codes));
  if (tableBlock == nullptr || codes == nullptr) {
    if (tableBlock != nullptr) MemUnlock(state->table);
    if (codes != nullptr) MemUnlock(state->codes);
    MemUnlock(stateHandle);
    return RasterStatus::LzwNoState;
  }

  // The old LSB-first writers start with Clear (256) least significant bit
  // first: byte 0 is 00 and bit 0 of byte 1 is set. A TIFF 6 strip starts
  // with 80 (Clear, most significant bit first).
  const bool oldStyle = inputBytes >= 2 && input[0] == 0 && (input[1] & 1) != 0;
  const uint32_t count =
      oldStyle ? CollectCodes<true>(input, inputBytes, codes) : CollectCodes<false>(input, inputBytes, codes);
  const RasterStatus status = ExpandCodes(LzwTable(tableBlock), codes, count, out, outLimit,
                                            outCapacity > outLimit ? outCapacity : outLimit, written);

  MemUnlock(state->codes);
  MemUnlock(state->table);
  MemUnlock(stateHandle);
  return status;
}

}  // namespace rasterin
