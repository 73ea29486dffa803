// The main next-IFD chain (see directory_chain.h).
#include "tiff/directory_chain.h"

#include "host/host_memory.h"

namespace rasterin {

bool ReadNextIfdPointer(const TiffSource& source, uint16_t byteOrder, uint32_t ifd, uint32_t* next) {
  uint16_t entries = 0;
  if (ReadTypedValues(source, byteOrder, ifd, 1, kTypeShort, &entries) != TiffStatus::Ok) return false;
  const uint64_t pointer = uint64_t{ifd} + 2 + 12ull * entries;
  if (pointer > 0xFFFFFFFFull) return false;
  return ReadTypedValues(source, byteOrder, static_cast<uint32_t>(pointer), 1, kTypeLong, next) == TiffStatus::Ok;
}

namespace {

// Steps of a chain walk without the set; far more than any budget allows.
constexpr uint32_t kMaxChainSteps = 1u << 20;

// Without the set: whether `candidate` is on the chain from the first
// directory up to and including `upTo`. The walk is capped, so a damaged
// chain cannot hold it.
bool ChainReaches(FilterInstance* inst, uint32_t candidate, uint32_t upTo) {
  const uint16_t order = inst->state.header.byteOrder;
  uint32_t position = inst->state.header.firstIfd;
  for (uint32_t step = 0; step < kMaxChainSteps && position != 0; ++step) {
    if (position == candidate) return true;
    if (position == upTo) return false;
    uint32_t next = 0;
    if (!ReadNextIfdPointer(TiffSourceOf(inst), order, position, &next)) return false;
    position = next;
  }
  return false;
}

}  // namespace

uint32_t IfdVisitBudget(uint32_t fileSize, bool setUsable) {
  const uint32_t fit = FileSizeKnown(fileSize) ? fileSize / kMinIfdBytes + 1 : kMaxIfdVisitsUnknownSize;
  if (!setUsable && fit > kMaxIfdVisitsByWalk) return kMaxIfdVisitsByWalk;
  return fit;
}

namespace {

constexpr uint32_t kFirstVisitedCapacity = 64;

uint32_t VisitedSlot(uint32_t ifd, uint32_t capacity) {
  // 32-bit finaliser mix: directory offsets are often multiples of 2 or 4.
  uint32_t h = ifd;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h & (capacity - 1);
}

void InsertVisited(uint32_t* table, uint32_t capacity, uint32_t ifd) {
  for (uint32_t i = VisitedSlot(ifd, capacity);; i = (i + 1) & (capacity - 1)) {
    if (table[i] == ifd) return;
    if (table[i] == 0) {
      table[i] = ifd;
      return;
    }
  }
}

bool ContainsVisited(const InstanceState& st, uint32_t ifd) {
  if (st.visitedCapacity == 0) return false;
  for (uint32_t i = VisitedSlot(ifd, st.visitedCapacity);; i = (i + 1) & (st.visitedCapacity - 1)) {
    if (st.visitedData[i] == ifd) return true;
    if (st.visitedData[i] == 0) return false;
  }
}

// Adds one directory; the table doubles at half load. A refused block makes
// the table unusable (the checks walk the chain instead).
void AddVisited(FilterInstance* inst, uint32_t ifd) {
  InstanceState& st = inst->state;
  if (ifd == 0 || st.visitedUnusable != 0 || ContainsVisited(st, ifd)) return;
  if (uint64_t{st.visitedCount + 1} * 2 > st.visitedCapacity) {
    const uint64_t capacity = st.visitedCapacity == 0 ? kFirstVisitedCapacity : uint64_t{st.visitedCapacity} * 2;
    MemHandle handle = 0;
    auto* table = capacity <= (1u << 28) ? static_cast<uint32_t*>(MemAllocLockedZero(capacity * 4, &handle)) : nullptr;
    if (table == nullptr) {
      ReleaseVisitedIfds(inst);
      st.visitedUnusable = 1;
      return;
    }
    for (uint32_t i = 0; i < st.visitedCapacity; ++i) {
      if (st.visitedData[i] != 0) InsertVisited(table, static_cast<uint32_t>(capacity), st.visitedData[i]);
    }
    MemUnlockFree(&st.visitedIfds);
    st.visitedIfds = handle;
    st.visitedData = table;
    st.visitedCapacity = static_cast<uint32_t>(capacity);
  }
  InsertVisited(st.visitedData, st.visitedCapacity, ifd);
  ++st.visitedCount;
}

// After a restore: the chain from the first directory up to the restored
// one, as section starts from the open would have walked it.
void RebuildVisited(FilterInstance* inst) {
  InstanceState& st = inst->state;
  st.visitedStale = 0;
  const uint32_t upTo = st.visitedRebuildUpTo;
  uint32_t position = st.header.firstIfd;
  for (uint32_t step = 0; step < IfdVisitBudget(inst) && position != 0 && st.visitedUnusable == 0; ++step) {
    if (ContainsVisited(st, position)) return;  // the chain loops before reaching it
    AddVisited(inst, position);
    if (position == upTo) return;
    uint32_t next = 0;
    if (!ReadNextIfdPointer(TiffSourceOf(inst), st.header.byteOrder, position, &next)) return;
    position = next;
  }
}

}  // namespace

void ReleaseVisitedIfds(FilterInstance* inst) {
  InstanceState& st = inst->state;
  MemUnlockFree(&st.visitedIfds);
  st.visitedData = nullptr;
  st.visitedCapacity = 0;
  st.visitedCount = 0;
}

void ForgetVisitedIfds(FilterInstance* inst, uint32_t restoredIfd) {
  InstanceState& st = inst->state;
  ReleaseVisitedIfds(inst);
  st.visitedUnusable = 0;
  st.visitedStale = 1;
  st.visitedRebuildUpTo = restoredIfd;
}

void NoteIfdVisited(FilterInstance* inst, uint32_t ifd) {
  if (inst->state.visitedStale != 0) RebuildVisited(inst);
  AddVisited(inst, ifd);
}

bool IfdMetBefore(FilterInstance* inst, uint32_t candidate) {
  InstanceState& st = inst->state;
  if (st.visitedStale != 0) RebuildVisited(inst);
  if (st.visitedUnusable != 0) return ChainReaches(inst, candidate, st.currentIfd);
  return ContainsVisited(st, candidate);
}

}  // namespace rasterin
