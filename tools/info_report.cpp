// Text and JSON reports of `rasterin info` (see info_report.h).
#include "info_report.h"

#include <cstdio>

#include "rasterin/callbacks.h"
#include "tag_names.h"

namespace rasterin_cli {
namespace {

using Json = nlohmann::ordered_json;
using refhost::Property;
using refhost::PropertyValueType;
using refhost::RenderedPage;

// The longest result, 0x and eight digits, takes 11 bytes with its terminator, so the buffer
// cannot overflow. 0x1020 comes out as "0x1020" with no zero padding.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Predefined image-size properties carry a code instead of a name.
std::string PropertyName(const Property& p) {
  // A property with code 0 is an ordinary named one and keeps the name the filter gave. The
  // parentheses mark names supplied here rather than by the filter.
  switch (p.code) {
    case kPropertyImageWidth:
      return "(image width)";
    case kPropertyImageHeight:
      return "(image height)";
    case kPropertyBitsPerPixel:
      return "(bits per pixel)";
    default:
      return p.name;
  }
}

const char* NumberKindName(uint32_t kind) {
  switch (kind) {
    case kValueSigned32:
      return "signed";
    case kValueUnsigned32:
      return "unsigned";
    case kValueFloat32:
      return "float";
    case kValueDoubleLe:
    case kValueDoubleBe:
      return "double";
    default:
      return "unknown";
  }
}

// These codes belong to the pass-through structure and are not values of the TIFF Compression
// field: 4 is two-dimensional T.4 here but T.6 in TIFF. CompressionName must therefore not be used
// for them.
const char* PassThroughCompression(uint32_t code) {
  switch (code) {
    case 3:
      return "CCITT T.4 one-dimensional";
    case 4:
      return "CCITT T.4 two-dimensional";
    case 5:
      return "CCITT T.6";
    case 7:
      return "JPEG";
    default:
      return "unknown";
  }
}

const char* StateName(PageState s) {
  switch (s) {
    case PageState::Decoded:
      return "decoded";
    case PageState::Refused:
      return "refused";
    case PageState::NotRead:
      return "not read";
  }
  // Every enumerator returns above. Having no default in the switch lets a compiler warn when a
  // state is added without a name.
  return "";
}

// Text for the console: control characters escaped, the rest as it is.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // Walking the string as unsigned char keeps bytes from 0x80 up out of the control-character
  // test, where a signed char would compare as negative. UTF-8 text therefore passes through
  // whole, while a line feed becomes \x0A and cannot break the report's line structure.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string MaskText(const RenderedPage& page) {
  switch (page.header.maskDescriptor) {
    case 0:
      return "none";
    case 0x1020:
      return "grey alpha (0x1020)";
    case 0x1001:
      return "colour alpha (0x1001)";
    default:
      return "alpha (" + Hex(page.header.maskDescriptor) + ")";
  }
}

// Joins the values with commas and no spaces, so 8, 8 and 8 give "8,8,8". An empty vector gives an
// empty string, which StoredText handles before calling.
std::string List(const std::vector<uint32_t>& values) {
  std::string s;
  for (uint32_t v : values) {
    if (!s.empty()) s += ',';
    s += std::to_string(v);
  }
  return s;
}

// A rational property: its two numbers, when it holds exactly two.
bool RationalParts(const Property& p, const refhost::PropertyNumber** num, const refhost::PropertyNumber** den) {
  // The output pointers refer into the property's own numbers and are usable only when the result
  // is true. A property with another count of numbers, an absent number or a non-integer one is
  // left to ValueText by the callers.
  if (p.type != PropertyValueType::Rational || p.numbers.size() != 2) return false;
  *num = &p.numbers[0];
  *den = &p.numbers[1];
  return (*num)->present && (*den)->present && (*num)->IsInteger() && (*den)->IsInteger();
}

// Integers stay integers in the JSON, so 300 is not written as 300.0. An absent number becomes
// null.
Json NumberJson(const refhost::PropertyNumber& n) {
  if (!n.present) return nullptr;
  if (n.IsInteger()) return n.integer;
  return n.real;
}

// Pairs a TIFF field value with its name. `absentMeans` is the value the field has when the
// directory lacks it, so an absent field is reported with its default code. The name function must
// return an empty string, not a null pointer, for a code it does not know; that becomes a null
// name.
Json CodeName(std::optional<uint32_t> code, const char* (*name)(uint32_t), uint32_t absentMeans) {
  const uint32_t value = code.value_or(absentMeans);
  const char* text = name(value);
  return Json{{"code", value}, {"name", *text ? Json(text) : Json(nullptr)}};
}

// Resolution in dots per inch from a directory (unit 2 inch, 3 cm).
Json DirectoryResolution(const DirectoryFacts& d) {
  // TIFF's default unit is the inch, so a directory with resolutions but no unit is still reported
  // in dots per inch.
  const uint32_t unit = d.resolutionUnit.value_or(2);
  auto dpi = [&](const std::optional<Rational>& r) -> Json {
    // A zero denominator would divide by zero, a zero numerator gives no usable resolution, and a
    // unit other than inch or centimetre has no absolute size. Each of these yields null for that
    // axis alone.
    if (!r || r->den == 0 || r->num == 0 || (unit != 2 && unit != 3)) return nullptr;
    const double v = static_cast<double>(r->num) / static_cast<double>(r->den);
    // Pixels per centimetre times 2.54 gives pixels per inch: 11811/100 is 118.11 per centimetre,
    // or 299.9994 dpi. The value is not rounded.
    return unit == 3 ? v * 2.54 : v;
  };
  return Json{{"x", dpi(d.xResolution)}, {"y", dpi(d.yResolution)}, {"unit", "dpi"}};
}

Json JpegJson(const JpegFacts& j) {
  // Without a frame header there is no process, size or sampling to report, so the whole object is
  // null rather than full of zeros.
  if (j.sofMarker == 0) return nullptr;
  Json sampling = Json::array();
  // Each component becomes a two-element array of horizontal and vertical factors, so 4:2:0 reads
  // [[2,2],[1,1],[1,1]].
  for (const JpegComponent& c : j.components) sampling.push_back({c.h, c.v});
  const std::string sub = j.Subsampling(), colour = j.ColourSpace();
  char version[16];
  // The major number sits above the low byte and the minor number in it, printed with two digits:
  // 258 is 1 × 256 + 2 and reads "1.02".
  std::snprintf(version, sizeof version, "%u.%02u", j.jfifVersion >> 8, j.jfifVersion & 0xFF);
  return Json{{"process", j.Process()},
              {"progressive", j.Progressive()},
              {"arithmetic", j.Arithmetic()},
              {"precision", j.precision},
              {"width", j.width},
              {"height", j.height},
              {"components", j.components.size()},
              {"sampling", sampling},
              {"subsampling", sub.empty() ? Json(nullptr) : Json(sub)},
              {"colourSpace", colour.empty() ? Json(nullptr) : Json(colour)},
              {"restartInterval", j.restartInterval},
              {"jfif", j.jfif ? Json(version) : Json(nullptr)},
              {"adobeTransform", j.adobeTransform >= 0 ? Json(j.adobeTransform) : Json(nullptr)}};
}

// A numeric entry reported with all its values (the filter's multi-valued
// extension): numbers separated by spaces, or rationals number '/' number
// separated by spaces. One item per value; `den` 0 for a plain number.
struct ValueItem {
  // Both pointers refer into the numbers of the Property given to ValueList, so an item must not
  // outlive that property or a change to its numbers.
  const refhost::PropertyNumber* num = nullptr;
  const refhost::PropertyNumber* den = nullptr;
};

// Recognises a multi-valued entry by its text alone: the numbers are held apart in `numbers`, and
// the text must consist of nothing but the separators between them. On false `items` is left as it
// was, and the property is to be treated as ordinary text.
bool ValueList(const Property& p, std::vector<ValueItem>* items) {
  if (p.type != PropertyValueType::Text || p.numbers.size() < 2) return false;
  // The characters between the numbers, as decoded text (the renderer keeps
  // no raw codes; separators are plain ASCII).
  const std::string& c = p.text;
  // For n numbers both forms have n - 1 separators. Three plain numbers leave two spaces; three
  // rationals are six numbers and leave "/ / /", five characters with a slash at each even index.
  // With two numbers, " " means two values and "/" means one rational.
  const size_t n = p.numbers.size();
  bool plain = c.size() + 1 == n;
  for (char code : c) plain = plain && code == ' ';
  // Rationals: "/", then " /" for every further value.
  bool rational = n % 2 == 0 && c.size() == n - 1;
  // The loop stops at the first character out of pattern, because `rational` is also its
  // condition.
  for (size_t i = 0; rational && i < c.size(); ++i) rational = c[i] == (i % 2 == 0 ? '/' : ' ');
  if (!plain && !rational) return false;
  items->clear();
  // Rationals take two numbers per item. Their count was checked to be even, so the denominator at
  // i + 1 is always within the vector.
  for (size_t i = 0; i < n; i += rational ? 2 : 1) {
    items->push_back({&p.numbers[i], rational ? &p.numbers[i + 1] : nullptr});
  }
  return true;
}

// A zero denominator gives 0.0 instead of a division by zero. That 0.0 is not meant to be shown:
// GpsDegrees rejects such items first and PropertyJson writes null for them.
double ItemValue(const ValueItem& v) {
  const double num = v.num->IsInteger() ? static_cast<double>(v.num->integer) : v.num->real;
  if (v.den == nullptr) return num;
  return v.den->integer != 0 ? num / static_cast<double>(v.den->integer) : 0.0;
}

// Returns the first property in list order that carries the tag, or null. Predefined properties
// have a code instead of a name, so they get an empty identity and do not match a real group. The
// pointer refers into `list`.
const Property* FindTagProperty(const refhost::PropertyList& list, TagGroup group, uint32_t tag) {
  for (const Property& p : list.properties) {
    const TagIdentity id = p.code == 0 ? IdentifyProperty(p.name) : TagIdentity{};
    if (id.group == group && id.tag == tag) return &p;
  }
  return nullptr;
}

// GPS latitude or longitude in decimal degrees from its three rationals
// (degrees, minutes, seconds) and its reference letter ("S" and "W" are
// negative); nothing when either is missing.
std::optional<double> GpsDegrees(const refhost::PropertyList& list, uint32_t refTag, uint32_t valueTag) {
  // The tag numbers come from the EXIF GPS directory: PageJson and PageText pass 1 and 2 for
  // latitude, 3 and 4 for longitude, the reference letter first in each pair.
  const Property* ref = FindTagProperty(list, TagGroup::Gps, refTag);
  const Property* value = FindTagProperty(list, TagGroup::Gps, valueTag);
  std::vector<ValueItem> items;
  // ValueList must succeed before the count is looked at, since it fills `items`. Anything but
  // exactly three values is not degrees, minutes and seconds, so no position is derived from it.
  if (ref == nullptr || value == nullptr || !ValueList(*value, &items) || items.size() != 3) return std::nullopt;
  for (const ValueItem& v : items) {
    if (v.den == nullptr || v.den->integer == 0) return std::nullopt;
  }
  const std::string letter = ref->TrimmedText();
  // 52, 30 and 0 give 52 + 30/60 + 0/3600 = 52.5 degrees, and a reference of "S" or "W" turns that
  // into -52.5. Any other letter leaves the value positive.
  double degrees = ItemValue(items[0]) + ItemValue(items[1]) / 60.0 + ItemValue(items[2]) / 3600.0;
  if (letter == "S" || letter == "W") degrees = -degrees;
  return degrees;
}

// Describes one property with the same keys whatever its type: each case of the switch sets type,
// value and numberKind, using null where one does not apply. A new case must set all three, or
// readers of the JSON lose the fixed shape. The keys appear in the order they are assigned here.
Json PropertyJson(const Property& p) {
  Json j;
  const TagIdentity tag = p.code == 0 ? IdentifyProperty(p.name) : TagIdentity{};
  j["id"] = p.id;
  // A predefined property shows its bracketed name and code with a null filterName. A named one
  // shows the name from the tag table and keeps the filter's own wording in filterName.
  j["name"] = p.code != 0 ? PropertyName(p) : tag.name;
  j["code"] = p.code != 0 ? Json(p.code) : Json(nullptr);
  j["tag"] = tag.group != TagGroup::None ? Json(tag.tag) : Json(nullptr);
  j["group"] = tag.group != TagGroup::None ? Json(TagGroupName(tag.group)) : Json(nullptr);
  j["filterName"] = p.code != 0 ? Json(nullptr) : Json(p.name);
  const refhost::PropertyNumber *num = nullptr, *den = nullptr;
  switch (p.type) {
    case PropertyValueType::Number:
      j["type"] = "number";
      // A Number or Rational property is expected to hold at least one number, as the first is
      // read directly here and for numberKind below.
      j["value"] = NumberJson(p.numbers.front());
      j["numberKind"] = NumberKindName(p.numbers.front().kind);
      break;
    case PropertyValueType::Rational:
      j["type"] = "rational";
      if (RationalParts(p, &num, &den)) {
        // Numerator and denominator are kept exact beside the quotient, so 1/3 loses nothing. With
        // a zero denominator only the quotient is null.
        j["value"] = {{"num", num->integer},
                      {"den", den->integer},
                      {"value", den->integer != 0 ? Json(static_cast<double>(num->integer) /
                                                         static_cast<double>(den->integer))
                                                  : Json(nullptr)}};
      } else {
        // A rational that is not two present integers falls back to the display text, so "value"
        // is then a string instead of an object.
        j["value"] = p.ValueText();
      }
      j["numberKind"] = NumberKindName(p.numbers.front().kind);
      break;
    case PropertyValueType::Text: {
      std::vector<ValueItem> items;
      // The filter delivers multi-valued numeric entries as Text. This test must come before the
      // plain text case, otherwise such an entry would be reported as a string of bare separators
      // without its numbers.
      if (ValueList(p, &items)) {
        Json list = Json::array();
        for (const ValueItem& v : items) {
          if (v.den == nullptr) {
            list.push_back(NumberJson(*v.num));
          } else {
            list.push_back({{"num", v.num->integer},
                            {"den", v.den->integer},
                            {"value", v.den->integer != 0 ? Json(ItemValue(v)) : Json(nullptr)}});
          }
        }
        j["type"] = "list";
        j["value"] = list;
        // The kind of the first number stands for the whole list.
        j["numberKind"] = NumberKindName(p.numbers.front().kind);
        break;
      }
      j["type"] = "text";
      j["value"] = p.TrimmedText();
      j["numberKind"] = nullptr;
      break;
    }
    case PropertyValueType::None:
      j["type"] = "none";
      j["value"] = nullptr;
      j["numberKind"] = nullptr;
      break;
  }
  j["numberFormat"] = p.formatId != 0 ? Json(p.formatId) : Json(nullptr);
  j["charset"] = CharSetName(p.charset);
  j["source"] = p.fromXmp ? "xmp" : "file";
  // A value past --max-property keeps its first characters.
  j["cut"] = p.cut ? Json{{"keptCharacters", p.keptCharacters}, {"characters", p.receivedCharacters}} : Json(nullptr);
  return j;
}

// Builds one entry of "pages" from up to three sources: the filter's page, the directory and the
// JPEG frame. Each key is present whichever sources exist, with null, an empty array or zero for
// what is unknown, so a key added to one branch must be added to the others.
Json PageJson(const PageReport& r) {
  const RenderedPage* page = r.page;
  const DirectoryFacts* d = r.directory;
  const JpegFacts* jpeg = r.jpeg ? r.jpeg : d ? &d->jpeg : nullptr;
  Json j;
  j["page"] = r.number;
  // Zero means the filter delivered no page for this entry, so there is no number that convert
  // --page could use.
  j["decodedPage"] = r.decodedNumber ? Json(r.decodedNumber) : Json(nullptr);
  j["state"] = StateName(r.state);
  j["refusal"] = r.refusal.empty() ? Json(nullptr) : Json(r.refusal);
  j["warnings"] = page ? Json(DamageWarnings(*page)) : Json::array();

  auto orNull = [](const auto& opt) -> Json { return opt ? Json(*opt) : Json(nullptr); };
  if (page) {
    // When the filter delivered the page, its header gives size, depth, resolution and
    // orientation. The stored values are used only for pages that were not decoded.
    const BitmapHeader& h = page->header;
    j["width"] = h.width;
    j["height"] = h.height;
    j["pixelKind"] = refhost::PixelKindName(page->pixelKind);
    j["bitsPerPixel"] = h.bitsPerPixel;
    // A resolution of 0 in the header means unknown, as in the text report, and becomes null for
    // that axis.
    j["resolution"] = {{"x", h.xResolution ? Json(h.xResolution) : Json(nullptr)},
                       {"y", h.yResolution ? Json(h.yResolution) : Json(nullptr)},
                       {"unit", "dpi"}};
    j["orientation"] = {{"value", page->TiffOrientation()}, {"name", OrientationName(page->TiffOrientation())}};
  } else {
    std::optional<uint32_t> w, hgt;
    if (d) {
      w = d->width;
      hgt = d->height;
    } else if (jpeg && jpeg->sofMarker) {
      w = jpeg->width;
      hgt = jpeg->height;
    }
    j["width"] = orNull(w);
    j["height"] = orNull(hgt);
    j["pixelKind"] = nullptr;
    j["bitsPerPixel"] = nullptr;
    // The filter gave no resolution here, so it is worked out from the directory's own fields. A
    // bare JPEG entry gets nulls.
    j["resolution"] = d ? DirectoryResolution(*d) : Json{{"x", nullptr}, {"y", nullptr}, {"unit", "dpi"}};
    if (d && d->orientation) {
      j["orientation"] = {{"value", *d->orientation}, {"name", OrientationName(*d->orientation)}};
    } else {
      j["orientation"] = {{"value", nullptr}, {"name", nullptr}};
    }
  }

  if (d) {
    j["compression"] = CodeName(d->compression, CompressionName, 1);
    // Unlike compression or planar configuration, a missing photometric field is reported as null
    // and not as a default. The 0 passed on is therefore not used.
    j["photometric"] = d->photometric ? CodeName(d->photometric, PhotometricName, 0) : Json(nullptr);
    // TIFF's default is one bit per sample, so an absent field is shown as [1].
    j["bitsPerSample"] = d->bitsPerSample.empty() ? Json::array({1}) : Json(d->bitsPerSample);
    j["samplesPerPixel"] = d->SamplesPerPixel();
    j["sampleFormat"] = CodeName(d->sampleFormat.empty() ? std::nullopt : std::optional<uint32_t>(d->sampleFormat.front()),
                                 SampleFormatName, 1);
    j["planarConfiguration"] = CodeName(d->planar, PlanarName, 1);
    j["predictor"] = CodeName(d->predictor, PredictorName, 1);
    j["tiled"] = d->tiled;
    j["tileWidth"] = orNull(d->tileWidth);
    j["tileLength"] = orNull(d->tileLength);
    // Rows per strip mean nothing for tiles. Without the field the whole image is one strip, so
    // the height is reported instead.
    j["rowsPerStrip"] = d->tiled ? Json(nullptr) : d->rowsPerStrip ? Json(*d->rowsPerStrip) : orNull(d->height);
    j["strips"] = d->hasStripOffsets ? Json(d->stripCount) : Json(nullptr);
    // Strip offsets take precedence: when a directory has both kinds, only the strip count is
    // given and "tiles" is null.
    j["tiles"] = d->hasTileOffsets && !d->hasStripOffsets ? Json(d->tileCount) : Json(nullptr);
    j["jpeg"] = JpegJson(d->jpeg);
    j["iccProfile"] = d->icc;
    j["iccProfileBytes"] = d->icc ? Json(d->iccBytes) : Json(nullptr);
    j["xmp"] = d->xmp;
    j["exif"] = d->exifIfd;
    // Here "gps" only says whether the directory points to a GPS directory. For a decoded page the
    // key is overwritten further down with the coordinates or null, keeping its place in the
    // order.
    j["gps"] = d->gpsIfd;
    j["directoryOffset"] = d->offset;
  } else if (r.jpeg && r.jpeg->sofMarker) {
    const JpegFacts& f = *r.jpeg;
    const std::string colour = f.ColourSpace();
    j["compression"] = {{"code", nullptr}, {"name", "JPEG"}};
    j["photometric"] = {{"code", nullptr}, {"name", colour.empty() ? Json(nullptr) : Json(colour)}};
    // A JPEG frame has one precision for all components, so it is repeated for each: three
    // components at 8 bits give [8,8,8].
    j["bitsPerSample"] = Json(std::vector<uint32_t>(f.components.size(), f.precision));
    j["samplesPerPixel"] = f.components.size();
    j["sampleFormat"] = {{"code", nullptr}, {"name", "unsigned integer"}};
    j["planarConfiguration"] = nullptr;
    j["predictor"] = nullptr;
    j["tiled"] = false;
    j["tileWidth"] = nullptr;
    j["tileLength"] = nullptr;
    j["rowsPerStrip"] = nullptr;
    j["strips"] = nullptr;
    j["tiles"] = nullptr;
    j["jpeg"] = JpegJson(f);
    j["iccProfile"] = f.icc;
    j["iccProfileBytes"] = f.icc ? Json(f.iccBytes) : Json(nullptr);
    j["xmp"] = f.xmp;
    j["exif"] = f.exif;
    j["gps"] = nullptr;
    j["directoryOffset"] = nullptr;
  } else {
    // Neither a directory nor a JPEG frame describes this entry, for instance a page beyond the
    // directories that were read. All keys of the two branches above are still written, as null.
    for (const char* key : {"compression", "photometric", "bitsPerSample", "samplesPerPixel", "sampleFormat",
                            "planarConfiguration", "predictor", "tiled", "tileWidth", "tileLength",
                            "rowsPerStrip", "strips", "tiles", "jpeg", "iccProfile", "iccProfileBytes", "xmp",
                            "exif", "gps", "directoryOffset"}) {
      j[key] = nullptr;
    }
  }

  // Everything below comes from the filter's page, so an entry without one gets empty values for
  // the same keys and ends here.
  if (!page) {
    j["header"] = nullptr;
    j["palette"] = nullptr;
    j["passThrough"] = nullptr;
    j["properties"] = Json::array();
    j["dataReferences"] = Json::array();
    j["xmpBlocks"] = 0;
    return j;
  }
  const BitmapHeader& h = page->header;
  // The raw `kind` is given along with the bits taken from it: 0x40 inverted, 0x80 JPEG, 1 flip. A
  // kind of 0x41 therefore sets both "inverted" and "flip".
  j["header"] = {{"kind", h.kind},
                 {"inverted", (h.kind & 0x40) != 0},
                 {"invertedCcitt", h.invertedCcitt == 1},
                 {"jpeg", (h.kind & 0x80) != 0},
                 {"flip", (h.kind & 1) != 0},
                 {"rowsPerBand", h.rowsPerBand},
                 {"orientationFlags", h.orientationFlags},
                 {"maskDescriptor", h.maskDescriptor},
                 {"alpha", page->hasAlpha}};
  // The flag tells a page whose palette was delivered, even an empty one, from a page without any;
  // the latter gets null.
  if (page->paletteSeen) {
    Json entries = Json::array();
    for (const refhost::PaletteEntry& e : page->palette) entries.push_back({e.red, e.green, e.blue});
    j["palette"] = entries;
  } else {
    j["palette"] = nullptr;
  }
  if (page->passThrough) {
    const refhost::PassThrough& pass = *page->passThrough;
    Json strips = Json::array();
    for (const refhost::PassThroughStrip& s : pass.strips) {
      strips.push_back({{"rows", s.strip.rowCount},
                        {"width", s.strip.width},
                        {"dataRef", s.strip.dataRefId},
                        {"offset", s.data.offset},
                        {"length", s.data.length}});
    }
    j["passThrough"] = {{"colourCode", pass.info.colourCode},
                        {"compressionCode", pass.info.compressionCode},
                        {"compression", PassThroughCompression(pass.info.compressionCode)},
                        {"bitOrderFlag", pass.info.bitOrderFlag},
                        {"stripCount", pass.info.stripCount},
                        {"strips", strips}};
  } else {
    j["passThrough"] = nullptr;
  }
  Json props = Json::array();
  for (const Property& p : page->properties.properties) props.push_back(PropertyJson(p));
  j["properties"] = props;
  const std::optional<double> latitude = GpsDegrees(page->properties, 1, 2);
  const std::optional<double> longitude = GpsDegrees(page->properties, 3, 4);
  // Both coordinates are needed. One alone is no position, so the result is null, and this
  // replaces the true or false set from the directory.
  j["gps"] = latitude && longitude ? Json{{"latitude", *latitude}, {"longitude", *longitude}} : Json(nullptr);
  Json refs = Json::array();
  for (const refhost::DataReference& ref : page->properties.embedded) {
    refs.push_back({{"id", ref.id}, {"type", ref.type}, {"offset", ref.offset}, {"length", ref.length}});
  }
  j["dataReferences"] = refs;
  j["xmpBlocks"] = page->properties.xmpBlocks;
  return j;
}

// The text counterpart of PropertyJson: the name, optional marks in brackets, then the value. It
// takes the same decisions on type through ValueList and RationalParts, so a change to either
// shows in both reports.
std::string PropertyLine(const Property& p) {
  const TagIdentity tag = p.code == 0 ? IdentifyProperty(p.name) : TagIdentity{};
  std::string line = p.code != 0 ? PropertyName(p) : tag.name;
  if (p.fromXmp) line += " [xmp]";
  // The two ordinary character sets are left unmentioned; only an unusual one is worth a mark on
  // the line.
  if (p.charset != 0 && p.charset != kCharSetDefault) line += " [" + CharSetName(p.charset) + "]";
  line += " = ";
  const refhost::PropertyNumber *num = nullptr, *den = nullptr;
  switch (p.type) {
    case PropertyValueType::Number:
      line += p.ValueText();
      break;
    case PropertyValueType::Rational:
      // A denominator of 1 is dropped, so 300/1 prints as "300". Other rationals keep the form
      // ValueText gives them.
      if (RationalParts(p, &num, &den) && den->integer == 1) {
        line += std::to_string(num->integer);
      } else {
        line += p.ValueText();
      }
      break;
    case PropertyValueType::Text: {
      std::vector<ValueItem> items;
      if (ValueList(p, &items)) {
        for (size_t i = 0; i < items.size(); ++i) {
          if (i != 0) line += ' ';
          if (items[i].num->IsInteger()) {
            line += std::to_string(items[i].num->integer);
          } else {
            char real[32];
            std::snprintf(real, sizeof real, "%g", items[i].num->real);
            line += real;
          }
          // The same shortening for each item of a list: 52/1, 30/1 and 5/2 print as "52 30 5/2".
          if (items[i].den != nullptr && items[i].den->integer != 1) line += "/" + std::to_string(items[i].den->integer);
        }
        break;
      }
      line += Quoted(p.TrimmedText());
      break;
    }
    case PropertyValueType::None:
      line += Quoted(p.TrimmedText());
      break;
  }
  if (p.cut) {
    line += " (cut: " + std::to_string(p.keptCharacters) + " of " + std::to_string(p.receivedCharacters) +
            " characters kept)";
  }
  return line;
}

// For a usual colour photograph this reads "JPEG baseline, YCbCr, 8 bits per sample, 3 components,
// sampling 2x2,1x1,1x1 (4:2:0), not progressive". Callers check sofMarker first, since without a
// frame the process and sampling would be empty.
std::string JpegText(const JpegFacts& j) {
  std::string s = "JPEG " + j.Process();
  const std::string colour = j.ColourSpace();
  if (!colour.empty()) s += ", " + colour;
  s += ", " + std::to_string(j.precision) + " bits per sample, " + std::to_string(j.components.size()) +
       (j.components.size() == 1 ? " component" : " components");
  s += ", sampling " + j.Sampling();
  const std::string sub = j.Subsampling();
  if (!sub.empty()) s += " (" + sub + ")";
  s += j.Progressive() ? ", progressive" : ", not progressive";
  if (j.restartInterval) s += ", restart interval " + std::to_string(j.restartInterval);
  return s;
}

// Describes the page as the file stores it, from the directory or else from the JPEG frame. The
// result is empty when there is neither, and PageText then leaves out the "stored" line.
std::string StoredText(const PageReport& r) {
  std::string s;
  if (const DirectoryFacts* d = r.directory) {
    // The size is given only for a page that was not decoded, because a decoded page's first line
    // already shows the filter's size.
    if (!r.page && d->width && d->height) s += std::to_string(*d->width) + " x " + std::to_string(*d->height) + ", ";
    const uint32_t c = d->Compression();
    const char* cname = CompressionName(c);
    // The numeric code follows even a known name. A code without a name prints as the word
    // "compression" and the number, so nothing is lost.
    s += (*cname ? std::string(cname) : "compression") + " (" + std::to_string(c) + ")";
    if (d->photometric) {
      const char* pname = PhotometricName(*d->photometric);
      s += std::string(", ") + (*pname ? pname : "photometric") + " (" + std::to_string(*d->photometric) + ")";
    } else {
      s += ", no photometric interpretation";
    }
    // An absent field counts as one bit. The singular is used only for a single value of 1;
    // "1,1,1" takes the plural.
    const bool oneBit = d->bitsPerSample.empty() || d->bitsPerSample == std::vector<uint32_t>{1};
    s += ", " + (d->bitsPerSample.empty() ? std::string("1") : List(d->bitsPerSample)) +
         (oneBit ? " bit per sample" : " bits per sample");
    if (d->FloatSamples()) s += " (floating point)";
    s += ", " + std::to_string(d->SamplesPerPixel()) +
         (d->SamplesPerPixel() == 1 ? " sample per pixel" : " samples per pixel");
    if (d->SamplesPerPixel() > 1) {
      const char* planar = PlanarName(d->planar.value_or(1));
      // The field is read directly only when its value has no name. An absent field stands for 1,
      // so PlanarName must go on naming 1 for this to hold.
      s += std::string(", ") + (*planar ? planar : "planar configuration " + std::to_string(*d->planar));
    }
    if (d->predictor && *d->predictor != 1) {
      const char* pred = PredictorName(*d->predictor);
      s += std::string(", predictor ") + (*pred ? pred : std::to_string(*d->predictor));
    }
    if (d->tiled) {
      s += ", tiles of " + (d->tileWidth ? std::to_string(*d->tileWidth) : std::string("?")) + " x " +
           (d->tileLength ? std::to_string(*d->tileLength) : std::string("?"));
      if (d->hasTileOffsets) s += " (" + std::to_string(d->tileCount) + (d->tileCount == 1 ? " tile)" : " tiles)");
    } else if (d->hasStripOffsets) {
      // Without the field the image is a single strip, so its height is shown. A stored value is
      // printed as it is, even when it exceeds the height.
      const uint32_t rows = d->rowsPerStrip ? *d->rowsPerStrip : d->height.value_or(0);
      s += ", strips of " + std::to_string(rows) + " rows (" + std::to_string(d->stripCount) +
           (d->stripCount == 1 ? " strip)" : " strips)");
    }
    s += d->icc ? ", ICC profile (" + std::to_string(d->iccBytes) + " bytes)" : ", no ICC profile";
    if (d->xmp) s += ", XMP";
    if (d->exifIfd) s += ", EXIF";
    if (d->gpsIfd) s += ", GPS";
    if (d->jpeg.sofMarker) s += "; " + JpegText(d->jpeg);
  } else if (r.jpeg && r.jpeg->sofMarker) {
    const JpegFacts& j = *r.jpeg;
    if (!r.page) s += std::to_string(j.width) + " x " + std::to_string(j.height) + ", ";
    s += JpegText(j);
    s += j.icc ? ", ICC profile (" + std::to_string(j.iccBytes) + " bytes)" : ", no ICC profile";
    if (j.jfif) {
      char version[16];
      std::snprintf(version, sizeof version, "%u.%02u", j.jfifVersion >> 8, j.jfifVersion & 0xFF);
      s += std::string(", JFIF ") + version;
    }
    if (j.exif) s += ", EXIF";
    if (j.xmp) s += ", XMP";
    if (j.adobeTransform >= 0) s += ", Adobe transform " + std::to_string(j.adobeTransform);
  }
  return s;
}

}  // namespace


