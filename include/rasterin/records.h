/* Records exchanged between the filter and its host.
 *
 * Every record here crosses the library boundary, so its size and field
 * offsets are fixed and checked at compile time. All multi-byte fields are in
 * host (little-endian) order. Pointers are 64-bit.
 */
#ifndef RASTERIN_RECORDS_H
#define RASTERIN_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "rasterin/host_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 64-bit handle of a host memory block; 0 means "no block". */
typedef uint64_t MemHandle;

/* Passed by the host to VwStreamOpen. The filter reads `flags` and
 * `hostHandles`, then overwrites the first two words and fills `formatName`. */
typedef struct OpenInfo {
  uint32_t flags;         /* in: 0x100 XMP to host service, 0x80 XMP as data reference; out: 4 */
  uint32_t word1;         /* out: 0x00010100 */
  uint64_t ignored;       /* not used by the filter */
  uint64_t* hostHandles;  /* in: null or four 64-bit host values; [3] is the per-open option set */
  char formatName[64];    /* out: NUL-terminated name of the detected format */
} OpenInfo;

enum {
  kOpenFlagXmpAsDataRef = 0x80,
  kOpenFlagXmpToService = 0x100
};

/* Description of one bitmap section, handed over with HostCbBitmapHeader. */
typedef struct BitmapHeader {
  uint32_t size;             /* always 72 */
  uint32_t kind;             /* pixel kind plus flags 0x40 (inverted), 1 (flip), 0x80 (JPEG) */
  uint16_t invertedCcitt;    /* 1 for BlackIsZero CCITT T.4/T.6 data */
  uint16_t reserved0;
  uint32_t width;            /* pixels */
  uint32_t height;           /* rows */
  uint32_t widthAgain;       /* pixels, same as width */
  uint32_t rowsPerBand;      /* rows the host should expect per band */
  uint32_t bitsPerPixel;     /* 1, 4, 6, 8 or 24 */
  uint32_t one;              /* always 1 */
  uint32_t xResolution;      /* dots per inch, 0 when unknown */
  uint32_t yResolution;      /* dots per inch, 0 when unknown */
  uint32_t orientationFlags; /* 0x40, 0x80, 0x100, 0x400 and combinations */
  uint32_t maskDescriptor;   /* 0x1020 grey alpha, 0x1001 colour alpha, 0x1000, or 0 */
  uint32_t reserved[5];
} BitmapHeader;

/* BitmapHeader.kind: one pixel kind plus flags. Rows of ceil(width x
 * bitsPerPixel / 8) bytes, pixels packed most significant bit first:
 *   grey     1 value per pixel of 4, 6 or 8 bits, larger is lighter;
 *   bilevel  1 bit per pixel, a set bit is white;
 *   palette  1, 4 or 8-bit indices into the palette sent before the rows;
 *   colour   24 bits: R, G, B bytes.
 * kBitmapFlagInverted reverses grey and bilevel values (0 is white). */
enum {
  kBitmapKindGrey = 0x02,
  kBitmapKindBilevel = 0x04,
  kBitmapKindPalette = 0x08,
  kBitmapKindColour = 0x10,
  kBitmapKindMask = 0x1E,         /* the kind bits without the flags */
  kBitmapFlagFlip = 0x01,         /* rows arrive bottom row first */
  kBitmapFlagInverted = 0x40,
  kBitmapFlagJpeg = 0x80          /* the data was JPEG-coded */
};

/* BitmapHeader.orientationFlags, applied after kBitmapFlagFlip: mirror each
 * row first, then turn. */
enum {
  kOrientTurnClockwise = 0x40,     /* a quarter turn clockwise */
  kOrientTurnHalf = 0x80,
  kOrientTurnAnticlockwise = 0x100,
  kOrientMirror = 0x400
};

/* BitmapHeader.maskDescriptor, and the mode HostCbScanlineWithMask passes
 * with each mask row (one alpha byte per pixel). */
enum {
  kMaskGreyAlpha = 0x1020,   /* with mask mode kMaskModeGrey */
  kMaskColourAlpha = 0x1001, /* with mask mode kMaskModeColour */
  kMaskOther = 0x1000,
  kMaskModeColour = 0x01,
  kMaskModeGrey = 0x20
};

/* Pass-through: announces compressed strips that follow as data references. */
typedef struct CompressedImageInfo {
  uint32_t size;            /* always 20 */
  uint32_t colourCode;      /* 1 bilevel/grey, 6 RGB/palette, 2 CMYK, 3 YCbCr */
  uint32_t compressionCode; /* 3 T.4 1-D, 4 T.4 2-D, 5 T.6, 7 JPEG */
  uint32_t bitOrderFlag;    /* 2 for LSB-first JPEG data, else 0 */
  uint32_t stripCount;
} CompressedImageInfo;

typedef struct CompressedStripInfo {
  uint32_t rowCount;    /* rows held by the strip */
  uint32_t width;       /* pixels */
  uint32_t dataRefId;   /* id from HostCbAllocDataRef */
} CompressedStripInfo;

/* Parameter block of a type-19 (decoding) stream. */
typedef struct DecoderParams {
  HostFile* source;     /* the byte-range stream holding the coded data */
  uint32_t zero;        /* always 0 */
  uint32_t method;      /* 11 CCITT, 1 Deflate */
  uint32_t k;           /* CCITT: 0 MH, 0/1 T.4 (2-D when 1), 0xFFFFFFFF T.6; Deflate 0 */
  uint32_t flags;       /* CCITT flag bits, see kCcittFlag* */
  uint16_t width;       /* CCITT image width, pixels */
  uint16_t length;      /* CCITT image length, rows */
  uint8_t reserved[12];
} DecoderParams;

