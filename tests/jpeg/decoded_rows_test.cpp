// The rows the JPEG decoder delivers, pinned byte for byte. Every JPEG file
// and JPEG-compressed TIFF of the shared corpus, the generated fixtures the
// oracle compares with libjpeg and libtiff, stress streams built here from
// coefficients (each sampling and converter, extreme and wrapping values,
// 16-bit quantisation, long codes, restart markers missing or out of order),
// and damaged copies of them (cut, bytes overwritten) are decoded with every
// kernel set this machine runs, straight and by a host that stops after
// every row; each must give the digest of decoded_rows_*.tsv. Undamaged
// files are also restored from a position saved inside a batch (corpus
// files with the best kernel set only, to keep the run short).
//
// The record was taken from the decoder before it had SIMD kernels, so a
// change to any delivered byte on any path fails here. A fixture written by
// libjpeg or libtiff whose bytes differ from the recorded input (another
// library version) cannot be compared and is reported as skipped.
// RASTERIN_WRITE_ROW_RECORD=<directory> writes the two records there instead
// of comparing.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/jpeg_records.h"
#include "jpeg/frame_setup.h"
#include "refhost/linked_filter.h"
#include "support/corpus_manifest.h"
#include "support/filter_harness.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_fixtures.h"
#include "support/jpeg_references.h"

namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kJfif = 1535;
constexpr uint16_t kTiff = 1501;

struct Case {
  std::string name;
  Bytes bytes;
  uint16_t formatId = 0;
  bool restore = false;  // also restored from a saved position
};

// ---- Stress streams from coefficients ------------------------------------------------

// Small deterministic generator (the values only need to be reproducible).
struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  int32_t Range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Next() % uint32_t(hi - lo + 1)); }
};

enum class Quant { kMixed, kFlat1, kWide16 };

struct StressCase {
  const char* name;
  uint16_t width;
  uint16_t height;
  std::vector<FrameComponent> frame;
  uint8_t adobe = 0xFF;  // APP14 transform byte, 0xFF none
  bool jfif = false;
  uint16_t restart = 0;
  Quant quant = Quant::kMixed;
  bool longCodes = false;  // every code 9 bits or longer
  uint32_t seed = 1;
  size_t scanComponents = 0;  // 0: all frame components
};

// Blocks of every kind the decoder treats apart: flat (DC only), a few low
// AC terms, dense, extreme values (whose dequantised products wrap 16 bits
// with large quantisers), and a lone last coefficient.
void FillBlock(Lcg& g, std::array<int16_t, 64>& b) {
  const uint32_t kind = g.Next() % 20;
  b[0] = static_cast<int16_t>(g.Range(-1000, 1000));
  if (kind < 7) return;
  if (kind < 12) {
    for (int i = 0; i < 3; ++i) b[g.Range(1, 5)] = static_cast<int16_t>(g.Range(-12, 12));
  } else if (kind < 17) {
    const int32_t span = 1 << g.Range(0, 6);
    for (int k = 1; k < 64; ++k) b[k] = static_cast<int16_t>(g.Next() % 3 == 0 ? 0 : g.Range(-span, span));
  } else if (kind < 19) {
    for (int i = 0; i < 10; ++i) b[g.Range(1, 63)] = static_cast<int16_t>(g.Range(0, 1) ? 1023 : -1023);
  } else {
    b[63] = static_cast<int16_t>(g.Range(1, 3));
  }
}

QuantTable MakeQuant(Quant kind, Lcg& g) {
  QuantTable q{};
  for (uint16_t& v : q) {
    v = kind == Quant::kFlat1    ? 1
        : kind == Quant::kWide16 ? static_cast<uint16_t>(g.Range(1000, 65535))
                                 : static_cast<uint16_t>(g.Range(1, 255));
  }
  return q;
}

// A table whose codes all have 9 (DC) or 10 (AC) bits: no symbol decodes
// from the 8-bit lookahead.
HuffmanCodeTable LongCodes(const HuffmanCodeTable& standard, int length) {
  HuffmanCodeTable t;
  t.values = standard.values;
  t.bits[length - 1] = static_cast<uint8_t>(t.values.size());
  return t;
}

