// A minimal host for the TIFF container's stage tests: a HostFile over a
// byte vector that logs every read and seek (and can refuse seeks to the end
// or position queries), and a zeroed FilterInstance wired to it. Blocks come
// from the reference host's accounted memory service, so each test can
// prove that what a stage obtained was given back.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/filter_instance.h"
#include "refhost/memory_service.h"
#include "rasterin/host_file.h"
#include "tiff/image_directory.h"
#include "tiff/tag_values.h"

namespace tifftest {

struct LoggedFile {
  HostFile routines;  // first: the filter sees a HostFile*
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  bool failSeekEnd = false;
  bool failTell = false;
  uint32_t seeks = 0;
  std::vector<uint32_t> readLengths;  // requested length of every read
};

inline LoggedFile* Self(HostFile* f) { return reinterpret_cast<LoggedFile*>(f); }

inline int32_t FileClose(HostFile*) { return 0; }
inline int32_t FileRead(HostFile* f, void* buffer, uint32_t length, uint32_t* count) {
  LoggedFile* s = Self(f);
  s->readLengths.push_back(length);
  const uint64_t size = s->bytes.size();
  const uint64_t avail = s->position < size ? size - s->position : 0;
  const uint32_t n = static_cast<uint32_t>(avail < length ? avail : length);
  if (n != 0) std::memcpy(buffer, s->bytes.data() + s->position, n);
  s->position += n;
  *count = n;
  return 0;
}
inline int32_t FileSeek(HostFile* f, int32_t whence, uint32_t offset) {
  LoggedFile* s = Self(f);
  ++s->seeks;
  if (whence == kSeekFromEnd) {
    if (s->failSeekEnd) return -1;
    s->position = s->bytes.size() + offset;
    return 0;
  }
  s->position = offset;
  return 0;
}
inline int32_t FileTell(HostFile* f, uint32_t* position) {
  LoggedFile* s = Self(f);
  if (s->failTell || s->position > 0xFFFFFFFFu) return -1;
  *position = static_cast<uint32_t>(s->position);
  return 0;
}
inline int32_t FileQuery(HostFile*, int32_t, int32_t) { return -1; }

// One file and one instance; the instance's description is released and
// the memory accounting checked by the test (ExpectReleasedClean).
class UnitHost {
 public:
  explicit UnitHost(std::vector<uint8_t> bytes, uint32_t base = 0, uint16_t byteOrder = rasterin::kByteOrderLittle)
      : instance_(new rasterin::FilterInstance()) {
    refhost::MemoryReset();
    file_.routines.close = FileClose;
    file_.routines.read = FileRead;
    file_.routines.seek = FileSeek;
    file_.routines.tell = FileTell;
    file_.routines.query = FileQuery;
    file_.bytes = std::move(bytes);
    handle_.file = &file_.routines;
    rasterin::InstanceState& st = instance_->state;
    st.fileHandle = &handle_;
    st.tiffBase = base;
    st.fileSize = static_cast<uint32_t>(file_.bytes.size());  // what the open step measures
    st.header.byteOrder = byteOrder;
  }

  rasterin::FilterInstance* inst() { return instance_.get(); }
  rasterin::TiffImageDesc& desc() { return instance_->state.image; }
  LoggedFile& file() { return file_; }
  HostFile* hostFile() { return &file_.routines; }

  // Result of one ReadImageDirectory call: its status, or the bail-out code.
  struct Outcome {
    bool bailedOut = false;
    uint32_t bailCode = 0;
    rasterin::TiffStatus status = rasterin::TiffStatus::Ok;
  };
  Outcome ReadDirectory(uint32_t position, uint16_t byteOrder) {
    rasterin::FilterInstance* inst = instance_.get();
    volatile bool bailed = false;
    volatile rasterin::TiffStatus status = rasterin::TiffStatus::Ok;
    inst->state.bailOutArmed = 1;
    if (setjmp(inst->state.bailOutReturn) == 0) {
      status = rasterin::ReadImageDirectory(inst, position, byteOrder, &inst->state.image);
    } else {
      bailed = true;
    }
    inst->state.bailOutArmed = 0;
    Outcome o;
    o.bailedOut = bailed;
    o.bailCode = bailed ? inst->state.bailOutCode : 0;
    o.status = bailed ? rasterin::TiffStatus::Ok : status;
    return o;
  }

  // What the close path does for the tag blocks; afterwards nothing may be
  // left allocated.
  void ExpectReleasedClean() {
    rasterin::ReleaseTagValues(&instance_->state.image);
    const refhost::MemoryReport report = refhost::MemoryCheck();
    EXPECT_TRUE(report.Clean()) << report.Describe();
  }

 private:
  LoggedFile file_{};
  HostFileHandle handle_{};
  std::unique_ptr<rasterin::FilterInstance> instance_;
};

}  // namespace tifftest
