// The decision log's report on any file content: no crash; the content read
// whole and read in two pieces, cut where its first byte says, give the same
// report; the JSON parses and holds the counts; the text holds only
// printable ASCII and line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/decision_report.h"

namespace {

bool IsPrintableText(const std::string& text) {
  for (const char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Bounds that most lines of the corpus fall in, and none at all.
  for (const CReportOptions& options :
       {CReportOptions{"2026-12-08", "2026-12-14", ""}, CReportOptions{}}) {
    CDecisionReport report;
    AddDecisionLogText(input, options, &report);

    CDecisionReport pieces;
    CDecisionLogReader reader(options, &pieces);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    reader.Feed(input.substr(0, cut));
    reader.Feed(input.substr(cut));
    reader.Finish();

    const std::string json = ReportJson(report, options);
    if (json.empty() || json.back() != '\n' || ReportJson(pieces, options) != json) std::abort();
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || doc["unreadable"] != report.Unreadable() ||
        doc["cut"] != report.Cut() || doc["dropped"] != report.Dropped() ||
        doc["accounts"].size() != report.Accounts().size()) {
      std::abort();
    }

    const std::string text = ReportText(report, options);
    if (text.empty() || text.back() != '\n' || !IsPrintableText(text)) std::abort();
  }
  return 0;
}
