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
// 8 bits one byte, 24 bits R, G, B). What a value means comes from `kind`:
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
// Where rows go, decided per page at its header:
//   - stored in the page (the default) in file order, for ToImage/TakeImage;
//   - handed to a RowConsumer one by one in output form (palette applied,
//     alpha interleaved, mirrored when the orientation asks it), when the
//     consumer takes the page; nothing of the image is kept;
//   - dropped (`keepRows` false): only counted.
//
// Orientation, when applied: kind flag 1 flips the rows (bottom row first);
// then orientationFlags: 0x400 mirrors each row, and 0x40 turns the image a
// quarter turn clockwise, 0x80 a half turn, 0x100 a quarter turn
// anticlockwise, in that order, so 0x500 and 0x440 give the transpose and
// the transverse of the TIFF orientations 5 and 7. Only the mirror can be
// applied row by row.
//
// Properties are decoded as they arrive (PropertyDecoder) into compact text;
// no callback event is kept. Each name or value is cut after
// `maxPropertyBytes` (the Property says so).
//
// Limits: a header whose width × height exceeds `maxPixels` makes the page
// refused: no rows are kept and every HostCbBreak 8 answers 1 so the host
// stops reading. What the renderer holds (stored rows, an oriented copy,
// properties, pass-through records) is taken from `budget` when one is
// given; a request the budget refuses stops the file the same way, with the
// reason in StopReason(). Past the `deadline` HostCbBreak 8 answers 1 too
// (see TimedOut()).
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

// Memory the host keeps for a file, counted against one cap.
class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  // Takes `bytes` more; false (and nothing taken) when the cap would be passed.
  virtual bool Reserve(uint64_t bytes) = 0;
  virtual void Release(uint64_t bytes) = 0;
};

// A budget of its own: at most `cap` bytes at once (0 = no cap).
class CappedBudget : public MemoryBudget {
 public:
  explicit CappedBudget(uint64_t cap) : cap_(cap) {}
  bool Reserve(uint64_t bytes) override;
  void Release(uint64_t bytes) override { held_ -= bytes < held_ ? bytes : held_; }
  uint64_t held() const { return held_; }
  uint64_t cap() const { return cap_; }

 private:
  uint64_t cap_;
  uint64_t held_ = 0;
};

struct RenderedPage;

// Takes a page's rows as they arrive (see "Where rows go").
class RowConsumer {
 public:
  virtual ~RowConsumer() = default;
  // At the page's header, once its limits have passed: true to take its rows.
  virtual bool TakesRows(const RenderedPage& page) = 0;
  // Row y (0 first, in delivery order) as OutputChannels() bytes per pixel
  // for OrientedWidth() pixels. False stops the file with `error`.
  virtual bool OnRow(const RenderedPage& page, uint32_t y, const uint8_t* pixels, std::string* error) = 0;
};

struct RenderOptions {
  bool applyOrientation = true;
  bool keepRows = true;            // false: rows are counted, not stored (info)
  bool keepPages = true;           // false: a page is dropped when the next section starts
  bool keepProperties = true;      // false: property callbacks are ignored (only pixels wanted)
  bool keepNumberFormats = true;   // false: the properties' number formats are not kept
  std::vector<std::string> keepPropertyNames;  // non-empty: only properties of these names are kept
  uint64_t maxPixels = 0;          // width × height cap per page, 0 = none
  uint64_t maxPropertyBytes = kDefaultMaxValueBytes;  // per name or value, 0 = none
  MemoryBudget* budget = nullptr;  // not owned; null: no cap on what is held
  RowConsumer* rowConsumer = nullptr;  // not owned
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
  bool rowsStreamed = false;       // rows went to the RowConsumer, none are stored
  bool rowsStored = false;         // rows are kept in `samples` (and `alpha`)

  PropertyList properties;         // complete once the section has ended

  // Stored samples, rows in file order: 1 byte per pixel (grey value or
  // palette index) or 3 (RGB), then the alpha plane when hasAlpha. While
  // the section runs they hold the rows received so far.
  uint32_t storedChannels = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> samples;
  std::vector<uint8_t> alpha;
  uint64_t heldBytes = 0;          // taken from the renderer's budget for this page

