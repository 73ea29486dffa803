// Full metadata walk: every entry of IFD0, the EXIF directory it points to,
// the interoperability directory inside that and the GPS directory becomes a
// document property (own names for a few well-known tags, "TIFF_282",
// "EXIF_33434", "EXIF_INTEROP_1", "EXIF_GPS_2" for the rest), valued as typed
// numbers in the eight MetadataFormats, rationals as number '/' number, or
// characters. The XMP packet of IFD0 tag 700 is handed to the host on the way.
//
// All reading goes through the host's HostFileHandle buffer in place: the
// logical position is bufferStart + filled - remaining, and seeks inside the
// current fill cost no host call. Nothing is allocated; the walker keeps no
// state between calls, and every exit restores the handle's logical position.
//
// Bounds: positions are 32-bit file offsets, but every sum of base, offset
// and length is formed in 64 bits and compared with the file length before
// anything is read; every loop is bounded by an entry count read from the
// file (at most 65535) or by a byte length capped at the file length.
#include "metadata/exif.h"

#include <cstdio>

#include "core/tag_seen_set.h"
#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "metadata/property_output.h"
#include "rasterin/host_services.h"
#include "rasterin/options.h"

namespace rasterin {

namespace {

constexpr uint32_t kMaxPosition = 0xFFFFFFFFu;

constexpr uint16_t kTagXmp = 700;
constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr uint16_t kTagInteropIfd = 40965;
constexpr uint16_t kTagExifVersion = 36864;
constexpr uint16_t kTagFlashpixVersion = 40960;
constexpr uint16_t kTagUserComment = 37510;
constexpr uint16_t kTagXpFirst = 40091;
constexpr uint16_t kTagXpLast = 40095;

// TIFF 6.0 element sizes, types 0..12; padded so type 13.. read 0 via the
// range check in ExifElementSize.
constexpr uint8_t kElementSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

enum class Directory : uint8_t { Ifd0, Exif, Interop, Gps };

struct OwnName {
  uint16_t tag;
  const char* name;
};

constexpr OwnName kIfd0Names[] = {
    {256, "ImageWidth"}, {257, "ImageLength"}, {270, "ImageDescription"}, {271, "Make"},
    {272, "Model"},      {305, "Software"},    {306, "DateTime"},         {315, "Artist"},
    {33432, "Copyright"}, {40091, "Title"},    {40092, "Comment"},        {40093, "Author"},
    {40094, "Keywords"}, {40095, "Subject"},
};
constexpr OwnName kExifNames[] = {
    {36867, "DateTimeOriginal"}, {37510, "UserComment"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"},
};

// Everything one walk needs; lives in the walker's frame (trivially
// destructible).
struct Walk {
  FilterInstance* inst;
  HostFileHandle* handle;
  uint32_t base;        // physical position the directory offsets are relative to
  uint32_t fileSize;    // bytes, known and positive
  uint32_t formatBase;
  bool bigEndian;
  uint32_t nextId;
};

int32_t ByteOrFF(HostFileHandle* h) {
  const int32_t b = HandleGetByte(h);
  return b < 0 ? 0xFF : b;
}

// Physical position base + offset, or false when it is not a 32-bit position.
bool Physical(uint32_t base, uint64_t offset, uint32_t* out) {
  const uint64_t p = static_cast<uint64_t>(base) + offset;
  if (p > kMaxPosition) return false;
  *out = static_cast<uint32_t>(p);
  return true;
}

// True when [position, position + length) lies inside a file of `fileSize`
// bytes; fileSize 0 means unknown (only the 32-bit range is checked).
bool InsideFile(uint64_t position, uint64_t length, uint32_t fileSize) {
  const uint64_t end = position + length;
  if (end > static_cast<uint64_t>(kMaxPosition) + 1) return false;
  return fileSize == 0 || end <= fileSize;
}

void NameEntry(Directory dir, uint16_t tag, char name[32]) {
  const OwnName* table = nullptr;
  uint32_t count = 0;
  const char* prefix = "TIFF_";
  switch (dir) {
    case Directory::Ifd0:
      table = kIfd0Names;
      count = sizeof kIfd0Names / sizeof kIfd0Names[0];
      break;
    case Directory::Exif:
      table = kExifNames;
      count = sizeof kExifNames / sizeof kExifNames[0];
      prefix = "EXIF_";
      break;
    case Directory::Interop:
      prefix = "EXIF_INTEROP_";
      break;
    case Directory::Gps:
      prefix = "EXIF_GPS_";
      break;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (table[i].tag == tag) {
      std::snprintf(name, 32, "%s", table[i].name);
      return;
    }
  }
  std::snprintf(name, 32, "%s%d", prefix, static_cast<int>(tag));
}

// Numeric types: BYTE, SHORT, LONG, RATIONAL and their signed forms, FLOAT,
// DOUBLE.
bool IsListedType(FieldType type) {
  const uint16_t code = FieldTypeCode(type);  // EXIF numbering
  return code == 1 || (code >= 3 && code <= 6) || (code >= 8 && code <= 12);
}

// `allValues`: the host asked for numeric entries with several values
// (the multi-valued extension), which are then reported too.
bool IsReported(Directory dir, const DirEntry& e, bool allValues) {
  if (e.type == kTypeAscii || e.count <= 1) return true;
  if (allValues && IsListedType(e.type)) return true;
  return dir == Directory::Exif &&
         (e.tag == kTagExifVersion || e.tag == kTagFlashpixVersion || e.tag == kTagUserComment);
}

// Reads the first element (1, 2 or 4 bytes) of an out-of-line value; the
// handle's position is restored.
bool ReadFirstElement(HostFileHandle* h, uint32_t position, uint32_t size, bool bigEndian, uint32_t* out) {
  const uint32_t back = HandlePosition(h);
  bool ok = HandleSeek(h, position, 0) == 0;
  if (ok) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size && ok; ++i) {
      const int32_t b = HandleGetByte(h);
      if (b < 0) {
        ok = false;
      } else {
        v = bigEndian ? (v << 8) | static_cast<uint32_t>(b) : v | static_cast<uint32_t>(b) << (8 * i);
      }
    }
    *out = v;
  }
  HandleSeek(h, back, 0);
  return ok;
}

void PutBytesValue(FilterInstance* inst, HostFileHandle* h, uint32_t base, const DirEntry& e, bool bigEndian,
                   uint32_t fileSize) {
  const uint32_t size = ExifElementSize(e.type) != 0 ? ExifElementSize(e.type) : 1;
  const uint64_t byteLength = static_cast<uint64_t>(e.count) * size;
  // An ASCII value ends at its first NUL, as other readers show it (a
  // camera's "ION230", NUL, garbage): the NUL is the last byte passed.
  const bool ascii = e.type == kTypeAscii;
  if (byteLength <= 4) {
    uint8_t bytes[4];
    InlineFileBytes(e, bigEndian, bytes);
    for (uint64_t i = 0; i < byteLength; ++i) {
      CbPutChar(inst, bytes[i]);
      if (ascii && bytes[i] == 0) break;
    }
    return;
  }
  // Entries of an unknown type keep their value field as raw bytes; when it
  // is an offset, it is one in the file's byte order.
  uint32_t offset = e.value;
  if (ExifElementSize(e.type) == 0 && bigEndian) {
    offset = (offset >> 24) | ((offset >> 8) & 0xFF00u) | ((offset << 8) & 0xFF0000u) | (offset << 24);
  }
  uint32_t position;
  if (!Physical(base, offset, &position)) return;
  // Never ask for more than the file holds: a count of 0x80000000 must not
  // turn into two billion reads past the end.
  uint64_t length = byteLength;
  if (fileSize != 0) {
    length = position >= fileSize ? 0 : (length < fileSize - position ? length : fileSize - position);
  }
  const uint32_t back = HandlePosition(h);
  if (HandleSeek(h, position, 0) != 0) {
    HandleSeek(h, back, 0);
    return;
  }
  uint64_t i = 0;
  if (e.tag == kTagUserComment && e.count >= 9 && length >= 8) {
    uint8_t code[8];
    for (; i < 8; ++i) {
      const int32_t b = HandleGetByte(h);
      if (b < 0) break;
      code[i] = static_cast<uint8_t>(b);
    }
    if (i < 8) {
      HandleSeek(h, back, 0);
      return;
    }
    PutCommentCharSet(inst, ClassifyCommentCode(code));
  }
  for (; i < length; ++i) {
    const int32_t b = HandleGetByte(h);
    if (b < 0) break;
    CbPutChar(inst, static_cast<uint32_t>(b));
    if (ascii && b == 0) break;
  }
  HandleSeek(h, back, 0);
}

void PutRational(FilterInstance* inst, HostFileHandle* h, uint32_t base, const DirEntry& e, uint32_t format,
                 uint32_t kind, bool bigEndian, uint32_t fileSize) {
  uint32_t position;
  if (!Physical(base, e.value, &position) || !InsideFile(position, 8, fileSize)) return;
  const uint32_t back = HandlePosition(h);
  if (HandleSeek(h, position, 0) == 0) {
    const uint32_t numerator = HandleRead32(h, bigEndian);
    PutNumber(inst, format, kind, &numerator);
    CbPutChar(inst, '/');
    const uint32_t denominator = HandleRead32(h, bigEndian);
    PutNumber(inst, format, kind, &denominator);
  }
  HandleSeek(h, back, 0);
}

void PutDouble(FilterInstance* inst, HostFileHandle* h, uint32_t base, const DirEntry& e, uint32_t format,
               bool bigEndian, uint32_t fileSize) {
  CbValueFormat(inst, format);
  uint32_t position;
  if (!Physical(base, e.value, &position) || !InsideFile(position, 8, fileSize)) return;
  const uint32_t back = HandlePosition(h);
  if (HandleSeek(h, position, 0) == 0) {
    uint8_t bytes[8];
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) {
      const int32_t b = HandleGetByte(h);
      ok = b >= 0;
      bytes[i] = static_cast<uint8_t>(b);
    }
    // File order is kept; the kind tells the host which order that is.
    if (ok) CbPutValue(inst, bigEndian ? kKindDoubleBe : kKindDoubleLe, bytes);
  }
  HandleSeek(h, back, 0);
}

