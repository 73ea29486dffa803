// rasterin-samples DIR: writes the project's own sample images with libtiff
// and libjpeg. Every image is small (at most 256 x 256) and its bytes are
// the same on every run: the pictures are integer functions of the pixel
// position and no tag carries the time of writing.
//
// The pictures have an asymmetric corner mark (a bar along the top and one
// down the left side from the first pixel), so a wrong orientation or a
// mirrored row is visible at a glance.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <tiffio.h>

namespace {

// One 8-bit colour, used both for the computed pictures and for the palette entries.
struct Rgb {
  uint8_t r, g, b;
};

// Colour picture: red rises left to right, green top to bottom, blue in
// checks of 8 pixels; the corner mark is black.
Rgb ColourAt(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // The bars are a tenth of the side plus one pixel thick and reach halfway along it. At 96 x 64
  // the top bar covers rows 0 to 6 for x below 48, the left bar columns 0 to 9 for y below 32. The
  // + 1 keeps a bar at least one pixel thick on tiny pictures.
  const bool mark = (y < h / 10 + 1 && x < w / 2) || (x < w / 10 + 1 && y < h / 2);
  if (mark) return {0, 0, 0};
  Rgb c;
  // Dividing by w - 1 makes the last column exactly 255: at w = 96, x = 95 gives 95 * 255 / 95.
  // The test on w avoids dividing by zero for a single column, and the next line does the same for
  // a single row.
  c.r = static_cast<uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
  c.g = static_cast<uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
  // Neighbouring 8 x 8 cells differ in the parity of the summed cell numbers: pixel (8, 0) has sum
  // 1 and blue 200, pixel (8, 8) has sum 2 and blue 60.
  c.b = ((x / 8 + y / 8) & 1) ? 200 : 60;
  return c;
}

// Grey picture: a diagonal ramp with the corner mark white.
uint8_t GreyAt(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const bool mark = (y < h / 10 + 1 && x < w / 2) || (x < w / 10 + 1 && y < h / 2);
  if (mark) return 255;
  // The largest x + y is w + h - 2, at the bottom right, so the ramp ends at exactly 255 and fits
  // a byte. w + h must be greater than 2.
  return static_cast<uint8_t>((x + y) * 255 / (w + h - 2));
}

// Bilevel picture (true = black): a ring, a frame, a diagonal, the mark.
bool InkAt(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // The subtraction is done in signed 64 bits, because pixels left of or above the centre give
  // negative distances.
  const int64_t dx = int64_t{x} - w / 2;
  const int64_t dy = int64_t{y} - h / 2;
  const int64_t d2 = dx * dx + dy * dy;
  // The ring's outer radius is a third of the shorter side. At 200 x 150 it is 50, so the next
  // line inks squared distances from 46 * 46 = 2116 to 50 * 50 = 2500, a ring about 4 pixels
  // thick, without needing a square root.
  const int64_t r = (w < h ? w : h) / 3;
  if (d2 >= (r - 4) * (r - 4) && d2 <= r * r) return true;
  // The frame is 2 pixels wide. Writing x + 2 >= w instead of x >= w - 2 keeps the unsigned
  // arithmetic from wrapping when a side is shorter than 2.
  if (x < 2 || y < 2 || x + 2 >= w || y + 2 >= h) return true;
  // The diagonal runs corner to corner whatever the proportions, with one inked pixel in each
  // column: at 200 x 150, column 100 is inked at row 100 * 150 / 200 = 75.
  if (x * h / w == y) return true;
  return (y < h / 10 + 1 && x < w / 2) || (x < w / 10 + 1 && y < h / 2);
}

// 16-entry palette used by the palette samples.
constexpr Rgb kPalette[16] = {
    {0, 0, 0},     {255, 255, 255}, {200, 30, 30},  {30, 160, 40},  {40, 60, 200},  {240, 200, 20},
    {20, 200, 200}, {200, 40, 200}, {128, 128, 128}, {255, 128, 0}, {90, 50, 20},   {250, 180, 190},
    {0, 90, 90},   {150, 200, 60},  {60, 20, 90},   {220, 220, 160}};

// Returns 0, the black entry, for the mark and 1 to 15 elsewhere, so the result stays inside
// kPalette. Cells are 12 pixels wide and each row of cells starts 3 entries further on: (30, 15)
// gives 1 + (2 + 1 * 3) % 15 = 6.
uint8_t PaletteIndexAt(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const bool mark = (y < h / 10 + 1 && x < w / 2) || (x < w / 10 + 1 && y < h / 2);
  if (mark) return 0;
  return static_cast<uint8_t>(1 + (x / 12 + (y / 12) * 3) % 15);
}

// Text tags every TIFF sample carries, so `rasterin info` has properties
// to show.
void SetDescriptiveTags(TIFF* tif, const char* description) {
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "rasterin-samples");
  TIFFSetField(tif, TIFFTAG_ARTIST, "rasterin project");
  TIFFSetField(tif, TIFFTAG_DATETIME, "2024:01:02 03:04:05");
  TIFFSetField(tif, TIFFTAG_COPYRIGHT, "Public domain sample");
}

