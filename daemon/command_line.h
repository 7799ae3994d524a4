// The switches of tarnby beyond "-c" and "-p" (which the configuration unit
// scans). Unknown arguments are ignored, as the daemon always did.
#pragma once

#include <string>
#include <vector>

namespace tarnby {

struct TCommandLine {
  bool Manual = false;   // "-manual" or "-m" anywhere, also as the value of another option
  bool Help = false;     // "-h" or "--help"
  bool Now = false;      // "--now": one round in the foreground
  bool Verbose = false;  // "-v": the rounds' informational messages too
  std::string UsageError;  // set when "-c" or "-p" lacks its value
};

// args are argv[1..]; the values of "-c" and "-p" are not read as switches,
// except for the manual switch.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace tarnby
