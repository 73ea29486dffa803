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
// pair; the worker answers with piece frames (standard output the item
// wrote while it ran, in order) and then one result frame holding the
// item's exit code, page count and the rest of its standard output and its
// standard error text. The pieces of the oldest unwritten item go straight
// to standard output, so a file whose report is far larger than memory
// streams through; pieces and results that arrive early are kept until
// those before them are written, and items are handed out no further than
// kReorderWindow ahead of the oldest unwritten one, so memory stays bounded
// when one file is slow.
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

// Standard output of an item written while it runs: each piece follows the
// ones before it, and ItemResult::out follows them all. Pieces are for the
// runner to place (a worker's standard output is the batch's, and only the
// parent knows the order and the progress line); the work never writes to
// standard output itself.
using OutputWriter = std::function<void(const std::string& piece)>;

// The work of one item: its output as pieces and in its result, its
// messages in the result.
using ItemWork = std::function<ItemResult(size_t index, const OutputWriter& write)>;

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
