// One input through convert (see file_convert.h).
//
// A page whose rows arrive in output order (--orient none, or an
// orientation without a flip or a quarter turn) is streamed: each row goes
// to the PNG or PAM writer as the filter delivers it and no image is held.
// Other pages are stored, then turned and written; their stored samples
// move into the image when no turn is needed. Rows the filter never
// delivered are written black (opaque). A page is dropped once written, so
// memory stays flat in the page count; a write that fails, or a time limit
// that passes while writing, removes the partial file.
#include "file_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "document_run.h"
#include "rasterin/options.h"
#include "failure_reason.h"
#include "file_facts.h"
#include "output_names.h"
#include "refhost/image_writer.h"
#include "refhost/renderer.h"

namespace rasterin_cli {
namespace {

namespace fs = std::filesystem;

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

void AddMessage(ItemResult* r, const std::string& name, const std::string& text) {
  r->err += "rasterin: " + name + ": " + text + "\n";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool CreateParent(const std::string& path, std::string* error) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    *error = "cannot create the directory " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Explains a failure from the file's own structure.
std::string FailureText(const OpenedInput& input, const RunOutcome& outcome, const std::vector<PageSize>& decoded) {
  if (outcome.failureCode == 0) return outcome.error;
  FileFacts facts;
  if (input.fromStdin) {
    facts = ReadFileFacts(MemorySource(input.bytes.data(), input.bytes.size()));
  } else {
    facts = ReadFileFacts(FileSource(input.fd, input.size));
  }
  return ExplainFailure(outcome, facts, decoded).message;
}

}  // namespace

std::string ConvertOutputPath(const CliOptions& o, const InputItem& item, uint32_t page) {
  if (o.BatchOutput()) return BatchOutputPath(o, item.relativeDir, InputStem(item.path), page);
  return ExpandPattern(o.output, InputStem(item.path), page);
}

namespace {

// Where the pages of one input go: streamed rows straight to the writer,
// stored pages at their end; paths, partial names and renames as the batch
// runner expects them (see file_convert.h).
class PageFiles : public refhost::RowConsumer {
 public:
  PageFiles(const CliOptions& o, const InputItem& item, const OpenedInput& input, refhost::Renderer& renderer,
            ItemResult* result)
      : o_(o), item_(item), input_(input), renderer_(renderer), result_(result),
        toStdout_(!o.BatchOutput() && o.output == "-") {}
  void SetNumber(uint32_t number) { number_ = number; }
  uint32_t Written() const { return written_; }
  const std::vector<PageSize>& Decoded() const { return decoded_; }

  bool TakesRows(const refhost::RenderedPage& page) override {
    return Wanted(number_) && page.RowsInOutputOrder(o_.applyOrientation);
  }

  bool OnRow(const refhost::RenderedPage& page, uint32_t y, const uint8_t* pixels, std::string* error) override {
    if (!writer_.IsOpen() && !Open(page, number_, error)) return false;
    if (y != writer_.RowsWritten()) {
      *error = "row " + std::to_string(y + 1) + " arrived out of order";
      writer_.Abandon();
      return false;
    }
    return writer_.WriteRow(pixels, error);
  }

