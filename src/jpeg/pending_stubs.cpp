// Temporary definitions until the JPEG decoder lands; each function is
// removed here when its real definition is written.
#include "host/host_callbacks.h"
#include "jpeg/jpeg_entry.h"

namespace rasterin {

int32_t OpenJpegStream(FilterInstance*) { return 9; }
int32_t StartJpegSection(FilterInstance* inst) { BailOut(inst, kBailUnsupported); }
int32_t DeliverJpegRows(FilterInstance* inst) { BailOut(inst, kBailUnsupported); }
int32_t SetupJpegStrips(FilterInstance*) { return 14; }
int32_t SetupInterchangeJpeg(FilterInstance*) { return 14; }
int32_t SetupOldStyleJpeg(FilterInstance*, uint32_t*) { return 14; }
int32_t SeekJpeg(FilterInstance* inst, bool) { BailOut(inst, kBailBadData); }
void ReleaseJpegResources(FilterInstance*) {}

}  // namespace rasterin
