// The reference host's renderer (see renderer.h for what the callbacks
// mean to it).
//
// State between calls: the pages so far (or only the latest), whether a
// section is open and whether it has produced a page, the section's
// property decoder and data references, what has been taken from the
// budget, and the row scratch of a streamed page.
#include "refhost/renderer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

namespace refhost {
namespace {

constexpr uint32_t kKindGrey = 0x02;
constexpr uint32_t kKindBilevel = 0x04;
constexpr uint32_t kKindPalette = 0x08;
constexpr uint32_t kKindColour = 0x10;
constexpr uint32_t kKindFlipFlag = 0x01;
constexpr uint32_t kKindInvertedFlag = 0x40;

constexpr uint32_t kOrientRotateCw = 0x40;
constexpr uint32_t kOrientRotateHalf = 0x80;
constexpr uint32_t kOrientRotateCcw = 0x100;
constexpr uint32_t kOrientMirror = 0x400;

PixelKind KindOf(uint32_t kind) {
  // Exactly one base bit is expected; the order settles odd combinations.
  if (kind & kKindColour) return PixelKind::Colour;
  if (kind & kKindPalette) return PixelKind::Palette;
  if (kind & kKindBilevel) return PixelKind::Bilevel;
  if (kind & kKindGrey) return PixelKind::Grey;
  return PixelKind::Other;
}

// Samples per stored pixel for a header: 3 for colour and for any 24-bit
// row, else 1.
uint32_t SamplesPerPixel(const RenderedPage& page) {
  if (page.header.bitsPerPixel == 24 || page.pixelKind == PixelKind::Colour) return 3;
  return 1;
}

bool IsPropertyVocabulary(uint32_t id) {
  switch (id) {
    case kCbPutChar:
    case kCbPutSpecialChar:
    case kCbTaggedBegin:
    case kCbTaggedEnd:
    case kCbValueFormat:
    case kCbPutValue:
    case kCbCharSet:
    case kCbAttribute:
    case kCbAllocDataRef:
    case kCbDataRefBegin:
    case kCbDataRefEnd:
    case kCbEmbedDataRef:
      return true;
    default:
      return false;
  }
}

// Budget requests for growing lists are made in steps of at least this
// many bytes, so a list of small items does not ask once per item.
constexpr uint64_t kBudgetStep = 4 * 1024;

uint32_t Arg32(const CallbackEvent& e, size_t i) {
  return i < e.args.size() ? static_cast<uint32_t>(e.args[i]) : 0;
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads bits [bit, bit + count) of a row, most significant bit first;
// bits past the end of the row read as 0. count is 1..8.
uint32_t ReadBits(std::span<const uint8_t> row, uint64_t bit, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i, ++bit) {
    const uint64_t byte = bit >> 3;
    const uint32_t b = byte < row.size() ? (row[byte] >> (7 - (bit & 7))) & 1u : 0u;
    value = value << 1 | b;
  }
  return value;
}

// kBitSpread[b]: the 8 bytes of byte b's bits, most significant bit first
// (the lowest address), 0xFF where the bit is set. Stored into a row with
// one 8-byte copy, so the byte order is the machine's.
constexpr std::array<uint64_t, 256> MakeBitSpread() {
  std::array<uint64_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint64_t v = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      if ((b >> (7 - j)) & 1) {
        const uint32_t at = std::endian::native == std::endian::little ? j : 7 - j;
        v |= uint64_t{0xFF} << (8 * at);
      }
    }
    table[b] = v;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kBitSpread = MakeBitSpread();
static_assert(kBitSpread[0] == 0 && kBitSpread[255] == ~uint64_t{0});

// Unpacks n samples of `bits` (1..7) bits, most significant first, into one
// byte each through `lut` (the byte each of the 2^bits values becomes).
// Bits past the end of the row read as 0.
void UnpackPacked(std::span<const uint8_t> row, uint64_t n, uint32_t bits, const uint8_t* lut, uint8_t* out) {
  uint64_t done = 0;
  if (bits == 1) {
    // Eight pixels a byte: select between lut[0] and lut[1] by the spread mask.
    constexpr uint64_t kEach = 0x0101010101010101u;
    const uint64_t zero = lut[0] * kEach;
    const uint64_t diff = (lut[0] ^ lut[1]) * kEach;
    const uint64_t whole = std::min<uint64_t>(n / 8, row.size());
    for (uint64_t i = 0; i < whole; ++i) {
      const uint64_t v = (kBitSpread[row[i]] & diff) ^ zero;
      std::memcpy(out + i * 8, &v, 8);
    }
    done = whole * 8;
  } else if (bits == 2 || bits == 4) {
    // Whole bytes of 4 or 2 samples.
    const uint32_t per = 8 / bits;
    const uint32_t mask = (1u << bits) - 1;
    const uint64_t whole = std::min<uint64_t>(n / per, row.size());
    uint8_t* o = out;
    for (uint64_t i = 0; i < whole; ++i) {
      const uint32_t b = row[i];
      for (uint32_t k = per; k-- > 0;) *o++ = lut[(b >> (k * bits)) & mask];
    }
    done = whole * per;
  }
  for (uint64_t i = done, bit = done * bits; i < n; ++i, bit += bits) out[i] = lut[ReadBits(row, bit, bits)];
}

}  // namespace

const char* PixelKindName(PixelKind kind) {
  switch (kind) {
    case PixelKind::Grey:
      return "grey";
    case PixelKind::Bilevel:
      return "bilevel";
    case PixelKind::Palette:
      return "palette";
    case PixelKind::Colour:
      return "colour";
    case PixelKind::Other:
      break;
  }
  return "other";
}

// ---------------------------------------------------------------------------
// RenderedPage

uint32_t RenderedPage::OutputChannels() const {
  const uint32_t colour = (pixelKind == PixelKind::Palette || storedChannels == 3) ? 3 : 1;
  return colour + (hasAlpha ? 1 : 0);
}

static uint32_t QuarterTurns(uint32_t flags) {
  uint32_t turns = 0;
  if (flags & kOrientRotateCw) turns += 1;
  if (flags & kOrientRotateHalf) turns += 2;
  if (flags & kOrientRotateCcw) turns += 3;
  return turns & 3;
}

uint32_t RenderedPage::OrientedWidth(bool applyOrientation) const {
  if (applyOrientation && (QuarterTurns(header.orientationFlags) & 1)) return header.height;
  return header.width;
}

uint32_t RenderedPage::OrientedHeight(bool applyOrientation) const {
  if (applyOrientation && (QuarterTurns(header.orientationFlags) & 1)) return header.width;
  return header.height;
}

bool RenderedPage::QuarterTurned(bool applyOrientation) const {
  return applyOrientation && (QuarterTurns(header.orientationFlags) & 1) != 0;
}

bool RenderedPage::RowsInOutputOrder(bool applyOrientation) const {
  if (!applyOrientation) return true;
  return (header.kind & kKindFlipFlag) == 0 && QuarterTurns(header.orientationFlags) == 0;
}

bool RenderedPage::TwoLevel() const {
  if (hasAlpha || storedChannels != 1) return false;
  if (pixelKind != PixelKind::Grey && pixelKind != PixelKind::Bilevel) return false;
  return header.bitsPerPixel == 1;
}

uint32_t RenderedPage::TiffOrientation() const {
  const uint32_t flags = header.orientationFlags;
  if (header.kind & kKindFlipFlag) return flags == 0 ? 4 : 0;
  switch (flags) {
    case 0:
      return 1;
    case kOrientMirror:
      return 2;
    case kOrientRotateHalf:
      return 3;
    case kOrientMirror | kOrientRotateCcw:
      return 5;
    case kOrientRotateCw:
      return 6;
    case kOrientMirror | kOrientRotateCw:
      return 7;
    case kOrientRotateCcw:
      return 8;
    default:
      return 0;
  }
}

namespace {

// Output pixels [first, first + count) of stored samples: palette applied,
// alpha (one byte per pixel, or none) interleaved.
void StoredToOutput(const RenderedPage& page, const uint8_t* samples, const uint8_t* alpha, uint64_t count,
                    uint8_t* out) {
  const uint32_t spp = page.storedChannels;
  const bool palette = page.pixelKind == PixelKind::Palette && spp == 1;
  if (!palette && alpha == nullptr) {
    std::memcpy(out, samples, count * spp);
    return;
  }
  const uint32_t colour = palette ? 3 : spp;
  for (uint64_t i = 0; i < count; ++i) {
    if (palette) {
      const uint8_t index = samples[i];
      PaletteEntry entry;
      if (index < page.palette.size()) entry = page.palette[index];
      out[0] = entry.red;
      out[1] = entry.green;
      out[2] = entry.blue;
    } else {
      std::memcpy(out, samples + i * spp, spp);
    }
    if (alpha != nullptr) out[colour] = alpha[i];
    out += colour + (alpha != nullptr ? 1 : 0);
  }
}

// Row y (of n bytes) of a buffer filled in row order: appended when it is
// the next, written over when it came before; rows skipped on the way are
// filled with `fill`.
void PutRow(std::vector<uint8_t>& buffer, uint64_t y, uint64_t n, const uint8_t* row, uint8_t fill) {
  const uint64_t at = y * n;
  if (buffer.size() > at) {
    std::memcpy(buffer.data() + at, row, n);
    return;
  }
  if (buffer.size() < at) buffer.resize(at, fill);
  buffer.insert(buffer.end(), row, row + n);
}

// Reverses the order of `width` pixels of `bytesPerPixel` bytes in place.
void MirrorRow(uint8_t* row, uint32_t width, uint32_t bytesPerPixel) {
  if (width < 2) return;
  uint8_t* left = row;
  uint8_t* right = row + uint64_t{width - 1} * bytesPerPixel;
  uint8_t t[4];
  while (left < right) {
    std::memcpy(t, left, bytesPerPixel);
    std::memcpy(left, right, bytesPerPixel);
    std::memcpy(right, t, bytesPerPixel);
    left += bytesPerPixel;
    right -= bytesPerPixel;
  }
}

// Stored samples and alpha agree with the header (nothing refused or
// dropped).
bool HasStoredImage(const RenderedPage& page) {
  const uint64_t pixelCount = uint64_t{page.header.width} * page.header.height;
  return pixelCount != 0 && page.samples.size() == pixelCount * page.storedChannels &&
         (!page.hasAlpha || page.alpha.size() == pixelCount);
}

// The stored samples are the output bytes as they are.
bool StoredIsOutput(const RenderedPage& page, bool applyOrientation) {
  if (page.hasAlpha || page.pixelKind == PixelKind::Palette) return false;
  if (!applyOrientation) return true;
  return page.RowsInOutputOrder(true) && (page.header.orientationFlags & kOrientMirror) == 0;
}

}  // namespace

Image RenderedPage::ToImage(bool applyOrientation) const {
  if (!HasStoredImage(*this)) return Image{};  // refused, streamed or never allocated
  const uint32_t w = header.width;
  const uint32_t h = header.height;
  Image out;
  out.channels = OutputChannels();
  out.width = OrientedWidth(applyOrientation);
  out.height = OrientedHeight(applyOrientation);
  // Each output row is built in `row` and appended, so no byte of the
  // image is written twice.
  const uint64_t outRow = uint64_t{out.width} * out.channels;
  out.pixels.reserve(outRow * out.height);
  std::vector<uint8_t> row(outRow);
  const uint8_t* a = hasAlpha ? alpha.data() : nullptr;
  const bool flip = applyOrientation && (header.kind & kKindFlipFlag);
  const bool mirror = applyOrientation && (header.orientationFlags & kOrientMirror);
  const uint32_t turns = applyOrientation ? QuarterTurns(header.orientationFlags) : 0;
  for (uint32_t r = 0; r < out.height; ++r) {
    if (turns == 0) {
      // Row by row: a flip reads the rows from the bottom, a mirror reverses each.
      const uint64_t from = uint64_t{flip ? h - 1 - r : r} * w;
      StoredToOutput(*this, samples.data() + from * storedChannels, a ? a + from : nullptr, w, row.data());
      if (mirror) MirrorRow(row.data(), w, out.channels);
    } else {
      // Source coordinates of each destination pixel: undo the turn, then
      // the mirror, then the flip (the reverse of the order they are
      // applied in).
      uint8_t* dst = row.data();
      for (uint32_t c = 0; c < out.width; ++c) {
        uint32_t y, x;  // in the mirrored and flipped image, w × h
        switch (turns) {
          case 1:  // clockwise: D[r][c] = S[h - 1 - c][r]
            y = h - 1 - c;
            x = r;
            break;
          case 2:
            y = h - 1 - r;
            x = w - 1 - c;
            break;
          default:  // anticlockwise: D[r][c] = S[c][w - 1 - r]
            y = c;
            x = w - 1 - r;
            break;
        }
        if (mirror) x = w - 1 - x;
        if (flip) y = h - 1 - y;
        const uint64_t from = uint64_t{y} * w + x;
        StoredToOutput(*this, samples.data() + from * storedChannels, a ? a + from : nullptr, 1, dst);
        dst += out.channels;
      }
    }
    out.pixels.insert(out.pixels.end(), row.begin(), row.end());
  }
  return out;
}

Image RenderedPage::TakeImage(bool applyOrientation) {
  Image out;
  if (HasStoredImage(*this) && StoredIsOutput(*this, applyOrientation)) {
    out.width = header.width;
    out.height = header.height;
    out.channels = OutputChannels();
    out.pixels = std::move(samples);
  } else {
    out = ToImage(applyOrientation);
  }
  std::vector<uint8_t>().swap(samples);
  std::vector<uint8_t>().swap(alpha);
  return out;
}

void RenderedPage::FillUndeliveredRows() {
  if (!rowsStored) return;
  const uint64_t pixels = uint64_t{header.width} * header.height;
  if (samples.size() < pixels * storedChannels) samples.resize(pixels * storedChannels, 0);
  if (hasAlpha && alpha.size() < pixels) alpha.resize(pixels, 255);
}

bool CappedBudget::Reserve(uint64_t bytes) {
  if (cap_ != 0 && (held_ > cap_ || bytes > cap_ - held_)) return false;
  held_ += bytes;
  return true;
}

// ---------------------------------------------------------------------------
// Renderer

Renderer::Renderer(RenderOptions options) : options_(options) {
  rowsAsViews = true;  // each row is unpacked, stored or handed on within its call
  decoder_ = PropertyDecoder(Limits());
}

Renderer::~Renderer() {
  // Give back what is still held, so a budget that outlives the renderer
  // stays right.
  DropPages();
  if (options_.budget != nullptr) options_.budget->Release(propertyHeld_ + strayHeld_ + dataRefsHeld_);
}

void Renderer::SetBudget(MemoryBudget* budget) {
  if (options_.budget != nullptr) options_.budget->Release(HeldBytes());
  for (RenderedPage& page : pages_) page.heldBytes = 0;
  propertyHeld_ = strayHeld_ = dataRefsHeld_ = 0;
  options_.budget = budget;
}

const std::vector<RenderedPage>& Renderer::pages() const {
  // Only the last page can still be receiving rows.
  if (!pages_.empty()) pages_.back().FillUndeliveredRows();
  return pages_;
}

std::vector<RenderedPage>& Renderer::pages() {
  if (!pages_.empty()) pages_.back().FillUndeliveredRows();
  return pages_;
}

uint64_t Renderer::HeldBytes() const {
  uint64_t held = propertyHeld_ + strayHeld_ + dataRefsHeld_;
  for (const RenderedPage& page : pages_) held += page.heldBytes;
  return held;
}

bool Renderer::Refused() const {
  return !stopReason_.empty() || hostFailure != nullptr || (!pages_.empty() && pages_.back().refused);
}

RenderedPage* Renderer::OpenPage() {
  if (!inSection_ || !sectionHasPage_ || pages_.empty()) return nullptr;
  return &pages_.back();
}

PropertyLimits Renderer::Limits() const {
  PropertyLimits limits;
  limits.maxValueBytes = options_.maxPropertyBytes;
  limits.keepCodes = false;
  limits.keepFormats = options_.keepNumberFormats;
  limits.onlyNames = options_.keepPropertyNames;
  return limits;
}

void Renderer::Stop(const std::string& reason) {
  if (stopReason_.empty()) stopReason_ = reason;
}

bool Renderer::Take(uint64_t bytes, uint64_t* into, const char* what) {
  if (options_.budget == nullptr) return true;
  if (!options_.budget->Reserve(bytes)) {
    stoppedByBudget_ = true;
    Stop(std::string(what) + " need more memory than the limit");
    return false;
  }
  *into += bytes;
  return true;
}

void Renderer::DropPages() {
  for (RenderedPage& page : pages_) {
    if (options_.budget != nullptr) options_.budget->Release(page.heldBytes);
  }
  pages_.clear();
}

void Renderer::BeginSection() {
  if (inSection_) {
    EndSection(0);  // the previous section never ended (bail-out)
  } else {
    SettleProperties(nullptr);  // properties sent between sections are stray
  }
  if (!options_.keepPages) DropPages();
  decoder_ = PropertyDecoder(Limits());
  inSection_ = true;
  sectionHasPage_ = false;
  sectionEnded_ = false;
  dataRefs_.clear();
  lastDataRef_ = 0;
}

void Renderer::CloseSection() {
  if (inSection_) EndSection(0);
}

// The decoded properties go to `page`, or with no page to the stray list
// (kept only with keepPages), with what was taken for them.
void Renderer::SettleProperties(RenderedPage* page) {
  if (page != nullptr) {
    page->properties = decoder_.Take();
    page->heldBytes += propertyHeld_;
  } else if (options_.keepPages) {
    PropertyList stray = decoder_.Take();
    for (Property& p : stray.properties) stray_.properties.push_back(std::move(p));
    stray_.embedded.insert(stray_.embedded.end(), stray.embedded.begin(), stray.embedded.end());
    strayHeld_ += propertyHeld_;
  } else {
    decoder_.Reset();
    if (options_.budget != nullptr) options_.budget->Release(propertyHeld_);
  }
  propertyHeld_ = 0;
}

void Renderer::EndSection(uint32_t code) {
  RenderedPage* page = OpenPage();
  if (page != nullptr) {
    page->ended = code != 0;
    page->endCode = code;
    page->FillUndeliveredRows();
  }
  SettleProperties(page);
  std::vector<DataReference>().swap(dataRefs_);
  if (options_.budget != nullptr) options_.budget->Release(dataRefsHeld_);
  dataRefsHeld_ = 0;
  inSection_ = false;
  sectionHasPage_ = false;
  sectionEnded_ = true;
}

void Renderer::FeedProperty(const CallbackEvent& event) {
  // Once the file is stopped nothing more is kept.
  if (!stopReason_.empty() || !options_.keepProperties) return;
  decoder_.OnEvent(event);
  if (options_.budget == nullptr) return;
  const uint64_t held = decoder_.HeldBytes();
  if (held > propertyHeld_) Take(std::max(held - propertyHeld_, kBudgetStep), &propertyHeld_, "the document properties");
}

void Renderer::OnHeader(const CallbackEvent& event) {
  if (!inSection_) BeginSection();  // a host driving sections without flags
  if (sectionHasPage_) {
    // A second header in one section starts a new page; the first keeps
    // what it received.
    pages_.back().FillUndeliveredRows();
    SettleProperties(&pages_.back());
  }
  pages_.emplace_back();
  ++pageCount_;
  sectionHasPage_ = true;
  RenderedPage& page = pages_.back();
  page.hasHeader = true;
  std::memcpy(&page.header, event.data.data(), std::min(event.data.size(), sizeof page.header));
  page.pixelKind = KindOf(page.header.kind);

  const uint32_t bpp = page.header.bitsPerPixel;
  const uint32_t spp = SamplesPerPixel(page);
  if (bpp == 0 || bpp % spp != 0 || bpp / spp > 8) {
    page.refused = true;
    page.refusal = "unsupported bits per pixel " + std::to_string(bpp);
    return;
  }
  page.storedChannels = spp;
  page.hasAlpha = page.header.maskDescriptor != 0;

  const uint64_t pixels = uint64_t{page.header.width} * page.header.height;
  if (options_.maxPixels != 0 && pixels > options_.maxPixels) {
    page.refused = true;
    // The product is what is compared with the limit, so it is named.
    page.refusal = "image of " + std::to_string(page.header.width) + " x " +
                   std::to_string(page.header.height) + " = " + std::to_string(pixels) +
                   " pixels exceeds the limit of " + std::to_string(options_.maxPixels) + " pixels";
    return;
  }
  if (!options_.keepRows) return;
  if (options_.rowConsumer != nullptr && options_.rowConsumer->TakesRows(page)) {
    page.rowsStreamed = true;
    return;
  }
  // Stored samples and alpha, and the output image when it cannot be the
  // stored samples moved.
  uint64_t bytes = pixels * (spp + (page.hasAlpha ? 1 : 0));
  if (!StoredIsOutput(page, options_.applyOrientation)) bytes += pixels * page.OutputChannels();
  if (!Take(bytes, &page.heldBytes, "the page's pixels")) {
    page.refused = true;
    page.refusal = "image of " + std::to_string(page.header.width) + " x " +
                   std::to_string(page.header.height) + " pixels needs " + std::to_string(bytes) +
                   " bytes, more than the memory limit allows";
    return;
  }
  // Rows are appended as they arrive, so no byte is written twice; rows
  // that never arrive are filled in black and opaque when the page is
  // looked at or its section ends (FillUndeliveredRows).
  page.rowsStored = true;
  page.samples.reserve(pixels * spp);
  if (page.hasAlpha) page.alpha.reserve(pixels);
}



void Renderer::OnRow(const CallbackEvent& event, bool withMask) {
  RenderedPage* page = OpenPage();
  if (!page) return;
  const uint64_t y = page->rowsReceived++;
  if (withMask) {
    ++page->maskedRows;
    page->maskMode = Arg32(event, 0);
  }
  if (page->refused || y >= page->header.height || !stopReason_.empty() || hostFailure != nullptr) return;
  const bool streamed = page->rowsStreamed;
  if (!streamed && !page->rowsStored) return;

  const uint32_t width = page->header.width;
  const uint32_t spp = page->storedChannels;
  const uint64_t n = uint64_t{width} * spp;
  const uint32_t bits = page->header.bitsPerPixel / spp;  // per sample, 1..8
  const uint32_t maxValue = (1u << bits) - 1;
  const bool scale = page->pixelKind != PixelKind::Palette && bits < 8;
  bool invert = false;
  if (page->pixelKind == PixelKind::Grey || page->pixelKind == PixelKind::Bilevel) {
    invert = (page->header.kind & kKindInvertedFlag) != 0;
    if (page->header.invertedCcitt == 1) invert = !invert;
  }
  const EventRow rowBytes = RowOf(event);
  const std::span<const uint8_t> row(rowBytes.bytes, rowBytes.size);
  const bool mirror = options_.applyOrientation && (page->header.orientationFlags & kOrientMirror);

  // The row in stored form: the delivered bytes themselves when they are,
  // else unpacked into the scratch row.
  const uint8_t* unpacked = row.data();
  if (bits != 8 || invert || row.size() < n) {
    unpacked_.resize(n);
    uint8_t* out = unpacked_.data();
    if (bits == 8) {
      const uint64_t have = std::min<uint64_t>(n, row.size());
      std::memcpy(out, row.data(), have);
      std::memset(out + have, 0, n - have);
      if (invert) {
        for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(255 - out[i]);
      }
    } else {
      uint8_t lut[128];  // the byte each sample value becomes
      for (uint32_t v = 0; v <= maxValue; ++v) {
        uint32_t b = v;
        if (scale) b = (b * 255 + maxValue / 2) / maxValue;
        if (invert) b = 255 - b;
        lut[v] = static_cast<uint8_t>(b);
      }
      UnpackPacked(row, n, bits, lut, out);
    }
    unpacked = out;
  }
  // Alpha: the mask row, opaque where it is short or missing.
  const uint8_t* a = nullptr;
  if (page->hasAlpha) {
    const std::vector<uint8_t>& mask = event.data2;
    if (withMask && mask.size() >= width) {
      a = mask.data();
    } else {
      unpackedAlpha_.assign(width, 255);
      if (withMask) std::memcpy(unpackedAlpha_.data(), mask.data(), mask.size());
      a = unpackedAlpha_.data();
    }
  }

  if (!streamed) {
    PutRow(page->samples, y, n, unpacked, 0);
    if (a != nullptr) PutRow(page->alpha, y, width, a, 255);
    return;
  }
  if (unpacked == row.data() && a == nullptr && page->pixelKind != PixelKind::Palette && !mirror) {
    // The delivered row is the output row.
    std::string error;
    if (!options_.rowConsumer->OnRow(*page, static_cast<uint32_t>(y), row.data(), &error)) Stop(error);
    return;
  }

  const uint32_t channels = page->OutputChannels();
  outRow_.resize(uint64_t{width} * channels);
  StoredToOutput(*page, unpacked, a, width, outRow_.data());
  if (mirror) MirrorRow(outRow_.data(), width, channels);
  std::string error;
  if (!options_.rowConsumer->OnRow(*page, static_cast<uint32_t>(y), outRow_.data(), &error)) Stop(error);
}

int32_t Renderer::OnBreak(uint32_t code) {
  if (code == kBreakRow) {
    if (Refused()) return 1;
    if (options_.deadline && std::chrono::steady_clock::now() >= *options_.deadline) {
      timedOut_ = true;
      return 1;
    }
    return 0;
  }
  if (code == kBreakEndOfSection || code == kBreakEndOfLastSection) {
    if (inSection_) EndSection(code);
    if (code == kBreakEndOfLastSection) documentEnded_ = true;
  }
  return 0;
}

int32_t Renderer::OnEvent(const CallbackEvent& event) {
  ++eventCount_;
  switch (event.id) {
    case kCbSectionFlags:
      BeginSection();
      return 0;
    case kCbBitmapHeader:
      OnHeader(event);
      return 0;
    case kCbScanline:
      OnRow(event, false);
      return 0;
    case kCbScanlineWithMask:
      OnRow(event, true);
      return 0;
    case kCbBreak:
      return OnBreak(Arg32(event, 0));
    case kCbBailOut:
      bailCode_ = Arg32(event, 0);
      return 0;
    case kCbPaletteBegin:
      if (RenderedPage* page = OpenPage()) {
        page->palette.clear();
        page->paletteSeen = true;
      }
      return 0;
    case kCbPaletteEntry:
      if (RenderedPage* page = OpenPage()) {
        PaletteEntry entry;
        entry.red = static_cast<uint8_t>(Arg32(event, 0));
        entry.green = static_cast<uint8_t>(Arg32(event, 1));
        entry.blue = static_cast<uint8_t>(Arg32(event, 2));
        // A palette never holds more than 256 entries that rows can index.
        if (page->palette.size() < 256) page->palette.push_back(entry);
      }
      return 0;
    case kCbPaletteEnd:
      return 0;
    case kCbCompressedImageInfo:
      if (RenderedPage* page = OpenPage()) {
        PassThrough pass;
        std::memcpy(&pass.info, event.data.data(), std::min(event.data.size(), sizeof pass.info));
        page->passThrough = pass;
      }
      return 0;
    case kCbCompressedStrip:
      if (RenderedPage* page = OpenPage()) {
        if (!stopReason_.empty()) return 0;
        if (!page->passThrough) page->passThrough = PassThrough{};
        PassThroughStrip strip;
        std::memcpy(&strip.strip, event.data.data(), std::min(event.data.size(), sizeof strip.strip));
        strip.data.id = strip.strip.dataRefId;
        // The reference made last is the strip's as a rule; look there first.
        for (size_t i = dataRefs_.size(); i-- > 0;) {
          if (dataRefs_[i].id == strip.strip.dataRefId) {
            strip.data = dataRefs_[i];
            break;
          }
        }
        std::vector<PassThroughStrip>& strips = page->passThrough->strips;
        if (strips.size() == strips.capacity() &&
            !Take(std::max<uint64_t>(kBudgetStep, sizeof strip * strips.size()), &page->heldBytes,
                  "the pass-through records")) {
          return 0;
        }
        strips.push_back(strip);
      }
      return 0;
    case kCbAllocDataRef: {
      uint32_t id;
      if (event.data.size() >= 4) {
        id = LoadLe32(event.data.data());
      } else if (!event.args.empty()) {
        id = static_cast<uint32_t>(event.args.back());
      } else {
        id = nextDataRef_++;
      }
      lastDataRef_ = id;
      if (stopReason_.empty() &&
          (dataRefs_.size() < dataRefs_.capacity() ||
           Take(std::max<uint64_t>(kBudgetStep, sizeof(DataReference) * dataRefs_.size()), &dataRefsHeld_,
                "the data references"))) {
        DataReference ref;
        ref.id = id;
        dataRefs_.push_back(ref);
      }
      FeedProperty(event);
      return 0;
    }
    case kCbDataRefBegin:
      // The reference being described is the one made last.
      for (size_t i = dataRefs_.size(); i-- > 0;) {
        if (dataRefs_[i].id == lastDataRef_) {
          dataRefs_[i].type = Arg32(event, 0);
          dataRefs_[i].offset = Arg32(event, 1);
          dataRefs_[i].length = Arg32(event, 2);
          break;
        }
      }
      FeedProperty(event);
      return 0;
    default:
      if (IsPropertyVocabulary(event.id)) FeedProperty(event);
      return 0;
  }
}

}  // namespace refhost
