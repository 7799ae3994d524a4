#include "remote/daemon_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>

#include "config/locations.h"
#include "remote/decimal_text.h"

namespace tarnby {
namespace {

// A PID file is a few digits; anything much longer is no PID file of ours.
constexpr size_t kMaxPidFileSize = 4096;

bool PathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The content of a regular file; nullopt for anything else. Opened without
// blocking: a FIFO would otherwise hold the caller until a writer appears.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) RaiseFileOpenError(path, errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[512];
  while (content.size() <= kMaxPidFileSize) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A daemon that runs while its executable was replaced shows " (deleted)".
std::string ExecutableName(int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string path(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return Basename(path);
}

std::string CommandName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The PID to signal, or -1 when there is no daemon to signal.
int32_t FindDaemonPid() {
  int32_t pid = ReadDaemonPid();
  if (pid == -1) return -1;
  // A process that is gone is left to kill, which reports it; a live one must be ours.
  if (PathExists("/proc/" + std::to_string(pid)) && !IsDaemonProcess(pid)) return -1;
  return pid;
}

}  // namespace

int32_t ReadDaemonPid() {
  const std::string path = GetPIDFileName();
  if (!PathExists(path)) return -1;
  const std::optional<std::string> content = ReadRegularFile(path);
  if (!content) return -1;
  const int32_t pid = DecimalOr(*content, -1);
  // 0 and negative numbers would make kill signal whole process groups.
  return pid > 0 ? pid : -1;
}

std::string GetProcessState(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (!PathExists(path)) return "";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("State:") == std::string::npos) continue;
    std::string state = line.size() > 7 ? line.substr(7) : "";
    size_t begin = state.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = state.find_last_not_of(" \t\r");
    return state.substr(begin, end - begin + 1);
  }
  return "";
}

bool IsDaemonProcess(int32_t pid) {
  if (pid <= 0) return false;
  // The executable link needs the right to trace the process; the command name
  // is readable by everyone but can be changed by the process itself.
  std::string name = ExecutableName(pid);
  if (name.empty()) name = CommandName(pid);
  return name == kDaemonName;
}

DaemonState GetDaemonState() {
  DaemonState status = DaemonState::kUnknown;
  try {
    int32_t pid = ReadDaemonPid();
    if (pid == -1) return status;
    std::string state = GetProcessState(pid);
    if (state.empty() || !IsDaemonProcess(pid)) return status;
    status = state[0] == 'T' ? DaemonState::kPaused : DaemonState::kRunning;
  } catch (...) {
    // The status query never fails; what is not known is UNKNOWN.
  }
  return status;
}

void SignalDaemon(int signal) {
  int32_t pid = FindDaemonPid();
  if (pid == -1) throw DaemonControlError("Could not determine Process ID of backup service.");
  if (::kill(pid, signal) != 0) RaiseLastOSError();
}

void StartDaemon() { throw DaemonControlError("This feature is not yet implemented"); }
void StopDaemon() { SignalDaemon(SIGTERM); }
void PauseDaemon() { SignalDaemon(SIGSTOP); }
void ContinueDaemon() { SignalDaemon(SIGCONT); }
void ReloadDaemon() { SignalDaemon(SIGHUP); }

}  // namespace tarnby
