// Per-file page pipelines of the CLI (see page_pipeline.h).
#include "page_pipeline.h"

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document_run.h"
#include "info_report.h"
#include "refhost/image_writer.h"
#include "refhost/renderer.h"

namespace rasterin_cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
// Text of an info report held back for its first line's page count.
constexpr size_t kHeldReportBytes = 1 << 20;

void FileError(const std::string& path, const std::string& message) {
  std::fprintf(stderr, "rasterin: %s: %s\n", path.c_str(), message.c_str());
}

// A warning only: the callers' exit status comes from `outcome.ok`, not from this.
void ReportMemoryProblems(const std::string& path, const RunOutcome& outcome) {
  if (!outcome.memoryProblems.empty()) {
    FileError(path, "warning: the filter did not give back all memory: " + outcome.memoryProblems);
  }
}

// The limits that convert and info share. Each caller adds its own settings afterwards, and
// InfoFileOnce replaces `maxPixels`.
RunSettings CommonSettings(const CliOptions& o) {
  RunSettings s;
  s.formatId = o.formatId;
  s.maxMemory = o.maxMemory;
  s.maxPixels = o.maxPixels;
  s.maxPropertyBytes = o.maxPropertyBytes;
  s.timeLimitSeconds = o.timeLimitSeconds;
  return s;
}

const char* ChannelText(uint32_t channels) {
  switch (channels) {
    case 1:
      return "grey";
    case 2:
      return "grey+alpha";
    case 3:
      return "RGB";
    default:
      return "RGB+alpha";
  }
}

// `cap` serves the message alone; the cutting has already happened, and `p.cut` marks the values
// concerned. A property without a name is reported by its id.
void WarnCutProperties(const std::string& path, const refhost::RenderedPage& page, uint32_t number,
                       uint64_t cap) {
  for (const refhost::Property& p : page.properties.properties) {
    if (!p.cut) continue;
    const std::string name = p.name.empty() ? "property " + std::to_string(p.id) : p.name;
    FileError(path, "warning: page " + std::to_string(number) + ": " + name + ": value cut to its first " +
                        std::to_string(p.keptCharacters) + " of " + std::to_string(p.receivedCharacters) +
                        " characters (--max-property " + std::to_string(cap) + ")");
  }
}

// Writes the pages of one file: streamed rows go straight to the writer,
// stored pages are written at their end.
class PageFiles : public refhost::RowConsumer {
 public:
  // Keeps references to its arguments, so options, names and renderer must outlive this object.
  PageFiles(const CliOptions& o, const std::string& input, const std::string& output, refhost::Renderer& renderer)
      : o_(o), input_(input), output_(output), renderer_(renderer) {}

  // Has to be set before a page's rows arrive, since TakesRows and OnRow read it. FinishPage gets
  // its number as an argument instead.
  void SetNumber(uint32_t number) { number_ = number; }
  uint32_t Written() const { return written_; }

  // Streaming works only when rows arrive in the order the file needs. A page whose orientation
  // reorders them is declined here and written whole by FinishPage.
  bool TakesRows(const refhost::RenderedPage& page) override {
    return Wanted(number_) && page.RowsInOutputOrder(o_.applyOrientation);
  }

  bool OnRow(const refhost::RenderedPage& page, uint32_t y, const uint8_t* pixels, std::string* error) override {
    // The file is opened at the first row, when the page's size and channels are needed for its
    // header.
    if (!writer_.IsOpen() && !Open(page, number_, error)) return false;
    // The writer appends rows, so row `y` (from 0) must equal the number already written. With 4
    // rows written, only y = 4 is accepted; anything else abandons the file.
    if (y != writer_.RowsWritten()) {
      *error = "row " + std::to_string(y + 1) + " arrived out of order";
      writer_.Abandon();
      return false;
    }
    return writer_.WriteRow(pixels, error);
  }

