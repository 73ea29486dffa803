// JPEG decoder records: the per-stream JpegDecoder (tables, frame and scan
// geometry, byte source, entropy state, chosen routines), its components and
// Huffman tables, and the JPEG part of the FilterInstance (record array,
// block lists, buffers, input buffer, colour tables).
//
// Every record here is trivially copyable and valid when zero-filled. All
// memory named by a pointer in these records is a host block that is either
// owned by a list (generalBlocks, rowArrays, coefficientArrays, a decoder's
// blockList) or held with its MemHandle next to the pointer, so the close
// path frees everything even after a bail-out has unwound the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "rasterin/records.h"

namespace rasterin {

struct FilterInstance;

constexpr uint32_t kJpegInputBufferBytes = 16384;
// Room in front of the input buffer for bytes pushed back right after a
// refill (at most two are ever pushed back in a row).
constexpr uint32_t kJpegSpareBytes = 4;
// The byte source counts its fill in 16-bit fields (JpegDecoder fillCount
// and bytesLeft, signed; their SaveArea copies, unsigned), and a read
// offset runs over the spare bytes and the buffer.
static_assert(kJpegSpareBytes + kJpegInputBufferBytes <= 0x7FFF);
// Physical position the byte source does not know (bufferFilePos, a
// snapshot's or the SaveArea's copy of it).
constexpr uint32_t kUnknownFilePos = 0xFFFFFFFFu;
constexpr uint32_t kJpegMaxComponents = 4;
constexpr uint32_t kJpegMaxBlocksInMcu = 10;
// Sample buffers hold ten row groups of v rows per scan component: groups
// 0..7 receive one MCU row, 8 and 9 keep the last two groups of the MCU row
// before it (the two pointer sets swap groups 6,7 with 8,9).
constexpr uint32_t kJpegRowGroups = 10;
// COM segments recorded per stream; later ones are skipped unrecorded.
constexpr uint32_t kJpegMaxComments = 256;
// JpegDecoder::lastAppMarker: n of the last APPn segment the decoder reads
// (JFIF, EXIF or XMP, Photoshop, Adobe), or none seen yet.
constexpr uint16_t kAppMarkerJfif = 0;
constexpr uint16_t kAppMarkerExif = 1;
constexpr uint16_t kAppMarkerPhotoshop = 13;
constexpr uint16_t kAppMarkerAdobe = 14;
constexpr uint16_t kNoAppMarker = 0xFFFF;

// Instruction sets of the decoding kernels (JpegDecoder::kernels). Every set
// delivers the same bytes; a higher one only runs faster.
enum : uint16_t {
  kJpegKernelsPlain = 0,  // portable C++
  kJpegKernelsSse2 = 1,   // x86-64 baseline
  kJpegKernelsAvx2 = 2,
};

// Colour transform codes (ColourTransform). Scoped: a code is no number to
// compute with; the names stay visible in the namespace, where the
// converters and the marker reader use them.
enum class JpegColour : uint16_t {
  kColourUndecided = 0,   // Adobe transform byte other than 0, 1, 2
  kColourGrey = 1,
  kColourOldStyleRgb = 2, // old-style JPEG TIFF, RGB or palette photometric
  kColourYcc = 3,
  kColour145 = 4,         // three components with identifiers 1, 4, 5
  kColourCmyk = 5,
  kColourStored = 6,      // RGB, or Adobe CMYK without transform
  kColourYcck = 7,
};
using enum JpegColour;

// Damage the entropy decoder meets (JpegInstanceState::damageEvents).
enum : uint16_t {
  kJpegDamageEndsEarly = 1,  // the data ran out at the end of the file or an EOI
  kJpegDamageCorrupt = 2,    // another marker where data was due, a restart marker missing or out of order, a code longer than 16 bits
};

// Huffman table slot record (bits, huffval and the derived decoding arrays);
// defined with the entropy decoder in jpeg/huffman_decode.h.
struct HuffTable;

// A Huffman table as a DHT segment defines it. The scans of a progressive
// frame read their tables from copies of this form: a segment between scans
// replaces a slot for the scans after it.
struct JpegDhtTable {
  uint8_t bits[17];      // codes per length 1..16; bits[0] unused
  uint8_t huffval[256];  // symbols in code order (the first sum(bits) are used)
  uint8_t defined;       // 1 once a segment (or the headers) filled the slot
  uint8_t reserved0[2];
};
static_assert(sizeof(JpegDhtTable) == 276);

// Coefficients of a progressive frame, for the whole frame, as the scans
// leave them. One block of the decoder record's blockList; each component's
// blocks are another. The scan decoder writes it; the row routine reads it
// one MCU row at a time, dequantising on the way.
struct JpegCoefficientStore {
  // Per frame component: widthBlocks x heightBlocks blocks of 64
  // coefficients, zigzag order, as coded (before dequantisation); block
  // (x, y) starts at 64 x (y x widthBlocks + x). The grid is the MCU-padded
  // one an interleaved scan covers (for one component: its own blocks).
  int16_t* blocks[kJpegMaxComponents];
  // One word per block, same order: bit k (1..63) set exactly when AC
  // coefficient k is non-zero, so refinement and output visit only those.
  uint64_t* nonZero[kJpegMaxComponents];
  uint32_t widthBlocks[kJpegMaxComponents];
  uint32_t heightBlocks[kJpegMaxComponents];
  // Quantisation table of each component, zigzag order, taken when the
  // component's first scan starts (a later DQT does not change it); put into
  // the record's slots once every scan is read, for the rows.
  uint16_t quant[kJpegMaxComponents][64];
  uint16_t quantTaken[kJpegMaxComponents];
  // Tables while the scans are read: as the headers left them at the first
  // scan, then as the segments between scans change them.
  JpegDhtTable dcCodes[4];
  JpegDhtTable acCodes[4];
  uint16_t workQuant[4][64];       // zigzag order
  uint16_t workRestartInterval;    // MCUs, 0 none
  uint16_t reserved0;
  uint32_t scansRead;              // scan headers met (usable or not)
  // Damage the scans met (kJpegDamage* bits) and the lowest frame MCU row
  // it touched; handed to row delivery when that row is produced.
  uint16_t damageEvents;
  uint16_t reserved1;
  uint32_t damageMcuRow;
};
static_assert(std::is_trivially_copyable_v<JpegCoefficientStore>);

// One frame component, in frame order.
struct JpegComponent {
  uint16_t id;            // identifier from the frame header
  uint16_t index;         // position in the frame, 0..3
  uint16_t h, v;          // sampling factors 1..4
  uint16_t quantTable;    // Tq 0..3
  uint16_t dcTable;       // Td 0..3 (scan header)
  uint16_t acTable;       // Ta 0..3 (scan header)
  uint16_t reserved0;
  uint32_t sampleWidth;   // ceil(width x h / maxH), samples
  uint32_t sampleHeight;  // ceil(height x v / maxV), lines
  uint16_t mcuWidth;      // blocks across in one MCU
  uint16_t mcuHeight;     // blocks down in one MCU
  uint16_t mcuBlocks;     // mcuWidth x mcuHeight
  uint16_t reserved1;
  uint32_t alignedWidth;  // sampleWidth rounded up to 8 x mcuWidth, samples
  uint32_t alignedHeight; // sampleHeight rounded up to 8 x mcuHeight, lines
};
static_assert(std::is_trivially_copyable_v<JpegComponent>);

// Routines chosen per stream at set-up. They work on the current record and
// the instance's buffers:
//   coefficientRows[k]: mcuHeight block rows of scan component k, each of
//     alignedWidth / 8 blocks of 64 int16 coefficients (natural order);
//   sampleRows[set][k]: 10 x v rows of alignedWidth samples of scan component k;
//   componentRows[c]: rowsPerMcuRow full-resolution rows of frame component c;
//   colourRows: converted rows handed to the host.
using JpegDecodeMcuRowFn = void (*)(FilterInstance* inst);
// One row group of one component: every input row written vx times, every
// sample repeated hx times (inWidth input samples, outWidth output bytes).
using JpegUpsampleFn = void (*)(const uint8_t* const* in, uint8_t* const* out, uint32_t inWidth, uint32_t hx,
                                uint32_t vx, uint32_t outWidth);
// Converts rowCount rows of the last decoded iteration into colourRows.
using JpegConvertRowsFn = void (*)(FilterInstance* inst, uint32_t rowCount);
// Converts one output row (the record is defined with the converters in
// jpeg/upsample_colour.h).
struct JpegColourRow;
using JpegColourRowFn = void (*)(const JpegColourRow* row);
using JpegInitColourFn = void (*)(FilterInstance* inst);

// Entropy and byte-source state at the start of one decoding iteration (one
// batch of output rows). Row delivery keeps the one of the last iteration, so
// a position saved while its batch is partly delivered names the start of
// that iteration.
struct JpegRowSnapshot {
  uint32_t mcuRowsDone;     // MCU rows decoded before the iteration
  uint16_t bufferToggle;    // pointer set in use before the iteration
  uint16_t valid;           // 1 when taken in this stream
  uint32_t bufferFilePos;   // physical, kUnknownFilePos
  int16_t fillCount;
  int16_t bytesLeft;
  uint32_t readOffset;      // readPtr - (input buffer - kJpegSpareBytes)
  uint32_t bitBuffer;
  int16_t bitCount;
  uint16_t restartsToGo;
  int16_t dcPredictors[4];
  uint16_t nextRestart;
  uint16_t reserved0;
};
static_assert(std::is_trivially_copyable_v<JpegRowSnapshot>);

// Everything known about one JPEG stream. Zero-filled = no tables, no
// handles, nothing decoded.
struct JpegDecoder {
  uint32_t stripIndex;          // compression 7: strip whose stream this is
  uint32_t firstRow;            // compression 7: image row of this stream's first row
  uint16_t height;              // frame lines (SOF)
  uint16_t width;               // frame samples per line (SOF)
  uint16_t densityX, densityY;  // dots per inch, 0 unknown
  uint16_t restartInterval;     // MCUs per restart interval, 0 none
  int16_t componentCount;       // Nf
  MemHandle componentsHandle;   // JpegComponent[componentCount], locked while it exists
  JpegComponent* components;
  JpegComponent* scanComponents[kJpegMaxComponents];  // scan order
  JpegColour colourTransform;
  uint16_t restartsToGo;        // MCUs left before the next RSTn
  uint16_t nextRestart;         // 0..7
  int16_t maxH, maxV;           // largest sampling factors of the frame
  uint16_t outputComponents;    // = componentCount
  int16_t scanComponentCount;   // Ns, 1..4
  uint16_t tablesPreloaded;     // quantisation tables came from JPEGTables
  uint16_t quantTables[4][64];  // zigzag order
  HuffTable* dcTables[4];       // null = slot empty
  HuffTable* acTables[4];
  uint32_t mcusPerRow;
  uint32_t mcuRows;
  int16_t blocksInMcu;          // at most kJpegMaxBlocksInMcu
  uint16_t mcuMembership[kJpegMaxBlocksInMcu];  // scan component of each block
  uint32_t mcuRowsDone;         // MCU rows decoded so far
  uint16_t bufferToggle;        // sample pointer set in use, 0 or 1
  uint16_t rowsPerMcuRow;       // 8 x maxV output rows per MCU row
  void* blockList;              // this record's own blocks (HuffTable records)

