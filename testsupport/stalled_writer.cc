/*
 * Forks a child that lowers RLIMIT_FSIZE and runs the write. A write past the limit raises
 * SIGXFSZ, whose handler sends one byte up a pipe and then pauses forever. The parent keeps only
 * the read end: WaitStalled polls it for that byte, and a child that exits instead closes the
 * pipe, so the read returns 0. Kill sends SIGKILL and reaps the child.
 */
#include "testsupport/stalled_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnby::testing {
namespace {

int stall_notice_fd = -1;

// Runs in the child at the write that crosses the limit: tell the test, then stay.
void StallHere(int) {
  const char byte = 's';
  [[maybe_unused]] ssize_t ignored = write(stall_notice_fd, &byte, 1);
  for (;;) pause();
}

}  // namespace

StalledWriter::StalledWriter(const std::function<void()>& write, off_t limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    stall_notice_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = StallHere;
    // A handler replaces the default action of SIGXFSZ, which would end the child.
    sigaction(SIGXFSZ, &action, nullptr);
    // Soft and hard limits are equal, so the child cannot raise its own limit.
    const struct rlimit rlimit = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &rlimit);
    try {
      write();
    } catch (...) {
    }
    // _exit skips the exit handlers and static destructors inherited from the test process.
    _exit(0);  // the write finished below the limit: nothing stalled
  }
  // Closing the parent's write end lets the pipe report end of file once the child is gone.
  close(fds[1]);
  stalled_fd_ = fds[0];
}

StalledWriter::~StalledWriter() {
  Kill();
  if (stalled_fd_ >= 0) close(stalled_fd_);
}

bool StalledWriter::WaitStalled(std::chrono::milliseconds bound) {
  struct pollfd poll_fd = {stalled_fd_, POLLIN, 0};
  if (poll(&poll_fd, 1, static_cast<int>(bound.count())) != 1) return false;
  char byte = 0;
  return read(stalled_fd_, &byte, 1) == 1;
}

void StalledWriter::Kill() {
  // pid_ is -1 after a previous Kill, so a second call does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tarnby::testing
