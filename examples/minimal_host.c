/* The smallest complete host of the filter, in plain C: it supplies the
 * services the filter imports (memory, options, XMP), a HostFile over a stdio
 * file, the callbacks that receive the first page, and writes that page as a
 * binary PGM (8-bit grey) or PPM (24-bit colour) in stored row order.
 *
 *   cc minimal_host.c $(pkg-config --cflags --libs rasterin) -o minimal_host
 *   ./minimal_host INPUT FORMAT_ID OUTPUT.pnm      (FORMAT_ID 1501 TIFF, 1535 JPEG)
 *
 * It offers no byte-range or decoding streams, so CCITT and Deflate strips
 * (and XMP through the service) are out of its reach: the reference host
 * library provides those. */
#include <rasterin/filter.h>
#include <rasterin/host_services.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Memory: the handle is the block's address; blocks never move. */
uint64_t SYSNativeAlloc(uint32_t size) { return (uint64_t)(uintptr_t)calloc(1, size ? size : 1); }
void* SYSNativeLock(uint64_t handle) { return (void*)(uintptr_t)handle; }
int32_t SYSNativeUnlock(uint64_t handle) { return 0; }
uint64_t SYSNativeReAlloc(uint64_t handle, uint32_t size) {
  return (uint64_t)(uintptr_t)realloc((void*)(uintptr_t)handle, size ? size : 1);
}
int32_t SYSNativeFree(uint64_t handle) { free((void*)(uintptr_t)handle); return 0; }
/* Options: none set, so the filter keeps its defaults. */
int32_t UTGetGlobalOption(uint32_t id, void* value, uint32_t* size) { return -1; }
uint64_t UTGetGlobalOptionSet(void) { return 0; }
int32_t UTGetOption(uint64_t set, uint32_t id, void* value, uint32_t* size) { return -1; }
int32_t XMPSPutDocPropsImp(HostFile* s, void** table, uint64_t user1, uint64_t user2) { return 0; }

/* A HostFile over stdio; the record sits first in the host's own object. */
typedef struct { HostFile routines; FILE* fp; } StdioFile;
static FILE* Fp(HostFile* f) { return ((StdioFile*)f)->fp; }
static int32_t FileClose(HostFile* f) { return 0; } /* the host closes its own file */
static int32_t FileRead(HostFile* f, void* buf, uint32_t len, uint32_t* count) {
  *count = (uint32_t)fread(buf, 1, len, Fp(f));
  return ferror(Fp(f)) ? -1 : 0;
}
static int32_t FileSeek(HostFile* f, int32_t whence, uint32_t off) {
  return fseek(Fp(f), (long)off, whence == kSeekFromEnd ? SEEK_END : SEEK_SET) ? -1 : 0;
}
static int32_t FileTell(HostFile* f, uint32_t* pos) { long p = ftell(Fp(f)); *pos = (uint32_t)p; return p < 0; }
static int32_t FileQuery(HostFile* f, int32_t what, int32_t arg) { return -1; } /* no 64-bit calls */
static int32_t FileCreate(HostFile** out, int32_t type, void* params, int32_t one) { return -1; }

/* What the callbacks know about the page; user1 points here. */
typedef struct { jmp_buf bail; uint32_t code, rowBytes, rows, ended; BitmapHeader header; FILE* out; } Page;
#define PAGE(u) ((Page*)(uintptr_t)(u))
static int32_t OnBreak(uint32_t code, uint32_t zero, uint64_t u1, uint64_t u2) {
  if (code == kBreakEndOfSection || code == kBreakEndOfLastSection) PAGE(u1)->ended = 1;
  return 0; /* 0: keep reading */
}
static int32_t OnBailOut(uint32_t code, uint64_t u1, uint64_t u2) {
  PAGE(u1)->code = code;
  longjmp(PAGE(u1)->bail, 1); /* never returns into the filter */
}
static int32_t OnHeader(const void* h, uint64_t u1, uint64_t u2) {
  Page* p = PAGE(u1);
  memcpy(&p->header, h, sizeof p->header);
  p->rowBytes = (uint32_t)(((uint64_t)p->header.width * p->header.bitsPerPixel + 7) / 8);
  return 0;
}
static int32_t OnRow(const void* row, uint64_t u1, uint64_t u2) {
  Page* p = PAGE(u1);
  if (p->out != NULL && p->rows++ < p->header.height) fwrite(row, 1, p->rowBytes, p->out);
  return 0;
}
static int32_t OnMaskedRow(const void* row, const void* mask, uint32_t mode, uint64_t u1, uint64_t u2) {
  return OnRow(row, u1, u2); /* the alpha plane is dropped */
}

