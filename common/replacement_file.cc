#include "common/replacement_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <random>
#include <string_view>

#include "common/error.h"

namespace tarnby {
namespace {

constexpr std::string_view kMarkerWithDot = "tarnby.";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kTokenLength = 8;
// A file whose writer cannot be asked (no lock on this file system, or the old
// unlocked form) is removed only when its process is gone and it has not been
// written for this long; an unlocked file of a live process only after this long
// too, since it may just have been created and not yet locked.
constexpr std::chrono::seconds kGrace{60};

struct SplitPath {
  std::string dir;  // "" for a name without a directory, else with the final "/"
  std::string base;
};

SplitPath Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool TakeSuffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
    return false;
  text.remove_suffix(suffix.size());
  return true;
}

// The whole of text as a decimal number.
bool ParseDigits(std::string_view text, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return true;
}

bool IsTokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct ParsedName {
  pid_t pid = 0;
  bool locked_form = false;  // written by a writer that holds a lock while it lives
};

// What name says when it is a temporary file of the file called base:
// ".<base>.tarnby.<pid>.<token>.tmp", or the old ".<base>.<pid>.<n>.tmp".
std::optional<ParsedName> ParseName(std::string_view base, std::string_view name) {
  if (!TakePrefix(name, ".") || !TakePrefix(name, base) || !TakePrefix(name, ".") ||
      !TakeSuffix(name, kSuffix))
    return std::nullopt;
  ParsedName parsed;
  parsed.locked_form = TakePrefix(name, kMarkerWithDot);
  const size_t dot = name.find('.');
  long long pid = 0;
  if (dot == std::string_view::npos || !ParseDigits(name.substr(0, dot), pid) || pid <= 0 ||
      pid > INT_MAX)
    return std::nullopt;
  const std::string_view rest = name.substr(dot + 1);
  if (parsed.locked_form) {
    if (rest.empty() || rest.size() > 32) return std::nullopt;
    for (char c : rest)
      if (!IsTokenChar(c)) return std::nullopt;
  } else {
    long long counter = 0;
    if (!ParseDigits(rest, counter)) return std::nullopt;
  }
  parsed.pid = static_cast<pid_t>(pid);
  return parsed;
}

bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

enum class LockState { kFree, kHeld, kUnknown };

// Tries a read lock, which a live writer's write lock refuses. The descriptor
// keeps the lock, if taken, until it is closed.
LockState ProbeLock(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockState::kFree;
  return errno == EAGAIN || errno == EACCES ? LockState::kHeld : LockState::kUnknown;
}

void RemoveIfStale(int dir_fd, const char* name, const ParsedName& parsed) {
  struct stat seen;
  if (fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  LockState lock = LockState::kUnknown;
  if (fd >= 0) {
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
      close(fd);
      return;
    }
    if (parsed.locked_form) lock = ProbeLock(fd);
  }
  const auto age = std::chrono::system_clock::now() -
                   std::chrono::system_clock::from_time_t(seen.st_mtim.tv_sec);
  const bool gone = !ProcessExists(parsed.pid);
  const bool stale = lock == LockState::kFree      ? gone || age > kGrace
                     : lock == LockState::kUnknown ? gone && age > kGrace
                                                   : false;
  // Only the very file that was judged: the name may have changed hands since.
  struct stat now;
  if (stale && fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == seen.st_dev &&
      now.st_ino == seen.st_ino)
    unlinkat(dir_fd, name, 0);
  if (fd >= 0) close(fd);
}

std::string RandomToken() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string token;
  for (size_t i = 0; i < kTokenLength; ++i) token += kChars[random() % (sizeof kChars - 1)];
  return token;
}

}  // namespace

void RemoveStaleReplacementFiles(const std::string& target) {
  const SplitPath split = Split(target);
  DIR* dir = opendir(split.dir.empty() ? "." : split.dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (std::optional<ParsedName> parsed = ParseName(split.base, entry->d_name))
      RemoveIfStale(dirfd(dir), entry->d_name, *parsed);
  }
  closedir(dir);
}

std::optional<ReplacementFile> ReplacementFile::Create(const std::string& target, int& error) {
  RemoveStaleReplacementFiles(target);
  const SplitPath split = Split(target);
  const std::string prefix = split.dir + "." + split.base + "." + std::string(kMarkerWithDot) +
                             std::to_string(getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = prefix + RandomToken() + std::string(kSuffix);
    // O_EXCL with a name of our own: no other writer shares the file, and the
    // kernel applies the umask as for any new file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = errno;
      return std::nullopt;
    }
    // Without lock support the file still works; stale checks then rely on the
    // writer's process and the file's age.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &lock);
    const int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) {
      error = errno;
      close(fd);
      unlink(path.c_str());
      return std::nullopt;
    }
    return ReplacementFile(target, path, fd, lock_fd);
  }
  error = EEXIST;
  return std::nullopt;
}

ReplacementFile::ReplacementFile(std::string target, std::string path, int fd, int lock_fd)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), lock_fd_(lock_fd) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      lock_fd_(other.lock_fd_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.lock_fd_ = -1;
  other.committed_ = true;  // the moved-from object owns no file any more
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) close(fd_);
  // Removed while still locked, so no other writer can judge it stale meanwhile.
  if (!committed_) unlink(path_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

int ReplacementFile::ReleaseFd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int ReplacementFile::Commit() {
  if (rename(path_.c_str(), target_.c_str()) != 0) return errno;
  committed_ = true;
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseLastOSError();
  const bool failed = fsync(fd) != 0 && errno != EINVAL;
  const int error = errno;
  close(fd);
  if (failed) {
    errno = error;
    RaiseLastOSError();
  }
}

}  // namespace tarnby
