// Parsing of the rasterin command line (see cli_options.h).
#include "cli_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "refhost/image_writer.h"

namespace rasterin_cli {
namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Byte counts accept a K, M or G suffix (powers of 1024).
bool ParseBytes(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': scale = 1ull << 10; break;
    case 'M': case 'm': scale = 1ull << 20; break;
    case 'G': case 'g': scale = 1ull << 30; break;
    default: break;
  }
  if (scale != 1) digits.pop_back();
  uint64_t v = 0;
  if (!ParseUnsigned(digits, UINT64_MAX / scale, &v)) return false;
  *out = v * scale;
  return true;
}

size_t CountPageMarks(const std::string& s) {
  size_t n = 0;
  for (size_t at = s.find("%d"); at != std::string::npos; at = s.find("%d", at + 2)) ++n;
  return n;
}

}  // namespace

const char* UsageText() {
  return "usage: rasterin convert INPUT OUTPUT [--page N | --all] [--orient apply|none]\n"
         "                        [--png-level N] [limits]\n"
         "       rasterin info INPUT... [--json] [--all-metadata] [--xmp dataref|service|none]\n"
         "                     [--pass-through] [limits]\n"
         "       rasterin --help | --version\n"
         "\n"
         "convert  writes page N (1-based, default 1) of INPUT as PNG or PAM, chosen by\n"
         "         OUTPUT's extension (.png, .pam); with --all every page, OUTPUT holding\n"
         "         %d for the page number. Bilevel and grey pages become 8-bit grey,\n"
         "         palette and colour pages RGB, plus alpha when the page has a mask.\n"
         "         --orient apply (default) applies the orientation; none keeps the rows\n"
         "         as stored. Bilevel pages become 1-bit PNG; the resolution goes into\n"
         "         the PNG's pHYs chunk. --png-level N: 0 (no compression) to 9 (smallest\n"
         "         file, slowest); default 1.\n"
         "info     prints per page the size, kind, bits per pixel, resolution,\n"
         "         orientation and document properties; --json as JSON, --all-metadata\n"
         "         reports every EXIF, GPS and interoperability entry, --xmp picks how\n"
         "         XMP packets reach the host (default service), --pass-through asks for\n"
         "         CCITT and JPEG data as byte ranges instead of rows.\n"
         "\n"
         "options of both commands:\n"
         "  --format-id ID      1501 TIFF, 1504 TIFF inside a wrapper, 1535 JPEG\n"
         "                      (default: detected from the first bytes)\n"
         "  --max-memory BYTES  cap on the filter's live memory (K, M, G suffixes;\n"
         "                      default 1G)\n"
         "  --max-pixels N      cap on width x height of a page (default 268435456)\n"
         "  --time-limit S      seconds per input file, output included (default 60,\n"
         "                      0 = none)\n"
         "  --max-property BYTES  cap on one property's name or value; the rest is cut\n"
         "                      with a warning (default 1M, 0 = none)\n"
         "\n"
         "exit status: 0 success, 1 a file could not be read or was refused, 2 usage\n";
}

