// One input through info (see file_info.h).
#include "file_info.h"

#include "document_run.h"
#include "rasterin/options.h"
#include "info_report.h"

namespace rasterin_cli {
namespace {

// An object of the --json array: pretty, indented one level.
std::string ArrayMember(const nlohmann::ordered_json& j) {
  const std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

ItemResult InfoFile(const InputItem& item, const CliOptions& o) {
  ItemResult result;
  FileReport report;
  report.path = item.path;
  OpenedInput input;
  std::string openError;
  report.opened = OpenInput(item, &input, &openError);
  report.name = input.name.empty() ? item.path : input.name;
  if (!report.opened) {
    report.error = openError;
  } else {
    RunSettings settings;
    settings.formatId = o.formatId;
    settings.extensions = o.strict ? 0u : kExtensionsAll;
    settings.maxMemory = o.maxMemory;
    settings.timeLimitSeconds = o.timeLimitSeconds;
    // Properties come with each section start; the rows are not needed, so
    // the pixel cap has nothing to protect.
    settings.noImageData = true;
    settings.keepRows = false;
    settings.maxPixels = 0;
    settings.fullMetadata = o.allMetadata;
    settings.passThrough = o.passThrough;
    settings.openFlags = o.xmp == XmpMode::Service ? 0x100u : o.xmp == XmpMode::DataRef ? 0x80u : 0u;
    if (input.fromStdin) settings.bytes = &input.bytes;

    refhost::RenderOptions renderOptions;
    renderOptions.keepRows = false;
    refhost::Renderer renderer(renderOptions);
    report.outcome = RunFile(report.name, settings, renderer, nullptr);
    report.pages = renderer.pages();
    if (input.fromStdin) {
      report.facts = ReadFileFacts(MemorySource(input.bytes.data(), input.bytes.size()));
    } else {
      report.facts = ReadFileFacts(FileSource(input.fd, input.size));
    }
    if (!report.outcome.memoryProblems.empty()) {
      result.err += "rasterin: " + report.name +
                    ": warning: the filter did not give back all memory: " + report.outcome.memoryProblems + "\n";
    }
    if (!report.outcome.ok) {
      std::vector<PageSize> decoded;
      for (const refhost::RenderedPage& p : report.pages) {
        if (p.hasHeader) decoded.push_back({p.header.width, p.header.height});
      }
      report.failure = ExplainFailure(report.outcome, report.facts, decoded);
      report.error = report.failure.message;
    }
  }
  if (!report.error.empty()) {
    result.exitCode = 1;
    result.err += "rasterin: " + report.name + ": " + report.error + "\n";
  }
  size_t pages = 0;
  for (const refhost::RenderedPage& p : report.pages) pages += p.hasHeader;
  result.pages = static_cast<uint32_t>(pages);

  switch (o.json) {
    case JsonMode::Array:
      result.out = ArrayMember(ReportJson(report));
      break;
    case JsonMode::Lines:
      result.out = ReportJson(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      break;
    case JsonMode::None:
      // A file refused before anything was learnt has only its message.
      if (report.opened && (report.error.empty() || !ReportPages(report).empty())) result.out = ReportText(report);
      break;
  }
  return result;
}

}  // namespace rasterin_cli
