/*
 * Reads the configuration and the backup catalog into one StatusReport, then renders it as a
 * table, as JSON, or as a one-line monitoring verdict. RunStatusMode picks the mode; RunStatus and
 * RunCheck each call ReadStatus, take one clock reading with Now, and hand the report to
 * StatusTable, StatusJson or CheckEntries, which calls JudgeEntry per entry. Everything after
 * ReadStatus works only on the report and the clock passed in, with no shared state between calls.
 */
#include "daemon/status_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>

#include "common/display_text.h"
#include "common/error.h"
#include "common/json_text.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"
#include "config/locations.h"

namespace tarnby {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SystemTime = std::chrono::system_clock::time_point;

// A fixed 24 hours: JudgeEntry's grace is max_age beyond this, and the window in which a run makes
// an entry due is this long.
constexpr hours kDay{24};

// The configuration must exist: the readers would take a missing file as an
// empty one and report no entries at all.
void CheckConfigurationExists() {
  const std::string path = GetConfigFileName();
  if (access(path.c_str(), F_OK) != 0) {
    // Taken at once: expanding the name may call getcwd, which sets errno too.
    const int code = errno;
    throw FileOpenError(FileOpenErrorMessage(path, code));
  }
}

// Any path that stat can reach counts as present; only ENOENT means "not written yet". Every other
// failure, such as EACCES on a parent directory, raises CatalogError rather than letting the
// report claim there is no catalog.
bool CatalogExists(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return true;
  const int code = errno;
  if (code == ENOENT) return false;
  throw CatalogError(Format("Cannot read the backup catalog \"%s\": %s",
                            ExpandFileName(path).c_str(), SysErrorMessage(code).c_str()));
}

// "yyyy-mm-dd hh:mm" in local time.
std::string ShortLocal(LocalTime t) { return FormatDateTime(t).substr(0, 16); }
// Catalog times are system time and are turned into local time first, so they read in the same
// zone as the schedule's NEXT RUN column.
std::string ShortLocal(SystemTime t) { return ShortLocal(ToLocalTime(t)); }

// Whole units, truncated, with a coarser pair once the age grows: 45 s gives "45s", 3700 s gives
// "1h01m", 90061 s is still under 48 hours and gives "25h01m", and 200000 s gives "2d07h". A
// negative age gives "0s".
std::string AgeText(milliseconds age) {
  const int64_t total = std::chrono::duration_cast<seconds>(age).count();
  if (total < 0) return "0s";
  if (total < 60) return std::to_string(total) + "s";
  if (total < 3600) return std::to_string(total / 60) + "m";
  if (total < 48 * 3600)
    return Format("%lldh%02lldm", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60));
  return Format("%lldd%02lldh", static_cast<long long>(total / 86400),
                static_cast<long long>(total / 3600 % 24));
}

// An attempt with no end time is taken as ended when it started.
SystemTime EndOf(const Attempt& attempt) { return attempt.ended.value_or(attempt.started); }

// The file to restore from: the compressed copy replaces the backup file.
const std::string& FileOf(const Attempt& attempt) {
  return attempt.compressed_file.empty() ? attempt.backup_file : attempt.compressed_file;
}

// Equal start times are ordered by the larger id, so two attempts never compare as equal unless
// they share an id.
bool IsNewer(const Attempt& a, const Attempt& b) {
  return a.started != b.started ? a.started > b.started : a.id > b.id;
}

// The newest verification failed and no good backup came after it.
bool VerificationFailed(const EntryState& entry) {
  const std::optional<Attempt>& verification = entry.last_verification;
  return verification && verification->verification == VerifyResult::kFailed &&
         (!entry.last_good || IsNewer(*verification, *entry.last_good));
}

// Precedence: FAILED, then ok when the newest good backup verified, then pending when Verify is on
// and a good backup exists, else "-".
std::string VerifiedText(const EntryState& entry) {
  if (VerificationFailed(entry)) return "FAILED";
  if (entry.last_good && entry.last_good->verification == VerifyResult::kOk) return "ok";
  if (entry.verify && entry.last_good) return "pending";
  return "-";
}

// Milliseconds shown as seconds with three decimals: 1500 ms gives "1.500".
std::string Seconds(milliseconds value) {
  return Format("%.3f", static_cast<double>(value.count()) / 1000.0);
}

