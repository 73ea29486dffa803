// One input through info (see file_info.h).
#include "file_info.h"

#include <new>

#include "document_run.h"
#include "rasterin/options.h"
#include "info_report.h"

namespace rasterin_cli {
namespace {

void WarnCutProperties(const std::string& name, const refhost::RenderedPage& page, uint32_t number, uint64_t cap,
                       ItemResult* result) {
  for (const refhost::Property& p : page.properties.properties) {
    if (!p.cut) continue;
    const std::string what = p.name.empty() ? "property " + std::to_string(p.id) : p.name;
    result->err += "rasterin: " + name + ": warning: page " + std::to_string(number) + ": " + what +
                   ": value cut to its first " + std::to_string(p.keptCharacters) + " of " +
                   std::to_string(p.receivedCharacters) + " characters (--max-property " + std::to_string(cap) +
                   ")\n";
  }
}

// The filter's account of damaged JPEG data (kExtDamageWarnings), one line
// per page as convert prints it.
void WarnDamage(const std::string& name, const refhost::RenderedPage& page, uint32_t number, ItemResult* result) {
  for (const std::string& w : DamageWarnings(page)) {
    result->err += "rasterin: " + name + ": warning: page " + std::to_string(number) + ": " + w + "\n";
  }
}

// Whether info reads the JPEG data of the file through to learn of damage:
// there is some (a JPEG file, or directories of compression 6 or 7), and
// no JPEG page is larger than `maxPixels` (width x height, 0 no cap), the
// cap convert applies, so info takes no longer than converting would.
bool ReadJpegThrough(const FileFacts& facts, uint64_t maxPixels) {
  auto within = [maxPixels](uint64_t width, uint64_t height) { return maxPixels == 0 || width * height <= maxPixels; };
  if (facts.container == Container::Jpeg || facts.container == Container::MacBinaryJpeg) {
    return facts.jpeg.sofMarker != 0 && within(facts.jpeg.width, facts.jpeg.height);
  }
  bool any = false;
  for (const DirectoryFacts& d : facts.directories) {
    if (d.Compression() != 6 && d.Compression() != 7) continue;
    any = true;
    if (!within(d.width.value_or(0), d.height.value_or(0))) return false;
  }
  return any;
}

ItemResult InfoOnce(const InputItem& item, const CliOptions& o, const OutputWriter& write) {
  ItemResult result;
  FileReport report;
  report.path = item.path;
  OpenedInput input;
  std::string openError;
  report.opened = OpenInput(item, &input, &openError);
  report.name = input.name.empty() ? item.path : input.name;
  // The stored structure first, so each page of the filter is reported (and
  // dropped) as soon as its section ends.
  if (report.opened) {
    if (input.fromStdin) {
      report.facts = ReadFileFacts(MemorySource(input.bytes.data(), input.bytes.size()));
    } else {
      report.facts = ReadFileFacts(FileSource(input.fd, input.size));
    }
  }
  const StreamedReport::Form form = o.json == JsonMode::Array   ? StreamedReport::Form::Json
                                    : o.json == JsonMode::Lines ? StreamedReport::Form::JsonLine
                                                                : StreamedReport::Form::Text;
  // Inside the --json array each file's object is indented one level.
  StreamedReport stream(form, report, write, o.json == JsonMode::Array ? 2 : 0);
  if (!report.opened) {
    report.error = openError;
  } else {
    RunSettings settings;
    settings.formatId = o.formatId;
    settings.extensions = o.Extensions();
    // The reasons of the pages written before the run ends are those of its bits.
    report.outcome.extensions = settings.extensions;
    settings.maxMemory = o.maxMemory;
    settings.maxPropertyBytes = o.maxPropertyBytes;
    settings.timeLimitSeconds = o.timeLimitSeconds;
    // Properties come with each section start; the rows are not needed, so
    // the pixel cap has nothing to protect. JPEG data is decoded (its rows
    // dropped) when the filter may warn of damage in it, which it learns
    // only by reading the data through.
    settings.noImageData = (settings.extensions & kExtDamageWarnings) == 0 || o.passThrough ||
                           !ReadJpegThrough(report.facts, o.maxPixels);
    settings.keepRows = false;
    settings.maxPixels = 0;
    settings.fullMetadata = o.allMetadata;
    settings.passThrough = o.passThrough;
    settings.openFlags = o.xmp == XmpMode::Service ? 0x100u : o.xmp == XmpMode::DataRef ? 0x80u : 0u;
    if (input.fromStdin) settings.bytes = &input.bytes;

    refhost::RenderOptions renderOptions;
    renderOptions.keepRows = false;
    renderOptions.keepNumberFormats = false;  // the report shows none
    refhost::Renderer renderer(renderOptions);
    uint64_t handed = 0;
    try {
      report.outcome = RunFile(
          report.name, settings, renderer,
          [&](refhost::RenderedPage& page, uint32_t number, std::string*) {
            WarnCutProperties(report.name, page, number, o.maxPropertyBytes, &result);
            WarnDamage(report.name, page, number, &result);
            stream.AddPage(page);
            ++handed;
            return true;
          },
          nullptr,
          [&](const RunOutcome& opened) {
            // The report's first part names the format.
            report.outcome.formatId = opened.formatId;
            report.outcome.formatName = opened.formatName;
          });
    } catch (const std::bad_alloc&) {
      // The pages written so far stay; the report ends with the failure.
      report.outcome.ok = false;
      report.outcome.error = "stopped: out of memory in the host";
      report.outcome.failureCode = 0;
    }
    // A page whose section did not end (the run stopped in it) is reported
    // with what it gave.
    if (renderer.PageCount() > handed && renderer.LastPage() != nullptr) stream.AddPage(*renderer.LastPage());
    if (!report.outcome.memoryProblems.empty()) {
      result.err += "rasterin: " + report.name +
                    ": warning: the filter did not give back all memory: " + report.outcome.memoryProblems + "\n";
    }
    if (!report.outcome.ok) {
      report.failure = ExplainFailure(report.outcome, report.facts, stream.Decoded());
      report.error = report.failure.message;
    }
  }
  if (!report.error.empty()) {
    result.exitCode = 1;
    result.err += "rasterin: " + report.name + ": " + report.error + "\n";
  }
  result.pages = static_cast<uint32_t>(stream.Pages());
  stream.Finish();
  if (o.json == JsonMode::Lines) result.out = "\n";
  return result;
}

}  // namespace

// An allocation failure in the host's own work ends the file with a
// message (the filter's callbacks catch theirs and the run reports them).
ItemResult InfoFile(const InputItem& item, const CliOptions& o, const OutputWriter& write) {
  try {
    return InfoOnce(item, o, write);
  } catch (const std::bad_alloc&) {
    ItemResult result;
    result.exitCode = 1;
    result.err = "rasterin: " + (item.path == "-" ? std::string("<stdin>") : item.path) +
                 ": stopped: out of memory in the host\n";
    return result;
  }
}

}  // namespace rasterin_cli