int main(int argc, char** argv) {
  if (argc != 4) { fprintf(stderr, "usage: minimal_host INPUT FORMAT_ID OUTPUT.pnm\n"); return 2; }
  StdioFile file = {{FileClose, FileRead, NULL, FileSeek, FileTell, FileQuery, FileCreate, NULL, NULL}, NULL};
  if ((file.fp = fopen(argv[1], "rb")) == NULL) { perror(argv[1]); return 1; }
  static uint8_t buffer[4096]; /* the handle's buffer: the filter reads metadata through it */
  HostFileHandle handle = {0, 0, 0, buffer, &file.routines, buffer, sizeof buffer};
  static Page page; /* outside main's frame: a longjmp leaves it intact */
  void* rt[kRoutineTableSlots];
  VwGetRtns(rt, kRoutineTableVersion);
  void* instance = ((VwAllocProcFn)rt[kRtAllocProc])();
  void* globals = NULL;
  uint64_t hostValue = 0;
  if (instance == NULL) return 1;
  ((VwLocalUpFn)rt[kRtLocalUp])(0, &globals, instance); /* resets every callback slot */
  VwSetSoRtnFn set = (VwSetSoRtnFn)rt[kRtSetSoRtn];
  set(kCbBreak, (void*)OnBreak, instance);
  set(kCbBailOut, (void*)OnBailOut, instance);
  set(kCbBitmapHeader, (void*)OnHeader, instance);
  set(kCbScanline, (void*)OnRow, instance);
  set(kCbScanlineWithMask, (void*)OnMaskedRow, instance);
  ((VwSetUserFn)rt[kRtSetUser])((uint64_t)(uintptr_t)&page, 0, instance);
  OpenInfo info;
  memset(&info, 0, sizeof info);
  volatile int32_t status = -1; /* volatile: read after a longjmp */
  volatile int opened = 0, writable = 0;
  if (setjmp(page.bail) == 0) {
    opened = 1; /* a bail-out inside the open still needs the close */
    status = (int16_t)((VwStreamOpenFn)rt[kRtStreamOpen])(&handle, (uint16_t)atoi(argv[2]), 0, &info, instance);
    if (status != 0) opened = 0; /* a refused open is not closed */
    if (status == 0) status = (int16_t)((VwStreamSectionFn)rt[kRtStreamSection])(&handle, instance);
    /* 24 bits: R, G, B; 8 bits of a grey kind that is not inverted: one byte. */
    const BitmapHeader* h = &page.header;
    writable = h->bitsPerPixel == 24 ||
               (h->bitsPerPixel == 8 && (h->kind & (kBitmapKindMask | kBitmapFlagInverted)) == kBitmapKindGrey);
    if (status == 0 && writable && (page.out = fopen(argv[3], "wb")) != NULL) {
      fprintf(page.out, "P%d\n%u %u\n255\n", h->bitsPerPixel == 24 ? 6 : 5, h->width, h->height);
      while (!page.ended && status == 0) status = (int16_t)((VwStreamReadFn)rt[kRtStreamRead])(&handle, instance);
    }
  }
  if (opened) ((VwStreamCloseFn)rt[kRtStreamClose])(&handle, instance);
  ((VwLocalDownFn)rt[kRtLocalDown])(globals, &hostValue);
  ((VwFreeProcFn)rt[kRtFreeProc])(instance);
  fclose(file.fp);
  if (page.out != NULL) fclose(page.out);
  if (page.code != 0 || status != 0 || !writable || !page.ended || page.rows != page.header.height) {
    fprintf(stderr, "%s: not written (status %d, bail-out %u, kind 0x%x, %u bits per pixel)\n", argv[1],
            (int)status, page.code, page.header.kind, page.header.bitsPerPixel);
    return 1;
  }
  printf("%s: %ux%u, kind 0x%x, %u bits per pixel, %u rows\n", argv[1], page.header.width, page.header.height,
         page.header.kind, page.header.bitsPerPixel, page.rows);
  return 0;
}
