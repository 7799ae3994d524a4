/*
 * Runs the alert command functions against real processes and files. The tests cover word
 * splitting and its error messages, facts reaching a script's environment, exit status and
 * captured lines, and very large output. They also cover time-outs that must stop a whole process
 * group, commands that leave background processes behind, inherited descriptors and commands that
 * cannot start. Most process tests end by checking with NoChildrenLeft that RunCommand reaped
 * everything it started. NotRunning reads /proc for processes that are no longer our children.
 */
#include "backup/alert_command.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using Words = std::vector<std::string>;

// True when pid runs no more: gone, or a zombie its new parent has yet to reap.
bool NotRunning(pid_t pid) {
  // The state letter follows the closing parenthesis of the command name and a space; rfind takes
  // the last ')' since a name may contain one, and text with no room for a letter after it counts
  // as not running.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// RunCommand left no child of ours behind, reaped or not.
bool NoChildrenLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(AlertCommandTest, SplitsWordsLikeAShellWithoutExpanding) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"notify-send hello", {"notify-send", "hello"}},
      {"  a \t b\n c  ", {"a", "b", "c"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"a '' \"\" b", {"a", "", "", "b"}},
      {R"("say \"hi\"")", {"say \"hi\""}},
      {R"("a\\b" "a\b" "\$x" "\`")", {"a\\b", "a\\b", "$x", "`"}},
      {"\"one\\\ntwo\"", {"onetwo"}},
      {"a \\\n b\\\nc", {"a", "bc"}},
      {R"('a\b' 'it'\''s')", {"a\\b", "it's"}},
      {R"(a\ b \' \" \\)", {"a b", "'", "\"", "\\"}},
      {"$HOME ~ *.gbk ; | > `id`", {"$HOME", "~", "*.gbk", ";", "|", ">", "`id`"}},
      {"sh -c 'echo \"$TARNBY_ENTRY\" | mail -s x root'",
       {"sh", "-c", "echo \"$TARNBY_ENTRY\" | mail -s x root"}},
      {"Müller 東京", {"Müller", "東京"}},
  };
  // An unexpected throw is recorded with its text, so the remaining cases still run.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(SplitCommandWords(c.text), c.words) << c.text;
    } catch (const AlertCommandError& error) {
      ADD_FAILURE() << c.text << ": " << error.Message();
    }
  }
}

TEST(AlertCommandTest, BadCommandTextIsAClearError) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"mail \"root", "The command \"mail \"root\" has a \" quote that is not closed"},
      {"mail 'root", "The command \"mail 'root\" has a ' quote that is not closed"},
      {"mail \"a\\\"", "has a \" quote that is not closed"},
      {"mail root\\", "The command \"mail root\\\" ends with a lone backslash"},
      {"", "The command \"\" is empty"},
      {" \t\n", "is empty"},
  };
  for (const Case& c : cases) {
    try {
      SplitCommandWords(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const AlertCommandError& error) {
      EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
    }
  }
}

