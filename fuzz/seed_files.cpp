// fuzz_seeds DIR: writes small seed inputs for every fuzz target into
// DIR/<target>/, each with the control bytes its target reads in front.
// Every file is a few hundred bytes (images of at most 16 x 16 pixels), so
// mutation reaches the decoders at once instead of spending its executions
// on large samples. One file per compression and layout the filter reads:
// TIFF strips uncompressed / LZW (with and without predictor) / PackBits /
// Deflate / CCITT modified Huffman, T.4 1-D and 2-D, T.6 / JPEG (new and
// old style), palette, bilevel, CMYK, YCbCr, 16-bit, alpha, several pages,
// both byte orders, the wrapper header, EXIF directories; JPEG grey, 4:4:4,
// 4:2:2, 4:2:0, 4:4:0, RGB, CMYK, YCCK, restart intervals, EXIF, XMP,
// Photoshop resolution, comments, MacBinary; raw LZW / PackBits strips;
// raw CCITT and Deflate streams. The bytes are the same on every run.
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// jpeglib.h (through the support headers) needs size_t and FILE first.
#include <tiffio.h>

#include "jpeg_tiff_plan.h"
#include "support/bit_writer.h"
#include "support/jpeg_builder.h"
#include "support/jpeg_references.h"
#include "support/tiff_builder.h"