// The filter reports damage as text properties named "Warning". Properties from XMP are excluded
// because a packet in the file may use the same name for something else. InfoFile prints these
// same strings as messages, so both places agree, and the property list still shows them too.
std::vector<std::string> DamageWarnings(const RenderedPage& page) {
  std::vector<std::string> out;
  for (const Property& p : page.properties.properties) {
    if (p.code == 0 && !p.fromXmp && p.name == "Warning" && p.type == PropertyValueType::Text) {
      out.push_back(p.TrimmedText());
    }
  }
  return out;
}

// A value without a name is shown in hexadecimal so that it can still be identified. PropertyLine
// does not mention the first two cases.
std::string CharSetName(uint32_t charset) {
  switch (charset) {
    case 0:
      return "none";
    case kCharSetDefault:
      return "default";
    case kCharSetUcs2:
      return "ucs2";
    case kCharSetJis:
      return "jis";
    default:
      return Hex(charset);
  }
}

// The eight values of the TIFF Orientation field. A value outside 1 to 8, including 0, gives
// "unknown" and not the empty string the other name functions use.
const char* OrientationName(uint32_t orientation) {
  switch (orientation) {
    case 1:
      return "as stored";
    case 2:
      return "mirrored";
    case 3:
      return "rotated 180";
    case 4:
      return "flipped";
    case 5:
      return "transposed";
    case 6:
      return "rotated 90 clockwise";
    case 7:
      return "transverse";
    case 8:
      return "rotated 90 anticlockwise";
    default:
      return "unknown";
  }
}

