// Document properties from the well-known tags of one TIFF directory.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"

namespace rasterin {

void PutTiffTagProperties(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                          uint16_t byteOrder);

}  // namespace rasterin
