// Decoding streams (create type 19): the source is a byte-range stream, the
// result yields decoded bytes through read and accepts seeks to any position
// (forward by decoding on, backward by restarting). Each returns null on a
// parameter block it cannot serve.
//
// The building blocks below let a decoder be written as a plain sequential
// producer: WrapSequentialDecoder turns it into a counted HostFile whose
// seek only records the target; the next read restarts the decoder when the
// target lies behind what it produced and discards decoded bytes up to it.
#pragma once

#include <cstdint>

#include "rasterin/host_file.h"
#include "rasterin/records.h"

namespace refhost {

// Method 1: zlib/Deflate data.
HostFile* CreateDeflateStream(const DecoderParams& params);
// Method 11: CCITT modified Huffman, T.4, T.6; rows of (width + 7) / 8 bytes.
// A row that cannot be decoded makes that read fail with -9.
HostFile* CreateCcittStream(const DecoderParams& params);

// Implementation side of any HostFile the reference host makes. Positions
// are bytes from the start of the stream.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  // Delivers up to `length` bytes from the current position; *count receives
  // the number delivered. 0 on success (a short count at the end of data).
  virtual int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) = 0;
  // whence 0: from the start, 1: from the current position, 2: from the end.
  virtual int32_t Seek(int32_t whence, int64_t offset) = 0;
  virtual int64_t Tell() const = 0;
};

// Turns `impl` into a HostFile with the reference host's routine table; the
// stream is counted by OpenStreamCount and deletes `impl` when closed.
HostFile* WrapStream(StreamImpl* impl);

// A decoder that produces its output in order from the first byte.
class SequentialDecoder {
 public:
  virtual ~SequentialDecoder() = default;
  // Starts over at decoded byte 0 (re-reading the source from its start).
  virtual bool Restart() = 0;
  // Decodes the next bytes into out[0, length). Returns the number produced;
  // 0 with *status 0 is the end of the data. A non-zero *status reports a
  // failure: with 0 bytes produced the stream cannot go on; with bytes
  // produced they stand in for damaged data (e.g. a CCITT row filled after
  // a decoding error) and the read that receives them reports the status.
  virtual uint32_t Produce(uint8_t* out, uint32_t length, int32_t* status) = 0;
};
HostFile* WrapSequentialDecoder(SequentialDecoder* decoder);  // takes ownership

// Reads and positions a source stream given to a derived stream. A source
// made by the reference host is reached without calling through its table,
// so a source closed too early is reported instead of being dereferenced.
int32_t SourceRead(HostFile* source, void* buffer, uint32_t length, uint32_t* count);
int32_t SourceSeek(HostFile* source, uint64_t position);
// Bytes in a source whose end is known (a byte range, a file); -1 when its
// end cannot be sought. Leaves the position at the end.
int64_t SourceLength(HostFile* source);

}  // namespace refhost
