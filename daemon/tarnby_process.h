// Tests' handle on a real tarnby process: started with posix_spawn (default
// signal dispositions, nothing blocked), standard output and error in files,
// killed and reaped when the handle goes. Test thread only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnby::testing {

class TarnbyProcess {
 public:
  // Runs TARNBY_BINARY with args; out and err name the files for its output.
  TarnbyProcess(const std::vector<std::string>& args, const std::string& out,
                const std::string& err) {
    std::vector<std::string> words = {TARNBY_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signo : {SIGHUP, SIGTERM, SIGCONT}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::runtime_error("cannot start " + words[0]);
  }
  ~TarnbyProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TarnbyProcess(const TarnbyProcess&) = delete;
  TarnbyProcess& operator=(const TarnbyProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const { kill(pid_, signo); }

  // The wait status once the process has ended within bound; nullopt if not.
  std::optional<int> WaitExit(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return status_;
  }
  // The exit code, or -1 when it ended by a signal or is still running after bound.
  int ExitCode(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const std::optional<int> status = WaitExit(bound);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tarnby::testing
