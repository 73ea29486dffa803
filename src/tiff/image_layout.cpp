// Image layout of a TIFF directory (see image_layout.h).
#include "tiff/image_layout.h"

namespace rasterin {
namespace {

constexpr uint16_t kTagExtraSamples = 338;

uint16_t Photometric(const TiffImageDesc& d) { return SlotShort(d, kSlotPhotometric); }
uint16_t Compression(const TiffImageDesc& d) { return SlotShort(d, kSlotCompression); }
bool IsJpeg(uint16_t compression) { return compression == 6 || compression == 7; }
bool IsCcitt(uint16_t compression) { return compression == 3 || compression == 4; }

}  // namespace

void NormaliseExtraSamples(TiffImageDesc* desc) {
  if (Photometric(*desc) != 2) return;
  const uint32_t samples = SlotShort(*desc, kSlotSamplesPerPixel);
  if (samples < 3) return;
  TagValue& extra = desc->slots[kSlotExtraSamples];
  const uint32_t wanted = samples - 3;
  if (extra.present != 0) {
    // Only the count is used from here on (scanline output strips that many
    // samples); values past the original count are never read.
    extra.count = wanted;
  } else if (wanted > 0) {
    extra = TagValue{};
    extra.present = 1;
    extra.tag = kTagExtraSamples;
    extra.type = kTypeShort;
    extra.count = wanted;
  }
  // The alpha index was chosen from the file's count; past the final count
  // it would name a sample of the next pixel.
  if (desc->alphaSample >= 0 && (extra.present == 0 || static_cast<uint32_t>(desc->alphaSample) >= extra.count)) {
    desc->alphaSample = -1;
  }
}

ImageLayout ComputeLayout(const TiffImageDesc& d) {
  const uint32_t samples = SlotShort(d, kSlotSamplesPerPixel);
  const uint32_t bits = SlotShort(d, kSlotBitsPerSample);
  const uint16_t photometric = Photometric(d);
  ImageLayout layout{};
  if (photometric == 2) {
    layout.colourSamples = 3;
    layout.bitsPerPixel = (bits == 1 || bits == 16 || d.scaledBits != 0) ? 24 : 3 * bits;
    return layout;
  }
  const TagValue& extra = d.slots[kSlotExtraSamples];
  if (photometric <= 1 || photometric == 3) {
    // One grey value or palette index per pixel: any further samples are
    // extra, listed in ExtraSamples or not, and scanline output keeps the
    // first sample only (as the reference decoders render such files).
    layout.colourSamples = samples != 0 ? 1 : 0;
  } else if (extra.present != 0) {
    layout.colourSamples = extra.count < samples ? samples - extra.count : 0;
  } else {
    layout.colourSamples = samples;
  }
  if (bits == 1 && layout.colourSamples == 3) {
    layout.bitsPerPixel = 24;
  } else if (photometric == 5) {
    layout.bitsPerPixel = 24;
  } else if (bits == 16 || d.scaledBits != 0) {
    layout.bitsPerPixel = 8 * layout.colourSamples;  // one byte per sample is delivered
  } else {
    layout.bitsPerPixel = bits * layout.colourSamples;
  }
  return layout;
}

uint32_t ComputeKind(const TiffImageDesc& d, uint32_t bitsPerPixel) {
  const uint16_t photometric = Photometric(d);
  const uint16_t compression = Compression(d);
  uint32_t kind = 0;
  switch (photometric) {
    case 0:
    case 1: kind = bitsPerPixel < 2 ? kKindBilevel : kKindGrey; break;
    case 2:
    case 5:
    case 6: kind = kKindColour; break;
    case 3: kind = kKindPalette; break;
    default: kind = 0; break;
  }
  if (photometric == 0 || (photometric == 1 && IsCcitt(compression))) kind |= kKindFlagInverted;
  if (SlotShort(d, kSlotOrientation) == 4) kind |= kKindFlagFlip;
  if (IsJpeg(compression)) kind |= kKindFlagJpeg;
  return kind;
}

uint32_t OrientationToFlags(uint32_t orientation) {
  switch (orientation) {
    case 2: return 0x400;
    case 3: return 0x80;
    case 5: return 0x500;
    case 6: return 0x40;
    case 7: return 0x440;
    case 8: return 0x100;
    default: return 0;  // 1, absent, other; 4 is the kind's flip flag
  }
}

uint32_t OrientationFlags(const TiffImageDesc& d) { return OrientationToFlags(SlotShort(d, kSlotOrientation)); }

}  // namespace rasterin
