// The commands an administrator names to hear about each entry's result: split
// into words without a shell, run with the entry's facts in the environment and
// bounded in time. RunCommand blocks its caller (the backup round's thread) until
// the command has ended or been killed; it keeps no state, so any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

// A command that cannot be split or started.
class AlertCommandError : public Error {
 public:
  using Error::Error;
};

// Splits text into words as a POSIX shell splits plain words, and expands
// nothing: blanks (space, tab, line feed) separate words; '...' keeps its text
// as it is; "..." does too, except that a backslash before \ " $ ` or a line
// feed escapes it; elsewhere a backslash keeps the next character. $, ~, *, ;
// and | are ordinary characters: a command that wants a shell names one
// (sh -c '...'). Raises AlertCommandError for a quote left open, a backslash at
// the end or a text without words.
std::vector<std::string> SplitCommandWords(const std::string& text);

struct CommandLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};  // from SIGTERM to SIGKILL
  size_t max_lines = 5;
  size_t max_line_length = 200;  // bytes; longer lines are cut and end in "..."
};

struct CommandResult {
  bool exited = false;  // else ended by signal
  int exit_status = 0;
  int signal = 0;
  bool timed_out = false;
  // The first lines of standard output and error together, control characters
  // shown as "?"; more_output tells that lines were dropped or cut.
  std::vector<std::string> first_lines;
  bool more_output = false;

  bool Succeeded() const { return exited && exit_status == 0 && !timed_out; }
};

// Runs argv[0] (searched in PATH when it holds no "/") in a process group of its
// own with standard input /dev/null, standard output and error read from one
// pipe, no other descriptors, no blocked signals, default signal actions, and
// the environment of this process with extra_environment ("NAME=value")
// replacing or adding variables. Once limits.timeout has passed the group gets SIGTERM, and SIGKILL
// after kill_grace. A command that exits is not waited for beyond its end, even
// when something it started still holds its output open; the child is always
// reaped. Raises AlertCommandError when the command cannot be started.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_environment,
                         const CommandLimits& limits = {});

enum class AlertResult { kOk, kFailed, kVerifyFailed };
// "ok", "failed", "verify-failed": the value of TARNBY_RESULT.
const char* AlertResultName(AlertResult result);

struct AlertFacts {
  std::string entry;
  AlertResult result = AlertResult::kOk;
  std::string message;
  std::string file;
  std::optional<int64_t> size;
};

// TARNBY_ENTRY, TARNBY_RESULT, TARNBY_MESSAGE, TARNBY_FILE and TARNBY_SIZE
// ("NAME=value"; all five always set, empty when not known, so scripts under
// "set -u" work).
std::vector<std::string> AlertEnvironment(const AlertFacts& facts);

// Splits command and runs it with the facts in its environment.
CommandResult RunAlertCommand(const std::string& command, const AlertFacts& facts,
                              const CommandLimits& limits = {});

// How the command ended, for the log: "exited with status 3", "was ended by
// signal SIGSEGV", "did not end within 60 s and was stopped with SIGTERM".
std::string DescribeCommandResult(const CommandResult& result, const CommandLimits& limits);

}  // namespace tarnby
