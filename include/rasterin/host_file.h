/* The host's I/O object.
 *
 * A HostFile begins with nine routine pointers; a host embeds this record at
 * offset 0 of its own stream object. Every routine returns 0 on success.
 * Offsets are physical file positions.
 */
#ifndef RASTERIN_HOST_FILE_H
#define RASTERIN_HOST_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostFile HostFile;

enum {
  kSeekFromStart = 0,
  kSeekFromEnd = 2
};

/* Capability asked with query(f, kQuery64BitPositions, 0): 0 means seek64
 * and tell64 may be used. */
enum { kQuery64BitPositions = 24 };

/* Failure code a CCITT decoding stream reports for a row it cannot decode. */
enum { kDecoderRowFailed = -9 };

struct HostFile {
  int32_t (*close)(HostFile* f);                                         /* slot 0 */
  int32_t (*read)(HostFile* f, void* buffer, uint32_t length, uint32_t* count); /* slot 1 */
  void* unused2;                                                         /* slot 2 */
  int32_t (*seek)(HostFile* f, int32_t whence, uint32_t offset);         /* slot 3 */
  int32_t (*tell)(HostFile* f, uint32_t* position);                      /* slot 4 */
  int32_t (*query)(HostFile* f, int32_t what, int32_t arg);              /* slot 5 */
  int32_t (*create)(HostFile** result, int32_t type, void* params, int32_t one); /* slot 6 */
  int32_t (*seek64)(HostFile* f, int32_t whence, int64_t offset);        /* slot 7 */
  int32_t (*tell64)(HostFile* f, int64_t* position);                     /* slot 8 */
};

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(HostFile) == 72, "HostFile holds nine routine pointers");
#endif

#endif
