// Temporary definitions until the JPEG decoder lands; each function is
// removed here when its real definition is written.
#include "host/host_callbacks.h"
#include "jpeg/jpeg_entry.h"

namespace rasterin {


}  // namespace rasterin
