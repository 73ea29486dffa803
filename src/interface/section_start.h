// Section start: VwStreamSection.
//
// Input: the SaveArea's sectionIfd (TIFF) or the open JPEG decoder (JFIF).
// Output, for a TIFF image: HostCbSectionFlags, the image-size properties,
// HostCbSectionKind, HostCbBitmapHeader, the pass-through records, the
// directory's properties and the palette; or HostCbBreak(2) when the chain
// has no further readable image. State: the loaded TiffImageDesc
// (currentIfd = sectionIfd), its decode buffers or JPEG set-up, currentRow 0.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "raster/raster_status.h"

namespace rasterin {

// Section flags announced at every section start.
constexpr uint32_t kSectionFlags = 0x8000;
// Smallest directory that can name a next one: entry count, one entry, the
// next-IFD offset.
constexpr uint32_t kMinIfdBytes = 2 + 12 + 4;
// Directories read between two restores; a chain longer than the file can
// hold (or than this) is taken to loop.
constexpr uint32_t kMaxIfdVisits = 65536;

uint32_t IfdVisitBudget(uint32_t fileSize);
// Bail-out code of a failed decoder set-up: 14 for a layout the decoders do
// not deliver (RasterStatus::Refused), 9 for anything else.
uint32_t DecodeSetUpBailCode(RasterStatus status);
// The directories of the next-IFD chain walked since open, from the first
// up to the current one (section start notes each directory it reads, good
// or skipped). IfdMetBefore tells whether `candidate` is one of them, i.e.
// whether following it would loop; it is exact, and after a restore the set
// is rebuilt from the chain up to the restored directory. EndTiffSection and
// section start use it.
void NoteIfdVisited(FilterInstance* inst, uint32_t ifd);
bool IfdMetBefore(FilterInstance* inst, uint32_t candidate);
// VwStreamSeek: the set is rebuilt up to `restoredIfd` before its next use.
void ForgetVisitedIfds(FilterInstance* inst, uint32_t restoredIfd);
// Frees the set (close path).
void ReleaseVisitedIfds(FilterInstance* inst);
// Properties of the directory at currentIfd, by the fullMetadata choice.
void PutDirectoryProperties(FilterInstance* inst);

}  // namespace rasterin
