/*
 * Runs one backup round on a worker thread. Start launches Run, which loads the defaults and entry
 * names, opens the catalog only when some setting or policy needs it, then backs up the entries in
 * order until all are done or a stop is requested. For each entry, BackUpOneEntry makes the backup
 * and records it in the catalog, through BeginAttempt once files are named and FinishAttempt
 * afterwards. It then verifies, applies retention and runs the success or failure alert command.
 * attempt_id_ and attempt_failed_ are per-entry state that decide whether verification is recorded
 * and whether retention may run. Messages leave through the Report methods; only ReportError
 * counts toward the failures written to the metrics at the end.
 */
#include "backup/backup_round.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/metrics.h"
#include "catalog/retention.h"
#include "common/error.h"
#include "common/local_time.h"

namespace tarnby {
namespace {

// The file an alert names: the compressed copy where there is one.
void DescribeBackupFile(const EntryOutcome& outcome, AlertFacts& facts) {
  // Without files the facts keep an empty file name and no size.
  if (outcome.files.empty()) return;
  const BackupFileOutcome& file = outcome.files.front();
  if (file.compressed()) {
    facts.file = file.compressed_path;
    if (file.compressed_size) facts.size = static_cast<int64_t>(*file.compressed_size);
  } else {
    facts.file = file.path;
    if (file.size) facts.size = static_cast<int64_t>(*file.size);
  }
}

// The metrics of every entry; without a catalog, only their names.
std::string MetricsText(Catalog* catalog, const std::vector<std::string>& names,
                        const std::optional<RoundMetrics>& round) {
  // One EntryMetrics per name, in the order given. Without a catalog only the entry field is
  // filled, so the text still lists every entry.
  std::vector<EntryMetrics> entries;
  for (const std::string& name : names) {
    if (catalog != nullptr) {
      entries.push_back(ReadEntryMetrics(*catalog, name));
    } else {
      entries.emplace_back().entry = name;
    }
  }
  return FormatMetrics(entries, round);
}

}  // namespace

BackupRound::BackupRound(BackupRoundOptions options) : options_(std::move(options)) {}

BackupRound::~BackupRound() {
  // The stop comes first, so a running Run ends at its next check between entries instead of
  // working through every remaining entry before the join.
  stop_.request_stop();
  if (!worker_.joinable()) return;
  // An owner that drops the round from its own on_finished cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void BackupRound::Start() {
  // A second Start is a no-op once a thread was created.
  if (started_) return;
  worker_ = std::jthread([this] {
    Run();
    // A copy: the callback may destroy this round, and the member with it.
    const std::function<void(BackupRound&)> on_finished = options_.on_finished;
    if (on_finished) on_finished(*this);
  });
  started_ = true;  // only once the thread exists: a failed start may be retried
}

void BackupRound::Wait() {
  // Skips the join when called on the worker itself, as from on_finished, and after a join has
  // already happened.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void BackupRound::ReportInfo(const std::string& message) {
  if (options_.info_enabled && options_.on_info) options_.on_info(message);
}

// The verdicts of what an administrator turned on (verification, retention) are
// shown without -v: they are the proof that the backup can be trusted, and the
// record of which backups were removed.
void BackupRound::ReportNotice(const std::string& message) {
  if (options_.on_info) options_.on_info(message);
}

// failure_count_ feeds the metrics. ReportProblem below reports without counting, for catalog,
// alert and metrics trouble that does not make a backup fail.
void BackupRound::ReportError(const std::string& message) {
  ++failure_count_;
  if (options_.on_error) options_.on_error(message);
}

void BackupRound::ReportProblem(const std::string& message) {
  if (options_.on_error) options_.on_error(message);
}

void BackupRound::Run() {
  using Clock = std::chrono::steady_clock;
  const std::stop_token stop = stop_.get_token();
  // Stays empty until the entry loop begins, so an error while loading configuration has no
  // duration to record.
  std::optional<Clock::time_point> start;
  auto elapsed = [&start] {
    return std::chrono::round<std::chrono::milliseconds>(Clock::now() - *start);
  };
  EntryReporter reporter{[this](const std::string& message) { ReportInfo(message); },
                         [this](const std::string& message) { ReportError(message); }};
  // Per-entry summaries go out as info only when asked for. Progress is handed straight to the
  // caller's callback.
  if (options_.entry_summaries)
    reporter.summary = [this](const std::string& message) { ReportInfo(message); };
  reporter.progress = options_.on_progress;
  bool names_read = false;
  std::vector<std::string> names;
  try {
    LoadDefaults();
    ReadBackupNames(names);
    names_read = true;
    OpenCatalogIfUsed(names);
    // Attempts are recorded the moment an entry's files are named, so a run that dies mid-backup
    // still leaves a row.
    if (catalog_)
      reporter.files_named = [this](const EntryOutcome& so_far) { BeginAttempt(so_far); };
    ReportInfo(Format("Processing %d backup entries.", static_cast<int>(names.size())));
    backup_count_ = 0;
    start = Clock::now();
    // The stop is only checked between entries; an entry in progress runs to its end.
    for (size_t i = 0; !stop.stop_requested() && i < names.size(); ++i) {
      const std::string& name = names[i];
      BackupEntry entry;
      // An entry counts as missing when it lacks a path or user name after the defaults are
      // applied; it gets a failure alert as well as an error.
      if (!LoadEntry(name, entry)) {
        const std::string message = Format("No backup data found for %s", name.c_str());
        ReportError(message);
        RunAlert({name, AlertResult::kFailed, message, "", std::nullopt});
      } else if (IsSkippedToday(entry)) {
        ReportInfo(Format("Skipping back up entry \"%s\"", name.c_str()));
      } else {
        BackUpOneEntry(name, entry, reporter);
      }
    }
    elapsed_ = elapsed();
    // Reported as an error, so an early stop counts as a failure in the metrics.
    if (stop.stop_requested())
      ReportError(Format("Scheduled backup terminated. Cleared %d files in a total time of %s",
                         backup_count_, FormatHms(elapsed_).c_str()));
  } catch (const std::exception& error) {
    // The duration so far, never the start time itself.
    if (start) elapsed_ = elapsed();
    // The error callback may itself throw, and nothing may escape the worker thread.
    try {
      ReportError(
          Format("An unexpected error occurred while backing up databases: %s", error.what()));
    } catch (...) {
      // Nowhere left to report to; the round still ends normally.
    }
  }
  // A round that could not even read the entry names has nothing to say about them.
  if (names_read) {
    try {
      WriteMetrics(names);
    } catch (...) {
      // Reported inside; a failing reporter has nowhere else to go.
    }
  }
  // The catalog lives for one Run only; OpenCatalogIfUsed decides afresh next time.
  catalog_.reset();
}

void BackupRound::BackUpOneEntry(const std::string& name, const BackupEntry& entry,
                                 const EntryReporter& reporter) {
  // The defaults first, then whatever the entry's own section overrides.
  EntryPolicy policy = default_policy_;
  ReadEntryPolicy(name, policy);
  // Cleared so nothing from the previous entry's attempt is updated or trusted by retention.
  attempt_id_.reset();
  attempt_failed_ = false;
  const EntryOutcome outcome = BackUpEntry(name, entry, policy, settings_, locations_, reporter);
  // Done before verification and retention, which both need this entry's attempt_id_.
  FinishAttempt(outcome);

  AlertFacts facts{name, AlertResult::kOk, "", "", std::nullopt};
  DescribeBackupFile(outcome, facts);
  if (outcome.result != EntryResult::kOk) {
    facts.result = AlertResult::kFailed;
    facts.message = outcome.error;
    RunAlert(facts);
    return;  // nothing is verified or removed after a failed backup
  }
  // Counted once the backup itself succeeded, even if verification then fails.
  ++backup_count_;
  facts.message = Format("Backed up entry \"%s\".", name.c_str());
  // Verify replaces the message, so the alert carries the verification verdict.
  if (policy.verify && !Verify(name, entry, policy, outcome, facts.message)) {
    facts.result = AlertResult::kVerifyFailed;
    RunAlert(facts);
    return;
  }
  // Reached only when verification passed or was not asked for.
  if (policy.HasRetention()) ApplyRetention(name, policy);
  RunAlert(facts);
}

void BackupRound::LoadDefaults() {
  BackupDefaults defaults;
  ReadDefaults(defaults);
  locations_.backup_dir = defaults.backup_dir;
  locations_.backup_extension = defaults.backup_extension;
  locations_.log_dir = defaults.log_dir;
  // Reset before reading, so values from an earlier Run of this object do not survive a section
  // that omits them.
  default_entry_ = BackupEntry{};
  ReadBackupEntry("Defaults", default_entry_);
  default_policy_ = EntryPolicy{};
  ReadEntryPolicy("Defaults", default_policy_);
  settings_ = ReadRoundSettings();
}

bool BackupRound::LoadEntry(const std::string& name, BackupEntry& entry) const {
  // Each entry starts as a copy of the defaults.
  entry = default_entry_;
  ReadBackupEntry(name, entry);
  return !entry.path.empty() && !entry.user_name.empty();
}

bool BackupRound::IsSkippedToday(const BackupEntry& entry) {
  // Today is the local calendar day, found by flooring the current local time.
  return !RunsOnDay(entry.skip, entry.days_of_week,
                    std::chrono::floor<std::chrono::days>(LocalNow()));
}

void BackupRound::OpenCatalogIfUsed(const std::vector<std::string>& names) {
  // A catalog or metrics file, or a default verify or retention setting, is enough. Otherwise the
  // loop stops at the first entry that verifies or keeps retention rules.
  bool used = !settings_.catalog_file.empty() || !settings_.metrics_file.empty() ||
              default_policy_.verify || default_policy_.HasRetention();
  for (size_t i = 0; !used && i < names.size(); ++i) {
    EntryPolicy policy = default_policy_;
    try {
      ReadEntryPolicy(names[i], policy);
    } catch (const std::exception&) {
      continue;  // reported when the round comes to the entry, after the ones before it
    }
    used = policy.verify || policy.HasRetention();
  }
  if (!used) return;
  try {
    // The settings' catalog file wins, then the owner's default, then DefaultCatalogFile().
    std::string path = settings_.catalog_file;
    if (path.empty()) path = options_.default_catalog_file;
    if (path.empty()) path = DefaultCatalogFile();
    catalog_ = std::make_unique<Catalog>(path);
  } catch (const std::exception& error) {
    // The backups are made all the same; only their record is missing.
    ReportProblem(error.what());
  }
}

void BackupRound::BeginAttempt(const EntryOutcome& so_far) {
  // After one catalog failure for this entry, no further row is attempted until the next entry
  // resets the flag.
  if (!catalog_ || attempt_failed_) return;
  try {
    AttemptStart start;
    start.entry = so_far.entry;
    start.started = options_.clock();
    start.server = so_far.server;
    start.database = so_far.database;
    // Only the first backup file is recorded.
    if (!so_far.files.empty()) start.backup_file = so_far.files.front().path;
    start.log_file = so_far.log_file;
    attempt_id_ = catalog_->BeginAttempt(start);
  } catch (const std::exception& error) {
    attempt_failed_ = true;
    ReportProblem(error.what());
  }
}

void BackupRound::FinishAttempt(const EntryOutcome& outcome) {
  if (!catalog_) return;
  // An entry that failed before its files were named has no row yet.
  if (!attempt_id_) BeginAttempt(outcome);
  if (!attempt_id_) return;
  try {
    if (!outcome.files.empty()) {
      const BackupFileOutcome& file = outcome.files.front();
      if (file.size) catalog_->RecordBackupSize(*attempt_id_, static_cast<int64_t>(*file.size));
      if (file.compressed())
        catalog_->RecordCompressed(*attempt_id_, file.compressed_path,
                                   static_cast<int64_t>(file.compressed_size.value_or(0)));
    }
    // Any result other than failed or terminated is recorded as kOk, which carries no error text.
    AttemptResult result = AttemptResult::kOk;
    if (outcome.result == EntryResult::kFailed) result = AttemptResult::kFailed;
    if (outcome.result == EntryResult::kTerminated) result = AttemptResult::kTerminated;
    catalog_->FinishAttempt(*attempt_id_, result, result == AttemptResult::kOk ? "" : outcome.error,
                            options_.clock());
  } catch (const std::exception& error) {
    // Dropping the id keeps Verify from writing to a half-finished row and keeps ApplyRetention
    // from running.
    attempt_id_.reset();
    attempt_failed_ = true;
    ReportProblem(error.what());
  }
}

bool BackupRound::Verify(const std::string& name, const BackupEntry& entry,
                         const EntryPolicy& policy, const EntryOutcome& outcome,
                         std::string& message) {
  VerifyOutcome verified;
  try {
    verified = options_.verify(name, entry, policy, outcome);
  } catch (const std::exception& error) {
    // A verifier that throws counts as a failed verification, with the exception's text as the
    // reason.
    verified = {false, error.what(), {}};
  }
  if (verified.ok) {
    message = Format("Verified backup of entry \"%s\": restored and validated in %s.", name.c_str(),
                     FormatHms(verified.elapsed).c_str());
    ReportNotice(message);
  } else {
    message = Format("Verification of backup of entry \"%s\" failed: %s", name.c_str(),
                     verified.error.c_str());
    ReportError(message);
  }
  // Recorded only when this entry's attempt has a row.
  if (catalog_ && attempt_id_) {
    try {
      catalog_->RecordVerification(
          *attempt_id_, verified.ok ? VerifyResult::kOk : VerifyResult::kFailed, options_.clock(),
          verified.elapsed, verified.ok ? "" : verified.error);
    } catch (const std::exception& error) {
      // Setting this flag keeps retention from running for this entry.
      attempt_failed_ = true;
      ReportProblem(error.what());
    }
  }
  return verified.ok;
}

void BackupRound::ApplyRetention(const std::string& name, const EntryPolicy& policy) {
  // Without this attempt in the catalog, the catalog's newest good backup is not
  // the newest one: better to keep everything until the next round.
  if (!catalog_ || !attempt_id_ || attempt_failed_) return;
  const RetentionRules rules{policy.keep, policy.keep_daily, policy.keep_weekly,
                             policy.keep_monthly};
  RetentionOutcome outcome;
  try {
    outcome = tarnby::ApplyRetention(*catalog_, name, rules, options_.clock());
  } catch (const std::exception& error) {
    ReportProblem(error.what());
    return;
  }
  // Only removals of recorded backups are announced. Their deleted files follow, comma-separated;
  // for example, x-1.gbk and x-1.log give ": x-1.gbk, x-1.log".
  for (const RemovedBackup& removed : outcome.backups) {
    if (!removed.recorded) continue;
    std::string files;
    for (const std::string& file : removed.deleted) files += (files.empty() ? "" : ", ") + file;
    ReportNotice(Format("Retention removed the backup of entry \"%s\" of %s%s%s", name.c_str(),
                        FormatDateTime(ToLocalTime(removed.started)).c_str(),
                        files.empty() ? "" : ": ", files.c_str()));
  }
  // Retention errors count as round failures; an exception from retention as a whole is only a
  // problem.
  for (const std::string& error : outcome.errors) ReportError(error);
}

void BackupRound::RunAlert(const AlertFacts& facts) {
  // kFailed and kVerifyFailed both run the failure command; an empty command means no alert for
  // that outcome.
  const std::string& command =
      facts.result == AlertResult::kOk ? settings_.on_success : settings_.on_failure;
  if (command.empty()) return;
  const char* key = facts.result == AlertResult::kOk ? "OnSuccess" : "OnFailure";
  CommandLimits limits;
  limits.timeout = settings_.alert_timeout;
  try {
    const CommandResult result = RunAlertCommand(command, facts, limits);
    const std::string summary = Format("%s command for entry \"%s\" %s", key, facts.entry.c_str(),
                                       DescribeCommandResult(result, limits).c_str());
    // A successful command shows its summary and first output lines only when info output is on. A
    // failing one always shows them, as problems that do not count as failures.
    if (result.Succeeded()) {
      ReportInfo(summary);
      for (const std::string& line : result.first_lines) ReportInfo("  " + line);
    } else {
      ReportProblem(summary);
      for (const std::string& line : result.first_lines) ReportProblem("  " + line);
    }
  } catch (const std::exception& error) {
    ReportProblem(Format("%s command for entry \"%s\" could not be run: %s", key,
                         facts.entry.c_str(), error.what()));
  }
}

void BackupRound::WriteMetrics(const std::vector<std::string>& names) {
  if (settings_.metrics_file.empty()) return;
  try {
    WriteMetricsFile(
        settings_.metrics_file,
        MetricsText(catalog_.get(), names, RoundMetrics{options_.clock(), failure_count_}));
  } catch (const std::exception& error) {
    ReportProblem(Format("Could not write the metrics file: %s", error.what()));
  }
}

// Writes the metrics outside a round, with no round figures. A catalog that cannot be opened is
// reported, and the file is then written with entry names only.
void WriteMetricsWithoutRound(const std::function<void(const std::string& message)>& on_error) {
  try {
    const RoundSettings settings = ReadRoundSettings();
    if (settings.metrics_file.empty()) return;
    std::vector<std::string> names;
    ReadBackupNames(names);
    std::unique_ptr<Catalog> catalog;
    try {
      catalog = std::make_unique<Catalog>(CatalogFileOrDefault(settings.catalog_file));
    } catch (const std::exception& error) {
      on_error(error.what());
    }
    try {
      WriteMetricsFile(settings.metrics_file, MetricsText(catalog.get(), names, std::nullopt));
    } catch (const std::exception& error) {
      on_error(Format("Could not write the metrics file: %s", error.what()));
    }
  } catch (const std::exception&) {
    // A configuration that cannot be read is the schedule's to report, and the
    // next round's.
  }
}

}  // namespace tarnby
