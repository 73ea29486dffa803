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
  kOptionNoImageData = 338781         /* per open, 32-bit: bit 0 = sections without rows */
};

/* Status an entry point returns when a host option forbids the file. */
enum { kStatusRefusedByOption = 270 };

#endif
