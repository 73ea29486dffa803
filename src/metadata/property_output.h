// Document property output: the tagged-block vocabulary every property
// producer uses.
//
// A property is one PropertyBlock holding (for a custom property) the
// character set, a PropertyNameBlock with the name's bytes, then the value:
// characters through HostCbPutChar, or numbers as HostCbValueFormat +
// HostCbPutValue. Number formats are NumberFormatBlocks holding a picture of
// special characters. Property and format ids come from the instance's
// SaveArea::nextObjectId (500 after open), so a section read again after a
// position restore produces the same ids.
//
// Everything here keeps only trivially destructible locals: each call may
// reach a host callback that longjmps out.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "rasterin/callbacks.h"

namespace rasterin {

// Tagged-block kinds (first argument of HostCbTaggedBegin / HostCbTaggedEnd).
constexpr uint32_t kPropertyBlock = kTaggedPropertyBlock;          // id: property id
constexpr uint32_t kPropertyNameBlock = kTaggedPropertyNameBlock;  // end id always kNameBlockEndId
constexpr uint32_t kNumberFormatBlock = kTaggedNumberFormatBlock;  // id: number-format id
constexpr uint32_t kXmpBlock = kTaggedXmpBlock;                    // id: kXmpBlockId

// Character sets (HostCbCharSet).
constexpr uint32_t kCharSetDefaultCode = kCharSetDefault;  // one byte per character
constexpr uint32_t kCharSetUcs2Code = kCharSetUcs2;        // 16-bit characters
constexpr uint32_t kCharSetJisCode = kCharSetJis;          // JIS-coded comment text

// Value kinds (first argument of HostCbPutValue).
enum ValueKind : uint32_t {
  kKindSigned32 = kValueSigned32,
  kKindUnsigned32 = kValueUnsigned32,
  kKindFloat32 = kValueFloat32,   // bit pattern of an IEEE single
  kKindDoubleLe = kValueDoubleLe, // 8 bytes, little-endian
  kKindDoubleBe = kValueDoubleBe, // 8 bytes, big-endian
};

// Number-format pictures.
enum class NumberPicture : uint8_t {
  Integer,     // 13 digit positions
  Fixed,       // 13 digits, decimal separator, 13 digits
  Scientific,  // digit, separator, 13 digits, exponent mark, 2 digits
};
constexpr uint32_t kPictureDigits = 13;

// Character code of an EXIF UserComment, from the eight bytes in front of
// its text: "UNICODE\0" (16-bit units), "JIS" and five NULs, anything else
// (ASCII, undefined) as bytes.
enum class CommentCode : uint8_t { Other, Unicode, Jis };
CommentCode ClassifyCommentCode(const uint8_t code[8]);
// HostCbCharSet for a Unicode or JIS comment (inside its PropertyBlock);
// nothing for the others, which keep the property's character set.
void PutCommentCharSet(FilterInstance* inst, CommentCode code);

// Takes the next object id (property or number format) from nextObjectId.
inline uint32_t TakeObjectId(FilterInstance* inst) { return inst->save.nextObjectId++; }

// Writes the special characters of a picture (inside a NumberFormatBlock).
void PutNumberPicture(FilterInstance* inst, NumberPicture picture);
// A complete NumberFormatBlock `id` holding only `picture`.
void DefineNumberFormat(FilterInstance* inst, uint32_t id, NumberPicture picture);
// HostCbValueFormat(2, 0, formatId) then HostCbPutValue(kind, 0, value).
void PutNumber(FilterInstance* inst, uint32_t formatId, uint32_t kind, const void* value);

// Opens the PropertyBlock of custom property `id`, sets the character set and
// writes the name block. `record` must hold `id` (the host reads it as the
// property record) and stay valid during the calls; the name is written up
// to its NUL (an empty name gives an empty name block).
void BeginCustomProperty(FilterInstance* inst, const PropertyRecord* record, uint32_t charSet, const char* name);
// Closes the PropertyBlock `id`.
void EndProperty(FilterInstance* inst, uint32_t id);

// Whole custom properties with an id taken from nextObjectId; each returns
// the id used. Text bytes go one per HostCbPutChar (length bytes, NULs
// included if given); `units` go one 16-bit code per HostCbPutChar.
uint32_t PutTextProperty(FilterInstance* inst, const char* name, uint32_t charSet, const uint8_t* text,
                         uint32_t length);
uint32_t PutUnitTextProperty(FilterInstance* inst, const char* name, const uint16_t* units, uint32_t count);
// A number property in an existing format `formatId`.
uint32_t PutNumberProperty(FilterInstance* inst, const char* name, uint32_t formatId, uint32_t kind,
                           const void* value);
// A number property with its own integer format whose id is taken from
// nextObjectId right after the property id (the plain tag scan's form: two
// ids per number).
uint32_t PutOwnFormatNumberProperty(FilterInstance* inst, const char* name, uint32_t value);

// Defines number format `id` with the integer picture and puts *value in it.
void PutFormattedNumber(FilterInstance* inst, uint32_t id, const uint32_t* value);
// Properties 235 (width), 236 (height), 237 (bits per pixel) with ids
// *counter .. *counter + 2; advances *counter by 3.
void PutImageSizeProperties(FilterInstance* inst, uint32_t* counter, uint32_t width, uint32_t height,
                            uint32_t bitsPerPixel);

}  // namespace rasterin
