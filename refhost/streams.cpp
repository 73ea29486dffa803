// Reference host I/O objects.
//
// Every HostFile the reference host makes is a StreamObject: the routine
// table at offset 0 (as the filter expects), then the StreamImpl that does
// the work and the bookkeeping (parent, derived-stream count, faults). All
// live objects are in one registry, so a routine called on a stream that was
// already closed is refused and reported instead of touching freed memory,
// and OpenStreamCount can prove an open file closed all it created. A
// thread remembers the few streams it last found there until any stream is
// closed, so the per-row reads and seeks skip the registry and its mutex.
//
// Positions are 64-bit byte offsets from the start of the stream. The
// 32-bit routines refuse a position that does not fit; query 24 answers 0
// so callers may use the 64-bit pair.
#include "refhost/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "refhost/decoder_streams.h"

namespace refhost {
namespace {

struct StreamObject {
  HostFile routines;               // first: the filter calls through it
  StreamImpl* impl = nullptr;
  StreamObject* parent = nullptr;  // stream this one was created from
  uint32_t children = 0;           // derived streams still open
  bool failSeekEnd = false;
  bool failTell = false;
};
static_assert(offsetof(StreamObject, routines) == 0);

struct StreamState {
  std::recursive_mutex mutex;  // derived streams read their source under it
  std::set<StreamObject*> live;
  std::vector<std::string> problems;
  // Creation faults: the n-th creation (counted per type) from now fails.
  std::map<int32_t, uint64_t> failCreateAt;
  std::map<int32_t, uint64_t> creations;
};

StreamState& State() {
  static StreamState* state = new StreamState;
  return *state;
}

StreamObject* Find(StreamState& s, HostFile* f) {
  auto* obj = reinterpret_cast<StreamObject*>(f);
  return s.live.count(obj) != 0 ? obj : nullptr;
}

StreamObject* Lookup(StreamState& s, HostFile* f, const char* call) {
  StreamObject* obj = Find(s, f);
  if (obj == nullptr) s.problems.push_back(std::string(call) + ": stream is closed or unknown");
  return obj;
}

// New position for a seek, or -1. `size` < 0 means the size is unknown.
int64_t SeekTarget(int64_t current, int64_t size, int32_t whence, int64_t offset) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = current; break;
    case 2:
      if (size < 0) return -1;
      base = size;
      break;
    default: return -1;
  }
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  const int64_t target = base + offset;
  return target < 0 ? -1 : target;
}

// ---- implementations ------------------------------------------------------

// Bytes in memory: a copy the stream owns, or (a view) bytes the caller
// keeps alive for the stream's lifetime.
class MemoryImpl final : public StreamImpl {
 public:
  MemoryImpl(const uint8_t* data, size_t size, bool copy)
      : owned_(copy ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>()),
        data_(copy ? owned_.data() : data),
        size_(size) {}
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    uint64_t n = 0;
    if (static_cast<uint64_t>(pos_) < size_) n = std::min<uint64_t>(length, size_ - pos_);
    if (n != 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += static_cast<int64_t>(n);
    *count = static_cast<uint32_t>(n);
    return 0;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    const int64_t t = SeekTarget(pos_, static_cast<int64_t>(size_), whence, offset);
    if (t < 0) return -1;
    pos_ = t;
    return 0;
  }
  int64_t Tell() const override { return pos_; }

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* data_;
  uint64_t size_;
  int64_t pos_ = 0;
};