std::string OptionalNumber(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : "null";
}

std::string OptionalTime(std::optional<SystemTime> t) {
  return t ? JsonQuote(FormatUtc(*t)) : "null";
}

// Items are already JSON text and are joined as they stand, unquoted.
std::string JsonList(const std::vector<std::string>& raw_items) {
  std::string out = "[";
  for (size_t i = 0; i < raw_items.size(); ++i) out += (i ? ", " : "") + raw_items[i];
  return out + "]";
}

std::string AttemptJson(const Attempt& a) {
  const std::optional<milliseconds> duration = a.Duration();
  return JsonObject()
      .Add("id", a.id)
      .Add("started", FormatUtc(a.started))
      .AddRaw("ended", OptionalTime(a.ended))
      .AddRaw("duration_seconds", duration ? Seconds(*duration) : "null")
      .Add("result", AttemptResultName(a.result))
      .Add("error", a.error)
      .Text();
}

// The "file" field is the one to restore from (see FileOf), listed beside both backup_file and
// compressed_file. age_seconds is floored and is not clamped at zero.
std::string GoodBackupJson(const Attempt& a, const CheckClock& clock) {
  const milliseconds age = std::chrono::floor<milliseconds>(clock.now - EndOf(a));
  return JsonObject()
      .Add("id", a.id)
      .Add("started", FormatUtc(a.started))
      .Add("ended", FormatUtc(EndOf(a)))
      .Add("age_seconds", static_cast<int64_t>(std::chrono::floor<seconds>(age).count()))
      .Add("file", FileOf(a))
      .Add("backup_file", a.backup_file)
      .AddRaw("size", OptionalNumber(a.backup_size))
      .AddRaw("compressed_file", a.compressed_file.empty() ? "null" : JsonQuote(a.compressed_file))
      .AddRaw("compressed_size", OptionalNumber(a.compressed_size))
      .Add("verification", VerifyResultName(a.verification))
      .Text();
}

std::string VerificationJson(const Attempt& a) {
  return JsonObject()
      .Add("id", a.id)
      .Add("backup_started", FormatUtc(a.started))
      .Add("result", VerifyResultName(a.verification))
      .AddRaw("at", OptionalTime(a.verified_at))
      .AddRaw("duration_seconds", a.verify_duration ? Seconds(*a.verify_duration) : "null")
      .Add("message", a.verify_message)
      .Text();
}

// Labels of performance data may hold anything but "=" and "'".
std::string PerfLabel(const std::string& name) {
  // Example: "a=b's" becomes "'a_b_s_age'".
  std::string label = name;
  std::replace(label.begin(), label.end(), '=', '_');
  std::replace(label.begin(), label.end(), '\'', '_');
  return "'" + label + "_age'";
}

// The local time is derived from the same system reading, so the two clocks of a verdict never
// disagree.
CheckClock Now() {
  const SystemTime now = std::chrono::system_clock::now();
  return {now, ToLocalTime(now)};
}

}  // namespace

bool EntrySchedule::RunsOn(std::chrono::local_days day) const {
  return RunsOnDay(skip, days_of_week, day);
}

std::optional<LocalTime> EntrySchedule::NextRun(LocalTime now) const {
  // Scans today through seven days later. Example: runs only on Mondays at 02:00 and now is Monday
  // 03:00: today's 02:00 is not after now, so the run found is next Monday's at k = 7.
  const std::chrono::local_days today = std::chrono::floor<days>(now);
  // A week and a day: the first run of every weekday lies within.
  for (int k = 0; k <= 7; ++k) {
    const std::chrono::local_days day = today + days{k};
    const LocalTime run = day + time_of_day;
    if (run > now && RunsOn(day)) return run;
  }
  return std::nullopt;
}

// Walks back day by day from to's day and returns at the first scheduled run inside the interval;
// a run exactly at from does not count, and one exactly at to does.
bool EntrySchedule::RanBetween(LocalTime from, LocalTime to) const {
  for (std::chrono::local_days day = std::chrono::floor<days>(to);
       day >= std::chrono::floor<days>(from) - days{1}; day -= days{1}) {
    const LocalTime run = day + time_of_day;
    if (run > from && run <= to && RunsOn(day)) return true;
  }
  return false;
}

