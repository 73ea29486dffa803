// Worker processes of a batch (see batch_run.h).
#include "batch_run.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace rasterin_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Items handed out ahead of the oldest one not yet written, per worker.
constexpr size_t kReorderWindowPerJob = 64;
constexpr size_t kMinReorderWindow = 256;
// How often the progress line is redrawn.
constexpr int kProgressMillis = 250;
// Output and message text one item may send back.
constexpr uint64_t kMaxFrameText = 1ull << 30;

// Result frame: magic, exit code, pages, skipped, out length, err length
// (little-endian 32-, 32-, 32-, 32-, 64-, 64-bit), then the two texts.
constexpr uint32_t kFrameMagic = 0x52534C54;  // "TLSR"
constexpr size_t kFrameHeader = 32;
// Piece frame: magic, 0, length (little-endian 32-, 32-, 64-bit), then the
// text: standard output the item wrote while it ran.
constexpr uint32_t kPieceMagic = 0x43505352;  // "RSPC"
constexpr size_t kPieceHeader = 16;
// A worker gathers pieces up to this many bytes before it sends them.
constexpr size_t kPieceBytes = 64 * 1024;

// Shifts fix the byte order whatever the machine: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A stream socket may take only part of the data, so this loops until all is sent. MSG_NOSIGNAL
// turns a vanished peer into a false return; otherwise SIGPIPE would end the process, parent
// included.
bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// End of file counts as failure, even when part of the data has arrived. WorkerMain relies on this
// to notice that the parent closed its end.
bool ReadAll(int fd, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The lengths in the header are what separates the two texts: with out "ab" and err "c" the frame
// is 35 bytes, out at 32 and err at 34.
std::string EncodeFrame(const ItemResult& r) {
  std::string frame(kFrameHeader, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(frame.data());
  Put32(h, kFrameMagic);
  Put32(h + 4, static_cast<uint32_t>(r.exitCode));
  Put32(h + 8, r.pages);
  Put32(h + 12, r.skipped ? 1 : 0);
  Put64(h + 16, r.out.size());
  Put64(h + 24, r.err.size());
  return frame + r.out + r.err;
}

// Bytes 4 to 7 keep the zero they were filled with.
std::string EncodePiece(const std::string& text) {
  std::string frame(kPieceHeader, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(frame.data());
  Put32(h, kPieceMagic);
  Put64(h + 8, text.size());
  return frame + text;
}

// Incomplete asks for more bytes and leaves the position alone. Damaged is final for that worker:
// nothing marks where the next frame would start, so RunBatch kills it.
enum class Frame { Incomplete, Result, Piece, Damaged };

// A complete frame at `*at` in `buffer` becomes `result` or `piece`, and
// `*at` moves past it.
Frame TakeFrame(const std::string& buffer, size_t* at, ItemResult* result, std::string* piece) {
  const size_t have = buffer.size() - *at;
  // The magic alone is examined first, because the two kinds of frame have headers of different
  // lengths.
  if (have < 4) return Frame::Incomplete;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(buffer.data() + *at);
  if (Get32(h) == kPieceMagic) {
    if (have < kPieceHeader) return Frame::Incomplete;
    const uint64_t size = Get64(h + 8);
    if (size > kMaxFrameText) return Frame::Damaged;
    // The header is known to be present here, so the unsigned subtraction cannot wrap.
    if (have - kPieceHeader < size) return Frame::Incomplete;
    piece->assign(buffer, *at + kPieceHeader, size);
    *at += kPieceHeader + size;
    return Frame::Piece;
  }
  if (Get32(h) != kFrameMagic) return Frame::Damaged;
  if (have < kFrameHeader) return Frame::Incomplete;
  const uint64_t outSize = Get64(h + 16), errSize = Get64(h + 24);
  // Capping each length first also keeps the sum below from overflowing.
  if (outSize > kMaxFrameText || errSize > kMaxFrameText) return Frame::Damaged;
  if (have - kFrameHeader < outSize + errSize) return Frame::Incomplete;
  result->exitCode = static_cast<int>(Get32(h + 4));
  result->pages = Get32(h + 8);
  result->skipped = Get32(h + 12) != 0;
  result->out.assign(buffer, *at + kFrameHeader, outSize);
  result->err.assign(buffer, *at + kFrameHeader + outSize, errSize);
  *at += kFrameHeader + outSize + errSize;
  return Frame::Result;
}

// Serves one item after another and leaves only through _exit, which skips the exit handlers and
// stdio buffers inherited from the parent. End of file on the socket is the normal signal to stop.
[[noreturn]] void WorkerMain(int fd, const ItemWork& work) {
  for (;;) {
    uint8_t index[8];
    if (!ReadAll(fd, index, sizeof index)) _exit(0);
    std::string gathered;
    bool parentGone = false;
    // Once a send has failed, nothing more is sent; the item still runs to its end and the worker
    // then exits.
    auto send = [&] {
      if (gathered.empty() || parentGone) return;
      const std::string frame = EncodePiece(gathered);
      parentGone = !WriteAll(fd, frame.data(), frame.size());
      gathered.clear();
    };
    const OutputWriter write = [&](const std::string& piece) {
      gathered += piece;
      // The size is tested after appending, so a frame may exceed kPieceBytes, and a piece is
      // never split.
      if (gathered.size() >= kPieceBytes) send();
    };
    const ItemResult result = work(static_cast<size_t>(Get64(index)), write);
    // What is left must go before the result frame, whose own output text follows all pieces.
    send();
    const std::string frame = EncodeFrame(result);
    if (parentGone || !WriteAll(fd, frame.data(), frame.size())) _exit(0);
  }
}

// The parent's view of one worker. A negative fd means no process is running and the slot may be
// spawned again; busy means a result for `index` is still owed.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  bool busy = false;
  size_t index = 0;
  std::string buffer;
};

// Writes the items' outputs in order and draws the progress line. The
// pieces of the oldest unwritten item go straight out; those of later items
// and results that come early are held until the items before them are
// written.
class Emitter {
 public:
  // The options are held by reference and must outlive the emitter.
  Emitter(const BatchOptions& options, size_t total) : options_(options), total_(total), start_(Clock::now()) {}

  // Standard output item `index` wrote while it ran.
  void Piece(size_t index, const std::string& text) {
    // Empty text must not reach Write, where it would set off the framing for an item that has no
    // output.
    if (text.empty()) return;
    if (index == next_) {
      Write(text);
    } else {
      held_[index].out += text;
    }
  }

  // Item `index` ended with `r` (its last output in r.out): it and every
  // finished item after it are written.
  void Finished(size_t index, ItemResult&& r) {
    // The final output takes the same path as any piece, so it is either written now or appended
    // behind the pieces already held. Clearing it leaves the stored result with little more than
    // its error text.
    Piece(index, r.out);
    r.out.clear();
    Held& h = held_[index];
    h.result = std::move(r);
    h.done = true;
    // Closes a run of finished items. If 1 and 2 are done while 0 still runs, finishing 0 accounts
    // for 0, writes the held output of 1, accounts for 1, and does the same for 2.
    for (auto it = held_.find(next_); it != held_.end() && it->second.done; it = held_.find(next_)) {
      Account(it->second.result);
      held_.erase(it);
      ++next_;
      started_ = false;
      // The new oldest item may still be running. Its held text has to go out now, because its
      // later pieces will be written directly and would otherwise overtake it.
      const auto following = held_.find(next_);
      if (following != held_.end() && !following->second.out.empty()) {
        Write(following->second.out);
        following->second.out.clear();
      }
    }
  }

  size_t NextToWrite() const { return next_; }

  void Progress(bool force) {
    if (!options_.progress) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastDrawn_ < std::chrono::milliseconds(kProgressMillis)) return;
    lastDrawn_ = now;
    const std::string line = ProgressText(summary_.items, total_, summary_.pages, Seconds(now));
    // The carriage return redraws over the old line, and the escape sequence erases what a longer
    // one left behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  BatchSummary Finish() {
    ClearProgress();
    // No item having written anything means `begin` was never written either, so `empty` stands
    // alone.
    std::fputs(wroteOutput_ ? options_.end.c_str() : options_.empty.c_str(), stdout);
    std::fflush(stdout);
    summary_.seconds = Seconds(Clock::now());
    if (options_.progress) {
      std::fprintf(stderr, "rasterin: %zu %s, %llu pages in %.1f s", summary_.items,
                   summary_.items == 1 ? "file" : "files", static_cast<unsigned long long>(summary_.pages),
                   summary_.seconds);
      if (summary_.skipped) std::fprintf(stderr, ", %zu skipped", summary_.skipped);
      if (summary_.failed) std::fprintf(stderr, ", %zu failed", summary_.failed);
      std::fputc('\n', stderr);
    }
    return summary_;
  }

 private:
  struct Held {
    std::string out;  // pieces not yet written
    bool done = false;
    ItemResult result;
  };

  // A piece of the item at next_, after the framing when it is the item's first.
  void Write(const std::string& text) {
    // Standard output and standard error may be the same terminal, so the progress line is erased
    // before other text appears.
    ClearProgress();
    if (!started_) {
      // The first item with output gets `begin`, later ones `separator`; items without output
      // leave no trace in the framing.
      std::fputs(wroteOutput_ ? options_.separator.c_str() : options_.begin.c_str(), stdout);
      started_ = true;
      wroteOutput_ = true;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  void Account(const ItemResult& r) {
    // Flushing first keeps an item's messages behind its own output when both streams go to the
    // same place.
    std::fflush(stdout);
    if (!r.err.empty()) {
      ClearProgress();
      std::fwrite(r.err.data(), 1, r.err.size(), stderr);
      std::fflush(stderr);
    }
    // Failed and skipped items count here as well, so this is the number of items completed in any
    // way.
    ++summary_.items;
    summary_.pages += r.pages;
    if (r.exitCode != 0) ++summary_.failed;
    if (r.skipped) ++summary_.skipped;
  }

  double Seconds(Clock::time_point now) const { return std::chrono::duration<double>(now - start_).count(); }
  void ClearProgress() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

  const BatchOptions& options_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
  bool wroteOutput_ = false;  // some item wrote output
  bool started_ = false;      // the item at next_ wrote output
  size_t next_ = 0;           // the oldest item not yet written
  std::map<size_t, Held> held_;
  BatchSummary summary_;
};

// Builds the error text for an item whose worker went away, from the waitpid status. A worker
// killed by signal 9 gives "ended by signal 9" with the system's description in brackets, if there
// is one.
std::string DeathMessage(const BatchOptions& options, size_t index, int status) {
  std::string name = options.nameOf ? options.nameOf(index) : "item " + std::to_string(index + 1);
  std::string how;
  if (WIFSIGNALED(status)) {
    const char* text = strsignal(WTERMSIG(status));
    how = "ended by signal " + std::to_string(WTERMSIG(status)) + (text ? std::string(" (") + text + ")" : "");
  } else if (WIFEXITED(status)) {
    how = "ended with exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    how = "ended";
  }
  return "rasterin: " + name + ": the worker process " + how + " before it finished this file\n";
}

// Clears the progress line on Ctrl-C before the default action ends the run.
volatile sig_atomic_t gProgressShown = 0;
// Uses write because stdio is not safe inside a signal handler. Restoring the default action and
// raising the signal again makes the process end by that signal, so its parent sees the true
// cause.
void OnInterrupt(int sig) {
  if (gProgressShown) {
    const char clear[] = "\r\033[K";
    ssize_t ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

uint32_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This call can fail, for instance when the kernel's CPU mask is larger than cpu_set_t; the
  // count of online processors then serves instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

std::string ProgressText(size_t done, size_t total, uint64_t pages, double seconds) {
  std::string text = "rasterin: " + std::to_string(done) + "/" + std::to_string(total) + " files";
  // With nothing done or no time elapsed there is no rate to give, and the divisions below would
  // be by zero.
  if (done == 0 || seconds <= 0) return text;
  char buf[96];
  std::snprintf(buf, sizeof buf, ", %.1f pages/s", static_cast<double>(pages) / seconds);
  text += buf;
  if (done < total) {
    // Assumes the remaining files take as long as the average so far: 12 of 48 done in 60 s is 5 s
    // each, so 36 more give 180 s, shown as "3:00 left".
    const double left = seconds / static_cast<double>(done) * static_cast<double>(total - done);
    const uint64_t s = static_cast<uint64_t>(left + 0.5);
    // 3725 s becomes "1:02:05"; below an hour the hours are left out.
    if (s >= 3600) {
      std::snprintf(buf, sizeof buf, ", %llu:%02llu:%02llu left", static_cast<unsigned long long>(s / 3600),
                    static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
      std::snprintf(buf, sizeof buf, ", %llu:%02llu left", static_cast<unsigned long long>(s / 60),
                    static_cast<unsigned long long>(s % 60));
    }
    text += buf;
  }
  return text;
}

// Each round hands items to idle workers, waits for frames, and passes them to the emitter, until
// the emitter has written the last item. Workers are started on demand and replaced after a death.
// The parent alone writes the batch's standard output.
BatchSummary RunBatch(size_t count, const BatchOptions& options, const ItemWork& work) {
  Emitter emitter(options, count);
  if (options.progress) {
    gProgressShown = 1;
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
  }
  auto runHere = [&](size_t index) {
    const OutputWriter write = [&emitter, index](const std::string& piece) { emitter.Piece(index, piece); };
    emitter.Finished(index, work(index, write));
  };
  // An empty list still goes through Finish, so the `empty` text is written.
  if (count <= 1) {
    if (count == 1) runHere(0);
    return emitter.Finish();
  }

  const size_t jobs = options.jobs < 1 ? 1 : options.jobs > count ? count : options.jobs;
  // The limit on how far ahead items are handed out: 256 for up to 4 jobs, 512 for 8.
  const size_t window = std::max(kMinReorderWindow, kReorderWindowPerJob * jobs);
  // Never resized afterwards, so the Worker pointers collected for polling stay valid.
  std::vector<Worker> workers(jobs);
  size_t nextToSend = 0;

  auto spawn = [&](Worker& w) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Text still buffered at the fork would be copied into the child, and a flush there would
    // write it a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0) {
      close(fds[0]);
      // The child inherits the parent's ends of the other workers' sockets. If it kept them open,
      // those workers would not see end of file when the parent closes its end, and reap would
      // wait for them forever.
      for (Worker& other : workers) {
        if (other.fd >= 0) close(other.fd);
      }
      // A worker outlives no parent: it would wait for items forever.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(0);
      // The inherited handler belongs to the parent's progress line; a worker should simply end.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      WorkerMain(fds[1], work);
    }
    close(fds[1]);
    w.pid = pid;
    w.fd = fds[0];
    w.busy = false;
    w.buffer.clear();
    return true;
  };
  // Closes the socket before waiting, since a worker blocked on its next index exits only at end
  // of file. If the worker still owed a result, a failed one is made up for it, without which the
  // emitter would never get past that item.
  auto reap = [&](Worker& w) {
    int status = 0;
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
    if (w.pid > 0) {
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (w.busy) {
      ItemResult r;
      r.exitCode = 1;
      r.err = DeathMessage(options, w.index, status);
      emitter.Finished(w.index, std::move(r));
    }
    w.pid = -1;
    w.busy = false;
  };

  bool spawnFailed = false;
  while (emitter.NextToWrite() < count) {
    // Hand out items to idle workers, starting workers as needed.
    for (Worker& w : workers) {
      if (nextToSend >= count || nextToSend >= emitter.NextToWrite() + window) break;
      if (w.busy) continue;
      // After one failed start no more are tried; the workers already running carry on with the
      // list.
      if (w.fd < 0 && (spawnFailed || !spawn(w))) {
        spawnFailed = true;
        continue;
      }
      uint8_t index[8];
      Put64(index, nextToSend);
      // The item is recorded before it is sent, so that a failed send lets reap report it as this
      // worker's.
      w.index = nextToSend;
      w.busy = true;
      ++nextToSend;
      if (!WriteAll(w.fd, index, sizeof index)) reap(w);
    }
    bool anyBusy = false;
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    for (Worker& w : workers) {
      if (!w.busy) continue;
      anyBusy = true;
      fds.push_back({w.fd, POLLIN, 0});
      polled.push_back(&w);
    }
    if (!anyBusy) {
      // No worker could be started: the remaining items run here.
      for (; nextToSend < count && nextToSend < emitter.NextToWrite() + window; ++nextToSend) runHere(nextToSend);
    }
    if (anyBusy) {
      // With a progress line the wait is cut short at intervals so that the rate stays current;
      // without one it lasts until a worker has something.
      const int ready = poll(fds.data(), fds.size(), options.progress ? kProgressMillis : -1);
      if (ready < 0 && errno != EINTR) break;
      // An interrupted poll returns -1 and skips this loop. `polled` runs parallel to `fds`, idle
      // workers being in neither.
      for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Worker& w = *polled[i];
        char chunk[65536];
        const ssize_t n = read(w.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error while the worker is busy means it died before its result, which
        // reap turns into a failed item.
        if (n <= 0) {
          reap(w);
          continue;
        }
        w.buffer.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        // One read may bring several frames or end inside one, so frames are taken until the rest
        // is incomplete.
        for (;;) {
          ItemResult r;
          std::string piece;
          const Frame frame = TakeFrame(w.buffer, &at, &r, &piece);
          if (frame == Frame::Incomplete) break;
          if (frame == Frame::Damaged) {
            kill(w.pid, SIGKILL);
            reap(w);
            break;
          }
          if (frame == Frame::Piece) {
            emitter.Piece(w.index, piece);
            continue;
          }
          // The result has arrived, so a later end of this worker must not be charged to the item.
          w.busy = false;
          emitter.Finished(w.index, std::move(r));
        }
        // Drops the frames already taken and keeps the partial one for the next read. A reaped
        // worker is left out, as spawn empties its buffer.
        if (w.fd >= 0) w.buffer.erase(0, at);
      }
    }
    emitter.Progress(false);
  }
  for (Worker& w : workers) {
    // Clearing busy keeps reap from reporting a death here; closing the socket is what tells the
    // idle worker to exit.
    w.busy = false;
    reap(w);
  }
  return emitter.Finish();
}

}  // namespace rasterin_cli
