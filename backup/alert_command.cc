/*
 * Splits command text into words without a shell, then runs the command as a child in its own
 * process group and returns how it ended along with the first lines of its merged output.
 * RunCommand makes a non-blocking pipe and spawns the child with the pipe's write end as its
 * output. It closes its own copy of that end, then alternates Child::Ended with AwaitOutput, which
 * polls for at most kPollInterval and feeds what it reads to FirstLines. At the deadline the group
 * gets SIGTERM and, after kill_grace, SIGKILL. Fd and Child close, kill and reap on any exception,
 * and DescribeCommandResult phrases the result for the log.
 */
#include "backup/alert_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "backup/child_spawn.h"

extern char** environ;

namespace tarnby {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running command is checked for its end while its output is quiet.
constexpr milliseconds kPollInterval{20};

// Builds messages of the form The command "<text>" <problem>, so empty text gives The command ""
// is empty; being noreturn, it can end any branch of SplitCommandWords.
[[noreturn]] void RaiseSplitError(const std::string& text, const char* problem) {
  throw AlertCommandError(Format("The command \"%s\" %s", text.c_str(), problem));
}

// Only these three separate words; a carriage return or any other byte stays part of a word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Keeps the first lines of a stream fed in pieces.
class FirstLines {
 public:
  explicit FirstLines(const CommandLimits& limits) : limits_(limits) {}

  // Each byte first checks the line count: once max_lines lines are complete, the next byte of any
  // kind only sets more_. With max_lines 3, seq 1 100 completes three lines at the line feed after
  // 3, and the following '4' sets more_; output ending right after a third line feed leaves more_
  // false.
  void Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (lines_.size() >= limits_.max_lines) {
        more_ = true;
        return;
      }
      const char c = data[i];
      if (c == '\n') {
        EndLine();
      } else if (c == '\r') {
        continue;  // CR LF line ends
      } else if (current_.size() < limits_.max_line_length) {
        // Bytes below 0x20 and DEL show as '?', tab excepted; bytes from 0x80 up pass unchanged so
        // UTF-8 text survives, and ESC [1m becomes ?[1m.
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        current_ += control && c != '\t' ? '?' : c;
      } else {
        // Bytes past max_line_length are discarded, yet the line still ends only at its next line
        // feed.
        cut_ = true;
      }
    }
  }

  // The last line, when it has no line end.
  void Finish() {
    if (!current_.empty() || cut_) {
      if (lines_.size() < limits_.max_lines)
        EndLine();
      else
        more_ = true;
    }
  }

  std::vector<std::string>& lines() { return lines_; }
  bool more() const { return more_; }

 private:
  // A cut line keeps its first max_line_length bytes, less a split character, plus "...": with 10
  // bytes allowed, abcdefghijklmnop becomes abcdefghij... ; the clear is needed because a
  // moved-from string is unspecified.
  void EndLine() {
    if (cut_) {
      DropIncompleteUtf8(current_);
      current_ += "...";
      more_ = true;
    }
    lines_.push_back(std::move(current_));
    current_.clear();
    cut_ = false;
  }

  // A line cut in the middle of a character would end in half of it.
  static void DropIncompleteUtf8(std::string& text) {
    // Steps back over at most four trailing continuation bytes (10xxxxxx); text made only of them
    // is left as it is.
    size_t start = text.size();
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
      --start;
    if (start == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    // The lead byte's high bits give its sequence length. When the last kept byte is the lead of a
    // two-byte character, start equals the size, the piece from the lead is 1 byte, need is 2, so
    // the lead is removed.
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (text.size() - (start - 1) < need) text.resize(start - 1);
  }

  const CommandLimits& limits_;
  std::vector<std::string> lines_;
  std::string current_;
  bool cut_ = false;
  bool more_ = false;
};