// Configuration existence is checked first, then the defaults and every named section are read
// before the catalog is touched, so a configuration error raises before any catalog error.
// Configured entries keep file order; entries found only in the catalog follow.
StatusReport ReadStatus() {
  CheckConfigurationExists();
  BackupDefaults defaults;
  ReadDefaults(defaults);
  // Only the time within a day counts, as for the daemon's timer.
  const milliseconds time_of_day = TimeOfDay(LocalTime{defaults.time});
  BackupEntry default_entry;
  ReadBackupEntry("Defaults", default_entry);
  EntryPolicy default_policy;
  ReadEntryPolicy("Defaults", default_policy);
  const RoundSettings settings = ReadRoundSettings();
  std::vector<std::string> names;
  ReadBackupNames(names);

  StatusReport report;
  report.catalog_file = CatalogFileOrDefault(settings.catalog_file);
  for (const std::string& name : names) {
    // Starts from the "Defaults" section's values; the entry's own section overrides what it sets.
    BackupEntry entry = default_entry;
    ReadBackupEntry(name, entry);
    EntryPolicy policy = default_policy;
    ReadEntryPolicy(name, policy);
    EntryState state;
    state.name = name;
    state.configured = true;
    state.verify = policy.verify;
    state.schedule = {time_of_day, entry.days_of_week, entry.skip};
    report.entries.push_back(std::move(state));
  }

  report.catalog_exists = CatalogExists(report.catalog_file);
  // Without a catalog every entry has no attempts, so a configured entry with a due run is judged
  // CRITICAL "no good backup".
  if (!report.catalog_exists) return report;
  Catalog catalog(report.catalog_file, Catalog::Mode::kReadOnly);
  const std::set<std::string> configured(names.begin(), names.end());
  for (const std::string& name : catalog.EntryNames()) {
    if (configured.count(name) != 0) continue;
    EntryState state;
    state.name = name;
    state.schedule.skip = true;  // no section, so the daemon never runs it
    report.entries.push_back(std::move(state));
  }
  // Filled for configured and catalog-only entries alike.
  for (EntryState& state : report.entries) {
    state.last_attempt = catalog.LastAttempt(state.name);
    state.last_good = catalog.LastGoodBackup(state.name);
    state.last_verification = catalog.LastVerification(state.name);
  }
  return report;
}

const char* CheckLevelName(CheckLevel level) {
  switch (level) {
    case CheckLevel::kOk:
      return "OK";
    case CheckLevel::kWarning:
      return "WARNING";
    case CheckLevel::kCritical:
      return "CRITICAL";
    case CheckLevel::kUnknown:
      return "UNKNOWN";
  }
  // Reached only for a value outside the four enumerators.
  return "UNKNOWN";
}

// A failed verification is CRITICAL even when no run is due. Example for the window: max_age 36h
// leaves 12h grace; at Tuesday 10:00 owed_until is Monday 22:00 and the window is (Sunday 22:00,
// Monday 22:00]. A daily 02:00 run on Monday makes the entry due; a good backup that ended Monday
// 02:30 is 31.5h old, under 36h, so no CRITICAL. With max_age of 24h or less the grace is zero.
EntryVerdict JudgeEntry(const EntryState& entry, const CheckClock& clock, hours max_age) {
  if (!entry.configured) return {};
  if (VerificationFailed(entry)) {
    return {CheckLevel::kCritical, "verification of the backup of " +
                                       ShortLocal(entry.last_verification->started) + " failed"};
  }
  // A run is owed a backup once the grace that max_age leaves beyond the daily
  // cycle has passed; a round still at work inside it is not yet late.
  const LocalTime owed_until = clock.local_now - (max_age > kDay ? max_age - kDay : hours{0});
  const bool due = entry.schedule.RanBetween(owed_until - kDay, owed_until);
  if (due && !entry.last_good) return {CheckLevel::kCritical, "no good backup"};
  if (due) {
    const milliseconds age = std::chrono::floor<milliseconds>(clock.now - EndOf(*entry.last_good));
    if (age >= max_age)
      return {CheckLevel::kCritical, "newest good backup is " + AgeText(age) + " old"};
  }
  // Only reached when nothing was CRITICAL; an entry with no good backup and no due run stays OK.
  if (entry.verify && entry.last_good && entry.last_good->verification == VerifyResult::kNone)
    return {CheckLevel::kWarning, "newest good backup is not verified yet"};
  return {};
}