void EmitEntry(Walk* w, const DirEntry& e, const char* name) {
  const PropertyRecord record{w->nextId++, 0};
  BeginCustomProperty(w->inst, &record, kCharSetDefaultCode, name);
  PutTagValue(w->inst, w->handle, w->base, e, w->formatBase, w->bigEndian, w->fileSize);
  EndProperty(w->inst, record.code);
}

// Windows XP text (IFD0 tags 40091..40095 of a non-ASCII type, count above
// 1): little-endian UTF-16 whatever the file's order; zero units are left
// out. Returns false when IFD0 must end (text beyond the file, failed seek).
bool EmitXpText(Walk* w, const DirEntry& e, const char* name) {
  const uint32_t size = ExifElementSize(e.type) != 0 ? ExifElementSize(e.type) : 1;
  const uint64_t byteLength = static_cast<uint64_t>(e.count) * size;
  uint32_t position = 0;
  if (byteLength > 4 && (!Physical(w->base, e.value, &position) || !InsideFile(position, byteLength, w->fileSize))) {
    return false;
  }
  const PropertyRecord record{w->nextId++, 0};
  BeginCustomProperty(w->inst, &record, kCharSetUcs2Code, name);
  if (byteLength <= 4) {
    uint8_t bytes[4];
    InlineFileBytes(e, w->bigEndian, bytes);
    for (uint64_t i = 0; i + 1 < byteLength; i += 2) {
      const uint32_t unit = bytes[i] | static_cast<uint32_t>(bytes[i + 1]) << 8;
      if (unit != 0) CbPutChar(w->inst, unit);
    }
    EndProperty(w->inst, record.code);
    return true;
  }
  const uint32_t back = HandlePosition(w->handle);
  if (HandleSeek(w->handle, position, 0) != 0) {
    EndProperty(w->inst, record.code);
    HandleSeek(w->handle, back, 0);
    return false;
  }
  // A trailing odd byte is half a unit and not part of the text.
  for (uint64_t i = 0; i + 1 < byteLength; i += 2) {
    const int32_t low = HandleGetByte(w->handle);
    const int32_t high = low < 0 ? -1 : HandleGetByte(w->handle);
    if (high < 0) break;
    const uint32_t unit = static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 8;
    if (unit != 0) CbPutChar(w->inst, unit);
  }
  HandleSeek(w->handle, back, 0);
  EndProperty(w->inst, record.code);
  return true;
}

