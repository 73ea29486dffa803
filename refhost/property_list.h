// Document properties as a list, decoded from the recorded callback stream.
//
// The filter reports properties as nested tagged blocks (PropertyBlock,
// PropertyNameBlock, NumberFormatBlock, XmpBlock), character sets, characters
// and typed values. PropertyDecoder replays those events (CallbackEvent, in
// the order recorded) and builds:
//   - one Property per PropertyBlock, in order of their begin calls;
//   - every NumberFormatBlock as a NumberFormat, kept by id (a later
//     definition of the same id replaces the earlier one);
//   - the data references embedded outside properties (the XMP packet handed
//     over as a data reference).
// Events that are not part of the property vocabulary (rows, palettes,
// breaks, bitmap headers, ...) are ignored, so a whole section's or a whole
// file's recording can be fed as it is. For one list per page, feed each
// page's events to its own decoder (or call Reset between pages).
//
// Text: characters of a property's value are decoded by the character set in
// force when they arrive (the last HostCbCharSet, which stays in force across
// properties until another is set):
//   - CharSetDefault: each code is one byte, kept as it is;
//   - CharSetUcs2: each code is a 16-bit unit, decoded to UTF-8 (surrogate
//     pairs combined, lone surrogates as U+FFFD). When every code is a byte
//     and at least one is 0, or the property is named "UserComment" (one
//     marked "UNICODE", whose bytes the filter passes one by one), the bytes
//     are paired first; the pair order is the one that puts the zero bytes
//     in the high halves more often (little-endian when tied);
//   - CharSetJis and any other set: codes below 256 kept as bytes, larger
//     codes written as UTF-8 of the code.
// Names are always taken as bytes.
//
// Numbers: HostCbValueFormat(2, 0, format) followed by HostCbPutValue(kind,
// 0, value). A value is "rational" when it is number, '/', number (the EXIF
// walker's form). Anything else mixed is kept as text with the numbers in
// `numbers`.
//
// Bounds: the decoder keeps decoded text, not events (the open property's
// codes one byte each while they fit in a byte). A name or value is cut
// after `maxValueBytes` (characters count one byte, numbers eight); the
// rest is counted in `receivedCharacters` / `receivedNumbers` and dropped,
// and `cut` says so. `HeldBytes()` is what the list and the open property
// occupy, for a host that counts it against a memory cap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "refhost/callback_table.h"

namespace refhost {

// One HostCbPutValue.
struct PropertyNumber {
  uint32_t kind = 0;      // 0 signed32, 1 unsigned32, 2 float32, 4 double LE, 5 double BE
  uint32_t formatId = 0;  // from the HostCbValueFormat before it (0 when none came)
  bool present = false;   // false: the value record was missing or too short
  int64_t integer = 0;    // kinds 0 and 1 (sign-extended for 0)
  double real = 0;        // kinds 2, 4, 5 (converted from the bytes and their order)
  bool IsInteger() const { return kind == 0 || kind == 1; }
};

enum class PropertyValueType {
  None,      // no characters and no numbers
  Text,      // characters only (or a mixture that is not a rational)
  Number,    // exactly one number
  Rational,  // number '/' number
};

struct Property {
  uint32_t id = 0;            // id of the PropertyBlock
  uint32_t code = 0;          // predefined property code (235 width, 236 height, 237 bits), 0 for custom
  std::string name;           // custom properties: the name block's bytes; predefined: empty
  uint32_t charset = 0;       // character set in force for the value (0: none was ever set)
  bool fromXmp = false;       // emitted inside an XmpBlock (the host's XMP service)
  PropertyValueType type = PropertyValueType::None;
  std::string text;           // decoded value text (UTF-8 for UCS-2)
  std::vector<uint32_t> codes;          // raw character codes of the value (kept only with keepCodes)
  std::vector<PropertyNumber> numbers;  // the numbers of the value, in order
  uint32_t formatId = 0;      // format of the first number (0 when none)
  bool cut = false;                // the name or value passed maxValueBytes; the rest was dropped
  uint64_t receivedCharacters = 0; // value characters the filter sent, kept or not
  uint64_t keptCharacters = 0;     // of which decoded into `text`
  uint64_t receivedNumbers = 0;    // numbers the filter sent, kept or not