// Both axes get the same value, so the pixels are square. The unit tag is what makes the numbers
// mean dots per inch.
void SetResolution(TIFF* tif, float dpi) {
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// Describes one page for WritePage, which turns the fields into tags and then calls fillRow for
// each row. The defaults are an uncompressed 8-bit grey page, so the builders below set only what
// differs, and a sample can still change any field before writing.
struct TiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;   // 0: no Predictor tag
  // For the JPEG page this must be a multiple of 16, since 2x2 subsampling makes coding units 16
  // rows high and a strip other than the last has to hold whole units.
  uint32_t rowsPerStrip = 16;
  uint16_t orientation = 0; // 0: no Orientation tag
  bool unassociatedAlpha = false;
  bool palette = false;
  bool jpegRgb = false;     // JPEG-compressed YCbCr 2x2, fed as RGB
  // Not owned: the text must outlive the page, which the string literals used here do.
  const char* description = "";
  float dpi = 72;
  // Fills one row of bytes as stored (samples interleaved, bits packed).
  std::function<void(uint32_t y, std::vector<uint8_t>& row)> fillRow;
};

// Writes tags and rows of one page into the current directory, leaving TIFFWriteDirectory to the
// caller. The tags come first, as libtiff fixes the layout at the first row. Size, samples and
// bits precede the tags that depend on them, and Compression precedes the codec's own tags, which
// libtiff knows only once the codec is chosen.
bool WritePage(TIFF* tif, const TiffPage& p, std::string* error) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
  if (p.jpegRgb) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    // Makes libtiff accept plain RGB rows and leave the colour conversion and subsampling to
    // libjpeg. Without it the rows would have to be handed over as already subsampled YCbCr, which
    // fillRow does not produce.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
  }
  if (p.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
  if (p.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
  if (p.unassociatedAlpha) {
    // Says that the one sample beyond the three colours is alpha not multiplied into them. The
    // count in p.samples must include it, so an RGBA page has 4.
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (p.palette) {
    // libtiff reads 2^bits entries from each of the three arrays, so they have that size even
    // though kPalette has only 16 colours: 256 each for 8 bits. The rest stay 0, and
    // PaletteIndexAt never produces their indices.
    std::vector<uint16_t> r(1u << p.bits), g(1u << p.bits), b(1u << p.bits);
    for (size_t i = 0; i < r.size() && i < 16; ++i) {
      // ColorMap values are 16 bits wide. Multiplying by 257 repeats the byte in both halves, so
      // 255 becomes 65535 and 200 becomes 51400 (0xC8C8); a plain shift by 8 would leave white
      // short of full scale.
      r[i] = static_cast<uint16_t>(kPalette[i].r * 257);
      g[i] = static_cast<uint16_t>(kPalette[i].g * 257);
      b[i] = static_cast<uint16_t>(kPalette[i].b * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  SetDescriptiveTags(tif, p.description);
  SetResolution(tif, p.dpi);

  // Rounds up to whole bytes: 100 pixels of 1 bit would need (100 + 7) / 8 = 13. Widening the
  // first factor to 64 bits keeps the product from overflowing.
  const uint64_t rowBytes = (uint64_t{p.width} * p.samples * p.bits + 7) / 8;
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t y = 0; y < p.height; ++y) {
    // The row is cleared each time because BilevelPage only sets bits and would otherwise keep ink
    // from the row above. libtiff may also alter the buffer while encoding, so nothing in it can
    // be reused.
    std::fill(row.begin(), row.end(), 0);
    p.fillRow(y, row);
    // Rows are handed over from top to bottom, which the compressed formats need. The result is
    // negative on failure.
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
      *error = "libtiff could not write row " + std::to_string(y);
      return false;
    }
  }
  return true;
}

// Writes the pages into one file; `mode` is the TIFFOpen mode ("wl", "wb").
bool WriteTiff(const std::string& path, const char* mode, const std::vector<TiffPage>& pages,
               std::string* error) {
  // In libtiff modes the letter after w is the byte order, l for little-endian and b for
  // big-endian; the b does not mean binary as it does for fopen. Naming the order keeps the files
  // the same on every host.
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  if (!tif) {
    *error = "libtiff could not create the file";
    return false;
  }
  // TIFFWriteDirectory finishes a page and starts an empty directory, so no tag carries over and
  // WritePage has to set them all again for the next one.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages.size() > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      // Page numbers count from 0: the three pages of multipage.tif get (0, 3), (1, 3) and (2, 3).
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(i), static_cast<uint16_t>(pages.size()));
    }
    if (!WritePage(tif, pages[i], error) || !TIFFWriteDirectory(tif)) {
      // WritePage fills in the message when a row fails, so an empty one means that the directory
      // could not be written. This relies on the caller passing an empty string.
      if (error->empty()) *error = "libtiff could not write directory " + std::to_string(i);
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// ---- picture rows -----------------------------------------------------------

TiffPage RgbPage(uint32_t w, uint32_t h) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.samples = 3;
  p.photometric = PHOTOMETRIC_RGB;
  // The size is captured by value because the function object is copied with the page and runs
  // after this builder has returned.
  p.fillRow = [w, h](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = ColourAt(x, y, w, h);
      row[3 * x] = c.r;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.b;
    }
  };
  return p;
}

// Takes the RGB page and replaces its fillRow, since the fourth sample changes the spacing of
// every pixel in the row.
TiffPage RgbaPage(uint32_t w, uint32_t h) {
  TiffPage p = RgbPage(w, h);
  p.samples = 4;
  p.unassociatedAlpha = true;
  // Alpha falls off from the centre: opaque in the middle, clear at the edges.
  p.fillRow = [w, h](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = ColourAt(x, y, w, h);
      // The distance to the nearer of the left and right edges; the next two lines do the same
      // vertically and take the smaller. At 64 x 48, pixel (60, 10) has ex = 3 and ey = 10, so
      // edge is 3 and alpha 48.
      const uint32_t ex = x < w - 1 - x ? x : w - 1 - x;
      const uint32_t ey = y < h - 1 - y ? y : h - 1 - y;
      const uint32_t edge = ex < ey ? ex : ey;
      row[4 * x] = c.r;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.b;
      // Alpha rises in steps of 16 up to 240 at distance 15. The cap is needed because 16 * 16 =
      // 256 would wrap to 0 in a byte and make the middle transparent.
      row[4 * x + 3] = static_cast<uint8_t>(edge >= 16 ? 255 : edge * 16);
    }
  };
  return p;
}

