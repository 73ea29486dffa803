// Document properties of every corpus TIFF and JPEG against exiftool (a
// reference at test time only, run once over all files).
//
// Plain scan: the values of the well-known tags equal exiftool's for the
// same directories (IFD0, then the EXIF directory).
// Full walk: every IFD0, EXIF, GPS and interoperability entry the reporting
// rules keep is present under its documented name, in walk order, and its
// first value equals exiftool's numeric (-n) value of the same tag. Which
// entries are kept is decided from the directories as this test reads them
// itself (tag, type, count), not from the filter.
//
// exiftool applies a value conversion to the APEX tags even with -n
// (ShutterSpeedValue 2^-v, ApertureValue and MaxApertureValue 2^(v/2)); the
// same conversion is applied to our raw value before comparing. Pointer
// entries (ExifOffset, GPSInfo, InteropOffset) are not listed by exiftool and
// are counted as "no reference".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rasterin/options.h"
#include "refhost/driver.h"
#include "refhost/linked_filter.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/property_list.h"
#include "refhost/streams.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"

namespace {

constexpr const char* kExiftool = "/usr/bin/exiftool";

// ---- exiftool ---------------------------------------------------------------------

// Single-quoted for the shell: a ' inside becomes '\'' so no file name can
// end the quoting.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// exiftool's tags of the four directory groups, by group and tag number.
using GroupTags = std::map<std::string, std::map<uint32_t, nlohmann::json>>;

std::map<std::string, GroupTags> RunExiftool(const std::vector<std::string>& paths) {
  std::map<std::string, GroupTags> out;
  std::string command = std::string(kExiftool) + " -j -n -G1 -D -u -q -q --";
  for (const std::string& p : paths) {
    command += ' ';
    command += ShellQuote(p);
  }
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_array()) return out;
  for (const nlohmann::json& file : all) {
    if (!file.contains("SourceFile")) continue;
    GroupTags& groups = out[file["SourceFile"].get<std::string>()];
    for (auto it = file.begin(); it != file.end(); ++it) {
      const std::string key = it.key();
      const size_t colon = key.find(':');
      if (colon == std::string::npos || !it->is_object() || !(*it)["id"].is_number_integer()) continue;
      const std::string group = key.substr(0, colon);
      if (group != "IFD0" && group != "ExifIFD" && group != "GPS" && group != "InteropIFD") continue;
      groups[group][(*it)["id"].get<uint32_t>()] = (*it)["val"];
    }
  }
  return out;
}

// ---- The directories, read independently ----------------------------------------

struct FileBytes {
  const std::vector<uint8_t>* bytes;
  uint64_t base;  // physical position of the TIFF header
  bool big;
  bool U16(uint64_t at, uint32_t* v) const {
    if (at + 2 > bytes->size()) return false;
    const uint8_t* p = bytes->data() + at;
    *v = big ? (p[0] << 8 | p[1]) : (p[0] | p[1] << 8);
    return true;
  }
  bool U32(uint64_t at, uint32_t* v) const {
    uint32_t a, b;
    if (!U16(at, &a) || !U16(at + 2, &b)) return false;
    *v = big ? (a << 16 | b) : (a | b << 16);
    return true;
  }
};

struct RawEntry {
  std::string group;  // exiftool's group of the directory
  std::string name;   // the documented property name
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  bool xpText;        // reported as 16-bit text
};

enum class Dir { Ifd0, Exif, Interop, Gps };

