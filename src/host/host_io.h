// The filter's calls on HostFile objects. Positions are physical offsets.
// Each returns true on success (the routine answered 0).
#pragma once

#include <cstdint>

#include "rasterin/host_file.h"
#include "rasterin/records.h"

namespace rasterin {

bool IoRead(HostFile* f, void* buffer, uint32_t length, uint32_t* count);
// Same read, returning the host's status itself (0 success; decoding
// streams report kDecoderRowFailed for a row they cannot decode).
int32_t IoReadStatus(HostFile* f, void* buffer, uint32_t length, uint32_t* count);
// Seek from the start, returning the host's status itself.
int32_t IoSeekStatus(HostFile* f, uint32_t offset);
bool IoSeek(HostFile* f, int32_t whence, uint32_t offset);
// Seeks to the physical `position` and reads up to `length` bytes; true
// when at least one byte came (the rest of `buffer` is left as it was).
bool IoReadAt(HostFile* f, uint32_t position, void* buffer, uint32_t length);
bool IoTell(HostFile* f, uint32_t* position);
bool IoQuery64(HostFile* f);  // query 24 answered 0 and slots 7, 8 present
bool IoSeek64(HostFile* f, int64_t offset);
bool IoTell64(HostFile* f, int64_t* position);
void IoClose(HostFile* f);
// Byte-range stream over [first, last] (inclusive) of `source`.
HostFile* IoOpenByteRange(HostFile* source, uint64_t first, uint64_t last);
// Decoding stream; stores the host's status in *hostStatus when not null.
HostFile* IoOpenDecoder(HostFile* source, DecoderParams* params, int32_t* hostStatus);

}  // namespace rasterin
