/*
 * Starts a helper program with posix_spawn in a process group of its own, with standard input from
 * /dev/null, standard output and error redirected, every descriptor above 2 closed, an empty
 * signal mask and default handling for the standard signals. AboveStandardFds moves a descriptor
 * out of the 0–2 range before it is handed over as an output.
 */
#include "backup/child_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace tarnby {
namespace {

// The pointers refer into the strings of words, so words must outlive the result and must not
// change in size. The trailing nullptr ends the array, as the spawn calls require for argv and
// envp.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int AboveStandardFds(int fd) {
  if (fd > STDERR_FILENO) return fd;
  // F_DUPFD_CLOEXEC returns the lowest free descriptor of at least 3. The original is closed even
  // when this fails, and errno is saved across close() so that a failure still reports the dup's
  // error.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  close(fd);
  errno = code;
  return moved;
}

int SpawnChild(const ChildStart& start, pid_t& pid) {
  // Writable copies: data() on them yields the char* the spawn calls take, and they live until the
  // spawn returns.
  std::vector<std::string> words = start.argv;
  std::vector<std::string> environment = start.environment;
  std::vector<char*> args = Pointers(words);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in order: the dup2 onto 1 and 2 come before closefrom, so the redirected
  // copies survive while the originals above 2 are closed.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, start.stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start.stderr_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGKILL and SIGSTOP are left out because their handling cannot be changed.
  for (int signo = 1; signo < 32; ++signo)  // the standard signals
    if (signo != SIGKILL && signo != SIGSTOP) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child's own pid its process group id.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid = -1;
  const int result =
      start.search_path
          ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data())
          : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  // Both objects are released whatever the result, which is an error number and not errno.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result;
}

}  // namespace tarnby
