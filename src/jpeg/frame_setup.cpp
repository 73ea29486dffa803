// JPEG frame and scan set-up, record array and block pools (see frame_setup.h).
#include "jpeg/frame_setup.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_memory.h"
#include "host/processor.h"
#include "jpeg/huffman_decode.h"
#include "jpeg/idct.h"
#include "jpeg/marker_reader.h"
#include "jpeg/progressive_scan.h"
#include "jpeg/row_delivery.h"
#include "jpeg/upsample_colour.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"

namespace rasterin {
namespace {

// Front of every pool block: list link, the block's handle, and a spare word.
struct PoolBlockHeader {
  PoolBlockHeader* next;
  // Kept inside the block so that a payload pointer alone is enough to free it.
  MemHandle handle;
  uint64_t reserved;
};
// HeaderOf steps back exactly this far. Payloads start 24 bytes into the host block, so in a block
// aligned to 16 bytes the payload itself is aligned only to 8.
static_assert(sizeof(PoolBlockHeader) == 24);

// Front of a row array's pointer table (inside a general-list block).
struct RowArrayHeader {
  RowArrayHeader* next;  // link of the row-array (or coefficient) list
  int32_t rowCount;
  // PoolFreeRows strides by this value so that it frees each chunk once. PoolAllocRows sets it
  // equal to rowCount, giving one chunk for the whole array.
  int32_t rowsPerChunk;  // rows allocated together in one block
};
static_assert(sizeof(RowArrayHeader) == 16);

// Largest single pool block; far above what a 65535-sample frame needs.
constexpr uint64_t kMaxPoolBlock = uint64_t{1} << 30;

// Process-wide upper limit for ChooseJpegKernels; a negative value means no limit. It is atomic
// because instances on different threads may read it while it is being set.
std::atomic<int32_t> gKernelCap{-1};

// Valid only for the exact pointer PoolAllocBlock returned, not for an address inside the payload.
PoolBlockHeader* HeaderOf(void* payload) { return static_cast<PoolBlockHeader*>(payload) - 1; }
RowArrayHeader* RowHeaderOf(void** table) { return reinterpret_cast<RowArrayHeader*>(table) - 1; }

// Walks the link slots instead of the nodes, so removing the head needs no special case. Only
// addresses are compared, so a header that is not on this list is never read; the result is then
// false and the caller must not free it.
bool Unlink(void** list, PoolBlockHeader* header) {
  auto** link = reinterpret_cast<PoolBlockHeader**>(list);
  while (*link != nullptr && *link != header) link = &(*link)->next;
  if (*link == nullptr) return false;
  *link = header->next;
  return true;
}

void FreeBlockMemory(PoolBlockHeader* header) {
  // The handle is copied out because the header lies in the memory being freed, and MemUnlockFree
  // writes to the handle it is given.
  MemHandle handle = header->handle;
  MemUnlockFree(&handle);
}

bool IsTiffStream(const FilterInstance* inst) { return inst->state.formatId != kFormatJfif; }

// Colour transform of the frame, or the status refusing it.
JpegStatus ChooseColourTransform(FilterInstance* inst, JpegDecoder* d) {
  if (d->compression == 7) {
    const JpegTiffConstraints& tiff = inst->state.jpeg.tiff;
    const TiffJpegLayout layout = TiffJpegLayoutOf(tiff.photometric, 7);
    // A layout without components means that this photometric has no JPEG form here.
    if (layout.components == 0) return JpegStatus::Unsupported;
    // The converter is chosen by the photometric, so the frame must carry
    // exactly the samples the bitmap header announced.
    if (d->componentCount != layout.components || tiff.bitsPerSample != 8 ||
        tiff.headerBitsPerPixel != (d->componentCount == 1 ? 8u : 24u)) {
      return JpegStatus::BadData;
    }
    // For compression 7 the directory decides the transform; whatever the stream's own markers
    // suggested is overwritten.
    d->colourTransform = layout.colourTransform;
    return JpegStatus::Ok;
  }
  switch (d->componentCount) {
    case 1: d->colourTransform = kColourGrey; break;
    case 3:
      // A transform that was already decided is kept, except YCCK, which needs a fourth component.
      // Otherwise the component ids decide: 1, 4, 5 select kColour145, while 1, 2, 3 or any other
      // set select kColourYcc.
      if (d->colourTransform == kColourUndecided || d->colourTransform == kColourYcck) {
        const JpegComponent* c = d->components;
        d->colourTransform = (c[0].id == 1 && c[1].id == 4 && c[2].id == 5) ? kColour145 : kColourYcc;
      }
      break;
    case 4:
      if (d->colourTransform == kColourUndecided) d->colourTransform = kColourCmyk;
      break;
    default: return JpegStatus::Unsupported;
  }
  return JpegStatus::Ok;
}

// Scan header after SOS: components, their tables; the coefficient band (Ss, Se)
// and approximation bytes are skipped.
JpegStatus ReadScanHeader(FilterInstance* inst, JpegDecoder* d) {
  const int32_t length = ReadJpegWord(inst);
  const uint8_t ns = ReadJpegByte(inst);
  // The length counts its own two bytes and the component count byte. With three components a
  // normal header has length 12, so left is 9: six bytes of component entries and three trailing
  // bytes. The test below asks for more than 2 * 3 + 2 = 8, so a header lacking any trailing byte
  // is refused.
  int32_t left = length - 3;
  bool bad = ns < 1 || ns > 4 || left <= 2 * ns + 2;
  if (!bad) {
    d->scanComponentCount = ns;
    bool used[kJpegMaxComponents] = {};
    for (uint32_t i = 0; i < ns && !bad; ++i) {
      const uint8_t id = ReadJpegByte(inst);
      const uint8_t tables = ReadJpegByte(inst);
      left -= 2;
      JpegComponent* found = nullptr;
      for (int32_t c = 0; c < d->componentCount; ++c) {
        if (d->components[c].id == id) {
          found = &d->components[c];
          break;
        }
      }
      // The high nibble selects the DC table and the low nibble the AC table, so 0x11 means table
      // 1 for both. Each must be 0 to 3 and already defined, because PrepareHuffmanTables later
      // dereferences these slots without a run-time check.
      const uint32_t dc = tables >> 4;
      const uint32_t ac = tables & 0x0F;
      // A component named twice would have its blocks decoded twice per MCU.
      if (found == nullptr || used[found->index] || (ac & 0x0C) != 0 || dc > 3 || d->dcTables[dc] == nullptr ||
          d->acTables[ac] == nullptr) {
        bad = true;
        break;
      }
      used[found->index] = true;
      found->dcTable = static_cast<uint16_t>(dc);
      found->acTable = static_cast<uint16_t>(ac);
      d->scanComponents[i] = found;
    }
  }
  // Runs for a refused header too, so the declared length is consumed. A length below 3 makes left
  // negative and nothing more is read.
  if (left > 0) {
    for (int32_t i = 0; i < left; ++i) (void)ReadJpegByte(inst);
  }
  if (bad) return JpegStatus::BadData;
  // Only the first scan is decoded: one that leaves components out (a
  // non-interleaved multi-scan frame) cannot give the image.
  if (d->scanComponentCount != d->componentCount) return JpegStatus::Unsupported;
  return JpegStatus::Ok;
}

// The scan header looks components up by id and takes the first match, so a second component with
// the same id could never be reached.
bool FrameIdsDistinct(const JpegDecoder* d) {
  for (int32_t a = 0; a < d->componentCount; ++a) {
    for (int32_t b = a + 1; b < d->componentCount; ++b) {
      if (d->components[a].id == d->components[b].id) return false;
    }
  }
  return true;
}

// Works for multiples that are not powers of two, which a sampling factor of 3 produces: 50
// rounded to 24 gives (50 + 23) / 24 * 24 = 72. The multiple must not be zero.
uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

void ReleaseCoefficientBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  for (uint32_t k = 0; k < kJpegMaxComponents; ++k) {
    if (j.coefficientRows[k] != nullptr) {
      PoolFreeRows(&j.coefficientArrays, &j.generalBlocks, reinterpret_cast<void**>(j.coefficientRows[k]));
      j.coefficientRows[k] = nullptr;
    }
    // A zero height makes EnsureDecodeBuffers see this slot as too small, so released buffers are
    // never taken for usable ones.
    j.bufMcuHeight[k] = 0;
  }
}

void ReleaseSampleBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  for (uint32_t k = 0; k < kJpegMaxComponents; ++k) {
    if (j.sampleRows[0][k] != nullptr) {
      // Frees the sample memory together with set 0's pointer table. Set 1 only points into the
      // same rows, so below it is freed as a plain block without touching any samples.
      PoolFreeRows(&j.rowArrays, &j.generalBlocks, reinterpret_cast<void**>(j.sampleRows[0][k]));
      j.sampleRows[0][k] = nullptr;
    }
    if (j.sampleRows[1][k] != nullptr) {
      PoolFreeBlock(&j.generalBlocks, j.sampleRows[1][k]);
      j.sampleRows[1][k] = nullptr;
    }
    j.bufAlignedWidth[k] = 0;
    j.bufV[k] = 0;
  }
}

