// The switches of tarnby beyond "-c" and "-p" (which the configuration unit
// scans). Unknown arguments are ignored, as the daemon always did.
#pragma once

#include <string>
#include <vector>

namespace tarnby {

struct CommandLine {
  bool manual = false;   // "-manual" or "-m" anywhere, also as the value of another option
  bool help = false;     // "-h" or "--help"
  bool now = false;      // "--now": one round in the foreground
  bool verbose = false;  // "-v": the rounds' informational messages too
  // Modes that read the catalog or restore a backup instead of scheduling.
  bool status = false;    // "--status": the state of every entry
  bool json = false;      // "--json": --status (and history) for scripts
  bool check = false;     // "--check": one monitoring-plugin status line
  int max_age_hours = 26; // "--max-age HOURS" of --check
  std::string entry;      // "--entry NAME": --check or --restore of one entry
  std::string restore;    // "--restore FILE": restore this backup file
  std::string restore_to; // "--to [HOST:]DATABASE" of --restore
  bool replace = false;   // "--replace": --restore over an existing database
  std::string usage_error;  // set when "-c" or "-p" lacks its value
};

// args are argv[1..]; the values of "-c" and "-p" are not read as switches,
// except for the manual switch.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace tarnby
