// Temporary definitions until the metadata unit lands; each function is
// removed here when its real definition is written.
#include "metadata/exif.h"
#include "metadata/property_output.h"
#include "metadata/tiff_properties.h"

namespace rasterin {

void PutTiffTagProperties(FilterInstance*, HostFileHandle*, uint32_t, uint32_t, uint16_t) {}

}  // namespace rasterin
