// The full walk of IFD0, EXIF, interoperability and GPS directories.
#pragma once

#include <cstdint>

#include "interface/filter_instance.h"

namespace rasterin {

// Returns the advanced property id counter.
uint32_t PutExifMetadata(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                         uint32_t fileSize, uint32_t firstId, uint32_t formatId, bool bigEndian);

}  // namespace rasterin
