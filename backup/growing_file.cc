#include "backup/growing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/replacement_file.h"

namespace tarnby {
namespace {

using Clock = std::chrono::steady_clock;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0)
    return Format("%lld seconds", static_cast<long long>(duration.count() / 1000));
  return Format("%lld ms", static_cast<long long>(duration.count()));
}

// Sleeps until a watched file or directory changes, a stop is requested or a timeout
// passes. Without inotify (the per-user limit of instances may be reached) only the
// timeout and the stop request end a wait.
class ChangeWaiter {
 public:
  explicit ChangeWaiter(std::stop_token stop)
      : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        on_stop_(std::move(stop), [this] { Wake(); }) {}
  ChangeWaiter(const ChangeWaiter&) = delete;
  ChangeWaiter& operator=(const ChangeWaiter&) = delete;

  // Replaces what was watched before; a path that cannot be watched is simply not.
  void Watch(const std::string& path, uint32_t events) {
    if (inotify_.get() < 0) return;
    if (watch_ >= 0) inotify_rm_watch(inotify_.get(), watch_);
    watch_ = inotify_add_watch(inotify_.get(), path.c_str(), events);
  }

  void Wait(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {inotify_.get(), wake_.get()})
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    const int ready = poll(fds, count, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    if (ready <= 0) return;  // timeout, or a signal: the caller looks again either way
    char events[4096];
    for (nfds_t i = 0; i < count; ++i)
      if (fds[i].revents != 0)
        while (read(fds[i].fd, events, sizeof events) > 0) {
        }
  }

 private:
  // Called on the thread that requests the stop: one write(2), nothing else.
  void Wake() {
    if (wake_.get() < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  }

  FileDescriptor inotify_;
  FileDescriptor wake_;
  int watch_ = -1;
  std::stop_callback<std::function<void()>> on_stop_;  // last: may run Wake() at once
};

// Opens path, waiting for it to appear. -1 when stop was requested first.
int OpenWhenPresent(const std::string& path, const std::function<bool()>& writer_finished,
                    const std::stop_token& stop, const FollowSettings& settings,
                    ChangeWaiter& waiter) {
  const Clock::time_point deadline = Clock::now() + settings.appear_timeout;
  // Watching the directory before the first try leaves no gap for the file to appear in.
  waiter.Watch(DirectoryOf(path), IN_CREATE | IN_MOVED_TO);
  for (;;) {
    // The writer's state is taken before the look, so that a file created just before
    // the writer finished is still found.
    const bool finished = writer_finished();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) RaiseFileOpenError(path, errno);
    if (finished)
      throw GrowingFileError(
          Format("\"%s\" does not exist, and its writer has finished", path.c_str()));
    if (stop.stop_requested()) return -1;
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      throw GrowingFileError(Format("\"%s\" did not appear within %s", path.c_str(),
                                    DurationText(settings.appear_timeout).c_str()));
    waiter.Wait(std::min(settings.recheck_interval,
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

// At the end of the data read so far: the file must still be the one opened and must
// not have lost any of the bytes already handed on. Reading on would otherwise join
// old and new contents into one corrupt stream.
void CheckSameFile(const std::string& path, int fd, const struct stat& opened, uint64_t offset) {
  struct stat now;
  if (fstat(fd, &now) != 0)
    throw GrowingFileError(
        Format("Cannot read \"%s\". %s", path.c_str(), SysErrorMessage(errno).c_str()));
  if (static_cast<uint64_t>(now.st_size) < offset)
    throw GrowingFileError(Format(
        "\"%s\" shrank to %lld bytes after %llu bytes had been read; its writer truncated it",
        path.c_str(), static_cast<long long>(now.st_size),
        static_cast<unsigned long long>(offset)));
  struct stat named;
  if (stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT)
      throw GrowingFileError(Format("\"%s\" was removed while it was being read", path.c_str()));
    throw GrowingFileError(
        Format("Cannot read \"%s\". %s", path.c_str(), SysErrorMessage(errno).c_str()));
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    throw GrowingFileError(
        Format("\"%s\" was replaced by another file while it was being read", path.c_str()));
}

}  // namespace

bool FollowGrowingFile(const std::string& path, const std::function<bool()>& writer_finished,
                       const std::function<void(const char*, size_t)>& consume,
                       std::stop_token stop, const FollowSettings& settings) {
  ChangeWaiter waiter(stop);
  const int opened_fd = OpenWhenPresent(path, writer_finished, stop, settings, waiter);
  if (opened_fd < 0) return false;
  FileDescriptor file(opened_fd);
  waiter.Watch(path, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  struct stat opened;
  if (fstat(file.get(), &opened) != 0)
    throw GrowingFileError(
        Format("Cannot read \"%s\". %s", path.c_str(), SysErrorMessage(errno).c_str()));

  std::vector<char> buffer(std::max<size_t>(settings.chunk_size, 1));
  uint64_t offset = 0;
  bool writer_done = false;
  for (;;) {
    if (stop.stop_requested()) return false;
    const ssize_t count = read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw GrowingFileError(
          Format("Cannot read \"%s\". %s", path.c_str(), SysErrorMessage(errno).c_str()));
    }
    if (count > 0) {
      consume(buffer.data(), static_cast<size_t>(count));
      offset += static_cast<uint64_t>(count);
      continue;
    }
    CheckSameFile(path, file.get(), opened, offset);
    if (writer_done) return true;
    // What the writer wrote before it finished is visible now: read to the end once more.
    if (writer_finished()) {
      writer_done = true;
      continue;
    }
    waiter.Wait(settings.recheck_interval);
  }
}

}  // namespace tarnby