// Seeks to the directory at `offset` and reads its entry count; false when it
// cannot be read or its entries would run past the end of the file.
bool OpenDirectory(Walk* w, uint32_t offset, uint16_t* count) {
  uint32_t position;
  if (!Physical(w->base, offset, &position)) return false;
  if (HandleSeek(w->handle, position, 0) != 0) return false;
  *count = HandleRead16(w->handle, w->bigEndian);
  return InsideFile(position, 12ull * *count, w->fileSize);
}

// Offsets found in a directory's pointer entries (0 = none).
struct Pointers {
  uint32_t exif;
  uint32_t gps;
  uint32_t interop;
};

void WalkEntries(Walk* w, Directory dir, uint16_t count, Pointers* found) {
  TagSeenSet seen;
  ClearTagsSeen(&seen);
  for (uint32_t i = 0; i < count; ++i) {
    DirEntry e;
    HandleReadEntry(w->handle, &e, w->bigEndian);
    if (FieldTypeCode(e.type) == 0xFFFF || e.count == 0xFFFFFFFFu) break;
    // A repeated entry is passed over: the first one counts.
    if (!FirstOccurrence(&seen, e.tag)) {
      if (HandlePosition(w->handle) > w->fileSize) break;
      continue;
    }
    char name[32];
    NameEntry(dir, e.tag, name);
    if (dir == Directory::Ifd0) {
      if (e.tag == kTagExifIfd) found->exif = e.value;
      if (e.tag == kTagGpsIfd) found->gps = e.value;
      if (e.tag == kTagXmp) {
        name[0] = '\0';
        const uint32_t size = ExifElementSize(e.type) != 0 ? ExifElementSize(e.type) : 1;
        const uint64_t byteLength = static_cast<uint64_t>(e.count) * size;
        uint32_t start;
        if (byteLength > 4 && byteLength <= kMaxPosition && Physical(w->base, e.value, &start)) {
          PutXmpPacket(w->inst, w->handle->file, start, static_cast<uint32_t>(byteLength), w->fileSize);
        }
      }
    }
    if (dir == Directory::Exif && e.tag == kTagInteropIfd) found->interop = e.value;
    if (IsReported(dir, e, (w->inst->state.extensions & kExtMultiValuedMetadata) != 0)) EmitEntry(w, e, name);
    if (dir == Directory::Ifd0 && e.tag >= kTagXpFirst && e.tag <= kTagXpLast && e.count > 1 &&
        e.type != kTypeAscii) {
      if (!EmitXpText(w, e, name)) break;
    }
    if (HandlePosition(w->handle) > w->fileSize) break;
  }
}