  // Byte source. Current file position = bufferFilePos + fillCount - bytesLeft.
  uint32_t bufferFilePos;       // physical position of the fill's first byte, kUnknownFilePos
  int16_t fillCount;            // bytes of the last fill (2 for a synthesised EOI)
  int16_t bytesLeft;            // bytes of the fill not yet taken
  uint8_t* readPtr;             // next byte, inside the instance's input area

  // Entropy state.
  int16_t bitCount;             // bits held in bitBuffer
  uint16_t reserved0;
  uint32_t bitBuffer;           // low bitCount bits valid, oldest highest
  int16_t dcPredictors[4];      // per scan component

  // COM segments: file positions of their length fields, in file order.
  uint32_t commentCount;
  uint32_t commentCapacity;     // entries the block holds
  MemHandle commentHandle;      // locked while it exists
  uint32_t* comments;

  JpegConvertRowsFn convertRows;
  JpegInitColourFn initColour;
  JpegDecodeMcuRowFn decodeMcuRow;
  JpegUpsampleFn upsample[kJpegMaxComponents];  // per scan component
  uint16_t lastAppMarker;       // kAppMarker* code, or kNoAppMarker

  // Bookkeeping of this implementation.
  uint16_t ready;               // headers read and decoding set up
  uint32_t ownerIfd;            // TIFF-relative IFD the stream belongs to, 0 JFIF
  uint16_t compression;         // TIFF compression (6, 7) or 0 for a JPEG file
  uint16_t hasJpegTables;       // compression 7 with a JPEGTables field
  uint16_t fromTiffTables;      // 1: old-style stream set up from the TIFF table fields
  // Old-style JPEG whose entropy data lies in the strips, each strip coded
  // on its own: rows per strip (a multiple of rowsPerMcuRow), 0 when the
  // data is one stream.
  uint32_t stripDataRows;
  JpegRowSnapshot iterationStart;  // start of the last decoded iteration
  // Old-style JPEG YCbCr whose ReferenceBlackWhite is not full range: per
  // frame component (Y, Cb, Cr) 256 entries mapping a decoded sample to its
  // full-range code, applied before the YCbCr conversion. A block of
  // blockList (it lives and dies with this record), null = no expansion.
  uint8_t* sampleRemap;
  uint16_t kernels;             // kJpegKernels*, chosen with the routines
  uint16_t colourModel;         // kModel* (jpeg/upsample_colour.h)
  uint16_t colourFromSamples;   // 1: colourRow reads the sample rows; 0: componentRows
  // Smooth chroma (extension): components upsampled by the triangle filter
  // into componentRows at conversion time. When one of them is filtered
  // vertically, each batch needs the first sample row of the next MCU row,
  // so batches lag the MCU rows by contextShift output rows (maxV; 0 when
  // nothing is filtered vertically): the first batch is short by that much,
  // the last one longer.
  uint16_t smoothChroma;        // 1: ConvertSmoothRows
  uint16_t contextShift;        // output rows, 0 or maxV
  uint16_t reserved3;
  JpegRowSnapshot contextStart; // start of the iteration before iterationStart's (contextShift != 0)
  JpegColourRowFn colourRow;    // row routine of convertRows

