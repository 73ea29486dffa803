// The filter's binary surface: the dynamic symbol table of the built
// library, the routine table by version, the information ids, the callback
// slot installation, the process-heap globals and the exported constant
// data. Expected values are written out from the format documents, never
// derived from the filter's own tables.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rasterin/filter.h"
#include "rasterin/options.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"

namespace {

struct DynamicSymbol {
  std::string name;
  unsigned type;  // STT_FUNC, STT_OBJECT, ...
};

// Defined, non-local symbols of the library's .dynsym section.
std::vector<DynamicSymbol> ReadDefinedDynamicSymbols(const std::string& path) {
  // The whole file is held in memory and headers are copied out of it. A file that cannot be
  // opened, is shorter than an ELF header or is not 64-bit ELF gives an empty list, which the
  // caller turns into a failure.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<DynamicSymbol> out;
  if (file.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return out;
  // Copies section header i out with memcpy, because its place in the byte buffer need not be
  // aligned for the struct. The step between headers is the size the file states, e_shentsize, not
  // sizeof.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    // A symbol table's sh_link is the index of its string table; st_name below is a byte offset
    // into that table.
    const Elf64_Shdr str = section(sym.sh_link);
    for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym s;
      std::memcpy(&s, file.data() + sym.sh_offset + k * sizeof(Elf64_Sym), sizeof s);
      // Leaves out imports (undefined here), local symbols and nameless entries, which include the
      // null symbol that opens every ELF symbol table.
      if (s.st_shndx == SHN_UNDEF || ELF64_ST_BIND(s.st_info) == STB_LOCAL || s.st_name == 0) continue;
      // The name is NUL-terminated in the string table and is copied into a std::string, so it
      // outlives the file buffer.
      out.push_back({reinterpret_cast<const char*>(file.data() + str.sh_offset + s.st_name),
                     static_cast<unsigned>(ELF64_ST_TYPE(s.st_info))});
    }
  }
  return out;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheEntryPointsAndData) {
  const std::set<std::string> functions = {
      "VwGetRtns",     "VwSetSoRtn",      "VwAllocProc",      "VwFreeProc",       "VwLocalUp",
      "VwLocalDown",   "VwGetInfo",       "VwGetData",        "VwSetData",        "VwSetUser",
      "VwDoSpecial",   "VwGetSectionData", "VwSetSectionData", "VwStreamOpen",     "VwStreamSection",
      "VwStreamRead",  "VwStreamTell",    "VwStreamSeek",     "VwStreamClose",    "VwStreamReadRecord",
      "SODummy"};
  const std::set<std::string> data = {"VwTiffId", "VwTiffInit", "version"};
  const std::vector<DynamicSymbol> symbols = ReadDefinedDynamicSymbols(RASTERIN_FILTER_PATH);
  ASSERT_FALSE(symbols.empty()) << "no dynamic symbols read from " << RASTERIN_FILTER_PATH;
  // Sorting the names into sets by type means a function exported as data, or the reverse, fails
  // both comparisons instead of passing on its name alone.
  std::set<std::string> gotFunctions, gotData, other;
  for (const DynamicSymbol& s : symbols) {
    if (s.type == STT_FUNC) {
      gotFunctions.insert(s.name);
    } else if (s.type == STT_OBJECT) {
      gotData.insert(s.name);
    } else {
      other.insert(s.name);
    }
  }
  EXPECT_EQ(gotFunctions, functions);
  EXPECT_EQ(gotData, data);
  EXPECT_TRUE(other.empty()) << "unexpected symbol " << *other.begin();
  // 21 functions and 3 data objects. The sets would swallow a name listed twice; the count does
  // not.
  EXPECT_EQ(symbols.size(), 24u);
}