Bytes StressJpeg(const StressCase& s) {
  Lcg g{s.seed * 2654435761u + 17};
  ScanLayout layout;
  layout.width = s.width;
  layout.height = s.height;
  layout.frame = s.frame;
  const size_t scanCount = s.scanComponents == 0 ? s.frame.size() : s.scanComponents;
  for (size_t i = 0; i < scanCount; ++i) {
    const uint8_t t = i == 0 ? 0 : 1;
    layout.scan.push_back({s.frame[i].id, t, t});
  }
  layout.restartInterval = s.restart;
  if (s.longCodes) {
    for (int i = 0; i < 4; ++i) {
      layout.dcTables[i] = LongCodes(StandardDc(i & 1), 9);
      layout.acTables[i] = LongCodes(StandardAc(i & 1), 10);
    }
  }
  const bool interleaved = layout.scan.size() > 1;
  std::vector<ComponentBlocks> blocks;
  for (size_t c = 0; c < layout.frame.size(); ++c) {
    ComponentBlocks grid = EmptyBlocks(layout, c, interleaved);
    for (auto& b : grid.blocks) FillBlock(g, b);
    blocks.push_back(std::move(grid));
  }
  JpegBuilder b;
  b.Soi();
  if (s.jfif) b.Jfif(1, 72, 72);
  if (s.adobe != 0xFF) b.Adobe(s.adobe);
  for (uint8_t t = 0; t < 4; ++t) b.Dqt(t, MakeQuant(s.quant, g), s.quant == Quant::kWide16 ? 1 : 0);
  b.Sof(s.quant == Quant::kWide16 ? 1 : 0, 8, s.height, s.width, s.frame);
  for (uint8_t t = 0; t < 2; ++t) b.Dht(0, t, layout.dcTables[t]).Dht(1, t, layout.acTables[t]);
  if (s.restart != 0) b.Dri(s.restart);
  b.Sos(layout.scan).Raw(EncodeScan(layout, blocks)).Eoi();
  return b.Bytes();
}

