/*
 * Builds JPEG and TIFF byte streams from synthetic pictures and turns such streams back into
 * reference pixels. A picture goes through libjpeg in memory, or through libtiff and a temporary
 * file that is read back and deleted; a finished JPEG can also be recoded from its coefficients.
 * In the other direction a TIFF page is taken apart into raw strips or tiles, which are joined to
 * the shared tables, decoded in a forced colour space, converted from CMYK where needed and copied
 * into one image. Writers end the process on a failure they detect, while readers report it in
 * their result. The libtiff message handlers are process-wide, and the functions that switch them
 * off leave them off.
 */
#include "support/jpeg_references.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <tiffio.h>

namespace testsupport {
namespace {

[[noreturn]] void FixtureFailure(const char* what) {
  std::fprintf(stderr, "JPEG fixture writer failed: %s\n", what);
  std::abort();
}

// Installed as libjpeg's error_exit, which must not return to the library. Ending the process here
// is why the encode and transcode code checks no libjpeg results.
void AbortOnError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  FixtureFailure(message);
}

// Names the colour space of the coded stream, both when encoding and when a decode is forced. The
// return after the switch is reached only by a value outside the enum.
J_COLOR_SPACE JpegSpaceOf(JpegSpace s) {
  switch (s) {
    case JpegSpace::kGrey: return JCS_GRAYSCALE;
    case JpegSpace::kYcc: return JCS_YCbCr;
    case JpegSpace::kRgb: return JCS_RGB;
    case JpegSpace::kCmyk: return JCS_CMYK;
    case JpegSpace::kYcck: return JCS_YCCK;
  }
  return JCS_UNKNOWN;
}

uint32_t ChannelsOf(JpegSpace s) {
  switch (s) {
    case JpegSpace::kGrey: return 1;
    case JpegSpace::kYcc:
    case JpegSpace::kRgb: return 3;
    default: return 4;
  }
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// mkstemp overwrites the X characters in place, hence the writable data(). The empty file it
// creates keeps the name reserved until the caller opens it by path; the caller also has to delete
// it.
std::string TempPath(const char* stem) {
  std::string name = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
  const int fd = mkstemp(name.data());
  if (fd < 0) FixtureFailure("mkstemp");
  close(fd);
  return name;
}

// Corner colours of the interpolated CMYK model, by the inks present
// (bit 3 cyan, 2 magenta, 1 yellow, 0 black).
constexpr double kCorners[15][3] = {
    {255.0, 255.0, 255.0},          {35.01153, 31.00812, 32.00251}, {255.0, 241.9951, 0.0},
    {27.99931, 26.01023, 0.0},      {236.0025, 0.0, 139.9952},      {36.00612, 0.0, 0.0},
    {236.9971, 27.99931, 36.00613}, {33.99152, 0.0, 0.0},           {0.0, 172.9922, 239.0115},
    {0.0, 14.99412, 36.00621},      {0.0, 166.0051, 79.99352},      {0.0, 18.99752, 0.0},
    {46.00211, 49.01121, 145.9875}, {0.0, 0.0, 1.989413},           {54.00913, 54.03453, 56.99251}};

// Inverted CMYK (255 = no ink) to RGB by interpolating between the corners.
void Interpolate(const uint8_t* p, uint8_t* rgb) {
  // Stored samples are inverted, so 255 becomes ink 0.0 and 0 becomes ink 1.0.
  const double ink[4] = {1.0 - p[0] / 255.0, 1.0 - p[1] / 255.0, 1.0 - p[2] / 255.0, 1.0 - p[3] / 255.0};
  double sum[3] = {0, 0, 0};
  // Each corner weighs the product of ink or 1 - ink over the four channels, and the sixteen
  // weights add up to 1. Corner 15, all inks present, is left out because it is black and would
  // add nothing. Full cyan alone (0, 255, 255, 255) puts the whole weight on j = 8.
  for (int j = 0; j < 15; ++j) {
    double w = 1.0;
    for (int i = 0; i < 4; ++i) {
      const bool present = (j >> (3 - i)) & 1;
      w *= present ? ink[i] : 1.0 - ink[i];
    }
    for (int k = 0; k < 3; ++k) sum[k] += w * kCorners[j][k];
  }
  // The cast truncates instead of rounding: full cyan sums to (0, 172.9922, 239.0115) and gives
  // (0, 172, 239).
  for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(std::clamp(sum[k], 0.0, 255.0));
}

}  // namespace

Picture SyntheticPicture(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.samples.resize(size_t{width} * height * channels);
  // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on every platform
  // with 32-bit unsigned int.
  uint32_t state = seed * 2654435761u + 12345u;
  const double cx = width * 0.6;
  const double cy = height * 0.4;
  const double radius = std::max(2.0, std::min(width, height) * 0.3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      const bool inside = dx * dx + dy * dy < radius * radius;
      // Integer division makes cells 6 wide and 9 high, of which every fifth along a row is a
      // stripe. In a picture 16 high, row 9 has y / 9 = 1, so x = 24..29 (x / 6 = 4) is striped.
      const bool stripe = (x / 6 + y / 9) % 5 == 0 && y > height / 2;
      for (uint32_t c = 0; c < channels; ++c) {
        // The generator steps once per sample in row, column, channel order, so reordering the
        // loops or skipping a step changes the noise of later samples. The remainder 0..16 less 8
        // gives noise of -8..8.
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 17) - 8;
        double v = 0;
        switch (c) {
          // With a width of 101 this ramp runs from 30 at x = 0 to 230 at x = 100. The max keeps a
          // picture one pixel wide or high from dividing by zero.
          case 0: v = 30 + 200.0 * x / std::max(1u, width - 1); break;
          case 1: v = 220 - 180.0 * y / std::max(1u, height - 1); break;
          case 2: v = 60 + 120.0 * ((x + 2 * y) % 97) / 96.0; break;
          default: v = 90 + 150.0 * ((3 * x + y) % 61) / 60.0; break;
        }
        // Inverts and compresses the ramp inside the disc: 230 becomes 71 and 30 becomes 231, a
        // hard edge at the rim. The stripe test comes second, so a stripe crossing the disc wins.
        if (inside) v = 255 - v * 0.8;
        if (stripe) v = c % 2 ? 20 : 235;
        p.samples[(size_t{y} * width + x) * channels + c] =
            static_cast<uint8_t>(std::clamp(static_cast<int>(v) + noise, 0, 255));
      }
    }
  }
  return p;
}