  // Value as one display string: the text (trailing NULs dropped), the
  // number in decimal, or "numerator/denominator".
  std::string ValueText() const;
  // `text` without trailing NUL characters.
  std::string TrimmedText() const;
};

struct NumberFormat {
  uint32_t id = 0;
  std::vector<uint32_t> picture;  // special characters (0x101 digit, 0x103 separator, 0x10B exponent)
  struct Attribute {
    uint32_t selector = 0;
    uint32_t value = 0;
  };
  std::vector<Attribute> attributes;     // HostCbAttribute(0x80, selector, 1, value) calls
  std::vector<PropertyNumber> values;    // HostCbPutValue calls inside the block (thresholds)
};

struct DataReference {
  uint32_t id = 0;      // from HostCbAllocDataRef
  uint32_t type = 0;    // first argument of HostCbDataRefBegin (8)
  uint32_t offset = 0;  // file offset
  uint32_t length = 0;  // bytes
};

struct PropertyList {
  std::vector<Property> properties;
  std::map<uint32_t, NumberFormat> formats;  // by id
  std::vector<DataReference> embedded;       // data references given to HostCbEmbedDataRef
  uint32_t xmpBlocks = 0;                    // XmpBlocks seen (host XMP service calls)
  // First property with this name (custom) or code (predefined); null if none.
  const Property* Find(const std::string& name) const;
  const Property* FindCode(uint32_t code) const;
};

// One property's name or value keeps at most this much by default (see
// Bounds above): 1 MiB.
constexpr uint64_t kDefaultMaxValueBytes = uint64_t{1} << 20;

struct PropertyLimits {
  uint64_t maxValueBytes = 0;  // 0: no cap
  bool keepCodes = true;       // false: `Property::codes` stays empty (text only)
  bool keepFormats = true;     // false: NumberFormatBlocks are read past, `formats` stays empty
  // Non-empty: only properties of these names are kept (the others are
  // decoded as they arrive and dropped at their end).
  std::vector<std::string> onlyNames;
};

class PropertyDecoder {
 public:
  PropertyDecoder() = default;
  explicit PropertyDecoder(PropertyLimits limits) : limits_(limits) {}
  void OnEvent(const CallbackEvent& event);
  void Feed(const std::vector<CallbackEvent>& events) {
    for (const CallbackEvent& e : events) OnEvent(e);
  }
  const PropertyList& list() const { return list_; }
  PropertyList Take();  // returns the list and resets the decoder (limits stay)
  void Reset();
  // Bytes held by the list so far and by the open property's codes.
  uint64_t HeldBytes() const { return heldBytes_ + open_.size() + 4 * wideOpen_.size(); }

 private:
  void FinishProperty();
  void ClearOpen();
  bool Wanted(const Property& p);
  void AddCode(Property& p, uint32_t code);
  bool RoomFor(const Property& p, uint64_t cost) const;
  PropertyLimits limits_;
  PropertyList list_;
  uint64_t heldBytes_ = 0;  // list_: properties' strings and vectors, by capacity
  // Codes of the open property's value: bytes while every code fits in one,
  // then 32-bit units (`wide_` set, `open_` moved into `wideOpen_`).
  std::string open_;
  std::vector<uint32_t> wideOpen_;
  bool wide_ = false;
  int wanted_ = -1;  // the open property is kept (onlyNames): -1 not decided yet
  uint32_t charset_ = 0;
  int propertyIndex_ = -1;  // open property in list_.properties, -1 none
  bool inName_ = false;
  std::vector<uint32_t> formatStack_;  // ids of open NumberFormatBlocks
  uint32_t xmpDepth_ = 0;
  uint32_t pendingFormat_ = 0;
  std::map<uint32_t, DataReference> dataRefs_;
  uint32_t lastAllocated_ = 0;
};

// Decodes a whole recording.
PropertyList DecodeProperties(const std::vector<CallbackEvent>& events, PropertyLimits limits = {});

// UCS-2 / UTF-16 units to UTF-8.
std::string Utf16ToUtf8(const std::vector<uint32_t>& units);

}  // namespace refhost
