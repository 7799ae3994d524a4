#include "daemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "backup/file_descriptor.h"
#include "common/error.h"
#include "config/backup_config.h"
#include "config/locations.h"
#include "daemon/backup_event_log.h"
#include "daemon/client_library_signals.h"
#include "daemon/schedule_time.h"
#include "daemon/signal_events.h"

namespace tarnby {
namespace {

constexpr int kSleepMs = 60000;
// While waiting for a round to stop, hand-overs are served at least this often.
constexpr int kRoundWaitMs = 1000;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseOSError(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Daemon::Daemon(DaemonOptions options)
    : options_(std::move(options)), main_thread_queue_(signal_events::Wake) {
  ConfigureBackupEventLog(event_log_);
  timer_ = std::make_unique<ThreadedTimer>();
  timer_->Disable();
  // Runs inside the tick signal's handler: record and wake only.
  timer_->SetTickHandler([](ThreadedTimer&) { signal_events::Record(signal_events::kTimerTick); });
  signal_events::InstallControlHandlers();
  CreatePidFile();
}

Daemon::~Daemon() {
  try {
    // Only when Run was left by an error: the round must not outlive us.
    WaitForRound(false);
    DeletePidFile();
  } catch (const std::exception&) {
    // Nothing is left to report it to.
  }
}

void Daemon::CreatePidFile() {
  std::string path;
  try {
    path = GetPIDFileName();
    const std::string text = std::to_string(getpid());
    const FileDescriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.is_open()) RaiseFileCreateError(path, errno);
    WriteAll(file.get(), text);
  } catch (const std::exception& e) {
    LogError(Format("Error creating the PID file \"%s\": %s", path.c_str(), e.what()));
  }
}

void Daemon::DeletePidFile() {
  const std::string path = GetPIDFileName();
  if (unlink(path.c_str()) != 0) {
    const int code = errno;
    LogError(Format("Error deleting the PID file \"%s\": %s", path.c_str(),
                    OSErrorMessage(code).c_str()));
  }
}

void Daemon::LogInfo(const std::string& message) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  WriteOneMessage(event_log_, EventType::kInfo, message);
}

void Daemon::LogError(const std::string& message) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  WriteOneMessage(event_log_, EventType::kError, message);
}

void Daemon::Run() {
  state_ = DaemonState::kRunning;
  stop_requested_ = false;
  if (!SetupTimer()) LogError("The scheduling timer could not be initialized.");
  // The monitoring sees the catalog's figures from the start, not only after the
  // first round, which may be a day away.
  WriteMetricsWithoutRound([this](const std::string& message) { LogError(message); });
  while (!stop_requested_) {
    signal_events::Wait(kSleepMs);
    bool ticked = false;
    int code;
    while (signal_events::Next(code)) HandleEvent(code, ticked);
    RunHandedOverCalls();
    if (state_ == DaemonState::kReload) {
      state_ = DaemonState::kRunning;
      // A timer armed after a stop request would never tick: the loop ends
      // now and disarms it.
      if (!stop_requested_ && !SetupTimer())
        LogError("The scheduling timer could not be initialized.");
    }
  }
  timer_->Disable();
  if (state_ == DaemonState::kStopped) LogInfo("Received TERM signal, shutting down.");
}

void Daemon::HandleEvent(int code, bool& ticked) {
  switch (code) {
    case SIGHUP:
      HandleReload();
      break;
    case SIGTERM:
    // The client library takes SIGINT over at its first attach and, with our
    // refusal of signal shutdowns, would swallow it; so Ctrl-C is ours and
    // stops the daemon in order, like SIGTERM.
    case SIGINT:
      // A further stop request while one waits for the round adds nothing.
      if (!stopping_) HandleTerminate();
      break;
    case SIGCONT:
      HandleContinue();
      break;
    case signal_events::kTimerTick:
      // Further ticks of the same wake-up were queued before TimerTick disarmed
      // the timer; after a stop request no round may start.
      if (!ticked && !stop_requested_ && !stopping_) TimerTick();
      ticked = true;
      break;
    default:
      break;
  }
}

void Daemon::HandleReload() {
  state_ = DaemonState::kReload;
  LogInfo("Got configuration change message. Re-read config");
}

void Daemon::HandleTerminate() {
  WaitForRound(true);
  state_ = DaemonState::kStopped;
  stop_requested_ = true;
}

void Daemon::HandleContinue() {
  // A round that runs is not disturbed.
  state_ = DaemonState::kRunning;
}

void Daemon::WaitForRound(bool serve_signals) {
  if (!round_) return;
  round_->RequestStop();
  stopping_ = true;
  while (round_) {
    signal_events::Wait(kRoundWaitMs);
    // Signals first: those taken here arrived while the round still ran, so
    // they act before the stop completes, as they would on arrival.
    int code;
    bool ticked = false;
    while (serve_signals && signal_events::Next(code)) HandleEvent(code, ticked);
    RunHandedOverCalls();
  }
  stopping_ = false;
}

void Daemon::RunHandedOverCalls() {
  main_thread_queue_.RunPending();
  // The round's thread ends right after its report was run; join it here,
  // never from inside the report, where it still waits for us.
  finished_round_.reset();
}

bool Daemon::SetupTimer() {
  BackupDefaults defaults;
  try {
    if (!ReadDefaults(defaults)) return false;
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
  // Only the time within a day counts; whole days wrap away.
  schedule_time_ = TimeOfDay(LocalTime{defaults.time});
  ArmTimer();
  return true;
}

void Daemon::ArmTimer() {
  const LocalTime now = options_.clock();
  LogInfo("Initialized timer. Next timer tick scheduled in " +
          FormatTimeLeft(now, NextOccurrenceAt(now, schedule_time_)));

  const LocalTime again = options_.clock();
  timer_->SetInterval(
      std::chrono::milliseconds(TimerIntervalMs(again, NextOccurrenceAt(again, schedule_time_))));
  timer_->Enable();
}

void Daemon::TimerTick() {
  timer_->Disable();
  // One round at a time: the rest of the daemon holds and waits for one only.
  if (round_)
    LogError("Backups are already being made");
  else
    StartRound();
  if (!SetupTimer()) {
    // The timer was disarmed above; left so, the daemon would never back up
    // again. The schedule read last still holds.
    LogError("The scheduling timer could not be initialized.");
    ArmTimer();
  }
}

void Daemon::StartRound() {
  KeepClientConnectionsOnSignals();
  BackupRoundOptions round;
  round.info_enabled = options_.verbose;
  round.entry_summaries = options_.verbose;
  round.on_info = [this](const std::string& message) { LogInfo(message); };
  round.on_error = [this](const std::string& message) { LogError(message); };
  round.on_finished = [this](BackupRound& sender) {
    main_thread_queue_.Call([this, &sender] { RoundFinished(sender); });
  };
  round_ = std::make_unique<BackupRound>(std::move(round));
  try {
    // A control signal handled on the round's thread would cut its socket
    // calls short (the client library takes EINTR for a lost connection),
    // so the round's thread never receives them.
    signal_events::ControlSignalsBlocked blocked;
    round_->Start();
  } catch (const std::exception& e) {
    // Only a started round is ever kept.
    round_.reset();
    LogError(Format("An unexpected error occurred while backing up databases: %s", e.what()));
  }
}

void Daemon::RoundFinished(BackupRound& round) {
  const std::string message =
      Format("Finished backing up. Backed up %d databases in a total time of %s.",
             round.BackupCount(), FormatHms(round.Elapsed()).c_str());
  if (round_.get() == &round) finished_round_ = std::move(round_);
  LogInfo(message);
}

}  // namespace tarnby
