// Starting a program the daemon runs beside its work (an administrator's alert
// command, gbak for a fetch): in a process group of its own, so that it and whatever
// it starts can be signalled together; standard input /dev/null; none of our
// descriptors beyond the three standard ones (a client library's sockets opened
// without close-on-exec must not live on in it); and a clean signal state, since the
// daemon blocks or catches signals for its own loop and a child that inherited that
// would ignore the SIGTERM of a time-out. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnby {

struct ChildStart {
  std::vector<std::string> argv;         // argv[0] is the program
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool search_path = false;  // look argv[0] up in PATH when it has no "/"
};

// fd itself when it is above the standard descriptors, otherwise a close-on-exec
// duplicate above them (fd is closed); -1 with errno set when that fails. The standard
// descriptors may be closed in a daemon, and a pipe end that landed on one of them
// would be overwritten by the child's redirections.
int AboveStandardFds(int fd);

// Starts the child and sets pid. Returns 0, or the error number of a start that
// failed (the program not found, not executable, ...).
int SpawnChild(const ChildStart& start, pid_t& pid);

}  // namespace tarnby
