// The CLI's own structure reader (see file_facts.h).
//
// TIFF: classic (version 42, 12-byte entries, 32-bit offsets) and BigTIFF
// (version 43, 20-byte entries, 64-bit counts and offsets) are both read,
// so `info` can describe a BigTIFF the filter refuses. Offsets are
// TIFF-relative; `base` (the wrapper's header position) is added on every
// read. A value is inline when count × element size fits the entry's value
// field (4 bytes classic, 8 BigTIFF).
#include "file_facts.h"

#include "rasterin/options.h"

#include <unistd.h>

#include <cstring>
#include <set>

namespace rasterin_cli {
namespace {

// Values read from one array entry (BitsPerSample, ExtraSamples, ...): more
// than this says nothing more to a reader and is not read.
constexpr uint64_t kMaxValues = 16;
// Directories followed along the main chain.
constexpr size_t kMaxDirectories = 65536;
// Entries of one directory (a classic directory holds at most 65535).
constexpr uint64_t kMaxEntries = 1u << 20;
// Marker segments read before the first scan.
constexpr uint32_t kMaxSegments = 4096;
// Bytes searched for the next marker after a segment (stray bytes).
constexpr uint64_t kMaxMarkerSearch = 65536;

// The type codes of the TIFF and BigTIFF standards. They are compared with the raw 16-bit type of
// an entry, so the numbers must stay as they are.
enum TiffType : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7, kSShort = 8,
  kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13, kLong8 = 16, kSLong8 = 17, kIfd8 = 18
};

// Bytes per value of an entry type, or 0 for an unknown code. ReadIntegers depends on that 0: it
// refuses the entry before dividing by the size.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined:
      return 1;
    case kShort: case kSShort:
      return 2;
    case kLong: case kSLong: case kFloat: case kIfd:
      return 4;
    case kRational: case kSRational: case kDouble: case kLong8: case kSLong8: case kIfd8:
      return 8;
    default:
      return 0;
  }
}

// Reads numbers in the file's byte order at TIFF-relative positions. The readers return false
// without touching the output when the bytes are out of reach, so callers keep their default. It
// holds the source by reference, so the source must outlive the reader.
class TiffReader {
 public:
  TiffReader(const ByteSource& source, uint64_t base, bool bigEndian, bool bigTiff)
      : source_(source), base_(base), bigEndian_(bigEndian), bigTiff_(bigTiff) {}

  bool U16(uint64_t tiffPos, uint16_t* out) const {
    uint8_t b[2];
    if (!ReadRel(tiffPos, b, 2)) return false;
    *out = bigEndian_ ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
    return true;
  }
  bool U32(uint64_t tiffPos, uint32_t* out) const {
    uint8_t b[4];
    if (!ReadRel(tiffPos, b, 4)) return false;
    *out = Decode(b, 4);
    return true;
  }
  bool U64(uint64_t tiffPos, uint64_t* out) const {
    uint8_t b[8];
    if (!ReadRel(tiffPos, b, 8)) return false;
    *out = Decode64(b, 8);
    return true;
  }
  bool ReadRel(uint64_t tiffPos, void* out, size_t length) const {
    // Offsets come from the file and can be any 64-bit value; without this check a huge one would
    // wrap past zero once the base is added and read from the wrong place.
    if (tiffPos > UINT64_MAX - base_) return false;
    return source_.Read(base_ + tiffPos, out, length);
  }
  // Keeps the low 32 bits of the decoded value, so it suits fields of at most 4 bytes; wider ones
  // need Decode64.
  uint32_t Decode(const uint8_t* b, size_t n) const { return static_cast<uint32_t>(Decode64(b, n)); }
  uint64_t Decode64(const uint8_t* b, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      // Bytes are taken from the most significant down: forwards in a big-endian file, backwards
      // in a little-endian one. The little-endian bytes 2A 00 are visited as 00, then 2A, giving
      // 42.
      const size_t k = bigEndian_ ? i : n - 1 - i;
      v = v << 8 | b[k];
    }
    return v;
  }
  bool bigTiff() const { return bigTiff_; }
  uint64_t base() const { return base_; }
  const ByteSource& source() const { return source_; }

 private:
  const ByteSource& source_;
  uint64_t base_;
  bool bigEndian_;
  bool bigTiff_;
};

// One directory entry in a form common to both layouts: ReadDirectory widens the classic count to
// 64 bits and records how many bytes of the value field are real.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint64_t count = 0;
  // Kept undecoded because only the type and count tell whether it holds values or an offset to
  // them.
  uint8_t field[8] = {};  // the value field as stored
  uint32_t fieldSize = 4;
};

// Unsigned integer values of an entry (BYTE, SHORT, LONG, LONG8, IFD and
// their signed forms read as stored), up to `max`; false when the values
// cannot be read.
bool ReadIntegers(const TiffReader& r, const Entry& e, uint64_t max, std::vector<uint64_t>* out) {
  // `max` must not exceed kMaxValues, since the buffer for values stored elsewhere has room for
  // that many 8-byte values.
  const uint32_t size = TypeSize(e.type);
  if (size == 0 || e.type == kRational || e.type == kSRational || e.type == kFloat || e.type == kDouble) {
    return false;
  }
  const uint64_t n = e.count < max ? e.count : max;
  // Keeps the multiplication below from wrapping; a wrapped total could look small enough to be
  // inline.
  if (e.count > UINT64_MAX / size) return false;
  // The declared count, not the clipped one, decides where the values are. Three SHORTs in a
  // classic file make 6 bytes, more than the field's 4, so the field is an offset even when the
  // caller asks for one value; then only 2 bytes are read there.
  const uint64_t total = e.count * size;
  out->clear();
  if (total <= e.fieldSize) {
    // Inline values start at the first byte of the field in either byte order, so each is decoded
    // from its own slot and not from the field as one number. A count of zero also ends here, with
    // an empty list and true.
    for (uint64_t i = 0; i < n; ++i) out->push_back(r.Decode64(e.field + i * size, size));
    return true;
  }
  const uint64_t at = r.Decode64(e.field, e.fieldSize);
  uint8_t buf[kMaxValues * 8];
  if (!r.ReadRel(at, buf, static_cast<size_t>(n * size))) return false;
  for (uint64_t i = 0; i < n; ++i) out->push_back(r.Decode64(buf + i * size, size));
  return true;
}