std::string OutputPathForPage(const std::string& pattern, uint32_t page) {
  std::string out;
  const std::string number = std::to_string(page);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      out += number;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

bool ParseCommandLine(int argc, char** argv, CliOptions* options, std::string* error) {
  CliOptions o;
  std::vector<std::string> positional;
  bool pageGiven = false;
  bool pngLevelGiven = false;
  bool optionsEnded = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg[1] != '-') {
      if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
        *error = "unknown option " + arg;
        return false;
      }
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasInlineValue = false;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInlineValue = true;
    }
    auto takeValue = [&](std::string* out) {
      if (hasInlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    auto noValue = [&]() {
      if (hasInlineValue) {
        *error = arg + " takes no value";
        return false;
      }
      return true;
    };

    uint64_t n = 0;
    if (arg == "--help") {
      if (!noValue()) return false;
      o.command = Command::Help;
    } else if (arg == "--version") {
      if (!noValue()) return false;
      if (o.command != Command::Help) o.command = Command::Version;
    } else if (arg == "--page") {
      if (!takeValue(&value)) return false;
      if (!ParseUnsigned(value, UINT32_MAX, &n) || n == 0) {
        *error = "--page needs a page number of 1 or more, not '" + value + "'";
        return false;
      }
      o.page = static_cast<uint32_t>(n);
      pageGiven = true;
    } else if (arg == "--all") {
      if (!noValue()) return false;
      o.allPages = true;
    } else if (arg == "--orient") {
      if (!takeValue(&value)) return false;
      if (value == "apply") {
        o.applyOrientation = true;
      } else if (value == "none") {
        o.applyOrientation = false;
      } else {
        *error = "--orient takes apply or none, not '" + value + "'";
        return false;
      }
    } else if (arg == "--json") {
      if (!noValue()) return false;
      o.json = true;
    } else if (arg == "--all-metadata") {
      if (!noValue()) return false;
      o.allMetadata = true;
    } else if (arg == "--pass-through") {
      if (!noValue()) return false;
      o.passThrough = true;
    } else if (arg == "--xmp") {
      if (!takeValue(&value)) return false;
      if (value == "dataref") {
        o.xmp = XmpMode::DataRef;
      } else if (value == "service") {
        o.xmp = XmpMode::Service;
      } else if (value == "none") {
        o.xmp = XmpMode::None;
      } else {
        *error = "--xmp takes dataref, service or none, not '" + value + "'";
        return false;
      }
    } else if (arg == "--format-id") {
      if (!takeValue(&value)) return false;
      if (!ParseUnsigned(value, 65535, &n)) {
        *error = "--format-id needs a number from 0 to 65535, not '" + value + "'";
        return false;
      }
      o.formatId = static_cast<int32_t>(n);
    } else if (arg == "--max-memory") {
      if (!takeValue(&value)) return false;
      if (!ParseBytes(value, &o.maxMemory) || o.maxMemory == 0) {
        *error = "--max-memory needs a byte count above 0 (K, M, G allowed), not '" + value + "'";
        return false;
      }
    } else if (arg == "--max-pixels") {
      if (!takeValue(&value)) return false;
      if (!ParseUnsigned(value, UINT64_MAX, &o.maxPixels) || o.maxPixels == 0) {
        *error = "--max-pixels needs a pixel count above 0, not '" + value + "'";
        return false;
      }
    } else if (arg == "--png-level") {
      if (!takeValue(&value)) return false;
      if (!ParseUnsigned(value, 9, &n)) {
        *error = "--png-level needs a level from 0 to 9, not '" + value + "'";
        return false;
      }
      o.pngLevel = static_cast<int>(n);
      pngLevelGiven = true;
    } else if (arg == "--max-property") {
      if (!takeValue(&value)) return false;
      if (!ParseBytes(value, &o.maxPropertyBytes)) {
        *error = "--max-property needs a byte count (K, M, G allowed), not '" + value + "'";
        return false;
      }
    } else if (arg == "--time-limit") {
      if (!takeValue(&value)) return false;
      if (!ParseUnsigned(value, 1000000, &n)) {
        *error = "--time-limit needs a number of seconds, not '" + value + "'";
        return false;
      }
      o.timeLimitSeconds = static_cast<uint32_t>(n);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }

  if (o.command == Command::Help || o.command == Command::Version) {
    *options = o;
    return true;
  }
  if (positional.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string command = positional.front();
  positional.erase(positional.begin());
  if (command == "convert") {
    o.command = Command::Convert;
    if (positional.size() != 2) {
      *error = "convert needs INPUT and OUTPUT";
      return false;
    }
    o.inputs.push_back(positional[0]);
    o.output = positional[1];
    if (o.allPages && pageGiven) {
      *error = "--page and --all exclude each other";
      return false;
    }
    if (o.allPages && CountPageMarks(o.output) == 0) {
      *error = "with --all, OUTPUT must hold %d for the page number";
      return false;
    }
    if (refhost::ImageFileTypeFor(o.output) == refhost::ImageFileType::Unknown) {
      *error = "OUTPUT must end in .png or .pam: " + o.output;
      return false;
    }
    if (o.json || o.allMetadata || o.passThrough) {
      *error = "--json, --all-metadata and --pass-through belong to info";
      return false;
    }
  } else if (command == "info") {
    o.command = Command::Info;
    if (positional.empty()) {
      *error = "info needs at least one INPUT";
      return false;
    }
    o.inputs = positional;
    if (o.allPages || pageGiven || pngLevelGiven) {
      *error = "--page, --all and --png-level belong to convert";
      return false;
    }
  } else {
    *error = "unknown command '" + command + "'";
    return false;
  }
  *options = o;
  return true;
}

}  // namespace rasterin_cli