// The overall level is the highest of the entries' levels in enum order, so one CRITICAL outweighs
// any number of WARNINGs. Entries not configured are skipped entirely; with none left the result
// is OK with "no backup entries".
CheckOutput CheckEntries(const std::vector<EntryState>& entries, const CheckClock& clock,
                         hours max_age) {
  CheckOutput output;
  std::vector<std::pair<CheckLevel, std::string>> problems;
  std::string performance;
  int checked = 0;
  for (const EntryState& entry : entries) {
    if (!entry.configured) continue;
    ++checked;
    const EntryVerdict verdict = JudgeEntry(entry, clock, max_age);
    output.level = std::max(output.level, verdict.level);
    if (verdict.level != CheckLevel::kOk)
      problems.emplace_back(verdict.level, entry.name + ": " + verdict.problem);
    // "U" marks an unknown value in the performance data when the entry has no good backup.
    std::string value = "U";
    if (entry.last_good) {
      const auto age = std::chrono::floor<seconds>(clock.now - EndOf(*entry.last_good));
      // Clamped at zero, as AgeText does for the table.
      value = std::to_string(std::max<int64_t>(age.count(), 0)) + "s";
    }
    // Fields are value;warn;crit;min: no warning threshold, max_age in seconds as the critical one
    // (36h gives 129600), minimum 0.
    performance += Format(" %s=%s;;%lld;0", PerfLabel(entry.name).c_str(), value.c_str(),
                          static_cast<long long>(seconds(max_age).count()));
  }
  // The worst first, so a truncated line still shows them.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  // The stable sort keeps entries of equal level in their input order.
  for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem.second;
  if (text.empty()) {
    text = checked == 0 ? "no backup entries"
                        : Format("%d %s, none late (max age %lldh)", checked,
                                 checked == 1 ? "entry" : "entries",
                                 static_cast<long long>(max_age.count()));
  }
  output.line = "TARNBY " + std::string(CheckLevelName(output.level)) + " - " + Printable(text);
  if (!performance.empty()) output.line += " |" + performance;
  output.line += "\n";
  return output;
}

