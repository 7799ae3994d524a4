#include "config/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "common/error.h"

namespace tarnby {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to path really lands in: symlinks followed (also a dangling
// one, whose target is then created), relative targets taken from the link's
// directory. Gives up after 40 hops like the kernel.
std::string FollowSymlinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return path;
    const std::string next(target, static_cast<size_t>(length));
    path = next.front() == '/' ? next : DirName(path) + "/" + next;
  }
  errno = ELOOP;
  return "";
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TempName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + base + Format(".%d.%u.tmp", static_cast<int>(getpid()), counter++);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    RaiseFileOpenError(path, errno);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileOpenError(path, errno);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

void ReplaceWholeFile(const std::string& path, const std::string& content) {
  const std::string target = FollowSymlinks(path);
  if (target.empty()) RaiseFileCreateError(path, errno);

  struct stat old_stat;
  const bool had_file = stat(target.c_str(), &old_stat) == 0;
  if (had_file && S_ISDIR(old_stat.st_mode)) RaiseFileCreateError(path, EISDIR);
  if (had_file && !S_ISREG(old_stat.st_mode)) {
    // A device or pipe named as the file cannot be replaced by a rename.
    Fd fd(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0 || !WriteAll(fd.get(), content)) RaiseFileCreateError(path, errno);
    return;
  }

  // O_EXCL with a name of our own: the kernel applies the umask for a new file,
  // and no other writer (thread or process) shares the temporary file.
  std::string temp;
  int raw = -1;
  for (int attempt = 0; raw < 0 && attempt < 100; ++attempt) {
    temp = TempName(target);
    raw = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) RaiseFileCreateError(path, errno);
  Fd fd(raw);

  auto fail = [&](int code) {
    close(fd.Release());
    unlink(temp.c_str());
    RaiseFileCreateError(path, code);
  };
  if (had_file) {
    if (fchmod(fd.get(), old_stat.st_mode & 07777) != 0) fail(errno);
    if (old_stat.st_uid != geteuid() || old_stat.st_gid != getegid()) {
      // Only root may give the file back to its owner; others keep theirs.
      [[maybe_unused]] int ignored = fchown(fd.get(), old_stat.st_uid, old_stat.st_gid);
    }
  }
  if (!WriteAll(fd.get(), content) || fsync(fd.get()) != 0) fail(errno);
  const int closed = close(fd.Release());
  if (closed != 0) {
    const int code = errno;
    unlink(temp.c_str());
    RaiseFileCreateError(path, code);
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    unlink(temp.c_str());
    RaiseFileCreateError(path, code);
  }
  // Make the rename itself durable; a failure here leaves a complete file behind.
  Fd dir(open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
}

}  // namespace tarnby
