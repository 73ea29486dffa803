// Plain property scan: the well-known descriptive tags of one TIFF directory
// (and of the EXIF directory it points to) become named document properties:
// dimensions as numbers in their own integer formats, texts byte by byte, the
// Windows XP tags as 16-bit characters, UserComment after its character code.
//
// Inputs: the handle's HostFile, the physical base the directory offsets are
// relative to, the first directory's offset and the byte order. Positions
// handed to the reads below are physical (base already added). The HostFile
// position is restored on return. State kept between calls: none (ids live in
// nextObjectId).
//
// Bounds: every sum of base, offset and length is formed in 64 bits; texts are
// read in small chunks into a local buffer and stop at the first short read;
// the directory chain is bounded by a fixed visited set (a full set ends the
// scan rather than forgetting an offset and risking a loop).
#include "metadata/tiff_properties.h"

#include <cstring>

#include "core/tag_seen_set.h"
#include "host/host_io.h"
#include "metadata/exif.h"
#include "metadata/property_output.h"
#include "host/host_callbacks.h"

namespace rasterin {

namespace {

constexpr uint16_t kTagExifIfd = 34665;
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kChunkBytes = 64;

enum class Kind : uint8_t { Number, Text, Text16, Comment };

struct KnownTag {
  uint16_t tag;
  Kind kind;
  const char* name;
};

constexpr KnownTag kKnownTags[] = {
    {256, Kind::Number, "ImageWidth"},
    {257, Kind::Number, "ImageLength"},
    {270, Kind::Text, "ImageDescription"},
    {271, Kind::Text, "Make"},
    {272, Kind::Text, "Model"},
    {305, Kind::Text, "Software"},
    {306, Kind::Text, "DateTime"},
    {315, Kind::Text, "Artist"},
    {33432, Kind::Text, "Copyright"},
    {36867, Kind::Text, "DateTimeOriginal"},
    {37510, Kind::Comment, "UserComment"},
    {40091, Kind::Text16, "Title"},
    {40092, Kind::Text16, "Comment"},
    {40093, Kind::Text16, "Author"},
    {40094, Kind::Text16, "Keywords"},
    {40095, Kind::Text16, "Subject"},
    {40962, Kind::Number, "PixelXDimension"},
    {40963, Kind::Number, "PixelYDimension"},
};

const KnownTag* FindTag(uint16_t tag) {
  for (const KnownTag& k : kKnownTags) {
    if (k.tag == tag) return &k;
  }
  return nullptr;
}

struct Scan {
  FilterInstance* inst;
  HostFile* file;
  uint32_t base;
  uint32_t fileSize;  // the instance's: 0 unknown, 0xFFFFFFFF tell failed
  bool bigEndian;
};

// Reads up to `length` bytes at a physical position; returns the bytes read
// (0 on a failed seek or read).
uint32_t ReadAt(HostFile* file, uint64_t position, uint8_t* buffer, uint32_t length) {
  if (position > 0xFFFFFFFFu || !IoSeek(file, kSeekFromStart, static_cast<uint32_t>(position))) return 0;
  uint32_t count = 0;
  if (!IoRead(file, buffer, length, &count)) return 0;
  return count > length ? length : count;
}

uint32_t Load16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint32_t>(p[0]) << 8 | p[1] : p[0] | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t Load32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? Load16(p, true) << 16 | Load16(p + 2, true) : Load16(p, false) | Load16(p + 2, false) << 16;
}

// One entry as read from the file, with the value field both as the number
// the directory readers see (host order) and as its raw bytes in file order.
struct Entry {
  uint16_t tag;
  FieldType type;
  uint32_t count;
  uint32_t value;
  uint8_t raw[4];
  uint64_t byteLength;  // count x element size (unknown types: 1 byte per element)
};

void ParseEntry(const uint8_t bytes[12], bool bigEndian, Entry* e) {
  e->tag = static_cast<uint16_t>(Load16(bytes, bigEndian));
  e->type = static_cast<FieldType>(Load16(bytes + 2, bigEndian));
  e->count = Load32(bytes + 4, bigEndian);
  for (int i = 0; i < 4; ++i) e->raw[i] = bytes[8 + i];
  const uint32_t size = ExifElementSize(e->type);
  e->byteLength = static_cast<uint64_t>(e->count) * (size != 0 ? size : 1);
  if (e->byteLength <= 4 && size == 2) {
    e->value = Load16(bytes + 8, bigEndian) | Load16(bytes + 10, bigEndian) << 16;
  } else if (e->byteLength <= 4 && size <= 1) {
    e->value = Load32(bytes + 8, false);  // raw bytes in memory order
  } else {
    e->value = Load32(bytes + 8, bigEndian);
  }
}

// The first value of a number tag stored in any integer or rational type;
// a negative value is absent (no property). Other types report 0.
void PutNumberTag(Scan* s, const Entry& e, const char* name) {
  uint32_t v = 0;
  if (IsNumberType(e.type)) {
    const uint32_t size = ExifElementSize(e.type);
    uint8_t bytes[8] = {};
    if (e.byteLength <= 4) {
      std::memcpy(bytes, e.raw, 4);
    } else if (ReadAt(s->file, static_cast<uint64_t>(s->base) + e.value, bytes, size) != size) {
      // Several values (or a rational): the field is their offset, and the
      // first value counts.
      return;
    }
    if (!FirstNumberValue(e.type, bytes, s->bigEndian, &v)) return;
  }
  PutOwnFormatNumberProperty(s->inst, name, v);
}

// Passes the text bytes at a physical position. Byte mode leaves out a
// final NUL (the terminator of an ASCII value) but keeps a final character;
// with `endAtNul` (ASCII values) the first NUL ends the text, as other
// readers show it (a camera's "ION230", NUL, garbage). 16-bit mode pairs
// bytes into little-endian units and leaves out zero units.
void PutFileText(Scan* s, uint64_t position, uint64_t length, bool sixteenBit, bool keepLast, bool endAtNul) {
  uint8_t chunk[kChunkBytes];
  uint64_t done = 0;
  int32_t pendingLow = -1;
  while (done < length) {
    const uint32_t want = static_cast<uint32_t>(length - done < kChunkBytes ? length - done : kChunkBytes);
    const uint32_t got = ReadAt(s->file, position + done, chunk, want);
    for (uint32_t i = 0; i < got; ++i) {
      const uint64_t index = done + i;
      if (sixteenBit) {
        if (pendingLow < 0) {
          pendingLow = chunk[i];
        } else {
          const uint32_t unit = static_cast<uint32_t>(pendingLow) | static_cast<uint32_t>(chunk[i]) << 8;
          pendingLow = -1;
          if (unit != 0) CbPutChar(s->inst, unit);
        }
      } else if (endAtNul && chunk[i] == 0) {
        return;
      } else if (keepLast || index + 1 < length || chunk[i] != 0) {
        CbPutChar(s->inst, chunk[i]);
      }
    }
    if (got < want) return;  // end of the data or a failed read
    done += got;
  }
}

bool TextFits(const Scan* s, const Entry& e) {
  // Texts longer than 5 bytes must lie inside the file; an unknown length
  // (0) leaves them out.
  if (e.byteLength <= 5) return true;
  const uint64_t end = static_cast<uint64_t>(s->base) + e.value + e.byteLength;
  return end <= s->fileSize;
}

void PutTextTag(Scan* s, const Entry& e, const KnownTag& known) {
  const bool sixteenBit = known.kind == Kind::Text16;
  const PropertyRecord record{TakeObjectId(s->inst), 0};
  BeginCustomProperty(s->inst, &record, sixteenBit ? kCharSetUcs2Code : kCharSetDefaultCode, known.name);
  if (e.byteLength <= 4) {
    // Inline: the field's own bytes, in file order.
    if (sixteenBit) {
      for (uint64_t i = 0; i + 1 < e.byteLength; i += 2) {
        const uint32_t unit = e.raw[i] | static_cast<uint32_t>(e.raw[i + 1]) << 8;
        if (unit != 0) CbPutChar(s->inst, unit);
      }
    } else {
      for (uint64_t i = 0; i < e.byteLength; ++i) {
        if (e.raw[i] == 0 && (i + 1 == e.byteLength || e.type == kTypeAscii)) break;
        CbPutChar(s->inst, e.raw[i]);
      }
    }
  } else {
    uint64_t position = static_cast<uint64_t>(s->base) + e.value;
    uint64_t length = e.byteLength;
    bool keepLast = false;
    if (known.kind == Kind::Comment && e.byteLength >= 9) {
      uint8_t code[8];
      if (ReadAt(s->file, position, code, 8) != 8) {
        EndProperty(s->inst, record.code);
        return;
      }
      const CommentCode commentCode = ClassifyCommentCode(code);
      PutCommentCharSet(s->inst, commentCode);
      // 16-bit comment text goes out byte by byte for the host to pair, so
      // none of its bytes is dropped.
      keepLast = commentCode == CommentCode::Unicode;
      position += 8;
      length -= 8;
    }
    PutFileText(s, position, length, sixteenBit, keepLast, e.type == kTypeAscii);
  }
  EndProperty(s->inst, record.code);
}

}  // namespace