// Each cell is padded to its column's widest cell plus two spaces; the last cell of a row is not
// padded. Per-entry notes (restore file, last failure, verification failure) follow the table.
std::string StatusTable(const StatusReport& report, const CheckClock& clock) {
  const std::vector<std::string> heads = {
      "ENTRY", "LAST ATTEMPT", "RESULT",   "LAST GOOD BACKUP", "AGE",
      "SIZE",  "COMPRESSED",   "VERIFIED", "NEXT RUN"};
  std::vector<std::vector<std::string>> rows = {heads};
  std::string notes;
  for (const EntryState& e : report.entries) {
    std::vector<std::string> row = {Printable(e.name)};
    if (e.last_attempt) {
      row.push_back(ShortLocal(e.last_attempt->started));
      row.push_back(AttemptResultName(e.last_attempt->result));
    } else {
      row.insert(row.end(), {"never", "-"});
    }
    if (e.last_good) {
      row.push_back(ShortLocal(EndOf(*e.last_good)));
      row.push_back(AgeText(std::chrono::floor<milliseconds>(clock.now - EndOf(*e.last_good))));
      row.push_back(SizeText(e.last_good->backup_size));
      row.push_back(SizeText(e.last_good->compressed_size));
    } else {
      row.insert(row.end(), {"never", "-", "-", "-"});
    }
    row.push_back(VerifiedText(e));
    const std::optional<LocalTime> next = e.schedule.NextRun(clock.local_now);
    // Catalog-only entries show "not configured"; a configured entry whose schedule yields no run
    // within eight days shows "never".
    row.push_back(!e.configured ? "not configured" : next ? ShortLocal(*next) : "never");
    rows.push_back(std::move(row));

    const std::string name = Printable(e.name);
    if (e.last_good) notes += name + ": backup " + Printable(FileOf(*e.last_good)) + "\n";
    // A running or successful last attempt adds no note.
    if (e.last_attempt && e.last_attempt->result != AttemptResult::kOk &&
        e.last_attempt->result != AttemptResult::kRunning)
      notes += name + ": " + AttemptResultName(e.last_attempt->result) + ": " +
               Printable(e.last_attempt->error) + "\n";
    if (VerificationFailed(e))
      notes +=
          name + ": verification failed: " + Printable(e.last_verification->verify_message) + "\n";
  }

  // Widths count bytes of the Printable text, the header row included.
  std::vector<size_t> widths(heads.size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out = "Backup catalog: " + Printable(report.catalog_file) +
                    (report.catalog_exists ? "" : " (not written yet)") + "\n\n";
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  if (report.entries.empty()) out += "(no backup entries)\n";
  if (!notes.empty()) out += "\n" + notes;
  return out;
}

// Names and messages go in as read, without Printable; next_run is converted from local time to
// UTC like the other times.
std::string StatusJson(const StatusReport& report, const CheckClock& clock) {
  std::vector<std::string> entries;
  for (const EntryState& e : report.entries) {
    const std::optional<LocalTime> next = e.schedule.NextRun(clock.local_now);
    entries.push_back(
        JsonObject()
            .Add("name", e.name)
            .Add("configured", e.configured)
            .Add("verify", e.verify)
            .AddRaw("next_run", next ? JsonQuote(FormatUtc(ToSystemTime(*next))) : "null")
            .AddRaw("last_attempt", e.last_attempt ? AttemptJson(*e.last_attempt) : "null")
            .AddRaw("last_good_backup", e.last_good ? GoodBackupJson(*e.last_good, clock) : "null")
            .AddRaw("last_verification",
                    e.last_verification ? VerificationJson(*e.last_verification) : "null")
            .Add("verification_failed", VerificationFailed(e))
            .Text());
  }
  return JsonObject()
             .Add("generated", FormatUtc(clock.now))
             .Add("catalog_file", report.catalog_file)
             .Add("catalog_exists", report.catalog_exists)
             .AddRaw("entries", JsonList(entries))
             .Text() +
         "\n";
}

// The clock is read only after ReadStatus returns, so ages are measured when the output is built;
// any exception while reading ends the mode with exit code 1 and nothing on stdout.
int RunStatus(bool json) {
  StatusReport report;
  try {
    report = ReadStatus();
  } catch (const std::exception& e) {
    fprintf(stderr, "tarnby: %s\n", e.what());
    return 1;
  }
  const CheckClock clock = Now();
  const std::string text = json ? StatusJson(report, clock) : StatusTable(report, clock);
  fputs(text.c_str(), stdout);
  return 0;
}

// Read errors, like an unknown entry name, print an UNKNOWN line on stdout and return 3.
// Catalog-only entries are never checked, so naming one also gives UNKNOWN; an empty entry checks
// every configured one.
int RunCheck(int max_age_hours, const std::string& entry) {
  auto unknown = [](const std::string& why) {
    printf("TARNBY UNKNOWN - %s\n", Printable(why).c_str());
    return static_cast<int>(CheckLevel::kUnknown);
  };
  StatusReport report;
  try {
    report = ReadStatus();
  } catch (const std::exception& e) {
    return unknown(e.what());
  }
  std::vector<EntryState> checked;
  for (EntryState& state : report.entries)
    if (state.configured && (entry.empty() || state.name == entry)) checked.push_back(state);
  if (!entry.empty() && checked.empty())
    return unknown("no entry \"" + entry + "\" in " + ExpandFileName(GetConfigFileName()));
  const CheckOutput output = CheckEntries(checked, Now(), hours{max_age_hours});
  fputs(output.line.c_str(), stdout);
  return static_cast<int>(output.level);
}

// A usage error in --check mode is reported on stdout as an UNKNOWN line with exit code 3,
// matching the monitoring output; in --status mode it goes to stderr with the usage text and exit
// code 2.
int RunStatusMode(const CommandLine& command_line) {
  if (!command_line.usage_error.empty()) {
    if (command_line.check) {
      printf("TARNBY UNKNOWN - %s\n", command_line.usage_error.c_str());
      return static_cast<int>(CheckLevel::kUnknown);
    }
    fprintf(stderr, "tarnby: %s\n%s", command_line.usage_error.c_str(), UsageText().c_str());
    return 2;
  }
  if (command_line.check) return RunCheck(command_line.max_age_hours, command_line.entry);
  return RunStatus(command_line.json);
}

}  // namespace tarnby
