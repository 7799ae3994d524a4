#include "daemon/scheduler_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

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

TSchedulerService::TSchedulerService(TSchedulerOptions options)
    : options_(std::move(options)), main_thread_calls_(signal_events::Wake) {
  ConfigureBackupEventLog(ELBackup);
  ServiceCreate();
}

TSchedulerService::~TSchedulerService() {
  try {
    // Only when Run was left by an error: the round must not outlive us.
    WaitForRound(false);
    ServiceDestroy();
  } catch (const std::exception&) {
    // Nothing is left to report it to.
  }
}

void TSchedulerService::ServiceCreate() {
  Timer = std::make_unique<ThreadedTimer>();
  Timer->Disable();
  // Runs inside the tick signal's handler: record and wake only.
  Timer->SetTickHandler([](ThreadedTimer&) { signal_events::Record(signal_events::kTimerTick); });
  InstallSignalHandlers();
  CreatePIDFile();
}

void TSchedulerService::ServiceDestroy() { DeletePIDFile(); }

void TSchedulerService::InstallSignalHandlers() { signal_events::InstallControlHandlers(); }

void TSchedulerService::CreatePIDFile() {
  std::string path;
  try {
    path = GetPIDFileName();
    const std::string text = std::to_string(getpid());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseFileCreateError(path, errno);
    try {
      WriteAll(fd, text);
    } catch (...) {
      close(fd);
      throw;
    }
    close(fd);
  } catch (const std::exception& e) {
    LogError(Format("Error creating the PID file \"%s\": %s", path.c_str(), e.what()));
  }
}

void TSchedulerService::DeletePIDFile() {
  const std::string path = GetPIDFileName();
  if (unlink(path.c_str()) != 0) {
    const int code = errno;
    LogError(Format("Error deleting the PID file \"%s\": %s", path.c_str(),
                    OSErrorMessage(code).c_str()));
  }
}

void TSchedulerService::LogInfo(const std::string& message) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  WriteOneMessage(ELBackup, EventType::kInfo, message);
}

void TSchedulerService::LogError(const std::string& message) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  WriteOneMessage(ELBackup, EventType::kError, message);
}

void TSchedulerService::Run() {
  State = kRunning;
  StopRequested = false;
  if (!SetupTimer()) LogError("The scheduling timer could not be initialized.");
  while (!StopRequested) {
    signal_events::Wait(kSleepMs);
    bool ticked = false;
    int code;
    while (signal_events::Next(code)) HandleEvent(code, ticked);
    ExecuteHandedOverCalls();
    if (State == kReload) {
      State = kRunning;
      // A timer armed after a stop request would never tick: the loop ends
      // now and disarms it.
      if (!StopRequested && !SetupTimer())
        LogError("The scheduling timer could not be initialized.");
    }
  }
  Timer->Disable();
  if (State == kStopped) LogInfo("Received TERM signal, shutting down.");
}

void TSchedulerService::HandleEvent(int code, bool& ticked) {
  switch (code) {
    case SIGHUP:
      ReloadRequested();
      break;
    case SIGTERM:
    // The client library takes SIGINT over at its first attach and, with our
    // refusal of signal shutdowns, would swallow it; so Ctrl-C is ours and
    // stops the daemon in order, like SIGTERM.
    case SIGINT:
      // A further stop request while one waits for the round adds nothing.
      if (!stopping_) TerminateRequested();
      break;
    case SIGCONT:
      ContinueRequested();
      break;
    case signal_events::kTimerTick:
      // Further ticks of the same wake-up were queued before TimerTick disarmed
      // the timer; after a stop request no round may start.
      if (!ticked && !StopRequested && !stopping_) TimerTick();
      ticked = true;
      break;
    default:
      break;
  }
}

void TSchedulerService::ReloadRequested() {
  State = kReload;
  LogInfo("Got configuration change message. Re-read config");
}

void TSchedulerService::TerminateRequested() {
  WaitForRound(true);
  State = kStopped;
  StopRequested = true;
}

void TSchedulerService::ContinueRequested() {
  // A round that runs is not disturbed; one never started is started.
  if (BackupThread && !BackupThread->Started()) BackupThread->Start();
  State = kRunning;
}

void TSchedulerService::WaitForRound(bool serve_signals) {
  if (!BackupThread) return;
  if (!BackupThread->Started()) BackupThread->Start();
  BackupThread->RequestStop();
  stopping_ = true;
  while (BackupThread) {
    signal_events::Wait(kRoundWaitMs);
    // Signals first: those taken here arrived while the round still ran, so
    // they act before the stop completes, as they would on arrival.
    int code;
    bool ticked = false;
    while (serve_signals && signal_events::Next(code)) HandleEvent(code, ticked);
    ExecuteHandedOverCalls();
  }
  stopping_ = false;
}

void TSchedulerService::ExecuteHandedOverCalls() {
  main_thread_calls_.ExecutePending();
  // The round's thread ends right after its report was run; join it here,
  // never from inside the report, where it still waits for us.
  finished_round_.reset();
}

bool TSchedulerService::SetupTimer() {
  BackupDefaults defaults;
  try {
    if (!ReadDefaults(defaults)) return false;
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
  // Only the time within a day counts; whole days wrap away.
  ScheduleTime = TimeOfDay(LocalTime{defaults.time});
  ArmTimer();
  return true;
}

void TSchedulerService::ArmTimer() {
  const LocalTime now = options_.Clock();
  LogInfo("Initialized timer. Next timer tick scheduled in " +
          FormatTimeLeft(now, NextOccurrenceAt(now, ScheduleTime)));

  const LocalTime again = options_.Clock();
  Timer->SetInterval(
      std::chrono::milliseconds(TimerIntervalMs(again, NextOccurrenceAt(again, ScheduleTime))));
  Timer->Enable();
}

LocalTime TSchedulerService::NextOccurrence(std::chrono::milliseconds time_of_day) const {
  return NextOccurrenceAt(options_.Clock(), time_of_day);
}

void TSchedulerService::TimerTick() {
  Timer->Disable();
  // One round at a time: the rest of the daemon holds and waits for one only.
  if (BackupThread)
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

void TSchedulerService::StartRound() {
  KeepClientConnectionsOnSignals();
  BackupRoundOptions round;
  round.info_enabled = options_.Verbose;
  round.on_info = [this](const std::string& message) { LogInfo(message); };
  round.on_error = [this](const std::string& message) { LogError(message); };
  round.on_finished = [this](BackupRound& sender) {
    main_thread_calls_.Synchronize([this, &sender] { BackupFinished(sender); });
  };
  BackupThread = std::make_unique<BackupRound>(std::move(round));
  try {
    // A control signal handled on the round's thread would cut its socket
    // calls short (the client library takes EINTR for a lost connection),
    // so the round's thread never receives them.
    signal_events::TControlSignalsBlocked blocked;
    BackupThread->Start();
  } catch (const std::exception& e) {
    BackupThread.reset();
    LogError(Format("An unexpected error occurred while backing up databases: %s", e.what()));
  }
}

void TSchedulerService::BackupFinished(BackupRound& sender) {
  const std::string message =
      Format("Finished backing up. Backed up %d databases in a total time of %s.",
             sender.BackupCount(), FormatHms(sender.Elapsed()).c_str());
  if (BackupThread.get() == &sender) finished_round_ = std::move(BackupThread);
  LogInfo(message);
}

}  // namespace tarnby