  // Progressive frame (SOF2, read only when the host enables it). Its scans
  // are decoded into `store` at the first row request; rows then come from
  // the store through the same IDCT, upsampling and colour path. Outside
  // that decoding the byte source stays positioned at scansStart with
  // nothing read, so every saved position of the frame names that place.
  uint16_t progressive;          // 1: SOF2 frame
  uint16_t coefficientsReady;    // 1: every scan is in the store
  uint32_t scansStart;           // physical position of the first SOS segment's length field
  uint32_t mcuRowCursor;         // MCU row the next decodeMcuRow call produces (set by row delivery)
  uint32_t reserved2;
  JpegCoefficientStore* store;   // block of blockList, null until the first row request
};
static_assert(std::is_trivially_copyable_v<JpegDecoder>);
static_assert(std::is_standard_layout_v<JpegDecoder>);

// What the TIFF directory around a JPEG stream (compression 6 and 7) asks
// of it, copied from the directory by the JPEG-in-TIFF set-up so the
// decoder itself never reads TIFF fields. All zero for a JPEG file.
struct JpegTiffConstraints {
  uint32_t imageWidth;          // pixels every stream's frame covers: ImageWidth, TileWidth for tiles
  uint32_t imageLength;         // ImageLength: no row past it is delivered
  uint32_t rowsPerStrip;        // most rows one compression-7 strip (or tile) gives, 0 absent
  uint32_t stripCount;          // strips, or tiles of every plane
  uint32_t directoryWidth;      // ImageWidth, or a wider TileWidth (one tile read as a strip); TileWidth for tiles
  uint32_t headerBitsPerPixel;  // of the rows the bitmap header announces
  uint32_t referenceBlackWhite[6];  // full range (0 255 128 255 128 255) when absent
  uint16_t compression;         // 6 or 7
  uint16_t photometric;
  uint16_t bitsPerSample;       // first value
  uint16_t tiled;               // 1: compression 7 in tiles narrower than the image or in planes, assembled a band at a time
};
static_assert(std::is_trivially_copyable_v<JpegTiffConstraints>);

// JPEG part of the FilterInstance.
struct JpegInstanceState {
  // Record array. currentDecoder is refreshed whenever the array moves.
  int32_t currentDecoderIndex;  // -1 none
  uint32_t decoderCount;
  MemHandle decodersHandle;     // locked while it exists
  struct JpegDecoder* decoders;
  struct JpegDecoder* currentDecoder;

