// BackupRound: one backup round over every entry of the configuration, run on a
// worker thread of its own (Start) or on the calling thread (Run). The callbacks are
// fixed at construction and run on the thread that runs the round; RequestStop may
// come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "backup/backup_naming.h"
#include "backup/entry_backup.h"
#include "config/backup_config.h"
#include "config/backup_policy.h"

namespace tarnby {

class BackupRound;

struct BackupRoundOptions {
  bool info_enabled = false;  // on_info is called only when set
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
};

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
  // Entries that were due but not backed up, plus failed compressions and
  // unusable entries: every error the round reported. 0 means all went well.
  int FailureCount() const { return failure_count_; }

 private:
  void ReportInfo(const std::string& message);
  void ReportError(const std::string& message);
  void LoadDefaults();
  // The entry laid over "Defaults"; true when it has a Path and a UserName.
  bool LoadEntry(const std::string& name, BackupEntry& entry) const;
  static bool IsSkippedToday(const BackupEntry& entry);

  BackupRoundOptions options_;
  std::stop_source stop_;
  BackupLocations locations_;  // BackupDir, Logdir, BackupExtension of "Defaults"
  BackupEntry default_entry_;
  EntryPolicy default_policy_;  // the policy keys of "Defaults"
  RoundSettings settings_;
  int backup_count_ = 0;
  int failure_count_ = 0;
  std::chrono::milliseconds elapsed_{0};
  bool started_ = false;
  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace tarnby
