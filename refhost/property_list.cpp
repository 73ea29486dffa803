// Replays recorded property callbacks into a PropertyList (see the header for
// the decoding rules).
#include "refhost/property_list.h"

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

// Characters of a UCS-2 value: 16-bit units, or bytes to pair (see header).
std::string DecodeUcs2(const std::vector<uint32_t>& codes, bool bytesByName) {
  bool allBytes = !codes.empty();
  bool anyZero = false;
  for (uint32_t c : codes) {
    if (c > 0xFF) allBytes = false;
    if (c == 0) anyZero = true;
  }
  if (!(allBytes && (anyZero || bytesByName))) return Utf16ToUtf8(codes);
  size_t zeroOdd = 0, zeroEven = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == 0) (i % 2 ? zeroOdd : zeroEven)++;
  }
  const bool littleEndian = zeroOdd >= zeroEven;
  std::vector<uint32_t> units;
  for (size_t i = 0; i + 1 < codes.size(); i += 2) {
    units.push_back(littleEndian ? codes[i] | codes[i + 1] << 8 : codes[i] << 8 | codes[i + 1]);
  }
  return Utf16ToUtf8(units);
}

std::string DecodeBytes(const std::vector<uint32_t>& codes) {
  std::string out;
  for (uint32_t c : codes) {
    if (c < 0x100) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendUtf8(&out, c);
    }
  }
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
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i] & 0xFFFF;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      const uint32_t low = units[i + 1] & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(&out, u);
  }
  return out;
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

void PropertyDecoder::Reset() { *this = PropertyDecoder(); }

PropertyList PropertyDecoder::Take() {
  if (propertyIndex_ >= 0) FinishProperty();
  PropertyList out = std::move(list_);
  Reset();
  return out;
}

// Settles the value type of the open property from its codes and numbers:
// the rational form is exactly two numbers with a single '/' between them.
void PropertyDecoder::FinishProperty() {
  Property& p = list_.properties[static_cast<size_t>(propertyIndex_)];
  if (p.charset == kCharSetUcs2) {
    // A UserComment marked "UNICODE" always arrives as bytes, even when none
    // of them is 0 (text outside Latin-1).
    p.text = DecodeUcs2(p.codes, p.name == "UserComment");
  } else {
    p.text = DecodeBytes(p.codes);
  }
  if (!p.numbers.empty()) p.formatId = p.numbers[0].formatId;
  if (p.numbers.size() == 1 && p.codes.empty()) {
    p.type = PropertyValueType::Number;
  } else if (p.numbers.size() == 2 && p.codes.size() == 1 && p.codes[0] == '/') {
    p.type = PropertyValueType::Rational;
  } else if (!p.codes.empty() || !p.numbers.empty()) {
    p.type = PropertyValueType::Text;
  } else {
    p.type = PropertyValueType::None;
  }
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
        list_.properties.push_back(std::move(p));
        propertyIndex_ = static_cast<int>(list_.properties.size() - 1);
        pendingFormat_ = 0;
      } else if (kind == kTaggedPropertyNameBlock) {
        inName_ = propertyIndex_ >= 0;
      } else if (kind == kTaggedNumberFormatBlock) {
        NumberFormat f;
        f.id = id;
        list_.formats[id] = f;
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
        if (!formatStack_.empty()) formatStack_.pop_back();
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
        if (code < 0x100) {
          p.name.push_back(static_cast<char>(code));
        } else {
          AppendUtf8(&p.name, code);
        }
      } else {
        p.codes.push_back(code);
      }
      break;
    }
    case kCbPutSpecialChar:
      if (!formatStack_.empty()) list_.formats[formatStack_.back()].picture.push_back(Arg32(e, 0));
      break;
    case kCbAttribute:
      if (!formatStack_.empty()) {
        list_.formats[formatStack_.back()].attributes.push_back({Arg32(e, 1), Arg32(e, 3)});
      }
      break;
    case kCbValueFormat:
      pendingFormat_ = Arg32(e, 2);
      break;
    case kCbPutValue: {
      const PropertyNumber n = DecodeNumber(e, pendingFormat_);
      if (!formatStack_.empty()) {
        list_.formats[formatStack_.back()].values.push_back(n);
      } else if (propertyIndex_ >= 0) {
        list_.properties[static_cast<size_t>(propertyIndex_)].numbers.push_back(n);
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

PropertyList DecodeProperties(const std::vector<CallbackEvent>& events) {
  PropertyDecoder decoder;
  decoder.Feed(events);
  return decoder.Take();
}

}  // namespace refhost
