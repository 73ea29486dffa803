/*
 * Turns TIFF and JPEG input into plain pixel arrays through libtiff and libjpeg, so tests can
 * compare another decoder against them. The TIFF functions open the path themselves, silence
 * libtiff for the duration of the call and close the handle before they return. JPEG input runs
 * from LibjpegDecodeFile() through LibjpegDecode() to DecodeInto(), and a fatal libjpeg error
 * jumps back through the JpegErrorManager that LibjpegDecode() owns. The image functions report
 * failure as text in ReferenceImage::error, while the page count reports it as 0.
 */
#include "support/reference_decoders.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace testsupport {

namespace {

// libtiff prints warnings for many corpus files; the oracle only wants the
// pixels.
void QuietHandler(const char*, const char*, va_list) {}

// libtiff's handlers are process-wide. The member initialisers install the quiet ones and keep the
// previous ones, and the destructor puts those back on each return path of the function holding
// the object.
struct TiffQuiet {
  TIFFErrorHandler oldError = TIFFSetErrorHandler(QuietHandler);
  TIFFErrorHandler oldWarning = TIFFSetWarningHandler(QuietHandler);
  ~TiffQuiet() {
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
  }
};

}  // namespace

ReferenceImage LibtiffSampleReference(const std::string& path, uint32_t page) {
  TiffQuiet quiet;
  ReferenceImage ref;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif || !TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    ref.error = "libtiff cannot read the page";
    if (tif) TIFFClose(tif);
    return ref;
  }
  uint16_t bitsPerSample = 1, samples = 1, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // Photometric has no libtiff default. If the tag is absent the initial 0 stays, which equals
  // PHOTOMETRIC_MINISWHITE, so the page counts as inverted grey.
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const uint32_t bits = bitsPerSample;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && samples >= 4 && (bits == 8 || bits == 16);
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool rgb = photometric == PHOTOMETRIC_RGB && samples >= 3 && bits >= 2 && bits <= 16 &&
                   planar == PLANARCONFIG_CONTIG;
  if (!(grey && bits >= 1 && bits <= 16) && !cmyk && !rgb) {
    ref.error = "no sample reference for this layout";
    TIFFClose(tif);
    return ref;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &ref.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ref.height);
  ref.channels = grey ? 1 : 3;  // RGB and CMYK as RGB
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)) + 8);
  auto sample = [&](uint64_t index) -> uint32_t {
    if (bits == 16) {
      uint16_t v;
      std::memcpy(&v, &row[index * 2], 2);  // libtiff hands 16-bit samples in host order
      return v;
    }
    // Samples below 16 bits are read as a bit stream, most significant bit first. With 6 bits,
    // index 1 starts at bit 6: two bits from the end of byte 0, then four from the start of byte
    // 1.
    const uint64_t bit = index * bits;
    uint32_t v = 0;
    for (uint32_t k = 0; k < bits; ++k) v = (v << 1) | ((row[(bit + k) / 8] >> (7 - (bit + k) % 8)) & 1);
    return v;
  };
  const uint32_t maxValue = (1u << bits) - 1;
  // Rows are requested in ascending order because libtiff decodes compressed strips sequentially.
  // A failed read sets the error, which ends the loop.
  for (uint32_t y = 0; y < ref.height && ref.error.empty(); ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) ref.error = "libtiff cannot read row " + std::to_string(y);
    for (uint32_t x = 0; x < ref.width; ++x) {
      const uint64_t first = uint64_t{x} * samples;
      if (grey) {
        uint32_t v = sample(first);
        if (photometric == PHOTOMETRIC_MINISWHITE) v = maxValue - v;
        // Integer division truncates: a 6-bit value of 32 gives 32 * 255 / 63 = 129. At 16 bits
        // the product is at most 65535 * 255, which still fits in 32 bits.
        ref.pixels.push_back(static_cast<uint8_t>(v * 255 / maxValue));
      } else if (rgb) {
        for (uint32_t c = 0; c < 3; ++c) ref.pixels.push_back(static_cast<uint8_t>(sample(first + c) * 255 / maxValue));
      } else {
        uint32_t ink[4];
        for (int k = 0; k < 4; ++k) ink[k] = bits == 16 ? sample(first + k) >> 8 : sample(first + k);
        // Black scales the light left by each other ink. With K = 55 and C = 100, k is 200 and red
        // is 200 * 155 / 255 = 121 after truncation.
        const uint32_t k = 255 - ink[3];
        for (int c = 0; c < 3; ++c) ref.pixels.push_back(static_cast<uint8_t>(k * (255 - ink[c]) / 255));
      }
    }
  }
  TIFFClose(tif);
  return ref;
}