// Asks for a single value, so a long array such as the strip offsets costs one small read. An
// entry with a count of zero gives false.
bool ReadFirst(const TiffReader& r, const Entry& e, uint64_t* out) {
  std::vector<uint64_t> v;
  if (!ReadIntegers(r, e, 1, &v) || v.empty()) return false;
  *out = v.front();
  return true;
}

// A 64-bit value that does not fit 32 bits counts as absent rather than being cut to a wrong
// number.
std::optional<uint32_t> First32(const TiffReader& r, const Entry& e) {
  uint64_t v = 0;
  if (!ReadFirst(r, e, &v) || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// At most kMaxValues values are returned, and an empty list when the entry cannot be read.
// ReadDirectory keeps the declared count separately where the true number matters.
std::vector<uint32_t> Values32(const TiffReader& r, const Entry& e) {
  std::vector<uint64_t> v;
  std::vector<uint32_t> out;
  if (!ReadIntegers(r, e, kMaxValues, &v)) return out;
  for (uint64_t x : v) out.push_back(static_cast<uint32_t>(x));
  return out;
}

// Numerator and denominator are returned as stored, without reducing them or checking for a zero
// denominator, so a caller that divides must check. Signed rationals are decoded as unsigned.
std::optional<Rational> ReadRational(const TiffReader& r, const Entry& e) {
  if ((e.type != kRational && e.type != kSRational) || e.count == 0) {
    // A plain integer resolution is read as n/1.
    if (auto v = First32(r, e)) return Rational{*v, 1};
    return std::nullopt;
  }
  uint8_t b[8];
  // A rational takes 8 bytes: it fits the BigTIFF value field, while a classic entry can only hold
  // the offset to it.
  if (r.bigTiff()) {
    std::memcpy(b, e.field, 8);
  } else if (!r.ReadRel(r.Decode(e.field, 4), b, 8)) {
    return std::nullopt;
  }
  return Rational{r.Decode(b, 4), r.Decode(b + 4, 4)};
}

// Marker walk of one JPEG stream from `at` (physical) up to its first scan.
void ReadJpeg(const ByteSource& s, uint64_t at, JpegFacts* j) {
  uint8_t b[2];
  if (!s.Read(at, b, 2) || b[0] != 0xFF || b[1] != 0xD8) {
    j->problem = "no JPEG start marker";
    return;
  }
  j->seen = true;
  uint64_t pos = at + 2;
  for (uint32_t segment = 0; segment < kMaxSegments; ++segment) {
    // Find 0xFF, skip fill bytes, take the marker code.
    uint8_t c = 0;
    uint64_t searched = 0;
    // Stray bytes before a marker are tolerated, up to a limit for each segment so that damaged
    // data does not cause a byte-by-byte read of a large file. When a read fails, `c` keeps its
    // last value, which is not 0xFF, and the test below reports it.
    while (s.Read(pos, &c, 1) && c != 0xFF && searched < kMaxMarkerSearch) {
      ++pos;
      ++searched;
    }
    if (c != 0xFF) {
      j->problem = "no marker where one should be";
      return;
    }
    while (s.Read(pos, &c, 1) && c == 0xFF) ++pos;
    // The loop above stops either on a marker code or at the end of the data, with `c` still 0xFF
    // in the second case. Reading the same byte again tells the two apart.
    if (!s.Read(pos, &c, 1)) {
      j->problem = "the stream ends before its first scan";
      return;
    }
    ++pos;
    const uint8_t marker = c;
    // These markers stand alone, and reading the next two bytes as a length would throw the walk
    // off its track.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9) {
      j->problem = "the stream ends before its first scan";
      return;
    }
    uint8_t lb[2];
    if (!s.Read(pos, lb, 2)) {
      j->problem = "the stream ends inside a marker segment";
      return;
    }
    // The stored length counts its own two bytes, so values below 2 are impossible, and
    // subtracting 2 below would wrap. A length of 17 means a body of 15 bytes.
    const uint32_t length = static_cast<uint32_t>(lb[0] << 8 | lb[1]);
    if (length < 2) {
      j->problem = "a marker segment with a length below 2";
      return;
    }
    const uint64_t body = pos + 2;
    const uint32_t bodyLength = length - 2;
    // The first 32 bytes are enough for every test below except the component list, which is read
    // separately. Each branch still checks the segment's length, because a short segment leaves
    // zeros here.
    uint8_t head[32] = {};
    const size_t headLength = bodyLength < sizeof head ? bodyLength : sizeof head;
    if (!s.Read(body, head, headLength)) {
      j->problem = "the stream ends inside a marker segment";
      return;
    }
    // The range C0 to CF holds the frame headers, except for C4 (Huffman tables), C8 (reserved)
    // and CC (arithmetic conditioning), which must not be taken for one.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The first frame header wins; later ones do not overwrite it. Six bytes cover the
      // precision, height, width and component count.
      if (j->sofMarker == 0 && bodyLength >= 6) {
        j->sofMarker = marker;
        j->precision = head[0];
        j->height = static_cast<uint32_t>(head[1] << 8 | head[2]);
        j->width = static_cast<uint32_t>(head[3] << 8 | head[4]);
        const uint32_t count = head[5];
        // The loop is bounded by the segment as well as by the stated count, so a count that is
        // too large yields just the components present. With a 15-byte body, i = 2 reaches byte 14
        // and is read, while i = 3 would need byte 17.
        for (uint32_t i = 0; i < count && 6 + 3 * i + 2 < bodyLength; ++i) {
          uint8_t comp[3];
          if (!s.Read(body + 6 + 3 * i, comp, 3)) break;
          // One byte holds both sampling factors, horizontal in the high four bits: 0x21 gives h =
          // 2 and v = 1.
          j->components.push_back({comp[0], static_cast<uint32_t>(comp[1] >> 4), static_cast<uint32_t>(comp[1] & 15)});
        }
      }
    } else if (marker == 0xDD && bodyLength >= 2) {
      j->restartInterval = static_cast<uint32_t>(head[0] << 8 | head[1]);
    } else if (marker == 0xE0 && headLength >= 7 && std::memcmp(head, "JFIF\0", 5) == 0) {
      j->jfif = true;
      j->jfifVersion = static_cast<uint32_t>(head[5] << 8 | head[6]);
    } else if (marker == 0xE1 && headLength >= 6 && std::memcmp(head, "Exif\0", 5) == 0) {
      j->exif = true;
    } else if (marker == 0xE1 && headLength >= 29 && std::memcmp(head, "http://ns.adobe.com/xap/1.0/", 28) == 0) {
      j->xmp = true;
    } else if (marker == 0xE2 && headLength >= 14 && std::memcmp(head, "ICC_PROFILE\0", 12) == 0) {
      j->icc = true;
      // A profile may be split over several segments, so their sizes add up. Each one starts with
      // 14 bytes that are not profile data: the 12-byte name, a sequence number and the number of
      // pieces.
      j->iccBytes += bodyLength - 14;
    } else if (marker == 0xEE && headLength >= 12 && std::memcmp(head, "Adobe", 5) == 0) {
      // The transform byte follows the 5-byte name and three 2-byte fields. ColourSpace uses it to
      // tell RGB from YCbCr and CMYK from YCCK.
      j->adobeTransform = head[11];
    } else if (marker == 0xDA) {
      return;  // the scan data follows
    }
    pos = body + bodyLength;
  }
  j->problem = "too many marker segments before the first scan";
}