void PutTiffTagProperties(FilterInstance* inst, HostFileHandle* handle, uint32_t tiffBase, uint32_t ifdOffset,
                          uint16_t byteOrder, uint32_t limit) {
  if (handle == nullptr || handle->file == nullptr) return;
  Scan s{inst, handle->file, tiffBase, limit, byteOrder == kByteOrderBig};
  uint32_t returnTo = 0;
  const bool haveReturn = IoTell(s.file, &returnTo);

  uint32_t visited[kMaxDirectories];
  uint32_t visitedCount = 0;
  uint32_t directory = ifdOffset;
  while (directory != 0 && visitedCount < kMaxDirectories) {
    bool seen = false;
    for (uint32_t i = 0; i < visitedCount; ++i) seen = seen || visited[i] == directory;
    if (seen) break;
    visited[visitedCount++] = directory;

    const uint64_t directoryPos = static_cast<uint64_t>(tiffBase) + directory;
    uint8_t countBytes[2];
    if (ReadAt(s.file, directoryPos, countBytes, 2) != 2) break;
    const uint32_t count = Load16(countBytes, s.bigEndian);
    uint32_t exifDirectory = 0;
    TagSeenSet tags;
    ClearTagsSeen(&tags);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entryPos = directoryPos + 2 + 12ull * i;
      uint8_t bytes[12];
      const bool read = ReadAt(s.file, entryPos, bytes, 12) == 12;
      Entry e{};
      if (read) ParseEntry(bytes, s.bigEndian, &e);
      // A repeated entry is passed over: the first one counts.
      if (read && FirstOccurrence(&tags, e.tag)) {
        if (e.tag == kTagExifIfd) {
          if (e.count != 0 && e.value != 0) exifDirectory = e.value == directory ? 0 : e.value;
        } else if (const KnownTag* known = FindTag(e.tag)) {
          if (known->kind == Kind::Number) {
            if (e.count != 0 && e.value != 0) PutNumberTag(&s, e, known->name);
          } else if (e.count != 0 && (e.byteLength <= 4 || e.value != 0) && TextFits(&s, e)) {
            // An inline text's field is its characters, so only an
            // out-of-line one needs a non-zero offset.
            PutTextTag(&s, e, *known);
          }
        }
      }
      // Leave the directory past the end of the file or after a failed read.
      if (entryPos + 12 > s.fileSize || !read) break;
    }
    directory = exifDirectory;
  }
  if (haveReturn) IoSeek(s.file, kSeekFromStart, returnTo);
}

}  // namespace rasterin