TEST(Exports, RoutineTableByVersion) {
  // A non-null marker put in each slot before the call, so that a slot the filter left alone can
  // be told from one it set to null.
  void* const sentinel = reinterpret_cast<void*>(uintptr_t{0x5A5A});
  void* const open = reinterpret_cast<void*>(&VwStreamOpen);
  const std::vector<void*> first18 = {
      open,
      reinterpret_cast<void*>(&VwStreamSection),
      reinterpret_cast<void*>(&VwStreamRead),
      reinterpret_cast<void*>(&VwStreamTell),
      reinterpret_cast<void*>(&VwStreamSeek),
      reinterpret_cast<void*>(&VwGetInfo),
      reinterpret_cast<void*>(&VwGetData),
      reinterpret_cast<void*>(&VwSetData),
      reinterpret_cast<void*>(&VwLocalUp),
      reinterpret_cast<void*>(&VwLocalDown),
      reinterpret_cast<void*>(&VwAllocProc),
      reinterpret_cast<void*>(&VwFreeProc),
      reinterpret_cast<void*>(&VwSetUser),
      reinterpret_cast<void*>(&VwSetSoRtn),
      reinterpret_cast<void*>(&VwStreamClose),
      nullptr,
      nullptr,
      reinterpret_cast<void*>(&VwStreamReadRecord)};
  struct Case {
    uint16_t version;
    bool slot18, slots19to22, slots23to33;
  };
  // The versions stand on both sides of each step: 18 and 19 for slot 18, 22 and 23 for slots 19
  // to 22, 29 and 30 for slots 23 to 33. Versions 1 and 0xFFFF cover the far ends.
  const Case cases[] = {{1, false, false, false},  {18, false, false, false}, {19, true, false, false},
                        {22, true, false, false},  {23, true, true, false},   {29, true, true, false},
                        {30, true, true, true},    {0xFFFF, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    void* table[36];
    for (void*& slot : table) slot = sentinel;
    VwGetRtns(table, c.version);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(table[i], first18[i]) << "slot " << i;
    EXPECT_EQ(table[18], c.slot18 ? reinterpret_cast<void*>(&VwDoSpecial) : sentinel);
    for (int i = 19; i <= 22; ++i) EXPECT_EQ(table[i], c.slots19to22 ? nullptr : sentinel) << "slot " << i;
    for (int i = 23; i <= 33; ++i) EXPECT_EQ(table[i], c.slots23to33 ? nullptr : sentinel) << "slot " << i;
    // The last two slots are cleared whatever the version, so a host's table needs room for 36
    // pointers even when it asks for version 1.
    EXPECT_EQ(table[34], nullptr);
    EXPECT_EQ(table[35], nullptr);
  }
  void* table[36];
  for (void*& slot : table) slot = sentinel;
  // Version 0 gets no routines at all, yet the two closing nulls are still written.
  VwGetRtns(table, 0);
  for (int i = 0; i < 34; ++i) EXPECT_EQ(table[i], sentinel) << "version 0 wrote slot " << i;
  EXPECT_EQ(table[34], nullptr);
  EXPECT_EQ(table[35], nullptr);
}

// The slot names and the version a host takes from the public header.
TEST(Exports, PublicSlotNamesMatchTheTable) {
  void* table[kRoutineTableSlots];
  VwGetRtns(table, kRoutineTableVersion);
  const std::pair<int, void*> named[] = {
      {kRtStreamOpen, reinterpret_cast<void*>(&VwStreamOpen)},
      {kRtStreamSection, reinterpret_cast<void*>(&VwStreamSection)},
      {kRtStreamRead, reinterpret_cast<void*>(&VwStreamRead)},
      {kRtStreamTell, reinterpret_cast<void*>(&VwStreamTell)},
      {kRtStreamSeek, reinterpret_cast<void*>(&VwStreamSeek)},
      {kRtGetInfo, reinterpret_cast<void*>(&VwGetInfo)},
      {kRtGetData, reinterpret_cast<void*>(&VwGetData)},
      {kRtSetData, reinterpret_cast<void*>(&VwSetData)},
      {kRtLocalUp, reinterpret_cast<void*>(&VwLocalUp)},
      {kRtLocalDown, reinterpret_cast<void*>(&VwLocalDown)},
      {kRtAllocProc, reinterpret_cast<void*>(&VwAllocProc)},
      {kRtFreeProc, reinterpret_cast<void*>(&VwFreeProc)},
      {kRtSetUser, reinterpret_cast<void*>(&VwSetUser)},
      {kRtSetSoRtn, reinterpret_cast<void*>(&VwSetSoRtn)},
      {kRtStreamClose, reinterpret_cast<void*>(&VwStreamClose)},
      {kRtStreamReadRecord, reinterpret_cast<void*>(&VwStreamReadRecord)},
      {kRtDoSpecial, reinterpret_cast<void*>(&VwDoSpecial)}};
  // Checks the header's constants against the table by address, so renumbering a slot on one side
  // only is caught here.
  for (const auto& [slot, routine] : named) EXPECT_EQ(table[slot], routine) << "slot " << slot;
}

TEST(Exports, GetInfoIds) {
  // Numbers are stored low byte first: 0x48, 0x17 is 0x1748, or 5960. The length of each vector
  // also states how many bytes the call may write for that id.
  const std::map<uint16_t, std::vector<uint8_t>> expected = {
      {1, {104, 0}},
      {2, {0x48, 0x17}},  // 5960
      {3, {0x9A, 0x01}},  // 410
      {4, {0x90, 0x01}},  // 400
      {5, {0xB8, 0x01}},  // 440
      {6, {3, 0}},
      {7, {0xDD, 0x05, 0xE0, 0x05, 0xFF, 0x05}},  // 1501, 1504, 1535
      {8, {'D', 'e', 'c', ' ', '2', '4', ' ', '2', '0', '2', '5', 0}},
      {9, {'0', '4', ':', '4', '6', ':', '2', '8', 0}},
      {10, {0, 0}},
      {11, {0, 0}},
      {12, {0x78, 0x56, 0x34, 0x12}},
      {13, {0, 0, 0, 0}},
  };
  // 0, 14 and 200 have no entry in the map: they must return 0 and leave the buffer as it was.
  for (uint16_t id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 200}) {
    SCOPED_TRACE(id);
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    const int32_t result = VwGetInfo(buffer, id);
    auto it = expected.find(id);
    if (it == expected.end()) {
      EXPECT_EQ(result, 0);
      for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE) << "buffer written for an unknown id";
      continue;
    }
    EXPECT_EQ(result, 1);
    const std::vector<uint8_t>& want = it->second;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + want.size()), want);
    // The longest value is 12 bytes, so this index stays inside the 32-byte buffer, and the 0xEE
    // fill there must have survived.
    EXPECT_EQ(buffer[want.size()], 0xEE) << "wrote past the value";
  }
}

