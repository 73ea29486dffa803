// Parsing of the rasterin command line (see cli_options.h).
#include "cli_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output_names.h"
#include "rasterin/options.h"
#include "refhost/image_writer.h"

namespace rasterin_cli {
namespace {

// Upper bound for --jobs. It also appears in the error text through std::to_string, so message and
// check stay in step. Being far below UINT32_MAX, it makes the later cast to uint32_t lossless.
constexpr uint64_t kMaxJobs = 1024;
// Applies to both halves of K/N, which lets ParseShard narrow them to uint32_t without losing
// bits.
constexpr uint64_t kMaxShards = 1000000;

// Strict decimal parser beneath every numeric option. It writes `out` only on success, so a failed
// parse leaves the caller's value as it was. The limit `max` is inclusive.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value.
  // Demanding a digit first rules out both, and the empty string too.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull reports overflow only by setting errno to ERANGE and does not clear an older value,
  // so a leftover error would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Three separate refusals: a number too big for 64 bits, trailing characters as in "12x", and a
  // value above the caller's limit.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Byte counts accept a K, M or G suffix (powers of 1024).
bool ParseBytes(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  // A scale of 1 doubles as the mark for "no suffix": only a larger scale removes the last
  // character below.
  uint64_t scale = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': scale = 1ull << 10; break;
    case 'M': case 'm': scale = 1ull << 20; break;
    case 'G': case 'g': scale = 1ull << 30; break;
    default: break;
  }
  // A lone "K" leaves an empty string here, which ParseUnsigned refuses. "5KB" ends in no known
  // suffix, keeps all its characters and fails at the K.
  if (scale != 1) digits.pop_back();
  uint64_t v = 0;
  // Dividing the limit by the scale up front means the multiplication below cannot overflow. For
  // "4K" the scale is 1024, the digits "4" pass, and the result is 4096.
  if (!ParseUnsigned(digits, UINT64_MAX / scale, &v)) return false;
  *out = v * scale;
  return true;
}

// "K/N" with 1 <= K <= N.
bool ParseShard(const std::string& text, uint32_t* k, uint32_t* n) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint64_t kv = 0, nv = 0;
  // Only the first slash splits, so "2/8/3" fails because "8/3" is not a number, and "3/" fails on
  // its empty half. N needs no zero test of its own: K is at least 1 and may not exceed N. Thus
  // "2/8" passes while "0/4" and "5/4" do not.
  if (!ParseUnsigned(text.substr(0, slash), kMaxShards, &kv) ||
      !ParseUnsigned(text.substr(slash + 1), kMaxShards, &nv) || kv == 0 || kv > nv) {
    return false;
  }
  *k = static_cast<uint32_t>(kv);
  *n = static_cast<uint32_t>(nv);
  return true;
}

// Maps a file name's type to the tool's own format enum. On an unknown type it returns false and
// leaves `format` untouched, so callers must test the result before using the value.
bool FormatForExtension(const std::string& path, ImageFormat* format) {
  switch (refhost::ImageFileTypeFor(path)) {
    case refhost::ImageFileType::Png:
      *format = ImageFormat::Png;
      return true;
    case refhost::ImageFileType::Pam:
      *format = ImageFormat::Pam;
      return true;
    case refhost::ImageFileType::Unknown:
      break;
  }
  return false;
}

}  // namespace

// Anything other than Pam gets ".png", so a new ImageFormat value needs its own case here.
const char* FormatExtension(ImageFormat format) { return format == ImageFormat::Pam ? ".pam" : ".png"; }

