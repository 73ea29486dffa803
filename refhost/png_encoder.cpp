// PNG encoder of the reference host (see png_encoder.h).
//
// State between calls: the previous row (unfiltered, as the filters need
// it), the band being filled, the last 32 KiB of the band before it (the
// next band's dictionary), the bands handed to the workers in file order,
// and the check value and length of what has been written.
#include "refhost/png_encoder.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace refhost {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kWindowBytes = 32 * 1024;  // deflate's window: the most a dictionary can give
constexpr uint32_t kMaxAutoThreads = 4;

void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One band of filtered rows and what became of it.
struct Band {
  std::vector<uint8_t> in;    // filtered rows, each with its filter byte
  std::vector<uint8_t> dict;  // end of the band before (empty for the first)
  bool last = false;          // ends the stream
  std::vector<uint8_t> out;   // raw deflate data
  uLong adler = 1;            // of `in`
  size_t inBytes = 0;         // size of `in` (which is freed once compressed)
  bool done = false;
  const char* failure = nullptr;
};

// A deflate stream a worker (or the caller) reuses from band to band.
class BandCompressor {
 public:
  ~BandCompressor() {
    if (ready_) deflateEnd(&z_);
  }
  void Compress(int level, Band& band) {
    if (!ready_) {
      std::memset(&z_, 0, sizeof z_);
      // Raw deflate (negative window bits): the zlib header and check value
      // are the writer's, once for the whole stream.
      if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        band.failure = "out of memory";
        return;
      }
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      band.failure = "deflate failed";
      return;
    }
    if (!band.dict.empty() &&
        deflateSetDictionary(&z_, band.dict.data(), static_cast<uInt>(band.dict.size())) != Z_OK) {
      band.failure = "deflate failed";
      return;
    }
    band.adler = adler32(1, band.in.data(), static_cast<uInt>(band.in.size()));
    band.inBytes = band.in.size();
    // A sync flush adds at most an empty stored block to the bound.
    band.out.resize(deflateBound(&z_, static_cast<uLong>(band.in.size())) + 16);
    z_.next_in = band.in.data();
    z_.avail_in = static_cast<uInt>(band.in.size());
    size_t produced = 0;
    const int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = band.out.data() + produced;
      z_.avail_out = static_cast<uInt>(band.out.size() - produced);
      const int status = deflate(&z_, flush);
      produced = band.out.size() - z_.avail_out;
      if (status == Z_STREAM_END || (!band.last && z_.avail_in == 0 && z_.avail_out != 0)) break;
      if (status != Z_OK && status != Z_BUF_ERROR) {
        band.failure = "deflate failed";
        return;
      }
      band.out.resize(band.out.size() * 2);
    }
    band.out.resize(produced);
    std::vector<uint8_t>().swap(band.in);
    std::vector<uint8_t>().swap(band.dict);
  }

 private:
  z_stream z_;
  bool ready_ = false;
};

uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Filters `n` bytes of `cur` against `prev` (bpp bytes per pixel) into out.
void FilterRow(PngFilter filter, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  switch (filter) {
    case PngFilter::Sub:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
      break;
    case PngFilter::Up:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      break;
    case PngFilter::Average:
      for (size_t i = 0; i < n; ++i) {
        const unsigned left = i >= bpp ? cur[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(cur[i] - ((left + prev[i]) >> 1));
      }
      break;
    case PngFilter::Paeth:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int c = i >= bpp ? prev[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(cur[i] - PaethPredictor(a, prev[i], c));
      }
      break;
    default:
      std::memcpy(out, cur, n);
      break;
  }
}

uint64_t SignedSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
  return sum;
}

// Processors this process may run on (its affinity, not the machine's count).
uint32_t UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

uint32_t DpiToPixelsPerMetre(uint32_t dpi) {
  // 1 inch = 0.0254 m: 204 dpi → 8031.496 → 8031, 98 dpi → 3858.27 → 3858.
  return static_cast<uint32_t>((uint64_t{dpi} * 10000 + 127) / 254);
}

PngFilter FilterForLevel(int level, bool twoLevel) {
  // Packed bilevel rows have no byte-wise gradients to take out: on faxes
  // every filter made the file larger, at every level.
  if (level <= 0 || twoLevel) return PngFilter::None;
  return level >= 6 ? PngFilter::Adaptive : PngFilter::Up;
}

struct PngEncoder::State {
  FILE* file = nullptr;
  PngImageInfo info;
  int level = 1;
  PngFilter filter = PngFilter::Up;
  uint32_t threads = 1;
  size_t rowBytes = 0;  // packed bytes per row, without the filter byte
  size_t bpp = 1;       // bytes per complete pixel, for the filters (1 for 1-bit)
  uint32_t rowsAdded = 0;
  std::vector<uint8_t> prev, cur;
  std::vector<uint8_t> trial;     // adaptive: the five filters' bytes, one after another
  std::shared_ptr<Band> band;     // being filled
  std::vector<uint8_t> tail;      // last kWindowBytes of the bands so far
  bool headerWritten = false;     // the zlib header went out with the first IDAT
  uLong adler = 1;                // of every band written, in order
  const char* failure = nullptr;  // first failure (a write or a band's)
  int writeErrno = 0;