TiffPage GreyPage(uint32_t w, uint32_t h) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.fillRow = [w, h](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) row[x] = GreyAt(x, y, w, h);
  };
  return p;
}

TiffPage Grey16Page(uint32_t w, uint32_t h) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = 16;
  // libtiff takes 16-bit samples in host order and writes them in the
  // file's; the low byte varies so a reader that keeps it shows noise.
  p.fillRow = [w, h](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      // The grey value fills the high byte and the pattern the low one, so the sum is at most 255
      // * 256 + 255 = 65535.
      const uint16_t v = static_cast<uint16_t>(GreyAt(x, y, w, h) * 256 + ((x * 37 + y * 11) & 0xFF));
      // Copying the bytes avoids writing a 16-bit value through a pointer into a byte buffer.
      std::memcpy(&row[2 * x], &v, 2);
    }
  };
  return p;
}

// The depth stays at the default 8 bits, so each pixel is one byte holding an index, and the
// palette flag makes WritePage add the ColorMap.
TiffPage PalettePage(uint32_t w, uint32_t h) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.photometric = PHOTOMETRIC_PALETTE;
  p.palette = true;
  p.fillRow = [w, h](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) row[x] = PaletteIndexAt(x, y, w, h);
  };
  return p;
}

// 1-bit page; `photometric` MinIsWhite stores ink as 1, MinIsBlack as 0.
TiffPage BilevelPage(uint32_t w, uint32_t h, uint16_t photometric) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = 1;
  p.photometric = photometric;
  p.fillRow = [w, h, photometric](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      // The comparison flips the bit for MinIsBlack: ink gives 1 when white is zero and 0 when
      // black is zero, while paper gives the opposite. Both kinds therefore show the same picture.
      const bool bit = InkAt(x, y, w, h) == (photometric == PHOTOMETRIC_MINISWHITE);
      // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1.
      if (bit) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  };
  return p;
}

