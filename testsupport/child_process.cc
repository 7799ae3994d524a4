/*
 * Implements the test helpers: a polling wait, a free loopback port, and ChildProcess, which
 * spawns a program with its own environment, redirections and signal state. The constructor copies
 * argv and the environment into owned strings, takes char* pointers into them, and hands both to
 * posix_spawn. WaitExit is the only place that reaps the child, and ExitCode and Ended go through
 * it. The cached status_ tells the destructor that the child is already collected, so it neither
 * kills nor reaps it again.
 */
#include "testsupport/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnby::testing {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The condition is tested before the deadline, so a zero bound still polls once; Ended relies
    // on that.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int FreeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool found = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Closing before the throw keeps a descriptor from leaking when bind or getsockname fails.
  if (fd >= 0) ::close(fd);
  if (!found) throw std::runtime_error("no free local port");
  return ntohs(address.sin_port);
}

namespace {

// The inherited environment with the names of extra replaced, then extra.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& variable) {
    // The name keeps its '=', so "PATH=x" gives "PATH=" and never matches "PATHEXT=..."; an entry
    // with no '=' gives npos + 1, which wraps to 0, so an empty name.
    return variable.substr(0, variable.find('=') + 1);
  };
  std::set<std::string> replaced;
  for (const std::string& variable : extra) replaced.insert(name_of(variable));
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (!replaced.count(name_of(*e))) environment.emplace_back(*e);
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  // The pointers point into the strings of words, so words must outlive the result and stay
  // unresized until posix_spawn returns.
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out,
                           const std::string& err,
                           const std::vector<std::string>& extra_environment) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> words = argv;
  std::vector<std::string> environment = ChildEnvironment(extra_environment);
  std::vector<char*> args = Pointers(words);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), kWrite, 0644);
  // One open plus dup2 makes both descriptors share one file offset; two truncating opens of the
  // same file would write over each other.
  if (!err.empty() && err == out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), kWrite, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGHUP, SIGTERM, SIGCONT, SIGINT, SIGQUIT, SIGPIPE}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int result = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds bound) {
  WaitUntil(
      [&] {
        int status = 0;
        // Once the status is cached, waitpid is not called again, since the pid is already reaped.
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      bound);
  return status_;
}

int ChildProcess::ExitCode(std::chrono::milliseconds bound) {
  const std::optional<int> status = WaitExit(bound);
  // For example, exit(3) gives 3, while a SIGKILL death gives -1, the same as still running.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool ChildProcess::Ended() { return WaitExit(std::chrono::milliseconds(0)).has_value(); }

}  // namespace tarnby::testing
