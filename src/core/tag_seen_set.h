// The tags met so far in one directory, so a repeated entry can be told
// from the first: writers that emit a tag twice exist (two BitsPerSample
// entries in a fax, two ImageWidth entries), and the first one counts.
#pragma once

#include <cstdint>
#include <cstring>

namespace rasterin {

struct TagSeenSet {
  uint64_t bits[65536 / 64];  // bit t: tag t met
};

inline void ClearTagsSeen(TagSeenSet* set) { std::memset(set->bits, 0, sizeof set->bits); }

// Marks `tag`; false when it was met before in this directory.
inline bool FirstOccurrence(TagSeenSet* set, uint16_t tag) {
  uint64_t& word = set->bits[tag >> 6];
  const uint64_t bit = uint64_t{1} << (tag & 63);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

}  // namespace rasterin