  // The end of a page's section: completes or writes its file.
  bool FinishPage(refhost::RenderedPage& page, uint32_t number, std::string* error) {
    // Pages that were not asked for count as success and leave no file.
    if (!Wanted(number)) return true;
    const std::string at = "page " + std::to_string(number);
    if (page.passThrough) {
      *error = at + ": the image data was handed over compressed and not decoded";
      return false;
    }
    // A short page is still written, with a warning instead of an error.
    if (page.rowsReceived < page.header.height) {
      FileError(input_, "warning: " + at + " ended after " + std::to_string(page.rowsReceived) + " of " +
                            std::to_string(page.header.height) + " rows; the rest is black");
    }
    if (page.rowsStreamed) {
      // A streamed page that delivered no row at all has not been opened by OnRow, so it is opened
      // here and filled entirely with black.
      if (!writer_.IsOpen() && !Open(page, number, error)) return false;
      // Rows never delivered: black, opaque.
      std::vector<uint8_t> black(writer_.RowBytes(), 0);
      if (page.hasAlpha) {
        const uint32_t channels = page.OutputChannels();
        // Alpha is the last channel and must be 255, or the filler would be transparent. With 4
        // channels this sets bytes 3, 7, 11 and so on; with 2 channels bytes 1, 3, 5.
        for (size_t i = channels - 1; i < black.size(); i += channels) black[i] = 255;
      }
      while (writer_.RowsWritten() < writer_.Height()) {
        if (!writer_.WriteRow(black.data(), error)) return false;
        // Filling or writing a tall page can take long, so the deadline is checked after each row.
        if (!InTime(error)) return false;
      }
    } else {
      const refhost::Image image = page.TakeImage(o_.applyOrientation);
      // Refused before Open, so a page without pixels does not start a file.
      if (image.pixels.empty()) {
        *error = at + " has no pixels to write (" + std::to_string(page.header.width) + " x " +
                 std::to_string(page.header.height) + ")";
        return false;
      }
      if (!Open(page, number, error)) return false;
      const uint64_t rowBytes = image.RowBytes();
      for (uint32_t y = 0; y < image.height; ++y) {
        if (!writer_.WriteRow(image.pixels.data() + y * rowBytes, error)) return false;
        if (!InTime(error)) return false;
      }
    }
    // Samples are one byte each, so a row of 300 bytes with 3 channels is 100 pixels wide. Taken
    // from the writer, the size is the one written, after any turn.
    const uint32_t width = writer_.RowBytes() / page.OutputChannels();
    const uint32_t height = writer_.Height();
    if (!writer_.Finish(error)) return false;
    std::printf("%s page %u -> %s (%u x %u, %s)\n", input_.c_str(), number, path_.c_str(), width, height,
                ChannelText(page.OutputChannels()));
    // Counted after Finish succeeds. ConvertFileOnce reads a total of zero as "the page asked for
    // does not exist".
    ++written_;
    return true;
  }

 private:
  bool Wanted(uint32_t number) const { return o_.allPages || number == o_.page; }

  bool InTime(std::string* error) {
    // Abandons the unfinished file before failing, so callers just return false.
    if (!PastDeadline(renderer_)) return true;
    writer_.Abandon();
    *error = "time limit";  // RunFile replaces it with the time-limit message
    return false;
  }

  bool Open(const refhost::RenderedPage& page, uint32_t number, std::string* error) {
    path_ = o_.allPages ? OutputPathForPage(output_, number) : output_;
    refhost::ImageFileOptions options;
    options.twoLevel = page.TwoLevel();
    // A quarter turn swaps what the two resolutions measure.
    const bool swapped = page.QuarterTurned(o_.applyOrientation);
    // For example, a page of 300 x 200 dpi turned by a quarter is written with 200 x 300 dpi.
    options.xDpi = swapped ? page.header.yResolution : page.header.xResolution;
    options.yDpi = swapped ? page.header.xResolution : page.header.yResolution;
    options.pngLevel = o_.pngLevel;
    return writer_.Open(path_, refhost::ImageFileTypeFor(path_), page.OrientedWidth(o_.applyOrientation),
                        page.OrientedHeight(o_.applyOrientation), page.OutputChannels(), options, error);
  }

