// Reference host I/O: HostFile objects over a file or a memory buffer, the
// byte-range streams (type 8) and decoding streams (type 19) created from
// them, and the buffered HostFileHandle.
//
// A type-8 range is [first, last] with `last` INCLUSIVE (last = first - 1 is
// an empty range). Every stream answers query 24 with 0 and serves the
// 64-bit seek and tell; the 32-bit tell fails beyond 4 GiB - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rasterin/host_file.h"
#include "rasterin/records.h"

namespace refhost {

// Both return null on failure. The memory stream copies the bytes.
HostFile* OpenFileStream(const char* path);
HostFile* OpenMemoryStream(const uint8_t* data, size_t size);
inline HostFile* OpenMemoryStream(const std::vector<uint8_t>& bytes) {
  return OpenMemoryStream(bytes.data(), bytes.size());
}
// The same over bytes the caller keeps alive and unchanged until the stream
// is closed (no copy).
HostFile* OpenMemoryView(const uint8_t* data, size_t size);
void CloseStream(HostFile* f);  // same as f->close(f)

// Streams currently open (every kind); tests check it returns to its value
// before the open.
int64_t OpenStreamCount();

// Fault injection on a top-level stream: make seeks to the end fail, or tell
// fail (so the filter sees an unknown file size).
void SetStreamFaults(HostFile* f, bool failSeekEnd, bool failTell);

// Makes the n-th creation of a stream of `type` (8 or 19) from now fail
// (1 = the next one); 0 disables.
void FailStreamCreation(int32_t type, uint64_t n);

// Misuse seen by the stream routines (a routine called on a closed stream, a
// source closed before the streams made from it); ResetStreamProblems also
// clears the creation faults.
std::vector<std::string> StreamProblems();
void ResetStreamProblems();

// Buffered handle over `file` with its own buffer of bufferSize bytes.
HostFileHandle* CreateFileHandle(HostFile* file, uint32_t bufferSize = 4096);
void DestroyFileHandle(HostFileHandle* handle);  // does not close the file

}  // namespace refhost