// False when not even the entry count can be read at `offset`.
bool ReadDirectory(const TiffReader& r, uint64_t offset, DirectoryFacts* d, uint64_t* next) {
  d->offset = offset;
  *next = 0;
  uint64_t count = 0;
  uint64_t entriesAt = 0;
  const uint32_t entrySize = r.bigTiff() ? 20 : 12;
  if (r.bigTiff()) {
    if (!r.U64(offset, &count)) {
      d->problem = "directory at byte " + std::to_string(offset) + " lies outside the file";
      return false;
    }
    entriesAt = offset + 8;
  } else {
    uint16_t c16 = 0;
    if (!r.U16(offset, &c16)) {
      d->problem = "directory at byte " + std::to_string(offset) + " lies outside the file";
      return false;
    }
    count = c16;
    entriesAt = offset + 2;
  }
  const uint64_t size = r.source().Size();
  if (count == 0) {
    d->problem = "directory without entries";
    return true;
  }
  // The count must be checked before the block is allocated, since a BigTIFF count is a 64-bit
  // number from the file. In a classic file of 1000 bytes, 1000 / 12 allows at most 83 entries.
  // The limit also keeps the products below from overflowing.
  if (count > size / entrySize || count > kMaxEntries) {
    d->problem = "directory of " + std::to_string(count) + " entries is larger than the file";
    return true;
  }
  d->entries = static_cast<uint32_t>(count);
  // The pointer to the next directory follows the last entry. A classic directory at byte 8 with
  // 10 entries has its entries from byte 10 and the pointer at 10 + 120 = 130.
  const uint64_t nextAt = entriesAt + count * entrySize;
  std::vector<uint8_t> block(static_cast<size_t>(count * entrySize));
  if (!r.ReadRel(entriesAt, block.data(), block.size())) {
    d->problem = "directory at byte " + std::to_string(offset) + " is cut short by the end of the file";
    return true;
  }
  if (r.bigTiff()) {
    // A file that ends right after the entries is accepted: the missing pointer reads as 0, which
    // ends the chain.
    if (!r.U64(nextAt, next)) *next = 0;
  } else {
    uint32_t n32 = 0;
    if (r.U32(nextAt, &n32)) *next = n32;
  }

  // A tag repeated in one directory counts once: the first entry, as the
  // filter reads it.
  std::set<uint16_t> seen;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = block.data() + i * entrySize;
    Entry e;
    e.tag = static_cast<uint16_t>(r.Decode(p, 2));
    e.type = static_cast<uint16_t>(r.Decode(p + 2, 2));
    if (r.bigTiff()) {
      e.count = r.Decode64(p + 4, 8);
      std::memcpy(e.field, p + 12, 8);
      e.fieldSize = 8;
    } else {
      e.count = r.Decode(p + 4, 4);
      std::memcpy(e.field, p + 8, 4);
      e.fieldSize = 4;
    }
    // The tag is marked as seen before its value is read, so a later duplicate does not stand in
    // for a first entry that proved unreadable.
    if (!seen.insert(e.tag).second) continue;
    uint64_t v = 0;
    switch (e.tag) {
      case 254: d->subfileType = First32(r, e); break;
      case 256: d->width = First32(r, e); break;
      case 257: d->height = First32(r, e); break;
      case 258:
        d->bitsPerSample = Values32(r, e);
        // The list stops at kMaxValues, so the declared count is kept beside it, held to the
        // largest 32-bit number instead of wrapping.
        d->bitsPerSampleCount = static_cast<uint32_t>(e.count > UINT32_MAX ? UINT32_MAX : e.count);
        break;
      case 259: d->compression = First32(r, e); break;
      case 262: d->photometric = First32(r, e); break;
      case 266: d->fillOrder = First32(r, e); break;
      case 273:
        d->hasStripOffsets = true;
        d->stripCount = e.count;
        // The first strip's offset is where the JPEG data is looked for further down. If it cannot
        // be read, the strips still count as present.
        if (ReadFirst(r, e, &v)) d->firstDataOffset = v;
        break;
      case 274: d->orientation = First32(r, e); break;
      case 277: d->samplesPerPixel = First32(r, e); break;
      case 278: d->rowsPerStrip = First32(r, e); break;
      case 279: d->hasStripByteCounts = true; break;
      case 282: d->xResolution = ReadRational(r, e); break;
      case 283: d->yResolution = ReadRational(r, e); break;
      case 284: d->planar = First32(r, e); break;
      case 296: d->resolutionUnit = First32(r, e); break;
      case 317: d->predictor = First32(r, e); break;
      case 320: d->hasColorMap = true; break;
      case 322: d->tiled = true; d->tileWidth = First32(r, e); break;
      case 323: d->tiled = true; d->tileLength = First32(r, e); break;
      case 324:
        d->tiled = true;
        d->hasTileOffsets = true;
        d->tileCount = e.count;
        // Strip offsets take precedence over tile offsets whichever entry comes first: this line
        // leaves an earlier strip offset alone, and the strip case overwrites an earlier tile
        // offset.
        if (ReadFirst(r, e, &v) && !d->hasStripOffsets) d->firstDataOffset = v;
        break;
      case 325: d->tiled = true; d->hasTileByteCounts = true; break;
      // Only the number of sub-directories is noted; they are not followed.
      case 330: d->subIfds = e.count; break;
      case 338:
        d->extraSamples = Values32(r, e);
        d->extraSamplesCount = static_cast<uint32_t>(e.count > UINT32_MAX ? UINT32_MAX : e.count);
        break;
      case 339: d->sampleFormat = Values32(r, e); break;
      case 347: d->hasJpegTables = true; break;
      case 513:
        if (ReadFirst(r, e, &v)) {
          d->hasJpegInterchange = true;
          d->jpegInterchangeOffset = v;
        }
        break;
      case 530: d->ycbcrSubsampling = Values32(r, e); break;
      case 700: d->xmp = true; break;
      case 33723: d->iptc = true; break;
      case 34665: d->exifIfd = true; break;
      case 34853: d->gpsIfd = true; break;
      case 34675:
        d->icc = true;
        d->iccBytes = e.count;
        break;
      default: break;
    }
  }
  // The frame of the JPEG data says what the filter's JPEG decoder will see:
  // the interchange stream of old-style JPEG, or the first strip or tile.
  const uint32_t compression = d->Compression();
  // This must come after the loop, because compression and data offsets may appear in any order.
  // The stored offset is relative to the TIFF header while ReadJpeg wants a physical position, so
  // the base is added, after making sure the sum does not wrap.
  if (compression == 6 && d->hasJpegInterchange && d->jpegInterchangeOffset <= UINT64_MAX - r.base()) {
    ReadJpeg(r.source(), r.base() + d->jpegInterchangeOffset, &d->jpeg);
  } else if (compression == 7 && d->firstDataOffset && *d->firstDataOffset <= UINT64_MAX - r.base()) {
    ReadJpeg(r.source(), r.base() + *d->firstDataOffset, &d->jpeg);
  }
  return true;
}

