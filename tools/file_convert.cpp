// One input through convert (see file_convert.h).
#include "file_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A temporary file for an image bound for standard output; its extension
// picks the writer.
std::string TemporaryImagePath(ImageFormat format) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return "";
  std::string path = (dir / "rasterin-XXXXXX").string() + FormatExtension(format);
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return "";
  close(fd);
  return path;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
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

ItemResult ConvertFile(const InputItem& item, const CliOptions& o) {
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
  settings.extensions = o.strict ? 0u : kExtensionsAll;
  settings.maxMemory = o.maxMemory;
  settings.maxPixels = o.maxPixels;
  settings.timeLimitSeconds = o.timeLimitSeconds;
  settings.onlyPage = o.allPages ? 0 : o.page;
  settings.lastPage = o.allPages ? 0 : o.page;
  if (input.fromStdin) settings.bytes = &input.bytes;

  refhost::RenderOptions renderOptions;
  renderOptions.applyOrientation = o.applyOrientation;
  renderOptions.maxImageBytes = o.maxMemory;
  refhost::Renderer renderer(renderOptions);

  std::string stdoutImage;  // the temporary file of OUTPUT -
  std::string firstFinal, firstPartial;
  std::vector<PageSize> decoded;
  uint32_t written = 0;

  auto onPage = [&](refhost::RenderedPage& page, uint32_t number, std::string* error) {
    decoded.push_back({page.header.width, page.header.height});
    if (!o.allPages && number != o.page) return true;
    if (page.passThrough) {
      *error = "page " + std::to_string(number) + ": the image data was handed over compressed and not decoded";
      return false;
    }
    // The filter's own account of damaged data (kExtDamageWarnings).
    if (const refhost::Property* w = page.properties.Find("Warning"); w != nullptr) {
      AddMessage(&result, input.name, "warning: page " + std::to_string(number) + ": " + w->ValueText());
    }
    if (page.rowsReceived < page.header.height) {
      AddMessage(&result, input.name,
                 "warning: page " + std::to_string(number) + " ended after " + std::to_string(page.rowsReceived) +
                     " of " + std::to_string(page.header.height) + " rows; the rest is black");
    }
    const refhost::Image image = page.ToImage(o.applyOrientation);
    // Free the stored rows at once: with --all only one page is held.
    page.samples = {};
    page.alpha = {};
    if (image.pixels.empty()) {
      *error = "page " + std::to_string(number) + " has no pixels to write (" + std::to_string(page.header.width) +
               " x " + std::to_string(page.header.height) + ")";
      return false;
    }
    std::string finalPath, writePath;
    if (toStdout) {
      stdoutImage = TemporaryImagePath(o.format);
      if (stdoutImage.empty()) {
        *error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
      }
      writePath = stdoutImage;
    } else {
      finalPath = ConvertOutputPath(o, item, number);
      writePath = PartialPath(finalPath);
      if (!CreateParent(finalPath, error)) return false;
    }
    std::string writeError;
    if (!refhost::WriteImageFile(writePath, image, &writeError)) {
      *error = writeError;
      return false;
    }
    if (!toStdout) {
      if (written == 0) {
        firstFinal = finalPath;
        firstPartial = writePath;
      } else if (std::rename(writePath.c_str(), finalPath.c_str()) != 0) {
        *error = "cannot rename " + writePath + " to " + finalPath + ": " + std::strerror(errno);
        std::remove(writePath.c_str());
        return false;
      }
      char line[128];
      std::snprintf(line, sizeof line, " (%u x %u, %s)\n", image.width, image.height, ChannelText(image.channels));
      result.out += input.name + " page " + std::to_string(number) + " -> " + finalPath + line;
    }
    ++written;
    result.pages = written;
    return true;
  };

  const RunOutcome outcome = RunFile(input.name, settings, renderer, onPage);
  if (!outcome.memoryProblems.empty()) {
    AddMessage(&result, input.name, "warning: the filter did not give back all memory: " + outcome.memoryProblems);
  }
  // The first page goes in place last, and also after a failure later in
  // the file: what was converted is kept.
  if (!firstPartial.empty() && std::rename(firstPartial.c_str(), firstFinal.c_str()) != 0) {
    AddMessage(&result, input.name,
               "cannot rename " + firstPartial + " to " + firstFinal + ": " + std::strerror(errno));
    std::remove(firstPartial.c_str());
    result.exitCode = 1;
  }
  if (!stdoutImage.empty()) {
    if (outcome.ok && !ReadWholeFile(stdoutImage, &result.out)) {
      AddMessage(&result, input.name, "cannot read back the temporary image " + stdoutImage);
      result.exitCode = 1;
    }
    std::remove(stdoutImage.c_str());
  }
  if (!outcome.ok) {
    AddMessage(&result, input.name, FailureText(input, outcome, decoded));
    result.exitCode = 1;
    return result;
  }
  if (written == 0) {
    const size_t pages = renderer.pages().size();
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

}  // namespace rasterin_cli
