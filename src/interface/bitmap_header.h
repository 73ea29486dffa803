// Bitmap description, palette and pass-through of one TIFF image.
//
// Input: the TiffImageDesc just decoded. Output: the BitmapHeader (built in
// the order section start hands its parts to the host), the mask row and
// maskMode, the palette callbacks, and the pass-through records of
// CCITT/JPEG strips. State kept: maskRow/maskCapacity (grows, never shrinks,
// until close) and the per-image passThroughJpeg decision.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "tiff/image_layout.h"

namespace rasterin {

// Refuses (HostCbBailOut 14) an RGB image with fewer than three samples and
// a palette image whose indices are not 1, 4 or 8 bits;
// directory decoding refuses the other layouts whose rows could not match
// any header. JPEG-compressed images are laid out by the JPEG decoder.
void CheckDeliverableLayout(FilterInstance* inst);

// Base fields, resolution, rowsPerBand and bitsPerPixel. Also ensures the mask
// row when an alpha sample is delivered (HostCbBailOut 13 when it cannot).
void BeginBitmapHeader(FilterInstance* inst, const ImageLayout& layout, BitmapHeader* header);
// Kind, orientation flags.
void SetBitmapKind(const TiffImageDesc& desc, BitmapHeader* header);
// Mask mode (into the SaveArea) and maskDescriptor; resolutions of 1 become 0.
void FinishBitmapHeader(FilterInstance* inst, BitmapHeader* header);
// maskMode the rows of the current image are delivered with (0, 1, 0x20),
// and the descriptor promising it.
uint32_t ChooseMaskMode(const FilterInstance* inst, uint32_t kind, uint32_t* descriptor);
// At least ImageWidth bytes of mask row, when the image has an alpha sample.
void EnsureMaskRow(FilterInstance* inst);

// Decides per image whether compressed strips are handed over (from the
// per-open option) and, when they are, emits the image info and one data
// reference per strip.
bool PassThroughQualifies(const FilterInstance* inst, CompressedImageInfo* info);
void HandOverCompressedStrips(FilterInstance* inst);
// HostCbPaletteBegin, at most 2^bitsPerPixel entries, HostCbPaletteEnd, for
// palette images with a ColorMap.
void PutPalette(FilterInstance* inst);

// After a position restore reloaded the directory: the adjustments section
// start makes after directory decoding (ExtraSamples, mask row and maskMode,
// pass-through decision), without any callback.
void ReapplyImageAdjustments(FilterInstance* inst);

}  // namespace rasterin
