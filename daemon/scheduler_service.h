// TSchedulerService: the daemon's one service module. It owns the event log,
// the scheduling timer and the running backup round, writes the PID file, and
// runs the main loop that acts on control signals and timer ticks. Create,
// run and destroy it on the main thread; only LogInfo/LogError (and the
// round's hand-over) are called from the backup thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backup/backup_round.h"
#include "common/local_time.h"
#include "daemon/main_thread_calls.h"
#include "eventlog/event_log.h"
#include "timer/threaded_timer.h"

namespace tarnby {

struct TSchedulerOptions {
  bool Verbose = false;                         // InfoEnabled of every round
  std::function<LocalTime()> Clock = LocalNow;  // the schedule's clock
};

class TSchedulerService {
 public:
  // Request codes in State (those of the daemon's service states).
  static constexpr uint8_t kRunning = 0;
  static constexpr uint8_t kStopped = 3;
  static constexpr uint8_t kReload = 4;

  // ServiceCreate: the timer (disabled), the signal handlers, the PID file.
  // Raises when the timer or the handlers cannot be set up.
  explicit TSchedulerService(TSchedulerOptions options = {});
  // Ends a round that still runs, then ServiceDestroy (removes the PID file).
  ~TSchedulerService();
  TSchedulerService(const TSchedulerService&) = delete;
  TSchedulerService& operator=(const TSchedulerService&) = delete;

  // The main loop; returns once SIGTERM has been handled.
  void Run();

  // One message each; serialised between the main and the backup thread.
  void LogInfo(const std::string& message);
  void LogError(const std::string& message);

  // Reads the schedule and arms the timer for its next occurrence; false
  // (timer untouched, reason logged) when the configuration cannot be read.
  bool SetupTimer();
  // Arms the timer for the next occurrence of ScheduleTime and logs when it
  // comes; the second half of SetupTimer.
  void ArmTimer();
  LocalTime NextOccurrence(std::chrono::milliseconds time_of_day) const;
  void TimerTick();
  // The round's completion report; runs on the main thread.
  void BackupFinished(BackupRound& sender);

  void ReloadRequested();
  void TerminateRequested();
  void ContinueRequested();

  void InstallSignalHandlers();
  void CreatePIDFile();
  void DeletePIDFile();

  EventLog ELBackup;
  std::unique_ptr<ThreadedTimer> Timer;
  uint8_t State = kRunning;
  bool StopRequested = false;
  std::chrono::milliseconds ScheduleTime{0};  // time of day
  std::unique_ptr<BackupRound> BackupThread;

 private:
  void ServiceCreate();
  void ServiceDestroy();
  // Carries out one record of signal_events; only the first tick of a batch
  // acts, and none while a stop waits for the round.
  void HandleEvent(int code, bool& ticked);
  // Runs the handed-over calls, then joins a round whose report has run.
  void ExecuteHandedOverCalls();
  // Asks the running round to stop and waits for it, serving hand-overs;
  // with serve_signals also the control signals that arrive meanwhile, each
  // when it arrives (a SIGHUP or SIGCONT then takes effect before the stop).
  void WaitForRound(bool serve_signals);
  void StartRound();

  TSchedulerOptions options_;
  std::mutex log_mutex_;
  TMainThreadCalls main_thread_calls_;
  std::unique_ptr<BackupRound> finished_round_;
  bool stopping_ = false;  // SIGTERM waits for the round
};

}  // namespace tarnby