  // Block lists (heads of singly linked lists of pool blocks).
  void* generalBlocks;
  void* rowArrays;
  void* coefficientArrays;

  // Coefficient rows per scan component and the geometry they were made for.
  int16_t** coefficientRows[kJpegMaxComponents];
  int32_t bufWidth;
  int32_t bufScanComponents;
  int32_t bufMaxH;
  int32_t bufMaxV;
  // Per-component fit of the coefficient and sample buffers.
  uint32_t bufAlignedWidth[kJpegMaxComponents];  // samples per row
  uint16_t bufMcuHeight[kJpegMaxComponents];     // coefficient block rows
  uint16_t bufV[kJpegMaxComponents];             // sample rows per group

  // Sample rows: two pointer sets, each one row table per scan component.
  uint8_t** sampleRows[2][kJpegMaxComponents];

  // Output buffers: full-resolution rows per frame component, converted rows.
  uint8_t** componentRows[kJpegMaxComponents];
  uint32_t compRowsWidth;       // bytes per row
  uint32_t compRowsRows;
  uint32_t compRowsCount;       // components
  uint8_t** colourRows;
  uint32_t colourRowsWidth;     // pixels (rows hold colourRowsComponents x this bytes)
  uint32_t colourRowsRows;
  uint32_t colourRowsComponents;
  uint16_t imageEnded;          // end-of-image break sent; no more rows this section
  uint16_t reserved0;