  const CliOptions& o_;
  const std::string& input_;
  const std::string& output_;
  refhost::Renderer& renderer_;
  // One writer serves the pages in turn. While it is not open, the current page's file has not
  // been started; OnRow and FinishPage both rely on that.
  refhost::ImageFileWriter writer_;
  std::string path_;
  uint32_t number_ = 0;
  uint32_t written_ = 0;
};

// Re-indents a JSON text by `spaces` after every line break.
std::string Indented(const std::string& text, int spaces) {
  // The first line gets the padding too: "{\n}" with 2 spaces becomes "  {\n  }".
  const std::string pad(static_cast<size_t>(spaces), ' ');
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

std::string JsonText(const nlohmann::ordered_json& j) {
  // Text from a file may hold invalid UTF-8, for which dump would throw by default; `replace` puts
  // U+FFFD in its place. Valid non-ASCII characters are written as they are, not as escapes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int OutOfMemory(const std::string& input) {
  FileError(input, "stopped: out of memory in the host");
  return kExitUnreadable;
}

int ConvertFileOnce(const CliOptions& o, const std::string& input, const std::string& output) {
  RunSettings settings = CommonSettings(o);
  // Without --all, the same page is both the one wanted and the last, so the run need not go on to
  // later pages; --all passes 0 for both.
  settings.onlyPage = o.allPages ? 0 : o.page;
  settings.lastPage = o.allPages ? 0 : o.page;

  refhost::RenderOptions renderOptions;
  renderOptions.applyOrientation = o.applyOrientation;
  renderOptions.keepProperties = false;  // nothing of them goes into the image files
  refhost::Renderer renderer(renderOptions);
  PageFiles files(o, input, output, renderer);
  // Set after construction because the two refer to each other: PageFiles takes the renderer in
  // its constructor, and the renderer then needs its address.
  renderer.options().rowConsumer = &files;

  const RunOutcome outcome = RunFile(
      input, settings, renderer,
      [&](refhost::RenderedPage& page, uint32_t number, std::string* error) {
        return files.FinishPage(page, number, error);
      },
      [&](uint32_t number) { files.SetNumber(number); });
  ReportMemoryProblems(input, outcome);
  if (!outcome.ok) {
    FileError(input, outcome.error);
    return kExitUnreadable;
  }
  // The run itself succeeded but no page matched, as with page 5 of a 3-page file: "has 3 pages,
  // no page 5". That still counts as a failure.
  if (files.Written() == 0) {
    const uint32_t pages = outcome.pagesSeen;
    if (o.allPages) {
      FileError(input, "has no pages");
    } else {
      FileError(input, "has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") + ", no page " +
                           std::to_string(o.page));
    }
    return kExitUnreadable;
  }
  // Pushes out the lines printed by FinishPage once the file is done, even when standard output is
  // a buffered pipe.
  std::fflush(stdout);
  return kExitOk;
}

