// Where the configuration file and the daemon's PID file live, shared by both programs.
// ConfigStartup() runs once on the main thread before anything else; afterwards the
// getters may be called from any thread (they only read the start-up state).
#pragma once

#include <string>

namespace tarnby {

// Seeds the password filler generator with the current time, then scans the
// command line for "-c <config file>" and "-p <PID file>" (exact spelling, the
// next argument taken literally, last occurrence wins). Other arguments are left
// to the program.
void ConfigStartup(int argc, char** argv);

// Each getter computes its result afresh: the "-c"/"-p" override when given,
// otherwise the system path for real uid 0, otherwise a dot file in the home
// directory.
std::string GetConfigFileName();
std::string GetPIDFileName();

// $HOME with a trailing "/" ("/" when HOME is unset or empty).
std::string GetHomeDir();

// "/tmp/", used when the defaults name no backup directory.
std::string GetDefaultBackupDir();

}  // namespace tarnby
