// Runs the property producers of src/metadata directly over a byte-level
// fixture: a zeroed FilterInstance with the reference host's recording
// callback table, a memory HostFile and a buffered HostFileHandle over it.
// The recorded calls are decoded by the reference host's property list, so
// the tests see what a host would see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/filter_instance.h"
#include "metadata/exif.h"
#include "metadata/tiff_properties.h"
#include "rasterin/filter.h"
#include "refhost/callback_table.h"
#include "refhost/property_list.h"
#include "refhost/streams.h"

namespace metadata_test {

constexpr uint32_t kFirstId = 500;

class MetadataHost {
 public:
  explicit MetadataHost(const std::vector<uint8_t>& file, uint32_t bufferSize = 4096)
      : inst_(new rasterin::FilterInstance{}) {
    refhost::InstallCallbacks(inst_.get(), &recorder, &VwSetSoRtn, &VwSetUser);
    file_ = refhost::OpenMemoryStream(file);
    handle_ = refhost::CreateFileHandle(file_, bufferSize);
    inst_->state.fileHandle = handle_;
    inst_->state.fileSize = static_cast<uint32_t>(file.size());
    inst_->save.nextObjectId = kFirstId;
  }
  ~MetadataHost() {
    rasterin::ReleaseXmpStream(inst_.get());
    refhost::DestroyFileHandle(handle_);
    refhost::CloseStream(file_);
  }
  MetadataHost(const MetadataHost&) = delete;
  MetadataHost& operator=(const MetadataHost&) = delete;

  rasterin::FilterInstance* inst() { return inst_.get(); }
  HostFileHandle* handle() { return handle_; }
  HostFile* file() { return file_; }

  // The plain scan; nextObjectId advances in the instance.
  void Plain(uint32_t base, uint32_t ifd, bool bigEndian) {
    rasterin::PutTiffTagProperties(inst_.get(), handle_, base, ifd,
                                   bigEndian ? rasterin::kByteOrderBig : rasterin::kByteOrderLittle,
                                   inst_->state.fileSize);
  }
  // The full walk as the section start calls it; returns the next id.
  uint32_t Full(uint32_t base, uint32_t ifd, bool bigEndian, uint32_t fileSize) {
    const uint32_t id = inst_->save.nextObjectId;
    return rasterin::PutExifMetadata(inst_.get(), handle_, base, ifd, fileSize, id, id, bigEndian);
  }
  refhost::PropertyList List() const { return refhost::DecodeProperties(recorder.events); }

  refhost::CallbackRecorder recorder;

 private:
  std::unique_ptr<rasterin::FilterInstance> inst_;
  HostFile* file_ = nullptr;
  HostFileHandle* handle_ = nullptr;
};

// The custom properties only (the formats are in list.formats).
inline std::vector<std::string> Names(const refhost::PropertyList& list) {
  std::vector<std::string> out;
  for (const refhost::Property& p : list.properties) out.push_back(p.name);
  return out;
}

inline std::vector<uint32_t> Bytes(const std::string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// Events with the given callback id.
inline size_t CountEvents(const refhost::CallbackRecorder& r, uint32_t id) {
  size_t n = 0;
  for (const refhost::CallbackEvent& e : r.events) n += e.id == id;
  return n;
}

// True when every PropertyBlock begun was ended with its own id before the
// next began, every name block ended with 0xFFFFFFFF, and XmpBlocks balance.
inline ::testing::AssertionResult BlocksWellFormed(const refhost::CallbackRecorder& r) {
  int64_t openProperty = -1;
  int xmpDepth = 0;
  for (const refhost::CallbackEvent& e : r.events) {
    if (e.id != kCbTaggedBegin && e.id != kCbTaggedEnd) continue;
    const uint32_t kind = static_cast<uint32_t>(e.args[0]);
    const uint32_t id = static_cast<uint32_t>(e.args[1]);
    const bool begin = e.id == kCbTaggedBegin;
    if (kind == kTaggedPropertyBlock) {
      if (begin && openProperty >= 0) return ::testing::AssertionFailure() << "property " << id << " nested";
      if (!begin && openProperty != static_cast<int64_t>(id)) return ::testing::AssertionFailure() << "property " << id << " not open";
      openProperty = begin ? static_cast<int64_t>(id) : -1;
    } else if (kind == kTaggedPropertyNameBlock && !begin && id != kNameBlockEndId) {
      return ::testing::AssertionFailure() << "name block ended with " << id;
    } else if (kind == kTaggedXmpBlock) {
      xmpDepth += begin ? 1 : -1;
      if (xmpDepth < 0) return ::testing::AssertionFailure() << "XmpBlock ended twice";
    }
  }
  if (openProperty >= 0) return ::testing::AssertionFailure() << "property " << openProperty << " left open";
  if (xmpDepth != 0) return ::testing::AssertionFailure() << "XmpBlock left open";
  return ::testing::AssertionSuccess();
}

}  // namespace metadata_test
