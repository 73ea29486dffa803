// Output names of `rasterin convert` (see output_names.h).
#include "output_names.h"

#include "refhost/image_writer.h"

namespace rasterin_cli {
namespace {

// Length of a page mark at `at` ("%d" or "%0Nd"), 0 when there is none;
// `width` gets N (0 for "%d").
size_t PageMarkAt(const std::string& s, size_t at, uint32_t* width) {
  // Bounds come first, so a '%' at the end of the pattern is no mark. "%0d" and "%012d" are none
  // either: N is exactly one digit from 1 to 9.
  if (at + 1 >= s.size() || s[at] != '%') return 0;
  if (s[at + 1] == 'd') {
    *width = 0;
    return 2;
  }
  if (s[at + 1] == '0' && at + 3 < s.size() && s[at + 2] >= '1' && s[at + 2] <= '9' && s[at + 3] == 'd') {
    *width = static_cast<uint32_t>(s[at + 2] - '0');
    return 4;
  }
  return 0;
}

// Trailing slashes go first, so "scans/a/" gives "a" and not an empty name; a lone "/" gives "".
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

uint32_t CountPageMarks(const std::string& pattern) {
  uint32_t marks = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    uint32_t width = 0;
    // "%%" is consumed as a pair before a mark is looked for, so "%%d" counts as no page mark.
    // ExpandPattern tests in the same order, which keeps the two in agreement.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
    } else if (const size_t len = PageMarkAt(pattern, i, &width)) {
      ++marks;
      i += len - 1;
    }
  }
  return marks;
}

bool HasStemMark(const std::string& pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (pattern[i + 1] == 'n') return true;
    // Skips the second '%' of a pair, so "%%n" is a literal "%n" and not a stem mark.
    if (pattern[i + 1] == '%') ++i;
  }
  return false;
}

std::string ExpandPattern(const std::string& pattern, const std::string& stem, uint32_t page) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    uint32_t width = 0;
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'n') {
      out += stem;
      ++i;
    } else if (const size_t len = PageMarkAt(pattern, i, &width)) {
      const std::string number = std::to_string(page);
      // Pads but does not cut: "%03d" turns page 7 into "007" and page 1234 into "1234".
      if (number.size() < width) out.append(width - number.size(), '0');
      out += number;
      i += len - 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string InputStem(const std::string& path) {
  if (path == "-") return "stdin";
  const std::string base = BaseName(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base;
  return base.substr(0, dot);
}

std::string BatchPattern(const CliOptions& o) {
  if (!o.namePattern.empty()) return o.namePattern;
  return o.allPages ? "%n-%d" : "%n";
}

ImageFormat BatchFormat(const CliOptions& o) {
  // Judged by the pattern before expansion, as in BatchOutputPath, so the format is the same for
  // every input of the batch.
  switch (refhost::ImageFileTypeFor(BatchPattern(o))) {
    case refhost::ImageFileType::Png:
      return ImageFormat::Png;
    case refhost::ImageFileType::Pam:
      return ImageFormat::Pam;
    case refhost::ImageFileType::Unknown:
      break;
  }
  return o.format;
}

std::string BatchOutputPath(const CliOptions& o, const std::string& relativeDir, const std::string& stem,
                            uint32_t page) {
  const std::string pattern = BatchPattern(o);
  std::string path = o.outputDir;
  // Reads the last character, so `outputDir` must not be empty.
  if (path.back() != '/') path += '/';
  if (!relativeDir.empty()) path += relativeDir + '/';
  path += ExpandPattern(pattern, stem, page);
  // Asks the pattern, not the expanded name. With "%n", the input "a.png.tif" has the stem
  // "a.png", whose ending comes from the input and still gets the extension of --format added.
  if (refhost::ImageFileTypeFor(pattern) == refhost::ImageFileType::Unknown) {
    path += FormatExtension(o.format);
  }
  return path;
}

std::string PartialPath(const std::string& finalPath) {
  const size_t slash = finalPath.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = finalPath.rfind('.');
  // A dot in a directory name is no extension: "a.b/c" has its last dot before the name, so the
  // mark goes at the end and gives "a.b/.c.part".
  if (dot == std::string::npos || dot < nameAt) dot = finalPath.size();
  return finalPath.substr(0, nameAt) + "." + finalPath.substr(nameAt, dot - nameAt) + ".part" +
         finalPath.substr(dot);
}

}  // namespace rasterin_cli
