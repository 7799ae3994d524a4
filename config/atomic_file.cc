#include "config/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/replacement_file.h"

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

// The file a write to path really lands in: symlinks followed (also a dangling
// one, whose target is then created), relative targets taken from the link's
// directory. Gives up after 40 hops like the kernel.
std::string FollowSymlinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return path;
    const std::string next(target, static_cast<size_t>(length));
    path = next.front() == '/' ? next : DirectoryOf(path) + "/" + next;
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

struct UnsafeWriteReporter {
  std::mutex mutex;  // held across each call, so a handler is never cut off mid-call
  std::function<void(const std::string&)> handler;
};

UnsafeWriteReporter& Reporter() {
  static UnsafeWriteReporter reporter;
  return reporter;
}

void ReportUnsafeWrite(const std::string& message) {
  UnsafeWriteReporter& reporter = Reporter();
  std::lock_guard<std::mutex> lock(reporter.mutex);
  try {
    if (reporter.handler) {
      reporter.handler(message);
      return;
    }
  } catch (const std::exception&) {
    // The file is written; a log that fails must not turn that into a failure.
  }
  fprintf(stderr, "%s\n", message.c_str());
}

// The last resort when no temporary file can be made beside the file (a
// directory the writer may not change, though the file itself is writable):
// truncate and write the file itself. A crash or a failed write part-way leaves
// it incomplete, which is why it is reported.
void RewriteInPlace(const std::string& path, const std::string& target, const std::string& content,
                    int create_error) {
  Fd fd(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) RaiseFileCreateError(path, errno);
  int code = 0;
  if (!WriteAll(fd.get(), content) || fsync(fd.get()) != 0) code = errno;
  if (close(fd.Release()) != 0 && code == 0 && errno != EINTR) code = errno;
  const std::string name = ExpandFileName(path);
  if (code != 0) {
    ReportUnsafeWrite(Format("Rewriting \"%s\" in place failed, so it may be incomplete: %s",
                             name.c_str(), SysErrorMessage(code).c_str()));
    RaiseFileCreateError(path, code);
  }
  ReportUnsafeWrite(
      Format("Rewrote \"%s\" in place, which is not crash-safe: no temporary "
             "file can be created in \"%s\" (%s)",
             name.c_str(), ExpandFileName(DirectoryOf(target)).c_str(),
             SysErrorMessage(create_error).c_str()));
}

}  // namespace

void SetUnsafeWriteHandler(std::function<void(const std::string&)> handler) {
  UnsafeWriteReporter& reporter = Reporter();
  std::lock_guard<std::mutex> lock(reporter.mutex);
  reporter.handler = std::move(handler);
}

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

  // Beside the target, so the rename stays within one file system; the next
  // write removes what a crashed writer left there.
  int create_error = 0;
  std::optional<ReplacementFile> temp = ReplacementFile::Create(target, create_error);
  if (!temp && had_file && (create_error == EACCES || create_error == EPERM)) {
    RewriteInPlace(path, target, content, create_error);
    return;
  }
  if (!temp) RaiseFileCreateError(path, create_error);
  Fd fd(temp->ReleaseFd());

  // The temporary file goes with temp whenever this raises.
  if (had_file) {
    if (fchmod(fd.get(), old_stat.st_mode & 07777) != 0) RaiseFileCreateError(path, errno);
    if (old_stat.st_uid != geteuid() || old_stat.st_gid != getegid()) {
      // Only root may give the file back to its owner; others keep theirs.
      [[maybe_unused]] int ignored = fchown(fd.get(), old_stat.st_uid, old_stat.st_gid);
    }
  }
  if (!WriteAll(fd.get(), content) || fsync(fd.get()) != 0) RaiseFileCreateError(path, errno);
  if (close(fd.Release()) != 0) RaiseFileCreateError(path, errno);
  if (const int code = temp->Commit(); code != 0) RaiseFileCreateError(path, code);
  // Make the rename itself durable; a failure here leaves a complete file behind.
  Fd dir(open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
}

}  // namespace tarnby