// Reads the header at `base` and follows the directory chain. Problems of the chain go to
// `chainProblem`, those of a single directory to that directory, and what was read before stays in
// `f`. The caller has already checked the byte-order mark.
void ReadTiff(const ByteSource& s, uint64_t base, FileFacts* f) {
  uint8_t h[16] = {};
  if (!s.Read(base, h, 8)) {
    f->chainProblem = "the TIFF header is cut short";
    return;
  }
  f->bigEndian = h[0] == 'M';
  const uint16_t version = f->bigEndian ? static_cast<uint16_t>(h[2] << 8 | h[3]) : static_cast<uint16_t>(h[3] << 8 | h[2]);
  const bool big = version == 43;
  // Replaces the container the caller set, so a BigTIFF inside a wrapper is reported as BigTIFF
  // too.
  if (big) f->container = Container::BigTiff;
  TiffReader r(s, base, f->bigEndian, big);
  uint64_t first = 0;
  if (big) {
    uint16_t offsetSize = 0;
    // BigTIFF states its offset size at byte 4 and has the first directory's offset at byte 8. The
    // reader handles 8-byte offsets only, so another size ends the reading here.
    if (!r.U16(4, &offsetSize) || offsetSize != 8 || !r.U64(8, &first)) {
      f->chainProblem = "the BigTIFF header is damaged";
      return;
    }
  } else {
    uint32_t first32 = 0;
    if (!r.U32(4, &first32)) {
      f->chainProblem = "the TIFF header is cut short";
      return;
    }
    first = first32;
  }
  std::set<uint64_t> visited;
  for (uint64_t at = first; at != 0;) {
    if (f->directories.size() >= kMaxDirectories) {
      f->chainProblem = "more than " + std::to_string(kMaxDirectories) + " directories";
      f->chainCapped = true;
      return;
    }
    // Each directory offset may appear once. A chain 8, 200, 8 stops at the second 8 with two
    // directories kept, where it would otherwise go round until the directory limit.
    if (!visited.insert(at).second) {
      f->chainProblem = "the directory chain loops back to byte " + std::to_string(at);
      return;
    }
    DirectoryFacts d;
    uint64_t next = 0;
    const bool reachable = ReadDirectory(r, at, &d, &next);
    const bool stop = !d.problem.empty();
    // An unreachable first directory is not caught here: it is added below with its problem, so
    // the file has a page that carries the reason.
    if (!reachable && !f->directories.empty()) {
      // A next-directory pointer to where no entry count can be read ends
      // the chain; it is not a page.
      f->chainProblem = "the next directory pointer " + std::to_string(at) + " lies outside the file";
      return;
    }
    f->directories.push_back(std::move(d));
    // A directory with a problem is the last one listed, because its next pointer was not read.
    if (stop) return;
    at = next;
  }
}

