// rasterin: converts TIFF and JPEG pages to PNG or PAM and reports their
// description and document properties, through the linked filter on the
// reference host.
//
// Exit status: 0 success, 1 a file could not be read (or a limit refused
// it), 2 usage error. Messages about a file name it, what was refused and
// the status code.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_options.h"
#include "document_run.h"
#include "info_report.h"
#include "refhost/image_writer.h"
#include "refhost/renderer.h"

#ifndef RASTERIN_VERSION
#define RASTERIN_VERSION "unknown"
#endif

namespace rasterin_cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

void FileError(const std::string& path, const std::string& message) {
  std::fprintf(stderr, "rasterin: %s: %s\n", path.c_str(), message.c_str());
}

void ReportMemoryProblems(const std::string& path, const RunOutcome& outcome) {
  if (!outcome.memoryProblems.empty()) {
    FileError(path, "warning: the filter did not give back all memory: " + outcome.memoryProblems);
  }
}

RunSettings CommonSettings(const CliOptions& o) {
  RunSettings s;
  s.formatId = o.formatId;
  s.maxMemory = o.maxMemory;
  s.maxPixels = o.maxPixels;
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

int Convert(const CliOptions& o) {
  const std::string& input = o.inputs.front();
  RunSettings settings = CommonSettings(o);
  settings.onlyPage = o.allPages ? 0 : o.page;
  settings.lastPage = o.allPages ? 0 : o.page;

  refhost::RenderOptions renderOptions;
  renderOptions.applyOrientation = o.applyOrientation;
  renderOptions.maxImageBytes = o.maxMemory;
  refhost::Renderer renderer(renderOptions);

  uint32_t written = 0;
  auto onPage = [&](refhost::RenderedPage& page, uint32_t number, std::string* error) {
    if (!o.allPages && number != o.page) return true;
    if (page.passThrough) {
      *error = "page " + std::to_string(number) +
               ": the image data was handed over compressed and not decoded";
      return false;
    }
    if (page.rowsReceived < page.header.height) {
      FileError(input, "warning: page " + std::to_string(number) + " ended after " +
                           std::to_string(page.rowsReceived) + " of " +
                           std::to_string(page.header.height) + " rows; the rest is black");
    }
    const refhost::Image image = page.ToImage(o.applyOrientation);
    // Free the stored rows at once: with --all only one page is held.
    page.samples = {};
    page.alpha = {};
    const std::string path = o.allPages ? OutputPathForPage(o.output, number) : o.output;
    if (image.pixels.empty()) {
      *error = "page " + std::to_string(number) + " has no pixels to write (" +
               std::to_string(page.header.width) + " x " + std::to_string(page.header.height) + ")";
      return false;
    }
    std::string writeError;
    if (!refhost::WriteImageFile(path, image, &writeError)) {
      *error = writeError;
      return false;
    }
    std::printf("%s page %u -> %s (%u x %u, %s)\n", input.c_str(), number, path.c_str(), image.width,
                image.height, ChannelText(image.channels));
    ++written;
    return true;
  };

  const RunOutcome outcome = RunFile(input, settings, renderer, onPage);
  ReportMemoryProblems(input, outcome);
  if (!outcome.ok) {
    FileError(input, outcome.error);
    return kExitUnreadable;
  }
  if (written == 0) {
    const size_t pages = renderer.pages().size();
    if (o.allPages) {
      FileError(input, "has no pages");
    } else {
      FileError(input, "has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                           ", no page " + std::to_string(o.page));
    }
    return kExitUnreadable;
  }
  std::fflush(stdout);
  return kExitOk;
}

int Info(const CliOptions& o) {
  int status = kExitOk;
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const std::string& input : o.inputs) {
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
    FileReport report;
    report.path = input;
    report.outcome = RunFile(input, settings, renderer, nullptr);
    report.pages = renderer.pages();
    ReportMemoryProblems(input, report.outcome);
    if (!report.outcome.ok) {
      FileError(input, report.outcome.error);
      status = kExitUnreadable;
    }
    if (o.json) {
      all.push_back(ReportJson(report));
    } else if (report.outcome.ok || !report.pages.empty()) {
      std::fputs(ReportText(report).c_str(), stdout);
    }
  }
  if (o.json) {
    const nlohmann::ordered_json& doc = o.inputs.size() == 1 ? all.front() : all;
    std::puts(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  }
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace rasterin_cli

int main(int argc, char** argv) {
  using namespace rasterin_cli;
  CliOptions options;
  std::string error;
  if (!ParseCommandLine(argc, argv, &options, &error)) {
    std::fprintf(stderr, "rasterin: %s\n%s", error.c_str(), UsageText());
    return kExitUsage;
  }
  switch (options.command) {
    case Command::Help:
      std::fputs(UsageText(), stdout);
      return kExitOk;
    case Command::Version:
      std::printf("rasterin %s\n", RASTERIN_VERSION);
      return kExitOk;
    case Command::Convert:
      return Convert(options);
    case Command::Info:
      return Info(options);
    case Command::None:
      break;
  }
  std::fprintf(stderr, "rasterin: no command given\n%s", UsageText());
  return kExitUsage;
}