// mcuHeight block rows of alignedWidth / 8 blocks (128 bytes) per scan
// component.
void AllocCoefficientBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  // The old buffers go first, so both generations are never held at once. Afterwards every slot is
  // null, and a bail-out in the loop leaves only slots that are either null or owned by the pool.
  ReleaseCoefficientBuffers(inst);
  for (int32_t k = 0; k < d->scanComponentCount; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    // One block is 64 coefficients of two bytes. An alignedWidth of 640 gives 80 blocks, or 10240
    // bytes per block row; the division is exact because alignedWidth is a multiple of 8.
    void** rows = PoolAllocRows(&j.coefficientArrays, &j.generalBlocks, uint64_t{c->alignedWidth} / 8 * 128,
                                c->mcuHeight);
    if (rows == nullptr) BailOut(inst, BailOutCode::BadData);
    j.coefficientRows[k] = reinterpret_cast<int16_t**>(rows);
    j.bufMcuHeight[k] = c->mcuHeight;
  }
}

// Ten row groups of v rows per scan component, as two pointer sets: set 1
// equals set 0 except that groups 6, 7 and 8, 9 are exchanged.
void AllocSampleBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  ReleaseSampleBuffers(inst);
  for (int32_t k = 0; k < d->scanComponentCount; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    const uint32_t v = c->v;
    const uint32_t rows = kJpegRowGroups * v;
    void** set0 = PoolAllocRows(&j.rowArrays, &j.generalBlocks, c->alignedWidth, rows);
    if (set0 == nullptr) BailOut(inst, BailOutCode::NoMemory);
    // Stored before the next allocation, so that a bail-out there still leaves these rows
    // reachable for ReleaseSampleBuffers.
    j.sampleRows[0][k] = reinterpret_cast<uint8_t**>(set0);
    auto** set1 = static_cast<uint8_t**>(PoolAllocBlock(&j.generalBlocks, uint64_t{rows} * sizeof(uint8_t*)));
    if (set1 == nullptr) BailOut(inst, BailOutCode::NoMemory);
    j.sampleRows[1][k] = set1;
    uint8_t** s0 = j.sampleRows[0][k];
    for (uint32_t r = 0; r < rows; ++r) set1[r] = s0[r];
    // With v = 2 there are 20 rows: rows 12 to 15 of set 1 are rows 16 to 19 of set 0, and the
    // other way round. No samples are copied; both sets address the same memory.
    for (uint32_t r = 0; r < 2 * v; ++r) {
      set1[6 * v + r] = s0[8 * v + r];
      set1[8 * v + r] = s0[6 * v + r];
    }
    // The geometry EnsureDecodeBuffers compares with the next stream's needs.
    j.bufAlignedWidth[k] = c->alignedWidth;
    j.bufV[k] = c->v;
  }
}

}  // namespace