namespace {

namespace tt = testsupport;
using Bytes = std::vector<uint8_t>;
using tt::V;

// Takes both inputs by reference and returns a new vector, so neither changes. The order matters
// where it joins a seed: the control bytes go in front of the body.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- libtiff in memory ---------------------------------------------------------

struct MemFile {
  // The whole file image. It belongs to whoever declared the MemFile, not to libtiff, so it can
  // still be read after TIFFClose.
  Bytes bytes;
  // Byte offset shared by reads and writes. A seek may leave it past the end of bytes: a read
  // there returns 0, and a write there grows the buffer.
  uint64_t pos = 0;
};

// Returns a short count near the end, as a file read would. With 10 bytes stored and pos at 8, a
// request for 4 copies 2 and leaves pos at 10.
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t size) {
  MemFile* f = static_cast<MemFile*>(h);
  // This test must come before the subtraction below, which is unsigned and would wrap to a huge
  // count if pos were past the end.
  if (f->pos >= f->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return static_cast<tmsize_t>(n);
}
// Overwrites in place when libtiff has gone back to patch an offset, and grows the buffer only
// when the write runs past its end. The resize fills a gap left by an earlier seek with zeros, so
// the output holds no stray bytes.
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t size) {
  MemFile* f = static_cast<MemFile*>(h);
  const uint64_t end = f->pos + static_cast<uint64_t>(size);
  if (end > f->bytes.size()) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(size));
  f->pos = end;
  return size;
}
// Moves pos without touching the buffer. The offset type is unsigned, so a negative relative move
// arrives as a large number and the modular addition still lands on the right place. SEEK_SET
// takes the last branch, with base 0.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  MemFile* f = static_cast<MemFile*>(h);
  const uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes.size() : 0;
  f->pos = base + off;
  return f->pos;
}
// Nothing to release: the buffer must outlive the TIFF handle because LibtiffFile returns it after
// closing.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Returning 0 tells libtiff that the file cannot be mapped, so it reads through MemRead instead of
// holding a pointer into a vector that may be reallocated.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// The handle keeps the raw pointer f, so the MemFile has to stay in place until TIFFClose. Returns
// null when libtiff refuses the contents, for example an empty buffer opened for reading; both
// callers test for that.
TIFF* OpenMem(MemFile* f, const char* mode) {
  return TIFFClientOpen("seed", mode, f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

struct Page {
  // The defaults describe a 16 x 8 grey image of 8 bits in one strip, 128 bytes uncompressed. Each
  // seed changes only the fields that set it apart.
  uint32_t width = 16;
  uint32_t height = 8;
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  // 0 leaves the tag out. 2 is horizontal differencing, which the seeds combine with LZW and
  // Deflate only.
  uint16_t predictor = 0;
  uint32_t rowsPerStrip = 0;  // 0: one strip
  uint16_t fillOrder = 0;     // 0: no tag
  // Written only for COMPRESSION_CCITTFAX3; with other compressions the value is ignored.
  uint32_t t4Options = 0;
  // The extra sample is counted in samples as well, so RGB with alpha needs samples = 4.
  uint16_t extraSample = 0;   // 0 none, else the ExtraSamples value of the last sample
  uint16_t orientation = 0;
  // Takes precedence over photometric: the tag is written as YCbCr while the rows passed in stay
  // RGB.
  bool jpegRgb = false;       // JPEG YCbCr 2x2 fed as RGB
  uint32_t tile = 0;          // tile size (0: strips)
  bool planar = false;        // separate planes (8 or 16 bits)
  // WritePage stores these units as raw strip 0, so such a page needs even dimensions, three 8-bit
  // samples, no compression and a single strip.
  bool subsampled = false;    // YCbCr 2 x 2, uncompressed data units
  const char* description = nullptr;
};

// Sample s of pixel (x, y), within `bits`: ramps and a few edges, so the
// coders see runs and changes.
uint32_t SampleAt(const Page& p, uint32_t x, uint32_t y, uint32_t s) {
  // Largest value of the depth: 15 for 4 bits, 4095 for 12. The 16-bit case is split off and
  // scaled separately below.
  const uint32_t max = p.bits >= 16 ? 0xFFFF : (1u << p.bits) - 1;
  // A bilevel page gets a pattern of runs about three pixels long that shift with the row and
  // break at the diagonal, so the CCITT coders have horizontal runs as well as changes against the
  // row above.
  if (p.bits == 1) return ((x / 3 + y / 2 + (x > y ? 1 : 0)) & 1);
  // An 8-bit ramp that spans the full range across a row, moves by 17 per row and by 80 per
  // sample. The width test avoids a division by zero on a page one pixel wide.
  const uint32_t v = (x * 255 / (p.width > 1 ? p.width - 1 : 1) + y * 17 + s * 80) & 0xFF;
  // Scales the 8-bit ramp to the depth. For x = 8, y = 0, s = 0 on a 16-pixel row, v is 136: 4
  // bits give 8, 12 bits give 2184 and 16 bits give 34952. The low bits from x keep the two bytes
  // of 16-bit samples from always being equal.
  return p.bits >= 16 ? v * 257 + (x & 7) : v * max / 255;
}

// Sets every tag first, then writes the pixels by one of four routes: raw subsampled units,
// separate planes, tiles or interleaved scanlines. The tags must come first because libtiff fixes
// the layout at the first write. It does not write the directory; LibtiffFile does that after a
// true return. False means that libtiff refused some data.
bool WritePage(TIFF* tif, const Page& p) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Has to precede the predictor, Group 3 and JPEG tags below: libtiff registers those with the
  // codec, and the codec is chosen here.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
  // Tile and strip tags exclude each other, since a page with tile dimensions is organised in
  // tiles throughout.
  if (p.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip != 0 ? p.rowsPerStrip : p.height);
  }
  if (p.jpegRgb) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 75);
    // This is a setting of the codec and not a tag in the file: libtiff takes RGB rows, converts
    // them to YCbCr and reduces the chroma itself. That lets a 2 x 2 page be written with plain
    // scanlines or tiles.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    // libtiff's default sampling for YCbCr is 2 x 2, which it cannot write
    // as scanlines.
    if (p.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, p.subsampled ? 2 : 1, p.subsampled ? 2 : 1);
  }
  // The jpegRgb branch has already set the same quality, so this covers the remaining JPEG pages.
  if (p.compression == COMPRESSION_JPEG && !p.jpegRgb) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 75);
  if (p.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
  if (p.fillOrder) TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
  if (p.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, p.t4Options);
  if (p.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, p.orientation);
  if (p.extraSample) {
    const uint16_t extra[1] = {p.extraSample};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // libtiff reads 1 << bits entries from each of the three arrays, going by the BitsPerSample
  // already set; a 4-bit page supplies 16. It copies them, so the vectors may go out of scope.
  if (p.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(1u << p.bits), g(1u << p.bits), b(1u << p.bits);
    for (size_t i = 0; i < r.size(); ++i) {
      // The multipliers only spread the entries over the 16-bit range; the products are cut to 16
      // bits and wrap for larger indexes.
      r[i] = static_cast<uint16_t>(i * 0x3F1Fu);
      g[i] = static_cast<uint16_t>(0xFFFF - i * 0x1234u);
      b[i] = static_cast<uint16_t>(i * 0x0F0Fu);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (p.description) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);

  // Rounded up to whole bytes: 40 bilevel pixels take 5 bytes, and 16 samples of 6 bits take 96
  // bits, or 12 bytes.
  const uint64_t rowBytes = (uint64_t{p.width} * p.samples * p.bits + 7) / 8;
  // Builds one interleaved row of the full image width. The strip route writes it as it is, while
  // the tile route cuts pieces from it.
  auto fillRow = [&p, rowBytes](uint32_t y, Bytes& row) {
    // The clearing is needed on every call, because packed samples are only ORed in and bits of
    // the previous row would otherwise remain.
    row.assign(rowBytes, 0);
    for (uint32_t x = 0; x < p.width; ++x) {
      for (uint32_t s = 0; s < p.samples; ++s) {
        const uint32_t v = SampleAt(p, x, y, s);
        // Position of the sample in the row counted in samples, not bytes; each depth turns it
        // into its own byte or bit offset.
        const uint64_t index = uint64_t{x} * p.samples + s;
        if (p.bits == 16) {
          const uint16_t w = static_cast<uint16_t>(v);
          std::memcpy(&row[index * 2], &w, 2);  // host order; libtiff swaps for "MM"
        } else if (p.bits == 8) {
          row[index] = static_cast<uint8_t>(v);
        } else {
          // Packed most significant bit first; 6-bit samples straddle bytes.
          for (uint32_t k = 0; k < p.bits; ++k) {
            const uint64_t bit = index * p.bits + k;
            // Second sample of a 6-bit row: bits 6 to 11, so its top two bits end byte 0 and the
            // other four start byte 1.
            if ((v >> (p.bits - 1 - k)) & 1) row[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
          }
        }
      }
    }
  };
  Bytes row;
  // libtiff cannot take this layout as scanlines, so the units are assembled here and stored
  // without passing through a codec. An 8 x 8 page gives 16 units of 6 bytes, 96 in all.
  if (p.subsampled) {
    // Data units of 2 x 2 luma samples, then Cb and Cr.
    Bytes units;
    for (uint32_t y = 0; y < p.height; y += 2) {
      for (uint32_t x = 0; x < p.width; x += 2) {
        // k runs through the block row by row: (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1),
        // which is the order of luma samples in a TIFF data unit.
        for (uint32_t k = 0; k < 4; ++k) units.push_back(static_cast<uint8_t>(SampleAt(p, x + k % 2, y + k / 2, 0)));
        // Chroma is taken from the top left pixel of the block and is not averaged.
        units.push_back(static_cast<uint8_t>(SampleAt(p, x, y, 1)));
        units.push_back(static_cast<uint8_t>(SampleAt(p, x, y, 2)));
      }
    }
    return TIFFWriteRawStrip(tif, 0, units.data(), static_cast<tmsize_t>(units.size())) >= 0;
  }
  // The planes are written one after another, because each has its own strips in the file. The
  // byte count per sample is bits / 8, which is why only 8 and 16 bits fit this route.
  if (p.planar) {
    const uint32_t bytes = p.bits / 8;
    for (uint16_t plane = 0; plane < p.samples; ++plane) {
      for (uint32_t y = 0; y < p.height; ++y) {
        row.assign(size_t{p.width} * bytes, 0);
        for (uint32_t x = 0; x < p.width; ++x) {
          const uint32_t v = SampleAt(p, x, y, plane);
          if (bytes == 2) {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(&row[x * 2], &w, 2);
          } else {
            row[x] = static_cast<uint8_t>(v);
          }
        }
        // The last argument selects the plane; without it every row would go to plane 0.
        if (TIFFWriteScanline(tif, row.data(), y, plane) < 0) return false;
      }
    }
    return true;
  }
  if (p.tile != 0) {
    // Row size of a whole tile, also for tiles that reach past the right edge, since TIFF stores
    // edge tiles at full size.
    const uint64_t tileRow = (uint64_t{p.tile} * p.samples * p.bits + 7) / 8;
    Bytes tile(tileRow * p.tile);
    // Tiles are numbered left to right and then top to bottom, which is the order of the two
    // loops, so a running counter gives the right number.
    uint32_t index = 0;
    for (uint32_t ty = 0; ty < p.height; ty += p.tile) {
      for (uint32_t tx = 0; tx < p.width; tx += p.tile) {
        // One buffer serves all tiles. Clearing it makes the part outside the image zero instead
        // of leftovers of the previous tile, which also keeps the output the same on every run.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < p.tile && ty + y < p.height; ++y) {
          fillRow(ty + y, row);
          // Exact only when a tile column starts on a byte boundary. A tile width that is a
          // multiple of 8, such as the 16 used here, ensures that at every depth.
          const uint64_t from = uint64_t{tx} * p.samples * p.bits / 8;
          // Stops at the end of the image row. For a 20-pixel grey row and 16-pixel tiles the
          // second tile starts at byte 16 and copies min(16, 4) = 4 bytes.
          const uint64_t n = std::min<uint64_t>(tileRow, rowBytes - from);
          std::memcpy(&tile[y * tileRow], &row[from], n);
        }
        if (TIFFWriteEncodedTile(tif, index++, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) return false;
      }
    }
    return true;
  }
  for (uint32_t y = 0; y < p.height; ++y) {
    fillRow(y, row);
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
  }
  return true;
}

// Writes the pages as a chain of directories into memory and returns the finished file. On any
// failure it returns an empty vector, which Add turns into a message and a failed exit status.
Bytes LibtiffFile(const std::vector<Page>& pages, bool bigEndian = false) {
  MemFile f;
  // In a libtiff mode string the letter after w sets the byte order: b for "MM", l for "II". It is
  // not the binary flag of fopen.
  TIFF* tif = OpenMem(&f, bigEndian ? "wb" : "wl");
  if (!tif) return {};
  for (size_t i = 0; i < pages.size(); ++i) {
    // Page tags go only into files with several pages. Numbers start at 0, so three pages carry 0,
    // 1 and 2 of 3.
    if (pages.size() > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(i), static_cast<uint16_t>(pages.size()));
    }
    // TIFFWriteDirectory ends the current page and gives an empty directory for the next one, so
    // tags set for one page do not carry over.
    if (!WritePage(tif, pages[i]) || !TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return {};
    }
  }
  // Close before copying the buffer, so that anything libtiff still holds has reached it.
  TIFFClose(tif);
  return f.bytes;
}

// Strip 0 of the first page as stored.
Bytes RawStrip(const Bytes& file) {
  // Works on its own copy of the file, because the client callbacks need a MemFile. An empty file
  // cannot be opened and gives an empty result, so a page that failed earlier is also reported for
  // the seeds made from its strip.
  MemFile f;
  f.bytes = file;
  TIFF* tif = OpenMem(&f, "r");
  if (!tif) return {};
  uint64_t* counts = nullptr;
  Bytes out;
  // The array belongs to libtiff and is valid only until the handle is closed.
  if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts != nullptr) {
    out.resize(counts[0]);
    // Reads the compressed bytes without decoding them, since the codec and stream targets want
    // the coded data itself. A failed read clears the buffer, so half-filled data never becomes a
    // seed.
    if (TIFFReadRawStrip(tif, 0, out.data(), static_cast<tmsize_t>(out.size())) < 0) out.clear();
  }
  TIFFClose(tif);
  return out;
}

// ---- JPEG streams -------------------------------------------------------------

struct JpegParts {
  // Whole segments with their markers, in stream order but without an SOI or EOI; JpegTiffSeeds
  // adds those to form a tables-only stream.
  Bytes tables;   // DQT and DHT segments
  // Followed by entropy and an EOI, this forms an abbreviated stream that depends on tables from
  // elsewhere.
  Bytes headers;  // SOI to the end of the SOS header, tables left out
  // Restart markers stay inside, because the split does not look beyond the SOS header.
  Bytes entropy;  // after the SOS header, up to the EOI
};

// Splits a baseline stream from the JpegBuilder (markers only before SOS).
JpegParts Split(const Bytes& jpeg) {
  // Walks the segments from just after the SOI and sorts each one into tables or headers. The
  // input must start with an SOI and end with an EOI, as both are assumed by position and not
  // checked.
  JpegParts parts;
  parts.headers = {0xFF, 0xD8};
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const uint8_t code = jpeg[at + 1];
    // The length field is big-endian and counts its own two bytes but not the marker, hence 2 +
    // length for the full segment. A length of 67 makes a segment of 69 bytes.
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    const Bytes segment(jpeg.begin() + static_cast<long>(at), jpeg.begin() + static_cast<long>(at + 2 + length));
    // 0xDB is DQT and 0xC4 is DHT; everything else, such as the frame header, DRI and SOS, stays
    // with the headers.
    Bytes& into = (code == 0xDB || code == 0xC4) ? parts.tables : parts.headers;
    into.insert(into.end(), segment.begin(), segment.end());
    at += 2 + length;
    // Leaves the loop after the SOS header has been stored and skipped. What follows is coded data
    // with no length field, so reading on would misinterpret it.
    if (code == 0xDA) break;
  }
  // Drops the two bytes of the EOI, so callers can add it back or leave it out as their layout
  // requires.
  parts.entropy.assign(jpeg.begin() + static_cast<long>(at), jpeg.end() - 2);
  return parts;
}

