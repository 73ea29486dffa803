// Runs one piece of per-file work over a list of inputs, in worker
// processes, and writes what each produced in list order.
//
// Why processes and not threads: the reference host's services keep
// process-wide state that each file resets and checks (the memory service's
// block table and its cap, the option service's option sets, the time-limit
// watchdog), so two files in one process would free and count each other's
// blocks. The filter itself has no shared mutable state; a worker is one
// process running one file at a time, and a worker that dies (a crash, the
// watchdog's hard stop) costs only the file it held: the runner reports
// that file and starts another worker.
//
// Protocol: the parent sends a worker an 8-byte item index over a socket
// pair; the worker answers with one frame (ResultFrame below) holding the
// item's exit code, page count and its standard output and standard error
// text. The parent keeps results that arrive early until those before them
// are written, and hands out items no further than kReorderWindow ahead of
// the oldest unwritten one, so memory stays bounded when one file is slow.
//
// A run with a single item does the work in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rasterin_cli {

struct ItemResult {
  int exitCode = 0;      // 0 done (or skipped), 1 failed
  uint32_t pages = 0;    // pages converted or described (for the rate)
  bool skipped = false;  // --skip-existing found the output
  std::string out;       // for standard output
  std::string err;       // complete lines for standard error
};

// The work of one item. It returns its output and messages instead of
// writing them: a worker's standard output is the batch's, and only the
// parent knows the order and the progress line.
using ItemWork = std::function<ItemResult(size_t index)>;

struct BatchOptions {
  uint32_t jobs = 1;         // worker processes (at most the item count)
  bool progress = false;     // a progress line on standard error (a terminal)
  // Framing of the items' outputs on standard output: `begin` before the
  // first non-empty output, `separator` between two, `end` after the last;
  // `empty` alone when no item wrote anything.
  std::string begin, separator, end, empty;
  // Names an item in the message for a worker that died on it.
  std::function<std::string(size_t index)> nameOf;
};

struct BatchSummary {
  size_t items = 0, failed = 0, skipped = 0;
  uint64_t pages = 0;
  double seconds = 0;
};

BatchSummary RunBatch(size_t count, const BatchOptions& options, const ItemWork& work);

// Cores this process may run on (its CPU affinity), at least 1.
uint32_t AvailableCores();

// "rasterin: 12/48 files, 35.2 pages/s, 0:03 left"
std::string ProgressText(size_t done, size_t total, uint64_t pages, double seconds);

}  // namespace rasterin_cli
