/*
 * Forwards to the routines in a HostFile, turning a null object or a missing routine into a
 * failure result instead of a call through a null pointer. The bool forms reduce the host's status
 * to zero or not; the status forms pass it on and use -1 when there was nothing to call. Streams
 * opened through a source's create routine are HostFile objects too, so the same wrappers serve
 * them.
 */
#include "host/host_io.h"

namespace rasterin {

bool IoRead(HostFile* f, void* buffer, uint32_t length, uint32_t* count) {
  *count = 0;
  if (f == nullptr || f->read == nullptr) return false;
  return f->read(f, buffer, length, count) == 0;
}

int32_t IoReadStatus(HostFile* f, void* buffer, uint32_t length, uint32_t* count) {
  *count = 0;
  if (f == nullptr || f->read == nullptr) return -1;
  return f->read(f, buffer, length, count);
}

int32_t IoSeekStatus(HostFile* f, uint32_t offset) {
  if (f == nullptr || f->seek == nullptr) return -1;
  return f->seek(f, kSeekFromStart, offset);
}

bool IoSeek(HostFile* f, int32_t whence, uint32_t offset) {
  if (f == nullptr || f->seek == nullptr) return false;
  return f->seek(f, whence, offset) == 0;
}

bool IoReadAt(HostFile* f, uint32_t position, void* buffer, uint32_t length) {
  if (!IoSeek(f, kSeekFromStart, position)) return false;
  uint32_t count = 0;
  (void)IoRead(f, buffer, length, &count);
  // Judged by the bytes delivered, not by the status: 3 bytes for a request of 8 still give true,
  // so a caller that needs all of them must check the contents.
  return count != 0;
}

bool IoTell(HostFile* f, uint32_t* position) {
  if (f == nullptr || f->tell == nullptr) return false;
  return f->tell(f, position) == 0;
}

// A 0 answer alone is not enough: both 64-bit routines must exist, so that IoSeek64 and IoTell64
// have something to call.
bool IoQuery64(HostFile* f) {
  if (f == nullptr || f->query == nullptr) return false;
  return f->query(f, kQuery64BitPositions, 0) == 0 && f->seek64 != nullptr && f->tell64 != nullptr;
}

bool IoSeek64(HostFile* f, int64_t offset) {
  if (f == nullptr || f->seek64 == nullptr) return false;
  return f->seek64(f, kSeekFromStart, offset) == 0;
}

bool IoTell64(HostFile* f, int64_t* position) {
  if (f == nullptr || f->tell64 == nullptr) return false;
  return f->tell64(f, position) == 0;
}

void IoClose(HostFile* f) {
  if (f != nullptr && f->close != nullptr) f->close(f);
}

HostFile* IoOpenByteRange(HostFile* source, uint64_t first, uint64_t last) {
  if (source == nullptr || source->create == nullptr) return nullptr;
  ByteRangeParams params{source, first, last};
  HostFile* result = nullptr;
  if (source->create(&result, kStreamTypeByteRange, &params, 1) != 0) return nullptr;
  return result;
}

HostFile* IoOpenDecoder(HostFile* source, DecoderParams* params, int32_t* hostStatus) {
  // Preset, so the caller reads a failure even when create is never reached.
  if (hostStatus != nullptr) *hostStatus = -1;
  if (source == nullptr || source->create == nullptr) return nullptr;
  HostFile* result = nullptr;
  const int32_t status = source->create(&result, kStreamTypeDecoder, params, 1);
  if (hostStatus != nullptr) *hostStatus = status;
  if (status != 0) return nullptr;
  return result;
}

}  // namespace rasterin