TEST(AlertCommandTest, FactsReachARealScriptThroughItsEnvironment) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("my scripts").c_str(), 0755), 0);
  const std::string script = dir.File("my scripts/notify.sh");
  // The script writes each TARNBY_ variable into a file named after it under the directory passed
  // as $1; set -u makes it fail if any is missing, and it ends by printing one line.
  WriteFile(script,
            "#!/bin/sh\n"
            "set -u\n"
            "for name in ENTRY RESULT MESSAGE FILE SIZE; do\n"
            "  eval \"printf '%s' \\\"\\$TARNBY_$name\\\"\" > \"$1/$name\"\n"
            "done\n"
            "printf '%s' \"${TARNBY_TEST_INHERITED-unset}\" > \"$1/inherited\"\n"
            "cat > \"$1/stdin\"\n"
            "echo done\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The inherited variable shows the parent's environment passes through; the stale TARNBY_ENTRY
  // shows the entry's value replaces the parent's.
  setenv("TARNBY_TEST_INHERITED", "yes", 1);
  setenv("TARNBY_ENTRY", "stale value of the parent", 1);

  // The message holds a line feed and the size exceeds 32 bits, so both must reach the script
  // unchanged.
  const AlertFacts facts{"Emp \"main\" – Müller", AlertResult::kVerifyFailed,
                         "gbak: ERROR:\nbad page 42", "/bk/emp 1.gbk", 5368709120};
  // The script path, which contains a space, is double-quoted and the directory single-quoted, so
  // each reaches the command as one word.
  const CommandResult result = RunAlertCommand("\"" + script + "\" '" + dir.path() + "'", facts);
  unsetenv("TARNBY_TEST_INHERITED");
  unsetenv("TARNBY_ENTRY");

  EXPECT_TRUE(result.Succeeded()) << DescribeCommandResult(result, {});
  EXPECT_EQ(result.first_lines, Words{"done"});
  EXPECT_EQ(ReadFile(dir.File("ENTRY")), facts.entry);
  EXPECT_EQ(ReadFile(dir.File("RESULT")), "verify-failed");
  EXPECT_EQ(ReadFile(dir.File("MESSAGE")), facts.message);
  EXPECT_EQ(ReadFile(dir.File("FILE")), facts.file);
  EXPECT_EQ(ReadFile(dir.File("SIZE")), "5368709120");
  EXPECT_EQ(ReadFile(dir.File("inherited")), "yes");
  // An empty stdin file shows the command met end of file at once instead of reading this
  // process's input.
  EXPECT_EQ(ReadFile(dir.File("stdin")), "");
  EXPECT_TRUE(NoChildrenLeft());

  // Unknown figures are empty, never missing, so "set -u" scripts still run.
  EXPECT_EQ(AlertEnvironment({"e", AlertResult::kFailed, "", "", std::nullopt}),
            (Words{"TARNBY_ENTRY=e", "TARNBY_RESULT=failed",
                   "TARNBY_MESSAGE=", "TARNBY_FILE=", "TARNBY_SIZE="}));
}

TEST(AlertCommandTest, StatusAndFirstLinesOfOutput) {
  // Three lines of at most 10 bytes. In the character-boundary case, x plus five two-byte
  // characters make 11 bytes; the first 10 end in a lone lead byte, which is dropped, leaving 9
  // bytes before "...". The unterminated last is still collected after the cut line.
  const CommandLimits limits{30s, 5s, 3, 10};
  struct Case {
    const char* script;
    const char* ending;
    Words lines;
    bool more;
  } cases[] = {
      {"echo one; echo two >&2; printf 'three\\r\\n'; exit 3",
       "exited with status 3",
       {"one", "two", "three"},
       false},
      {"seq 1 100", "exited with status 0", {"1", "2", "3"}, true},
      {"printf 'abcdefghijklmnop\\nlast'", "exited with status 0", {"abcdefghij...", "last"}, true},
      {"printf 'a\\tb\\033[1m\\n'", "exited with status 0", {"a\tb?[1m"}, false},
      // Cut at a character's boundary, not inside its two bytes.
      {"printf 'x\\303\\274\\303\\274\\303\\274\\303\\274\\303\\274'",
       "exited with status 0",
       {"x\303\274\303\274\303\274\303\274..."},
       true},
      {"kill -SEGV $$", "was ended by signal SIGSEGV", {}, false},
  };
  for (const Case& c : cases) {
    const CommandResult result = RunCommand({"sh", "-c", c.script}, {}, limits);
    EXPECT_EQ(DescribeCommandResult(result, limits), c.ending) << c.script;
    // Only the status-0 cases may count as success; status 3 and a signal must not.
    EXPECT_EQ(result.Succeeded(), std::string(c.ending) == "exited with status 0") << c.script;
    EXPECT_EQ(result.first_lines, c.lines) << c.script;
    EXPECT_EQ(result.more_output, c.more) << c.script;
  }
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(AlertCommandTest, HugeOutputNeverBlocksTheCommand) {
  const CommandLimits limits{120s, 5s, 5, 200};
  // Millions of lines and tens of megabytes far exceed a pipe's buffer, so these finish only
  // because RunCommand keeps draining after its line limit; the bytes from /dev/zero hold no line
  // feed and form one cut line.
  for (const char* script : {"yes tarnby | head -n 3000000", "head -c 30000000 /dev/zero"}) {
    const CommandResult result = RunCommand({"sh", "-c", script}, {}, limits);
    EXPECT_TRUE(result.Succeeded()) << script << ": " << DescribeCommandResult(result, limits);
    EXPECT_TRUE(result.more_output) << script;
    EXPECT_FALSE(result.first_lines.empty()) << script;
  }
}

// The time-out ends the command and everything it started, also when they
// ignore SIGTERM, and even when this thread blocks SIGTERM for its own reasons
// (a plain sleep shows that: a shell would clear its mask itself).
TEST(AlertCommandTest, TimeOutStopsTheWholeProcessGroup) {
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // With SIGTERM blocked here, the plain sleep dies of SIGTERM only if the child starts with an
  // empty signal mask.
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct Case {
    Words argv;
    int signal;
    bool reports_background;  // its first line is the pid of a background sleep
  } cases[] = {
      {{"sleep", "1000"}, SIGTERM, false},
      {{"sh", "-c", "sleep 1000 & echo $!; sleep 1000"}, SIGTERM, true},
      {{"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; sleep 1000"}, SIGKILL, true},
  };
  // In the last case the shell ignores TERM and its background sleep inherits that, so only the
  // SIGKILL after kill_grace ends them and the reported signal is SIGKILL.
  for (const Case& c : cases) {
    const std::string name = c.argv.back();
    // A 300 ms timeout and 500 ms of grace keep each case under a second.
    const CommandLimits limits{300ms, 500ms, 5, 200};
    const CommandResult result = RunCommand(c.argv, {}, limits);
    EXPECT_TRUE(result.timed_out) << name;
    EXPECT_FALSE(result.exited) << name;
    EXPECT_EQ(result.signal, c.signal) << name;
    EXPECT_FALSE(result.Succeeded()) << name;
    EXPECT_EQ(DescribeCommandResult(result, limits),
              std::string("did not end within 300 ms and was stopped with ") +
                  (c.signal == SIGTERM ? "SIGTERM" : "SIGKILL"));
    if (!c.reports_background) continue;
    ASSERT_EQ(result.first_lines.size(), 1u) << name;
    // The background sleep lost its parent when the group died; WaitUntil polls until it is gone
    // or a zombie of its new parent.
    const pid_t background = std::stoi(result.first_lines[0]);
    EXPECT_TRUE(WaitUntil([&] { return NotRunning(background); })) << name;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_TRUE(NoChildrenLeft());
}

// A command that leaves something running which holds its output open has ended
// all the same.
TEST(AlertCommandTest, ACommandThatExitsIsNotHeldByWhatItStarted) {
  const CommandLimits limits{60s, 5s, 5, 200};
  // The shell exits after the echo while its background sleep still holds the pipe's write end;
  // succeeding without a time-out shows the exit alone ends RunCommand.
  const CommandResult result = RunCommand({"sh", "-c", "sleep 1000 & echo $!"}, {}, limits);
  EXPECT_TRUE(result.Succeeded()) << DescribeCommandResult(result, limits);
  ASSERT_EQ(result.first_lines.size(), 1u);
  const pid_t background = std::stoi(result.first_lines[0]);
  // Kills the leftover sleep, which nothing else would stop.
  kill(background, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return NotRunning(background); }));
  EXPECT_TRUE(NoChildrenLeft());
}

