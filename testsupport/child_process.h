// Tests' handle on a program they start: a ChildProcess owns one child, killed and
// reaped when the handle goes; plus a polling wait and a free local port.
// Use from one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnby::testing {

// Generous: two cores shared with other builds and tests, maybe under sanitizers.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(30);

// Polls condition every few milliseconds for up to bound; true once it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kWaitBound);

// A TCP port of 127.0.0.1 nothing listens on right now (the system's pick, let go
// again, so somebody else may take it before the test binds it).
int FreeLocalPort();

// A child program started with posix_spawn. SIGHUP, SIGTERM, SIGCONT, SIGINT,
// SIGQUIT and SIGPIPE start at their default actions (a shell may start
// background jobs with some ignored) and nothing is blocked. Standard input is
// /dev/null; standard output and error go to the files named, when named (the
// same name for both shares one file), else they are inherited. Killed with
// SIGKILL (which also ends a stopped child) and reaped when the handle goes.
class ChildProcess {
 public:
  // argv[0] is the program's path. extra_environment entries "NAME=value" replace
  // the inherited variables of the same name. Throws std::runtime_error when the
  // program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& out = "",
                        const std::string& err = "",
                        const std::vector<std::string>& extra_environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;

  // The wait status once the child has ended within bound; nullopt if not.
  std::optional<int> WaitExit(std::chrono::milliseconds bound = kWaitBound);
  // The exit code, or -1 when it ended by a signal or still runs after bound.
  int ExitCode(std::chrono::milliseconds bound = kWaitBound);
  // True once the child has ended; does not wait.
  bool Ended();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tarnby::testing
