// Section start: VwStreamSection.
//
// Input: the SaveArea's sectionIfd (TIFF) or the open JPEG decoder (JFIF).
// Output, for a TIFF image: HostCbSectionFlags, the image-size properties,
// HostCbSectionKind, HostCbBitmapHeader, the pass-through records, the
// directory's properties and the palette; or HostCbBreak(2) when the chain
// has no further readable image. State: the loaded TiffImageDesc
// (currentIfd = sectionIfd), its decode buffers or JPEG set-up, currentRow 0.
#pragma once

#include <cstdint>

#include "core/bail_out_code.h"
#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"
#include "raster/raster_status.h"

namespace rasterin {

// Section flags announced at every section start.
constexpr uint32_t kSectionFlags = 0x8000;
// Bail-out code of a failed decoder set-up: 14 for a layout the decoders do
// not deliver (RasterStatus::Refused), 9 for anything else.
BailOutCode DecodeSetUpBailCode(RasterStatus status);
// Bail-out code of a refused old-style JPEG set-up: 14 for a photometric
// without a JPEG layout (JpegStatus::Unsupported), 9 for anything else.
BailOutCode JpegSetUpBailCode(JpegStatus status);
// Properties of the directory at currentIfd, by the fullMetadata choice.
void PutDirectoryProperties(FilterInstance* inst);

}  // namespace rasterin
