// The reference host's renderer (see renderer.h for what the callbacks
// mean to it).
//
// State between calls: the pages so far, whether a section is open and
// whether it has produced a page, the property events that arrived before
// the section's header, and the section's data references.
#include "refhost/renderer.h"

#include <algorithm>
#include <cstring>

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

uint32_t Arg32(const CallbackEvent& e, size_t i) {
  return i < e.args.size() ? static_cast<uint32_t>(e.args[i]) : 0;
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads bits [bit, bit + count) of a row, most significant bit first;
// bits past the end of the row read as 0. count is 1..8.
uint32_t ReadBits(const std::vector<uint8_t>& row, uint64_t bit, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i, ++bit) {
    const uint64_t byte = bit >> 3;
    const uint32_t b = byte < row.size() ? (row[byte] >> (7 - (bit & 7))) & 1u : 0u;
    value = value << 1 | b;
  }
  return value;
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

Image RenderedPage::ToImage(bool applyOrientation) const {
  Image stored;
  stored.width = header.width;
  stored.height = header.height;
  stored.channels = OutputChannels();
  const uint64_t pixelCount = uint64_t{stored.width} * stored.height;
  if (samples.size() != pixelCount * storedChannels || (hasAlpha && alpha.size() != pixelCount)) {
    // Refused or never allocated: an empty image.
    return Image{};
  }
  stored.pixels.resize(pixelCount * stored.channels);
  const uint32_t colourChannels = stored.channels - (hasAlpha ? 1 : 0);
  uint8_t* out = stored.pixels.data();
  for (uint64_t i = 0; i < pixelCount; ++i) {
    if (pixelKind == PixelKind::Palette && storedChannels == 1) {
      const uint8_t index = samples[i];
      PaletteEntry entry;
      if (index < palette.size()) entry = palette[index];
      out[0] = entry.red;
      out[1] = entry.green;
      out[2] = entry.blue;
    } else {
      std::memcpy(out, &samples[i * storedChannels], colourChannels);
    }
    if (hasAlpha) out[colourChannels] = alpha[i];
    out += stored.channels;
  }

  const bool flip = applyOrientation && (header.kind & kKindFlipFlag);
  const bool mirror = applyOrientation && (header.orientationFlags & kOrientMirror);
  const uint32_t turns = applyOrientation ? QuarterTurns(header.orientationFlags) : 0;
  if (!flip && !mirror && turns == 0) return stored;

  // Source coordinates of each destination pixel: undo the turn, then the
  // mirror, then the flip (the reverse of the order they are applied in).
  Image oriented;
  oriented.channels = stored.channels;
  oriented.width = (turns & 1) ? stored.height : stored.width;
  oriented.height = (turns & 1) ? stored.width : stored.height;
  oriented.pixels.resize(stored.pixels.size());
  const uint32_t w = stored.width;
  const uint32_t h = stored.height;
  const uint32_t ch = stored.channels;
  uint8_t* dst = oriented.pixels.data();
  for (uint32_t r = 0; r < oriented.height; ++r) {
    for (uint32_t c = 0; c < oriented.width; ++c) {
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
        case 3:  // anticlockwise: D[r][c] = S[c][w - 1 - r]
          y = c;
          x = w - 1 - r;
          break;
        default:
          y = r;
          x = c;
          break;
      }
      if (mirror) x = w - 1 - x;
      if (flip) y = h - 1 - y;
      std::memcpy(dst, &stored.pixels[(uint64_t{y} * w + x) * ch], ch);
      dst += ch;
    }
  }
  return oriented;
}

// ---------------------------------------------------------------------------
// Renderer

Renderer::Renderer(RenderOptions options) : options_(options) {}

bool Renderer::Refused() const {
  return !pages_.empty() && pages_.back().refused;
}

RenderedPage* Renderer::OpenPage() {
  if (!inSection_ || !sectionHasPage_ || pages_.empty()) return nullptr;
  return &pages_.back();
}

void Renderer::BeginSection() {
  if (inSection_) EndSection(0);  // the previous section never ended (bail-out)
  inSection_ = true;
  sectionHasPage_ = false;
  sectionEnded_ = false;
  pending_.clear();
  dataRefs_.clear();
  lastDataRef_ = 0;
}

void Renderer::EndSection(uint32_t code) {
  if (RenderedPage* page = OpenPage()) {
    page->ended = code != 0;
    page->endCode = code;
    page->properties = DecodeProperties(page->propertyEvents);
  } else {
    stray_.insert(stray_.end(), pending_.begin(), pending_.end());
  }
  pending_.clear();
  inSection_ = false;
  sectionHasPage_ = false;
  sectionEnded_ = true;
}