std::vector<StressCase> StressCases() {
  const std::vector<FrameComponent> ycc420 = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  std::vector<StressCase> s = {
      {"grey_61x37", 61, 37, {{1, 1, 1, 0}}},
      {"grey_sampled_2x2_45x35", 45, 35, {{1, 2, 2, 0}}},
      {"ycc420_77x53", 77, 53, ycc420},
      {"ycc422_70x41", 70, 41, {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
      {"ycc440_52x66", 52, 66, {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
      {"ycc444_49x31", 49, 31, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
      {"ycc411_90x20", 90, 20, {{1, 4, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
      {"ycc_chroma_above_luma_40x40", 40, 40, {{1, 1, 1, 0}, {2, 2, 2, 1}, {3, 2, 2, 1}}},
      {"ycc311_50x24", 50, 24, {{1, 3, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}},
      {"ycc_mixed_chroma_48x32", 48, 32, {{1, 2, 2, 0}, {2, 2, 1, 1}, {3, 1, 2, 1}}},
      {"cmyk_adobe0_33x27", 33, 27, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}, 0},
      {"ycck_adobe2_42x34", 42, 34, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 0}}, 2},
      {"cmyk_no_app_26x18", 26, 18, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}},
      {"cmyk_jfif_last_26x18", 26, 18, {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 0}}, 0xFF, true},
      {"rgb_adobe0_35x21", 35, 21, {{'R', 1, 1, 0}, {'G', 1, 1, 1}, {'B', 1, 1, 1}}, 0},
      {"ids145_30x20", 30, 20, {{1, 1, 1, 0}, {4, 1, 1, 1}, {5, 1, 1, 1}}},
      {"two_components_28x20", 28, 20, {{1, 1, 1, 0}, {2, 1, 1, 1}}},
      {"ycc_scan_of_luma_only_32x24", 32, 24, ycc420},
  };
  s.back().scanComponents = 1;
  StressCase flat{"ycc420_quant1_41x29", 41, 29, ycc420};
  flat.quant = Quant::kFlat1;
  flat.jfif = true;
  s.push_back(flat);
  StressCase wide{"ycc420_quant16bit_39x25", 39, 25, ycc420};
  wide.quant = Quant::kWide16;
  s.push_back(wide);
  StressCase longCodes{"ycc420_long_codes_47x33", 47, 33, ycc420};
  longCodes.longCodes = true;
  s.push_back(longCodes);
  StressCase restartEach{"ycc420_restart1_64x48", 64, 48, ycc420};
  restartEach.restart = 1;
  s.push_back(restartEach);
  StressCase greyRestart{"grey_restart3_57x43", 57, 43, {{1, 1, 1, 0}}};
  greyRestart.restart = 3;
  s.push_back(greyRestart);
  // Entropy data of several input buffers: every refill boundary falls
  // somewhere inside a code, some inside a stuffed 0xFF.
  StressCase large{"ycc420_large_600x400", 600, 400, ycc420};
  large.seed = 7;
  s.push_back(large);
  for (size_t i = 0; i < s.size(); ++i) s[i].seed += static_cast<uint32_t>(i * 101);
  return s;
}

// Restart markers edited the ways damaged files have them.
size_t ScanStart(const Bytes& jpeg) {
  for (const size_t m : MarkerOffsets(jpeg)) {
    if (jpeg[m + 1] == kSos) return m + 2 + (size_t{jpeg[m + 2]} << 8 | jpeg[m + 3]);
  }
  return jpeg.size();
}

std::vector<std::pair<std::string, Bytes>> RestartDamage(const Bytes& intact) {
  std::vector<size_t> rst;
  for (const size_t m : MarkerOffsets(intact)) {
    if (intact[m + 1] >= kRst0 && intact[m + 1] <= kRst0 + 7) rst.push_back(m);
  }
  std::vector<std::pair<std::string, Bytes>> out;
  if (rst.size() < 4) return out;
  auto edited = [&](const char* name, auto edit) {
    Bytes f = intact;
    edit(f);
    out.push_back({name, std::move(f)});
  };
  auto insert = [](Bytes& f, size_t at, Bytes b) { f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), b.begin(), b.end()); };
  edited("rst_second_missing", [&](Bytes& f) { f.erase(f.begin() + static_cast<std::ptrdiff_t>(rst[1]), f.begin() + static_cast<std::ptrdiff_t>(rst[1] + 2)); });
  edited("rst_first_two_swapped", [&](Bytes& f) { std::swap(f[rst[0] + 1], f[rst[1] + 1]); });
  edited("rst_all_reversed", [&](Bytes& f) {
    for (size_t i = 0; i < rst.size(); ++i) f[rst[i] + 1] = static_cast<uint8_t>(kRst0 + 7 - i % 8);
  });
  edited("rst_skips_ahead", [&](Bytes& f) { f[rst[1] + 1] = static_cast<uint8_t>(kRst0 + 4); });
  edited("rst_replaced_by_eoi", [&](Bytes& f) { f[rst[2] + 1] = kEoi; });
  edited("rst_previous_repeated", [&](Bytes& f) { insert(f, rst[1], {0xFF, kRst0}); });
  edited("rst_garbage_and_fill_in_front", [&](Bytes& f) { insert(f, rst[2], {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF}); });
  return out;
}

// Cut at three points of the entropy data, and with bytes of it overwritten.
std::vector<std::pair<std::string, Bytes>> Damage(const Bytes& bytes) {
  std::vector<std::pair<std::string, Bytes>> out;
  const size_t start = std::min(ScanStart(bytes), bytes.size());
  for (const int percent : {30, 60, 90}) {
    out.push_back({"cut" + std::to_string(percent), Truncated(bytes, start + (bytes.size() - start) * percent / 100)});
  }
  uint32_t state = static_cast<uint32_t>(bytes.size());
  for (int k = 0; k < 3 && start + 16 < bytes.size(); ++k) {
    Bytes damaged = bytes;
    for (int j = 0; j < 8; ++j) {
      state = state * 1103515245u + 12345u;
      damaged[start + (state >> 8) % (bytes.size() - start - 2)] = static_cast<uint8_t>(state >> 3);
    }
    out.push_back({"overwritten" + std::to_string(k), std::move(damaged)});
  }
  return out;
}

// `every`: each damaged copy, else one cut and one overwritten copy.
void AddWithDamage(std::vector<Case>* cases, const std::string& name, const Bytes& bytes, uint16_t formatId,
                   bool every = true) {
  cases->push_back({name, bytes, formatId, true});
  for (auto& [what, damaged] : Damage(bytes)) {
    if (every || what == "cut60" || what == "overwritten0") cases->push_back({name + "#" + what, std::move(damaged), formatId});
  }
}

std::vector<Case> FixtureCases() {
  std::vector<Case> cases;
  for (const StressCase& s : StressCases()) {
    const Bytes bytes = StressJpeg(s);
    AddWithDamage(&cases, std::string("stress/") + s.name, bytes, kJfif);
    for (auto& [what, edited] : RestartDamage(bytes)) {
      cases.push_back({std::string("stress/") + s.name + "#" + what, std::move(edited), kJfif, true});
    }
  }
  for (const JpegFixture& f : GeneratedJpegFiles()) {
    AddWithDamage(&cases, "libjpeg/" + f.name, f.bytes, f.formatId != 0 ? f.formatId : kJfif);
  }
  for (const JpegFixture& f : GeneratedJpegTiffFiles()) AddWithDamage(&cases, "libtiff/" + f.name, f.bytes, kTiff);
  for (const OldStyleFixture& f : OldStyleJpegTiffFiles()) AddWithDamage(&cases, "oldstyle/" + f.name, f.bytes, kTiff);
  return cases;
}

std::vector<Case> CorpusCases() {
  std::vector<Case> cases;
  const std::string root = CorpusRoot();
  for (const CorpusEntry& entry : LoadCorpusManifest()) {
    const std::string path = root + "/" + entry.file;
    if (!entry.IsJpegFile()) {
      const uint16_t compression = TiffCompression(path, 0);
      if (compression != 6 && compression != 7) continue;
    }
    const Bytes bytes = ReadFileBytes(path);
    const uint16_t format = DetectFormat(bytes);
    if (entry.ExpectDecode()) {
      AddWithDamage(&cases, entry.file, bytes, format, false);
    } else {
      cases.push_back({entry.file, bytes, format});
    }
  }
  return cases;
}

// ---- The record ---------------------------------------------------------------------------

struct Recorded {
  uint64_t input = 0;
  std::string outcome;
  uint32_t sections = 0;
  uint64_t rows = 0;
  uint64_t digest = 0;
};

std::string Line(const std::string& name, const Recorded& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%016" PRIx64 "\t", r.input);
  std::string line = name + "\t" + text + r.outcome + "\t" + std::to_string(r.sections) + "\t" + std::to_string(r.rows);
  std::snprintf(text, sizeof text, "\t%016" PRIx64, r.digest);
  return line + text;
}

std::map<std::string, Recorded> LoadRecord(const std::string& path) {
  std::map<std::string, Recorded> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() != 6) continue;
    Recorded r;
    r.input = std::strtoull(f[1].c_str(), nullptr, 16);
    r.outcome = f[2];
    r.sections = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
    r.rows = std::strtoull(f[4].c_str(), nullptr, 10);
    r.digest = std::strtoull(f[5].c_str(), nullptr, 16);
    out[f[0]] = r;
  }
  return out;
}

