/* Host option ids the filter asks for. */
#ifndef RASTERIN_OPTIONS_H
#define RASTERIN_OPTIONS_H

enum OptionId {
  kOptionWorkBlockKiB = 112,          /* global, 32-bit, asked with size 16 */
  kOptionJpegResolutionX = 140,       /* option set, 32-bit: JPEG section settings */
  kOptionJpegResolutionY = 141,       /* option set, 32-bit */
  kOptionPassThrough = 87547,         /* per open, 16-bit: pass CCITT/JPEG data through */
  kOptionRefuseLzw = 273246,          /* global, 32-bit */
  kOptionRefuseJfif = 273247,         /* global, 32-bit */
  kOptionFullMetadata = 273250,       /* global, 32-bit */
  kOptionExtensions = 273260,         /* global, 32-bit: ExtensionBits, read at open */
  kOptionNoImageData = 338781         /* per open, 32-bit: bit 0 = sections without rows */
};

/* Bits of kOptionExtensions: what the filter does beyond its written
 * behaviour, each switched on by a host that asks for it. Absent or 0 is the
 * written behaviour, byte for byte and status for status; unknown bits are
 * ignored, so a host may set every bit (kExtensionsAll) to take whatever
 * this build offers. */
enum ExtensionBits {
  /* After the last row of a JPEG page whose entropy data ran out or was
   * damaged, a text property "Warning" (what happened, at which row) comes
   * before the break that ends the section. */
  kExtDamageWarnings = 1u << 0,
  /* TIFF: tiles of any size (JPEG tiles too), separate planes (JPEG: RGB
   * planes), 16-bit samples under every compression, other bit depths,
   * subsampled YCbCr. Other depths: grey and colour samples of 2 to 15 bits
   * scaled to 8, palette indices of 2 to 7 bits delivered as 8-bit indices.
   * Subsampled YCbCr (not JPEG): 8-bit data units of 1, 2 or 4 luma samples
   * across and down, each pixel taking its unit's chroma. */
  kExtTiles = 1u << 1,
  kExtSeparatePlanes = 1u << 2,
  kExtSixteenBitCompressed = 1u << 3,
  kExtOtherBitDepths = 1u << 4,
  kExtSubsampledYcbcr = 1u << 5,
  /* TIFF: Deflate strips and tiles with FillOrder 2. The coded bytes come
   * lowest bit first; the decoder stream's parameter block then carries
   * kCcittFlagLsbFirst (flags is otherwise 0 for Deflate), and the host's
   * Deflate stream reverses the bits of every coded byte before inflating,
   * as its CCITT stream does for that bit. */
  kExtDeflateFillOrder = 1u << 6,
  /* JPEG: progressive frames (SOF2). */
  kExtProgressiveJpeg = 1u << 8,
  /* JPEG: components at half the width and/or height of the largest
   * (4:2:0, 4:2:2, 4:4:0) upsampled by the triangle filter (3/4 nearer,
   * 1/4 further sample) instead of replication, when every component is in
   * one interleaved scan; the rows of the common decoders' default decode,
   * up to the rounding of the IDCT and colour conversion. */
  kExtSmoothChroma = 1u << 9,
  /* Properties: numeric entries with several values reported with all of them. */
  kExtMultiValuedMetadata = 1u << 12
};
#define kExtensionsAll 0xFFFFFFFFu

/* Status an entry point returns when a host option forbids the file. */
enum { kStatusRefusedByOption = 270 };

#endif
