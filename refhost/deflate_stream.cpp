// Deflate decoding stream (type 19, method 1).
//
// Input: the zlib-wrapped Deflate data of one strip, from the byte-range
// source. Output: the inflated bytes, in order.
//
// A strip is first read whole and inflated in one call (libdeflate) into a
// buffer the stream then reads from, at any position. That call gives all or
// nothing, so any strip it does not take entirely (damaged, cut short, a
// preset dictionary, or larger than the caps below) is decoded instead as
// it always was: inflated piece by piece with
// zlib as rows are read, so every row before the damage comes out exactly as
// before and the read that reaches the damage fails. There, Restart rewinds
// the source and resets the inflater, so a seek backwards costs a decode
// from the start of the strip.
//
// FillOrder 2 (kCcittFlagLsbFirst in the parameter block, sent only to a
// host that asked for kExtDeflateFillOrder): every coded byte is read with
// its bits reversed, on both roads and after every restart, so the
// inflater sees the bytes a FillOrder 1 writer would have stored.
//
// Failures (zlib road): corrupt data, or data that ends before the Deflate
// end-of-stream mark, make the read that reaches them fail with -1 (the
// bytes decoded before the damage are still delivered).
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "refhost/decoder_streams.h"

namespace refhost {
namespace {

// Strips inflated whole: at most this many coded bytes, and at most this
// many decoded ones (nor more than kMaxRatio times the coded size, so a
// small strip that claims to inflate to a huge one is left to the zlib road,
// which decodes no more than is read).
constexpr size_t kWholeInputCap = size_t{16} << 20;
constexpr size_t kWholeOutputCap = size_t{64} << 20;
constexpr size_t kMaxRatio = 1032;  // Deflate's own limit is about 1032:1
constexpr size_t kFirstGuessMin = 64 * 1024;

// One decompressor per thread, made on first use.
struct DecompressorHolder {
  libdeflate_decompressor* d = nullptr;
  ~DecompressorHolder() {
    if (d != nullptr) libdeflate_free_decompressor(d);
  }
};

libdeflate_decompressor* ThreadDecompressor() {
  thread_local DecompressorHolder holder;
  if (holder.d == nullptr) holder.d = libdeflate_alloc_decompressor();
  return holder.d;
}

// Bit reversal of a byte.
struct ReverseTable {
  uint8_t v[256];
};
constexpr ReverseTable MakeReverseTable() {
  ReverseTable t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b) r = static_cast<uint8_t>(r | (((i >> b) & 1) << (7 - b)));
    t.v[i] = r;
  }
  return t;
}
constexpr ReverseTable kReverse = MakeReverseTable();
static_assert(kReverse.v[0x01] == 0x80 && kReverse.v[0x78] == 0x1E && kReverse.v[0xFF] == 0xFF);

void ReverseBits(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = kReverse.v[bytes[i]];
}

// Bytes in a buffer left uninitialised (only `size` of it written).
struct Bytes {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// The whole source when its length is known and at most `cap` (bits
// reversed when `lsbFirst`); false otherwise, or when a seek or read fails.
bool ReadSource(HostFile* source, size_t cap, bool lsbFirst, Bytes* out) {
  const int64_t length = SourceLength(source);
  if (length < 0 || static_cast<uint64_t>(length) > cap || SourceSeek(source, 0) != 0) return false;
  out->bytes.reset(new uint8_t[length == 0 ? 1 : length]);
  out->size = 0;
  while (out->size < static_cast<size_t>(length)) {
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(static_cast<size_t>(length) - out->size);
    if (SourceRead(source, out->bytes.get() + out->size, want, &got) != 0) return false;
    if (got == 0) break;
    out->size += got;
  }
  if (lsbFirst) ReverseBits(out->bytes.get(), out->size);
  return true;
}

// Inflates `in` whole; false when libdeflate does not take it entirely.
bool InflateWhole(const Bytes& in, Bytes* out) {
  libdeflate_decompressor* d = ThreadDecompressor();
  if (d == nullptr) return false;
  const size_t cap = std::min(kWholeOutputCap, in.size * kMaxRatio + kFirstGuessMin);
  size_t size = std::min(cap, std::max(kFirstGuessMin, 4 * in.size));
  for (;;) {
    out->bytes.reset(new uint8_t[size]);
    size_t inUsed = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress_ex(d, in.bytes.get(), in.size, out->bytes.get(), size, &inUsed, &out->size);
    if (r == LIBDEFLATE_SUCCESS) return true;
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || size == cap) return false;
    size = std::min(cap, size * 4);
  }
}

// A stream over bytes already decoded: reads at any position. Like the
// zlib road it has no end to seek from.
class DecodedImpl final : public StreamImpl {
 public:
  explicit DecodedImpl(Bytes bytes) : bytes_(std::move(bytes)) {}
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    uint64_t n = 0;
    if (pos_ < bytes_.size) n = std::min<uint64_t>(length, bytes_.size - pos_);
    if (n != 0) std::memcpy(buffer, bytes_.bytes.get() + pos_, n);
    pos_ += n;
    *count = static_cast<uint32_t>(n);
    return 0;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    int64_t base = 0;
    if (whence == 1) {  // from the current position
      base = static_cast<int64_t>(pos_);
    } else if (whence != kSeekFromStart) {
      return -1;
    }
    if (offset > 0 && base > INT64_MAX - offset) return -1;
    if (base + offset < 0) return -1;
    pos_ = static_cast<uint64_t>(base + offset);
    return 0;
  }
  int64_t Tell() const override { return static_cast<int64_t>(pos_); }

 private:
  Bytes bytes_;
  uint64_t pos_ = 0;
};

class DeflateDecoder final : public SequentialDecoder {
 public:
  DeflateDecoder(HostFile* source, bool lsbFirst) : source_(source), lsbFirst_(lsbFirst), input_(kInputBytes) {}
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
        if (lsbFirst_) ReverseBits(input_.data(), got);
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
  bool lsbFirst_;  // FillOrder 2: coded bytes lowest bit first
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
  const bool lsbFirst = (params.flags & kCcittFlagLsbFirst) != 0;
  {
    Bytes coded;
    Bytes decoded;
    if (ReadSource(params.source, kWholeInputCap, lsbFirst, &coded) && InflateWhole(coded, &decoded)) {
      return WrapStream(new DecodedImpl(std::move(decoded)));
    }
  }
  auto* decoder = new DeflateDecoder(params.source, lsbFirst);
  if (!decoder->Start()) {
    delete decoder;
    return nullptr;
  }
  return WrapSequentialDecoder(decoder);
}

}  // namespace refhost