// ---- Block pools ---------------------------------------------------------------

void* PoolAllocBlock(void** list, uint64_t size) {
  // Tested before the header size is added, so the sum below cannot wrap.
  if (size > kMaxPoolBlock) return nullptr;
  MemHandle handle = 0;
  // The payload is handed out zeroed, so a new table or row starts with null pointers and zero
  // samples.
  void* block = MemAllocLockedZero(sizeof(PoolBlockHeader) + size, &handle);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<PoolBlockHeader*>(block);
  header->handle = handle;
  header->next = static_cast<PoolBlockHeader*>(*list);
  *list = header;
  return header + 1;
}

void PoolFreeBlock(void** list, void* payload) {
  if (payload == nullptr) return;
  PoolBlockHeader* header = HeaderOf(payload);
  // A payload that is not on this list, such as one from another pool, is left alone.
  if (!Unlink(list, header)) return;
  FreeBlockMemory(header);
}

// Row tables and their RowArrayHeaders live in general-list blocks. Emptying that list this way
// leaves the row-array lists pointing at freed memory, so they have to be cleared along with it.
void PoolFreeAll(void** list) {
  auto* header = static_cast<PoolBlockHeader*>(*list);
  while (header != nullptr) {
    // Read before the free, since the link is part of the block being released.
    PoolBlockHeader* next = header->next;
    FreeBlockMemory(header);
    header = next;
  }
  *list = nullptr;
}