std::vector<uint8_t> LibjpegEncode(const Picture& picture, const EncodeOptions& o) {
  if (picture.channels != ChannelsOf(o.space)) FixtureFailure("picture channels do not match the space");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  err.error_exit = AbortOnError;
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself and grows it as needed. `buffer` and
  // `size` hold the final result only after jpeg_finish_compress, and the memory is then ours to
  // free.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = picture.width;
  c.image_height = picture.height;
  c.input_components = static_cast<int>(picture.channels);
  // The input space differs from the stored one: YCbCr is fed as RGB and YCCK as CMYK, and libjpeg
  // does the transform. It has to be set before jpeg_set_defaults, which reads it.
  c.in_color_space = o.space == JpegSpace::kGrey ? JCS_GRAYSCALE
                     : (o.space == JpegSpace::kCmyk || o.space == JpegSpace::kYcck) ? JCS_CMYK
                                                                                    : JCS_RGB;
  jpeg_set_defaults(&c);
  // This call resets the sampling factors and the JFIF and Adobe flags to suit the space, so the
  // code below that overrides them must stay after it.
  jpeg_set_colorspace(&c, JpegSpaceOf(o.space));
  jpeg_set_quality(&c, o.quality, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  if (o.space != JpegSpace::kGrey) {
    c.comp_info[0].h_samp_factor = o.h0;
    c.comp_info[0].v_samp_factor = o.v0;
    // K is sampled like luma, so a 2x2 YCCK file halves only the two chroma planes.
    if (o.space == JpegSpace::kYcck) {
      c.comp_info[3].h_samp_factor = o.h0;
      c.comp_info[3].v_samp_factor = o.v0;
    }
  }
  c.write_JFIF_header = o.jfif && (o.space == JpegSpace::kGrey || o.space == JpegSpace::kYcc) ? TRUE : FALSE;
  c.write_Adobe_marker = o.adobe && (o.space == JpegSpace::kRgb || o.space == JpegSpace::kCmyk ||
                                     o.space == JpegSpace::kYcck)
                             ? TRUE
                             : FALSE;
  c.density_unit = static_cast<UINT8>(o.jfifUnits);
  c.X_density = o.xDensity;
  c.Y_density = o.yDensity;
  c.restart_interval = o.restartMcus;
  // A non-zero restart_in_rows makes libjpeg compute restart_interval from it and replace the
  // value above, so it is set only when no MCU count was asked for.
  if (o.restartMcus == 0) c.restart_in_rows = static_cast<int>(o.restartRows);
  c.dct_method = JDCT_ISLOW;
  c.optimize_coding = o.optimizeCoding ? TRUE : FALSE;
  // The default script depends on the component count and colour space, so both must be final by
  // now.
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.arithmetic) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  // Extra markers are accepted only between jpeg_start_compress and the first scanline. The start
  // call has already written any JFIF or Adobe segment, so in a CMYK file the Exif APP1 follows
  // APP14 and becomes the last APP segment CmykModelFor sees.
  if (!o.exif.empty()) {
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), o.exif.begin(), o.exif.end());
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  for (const std::string& text : o.comments) {
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(text.data()),
                      static_cast<unsigned>(text.size()));
  }
  const size_t stride = size_t{picture.width} * picture.channels;
  // jpeg_write_scanlines advances next_scanline, which serves as the loop counter. The const_cast
  // only satisfies the API's non-const row type.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.samples.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::vector<uint8_t> LibjpegTranscode(const std::vector<uint8_t>& jpeg, const TranscodeOptions& o) {
  jpeg_decompress_struct in{};
  jpeg_error_mgr inErr{};
  in.err = jpeg_std_error(&inErr);
  inErr.error_exit = AbortOnError;
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // libjpeg discards these segments unless told to keep them before jpeg_read_header. The limit
  // 0xFFFF is above the largest possible payload, 65533 bytes, so nothing is cut short.
  jpeg_save_markers(&in, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&in, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&in, TRUE);
  // The arrays belong to `in`, as do the saved markers. `in` must therefore stay alive until
  // jpeg_finish_compress(&out), which does the actual writing of the coefficients.
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);

  jpeg_compress_struct out{};
  jpeg_error_mgr outErr{};
  out.err = jpeg_std_error(&outErr);
  outErr.error_exit = AbortOnError;
  jpeg_create_compress(&out);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&out, &buffer, &size);
  // Copies size, colour space, sampling and quantisation tables, and resets the other settings to
  // defaults. The restart interval, coding and marker flags must be set after it.
  jpeg_copy_critical_parameters(&in, &out);
  // The copied segments carry JFIF and Adobe as the original had them.
  out.write_JFIF_header = FALSE;
  out.write_Adobe_marker = FALSE;
  out.restart_interval = o.restartMcus;
  out.optimize_coding = o.optimizeCoding ? TRUE : FALSE;
  // libjpeg keeps a pointer into this vector, so it lives at function scope and its address is
  // taken only once the last scan has been added.
  std::vector<jpeg_scan_info> script;
  if (o.progressive && o.scans.empty()) jpeg_simple_progression(&out);
  if (o.progressive && !o.scans.empty()) {
    for (const ScanScript& s : o.scans) {
      jpeg_scan_info info{};
      info.comps_in_scan = static_cast<int>(s.components.size());
      // component_index has MAX_COMPS_IN_SCAN slots, so the copy stops there. comps_in_scan keeps
      // the full count, which libjpeg refuses when it is too large.
      for (size_t i = 0; i < s.components.size() && i < MAX_COMPS_IN_SCAN; ++i) {
        info.component_index[i] = s.components[i];
      }
      info.Ss = s.ss;
      info.Se = s.se;
      info.Ah = s.ah;
      info.Al = s.al;
      script.push_back(info);
    }
    out.scan_info = script.data();
    out.num_scans = static_cast<int>(script.size());
  }
  jpeg_write_coefficients(&out, coefficients);
  // The segments go in after jpeg_write_coefficients has started the file and before
  // jpeg_finish_compress writes the frame, following the list order of the source.
  for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
    jpeg_write_marker(&out, m->marker, m->data, m->data_length);
  }
  jpeg_finish_compress(&out);
  jpeg_destroy_compress(&out);
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  std::vector<uint8_t> result(buffer, buffer + size);
  std::free(buffer);
  return result;
}