// Plane of a frame component at its own resolution.
Bytes Plane(uint32_t w, uint32_t h, uint32_t seed) {
  // A sloping pattern with a step of 36 wherever bit 2 of x and y differs, which gives the blocks
  // some AC coefficients. With seed 0, (3, 0) is 39 and (4, 0) is 52 + 36 = 88. Values wrap at
  // 256.
  Bytes plane(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) plane[y * w + x] = static_cast<uint8_t>(x * 13 + y * 7 + seed * 40 + ((x ^ y) & 4) * 9);
  }
  return plane;
}

// A baseline stream at quality 75 (the fuzz wrapper's fixed tables):
// component 0 sampled h0 x v0, the others 1 x 1; tables 0 for component 0,
// 1 for the rest.
Bytes Baseline(uint16_t width, uint16_t height, uint32_t components, uint8_t h0, uint8_t v0,
               uint16_t restartInterval = 0, uint32_t seed = 0) {
  // Describes the frame, makes one plane per component at its sampled size and has the support
  // encoder code them. Because quality and tables are fixed, streams from separate calls can share
  // the tables of any one of them.
  tt::ScanLayout layout;
  layout.width = width;
  layout.height = height;
  layout.restartInterval = restartInterval;
  for (uint32_t c = 0; c < components; ++c) {
    const bool first = c == 0;
    // Component numbers start at 1. Only component 0 carries the sampling factors, so h0 and v0
    // are also the maxima of the frame.
    layout.frame.push_back({static_cast<uint8_t>(c + 1), first ? h0 : uint8_t{1}, first ? v0 : uint8_t{1},
                            static_cast<uint8_t>(first ? 0 : 1)});
  }
  std::vector<Bytes> planes;
  for (uint32_t c = 0; c < components; ++c) {
    const uint32_t h = c == 0 ? h0 : 1;
    const uint32_t v = c == 0 ? v0 : 1;
    // Sizes are rounded up, so odd images keep their last chroma column and row. For 13 x 11 at 2
    // x 2, component 0 is 13 x 11 and the others are 7 x 6.
    planes.push_back(Plane((width * h + h0 - 1) / h0, (height * v + v0 - 1) / v0, seed + c));
  }
  return tt::BaselineJpeg(layout, planes, 75, false);
}

// ---- EXIF blocks ---------------------------------------------------------------

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A TIFF block with IFD0 (a 1 x 1 grey image when `image`), an EXIF
// directory with an interoperability directory, a GPS directory and a
// thumbnail directory after IFD0.
Bytes RichExifBlock(bool bigEndian, bool image) {
  // The directories refer to each other by index, in the order of the AddIfd calls: 0 main, 1
  // EXIF, 2 interoperability, 3 GPS, 4 thumbnail. Adding or moving a directory means changing the
  // IfdAt arguments too.
  tt::TiffBuilder b(bigEndian ? tt::kBigEndian : tt::kLittleEndian);
  // Just an SOI and an EOI: enough to give the thumbnail directory an offset and a size to point
  // at, with no picture inside.
  const tt::BlobId thumb = b.AddBlob({0xFF, 0xD8, 0xFF, 0xD9});
  tt::TiffIfd& ifd0 = b.AddIfd();
  // One grey pixel of value 0x80. With it the block can stand as a TIFF file of its own; without
  // it the block is meant for embedding in a JPEG stream.
  if (image) ifd0.BasicImage(1, 1, 8, 1, 1).Strips({{0x80}}).Long(tt::kTagRowsPerStrip, {1});
  ifd0.Ascii(tt::kTagMake, "Maker")
      .Ascii(tt::kTagModel, "Model 1")
      .Short(tt::kTagOrientation, {6})
      .Rational(tt::kTagXResolution, {{300, 1}})
      .Rational(tt::kTagYResolution, {{300, 1}})
      .Short(tt::kTagResolutionUnit, {2})
      .Ascii(tt::kTagSoftware, "seed")
      .Ascii(tt::kTagDateTime, "2024:01:02 03:04:05")
      .Ascii(tt::kTagArtist, "artist")
      .Ascii(tt::kTagCopyright, "none")
      .Byte(700, {'<', 'x', '/', '>'})
      .Long(tt::kTagExifIfd, {V::IfdAt(1)})
      .Long(tt::kTagGpsIfd, {V::IfdAt(3)})
      .SetNext(V::IfdAt(4));
  // Besides common EXIF entries this directory uses the rarer value types and one LONG entry with
  // no values. Signed and floating values are given as bit patterns: 0xFFFFFFFF over 3 is the
  // SRATIONAL -1/3, and 0x3F800000 is the FLOAT 1.0.
  b.AddIfd()
      .Rational(33434, {{1, 125}})
      .Rational(33437, {{28, 10}})
      .Short(34855, {200})
      .Undefined(36864, Text("0230"))
      .Ascii(36867, "2001:02:03 04:05:06")
      .Undefined(37121, {1, 2, 3, 0})
      .Add(37377, tt::kTiffSRational, {V(7u), V(1u)})
      .Add(37380, tt::kTiffSRational, {V(0xFFFFFFFFu), V(3u)})
      .Short(37396, {1, 2, 3, 4})
      .Undefined(37500, Text("maker note bytes"))
      .Undefined(37510, Concat(Bytes{'A', 'S', 'C', 'I', 'I', 0, 0, 0}, Text("hello")))
      .Undefined(40960, Text("0100"))
      .Short(40961, {1})
      .Short(40962, {640})
      .Long(40963, {480})
      .Add(41000, tt::kTiffFloat, {V(0x3F800000u)})
      .Add(41001, tt::kTiffDouble, {V(uint64_t{0x3FF0000000000000})})
      .Add(41002, tt::kTiffSByte, {V(0xFFu)})
      .Add(41003, tt::kTiffSShort, {V(0xFFFEu)})
      .Add(41004, tt::kTiffSLong, {V(0xFFFFFFFDu)})
      .Long(41005, {})
      .Long(40965, {V::IfdAt(2)})
      .SetNext(0);
  b.AddIfd().Ascii(1, "R98").Undefined(2, Text("0100")).SetNext(0);
  b.AddIfd()
      .Byte(0, {2, 2, 0, 0})
      .Ascii(1, "N")
      .Rational(2, {{35, 1}, {40, 1}, {0, 1}})
      .Ascii(3, "E")
      .Rational(4, {{139, 1}, {45, 1}, {30, 1}})
      .Byte(5, {0})
      .Rational(6, {{123, 10}})
      .Rational(7, {{12, 1}, {30, 1}, {0, 1}})
      .Ascii(29, "2024:01:02")
      .SetNext(0);
  // Reached only through the next link of IFD0. The offset and length refer to the blob by its id,
  // so they follow it wherever the builder places it.
  b.AddIfd()
      .Short(tt::kTagCompression, {6})
      .Long(tt::kTagJpegInterchangeFormat, {V::OffsetOf(thumb)})
      .Long(tt::kTagJpegInterchangeFormatLength, {V::SizeOf(thumb)})
      .SetNext(0);
  return b.Build();
}

