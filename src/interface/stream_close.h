// Stream close and release: gives back every host block and stream an open
// file obtained. Also used when a section moves to another directory
// (ReleaseImageDesc) and by VwFreeProc as a last safety net.
//
// Every step skips what is absent and clears each handle it frees, so each
// operation may run any number of times, also after a bail-out left the
// instance half-built.
#pragma once

#include "core/filter_instance.h"

namespace rasterin {

// Strip streams (decoding stream before its byte range), decode buffers and
// LZW state, then the out-of-line tag value blocks of the current image.
void ReleaseImageDesc(FilterInstance* inst);
// The mask row block; resets maskCapacity with it.
void ReleaseMaskRow(FilterInstance* inst);
// Everything VwStreamClose releases: image description, JPEG resources,
// mask row. The SaveArea and the callback table are left as they are.
void ReleaseOpenFile(FilterInstance* inst);

}  // namespace rasterin
