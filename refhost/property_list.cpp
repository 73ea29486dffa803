// Replays recorded property callbacks into a PropertyList (see the header for
// the decoding rules).
#include "refhost/property_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace refhost {
namespace {

uint64_t Arg(const CallbackEvent& e, size_t i) { return i < e.args.size() ? e.args[i] : 0; }
uint32_t Arg32(const CallbackEvent& e, size_t i) { return static_cast<uint32_t>(Arg(e, i)); }

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The value of a HostCbPutValue event; the recorder copies the value record
// into `data` in host (little-endian) order.
PropertyNumber DecodeNumber(const CallbackEvent& e, uint32_t formatId) {
  PropertyNumber n;
  n.kind = Arg32(e, 0);
  n.formatId = formatId;
  const std::vector<uint8_t>& d = e.data;
  switch (n.kind) {
    case 0:
      if (d.size() >= 4) {
        n.present = true;
        n.integer = static_cast<int32_t>(LoadLe32(d.data()));
      }
      break;
    case 1:
      if (d.size() >= 4) {
        n.present = true;
        n.integer = LoadLe32(d.data());
      }
      break;
    case 2:
      if (d.size() >= 4) {
        n.present = true;
        const uint32_t bits = LoadLe32(d.data());
        float f;
        std::memcpy(&f, &bits, 4);
        n.real = f;
      }
      break;
    case 4:
    case 5:
      if (d.size() >= 8) {
        n.present = true;
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = n.kind == 4 ? d[i] : d[7 - i];
        std::memcpy(&n.real, bytes, 8);
      }
      break;
    default:
      // Unknown kind: keep the first word as an unsigned number if present.
      if (d.size() >= 4) {
        n.present = true;
        n.integer = LoadLe32(d.data());
      }
      break;
  }
  return n;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code at `i` of a value's codes, held as bytes or as 32-bit units.
inline uint32_t CodeAt(const std::string& codes, size_t i) { return static_cast<uint8_t>(codes[i]); }
inline uint32_t CodeAt(const std::vector<uint32_t>& codes, size_t i) { return codes[i]; }

// 16-bit units to UTF-8, surrogate pairs combined; `unit(i)` gives unit i.
template <typename UnitAt>
std::string UnitsToUtf8(size_t count, UnitAt unit) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = unit(i) & 0xFFFF;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const uint32_t low = unit(i + 1) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(&out, u);
  }
  out.shrink_to_fit();
  return out;
}

// Characters of a UCS-2 value: 16-bit units, or bytes to pair (see header).
template <typename Codes>
std::string DecodeUcs2(const Codes& codes, bool bytesByName) {
  bool allBytes = !codes.empty();
  bool anyZero = false;
  size_t zeroOdd = 0, zeroEven = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint32_t c = CodeAt(codes, i);
    if (c > 0xFF) allBytes = false;
    if (c == 0) {
      anyZero = true;
      (i % 2 ? zeroOdd : zeroEven)++;
    }
  }
  if (!(allBytes && (anyZero || bytesByName))) {
    return UnitsToUtf8(codes.size(), [&](size_t i) { return CodeAt(codes, i); });
  }
  const bool littleEndian = zeroOdd >= zeroEven;
  return UnitsToUtf8(codes.size() / 2, [&](size_t i) {
    const uint32_t a = CodeAt(codes, 2 * i), b = CodeAt(codes, 2 * i + 1);
    return littleEndian ? a | b << 8 : a << 8 | b;
  });
}

// Codes below 256 as bytes, larger ones as UTF-8.
std::string DecodeBytes(const std::vector<uint32_t>& codes) {
  std::string out;
  out.reserve(codes.size());
  for (uint32_t c : codes) {
    if (c < 0x100) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendUtf8(&out, c);
    }
  }
  out.shrink_to_fit();
  return out;
}

std::string NumberText(const PropertyNumber& n) {
  if (!n.present) return std::string();
  if (n.IsInteger() || (n.kind != 2 && n.kind != 4 && n.kind != 5)) return std::to_string(n.integer);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", n.real);
  return buffer;
}

}  // namespace

std::string Utf16ToUtf8(const std::vector<uint32_t>& units) {
  return UnitsToUtf8(units.size(), [&](size_t i) { return units[i]; });
}