// ---- seed list ------------------------------------------------------------------

struct Seed {
  // Also the name of the subdirectory the seed is written to.
  std::string target;
  // File name within that directory. It must be unique per target, since main would overwrite the
  // earlier file of the same name.
  std::string name;
  Bytes bytes;
};

// Filled by the four seed functions through Add and written out by main only afterwards.
std::vector<Seed> g_seeds;
// Set when a seed could not be made. The others are still written, but main then returns 1.
bool g_failed = false;

// An empty body is the failure signal of LibtiffFile and RawStrip, so it is tested before the
// control bytes are joined on and would hide it.
void Add(const std::string& target, const std::string& name, const Bytes& control, const Bytes& body) {
  if (body.empty()) {
    std::fprintf(stderr, "fuzz_seeds: %s/%s could not be made\n", target.c_str(), name.c_str());
    g_failed = true;
    return;
  }
  g_seeds.push_back({target, name, Concat(control, body)});
}

// Control bytes of the whole-file targets: mode, stop every, round-trip row.
Bytes Doc(uint8_t mode, uint8_t stopEvery = 0, uint16_t roundTrip = 0) {
  // The row is stored low byte first: Doc(1, 3, 5) gives 1, 3, 5, 0, and Doc(0x40, 0, 0x0500)
  // gives 0x40, 0, 0, 5.
  return {mode, stopEvery, static_cast<uint8_t>(roundTrip), static_cast<uint8_t>(roundTrip >> 8)};
}

