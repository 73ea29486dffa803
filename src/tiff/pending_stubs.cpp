// Temporary definitions until the TIFF container unit lands; each function
// is removed here when its real definition is written.
#include "tiff/header.h"
#include "tiff/image_directory.h"
#include "tiff/tag_values.h"

namespace rasterin {

TiffStatus ReadBytesAt(HostFile*, uint32_t, uint32_t, uint32_t, void*) { return TiffStatus::ReadFailed; }
TiffStatus FieldTypeSize(uint16_t, uint32_t* size) { *size = 0; return TiffStatus::UnusableValue; }
TiffStatus ReadTypedValues(FilterInstance*, uint16_t, uint32_t, uint16_t, uint16_t, void*) {
  return TiffStatus::ReadFailed;
}
TiffStatus ReadTiffHeader(FilterInstance*, TiffHeader*) { return TiffStatus::ReadFailed; }
TiffStatus ReadDirEntry(FilterInstance*, uint16_t, uint32_t, DirEntry*) { return TiffStatus::ReadFailed; }
void SwapBytes16(const void*, void*, uint32_t) {}
void SwapBytes32(const void*, void*, uint32_t) {}
TiffStatus LoadTagValue(FilterInstance*, uint16_t, const DirEntry&, uint32_t, TagValue*) {
  return TiffStatus::UnusableValue;
}
TiffStatus CoerceTagValue(TagValue*, uint16_t) { return TiffStatus::BadCoercion; }
TiffStatus GetTagElement(const TiffImageDesc*, uint16_t, uint32_t, void*) { return TiffStatus::ReadFailed; }
void ReleaseTagValues(TiffImageDesc*) {}
TiffStatus ReadImageDirectory(FilterInstance*, uint32_t, uint16_t, TiffImageDesc*) {
  return TiffStatus::ReadFailed;
}

}  // namespace rasterin