void Renderer::KeepPropertyEvent(const CallbackEvent& event) {
  if (RenderedPage* page = OpenPage()) {
    page->propertyEvents.push_back(event);
  } else if (inSection_) {
    pending_.push_back(event);
  } else {
    stray_.push_back(event);
  }
}

void Renderer::OnHeader(const CallbackEvent& event) {
  if (!inSection_) BeginSection();  // a host driving sections without flags
  if (sectionHasPage_) {
    // A second header in one section starts a new page; the first keeps
    // what it received.
    pages_.back().properties = DecodeProperties(pages_.back().propertyEvents);
  }
  pages_.emplace_back();
  sectionHasPage_ = true;
  RenderedPage& page = pages_.back();
  page.hasHeader = true;
  std::memcpy(&page.header, event.data.data(), std::min(event.data.size(), sizeof page.header));
  page.pixelKind = KindOf(page.header.kind);
  page.propertyEvents = std::move(pending_);
  pending_.clear();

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
  // Stored samples and alpha, then the output image and its oriented copy.
  const uint64_t outChannels = page.OutputChannels();
  const uint64_t bytes = pixels * (spp + (page.hasAlpha ? 1 : 0) + 2 * outChannels);
  if (options_.maxImageBytes != 0 && bytes > options_.maxImageBytes) {
    page.refused = true;
    page.refusal = "image of " + std::to_string(page.header.width) + " x " +
                   std::to_string(page.header.height) + " pixels needs " + std::to_string(bytes) +
                   " bytes, more than the memory limit of " +
                   std::to_string(options_.maxImageBytes) + " bytes";
    return;
  }
  page.samples.assign(pixels * spp, 0);
  if (page.hasAlpha) page.alpha.assign(pixels, 255);
}

void Renderer::OnRow(const CallbackEvent& event, bool withMask) {
  RenderedPage* page = OpenPage();
  if (!page) return;
  const uint64_t y = page->rowsReceived++;
  if (withMask) {
    ++page->maskedRows;
    page->maskMode = Arg32(event, 0);
  }
  if (page->refused || page->samples.empty() || y >= page->header.height) return;

  const uint32_t width = page->header.width;
  const uint32_t spp = page->storedChannels;
  const uint32_t bits = page->header.bitsPerPixel / spp;  // per sample, 1..8
  const uint32_t maxValue = (1u << bits) - 1;
  const bool scale = page->pixelKind != PixelKind::Palette && bits < 8;
  bool invert = false;
  if (page->pixelKind == PixelKind::Grey || page->pixelKind == PixelKind::Bilevel) {
    invert = (page->header.kind & kKindInvertedFlag) != 0;
    if (page->header.invertedCcitt == 1) invert = !invert;
  }
  uint8_t* out = &page->samples[y * width * spp];
  const std::vector<uint8_t>& row = event.data;
  if (bits == 8) {
    const uint64_t n = uint64_t{width} * spp;
    const uint64_t have = std::min<uint64_t>(n, row.size());
    std::memcpy(out, row.data(), have);
    std::memset(out + have, 0, n - have);
    if (invert) {
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(255 - out[i]);
    }
  } else {
    uint64_t bit = 0;
    for (uint64_t i = 0; i < uint64_t{width} * spp; ++i, bit += bits) {
      uint32_t v = ReadBits(row, bit, bits);
      if (scale) v = (v * 255 + maxValue / 2) / maxValue;
      if (invert) v = 255 - v;
      out[i] = static_cast<uint8_t>(v);
    }
  }
  if (withMask && page->hasAlpha) {
    uint8_t* a = &page->alpha[y * width];
    const std::vector<uint8_t>& mask = event.data2;
    const uint64_t have = std::min<uint64_t>(width, mask.size());
    std::memcpy(a, mask.data(), have);
  }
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
        if (!page->passThrough) page->passThrough = PassThrough{};
        PassThroughStrip strip;
        std::memcpy(&strip.strip, event.data.data(), std::min(event.data.size(), sizeof strip.strip));
        strip.data.id = strip.strip.dataRefId;
        for (const DataReference& ref : dataRefs_) {
          if (ref.id == strip.strip.dataRefId) strip.data = ref;
        }
        page->passThrough->strips.push_back(strip);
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
      DataReference ref;
      ref.id = id;
      dataRefs_.push_back(ref);
      KeepPropertyEvent(event);
      return 0;
    }
    case kCbDataRefBegin:
      for (DataReference& ref : dataRefs_) {
        if (ref.id == lastDataRef_) {
          ref.type = Arg32(event, 0);
          ref.offset = Arg32(event, 1);
          ref.length = Arg32(event, 2);
        }
      }
      KeepPropertyEvent(event);
      return 0;
    default:
      if (IsPropertyVocabulary(event.id)) KeepPropertyEvent(event);
      return 0;
  }
}

}  // namespace refhost
