/*
 * Turns catalog facts about backup entries into Prometheus exposition text and writes it out.
 * ReadEntryMetrics collects one entry's figures into an EntryMetrics with three catalog queries.
 * FormatMetrics renders a list of those, plus optional round figures, family by family, escaping
 * each entry name once through EscapeLabelValue. WriteMetricsFile hands the finished text to a
 * whole-file replacement. Durations and times go out through Seconds with exactly three decimals,
 * so millisecond precision survives.
 */
#include "catalog/metrics.h"

#include <set>

#include "common/utf8.h"
#include "config/atomic_file.h"

namespace tarnby {
namespace {

// Splits milliseconds into whole seconds and a zero-padded three-digit fraction, e.g. 61005 gives
// "61.005" and -1500 gives "-1.500".
std::string Seconds(int64_t ms) {
  const char* sign = ms < 0 ? "-" : "";
  // The magnitude is negated in unsigned arithmetic, so even the most negative int64_t is handled
  // without signed overflow.
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  return Format("%s%llu.%03llu", sign, static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned long long>(magnitude % 1000));
}

std::string UnixSeconds(CatalogTime time) {
  return Seconds(std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

void Family(std::string& out, const char* name, const char* help) {
  out += Format("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const size_t length = Utf8SequenceLength(value, i);
    // A zero length marks a byte that does not start a valid sequence. Only that one byte is
    // replaced and the walk resumes at the next, so a bad three-byte run yields three replacement
    // characters.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Only single-byte characters can match the three escapes, and a multi-byte character is
    // copied whole. Tab and carriage return pass through raw.
    const char c = value[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.append(value.substr(i, length));
    i += length;
  }
  return out;
}

EntryMetrics ReadEntryMetrics(Catalog& catalog, const std::string& entry) {
  EntryMetrics metrics;
  metrics.entry = entry;
  // Uses the good backup's end time, falling back to its start when no end was recorded.
  if (std::optional<Attempt> good = catalog.LastGoodBackup(entry)) {
    metrics.last_good_time = good->ended.value_or(good->started);
    metrics.last_good_size = good->backup_size;
    metrics.last_good_compressed_size = good->compressed_size;
    metrics.last_good_duration = good->Duration();
  }
  // The newest attempt may have failed or still be running, so last_result can differ from the
  // good backup read above.
  if (std::optional<Attempt> last = catalog.LastAttempt(entry)) metrics.last_result = last->result;
  if (std::optional<Attempt> verified = catalog.LastVerification(entry))
    metrics.last_verification = verified->verification;
  return metrics;
}

std::string FormatMetrics(const std::vector<EntryMetrics>& entries,
                          const std::optional<RoundMetrics>& round) {
  // Each entry once, under the label it will carry.
  std::vector<std::pair<std::string, const EntryMetrics*>> labelled;
  // Deduplicates on the escaped label, not the raw name, because names differing only in invalid
  // bytes escape to one label. The first such entry wins.
  std::set<std::string> seen;
  for (const EntryMetrics& entry : entries) {
    std::string label = "entry=\"" + EscapeLabelValue(entry.entry) + "\"";
    if (seen.insert(label).second) labelled.emplace_back(std::move(label), &entry);
  }

  std::string out;
  // HELP and TYPE are written even when no entry has a value. An entry whose figure is empty
  // simply gets no sample.
  auto samples = [&](const char* name, const char* help, auto value_of) {
    Family(out, name, help);
    for (const auto& [label, entry] : labelled) {
      const std::optional<std::string> value = value_of(*entry);
      if (value) out += Format("%s{%s} %s\n", name, label.c_str(), value->c_str());
    }
  };
  samples("tarnby_last_good_backup_timestamp_seconds",
          "Unix time when the newest good backup of the entry finished.",
          [](const EntryMetrics& e) -> std::optional<std::string> {
            if (!e.last_good_time) return std::nullopt;
            return UnixSeconds(*e.last_good_time);
          });
  samples("tarnby_last_good_backup_size_bytes",
          "Size of the newest good backup file of the entry before compression.",
          [](const EntryMetrics& e) -> std::optional<std::string> {
            if (!e.last_good_size) return std::nullopt;
            return std::to_string(*e.last_good_size);
          });
  samples("tarnby_last_good_backup_compressed_size_bytes",
          "Size of the compressed file of the newest good backup of the entry.",
          [](const EntryMetrics& e) -> std::optional<std::string> {
            if (!e.last_good_compressed_size) return std::nullopt;
            return std::to_string(*e.last_good_compressed_size);
          });
  samples("tarnby_last_good_backup_duration_seconds",
          "How long the newest good backup of the entry took.",
          [](const EntryMetrics& e) -> std::optional<std::string> {
            if (!e.last_good_duration) return std::nullopt;
            return Seconds(e.last_good_duration->count());
          });

  // State sets: one sample per possible value, 1 for the current one.
  Family(out, "tarnby_last_attempt_result",
         "Result of the newest backup attempt of the entry (1 for the current result).");
  for (const auto& [label, entry] : labelled) {
    // An entry with no attempt emits no attempt-result samples. The verification family below
    // always emits, since last_verification defaults to none.
    if (!entry->last_result) continue;
    for (AttemptResult result : {AttemptResult::kOk, AttemptResult::kFailed,
                                 AttemptResult::kTerminated, AttemptResult::kRunning}) {
      out += Format("tarnby_last_attempt_result{%s,result=\"%s\"} %d\n", label.c_str(),
                    AttemptResultName(result), result == *entry->last_result ? 1 : 0);
    }
  }
  Family(out, "tarnby_last_verification_result",
         "Result of the newest verification of a backup of the entry (1 for the current "
         "result; none when no backup was verified).");
  for (const auto& [label, entry] : labelled) {
    for (VerifyResult result : {VerifyResult::kOk, VerifyResult::kFailed, VerifyResult::kNone}) {
      out += Format("tarnby_last_verification_result{%s,result=\"%s\"} %d\n", label.c_str(),
                    VerifyResultName(result), result == entry->last_verification ? 1 : 0);
    }
  }

  // Round figures are unlabelled single samples, present only once a round has finished.
  if (round) {
    Family(out, "tarnby_last_round_timestamp_seconds",
           "Unix time when the last backup round ended.");
    out += "tarnby_last_round_timestamp_seconds " + UnixSeconds(round->finished) + "\n";
    Family(out, "tarnby_last_round_failures", "Entries that failed in the last backup round.");
    out += Format("tarnby_last_round_failures %d\n", round->failures);
  }
  return out;
}

void WriteMetricsFile(const std::string& path, const std::string& text) {
  ReplaceWholeFile(path, text);
}

}  // namespace tarnby