TEST(Exports, FormatIdTable) {
  struct Entry {
    uint16_t id;
    const char* name;
  };
  const Entry entries[3] = {{1501, "TIFF"}, {1504, "TIFF"}, {1535, "JPEG File Interchange Format"}};
  for (int i = 0; i < 3; ++i) {
    // Each entry is 36 bytes: a two-byte id, one byte that is 4, then 33 bytes of name. 1501 is
    // 0x05DD and is stored as DD 05.
    const uint8_t* e = VwTiffId + 36 * i;
    EXPECT_EQ(e[0] | e[1] << 8, entries[i].id);
    EXPECT_EQ(e[2], 4);
    // One byte longer than the name field and zeroed, so the copy is terminated even if an entry
    // filled all 33 bytes.
    char name[34] = {};
    std::memcpy(name, e + 3, 33);
    EXPECT_STREQ(name, entries[i].name);
    // Runs from the name's terminator to the end of the entry; for "TIFF" that is bytes 7 to 35.
    for (size_t k = 3 + std::strlen(entries[i].name); k < 36; ++k) EXPECT_EQ(e[k], 0) << "padding of entry " << i;
  }
}

TEST(Exports, ConstantBlockTables) {
  // Zigzag order of ITU-T T.81, Figure 5, as natural (row-major) indices.
  const uint16_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Builds a 16-bit value from two bytes, low byte first, so the block needs no alignment and the
  // result does not depend on the machine's byte order.
  auto u16 = [](int at) { return static_cast<uint16_t>(VwTiffInit[at] | VwTiffInit[at + 1] << 8); };
  for (int i = 0; i < 64; ++i) EXPECT_EQ(u16(2 * i), zigzag[i]) << "zigzag " << i;
  // The zigzag table ends at byte 128; 32 zero bytes follow it, up to the bit values at 160.
  for (int i = 64; i < 80; ++i) EXPECT_EQ(u16(2 * i), 0) << "padding " << i;
  // From k = 1 on, entry k is 2^(k-1), the smallest k-bit number with its top bit set.
  const uint16_t bitValues[16] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
  // Entry k is 1 - 2^k, the offset that T.81's EXTEND step adds to a k-bit code below
  // bitValues[k]. For k = 3, code 2 is below 4, so it stands for 2 - 7 = -5.
  const int16_t extend[16] = {0,    -1,   -3,    -7,    -15,   -31,    -63,    -127,
                              -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(u16(160 + 2 * k), bitValues[k]) << "bit value " << k;
    EXPECT_EQ(static_cast<int16_t>(u16(192 + 2 * k)), extend[k]) << "extend " << k;
  }
  const char* names[18] = {"ImageDescription", "Make",        "Model",      "Software",    "DateTime",
                           "Artist",           "Copyright",   "Comment",    "Title",       "Author",
                           "Keywords",         "Subject",     "DateTimeOriginal", "UserComment",
                           "ImageWidth",       "ImageLength", "PixelXDimension", "PixelYDimension"};
  // The names start right after the extend table (192 + 32) and are packed with only their
  // terminators between them: "Make" takes 5 bytes. A changed length moves every name after it.
  size_t at = 224;
  for (const char* name : names) {
    const size_t n = std::strlen(name) + 1;
    // Stops the test before the comparison could read past byte 410, where the names area ends.
    ASSERT_LE(at + n, 410u);
    EXPECT_EQ(std::memcmp(VwTiffInit + at, name, n), 0) << name;
    at += n;
  }
  for (; at < 410; ++at) EXPECT_EQ(VwTiffInit[at], 0) << "fill at " << at;
}