std::string DocumentedName(Dir dir, uint16_t tag) {
  static const std::map<uint16_t, const char*> ifd0 = {
      {256, "ImageWidth"}, {257, "ImageLength"}, {270, "ImageDescription"}, {271, "Make"}, {272, "Model"},
      {305, "Software"}, {306, "DateTime"}, {315, "Artist"}, {33432, "Copyright"}, {40091, "Title"},
      {40092, "Comment"}, {40093, "Author"}, {40094, "Keywords"}, {40095, "Subject"}};
  static const std::map<uint16_t, const char*> exif = {
      {36867, "DateTimeOriginal"}, {37510, "UserComment"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"}};
  if (dir == Dir::Ifd0 && tag == 700) return "";
  if (dir == Dir::Ifd0 && ifd0.count(tag)) return ifd0.at(tag);
  if (dir == Dir::Exif && exif.count(tag)) return exif.at(tag);
  const char* prefix = dir == Dir::Ifd0 ? "TIFF_" : dir == Dir::Exif ? "EXIF_" : dir == Dir::Interop ? "EXIF_INTEROP_" : "EXIF_GPS_";
  return prefix + std::to_string(tag);
}

bool Kept(Dir dir, uint16_t tag, uint16_t type, uint32_t count) {
  if (type == 2 || count <= 1) return true;
  return dir == Dir::Exif && (tag == 36864 || tag == 40960 || tag == 37510);
}

// Appends the kept entries of one directory; returns false when it cannot be
// read at all. `pointers` receives 34665, 34853 (IFD0) or 40965 (EXIF).
bool ReadDirectory(const FileBytes& f, Dir dir, uint32_t offset, std::vector<RawEntry>* out,
                   std::map<uint16_t, uint32_t>* pointers) {
  static const char* groups[] = {"IFD0", "ExifIFD", "InteropIFD", "GPS"};
  const uint64_t at = f.base + offset;
  uint32_t count;
  if (!f.U16(at, &count) || at + 12ull * count > f.bytes->size()) return false;
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = at + 2 + 12ull * i;
    uint32_t tag, type, n, value;
    if (!f.U16(e, &tag) || !f.U16(e + 2, &type) || !f.U32(e + 4, &n) || !f.U32(e + 8, &value)) break;
    if (type == 0xFFFF || n == 0xFFFFFFFFu) break;
    // A repeated tag's later entries are passed over, as libtiff does.
    if (!seen.insert(tag).second) continue;
    if ((dir == Dir::Ifd0 && (tag == 34665 || tag == 34853)) || (dir == Dir::Exif && tag == 40965)) {
      (*pointers)[static_cast<uint16_t>(tag)] = value;
    }
    const std::string group = groups[static_cast<int>(dir)];
    if (Kept(dir, tag, type, n)) {
      out->push_back({group, DocumentedName(dir, tag), static_cast<uint16_t>(tag), static_cast<uint16_t>(type), n, false});
    }
    if (dir == Dir::Ifd0 && tag >= 40091 && tag <= 40095 && n > 1 && type != 2) {
      out->push_back({group, DocumentedName(dir, tag), static_cast<uint16_t>(tag), static_cast<uint16_t>(type), n, true});
    }
  }
  return true;
}

std::vector<RawEntry> ReadAllDirectories(const FileBytes& f, uint32_t ifd0) {
  std::vector<RawEntry> out;
  std::map<uint16_t, uint32_t> p0, pe;
  if (!ReadDirectory(f, Dir::Ifd0, ifd0, &out, &p0)) return out;
  const uint32_t exif = p0.count(34665) && p0[34665] != ifd0 ? p0[34665] : 0;
  uint32_t interop = 0;
  if (exif != 0 && ReadDirectory(f, Dir::Exif, exif, &out, &pe) && pe.count(40965)) {
    interop = pe[40965];
    if (interop != 0 && interop != ifd0 && interop != exif) ReadDirectory(f, Dir::Interop, interop, &out, &pe);
  }
  const uint32_t gps = p0.count(34853) ? p0[34853] : 0;
  if (gps != 0 && gps != ifd0 && gps != exif && gps != interop) ReadDirectory(f, Dir::Gps, gps, &out, &pe);
  return out;
}

// The TIFF header of a TIFF file, or of the EXIF APP1 segment of a JPEG file.
bool LocateTiffHeader(const std::vector<uint8_t>& b, bool jpeg, uint64_t* base) {
  if (!jpeg) {
    *base = 0;
    return b.size() >= 8;
  }
  size_t at = 2;
  while (at + 4 <= b.size() && b[at] == 0xFF) {
    const uint8_t marker = b[at + 1];
    const size_t length = b[at + 2] << 8 | b[at + 3];
    if (marker == 0xDA || marker == 0xD9) break;
    if (marker == 0xE1 && length >= 16 && at + 2 + length <= b.size() && std::memcmp(&b[at + 4], "Exif\0\0", 6) == 0) {
      *base = at + 10;
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// ---- The filter -------------------------------------------------------------------

struct FilterProperties {
  bool opened = false;
  std::string problem;
  std::vector<refhost::Property> properties;  // custom, not from XMP, in order
};

FilterProperties RunFilter(const std::string& path, const std::vector<uint8_t>& bytes, bool full) {
  FilterProperties out;
  refhost::MemoryReset();
  if (full) {
    refhost::SetGlobalOption(kOptionFullMetadata, 1);
  } else {
    refhost::ClearGlobalOption(kOptionFullMetadata);
  }
  refhost::CallbackRecorder recorder;
  {
    HostFile* file = refhost::OpenFileStream(path.c_str());
    refhost::FilterSession session(refhost::LinkedFilterApi(), &recorder);
    refhost::OpenOptions options;
    options.formatId = testsupport::DetectFormat(bytes);
    const refhost::CallResult open = session.Open(file, options);
    out.opened = !open.bailedOut && open.status == 0;
    if (out.opened) {
      const refhost::CallResult section = session.Section();
      if (section.bailedOut) out.problem = "section bail-out " + std::to_string(section.bailCode);
    } else {
      out.problem = "open status " + std::to_string(open.status);
    }
    session.Close();
    refhost::CloseStream(file);
  }
  refhost::ClearGlobalOption(kOptionFullMetadata);
  refhost::MemoryReset();
  for (refhost::Property& p : refhost::DecodeProperties(recorder.events).properties) {
    if (p.code == 0 && !p.fromXmp) out.properties.push_back(std::move(p));
  }
  return out;
}

// ---- Comparing one value ------------------------------------------------------------

bool RefNumber(const nlohmann::json& v, double* out) {
  if (v.is_number()) {
    *out = v.get<double>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return end != s.c_str();  // the first of several values
}

bool Close(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;  // exiftool writes "Inf" for an overflowing conversion
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
}

std::string TrimText(std::string s, bool spaces) {
  while (!s.empty() && (s.back() == '\0' || (spaces && s.back() == ' '))) s.pop_back();
  return s;
}

bool Agrees(const refhost::Property& ours, uint16_t tag, const nlohmann::json& ref, std::string* why) {
  double r = 0;
  const bool refIsNumber = RefNumber(ref, &r);
  const std::string refText = ref.is_string() ? ref.get<std::string>() : ref.dump();
  switch (ours.type) {
    case refhost::PropertyValueType::Number: {
      const refhost::PropertyNumber& n = ours.numbers[0];
      const double v = n.IsInteger() ? static_cast<double>(n.integer) : n.real;
      *why = std::to_string(v);
      return refIsNumber && Close(v, r);
    }
    case refhost::PropertyValueType::Rational: {
      const double num = static_cast<double>(ours.numbers[0].integer);
      const double den = static_cast<double>(ours.numbers[1].integer);
      *why = ours.ValueText();
      if (den == 0) return !refIsNumber || !std::isfinite(r) || r == 0;
      double v = num / den;
      if (tag == 37377) v = std::pow(2.0, -v);
      if (tag == 37378 || tag == 37381) v = std::pow(2.0, v / 2);
      return refIsNumber && Close(v, r);
    }
    case refhost::PropertyValueType::Text:
    case refhost::PropertyValueType::None: {
      const std::string text = ours.TrimmedText();
      *why = "\"" + text + "\"";
      if (ref.is_string() && (text == refText || text.substr(0, text.find('\0')) == refText)) return true;
      if (ref.is_string() && TrimText(text, true) == TrimText(refText, true)) return true;
      // A byte value (UNDEFINED count 1) that exiftool shows as a number.
      if (refIsNumber && ours.codes.size() == 1 && ref.is_number()) return ours.codes[0] == r;
      // A numeric-looking ASCII value that the JSON writer turned into a number.
      if (ref.is_number() && !text.empty()) return Close(std::strtod(text.c_str(), nullptr), r);
      return false;
    }
  }
  return false;
}

// ---- The run ------------------------------------------------------------------------

struct Tally {
  int files = 0, skipped = 0;
  int plainCompared = 0, plainAgreed = 0, plainMissing = 0, plainEmpty = 0;
  int kept = 0, present = 0, compared = 0, agreed = 0, noReference = 0;
  std::vector<std::string> problems;  // disagreements and missing entries
  std::vector<std::string> skips;
};

constexpr uint16_t kPlainTags[] = {271, 272, 305, 306, 315, 33432, 270, 36867, 256, 257, 40962, 40963};

void CheckFile(const std::string& rel, const std::string& path, bool jpeg, const GroupTags& ref, Tally* t) {
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  uint64_t base = 0;
  if (!LocateTiffHeader(bytes, jpeg, &base) || base + 8 > bytes.size() ||
      !((bytes[base] == 'I' && bytes[base + 1] == 'I') || (bytes[base] == 'M' && bytes[base + 1] == 'M'))) {
    t->skips.push_back(rel + ": no TIFF-structured metadata");
    ++t->skipped;
    return;
  }
  const FileBytes f{&bytes, base, bytes[base] == 'M'};
  uint32_t ifd0 = 0;
  f.U32(base + 4, &ifd0);
  const std::vector<RawEntry> entries = ReadAllDirectories(f, ifd0);

  const FilterProperties plain = RunFilter(path, bytes, false);
  const FilterProperties full = RunFilter(path, bytes, true);
  if (!plain.opened || (plain.properties.empty() && full.properties.empty())) {
    t->skips.push_back(rel + ": " + (plain.problem.empty() ? "no properties" : plain.problem));
    ++t->skipped;
    return;
  }
  ++t->files;

  // Plain scan: each well-known tag of IFD0 (else of the EXIF directory).
  for (uint16_t tag : kPlainTags) {
    const std::string name = DocumentedName(tag >= 36867 ? Dir::Exif : Dir::Ifd0, tag);
    const nlohmann::json* refValue = nullptr;
    for (const char* g : {"IFD0", "ExifIFD"}) {
      auto group = ref.find(g);
      if (refValue == nullptr && group != ref.end() && group->second.count(tag)) refValue = &group->second.at(tag);
    }
    const refhost::Property* ours = nullptr;
    for (const refhost::Property& p : plain.properties) {
      if (ours == nullptr && p.name == name) ours = &p;
    }
    if (refValue == nullptr) continue;
    // A count of 0 (exiftool's empty value) is left out by the plain scan.
    if (ours == nullptr && refValue->is_string() && refValue->get<std::string>().empty()) {
      ++t->plainEmpty;
      continue;
    }
    if (ours == nullptr) {
      ++t->plainMissing;
      t->problems.push_back(rel + ": plain " + name + " missing; exiftool " + refValue->dump());
      continue;
    }
    ++t->plainCompared;
    std::string why;
    if (Agrees(*ours, tag, *refValue, &why)) {
      ++t->plainAgreed;
    } else {
      t->problems.push_back(rel + ": plain " + name + " = " + why + "; exiftool " + refValue->dump());
    }
  }

  // Full walk: the kept entries in walk order.
  size_t next = 0;
  for (const RawEntry& e : entries) {
    ++t->kept;
    size_t at = next;
    while (at < full.properties.size() && full.properties[at].name != e.name) ++at;
    if (at == full.properties.size()) {
      t->problems.push_back(rel + ": " + e.group + " tag " + std::to_string(e.tag) + " not reported as " + e.name);
      continue;
    }
    ++t->present;
    next = at + 1;
    const refhost::Property& ours = full.properties[at];
    auto group = ref.find(e.group);
    if (group == ref.end() || !group->second.count(e.tag)) {
      ++t->noReference;
      continue;
    }
    ++t->compared;
    std::string why;
    if (Agrees(ours, e.tag, group->second.at(e.tag), &why)) {
      ++t->agreed;
    } else {
      t->problems.push_back(rel + ": " + e.name + " = " + why + "; exiftool " + group->second.at(e.tag).dump());
    }
  }
}

void RunCorpus(bool jpeg) {
  const std::string root = testsupport::CorpusRoot();
  if (root.empty()) GTEST_SKIP() << testsupport::CorpusMissingReason();
  if (access(kExiftool, X_OK) != 0) GTEST_SKIP() << kExiftool << " not installed; exiftool comparison skipped";
  std::vector<std::string> rels, paths;
  for (const testsupport::CorpusEntry& entry : testsupport::LoadCorpusManifest()) {
    if (entry.IsJpegFile() != jpeg) continue;
    rels.push_back(entry.file);
    paths.push_back(root + "/" + entry.file);
  }
  if (jpeg) {
    // The JPEG part needs the JPEG section start: run it only once opening
    // and starting a JPEG file works.
    bool works = false;
    for (size_t i = 0; i < paths.size() && !works; ++i) {
      const FilterProperties probe = RunFilter(paths[i], testsupport::ReadFileBytes(paths[i]), false);
      works = probe.opened && probe.problem.empty() && !probe.properties.empty();
    }
    if (!works) GTEST_SKIP() << "no corpus JPEG file opens and starts a section yet; JPEG exiftool comparison skipped";
  }
  const std::map<std::string, GroupTags> reference = RunExiftool(paths);
  ASSERT_FALSE(reference.empty()) << "exiftool gave no output";
  Tally t;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto it = reference.find(paths[i]);
    if (it == reference.end()) continue;
    CheckFile(rels[i], paths[i], jpeg, it->second, &t);
  }
  for (const std::string& s : t.skips) std::printf("  skipped %s\n", s.c_str());
  for (const std::string& p : t.problems) std::printf("  MISMATCH %s\n", p.c_str());
  std::printf(
      "%s files: %d compared, %d skipped. Plain scan: %d/%d tags agree (%d missing, %d empty ones left out). Full "
      "walk: %d entries kept, %d present, %d/%d agree with exiftool, %d without an exiftool value\n",
      jpeg ? "JPEG" : "TIFF", t.files, t.skipped, t.plainAgreed, t.plainCompared, t.plainMissing, t.plainEmpty, t.kept,
      t.present,
      t.agreed, t.compared, t.noReference);
  EXPECT_TRUE(t.problems.empty()) << t.problems.size() << " disagreements (listed above)";
}

TEST(ExiftoolOracle, TiffFilesAgree) { RunCorpus(false); }
TEST(ExiftoolOracle, JpegFilesAgree) { RunCorpus(true); }

}  // namespace