// Makes the TIFF files once and uses them several times: as whole files under different control
// bytes, and as sources of raw strips for the codec and stream targets. The later parts look files
// up by name, so renaming an entry means changing those lookups too.
void TiffSeeds() {
  // Applies an edit to a default Page, so each table row lists only its differences.
  auto page = [](auto edit) {
    Page p;
    edit(p);
    return p;
  };
  struct Named {
    const char* name;
    Page page;
    bool bigEndian;
  };
  // Later code depends on some of these shapes: the raw strip seeds state width, rows and samples
  // again in their control bytes, so changing a page here means changing those as well. CCITT
  // pages are 40 pixels wide, which is 5 whole bytes per row.
  const std::vector<Named> singles = {
      {"grey-none", page([](Page&) {}), false},
      {"grey-none-strips", page([](Page& p) { p.rowsPerStrip = 3; }), false},
      {"rgb-none", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.width = 8; }), false},
      {"rgb-lzw", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_LZW; }), false},
      {"rgb-lzw-predictor", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_LZW; p.predictor = 2; p.rowsPerStrip = 4; }), false},
      {"grey-lzw-mm", page([](Page& p) { p.compression = COMPRESSION_LZW; }), true},
      {"grey-packbits", page([](Page& p) { p.compression = COMPRESSION_PACKBITS; }), false},
      {"grey-deflate", page([](Page& p) { p.compression = COMPRESSION_ADOBE_DEFLATE; }), false},
      {"grey-deflate-old-predictor", page([](Page& p) { p.compression = COMPRESSION_DEFLATE; p.predictor = 2; }), true},
      {"palette8-packbits", page([](Page& p) { p.photometric = PHOTOMETRIC_PALETTE; p.compression = COMPRESSION_PACKBITS; }), false},
      {"palette4-none", page([](Page& p) { p.photometric = PHOTOMETRIC_PALETTE; p.bits = 4; }), false},
      {"palette2-lzw", page([](Page& p) { p.photometric = PHOTOMETRIC_PALETTE; p.bits = 2; p.compression = COMPRESSION_LZW; }), true},
      {"bilevel-white-none", page([](Page& p) { p.bits = 1; p.photometric = PHOTOMETRIC_MINISWHITE; }), false},
      {"bilevel-black-packbits", page([](Page& p) { p.bits = 1; p.compression = COMPRESSION_PACKBITS; }), false},
      {"bilevel-mh", page([](Page& p) { p.bits = 1; p.width = 40; p.compression = COMPRESSION_CCITTRLE; p.photometric = PHOTOMETRIC_MINISWHITE; }), false},
      {"bilevel-g3-1d", page([](Page& p) { p.bits = 1; p.width = 40; p.compression = COMPRESSION_CCITTFAX3; p.photometric = PHOTOMETRIC_MINISWHITE; }), false},
      {"bilevel-g3-2d-fill", page([](Page& p) { p.bits = 1; p.width = 40; p.compression = COMPRESSION_CCITTFAX3; p.t4Options = 5; p.photometric = PHOTOMETRIC_MINISWHITE; }), false},
      {"bilevel-g4", page([](Page& p) { p.bits = 1; p.width = 40; p.compression = COMPRESSION_CCITTFAX4; p.photometric = PHOTOMETRIC_MINISWHITE; p.rowsPerStrip = 4; }), false},
      {"bilevel-g4-lsb-mm", page([](Page& p) { p.bits = 1; p.width = 40; p.compression = COMPRESSION_CCITTFAX4; p.fillOrder = FILLORDER_LSB2MSB; }), true},
      {"cmyk-none", page([](Page& p) { p.samples = 4; p.photometric = PHOTOMETRIC_SEPARATED; p.width = 6; }), false},
      {"cmyk-alpha-lzw", page([](Page& p) { p.samples = 5; p.photometric = PHOTOMETRIC_SEPARATED; p.extraSample = EXTRASAMPLE_ASSOCALPHA; p.compression = COMPRESSION_LZW; }), false},
      {"cmyk16-none", page([](Page& p) { p.samples = 4; p.bits = 16; p.photometric = PHOTOMETRIC_SEPARATED; p.width = 4; }), false},
      {"ycbcr-none", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_YCBCR; p.width = 8; }), false},
      {"grey16-none-mm", page([](Page& p) { p.bits = 16; p.width = 8; }), true},
      {"rgb16-none", page([](Page& p) { p.bits = 16; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.width = 4; }), false},
      {"rgba-unassoc-lzw", page([](Page& p) { p.samples = 4; p.photometric = PHOTOMETRIC_RGB; p.extraSample = EXTRASAMPLE_UNASSALPHA; p.compression = COMPRESSION_LZW; p.predictor = 2; p.orientation = 6; }), false},
      {"rgba-assoc-none", page([](Page& p) { p.samples = 4; p.photometric = PHOTOMETRIC_RGB; p.extraSample = EXTRASAMPLE_ASSOCALPHA; p.width = 6; p.orientation = 3; }), true},
      {"grey-alpha-packbits", page([](Page& p) { p.samples = 2; p.extraSample = EXTRASAMPLE_UNASSALPHA; p.compression = COMPRESSION_PACKBITS; }), false},
      {"rgb-bits4", page([](Page& p) { p.samples = 3; p.bits = 4; p.photometric = PHOTOMETRIC_RGB; }), false},
      {"grey-bits6", page([](Page& p) { p.bits = 6; }), false},
      {"jpeg-ycbcr", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_JPEG; p.jpegRgb = true; p.width = 16; p.height = 16; }), false},
      {"jpeg-grey-strips", page([](Page& p) { p.compression = COMPRESSION_JPEG; p.height = 16; p.rowsPerStrip = 8; }), true},
      {"grey-tiled", page([](Page& p) { p.tile = 16; p.width = 20; p.height = 18; p.compression = COMPRESSION_PACKBITS; }), false},
      {"description", page([](Page& p) { p.description = "a description of the image"; p.width = 4; p.height = 2; }), false},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Named& n : singles) files.push_back({n.name, LibtiffFile({n.page}, n.bigEndian)});
  // Three directories that differ in depth, sample count, width and compression, so a reader has
  // to set everything up again at each page.
  files.push_back({"multipage", LibtiffFile({page([](Page& p) { p.compression = COMPRESSION_LZW; }),
                                             page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.width = 4; p.compression = COMPRESSION_PACKBITS; }),
                                             page([](Page& p) { p.bits = 1; p.width = 24; p.compression = COMPRESSION_CCITTFAX4; })})});
  files.push_back({"exif-ii", RichExifBlock(false, true)});
  files.push_back({"exif-mm", RichExifBlock(true, true)});
  // JPEG-in-TIFF from the wrapper target's plans, as whole files.
  {
    fuzzhost::JpegTiffPlan plan;
    // Road 3 expects entropy data alone, with the tables referenced from TIFF tags; road 2 below
    // expects a complete JPEG stream. That is why the first call passes only the entropy part and
    // the second the whole stream.
    plan.road = 3;
    plan.photometric = 2;
    plan.width = 16;
    plan.height = 8;
    const Bytes entropy = Split(Baseline(16, 8, 1, 1, 1)).entropy;
    files.push_back({"old-jpeg-tables-grey", fuzzhost::BuildJpegTiff(plan, entropy.data(), entropy.size())});
    plan.road = 2;
    const Bytes whole = Baseline(16, 8, 1, 1, 1);
    files.push_back({"old-jpeg-interchange", fuzzhost::BuildJpegTiff(plan, whole.data(), whole.size())});
  }

  for (const auto& [name, bytes] : files) {
    // Every file goes to two targets with different prefixes: four control bytes for tiff_fuzzer,
    // eight for restore_fuzzer.
    Add("tiff_fuzzer", name, Doc(0), bytes);
    Add("restore_fuzzer", name, {0, 0, 1, 3, 6, 1, 0, 0}, bytes);
  }
  // The same bytes under other control modes: wrapper header, full metadata
  // with both XMP hand-offs, pass-through, sections without rows, host stops
  // and a save / restore round trip.
  const auto find = [&files](const char* name) -> const Bytes& {
    for (const auto& f : files)
      if (f.first == name) return f.second;
    // An unknown name yields the first file and no error, so the names passed in must match the
    // table exactly.
    return files.front().second;
  };
  // Wrapper header on, a stop setting of 3 and a round trip at row 5.
  Add("tiff_fuzzer", "rgb-lzw-predictor-wrapped-stops", Doc(1, 3, 5), find("rgb-lzw-predictor"));
  Add("tiff_fuzzer", "exif-ii-full-xmp-service", Doc(2 | 4), find("exif-ii"));
  Add("tiff_fuzzer", "exif-mm-full-xmp-ref", Doc(2 | 8), find("exif-mm"));
  Add("tiff_fuzzer", "bilevel-g4-pass-through", Doc(0x10), find("bilevel-g4"));
  Add("tiff_fuzzer", "multipage-no-rows", Doc(0x20), find("multipage"));
  Add("tiff_fuzzer", "jpeg-ycbcr-stops", Doc(0, 2, 9), find("jpeg-ycbcr"));
  Add("tiff_fuzzer", "multipage-stops", Doc(2, 5, 11), find("multipage"));
  // Here the row field holds 0x0500, so its low byte is 0 and the 5 lands in the last control
  // byte.
  Add("tiff_fuzzer", "rgb-lzw-predictor-refused-block", Doc(0x40, 0, 0x0500), find("rgb-lzw-predictor"));
  Add("tiff_fuzzer", "jpeg-ycbcr-refused-block", Doc(0x40, 0, 0x0900), find("jpeg-ycbcr"));
  // Layouts only the extensions read: tiles, separate planes, 16-bit
  // samples under LZW and Deflate, other depths, subsampled YCbCr.
  const std::vector<Named> extended = {
      {"ext-rgb-planar-lzw", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.planar = true; p.compression = COMPRESSION_LZW; p.rowsPerStrip = 4; }), false},
      {"ext-rgba16-planar-none", page([](Page& p) { p.samples = 4; p.bits = 16; p.photometric = PHOTOMETRIC_RGB; p.extraSample = EXTRASAMPLE_ASSOCALPHA; p.planar = true; p.width = 4; p.height = 4; }), true},
      {"ext-grey16-lzw-predictor", page([](Page& p) { p.bits = 16; p.compression = COMPRESSION_LZW; p.predictor = 2; }), false},
      {"ext-rgb16-deflate", page([](Page& p) { p.bits = 16; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_ADOBE_DEFLATE; p.width = 6; }), true},
      {"ext-grey12-none", page([](Page& p) { p.bits = 12; }), false},
      {"ext-grey2-packbits", page([](Page& p) { p.bits = 2; p.compression = COMPRESSION_PACKBITS; }), false},
      {"ext-rgb-tiled-lzw", page([](Page& p) { p.tile = 16; p.width = 24; p.height = 20; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_LZW; }), false},
      {"ext-ycbcr-420-none", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_YCBCR; p.subsampled = true; p.width = 8; }), false},
      {"ext-jpeg-ycbcr-tiled", page([](Page& p) { p.tile = 16; p.width = 40; p.height = 20; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_JPEG; p.jpegRgb = true; }), false},
      {"ext-jpeg-grey-tiled", page([](Page& p) { p.tile = 16; p.width = 24; p.height = 24; p.compression = COMPRESSION_JPEG; }), true},
      {"ext-jpeg-rgb-planar", page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.planar = true; p.compression = COMPRESSION_JPEG; p.width = 16; p.rowsPerStrip = 8; }), false},
  };
  for (const Named& n : extended) {
    // These files are not added to the list above, so they are seeded only with the extensions on
    // and cannot be found by name.
    const Bytes file = LibtiffFile({n.page}, n.bigEndian);
    Add("tiff_fuzzer", n.name, Doc(0x80), file);
    Add("restore_fuzzer", n.name, {4, 0, 1, 3, 6, 1, 0, 0}, file);
  }
  Add("tiff_fuzzer", "ext-grey-tiled", Doc(0x80, 2, 3), find("grey-tiled"));
  Add("tiff_fuzzer", "ext-palette2-lzw", Doc(0x80), find("palette2-lzw"));
  // In the seeds named flipped, the first control byte has bit 0 set and the last two bytes are
  // not zero; the other restore seeds leave both at 0.
  Add("restore_fuzzer", "grey-lzw-mm-flipped", {1, 0, 2, 5, 7, 2, 40, 0x10}, find("grey-lzw-mm"));
  Add("restore_fuzzer", "bilevel-g3-2d-fill-flipped", {1, 1, 2, 3, 4, 0, 12, 0xFF}, find("bilevel-g3-2d-fill"));

  // Raw strips for the codec target: mode, row bytes - 1 (16 bits), rows - 1.
  auto codec = [](uint8_t mode, uint32_t rowBytes, uint32_t rows) {
    // Sizes are stored less one, so a byte covers 1 to 256 rows and zero cannot be expressed. 48
    // row bytes and 8 rows become 47, 0, 7.
    return Bytes{mode, static_cast<uint8_t>(rowBytes - 1), static_cast<uint8_t>((rowBytes - 1) >> 8),
                 static_cast<uint8_t>(rows - 1)};
  };
  Add("codec_fuzzer", "lzw-grey", codec(0, 16, 8), RawStrip(find("grey-lzw-mm")));
  // The mode holds the samples per pixel less one from bit 1 up: 2 << 1 for RGB, whose 16 pixels
  // make 48 bytes, and 3 << 1 for the RGBA strip below with 64.
  Add("codec_fuzzer", "lzw-rgb-predictor", codec(2 << 1, 48, 8),
      RawStrip(LibtiffFile({page([](Page& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.compression = COMPRESSION_LZW; p.predictor = 2; })})));
  Add("codec_fuzzer", "lzw-rgba-predictor", codec(3 << 1, 64, 8), RawStrip(find("rgba-unassoc-lzw")));
  // 16 samples of two bytes make the 32-byte row. The big-endian twin below sets 0x08 in addition,
  // because the predictor adds whole 16-bit values and must know their byte order.
  Add("codec_fuzzer", "lzw-grey16-predictor", codec(0x10, 32, 8),
      RawStrip(LibtiffFile({page([](Page& p) { p.bits = 16; p.compression = COMPRESSION_LZW; p.predictor = 2; })})));
  Add("codec_fuzzer", "lzw-grey16-predictor-mm", codec(0x18, 32, 8),
      RawStrip(LibtiffFile({page([](Page& p) { p.bits = 16; p.compression = COMPRESSION_LZW; p.predictor = 2; })}, true)));
  Add("codec_fuzzer", "packbits-grey", codec(1, 16, 8), RawStrip(find("grey-packbits")));
  // 16 bilevel pixels pack into 2 bytes per row.
  Add("codec_fuzzer", "packbits-bilevel", codec(1, 2, 8), RawStrip(find("bilevel-black-packbits")));
  {
    // The LSB-first variant of old writers: Clear, 'a', 'b', the new string
    // "ab", 'c', end of information, 9-bit codes.
    tt::BitWriter w(tt::BitWriter::Order::kLsbFirst);
    // 258 is "ab", defined on reading 'b'; 259 is "ba", defined on reading 258. The output is
    // therefore a b a b c b a, seven bytes, before 257 ends the data.
    w.PutCodes({256, 'a', 'b', 258, 'c', 259, 257}, 9);
    Add("codec_fuzzer", "lzw-old-lsb", codec(0, 8, 1), w.Finish());
  }

  // Raw CCITT and Deflate streams for the decoder-stream target: mode,
  // width - 1 (16 bits), length - 1, seek row.
  auto stream = [](uint8_t mode, uint32_t width, uint32_t length, uint8_t seekRow) {
    // Width and length are stored less one, while the seek row is stored as it is.
    return Bytes{mode, static_cast<uint8_t>(width - 1), static_cast<uint8_t>((width - 1) >> 8),
                 static_cast<uint8_t>(length - 1), seekRow};
  };
  // CCITT mode: bit 0 set, bits 1-2 kind (0 MH, 1 T.4 1-D, 2 T.4 2-D, 3 T.6),
  // 0x10 fill bits, 0x20 white is zero, 0x40 LSB first.
  Add("decoder_stream_fuzzer", "ccitt-mh", stream(1 | 0x20, 40, 8, 3), RawStrip(find("bilevel-mh")));
  // The mode is 1 | 2 | 0x20 = 0x23. The bit 0x20 matches the MINISWHITE photometric of the source
  // page.
  Add("decoder_stream_fuzzer", "ccitt-t4-1d", stream(1 | (1 << 1) | 0x20, 40, 8, 5), RawStrip(find("bilevel-g3-1d")));
  // The fill bit 0x10 belongs to the page's t4Options of 5, which is 2-D coding (1) plus
  // byte-aligned EOLs (4).
  Add("decoder_stream_fuzzer", "ccitt-t4-2d-fill", stream(1 | (2 << 1) | 0x10 | 0x20, 40, 8, 2),
      RawStrip(find("bilevel-g3-2d-fill")));
  // Length 4 and not 8: this page has four rows per strip, and only strip 0 is taken.
  Add("decoder_stream_fuzzer", "ccitt-t6", stream(1 | (3 << 1) | 0x20, 40, 4, 1), RawStrip(find("bilevel-g4")));
  // The source page is MINISBLACK, so 0x20 is absent, and 0x40 matches its LSB-first fill order.
  Add("decoder_stream_fuzzer", "ccitt-t6-lsb", stream(1 | (3 << 1) | 0x40, 40, 8, 6), RawStrip(find("bilevel-g4-lsb-mm")));
  {
    // 16 rows of 32 bytes, matching the width and length given in the control bytes below.
    Bytes rows(32 * 16);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>((i % 32) * 8 + (i / 32));
    // In and out value: it holds the capacity of the buffer before the call and the length of the
    // stream after it. The resize then removes the unused tail.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    Bytes packed(size);
    if (compress2(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9) == Z_OK) {
      packed.resize(size);
      Add("decoder_stream_fuzzer", "deflate", stream(0, 32, 16, 7), packed);
    }
  }
}

