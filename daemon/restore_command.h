// "tarnby --restore FILE --to [HOST:]DATABASE [--entry NAME] [--replace]": streams
// a backup file on this machine (plain, ".gz" or ".zst") through the server's
// service manager into a new database. Main thread only, in a process of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/command_line.h"

namespace tarnby {

// True when the arguments (argv[1..]) ask for a restore: "--restore" or "--to"
// among the switches.
bool IsRestoreCommand(const std::vector<std::string>& args);

// Runs the restore. Returns the exit code: 0 restored, 1 failed (the server's
// text on stderr), 2 for a usage error (what is wrong and the usage on stderr).
// Progress goes to stderr only when it is a terminal.
int RunRestoreCommand(const CommandLine& command_line);

// "--to [HOST:]DATABASE" split: the server ("" when none is named) and the
// database path. A one-letter host is a drive letter and stays in the path.
struct RestoreDestination {
  std::string server;
  std::string database;
};
RestoreDestination ParseRestoreDestination(const std::string& text);

}  // namespace tarnby
