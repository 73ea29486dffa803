// The property walker on its own input: the bytes are a TIFF block (header,
// IFD0 and whatever directories it points to: EXIF, GPS, interoperability),
// read either as the EXIF block of a JPEG file's APP1 segment in front of a
// fixed 8 x 8 grey image, or as a TIFF file of its own (whose IFD0 is then
// also the image directory). Both property modes: the well-known tags alone
// and the full walk of every directory.
//
// Control byte: bit 0 TIFF file (else JPEG APP1), bit 1 full metadata,
// bit 2 JFIF APP0 before the APP1 (JPEG) / wrapper header, format 1504
// (TIFF), bits 3-4 the XMP hand-off (0x100, 0x80), bits 5-7 the number of
// the host allocation refused (0: none). The block follows; in a JPEG it is
// cut to what one segment holds.
#include <vector>

#include "fuzz_host.h"
#include "support/jpeg_builder.h"

namespace {

// The part of a grey 8 x 8 baseline file after its SOI.
const std::vector<uint8_t>& ImageAfterSoi() {
  static const std::vector<uint8_t> tail = [] {
    testsupport::ScanLayout layout;
    layout.width = 8;
    layout.height = 8;
    layout.frame = {{1, 1, 1, 0}};
    std::vector<uint8_t> plane(64);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 4);
    const std::vector<uint8_t> file = testsupport::BaselineJpeg(layout, {plane}, 50, false);
    return std::vector<uint8_t>(file.begin() + 2, file.end());
  }();
  return tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::ControlBytes control(data, size);
  const uint8_t mode = control.Take();
  fuzzhost::DocumentPlan plan;
  plan.fullMetadata = (mode & 2) != 0;
  plan.openFlags = (mode & 8) ? 0x100 : ((mode & 0x10) ? 0x80 : 0);
  plan.failAllocation = mode >> 5;
  const uint8_t* block = control.rest();
  size_t blockSize = control.restSize();
  std::vector<uint8_t> file;
  if (mode & 1) {
    if (mode & 4) {
      plan.formatId = 1504;
      file = fuzzhost::WrapTiff(block, blockSize);
    } else {
      file.assign(block, block + blockSize);
    }
  } else {
    plan.formatId = 1535;
    // Segment length field (2) + "Exif\0\0" (6) + the block fit in 65535.
    constexpr size_t kMaxBlock = 65535 - 8;
    if (blockSize > kMaxBlock) blockSize = kMaxBlock;
    testsupport::JpegBuilder b;
    b.Soi();
    if (mode & 4) b.Jfif(1, 72, 72);
    b.Exif(std::vector<uint8_t>(block, block + blockSize));
    file = b.Bytes();
    const std::vector<uint8_t>& image = ImageAfterSoi();
    file.insert(file.end(), image.begin(), image.end());
  }
  fuzzhost::RunDocumentChecked(file, plan);
  return 0;
}
