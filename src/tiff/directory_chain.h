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
// Directories read between two restores; a chain longer than the file can
// hold (or than this) is taken to loop.
constexpr uint32_t kMaxIfdVisits = 65536;

// Directories a walk may read in a file of `fileSize` bytes (0 or
// 0xFFFFFFFF: size unknown).
uint32_t IfdVisitBudget(uint32_t fileSize);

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