// The defaults quoted in the text repeat the initialisers of CliOptions by hand, for example
// 268435456 for 1ull << 28, so a changed default has to be changed here as well. The text holds
// marks such as %d and %n and must be printed as plain data, not as a printf format.
const char* UsageText() {
  return "usage: rasterin convert INPUT OUTPUT [--page N | --all] [options]\n"
         "       rasterin convert INPUT... -o DIR [--name PATTERN] [options]\n"
         "       rasterin info INPUT... [--json | --jsonl] [--all-metadata] [options]\n"
         "       rasterin --help | --version\n"
         "\n"
         "convert  writes page N (1-based, default 1) of INPUT as PNG or PAM, chosen by\n"
         "         OUTPUT's extension (.png, .pam); with --all every page, OUTPUT holding\n"
         "         %d or %03d for the page number. INPUT - reads standard input, OUTPUT -\n"
         "         writes standard output (PNG unless --format pam). Grey pages become\n"
         "         8-bit grey, bilevel pages 1-bit grey in PNG (8-bit in PAM), palette\n"
         "         and colour pages RGB, plus alpha when the page has a mask; PNG keeps\n"
         "         the resolution (pHYs).\n"
         "  -o DIR             convert every INPUT into DIR (created when missing)\n"
         "  --name PATTERN     output names in DIR: %n the input's name without its\n"
         "                     extension, %d or %03d the page number (default %n, or\n"
         "                     %n-%d with --all); the extension comes from --format\n"
         "  --format png|pam   image format of -o and of OUTPUT - (default png)\n"
         "  --skip-existing    leave out inputs whose first output file exists (each\n"
         "                     input's first file is put in place last, so it exists\n"
         "                     only when the input was finished)\n"
         "  --orient apply|none  apply the page's orientation (default) or keep the\n"
         "                     rows as stored\n"
         "  --png-level N      PNG compression, 0 (none) to 9 (smallest file, slowest);\n"
         "                     default 1\n"
         "info     prints per page the size, kind, compression, photometric, bits per\n"
         "         sample, layout, JPEG sampling, ICC profile, resolution, orientation\n"
         "         and document properties.\n"
         "  --json, --jsonl    a JSON array of files, or one JSON object a line\n"
         "  --all-metadata     every EXIF, GPS and interoperability entry\n"
         "  --xmp dataref|service|none  how XMP packets reach the host (default service)\n"
         "  --pass-through     ask for CCITT and JPEG data as byte ranges, not rows\n"
         "\n"
         "batches (both commands):\n"
         "  -r                 read the .tif, .tiff, .jpg, .jpeg, .jpe and .jfif files of\n"
         "                     directory INPUTs and their subdirectories (convert keeps\n"
         "                     their subdirectories below DIR)\n"
         "  --files-from LIST  read more INPUTs from LIST, one a line (- = standard input)\n"
         "  --jobs N, -j N     files at once, each in its own worker process (default:\n"
         "                     the available cores)\n"
         "  --shard K/N        take only files K, K+N, K+2N, ... (K from 1 to N) of the\n"
         "                     whole list, to split one list across machines\n"
         "  A progress line is drawn on standard error when it is a terminal.\n"
         "\n"
         "limits and format (both commands):\n"
         "  --strict            only what the filter's written design decodes; by\n"
         "                      default every extension of this build is switched on\n"
         "                      except smooth chroma\n"
         "  --smooth-chroma     upsample JPEG chroma (4:2:0, 4:2:2, 4:4:0) by the\n"
         "                      triangle filter other viewers use, not by replication\n"
         "                      (also with --strict)\n"
         "  --format-id ID      1501 TIFF, 1504 TIFF inside a wrapper, 1535 JPEG\n"
         "                      (default: detected from the first bytes)\n"
         "  --max-memory BYTES  cap on the filter's live memory per file (K, M, G\n"
         "                      suffixes; default 1G)\n"
         "  --max-pixels N      cap on width x height of a page (default 268435456)\n"
         "  --time-limit S      seconds per input file, output included (default 60,\n"
         "                      0 = none)\n"
         "  --max-property BYTES  cap on one property's name or value; the rest is cut\n"
         "                      with a warning (default 1M, 0 = none)\n"
         "\n"
         "exit status: 0 success, 1 a file could not be read or was refused, 2 usage\n";
}

// The strict choice sets the base and the smooth chroma bit is decided after it, so the two
// options are independent. With both given the result is that single bit; with neither it is every
// bit of kExtensionsAll except that one.
uint32_t CliOptions::Extensions() const {
  const uint32_t base = strict ? 0u : kExtensionsAll & ~uint32_t{kExtSmoothChroma};
  return smoothChroma ? base | kExtSmoothChroma : base;
}