// A descriptor the daemon holds without close-on-exec (a client library's
// socket) must not live on in the command or what it leaves running.
TEST(AlertCommandTest, TheCommandInheritsOnlyTheStandardDescriptors) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Descriptor 100, opened without close-on-exec, must be missing from the command's /proc fd
  // listing while 0, 1 and 2 are present.
  ASSERT_EQ(dup2(fd, 100), 100);
  close(fd);
  const CommandResult result = RunCommand(
      {"sh", "-c", "for fd in 0 1 2 100; do test -e /proc/$$/fd/$fd && echo $fd; done"}, {});
  close(100);
  EXPECT_EQ(result.first_lines, (Words{"0", "1", "2"}));
}

// A name not found in PATH, a missing path and a file without execute permission must each raise
// AlertCommandError, naming argv[0] and the system's reason.
TEST(AlertCommandTest, ACommandThatCannotStartIsAClearError) {
  TempDir dir;
  WriteFile(dir.File("not-executable"), "#!/bin/sh\necho hi\n");
  struct Case {
    std::string command, message;
  } cases[] = {
      {"tarnby-no-such-command --flag",
       "Cannot run the command \"tarnby-no-such-command\": No such file or directory"},
      {dir.File("missing.sh"),
       "Cannot run the command \"" + dir.File("missing.sh") + "\": No such file or directory"},
      {dir.File("not-executable"), "Permission denied"},
  };
  for (const Case& c : cases) {
    try {
      RunAlertCommand(c.command, {});
      ADD_FAILURE() << "started: " << c.command;
    } catch (const AlertCommandError& error) {
      EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
    }
  }
  // Failed starts must not leave a child behind either.
  EXPECT_TRUE(NoChildrenLeft());
}

}  // namespace
}  // namespace tarnby