// A file read by position through a window of its bytes read ahead. Small
// reads (the filter reads directories and values a few bytes at a time) are
// served from the window, so a chain of many small directories costs one
// system call per window instead of several per directory; reads that
// follow each other (a strip after the strip before it) are served from one
// larger read, so a file of small strips costs a system call per window,
// not per strip. The window starts at 16 KB and doubles while the reads stay
// sequential (each miss lands at the window's end). Reads of at least a
// window go straight to the caller's buffer. The file is not expected to
// change while it is read.
class FileImpl final : public StreamImpl {
 public:
  FileImpl(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileImpl() override { ::close(fd_); }
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    uint32_t total = 0;
    int32_t status = 0;
    while (total < length) {
      const int64_t at = pos_ + total;
      const uint32_t want = length - total;
      if (at >= windowStart_ && at < windowStart_ + windowBytes_) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(want, windowStart_ + windowBytes_ - at));
        std::memcpy(buffer + total, window_.data() + (at - windowStart_), n);
        total += n;
        continue;
      }
      const bool sequential = windowBytes_ != 0 && at == windowStart_ + windowBytes_;
      windowSize_ = sequential ? std::min(windowSize_ * 2, kMaxWindow) : kMinWindow;
      if (want >= windowSize_) {
        uint32_t got = 0;
        status = ReadAt(buffer + total, want, at, &got);
        total += got;
        break;
      }
      if (window_.size() < windowSize_) window_.resize(windowSize_);
      uint32_t got = 0;
      if (ReadAt(window_.data(), windowSize_, at, &got) != 0) {
        // The error as a direct read of the rest would meet it.
        windowBytes_ = 0;
        status = ReadAt(buffer + total, want, at, &got);
        total += got;
        break;
      }
      windowStart_ = at;
      windowBytes_ = got;
      if (got == 0) break;
    }
    pos_ += total;
    *count = total;
    return status;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    const int64_t t = SeekTarget(pos_, size_, whence, offset);
    if (t < 0) return -1;
    pos_ = t;
    return 0;
  }
  int64_t Tell() const override { return pos_; }

 private:
  static constexpr uint32_t kMinWindow = 16 * 1024;   // bytes
  static constexpr uint32_t kMaxWindow = 256 * 1024;  // bytes

  // Up to `length` bytes at file position `at` (fewer only at the end of
  // the file or on an error, -1).
  int32_t ReadAt(uint8_t* buffer, uint32_t length, int64_t at, uint32_t* count) {
    uint32_t total = 0;
    while (total < length) {
      const ssize_t got = ::pread(fd_, buffer + total, length - total, at + total);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *count = total;
        return -1;
      }
      if (got == 0) break;
      total += static_cast<uint32_t>(got);
    }
    *count = total;
    return 0;
  }

  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
  std::vector<uint8_t> window_;  // holds windowBytes_ bytes of the file from windowStart_
  int64_t windowStart_ = 0;      // file position
  int64_t windowBytes_ = 0;
  uint32_t windowSize_ = 0;      // bytes the next window read asks for
};

// Bytes [first, first + length) of a source stream.
class ByteRangeImpl final : public StreamImpl {
 public:
  ByteRangeImpl(HostFile* source, uint64_t first, uint64_t length)
      : source_(source), first_(first), length_(length) {}
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    *count = 0;
    const uint64_t pos = static_cast<uint64_t>(pos_);
    if (pos >= length_ || length == 0) return 0;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, length_ - pos));
    if (first_ > UINT64_MAX - pos || SourceSeek(source_, first_ + pos) != 0) return -1;
    uint32_t total = 0;
    while (total < want) {
      uint32_t got = 0;
      if (SourceRead(source_, buffer + total, want - total, &got) != 0) {
        pos_ += total;
        *count = total;
        return -1;
      }
      if (got == 0) break;  // the range runs past the end of the source
      total += got;
    }
    pos_ += total;
    *count = total;
    return 0;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    const int64_t size = length_ > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length_);
    const int64_t t = SeekTarget(pos_, size, whence, offset);
    if (t < 0) return -1;
    pos_ = t;
    return 0;
  }
  int64_t Tell() const override { return pos_; }

 private:
  HostFile* source_;
  uint64_t first_;
  uint64_t length_;
  int64_t pos_ = 0;
};

