// Tag values: building a TagValue from a directory entry, converting it to
// the type a slot stores, and reading single elements.
#pragma once

#include <cstdint>

#include "core/tiff_records.h"
#include "tiff/header.h"
#include "tiff/tiff_status.h"

namespace rasterin {

// An out-of-line value is loaded into a block that stays locked while the
// record owns it (TagValue::data); element reads never call the host.
[[nodiscard]] TiffStatus LoadTagValue(const TiffSource& source, uint16_t byteOrder, const DirEntry& entry,
                                      uint32_t entryPosition, TagValue* out);
[[nodiscard]] TiffStatus CoerceTagValue(TagValue* value, FieldType targetType);
// Writes 1, 2 or 4 bytes by the slot's type; an absent slot or an index past
// the count returns Ok without writing (callers preset `out`).
[[nodiscard]] TiffStatus GetTagElement(const TiffImageDesc* desc, uint16_t slot, uint32_t index, void* out);
// Element `index` of a slot, widened to 32 bits whatever the slot's type;
// `fallback` when the slot is absent, the index past its count or its
// values unreadable.
uint32_t TagElementOr(const TiffImageDesc& desc, uint16_t slot, uint32_t index, uint32_t fallback);
// ReferenceBlackWhite as six whole numbers (Y black, white, Cb, Cr pairs):
// the full-range 0 255 128 255 128 255 when the field is absent or holds
// fewer than six values.
void ReadReferenceBlackWhite(const TiffImageDesc& desc, uint32_t reference[6]);

// Unlocks and frees the record's block (if it owns one) and clears what
// named it: block, data, allocated, blockCount. The rest stays.
void DropTagBlock(TagValue* value);
// Gives up the record's block and clears the whole record.
void ReleaseTagValue(TagValue* value);
// Frees the block of every allocated slot and clears those slots.
void ReleaseTagValues(TiffImageDesc* desc);

}  // namespace rasterin