// Walks a sub-directory and comes back to where the caller was reading.
void WalkSubDirectory(Walk* w, Directory dir, uint32_t offset, Pointers* found) {
  const uint32_t back = HandlePosition(w->handle);
  uint16_t count = 0;
  if (OpenDirectory(w, offset, &count) && count != 0) WalkEntries(w, dir, count, found);
  HandleSeek(w->handle, back, 0);
}

}  // namespace

// ---- Buffered reads --------------------------------------------------------------

uint32_t HandlePosition(const HostFileHandle* handle) {
  return static_cast<uint32_t>(handle->bufferStart + static_cast<int64_t>(handle->filled) -
                               static_cast<int64_t>(handle->remaining));
}

int32_t HandleRefill(HostFileHandle* handle) {
  HostFile* file = handle->file;
  bool ok = file != nullptr && handle->buffer != nullptr && handle->bufferSize != 0;
  if (ok) {
    handle->bufferStart += handle->filled;
    if (IoQuery64(file)) {
      int64_t position = 0;
      (void)IoTell64(file, &position);
      if (position != handle->bufferStart) ok = IoSeek64(file, handle->bufferStart);
    } else {
      uint32_t position = 0;
      (void)IoTell(file, &position);
      if (position != static_cast<uint32_t>(handle->bufferStart)) {
        ok = IoSeek(file, kSeekFromStart, static_cast<uint32_t>(handle->bufferStart));
      }
    }
  }
  if (ok) {
    uint32_t count = 0;
    ok = IoRead(file, handle->buffer, handle->bufferSize, &count);
    if (ok) {
      if (count > handle->bufferSize) count = handle->bufferSize;  // never trust more than the buffer holds
      handle->filled = count;
      handle->next = handle->buffer + 1;
      if (count == 0) {
        handle->remaining = 0;
        return -1;
      }
      handle->remaining = count - 1;
      return handle->buffer[0];
    }
  }
  handle->filled = 0;
  handle->remaining = 0;
  handle->next = handle->buffer + 1;
  return -1;
}

int32_t HandleGetByte(HostFileHandle* handle) {
  // `remaining` is unsigned in the record; the test after the decrement is
  // the signed one, so an empty buffer (0 - 1) goes to the refill.
  --handle->remaining;
  if (static_cast<int32_t>(handle->remaining) < 0) return HandleRefill(handle);
  return *handle->next++;
}

int32_t HandleSeek(HostFileHandle* handle, uint32_t position, int32_t mode) {
  HostFile* file = handle->file;
  int64_t target = position;
  if (mode == kSeekFromEnd) {
    uint32_t at = 0;
    if (!IoSeek(file, kSeekFromEnd, position) || !IoTell(file, &at)) return -1;
    target = at;
  }
  const int64_t start = handle->bufferStart;
  if (target >= start && target < start + static_cast<int64_t>(handle->filled)) {
    handle->remaining = static_cast<uint32_t>(start + handle->filled - target);
    handle->next = handle->buffer + (handle->filled - handle->remaining);
    return 0;
  }
  handle->remaining = 0;
  handle->filled = 0;
  handle->bufferStart = target;
  return IoSeek(file, kSeekFromStart, static_cast<uint32_t>(target)) ? 0 : -1;
}

