// The reference host's renderer: a CallbackSink that turns the callbacks of
// each section into a page (an image plus its description and properties).
//
// A page begins with HostCbSectionFlags (the first call of every section
// start) and ends with HostCbBreak 3 (another section follows) or 2 (the
// last). A section that ends before its HostCbBitmapHeader (an unreadable
// last directory) yields no page.
//
// Rows: HostCbScanline / HostCbScanlineWithMask rows are unpacked by the
// header's bitsPerPixel (1, 4 and 6 bits packed most significant first,
// 8 bits one byte, 24 bits R, G, B) and kept in stored order. What a value
// means comes from `kind`:
//   - bilevel (4) and grey (2): a set bit or a larger value is lighter; kind
//     flag 0x40 inverts that (0 is white), and the inverted-CCITT marker
//     inverts it once more (the decoder stream's bits of a BlackIsZero CCITT
//     image keep the coded colours, which the 0x40 flag alone would show
//     negated);
//   - palette (8): values are indices into the palette (missing entries are
//     black);
//   - colour (0x10), and any 24-bit row: R, G, B bytes.
// 4- and 6-bit grey values are scaled to 0..255 (v × 17, v × 255 / 63
// rounded). Mask rows carry one alpha byte per pixel; a page whose header
// promises a mask (maskDescriptor non-zero) gets an alpha channel, rows
// delivered without a mask count as opaque.
//
// Orientation, when applied: kind flag 1 flips the rows (bottom row first);
// then orientationFlags: 0x400 mirrors each row, and 0x40 turns the image a
// quarter turn clockwise, 0x80 a half turn, 0x100 a quarter turn
// anticlockwise, in that order, so 0x500 and 0x440 give the transpose and
// the transverse of the TIFF orientations 5 and 7.
//
// Limits: a header whose width × height exceeds `maxPixels`, or whose
// buffers would exceed `maxImageBytes`, makes the page refused: no rows are
// kept and every HostCbBreak 8 answers 1 so the host stops reading. Past
// the `deadline` HostCbBreak 8 answers 1 too (see TimedOut()).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rasterin/records.h"
#include "refhost/callback_table.h"
#include "refhost/image_writer.h"
#include "refhost/property_list.h"

namespace refhost {

struct RenderOptions {
  bool applyOrientation = true;
  bool keepRows = true;            // false: rows are counted, not stored (info)
  uint64_t maxPixels = 0;          // width × height cap per page, 0 = none
  uint64_t maxImageBytes = 0;      // cap on one page's pixel buffers, 0 = none
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Compressed data handed over instead of rows (HostCbCompressedImageInfo and
// one HostCbCompressedStrip per strip, each naming a data reference).
struct PassThroughStrip {
  CompressedStripInfo strip{};
  DataReference data;  // the referenced byte range
};
struct PassThrough {
  CompressedImageInfo info{};
  std::vector<PassThroughStrip> strips;
};

enum class PixelKind { Other, Grey, Bilevel, Palette, Colour };

struct PaletteEntry {
  uint8_t red = 0, green = 0, blue = 0;
};

struct RenderedPage {
  bool hasHeader = false;
  BitmapHeader header{};
  PixelKind pixelKind = PixelKind::Other;
  std::vector<PaletteEntry> palette;
  bool paletteSeen = false;
  std::optional<PassThrough> passThrough;

  uint64_t rowsReceived = 0;       // scanline calls, also past the height
  uint64_t maskedRows = 0;         // of which HostCbScanlineWithMask
  uint32_t maskMode = 0;           // last mask mode given with a mask row
  bool ended = false;              // HostCbBreak 2 or 3 seen
  uint32_t endCode = 0;            // 2 or 3
  bool refused = false;            // limits (see RenderOptions)
  std::string refusal;             // why, for messages

  std::vector<CallbackEvent> propertyEvents;  // raw property vocabulary, in order
  PropertyList properties;                    // decoded from propertyEvents

  // Stored samples, rows in file order: 1 byte per pixel (grey value or
  // palette index) or 3 (RGB), then the alpha plane when hasAlpha.
  uint32_t storedChannels = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> samples;
  std::vector<uint8_t> alpha;

  uint32_t width() const { return header.width; }
  uint32_t height() const { return header.height; }
  // Output channels: 1 (grey) or 3 (RGB), + 1 with alpha.
  uint32_t OutputChannels() const;
  // The page as an image, palette applied, oriented when `applyOrientation`.
  Image ToImage(bool applyOrientation) const;
  // Size after orientation (quarter turns swap width and height).
  uint32_t OrientedWidth(bool applyOrientation) const;
  uint32_t OrientedHeight(bool applyOrientation) const;
  // TIFF Orientation value (1..8) the header's flags describe.
  uint32_t TiffOrientation() const;
};

class Renderer : public CallbackSink {
 public:
  explicit Renderer(RenderOptions options = {});
  int32_t OnEvent(const CallbackEvent& event) override;

  // Pages with a header, in order; the last may still be open.
  const std::vector<RenderedPage>& pages() const { return pages_; }
  std::vector<RenderedPage>& pages() { return pages_; }
  bool DocumentEnded() const { return documentEnded_; }  // HostCbBreak 2 seen
  bool SectionEnded() const { return sectionEnded_; }    // no page open
  bool InSection() const { return inSection_; }
  bool BailedOut() const { return bailCode_ != 0; }
  uint32_t BailCode() const { return bailCode_; }
  bool TimedOut() const { return timedOut_; }
  // The open (or last) page refused by a limit.
  bool Refused() const;
  uint64_t EventCount() const { return eventCount_; }
  // Properties emitted outside any page (a section that ended without a
  // header, such as the properties of a last, unreadable directory).
  const std::vector<CallbackEvent>& strayPropertyEvents() const { return stray_; }

  const RenderOptions& options() const { return options_; }
  // Options may change between sections; a page takes them at its header.
  RenderOptions& options() { return options_; }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    options_.deadline = deadline;
  }

 private:
  RenderedPage* OpenPage();  // page of the current section with a header, or null
  void BeginSection();
  void EndSection(uint32_t code);
  void OnHeader(const CallbackEvent& event);
  void OnRow(const CallbackEvent& event, bool withMask);
  int32_t OnBreak(uint32_t code);
  void KeepPropertyEvent(const CallbackEvent& event);

  RenderOptions options_;
  std::vector<RenderedPage> pages_;
  bool inSection_ = false;
  bool sectionHasPage_ = false;
  bool sectionEnded_ = true;
  bool documentEnded_ = false;
  bool timedOut_ = false;
  uint32_t bailCode_ = 0;
  uint64_t eventCount_ = 0;
  // Property events of the section before its header (the image-size
  // properties come first); moved into the page at the header.
  std::vector<CallbackEvent> pending_;
  std::vector<CallbackEvent> stray_;
  // Data references of the current section, for pass-through strips.
  std::vector<DataReference> dataRefs_;
  uint32_t lastDataRef_ = 0;
  uint32_t nextDataRef_ = 1;
};

// Name of a pixel kind ("bilevel", "grey", "palette", "colour", "other").
const char* PixelKindName(PixelKind kind);

}  // namespace refhost