TEST(Exports, VersionMarkerOneByteAfterThePointer) {
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "");
  EXPECT_STREQ(version + 1, "ZAQ_VER=8.5.8.210.2512230113");
}

// ---- Instance-level entry points -------------------------------------------

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refhost::MemoryReset();
    refhost::OptionsReset();
  }
  void TearDown() override {
    // Runs after each test body, so a test has to release its own instance and globals; whatever
    // the memory service still reports then fails that test.
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    refhost::OptionsReset();
  }
};

// The globals record as the filter lays it out: host value, work block,
// work block size.
struct GlobalsView {
  // Filled by memcpy from the pointer VwLocalUp hands out, so the order and widths of these fields
  // must follow the filter's own record.
  uint64_t hostValue;
  void* workBlock;
  uint32_t workBlockBytes;
};

TEST_F(InstanceTest, AllocProcGivesAZeroedLockedRecordAndFreeProcReturnsIt) {
  void* inst = VwAllocProc();
  ASSERT_NE(inst, nullptr);
  refhost::MemoryReport report = refhost::MemoryCheck();
  EXPECT_EQ(report.liveBlocks, 1u);
  EXPECT_EQ(report.lockedBlocks, 1u);
  // With a single live block, the live byte total is the size of the instance record.
  const uint64_t bytes = report.liveBytes;
  // Room for the 104-byte SaveArea and 148 callback pointers: at least 1288 bytes with 8-byte
  // pointers.
  EXPECT_GE(bytes, 104u + 148u * sizeof(void*));
  const auto* b = static_cast<const uint8_t*>(inst);
  // All zero except the record's own handle at the end.
  size_t nonZero = 0;
  // The bound leaves out the last 8 bytes, where the handle is stored.
  for (uint64_t i = 0; i + 8 < bytes; ++i) nonZero += b[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  VwFreeProc(inst);
  VwFreeProc(nullptr);
}

TEST_F(InstanceTest, AllocProcFailureGivesNull) {
  refhost::MemoryFailAt(1);
  EXPECT_EQ(VwAllocProc(), nullptr);
}

TEST_F(InstanceTest, LocalUpWorkBlockFromOption112) {
  struct Case {
    bool set;
    uint32_t value;
    bool globals;
    uint32_t bytes;
  };
  // 0x00400001 KiB would wrap to 1 KiB in 32 bits: it is refused instead.
  const Case cases[] = {{false, 0, true, 2048}, {true, 4, true, 4096}, {true, 1, true, 1024},
                        {true, 0x00400001, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.set) {
      refhost::SetGlobalOption(kOptionWorkBlockKiB, c.value);
    } else {
      // Removes the option instead of setting it to 0, so the case runs the default of 2048 bytes.
      refhost::ClearGlobalOption(kOptionWorkBlockKiB);
    }
    void* inst = VwAllocProc();
    ASSERT_NE(inst, nullptr);
    // Starts as a non-null value, so the null expected for a refused size must have been written
    // by VwLocalUp.
    void* globals = reinterpret_cast<void*>(uintptr_t{1});
    VwLocalUp(0xABCDEF0123ull, &globals, inst);
    if (!c.globals) {
      EXPECT_EQ(globals, nullptr);
    } else {
      ASSERT_NE(globals, nullptr);
      GlobalsView view;
      std::memcpy(&view, globals, sizeof view);
      EXPECT_EQ(view.hostValue, 0xABCDEF0123ull);
      EXPECT_EQ(view.workBlockBytes, c.bytes);
      ASSERT_NE(view.workBlock, nullptr);
      const auto* work = static_cast<const uint8_t*>(view.workBlock);
      // ASSERT ends the test at the first non-zero byte instead of printing a failure for each of
      // up to 4096.
      for (uint32_t i = 0; i < view.workBlockBytes; ++i) ASSERT_EQ(work[i], 0);
    }
    // Starts at 1 so that the 0 expected for null globals proves that VwLocalDown wrote the
    // result.
    uint64_t back = 1;
    VwLocalDown(globals, &back);
    EXPECT_EQ(back, c.globals ? 0xABCDEF0123ull : 0u);
    VwFreeProc(inst);
  }
  VwLocalDown(nullptr, nullptr);
}

// Plays a host routine; the test below compares only its address.
void MarkerRoutine() {}

TEST_F(InstanceTest, SetSoRtnFillsTheSlotOfEachIdAndIgnoresOthers) {
  void* inst = VwAllocProc();
  ASSERT_NE(inst, nullptr);
  // Taken before VwLocalUp, while the record is the only live block; afterwards the total would
  // include the globals and no longer give the record's size.
  const uint64_t bytes = refhost::MemoryCheck().liveBytes;
  void* globals = nullptr;
  VwLocalUp(0, &globals, inst);
  // Find the callback table: 148 consecutive SODummy pointers.
  void* const dummy = reinterpret_cast<void*>(&SODummy);
  auto* words = static_cast<void**>(inst);
  const size_t wordCount = bytes / sizeof(void*);
  size_t table = wordCount;
  // Finds the table by its contents, so the test does not depend on its offset in the record. The
  // bound keeps a full run of 148 words inside the record.
  for (size_t i = 0; i + 148 <= wordCount; ++i) {
    size_t run = 0;
    while (run < 148 && words[i + run] == dummy) ++run;
    if (run == 148) {
      table = i;
      break;
    }
  }
  ASSERT_LT(table, wordCount) << "no run of 148 SODummy slots after VwLocalUp";
  // A longer run would leave the table's start in doubt, and the slot numbers below count from it.
  EXPECT_NE(words[table + 148], dummy);
  if (table > 0) { EXPECT_NE(words[table - 1], dummy); }

  void* const marker = reinterpret_cast<void*>(&MarkerRoutine);
  // The snapshot is taken with SODummy in each slot; both comparisons below rely on that starting
  // state.
  std::vector<uint8_t> before(static_cast<const uint8_t*>(inst), static_cast<const uint8_t*>(inst) + bytes);
  for (uint16_t id : {0, 119, 120, 151, 200, 0xFFFF}) VwSetSoRtn(id, marker, inst);
  EXPECT_EQ(std::memcmp(before.data(), inst, bytes), 0) << "an id without a slot changed the record";

  for (uint32_t id = 1; id <= 150; ++id) {
    if (id == 119 || id == 120) continue;
    // Ids 119 and 120 have no slot, so later ids move down by two more: 118 maps to 117, 121 to
    // 118 and 150 to 147, the last of the 148.
    const size_t slot = id <= 118 ? id - 1 : id - 3;
    VwSetSoRtn(static_cast<uint16_t>(id), marker, inst);
    EXPECT_EQ(words[table + slot], marker) << "id " << id;
    // A null routine puts SODummy back, so the slot still holds a callable address.
    VwSetSoRtn(static_cast<uint16_t>(id), nullptr, inst);
    EXPECT_EQ(words[table + slot], dummy) << "null routine for id " << id;
  }
  // Each slot has been set and reset by now, so the record must match the snapshot byte for byte;
  // a stray store left elsewhere would show here.
  EXPECT_EQ(std::memcmp(before.data(), inst, bytes), 0);
  VwLocalDown(globals, nullptr);
  VwFreeProc(inst);
}

TEST_F(InstanceTest, SaveAreaCopiesAreVerbatim) {
  void* inst = VwAllocProc();
  ASSERT_NE(inst, nullptr);
  uint8_t area[104];
  // 7 is odd, so the 104 values all differ modulo 256 and a byte copied to the wrong place is
  // noticed.
  for (int i = 0; i < 104; ++i) area[i] = static_cast<uint8_t>(i * 7 + 3);
  VwSetData(area, inst);
  EXPECT_EQ(std::memcmp(inst, area, 104), 0) << "the SaveArea is the first 104 bytes";
  // Six bytes longer than the SaveArea; the first spare byte, 104, shows whether VwGetData wrote
  // too far.
  uint8_t back[110];
  std::memset(back, 0xEE, sizeof back);
  VwGetData(back, inst);
  EXPECT_EQ(std::memcmp(back, area, 104), 0);
  EXPECT_EQ(back[104], 0xEE);
  EXPECT_EQ(VwStreamTell(nullptr, inst), 0);
  EXPECT_EQ(VwDoSpecial(), 0);
  VwFreeProc(inst);
}

}  // namespace