// One page's lines of the text report.
std::string PageText(const PageReport& r) {
  std::string out;
  // Only lines built from short fields go through this fixed buffer. Text of open length, such as
  // the stored description, warnings and properties, is appended to the string, because snprintf
  // would cut it.
  char line[512];
  const std::string stored = StoredText(r);
  if (!r.page) {
    out += "  page " + std::to_string(r.number) + ": " + StateName(r.state) + ": " + r.refusal + "\n";
    if (!stored.empty()) out += "    stored: " + stored + "\n";
    return out;
  }
  const RenderedPage& page = *r.page;
  const BitmapHeader& h = page.header;
  std::string resolution = h.xResolution || h.yResolution
                               ? std::to_string(h.xResolution) + " x " + std::to_string(h.yResolution) + " dpi"
                               : std::string("resolution unknown");
  // convert --page counts the filter's pages, which leave refused
  // directories out.
  const std::string number = r.decodedNumber == r.number
                                 ? std::to_string(r.number)
                                 : std::to_string(r.number) + " (converted as page " +
                                       std::to_string(r.decodedNumber) + ")";
  // When directory 2 was left out, the page from directory 3 starts "page 3 (converted as page
  // 2)", so the user knows which number convert expects.
  std::snprintf(line, sizeof line, "  page %s: %u x %u, %s, %u %s per pixel, %s, orientation %u (%s)\n",
                number.c_str(), h.width, h.height, refhost::PixelKindName(page.pixelKind), h.bitsPerPixel,
                h.bitsPerPixel == 1 ? "bit" : "bits",
                resolution.c_str(), page.TiffOrientation(), OrientationName(page.TiffOrientation()));
  out += line;
  if (!stored.empty()) out += "    stored: " + stored + "\n";
  for (const std::string& w : DamageWarnings(page)) out += "    warning: " + w + "\n";
  std::string flags;
  // Each flag brings its own leading comma because it follows the hexadecimal kind directly: 0x40
  // prints as "kind 0x40, inverted", and no flags leave nothing behind.
  if (h.kind & 0x40) flags += ", inverted";
  if (h.invertedCcitt == 1) flags += ", inverted CCITT";
  if (h.kind & 0x80) flags += ", JPEG";
  std::snprintf(line, sizeof line, "    filter: kind 0x%X%s, rows per band %u, orientation flags 0x%X, mask %s\n",
                h.kind, flags.c_str(), h.rowsPerBand, h.orientationFlags, MaskText(page).c_str());
  out += line;
  if (page.paletteSeen) out += "    palette: " + std::to_string(page.palette.size()) + " entries\n";
  if (page.passThrough) {
    const refhost::PassThrough& pass = *page.passThrough;
    out += "    compressed data handed over (not decoded): " +
           std::string(PassThroughCompression(pass.info.compressionCode)) + ", colour code " +
           std::to_string(pass.info.colourCode) + ", " + std::to_string(pass.strips.size()) + " strip(s)\n";
    for (const refhost::PassThroughStrip& s : pass.strips) {
      out += "      data reference " + std::to_string(s.strip.dataRefId) + ": " + std::to_string(s.strip.rowCount) +
             " rows, bytes " + std::to_string(s.data.offset) + " + " + std::to_string(s.data.length) + "\n";
    }
  }
  for (const refhost::DataReference& ref : page.properties.embedded) {
    out += "    embedded data reference " + std::to_string(ref.id) + " (XMP packet): bytes " +
           std::to_string(ref.offset) + " + " + std::to_string(ref.length) + "\n";
  }
  const std::optional<double> latitude = GpsDegrees(page.properties, 1, 2);
  const std::optional<double> longitude = GpsDegrees(page.properties, 3, 4);
  // The position is printed apart from the properties, which show the same data only as separate
  // degrees, minutes and seconds with a letter.
  if (latitude && longitude) {
    std::snprintf(line, sizeof line, "    GPS position: %.6f, %.6f (decimal degrees)\n", *latitude, *longitude);
    out += line;
  }
  if (!page.properties.properties.empty()) out += "    properties:\n";
  for (const Property& p : page.properties.properties) out += "      " + PropertyLine(p) + "\n";
  return out;
}