// Makes two blocks on the general list, one for the header and pointer table and one chunk for all
// rows, and links the header into rowList. The caller gets the table, which must go back through
// PoolFreeRows with the same two lists.
void** PoolAllocRows(void** rowList, void** generalList, uint64_t rowBytes, uint32_t rows) {
  if (rows == 0 || rowBytes == 0) return nullptr;
  // The product means something only once rowBytes has passed the limit below: at most 2^30 times
  // a 32-bit row count stays under 2^62. A larger rowBytes is refused whatever the product came
  // to.
  const uint64_t chunkBytes = rowBytes * rows;
  if (rowBytes > kMaxPoolBlock || chunkBytes > kMaxPoolBlock) return nullptr;
  void* tableBlock = PoolAllocBlock(generalList, sizeof(RowArrayHeader) + uint64_t{rows} * sizeof(void*));
  if (tableBlock == nullptr) return nullptr;
  auto* rowHeader = static_cast<RowArrayHeader*>(tableBlock);
  auto** table = reinterpret_cast<void**>(rowHeader + 1);
  auto* chunk = static_cast<uint8_t*>(PoolAllocBlock(generalList, chunkBytes));
  if (chunk == nullptr) {
    // Nothing is linked into rowList yet, so giving back the table block undoes the whole call.
    PoolFreeBlock(generalList, tableBlock);
    return nullptr;
  }
  rowHeader->rowCount = static_cast<int32_t>(rows);
  rowHeader->rowsPerChunk = static_cast<int32_t>(rows);
  rowHeader->next = static_cast<RowArrayHeader*>(*rowList);
  *rowList = rowHeader;
  for (uint32_t r = 0; r < rows; ++r) table[r] = chunk + uint64_t{r} * rowBytes;
  return table;
}

void PoolFreeRows(void** rowList, void** generalList, void** rowTable) {
  if (rowTable == nullptr) return;
  RowArrayHeader* rowHeader = RowHeaderOf(rowTable);
  auto** link = reinterpret_cast<RowArrayHeader**>(rowList);
  while (*link != nullptr && *link != rowHeader) link = &(*link)->next;
  // A table that is not on this row list is not freed, and its header is not read.
  if (*link == nullptr) return;
  *link = rowHeader->next;
  // A step of zero would keep the loop below from ever ending.
  const int32_t step = rowHeader->rowsPerChunk > 0 ? rowHeader->rowsPerChunk : 1;
  for (int32_t r = 0; r < rowHeader->rowCount; r += step) {
    // Only the first row of a chunk is a pool payload; the others point into its middle. The
    // chunks must go before the table, because rowTable itself lies in the table's block.
    if (rowTable[r] != nullptr) PoolFreeBlock(generalList, rowTable[r]);
  }
  // The block's payload starts at the row header, 16 bytes before rowTable, so the header is what
  // has to be passed.
  PoolFreeBlock(generalList, rowHeader);
}

// Never returns null: a refused block bails out. The table belongs to the current decoder's
// blockList and lives until ResetJpegDecoder empties that list.
HuffTable* AllocHuffTable(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  void* block = PoolAllocBlock(&d->blockList, sizeof(HuffTable));
  if (block == nullptr) BailOut(inst, BailOutCode::NoMemory);
  return static_cast<HuffTable*>(block);
}

// ---- Record array --------------------------------------------------------------

void SelectJpegDecoder(FilterInstance* inst, uint32_t index) {
  // The index is the lasting reference and the pointer only a shortcut, which goes stale when
  // AddJpegDecoder moves the array. The index must be below decoderCount; it is not checked here.
  JpegInstanceState& j = inst->state.jpeg;
  j.currentDecoderIndex = static_cast<int32_t>(index);
  j.currentDecoder = &j.decoders[index];
}

