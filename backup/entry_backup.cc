#include "backup/entry_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "backup/client_library.h"
#include "backup/compression.h"
#include "backup/fetch_backup.h"
#include "backup/file_descriptor.h"
#include "backup/growing_file.h"
#include "backup/service_manager.h"
#include "backup/service_requests.h"
#include "common/error.h"
#include "common/local_time.h"

namespace tarnby {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a backup without verbose output is asked whether it still runs.
constexpr std::chrono::milliseconds kPollInterval{10};
// How often a live display hears of the entry's progress.
constexpr std::chrono::milliseconds kProgressInterval{250};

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
// tick is called between two questions to the server.
void MakeServerBackup(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const BackupRequest& request,
                      LogFile& log, const std::function<void()>& tick) {
  ServiceManager service(library, server, credentials);
  service.Start(BuildBackupRequest(request));
  if (request.verbose) {
    while (std::optional<std::string> line = service.ReadOutputLine()) {
      log.WriteLine(*line);
      tick();
    }
    log.WriteLine("");
  } else {
    while (service.IsActionRunning()) {
      tick();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  service.Detach();
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The compression an entry asked for, checked. nullopt, with the reason reported, when
// the entry's format or level cannot be had.
std::optional<CompressionSettings> EntryCompression(
    const std::string& name, const EntryPolicy& policy, const RoundSettings& round,
    const std::function<void(const std::string&)>& report_error) {
  CompressionSettings settings;
  settings.level = policy.compress_level;
  settings.threads = round.compress_threads;
  try {
    if (!policy.compress_format.empty()) {
      const std::optional<CompressionFormat> format =
          ParseCompressionFormat(policy.compress_format);
      if (!format)
        throw CompressionError(Format("CompressFormat \"%s\" is not a format: use zlib or zstd",
                                      policy.compress_format.c_str()));
      settings.format = *format;
    }
    CheckCompressionSettings(settings);
  } catch (const CompressionError& e) {
    report_error(
        Format("The backup of entry \"%s\" is made uncompressed: %s", name.c_str(), e.what()));
    return std::nullopt;
  }
  return settings;
}

// Compresses one backup file while the server writes it, on a thread of its own so that
// the entry's thread keeps talking to the server. The result goes to a hidden temporary
// file beside target that is renamed into place only once the whole backup is in it.
class OverlappedCompression {
 public:
  OverlappedCompression(std::string file, std::string target, CompressionSettings settings)
      : file_(std::move(file)), target_(std::move(target)), settings_(settings) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }
  OverlappedCompression(const OverlappedCompression&) = delete;
  OverlappedCompression& operator=(const OverlappedCompression&) = delete;

  // The server is done with the file: what is there now is the whole backup.
  void WriterFinished() { writer_finished_ = true; }

  // Waits for the compression to end, calling tick every kProgressInterval meanwhile.
  // Returns the sizes once target is in place; throws what ended it otherwise.
  CompressionSizes Wait(const std::function<void()>& tick) {
    std::unique_lock lock(mutex_);
    while (!done_.wait_for(lock, kProgressInterval, [this] { return finished_; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
    if (error_) std::rethrow_exception(error_);
    return sizes_;
  }

  uint64_t bytes_in() const { return bytes_in_; }
  uint64_t bytes_out() const { return bytes_out_; }

  // Destroying the object before Wait has returned abandons the compression: the
  // thread is stopped and joined, and its temporary file removed.

 private:
  void Run(std::stop_token stop) {
    std::exception_ptr error;
    CompressionSizes sizes;
    try {
      CompressedFileWriter writer(target_, settings_);
      // The service's end bounds the wait for the file, however long the server takes
      // to begin writing it (a big database, a busy server).
      FollowSettings follow;
      follow.appear_timeout = std::chrono::hours(24);
      const bool complete = FollowGrowingFile(
          file_, [this] { return writer_finished_.load(); },
          [&](const char* data, size_t size) {
            writer.Write(data, size);
            bytes_in_ = writer.bytes_in();
            bytes_out_ = writer.bytes_out();
          },
          stop, follow);
      if (!complete) throw CompressionError("The compression was abandoned");
      sizes = writer.Commit();
      bytes_out_ = sizes.compressed;
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    sizes_ = sizes;
    error_ = error;
    finished_ = true;
    done_.notify_all();
  }

  const std::string file_;
  const std::string target_;
  const CompressionSettings settings_;
  std::atomic<bool> writer_finished_{false};
  std::atomic<uint64_t> bytes_in_{0};
  std::atomic<uint64_t> bytes_out_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  CompressionSizes sizes_;
  std::exception_ptr error_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Sizes the backup files on this machine and replaces each by its compressed copy
// when compression is given. A file that is not there is passed over in silence;
// one older than backup_started was not written by this backup and stays.
void ProcessLocalFiles(const std::optional<CompressionSettings>& compression,
                       std::chrono::system_clock::time_point backup_started,
                       const std::function<void(const std::string&)>& report_error,
                       std::vector<BackupFileOutcome>& files) {
  for (BackupFileOutcome& file : files) {
    file.size = FileSize(file.path);
    if (!file.size || !compression) continue;
    if (std::optional<CompressionSizes> sizes =
            CompressBackupFile(file.path, report_error, backup_started, *compression)) {
      file.size = sizes->original;
      file.compressed_path = CompressedFileName(file.path, compression->format);
      file.compressed_size = sizes->compressed;
    }
  }
}

// When the entry's work reached its milestones, for the summary line.
struct EntryTimes {
  SteadyClock::time_point started;
  SteadyClock::time_point backup_ended;
  SteadyClock::time_point compression_started;
  SteadyClock::time_point compression_ended;
};

// Calls reporter.progress at most every kProgressInterval (always when final) with the
// byte counts its source gives.
class ProgressReporter {
 public:
  ProgressReporter(const std::string& name, const EntryReporter& reporter,
                   SteadyClock::time_point started)
      : reporter_(reporter), started_(started) {
    progress_.entry = name;
  }

  // Where the byte counts come from: {backed up, compressed}.
  void SetSource(std::function<std::pair<uint64_t, uint64_t>()> source) {
    source_ = std::move(source);
  }

  void Tick(bool final = false) {
    if (!reporter_.progress) return;
    const SteadyClock::time_point now = SteadyClock::now();
    if (!final && now - last_ < kProgressInterval) return;
    last_ = now;
    if (source_) std::tie(progress_.backed_up, progress_.compressed) = source_();
    progress_.elapsed = now - started_;
    progress_.finished = final;
    reporter_.progress(progress_);
  }

 private:
  const EntryReporter& reporter_;
  const SteadyClock::time_point started_;
  SteadyClock::time_point last_{};
  std::function<std::pair<uint64_t, uint64_t>()> source_;
  EntryProgress progress_;
};

// The server writes the backup while it is compressed (OverlappedCompression); the
// backup file, once its compressed copy is in place, is removed.
void MakeCompressedLocalBackup(const ClientLibrary& library, const std::string& server,
                               const ServiceCredentials& credentials, const BackupRequest& request,
                               LogFile& log, const CompressionSettings& compression,
                               const std::function<void(const std::string&)>& report_error,
                               ProgressReporter& progress, EntryTimes& times,
                               BackupFileOutcome& file) {
  const std::string target = CompressedFileName(file.path, compression.format);
  times.compression_started = SteadyClock::now();
  std::optional<CompressionSizes> sizes;
  std::string failure;
  bool file_seen = false;
  {
    OverlappedCompression compressing(file.path, target, compression);
    progress.SetSource(
        [&compressing] { return std::make_pair(compressing.bytes_in(), compressing.bytes_out()); });
    // A failed backup abandons the compression on the way out.
    MakeServerBackup(library, server, credentials, request, log, [&] { progress.Tick(); });
    times.backup_ended = SteadyClock::now();
    compressing.WriterFinished();
    try {
      sizes = compressing.Wait([&] { progress.Tick(); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    file_seen = compressing.bytes_in() > 0;
    progress.SetSource({});
  }
  times.compression_ended = SteadyClock::now();
  file.size = FileSize(file.path);
  if (!sizes) {
    // A server that wrote no file here left nothing to compress, as in the classic way.
    if (file.size || file_seen) report_error(CompressionFailureMessage(file.path, target, failure));
    return;
  }
  // The compressed copy is complete either way; the file counts as replaced only once
  // it is gone.
  if (unlink(file.path.c_str()) != 0) {
    report_error(CompressionFailureMessage(file.path, target, OSErrorMessage(errno)));
    return;
  }
  file.size = sizes->original;
  file.compressed_path = target;
  file.compressed_size = sizes->compressed;
}

// The entry's server writes the backup files the request names, on its own machine.
// Those on this machine are sized, and compressed when compression is given: while the
// server writes, or once it is done. Raises what ends the entry.
void BackUpOnServer(const ClientLibrary& library, const std::string& server,
                    const ServiceCredentials& credentials, const BackupRequest& request,
                    LogFile& log, const std::optional<CompressionSettings>& compression,
                    const std::function<void(const std::string&)>& report_error,
                    ProgressReporter& progress, EntryTimes& times,
                    std::vector<BackupFileOutcome>& files) {
  // One file that is not there yet: the server creates it, and it can be followed as it
  // grows. A file already there would be overwritten in place, where reading it from the
  // start could mix old bytes with new. A backup named like its compressed copy is
  // refused after the backup, with the classic message.
  if (compression && files.size() == 1 && !FileSize(files[0].path) &&
      CompressedFileName(files[0].path, compression->format) != files[0].path) {
    MakeCompressedLocalBackup(library, server, credentials, request, log, *compression,
                              report_error, progress, times, files[0]);
    return;
  }
  const bool local = IsLocalServer(server);
  if (local) {
    const std::string& file = files[0].path;
    progress.SetSource([&file] { return std::make_pair(FileSize(file).value_or(0), uint64_t{0}); });
  }
  // Files older than this were not written by this backup and are not compressed.
  const std::chrono::system_clock::time_point backup_started = std::chrono::system_clock::now();
  MakeServerBackup(library, server, credentials, request, log, [&] { progress.Tick(); });
  times.backup_ended = SteadyClock::now();
  progress.SetSource({});
  if (local) {
    times.compression_started = SteadyClock::now();
    ProcessLocalFiles(compression, backup_started, report_error, files);
    times.compression_ended = SteadyClock::now();
  }
}

// The steps of one entry; raises what ends the entry.
void RunEntry(const std::string& name, const BackupEntry& entry, const EntryPolicy& policy,
              const RoundSettings& settings, const BackupLocations& locations,
              const EntryReporter& reporter,
              const std::function<void(const std::string&)>& report_error, EntryTimes& times,
              EntryOutcome& outcome) {
  const ClientLibrary& library = CheckClientLibrary();
  outcome.server = entry.server_name.empty() ? "localhost" : entry.server_name;
  outcome.database = entry.path;
  const bool local = IsLocalServer(outcome.server);
  // Only a known format names the compressed file; a refused one is reported below.
  const CompressionFormat named_format =
      ParseCompressionFormat(policy.compress_format).value_or(CompressionFormat::kZlib);
  BackupRequest request;
  request.database = entry.path;
  request.options = RequestOptions(entry.options);
  request.files.push_back({MakeBackupFileName(locations, name, entry.backup_file, LocalNow(),
                                              entry.compress, CompressedFileSuffix(named_format))});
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

  if (reporter.files_named) reporter.files_named(outcome);
  // Only a file on this machine is compressed: the server's own, or a fetched one.
  std::optional<CompressionSettings> compression;
  if (entry.compress && (local || policy.fetch))
    compression = EntryCompression(name, policy, settings, report_error);
  ProgressReporter progress(name, reporter, times.started);
  if (policy.fetch) {
    const FetchOutput to_log = [&log](const std::string& line) { log.WriteLine(line); };
    FetchEntryBackup(library, outcome.server, {entry.user_name, entry.password}, request,
                     compression, to_log, outcome.files);
    // The stream is compressed as it arrives: both end together.
    times.backup_ended = times.compression_ended = SteadyClock::now();
    times.compression_started = times.started;
  } else {
    BackUpOnServer(library, outcome.server, {entry.user_name, entry.password}, request, log,
                   compression, report_error, progress, times, outcome.files);
  }
  if (reporter.progress) {
    uint64_t backed_up = 0, compressed = 0;
    for (const BackupFileOutcome& file : outcome.files) {
      backed_up += file.size.value_or(0);
      compressed += file.compressed_size.value_or(0);
    }
    progress.SetSource([=] { return std::make_pair(backed_up, compressed); });
    progress.Tick(true);
  }
}

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// " (12.3 MB/s)", or "" for a time too short to tell a rate.
std::string Rate(uint64_t bytes, SteadyClock::duration time) {
  const double seconds = std::chrono::duration<double>(time).count();
  if (seconds < 0.001) return "";
  return Format(" (%.1f MB/s)", Megabytes(bytes) / seconds);
}

// 'Backup of entry "e": 257.0 MB in 00:00:02 (107.1 MB/s), compressed to 110.1 MB
// (42.7%) in 00:00:03 (85.7 MB/s)'. The compression's time runs from its start (the
// backup's, when it followed the server) to its file in place; its rate is of the
// backup's bytes.
std::string SummaryLine(const EntryOutcome& outcome, const EntryTimes& times) {
  const SteadyClock::duration backup_time = times.backup_ended - times.started;
  std::optional<uint64_t> size;
  uint64_t original = 0, compressed = 0;
  bool any_compressed = false;
  for (const BackupFileOutcome& file : outcome.files) {
    if (file.size) size = size.value_or(0) + *file.size;
    if (file.compressed()) {
      any_compressed = true;
      original += file.size.value_or(0);
      compressed += file.compressed_size.value_or(0);
    }
  }
  std::string line = Format("Backup of entry \"%s\": ", outcome.entry.c_str());
  if (!size)
    return line + Format("written on server \"%s\" in %s", outcome.server.c_str(),
                         FormatHms(backup_time).c_str());
  line += Format("%.1f MB in %s%s", Megabytes(*size), FormatHms(backup_time).c_str(),
                 Rate(*size, backup_time).c_str());
  if (any_compressed) {
    const SteadyClock::duration compression_time =
        times.compression_ended - times.compression_started;
    line += Format(", compressed to %.1f MB (%.1f%%) in %s%s", Megabytes(compressed),
                   original == 0
                       ? 100.0
                       : 100.0 * static_cast<double>(compressed) / static_cast<double>(original),
                   FormatHms(compression_time).c_str(), Rate(original, compression_time).c_str());
  }
  return line;
}

}  // namespace

EntryOutcome BackUpEntry(const std::string& name, const BackupEntry& entry,
                         const EntryPolicy& policy, const RoundSettings& settings,
                         const BackupLocations& locations, const EntryReporter& reporter) {
  EntryOutcome outcome;
  outcome.entry = name;
  outcome.started = std::chrono::system_clock::now();
  EntryTimes times;
  times.started = SteadyClock::now();
  const std::function<void(const std::string&)> report_error =
      [&outcome, &reporter](const std::string& message) {
        outcome.reported_errors.push_back(message);
        reporter.error(message);
      };
  try {
    RunEntry(name, entry, policy, settings, locations, reporter, report_error, times, outcome);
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
  if (reporter.summary) reporter.summary(SummaryLine(outcome, times));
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