std::vector<uint8_t> LibtiffJpegTiff(const Picture& picture, const JpegTiffOptions& o) {
  const std::string path = TempPath("rasterin_jpegtiff");
  TIFFSetWarningHandler(nullptr);
  // In libtiff's mode string "b" means big-endian and "l" little-endian; "b" does not stand for
  // binary.
  TIFF* tif = TIFFOpen(path.c_str(), o.bigEndian ? "wb" : "wl");
  if (tif == nullptr) FixtureFailure("TIFFOpen for writing");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, picture.channels);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, o.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric);
  if (o.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (o.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, o.subsampH, o.subsampV);
  // The JPEG quality and colour mode are pseudo-tags of the JPEG codec, known to libtiff only once
  // COMPRESSION has been set.
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, o.quality);
  if (o.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const size_t stride = size_t{picture.width} * picture.channels;
  if (o.separate) {
    // One plane at a time, in tiles or strips of rowsPerStrip rows.
    const uint32_t w = o.tileWidth != 0 ? o.tileWidth : picture.width;
    // w and h are also the loop steps, so tileLength (when tiled) or rowsPerStrip must not be
    // zero. For strips w is the image width and the tx loop runs once.
    const uint32_t h = o.tileWidth != 0 ? o.tileLength : o.rowsPerStrip;
    if (o.tileWidth != 0) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tileWidth);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tileLength);
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip);
    }
    std::vector<uint8_t> piece(size_t{w} * h);
    // Strip numbers run on across planes. With 40 rows and 16 per strip a plane takes three strips
    // of 16, 16 and 8 rows, so plane 1 starts at strip 3.
    uint32_t strip = 0;
    for (uint32_t p = 0; p < picture.channels; ++p) {
      for (uint32_t ty = 0; ty < picture.height; ty += h) {
        for (uint32_t tx = 0; tx < picture.width; tx += w) {
          // Clears what the previous piece left, so the part of an edge tile outside the image is
          // zero.
          std::fill(piece.begin(), piece.end(), 0);
          const uint32_t rows = std::min(h, picture.height - ty);
          for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < w && tx + x < picture.width; ++x) {
              piece[size_t{y} * w + x] = picture.samples[(ty + y) * stride + size_t{tx + x} * picture.channels + p];
            }
          }
          // A tile is written whole, padding included, and is addressed by position and plane. A
          // strip is addressed by number, and the last one passes only the rows that exist.
          const bool ok = o.tileWidth != 0
                              ? TIFFWriteTile(tif, piece.data(), tx, ty, 0, static_cast<uint16_t>(p)) >= 0
                              : TIFFWriteEncodedStrip(tif, strip++, piece.data(), static_cast<tmsize_t>(size_t{w} * rows)) >= 0;
          if (!ok) FixtureFailure("writing a plane");
        }
      }
    }
  } else if (o.tileWidth != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tileLength);
    std::vector<uint8_t> tile(size_t{o.tileWidth} * o.tileLength * picture.channels);
    for (uint32_t ty = 0; ty < picture.height; ty += o.tileLength) {
      for (uint32_t tx = 0; tx < picture.width; tx += o.tileWidth) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < o.tileLength && ty + y < picture.height; ++y) {
          const uint32_t n = std::min(o.tileWidth, picture.width - tx);
          std::memcpy(&tile[size_t{y} * o.tileWidth * picture.channels],
                      &picture.samples[(ty + y) * stride + size_t{tx} * picture.channels], n * picture.channels);
        }
        if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0) FixtureFailure("TIFFWriteTile");
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip);
    for (uint32_t y = 0; y < picture.height; ++y) {
      if (TIFFWriteScanline(tif, const_cast<uint8_t*>(&picture.samples[y * stride]), y, 0) < 0)
        FixtureFailure("TIFFWriteScanline");
    }
  }
  // Closing writes the pending data and the directory, so the file can be read back only after
  // this.
  TIFFClose(tif);
  std::vector<uint8_t> bytes = ReadAll(path);
  std::remove(path.c_str());
  return bytes;
}

