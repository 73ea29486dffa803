// The CLI's own look at a file's structure, independent of the filter: the
// TIFF header and every directory of the main chain, or the JPEG markers up
// to the first scan. It gives `info` the facts the filter's callbacks do not
// carry (compression, photometric, bits per sample as stored, planar
// configuration, tiling, rows per strip, JPEG process and sampling, ICC
// profile) and names, in plain words, what the filter cannot decode.
//
// Every read is bounds-checked against the source; the directory chain is
// followed with a visited set and a fixed cap, the marker walk with a cap on
// segments. Nothing here trusts a count from the file for an allocation:
// value arrays are read only up to small fixed limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rasterin_cli {

// Random access to the file's bytes (a file by descriptor, or memory).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // True when all `length` bytes at `at` were copied.
  virtual bool Read(uint64_t at, void* out, size_t length) const = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t at, void* out, size_t length) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads with pread; the descriptor stays owned by the caller.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t at, void* out, size_t length) const override;

 private:
  int fd_;
  uint64_t size_;
};

struct JpegComponent {
  uint32_t id = 0, h = 0, v = 0;
};

struct JpegFacts {
  bool seen = false;          // a JPEG start marker was found
  uint32_t sofMarker = 0;     // 0xC0.. of the frame, 0 when no frame header was read
  uint32_t precision = 0;     // bits per sample
  uint32_t width = 0, height = 0;
  std::vector<JpegComponent> components;
  uint32_t restartInterval = 0;  // MCUs, 0 none
  bool jfif = false;
  uint32_t jfifVersion = 0;      // major × 256 + minor
  bool exif = false;
  bool xmp = false;
  bool icc = false;
  uint64_t iccBytes = 0;         // profile bytes over all APP2 chunks
  int32_t adobeTransform = -1;   // APP14 transform byte, -1 none
  std::string problem;           // why the walk stopped early ("" when it reached the scan)

  bool Progressive() const { return sofMarker == 0xC2 || sofMarker == 0xC6 || sofMarker == 0xCA || sofMarker == 0xCE; }
  bool Lossless() const { return sofMarker == 0xC3 || sofMarker == 0xC7 || sofMarker == 0xCB || sofMarker == 0xCF; }
  bool Hierarchical() const {
    return (sofMarker >= 0xC5 && sofMarker <= 0xC7) || (sofMarker >= 0xCD && sofMarker <= 0xCF);
  }
  bool Arithmetic() const { return sofMarker >= 0xC9 && sofMarker <= 0xCF; }
  // "baseline", "extended sequential", "progressive", "lossless", with
  // ", arithmetic" and "hierarchical " as they apply; "" without a frame.
  std::string Process() const;
  // "2x2,1x1,1x1"; "" without a frame.
  std::string Sampling() const;
  // "4:2:0", "4:2:2", "4:4:4", "4:1:1", "4:4:0" for three components whose
  // chroma share one factor; "" otherwise.
  std::string Subsampling() const;
  // Colour model of the stored samples: "grey", "YCbCr", "RGB", "CMYK",
  // "YCCK"; "" when the component count says nothing.
  std::string ColourSpace() const;
};

struct Rational {
  uint64_t num = 0, den = 0;
};

// One TIFF image file directory. Optional fields are absent from the
// directory; counts are the entries' own counts.
struct DirectoryFacts {
  uint64_t offset = 0;  // TIFF-relative
  std::string problem;  // the directory could not be read (then little else is set)
  uint32_t entries = 0;

  std::optional<uint32_t> width, height;
  std::optional<uint32_t> compression, photometric, planar, predictor, orientation, fillOrder,
      resolutionUnit, subfileType;
  std::vector<uint32_t> bitsPerSample;  // as stored, up to kMaxValues
  uint32_t bitsPerSampleCount = 0;      // entry count
  std::optional<uint32_t> samplesPerPixel;
  std::vector<uint32_t> sampleFormat;   // as stored
  std::vector<uint32_t> extraSamples;   // as stored, up to kMaxValues
  uint32_t extraSamplesCount = 0;       // entry count
  std::optional<uint32_t> rowsPerStrip;
  bool hasStripOffsets = false;
  bool hasStripByteCounts = false;
  uint64_t stripCount = 0;
  bool tiled = false;                   // any tile tag present
  std::optional<uint32_t> tileWidth, tileLength;
  bool hasTileOffsets = false, hasTileByteCounts = false;
  uint64_t tileCount = 0;
  std::optional<uint64_t> firstDataOffset;  // strip 0 or tile 0, TIFF-relative
  std::optional<Rational> xResolution, yResolution;
  std::vector<uint32_t> ycbcrSubsampling;
  bool hasJpegInterchange = false;
  uint64_t jpegInterchangeOffset = 0;
  bool hasJpegTables = false;
  bool hasColorMap = false;
  bool icc = false;
  uint64_t iccBytes = 0;
  bool xmp = false;
  bool iptc = false;
  bool exifIfd = false;
  bool gpsIfd = false;
  uint64_t subIfds = 0;
  JpegFacts jpeg;  // compression 6 or 7: the frame of the first strip or interchange stream

  uint32_t SamplesPerPixel() const { return samplesPerPixel.value_or(1); }
  uint32_t Bits() const { return bitsPerSample.empty() ? 1 : bitsPerSample.front(); }
  uint32_t Compression() const { return compression.value_or(1); }
  bool FloatSamples() const { return !sampleFormat.empty() && sampleFormat.front() == 3; }
};

enum class Container { Unknown, Empty, Tiff, BigTiff, WrappedTiff, Jpeg, MacBinaryJpeg };

struct FileFacts {
  Container container = Container::Unknown;
  uint64_t fileSize = 0;
  bool bigEndian = false;
  uint64_t tiffBase = 0;                   // physical position of the TIFF header
  std::vector<DirectoryFacts> directories;  // TIFF: the main chain in order
  std::string chainProblem;                 // why the chain ended early
  bool chainCapped = false;                 // the chain goes on past the directories read
  JpegFacts jpeg;                           // JPEG files

  bool IsTiff() const {
    return container == Container::Tiff || container == Container::BigTiff || container == Container::WrappedTiff;
  }
};

FileFacts ReadFileFacts(const ByteSource& source);

// Why the filter cannot decode this, in plain words ("tiled TIFF with tiles
// narrower than the page", "12-bit JPEG"); "" when nothing in the structure
// says so. `extensions`: the filter's extension bits for the run
// (kOptionExtensions): what they switch on is no reason, and under none (the
// CLI's --strict) a reason they would lift says so ("progressive JPEG;
// decoded without --strict"). `skipsPage` tells a directory the filter
// refuses as it reads it (it goes on with the next one, the page is left
// out) from one it fails on later, when it sets up decoding (compression,
// the JPEG frame inside).
std::string UnsupportedReason(const DirectoryFacts& directory, uint32_t extensions, bool* skipsPage = nullptr);
std::string UnsupportedReason(const JpegFacts& jpeg, uint32_t extensions);
// For the file as a whole, before any page: "not a TIFF or JPEG file",
// "BigTIFF is not supported", "the file is empty", or the JPEG's reason.
std::string FileLevelReason(const FileFacts& facts, uint32_t extensions);

const char* ContainerName(Container container);
// Names of TIFF field values ("LZW", "RGB", ...); "" when unknown.
const char* CompressionName(uint32_t code);
const char* PhotometricName(uint32_t code);
const char* PlanarName(uint32_t code);
const char* PredictorName(uint32_t code);
const char* SampleFormatName(uint32_t code);
const char* ResolutionUnitName(uint32_t code);

}  // namespace rasterin_cli