// Grows the record array by one and selects the new record. The array may move, so any JpegDecoder
// pointer taken before the call must be fetched again afterwards.
JpegStatus AddJpegDecoder(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  const uint32_t count = j.decoderCount + 1;
  const uint64_t bytes = uint64_t{count} * sizeof(JpegDecoder);
  if (j.decodersHandle == 0) {
    void* block = MemAllocLockedZero(bytes, &j.decodersHandle);
    if (block == nullptr) return JpegStatus::NoMemory;
    j.decoders = static_cast<JpegDecoder*>(block);
  } else {
    MemUnlock(j.decodersHandle);
    j.decoders = nullptr;
    const MemHandle grown = MemReAlloc(j.decodersHandle, bytes);
    if (grown != 0) j.decodersHandle = grown;
    // On failure the old block is kept and locked again, so the records
    // there stay usable and the close path can free them.
    j.decoders = static_cast<JpegDecoder*>(MemLock(j.decodersHandle));
    if (j.decoders == nullptr) {
      // The records cannot be reached any more (a host that cannot lock a
      // block it just kept); the array is given up.
      MemFreeHandle(&j.decodersHandle);
      j.decoderCount = 0;
      j.currentDecoderIndex = -1;
      j.currentDecoder = nullptr;
      return JpegStatus::NoMemory;
    }
    if (grown == 0) {
      // Locking again may give another address, so the current pointer is rebuilt from its index.
      if (j.currentDecoderIndex >= 0) SelectJpegDecoder(inst, static_cast<uint32_t>(j.currentDecoderIndex));
      return JpegStatus::NoMemory;
    }
  }
  // Raised only when the larger block exists, so the count never covers a record that is not
  // there.
  j.decoderCount = count;
  // The grown block's new tail is cleared here, so the record starts without stray handles that a
  // later reset would try to free.
  std::memset(&j.decoders[count - 1], 0, sizeof(JpegDecoder));
  SelectJpegDecoder(inst, count - 1);
  return JpegStatus::Ok;
}

void ResetJpegDecoder(FilterInstance* inst, JpegDecoder* d) {
  (void)inst;
  // The handles and the block list are stored in the record, so they must be released before it is
  // cleared. Clearing also wipes ownerIfd, which AcquireJpegDecoder therefore sets again.
  MemUnlockFree(&d->commentHandle);
  PoolFreeAll(&d->blockList);
  MemUnlockFree(&d->componentsHandle);
  std::memset(d, 0, sizeof *d);
}

// Keeps one record per owning directory. Asking again for the same directory resets and reuses its
// record, so the array does not grow with repeated set-ups of one image.
JpegStatus AcquireJpegDecoder(FilterInstance* inst, uint32_t ownerIfd) {
  JpegInstanceState& j = inst->state.jpeg;
  for (uint32_t i = 0; i < j.decoderCount; ++i) {
    if (j.decoders[i].ownerIfd == ownerIfd) {
      ResetJpegDecoder(inst, &j.decoders[i]);
      j.decoders[i].ownerIfd = ownerIfd;
      SelectJpegDecoder(inst, i);
      return JpegStatus::Ok;
    }
  }
  const JpegStatus status = AddJpegDecoder(inst);
  if (status != JpegStatus::Ok) return status;
  j.currentDecoder->ownerIfd = ownerIfd;
  return JpegStatus::Ok;
}

// ---- Header reading ------------------------------------------------------------

void ComputeSampleSizes(JpegDecoder* d) {
  const uint32_t maxH = static_cast<uint32_t>(d->maxH);
  const uint32_t maxV = static_cast<uint32_t>(d->maxV);
  for (int32_t c = 0; c < d->componentCount; ++c) {
    JpegComponent& comp = d->components[c];
    // Rounds h * width / maxH up. A 37-pixel frame with h = 1 and maxH = 2 gives (2 + 37 - 1) / 2
    // = 19 samples. The maxima must be set already, since zero would divide here.
    comp.sampleWidth = (maxH + uint32_t{comp.h} * d->width - 1) / maxH;
    comp.sampleHeight = (maxV + uint32_t{comp.v} * d->height - 1) / maxV;
  }
}

uint16_t ChooseJpegKernels() {
#if defined(__x86_64__)
  uint16_t best = ProcessorRunsAvx2() ? kJpegKernelsAvx2 : kJpegKernelsSse2;
#else
  uint16_t best = kJpegKernelsPlain;
#endif
  const int32_t cap = gKernelCap.load(std::memory_order_relaxed);
  // The cap can only lower the choice, never select kernels the processor lacks. This relies on
  // the kernel constants rising with what they demand of the processor.
  if (cap >= 0 && cap < best) best = static_cast<uint16_t>(cap);
  return best;
}

void SetJpegKernelCap(int32_t cap) { gKernelCap.store(cap, std::memory_order_relaxed); }

void SelectJpegMethods(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->kernels = ChooseJpegKernels();
  d->outputComponents = static_cast<uint16_t>(d->componentCount);
  // Matches the choice PrepareScan makes between SetupSingleMcu and SetupInterleavedMcu, so
  // scanComponentCount must be known before this runs.
  d->decodeMcuRow = d->scanComponentCount == 1 ? &DecodeMcuRowSingle : &DecodeMcuRowInterleaved;
  SelectColourConverter(inst);
}