  // Bands in file order that are queued, being compressed or done.
  std::deque<std::shared_ptr<Band>> inFlight;
  std::deque<std::shared_ptr<Band>> queue;  // not yet taken by a worker
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake;    // workers: a band was queued, or stop
  std::condition_variable doneCv;  // the caller: a band is done
  bool stopping = false;
  BandCompressor inlineCompressor;

  ~State() { StopWorkers(); }

  void StopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      queue.clear();
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void WorkerLoop() {
    BandCompressor compressor;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::shared_ptr<Band> b = queue.front();
      queue.pop_front();
      lock.unlock();
      try {
        compressor.Compress(level, *b);
      } catch (const std::bad_alloc&) {
        b->failure = "out of memory";
      }
      lock.lock();
      b->done = true;
      doneCv.notify_all();
    }
  }

  void Fail(const char* what, int error = 0) {
    if (failure == nullptr) {
      failure = what;
      writeErrno = error;
    }
  }

  bool Put(const void* data, size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, file) != n) {
      Fail("write failed", errno);
      return false;
    }
    return true;
  }

  // A chunk whose data is the concatenation of `parts`.
  bool Chunk(const char* type, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    size_t length = 0;
    for (const auto& p : parts) length += p.second;
    uint8_t head[8];
    StoreBe32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    for (const auto& p : parts) crc = crc32(crc, p.first, static_cast<uInt>(p.second));
    uint8_t end[4];
    StoreBe32(end, static_cast<uint32_t>(crc));
    bool ok = Put(head, 8);
    for (const auto& p : parts) ok = ok && Put(p.first, p.second);
    return ok && Put(end, 4);
  }

  // A compressed band as one IDAT: the zlib header before the first, the
  // check value after the last.
  bool WriteBand(Band& b) {
    if (b.failure != nullptr) Fail(b.failure);
    if (failure != nullptr) return false;
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.inBytes));
    uint8_t header[2] = {0x78, 0};
    // FLEVEL (informative): 0 fastest, 1 fast, 2 default, 3 best.
    const uint8_t flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    header[1] = static_cast<uint8_t>(flevel << 6);
    header[1] = static_cast<uint8_t>(header[1] + (31 - (header[0] * 256 + header[1]) % 31) % 31);
    uint8_t check[4];
    StoreBe32(check, static_cast<uint32_t>(adler));
    const bool first = !headerWritten;
    headerWritten = true;
    const bool ok = Chunk("IDAT", {{header, first ? 2u : 0u}, {b.out.data(), b.out.size()}, {check, b.last ? 4u : 0u}});
    std::vector<uint8_t>().swap(b.out);
    return ok;
  }

  // Writes the done bands at the front; with `all`, waits for every band.
  bool Drain(bool all, size_t keepAtMost) {
    for (;;) {
      std::shared_ptr<Band> front;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (inFlight.empty()) return failure == nullptr;
        const bool mustWait = all || inFlight.size() > keepAtMost;
        if (!inFlight.front()->done) {
          if (!mustWait) return failure == nullptr;
          doneCv.wait(lock, [&] { return inFlight.front()->done; });
        }
        front = inFlight.front();
        inFlight.pop_front();
      }
      WriteBand(*front);
    }
  }

  // Hands the full (or last) band on and starts the next one.
  bool Submit(bool last) {
    // The next band exists before this one is handed on, so a failed
    // allocation leaves the encoder as it was.
    std::shared_ptr<Band> next = last ? nullptr : MakeBand();
    std::shared_ptr<Band> b = std::move(band);
    band = std::move(next);
    b->last = last;
    b->dict = tail;
    // The next band's dictionary: the last 32 KiB of what came before it.
    if (b->in.size() >= kWindowBytes) {
      tail.assign(b->in.end() - kWindowBytes, b->in.end());
    } else {
      tail.insert(tail.end(), b->in.begin(), b->in.end());
      if (tail.size() > kWindowBytes) tail.erase(tail.begin(), tail.end() - kWindowBytes);
    }
    if (threads <= 1) {
      inlineCompressor.Compress(level, *b);
      return WriteBand(*b);
    }
    if (workers.empty() && !last) {
      for (uint32_t i = 0; i < threads; ++i) workers.emplace_back([this] { WorkerLoop(); });
    }
    if (workers.empty()) {
      // The whole image is one band: no thread is worth starting.
      inlineCompressor.Compress(level, *b);
      return WriteBand(*b);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      inFlight.push_back(b);
      queue.push_back(b);
    }
    wake.notify_one();
    return Drain(last, 2 * size_t{threads});
  }

  std::shared_ptr<Band> MakeBand() const {
    auto b = std::make_shared<Band>();
    b->in.reserve(kPngBandBytes + rowBytes + 1);
    return b;
  }

  // The row as the PNG holds it: bytes, or bits for a two-level image.
  void Pack(const uint8_t* pixels) {
    if (!info.twoLevel) {
      std::memcpy(cur.data(), pixels, rowBytes);
      return;
    }
    std::memset(cur.data(), 0, rowBytes);
    for (uint32_t x = 0; x < info.width; ++x) {
      if (pixels[x] >= 128) cur[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }

  void AppendFiltered() {
    std::vector<uint8_t>& in = band->in;
    const size_t at = in.size();
    in.resize(at + 1 + rowBytes);
    uint8_t* out = in.data() + at;
    PngFilter chosen = filter;
    if (filter == PngFilter::Adaptive) {
      uint64_t best = UINT64_MAX;
      for (int f = 0; f < 5; ++f) {
        uint8_t* t = trial.data() + f * rowBytes;
        FilterRow(static_cast<PngFilter>(f), cur.data(), prev.data(), rowBytes, bpp, t);
        const uint64_t sum = SignedSum(t, rowBytes);
        if (sum < best) {
          best = sum;
          chosen = static_cast<PngFilter>(f);
        }
      }
      std::memcpy(out + 1, trial.data() + static_cast<int>(chosen) * rowBytes, rowBytes);
    } else {
      FilterRow(filter, cur.data(), prev.data(), rowBytes, bpp, out + 1);
    }
    out[0] = static_cast<uint8_t>(chosen);
    cur.swap(prev);
  }
};

PngEncoder::PngEncoder() = default;
PngEncoder::~PngEncoder() = default;

bool PngEncoder::Begin(FILE* file, const PngImageInfo& info, const PngEncoderSettings& settings,
                       std::string* error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.file = file;
  s.info = info;
  s.level = std::clamp(settings.level, 0, 9);
  s.filter = settings.filter == PngFilter::ByLevel ? FilterForLevel(s.level, info.twoLevel) : settings.filter;
  if (settings.threads != 0) {
    s.threads = settings.threads;
  } else {
    s.threads = std::min(kMaxAutoThreads, UsableProcessors());
  }
  const bool twoLevel = info.twoLevel && info.channels == 1;
  s.info.twoLevel = twoLevel;
  s.rowBytes = twoLevel ? (uint64_t{info.width} + 7) / 8 : uint64_t{info.width} * info.channels;
  s.bpp = twoLevel ? 1 : info.channels;
  s.prev.assign(s.rowBytes, 0);
  s.cur.assign(s.rowBytes, 0);
  if (s.filter == PngFilter::Adaptive) s.trial.resize(5 * s.rowBytes);
  s.band = s.MakeBand();

  static constexpr uint8_t kColourTypes[5] = {0, 0, 4, 2, 6};
  uint8_t ihdr[13];
  StoreBe32(ihdr, info.width);
  StoreBe32(ihdr + 4, info.height);
  ihdr[8] = twoLevel ? 1 : 8;
  ihdr[9] = kColourTypes[info.channels];
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  bool ok = s.Put(kSignature, 8) && s.Chunk("IHDR", {{ihdr, 13}});
  if (ok && info.xDpi != 0 && info.yDpi != 0) {
    uint8_t phys[9];
    StoreBe32(phys, DpiToPixelsPerMetre(info.xDpi));
    StoreBe32(phys + 4, DpiToPixelsPerMetre(info.yDpi));
    phys[8] = 1;  // the unit is the metre
    ok = s.Chunk("pHYs", {{phys, 9}});
  }
  if (!ok && error) *error = std::strerror(s.writeErrno);
  return ok;
}

bool PngEncoder::AddRow(const uint8_t* pixels, std::string* error) {
  State& s = *state_;
  if (s.failure == nullptr && s.rowsAdded < s.info.height) {
    ++s.rowsAdded;
    s.Pack(pixels);
    s.AppendFiltered();
    if (s.band->in.size() >= kPngBandBytes && s.rowsAdded < s.info.height) s.Submit(false);
  }
  if (s.failure != nullptr) {
    if (error) *error = s.writeErrno != 0 ? std::strerror(s.writeErrno) : s.failure;
    return false;
  }
  return true;
}

bool PngEncoder::Finish(std::string* error) {
  State& s = *state_;
  if (s.failure == nullptr && s.rowsAdded != s.info.height) s.Fail("fewer rows than the height");
  if (s.failure == nullptr) s.Submit(true);
  s.Drain(true, 0);
  s.StopWorkers();
  if (s.failure == nullptr) s.Chunk("IEND", {});
  if (s.failure != nullptr) {
    if (error) *error = s.writeErrno != 0 ? std::strerror(s.writeErrno) : s.failure;
    return false;
  }
  return true;
}

}  // namespace refhost