  // The end of a page's section: completes or writes its file.
  bool FinishPage(refhost::RenderedPage& page, uint32_t number, std::string* error) {
    decoded_.push_back({page.header.width, page.header.height});
    if (!Wanted(number)) return true;
    const std::string at = "page " + std::to_string(number);
    if (page.passThrough) {
      *error = at + ": the image data was handed over compressed and not decoded";
      return false;
    }
    // The filter's own account of damaged data (kExtDamageWarnings).
    if (const refhost::Property* w = page.properties.Find("Warning"); w != nullptr) {
      AddMessage(result_, input_.name, "warning: " + at + ": " + w->ValueText());
    }
    if (page.rowsReceived < page.header.height) {
      AddMessage(result_, input_.name,
                 "warning: " + at + " ended after " + std::to_string(page.rowsReceived) + " of " +
                     std::to_string(page.header.height) + " rows; the rest is black");
    }
    if (page.rowsStreamed) {
      if (!writer_.IsOpen() && !Open(page, number, error)) return false;
      // Rows never delivered: black, opaque.
      std::vector<uint8_t> black(writer_.RowBytes(), 0);
      if (page.hasAlpha) {
        const uint32_t channels = page.OutputChannels();
        for (size_t i = channels - 1; i < black.size(); i += channels) black[i] = 255;
      }
      while (writer_.RowsWritten() < writer_.Height()) {
        if (!writer_.WriteRow(black.data(), error) || !InTime(error)) return false;
      }
    } else {
      const refhost::Image image = page.TakeImage(o_.applyOrientation);
      if (image.pixels.empty()) {
        *error = at + " has no pixels to write (" + std::to_string(page.header.width) + " x " +
                 std::to_string(page.header.height) + ")";
        return false;
      }
      if (!Open(page, number, error)) return false;
      const uint64_t rowBytes = image.RowBytes();
      for (uint32_t y = 0; y < image.height; ++y) {
        if (!writer_.WriteRow(image.pixels.data() + y * rowBytes, error) || !InTime(error)) return false;
      }
    }
    const uint32_t width = page.OrientedWidth(o_.applyOrientation);
    const uint32_t height = writer_.Height();
    if (!writer_.Finish(error)) return false;
    if (!toStdout_) {
      if (written_ == 0) {
        firstFinal_ = finalPath_;
        firstPartial_ = writePath_;
      } else if (std::rename(writePath_.c_str(), finalPath_.c_str()) != 0) {
        *error = "cannot rename " + writePath_ + " to " + finalPath_ + ": " + std::strerror(errno);
        std::remove(writePath_.c_str());
        return false;
      }
      char line[128];
      std::snprintf(line, sizeof line, " (%u x %u, %s)\n", width, height, ChannelText(page.OutputChannels()));
      result_->out += input_.name + " page " + std::to_string(number) + " -> " + finalPath_ + line;
    }
    ++written_;
    result_->pages = written_;
    return true;
  }

  // The first page goes in place last, and also after a failure later in
  // the file: what was converted is kept.
  bool PlaceFirst() {
    if (firstPartial_.empty() || std::rename(firstPartial_.c_str(), firstFinal_.c_str()) == 0) return true;
    AddMessage(result_, input_.name,
               "cannot rename " + firstPartial_ + " to " + firstFinal_ + ": " + std::strerror(errno));
    std::remove(firstPartial_.c_str());
    return false;
  }

 private:
  bool Wanted(uint32_t number) const { return o_.allPages || number == o_.page; }

  bool InTime(std::string* error) {
    if (!PastDeadline(renderer_)) return true;
    writer_.Abandon();
    *error = "time limit";  // RunFile replaces it with the time-limit message
    return false;
  }

  bool Open(const refhost::RenderedPage& page, uint32_t number, std::string* error) {
    if (!toStdout_) {
      finalPath_ = ConvertOutputPath(o_, item_, number);
      writePath_ = PartialPath(finalPath_);
      if (!CreateParent(finalPath_, error)) return false;
    }
    refhost::ImageFileOptions options;
    options.twoLevel = page.TwoLevel();
    // A quarter turn swaps what the two resolutions measure.
    const bool swapped = page.QuarterTurned(o_.applyOrientation);
    options.xDpi = swapped ? page.header.yResolution : page.header.xResolution;
    options.yDpi = swapped ? page.header.xResolution : page.header.yResolution;
    options.pngLevel = o_.pngLevel;
    // The writer is chosen by the format the output's name (or --format) gives.
    const refhost::ImageFileType type =
        refhost::ImageFileTypeFor(toStdout_ ? std::string(FormatExtension(o_.format)) : finalPath_);
    const uint32_t width = page.OrientedWidth(o_.applyOrientation);
    const uint32_t height = page.OrientedHeight(o_.applyOrientation);
    // Standard output takes the rows as they come, like a file; a file
    // that fails part way leaves there what was written, and exit status 1.
    if (toStdout_) {
      return writer_.OpenDescriptor(STDOUT_FILENO, "standard output", type, width, height, page.OutputChannels(),
                                    options, error);
    }
    return writer_.Open(writePath_, type, width, height, page.OutputChannels(), options, error);
  }