// Positions over a sequential decoder: a seek records the target, a read
// restarts the decoder when the target lies behind what it produced and
// discards decoded bytes up to the target.
class DecoderImpl final : public StreamImpl {
 public:
  explicit DecoderImpl(SequentialDecoder* decoder) : decoder_(decoder) {}
  ~DecoderImpl() override { delete decoder_; }
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    *count = 0;
    const uint64_t target = static_cast<uint64_t>(pos_);
    if (target < produced_) {
      if (!decoder_->Restart()) return -1;
      produced_ = 0;
    }
    if (produced_ < target && scratch_.empty()) scratch_.resize(kScratchBytes);
    while (produced_ < target) {
      int32_t status = 0;
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kScratchBytes, target - produced_));
      const uint32_t got = decoder_->Produce(scratch_.data(), want, &status);
      if (got == 0) return status;  // end of data before the target: nothing to read
      produced_ += got;             // damaged bytes on the way do not matter
    }
    uint32_t total = 0;
    int32_t result = 0;
    while (total < length) {
      int32_t status = 0;
      const uint32_t got = decoder_->Produce(buffer + total, length - total, &status);
      total += got;
      produced_ += got;
      if (status != 0 && result == 0) result = status;
      if (got == 0) break;
    }
    pos_ += total;
    *count = total;
    return result;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    const int64_t t = SeekTarget(pos_, -1, whence, offset);
    if (t < 0) return -1;
    pos_ = t;
    return 0;
  }
  int64_t Tell() const override { return pos_; }

 private:
  static constexpr uint32_t kScratchBytes = 16384;
  SequentialDecoder* decoder_;
  uint64_t produced_ = 0;  // decoded bytes handed out or discarded since the last restart
  int64_t pos_ = 0;
  std::vector<uint8_t> scratch_;
};

// ---- routine table ----------------------------------------------------------

// Streams this thread found in the registry since the last close anywhere:
// a read, seek or tell on one of them (the calls made per row) needs
// neither the registry nor the mutex, since nothing has been closed since.
// Closing a stream another thread is using is misuse, as with any host.
std::atomic<uint64_t> g_closes{0};
struct KnownStreams {
  uint64_t closes = ~uint64_t{0};  // g_closes when the entries were found
  StreamObject* obj[4] = {};
  uint32_t next = 0;
};
thread_local KnownStreams t_known;

StreamObject* KnownLive(HostFile* f) {
  if (t_known.closes != g_closes.load(std::memory_order_acquire)) return nullptr;
  auto* obj = reinterpret_cast<StreamObject*>(f);
  for (StreamObject* k : t_known.obj)
    if (k == obj && obj != nullptr) return obj;
  return nullptr;
}

// Under the mutex, after the registry found `obj`.
void NoteLive(StreamObject* obj) {
  const uint64_t closes = g_closes.load(std::memory_order_relaxed);
  if (t_known.closes != closes) t_known = KnownStreams{closes, {}, 0};
  t_known.obj[t_known.next++ & 3] = obj;
}

// The registry's answer for `f` under the mutex, remembered when live.
StreamObject* LookupNoting(StreamState& s, HostFile* f, const char* call) {
  StreamObject* obj = Lookup(s, f, call);
  if (obj != nullptr) NoteLive(obj);
  return obj;
}

int32_t RoutineCreate(HostFile** result, int32_t type, void* params, int32_t one);

int32_t CloseObject(StreamState& s, StreamObject* obj) {
  if (obj->children != 0) {
    s.problems.push_back("close: stream closed while " + std::to_string(obj->children) +
                         " stream(s) created from it are open");
    // The derived streams keep a pointer to this one; they find it gone.
    for (StreamObject* other : s.live)
      if (other->parent == obj) other->parent = nullptr;
  }
  if (obj->parent != nullptr && s.live.count(obj->parent) != 0) --obj->parent->children;
  s.live.erase(obj);
  g_closes.fetch_add(1, std::memory_order_release);
  delete obj->impl;
  delete obj;
  return 0;
}

int32_t RoutineClose(HostFile* f) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = Lookup(s, f, "close");
  return obj == nullptr ? -1 : CloseObject(s, obj);
}

int32_t ReadUnguarded(HostFile* f, void* buffer, uint32_t length, uint32_t* count) {
  if (StreamObject* known = KnownLive(f); known != nullptr && (buffer != nullptr || length == 0)) {
    uint32_t got = 0;
    const int32_t status = known->impl->Read(static_cast<uint8_t*>(buffer), length, &got);
    if (count != nullptr) *count = got;
    return status;
  }
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  uint32_t got = 0;
  StreamObject* obj = LookupNoting(s, f, "read");
  int32_t status = -1;
  if (obj != nullptr && (buffer != nullptr || length == 0))
    status = obj->impl->Read(static_cast<uint8_t*>(buffer), length, &got);
  if (count != nullptr) *count = got;
  return status;
}