// Encodes small pictures with libjpeg, adds two files with a handmade structure, and seeds them
// all for jpeg_fuzzer and restore_fuzzer. Selected files are then used again with other control
// bytes, cut short or transcoded to progressive form.
void JpegSeeds() {
  struct Case {
    const char* name;
    uint32_t channels;
    tt::EncodeOptions options;
  };
  // Quality is set before the edit, so a case could still override it. Options a case does not
  // mention keep the defaults of EncodeOptions, as the sampling in ycc-420 does.
  auto opts = [](auto edit) {
    tt::EncodeOptions o;
    o.quality = 75;
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"grey", 1, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kGrey; })},
      {"ycc-444", 3, opts([](tt::EncodeOptions& o) { o.h0 = 1; o.v0 = 1; })},
      {"ycc-422", 3, opts([](tt::EncodeOptions& o) { o.h0 = 2; o.v0 = 1; })},
      {"ycc-420", 3, opts([](tt::EncodeOptions&) {})},
      {"ycc-440", 3, opts([](tt::EncodeOptions& o) { o.h0 = 1; o.v0 = 2; })},
      {"ycc-411", 3, opts([](tt::EncodeOptions& o) { o.h0 = 4; o.v0 = 1; })},
      {"rgb-adobe", 3, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kRgb; o.h0 = 1; o.v0 = 1; })},
      {"cmyk-adobe", 4, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kCmyk; o.h0 = 1; o.v0 = 1; })},
      {"cmyk-plain", 4, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kCmyk; o.adobe = false; o.h0 = 1; o.v0 = 1; })},
      {"ycck", 4, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kYcck; })},
      {"restart-mcus", 3, opts([](tt::EncodeOptions& o) { o.restartMcus = 1; })},
      {"grey-restart-rows", 1, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kGrey; o.restartRows = 1; })},
      {"comments-density", 3, opts([](tt::EncodeOptions& o) { o.comments = {"first", "second"}; o.jfifUnits = 1; o.xDensity = 300; o.yDensity = 150; })},
      {"exif-mm", 3, opts([](tt::EncodeOptions& o) { o.jfif = false; o.exif = RichExifBlock(true, false); })},
      {"exif-ii-orientation", 1, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kGrey; o.exif = tt::ExifBlock(false, 8, 200, 200, 2); })},
      {"optimised", 3, opts([](tt::EncodeOptions& o) { o.optimizeCoding = true; })},
      {"progressive", 3, opts([](tt::EncodeOptions& o) { o.progressive = true; })},
      {"arithmetic", 1, opts([](tt::EncodeOptions& o) { o.space = tt::JpegSpace::kGrey; o.arithmetic = true; })},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Case& c : cases) {
    const tt::Picture picture = tt::SyntheticPicture(16, 16, c.channels, 7);
    files.push_back({c.name, tt::LibjpegEncode(picture, c.options)});
  }
  {
    // Segments libjpeg does not write: Photoshop resolution, XMP, odd size.
    tt::JpegBuilder b;
    // The builder writes the SOI and the extra segments only; frame, tables and scan come from the
    // stream appended to it.
    b.Soi().PhotoshopResolution(300, 300).Xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>").Comment("c");
    const Bytes image = Baseline(13, 11, 3, 2, 2, 2);
    Bytes file = b.Bytes();
    // Skips the SOI of the appended stream, since the builder has already written one and a second
    // would break the marker order.
    file.insert(file.end(), image.begin() + 2, image.end());
    files.push_back({"photoshop-xmp-odd-size", file});
    files.push_back({"macbinary", tt::WrapMacBinary(Baseline(8, 8, 1, 1, 1))});
  }
  for (const auto& [name, bytes] : files) {
    // In the restore seeds of this function the first control byte has bit 1 set, which the TIFF
    // seeds leave clear.
    Add("jpeg_fuzzer", name, Doc(0), bytes);
    Add("restore_fuzzer", "jpeg-" + name, {2, 0, 1, 4, 9, 1, 0, 0}, bytes);
  }
  const auto find = [&files](const char* name) -> const Bytes& {
    for (const auto& f : files)
      if (f.first == name) return f.second;
    return files.front().second;
  };
  Add("jpeg_fuzzer", "exif-mm-full-stops", Doc(2 | 4, 3, 7), find("exif-mm"));
  Add("jpeg_fuzzer", "photoshop-xmp-ref-stops", Doc(8, 1, 2), find("photoshop-xmp-odd-size"));
  Add("jpeg_fuzzer", "ycc-420-refused-block", Doc(0x40, 0, 0x0700), find("ycc-420"));
  // Progressive frames and smooth chroma with the extensions on.
  Add("jpeg_fuzzer", "ext-progressive", Doc(0x80), find("progressive"));
  Add("jpeg_fuzzer", "ext-progressive-stops", Doc(0x80, 2, 5), find("progressive"));
  // The second control byte carries a flag in bit 7 next to the stop value, so 0x80 | 4 in the
  // next seed is smoothing together with a stop value of 4.
  Add("jpeg_fuzzer", "ext-ycc-422-smooth", Doc(0x80, 0x80), find("ycc-422"));
  Add("jpeg_fuzzer", "ext-ycc-420-smooth-stops", Doc(0x80, 0x80 | 4, 7), find("ycc-420"));
  Add("restore_fuzzer", "jpeg-ext-ycc-420-smooth", {2 | 4 | 8, 0, 2, 5, 11, 1, 0, 0}, find("ycc-420"));
  // Cuts the last 40 bytes, so the EOI and the end of the coded data are gone. Both calls return a
  // reference to the same vector, which the iterator pair requires.
  Add("jpeg_fuzzer", "ext-restart-damage", Doc(0x80), Bytes(find("restart-mcus").begin(), find("restart-mcus").end() - 40));
  Add("restore_fuzzer", "jpeg-ext-progressive", {2 | 4, 0, 1, 4, 9, 1, 0, 0}, find("progressive"));
  Add("restore_fuzzer", "jpeg-ext-progressive-flipped", {1 | 2 | 4, 1, 3, 7, 12, 2, 30, 0x20}, find("progressive"));
  Add("restore_fuzzer", "jpeg-restart-flipped", {3, 1, 2, 5, 8, 3, 60, 0x04}, find("restart-mcus"));

  // Progressive frames with every extension on (jpeg_fuzzer and tiff_fuzzer
  // mode 0x80, restore_fuzzer mode 4): libjpeg's own progression, a lossless
  // re-encoding with restarts, and one with a scan script of single-component
  // DC scans and successive approximation down to bit 0.
  tt::TranscodeOptions restarts;
  restarts.restartMcus = 1;
  tt::TranscodeOptions script;
  // Each entry lists the components, first and last coefficient, and the previous and new low bit.
  // A refinement must continue from the bit its band has reached: luma 1 to 9 goes 2, 1, 0 and
  // luma 10 to 63 goes 1, 0. The DC scan of a component has to come before its AC scans, so the
  // order of the list cannot be changed freely.
  script.scans = {{{0}, 0, 0, 0, 1}, {{1}, 0, 0, 0, 1}, {{2}, 0, 0, 0, 1}, {{0}, 1, 9, 0, 2}, {{1}, 1, 63, 0, 0},
                  {{2}, 1, 63, 0, 0}, {{0}, 10, 63, 0, 1}, {{0}, 1, 9, 2, 1},  {{0}, 1, 9, 1, 0},  {{0}, 10, 63, 1, 0},
                  {{0}, 0, 0, 1, 0}, {{1}, 0, 0, 1, 0}, {{2}, 0, 0, 1, 0}};
  const std::vector<std::pair<std::string, Bytes>> progressive = {
      {"progressive", find("progressive")},
      {"progressive-grey-restarts", tt::LibjpegTranscode(find("grey"), restarts)},
      {"progressive-script-422", tt::LibjpegTranscode(find("ycc-422"), script)},
  };
  for (const auto& [name, bytes] : progressive) {
    Add("jpeg_fuzzer", name + "-extensions", Doc(0x80, 2, 5), bytes);
    Add("restore_fuzzer", "jpeg-" + name + "-extensions", {2 | 4, 0, 1, 4, 9, 1, 0, 0}, bytes);
  }
  {
    // A compression-7 page whose two strips are progressive streams.
    tt::TiffBuilder b;
    std::vector<Bytes> strips;
    // Each strip is a complete JPEG stream of 16 rows, so two of them fill the 32 rows of the
    // page. The different picture numbers make the strips distinguishable.
    for (uint32_t s = 0; s < 2; ++s) {
      tt::EncodeOptions o;
      o.quality = 75;
      o.jfif = false;
      strips.push_back(tt::LibjpegTranscode(tt::LibjpegEncode(tt::SyntheticPicture(16, 16, 3, 20 + s), o), {}));
    }
    b.AddIfd()
        .BasicImage(16, 32, 8, 3, 6)
        .Short(tt::kTagCompression, {7})
        .Long(tt::kTagRowsPerStrip, {16})
        .Short(tt::kTagPlanarConfiguration, {1})
        .Short(tt::kTagYCbCrSubSampling, {2, 2})
        .Strips(strips);
    Add("tiff_fuzzer", "jpeg-progressive-strips-extensions", Doc(0x80, 1, 9), b.Build());
  }
}