ReferenceImage LibjpegDecodeAs(const uint8_t* data, size_t size, JpegSpace space, bool fancy) {
  // Four-component streams come out as CMYK, YCCK included, because libjpeg has no conversion from
  // them to RGB. CmykToRgb does that step.
  J_COLOR_SPACE out = JCS_CMYK;
  switch (space) {
    case JpegSpace::kGrey: out = JCS_GRAYSCALE; break;
    case JpegSpace::kYcc:
    case JpegSpace::kRgb: out = JCS_RGB; break;
    default: break;
  }
  return LibjpegDecode(data, size, JpegSpaceOf(space), out, fancy);
}

// `cmyk.pixels` must hold width x height x 4 bytes; only the channel count is checked here.
ReferenceImage CmykToRgb(const ReferenceImage& cmyk, CmykModel model) {
  ReferenceImage out;
  out.width = cmyk.width;
  out.height = cmyk.height;
  out.channels = 3;
  out.error = cmyk.error;
  if (cmyk.channels != 4) {
    out.error = "not a four-channel image";
    return out;
  }
  const size_t pixels = size_t{cmyk.width} * cmyk.height;
  out.pixels.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &cmyk.pixels[i * 4];
    uint8_t* q = &out.pixels[i * 3];
    switch (model) {
      case CmykModel::kStored:
        // The division truncates: C = 200 with K = 128 gives 25600 / 255 = 100.
        for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>(p[k] * p[3] / 255);
        break;
      case CmykModel::kPlain:
        // The shift divides by 256, not 255, so no ink at all (C = 0, K = 0) gives 65152 >> 8 =
        // 254 and pure white is not reached.
        for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>(((255 - p[k]) * (255 - p[3]) + 127) >> 8);
        break;
      case CmykModel::kInterpolated:
        Interpolate(p, q);
        break;
    }
  }
  return out;
}