uint16_t HandleRead16(HostFileHandle* handle, bool bigEndian) {
  const uint32_t b0 = static_cast<uint32_t>(ByteOrFF(handle));
  const uint32_t b1 = static_cast<uint32_t>(ByteOrFF(handle));
  return static_cast<uint16_t>(bigEndian ? b1 | b0 << 8 : b0 | b1 << 8);
}

uint32_t HandleRead32(HostFileHandle* handle, bool bigEndian) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t b = static_cast<uint32_t>(ByteOrFF(handle));
    v = bigEndian ? (v << 8) | b : v | b << (8 * i);
  }
  return v;
}

uint32_t ExifElementSize(FieldType type) {
  const uint16_t code = FieldTypeCode(type);
  return code < 13 ? kElementSizes[code] : 0;
}

bool IsNumberType(FieldType type) {
  switch (FieldTypeCode(type)) {
    case 1: case 3: case 4: case 5:     // BYTE, SHORT, LONG, RATIONAL
    case 6: case 8: case 9: case 10:    // SBYTE, SSHORT, SLONG, SRATIONAL
      return true;
    default:
      return false;
  }
}

bool FirstNumberValue(FieldType type, const uint8_t* p, bool bigEndian, uint32_t* out) {
  const auto u16 = [bigEndian](const uint8_t* b) {
    return bigEndian ? static_cast<uint32_t>(b[0]) << 8 | b[1] : b[0] | static_cast<uint32_t>(b[1]) << 8;
  };
  const auto u32 = [&u16, bigEndian](const uint8_t* b) {
    return bigEndian ? u16(b) << 16 | u16(b + 2) : u16(b) | u16(b + 2) << 16;
  };
  int64_t v = 0;
  switch (FieldTypeCode(type)) {  // EXIF numbering
    case 1: v = p[0]; break;
    case 3: v = u16(p); break;
    case 4: v = u32(p); break;
    case 6: v = static_cast<int8_t>(p[0]); break;
    case 8: v = static_cast<int16_t>(u16(p)); break;
    case 9: v = static_cast<int32_t>(u32(p)); break;
    case 5:
    case 10: {
      const bool sign = FieldTypeCode(type) == 10;  // SRATIONAL
      const int64_t n = sign ? int64_t{static_cast<int32_t>(u32(p))} : int64_t{u32(p)};
      const int64_t d = sign ? int64_t{static_cast<int32_t>(u32(p + 4))} : int64_t{u32(p + 4)};
      if (d == 0) return false;
      v = n / d;
      break;
    }
    default: return false;
  }
  if (v < 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void HandleReadEntry(HostFileHandle* handle, DirEntry* entry, bool bigEndian) {
  entry->tag = HandleRead16(handle, bigEndian);
  entry->type = static_cast<FieldType>(HandleRead16(handle, bigEndian));
  entry->count = HandleRead32(handle, bigEndian);
  const uint32_t size = ExifElementSize(entry->type);
  // The byte length decides inline or not; formed in 64 bits so a count of
  // 0x80000000 SHORTs is an offset, not an "inline" 0-byte value.
  const uint64_t byteLength = static_cast<uint64_t>(entry->count) * size;
  if (size != 0 && (byteLength > 4 || size == 4 || size == 8)) {
    entry->value = HandleRead32(handle, bigEndian);
  } else if (size == 2) {
    const uint32_t first = HandleRead16(handle, bigEndian);
    const uint32_t second = HandleRead16(handle, bigEndian);
    entry->value = first | second << 16;
  } else {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(ByteOrFF(handle)) << (8 * i);
    entry->value = v;
  }
}

void InlineFileBytes(const DirEntry& entry, bool bigEndian, uint8_t out[4]) {
  const uint32_t v = entry.value;
  const uint32_t size = ExifElementSize(entry.type);
  if (size == 2) {
    const uint16_t halves[2] = {static_cast<uint16_t>(v & 0xFFFF), static_cast<uint16_t>(v >> 16)};
    for (int i = 0; i < 2; ++i) {
      out[2 * i] = static_cast<uint8_t>(bigEndian ? halves[i] >> 8 : halves[i] & 0xFF);
      out[2 * i + 1] = static_cast<uint8_t>(bigEndian ? halves[i] & 0xFF : halves[i] >> 8);
    }
    return;
  }
  if (size >= 4 && bigEndian) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return;
  }
  // Byte-sized and unknown types hold the raw bytes; little-endian words are
  // in file order in memory already.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Formats and values --------------------------------------------------------

namespace {

// MetadataFormats k, which names format k + 1 (scientific, above the
// threshold) and k + 2 (fixed, below it), then those two. `threshold`
// points at a value of `kind`.
void PutSwitchingFormat(FilterInstance* inst, uint32_t formatBase, uint32_t k, uint32_t kind, const void* threshold) {
  const uint32_t id = MetadataFormatId(formatBase, k);
  const uint32_t scientific = MetadataFormatId(formatBase, k + 1);
  const uint32_t fixed = MetadataFormatId(formatBase, k + 2);
  CbTaggedBegin(inst, kNumberFormatBlock, id, nullptr);
  CbAttribute(inst, 2, scientific);
  CbPutValue(inst, kind, threshold);
  CbAttribute(inst, 4, fixed);
  CbPutValue(inst, kind, threshold);
  CbTaggedEnd(inst, kNumberFormatBlock, id);
  DefineNumberFormat(inst, scientific, NumberPicture::Scientific);
  DefineNumberFormat(inst, fixed, NumberPicture::Fixed);
}

}  // namespace

void PutMetadataFormats(FilterInstance* inst, uint32_t formatBase) {
  const uint32_t id1 = MetadataFormatId(formatBase, 1);
  CbTaggedBegin(inst, kNumberFormatBlock, id1, nullptr);
  CbAttribute(inst, 0, 0);
  PutNumberPicture(inst, NumberPicture::Integer);
  CbTaggedEnd(inst, kNumberFormatBlock, id1);

  DefineNumberFormat(inst, MetadataFormatId(formatBase, 5), NumberPicture::Integer);

  // FLOAT and DOUBLE formats switch between their scientific and fixed
  // variants at a threshold the host applies.
  const float floatThreshold = 1.0e10f;
  PutSwitchingFormat(inst, formatBase, 2, kKindFloat32, &floatThreshold);
  const double doubleThreshold = 99999999999999.0;  // host order = little-endian, kind 4
  PutSwitchingFormat(inst, formatBase, 6, kKindDoubleLe, &doubleThreshold);
}

namespace {

// Values of one numeric entry listed when the host asks for all of them.
constexpr uint32_t kMaxListedValues = 4096;

// Every value of a numeric entry (count above 1), separated by spaces:
// integers and floats as numbers, rationals as number '/' number, doubles
// as their 8 bytes in file order with the order's kind. Stops at the end of
// the file or kMaxListedValues values.
void PutAllValues(FilterInstance* inst, HostFileHandle* h, uint32_t base, const DirEntry& e, uint32_t formatBase,
                  bool bigEndian, uint32_t fileSize) {
  const uint32_t size = ExifElementSize(e.type);
  const uint64_t byteLength = static_cast<uint64_t>(e.count) * size;
  uint8_t inlineBytes[4] = {};
  uint32_t position = 0;
  if (byteLength <= 4) {
    InlineFileBytes(e, bigEndian, inlineBytes);
  } else if (!Physical(base, e.value, &position)) {
    return;
  }
  const uint32_t back = HandlePosition(h);
  if (byteLength > 4 && HandleSeek(h, position, 0) != 0) {
    HandleSeek(h, back, 0);
    return;
  }
  const uint32_t integerFormat = MetadataFormatId(formatBase, 1);
  const uint32_t count = e.count < kMaxListedValues ? e.count : kMaxListedValues;
  for (uint32_t i = 0; i < count; ++i) {
    if (byteLength > 4 && !InsideFile(uint64_t{position} + uint64_t{i} * size, size, fileSize)) break;
    uint8_t b[8] = {};
    bool ok = true;
    for (uint32_t k = 0; k < size && ok; ++k) {
      if (byteLength <= 4) {
        b[k] = inlineBytes[i * size + k];
      } else {
        const int32_t c = HandleGetByte(h);
        ok = c >= 0;
        b[k] = static_cast<uint8_t>(c);
      }
    }
    if (!ok) break;
    if (i != 0) CbPutChar(inst, ' ');
    const auto u16 = [bigEndian](const uint8_t* p) {
      return bigEndian ? static_cast<uint32_t>(p[0]) << 8 | p[1] : p[0] | static_cast<uint32_t>(p[1]) << 8;
    };
    const auto u32 = [&u16, bigEndian](const uint8_t* p) {
      return bigEndian ? u16(p) << 16 | u16(p + 2) : u16(p) | u16(p + 2) << 16;
    };
    switch (FieldTypeCode(e.type)) {  // EXIF numbering
      case 1: { const uint32_t v = b[0]; PutNumber(inst, MetadataFormatId(formatBase, 5), kKindUnsigned32, &v); break; }
      case 6: { const int32_t v = static_cast<int8_t>(b[0]); PutNumber(inst, integerFormat, kKindSigned32, &v); break; }
      case 3: { const uint32_t v = u16(b); PutNumber(inst, integerFormat, kKindUnsigned32, &v); break; }
      case 8: { const int32_t v = static_cast<int16_t>(u16(b)); PutNumber(inst, integerFormat, kKindSigned32, &v); break; }
      case 4: { const uint32_t v = u32(b); PutNumber(inst, integerFormat, kKindUnsigned32, &v); break; }
      case 9: { const int32_t v = static_cast<int32_t>(u32(b)); PutNumber(inst, integerFormat, kKindSigned32, &v); break; }
      case 5:
      case 10: {
        const uint32_t kind = e.type == kTypeRational ? kKindUnsigned32 : kKindSigned32;
        const uint32_t numerator = u32(b);
        const uint32_t denominator = u32(b + 4);
        PutNumber(inst, integerFormat, kind, &numerator);
        CbPutChar(inst, '/');
        PutNumber(inst, integerFormat, kind, &denominator);
        break;
      }
      case 11: { const uint32_t bits = u32(b); PutNumber(inst, MetadataFormatId(formatBase, 2), kKindFloat32, &bits); break; }
      case 12:
        CbValueFormat(inst, MetadataFormatId(formatBase, 6));
        CbPutValue(inst, bigEndian ? kKindDoubleBe : kKindDoubleLe, b);
        break;
      default: break;
    }
  }
  HandleSeek(h, back, 0);
}

}  // namespace

void PutTagValue(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, const DirEntry& entry,
                 uint32_t formatBase, bool bigEndian, uint32_t fileSize) {
  if (entry.count == 0) return;
  if (entry.count > 1 && (inst->state.extensions & kExtMultiValuedMetadata) != 0 && IsListedType(entry.type)) {
    PutAllValues(inst, handle, tiffBase, entry, formatBase, bigEndian, fileSize);
    return;
  }
  const uint32_t integerFormat = MetadataFormatId(formatBase, 1);
  const uint32_t size = ExifElementSize(entry.type);
  const uint64_t byteLength = static_cast<uint64_t>(entry.count) * size;
  // Only the first value of a numeric entry is reported. When the values do
  // not fit the field, the field is their offset and the first value is read
  // from there.
  uint32_t field = entry.value;
  switch (FieldTypeCode(entry.type)) {  // EXIF numbering: 6 SBYTE, 8 SSHORT, 9 SLONG, ...
    case 1:
    case 6:
    case 3:
    case 8:
    case 4:
    case 9:
    case 11:
      if (byteLength > 4) {
        uint32_t position;
        if (!Physical(tiffBase, entry.value, &position) || !InsideFile(position, size, fileSize) ||
            !ReadFirstElement(handle, position, size, bigEndian, &field)) {
          return;
        }
      }
      break;
    default:
      break;
  }
  switch (FieldTypeCode(entry.type)) {  // EXIF numbering: 6 SBYTE, 8 SSHORT, 9 SLONG, ...
    case 1: {  // BYTE
      const uint32_t v = field & 0xFF;
      PutNumber(inst, MetadataFormatId(formatBase, 5), kKindUnsigned32, &v);
      return;
    }
    case 6: {  // SBYTE
      const int32_t v = static_cast<int8_t>(field & 0xFF);
      PutNumber(inst, integerFormat, kKindSigned32, &v);
      return;
    }
    case 3: {  // SHORT
      const uint32_t v = field & 0xFFFF;
      PutNumber(inst, integerFormat, kKindUnsigned32, &v);
      return;
    }
    case 8: {  // SSHORT
      const int32_t v = static_cast<int16_t>(field & 0xFFFF);
      PutNumber(inst, integerFormat, kKindSigned32, &v);
      return;
    }
    case 4: {  // LONG
      const uint32_t v = field;
      PutNumber(inst, integerFormat, kKindUnsigned32, &v);
      return;
    }
    case 9: {  // SLONG
      const int32_t v = static_cast<int32_t>(field);
      PutNumber(inst, integerFormat, kKindSigned32, &v);
      return;
    }
    case 5:  // RATIONAL
      PutRational(inst, handle, tiffBase, entry, integerFormat, kKindUnsigned32, bigEndian, fileSize);
      return;
    case 10:  // SRATIONAL
      PutRational(inst, handle, tiffBase, entry, integerFormat, kKindSigned32, bigEndian, fileSize);
      return;
    case 11: {  // FLOAT: the field's bit pattern
      const uint32_t bits = field;
      PutNumber(inst, MetadataFormatId(formatBase, 2), kKindFloat32, &bits);
      return;
    }
    case 12:  // DOUBLE
      PutDouble(inst, handle, tiffBase, entry, MetadataFormatId(formatBase, 6), bigEndian, fileSize);
      return;
    default:  // ASCII, UNDEFINED, 0 and unknown types: characters
      PutBytesValue(inst, handle, tiffBase, entry, bigEndian, fileSize);
      return;
  }
}

// ---- XMP -------------------------------------------------------------------------

void ReleaseXmpStream(FilterInstance* inst) {
  HostFile* stream = inst->state.xmpStream;
  inst->state.xmpStream = nullptr;
  if (stream != nullptr) IoClose(stream);
}

void PutXmpPacket(FilterInstance* inst, HostFile* file, uint32_t start, uint32_t length, uint32_t fileSize) {
  if (length == 0) return;
  const uint32_t knownSize = FileSizeKnown(fileSize) ? fileSize : 0;
  if (!InsideFile(start, length, knownSize)) return;
  if (inst->state.xmpAsDataRef) {
    uint32_t ref = 0;
    CbAllocDataRef(inst, &ref);
    CbDataRefBegin(inst, start, length);
    CbDataRefEnd(inst);
    CbEmbedDataRef(inst, ref);
    return;
  }
  if (!inst->state.xmpToProperties) return;
  ReleaseXmpStream(inst);
  // Byte-range streams take an inclusive last offset.
  HostFile* stream = IoOpenByteRange(file, start, static_cast<uint64_t>(start) + length - 1);
  if (stream == nullptr) return;
  // Kept in the instance while the host's service runs: a bail-out from a
  // callback it makes leaves the stream to the close path.
  inst->state.xmpStream = stream;
  CbTaggedBegin(inst, kXmpBlock, kXmpBlockId, nullptr);
  XMPSPutDocPropsImp(stream, inst->callbacks, inst->user1, inst->user2);
  CbTaggedEnd(inst, kXmpBlock, kXmpBlockId);
  ReleaseXmpStream(inst);
}

// ---- The walk --------------------------------------------------------------------

uint32_t PutExifMetadata(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                         uint32_t fileSize, uint32_t firstId, uint32_t formatId, bool bigEndian) {
  if (handle == nullptr || handle->file == nullptr) return firstId;
  const uint32_t start = HandlePosition(handle);
  uint32_t length = fileSize;
  if (length == 0) {
    if (HandleSeek(handle, 0, kSeekFromEnd) != 0) {
      HandleSeek(handle, start, 0);
      return firstId;
    }
    length = HandlePosition(handle);
    HandleSeek(handle, start, 0);
  }
  if (static_cast<int32_t>(length) <= 0) {
    HandleSeek(handle, start, 0);
    return firstId;
  }
  Walk w{inst, handle, tiffBase, length, formatId, bigEndian, firstId};
  uint16_t count = 0;
  if (!OpenDirectory(&w, ifdOffset, &count)) {
    HandleSeek(handle, start, 0);
    return firstId;
  }
  PutMetadataFormats(inst, formatId);
  if (count != 0) {
    Pointers ifd0{0, 0, 0};
    WalkEntries(&w, Directory::Ifd0, count, &ifd0);
    // Each directory is reported once: a pointer back to a directory already
    // walked (a loop, or two pointers to one place) is not followed.
    const uint32_t exif = ifd0.exif != ifdOffset ? ifd0.exif : 0;
    uint32_t interop = 0;
    if (exif != 0) {
      const uint32_t back = HandlePosition(handle);
      uint16_t exifCount = 0;
      if (OpenDirectory(&w, exif, &exifCount) && exifCount != 0) {
        Pointers inExif{0, 0, 0};
        WalkEntries(&w, Directory::Exif, exifCount, &inExif);
        interop = inExif.interop;
        if (interop != 0 && interop != ifdOffset && interop != exif) {
          Pointers unused{0, 0, 0};
          WalkSubDirectory(&w, Directory::Interop, interop, &unused);
        }
      }
      HandleSeek(handle, back, 0);
    }
    const uint32_t gps = ifd0.gps;
    if (gps != 0 && gps != ifdOffset && gps != exif && gps != interop) {
      Pointers unused{0, 0, 0};
      WalkSubDirectory(&w, Directory::Gps, gps, &unused);
    }
  }
  HandleSeek(handle, start, 0);
  return w.nextId;
}

}  // namespace rasterin
