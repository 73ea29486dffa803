// Text and JSON reports of `rasterin info` (see info_report.h).
#include "info_report.h"

#include <cstdio>

#include "rasterin/callbacks.h"

namespace rasterin_cli {
namespace {

using refhost::Property;
using refhost::PropertyValueType;
using refhost::RenderedPage;

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Predefined image-size properties carry a code instead of a name.
std::string PropertyName(const Property& p) {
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

// Text for the console: control characters escaped, the rest as it is.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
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

nlohmann::ordered_json PropertyJson(const Property& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = PropertyName(p);
  if (p.code != 0) j["code"] = p.code;
  j["charset"] = CharSetName(p.charset);
  switch (p.type) {
    case PropertyValueType::Number: {
      const refhost::PropertyNumber& n = p.numbers.front();
      if (!n.present) {
        j["value"] = nullptr;
      } else if (n.IsInteger()) {
        j["value"] = n.integer;
      } else {
        j["value"] = n.real;
      }
      j["format"] = p.formatId;
      j["kind"] = NumberKindName(n.kind);
      break;
    }
    case PropertyValueType::Rational:
      j["value"] = p.ValueText();
      j["format"] = p.formatId;
      j["kind"] = NumberKindName(p.numbers.front().kind);
      break;
    case PropertyValueType::Text:
    case PropertyValueType::None:
      j["value"] = p.TrimmedText();
      break;
  }
  if (p.fromXmp) j["source"] = "xmp";
  if (p.cut) j["cut"] = {{"keptCharacters", p.keptCharacters}, {"characters", p.receivedCharacters}};
  return j;
}

nlohmann::ordered_json PageJsonOf(const RenderedPage& page, uint32_t number) {
  const BitmapHeader& h = page.header;
  nlohmann::ordered_json j;
  j["page"] = number;
  j["width"] = h.width;
  j["height"] = h.height;
  j["kind"] = h.kind;
  j["pixelKind"] = refhost::PixelKindName(page.pixelKind);
  j["inverted"] = (h.kind & 0x40) != 0;
  j["invertedCcitt"] = h.invertedCcitt == 1;
  j["jpeg"] = (h.kind & 0x80) != 0;
  j["bitsPerPixel"] = h.bitsPerPixel;
  j["rowsPerBand"] = h.rowsPerBand;
  j["resolution"] = {{"x", h.xResolution}, {"y", h.yResolution}, {"unit", "dpi"}};
  j["orientation"] = {{"tiff", page.TiffOrientation()},
                      {"flags", h.orientationFlags},
                      {"flip", (h.kind & 1) != 0},
                      {"name", OrientationName(page.TiffOrientation())}};
  j["mask"] = {{"descriptor", h.maskDescriptor}, {"alpha", page.hasAlpha}};
  if (page.paletteSeen) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const refhost::PaletteEntry& e : page.palette) entries.push_back({e.red, e.green, e.blue});
    j["palette"] = entries;
  }
  if (page.passThrough) {
    const refhost::PassThrough& pass = *page.passThrough;
    nlohmann::ordered_json strips = nlohmann::ordered_json::array();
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
  }
  nlohmann::ordered_json props = nlohmann::ordered_json::array();
  for (const Property& p : page.properties.properties) props.push_back(PropertyJson(p));
  j["properties"] = props;
  nlohmann::ordered_json refs = nlohmann::ordered_json::array();
  for (const refhost::DataReference& r : page.properties.embedded) {
    refs.push_back({{"id", r.id}, {"type", r.type}, {"offset", r.offset}, {"length", r.length}});
  }
  j["dataReferences"] = refs;
  j["xmpBlocks"] = page.properties.xmpBlocks;
  return j;
}

std::string PropertyLine(const Property& p) {
  std::string line = std::to_string(p.id) + " " + PropertyName(p);
  if (p.fromXmp) line += " [xmp]";
  if (p.charset != 0 && p.charset != kCharSetDefault) line += " [" + CharSetName(p.charset) + "]";
  line += " = ";
  switch (p.type) {
    case PropertyValueType::Number:
    case PropertyValueType::Rational:
      line += p.ValueText() + " (format " + std::to_string(p.formatId) + ", " +
              NumberKindName(p.numbers.front().kind) + ")";
      break;
    case PropertyValueType::Text:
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

}  // namespace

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

std::string FileLine(const std::string& path, const RunOutcome& outcome, size_t pageCount) {
  return path + ": " + outcome.formatName + " (format " + std::to_string(outcome.formatId) + "), " +
         std::to_string(pageCount) + (pageCount == 1 ? " page\n" : " pages\n");
}

std::string PageText(const RenderedPage& page, uint32_t number) {
  std::string out;
  const BitmapHeader& h = page.header;
  char line[512];
  std::snprintf(line, sizeof line,
                "  page %u: %u x %u, %s, %u bits per pixel, %u x %u dpi, orientation %u (%s)\n",
                number, h.width, h.height, refhost::PixelKindName(page.pixelKind), h.bitsPerPixel,
                h.xResolution, h.yResolution, page.TiffOrientation(),
                OrientationName(page.TiffOrientation()));
  out += line;
  std::string flags;
  if (h.kind & 0x40) flags += ", inverted";
  if (h.invertedCcitt == 1) flags += ", inverted CCITT";
  if (h.kind & 0x80) flags += ", JPEG";
  std::snprintf(line, sizeof line, "    kind 0x%X%s, rows per band %u, orientation flags 0x%X, mask %s\n",
                h.kind, flags.c_str(), h.rowsPerBand, h.orientationFlags, MaskText(page).c_str());
  out += line;
  if (page.paletteSeen) out += "    palette: " + std::to_string(page.palette.size()) + " entries\n";
  if (page.passThrough) {
    const refhost::PassThrough& pass = *page.passThrough;
    out += "    compressed data handed over (not decoded): " +
           std::string(PassThroughCompression(pass.info.compressionCode)) + ", colour code " +
           std::to_string(pass.info.colourCode) + ", " + std::to_string(pass.strips.size()) +
           " strip(s)\n";
    for (const refhost::PassThroughStrip& s : pass.strips) {
      out += "      data reference " + std::to_string(s.strip.dataRefId) + ": " +
             std::to_string(s.strip.rowCount) + " rows, bytes " + std::to_string(s.data.offset) +
             " + " + std::to_string(s.data.length) + "\n";
    }
  }
  for (const refhost::DataReference& r : page.properties.embedded) {
    out += "    embedded data reference " + std::to_string(r.id) + " (XMP packet): bytes " +
           std::to_string(r.offset) + " + " + std::to_string(r.length) + "\n";
  }
  if (!page.properties.properties.empty()) out += "    properties:\n";
  for (const Property& p : page.properties.properties) out += "      " + PropertyLine(p) + "\n";
  return out;
}

nlohmann::ordered_json PageJson(const RenderedPage& page, uint32_t number) { return PageJsonOf(page, number); }

std::string ReportText(const FileReport& report) {
  std::string out = FileLine(report.path, report.outcome, report.pages.size());
  uint32_t number = 0;
  for (const RenderedPage& page : report.pages) out += PageText(page, ++number);
  return out;
}

nlohmann::ordered_json ReportJson(const FileReport& report) {
  nlohmann::ordered_json j;
  j["file"] = report.path;
  j["formatId"] = report.outcome.formatId;
  j["formatName"] = report.outcome.formatName;
  j["ok"] = report.outcome.ok;
  if (!report.outcome.ok) j["error"] = report.outcome.error;
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  uint32_t number = 0;
  for (const RenderedPage& page : report.pages) pages.push_back(PageJson(page, ++number));
  j["pages"] = pages;
  return j;
}

}  // namespace rasterin_cli
