// Temporary definitions until the TIFF container unit lands; each function
// is removed here when its real definition is written.
#include "tiff/header.h"
#include "tiff/image_directory.h"
#include "tiff/tag_values.h"

namespace rasterin {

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