// One rich block serves both the JPEG and the TIFF seeds, because with its image it is a complete
// TIFF file. The target reads a single control byte.
void ExifSeeds() {
  // Control: bit 0 TIFF file, bit 1 full metadata, bit 2 JFIF / wrapper,
  // bits 3-4 XMP hand-off, bit 5 extensions, bits 6-7 the refused allocation.
  for (const bool bigEndian : {false, true}) {
    const std::string order = bigEndian ? "mm" : "ii";
    const Bytes rich = RichExifBlock(bigEndian, true);
    Add("exif_fuzzer", "jpeg-rich-" + order, {2}, rich);
    Add("exif_fuzzer", "jpeg-rich-tags-" + order, {4}, rich);
    // 1 | 2 | 8 is a TIFF file with full metadata and XMP hand-off 1; the next seed has 0x10
    // instead, which is hand-off 2 in bits 3 and 4.
    Add("exif_fuzzer", "tiff-rich-" + order, {1 | 2 | 8}, rich);
    Add("exif_fuzzer", "tiff-rich-wrapped-" + order, {1 | 4 | 0x10}, rich);
    Add("exif_fuzzer", "jpeg-small-" + order, {2}, tt::ExifBlock(bigEndian, 6, 72, 72, 2));
    // 3 << 6 puts the number 3 into the top two bits, the field for the refused allocation.
    Add("exif_fuzzer", "tiff-rich-refused-block-" + order, {1 | 2 | (3 << 6)}, rich);
    Add("exif_fuzzer", "jpeg-rich-all-values-" + order, {2 | 0x20}, rich);
    Add("exif_fuzzer", "tiff-rich-all-values-" + order, {1 | 0x20}, rich);
  }
}

