#include "testsupport/syslog_catcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace tarnby::testing {
namespace {

const char kDevLog[] = "/dev/log";
// Test processes that ctest runs side by side queue here for /dev/log.
const char kLockPath[] = "/tmp/tarnby-syslog-catcher.lock";
// Catchers of earlier builds bound their socket at /dev/log itself and wrote
// this into the lock file meanwhile; a crashed one left a dead socket behind.
const char kBoundMark[] = "bound /dev/log\n";
const char kSyncIdent[] = "tarnby-syslog-catcher-sync";

std::atomic<bool> g_catcher_exists{false};
// Mount namespaces belong to threads; remember which one already left the
// machine's namespace so a second catcher does not nest another one.
pid_t g_private_namespace_tid = 0;

std::string ErrnoText(const std::string& what) { return what + ": " + strerror(errno); }

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    throw std::runtime_error("socket path too long: " + path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int DatagramSocket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(ErrnoText("socket"));
  return fd;
}

// A socket at path nobody listens on any more.
bool IsDeadSocket(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = DatagramSocket();
  sockaddr_un address = UnixAddress(path);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int error = errno;
  close(fd);
  return rc != 0 && error == ECONNREFUSED;
}

std::string ReadAll(int fd) {
  char buffer[256];
  ssize_t n = pread(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

void SetLockNote(int fd, const std::string& note) {
  if (ftruncate(fd, 0) != 0) return;
  ssize_t ignored = pwrite(fd, note.data(), note.size(), 0);
  (void)ignored;
}

// Our socket is mounted over /dev/log, so something must be there. On a
// machine without a system log an empty file stands in, and stays: removing it
// would tear the mounts of other test processes' catchers off it, while
// syslog(3) elsewhere fails on a file exactly as on nothing and drops the
// record, as it would without us.
bool EnsureMountPoint(std::string* why_not) {
  int fd = open(kDevLog, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == EEXIST) return true;
  std::string what = ErrnoText(
      "SYSLOG CATCHER UNAVAILABLE: cannot create an empty /dev/log to mount the catcher on "
      "(needs root)");
  if (errno == EACCES || errno == EPERM || errno == EROFS) {
    *why_not = what;
    return false;
  }
  throw std::runtime_error(what);
}

bool EnterPrivateMountNamespace(std::string* why_not) {
  if (g_private_namespace_tid == gettid()) return true;
  if (unshare(CLONE_NEWNS) != 0) {
    *why_not = ErrnoText(
        "SYSLOG CATCHER UNAVAILABLE: a private mount namespace that keeps other processes' "
        "records away from the catcher could not be made (needs root): unshare");
    return false;
  }
  // Without this our mount over /dev/log would propagate back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(ErrnoText("making / private in the new mount namespace"));
  g_private_namespace_tid = gettid();
  return true;
}

}  // namespace

SyslogRecord ParseSyslogRecord(const std::string& datagram) {
  SyslogRecord record;
  record.raw = datagram;
  std::string text = datagram;
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();

  size_t pos = 0;
  size_t close_angle = text.find('>');
  if (!text.empty() && text[0] == '<' && close_angle != std::string::npos && close_angle > 1 &&
      close_angle <= 4 &&
      std::all_of(text.begin() + 1, text.begin() + close_angle,
                  [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
    record.priority = std::stoi(text.substr(1, close_angle - 1));
    record.facility = record.priority & LOG_FACMASK;
    record.severity = record.priority & LOG_PRIMASK;
    pos = close_angle + 1;
  }
  // "Mmm dd hh:mm:ss " as strftime's "%h %e %T " gives it.
  if (text.size() >= pos + 16 && text[pos + 3] == ' ' && text[pos + 9] == ':' &&
      text[pos + 12] == ':' && text[pos + 15] == ' ') {
    record.timestamp = text.substr(pos, 15);
    pos += 16;
  }
  size_t colon = text.find(": ", pos);
  if (colon == std::string::npos) {
    record.message = text.substr(pos);
    return record;
  }
  std::string tag = text.substr(pos, colon - pos);
  size_t open_bracket = tag.rfind('[');
  if (!tag.empty() && tag.back() == ']' && open_bracket != std::string::npos) {
    record.pid = atoi(tag.c_str() + open_bracket + 1);
    tag.erase(open_bracket);
  }
  record.ident = tag;
  record.message = text.substr(colon + 2);
  return record;
}

std::unique_ptr<SyslogCatcher> SyslogCatcher::Start(std::string* why_not) {
  std::string unused;
  if (why_not == nullptr) why_not = &unused;
  if (g_catcher_exists.exchange(true))
    throw std::logic_error("only one SyslogCatcher may exist in a process at a time");
  // From here on the destructor undoes whatever was done, also on failure.
  std::unique_ptr<SyslogCatcher> catcher(new SyslogCatcher());

  catcher->lock_fd_ = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (catcher->lock_fd_ < 0) throw std::runtime_error(ErrnoText(std::string("open ") + kLockPath));
  fchmod(catcher->lock_fd_, 0666);
  while (flock(catcher->lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error(ErrnoText(std::string("flock ") + kLockPath));
  }

  if (ReadAll(catcher->lock_fd_) == kBoundMark) {
    if (IsDeadSocket(kDevLog)) unlink(kDevLog);
    SetLockNote(catcher->lock_fd_, "");
  }

  // A socket at /dev/log itself would take the records of every process on
  // the machine; in a namespace of our own only what we start finds it.
  if (!EnsureMountPoint(why_not) || !EnterPrivateMountNamespace(why_not)) return nullptr;
  char dir[] = "/tmp/tarnby-syslog-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error(ErrnoText("mkdtemp"));
  chmod(dir, 0755);
  catcher->private_dir_ = dir;
  catcher->socket_path_ = catcher->private_dir_ + "/log";

  catcher->socket_fd_ = DatagramSocket();
  sockaddr_un address = UnixAddress(catcher->socket_path_);
  if (bind(catcher->socket_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::string what = ErrnoText("cannot bind " + catcher->socket_path_);
    catcher->socket_path_.clear();  // not ours to remove
    throw std::runtime_error(what);
  }
  // Children that dropped root must be able to log too.
  chmod(catcher->socket_path_.c_str(), 0666);

  if (mount(catcher->socket_path_.c_str(), kDevLog, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(ErrnoText("bind-mounting the catcher's socket over /dev/log"));
  catcher->mounted_ = true;
  // The C library may still be connected to the machine's socket (or an
  // earlier catcher's) and would stay so; closing makes its next syslog
  // connect to ours.
  closelog();

  catcher->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (catcher->wake_fd_ < 0) throw std::runtime_error(ErrnoText("eventfd"));
  catcher->receiver_ = std::thread([raw = catcher.get()] { raw->Receive(); });
  return catcher;
}

SyslogCatcher::~SyslogCatcher() {
  if (receiver_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
    receiver_.join();
  }
  if (mounted_) umount2(kDevLog, MNT_DETACH);
  if (socket_fd_ >= 0) close(socket_fd_);
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (!private_dir_.empty()) rmdir(private_dir_.c_str());
  if (wake_fd_ >= 0) close(wake_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock for the next test process
  g_catcher_exists = false;
}

void SyslogCatcher::Receive() {
  std::vector<char> buffer(256 * 1024);
  pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = recv(socket_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      SyslogRecord record = ParseSyslogRecord(std::string(buffer.data(), static_cast<size_t>(n)));
      std::lock_guard<std::mutex> lock(mutex_);
      if (record.ident == kSyncIdent)
        syncs_seen_.push_back(record.message);
      else
        records_.push_back(std::move(record));
      arrived_.notify_all();
      continue;  // drain what is queued before looking at the stop request
    }
    if (fds[1].revents) return;
  }
}

std::vector<SyslogRecord> SyslogCatcher::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void SyslogCatcher::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::optional<SyslogRecord> SyslogCatcher::WaitFor(const Predicate& match,
                                                   std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<SyslogRecord> found;
  arrived_.wait_for(lock, bound, [&] {
    auto it = std::find_if(records_.begin(), records_.end(), match);
    if (it != records_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

std::optional<SyslogRecord> SyslogCatcher::WaitForMessage(const std::string& ident,
                                                          const std::string& message,
                                                          std::chrono::milliseconds bound) {
  return WaitFor(
      [&](const SyslogRecord& r) { return r.ident == ident && r.message == message; }, bound);
}

void SyslogCatcher::Sync(std::chrono::milliseconds bound) {
  std::string token = std::to_string(getpid()) + "-" + std::to_string(++sync_count_);
  std::string datagram = "<15>Jan  1 00:00:00 " + std::string(kSyncIdent) + ": " + token;
  int fd = DatagramSocket();
  sockaddr_un address = UnixAddress(socket_path_);
  ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int error = errno;
  close(fd);
  if (sent < 0) {
    errno = error;
    throw std::runtime_error(ErrnoText("SyslogCatcher::Sync sendto"));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  bool seen = arrived_.wait_for(lock, bound, [&] {
    return std::find(syncs_seen_.begin(), syncs_seen_.end(), token) != syncs_seen_.end();
  });
  if (!seen) throw std::runtime_error("SyslogCatcher::Sync: own marker did not arrive");
}

}  // namespace tarnby::testing
