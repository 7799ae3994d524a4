// Backup figures in the Prometheus text exposition format, written for the node
// exporter's textfile collector. Formatting is pure and thread-safe;
// ReadEntryMetrics uses the caller's Catalog, so it runs on that Catalog's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace tarnby {

// What the metrics say about one entry; a figure not known is left out.
struct EntryMetrics {
  std::string entry;
  std::optional<CatalogTime> last_good_time;  // when the newest good backup finished
  std::optional<int64_t> last_good_size;
  std::optional<int64_t> last_good_compressed_size;
  std::optional<std::chrono::milliseconds> last_good_duration;
  std::optional<AttemptResult> last_result;  // of the newest attempt
  VerifyResult last_verification = VerifyResult::kNone;
};

struct RoundMetrics {
  CatalogTime finished;
  int failures = 0;
};

// The entry's figures from the catalog.
EntryMetrics ReadEntryMetrics(Catalog& catalog, const std::string& entry);

// The whole exposition: each family's HELP and TYPE, then one sample per entry
// (entries whose label repeats an earlier one are dropped, as the collector would
// refuse the file). round is empty before the first round.
std::string FormatMetrics(const std::vector<EntryMetrics>& entries,
                          const std::optional<RoundMetrics>& round);

// A label value between its quotes: backslash, quote and line feed escaped, and
// bytes that are not UTF-8 replaced by U+FFFD (the format allows only UTF-8).
std::string EscapeLabelValue(std::string_view value);

// Replaces path whole (a hidden temporary file beside it, synced and renamed), so
// the collector never reads half a file; name it "*.prom" for the collector.
// Raises FileCreateError naming path.
void WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace tarnby
