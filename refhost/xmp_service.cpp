// The reference host's XMP service: XMPSPutDocPropsImp reads an XMP packet
// from the stream the filter opened over it, parses it with expat and emits
// every simple property as a custom text property through the filter's own
// callback table, in the filter's property vocabulary:
//   TaggedBegin(PropertyBlock, id, &id), CharSet, TaggedBegin(PropertyNameBlock,
//   id, &id), the name's bytes, TaggedEnd(PropertyNameBlock, 0xFFFFFFFF), the
//   value's characters, TaggedEnd(PropertyBlock, id).
//
// Simple properties are those of a top-level rdf:Description given as
// attributes, as elements with text content or an rdf:resource, or as an
// rdf:Alt / rdf:Seq / rdf:Bag array (the x-default item of an Alt, else the
// first simple item; an array without one is passed over). Structures are
// passed over. Names are "prefix:local" with the
// prefix the packet declares. Values that are plain ASCII go out under
// CharSetDefault one byte per character, others under CharSetUcs2 as UTF-16
// units. Ids start at kXmpPropertyIdBase for each packet; the filter's own ids
// never reach that range.
//
// Malformed packets: a property is emitted only once its element has closed,
// so a parse error never leaves a block open; what was complete before the
// error stays emitted. Packets above kMaxPacketBytes, documents declaring
// entities, and nesting deeper than kMaxDepth stop the parse.
#include <expat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rasterin/callbacks.h"
#include "rasterin/host_services.h"

namespace {

constexpr uint32_t kXmpPropertyIdBase = 0x10000001u;
constexpr size_t kMaxPacketBytes = 16u << 20;
constexpr size_t kMaxValueBytes = 64u << 10;
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxProperties = 10000;
constexpr char kSeparator = '\x01';
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Calls the filter's callback table (slots as CallbackSlot maps ids).
class Emitter {
 public:
  Emitter(void** table, uint64_t user1, uint64_t user2) : table_(table), user1_(user1), user2_(user2) {}

  void Property(uint32_t id, const std::string& name, const std::string& value) {
    const uint32_t record = id;
    TaggedBegin(kTaggedPropertyBlock, id, &record);
    const bool ascii = IsAscii(value);
    CharSet(ascii ? kCharSetDefault : kCharSetUcs2);
    TaggedBegin(kTaggedPropertyNameBlock, id, &record);
    for (unsigned char c : name) PutChar(c);
    TaggedEnd(kTaggedPropertyNameBlock, kNameBlockEndId);
    if (ascii) {
      for (unsigned char c : value) {
        if (c != 0) PutChar(c);
      }
    } else {
      for (uint32_t unit : Utf8ToUtf16(value)) {
        if (unit != 0) PutChar(unit);
      }
    }
    TaggedEnd(kTaggedPropertyBlock, id);
  }

 private:
  template <typename Fn>
  Fn Slot(uint32_t id) const {
    const int slot = CallbackSlot(id);
    if (table_ == nullptr || slot < 0) return nullptr;
    return reinterpret_cast<Fn>(table_[slot]);
  }
  void TaggedBegin(uint32_t kind, uint32_t id, const void* record) {
    if (auto fn = Slot<HostCbTaggedBeginFn>(kCbTaggedBegin)) fn(kind, id, record, user1_, user2_);
  }
  void TaggedEnd(uint32_t kind, uint32_t id) {
    if (auto fn = Slot<HostCbTaggedEndFn>(kCbTaggedEnd)) fn(kind, id, user1_, user2_);
  }
  void CharSet(uint32_t set) {
    if (auto fn = Slot<HostCbCharSetFn>(kCbCharSet)) fn(set, user1_, user2_);
  }
  void PutChar(uint32_t code) {
    if (auto fn = Slot<HostCbPutCharFn>(kCbPutChar)) fn(code, user1_, user2_);
  }

  static bool IsAscii(const std::string& s) {
    for (unsigned char c : s) {
      if (c >= 0x80) return false;
    }
    return true;
  }

