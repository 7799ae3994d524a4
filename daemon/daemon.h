// Daemon: the backup daemon's one service module. It owns the event log, the
// scheduling timer and the running backup round, writes the PID file, and runs
// the main loop that acts on control signals and timer ticks. Create, run and
// destroy it on the main thread; only its log (and the round's hand-over) is
// used from the round's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backup/backup_round.h"
#include "common/local_time.h"
#include "config/service_status.h"
#include "daemon/main_thread_queue.h"
#include "eventlog/event_log.h"
#include "timer/threaded_timer.h"

namespace tarnby {

struct DaemonOptions {
  bool verbose = false;                         // info_enabled of every round
  std::function<LocalTime()> clock = LocalNow;  // the schedule's clock
};

class Daemon {
 public:
  // The timer (disabled), the signal handlers, the PID file. Raises when the
  // timer or the handlers cannot be set up.
  explicit Daemon(DaemonOptions options = {});
  // Ends a round that still runs, then removes the PID file.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The main loop; returns once SIGTERM (or SIGINT) has been handled.
  void Run();

  // The schedule's two steps, which the loop takes; public so that tests can take
  // them one at a time.
  // Reads the schedule and arms the timer for its next occurrence; false
  // (timer untouched, reason logged) when the configuration cannot be read.
  bool SetupTimer();
  // A scheduled time has come: starts a round and arms the timer again.
  void TimerTick();

  const ThreadedTimer& Timer() const { return *timer_; }
  // kRunning, kStopped once a stop was handled, kReload while a re-read waits.
  DaemonState State() const { return state_; }
  // Set once the loop is to end.
  bool StopRequested() const { return stop_requested_; }

 private:
  // One message each; serialised between the main and the round's thread.
  void LogInfo(const std::string& message);
  void LogError(const std::string& message);

  void CreatePidFile();
  void DeletePidFile();

  // Arms the timer for the next occurrence of schedule_time_ and logs when it
  // comes; the second half of SetupTimer.
  void ArmTimer();
  void StartRound();
  // The round's completion report; runs on the main thread.
  void RoundFinished(BackupRound& round);

  // Carries out one record of signal_events; only the first tick of a batch
  // acts, and none while a stop waits for the round.
  void HandleEvent(int code, bool& ticked);
  void HandleReload();
  void HandleTerminate();
  void HandleContinue();
  // Runs the handed-over calls, then joins a round whose report has run.
  void RunHandedOverCalls();
  // Asks the running round to stop and waits for it, serving hand-overs;
  // with serve_signals also the control signals that arrive meanwhile, each
  // when it arrives (a SIGHUP or SIGCONT then takes effect before the stop).
  void WaitForRound(bool serve_signals);

  DaemonOptions options_;
  std::mutex log_mutex_;
  EventLog event_log_;
  std::unique_ptr<ThreadedTimer> timer_;
  DaemonState state_ = DaemonState::kRunning;
  bool stop_requested_ = false;
  bool stopping_ = false;                      // SIGTERM waits for the round
  std::chrono::milliseconds schedule_time_{0};  // time of day
  MainThreadQueue main_thread_queue_;
  std::unique_ptr<BackupRound> round_;           // a started round, until its report ran
  std::unique_ptr<BackupRound> finished_round_;  // joined at the next hand-over
};

}  // namespace tarnby
