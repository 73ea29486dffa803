// Tag values: building a TagValue from a directory entry, converting it to
// the type a slot stores, and reading single elements.
#pragma once

#include <cstdint>

#include "core/tiff_records.h"
#include "tiff/header.h"
#include "tiff/tiff_status.h"

namespace rasterin {

[[nodiscard]] TiffStatus LoadTagValue(const TiffSource& source, uint16_t byteOrder, const DirEntry& entry,
                                      uint32_t entryPosition, TagValue* out);
[[nodiscard]] TiffStatus CoerceTagValue(TagValue* value, uint16_t targetType);
// Writes 1, 2 or 4 bytes by the slot's type; an absent slot or an index past
// the count returns Ok without writing (callers preset `out`).
[[nodiscard]] TiffStatus GetTagElement(const TiffImageDesc* desc, uint16_t slot, uint32_t index, void* out);
// Frees the block of every allocated slot and clears those slots.
void ReleaseTagValues(TiffImageDesc* desc);

}  // namespace rasterin
