/*
 * Tests the daemon control functions with a PID file in a temporary directory and real child
 * processes. Each test writes the PID file itself: plain text, special files, or the PID of an
 * ended process, an unrelated sleep, or a copy of sleep named like the daemon. Signals are seen
 * through the children's /proc state letters and exit statuses, which WaitUntil polls because
 * delivery is not immediate. A PID that does not name the daemon must make every control raise the
 * same no-PID message and must leave the process alone.
 */
#include "remote/daemon_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/config_fixture.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// Points the PID file at a temporary directory, where each test writes what it needs.
class DaemonControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_file_ = dir_.File("tarnby.pid");
    testing::StartWithArgs({"-c", dir_.File("tarnby.cfg"), "-p", pid_file_});
  }

  // Writes the digits with no line end, because a trailing newline makes ReadDaemonPid return -1.
  void WritePid(pid_t pid) { WriteFile(pid_file_, std::to_string(pid)); }

  // A sleeping process whose executable is named like the daemon: a copy of sleep.
  std::unique_ptr<ChildProcess> StartStandInDaemon() {
    // IsDaemonProcess compares the basename of /proc/<pid>/exe with kDaemonName, so a copy of
    // sleep at this path passes while /bin/sleep itself does not.
    const std::string path = dir_.File(kDaemonName);
    std::filesystem::copy_file("/bin/sleep", path);
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{path, "60"});
    WritePid(child->pid());
    return child;
  }

  // Returns the message of whatever the operation throws, or an empty string when it throws
  // nothing, so a loop can compare several operations against one expected text.
  static std::string ErrorOf(void (*operation)()) {
    try {
      operation();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir_;
  std::string pid_file_;
};

constexpr char kNoPid[] = "Could not determine Process ID of backup service.";

TEST_F(DaemonControlTest, PIDFileContents) {
  struct Case {
    const char* content;
    int32_t pid;
  } cases[] = {
      {"4711", 4711},        {"  4711", 4711},    {"+4711", 4711},  {"4711\n", -1},
      {"4711 ", -1},         {"", -1},            {"abc", -1},      {"12ab", -1},
      {"0", -1},             {"-1", -1},          {"-4711", -1},    {"2147483648", -1},
      {"2147483647", 2147483647}, {"\t4711", -1}, {"+-1", -1},
  };
  // Traced through ParseDecimal and ReadDaemonPid: leading spaces pass but a tab does not; "0",
  // "-1" and "-4711" parse but are not positive; "2147483648" is one past INT32_MAX; "+-1" fails
  // because from_chars on an unsigned value takes no sign.
  for (const Case& c : cases) {
    WriteFile(pid_file_, c.content);
    EXPECT_EQ(ReadDaemonPid(), c.pid) << "\"" << c.content << "\"";
  }
  // With no file at all, the existence check returns -1 before any open is tried.
  std::filesystem::remove(pid_file_);
  EXPECT_EQ(ReadDaemonPid(), -1);
}

TEST_F(DaemonControlTest, NoUsablePIDMeansUnknownAndNoSignal) {
  // Absent, with a line end, not a number, and the numbers kill would take as groups.
  for (const char* content : std::vector<const char*>{nullptr, "4711\n", "abc", "0", "-1"}) {
    if (content)
      WriteFile(pid_file_, content);
    else
      std::filesystem::remove(pid_file_);
    SCOPED_TRACE(content ? content : "(absent)");
    EXPECT_EQ(GetDaemonState(), DaemonState::kUnknown);
    for (auto operation : {StopDaemon, PauseDaemon, ContinueDaemon,
                           ReloadDaemon})
      EXPECT_EQ(ErrorOf(operation), kNoPid);
  }
}

// A FIFO would block the reader until some writer appears, holding the asking
// connection's thread; a directory reads as nothing. Neither is a PID file.
TEST_F(DaemonControlTest, PIDFileThatIsNoRegularFileIsNoPIDAndNeverBlocks) {
  const struct {
    const char* kind;
    int (*make)(const char* path);
  } cases[] = {
      {"FIFO", [](const char* path) { return mkfifo(path, 0600); }},
      {"directory", [](const char* path) { return mkdir(path, 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(pid_file_);
    ASSERT_EQ(c.make(pid_file_.c_str()), 0);
    // Runs on another thread with a bounded wait, so an open that blocks shows up as a failure
    // instead of hanging the test.
    auto answers = std::async(std::launch::async, [] {
      return std::make_tuple(ReadDaemonPid(), GetDaemonState(),
                             ErrorOf(StopDaemon));
    });
    if (answers.wait_for(testing::kWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "reading the PID file blocked";
      // Let each stuck open go (a writer's open releases it), so the test can end.
      while (answers.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // On a FIFO, a nonblocking writer open succeeds once a reader is waiting, and that lets
        // the reader's open return.
        const int fd = ::open(pid_file_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      // The future from std::async waits in its destructor, so the loop above must see it ready
      // before this iteration ends.
      continue;
    }
    const auto [pid, status, stop_error] = answers.get();
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(status, DaemonState::kUnknown);
    EXPECT_EQ(stop_error, kNoPid);
  }
}

TEST_F(DaemonControlTest, StartIsNotImplementedAndSendsNothing) {
  auto daemon = StartStandInDaemon();
  EXPECT_THROW(StartDaemon(), DaemonControlError);
  EXPECT_EQ(ErrorOf(StartDaemon), "This feature is not yet implemented");
  // The copy of sleep is still running, which shows StartDaemon sent no signal. The repeat without
  // a PID file shows it does not read one.
  EXPECT_FALSE(daemon->Ended());
  std::filesystem::remove(pid_file_);
  EXPECT_EQ(ErrorOf(StartDaemon), "This feature is not yet implemented");
}

TEST_F(DaemonControlTest, ProcessThatHasEndedIsUnknownAndKillReportsIt) {
  ChildProcess gone({"/bin/true"});
  // Once /bin/true has exited, its PID has no /proc entry, yet FindDaemonPid still passes it to
  // kill.
  ASSERT_TRUE(gone.WaitExit());
  WritePid(gone.pid());
  EXPECT_EQ(GetProcessState(gone.pid()), "");
  EXPECT_EQ(GetDaemonState(), DaemonState::kUnknown);
  try {
    StopDaemon();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.Code(), ESRCH);
    EXPECT_EQ(e.Message(), OSErrorMessage(ESRCH));
  }
}

TEST_F(DaemonControlTest, StalePIDOfAnotherProgramIsNeverSignalled) {
  ChildProcess other({"/bin/sleep", "60"});
  WritePid(other.pid());
  // Waiting for the sleeping state gives the last check its meaning: a SIGSTOP that got through
  // would show 'T' instead.
  ASSERT_TRUE(WaitUntil([&] { return GetProcessState(other.pid())[0] == 'S'; }));
  EXPECT_FALSE(IsDaemonProcess(other.pid()));
  EXPECT_EQ(GetDaemonState(), DaemonState::kUnknown);
  for (auto operation :
       {StopDaemon, PauseDaemon, ContinueDaemon, ReloadDaemon})
    EXPECT_EQ(ErrorOf(operation), kNoPid);
  EXPECT_FALSE(other.Ended());
  EXPECT_EQ(GetProcessState(other.pid())[0], 'S') << "the other program was stopped";
}

TEST_F(DaemonControlTest, ProcessState) {
  // The test process reads its own status while running, so it shows R; 0 and -1 have no status
  // file under /proc.
  EXPECT_TRUE(GetProcessState(getpid()).starts_with("R (running)"));
  EXPECT_EQ(GetProcessState(0), "");
  EXPECT_EQ(GetProcessState(-1), "");
}

TEST_F(DaemonControlTest, PauseContinueStopOfTheDaemon) {
  auto daemon = StartStandInDaemon();
  EXPECT_TRUE(IsDaemonProcess(daemon->pid()));
  EXPECT_EQ(GetDaemonState(), DaemonState::kRunning);

  PauseDaemon();
  // Signals take effect asynchronously, so the state is polled until the stop letter T appears.
  ASSERT_TRUE(WaitUntil([] { return GetDaemonState() == DaemonState::kPaused; }));
  EXPECT_TRUE(GetProcessState(daemon->pid()).starts_with("T"));

  ContinueDaemon();
  ASSERT_TRUE(WaitUntil([] { return GetDaemonState() == DaemonState::kRunning; }));

  StopDaemon();
  std::optional<int> status = daemon->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(GetDaemonState(), DaemonState::kUnknown);
}

TEST_F(DaemonControlTest, ReloadSendsHangUp) {
  auto daemon = StartStandInDaemon();  // sleep ends on SIGHUP, which shows it arrived
  ReloadDaemon();
  std::optional<int> status = daemon->WaitExit();
  ASSERT_TRUE(status);
  // SIGHUP's default action ends the process, so the exit status names the signal that was sent.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
}

}  // namespace
}  // namespace tarnby