JpegStatus SetupInterleavedMcu(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  const uint32_t maxH = static_cast<uint32_t>(d->maxH);
  const uint32_t maxV = static_cast<uint32_t>(d->maxV);
  // Partial MCUs at the right and bottom edges count as whole ones: a width of 1000 with maxH = 2
  // gives (1000 + 15) / 16 = 63.
  d->mcusPerRow = (uint32_t{d->width} + 8 * maxH - 1) / (8 * maxH);
  d->mcuRows = (uint32_t{d->height} + 8 * maxV - 1) / (8 * maxV);
  d->blocksInMcu = 0;
  for (int32_t k = 0; k < d->scanComponentCount; ++k) {
    JpegComponent* c = d->scanComponents[k];
    c->mcuWidth = c->h;
    c->mcuHeight = c->v;
    c->mcuBlocks = static_cast<uint16_t>(c->h * c->v);
    // Pads each component to whole MCUs. In the 1000-pixel example, h = 2 gives 1008 samples and
    // an h = 1 component's 500 samples become 504, which is 63 MCUs of 16 and of 8 samples.
    c->alignedWidth = RoundUp(c->sampleWidth, 8u * c->mcuWidth);
    c->alignedHeight = RoundUp(c->sampleHeight, 8u * c->mcuHeight);
    // Checked before the loop below writes, which keeps mcuMembership within its bounds.
    if (d->blocksInMcu + c->mcuBlocks > static_cast<int32_t>(kJpegMaxBlocksInMcu)) return JpegStatus::BadData;
    // Records which scan component each block of an MCU belongs to. Sampling of 2x2, 1x1, 1x1
    // gives 0, 0, 0, 0, 1, 2.
    for (uint32_t b = 0; b < c->mcuBlocks; ++b) d->mcuMembership[d->blocksInMcu++] = static_cast<uint16_t>(k);
  }
  return SelectUpsamplers(inst) == 0 ? JpegStatus::Ok : JpegStatus::BadData;
}

JpegStatus SetupSingleMcu(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  JpegComponent* c = d->scanComponents[0];
  // A scan with one component is not interleaved: its MCU is a single block whatever its sampling
  // factors say, and the MCU counts below are simply block counts.
  c->mcuWidth = 1;
  c->mcuHeight = 1;
  c->mcuBlocks = 1;
  c->alignedWidth = RoundUp(c->sampleWidth, 8);
  c->alignedHeight = RoundUp(c->sampleHeight, 8);
  d->mcusPerRow = (c->sampleWidth + 7) / 8;
  d->mcuRows = (c->sampleHeight + 7) / 8;
  d->blocksInMcu = 1;
  d->mcuMembership[0] = 0;
  return SelectUpsamplers(inst) == 0 ? JpegStatus::Ok : JpegStatus::BadData;
}

void EnsureDecodeBuffers(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  const JpegDecoder* d = j.currentDecoder;
  // Width and component count may be smaller than what the buffers were made for, so buffers for
  // 1000 columns also serve 800. The sampling maxima must match exactly.
  bool fits = j.bufScanComponents >= d->scanComponentCount && j.bufWidth >= d->width && j.bufMaxH == d->maxH &&
              j.bufMaxV == d->maxV;
  // The same maxima and width still let a component need more block rows or
  // wider rows than the buffers made for another stream; the two pointer
  // sets are laid out for one v.
  for (int32_t k = 0; fits && k < d->scanComponentCount; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    fits = j.coefficientRows[k] != nullptr && j.sampleRows[0][k] != nullptr && j.sampleRows[1][k] != nullptr &&
           j.bufMcuHeight[k] >= c->mcuHeight && j.bufAlignedWidth[k] >= c->alignedWidth && j.bufV[k] == c->v;
  }
  if (fits) return;
  // Recorded only once the buffers exist, so a bail-out half-way leaves a
  // geometry that matches nothing.
  j.bufScanComponents = 0;
  j.bufWidth = 0;
  j.bufMaxH = 0;
  j.bufMaxV = 0;
  AllocCoefficientBuffers(inst);
  AllocSampleBuffers(inst);
  j.bufScanComponents = d->scanComponentCount;
  j.bufWidth = d->width;
  j.bufMaxH = d->maxH;
  j.bufMaxV = d->maxV;
}

JpegStatus PrepareHuffmanTables(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->bitCount = 0;
  for (int32_t k = 0; k < d->scanComponentCount; ++k) {
    const JpegComponent* c = d->scanComponents[k];
    HuffTable* dc = d->dcTables[c->dcTable];
    HuffTable* ac = d->acTables[c->acTable];
    // The scan header, and the set-up from TIFF table fields, refuse a
    // component whose tables are missing.
    assert(dc != nullptr && ac != nullptr);
    if (BuildDerivedTable(dc) != 0 || BuildDerivedTable(ac) != 0) return JpegStatus::BadData;
    d->dcPredictors[k] = 0;
  }
  // Restart counting begins afresh with each scan: a full interval to go, and marker number 0
  // expected first.
  d->restartsToGo = d->restartInterval;
  d->nextRestart = 0;
  return JpegStatus::Ok;
}

