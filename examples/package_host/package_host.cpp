// A host that keeps its own storage and borrows the rest from the reference
// host library: its file object is wrapped as a reference-host stream, so
// the byte ranges and the CCITT and Deflate decoding streams the filter asks
// for come from the library. Writes every page as PNG or PAM.
//
//   package_host INPUT FORMAT_ID OUTPUT   (OUTPUT with %d for the page number)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "refhost/linked_filter.h"
#include "refhost/reference_host.h"

namespace {

// The program's own storage, here a stdio file.
class StdioStorage : public refhost::StreamImpl {
 public:
  explicit StdioStorage(std::FILE* fp) : fp_(fp) {}
  ~StdioStorage() override { std::fclose(fp_); }
  int32_t Read(uint8_t* buffer, uint32_t length, uint32_t* count) override {
    *count = static_cast<uint32_t>(std::fread(buffer, 1, length, fp_));
    return std::ferror(fp_) ? -1 : 0;
  }
  int32_t Seek(int32_t whence, int64_t offset) override {
    const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    return fseeko(fp_, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
  }
  int64_t Tell() const override { return ftello(fp_); }

 private:
  std::FILE* fp_;
};

std::string PagePath(const std::string& pattern, size_t page) {
  const size_t at = pattern.find("%d");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: package_host INPUT FORMAT_ID OUTPUT\n");
    return 2;
  }
  std::FILE* fp = std::fopen(argv[1], "rb");
  if (fp == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  HostFile* file = refhost::WrapStream(new StdioStorage(fp));  // closing it deletes the storage
  refhost::Renderer renderer;
  refhost::DocumentResult result;
  {
    refhost::FilterSession session(refhost::LinkedFilterApi(), &renderer);
    refhost::OpenOptions options;
    options.formatId = static_cast<uint16_t>(std::atoi(argv[2]));
    result = refhost::RunDocument(session, file, options);
  }  // the session closes the filter instance
  refhost::CloseStream(file);
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", argv[1], result.error.c_str());
    return 1;
  }
  for (size_t i = 0; i < renderer.pages().size(); ++i) {
    const refhost::RenderedPage& page = renderer.pages()[i];
    std::string error;
    const std::string path = PagePath(argv[3], i + 1);
    if (!refhost::WriteImageFile(path, page.ToImage(false), &error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    std::printf("%s: page %zu, %ux%u %s, %zu properties\n", argv[1], i + 1, page.width(), page.height(),
                refhost::PixelKindName(page.pixelKind), page.properties.properties.size());
  }
  const refhost::MemoryReport memory = refhost::MemoryCheck();
  if (!memory.Clean()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], memory.Describe().c_str());
    return 1;
  }
  return 0;
}
