// Deflate decoding stream (type 19, method 1).
//
// Input: the zlib-wrapped Deflate data of one strip, read from the
// byte-range source in pieces of kInputBytes. Output: the inflated bytes,
// in order. Restart rewinds the source and resets the inflater, so a seek
// backwards costs a decode from the start of the strip.
//
// Failures: corrupt data, or data that ends before the Deflate end-of-stream
// mark, make the read that reaches them fail with -1 (the bytes decoded
// before the damage are still delivered).
#include <zlib.h>

#include <cstring>
#include <vector>

#include "refhost/decoder_streams.h"

namespace refhost {
namespace {

class DeflateDecoder final : public SequentialDecoder {
 public:
  explicit DeflateDecoder(HostFile* source) : source_(source), input_(kInputBytes) {}
  ~DeflateDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }

  bool Start() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) return false;
    initialised_ = true;
    return SourceSeek(source_, 0) == 0;
  }

  bool Restart() override {
    failed_ = finished_ = sourceDone_ = false;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (inflateReset(&z_) != Z_OK) {
      failed_ = true;
      return false;
    }
    return SourceSeek(source_, 0) == 0;
  }

  uint32_t Produce(uint8_t* out, uint32_t length, int32_t* status) override {
    *status = 0;
    if (failed_) {
      *status = -1;
      return 0;
    }
    if (finished_ || length == 0) return 0;
    z_.next_out = out;
    z_.avail_out = length;
    while (z_.avail_out != 0) {
      if (z_.avail_in == 0 && !sourceDone_) {
        uint32_t got = 0;
        if (SourceRead(source_, input_.data(), kInputBytes, &got) != 0) got = 0;
        if (got == 0) sourceDone_ = true;
        z_.next_in = input_.data();
        z_.avail_in = got;
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && z_.avail_in == 0 && !sourceDone_) continue;
      // Z_DATA_ERROR, Z_MEM_ERROR, or no progress with the input used up:
      // the strip is damaged or cut short.
      failed_ = true;
      break;
    }
    const uint32_t produced = length - z_.avail_out;
    if (failed_ && produced == 0) *status = -1;
    return produced;
  }

 private:
  static constexpr uint32_t kInputBytes = 16384;
  HostFile* source_;
  std::vector<uint8_t> input_;
  z_stream z_{};
  bool initialised_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool sourceDone_ = false;  // the source delivered everything it holds
};

}  // namespace

HostFile* CreateDeflateStream(const DecoderParams& params) {
  if (params.source == nullptr || params.method != kDecoderMethodDeflate) return nullptr;
  auto* decoder = new DeflateDecoder(params.source);
  if (!decoder->Start()) {
    delete decoder;
    return nullptr;
  }
  return WrapSequentialDecoder(decoder);
}

}  // namespace refhost
