// What the rest of the filter asks of the JPEG decoder.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "jpeg/frame_setup.h"

namespace rasterin {

// VwStreamOpen for format 1535, after the format name is copied:
// AddJpegDecoder, the first-byte / MacBinary test, SOI, ReadJpegHeaders.
// Not Ok: the entry point releases the stream and returns the status.
[[nodiscard]] JpegStatus OpenJpegStream(FilterInstance* inst);
// VwStreamRead for JFIF files and compression 6/7 TIFF images. When this
// call delivered the image's last row, *imageEnded is set and the decoding
// position is not saved: the caller ends the section, then saves it
// (SaveDecoderPosition), so the break sees the position before the end.
// Whatever cannot be delivered ends the section through a bail-out.
void DeliverJpegRows(FilterInstance* inst, bool* imageEnded);
// VwStreamSeek for JPEG data. `reloadedIfd`: the TIFF directory was just
// read again (compression 7 then reloads the saved strip's headers). A
// position that does not belong to the image bails out with 9.
void SeekJpeg(FilterInstance* inst, bool reloadedIfd);
// Releases the colour tables, the block lists and every decoder record.
void ReleaseJpegResources(FilterInstance* inst);

}  // namespace rasterin
