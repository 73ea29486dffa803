// The main next-IFD chain of a TIFF file: the one reader of next-IFD
// pointers, the set of directories walked so far and the loop checks built
// on it.
//
// State (in the instance): the visited set, an open-addressing table of
// TIFF-relative directory offsets (0 marks a free slot), holding every
// directory of the chain from the first one up to the current one. After a
// position restore it is marked stale and rebuilt from the chain up to the
// restored directory before its next use; when memory for it is refused the
// checks walk the chain from the first directory instead. The close path
// frees it.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "tiff/header.h"

namespace rasterin {

// Smallest directory that can name a next one: entry count, one entry, the
// next-IFD offset.
constexpr uint32_t kMinIfdBytes = 2 + 12 + 4;
// Directories a walk may read while loop checks have to walk the chain
// (the set's memory was refused): each check then costs a walk, so the
// chain is cut here to keep the work bounded.
constexpr uint32_t kMaxIfdVisitsByWalk = 65536;
// Directories a walk may read from a file of unknown size while the set
// works (loops are then caught exactly; this only bounds the set's size).
constexpr uint32_t kMaxIfdVisitsUnknownSize = 1u << 24;

// Directories a walk may read (between two restores) in a file of
// `fileSize` bytes (0 or 0xFFFFFFFF: size unknown): no more than the file
// can hold, and no more than kMaxIfdVisitsByWalk when `setUsable` is false.
// A chain longer than that ends the document.
uint32_t IfdVisitBudget(uint32_t fileSize, bool setUsable);
inline uint32_t IfdVisitBudget(const FilterInstance* inst) {
  return IfdVisitBudget(inst->state.fileSize, inst->state.visitedUnusable == 0);
}

// Next-IFD offset of the directory at TIFF-relative `ifd` (its entry count,
// then the LONG after the entries); false when either cannot be read.
[[nodiscard]] bool ReadNextIfdPointer(const TiffSource& source, uint16_t byteOrder, uint32_t ifd, uint32_t* next);

// Section start notes each directory it reads, good or skipped.
void NoteIfdVisited(FilterInstance* inst, uint32_t ifd);
// Whether `candidate` is one of the directories walked so far, i.e. whether
// following a pointer to it would loop. Exact, at constant cost.
bool IfdMetBefore(FilterInstance* inst, uint32_t candidate);
// Position restore: the set is rebuilt up to `restoredIfd` before its next use.
void ForgetVisitedIfds(FilterInstance* inst, uint32_t restoredIfd);
// Frees the set (close path, and before a rebuild).
void ReleaseVisitedIfds(FilterInstance* inst);

}  // namespace rasterin