namespace {

// The first line of the text report: the format, and the page count when
// it is known (`pageCount` < 0: not yet).
std::string HeadLine(const FileReport& report, long long pageCount, size_t decoded) {
  std::string out = report.name + ": " +
                    (report.outcome.formatName.empty() ? std::string(ContainerName(report.facts.container))
                                                       : report.outcome.formatName);
  if (report.facts.IsTiff()) {
    if (report.facts.container == Container::BigTiff) out += " (BigTIFF)";
    out += report.facts.bigEndian ? ", big-endian" : ", little-endian";
  }
  if (pageCount >= 0) {
    out += ", " + std::to_string(pageCount) + (pageCount == 1 ? " page" : " pages");
    // The decoded count appears only when it differs, as in "5 pages (4 decoded)". Front passes
    // the same number twice, since nothing is known of decoding when it writes the line.
    if (decoded != static_cast<size_t>(pageCount)) out += " (" + std::to_string(decoded) + " decoded)";
  }
  out += "\n";
  return out;
}

// The file's members before its pages: what is known once it is open.
Json ReportJsonFront(const FileReport& report) {
  // Reads the run's outcome as it stands at the first write. InfoOnce fills in the format's id and
  // name when the filter has opened the file, which has to happen before the first page is added.
  Json j;
  j["schemaVersion"] = kJsonSchemaVersion;
  j["file"] = report.path;
  const FileFacts& f = report.facts;
  j["format"] = {{"id", report.opened ? Json(report.outcome.formatId) : Json(nullptr)},
                 {"name", report.outcome.formatName.empty() ? Json(nullptr) : Json(report.outcome.formatName)},
                 {"container", report.opened ? Json(ContainerName(f.container)) : Json(nullptr)},
                 {"byteOrder", f.IsTiff() ? Json(f.bigEndian ? "big-endian" : "little-endian") : Json(nullptr)}};
  j["fileSize"] = report.opened ? Json(f.fileSize) : Json(nullptr);
  return j;
}

// The members after the pages: what is known once the run has ended.
Json ReportJsonBack(const FileReport& report, size_t pageCount) {
  Json j;
  j["pageCount"] = pageCount;
  j["ok"] = report.error.empty();
  if (report.error.empty()) {
    j["error"] = nullptr;
  } else {
    const RunOutcome& o = report.outcome;
    // A failure code of 0 means there is none to show, as when the host ran out of memory. The
    // code and its kind are then both null.
    const bool coded = report.opened && o.failureCode != 0;
    j["error"] = {{"message", report.error},
                  {"reason", report.failure.reason.empty() ? Json(nullptr) : Json(report.failure.reason)},
                  {"page", report.opened && o.failedPage != 0 ? Json(o.failedPage) : Json(nullptr)},
                  {"code", coded ? Json(o.failureCode) : Json(nullptr)},
                  {"codeKind", coded ? Json(o.failureIsBailOut ? "bail-out" : "status") : Json(nullptr)},
                  {"limit", o.limitRefusal}};
  }
  return j;
}

std::string Dump(const Json& j, bool pretty) {
  // File names and property text may hold bytes that are not valid UTF-8. The replace handler
  // substitutes them, where the library's default would throw and lose the report. An indent of -1
  // puts the whole value on one line.
  return j.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// `pad` after every line break of `text` (and before it when `first`).
std::string Indented(const std::string& text, const std::string& pad, bool first) {
  if (pad.empty()) return text;
  std::string out;
  // Only an estimate to save reallocations, assuming about one line break in eight characters. A
  // wrong guess costs time, not correctness.
  out.reserve(text.size() + text.size() / 8 * pad.size() + pad.size());
  if (first) out += pad;
  for (size_t at = 0; at < text.size();) {
    // Each line feed found here is layout: inside JSON strings a line feed is written as an
    // escape, so padding cannot change a value.
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, end + 1 - at);
    out += pad;
    at = end + 1;
  }
  return out;
}

// What stands between two entries of "pages". Text entries end with their own line feed and need
// nothing.
const char* Separator(StreamedReport::Form form) {
  switch (form) {
    case StreamedReport::Form::Text:
      return "";
    case StreamedReport::Form::Json:
      return ",\n";
    case StreamedReport::Form::JsonLine:
      return ",";
  }
  return "";
}

}  // namespace