Recorded Decode(const Case& c, uint32_t stopEvery, bool* clean) {
  const RowDigest d = DigestRows(refhost::LinkedFilterApi(), c.bytes, c.formatId, stopEvery);
  *clean = d.clean;
  return {Digest64(c.bytes), d.outcome, d.sections, d.rows, d.digest};
}

bool Same(const Recorded& a, const Recorded& b) {
  return a.outcome == b.outcome && a.sections == b.sections && a.rows == b.rows && a.digest == b.digest;
}

// Caps the kernel set for the streams decoded while it lives.
class KernelCap {
 public:
  explicit KernelCap(int32_t cap) { rasterin::SetJpegKernelCap(cap); }
  ~KernelCap() { rasterin::SetJpegKernelCap(-1); }
};

const char* KernelName(uint16_t k) {
  return k == rasterin::kJpegKernelsAvx2 ? "avx2" : k == rasterin::kJpegKernelsSse2 ? "sse2" : "plain";
}

// `stopsOnEveryPath`: the stopping host and the restore run with each kernel
// set, else only with the best one (the kernels keep no state across a
// stop, so one set checks the stop and restore logic).
void CheckAgainstRecord(const std::vector<Case>& cases, const std::string& recordName, bool stopsOnEveryPath) {
  const std::string recordPath = std::string(RASTERIN_JPEG_TEST_DIR) + "/" + recordName;
  if (const char* dir = std::getenv("RASTERIN_WRITE_ROW_RECORD"); dir != nullptr && *dir != '\0') {
    std::ofstream out(std::string(dir) + "/" + recordName);
    out << "# case\tinput digest\toutcome\tsections\trows\trows digest (see decoded_rows_test.cpp)\n";
    for (const Case& c : cases) {
      bool clean = true;
      out << Line(c.name, Decode(c, 0, &clean)) << "\n";
    }
    GTEST_SKIP() << "record written to " << dir << "/" << recordName;
  }
  const std::map<std::string, Recorded> record = LoadRecord(recordPath);
  ASSERT_FALSE(record.empty()) << "no record at " << recordPath;
  std::vector<std::string> inputChanged;
  const uint16_t best = rasterin::ChooseJpegKernels();
  for (const uint16_t kernels : {rasterin::kJpegKernelsPlain, rasterin::kJpegKernelsSse2, rasterin::kJpegKernelsAvx2}) {
    const KernelCap cap(kernels);
    if (rasterin::ChooseJpegKernels() != kernels) {
      std::printf("kernel set %s: not run by this machine, skipped\n", KernelName(kernels));
      continue;
    }
    int compared = 0;
    for (const Case& c : cases) {
      const auto it = record.find(c.name);
      if (it == record.end()) {
        ADD_FAILURE() << c.name << ": not in " << recordName;
        continue;
      }
      if (it->second.input != Digest64(c.bytes)) {
        if (kernels == rasterin::kJpegKernelsPlain) inputChanged.push_back(c.name);
        continue;
      }
      const std::string what = c.name + " (" + KernelName(kernels) + ")";
      bool clean = true;
      const Recorded straight = Decode(c, 0, &clean);
      EXPECT_TRUE(Same(straight, it->second)) << what << ": delivered\n  " << Line(c.name, straight) << "\nrecorded\n  "
                                               << Line(c.name, it->second);
      EXPECT_TRUE(clean) << what << ": blocks or streams left";
      if (!c.restore || (!stopsOnEveryPath && kernels != best)) {
        ++compared;
        continue;
      }
      const Recorded stopping = Decode(c, 1, &clean);
      EXPECT_TRUE(Same(stopping, it->second)) << what << ": a host stopping after every row got\n  "
                                               << Line(c.name, stopping);
      if (straight.rows > 2) {
        const RestoreCheck r = CheckSaveRestore(refhost::LinkedFilterApi(), c.bytes, c.formatId,
                                                static_cast<uint32_t>(straight.rows / 2 + 3));
        EXPECT_EQ(r.failure, "") << what << ": restored inside a batch";
      }
      ++compared;
    }
    std::printf("kernel set %s: %d cases compared with %s\n", KernelName(kernels), compared, recordName.c_str());
  }
  if (!inputChanged.empty()) {
    std::printf("%zu fixture(s) written differently by this machine's libjpeg/libtiff, not compared:", inputChanged.size());
    for (const std::string& n : inputChanged) std::printf(" %s", n.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

TEST(DecodedRows, GeneratedFixturesMatchTheRecord) { CheckAgainstRecord(FixtureCases(), "decoded_rows_fixtures.tsv", true); }

TEST(DecodedRows, CorpusFilesMatchTheRecord) {
  if (CorpusRoot().empty()) {
    GTEST_SKIP() << "corpus not found at " << RASTERIN_CORPUS_DIR << "; corpus part of the decoded-rows record skipped";
  }
  CheckAgainstRecord(CorpusCases(), "decoded_rows_corpus.tsv", false);
}

}  // namespace