// ---- JPEG -------------------------------------------------------------------

bool WriteJpeg(const std::string& path, uint32_t w, uint32_t h, const char* comment, std::string* error) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    *error = std::strerror(errno);
    return false;
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager is set before jpeg_create_compress, which may already report through it. As
  // a libjpeg error ends the process, the false results of this function cover only opening and
  // closing the file.
  cinfo.err = jpeg_std_error(&jerr);  // libjpeg's default handler exits on error
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that has to be set already. It also resets the
  // quality and density fields, so the choices below must come after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 88, TRUE);
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = 96;
  cinfo.Y_density = 96;
  // TRUE writes all tables, which makes the file complete by itself. Extra markers may only be
  // written between this call and the first row.
  jpeg_start_compress(&cinfo, TRUE);
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment),
                    static_cast<unsigned>(std::strlen(comment)));
  std::vector<uint8_t> row(3 * w);
  // libjpeg advances next_scanline itself, so it serves as the row counter. All h rows must be
  // delivered before jpeg_finish_compress.
  while (cinfo.next_scanline < h) {
    const uint32_t y = cinfo.next_scanline;
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = ColourAt(x, y, w, h);
      row[3 * x] = c.r;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.b;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // Flushes libjpeg's last output into the stream, so it has to come before fclose; libjpeg does
  // not close the stream itself.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Buffered data may reach the disk only here, so a full disk can show up first as a failed
  // close.
  if (std::fclose(out) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

// Further JPEG layouts: greyscale with restart markers, 4:2:2 with an EXIF
// block (orientation and resolution), CMYK with the Adobe segment.
enum class JpegKind { kGreyRestarts, kExifOrientation6, kCmykAdobe };

// A big-endian TIFF block for APP1: IFD0 with Orientation, XResolution,
// YResolution (RATIONAL dpi/1) and ResolutionUnit 2.
std::vector<uint8_t> ExifTiffBlock(uint16_t orientation, uint32_t dpi) {
  // Header of the block: big-endian mark, the number 42, and offset 8 for IFD0, which follows
  // directly. Offsets count from the first M.
  std::vector<uint8_t> b = {'M', 'M', 0, 42, 0, 0, 0, 8};
  auto u16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  // Comes to 62: 8 header bytes, 2 for the entry count, 4 entries of 12 and 4 for the next
  // pointer. XResolution therefore lies at 62 and YResolution at 70. Adding an entry means
  // changing both the 4 here and the count below.
  const uint32_t rationals = 8 + 2 + 4 * 12 + 4;  // after the IFD and its next pointer
  u16(4);
  // Each entry is tag, type, count and a 4-byte value field. A SHORT (type 3) sits in the first
  // two bytes of that field, hence the u16(0) after it; a RATIONAL (type 5) does not fit and is
  // given by offset. Entries go in rising tag order.
  u16(274), u16(3), u32(1), u16(orientation), u16(0);
  u16(282), u16(5), u32(1), u32(rationals);
  u16(283), u16(5), u32(1), u32(rationals + 8);
  u16(296), u16(3), u32(1), u16(2), u16(0);
  u32(0);
  // The two rationals, in the order of the offsets above; for 300 dpi each is 300 over 1.
  u32(dpi), u32(1), u32(dpi), u32(1);
  return b;
}

// Follows the same libjpeg call order as WriteJpeg, with the kind deciding the component count,
// the extra settings and how a pixel is stored.
bool WriteJpegKind(const std::string& path, uint32_t w, uint32_t h, JpegKind kind, std::string* error) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    *error = std::strerror(errno);
    return false;
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);  // libjpeg's default handler exits on error
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = w;
  cinfo.image_height = h;
  const int components = kind == JpegKind::kGreyRestarts ? 1 : kind == JpegKind::kCmykAdobe ? 4 : 3;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // For CMYK input the defaults keep the four components unconverted and turn on the Adobe
  // segment, so nothing more is set for that kind.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 88, TRUE);
  // Counted in coding units, which for one component are 8 x 8 blocks. A picture 150 wide has 19
  // blocks in a row, so the markers do not line up with row ends.
  if (kind == JpegKind::kGreyRestarts) cinfo.restart_interval = 3;
  if (kind == JpegKind::kExifOrientation6) {
    // Twice as many luma samples across but not down, against chroma's 1 x 1, is 4:2:2. It
    // replaces the 2 x 2 that jpeg_set_defaults chose.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    cinfo.density_unit = 0;  // the resolution comes from the EXIF block
  }
  jpeg_start_compress(&cinfo, TRUE);
  if (kind == JpegKind::kExifOrientation6) {
    // The six-byte prefix identifies the segment as EXIF. It is not counted in the offsets of the
    // block appended after it.
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> tiff = ExifTiffBlock(6, 300);
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(components) * w);
  while (cinfo.next_scanline < h) {
    const uint32_t y = cinfo.next_scanline;
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = ColourAt(x, y, w, h);
      if (components == 1) {
        row[x] = GreyAt(x, y, w, h);
      } else if (components == 3) {
        row[3 * x] = c.r;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.b;
      } else {
        // Inverted CMYK as Adobe writers store it (255 = no ink): black
        // ink 255 - max, and each colour stored as value x 255 / max, so
        // stored colour x stored K / 255 gives the colour back.
        const uint8_t m = std::max({c.r, c.g, c.b});
        // For (100, 50, 200) m is 200 and the stored bytes are 127, 63, 255 and 200; 127 * 200 /
        // 255 gives back 99, within rounding. Pure black has m = 0, where the division is
        // impossible, so it is stored as no colour ink and full black ink.
        row[4 * x] = static_cast<uint8_t>(m ? c.r * 255 / m : 255);
        row[4 * x + 1] = static_cast<uint8_t>(m ? c.g * 255 / m : 255);
        row[4 * x + 2] = static_cast<uint8_t>(m ? c.b * 255 / m : 255);
        row[4 * x + 3] = m;
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fclose(out) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

// ---- the sample list --------------------------------------------------------

struct Sample {
  // File name below the output directory, also the order-independent identity of the sample in
  // messages.
  const char* name;
  std::function<bool(const std::string& path, std::string* error)> write;
};

// Only builds the list; a file is written when the caller runs its write function. To add a
// sample, append an entry with a name no other entry uses, or it would overwrite that file.
std::vector<Sample> Samples() {
  std::vector<Sample> list;
  list.push_back({"rgb-uncompressed.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = RgbPage(96, 64);
                    p.description = "RGB, 8 bits per sample, uncompressed";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"rgb-lzw-predictor.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = RgbPage(128, 96);
                    p.compression = COMPRESSION_LZW;
                    p.predictor = PREDICTOR_HORIZONTAL;
                    p.description = "RGB, LZW with horizontal predictor";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"palette-packbits.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = PalettePage(120, 90);
                    p.compression = COMPRESSION_PACKBITS;
                    p.description = "8-bit palette, PackBits";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"bilevel-g4.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = BilevelPage(200, 150, PHOTOMETRIC_MINISWHITE);
                    p.compression = COMPRESSION_CCITTFAX4;
                    // Equal to the height, so the whole picture is a single strip.
                    p.rowsPerStrip = 150;
                    p.dpi = 200;
                    p.description = "Bilevel, CCITT Group 4, white is zero";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"grey-deflate.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = GreyPage(100, 80);
                    p.compression = COMPRESSION_ADOBE_DEFLATE;
                    p.description = "8-bit grey, Deflate";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"multipage.tif", [](const std::string& path, std::string* error) {
                    TiffPage grey = GreyPage(64, 64);
                    grey.compression = COMPRESSION_LZW;
                    grey.description = "Page 1 of 3: grey, LZW";
                    TiffPage rgb = RgbPage(80, 40);
                    rgb.compression = COMPRESSION_PACKBITS;
                    rgb.description = "Page 2 of 3: RGB, PackBits";
                    TiffPage bilevel = BilevelPage(48, 48, PHOTOMETRIC_MINISBLACK);
                    bilevel.description = "Page 3 of 3: bilevel, black is zero, uncompressed";
                    return WriteTiff(path, "wl", {grey, rgb, bilevel}, error);
                  }});
  list.push_back({"big-endian.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = Grey16Page(90, 60);
                    p.description = "Big-endian (MM), 16-bit grey, uncompressed";
                    // The big-endian mode makes libtiff swap the 16-bit samples on a little-endian
                    // host, so Grey16Page needs no byte order of its own.
                    return WriteTiff(path, "wb", {p}, error);
                  }});
  list.push_back({"rgba-orientation6.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = RgbaPage(64, 48);
                    p.compression = COMPRESSION_LZW;
                    // The value is 6: the first stored row is the right side of the picture. The
                    // stored 64 x 48 image is therefore shown as 48 x 64, with the bar of the
                    // first row down the right.
                    p.orientation = ORIENTATION_RIGHTTOP;
                    p.description = "RGBA (unassociated alpha), LZW, orientation 6";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"jpeg-in-tiff.tif", [](const std::string& path, std::string* error) {
                    TiffPage p = RgbPage(128, 96);
                    p.compression = COMPRESSION_JPEG;
                    p.jpegRgb = true;
                    p.description = "JPEG-compressed TIFF, YCbCr 2x2";
                    return WriteTiff(path, "wl", {p}, error);
                  }});
  list.push_back({"photo.jpg", [](const std::string& path, std::string* error) {
                    return WriteJpeg(path, 160, 120, "rasterin sample: a JFIF file with a comment",
                                     error);
                  }});
  list.push_back({"grey-restarts.jpg", [](const std::string& path, std::string* error) {
                    return WriteJpegKind(path, 150, 100, JpegKind::kGreyRestarts, error);
                  }});
  list.push_back({"exif-orientation6.jpg", [](const std::string& path, std::string* error) {
                    return WriteJpegKind(path, 120, 80, JpegKind::kExifOrientation6, error);
                  }});
  list.push_back({"cmyk-adobe.jpg", [](const std::string& path, std::string* error) {
                    return WriteJpegKind(path, 96, 72, JpegKind::kCmykAdobe, error);
                  }});
  return list;
}

// Drops libtiff's warnings; its errors go through a separate handler and still appear.
void QuietTiffWarning(const char*, const char*, va_list) {}

// Photo-sized inputs for whole-process batch timings: every other file an
// LZW RGB TIFF with the horizontal predictor, the others baseline JPEG, all
// 1600 x 1200.
int WriteBatch(const std::string& dir, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    char name[32];
    // Numbers start at 1, so the first files are batch-001.tif and batch-002.jpg. Three digits are
    // a minimum width, and even a ten-digit number fits the buffer.
    std::snprintf(name, sizeof name, "batch-%03u.%s", i + 1, i % 2 == 0 ? "tif" : "jpg");
    const std::string path = dir + "/" + name;
    std::string error;
    bool ok = false;
    if (i % 2 == 0) {
      TiffPage p = RgbPage(1600, 1200);
      p.compression = COMPRESSION_LZW;
      p.predictor = PREDICTOR_HORIZONTAL;
      p.description = "batch timing input: RGB, LZW with horizontal predictor";
      ok = WriteTiff(path, "wl", {p}, &error);
    } else {
      ok = WriteJpeg(path, 1600, 1200, "batch timing input", &error);
    }
    if (!ok) {
      std::fprintf(stderr, "rasterin-samples: %s: %s\n", path.c_str(), error.c_str());
      // A batch stops at the first failure, unlike the sample list in main, which goes on with the
      // next file.
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned batch = 0;
  if (argc == 4 && std::strcmp(argv[1], "--batch") == 0) {
    batch = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    // Skips the option and its count so that DIR is at argv[1] in both forms and the check below
    // serves both.
    argv += 2;
    argc -= 2;
  }
  // A leading dash is refused so that a mistyped option does not become a directory name. Wrong
  // usage exits with 2, a failed write with 1.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: rasterin-samples [--batch COUNT] DIR\n"
                 "writes the sample images (or COUNT photo-sized batch inputs) into DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // An existing directory is accepted, so the tool can be run again over its own output. Only the
  // last part of the path is created; its parents must exist.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "rasterin-samples: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  TIFFSetWarningHandler(QuietTiffWarning);
  // A count of 0, which is also what strtoul gives for text without digits, continues with the
  // sample list.
  if (batch != 0) return WriteBatch(dir, batch);
  int status = 0;
  for (const Sample& s : Samples()) {
    const std::string path = dir + "/" + s.name;
    std::string error;
    if (!s.write(path, &error)) {
      std::fprintf(stderr, "rasterin-samples: %s: %s\n", path.c_str(), error.c_str());
      status = 1;
      // One failed sample does not keep the others from being written, but the exit status stays
      // 1.
      continue;
    }
    std::printf("%s\n", path.c_str());
  }
  return status;
}