  // expat delivers well-formed UTF-8; anything odd becomes U+FFFD anyway.
  static std::vector<uint32_t> Utf8ToUtf16(const std::string& s) {
    std::vector<uint32_t> units;
    size_t i = 0;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      uint32_t cp = 0xFFFD;
      size_t extra = 0;
      if (c < 0x80) {
        cp = c;
      } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
      } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
      } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        extra = 3;
      }
      if (extra != 0 && i + extra >= s.size()) {
        units.push_back(0xFFFD);
        break;
      }
      for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += extra + 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(0xD800 + (cp >> 10));
        units.push_back(0xDC00 + (cp & 0x3FF));
      } else {
        units.push_back(cp);
      }
    }
    return units;
  }

  void** table_;
  uint64_t user1_;
  uint64_t user2_;
};

// One open element of the packet.
enum class FrameKind { Outside, Rdf, Description, Property, Array, Item, Other };

struct Frame {
  FrameKind kind = FrameKind::Other;
  std::string name;           // Property: "prefix:local"
  std::string text;           // Property / Item: character data
  std::string lang;           // Item: xml:lang
  bool complex = false;       // Property: holds a structure, not emitted; Item: a structured item
  bool array = false;         // Property: its value is an rdf:Alt / rdf:Seq / rdf:Bag
  bool hasValue = false;      // Property: value chosen from resource or array
  bool valueIsDefault = false;
  std::string value;
};

struct Parse {
  XML_Parser parser = nullptr;
  Emitter* emitter = nullptr;
  std::vector<Frame> stack;
  uint32_t nextId = kXmpPropertyIdBase;
  size_t emitted = 0;
  bool stopped = false;
};

struct ExpandedName {
  std::string uri, local, prefix;
};

ExpandedName Split(const XML_Char* raw) {
  ExpandedName n;
  const std::string s(raw);
  const size_t a = s.find(kSeparator);
  if (a == std::string::npos) {
    n.local = s;
    return n;
  }
  n.uri = s.substr(0, a);
  const size_t b = s.find(kSeparator, a + 1);
  if (b == std::string::npos) {
    n.local = s.substr(a + 1);
  } else {
    n.local = s.substr(a + 1, b - a - 1);
    n.prefix = s.substr(b + 1);
  }
  return n;
}

std::string Qualified(const ExpandedName& n) { return n.prefix.empty() ? n.local : n.prefix + ":" + n.local; }
bool IsRdf(const ExpandedName& n, const char* local) { return n.uri == kRdfNs && n.local == local; }

void Stop(Parse* p) {
  if (!p->stopped) {
    p->stopped = true;
    XML_StopParser(p->parser, XML_FALSE);
  }
}

void Emit(Parse* p, const std::string& name, const std::string& value) {
  if (p->emitted >= kMaxProperties) {
    Stop(p);
    return;
  }
  ++p->emitted;
  p->emitter->Property(p->nextId++, name, value);
}