void JpegTiffSeeds() {
  struct Shape {
    const char* name;
    // An index used by the plan, not the TIFF photometric value: here 0 is YCbCr and 2 is grey.
    uint8_t photometric;  // plan value
    uint32_t components;
    // Used twice, for the encoded stream and for the sampling in the plan, so that the two agree.
    uint8_t h0, v0;
    // A rowsPerStrip of 0 means one strip for the whole image.
    uint16_t width, height, rowsPerStrip;
    uint16_t restart;
  };
  const std::vector<Shape> shapes = {
      {"ycbcr-420", 0, 3, 2, 2, 16, 16, 0, 0},
      {"ycbcr-422-strips", 0, 3, 2, 1, 16, 24, 8, 0},
      {"ycbcr-444-odd", 5, 3, 1, 1, 13, 9, 0, 0},
      {"ycbcr-420-restarts", 0, 3, 2, 2, 32, 16, 0, 1},
      {"grey-strips", 2, 1, 1, 1, 16, 16, 8, 0},
      {"grey-white", 3, 1, 1, 1, 8, 8, 0, 0},
      {"rgb", 1, 3, 1, 1, 8, 8, 0, 0},
      {"cmyk", 4, 4, 1, 1, 8, 8, 0, 0},
      {"rgb-alpha", 6, 4, 1, 1, 8, 8, 0, 0},
      {"palette", 7, 1, 1, 1, 8, 8, 0, 0},
  };
  // Encodes one stream per strip and then packs the same streams in up to five ways, each with a
  // plan that tells the target how to put the TIFF together again.
  for (const Shape& s : shapes) {
    fuzzhost::JpegTiffPlan plan;
    plan.photometric = s.photometric;
    plan.subsampH = s.h0;
    plan.subsampV = s.v0;
    plan.width = s.width;
    plan.height = s.height;
    plan.rowsPerStrip = s.rowsPerStrip;
    const uint16_t stripRows = s.rowsPerStrip != 0 ? s.rowsPerStrip : s.height;
    // One stream per strip, each of its own rows (the last may be short).
    std::vector<Bytes> streams;
    // The shape with 24 rows and 8 per strip gives streams starting at rows 0, 8 and 16. The row
    // number also serves as the pattern seed, so the strips differ.
    for (uint32_t y = 0; y < s.height; y += stripRows) {
      const uint16_t rows = static_cast<uint16_t>(std::min<uint32_t>(stripRows, s.height - y));
      streams.push_back(Baseline(s.width, rows, s.components, s.h0, s.v0, s.restart, y));
    }
    // Completes the shared plan and writes it in front of the payload. The payload argument holds
    // what comes before the pieces. The meaning of tablesBytes depends on the road: the length of
    // that leading part on roads 1 and 2, the restart interval on road 3.
    auto emit = [&](uint8_t road, const std::string& name, Bytes payload, const std::vector<Bytes>& pieces,
                    uint16_t tablesBytes) {
      plan.road = road;
      plan.tablesBytes = tablesBytes;
      for (size_t i = 0; i < 3; ++i) {
        // Lengths are recorded for all pieces but the last, which takes the rest of the payload.
        // Three strips fill entries 0 and 1 and leave 2 at zero; with three entries, four strips
        // is the limit.
        plan.stripBytes[i] = i + 1 < pieces.size() ? static_cast<uint16_t>(pieces[i].size()) : 0;
      }
      for (const Bytes& piece : pieces) payload.insert(payload.end(), piece.begin(), piece.end());
      Add("tiff_jpeg_fuzzer", name, fuzzhost::EncodeJpegTiffPlan(plan), payload);
    };
    std::vector<Bytes> abbreviated;
    std::vector<Bytes> entropy;
    for (const Bytes& stream : streams) {
      const JpegParts parts = Split(stream);
      // The SOI is already part of headers, so only the EOI has to be added.
      abbreviated.push_back(Concat(Concat(parts.headers, parts.entropy), {0xFF, 0xD9}));
      entropy.push_back(parts.entropy);
    }
    // The tables of the first stream serve all strips, because Baseline codes every stream with
    // the same quality and tables.
    const JpegParts first = Split(streams[0]);
    const Bytes tables = Concat(Concat({0xFF, 0xD8}, first.tables), {0xFF, 0xD9});
    emit(0, std::string("fixed-tables-") + s.name, {}, abbreviated, 0);
    emit(1, std::string("own-tables-") + s.name, tables, abbreviated, static_cast<uint16_t>(tables.size()));
    // The four-component shapes get only the new-style roads 0 and 1; the old-style roads 2 and 3
    // are left out for them.
    if (s.components != 4) {
      // The restart interval travels in the plan, since the DRI segment was split off along with
      // the headers.
      emit(3, std::string("tag-tables-") + s.name, {}, entropy, s.restart);
      // An interchange stream describes the whole image, so it fits only shapes with one strip.
      if (streams.size() == 1) {
        emit(2, std::string("interchange-") + s.name, {}, {streams[0]}, 0);
        // Everything up to the entropy data, tables included, in stream order.
        const Bytes headers(streams[0].begin(), streams[0].end() - static_cast<long>(first.entropy.size() + 2));
        emit(2, std::string("interchange-split-") + s.name, headers, {first.entropy},
             static_cast<uint16_t>(headers.size()));
      }
    }
  }
  // Control modes: big-endian, full metadata, pass-through, host stops.
  fuzzhost::JpegTiffPlan plan;
  plan.road = 3;
  plan.photometric = 1;
  plan.bigEndian = true;
  plan.passThrough = true;
  plan.width = 8;
  plan.height = 8;
  Add("tiff_jpeg_fuzzer", "tag-tables-rgb-pass-through", fuzzhost::EncodeJpegTiffPlan(plan),
      Split(Baseline(8, 8, 3, 1, 1)).entropy);
  // bigEndian is still true from the seed above, which the mm in the name refers to.
  plan.road = 0;
  plan.photometric = 0;
  plan.passThrough = false;
  plan.fullMetadata = true;
  plan.stopEvery = 3;
  plan.width = 16;
  plan.height = 16;
  const JpegParts parts = Split(Baseline(16, 16, 3, 2, 2));
  Add("tiff_jpeg_fuzzer", "fixed-tables-mm-stops", fuzzhost::EncodeJpegTiffPlan(plan),
      Concat(Concat(parts.headers, parts.entropy), {0xFF, 0xD9}));
  // stopEvery stays at 3 from the previous seed, and the same stream is used again.
  plan.extensions = true;
  plan.smoothChroma = true;
  plan.fullMetadata = false;
  plan.bigEndian = false;
  Add("tiff_jpeg_fuzzer", "ext-fixed-tables-smooth-stops", fuzzhost::EncodeJpegTiffPlan(plan),
      Concat(Concat(parts.headers, parts.entropy), {0xFF, 0xD9}));
}

// Silences libtiff; failures are noticed through its return values and reported by Add.
void QuietTiff(const char*, const char*, va_list) {}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write, and an error while
  // flushing also counts as a failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A leading dash is taken for an option and not a directory, so a call such as --help prints the
  // usage and creates nothing.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\nwrites small seed inputs for every fuzz target into DIR/<target>/\n");
    return 2;
  }
  // Installed before the first seed is made, because the handlers are global to libtiff and apply
  // from then on.
  TIFFSetWarningHandler(QuietTiff);
  TIFFSetErrorHandler(QuietTiff);
  TiffSeeds();
  JpegSeeds();
  ExifSeeds();
  JpegTiffSeeds();
  const std::string dir = argv[1];
  int status = 0;
  size_t written = 0;
  // An existing directory is fine, so a second run overwrites the same files. Only the last path
  // component is created; its parent must exist.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) status = 1;
  for (const Seed& s : g_seeds) {
    const std::string sub = dir + "/" + s.target;
    // Repeated for every seed, as the list is not grouped by target; after the first time the call
    // just ends in EEXIST.
    if (mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST) status = 1;
    if (!WriteFile(sub + "/" + s.name, s.bytes)) {
      std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s: %s\n", sub.c_str(), s.name.c_str(), std::strerror(errno));
      status = 1;
      // One failed file does not stop the rest, but the status stays 1.
      continue;
    }
    ++written;
  }
  std::printf("%zu seeds in %s\n", written, dir.c_str());
  // A seed that could not be made and a file that could not be written both give 1; 2 is kept for
  // wrong usage.
  return g_failed ? 1 : status;
}