std::string Property::TrimmedText() const {
  std::string t = text;
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

std::string Property::ValueText() const {
  switch (type) {
    case PropertyValueType::None:
      return std::string();
    case PropertyValueType::Text:
      return TrimmedText();
    case PropertyValueType::Number:
      return NumberText(numbers[0]);
    case PropertyValueType::Rational:
      return NumberText(numbers[0]) + "/" + NumberText(numbers[1]);
  }
  return std::string();
}

const Property* PropertyList::Find(const std::string& name) const {
  for (const Property& p : properties) {
    if (p.code == 0 && p.name == name) return &p;
  }
  return nullptr;
}

const Property* PropertyList::FindCode(uint32_t code) const {
  for (const Property& p : properties) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

void PropertyDecoder::Reset() { *this = PropertyDecoder(limits_); }

PropertyList PropertyDecoder::Take() {
  if (propertyIndex_ >= 0) FinishProperty();
  PropertyList out = std::move(list_);
  Reset();
  return out;
}

// Room for `cost` more bytes of the open property's value (see Bounds).
bool PropertyDecoder::RoomFor(const Property& p, uint64_t cost) const {
  if (limits_.maxValueBytes == 0) return true;
  const uint64_t used = p.keptCharacters + 8 * uint64_t{p.numbers.size()};
  return used <= limits_.maxValueBytes && cost <= limits_.maxValueBytes - used;
}

bool PropertyDecoder::Wanted(const Property& p) {
  if (limits_.onlyNames.empty()) return true;
  // The name block comes before the value, so the name is complete here.
  if (wanted_ < 0) {
    wanted_ = std::find(limits_.onlyNames.begin(), limits_.onlyNames.end(), p.name) != limits_.onlyNames.end();
  }
  return wanted_ != 0;
}

void PropertyDecoder::AddCode(Property& p, uint32_t code) {
  ++p.receivedCharacters;
  if (!Wanted(p)) return;  // dropped at its end: nothing of the value is held
  if (!RoomFor(p, 1)) {
    p.cut = true;
    return;
  }
  ++p.keptCharacters;
  if (!wide_ && code > 0xFF) {
    wide_ = true;
    wideOpen_.reserve(open_.size() + 1);
    for (unsigned char c : open_) wideOpen_.push_back(c);
    std::string().swap(open_);
  }
  if (wide_) {
    wideOpen_.push_back(code);
  } else {
    open_.push_back(static_cast<char>(code));
  }
}

// Decodes the open property's codes into its text and settles the value
// type: the rational form is exactly two numbers with a single '/' between
// them.
void PropertyDecoder::FinishProperty() {
  Property& p = list_.properties[static_cast<size_t>(propertyIndex_)];
  if (!Wanted(p)) {
    list_.properties.pop_back();  // the open property is always the last
    ClearOpen();
    return;
  }
  const size_t codeCount = wide_ ? wideOpen_.size() : open_.size();
  const uint32_t firstCode = codeCount == 0 ? 0 : wide_ ? wideOpen_[0] : static_cast<uint8_t>(open_[0]);
  if (p.charset == kCharSetUcs2) {
    // A UserComment marked "UNICODE" always arrives as bytes, even when none
    // of them is 0 (text outside Latin-1).
    const bool bytesByName = p.name == "UserComment";
    p.text = wide_ ? DecodeUcs2(wideOpen_, bytesByName) : DecodeUcs2(open_, bytesByName);
  } else {
    // Codes below 256 are the bytes themselves.
    p.text = wide_ ? DecodeBytes(wideOpen_) : open_;
  }
  if (limits_.keepCodes) {
    if (wide_) {
      p.codes = wideOpen_;
    } else {
      p.codes.resize(open_.size());
      for (size_t i = 0; i < open_.size(); ++i) p.codes[i] = static_cast<uint8_t>(open_[i]);
    }
  }
  if (!p.numbers.empty()) p.formatId = p.numbers[0].formatId;
  if (p.numbers.size() == 1 && codeCount == 0) {
    p.type = PropertyValueType::Number;
  } else if (p.numbers.size() == 2 && codeCount == 1 && firstCode == '/') {
    p.type = PropertyValueType::Rational;
  } else if (codeCount != 0 || !p.numbers.empty()) {
    p.type = PropertyValueType::Text;
  } else {
    p.type = PropertyValueType::None;
  }
  p.name.shrink_to_fit();
  p.numbers.shrink_to_fit();
  heldBytes_ += p.name.capacity() + p.text.capacity() + 4 * uint64_t{p.codes.capacity()} +
                sizeof(PropertyNumber) * uint64_t{p.numbers.capacity()};
  ClearOpen();
}

void PropertyDecoder::ClearOpen() {
  // The open buffers are reused; a large one is given back.
  constexpr size_t kKeepCapacity = 64 * 1024;
  open_.clear();
  wideOpen_.clear();
  if (open_.capacity() > kKeepCapacity) std::string().swap(open_);
  if (wideOpen_.capacity() > kKeepCapacity / 4) std::vector<uint32_t>().swap(wideOpen_);
  wide_ = false;
  wanted_ = -1;
  propertyIndex_ = -1;
  inName_ = false;
  pendingFormat_ = 0;
}

void PropertyDecoder::OnEvent(const CallbackEvent& e) {
  switch (e.id) {
    case kCbTaggedBegin: {
      const uint32_t kind = Arg32(e, 0);
      const uint32_t id = Arg32(e, 1);
      if (kind == kTaggedPropertyBlock) {
        if (propertyIndex_ >= 0) FinishProperty();  // blocks never nest; close a dangling one
        Property p;
        p.id = id;
        p.charset = charset_;
        p.fromXmp = xmpDepth_ > 0;
        // Custom properties' records hold their own id; the predefined ones
        // hold {code, value} with a code that is not the block id.
        if (e.data.size() >= 4) {
          const uint32_t code = LoadLe32(e.data.data());
          if (code != id) p.code = code;
        }
        const size_t capacityBefore = list_.properties.capacity();
        list_.properties.push_back(std::move(p));
        heldBytes_ += sizeof(Property) * uint64_t{list_.properties.capacity() - capacityBefore};
        propertyIndex_ = static_cast<int>(list_.properties.size() - 1);
        pendingFormat_ = 0;
      } else if (kind == kTaggedPropertyNameBlock) {
        inName_ = propertyIndex_ >= 0;
      } else if (kind == kTaggedNumberFormatBlock) {
        // The stack is kept either way: values inside a format block are
        // the format's, never a property's.
        if (limits_.keepFormats) {
          NumberFormat f;
          f.id = id;
          list_.formats[id] = f;
        }
        formatStack_.push_back(id);
      } else if (kind == kTaggedXmpBlock) {
        ++xmpDepth_;
        ++list_.xmpBlocks;
      }
      break;
    }
    case kCbTaggedEnd: {
      const uint32_t kind = Arg32(e, 0);
      if (kind == kTaggedPropertyBlock) {
        if (propertyIndex_ >= 0) FinishProperty();
      } else if (kind == kTaggedPropertyNameBlock) {
        inName_ = false;
      } else if (kind == kTaggedNumberFormatBlock) {
        if (!formatStack_.empty()) {
          if (limits_.keepFormats) {
            // A map node, the record and its vectors.
            const NumberFormat& f = list_.formats[formatStack_.back()];
            heldBytes_ += sizeof(NumberFormat) + 64 + 4 * uint64_t{f.picture.capacity()} +
                          sizeof(NumberFormat::Attribute) * uint64_t{f.attributes.capacity()} +
                          sizeof(PropertyNumber) * uint64_t{f.values.capacity()};
          }
          formatStack_.pop_back();
        }
      } else if (kind == kTaggedXmpBlock) {
        if (xmpDepth_ > 0) --xmpDepth_;
      }
      break;
    }
    case kCbCharSet:
      charset_ = Arg32(e, 0);
      // Set inside a property before its value: that is the value's set.
      if (propertyIndex_ >= 0) list_.properties[static_cast<size_t>(propertyIndex_)].charset = charset_;
      break;
    case kCbPutChar: {
      if (propertyIndex_ < 0) break;
      Property& p = list_.properties[static_cast<size_t>(propertyIndex_)];
      const uint32_t code = Arg32(e, 0);
      if (inName_) {
        if (limits_.maxValueBytes != 0 && p.name.size() >= limits_.maxValueBytes) {
          p.cut = true;
        } else if (code < 0x100) {
          p.name.push_back(static_cast<char>(code));
        } else {
          AppendUtf8(&p.name, code);
        }
      } else {
        AddCode(p, code);
      }
      break;
    }
    case kCbPutSpecialChar:
      if (!formatStack_.empty() && limits_.keepFormats) list_.formats[formatStack_.back()].picture.push_back(Arg32(e, 0));
      break;
    case kCbAttribute:
      if (!formatStack_.empty() && limits_.keepFormats) {
        list_.formats[formatStack_.back()].attributes.push_back({Arg32(e, 1), Arg32(e, 3)});
      }
      break;
    case kCbValueFormat:
      pendingFormat_ = Arg32(e, 2);
      break;
    case kCbPutValue: {
      const PropertyNumber n = DecodeNumber(e, pendingFormat_);
      if (!formatStack_.empty()) {
        if (limits_.keepFormats) list_.formats[formatStack_.back()].values.push_back(n);
      } else if (propertyIndex_ >= 0) {
        Property& p = list_.properties[static_cast<size_t>(propertyIndex_)];
        ++p.receivedNumbers;
        if (RoomFor(p, 8)) {
          p.numbers.push_back(n);
        } else {
          p.cut = true;
        }
      }
      pendingFormat_ = 0;
      break;
    }
    case kCbAllocDataRef: {
      // The table writes the new id; the recorder keeps it in `data` (or as
      // the last integer argument).
      uint32_t id = 0;
      if (e.data.size() >= 4) {
        id = LoadLe32(e.data.data());
      } else if (!e.args.empty()) {
        id = static_cast<uint32_t>(e.args.back());
      }
      lastAllocated_ = id;
      dataRefs_[id].id = id;
      break;
    }
    case kCbDataRefBegin: {
      DataReference& r = dataRefs_[lastAllocated_];
      r.id = lastAllocated_;
      r.type = Arg32(e, 0);
      r.offset = Arg32(e, 1);
      r.length = Arg32(e, 2);
      break;
    }
    case kCbEmbedDataRef: {
      const uint32_t id = Arg32(e, 0);
      auto it = dataRefs_.find(id);
      DataReference r;
      if (it != dataRefs_.end()) {
        r = it->second;
      } else {
        r.id = id;
      }
      list_.embedded.push_back(r);
      break;
    }
    default:
      break;
  }
}

PropertyList DecodeProperties(const std::vector<CallbackEvent>& events, PropertyLimits limits) {
  PropertyDecoder decoder(limits);
  decoder.Feed(events);
  return decoder.Take();
}

}  // namespace refhost
