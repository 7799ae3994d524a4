#include "backup/fetch_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "backup/backup_naming.h"
#include "backup/child_spawn.h"
#include "backup/file_descriptor.h"
#include "backup/output_file.h"
#include "backup/service_error.h"
#include "backup/service_manager.h"

extern char** environ;

namespace tarnby {
namespace {

constexpr char kDefaultGbak[] = "/usr/bin/gbak";
constexpr char kGbakErrorPrefix[] = "gbak: ERROR:";
// A pipe of a megabyte lets gbak run ahead while a block is compressed; the kernel's
// default of 64 KiB would stop it every few pages.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kReadSize = 1 << 20;
// The server fills a to-end-of-file reply before it answers, through its 1 KB
// buffer; replies of 8 KiB streamed fastest here (about twice 64 KiB, and faster
// than 1, 2, 4 and 16 KiB).
constexpr size_t kStreamReplySize = 8192;

// Where the fetched bytes go: a hidden file beside the target, removed unless
// committed, optionally through a compressor.
class FetchedFile {
 public:
  FetchedFile(const std::string& target, const std::optional<CompressionSettings>& compression)
      : output_(target) {
    if (compression)
      compressor_ = MakeCompressor(*compression, [this](const char* data, size_t size) {
        WriteFully(output_.fd(), data, size);
      });
  }
  FetchedFile(const FetchedFile&) = delete;
  FetchedFile& operator=(const FetchedFile&) = delete;

  void Write(const char* data, size_t size) {
    backup_bytes_ += size;
    if (compressor_)
      compressor_->Write(data, size);
    else
      WriteFully(output_.fd(), data, size);
  }

  // Data on disk first, then the name: a crash never leaves a short file under target.
  FetchResult Commit() {
    // Even the backup of an empty database has a header; nothing at all means the
    // producer failed without saying so.
    if (backup_bytes_ == 0) throw FetchError("The backup came out empty");
    if (compressor_) compressor_->Finish();
    output_.Commit();
    return {backup_bytes_, compressor_ ? compressor_->bytes_out() : backup_bytes_};
  }

 private:
  OutputFile output_;
  // Declared last: its threads stop (and stop writing to output_) before it closes.
  std::unique_ptr<Compressor> compressor_;
  uint64_t backup_bytes_ = 0;
};

// The started gbak: its process group is killed and the child reaped if the fetch is
// left early, so no gbak outlives a failed fetch.
class GbakProcess {
 public:
  explicit GbakProcess(pid_t pid) : pid_(pid) {}
  ~GbakProcess() {
    if (reaped_) return;
    kill(-pid_, SIGKILL);
    Wait();
  }
  GbakProcess(const GbakProcess&) = delete;
  GbakProcess& operator=(const GbakProcess&) = delete;

  // Blocks until the child has ended; its wait status.
  int Wait() {
    while (!reaped_) {
      const pid_t result = waitpid(pid_, &status_, 0);
      reaped_ = result == pid_ || (result < 0 && errno != EINTR);
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// A pipe whose ends sit above the standard descriptors (a daemon may have them
// closed, and the child's redirections would overwrite an end placed there).
struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) RaiseLastOSError();
  Pipe result;
  result.read_end = FileDescriptor(AboveStandardFds(fds[0]));
  result.write_end = FileDescriptor(AboveStandardFds(fds[1]));
  if (!result.read_end.is_open() || !result.write_end.is_open()) RaiseLastOSError();
  return result;
}

// This process's environment without credentials of its own, which must not reach
// gbak in place of the entry's, plus the entry's.
std::vector<std::string> ChildEnvironment(const ServiceCredentials& credentials) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view variable(*e);
    if (variable.starts_with("ISC_USER=") || variable.starts_with("ISC_PASSWORD=")) continue;
    result.emplace_back(variable);
  }
  for (std::string& variable : GbakEnvironment(credentials)) result.push_back(std::move(variable));
  return result;
}

// Starts gbak with its output (the backup) and its messages on separate pipes.
pid_t SpawnGbak(const std::vector<std::string>& argv, const ServiceCredentials& credentials,
                int data_fd, int message_fd) {
  pid_t pid = -1;
  if (const int error =
          SpawnChild({argv, ChildEnvironment(credentials), data_fd, message_fd, false}, pid))
    throw FetchError(
        Format("Cannot run \"%s\": %s", argv[0].c_str(), SysErrorMessage(error).c_str()));
  return pid;
}

// gbak's messages split into lines: all of them go to the output when verbose, and
// its error texts are kept for the entry's error.
class GbakMessages {
 public:
  GbakMessages(bool verbose, const FetchOutput& output) : verbose_(verbose), output_(output) {}

