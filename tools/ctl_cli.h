// tarnbyctl's command line: parses and checks every argument before anything
// is sent, runs one command over one connection, prints text or JSON.
// Plain functions; any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

// A command line tarnbyctl cannot run; exit code 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

struct CtlArguments {
  std::string host = "127.0.0.1";
  int port = 3070;
  int timeout_seconds = 30;
  bool json = false;
  bool show_password = false;
  bool help = false;
  std::string command;
  std::vector<std::string> operands;  // what follows the command word
};

// args without the program name. Throws UsageError.
CtlArguments ParseCtlArguments(const std::vector<std::string>& args);

// One KEY=VALUE operand after its key was matched and its value checked.
struct Setting {
  std::string key;    // the key's own spelling, e.g. "DaysOfWeek"
  std::string value;  // in wire form, e.g. "65", "IgnoreLimbo,MetadataOnly", "023000"
};
// Throw UsageError for an unknown key or a value the field cannot take.
std::vector<Setting> ParseEntrySettings(const std::vector<std::string>& operands);
std::vector<Setting> ParseDefaultsSettings(const std::vector<std::string>& operands);

// The whole program: returns the exit code (0 done, 1 failed, 2 usage).
int RunTarnbyctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnby
