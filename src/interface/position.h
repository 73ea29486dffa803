// Position save and restore: VwStreamSeek after the host copied a SaveArea
// back with VwSetData.
//
// Input: the restored SaveArea. The host is trusted to hand back a record of
// this open file, but every field that indexes memory or bounds a loop is
// checked; nonsense ends with HostCbBailOut 9. Output: the directory, decode
// buffers and decoder state the SaveArea's point needs.
#pragma once

#include "core/filter_instance.h"

namespace rasterin {

// Checks the SaveArea fields the TIFF row delivery relies on against the
// loaded description; BailOut(9) when one is out of range.
void CheckRestoredTiffPosition(FilterInstance* inst);

}  // namespace rasterin
