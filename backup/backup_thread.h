// TBackupThread: one backup round over every entry of the configuration, run on
// a worker thread of its own (or synchronously by Execute). The owner sets the
// callbacks before Resume; OnInfo/OnError/OnTerminate run on the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "backup/backup_naming.h"
#include "config/backup_config.h"

namespace tarnby {

class TBackupThread {
 public:
  using MessageEvent = std::function<void(const std::string& message)>;
  using TerminateEvent = std::function<void(TBackupThread& sender)>;

  TBackupThread();   // created suspended: nothing runs until Resume
  ~TBackupThread();  // waits for the worker thread when it was started
  TBackupThread(const TBackupThread&) = delete;
  TBackupThread& operator=(const TBackupThread&) = delete;

  MessageEvent OnInfo;  // gated by InfoEnabled
  MessageEvent OnError;
  // Called on the worker thread after the body has returned; the daemon hands
  // its completion report over to the main thread from here and waits for it.
  TerminateEvent OnTerminate;
  bool InfoEnabled = false;

  void Resume();           // starts the worker thread (once)
  bool Suspended() const;  // true until Resume
  void Terminate();        // the round ends before its next entry
  bool Terminated() const { return terminated_; }
  void WaitFor();  // joins the worker thread; no-op when not started

  // The round itself, on the calling thread (Resume runs it on the worker and
  // then calls OnTerminate). Never throws.
  void Execute();

  // Results, valid once the body has returned.
  int BackupCount() const { return backup_count_; }
  // From the first entry on, measured on the steady clock.
  std::chrono::milliseconds ElapsedTime() const { return elapsed_time_; }
  // Entries that were due but not backed up, plus failed compressions and
  // unusable entries: every error the round reported. 0 means all went well.
  int FailureCount() const { return failure_count_; }

 private:
  class LogFile;

  void ReportInfo(const std::string& message);
  void ReportError(const std::string& message);
  void LoadDefaults();
  // The entry laid over "Defaults"; true when it has a Path and a UserName.
  bool LoadEntry(const std::string& name, BackupEntry& config) const;
  static bool IsSkippedToday(const BackupEntry& config);
  // Backs up one entry; reports its own errors.
  void BackUpEntry(const std::string& name, const BackupEntry& config);
  void RunBackup(const std::string& name, const BackupEntry& config);

  BackupLocations locations_;  // BackupDir, Logdir, BackupExtension of "Defaults"
  BackupEntry default_entry_;
  std::atomic<bool> terminated_{false};
  std::thread worker_;
  bool started_ = false;
  int backup_count_ = 0;
  int failure_count_ = 0;
  std::chrono::milliseconds elapsed_time_{0};
};

}  // namespace tarnby
