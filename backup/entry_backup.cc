#include "backup/entry_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "backup/client_library.h"
#include "backup/compression.h"
#include "backup/fetch_backup.h"
#include "backup/file_descriptor.h"
#include "backup/service_manager.h"
#include "backup/service_requests.h"
#include "common/error.h"
#include "common/local_time.h"

namespace tarnby {
namespace {

// How often a backup without verbose output is asked whether it still runs.
constexpr std::chrono::milliseconds kPollInterval{10};

// The configuration's option set as the request's options; the request's
// OldMetadataDesc has no counterpart in the configuration.
BackupRequestOptions RequestOptions(BackupOptions options) {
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

// The entry's log file. Every write is checked; the first failure is kept and
// later writes are dropped, so the backup's output is still drained from the
// server while the caller reports the failure once.
class LogFile {
 public:
  // Creates or truncates the file; an empty name, or a file that cannot be
  // created, leaves the entry without a log file.
  explicit LogFile(std::string name) : name_(std::move(name)) {
    if (!name_.empty())
      fd_ = FileDescriptor(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  }

  bool IsOpen() const { return fd_.is_open(); }
  const std::string& Name() const { return name_; }

  // The line and CR LF.
  void WriteLine(const std::string& line) {
    if (!fd_.is_open() || error_ != 0) return;
    const std::string bytes = line + "\r\n";
    try {
      WriteFully(fd_.get(), bytes.data(), bytes.size());
    } catch (const OsError& e) {
      error_ = e.Code();
    }
  }

  // Closes the file; returns the first write or close failure (errno), 0 when none.
  int Close() {
    try {
      fd_.Close();
    } catch (const OsError& e) {
      if (error_ == 0) error_ = e.Code();
    }
    return error_;
  }

 private:
  std::string name_;
  FileDescriptor fd_;
  int error_ = 0;
};

// The server writes the backup the request names. With verbose output its lines go
// to the log, which then ends with a bare CR LF for the end of the output; without,
// the service is polled until the backup has ended. Detaches on the way out; a
// failure detaches quietly, the original failure being the one worth reporting.
void MakeServerBackup(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const BackupRequest& request,
                      LogFile& log) {
  ServiceManager service(library, server, credentials);
  service.Start(BuildBackupRequest(request));
  if (request.verbose) {
    while (std::optional<std::string> line = service.ReadOutputLine()) log.WriteLine(*line);
    log.WriteLine("");
  } else {
    while (service.IsActionRunning()) std::this_thread::sleep_for(kPollInterval);
  }
  service.Detach();
}

// Sizes the backup files on this machine and replaces each by its compressed copy
// when the entry asks for it. A file that is not there is passed over in silence;
// one older than backup_started was not written by this backup and stays.
void ProcessLocalFiles(const BackupEntry& entry,
                       std::chrono::system_clock::time_point backup_started,
                       const std::function<void(const std::string&)>& report_error,
                       std::vector<BackupFileOutcome>& files) {
  for (BackupFileOutcome& file : files) {
    struct stat st;
    if (stat(file.path.c_str(), &st) != 0) continue;
    file.size = static_cast<uint64_t>(st.st_size);
    if (!entry.compress) continue;
    if (std::optional<CompressionSizes> sizes =
            CompressBackupFile(file.path, report_error, backup_started)) {
      file.size = sizes->original;
      file.compressed_path = CompressedFileName(file.path);
      file.compressed_size = sizes->compressed;
    }
  }
}

// The steps of one entry; raises what ends the entry.
void RunEntry(const std::string& name, const BackupEntry& entry, const EntryPolicy& policy,
              const RoundSettings& settings, const BackupLocations& locations,
              const EntryReporter& reporter,
              const std::function<void(const std::string&)>& report_error,
              EntryOutcome& outcome) {
  const ClientLibrary& library = CheckClientLibrary();
  outcome.server = entry.server_name.empty() ? "localhost" : entry.server_name;
  outcome.database = entry.path;
  BackupRequest request;
  request.database = entry.path;
  request.options = RequestOptions(entry.options);
  request.files.push_back(
      {MakeBackupFileName(locations, name, entry.backup_file, LocalNow(), entry.compress)});
  for (const BackupFileSpec& file : request.files) outcome.files.emplace_back().path = file.path;

  LogFile log(MakeLogFileName(locations, name, entry.log_file, LocalNow()));
  // Closes the log and reports a failed write, whichever way this function is left.
  struct LogCloser {
    LogFile& log;
    const std::function<void(const std::string&)>& report_error;
    ~LogCloser() {
      if (const int code = log.Close()) {
        try {
          report_error(Format("Could not write the log file \"%s\": %s", log.Name().c_str(),
                              OSErrorMessage(code).c_str()));
        } catch (...) {
          // A failing report must not replace the error that is unwinding.
        }
      }
    }
  } closer{log, report_error};
  if (log.IsOpen()) outcome.log_file = log.Name();

  reporter.info(Format("Backing up entry \"%s\": Database \"%s\" on server \"%s\"", name.c_str(),
                       request.database.c_str(), outcome.server.c_str()));
  for (const BackupFileSpec& file : request.files)
    reporter.info(Format("  Using backup file: %s", file.path.c_str()));
  if (log.IsOpen())
    reporter.info(Format("  Using log file: %s", log.Name().c_str()));
  else
    reporter.info("  No log file");
  request.verbose = log.IsOpen();

  // Files older than this were not written by this backup and are not compressed.
  const std::chrono::system_clock::time_point backup_started = std::chrono::system_clock::now();
  if (reporter.files_named) reporter.files_named(outcome);
  if (policy.fetch) {
    const FetchOutput to_log = [&log](const std::string& line) { log.WriteLine(line); };
    FetchEntryBackup(library, outcome.server, {entry.user_name, entry.password}, request,
                     entry.compress, policy, settings, to_log, outcome.files);
    return;
  }
  MakeServerBackup(library, outcome.server, {entry.user_name, entry.password}, request, log);
  if (IsLocalServer(outcome.server))
    ProcessLocalFiles(entry, backup_started, report_error, outcome.files);
}

}  // namespace

EntryOutcome BackUpEntry(const std::string& name, const BackupEntry& entry,
                         const EntryPolicy& policy, const RoundSettings& settings,
                         const BackupLocations& locations, const EntryReporter& reporter) {
  EntryOutcome outcome;
  outcome.entry = name;
  outcome.started = std::chrono::system_clock::now();
  const std::function<void(const std::string&)> report_error =
      [&outcome, &reporter](const std::string& message) {
        outcome.reported_errors.push_back(message);
        reporter.error(message);
      };
  try {
    RunEntry(name, entry, policy, settings, locations, reporter, report_error, outcome);
    outcome.result = EntryResult::kOk;
  } catch (const std::exception& error) {
    outcome.result = EntryResult::kFailed;
    outcome.error = error.what();
    outcome.ended = std::chrono::system_clock::now();
    report_error(Format("An unexpected error occurred while backing up entry \"%s\": %s",
                        name.c_str(), error.what()));
    return outcome;
  }
  outcome.ended = std::chrono::system_clock::now();
  return outcome;
}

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

}  // namespace tarnby