CmykModel CmykModelFor(const std::vector<uint8_t>& s, bool compression7) {
  // The colour code and the last APP0/1/13/14 segment, as the marker reader
  // and the frame set-up find them.
  int lastApp = -1;
  int adobeTransform = -1;
  // Starts behind the two SOI bytes. Bytes that are not 0xFF, and 0xFF fill bytes before a marker,
  // are stepped over one at a time.
  size_t at = 2;
  while (at + 4 <= s.size()) {
    if (s[at] != 0xFF) {
      ++at;
      continue;
    }
    const uint8_t m = s[at + 1];
    if (m == 0xFF) {
      ++at;
      continue;
    }
    // Entropy-coded data follows the scan header, so the search ends there or at EOI.
    if (m == 0xDA || m == 0xD9) break;
    const size_t length = (size_t{s[at + 2]} << 8) | s[at + 3];
    if (m == 0xE0) lastApp = 0;
    if (m == 0xE1) lastApp = 1;
    if (m == 0xED) lastApp = 13;
    // An APP14 counts as the last segment whatever it contains, but the transform is read only
    // behind the "Adobe" signature. It sits at payload offset 11, after five signature bytes and
    // three 16-bit fields.
    if (m == 0xEE) {
      lastApp = 14;
      if (length >= 14 && at + 4 + 11 < s.size() && std::memcmp(&s[at + 4], "Adobe", 5) == 0)
        adobeTransform = s[at + 4 + 11];
    }
    // The length counts its own two bytes but not the marker: a 16-byte APP0 at offset 2 leads to
    // offset 20. The minimum of 2 keeps the walk moving past the length field when it is too
    // small.
    at += 2 + std::max<size_t>(length, 2);
  }
  // A TIFF's photometric 5 says 0 = no ink unless an Adobe segment came
  // last; a JPEG file's four components follow its Adobe transform.
  if (compression7) return lastApp == 14 ? CmykModel::kInterpolated : CmykModel::kPlain;
  // The transform counts even if another APP segment follows: APP14 with transform 2 and then an
  // Exif APP1 still gives kStored. Without transform 0 or 2 the last segment decides.
  if (adobeTransform == 0 || adobeTransform == 2) return CmykModel::kStored;
  if (lastApp == -1 || lastApp == 14) return CmykModel::kInterpolated;
  return CmykModel::kPlain;
}

uint16_t TiffCompression(const std::string& path, uint32_t page) {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  uint16_t compression = 0;
  // A page that exists but lacks the tag reports libtiff's default, 1 (uncompressed), so 0 means
  // the file or page could not be read.
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFClose(tif);
  return compression;
}