// Works in two stages: a loop reads options and collects the other arguments, then checks that
// depend on the command run once everything is known. This is why options may stand before or
// after the command and in any order. Results gather in a local record copied to `options` only on
// success, so a usage error leaves the caller's record unchanged. argc must be at least 1, as the
// program name is skipped.
bool ParseCommandLine(int argc, char** argv, CliOptions* options, std::string* error) {
  CliOptions o;
  std::vector<std::string> positional;
  // These flags record that an option was typed at all. Its stored value cannot tell, since an
  // explicit "--page 1" equals the default, yet it must still clash with --all or with the info
  // command.
  bool pageGiven = false;
  bool pngLevelGiven = false;
  bool orientGiven = false;
  bool xmpGiven = false;
  bool optionsEnded = false;
  bool commandOnly = false;  // --help or --version seen

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" is an operand meaning a standard stream, and an empty argument is kept as an
    // operand too. Whatever passes this test has at least two characters, so reading arg[1] below
    // is in range.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasInlineValue = false;
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      // The split is at the first equals sign, so "--name=a=b" gives the value "a=b". Cutting
      // `arg` back to the bare name lets the comparisons and error messages below work for both
      // spellings.
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    } else if (arg.size() > 2 && (arg[1] == 'o' || arg[1] == 'j')) {
      // -oDIR, -j8
      value = arg.substr(2);
      arg = arg.substr(0, 2);
      hasInlineValue = true;
    }
    // Delivers the inline value if there is one, otherwise consumes the next argument by advancing
    // the loop index, which is captured by reference. The next argument is taken whatever it looks
    // like; "--files-from -" depends on that.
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
    // Switches call this so that a spelling such as "--all=1" is an error instead of having its
    // value silently dropped.
    auto noValue = [&]() {
      if (hasInlineValue) {
        *error = arg + " takes no value";
        return false;
      }
      return true;
    };

    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return false;
      o.command = Command::Help;
      // Parsing goes on after this, so a faulty option later on the line is still reported. The
      // test in the --version branch makes help win in either order.
      commandOnly = true;
    } else if (arg == "--version") {
      if (!noValue()) return false;
      if (o.command != Command::Help) o.command = Command::Version;
      commandOnly = true;
    } else if (arg == "--page") {
      if (!takeValue(&value)) return false;
      // The limit UINT32_MAX keeps the narrowing below exact, and zero is refused because pages
      // count from 1.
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
      orientGiven = true;
    } else if (arg == "-o" || arg == "--output-dir") {
      if (!takeValue(&o.outputDir)) return false;
      // An empty directory, as from "--output-dir=", has to be refused here because BatchOutput
      // reads an empty string as "no -o given" and would select the single form.
      if (o.outputDir.empty()) {
        *error = arg + " needs a directory";
        return false;
      }
    } else if (arg == "--name") {
      if (!takeValue(&o.namePattern)) return false;
      // An empty pattern stands for the default elsewhere, so an explicit empty one would be lost
      // without a message.
      if (o.namePattern.empty()) {
        *error = "--name needs a pattern such as %n-%03d";
        return false;
      }
    } else if (arg == "--format") {
      if (!takeValue(&value)) return false;
      if (value == "png") {
        o.format = ImageFormat::Png;
      } else if (value == "pam") {
        o.format = ImageFormat::Pam;
      } else {
        *error = "--format takes png or pam, not '" + value + "'";
        return false;
      }
      // Separates a typed "--format png" from the default Png; only a typed format can disagree
      // with a file extension.
      o.formatGiven = true;
    } else if (arg == "--skip-existing") {
      if (!noValue()) return false;
      o.skipExisting = true;
    } else if (arg == "--json" || arg == "--jsonl") {
      if (!noValue()) return false;
      const JsonMode mode = arg == "--json" ? JsonMode::Array : JsonMode::Lines;
      // Repeating the same switch is harmless; only a mix of the two is refused.
      if (o.json != JsonMode::None && o.json != mode) {
        *error = "--json and --jsonl exclude each other";
        return false;
      }
      o.json = mode;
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
      xmpGiven = true;
    } else if (arg == "-r" || arg == "--recursive") {
      if (!noValue()) return false;
      o.recursive = true;
    } else if (arg == "--files-from") {
      if (!takeValue(&o.filesFrom)) return false;
      // The checks further down take an empty filesFrom to mean that no list was given.
      if (o.filesFrom.empty()) {
        *error = "--files-from needs a list file (- for standard input)";
        return false;
      }
    } else if (arg == "--jobs" || arg == "-j") {
      if (!takeValue(&value)) return false;
      // Zero is the stored mark for one job per available core, so it cannot be asked for as a
      // number.
      if (!ParseUnsigned(value, kMaxJobs, &n) || n == 0) {
        *error = arg + " needs a number from 1 to " + std::to_string(kMaxJobs) + ", not '" + value + "'";
        return false;
      }
      o.jobs = static_cast<uint32_t>(n);
    } else if (arg == "--shard") {
      if (!takeValue(&value)) return false;
      // Both fields are written together or not at all. A nonzero shardCount is then the sign that
      // a shard was asked for.
      if (!ParseShard(value, &o.shardIndex, &o.shardCount)) {
        *error = "--shard needs K/N with K from 1 to N (such as 2/8), not '" + value + "'";
        return false;
      }
    } else if (arg == "--strict") {
      if (!noValue()) return false;
      o.strict = true;
    } else if (arg == "--smooth-chroma") {
      if (!noValue()) return false;
      o.smoothChroma = true;
    } else if (arg == "--format-id") {
      if (!takeValue(&value)) return false;
      // The limit fits the uint16_t that RunFile casts this to. Zero is accepted as an id;
      // detection is requested by the default of -1, which cannot be typed because ParseUnsigned
      // refuses a sign.
      if (!ParseUnsigned(value, 65535, &n)) {
        *error = "--format-id needs a number from 0 to 65535, not '" + value + "'";
        return false;
      }
      o.formatId = static_cast<int32_t>(n);
    } else if (arg == "--max-memory") {
      if (!takeValue(&value)) return false;
      // Zero is refused because SharedBudget treats a cap of 0 as no cap at all.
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
      // Unlike --max-memory, zero is valid here and means that nothing is cut.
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

  // Help and version need no command, so the operands and all checks between options are passed
  // over.
  if (commandOnly) {
    *options = o;
    return true;
  }
  if (positional.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string command = positional.front();
  positional.erase(positional.begin());
  // Used by the single form of convert to refuse inputs that come from directories or a list; the
  // batch form and info accept them.
  const bool listInputs = o.recursive || !o.filesFrom.empty();

  if (command == "convert") {
    o.command = Command::Convert;
    if (o.json != JsonMode::None || o.allMetadata || o.passThrough || xmpGiven) {
      *error = "--json, --jsonl, --all-metadata, --xmp and --pass-through belong to info";
      return false;
    }
    if (o.allPages && pageGiven) {
      *error = "--page and --all exclude each other";
      return false;
    }
    // With -o every remaining operand is an input. Without it there must be exactly two, and the
    // second is the output.
    if (o.BatchOutput()) {
      o.inputs = positional;
      if (o.inputs.empty() && o.filesFrom.empty()) {
        *error = "convert -o DIR needs at least one INPUT (or --files-from LIST)";
        return false;
      }
      const std::string pattern = BatchPattern(o);
      const uint32_t marks = CountPageMarks(pattern);
      // Without a page mark the pages of one input would all get the same file name.
      if (o.allPages && marks == 0) {
        *error = "with --all, --name must hold %d or %03d for the page number";
        return false;
      }
      ImageFormat own = ImageFormat::Png;
      // Only a contradiction is refused: "--name %n.pam --format png" fails, while a pattern
      // without a known extension passes.
      if (o.formatGiven && FormatForExtension(pattern, &own) && own != o.format) {
        *error = "--name ends in another extension than --format gives";
        return false;
      }
    } else {
      if (listInputs || o.shardCount != 0) {
        *error = "-r, --files-from and --shard need -o DIR";
        return false;
      }
      if (!o.namePattern.empty()) {
        *error = "--name needs -o DIR";
        return false;
      }
      if (positional.size() != 2) {
        *error = positional.size() < 2 ? "convert needs INPUT and OUTPUT (or INPUT... -o DIR)"
                                       : "convert of several INPUTs needs -o DIR";
        return false;
      }
      o.inputs.push_back(positional[0]);
      o.output = positional[1];
      // Standard output has no extension to go by, so the format stays as --format or the default
      // set it. Several images cannot share the stream, hence the refusal of --all.
      if (o.output == "-") {
        if (o.allPages) {
          *error = "--all cannot write several pages to standard output";
          return false;
        }
      } else {
        ImageFormat own = ImageFormat::Png;
        if (!FormatForExtension(o.output, &own)) {
          *error = "OUTPUT must end in .png or .pam (or be - for standard output): " + o.output;
          return false;
        }
        // This comparison has to come before the assignment below, which overwrites the typed
        // format with the one from the extension.
        if (o.formatGiven && own != o.format) {
          *error = "OUTPUT's extension and --format disagree";
          return false;
        }
        // From here on the extension decides, so "out.pam" yields Pam even when --format was not
        // given.
        o.format = own;
        if (o.allPages && CountPageMarks(o.output) == 0) {
          *error = "with --all, OUTPUT must hold %d or %03d for the page number";
          return false;
        }
      }
    }
  } else if (command == "info") {
    o.command = Command::Info;
    o.inputs = positional;
    if (o.inputs.empty() && o.filesFrom.empty()) {
      *error = "info needs at least one INPUT (or --files-from LIST)";
      return false;
    }
    // The options with usable defaults are tested through their "given" flags, the others through
    // the value itself.
    if (o.allPages || pageGiven || orientGiven || pngLevelGiven || o.BatchOutput() || !o.namePattern.empty() ||
        o.formatGiven || o.skipExisting) {
      *error = "--page, --all, --orient, --png-level, -o, --name, --format and --skip-existing belong to convert";
      return false;
    }
  } else {
    *error = "unknown command '" + command + "'";
    return false;
  }

  // The sum adds 1 for each "-" among the inputs. The stream can be consumed once, so two of them
  // clash, as does one together with "--files-from -". An output of "-" is a different stream and
  // is not counted.
  size_t stdinInputs = 0;
  for (const std::string& input : o.inputs) stdinInputs += input == "-";
  if (stdinInputs > 1 || (stdinInputs == 1 && o.filesFrom == "-")) {
    *error = "standard input can be read only once";
    return false;
  }
  *options = o;
  return true;
}

}  // namespace rasterin_cli