enum {
  kDecoderMethodDeflate = 1,
  kDecoderMethodCcitt = 11
};

/* CCITT flag bits of DecoderParams.flags. */
enum {
  kCcittFlagAlways = 0x01,
  kCcittFlagT6 = 0x02,
  kCcittFlagModifiedHuffman = 0x04,
  kCcittFlagFillBits = 0x08,      /* T.4: EOLs are byte-aligned (T4Options bit 2) */
  kCcittFlagWhiteIsZero = 0x10,   /* PhotometricInterpretation 0 */
  kCcittFlagLsbFirst = 0x20,      /* FillOrder 2 (also for Deflate under kExtDeflateFillOrder) */
  kCcittFlagByteAlignedRows = 0x40
};

/* Parameter block of a type-8 (byte range) stream. `last` is inclusive. */
typedef struct ByteRangeParams {
  HostFile* source;
  uint64_t first;
  uint64_t last;
} ByteRangeParams;

enum {
  kStreamTypeByteRange = 8,
  kStreamTypeDecoder = 19
};

/* The host's buffered view of the input, first argument of the stream entry
 * points. `remaining` is decremented before each byte and tested as signed. */
typedef struct HostFileHandle {
  uint32_t remaining;   /* bytes left in the buffer */
  uint32_t filled;      /* bytes the buffer holds */
  int64_t bufferStart;  /* file position of buffer[0] */
  uint8_t* next;        /* next unread byte */
  HostFile* file;       /* the I/O object of the open file */
  uint8_t* buffer;
  uint32_t bufferSize;  /* capacity of buffer in bytes */
} HostFileHandle;

/* Record handed with a PropertyBlock begin call. Custom properties use only
 * `code` (the property id); the predefined image-size ones use both. */
typedef struct PropertyRecord {
  uint32_t code;
  uint32_t value;
} PropertyRecord;

#ifdef __cplusplus
} /* extern "C" */
#define RASTERIN_CHECK_OFFSET(T, f, o) static_assert(offsetof(T, f) == (o), #T "." #f)
#else
#define RASTERIN_CHECK_OFFSET(T, f, o) _Static_assert(offsetof(T, f) == (o), #T "." #f)
#endif

#ifdef __cplusplus
static_assert(sizeof(OpenInfo) == 88, "OpenInfo");
static_assert(sizeof(BitmapHeader) == 72, "BitmapHeader");
static_assert(sizeof(CompressedImageInfo) == 20, "CompressedImageInfo");
static_assert(sizeof(CompressedStripInfo) == 12, "CompressedStripInfo");
static_assert(sizeof(DecoderParams) == 40, "DecoderParams");
static_assert(sizeof(ByteRangeParams) == 24, "ByteRangeParams");
static_assert(sizeof(HostFileHandle) == 48, "HostFileHandle");
static_assert(sizeof(PropertyRecord) == 8, "PropertyRecord");
#endif
RASTERIN_CHECK_OFFSET(OpenInfo, word1, 4);
RASTERIN_CHECK_OFFSET(OpenInfo, hostHandles, 16);
RASTERIN_CHECK_OFFSET(OpenInfo, formatName, 24);
RASTERIN_CHECK_OFFSET(BitmapHeader, kind, 4);
RASTERIN_CHECK_OFFSET(BitmapHeader, invertedCcitt, 8);
RASTERIN_CHECK_OFFSET(BitmapHeader, width, 12);
RASTERIN_CHECK_OFFSET(BitmapHeader, height, 16);
RASTERIN_CHECK_OFFSET(BitmapHeader, widthAgain, 20);
RASTERIN_CHECK_OFFSET(BitmapHeader, rowsPerBand, 24);
RASTERIN_CHECK_OFFSET(BitmapHeader, bitsPerPixel, 28);
RASTERIN_CHECK_OFFSET(BitmapHeader, one, 32);
RASTERIN_CHECK_OFFSET(BitmapHeader, xResolution, 36);
RASTERIN_CHECK_OFFSET(BitmapHeader, yResolution, 40);
RASTERIN_CHECK_OFFSET(BitmapHeader, orientationFlags, 44);
RASTERIN_CHECK_OFFSET(BitmapHeader, maskDescriptor, 48);
RASTERIN_CHECK_OFFSET(BitmapHeader, reserved, 52);
RASTERIN_CHECK_OFFSET(CompressedImageInfo, stripCount, 16);
RASTERIN_CHECK_OFFSET(CompressedStripInfo, dataRefId, 8);
RASTERIN_CHECK_OFFSET(DecoderParams, zero, 8);
RASTERIN_CHECK_OFFSET(DecoderParams, method, 12);
RASTERIN_CHECK_OFFSET(DecoderParams, k, 16);
RASTERIN_CHECK_OFFSET(DecoderParams, flags, 20);
RASTERIN_CHECK_OFFSET(DecoderParams, width, 24);
RASTERIN_CHECK_OFFSET(DecoderParams, length, 26);
RASTERIN_CHECK_OFFSET(DecoderParams, reserved, 28);
RASTERIN_CHECK_OFFSET(ByteRangeParams, first, 8);
RASTERIN_CHECK_OFFSET(ByteRangeParams, last, 16);
RASTERIN_CHECK_OFFSET(HostFileHandle, filled, 4);
RASTERIN_CHECK_OFFSET(HostFileHandle, bufferStart, 8);
RASTERIN_CHECK_OFFSET(HostFileHandle, next, 16);
RASTERIN_CHECK_OFFSET(HostFileHandle, file, 24);
RASTERIN_CHECK_OFFSET(HostFileHandle, buffer, 32);
RASTERIN_CHECK_OFFSET(HostFileHandle, bufferSize, 40);

#endif
