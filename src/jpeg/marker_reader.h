// JPEG byte source and marker reader.
//
// Every JPEG stream (a JPEG file, an old-style JPEG TIFF stream, each strip
// of a compression-7 TIFF, its JPEGTables stream) is read through one
// buffered byte source over HostFile: 16384-byte fills into the instance's
// input area, up to two bytes of push-back in front of a fresh fill, and an
// endless supply of synthesised EOI markers (FF D9) once the data ends, so
// every loop that looks for a marker terminates. The marker reader walks the
// segments in front of the image data and fills the current JpegDecoder.
//
// State: the byte-source fields of the current JpegDecoder; nothing static.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "core/jpeg_records.h"

namespace rasterin {

// Marker codes (the byte after 0xFF).
enum : uint16_t {
  kMarkerTem = 0x01,
  kMarkerSof0 = 0xC0,
  kMarkerDht = 0xC4,
  kMarkerDac = 0xCC,
  kMarkerRst0 = 0xD0,
  kMarkerSoi = 0xD8,
  kMarkerEoi = 0xD9,
  kMarkerSos = 0xDA,
  kMarkerDqt = 0xDB,
  kMarkerDri = 0xDD,
  kMarkerApp0 = 0xE0,
  kMarkerApp1 = 0xE1,
  kMarkerApp13 = 0xED,
  kMarkerApp14 = 0xEE,
  kMarkerCom = 0xFE,
};

// Outcome of reading table segments.
enum class [[nodiscard]] MarkerStatus : int16_t {
  Ok = 0,
  SegmentError = 1,  // a DQT, DRI or DAC segment the decoder cannot use
  HuffmanError = 2,  // a DHT segment the decoder cannot use
  NoMemory = 13,     // a Huffman table record was refused
};

// What the marker loop stopped at: with status Ok, the marker (SOFn, SOS,
// SOI or EOI) that ends the segments in front of a frame or scan.
struct MarkerRead {
  MarkerStatus status;
  uint16_t marker;  // code after 0xFF, 0 unless status is Ok
};

inline JpegDecoder* CurrentJpegDecoder(FilterInstance* inst) { return inst->state.jpeg.currentDecoder; }
inline const JpegDecoder* CurrentJpegDecoder(const FilterInstance* inst) { return inst->state.jpeg.currentDecoder; }
inline uint8_t* JpegInputStart(FilterInstance* inst) { return inst->state.jpeg.inputArea + kJpegSpareBytes; }

// Refills the input buffer from the current HostFile position and takes its
// first byte; at the end of the data the fill is the two bytes FF D9.
uint8_t FillInputBuffer(FilterInstance* inst);
// Loads the buffer from the current HostFile position without taking a byte
// (bytesLeft = fillCount).
void LoadInputBuffer(FilterInstance* inst);

inline uint8_t ReadJpegByte(FilterInstance* inst) {
  JpegDecoder* d = inst->state.jpeg.currentDecoder;
  if (--d->bytesLeft >= 0) [[likely]] return *d->readPtr++;
  return FillInputBuffer(inst);
}

// Pushes back the byte just read (also when it came from the previous fill).
inline void UnreadJpegByte(FilterInstance* inst, uint8_t byte) {
  JpegDecoder* d = inst->state.jpeg.currentDecoder;
  // The spare area holds every push-back the readers make; a further one
  // (never made) is dropped instead of writing in front of the area.
  if (d->readPtr <= inst->state.jpeg.inputArea) [[unlikely]] return;
  ++d->bytesLeft;
  *--d->readPtr = byte;
}

inline uint16_t ReadJpegWord(FilterInstance* inst) {
  const uint16_t high = ReadJpegByte(inst);
  return static_cast<uint16_t>(high << 8 | ReadJpegByte(inst));
}

// Physical position of the next byte the source delivers.
inline uint32_t JpegSourcePosition(const JpegDecoder* d) {
  return d->bufferFilePos + static_cast<uint32_t>(static_cast<int32_t>(d->fillCount) - d->bytesLeft);
}

// Points the byte source at a physical position: the next read refills from
// there. False when the seek fails.
[[nodiscard]] bool PositionJpegSource(FilterInstance* inst, uint32_t filePos);

// Skips to the next marker; returns its code (1..254).
uint16_t NextMarker(FilterInstance* inst);
// Reads a segment's length and skips its body.
void SkipSegment(FilterInstance* inst);
// DQT body: Ok or SegmentError.
MarkerStatus ReadQuantTables(FilterInstance* inst);
// DQT body into `tables` (4 tables, zigzag order): Ok or SegmentError.
MarkerStatus ReadQuantTablesInto(FilterInstance* inst, uint16_t (*tables)[64]);
// DHT body: Ok, HuffmanError, or NoMemory when a table record is refused.
MarkerStatus ReadHuffmanTables(FilterInstance* inst);
// DHT body into dc[0..3] / ac[0..3]; every table the segment defines
// replaces the slot's (the tables read before it stay for a segment that
// breaks off): Ok or HuffmanError.
MarkerStatus ReadDhtTables(FilterInstance* inst, JpegDhtTable* dc, JpegDhtTable* ac);
// DRI body: false when its length is not 4.
[[nodiscard]] bool ReadRestartInterval(FilterInstance* inst, uint16_t* interval);
// Marker loop up to the next SOFn, SOS, SOI or EOI, or the first segment
// that cannot be used.
[[nodiscard]] MarkerRead ReadMarkers(FilterInstance* inst);
// Reads the TIFF JPEGTables stream (physical position = tiffBase + offset)
// and puts the byte source back where it was.
MarkerStatus LoadJpegTables(FilterInstance* inst, uint32_t tiffOffset, uint32_t byteCount);
// MacBinary-wrapped JPEG: type/creator "JPEG8BIM" at 65 and 0xFF at 128;
// on success the source is positioned at byte 128.
[[nodiscard]] bool IsMacBinaryJpeg(FilterInstance* inst);

}  // namespace rasterin
