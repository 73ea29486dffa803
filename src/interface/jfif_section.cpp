// Section start of a JPEG stream (see jfif_section.h for inputs and outputs).
//
// Every position here is physical, as HostFile tell reports it. The metadata
// steps move the HostFile; each one puts it back where it found it, because
// the byte source's next refill reads from there. Only trivially destructible
// locals: every step may reach a host callback that longjmps out.
#include "interface/jfif_section.h"

#include <cstring>

#include "host/host_callbacks.h"
#include "host/host_io.h"
#include "host/host_memory.h"
#include "host/host_options.h"
#include "interface/section_start.h"
#include "jpeg/frame_setup.h"
#include "jpeg/jpeg_entry.h"
#include "core/jpeg_records.h"
#include "jpeg/marker_reader.h"
#include "jpeg/row_delivery.h"
#include "metadata/exif.h"
#include "metadata/property_output.h"
#include "metadata/tiff_properties.h"
#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "tiff/header.h"
#include "tiff/image_layout.h"
#include "tiff/tag_values.h"

namespace rasterin {
namespace {

constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kUnitInch = 2;
constexpr uint16_t kUnitCentimetre = 3;
constexpr uint32_t kCompressionCodeJpeg = 7;
constexpr uint32_t kMacBinaryDataFork = 128;
// Comment bytes are read from the host in pieces of this size and handed
// over one character each.
constexpr uint32_t kCommentPiece = 256;

// What the section start needs of the stream, taken from the current record.
struct StreamFacts {
  uint32_t height;
  uint32_t width;
  uint32_t densityX;  // dots per inch, 0 unknown
  uint32_t densityY;
  uint32_t componentCount;
  JpegColour colourTransform;
  uint32_t maxV;
  uint32_t scanComponentCount;
  uint32_t lastAppMarker;
  uint32_t progressive;  // SOF2 frame (read only when the host enables it)
  uint32_t commentCount;
  const uint32_t* comments;  // file positions of COM length fields, file order
};

StreamFacts ReadStreamFacts(const FilterInstance* inst) {
  const JpegDecoder* d = CurrentJpegDecoder(inst);
  StreamFacts f{};
  if (d == nullptr) return f;
  f.height = d->height;
  f.width = d->width;
  f.densityX = d->densityX;
  f.densityY = d->densityY;
  f.componentCount = d->componentCount > 0 ? static_cast<uint32_t>(d->componentCount) : 0;
  f.colourTransform = d->colourTransform;
  f.maxV = d->maxV > 0 ? static_cast<uint32_t>(d->maxV) : 0;
  f.scanComponentCount = d->scanComponentCount > 0 ? static_cast<uint32_t>(d->scanComponentCount) : 0;
  f.lastAppMarker = d->lastAppMarker;
  f.progressive = d->progressive;
  f.commentCount = d->comments != nullptr ? d->commentCount : 0;
  f.comments = d->comments;
  return f;
}

HostFile* InstanceFile(const FilterInstance* inst) {
  return inst->state.fileHandle != nullptr ? inst->state.fileHandle->file : nullptr;
}

uint32_t TellOrUnknown(HostFile* file) {
  uint32_t position = 0;
  return IoTell(file, &position) ? position : kUnknownFilePos;
}

void SeekTo(HostFile* file, uint32_t position) { (void)IoSeek(file, kSeekFromStart, position); }

// Big-endian 16-bit value at a physical position.
bool ReadWordAt(HostFile* file, uint32_t position, uint16_t* out) {
  uint8_t b[2] = {};
  if (ReadBytesAt(file, 0, position, 2, b) != TiffStatus::Ok) return false;
  *out = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return true;
}

void FillHeader(const StreamFacts& f, BitmapHeader* h) {
  std::memset(h, 0, sizeof *h);
  h->size = sizeof *h;
  h->kind = (f.componentCount == 1 ? kKindGrey : kKindColour) | kKindFlagJpeg;
  h->width = f.width;
  h->height = f.height;
  h->widthAgain = f.width;
  const uint32_t band = f.maxV == 0 ? 1 : 8 * f.maxV;
  h->rowsPerBand = f.height < band ? f.height : band;
  h->bitsPerPixel = f.componentCount == 4 ? 24 : 8 * f.componentCount;
  h->one = 1;
  h->xResolution = f.densityX;
  h->yResolution = f.densityY;
}

// ---- EXIF orientation ----------------------------------------------------------

// Scans IFD0 of the EXIF block for Orientation through the handle's buffer,
// leaving the handle where it was.
// Where EXIF reads stop: the end of the APP1 segment holding the block, so
// an offset or count that runs past it is not read on into the markers that
// follow; the file size when the segment's end is not known.
uint32_t ExifBound(const FilterInstance* inst) {
  return inst->state.jpeg.exifEnd != 0 ? inst->state.jpeg.exifEnd : inst->state.fileSize;
}

void ScanExifOrientation(FilterInstance* inst, HostFileHandle* handle, BitmapHeader* header) {
  const ExifLocation& exif = inst->save.exif;
  const bool bigEndian = exif.byteOrder == kByteOrderBig;
  const uint32_t back = HandlePosition(handle);
  uint32_t length = ExifBound(inst);
  if (length == 0) {
    if (HandleSeek(handle, 0, 2) == 0) length = HandlePosition(handle);
    (void)HandleSeek(handle, back, 0);
  }
  const uint64_t ifd = uint64_t{exif.headerOffset} + exif.ifd0Offset;
  if (FileSizeKnown(length) && ifd <= 0xFFFFFFFFu &&
      HandleSeek(handle, static_cast<uint32_t>(ifd), 0) == 0) {
    const uint16_t count = HandleRead16(handle, bigEndian);
    if (count != 0 && ifd + 12ull * count <= length) {
      for (uint32_t i = 0; i < count; ++i) {
        DirEntry entry{};
        HandleReadEntry(handle, &entry, bigEndian);
        if (FieldTypeCode(entry.type) == 0xFFFF || entry.count == 0xFFFFFFFFu) break;
        if (entry.tag == kTagOrientation) {
          ApplyExifOrientation(entry.value, header);
          break;
        }
        if (HandlePosition(handle) > length) break;
      }
    }
  }
  (void)HandleSeek(handle, back, 0);
}

// ---- EXIF resolution -----------------------------------------------------------

// Loads one resolution entry as LONG (or SHORT for the unit). The value is
// read at its physical position: the EXIF block's offsets are relative to
// its header, which is added for RATIONAL values (the only out-of-line form
// the three tags take), and the typed reads run over the whole file (base
// 0), since headerOffset already is a file position.
TiffSource PhysicalSource(const FilterInstance* inst) {
  TiffSource source = TiffSourceOf(inst);
  source.base = 0;
  return source;
}

bool LoadResolutionValue(FilterInstance* inst, uint16_t byteOrder, DirEntry entry, uint32_t entryPosition,
                         FieldType targetType, uint32_t* out) {
  if (entry.type == kTypeRational) entry.value += inst->save.exif.headerOffset;
  TagValue value{};
  bool ok = LoadTagValue(PhysicalSource(inst), byteOrder, entry, entryPosition, &value) == TiffStatus::Ok;
  if (ok) ok = CoerceTagValue(&value, targetType) == TiffStatus::Ok;
  *out = value.value;
  ReleaseTagValue(&value);
  return ok;
}

// The other number types writers use for these tags (BYTE, SBYTE, SSHORT,
// SLONG, SRATIONAL): the first value by its type; a negative one is absent
// (*present false). False only when the bytes cannot be read.
bool LoadOtherNumberValue(FilterInstance* inst, const DirEntry& entry, uint32_t entryPosition, bool* present,
                          uint32_t* out) {
  *present = false;
  const ExifLocation& exif = inst->save.exif;
  const uint32_t size = ExifElementSize(entry.type);
  const uint64_t from = uint64_t{size} * entry.count <= 4 ? uint64_t{entryPosition} + 8
                                                         : uint64_t{exif.headerOffset} + entry.value;
  uint8_t first[8] = {};
  if (size == 0 || from > 0xFFFFFFFFu || !IoReadAt(InstanceFile(inst), static_cast<uint32_t>(from), first, size)) {
    return false;
  }
  *present = FirstNumberValue(entry.type, first, exif.byteOrder == kByteOrderBig, out);
  return true;
}

// Reads XResolution, YResolution and ResolutionUnit of IFD0 into the
// densities (dots per inch; both 0 unless both are known).
void ReadExifResolution(FilterInstance* inst, uint32_t* densityX, uint32_t* densityY) {
  HostFile* file = InstanceFile(inst);
  const ExifLocation& exif = inst->save.exif;
  const uint16_t byteOrder = exif.byteOrder;
  const uint32_t length = ExifBound(inst);
  const uint32_t back = TellOrUnknown(file);
  const uint64_t ifd = uint64_t{exif.headerOffset} + exif.ifd0Offset;
  uint32_t unit = kUnitInch;
  if (ifd + 2 <= 0xFFFFFFFFu && IoSeek(file, kSeekFromStart, static_cast<uint32_t>(ifd))) {
    const TiffSource source = PhysicalSource(inst);
    uint16_t count = 0;
    const bool counted =
        ReadTypedValues(source, byteOrder, static_cast<uint32_t>(ifd), 1, kTypeShort, &count) == TiffStatus::Ok;
    uint64_t at = ifd + 2;
    for (uint32_t i = 0; counted && i < count && at + 12 <= 0xFFFFFFFFu; ++i) {
      DirEntry entry{};
      const bool read = ReadDirEntry(source, byteOrder, static_cast<uint32_t>(at), &entry) == TiffStatus::Ok;
      if (!read || entry.count == 0 || entry.value == 0) break;
      bool loaded = true;
      bool present = true;
      uint32_t v = 0;
      const bool wanted =
          entry.tag == kTagXResolution || entry.tag == kTagYResolution || entry.tag == kTagResolutionUnit;
      // SHORT, LONG and RATIONAL go through the tag layer's coercion; the
      // other number types are read by their own type.
      const bool coerced = entry.type == kTypeShort || entry.type == kTypeLong || entry.type == kTypeRational;
      if (wanted && !coerced && IsNumberType(entry.type)) {
        loaded = LoadOtherNumberValue(inst, entry, static_cast<uint32_t>(at), &present, &v);
      }
      if (entry.tag == kTagXResolution || entry.tag == kTagYResolution) {
        if (coerced || !IsNumberType(entry.type)) {
          loaded = LoadResolutionValue(inst, byteOrder, entry, static_cast<uint32_t>(at), kTypeLong, &v);
        }
        if (loaded && present && static_cast<int32_t>(v) > 0) {
          (entry.tag == kTagXResolution ? *densityX : *densityY) = v & 0xFFFF;
        }
      } else if (entry.tag == kTagResolutionUnit) {
        if (coerced || !IsNumberType(entry.type)) {
          loaded = LoadResolutionValue(inst, byteOrder, entry, static_cast<uint32_t>(at), kTypeShort, &v);
        }
        if (loaded && present) unit = v & 0xFFFF;
      }
      if (FileSizeKnown(length) && TellOrUnknown(file) > length) break;
      at += 12;
      if (!loaded) break;
    }
  }
  if (unit == kUnitCentimetre) {
    *densityX = (*densityX * 254 / 100) & 0xFFFF;
    *densityY = (*densityY * 254 / 100) & 0xFFFF;
  } else if (unit != kUnitInch) {
    *densityX = 0;
    *densityY = 0;
  }
  if (*densityX == 0) {
    *densityY = 0;
  } else if (*densityY == 0) {
    *densityX = 0;
  }
  SeekTo(file, back);
}

// ---- Comments -------------------------------------------------------------------

// One "Comment" property per recorded COM segment, in file order. Bytes the
// length field claims beyond the end of the file are not invented: the
// value stops where the file does.
void PutComments(FilterInstance* inst, const StreamFacts& f) {
  if (f.commentCount == 0) return;
  HostFile* file = InstanceFile(inst);
  const uint32_t back = TellOrUnknown(file);
  for (uint32_t i = 0; i < f.commentCount; ++i) {
    const PropertyRecord record{TakeObjectId(inst), 0};
    BeginCustomProperty(inst, &record, kCharSetDefaultCode, "Comment");
    uint16_t lengthField = 0;
    if (ReadWordAt(file, f.comments[i], &lengthField) && lengthField > 2) {
      uint32_t left = lengthField - 2u;
      uint8_t piece[kCommentPiece];
      while (left != 0) {
        const uint32_t want = left < kCommentPiece ? left : kCommentPiece;
        uint32_t got = 0;
        if (!IoRead(file, piece, want, &got) || got == 0) break;
        if (got > want) got = want;
        for (uint32_t k = 0; k < got; ++k) (void)CbPutChar(inst, piece[k]);
        left -= got;
      }
    }
    EndProperty(inst, record.code);
  }
  SeekTo(file, back);
}

// ---- Compressed hand-over ----------------------------------------------------------

// Colour code of the hand-over record; 0 for a stream that is not handed
// over by its colours (undecided, stored RGB or CMYK, YCCK).
uint32_t HandOverColourCode(JpegColour colourTransform) {
  switch (colourTransform) {
    case kColourGrey: return 1;
    case kColourOldStyleRgb: return 6;
    case kColourYcc: return 3;
    case kColour145: return 5;
    case kColourCmyk: return 2;
    default: return 0;
  }
}

// Colour codes 1 to 5 are handed over, except CMYK streams whose colours
// need the interpolated model (no APPn segment, or an Adobe one last),
// streams whose scan leaves out components, and headers below 24 bits.
// Progressive streams are decoded here: the written hand-over carries
// sequential data, which is all a pass-through host is known to take.
bool HandOverQualifies(const StreamFacts& f, const BitmapHeader& header) {
  if (HandOverColourCode(f.colourTransform) == 0 || f.progressive != 0) return false;
  if (f.colourTransform == kColourCmyk &&
      (f.lastAppMarker == kAppMarkerAdobe || f.lastAppMarker == kNoAppMarker)) {
    return false;
  }
  if (f.scanComponentCount != f.componentCount) return false;
  return header.bitsPerPixel >= 24;
}

// The stream's byte range: the file (from its data fork for a MacBinary
// file) for a JPEG file, JPEGInterchangeFormat / Length for a TIFF image.
bool HandOverRange(FilterInstance* inst, uint32_t* offset, uint32_t* length) {
  InstanceState& st = inst->state;
  HostFile* file = InstanceFile(inst);
  if (st.formatId != kFormatJfif) {
    const TagValue& start = st.image.slots[kSlotJpegInterchangeFormat];
    const TagValue& size = st.image.slots[kSlotJpegInterchangeFormatLength];
    if (start.present == 0 || size.present == 0 || size.value == 0) return false;
    const uint64_t physical = uint64_t{st.tiffBase} + start.value;
    if (physical > 0xFFFFFFFFu) return false;
    *offset = static_cast<uint32_t>(physical);
    *length = size.value;
    return true;
  }
  // The MacBinary test is made on the file itself, so the byte source the
  // headers were read through stays untouched.
  const uint32_t back = TellOrUnknown(file);
  uint8_t type[8] = {};
  uint8_t first = 0;
  const bool macBinary = ReadBytesAt(file, 0, 65, 8, type) == TiffStatus::Ok &&
                         std::memcmp(type, "JPEG8BIM", 8) == 0 &&
                         ReadBytesAt(file, 0, kMacBinaryDataFork, 1, &first) == TiffStatus::Ok && first == 0xFF;
  SeekTo(file, back);
  *offset = macBinary ? kMacBinaryDataFork : 0;
  *length = st.fileSize;
  if (macBinary && FileSizeKnown(st.fileSize) && st.fileSize > kMacBinaryDataFork) {
    *length = st.fileSize - kMacBinaryDataFork;
  }
  return true;
}

void HandOverStream(FilterInstance* inst, const StreamFacts& f, const BitmapHeader& header) {
  InstanceState& st = inst->state;
  uint32_t offset = 0;
  uint32_t length = 0;
  if (st.passThroughJpeg == 0 || !HandOverQualifies(f, header) || !HandOverRange(inst, &offset, &length)) {
    st.passThroughJpeg = 0;
    return;
  }
  st.passThroughJpeg = 1;
  const CompressedImageInfo info{sizeof(CompressedImageInfo), HandOverColourCode(f.colourTransform),
                                 kCompressionCodeJpeg, 0, 1};
  (void)CbCompressedImageInfo(inst, &info);
  uint32_t ref = 0;
  (void)CbAllocDataRef(inst, &ref);
  (void)CbDataRefBegin(inst, offset, length);
  (void)CbDataRefEnd(inst);
  const CompressedStripInfo strip{f.height, f.width, ref};
  (void)CbCompressedStrip(inst, &strip);
}

}  // namespace

uint32_t FallbackResolution(uint32_t height, uint32_t width, uint32_t option140, uint32_t option141) {
  if (option140 == 0 || option141 == 0) return 0;
  const double r1 = height * 1440.0 / option140;
  const double r2 = width * 1440.0 / option141;
  // The options are the height and width the host lays JPEG images out at,
  // in 1/1440 inch, so lines x 1440 / option is dots per inch; below 120 dpi
  // the host's floor of 120 applies. Example: 800 columns over 7200 (5 inches)
  // give 160 dpi.
  const auto settle = [](double r) -> uint32_t {
    return r > 120.0 ? static_cast<uint32_t>(static_cast<uint64_t>(r) & 0xFFFF) : 120u;
  };
  const uint32_t a = settle(r1);
  const uint32_t b = settle(r2);
  return a > b ? a : b;
}

void ApplyExifOrientation(uint32_t orientation, BitmapHeader* header) {
  if (orientation == 4) {
    header->kind |= kKindFlagFlip;
  } else {
    header->orientationFlags |= OrientationToFlags(orientation);
  }
}

int32_t StartJpegSection(FilterInstance* inst) {
  InstanceState& st = inst->state;
  SaveArea& save = inst->save;
  HostFileHandle* handle = st.fileHandle;
  HostFile* file = InstanceFile(inst);
  const StreamFacts f = ReadStreamFacts(inst);

  BitmapHeader header;
  FillHeader(f, &header);

  if (header.xResolution == 0 && header.yResolution == 0) {
    const uint64_t options = GetGlobalOptionSet();
    uint32_t option140 = 0;
    uint32_t option141 = 0;
    GetOpenOption(options, kOptionJpegResolutionX, &option140, sizeof option140);
    GetOpenOption(options, kOptionJpegResolutionY, &option141, sizeof option141);
    const uint32_t r = FallbackResolution(f.height, f.width, option140, option141);
    if (r != 0) {
      header.xResolution = r;
      header.yResolution = r;
    }
  }

  PutImageSizeProperties(inst, &save.nextObjectId, f.width, f.height, 8 * f.componentCount);
  (void)CbSectionKind(inst);

  const ExifLocation exif = save.exif;
  if (exif.headerOffset != 0) {
    if (st.fullMetadata != 0) {
      const uint32_t back = TellOrUnknown(file);
      save.nextObjectId = PutExifMetadata(inst, handle, exif.headerOffset, exif.ifd0Offset, ExifBound(inst),
                                          save.nextObjectId, save.nextObjectId, exif.byteOrder == kByteOrderBig);
      SeekTo(file, back);
    } else {
      PutTiffTagProperties(inst, handle, exif.headerOffset, exif.ifd0Offset, exif.byteOrder, ExifBound(inst));
    }
    const uint32_t back = TellOrUnknown(file);
    if (handle != nullptr) ScanExifOrientation(inst, handle, &header);
    SeekTo(file, back);
    if (f.densityX == 0 && f.densityY == 0) {
      uint32_t densityX = 0;
      uint32_t densityY = 0;
      ReadExifResolution(inst, &densityX, &densityY);
      header.xResolution = densityX;
      header.yResolution = densityY;
    }
  } else if (st.formatId != kFormatJfif) {
    PutDirectoryProperties(inst);
  }

  PutComments(inst, f);

  if (header.xResolution == 1) header.xResolution = 0;
  if (header.yResolution == 1) header.yResolution = 0;
  (void)CbBitmapHeader(inst, &header);

  HandOverStream(inst, f, header);

  SaveDecoderPosition(inst);
  if (!HasRangeLimitTable(inst)) BuildRangeLimitTable(inst);

  const uint32_t xmpOffset = st.jpeg.xmpOffset;
  const uint32_t xmpLength = st.jpeg.xmpLength;
  if (xmpOffset != 0 && xmpLength != 0) {
    // The host's XMP service reads the packet through a byte-range stream
    // of this file, which moves it: the byte source's next refill must
    // still read where the headers left off.
    const uint32_t back = TellOrUnknown(file);
    PutXmpPacket(inst, file, xmpOffset, xmpLength, st.fileSize);
    SeekTo(file, back);
  }

  // A section without image data ends the document here. The XMP packet
  // goes first: a host takes this break as the end of the section and
  // would file anything after it outside the page.
  if (st.formatId == kFormatJfif && st.noImageData != 0) (void)CbBreak(inst, kBreakEndOfLastSection);
  return 0;
}

}  // namespace rasterin