  // Byte source input area: spare bytes, then the buffer proper.
  alignas(8) uint8_t inputArea[kJpegSpareBytes + kJpegInputBufferBytes];

  // Colour tables, each a locked host block.
  MemHandle rangeLimitHandle;
  uint8_t* rangeLimit;          // entry 256 of the 768-byte table: index -256..511 clamps
  MemHandle crToRHandle;
  int16_t* crToR;
  MemHandle cbToBHandle;
  int16_t* cbToB;
  MemHandle crToGHandle;
  int32_t* crToG;
  MemHandle cbToGHandle;
  int32_t* cbToG;

  uint32_t xmpOffset;  // physical position of an XMP packet in the stream, 0 none
  uint32_t xmpLength;
  // Physical end of the APP1 segment holding the EXIF block (the bound of
  // every EXIF read: the block's offsets must not lead into the markers
  // after it), 0 when none was found in this stream.
  uint32_t exifEnd;

  JpegTiffConstraints tiff;  // of the loaded directory (JPEG-compressed TIFF images)

  // Damaged entropy data. The entropy decoder ORs kJpegDamage* bits into
  // damageEvents during an MCU row; row delivery turns the first of them in
  // a section into damageRow / damageKind (kept across restores, so a
  // position restored before the damage finds the same row again).
  uint16_t damageEvents;
  uint16_t damageKind;       // kJpegDamage* of the first event, 0 none
  uint32_t damageRow;        // 1-based image row of the first affected MCU row, 0 none
  uint32_t damageIfd;        // TIFF-relative IFD of the section it belongs to, 0 JFIF
};
static_assert(std::is_trivially_copyable_v<JpegInstanceState>);

}  // namespace rasterin
