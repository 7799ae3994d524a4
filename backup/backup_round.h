// BackupRound: one backup round over every entry of the configuration, run on a
// worker thread of its own (Start) or on the calling thread (Run). The callbacks are
// fixed at construction and run on the thread that runs the round; RequestStop may
// come from any thread. Where the configuration asks for them, the round also keeps
// the backup catalog, verifies, applies retention, runs the alert commands and
// writes the metrics file; with none of those keys it does none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/alert_command.h"
#include "backup/backup_naming.h"
#include "backup/entry_backup.h"
#include "backup/verify_backup.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"

namespace tarnby {

class BackupRound;
class Catalog;

// Proves that a finished backup restores; VerifyBackup in production.
using BackupVerifier = std::function<VerifyOutcome(const std::string& name, const BackupEntry&,
                                                   const EntryPolicy&, const EntryOutcome&)>;

struct BackupRoundOptions {
  bool info_enabled = false;  // when not set, on_info gets only the verdicts
                              // of verification and retention
  std::function<void(const std::string& message)> on_info;
  std::function<void(const std::string& message)> on_error;
  // With info_enabled, also each good entry's line of sizes, times and rates.
  bool entry_summaries = false;
  // Optional: each entry's progress while it runs (EntryReporter::progress).
  std::function<void(const EntryProgress& progress)> on_progress;
  // Called on the worker thread after a started round has ended; the daemon hands
  // its completion report over to the main thread from here and waits for it. The
  // round may be destroyed from inside it.
  std::function<void(BackupRound& round)> on_finished;
  // Entries with Verify=1 are verified through this.
  BackupVerifier verify = VerifyBackup;
  // The catalog when CatalogFile is empty; empty: DefaultCatalogFile(). Tests keep
  // it out of /var/lib and HOME.
  std::string default_catalog_file;
  // The times written to the catalog and the "now" of retention; tests move it to
  // lay several rounds over days, weeks and months.
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// Writes the metrics file that "Defaults" names (nothing when it names none) from
// the catalog, for every entry of the configuration, without round figures: the
// daemon's figures before its first round. A catalog or metrics file that fails
// goes to on_error; an unreadable configuration is passed over (whoever reads it
// next reports it). Raises nothing.
void WriteMetricsWithoutRound(const std::function<void(const std::string& message)>& on_error);

class BackupRound {
 public:
  explicit BackupRound(BackupRoundOptions options);
  // A started round is asked to stop and waited for (unless this runs on the
  // round's own thread, from on_finished).
  ~BackupRound();
  BackupRound(const BackupRound&) = delete;
  BackupRound& operator=(const BackupRound&) = delete;

  // Runs the round on a worker thread, then on_finished there. Once only; raises
  // std::system_error when the thread cannot start (the round may then be started again).
  void Start();
  bool Started() const { return started_; }
  // The round ends before its next entry; the entry under way is finished.
  void RequestStop() { stop_.request_stop(); }
  bool StopRequested() const { return stop_.stop_requested(); }
  // Waits for a started round's thread to end; nothing when not started, or when
  // called on that thread itself.
  void Wait();

  // The round itself, on the calling thread. Never raises: a failure outside the
  // entries ends the round with "An unexpected error occurred while backing up
  // databases: ...".
  void Run();

  // Results, valid once the round has ended.
  int BackupCount() const { return backup_count_; }
  // From the first entry on, measured on the steady clock.
  std::chrono::milliseconds Elapsed() const { return elapsed_; }
  // Entries that were due but not backed up, plus failed compressions,
  // verifications and retention removals, and unusable entries. 0 means all went
  // well. A catalog, metrics file or alert command that fails is reported as an
  // error but not counted: the backups themselves are sound, and a count that
  // rose with them would make a healthy round look failed to its monitoring.
  int FailureCount() const { return failure_count_; }

 private:
  void ReportInfo(const std::string& message);
  // An informational message shown also when the round's info is not enabled.
  void ReportNotice(const std::string& message);
  void ReportError(const std::string& message);
  // An error that is no failure of a backup (see FailureCount).
  void ReportProblem(const std::string& message);
  void LoadDefaults();
  // The entry laid over "Defaults"; true when it has a Path and a UserName.
  bool LoadEntry(const std::string& name, BackupEntry& entry) const;
  static bool IsSkippedToday(const BackupEntry& entry);

  // The catalog is kept when CatalogFile or MetricsFile is set or an entry
  // verifies or keeps only some backups; opens it then (a failure reported).
  void OpenCatalogIfUsed(const std::vector<std::string>& names);
  // One due, usable entry: the backup and what follows it.
  void BackUpOneEntry(const std::string& name, const BackupEntry& entry,
                      const EntryReporter& reporter);
  // The catalog's steps for one attempt; each reports its failure and ends the
  // catalog's part of this attempt (attempt_id_ empty) without touching the backup.
  void BeginAttempt(const EntryOutcome& so_far);
  void FinishAttempt(const EntryOutcome& outcome);
  // Returns whether the backup verified.
  bool Verify(const std::string& name, const BackupEntry& entry, const EntryPolicy& policy,
              const EntryOutcome& outcome, std::string& message);
  void ApplyRetention(const std::string& name, const EntryPolicy& policy);
  void RunAlert(const AlertFacts& facts);
  void WriteMetrics(const std::vector<std::string>& names);
  BackupRoundOptions options_;
  std::stop_source stop_;
  BackupLocations locations_;  // BackupDir, Logdir, BackupExtension of "Defaults"
  BackupEntry default_entry_;
  EntryPolicy default_policy_;  // the policy keys of "Defaults"
  RoundSettings settings_;
  std::unique_ptr<Catalog> catalog_;   // only while a round that keeps it runs
  std::optional<int64_t> attempt_id_;  // the catalog's row of the entry under way
  bool attempt_failed_ = false;        // a catalog step of this attempt failed
  int backup_count_ = 0;
  int failure_count_ = 0;
  std::chrono::milliseconds elapsed_{0};
  bool started_ = false;
  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace tarnby