void BuildRangeLimitTable(FilterInstance* inst) {
  JpegInstanceState& j = inst->state.jpeg;
  // One table serves all decoders of the instance, so it is built only once.
  if (j.rangeLimit != nullptr) return;
  auto* table = static_cast<uint8_t*>(MemAllocLockedZero(kRangeLimitBytes, &j.rangeLimitHandle));
  if (table == nullptr) BailOut(inst, BailOutCode::JpegTableMemory);
  FillRangeLimitTable(table);
  // Points into the middle of the block so that negative indices stay inside it. The block has to
  // be freed through rangeLimitHandle, not through this pointer.
  j.rangeLimit = table + kRangeLimitCentre;
}

JpegStatus ReadJpegHeaders(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  d->densityX = 0;
  d->densityY = 0;
  d->lastAppMarker = kNoAppMarker;
  // Stays 0 on every early return below, so a stream whose headers failed is never marked as
  // decodable.
  d->ready = 0;
  // Locations of one stream must not be reported for another.
  inst->state.jpeg.xmpOffset = 0;
  inst->state.jpeg.xmpLength = 0;
  inst->state.jpeg.exifEnd = 0;
  std::memset(&inst->save.exif, 0, sizeof inst->save.exif);

  const MarkerRead first = ReadMarkers(inst);
  if (first.status == MarkerStatus::NoMemory) return JpegStatus::NoMemory;
  if (first.status != MarkerStatus::Ok) return JpegStatus::BadData;
  // SOF markers run from 0xC0 to 0xCF, so the difference is the frame type. The gaps 4, 8 and 12
  // (DHT, JPG and DAC) are not frames and reach the default case as bad data.
  const int32_t frame = int32_t{first.marker} - kMarkerSof0;
  if (frame < 0 || frame > 15) return JpegStatus::BadData;
  d->progressive = 0;
  switch (frame) {
    case 0:
    case 1:
    case 9: break;
    case 2:
      // Beyond the written design, only for a host that asks for it; for
      // any other host the frame is refused here, before it is read.
      if ((inst->state.extensions & kExtProgressiveJpeg) == 0) return JpegStatus::Unsupported;
      d->progressive = 1;
      break;
    case 3:
    case 5:
    case 6:
    case 7:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15: return JpegStatus::Unsupported;
    default: return JpegStatus::BadData;
  }

  const int32_t frameLength = ReadJpegWord(inst);
  const uint8_t precision = ReadJpegByte(inst);
  d->height = ReadJpegWord(inst);
  d->width = ReadJpegWord(inst);
  const uint8_t nf = ReadJpegByte(inst);
  const bool tiff = IsTiffStream(inst);
  const JpegTiffConstraints& directory = inst->state.jpeg.tiff;
  // Leaves through the bail-out instead of a status, so callers get no chance to map it to another
  // code.
  if (tiff && directory.imageWidth > d->width) BailOut(inst, BailOutCode::BadData);
  if (precision != 8) return JpegStatus::BadData;
  if (tiff && directory.photometric == 5 && nf != 4) return JpegStatus::BadData;
  if (d->height == 0 || d->width == 0 || nf < 1) return JpegStatus::Unsupported;
  // A frame header is 8 + 3 * nf bytes long. For three components that is 17, and anything up to
  // 16 is refused.
  if (frameLength <= 3 * nf + 7) return JpegStatus::BadData;
  // Records hold at most four components; larger counts are refused here
  // before anything is read into them.
  if (nf > kJpegMaxComponents) return d->compression == 7 ? JpegStatus::BadData : JpegStatus::Unsupported;
  d->componentCount = nf;

  // A record whose headers are read a second time still owns its earlier component array.
  MemUnlockFree(&d->componentsHandle);
  d->components = static_cast<JpegComponent*>(MemAllocLockedZero(uint64_t{nf} * sizeof(JpegComponent),
                                                                  &d->componentsHandle));
  if (d->components == nullptr) return JpegStatus::NoMemory;
  for (uint32_t c = 0; c < nf; ++c) {
    JpegComponent& comp = d->components[c];
    comp.index = static_cast<uint16_t>(c);
    comp.id = ReadJpegByte(inst);
    const uint8_t sampling = ReadJpegByte(inst);
    // A sampling byte of 0x21 means h = 2 and v = 1. The range is checked later by
    // SetSamplingMaxima, before either value is used as a divisor.
    comp.h = sampling >> 4;
    comp.v = sampling & 0x0F;
    comp.quantTable = ReadJpegByte(inst);
    if (comp.quantTable > 3) return JpegStatus::BadData;
  }
  if (!FrameIdsDistinct(d)) return JpegStatus::BadData;

  const JpegStatus colour = ChooseColourTransform(inst, d);
  if (colour != JpegStatus::Ok) return colour;

  // This second marker run also takes in tables placed between the frame and the scan, which the
  // scan header check needs.
  const MarkerRead scan = ReadMarkers(inst);
  if (scan.status == MarkerStatus::NoMemory) return JpegStatus::NoMemory;
  if (scan.status != MarkerStatus::Ok || scan.marker != kMarkerSos) return JpegStatus::BadData;
  const JpegStatus scanStatus = d->progressive != 0 ? BeginProgressiveScans(inst) : ReadScanHeader(inst, d);
  if (scanStatus != JpegStatus::Ok) return scanStatus;

  const JpegStatus sampling = SetSamplingMaxima(d);
  if (sampling != JpegStatus::Ok) return sampling;
  // A TIFF stream's frame may be padded up to its MCU width, no further:
  // every column decoded beyond the directory's width costs work that no
  // delivered row shows (a 37-pixel page whose strip declares 65498 columns).
  if (tiff) {
    const uint32_t directoryWidth = directory.directoryWidth;
    const uint32_t mcuWidth = 8u * static_cast<uint32_t>(d->maxH);
    // With a directory width of 37 and maxH = 2 the limit is 37 + 16 - 1 = 52, so a frame padded
    // to 48 passes. The sum is made in 64 bits so that a huge directory width cannot wrap.
    if (d->width > uint64_t{directoryWidth} + mcuWidth - 1) return JpegStatus::BadData;
  }
  SelectFrameRoutines(inst);
  if (d->compression == 7) d->firstRow = inst->save.currentRow;
  const JpegStatus prepared = PrepareScan(inst);
  if (prepared != JpegStatus::Ok) return prepared;
  d->ready = 1;
  SaveDecoderPosition(inst);
  return JpegStatus::Ok;
}