// The filter calls the routines: no exception may leave them (a decoder
// stream allocating while it reads), so a failure is a failed read.
int32_t RoutineRead(HostFile* f, void* buffer, uint32_t length, uint32_t* count) {
  try {
    return ReadUnguarded(f, buffer, length, count);
  } catch (...) {
    if (count != nullptr) *count = 0;
    return -1;
  }
}

int32_t SeekObject(StreamObject* obj, int32_t whence, int64_t offset) {
  if (whence == kSeekFromEnd && obj->failSeekEnd) return -1;
  return obj->impl->Seek(whence, offset);
}

// The 32-bit offset is unsigned from the start and signed otherwise (so
// 0xFFFFFFFF from the end is the last byte).
int32_t RoutineSeek(HostFile* f, int32_t whence, uint32_t offset) {
  const int64_t off = whence == kSeekFromStart ? static_cast<int64_t>(offset)
                                               : static_cast<int64_t>(static_cast<int32_t>(offset));
  if (StreamObject* known = KnownLive(f)) return SeekObject(known, whence, off);
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = LookupNoting(s, f, "seek");
  if (obj == nullptr) return -1;
  return SeekObject(obj, whence, off);
}

int32_t RoutineTell(HostFile* f, uint32_t* position) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = Lookup(s, f, "tell");
  if (obj == nullptr || obj->failTell || position == nullptr) return -1;
  const int64_t pos = obj->impl->Tell();
  if (pos < 0 || pos > 0xFFFFFFFFll) return -1;
  *position = static_cast<uint32_t>(pos);
  return 0;
}

int32_t RoutineQuery(HostFile* f, int32_t what, int32_t arg) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (Lookup(s, f, "query") == nullptr) return -1;
  return what == kQuery64BitPositions ? 0 : -1;
}

int32_t RoutineSeek64(HostFile* f, int32_t whence, int64_t offset) {
  if (StreamObject* known = KnownLive(f)) return SeekObject(known, whence, offset);
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = LookupNoting(s, f, "seek64");
  return obj == nullptr ? -1 : SeekObject(obj, whence, offset);
}

int32_t RoutineTell64(HostFile* f, int64_t* position) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = LookupNoting(s, f, "tell64");
  if (obj == nullptr || obj->failTell || position == nullptr) return -1;
  *position = obj->impl->Tell();
  return 0;
}

HostFile* Register(StreamImpl* impl, StreamObject* parent) {
  if (impl == nullptr) return nullptr;
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto* obj = new StreamObject;
  obj->routines.close = &RoutineClose;
  obj->routines.read = &RoutineRead;
  obj->routines.unused2 = nullptr;
  obj->routines.seek = &RoutineSeek;
  obj->routines.tell = &RoutineTell;
  obj->routines.query = &RoutineQuery;
  obj->routines.create = &RoutineCreate;
  obj->routines.seek64 = &RoutineSeek64;
  obj->routines.tell64 = &RoutineTell64;
  obj->impl = impl;
  obj->parent = parent;
  if (parent != nullptr) ++parent->children;
  s.live.insert(obj);
  return &obj->routines;
}

bool CreationFails(StreamState& s, int32_t type) {
  const uint64_t n = ++s.creations[type];
  auto it = s.failCreateAt.find(type);
  if (it == s.failCreateAt.end() || it->second != n) return false;
  s.failCreateAt.erase(it);
  return true;
}

// Create is reached through any stream's table; the source comes from the
// parameter block, never from the table it was called through.
int32_t CreateUnguarded(HostFile** result, int32_t type, void* params) {
  if (result == nullptr) return -1;
  *result = nullptr;
  if (params == nullptr) return -1;
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (type == kStreamTypeByteRange) {
    ByteRangeParams p;
    std::memcpy(&p, params, sizeof p);
    StreamObject* source = Lookup(s, p.source, "create byte range");
    if (source == nullptr) return -1;
    // `last` is inclusive; last == first - 1 is an empty range (a count of 0).
    if (p.last < p.first && p.last + 1 != p.first) return -1;
    if (CreationFails(s, type)) return -1;
    *result = Register(new ByteRangeImpl(p.source, p.first, p.last - p.first + 1), source);
    return *result != nullptr ? 0 : -1;
  }
  if (type == kStreamTypeDecoder) {
    DecoderParams p;
    std::memcpy(&p, params, sizeof p);
    StreamObject* source = Lookup(s, p.source, "create decoder");
    if (source == nullptr) return -1;
    if (CreationFails(s, type)) return -1;
    HostFile* made = nullptr;
    if (p.method == kDecoderMethodDeflate) made = CreateDeflateStream(p);
    else if (p.method == kDecoderMethodCcitt) made = CreateCcittStream(p);
    if (made == nullptr) return -1;
    StreamObject* obj = Find(s, made);
    if (obj != nullptr && obj->parent == nullptr) {
      obj->parent = source;
      ++source->children;
    }
    *result = made;
    return 0;
  }
  return -1;
}