// Owns one descriptor, -1 when none; copying is deleted so only one owner ever closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Each extra NAME=value removes every inherited variable of that NAME, then the extras follow in
// their order; a variable without '=' counts its whole text as its name. A parent's TARNBY_ENTRY
// is thus replaced, while unrelated parent variables pass through.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
  std::set<std::string> replaced;
  for (const std::string& variable : extra) replaced.insert(name_of(variable));
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced.count(name_of(*e))) merged.emplace_back(*e);
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// The started child and the end of its story: killed and reaped if the caller
// leaves early (an exception), so no child outlives RunCommand unwaited.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // The negative pid signals the child's whole process group, which the child leads, so anything
  // it started dies with it.
  ~Child() {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the child has ended; reaps it.
  bool Ended() {
    if (reaped_) return true;
    const pid_t result = waitpid(pid_, &status_, WNOHANG);
    // ECHILD also counts as ended, so a child no longer ours does not keep the loop waiting for
    // the deadline.
    reaped_ = result == pid_ || (result < 0 && errno == ECHILD);
    return reaped_;
  }
  // True once the child has ended; leaves it a zombie, so its process group
  // stays ours to signal.
  bool EndedUnreaped() {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so its pid, and with it the group id, cannot pass to a
    // new process before the SIGKILL to -pid_; info starts zeroed, so si_pid is 0 while the child
    // runs.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  void SignalGroup(int signo) { kill(-pid_, signo); }
  void Reap() {
    while (!reaped_) {
      const pid_t result = waitpid(pid_, &status_, 0);
      reaped_ = result == pid_ || (result < 0 && errno != EINTR);
    }
  }
  int status() const { return status_; }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// The command's output and messages go to one pipe, in the order it writes them.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            int output_fd) {
  pid_t pid = -1;
  if (const int error =
          SpawnChild({argv, MergedEnvironment(extra), output_fd, output_fd, true}, pid))
    throw AlertCommandError(Format("Cannot run the command \"%s\": %s", argv[0].c_str(),
                                   SysErrorMessage(error).c_str()));
  return pid;
}

// Reads what is there without waiting; false once the pipe is at its end.
bool ReadAvailable(int fd, FirstLines& output) {
  // Reads until read stops yielding data: interruptions are retried, EAGAIN means the open pipe is
  // empty for now (true), and end of file or any other error returns false so the caller closes
  // the pipe. It never waits only because RunCommand made the read end non-blocking.
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.Feed(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Waits up to wait for output, reading whatever arrives.
void AwaitOutput(Fd& pipe, FirstLines& output, milliseconds wait) {
  if (pipe.get() < 0) {
    // With the pipe closed, poll on no descriptors just sleeps, so the loop keeps its pace without
    // spinning.
    poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  pollfd entry{pipe.get(), POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(wait.count())) > 0 && !ReadAvailable(pipe.get(), output))
    pipe.Close();
}

milliseconds Remaining(Clock::time_point deadline) {
  // Rounded up so a deadline 0.4 ms away waits 1 ms instead of 0, and clamped to 0..kPollInterval
  // so the child is checked at least every 20 ms: 300 ms left gives 20 ms, a passed deadline 0.
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return std::clamp(left, milliseconds(0), kPollInterval);
}

std::string Duration(milliseconds duration) {
  // Whole seconds read as "60 s"; 300 gives "300 ms" and 1500 gives "1500 ms".
  if (duration.count() % 1000 == 0)
    return Format("%lld s", static_cast<long long>(duration.count() / 1000));
  return Format("%lld ms", static_cast<long long>(duration.count()));
}

std::string SignalName(int signo) {
  const char* abbreviation = sigabbrev_np(signo);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : Format("%d", signo);
}

}  // namespace

std::vector<std::string> SplitCommandWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Tracked apart from word.empty() so that '' and "" still produce an empty word.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Backslash and line feed vanish outside quotes, even inside a word, so b, backslash, line
    // feed, c gives bc; tested before in_word is set, so between blanks it starts no word.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;  // a continued line
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) RaiseSplitError(text, "ends with a lone backslash");
      word += text[i];
    } else if (c == '\'') {
      // Nothing is special up to the next single quote, so 'it'\''s' joins three pieces into it's.
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) RaiseSplitError(text, "has a ' quote that is not closed");
      word.append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) RaiseSplitError(text, "has a \" quote that is not closed");
        if (text[i] == '"') break;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // Only these four characters and a line feed are escaped; any other backslash stays, so
        // "a\b" keeps its backslash.
        if (text[i] == '\\' && (next == '\\' || next == '"' || next == '$' || next == '`')) {
          word += text[++i];
        } else if (text[i] == '\\' && next == '\n') {
          ++i;  // a continued line
        } else {
          word += text[i];
        }
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) RaiseSplitError(text, "is empty");
  return words;
}

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_environment,
                         const CommandLimits& limits) {
  if (argv.empty()) throw AlertCommandError("No command to run");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw AlertCommandError(Format("Cannot run the command \"%s\": %s", argv[0].c_str(),
                                   SysErrorMessage(errno).c_str()));
  Fd read_end(AboveStandardFds(fds[0]));
  Fd write_end(AboveStandardFds(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0)
    throw AlertCommandError(Format("Cannot run the command \"%s\": %s", argv[0].c_str(),
                                   SysErrorMessage(errno).c_str()));
  // Non-blocking is what lets ReadAvailable stop at EAGAIN instead of waiting for the command to
  // write.
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  Child child(Spawn(argv, extra_environment, write_end.get()));
  write_end.Close();  // so the pipe ends when the command's side closes

  CommandResult result;
  FirstLines output(limits);
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  for (;;) {
    if (child.Ended()) {
      // Take what it wrote; anything it left running may keep the pipe open,
      // and is not waited for.
      if (read_end.get() >= 0) ReadAvailable(read_end.get(), output);
      break;
    }
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      child.SignalGroup(SIGTERM);
      const Clock::time_point kill_at = Clock::now() + limits.kill_grace;
      // Output is still drained during the grace, so a command writing while it stops cannot block
      // on a full pipe; EndedUnreaped keeps the group id ours for the SIGKILL below.
      while (!child.EndedUnreaped() && Clock::now() < kill_at)
        AwaitOutput(read_end, output, Remaining(kill_at));
      // The rest of the group too, even when the command itself obeyed.
      child.SignalGroup(SIGKILL);
      child.Reap();
      if (read_end.get() >= 0) ReadAvailable(read_end.get(), output);
      break;
    }
    AwaitOutput(read_end, output, Remaining(deadline));
  }
  // After the loop, so a last line without line feed is kept however the command ended.
  output.Finish();

  const int status = child.status();
  // A command that obeyed SIGTERM reports signal SIGTERM, one that ignored it SIGKILL; an exit
  // gives exit_status and signal 0.
  result.exited = WIFEXITED(status);
  result.exit_status = result.exited ? WEXITSTATUS(status) : 0;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.first_lines = std::move(output.lines());
  result.more_output = output.more();
  return result;
}