  void Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n')
        EndLine();
      else if (data[i] != '\r')
        current_ += data[i];
    }
  }
  void Finish() {
    if (!current_.empty()) EndLine();
  }

  // The error texts as the server's are shown, one per line; gbak's last word when
  // it named no error.
  std::string ErrorText() const {
    if (!errors_.empty()) return JoinStatusTexts(errors_);
    return last_line_;
  }

 private:
  void EndLine() {
    std::string line = std::move(current_);
    current_.clear();
    if (std::string_view(line).starts_with(kGbakErrorPrefix))
      errors_.push_back(line.substr(sizeof kGbakErrorPrefix - 1));
    if (!line.empty()) last_line_ = line;
    if (verbose_ && output_) output_(line);
  }

  bool verbose_;
  const FetchOutput& output_;
  std::string current_;
  std::vector<std::string> errors_;
  std::string last_line_;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return Format("gbak exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name != nullptr ? Format("gbak was ended by signal SIG%s", name)
                           : Format("gbak was ended by signal %d", WTERMSIG(status));
  }
  return "gbak ended abnormally";
}

// One read of what a non-blocking descriptor holds; false once it is at its end.
template <typename Consume>
bool ReadSome(int fd, std::vector<char>& buffer, Consume consume) {
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      consume(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    RaiseLastOSError();
  }
}

FetchResult FetchWithGbak(const FetchRequest& request, const std::string& gbak,
                          const FetchOutput& output) {
  FetchedFile file(request.target, request.compression);
  Pipe data = MakePipe();
  Pipe messages = MakePipe();
  fcntl(data.write_end.get(), F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only costs speed
  GbakProcess child(SpawnGbak(GbakArguments(gbak, request), request.credentials,
                              data.write_end.get(), messages.write_end.get()));
  // Our copies closed, the pipes end when gbak's side closes.
  data.write_end.Close();
  messages.write_end.Close();
  fcntl(messages.read_end.get(), F_SETFL, O_NONBLOCK);

  GbakMessages lines(request.verbose, output);
  std::vector<char> buffer(kReadSize);
  bool data_open = true;
  bool messages_open = true;
  while (data_open || messages_open) {
    pollfd fds[2] = {{data_open ? data.read_end.get() : -1, POLLIN, 0},
                     {messages_open ? messages.read_end.get() : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    if (fds[1].revents != 0)
      messages_open = ReadSome(messages.read_end.get(), buffer,
                               [&](const char* bytes, size_t size) { lines.Feed(bytes, size); });
    if (fds[0].revents != 0) {
      // Blocking reads of the data: poll said something is there.
      const ssize_t n = read(data.read_end.get(), buffer.data(), buffer.size());
      if (n > 0)
        file.Write(buffer.data(), static_cast<size_t>(n));
      else if (n == 0)
        data_open = false;
      else if (errno != EINTR)
        RaiseLastOSError();
    }
  }
  lines.Finish();

  const int status = child.Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string errors = lines.ErrorText();
    throw FetchError(errors.empty() ? DescribeStatus(status)
                                    : errors + "\n" + DescribeStatus(status));
  }
  return file.Commit();
}

FetchResult FetchThroughService(const FetchRequest& request, const ClientLibrary& library,
                                const FetchOutput& output) {
  if (request.verbose && output)
    output(
        "gbak was not found on this machine: the backup comes through the server's "
        "service manager, without progress lines");
  FetchedFile file(request.target, request.compression);
  ServiceManager service(library, request.server, request.credentials);
  service.SetReplySize(kStreamReplySize);
  BackupRequest backup;
  backup.database = request.database;
  backup.options = request.options;
  service.Start(BuildBackupToClientRequest(backup));
  for (;;) {
    const StreamReply reply =
        ParseStreamReply(service.Query({}, std::string_view(&spb::kInfoToEof, 1)));
    if (!reply.data.empty()) file.Write(reply.data.data(), reply.data.size());
    if (reply.ended) break;
  }
  service.Detach();
  return file.Commit();
}

}  // namespace

std::string FindGbak() {
  auto executable = [](const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
  };
  if (const char* chosen = getenv("TARNBY_GBAK"))
    return executable(chosen) ? std::string(chosen) : std::string();
  if (const char* path = getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty or relative element would depend on the daemon's working directory.
      if (!dir.starts_with('/')) continue;
      const std::string candidate = std::string(dir) + "/gbak";
      if (executable(candidate)) return candidate;
    }
  }
  return executable(kDefaultGbak) ? kDefaultGbak : "";
}

