#include "backup/backup_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/compression.h"
#include "backup/client_library.h"
#include "backup/service_manager.h"
#include "backup/service_requests.h"
#include "common/error.h"
#include "common/local_time.h"

namespace tarnby {

namespace {

// The configuration's option set as the request's options; the request's
// OldMetadataDesc has no counterpart in the configuration.
BackupRequestOptions ServiceOptions(BackupOptions options) {
  static constexpr std::pair<BackupOption, BackupRequestOption> kMapping[] = {
      {BackupOption::kIgnoreChecksums, BackupRequestOption::kIgnoreChecksums},
      {BackupOption::kIgnoreLimbo, BackupRequestOption::kIgnoreLimbo},
      {BackupOption::kMetadataOnly, BackupRequestOption::kMetadataOnly},
      {BackupOption::kNoGarbageCollection, BackupRequestOption::kNoGarbageCollection},
      {BackupOption::kNonTransportable, BackupRequestOption::kNonTransportable},
      {BackupOption::kConvertExtTables, BackupRequestOption::kConvertExtTables},
  };
  BackupRequestOptions result;
  for (const auto& [from, to] : kMapping)
    if (options.Contains(from)) result.insert(to);
  return result;
}

// "localhost" in any letter case: the server writes its files on this machine.
bool IsLocalServer(const std::string& server) {
  static constexpr std::string_view kLocalhost = "localhost";
  if (server.size() != kLocalhost.size()) return false;
  for (size_t i = 0; i < server.size(); ++i) {
    char c = server[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

}  // namespace

// The entry's log file. Every write is checked; the first failure is kept and
// later writes are dropped, so the backup's output is still drained from the
// server while the caller reports the failure once.
class TBackupThread::LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates or truncates the file; an empty name, or a file that cannot be
  // created, leaves the entry without a log file.
  void Open(const std::string& name) {
    name_ = name;
    if (!name.empty()) fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

  void WriteLine(const std::string& line) {
    if (fd_ < 0 || error_ != 0) return;
    const std::string bytes = line + "\r\n";
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Closes the file; returns the first write or close failure (errno), 0 when none.
  int Close() {
    if (fd_ >= 0) {
      if (::close(fd_) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
      fd_ = -1;
    }
    return error_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
};

TBackupThread::TBackupThread() = default;

TBackupThread::~TBackupThread() {
  if (!worker_.joinable()) return;
  // An owner that drops the thread from its own OnTerminate cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void TBackupThread::Resume() {
  if (started_) return;
  worker_ = std::thread([this] {
    Execute();
    // A copy: the handler may release this object, and the member with it.
    TerminateEvent on_terminate = OnTerminate;
    if (on_terminate) on_terminate(*this);
  });
  started_ = true;  // only once the thread exists: a failed start may be retried
}

bool TBackupThread::Suspended() const { return !started_; }

void TBackupThread::Terminate() { terminated_ = true; }

void TBackupThread::WaitFor() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void TBackupThread::ReportInfo(const std::string& message) {
  if (InfoEnabled && OnInfo) OnInfo(message);
}

void TBackupThread::ReportError(const std::string& message) {
  ++failure_count_;
  if (OnError) OnError(message);
}

void TBackupThread::Execute() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> start;
  auto elapsed = [&start] {
    return std::chrono::round<std::chrono::milliseconds>(Clock::now() - *start);
  };
  try {
    LoadDefaults();
    std::vector<std::string> names;
    ReadBackupNames(names);
    ReportInfo(Format("Processing %d backup entries.", static_cast<int>(names.size())));
    backup_count_ = 0;
    start = Clock::now();
    for (size_t i = 0; !terminated_ && i < names.size(); ++i) {
      const std::string& name = names[i];
      BackupEntry config;
      if (!LoadEntry(name, config))
        ReportError(Format("No backup data found for %s", name.c_str()));
      else if (IsSkippedToday(config))
        ReportInfo(Format("Skipping back up entry \"%s\"", name.c_str()));
      else
        BackUpEntry(name, config);
    }
    elapsed_time_ = elapsed();
    if (terminated_)
      ReportError(Format("Scheduled backup terminated. Cleared %d files in a total time of %s",
                         backup_count_, FormatHms(elapsed_time_).c_str()));
  } catch (const std::exception& error) {
    // The duration so far, never the start time itself.
    if (start) elapsed_time_ = elapsed();
    try {
      ReportError(
          Format("An unexpected error occurred while backing up databases: %s", error.what()));
    } catch (...) {
      // Nowhere left to report to; the round still ends normally.
    }
  }
}

void TBackupThread::LoadDefaults() {
  BackupDefaults defaults;
  ReadDefaults(defaults);
  locations_.backup_dir = defaults.backup_dir;
  locations_.backup_extension = defaults.backup_extension;
  locations_.log_dir = defaults.log_dir;
  default_entry_ = BackupEntry{};
  ReadBackupEntry("Defaults", default_entry_);
}

bool TBackupThread::LoadEntry(const std::string& name, BackupEntry& config) const {
  config = default_entry_;
  ReadBackupEntry(name, config);
  return !config.path.empty() && !config.user_name.empty();
}

bool TBackupThread::IsSkippedToday(const BackupEntry& config) {
  if (config.skip) return true;
  if (config.days_of_week == 0) return false;
  // Bit 0 for Sunday up to bit 6 for Saturday.
  const std::chrono::weekday day{std::chrono::floor<std::chrono::days>(LocalNow())};
  return (config.days_of_week & (1u << day.c_encoding())) == 0;
}

void TBackupThread::BackUpEntry(const std::string& name, const BackupEntry& config) {
  try {
    RunBackup(name, config);
  } catch (const std::exception& error) {
    ReportError(Format("An unexpected error occurred while backing up entry \"%s\": %s",
                       name.c_str(), error.what()));
  }
}

void TBackupThread::RunBackup(const std::string& name, const BackupEntry& config) {
  const ClientLibrary& library = CheckClientLibrary();
  const std::string server = config.server_name.empty() ? "localhost" : config.server_name;
  BackupRequest request;
  request.database = config.path;
  request.options = ServiceOptions(config.options);
  request.files.push_back(
      {MakeBackupFileName(locations_, name, config.backup_file, LocalNow(), config.compress)});

  LogFile log;
  log.Open(MakeLogFileName(locations_, name, config.log_file, LocalNow()));
  // Closes the log and reports a failed write, whichever way this function is left.
  struct LogCloser {
    TBackupThread& thread;
    LogFile& log;
    ~LogCloser() {
      if (int code = log.Close()) {
        try {
          thread.ReportError(Format("Could not write the log file \"%s\": %s", log.Name().c_str(),
                                    OSErrorMessage(code).c_str()));
        } catch (...) {
          // A failing OnError must not replace the error that is unwinding.
        }
      }
    }
  } closer{*this, log};

  ReportInfo(Format("Backing up entry \"%s\": Database \"%s\" on server \"%s\"", name.c_str(),
                    request.database.c_str(), server.c_str()));
  for (const BackupFileSpec& file : request.files)
    ReportInfo(Format("  Using backup file: %s", file.path.c_str()));
  if (log.IsOpen())
    ReportInfo(Format("  Using log file: %s", log.Name().c_str()));
  else
    ReportInfo("  No log file");
  request.verbose = log.IsOpen();

  // Files older than this were not written by this backup and are not compressed.
  const std::chrono::system_clock::time_point backup_started = std::chrono::system_clock::now();
  {
    // A failure detaches (quietly) as the service goes; the original failure is
    // the one worth reporting.
    ServiceManager service(library, server, {config.user_name, config.password});
    service.Start(BuildBackupRequest(request));
    if (request.verbose) {
      while (std::optional<std::string> line = service.ReadOutputLine()) log.WriteLine(*line);
      // The end of the output is written too: the log ends with a bare CR LF.
      log.WriteLine("");
    } else {
      while (service.IsActionRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service.Detach();
  }

  if (config.compress && IsLocalServer(server)) {
    for (const BackupFileSpec& file : request.files) {
      if (access(file.path.c_str(), F_OK) != 0) continue;
      CompressBackupFile(
          file.path, [this](const std::string& message) { ReportError(message); }, backup_started);
    }
  }
  ++backup_count_;
}

}  // namespace tarnby