uint32_t LibtiffPageCount(const std::string& path) {
  TiffQuiet quiet;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return 0;
  uint32_t count = 0;
  do {
    // TIFFOpen() has already read the first directory, so counting starts at one before
    // TIFFReadDirectory() moves on. The limit of 10000 bounds the walk on very long chains.
    ++count;
  } while (count < 10000 && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return count;
}

ReferenceImage LibtiffRgba(const std::string& path, uint32_t page) {
  TiffQuiet quiet;
  ReferenceImage out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    out.error = "libtiff cannot open the file";
    return out;
  }
  if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    out.error = "libtiff cannot read the directory";
    TIFFClose(tif);
    return out;
  }
  // libtiff writes its reason for refusing into this buffer, and its API expects room for 1024
  // characters.
  char message[1024] = {};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 0, message)) {
    out.error = std::string("libtiff refuses the image: ") + message;
    TIFFClose(tif);
    return out;
  }
  // Keep the stored row order: tell the renderer the data is already in
  // the requested orientation.
  img.req_orientation = ORIENTATION_TOPLEFT;
  img.orientation = ORIENTATION_TOPLEFT;
  const uint64_t pixels = static_cast<uint64_t>(img.width) * img.height;
  // The cap is 2^28 pixels, which already means 1 GiB for the raster and another 1 GiB for the
  // output bytes. The image state has been set up by now, so this exit must end it as well as
  // close the file.
  if (pixels == 0 || pixels > (1u << 28)) {
    out.error = "image too large for the oracle";
    TIFFRGBAImageEnd(&img);
    TIFFClose(tif);
    return out;
  }
  std::vector<uint32_t> raster(pixels);
  // The result is kept rather than tested at once, so that success and failure share the same
  // cleanup below.
  const int ok = TIFFRGBAImageGet(&img, raster.data(), img.width, img.height);
  out.width = img.width;
  out.height = img.height;
  TIFFRGBAImageEnd(&img);
  TIFFClose(tif);
  if (!ok) {
    out.error = "libtiff failed to decode the image";
    return out;
  }
  out.channels = 4;
  out.pixels.resize(pixels * 4);
  for (uint64_t i = 0; i < pixels; ++i) {
    // Each raster word packs red in the low byte and alpha in the high byte. The macros take it
    // apart by shifting, so the output is R, G, B, A on hosts of either byte order.
    const uint32_t p = raster[i];
    out.pixels[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(p));
    out.pixels[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(p));
    out.pixels[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(p));
    out.pixels[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  return out;
}

namespace {

// base must stay the first member: libjpeg only knows a jpeg_error_mgr pointer, and
// JpegErrorExit() casts it back to this struct to reach the jump buffer and the message.
struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return. The text is formatted before the jump, while the
// decoder state that describes the error is still intact.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->escape, 1);
}

// Replaces the default emit_message, so recoverable warnings print nothing and do not make the
// decode fail.
void JpegSilentMessage(j_common_ptr, int) {}

// Runs the decode in a frame with no C++ objects, since libjpeg errors
// longjmp out of it.
bool DecodeInto(const uint8_t* data, size_t size, int jpegSpace, int outSpace, bool fancy, JpegErrorManager* err,
                jpeg_decompress_struct* cinfo, ReferenceImage* out) {
  // Must be armed before the first libjpeg call, since creation itself can raise an error.
  // Destroying is valid even then, because the caller zeroed cinfo and libjpeg skips cleanup when
  // no memory manager exists.
  if (setjmp(err->escape)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  // jpeg_read_header() fills in the default colour spaces, so overrides have to come after it and
  // before jpeg_start_decompress(). A negative value keeps libjpeg's choice.
  if (jpegSpace >= 0) cinfo->jpeg_color_space = static_cast<J_COLOR_SPACE>(jpegSpace);
  if (outSpace >= 0) cinfo->out_color_space = static_cast<J_COLOR_SPACE>(outSpace);
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = fancy ? TRUE : FALSE;
  cinfo->do_block_smoothing = FALSE;
  jpeg_start_decompress(cinfo);
  // The output dimensions and component count are final once decompression has started, so the
  // buffer is sized here and not from the header.
  out->width = cinfo->output_width;
  out->height = cinfo->output_height;
  out->channels = static_cast<uint32_t>(cinfo->output_components);
  const size_t stride = static_cast<size_t>(out->width) * out->channels;
  out->pixels.resize(stride * out->height);
  while (cinfo->output_scanline < cinfo->output_height) {
    // output_scanline advances as rows are read, so it picks the destination too. At width 5 with
    // 3 channels the stride is 15 and row 2 starts at byte 30.
    JSAMPROW row = out->pixels.data() + stride * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

}  // namespace

ReferenceImage LibjpegDecode(const uint8_t* data, size_t size, int jpegColourSpace, int outColourSpace, bool fancy) {
  ReferenceImage out;
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  // jpeg_std_error() fills the whole handler table, so the two replacements must follow it.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = JpegErrorExit;
  err.base.emit_message = JpegSilentMessage;
  if (!DecodeInto(data, size, jpegColourSpace, outColourSpace, fancy, &err, &cinfo, &out)) {
    out.error = std::string("libjpeg: ") + err.message;
    // An error midway leaves a partly filled buffer, which is dropped here. Width, height and
    // channels may still hold what was read before the error.
    out.pixels.clear();
  }
  return out;
}

ReferenceImage LibjpegDecodeFile(const std::string& path, bool fancy) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ReferenceImage out;
    out.error = "cannot open " + path;
    return out;
  }
  // An empty file arrives in libjpeg with size zero, which it raises as an error, so it comes back
  // through the usual error text.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LibjpegDecode(bytes.data(), bytes.size(), -1, -1, fancy);
}

}  // namespace testsupport