JpegStatus SetSamplingMaxima(JpegDecoder* d) {
  d->maxH = 0;
  d->maxV = 0;
  for (int32_t c = 0; c < d->componentCount; ++c) {
    const JpegComponent& comp = d->components[c];
    // The factors come from 4-bit fields and can be 0 to 15. Refusing 0 here keeps the maxima at 1
    // or more, as the size calculations that divide by them require.
    if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4) return JpegStatus::BadData;
    if (comp.h > d->maxH) d->maxH = static_cast<int16_t>(comp.h);
    if (comp.v > d->maxV) d->maxV = static_cast<int16_t>(comp.v);
  }
  return JpegStatus::Ok;
}

void SelectFrameRoutines(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  // Needs the maxima from SetSamplingMaxima and must itself come before PrepareScan, whose MCU
  // set-up rounds these sample sizes up.
  ComputeSampleSizes(d);
  SelectJpegMethods(inst);
  if (d->initColour != nullptr) d->initColour(inst);
}

JpegStatus PrepareScan(FilterInstance* inst) {
  JpegDecoder* d = CurrentJpegDecoder(inst);
  // Must come before EnsureDecodeBuffers, which takes its sizes from the alignedWidth and
  // mcuHeight set here.
  const JpegStatus mcu = d->scanComponentCount != 1 ? SetupInterleavedMcu(inst) : SetupSingleMcu(inst);
  if (mcu != JpegStatus::Ok) return mcu;
  d->rowsPerMcuRow = static_cast<uint16_t>(8 * d->maxV);
  EnsureDecodeBuffers(inst);
  const JpegStatus tables = d->progressive != 0 ? FinishProgressiveSetup(inst) : PrepareHuffmanTables(inst);
  if (tables != JpegStatus::Ok) return tables;
  d->bufferToggle = 1;
  d->mcuRowsDone = 0;
  // Whichever table set-up ran, decoding starts with an empty bit buffer and zero DC predictors;
  // leftovers from an earlier strip would shift every following value.
  d->bitCount = 0;
  d->bitBuffer = 0;
  for (int16_t& p : d->dcPredictors) p = 0;
  return JpegStatus::Ok;
}

}  // namespace rasterin