// As RoutineRead: a stream that cannot be made is a failed create.
int32_t RoutineCreate(HostFile** result, int32_t type, void* params, int32_t one) {
  try {
    return CreateUnguarded(result, type, params);
  } catch (...) {
    if (result != nullptr) *result = nullptr;
    return -1;
  }
}

}  // namespace

// Until the CCITT decoder is linked in, method 11 is not served.
__attribute__((weak)) HostFile* CreateCcittStream(const DecoderParams& params) { return nullptr; }

HostFile* WrapStream(StreamImpl* impl) { return Register(impl, nullptr); }

HostFile* WrapSequentialDecoder(SequentialDecoder* decoder) {
  if (decoder == nullptr) return nullptr;
  return Register(new DecoderImpl(decoder), nullptr);
}

int32_t SourceRead(HostFile* source, void* buffer, uint32_t length, uint32_t* count) {
  return RoutineRead(source, buffer, length, count);
}

int64_t SourceLength(HostFile* source) {
  int64_t end = -1;
  if (RoutineSeek64(source, kSeekFromEnd, 0) != 0 || RoutineTell64(source, &end) != 0) return -1;
  return end;
}

int32_t SourceSeek(HostFile* source, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return -1;
  return RoutineSeek64(source, kSeekFromStart, static_cast<int64_t>(position));
}

HostFile* OpenFileStream(const char* path) {
  if (path == nullptr) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return Register(new FileImpl(fd, static_cast<int64_t>(st.st_size)), nullptr);
}

HostFile* OpenMemoryStream(const uint8_t* data, size_t size) {
  if (data == nullptr && size != 0) return nullptr;
  static const uint8_t kEmpty = 0;
  return Register(new MemoryImpl(data != nullptr ? data : &kEmpty, size, true), nullptr);
}

HostFile* OpenMemoryView(const uint8_t* data, size_t size) {
  if (data == nullptr && size != 0) return nullptr;
  static const uint8_t kEmpty = 0;
  return Register(new MemoryImpl(data != nullptr ? data : &kEmpty, size, false), nullptr);
}

void CloseStream(HostFile* f) {
  if (f != nullptr) RoutineClose(f);
}

int64_t OpenStreamCount() {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return static_cast<int64_t>(s.live.size());
}

void SetStreamFaults(HostFile* f, bool failSeekEnd, bool failTell) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  StreamObject* obj = Lookup(s, f, "SetStreamFaults");
  if (obj == nullptr) return;
  obj->failSeekEnd = failSeekEnd;
  obj->failTell = failTell;
}

void FailStreamCreation(int32_t type, uint64_t n) {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (n == 0) {
    s.failCreateAt.erase(type);
    return;
  }
  s.failCreateAt[type] = s.creations[type] + n;
}

std::vector<std::string> StreamProblems() {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.problems;
}

void ResetStreamProblems() {
  StreamState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.problems.clear();
  s.failCreateAt.clear();
}

HostFileHandle* CreateFileHandle(HostFile* file, uint32_t bufferSize) {
  if (bufferSize == 0) bufferSize = 1;
  auto* handle = new HostFileHandle;
  std::memset(handle, 0, sizeof *handle);
  handle->buffer = new uint8_t[bufferSize];
  std::memset(handle->buffer, 0, bufferSize);
  handle->bufferSize = bufferSize;
  handle->next = handle->buffer;
  handle->file = file;
  // remaining = filled = 0 and bufferStart = 0: the first byte taken refills.
  return handle;
}

void DestroyFileHandle(HostFileHandle* handle) {
  if (handle == nullptr) return;
  delete[] handle->buffer;
  delete handle;
}

}  // namespace refhost