// Turns one entry into its final text and counts it when decoded. Settle and Hold each call it
// once per entry; rendering an entry twice would make the decoded count too high.
std::string StreamedReport::Render(const PageReport& r) {
  if (r.state == PageState::Decoded) ++decodedEntries_;
  switch (form_) {
    case Form::Text:
      return PageText(r);
    case Form::Json:
      // A member of "pages", two levels in.
      return Indented(Dump(PageJson(r), true), std::string(indent_ + 4, ' '), true);
    case Form::JsonLine:
      return Dump(PageJson(r), false);
  }
  return std::string();
}

// Writes an entry for good, so entries must arrive in page order. The first call also writes the
// front, which is why the format must be known by then. The first entry in the indented form needs
// a line feed after the opening bracket; later ones get the separator instead.
void StreamedReport::Settle(const PageReport& r) {
  std::string piece = Render(r);
  if (!frontWritten_) {
    write_(Front());
    frontWritten_ = true;
  }
  if (entriesWritten_ != 0) {
    piece.insert(0, Separator(form_));
  } else if (form_ == Form::Json) {
    piece.insert(0, "\n");
  }
  ++entriesWritten_;
  write_(piece);
}

// Keeps an entry back until Finish. It is rendered at once because the page it points to is only
// lent for the duration of AddPage.
void StreamedReport::Hold(const PageReport& r) {
  if (!extras_.empty()) extras_ += Separator(form_);
  extras_ += Render(r);
}