void AppendText(std::string* to, const XML_Char* s, int len) {
  const size_t room = to->size() < kMaxValueBytes ? kMaxValueBytes - to->size() : 0;
  to->append(s, static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room);
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

void XMLCALL OnStart(void* data, const XML_Char* rawName, const XML_Char** attrs) {
  auto* p = static_cast<Parse*>(data);
  if (p->stack.size() >= kMaxDepth) {
    Stop(p);
    return;
  }
  const ExpandedName name = Split(rawName);
  const FrameKind parent = p->stack.empty() ? FrameKind::Outside : p->stack.back().kind;
  Frame f;
  if (IsRdf(name, "RDF")) {
    f.kind = FrameKind::Rdf;
  } else if (IsRdf(name, "Description") && parent == FrameKind::Rdf) {
    f.kind = FrameKind::Description;
    for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
      const ExpandedName a = Split(attrs[i]);
      if (a.uri == kRdfNs || a.uri == kXmlNs || a.uri.empty()) continue;
      std::string value(attrs[i + 1]);
      if (value.size() > kMaxValueBytes) value.resize(kMaxValueBytes);
      Emit(p, Qualified(a), value);
      if (p->stopped) return;
    }
  } else if (parent == FrameKind::Description) {
    f.kind = FrameKind::Property;
    f.name = Qualified(name);
    for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
      const ExpandedName a = Split(attrs[i]);
      if (a.uri == kRdfNs && a.local == "resource") {
        f.hasValue = true;
        f.value = attrs[i + 1];
      } else if (a.uri == kRdfNs && a.local == "parseType") {
        f.complex = true;  // a structure written in place
      } else if (a.uri != kXmlNs && a.uri != kRdfNs) {
        f.complex = true;  // shorthand structure fields
      }
    }
  } else if (parent == FrameKind::Property &&
             (IsRdf(name, "Alt") || IsRdf(name, "Seq") || IsRdf(name, "Bag"))) {
    f.kind = FrameKind::Array;
    p->stack.back().array = true;
  } else if (parent == FrameKind::Array && IsRdf(name, "li")) {
    f.kind = FrameKind::Item;
    for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
      const ExpandedName a = Split(attrs[i]);
      if (a.uri == kXmlNs && a.local == "lang") f.lang = attrs[i + 1];
    }
  } else {
    f.kind = FrameKind::Other;
    // Any other child makes the enclosing property a structure; a structured
    // array item makes that item unusable.
    if (parent == FrameKind::Property) p->stack.back().complex = true;
    if (parent == FrameKind::Item) p->stack.back().complex = true;
  }
  p->stack.push_back(std::move(f));
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* p = static_cast<Parse*>(data);
  if (p->stack.empty()) return;
  Frame f = std::move(p->stack.back());
  p->stack.pop_back();
  if (f.kind == FrameKind::Item) {
    // Item -> Array -> Property: the array's value is its x-default item,
    // else its first one.
    if (p->stack.size() >= 2 && !f.complex) {
      Frame& property = p->stack[p->stack.size() - 2];
      const bool isDefault = f.lang == "x-default";
      if (!property.hasValue || (isDefault && !property.valueIsDefault)) {
        property.hasValue = true;
        property.valueIsDefault = isDefault;
        property.value = f.text;
      }
    }
  } else if (f.kind == FrameKind::Property) {
    if (f.complex) return;
    if (f.hasValue) {
      Emit(p, f.name, f.value);
    } else if (f.array) {
      // An empty array, or one of structures only: nothing simple to show.
    } else {
      Emit(p, f.name, Trim(f.text));
    }
  }
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<Parse*>(data);
  if (p->stack.empty() || len <= 0) return;
  Frame& f = p->stack.back();
  if (f.kind == FrameKind::Property || f.kind == FrameKind::Item) AppendText(&f.text, s, len);
}

// Entity declarations have no place in a packet; refusing them keeps
// expansion attacks out.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  Stop(static_cast<Parse*>(data));
}

bool ReadAll(HostFile* stream, std::vector<uint8_t>* out) {
  if (stream == nullptr || stream->read == nullptr) return false;
  uint8_t chunk[65536];
  // Every successful read delivers at least one byte, so the loop ends by
  // the size cap at the latest.
  while (out->size() < kMaxPacketBytes) {
    uint32_t count = 0;
    const uint32_t want = static_cast<uint32_t>(
        kMaxPacketBytes - out->size() < sizeof chunk ? kMaxPacketBytes - out->size() : sizeof chunk);
    const int32_t status = stream->read(stream, chunk, want, &count);
    if (count > want) count = want;
    out->insert(out->end(), chunk, chunk + count);
    if (status != 0 || count == 0) break;
  }
  return true;
}

int32_t PutDocProps(HostFile* stream, void** table, uint64_t user1, uint64_t user2) {
  std::vector<uint8_t> packet;
  if (!ReadAll(stream, &packet)) return -1;
  // Packets stored in fixed-size fields are often padded with NULs, which
  // XML does not allow; they carry nothing.
  while (!packet.empty() && packet.back() == 0) packet.pop_back();
  if (packet.empty()) return -1;

  Emitter emitter(table, user1, user2);
  Parse p;
  p.emitter = &emitter;
  p.parser = XML_ParserCreateNS(nullptr, kSeparator);
  if (p.parser == nullptr) return -1;
  XML_SetReturnNSTriplet(p.parser, XML_TRUE);
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.parser, OnText);
  XML_SetEntityDeclHandler(p.parser, OnEntityDecl);
  const XML_Status status =
      XML_Parse(p.parser, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), XML_TRUE);
  XML_ParserFree(p.parser);
  return status == XML_STATUS_OK && !p.stopped ? 0 : 1;
}

}  // namespace

extern "C" int32_t XMPSPutDocPropsImp(HostFile* stream, void** callbackTable, uint64_t user1, uint64_t user2) {
  // Nothing may unwind into the filter (built without exceptions).
  try {
    return PutDocProps(stream, callbackTable, user1, user2);
  } catch (...) {
    return -1;
  }
}
