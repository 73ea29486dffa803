// The inputs of one run: the INPUT arguments, the lines of --files-from,
// and with -r the image files found below directory arguments, in that
// order, then cut to one shard. Directories are walked in byte order of
// their paths, so every machine of a sharded run sees the same list.
//
// Opening one input for the per-file work: a path is checked (a directory
// is refused in plain words), standard input is read into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli_options.h"

namespace rasterin_cli {

struct InputItem {
  std::string path;         // as given or found; "-" = standard input
  std::string relativeDir;  // where -r found it, below its directory argument ("" otherwise)
};

// Builds the list. Problems that concern one path (an unreadable directory)
// go to `problems` as messages and the rest still runs; false with `error`
// when the list itself cannot be read (--files-from).
bool CollectInputs(const CliOptions& o, std::vector<InputItem>* items, std::vector<std::string>* problems,
                   std::string* error);

// Keeps items K-1, K-1+N, ... (K 1-based): round robin, so a list sorted by
// directory spreads large and small files over all shards.
void KeepShard(std::vector<InputItem>* items, uint32_t k, uint32_t n);

// File names -r takes: .tif .tiff .jpg .jpeg .jpe .jfif in any case.
bool HasImageExtension(const std::string& name);

// One input ready for the filter and the structure reader.
struct OpenedInput {
  std::string name;            // for messages: the path, or "<stdin>"
  bool fromStdin = false;
  std::vector<uint8_t> bytes;  // standard input, whole
  int fd = -1;                 // a file, open for reading
  uint64_t size = 0;
  OpenedInput() = default;
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;
  ~OpenedInput();
};

// False with `error` ("is a directory", "cannot open: ...") when the input
// cannot be read.
bool OpenInput(const InputItem& item, OpenedInput* input, std::string* error);

}  // namespace rasterin_cli
