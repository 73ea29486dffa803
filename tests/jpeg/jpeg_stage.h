// A zeroed FilterInstance over a memory file, with the reference host's
// recording callbacks and memory service, for calling the JPEG stages
// directly. Calls that can bail out run under a host guard.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filter_instance.h"
#include "jpeg/jpeg_entry.h"
#include "jpeg/marker_reader.h"
#include "rasterin/filter.h"
#include "refhost/callback_table.h"
#include "refhost/memory_service.h"
#include "refhost/streams.h"

namespace jpeg_test {

constexpr uint32_t kNoBail = 0;

class JpegStage {
 public:
  explicit JpegStage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), inst_(new rasterin::FilterInstance{}) {
    refhost::MemoryReset();
    refhost::InstallCallbacks(inst_.get(), &recorder, &VwSetSoRtn, &VwSetUser);
    file_ = refhost::OpenMemoryStream(bytes_);
    handle_ = refhost::CreateFileHandle(file_);
    rasterin::InstanceState& st = inst_->state;
    st.fileHandle = handle_;
    st.fileSize = static_cast<uint32_t>(bytes_.size());
    st.formatId = kFormatJfif;
    st.jpeg.currentDecoderIndex = -1;
    inst_->save.savedDecoderIndex = -1;
  }
  ~JpegStage() {
    Release();
    refhost::DestroyFileHandle(handle_);
    refhost::CloseStream(file_);
  }
  JpegStage(const JpegStage&) = delete;
  JpegStage& operator=(const JpegStage&) = delete;

  // Runs fn(inst) under a bail-out guard: the bail-out code, or kNoBail.
  template <typename Fn>
  uint32_t Guarded(Fn fn) {
    refhost::BailOutGuard guard{};
    refhost::PushBailOutGuard(&guard);
    if (setjmp(guard.env) != 0) {
      refhost::PopBailOutGuard(&guard);
      return guard.code;
    }
    fn(inst_.get());
    refhost::PopBailOutGuard(&guard);
    return kNoBail;
  }

  // OpenJpegStream: its status, or 1000 + a bail-out code.
  int32_t Open() {
    int32_t status = -1;
    const uint32_t bail = Guarded([&status](rasterin::FilterInstance* inst) { status = static_cast<int32_t>(rasterin::OpenJpegStream(inst)); });
    return bail != kNoBail ? static_cast<int32_t>(1000 + bail) : status;
  }

  // Frees everything the JPEG state holds; true when the host memory
  // service has no live block and saw no misuse afterwards.
  bool Release() {
    rasterin::ReleaseJpegResources(inst_.get());
    return refhost::MemoryCheck().Clean();
  }

  rasterin::FilterInstance* inst() { return inst_.get(); }
  rasterin::JpegDecoder* d() { return inst_->state.jpeg.currentDecoder; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  refhost::CallbackRecorder recorder;

 private:
  std::vector<uint8_t> bytes_;
  std::unique_ptr<rasterin::FilterInstance> inst_;
  HostFile* file_ = nullptr;
  HostFileHandle* handle_ = nullptr;
};

}  // namespace jpeg_test