bool IsTiffMark(const uint8_t* b) { return (b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'); }

}  // namespace

// The second test is written as a subtraction because `at + length` could wrap; the first test
// keeps that subtraction from going below zero. A read of zero bytes at the very end succeeds.
bool MemorySource::Read(uint64_t at, void* out, size_t length) const {
  if (at > size_ || length > size_ - at) return false;
  if (length) std::memcpy(out, data_ + at, length);
  return true;
}

bool FileSource::Read(uint64_t at, void* out, size_t length) const {
  if (at > size_ || length > size_ - at) return false;
  size_t done = 0;
  while (done < length) {
    // pread takes its own position and leaves the descriptor's offset alone. It may return fewer
    // bytes than asked, hence the loop; an error or an end of file before `length` bytes makes the
    // whole read fail, possibly with part of `out` already written.
    const ssize_t got = pread(fd_, static_cast<uint8_t*>(out) + done, length - done, static_cast<off_t>(at + done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Gives an empty string without a frame header. The named processes are tested first, and what is
// left over is extended sequential.
std::string JpegFacts::Process() const {
  if (sofMarker == 0) return "";
  std::string p = Hierarchical() ? "hierarchical " : "";
  if (sofMarker == 0xC0) {
    p += "baseline";
  } else if (Progressive()) {
    p += "progressive";
  } else if (Lossless()) {
    p += "lossless";
  } else {
    p += "extended sequential";
  }
  if (Arithmetic()) p += ", arithmetic";
  return p;
}

std::string JpegFacts::Sampling() const {
  std::string s;
  for (const JpegComponent& c : components) {
    if (!s.empty()) s += ',';
    s += std::to_string(c.h) + "x" + std::to_string(c.v);
  }
  return s;
}

// Gives the usual J:a:b name from the ratio of luma to chroma factors, or an empty string when the
// chroma components differ, the ratio is not whole or it has no name here. Factors 2x2, 1x1, 1x1
// give 2 and 2, hence 4:2:0.
std::string JpegFacts::Subsampling() const {
  if (components.size() != 3) return "";
  const JpegComponent& y = components[0];
  const JpegComponent& cb = components[1];
  const JpegComponent& cr = components[2];
  // The zero tests come before the remainders, which would otherwise divide by zero on a damaged
  // frame header.
  if (cb.h != cr.h || cb.v != cr.v || cb.h == 0 || cb.v == 0 || y.h % cb.h != 0 || y.v % cb.v != 0) return "";
  const uint32_t fh = y.h / cb.h, fv = y.v / cb.v;
  if (fh == 1 && fv == 1) return "4:4:4";
  if (fh == 2 && fv == 1) return "4:2:2";
  if (fh == 2 && fv == 2) return "4:2:0";
  if (fh == 4 && fv == 1) return "4:1:1";
  if (fh == 1 && fv == 2) return "4:4:0";
  return "";
}

std::string JpegFacts::ColourSpace() const {
  switch (components.size()) {
    case 1:
      return "grey";
    case 3:
      if (adobeTransform == 0) return "RGB";
      // Without a JFIF or Adobe segment, nothing but the component ids can mark RGB. A negative
      // transform stands for no Adobe segment, since the walk stores values from 0 to 255.
      if (!jfif && adobeTransform < 0 && components[0].id == 'R' && components[1].id == 'G' &&
          components[2].id == 'B') {
        return "RGB";
      }
      return "YCbCr";
    case 4:
      return adobeTransform == 2 ? "YCCK" : "CMYK";
    default:
      return "";
  }
}

// Recognises the container by its content, from the most direct mark to the least: TIFF, JPEG,
// MacBinary, wrapper. Each match returns or is the last test, so one container is reported.
FileFacts ReadFileFacts(const ByteSource& s) {
  FileFacts f;
  f.fileSize = s.Size();
  if (f.fileSize == 0) {
    f.container = Container::Empty;
    return f;
  }
  uint8_t head[132] = {};
  const size_t headSize = f.fileSize < sizeof head ? static_cast<size_t>(f.fileSize) : sizeof head;
  if (!s.Read(0, head, headSize)) return f;
  if (headSize >= 2 && IsTiffMark(head)) {
    f.container = Container::Tiff;
    ReadTiff(s, 0, &f);
    return f;
  }
  if (headSize >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    f.container = Container::Jpeg;
    ReadJpeg(s, 0, &f.jpeg);
    return f;
  }
  // A MacBinary header is 128 bytes long and holds the file type and creator codes from byte 65,
  // so the JPEG stream starts at byte 128.
  if (headSize >= 129 && std::memcmp(head + 65, "JPEG8BIM", 8) == 0 && head[128] == 0xFF) {
    f.container = Container::MacBinaryJpeg;
    ReadJpeg(s, 128, &f.jpeg);
    return f;
  }
  // A wrapper names the TIFF header's position at byte 20, little-endian.
  if (headSize >= 24) {
    const uint64_t base = uint64_t{head[20]} | uint64_t{head[21]} << 8 | uint64_t{head[22]} << 16 |
                          uint64_t{head[23]} << 24;
    uint8_t mark[2];
    // The position is believed only if a byte-order mark is found there, as most files have
    // unrelated data at byte 20. A base of 0 is left out because the start of the file was already
    // tested.
    if (base != 0 && s.Read(base, mark, 2) && IsTiffMark(mark)) {
      f.container = Container::WrappedTiff;
      f.tiffBase = base;
      ReadTiff(s, base, &f);
    }
  }
  return f;
}

namespace {

// Extension bits the reasons know: what each lifts is named where it is
// checked. A build's filter offers all of them.
constexpr uint32_t kKnownExtensions = kExtTiles | kExtSeparatePlanes | kExtSixteenBitCompressed |
                                      kExtOtherBitDepths | kExtProgressiveJpeg;

// A reason lifted by the extensions, under none of them (--strict): said so.
std::string LiftedNote(std::string reason, uint32_t extensions, bool liftedByAll) {
  // The note is added only when none of the known extensions is on and all of them together would
  // accept the input, so it does not promise a success that a second obstacle prevents.
  if (!reason.empty() && (extensions & kKnownExtensions) == 0 && liftedByAll) reason += "; decoded without --strict";
  return reason;
}

// Returns the first obstacle found, or an empty string when there is none. Once a frame header was
// read, a problem met later in the marker walk is not reported here.
std::string JpegReason(const JpegFacts& j, uint32_t extensions) {
  if (!j.seen) return j.problem;
  if (j.sofMarker == 0) return j.problem.empty() ? "JPEG without a frame header" : "JPEG: " + j.problem;
  if (j.Hierarchical()) return "hierarchical JPEG";
  // Tested before plain progressive because no extension lifts it; the next test would otherwise
  // let it through when progressive JPEG is allowed.
  if (j.Progressive() && j.Arithmetic()) return "progressive arithmetic-coded JPEG";
  // Progressive Huffman-coded frames of 8-bit samples with kExtProgressiveJpeg.
  if (j.Progressive() && ((extensions & kExtProgressiveJpeg) == 0 || j.precision != 8)) {
    return j.precision != 8 ? std::to_string(j.precision) + "-bit progressive JPEG" : "progressive JPEG";
  }
  if (j.Lossless()) return "lossless JPEG";
  if (j.precision != 8) return std::to_string(j.precision) + "-bit JPEG";
  if (j.Arithmetic()) return "arithmetic-coded JPEG";
  if (j.width == 0 || j.height == 0) return "JPEG with a zero width or height";
  const size_t n = j.components.size();
  if (n != 1 && n != 3 && n != 4) return "JPEG with " + std::to_string(n) + " components";
  for (const JpegComponent& c : j.components) {
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return "JPEG sampling factors outside 1 to 4";
  }
  return "";
}

// Returns the first obstacle to decoding a page, or an empty string. The order of the tests
// matters: later ones dereference width, height and tile fields that earlier ones have checked,
// and the order also decides the value of `skipsPage`.
std::string DirectoryReason(const DirectoryFacts& d, uint32_t extensions, bool* skipsPage) {
  bool ignored = false;
  bool& skips = skipsPage ? *skipsPage : ignored;
  skips = true;
  const bool tilesExt = (extensions & kExtTiles) != 0, planesExt = (extensions & kExtSeparatePlanes) != 0,
             sixteenExt = (extensions & kExtSixteenBitCompressed) != 0,
             depthsExt = (extensions & kExtOtherBitDepths) != 0;
  if (!d.problem.empty()) return d.problem;
  if (!d.width) return "no ImageWidth";
  if (!d.height) return "no ImageLength";
  if (*d.width == 0 || *d.height == 0) return "a page of zero width or height";
  if (*d.width >= 524288 || *d.height >= 524288) return "pages of 524288 pixels or more across";
  const uint32_t compression = d.Compression();
  // Tiles narrower (or wider) than the page cannot be read as strips; some
  // writers list such tiles under StripOffsets, which does not help. The
  // one other tiling read is old-style JPEG in a single tile.
  const bool interchange = compression == 6 && d.hasJpegInterchange;
  // Both dimensions are dereferenced, so this may be called only where a tile width is known to be
  // present.
  auto tileReason = [&] {
    return *d.tileWidth < *d.width ? "tiled TIFF with tiles narrower than the page"
                                   : "tiled TIFF with tiles wider than the page";
  };
  // kExtTiles: tiles of any size, under TileOffsets or listed under
  // StripOffsets, put together into rows under every compression but
  // old-style JPEG.
  const bool assembled = tilesExt && compression != 6;
  if (d.hasStripOffsets) {
    // A tile width equal to the page width passes, since such tiles are full-width rows like
    // strips. Other widths need old-style interchange data, or the tile extension together with a
    // tile length.
    if (d.tileWidth && *d.tileWidth != *d.width && !interchange && !(assembled && d.tileLength)) return tileReason();
  } else {
    const bool tilesComplete = d.tileWidth && d.tileLength && d.hasTileOffsets && d.hasTileByteCounts;
    if (!tilesComplete) {
      if (compression != 6) return "neither strips nor a complete set of tiles";
    } else if (*d.tileWidth != *d.width) {
      const bool coversImage = *d.tileWidth >= *d.width && *d.tileLength >= *d.height;
      // Old-style JPEG in one tile is accepted at another width if an interchange stream holds the
      // image or the tile covers the whole page.
      const bool singleJpegTile = compression == 6 && d.tileCount == 1 && (interchange || coversImage);
      if (!singleJpegTile && !assembled) return tileReason();
    }
  }
  const uint32_t bits = d.Bits();
  const bool jpeg = compression == 6 || compression == 7;
  // kExtSixteenBitCompressed: 16-bit samples under every compression but
  // JPEG; kExtOtherBitDepths: depths of 2 to 15 bits, scaled to 8, except
  // under JPEG and CCITT.
  const bool sixteenCompressed = sixteenExt && !jpeg;
  const bool scaled = depthsExt && bits >= 2 && bits < 16 && !jpeg && compression != 2 && compression != 3 &&
                      compression != 4;
  // 16-bit samples pass uncompressed, and under other non-JPEG compressions only with their
  // extension. For example, 12-bit LZW is accepted with kExtOtherBitDepths and otherwise refused
  // as "12-bit samples".
  const bool bitsOk = bits == 1 || bits == 4 || bits == 6 || bits == 8 ||
                      (bits == 16 && (compression == 1 || sixteenCompressed)) || scaled;
  if (!bitsOk) {
    const std::string kind = d.FloatSamples() ? "-bit floating-point samples" : "-bit samples";
    if (bits == 16) {
      const char* name = CompressionName(compression);
      return "16-bit samples with " + (*name ? std::string(name) : "compression " + std::to_string(compression)) +
             " compression";
    }
    return std::to_string(bits) + kind;
  }
  const uint32_t spp = d.SamplesPerPixel();
  if (spp == 0) return "0 samples per pixel";
  // kExtSeparatePlanes: planes of whole-byte samples interleaved, under
  // every compression but old-style JPEG; for compression 7 RGB planes of
  // 8-bit samples only.
  const bool jpegPlanes = compression == 7 && d.photometric.value_or(0) == 2 && spp == 3 && bits == 8;
  const bool planesHelp = planesExt && d.planar && *d.planar == 2 && (compression != 7 || jpegPlanes);
  const bool interleaved = planesHelp && bits % 8 == 0;
  // With one sample per pixel the planar setting makes no difference, so it is ignored. With the
  // extension on, 4-bit RGB planes are still refused, as "separate colour planes of 4-bit samples
  // (PlanarConfiguration 2)".
  if (d.planar && *d.planar != 1 && spp > 1 && compression != 6 && !interleaved) {
    // What keeps the extension from interleaving them, when it is on.
    const std::string of = planesExt && *d.planar == 2 && compression != 7 && bits % 8 != 0
                               ? " of " + std::to_string(bits) + "-bit samples"
                               : planesExt && *d.planar == 2 && compression == 7 ? " of JPEG data other than 8-bit RGB"
                                                                                 : "";
    return "separate colour planes" + of + " (PlanarConfiguration " + std::to_string(*d.planar) + ")";
  }
  const uint32_t photometric = d.photometric.value_or(0);
  switch (photometric) {
    case 0: case 1: case 2: case 3: case 6:
      break;
    case 5: {
      // CMYK must declare each sample beyond the four inks: five samples pass with one extra
      // sample declared and fail with none. The 64-bit sum cannot wrap when the declared count is
      // very large.
      const uint64_t want = 4ull + d.extraSamplesCount;
      if (spp != want) return "CMYK with " + std::to_string(spp) + " samples per pixel";
      break;
    }
    default: {
      const char* name = PhotometricName(photometric);
      return std::string("photometric interpretation ") + (*name ? std::string(name) + " " : "") + "(" +
             std::to_string(photometric) + ")";
    }
  }
  // RGB with one sample per pixel (or none given) is read as three.
  const uint32_t samples = photometric == 2 && spp == 1 ? 3 : spp;
  const uint32_t predictor = d.predictor.value_or(1);
  if (predictor == 2 && bits != 8 && !(bits == 16 && sixteenCompressed)) {
    return "horizontal differencing of " + std::to_string(bits) + "-bit samples";
  }
  if (predictor == 3) return "floating-point predictor";
  if (predictor != 1 && predictor != 2) return "predictor " + std::to_string(predictor);
  // A single strip without a byte count gets one from the file size.
  const bool singleStrip = d.hasStripOffsets && d.stripCount == 1;
  // Either kind of byte count is enough. Old-style JPEG with an interchange offset needs none, as
  // its data is found through that offset.
  if (!d.hasStripByteCounts && !d.hasTileByteCounts && !singleStrip && !(compression == 6 && d.hasJpegInterchange)) {
    return "no StripByteCounts";
  }
  // Samples beyond the colour ones, the declared extra samples and a small
  // margin for writers that leave ExtraSamples out.
  const uint32_t extra = d.extraSamplesCount;
  const uint32_t colour = photometric == 2 || photometric == 6 ? 3 : photometric == 5 ? 4 : 1;
  if (extra != 0 && extra >= samples) return "more extra samples than samples per pixel";
  // RGB without declared extras passes with up to 3 + 0 + 4 = 7 samples and is refused with 8.
  if (uint64_t{samples} > uint64_t{colour} + extra + 4) {
    return std::to_string(samples) + " samples per pixel for " + std::to_string(colour) + " colour " +
           (colour == 1 ? "sample" : "samples") + " and " + std::to_string(extra) + " extra";
  }
  // Rows the filter can hand over for each photometric (JPEG has its own).
  if (compression != 6 && compression != 7) {
    const std::string b = std::to_string(bits) + "-bit ";
    // Cannot go below zero: `extra` is either 0 or, after the test above, smaller than `samples`.
    const uint32_t colourSamples = samples - extra;
    if (photometric != 2 && extra != 0 && bits < 8) return "extra samples with " + b + "samples";
    if ((photometric == 0 || photometric == 1) && samples > 1 && bits < 8) return b + "grey with several samples per pixel";
    // Below 8 bits RGB must have exactly three samples, which also rules out extra ones; that is
    // why the first test in this group leaves RGB out.
    if (photometric == 2 && bits < 8 && samples != 3) return b + "RGB with " + std::to_string(samples) + " samples per pixel";
    if (photometric == 3 && colourSamples != 1) return "palette pages with several samples per pixel";
    if (photometric == 3 && bits != 1 && bits != 4 && bits != 8) return b + "palette indices";
    if (photometric == 5 && bits != 8 && bits != 16) return b + "CMYK";
    if (photometric == 6 && colourSamples < 3) return "YCbCr with fewer than three colour samples";
  }
  if (extra != 0 && samples > photometric && bits != 8 && bits != 16) {
    return "extra samples with " + std::to_string(bits) + "-bit samples";
  }
  // Reasons from here on concern the compression, the JPEG frame or the subsampling and are
  // returned with the flag false, as is success.
  skips = false;
  switch (compression) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 32773: case 32946:
      break;
    case 6: case 7: {
      // When no JPEG data was looked at, for instance because no offset was readable, both facts
      // are empty and the page is not refused on account of its frame.
      const std::string frame = d.jpeg.seen || !d.jpeg.problem.empty() ? JpegReason(d.jpeg, extensions) : "";
      if (!frame.empty()) return frame;
      break;
    }
    default: {
      const char* name = CompressionName(compression);
      return (*name ? std::string(name) + " compression" : "compression " + std::to_string(compression)) +
             " is not supported";
    }
  }
  // A missing subsampling entry is not refused, and neither is one with fewer than two values;
  // only stated factors other than 1 by 1 are.
  if (photometric == 6 && compression != 6 && compression != 7 && d.ycbcrSubsampling.size() >= 2 &&
      (d.ycbcrSubsampling[0] != 1 || d.ycbcrSubsampling[1] != 1)) {
    return "subsampled YCbCr without JPEG compression";
  }
  return "";
}

}  // namespace

// The reason is worked out a second time with every known extension on, to learn whether the
// extensions would lift it.
std::string UnsupportedReason(const JpegFacts& j, uint32_t extensions) {
  const std::string reason = JpegReason(j, extensions);
  return LiftedNote(reason, extensions, !reason.empty() && JpegReason(j, kKnownExtensions).empty());
}

std::string UnsupportedReason(const DirectoryFacts& d, uint32_t extensions, bool* skipsPage) {
  const std::string reason = DirectoryReason(d, extensions, skipsPage);
  // The second run passes null so that it cannot overwrite the flag that belongs to the caller's
  // own extensions.
  return LiftedNote(reason, extensions, !reason.empty() && DirectoryReason(d, kKnownExtensions, nullptr).empty());
}

// Reasons that rule out the whole file. For a TIFF with at least one directory the answer is
// empty, even if the chain broke later, because each page is then judged by the overload for
// directories.
std::string FileLevelReason(const FileFacts& f, uint32_t extensions) {
  switch (f.container) {
    case Container::Empty:
      return "the file is empty";
    case Container::Unknown:
      return "not a TIFF or JPEG file";
    case Container::BigTiff:
      return "BigTIFF is not supported";
    case Container::Jpeg:
    case Container::MacBinaryJpeg:
      return UnsupportedReason(f.jpeg, extensions);
    case Container::Tiff:
    case Container::WrappedTiff:
      if (f.directories.empty()) return f.chainProblem;
      return "";
  }
  return "";
}

const char* ContainerName(Container c) {
  switch (c) {
    case Container::Unknown: return "unknown";
    case Container::Empty: return "empty";
    case Container::Tiff: return "TIFF";
    case Container::BigTiff: return "BigTIFF";
    case Container::WrappedTiff: return "TIFF inside a wrapper";
    case Container::Jpeg: return "JPEG";
    case Container::MacBinaryJpeg: return "JPEG inside MacBinary";
  }
  return "unknown";
}

// An unknown code gives an empty string, never null, so callers can test the first character and
// fall back to the number. Two codes, 8 and 32946, share the name Deflate.
const char* CompressionName(uint32_t code) {
  switch (code) {
    case 1: return "uncompressed";
    case 2: return "CCITT modified Huffman";
    case 3: return "CCITT T.4";
    case 4: return "CCITT T.6";
    case 5: return "LZW";
    case 6: return "old-style JPEG";
    case 7: return "JPEG";
    case 8: return "Deflate";
    case 9: return "JBIG (T.85)";
    case 10: return "JBIG (T.43)";
    case 32766: return "NeXT";
    case 32771: return "CCITT RLE word-aligned";
    case 32773: return "PackBits";
    case 32809: return "ThunderScan";
    case 32895: return "IT8 CT padding";
    case 32896: return "IT8 linework";
    case 32897: return "IT8 monochrome";
    case 32898: return "IT8 binary line art";
    case 32908: return "Pixar film";
    case 32909: return "Pixar log";
    case 32946: return "Deflate";
    case 32947: return "Kodak DCS";
    case 34661: return "JBIG";
    case 34676: return "SGILog";
    case 34677: return "SGILog24";
    case 34712: return "JPEG 2000";
    case 34887: return "LERC";
    case 34925: return "LZMA";
    case 50000: return "Zstandard";
    case 50001: return "WebP";
    case 50002: return "JPEG XL";
    default: return "";
  }
}

// Covers more codes than the filter accepts, so that a refusal can name the interpretation: code 8
// yields "photometric interpretation CIE L*a*b* (8)".
const char* PhotometricName(uint32_t code) {
  switch (code) {
    case 0: return "min-is-white";
    case 1: return "min-is-black";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "transparency mask";
    case 5: return "CMYK";
    case 6: return "YCbCr";
    case 8: return "CIE L*a*b*";
    case 9: return "ICC L*a*b*";
    case 10: return "ITU L*a*b*";
    case 32803: return "colour filter array";
    case 32844: return "CIE Log2(L)";
    case 32845: return "CIE Log2(L) (u',v')";
    case 34892: return "linear raw";
    default: return "";
  }
}

const char* PlanarName(uint32_t code) {
  switch (code) {
    case 1: return "contiguous";
    case 2: return "separate planes";
    default: return "";
  }
}

const char* PredictorName(uint32_t code) {
  switch (code) {
    case 1: return "none";
    case 2: return "horizontal differencing";
    case 3: return "floating point";
    default: return "";
  }
}

const char* SampleFormatName(uint32_t code) {
  switch (code) {
    case 1: return "unsigned integer";
    case 2: return "signed integer";
    case 3: return "floating point";
    case 4: return "undefined";
    case 5: return "complex integer";
    case 6: return "complex floating point";
    default: return "";
  }
}

const char* ResolutionUnitName(uint32_t code) {
  switch (code) {
    case 1: return "none";
    case 2: return "inch";
    case 3: return "centimetre";
    default: return "";
  }
}

}  // namespace rasterin_cli
