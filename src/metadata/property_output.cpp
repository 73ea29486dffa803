// Document property output: block, name, picture and number sequences shared
// by the image-size properties, the plain tag scan, the EXIF walker and the
// JPEG section start. Stateless apart from nextObjectId in the SaveArea.
#include "metadata/property_output.h"

#include "host/host_callbacks.h"

namespace rasterin {

namespace {

void PutDigits(FilterInstance* inst, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) CbPutSpecialChar(inst, kSpecialDigit);
}

}  // namespace

CommentCode ClassifyCommentCode(const uint8_t code[8]) {
  static constexpr uint8_t kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
  static constexpr uint8_t kJis[8] = {'J', 'I', 'S', 0, 0, 0, 0, 0};
  bool unicode = true, jis = true;
  for (int i = 0; i < 8; ++i) {
    if (code[i] != kUnicode[i]) unicode = false;
    if (code[i] != kJis[i]) jis = false;
  }
  return unicode ? CommentCode::Unicode : jis ? CommentCode::Jis : CommentCode::Other;
}

void PutCommentCharSet(FilterInstance* inst, CommentCode code) {
  switch (code) {
    case CommentCode::Unicode: CbCharSet(inst, kCharSetUcs2Code); break;
    case CommentCode::Jis: CbCharSet(inst, kCharSetJisCode); break;
    case CommentCode::Other: break;
  }
}

void PutNumberPicture(FilterInstance* inst, NumberPicture picture) {
  switch (picture) {
    case NumberPicture::Integer:
      PutDigits(inst, kPictureDigits);
      break;
    case NumberPicture::Fixed:
      PutDigits(inst, kPictureDigits);
      CbPutSpecialChar(inst, kSpecialDecimalSeparator);
      PutDigits(inst, kPictureDigits);
      break;
    case NumberPicture::Scientific:
      PutDigits(inst, 1);
      CbPutSpecialChar(inst, kSpecialDecimalSeparator);
      PutDigits(inst, kPictureDigits);
      CbPutSpecialChar(inst, kSpecialExponent);
      PutDigits(inst, 2);
      break;
  }
}

void DefineNumberFormat(FilterInstance* inst, uint32_t id, NumberPicture picture) {
  CbTaggedBegin(inst, kNumberFormatBlock, id, nullptr);
  PutNumberPicture(inst, picture);
  CbTaggedEnd(inst, kNumberFormatBlock, id);
}

void PutNumber(FilterInstance* inst, uint32_t formatId, uint32_t kind, const void* value) {
  CbValueFormat(inst, formatId);
  CbPutValue(inst, kind, value);
}

void BeginCustomProperty(FilterInstance* inst, const PropertyRecord* record, uint32_t charSet, const char* name) {
  const uint32_t id = record->code;
  CbTaggedBegin(inst, kPropertyBlock, id, record);
  CbCharSet(inst, charSet);
  CbTaggedBegin(inst, kPropertyNameBlock, id, record);
  if (name != nullptr) {
    // Names are short fixed strings or the walker's 32-byte buffer; the cap
    // only guards against a missing terminator.
    for (uint32_t i = 0; i < 256 && name[i] != '\0'; ++i) CbPutChar(inst, static_cast<uint8_t>(name[i]));
  }
  CbTaggedEnd(inst, kPropertyNameBlock, kNameBlockEndId);
}

void EndProperty(FilterInstance* inst, uint32_t id) { CbTaggedEnd(inst, kPropertyBlock, id); }

uint32_t PutTextProperty(FilterInstance* inst, const char* name, uint32_t charSet, const uint8_t* text,
                         uint32_t length) {
  // The record carries the id in its first word; the second word is 0 so a
  // host reading a full PropertyRecord never reads past filter storage.
  const PropertyRecord record{TakeObjectId(inst), 0};
  BeginCustomProperty(inst, &record, charSet, name);
  for (uint32_t i = 0; i < length; ++i) CbPutChar(inst, text[i]);
  EndProperty(inst, record.code);
  return record.code;
}

uint32_t PutUnitTextProperty(FilterInstance* inst, const char* name, const uint16_t* units, uint32_t count) {
  const PropertyRecord record{TakeObjectId(inst), 0};
  BeginCustomProperty(inst, &record, kCharSetUcs2Code, name);
  for (uint32_t i = 0; i < count; ++i) CbPutChar(inst, units[i]);
  EndProperty(inst, record.code);
  return record.code;
}

uint32_t PutNumberProperty(FilterInstance* inst, const char* name, uint32_t formatId, uint32_t kind,
                           const void* value) {
  const PropertyRecord record{TakeObjectId(inst), 0};
  BeginCustomProperty(inst, &record, kCharSetDefaultCode, name);
  PutNumber(inst, formatId, kind, value);
  EndProperty(inst, record.code);
  return record.code;
}

uint32_t PutOwnFormatNumberProperty(FilterInstance* inst, const char* name, uint32_t value) {
  const PropertyRecord record{TakeObjectId(inst), 0};
  BeginCustomProperty(inst, &record, kCharSetDefaultCode, name);
  const uint32_t format = TakeObjectId(inst);
  DefineNumberFormat(inst, format, NumberPicture::Integer);
  PutNumber(inst, format, kKindUnsigned32, &value);
  EndProperty(inst, record.code);
  return record.code;
}

void PutFormattedNumber(FilterInstance* inst, uint32_t id, const uint32_t* value) {
  DefineNumberFormat(inst, id, NumberPicture::Integer);
  PutNumber(inst, id, kKindUnsigned32, value);
}

void PutImageSizeProperties(FilterInstance* inst, uint32_t* counter, uint32_t width, uint32_t height,
                            uint32_t bitsPerPixel) {
  const uint32_t first = *counter;
  const uint32_t codes[3] = {kPropertyImageWidth, kPropertyImageHeight, kPropertyBitsPerPixel};
  const uint32_t values[3] = {width, height, bitsPerPixel};
  for (uint32_t i = 0; i < 3; ++i) {
    // The predefined record is {code, value}; the number format is named by
    // the code itself, so these three never consume format ids.
    const PropertyRecord record{codes[i], values[i]};
    CbTaggedBegin(inst, kPropertyBlock, first + i, &record);
    PutFormattedNumber(inst, record.code, &record.value);
    CbTaggedEnd(inst, kPropertyBlock, first + i);
  }
  *counter = first + 3;
}

}  // namespace rasterin
