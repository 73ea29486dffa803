// Temporary definitions until the raster unit lands; each function is
// removed here when its real definition is written.
#include "raster/decode_buffers.h"
#include "raster/row_fetch.h"
#include "raster/scanline_output.h"

namespace rasterin {

RasterStatus PrepareDecodeBuffers(FilterInstance*, uint32_t, TiffImageDesc*) { return RasterStatus::Unsupported; }
void ReleaseDecodeState(TiffImageDesc*) {}
void CloseStripStreams(TiffImageDesc*) {}
RasterStatus FetchRow(FilterInstance*, TiffImageDesc*, uint32_t, uint32_t, uint8_t*) {
  return RasterStatus::Unsupported;
}
int32_t ReadTiffRows(FilterInstance*) { return 9; }
int32_t EndTiffSection(FilterInstance*) { return 0; }

}  // namespace rasterin