const char* AlertResultName(AlertResult result) {
  switch (result) {
    case AlertResult::kOk:
      return "ok";
    case AlertResult::kFailed:
      return "failed";
    case AlertResult::kVerifyFailed:
      return "verify-failed";
  }
  return "failed";
}

std::vector<std::string> AlertEnvironment(const AlertFacts& facts) {
  return {
      "TARNBY_ENTRY=" + facts.entry,
      std::string("TARNBY_RESULT=") + AlertResultName(facts.result),
      "TARNBY_MESSAGE=" + facts.message,
      "TARNBY_FILE=" + facts.file,
      "TARNBY_SIZE=" + (facts.size ? std::to_string(*facts.size) : std::string()),
  };
}

CommandResult RunAlertCommand(const std::string& command, const AlertFacts& facts,
                              const CommandLimits& limits) {
  return RunCommand(SplitCommandWords(command), AlertEnvironment(facts), limits);
}

std::string DescribeCommandResult(const CommandResult& result, const CommandLimits& limits) {
  // A time-out takes precedence over how the process ended; if the command exited on SIGTERM,
  // signal is 0 and the text stops at "was stopped". With a 300 ms timeout and SIGTERM: did not
  // end within 300 ms and was stopped with SIGTERM.
  if (result.timed_out) {
    std::string text = "did not end within " + Duration(limits.timeout) + " and was stopped";
    if (result.signal != 0) text += " with " + SignalName(result.signal);
    return text;
  }
  if (result.exited) return Format("exited with status %d", result.exit_status);
  return "was ended by signal " + SignalName(result.signal);
}

}  // namespace tarnby
