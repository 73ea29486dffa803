// The reference host's CCITT and Deflate decoding streams on their own:
// parameters from the input, every row read, then seeks back and forward to
// row starts and reads again. The rows after a seek must equal the rows of
// the straight read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_host.h"
#include "rasterin/host_file.h"
#include "rasterin/records.h"
#include "refhost/decoder_streams.h"
#include "refhost/streams.h"

namespace {

// Success is judged by the byte count alone; the status goes back separately, so the caller can
// tell a failed row from the end of the data.
bool ReadRow(HostFile* stream, std::vector<uint8_t>& row, int32_t* status) {
  uint32_t count = 0;
  *status = stream->read(stream, row.data(), static_cast<uint32_t>(row.size()), &count);
  return count == row.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  DecoderParams params{};
  const bool ccitt = (mode & 1) != 0;
  params.method = ccitt ? kDecoderMethodCcitt : kDecoderMethodDeflate;
  // Adding 1 after the modulo keeps both dimensions at 1 or more, so a row buffer always has at
  // least one byte.
  params.width = static_cast<uint16_t>(1 + control.Take16() % 2048);
  params.length = static_cast<uint16_t>(1 + control.Take() % 128);
  if (ccitt) {
    // Kinds 0 and 1 share k = 0 and differ in the Modified Huffman and byte-alignment flags; kind
    // 3 pairs the all-ones k, -1 as a signed value, with the T6 flag.
    const uint8_t kind = (mode >> 1) % 4;
    params.k = kind == 0 ? 0 : kind == 1 ? 0 : kind == 2 ? 1 : 0xFFFFFFFFu;
    params.flags = kCcittFlagAlways | (kind == 0 ? kCcittFlagModifiedHuffman | kCcittFlagByteAlignedRows : 0) |
                   (kind == 3 ? kCcittFlagT6 : 0) | ((mode & 0x10) ? kCcittFlagFillBits : 0) |
                   ((mode & 0x20) ? kCcittFlagWhiteIsZero : 0) | ((mode & 0x40) ? kCcittFlagLsbFirst : 0);
  }
  // CCITT packs eight pixels to a byte, rounded up, so width 9 needs 2 bytes; Deflate rows take
  // one byte per pixel.
  const uint32_t rowBytes = ccitt ? (params.width + 7u) / 8u : params.width;
  const uint8_t seekRow = control.Take();

  const int64_t streamsBefore = refhost::OpenStreamCount();
  HostFile* source = refhost::OpenMemoryStream(control.rest(), control.restSize());
  params.source = source;
  HostFile* stream = ccitt ? refhost::CreateCcittStream(params) : refhost::CreateDeflateStream(params);
  if (stream) {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < params.length; ++y) {
      int32_t status = 0;
      // A byte the stream leaves unwritten keeps this pattern here but older row data after the
      // seek, so the comparison can expose it.
      std::fill(row.begin(), row.end(), 0xA5);
      const bool full = ReadRow(stream, row, &status);
      if (!full && status != kDecoderRowFailed) break;
      // A row with a non-zero status is stored empty, which keeps the index equal to the row
      // number and exempts that row from the comparison.
      rows.push_back(status == 0 ? row : std::vector<uint8_t>());
    }
    if (!rows.empty()) {
      // With 30 rows kept, seek byte 200 gives row 20; the check above rules out a modulo by zero.
      const uint32_t target = seekRow % rows.size();
      if (stream->seek(stream, kSeekFromStart, target * rowBytes) == 0) {
        for (uint32_t y = target; y < rows.size(); ++y) {
          int32_t status = 0;
          const bool full = ReadRow(stream, row, &status);
          if (!full) break;
          if (status == 0 && !rows[y].empty() && rows[y] != row) {
            std::fprintf(stderr, "row %u differs after a seek to row %u\n", y, target);
            std::abort();
          }
        }
      }
    }
    stream->close(stream);
  }
  // The source outlives the decoding stream that reads from it, and is closed here even when no
  // decoding stream was created.
  refhost::CloseStream(source);
  if (refhost::OpenStreamCount() != streamsBefore) {
    std::fprintf(stderr, "streams left open\n");
    std::abort();
  }
  return 0;
}