std::string StreamedReport::Front() {
  if (form_ == Form::Text) {
    // The page count is known before the run unless the chain goes on past
    // what the structure reader reads (pages past it are counted at the end).
    long long count = -1;
    if (facts_.container == Container::Jpeg || facts_.container == Container::MacBinaryJpeg) {
      count = 1;
    } else if (facts_.IsTiff() && !facts_.chainCapped) {
      count = static_cast<long long>(facts_.directories.size());
    }
    // Finish compares this with the real number of entries and adds a closing count line if the
    // first line was wrong or silent.
    headCount_ = count;
    return HeadLine(report_, count, static_cast<size_t>(count < 0 ? 0 : count));
  }
  // The members before "pages" and the array's opening bracket; the pages
  // follow one by one and Finish closes the array and the object.
  Json j = ReportJsonFront(report_);
  // A placeholder that must stay the last member: the text is cut at the last "null", which is
  // this one only while nothing follows it. Cutting there also removes the closing brace, so the
  // object stays open for the pages.
  j["pages"] = nullptr;
  const bool pretty = form_ == Form::Json;
  std::string text = Dump(j, pretty);
  const std::string last = "null";
  text.erase(text.rfind(last));  // "...\"pages\": "
  text = Indented(text, std::string(indent_, ' '), true);
  return text + "[";
}