ReferenceImage LibjpegTiffReference(const std::string& path, uint32_t page, bool fancy) {
  ReferenceImage out;
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) {
    out.error = "libtiff cannot open the file";
    return out;
  }
  uint16_t compression = 0;
  uint16_t photometric = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // The order matters: the page must be selected before its tags are read, and the short circuit
  // stops at the first failure.
  if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page)) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression) || compression != COMPRESSION_JPEG ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    TIFFClose(tif);
    out.error = "not a compression-7 page";
    return out;
  }
  JpegSpace space = JpegSpace::kYcc;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: space = JpegSpace::kGrey; break;
    case PHOTOMETRIC_RGB: space = JpegSpace::kRgb; break;
    case PHOTOMETRIC_SEPARATED: space = JpegSpace::kCmyk; break;
    default: space = JpegSpace::kYcc; break;
  }
  std::vector<uint8_t> tables;
  uint32_t tablesCount = 0;
  void* tablesData = nullptr;
  // Four bytes are just SOI and EOI. The data belongs to `tif`, so it is copied. The closing EOI
  // is dropped because the strip data is appended here, and an EOI would end the stream before it.
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesCount, &tablesData) && tablesCount >= 4) {
    const auto* t = static_cast<const uint8_t*>(tablesData);
    tables.assign(t, t + tablesCount);
    if (tables.size() >= 2 && tables[tables.size() - 2] == 0xFF && tables.back() == 0xD9) tables.resize(tables.size() - 2);
  }
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t pieceW = width;
  uint32_t pieceH = height;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &pieceW);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &pieceH);
  } else {
    // Without the tag libtiff supplies the largest 32-bit value, and the min turns that into one
    // strip as high as the image.
    uint32_t rows = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    pieceH = std::min(rows, height);
  }
  // Rounds up: a width of 100 with 32-wide tiles gives 131 / 32 = 4 across, so tile 5 lies in
  // column 1 of row 1.
  const uint32_t across = tiled ? (width + pieceW - 1) / pieceW : 1;
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Separated pages become RGB through the model the filter picks.
  const uint32_t outChannels = space == JpegSpace::kGrey ? 1 : 3;
  out.width = width;
  out.height = height;
  out.channels = outChannels;
  // Pieces with no stored bytes, or that cannot be read, are skipped below and stay zero.
  out.pixels.assign(size_t{width} * height * outChannels, 0);
  uint64_t* byteCounts = nullptr;
  TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &byteCounts);
  for (uint32_t i = 0; i < pieces && out.error.empty() && byteCounts != nullptr; ++i) {
    const tmsize_t rawSize = static_cast<tmsize_t>(byteCounts[i]);
    if (rawSize <= 0) continue;
    std::vector<uint8_t> raw(static_cast<size_t>(rawSize));
    const tmsize_t got = tiled ? TIFFReadRawTile(tif, i, raw.data(), rawSize) : TIFFReadRawStrip(tif, i, raw.data(), rawSize);
    if (got <= 0) continue;
    raw.resize(static_cast<size_t>(got));
    std::vector<uint8_t> stream = tables;
    if (stream.empty()) {
      stream = raw;
    } else {
      // The tables already begin with SOI and libjpeg rejects a second one, so the piece's own is
      // skipped.
      const size_t skip = raw.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xD8 ? 2 : 0;
      stream.insert(stream.end(), raw.begin() + static_cast<std::ptrdiff_t>(skip), raw.end());
    }
    ReferenceImage piece = LibjpegDecodeAs(stream.data(), stream.size(), space, fancy);
    if (!piece.ok()) {
      out.error = "piece " + std::to_string(i) + ": " + piece.error;
      break;
    }
    // The model is chosen for each piece from the joined stream, so APP segments in the tables
    // count as well as those in the strip. The result has three channels, matching outChannels.
    if (space == JpegSpace::kCmyk) piece = CmykToRgb(piece, CmykModelFor(stream, true));
    const uint32_t x0 = tiled ? (i % across) * pieceW : 0;
    const uint32_t y0 = tiled ? (i / across) * pieceH : i * pieceH;
    for (uint32_t y = 0; y < piece.height && y0 + y < height; ++y) {
      // Cuts the padding off edge tiles: at width 100 the tile at x0 = 96 copies 4 pixels per row.
      // The inner min stops the unsigned subtraction from wrapping when x0 lies beyond the image.
      const uint32_t n = std::min(piece.width, width - std::min(width, x0));
      std::memcpy(&out.pixels[((size_t{y0} + y) * width + x0) * outChannels],
                  &piece.pixels[size_t{y} * piece.width * outChannels], size_t{n} * outChannels);
    }
  }
  TIFFClose(tif);
  // A failed piece discards the whole image, so an error never comes with partly filled pixels.
  if (!out.error.empty()) out.pixels.clear();
  return out;
}

}  // namespace testsupport