  uint32_t width() const { return header.width; }
  uint32_t height() const { return header.height; }
  // Output channels: 1 (grey) or 3 (RGB), + 1 with alpha.
  uint32_t OutputChannels() const;
  // The page as an image, palette applied, oriented when `applyOrientation`.
  Image ToImage(bool applyOrientation) const;
  // The same, giving up the stored samples: when they already are the
  // output (grey or RGB, no palette or alpha, nothing to turn) they move
  // into the image without a copy.
  Image TakeImage(bool applyOrientation);
  // Size after orientation (quarter turns swap width and height).
  uint32_t OrientedWidth(bool applyOrientation) const;
  uint32_t OrientedHeight(bool applyOrientation) const;
  // The orientation turns the image by a quarter (width and height, and
  // the two resolutions, swap).
  bool QuarterTurned(bool applyOrientation) const;
  // True when rows in delivery order are the output rows (no flip and no
  // turn to apply; a mirror is applied row by row).
  bool RowsInOutputOrder(bool applyOrientation) const;
  // TIFF Orientation value (1..8) the header's flags describe.
  uint32_t TiffOrientation() const;
  // Only 0 and 255 can occur in the output (1-bit grey or bilevel, no alpha).
  bool TwoLevel() const;
  // Rows not received become black and opaque (stored pages only).
  void FillUndeliveredRows();
};

class Renderer : public CallbackSink {
 public:
  explicit Renderer(RenderOptions options = {});
  ~Renderer() override;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  int32_t OnEvent(const CallbackEvent& event) override;

  // Pages with a header, in order (with keepPages false only the latest);
  // the last may still be open.
  // Rows a stored page has not received read as black and opaque (they are
  // filled in when the pages are looked at here, or the section ends).
  const std::vector<RenderedPage>& pages() const;
  std::vector<RenderedPage>& pages();
  RenderedPage* LastPage() { return pages_.empty() ? nullptr : &pages_.back(); }
  uint64_t PageCount() const { return pageCount_; }  // pages begun, kept or not
  bool DocumentEnded() const { return documentEnded_; }  // HostCbBreak 2 seen
  bool SectionEnded() const { return sectionEnded_; }    // no page open
  bool InSection() const { return inSection_; }
  bool BailedOut() const { return bailCode_ != 0; }
  uint32_t BailCode() const { return bailCode_; }
  bool TimedOut() const { return timedOut_; }
  // The open (or last) page refused by a limit.
  bool Refused() const;
  // The file was stopped by the host side: the budget, a consumer's error
  // or a failure caught in a callback. Empty when nothing stopped it.
  const std::string& StopReason() const { return stopReason_; }
  bool StoppedByBudget() const { return stoppedByBudget_; }
  uint64_t EventCount() const { return eventCount_; }
  // Properties emitted outside any page (a section that ended without a
  // header, such as the properties of a last, unreadable directory); kept
  // only with keepPages.
  const PropertyList& strayProperties() const { return stray_; }
  uint64_t HeldBytes() const;  // taken from the budget and not given back
  // Ends a section the filter left open (a bail-out, or a host that stops
  // early): its page keeps what arrived, with `ended` false.
  void CloseSection();

  const RenderOptions& options() const { return options_; }
  // Options may change between sections; a page takes them at its header.
  RenderOptions& options() { return options_; }
  // Gives back everything held to the current budget and takes from
  // `budget` from now on.
  void SetBudget(MemoryBudget* budget);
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
  void FeedProperty(const CallbackEvent& event);
  void SettleProperties(RenderedPage* page);
  PropertyLimits Limits() const;
  bool Take(uint64_t bytes, uint64_t* into, const char* what);
  void Stop(const std::string& reason);
  void DropPages();

  RenderOptions options_;
  mutable std::vector<RenderedPage> pages_;  // pages() fills undelivered rows
  uint64_t pageCount_ = 0;
  bool inSection_ = false;
  bool sectionHasPage_ = false;
  bool sectionEnded_ = true;
  bool documentEnded_ = false;
  bool timedOut_ = false;
  bool stoppedByBudget_ = false;
  uint32_t bailCode_ = 0;
  uint64_t eventCount_ = 0;
  std::string stopReason_;
  // Properties of the current section: those before its header (the
  // image-size properties come first) belong to its page.
  PropertyDecoder decoder_;
  uint64_t propertyHeld_ = 0;  // taken from the budget for decoder_'s list
  PropertyList stray_;
  uint64_t strayHeld_ = 0;
  // Data references of the current section, for pass-through strips.
  std::vector<DataReference> dataRefs_;
  uint64_t dataRefsHeld_ = 0;
  uint32_t lastDataRef_ = 0;
  uint32_t nextDataRef_ = 1;
  // Row scratch for streamed pages: the unpacked row and the output row.
  std::vector<uint8_t> unpacked_;
  std::vector<uint8_t> unpackedAlpha_;
  std::vector<uint8_t> outRow_;
};

// Name of a pixel kind ("bilevel", "grey", "palette", "colour", "other").
const char* PixelKindName(PixelKind kind);

}  // namespace refhost