// Matches a page from the filter to the directory it came from and writes it, together with the
// directories passed over on the way. The filter gives no directory number, so the match rests on
// which directories it is expected to skip and on the page size.
void StreamedReport::AddPage(const RenderedPage& page) {
  if (!page.hasHeader) return;
  // The count of these entries is the page's number among the filter's pages, which is what
  // convert --page takes.
  decoded_.push_back({page.header.width, page.header.height});
  const uint32_t decodedNumber = static_cast<uint32_t>(decoded_.size());
  PageReport r;
  r.page = &page;
  r.decodedNumber = decodedNumber;
  if (facts_.container == Container::Jpeg || facts_.container == Container::MacBinaryJpeg) {
    if (decodedNumber == 1) {
      r.number = 1;
      r.jpeg = &facts_.jpeg;
      pairedUpTo_ = 1;
      Settle(r);
      return;
    }
    // A JPEG file has one page of its own, so further ones are numbered from 2: the first extra is
    // 1 + 1.
    r.number = static_cast<uint32_t>(1 + ++extraCount_);
    Settle(r);
    return;
  }
  if (facts_.IsTiff()) {
    // The first directory from here the page can be: one the filter does
    // not leave out, or one of the page's size.
    while (nextDirectory_ < facts_.directories.size()) {
      // The index moves on before the directory is judged, so from here nextDirectory_ is the
      // one-based number of `d`.
      const DirectoryFacts& d = facts_.directories[nextDirectory_++];
      bool skips = false;
      // A reason alone is not enough. Only one that makes the filter pass over the directory while
      // reading counts; a directory it would fail on later cannot be skipped silently.
      const bool refused = !UnsupportedReason(d, report_.outcome.extensions, &skips).empty() && skips;
      const bool sameSize = d.width && d.height && *d.width == page.header.width && *d.height == page.header.height;
      // Equal size overrides the prediction: the filter evidently did deliver something that fits
      // this directory. Otherwise the search goes on with the next one.
      if (refused && !sameSize) continue;
      // Directories passed over on the way are settled: left out.
      for (size_t i = pairedUpTo_; i + 1 < nextDirectory_; ++i) {
        PageReport left;
        left.number = static_cast<uint32_t>(i + 1);
        left.directory = &facts_.directories[i];
        left.state = PageState::Refused;
        const std::string reason = UnsupportedReason(facts_.directories[i], report_.outcome.extensions);
        left.refusal = !reason.empty() ? reason : "left out by the filter";
        Settle(left);
      }
      // With directory 1 paired, 2 refused and 3 matching, nextDirectory_ is 3: the loop above has
      // written directory 2 as refused, and this page gets number 3.
      r.number = static_cast<uint32_t>(nextDirectory_);
      r.directory = &d;
      // Everything before this index is now written. Finish starts from here, so a directory is
      // neither lost nor listed twice.
      pairedUpTo_ = nextDirectory_;
      Settle(r);
      return;
    }
  }
  // No directory accounts for it: listed after them. Once every directory
  // is paired nothing can come between, so it is written at once; else it
  // waits for the directories left, whose state the end of the run decides.
  const size_t directories = facts_.IsTiff() ? facts_.directories.size() : 0;
  r.number = static_cast<uint32_t>(directories + ++extraCount_);
  // Once one page is held, later ones must be held behind it to keep the numbers ascending.
  if (pairedUpTo_ == directories && extras_.empty()) {
    Settle(r);
  } else {
    Hold(r);
  }
}

