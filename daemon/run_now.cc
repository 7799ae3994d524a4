#include "daemon/run_now.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "backup/backup_round.h"
#include "common/error.h"
#include "common/local_time.h"
#include "config/backup_config.h"
#include "config/locations.h"
#include "daemon/backup_event_log.h"
#include "eventlog/event_log.h"

namespace tarnby {
namespace {

constexpr int kFailed = 1;
constexpr int kConfigurationError = 2;

// The live line of the entry under way, shown only on a terminal: rewritten in place,
// and wiped before any message so that messages keep lines of their own.
class ProgressLine {
 public:
  explicit ProgressLine(FILE* out) : out_(out), enabled_(isatty(fileno(out)) == 1) {}

  bool enabled() const { return enabled_; }

  void Show(const EntryProgress& progress) {
    const double seconds = std::chrono::duration<double>(progress.elapsed).count();
    const double megabytes = static_cast<double>(progress.backed_up) / 1e6;
    std::string text = Format("Entry \"%s\": %.1f MB", progress.entry.c_str(), megabytes);
    if (seconds >= 0.001) text += Format(" (%.1f MB/s)", megabytes / seconds);
    if (progress.compressed > 0)
      text += Format(", compressed %.1f MB", static_cast<double>(progress.compressed) / 1e6);
    text += ", " + FormatHms(progress.elapsed);
    fprintf(out_, "\r\033[K%s%s", text.c_str(), progress.finished ? "\n" : "");
    fflush(out_);
    shown_ = !progress.finished;
  }

  void Wipe() {
    if (!shown_) return;
    fputs("\r\033[K", out_);
    shown_ = false;
  }

 private:
  FILE* out_;
  bool enabled_;
  bool shown_ = false;
};

// Reads everything the round reads first, so that a bad configuration is
// told apart from failed backups. Returns the reason, or "" when readable.
std::string CheckConfiguration() {
  const std::string path = GetConfigFileName();
  if (access(path.c_str(), F_OK) != 0) {
    // Taken at once: expanding the name may call getcwd, which sets errno too.
    const int code = errno;
    return FileOpenErrorMessage(path, code);
  }
  try {
    BackupDefaults defaults;
    ReadDefaults(defaults);
    std::vector<std::string> names;
    ReadBackupNames(names);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

int RunBackupNow(bool verbose) {
  if (std::string reason = CheckConfiguration(); !reason.empty()) {
    fprintf(stderr, "tarnby: %s\n", reason.c_str());
    return kConfigurationError;
  }

  // One thread only: the round runs right here, so no lock is needed.
  EventLog log;
  ConfigureBackupEventLog(log);
  ProgressLine progress(stderr);
  auto say = [&log, &progress](EventType type, const std::string& message) {
    progress.Wipe();
    fprintf(stderr, "[%s] %s\n", log.Label(type).c_str(), message.c_str());
    WriteOneMessage(log, type, message);
  };

  BackupRoundOptions options;
  options.info_enabled = verbose;
  options.entry_summaries = verbose;
  if (progress.enabled())
    options.on_progress = [&progress](const EntryProgress& p) { progress.Show(p); };
  options.on_info = [&](const std::string& message) { say(EventType::kInfo, message); };
  options.on_error = [&](const std::string& message) { say(EventType::kError, message); };
  BackupRound round(std::move(options));
  round.Run();
  say(EventType::kInfo, Format("Finished backing up. Backed up %d databases in a total time of %s.",
                               round.BackupCount(), FormatHms(round.Elapsed()).c_str()));
  return round.FailureCount() == 0 ? 0 : kFailed;
}

}  // namespace tarnby
