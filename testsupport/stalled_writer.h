// StalledWriter: a child process caught in the middle of writing a file, for tests
// of what a crashed writer leaves behind. The child runs a write with a file size
// limit; the write that crosses the limit stops it for good, with its files still
// open and locked, until the test kills it (SIGKILL, like a crash). Use from one
// test thread; the child is killed and reaped when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "testsupport/child_process.h"

namespace tarnby::testing {

class StalledWriter {
 public:
  // Forks; the child sets RLIMIT_FSIZE to limit bytes and runs write. Call from a
  // test process without other threads.
  StalledWriter(const std::function<void()>& write, off_t limit);
  ~StalledWriter();
  StalledWriter(const StalledWriter&) = delete;
  StalledWriter& operator=(const StalledWriter&) = delete;

  // True once the child has stopped at the limit; false when it ended instead or
  // bound passed.
  bool WaitStalled(std::chrono::milliseconds bound = kWaitBound);
  // SIGKILL and reap; the child's process id is then free.
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stalled_fd_ = -1;  // the child writes one byte here when it stops
};

}  // namespace tarnby::testing