// Completes the report: it accounts for directories that got no page, adds held pages and closes
// the text or JSON. It must be called once, after the run's error and failure are set, because the
// state of the remaining directories depends on them.
void StreamedReport::Finish() {
  const FileReport& report = report_;
  const bool failed = !report.error.empty();
  const bool jpegFile = facts_.container == Container::Jpeg || facts_.container == Container::MacBinaryJpeg;
  const size_t entries =
      (jpegFile ? 1 : facts_.IsTiff() ? facts_.directories.size() : 0) + extraCount_;
  if (form_ == Form::Text && !frontWritten_) {
    // Nothing written yet: the first line has the whole count. A file
    // refused before anything was learnt has only its message.
    if (!report.opened || (failed && entries == 0)) return;
    // The line written here already has the final counts, so headComplete_ suppresses the closing
    // count line.
    headCount_ = static_cast<long long>(entries);
    headComplete_ = true;
    write_(HeadLine(report, entries, decodedEntries_));
    frontWritten_ = true;
  }
  // The short reason is preferred for a page entry; the full message serves when there is none.
  const std::string failedText = report.failure.reason.empty() ? report.error : report.failure.reason;
  if (jpegFile) {
    // No page was paired with the JPEG file, so its single entry is still listed, as refused and
    // with the stored facts.
    if (pairedUpTo_ == 0) {
      PageReport r;
      r.number = 1;
      r.jpeg = &facts_.jpeg;
      r.state = PageState::Refused;
      r.refusal = failed ? failedText : "the filter gave no page";
      Settle(r);
    }
  } else if (facts_.IsTiff() && !facts_.directories.empty()) {
    // The directories after the last paired one: their state depends on
    // whether and where the run failed.
    const bool openFailed = failed && report.outcome.failedPage == 0 && decoded_.empty();
    // Index of the directory where the run is taken to have stopped, or -1. Directories the filter
    // skips on its own cannot be that place, so it is the first unpaired one without a skipping
    // reason.
    int failedAt = -1;
    if (failed && !openFailed) {
      for (size_t i = pairedUpTo_; i < facts_.directories.size(); ++i) {
        bool skips = false;
        const std::string reason = UnsupportedReason(facts_.directories[i], report.outcome.extensions, &skips);
        if (reason.empty() || !skips) {
          failedAt = static_cast<int>(i);
          break;
        }
      }
    }
    // Suppose four directories, the first paired, the second of a kind the filter skips, and a
    // failed run. failedAt is then 2: page 2 is refused for its own reason, page 3 carries the
    // failure, and page 4 is not read, with "the file stopped at page 3".
    for (size_t i = pairedUpTo_; i < facts_.directories.size(); ++i) {
      PageReport r;
      r.number = static_cast<uint32_t>(i + 1);
      r.directory = &facts_.directories[i];
      if (openFailed) {
        r.state = PageState::NotRead;
        r.refusal = "the file was refused before its pages were read";
      } else if (static_cast<int>(i) == failedAt) {
        r.state = PageState::Refused;
        r.refusal = failedText;
      } else if (failed && failedAt >= 0 && static_cast<int>(i) > failedAt) {
        r.state = PageState::NotRead;
        r.refusal = "the file stopped at page " + std::to_string(failedAt + 1);
      } else {
        r.state = PageState::Refused;
        const std::string reason = UnsupportedReason(facts_.directories[i], report.outcome.extensions);
        // The directory's own reason comes first, then the run's failure. With neither, all that
        // can be said is that the filter gave no page for it.
        r.refusal = !reason.empty() ? reason : failed ? failedText : "left out by the filter";
      }
      Settle(r);
    }
  }
  if (!extras_.empty()) {
    // Joined with separators; the first is placed like any entry.
    if (!frontWritten_) {
      write_(Front());
      frontWritten_ = true;
    }
    // The same placing rule as in Settle, applied once to the whole held text.
    const char* lead = entriesWritten_ != 0 ? Separator(form_) : form_ == Form::Json ? "\n" : "";
    write_(lead + extras_);
    // The held pages count as one here; the code below only asks whether anything was written.
    ++entriesWritten_;
    extras_.clear();
  }

  if (form_ == Form::Text) {
    // A count the first line did not give, or gave without the pages the
    // run left out or found past the structure reader's chain.
    if (!headComplete_ &&
        (headCount_ < 0 || static_cast<size_t>(headCount_) != entries || decodedEntries_ != entries)) {
      // If the first line promised 3 pages and only 2 were decoded, this adds "3 pages (2
      // decoded)" at the end, since text already written cannot be changed.
      write_("  " + std::to_string(entries) + (entries == 1 ? " page" : " pages") +
             (decodedEntries_ != entries ? " (" + std::to_string(decodedEntries_) + " decoded)" : std::string()) +
             "\n");
    }
    return;
  }
  // In both JSON forms the object is written even when there are no pages or the file could not be
  // opened, so each input yields complete JSON.
  if (!frontWritten_) {
    write_(Front());
    frontWritten_ = true;
  }
  const bool pretty = form_ == Form::Json;
  std::string close;
  if (pretty) {
    // The bracket goes on its own line, in line with the "pages" key. With no entries it follows
    // the opening one directly, giving "[]".
    close = entriesWritten_ != 0 ? "\n" + std::string(indent_ + 2, ' ') + "]" : "]";
  } else {
    close = "]";
  }
  // The members after the pages: the object's text without its opening
  // brace, after a comma.
  std::string back = Dump(ReportJsonBack(report, entries), pretty);
  // The closing brace of this second object is kept and closes the one Front left open. Its first
  // line continues the line of the bracket, so Indented is told not to pad it.
  back.erase(0, 1);
  write_(close + "," + Indented(back, std::string(indent_, ' '), false));
}

}  // namespace rasterin_cli