  const CliOptions& o_;
  const InputItem& item_;
  const OpenedInput& input_;
  refhost::Renderer& renderer_;
  ItemResult* result_;
  const bool toStdout_;
  refhost::ImageFileWriter writer_;
  std::string finalPath_, writePath_;
  std::string firstFinal_, firstPartial_;
  std::vector<PageSize> decoded_;
  uint32_t number_ = 0;
  uint32_t written_ = 0;
};

ItemResult ConvertOnce(const InputItem& item, const CliOptions& o) {
  ItemResult result;
  const bool toStdout = !o.BatchOutput() && o.output == "-";
  const uint32_t firstPage = o.allPages ? 1 : o.page;
  if (o.skipExisting && !toStdout && Exists(ConvertOutputPath(o, item, firstPage))) {
    result.skipped = true;
    return result;
  }

  OpenedInput input;
  std::string openError;
  if (!OpenInput(item, &input, &openError)) {
    result.exitCode = 1;
    AddMessage(&result, item.path == "-" ? "<stdin>" : item.path, openError);
    return result;
  }

  RunSettings settings;
  settings.formatId = o.formatId;
  settings.extensions = o.Extensions();
  settings.maxMemory = o.maxMemory;
  settings.maxPixels = o.maxPixels;
  settings.timeLimitSeconds = o.timeLimitSeconds;
  settings.onlyPage = o.allPages ? 0 : o.page;
  settings.lastPage = o.allPages ? 0 : o.page;
  if (input.fromStdin) settings.bytes = &input.bytes;

  refhost::RenderOptions renderOptions;
  renderOptions.applyOrientation = o.applyOrientation;
  // Of the properties only the filter's warning is shown; the rest go into
  // no image file and are not kept.
  renderOptions.keepPropertyNames = {"Warning"};
  refhost::Renderer renderer(renderOptions);
  PageFiles files(o, item, input, renderer, &result);
  renderer.options().rowConsumer = &files;

  const RunOutcome outcome = RunFile(
      input.name, settings, renderer,
      [&](refhost::RenderedPage& page, uint32_t number, std::string* error) {
        return files.FinishPage(page, number, error);
      },
      [&](uint32_t number) { files.SetNumber(number); });
  if (!outcome.memoryProblems.empty()) {
    AddMessage(&result, input.name, "warning: the filter did not give back all memory: " + outcome.memoryProblems);
  }
  if (!files.PlaceFirst()) result.exitCode = 1;
  if (!outcome.ok) {
    AddMessage(&result, input.name, FailureText(input, outcome, files.Decoded()));
    result.exitCode = 1;
    return result;
  }
  if (files.Written() == 0) {
    const uint32_t pages = outcome.pagesSeen;
    if (o.allPages) {
      AddMessage(&result, input.name, "has no pages");
    } else {
      AddMessage(&result, input.name,
                 "has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") + ", no page " +
                     std::to_string(o.page));
    }
    result.exitCode = 1;
  }
  return result;
}

}  // namespace

// An allocation failure in the host's own work ends the file with a
// message (the filter's callbacks catch theirs and the run reports them).
ItemResult ConvertFile(const InputItem& item, const CliOptions& o) {
  try {
    return ConvertOnce(item, o);
  } catch (const std::bad_alloc&) {
    ItemResult result;
    result.exitCode = 1;
    AddMessage(&result, item.path == "-" ? "<stdin>" : item.path, "stopped: out of memory in the host");
    return result;
  }
}

}  // namespace rasterin_cli