// Writes one file's report to `out`. For JSON, `indent` counts levels of two spaces and `first`
// suppresses the comma before the object, so that several files can form one array.
int InfoFileOnce(const CliOptions& o, const std::string& input, FILE* out, int indent, bool first) {
  RunSettings settings = CommonSettings(o);
  // Properties come with each section start; the rows are not needed.
  settings.noImageData = true;
  settings.keepRows = false;
  settings.fullMetadata = o.allMetadata;
  settings.passThrough = o.passThrough;
  settings.openFlags = o.xmp == XmpMode::Service ? 0x100u : o.xmp == XmpMode::DataRef ? 0x80u : 0u;
  // No rows are decoded, so the pixel cap has nothing to protect.
  settings.maxPixels = 0;

  refhost::RenderOptions renderOptions;
  renderOptions.keepRows = false;
  refhost::Renderer renderer(renderOptions);

  const int pad = 2 * indent;
  const std::string inner(static_cast<size_t>(pad + 2), ' ');
  // The text report's first line gives the page count, known only at the end, so page texts wait
  // here. Past kHeldReportBytes they are released under a line without the count, and the count
  // follows as the last line. Two pages of 600 KiB each reach that point at the second.
  std::string held;        // text report held for its first line
  bool streaming = false;  // the first line went out without the count
  uint32_t pages = 0;
  // The page callback needs the format's id and name before RunFile returns, so RunFile's last
  // callback copies them here.
  RunOutcome opened;
  bool headDone = false;
  // Runs once, from the first page or, when no page came, after the run. A file that fails at once
  // therefore still yields a complete object with "ok" and "error".
  auto jsonHead = [&](const RunOutcome& outcome) {
    if (headDone) return;
    headDone = true;
    std::fprintf(out, "%s%s{\n%s\"file\": %s,\n%s\"formatId\": %u,\n%s\"formatName\": %s,\n%s\"pages\": [",
                 first ? "" : ",\n", std::string(static_cast<size_t>(pad), ' ').c_str(), inner.c_str(),
                 JsonText(input).c_str(), inner.c_str(), outcome.formatId, inner.c_str(),
                 JsonText(outcome.formatName).c_str(), inner.c_str());
  };

  const RunOutcome outcome = RunFile(
      input, settings, renderer,
      [&](refhost::RenderedPage& page, uint32_t number, std::string*) {
        WarnCutProperties(input, page, number, o.maxPropertyBytes);
        ++pages;
        if (o.json) {
          jsonHead(opened);
          // With indent 1 the object starts at column 2, its members at 4 and its pages at 6,
          // which is `pad` + 4.
          std::fprintf(out, "%s\n%s", pages == 1 ? "" : ",", Indented(JsonText(PageJson(page, number)), pad + 4).c_str());
        } else {
          held += PageText(page, number);
          if (!streaming && held.size() > kHeldReportBytes) {
            streaming = true;
            std::fprintf(out, "%s: %s (format %u)\n", input.c_str(), opened.formatName.c_str(), opened.formatId);
          }
          // Once streaming, each page goes out as it comes and `held` is emptied, which bounds the
          // memory used for long documents.
          if (streaming) {
            std::fputs(held.c_str(), out);
            held.clear();
          }
        }
        return true;
      },
      nullptr, [&](const RunOutcome& o) { opened = o; });
  ReportMemoryProblems(input, outcome);
  // The message goes to standard error in JSON mode too, besides the "error" member below.
  if (!outcome.ok) FileError(input, outcome.error);
  if (o.json) {
    jsonHead(outcome);
    // With no pages the array closes on the same line, as "[]"; otherwise the bracket goes on a
    // line of its own.
    std::fprintf(out, "%s],\n%s\"ok\": %s", pages == 0 ? "" : ("\n" + inner).c_str(), inner.c_str(),
                 outcome.ok ? "true" : "false");
    if (!outcome.ok) std::fprintf(out, ",\n%s\"error\": %s", inner.c_str(), JsonText(outcome.error).c_str());
    std::fprintf(out, "\n%s}", std::string(static_cast<size_t>(pad), ' ').c_str());
  } else if (streaming) {
    std::fputs(held.c_str(), out);
    std::fprintf(out, "%s: %u %s\n", input.c_str(), pages, pages == 1 ? "page" : "pages");
  } else if (outcome.ok || pages != 0) {
    // A file that failed before its first page prints nothing here; its error line is already out.
    // One that failed later still shows the pages it got.
    std::fputs(FileLine(input, outcome, pages).c_str(), out);
    std::fputs(held.c_str(), out);
  }
  return outcome.ok ? kExitOk : kExitUnreadable;
}

}  // namespace

// Allocation failures in the host's own work end the file with a message;
// the filter's callbacks catch theirs and the run reports them.
int ConvertFile(const CliOptions& o, const std::string& input, const std::string& output) {
  // Unwinding destroys the renderer and the page writer before the message is printed, so their
  // memory is free again, and the caller gets an ordinary exit status instead of an exception.
  try {
    return ConvertFileOnce(o, input, output);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(input);
  }
}

int InfoFile(const CliOptions& o, const std::string& input, FILE* out, int indent, bool first) {
  try {
    return InfoFileOnce(o, input, out, indent, first);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(input);
  }
}

}  // namespace rasterin_cli