std::vector<std::string> GbakArguments(const std::string& gbak, const FetchRequest& request) {
  static constexpr std::pair<BackupRequestOption, const char*> kSwitches[] = {
      {BackupRequestOption::kIgnoreChecksums, "-ignore"},
      {BackupRequestOption::kIgnoreLimbo, "-limbo"},
      {BackupRequestOption::kMetadataOnly, "-metadata"},
      {BackupRequestOption::kNoGarbageCollection, "-garbage_collect"},
      {BackupRequestOption::kOldMetadataDesc, "-old_descriptions"},
      {BackupRequestOption::kNonTransportable, "-nt"},
      {BackupRequestOption::kConvertExtTables, "-convert"},
  };
  std::vector<std::string> argv{gbak, "-backup"};
  if (request.verbose) argv.emplace_back("-verbose");
  for (const auto& [option, name] : kSwitches)
    if (request.options.count(option)) argv.emplace_back(name);
  argv.push_back(request.server + ":" + request.database);
  argv.emplace_back("stdout");
  return argv;
}

std::vector<std::string> GbakEnvironment(const ServiceCredentials& credentials) {
  std::vector<std::string> environment;
  if (!credentials.user_name.empty()) environment.push_back("ISC_USER=" + credentials.user_name);
  if (!credentials.password.empty()) environment.push_back("ISC_PASSWORD=" + credentials.password);
  return environment;
}

FetchResult FetchBackup(const FetchRequest& request, const std::string& gbak,
                        const ClientLibrary& library, const FetchOutput& output) {
  if (!gbak.empty()) return FetchWithGbak(request, gbak, output);
  return FetchThroughService(request, library, output);
}

StreamReply ParseStreamReply(std::string_view reply) {
  if (reply.size() < 4 || reply[0] != spb::kInfoToEof)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  const size_t length = static_cast<unsigned char>(reply[1]) |
                        static_cast<size_t>(static_cast<unsigned char>(reply[2])) << 8;
  if (length + 3 >= reply.size()) RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  const char marker = reply[3 + length];
  // Truncated: more than the reply could hold; not ready and timeout: nothing yet.
  if (marker != spb::kInfoEnd && marker != spb::kInfoTruncated &&
      marker != spb::kInfoDataNotReady && marker != spb::kInfoTimeout)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  return {reply.substr(3, length), length == 0 && marker == spb::kInfoEnd};
}

void FetchEntryBackup(const ClientLibrary& library, const std::string& server,
                      const ServiceCredentials& credentials, const BackupRequest& request,
                      const std::optional<CompressionSettings>& compression,
                      const FetchOutput& output, std::vector<BackupFileOutcome>& files) {
  if (request.files.size() != 1 || files.size() != 1)
    throw FetchError("A fetched backup is one file; this entry names several");
  FetchRequest fetch;
  fetch.server = server;
  fetch.database = request.database;
  fetch.credentials = credentials;
  fetch.options = request.options;
  fetch.verbose = request.verbose;
  fetch.compression = compression;
  const std::string& path = request.files[0].path;
  fetch.target = fetch.compression
                     ? ChangeFileExtension(path, CompressedFileSuffix(fetch.compression->format))
                     : path;

  const FetchResult result = FetchBackup(fetch, FindGbak(), library, output);
  if (fetch.verbose && output) output("");
  BackupFileOutcome& file = files[0];
  file.size = result.backup_bytes;
  if (fetch.compression) {
    file.compressed_path = fetch.target;
    file.compressed_size = result.file_bytes;
  }
}

}  // namespace tarnby
