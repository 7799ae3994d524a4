// The real tarnby program from outside: its switches, PID file, signals and
// system log records, with a SyslogCatcher standing in for the system log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/local_time.h"
#include "testsupport/child_process.h"
#include "testsupport/syslog_catcher.h"
#include "testsupport/temp_dir.h"

namespace tarnby::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kIdent[] = "Tarnby backup scheduler";
constexpr int kInfoPriority = 14;   // LOG_USER | LOG_INFO
constexpr int kErrorPriority = 11;  // LOG_USER | LOG_ERR
const std::string kArmed = "[Info] Initialized timer. Next timer tick scheduled in ";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class TarnbyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    catcher_ = SyslogCatcher::Start(&why);
    if (!catcher_) GTEST_SKIP() << why;
    config_ = dir_.File("tarnby.cfg");
    pid_file_ = dir_.File("tarnby.pid");
    WriteFile(config_, "[Schedule]\nTime=02:00:00\n");
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), TARNBY_BINARY);
    return std::make_unique<ChildProcess>(args, dir_.File("out"), dir_.File("err"));
  }
  std::unique_ptr<ChildProcess> StartDaemon(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-c", config_, "-p", pid_file_};
    args.insert(args.end(), more.begin(), more.end());
    return Start(args);
  }

  // The n-th (from 1) record of ours whose message starts with prefix.
  std::optional<SyslogRecord> WaitForNth(const std::string& prefix, int n = 1,
                                         std::chrono::milliseconds bound = 15s) {
    std::optional<SyslogRecord> found;
    WaitUntil(
        [&] {
          int seen = 0;
          for (const SyslogRecord& r : catcher_->Records())
            if (r.ident == kIdent && StartsWith(r.message, prefix) && ++seen == n) found = r;
          return found.has_value();
        },
        bound);
    return found;
  }

  bool WaitForPidFile(pid_t pid) {
    return WaitUntil(
        [&] { return FileExists(pid_file_) && ReadFile(pid_file_) == std::to_string(pid); }, 15s);
  }

  TempDir dir_;
  std::string config_, pid_file_;
  std::unique_ptr<SyslogCatcher> catcher_;
};

TEST_F(TarnbyProcessTest, ManualSwitchIsRefused) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-c", "x.cfg", "-m"}}, {{"-manual"}}, {{"-c", "-m"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-p", pid_file_});
    auto tarnby = Start(args);
    EXPECT_EQ(tarnby->ExitCode(), 1);
    EXPECT_EQ(ReadFile(dir_.File("out")), "This version of tarnby does not have GUI capabilities.\n");
    EXPECT_FALSE(FileExists(pid_file_));
  }
  auto tarnby = StartDaemon({"-M"});  // not the switch: the daemon starts
  ASSERT_TRUE(WaitForPidFile(tarnby->pid()));
  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(), 0);
}

TEST_F(TarnbyProcessTest, PidFileAndTerminate) {
  WriteFile(pid_file_, "1234567\n");  // longer, with a line end: replaced whole
  auto tarnby = StartDaemon();
  ASSERT_TRUE(WaitForPidFile(tarnby->pid())) << "PID file holds \"" << ReadFile(pid_file_) << "\"";
  ASSERT_TRUE(WaitForNth(kArmed));
  struct stat info;
  ASSERT_EQ(stat(pid_file_.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  const auto sent = Clock::now();
  tarnby->Signal(SIGTERM);
  const std::optional<int> status = tarnby->WaitExit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  std::cout << "[ FIGURE   ] SIGTERM to exit: " << took.count() << " ms\n";
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(FileExists(pid_file_));

  catcher_->Sync();
  const auto stop = WaitForNth("[Info] Received TERM signal, shutting down.", 1, 1s);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->priority, kInfoPriority);
  EXPECT_EQ(catcher_->Records().back().message, stop->message);
}

TEST_F(TarnbyProcessTest, MissingPidDirectoryIsLoggedAndTheDaemonRuns) {
  pid_file_ = dir_.File("no such dir/tarnby.pid");
  auto tarnby = StartDaemon();
  const auto error = WaitForNth("[Error] Error creating the PID file");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->priority, kErrorPriority);
  EXPECT_EQ(error->message, "[Error] Error creating the PID file \"" + pid_file_ +
                                "\": Cannot create file \"" + pid_file_ +
                                "\". No such file or directory");
  ASSERT_TRUE(WaitForNth(kArmed));
  EXPECT_FALSE(tarnby->WaitExit(100ms)) << "the daemon gave up";
  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(), 0);
}

TEST_F(TarnbyProcessTest, PidFileRemovedBySomeoneElse) {
  auto tarnby = StartDaemon();
  ASSERT_TRUE(WaitForPidFile(tarnby->pid()));
  ASSERT_EQ(unlink(pid_file_.c_str()), 0);
  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(), 0);
  const auto error = WaitForNth("[Error] Error deleting the PID file");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->priority, kErrorPriority);
  EXPECT_EQ(error->message, "[Error] Error deleting the PID file \"" + pid_file_ +
                                "\": System Error.  Code: 2.\nNo such file or directory");
}

// SIGTERM at random moments of start-up, including before the handlers exist
// and just before the loop first sleeps: the daemon always ends at once.
TEST_F(TarnbyProcessTest, TerminateStormAlwaysEndsPromptly) {
  std::mt19937 random(std::random_device{}());
  std::chrono::milliseconds slowest{0};
  int clean = 0;
  for (int run = 0; run < 20; ++run) {
    auto tarnby = StartDaemon();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    const auto sent = Clock::now();
    tarnby->Signal(SIGTERM);
    const std::optional<int> status = tarnby->WaitExit(10s);
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    ASSERT_TRUE(status) << "run " << run << " still running 10 s after SIGTERM";
    // Before main() runs, the default action still ends the process.
    const bool by_default = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
    ASSERT_TRUE(by_default || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) << *status;
    if (!by_default) {
      ++clean;
      EXPECT_FALSE(FileExists(pid_file_)) << "run " << run;
    }
  }
  std::cout << "[ FIGURE   ] slowest of 20 start-up SIGTERMs: " << slowest.count() << " ms, "
            << clean << " orderly shutdowns\n";
  EXPECT_LT(slowest, 5s);
}

// A schedule two seconds ahead: the tick starts a round (over no entries),
// the round's report comes back to the main thread, the timer is re-armed
// for the next day; a changed Time takes effect on SIGHUP.
TEST_F(TarnbyProcessTest, TickRunsARoundAndHangupReArms) {
  WriteFile(config_, "[Schedule]\nTime=" + FormatClock(LocalNow() + 2s) + "\n");
  auto tarnby = StartDaemon();
  const auto report =
      WaitForNth("[Info] Finished backing up. Backed up 0 databases in a total time of ");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->priority, kInfoPriority);
  const auto rearmed = WaitForNth(kArmed, 2);
  ASSERT_TRUE(rearmed);
  // A tick within the schedule's own millisecond shows a whole day as 00:00:00.
  const std::string next_day = rearmed->message.substr(kArmed.size());
  EXPECT_TRUE(StartsWith(next_day, "23:59:5") || next_day == "00:00:00") << next_day;

  WriteFile(config_, "[Schedule]\nTime=" + FormatClock(LocalNow() + 3h) + "\n");
  tarnby->Signal(SIGHUP);
  ASSERT_TRUE(WaitForNth("[Info] Got configuration change message. Re-read config"));
  const auto reloaded = WaitForNth(kArmed, 3);
  ASSERT_TRUE(reloaded);
  const std::string shown = reloaded->message.substr(kArmed.size());
  EXPECT_TRUE(StartsWith(shown, "02:59:5") || shown == "03:00:00") << shown;

  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(), 0);
  catcher_->Sync();
  int rounds = 0;
  for (const SyslogRecord& r : catcher_->Records())
    rounds += StartsWith(r.message, "[Info] Finished backing up.");
  EXPECT_EQ(rounds, 1);
}

TEST_F(TarnbyProcessTest, NowExitCodesWithoutAServer) {
  struct Case {
    std::string config;  // "" for no file at all
    int exit_code;
    std::string on_stderr;
  } cases[] = {
      {"", 2, "tarnby: Cannot open file \""},
      {"[Schedule]\nTime=02:00:00\n", 0,
       "[Info] Finished backing up. Backed up 0 databases in a total time of 00:00:0"},
      {"[nopath]\nUserName=SYSDBA\n", 1, "[Error] No backup data found for nopath\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    unlink(config_.c_str());
    if (!c.config.empty()) WriteFile(config_, c.config);
    catcher_->Clear();
    auto tarnby = Start({"--now", "-c", config_, "-p", pid_file_});
    EXPECT_EQ(tarnby->ExitCode(), c.exit_code);
    const std::string err = ReadFile(dir_.File("err"));
    EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    EXPECT_FALSE(FileExists(pid_file_));
    if (c.exit_code == 1) {
      EXPECT_TRUE(WaitForNth("[Error] No backup data found for nopath"));
    }
  }
  auto usage = Start({"--now", "-c"});
  EXPECT_EQ(usage->ExitCode(), 2);
  auto help = Start({"--help"});
  EXPECT_EQ(help->ExitCode(), 0);
  EXPECT_NE(ReadFile(dir_.File("out")).find("--now"), std::string::npos);
}

}  // namespace
}  // namespace tarnby::testing

namespace tarnby::testing {
namespace {

// The client library installs its own SIGINT handling at its first attach;
// Ctrl-C must still end the daemon in order after a round has run.
TEST_F(TarnbyProcessTest, InterruptAfterARoundShutsDownLikeTerminate) {
  WriteFile(config_, "[Schedule]\nTime=" + FormatClock(LocalNow() + 2s) +
                         "\n\n[nowhere]\nServerName=127.0.0.1/1\nPath=/x.fdb\nUserName=u\n");
  auto tarnby = StartDaemon();
  ASSERT_TRUE(WaitForNth("[Info] Finished backing up. Backed up 0 databases in a total time of "));

  tarnby->Signal(SIGINT);
  EXPECT_EQ(tarnby->ExitCode(), 0);
  EXPECT_FALSE(FileExists(pid_file_));
  catcher_->Sync();
  EXPECT_TRUE(WaitForNth("[Info] Received TERM signal, shutting down.", 1, 1s));
}

}  // namespace
}  // namespace tarnby::testing

namespace tarnby::testing {
namespace {

// A TCP server on 127.0.0.1 that leaves connections in its backlog and never
// answers: a service attach to it waits until the server closes, which resets
// the connection and fails the attach at once. Holds a round inside its entry
// for as long as a test needs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { Close(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True once signo is no longer pending for the process: its handler has been
// entered, so a signal sent afterwards is recorded after it. (Two signals
// pending at once are delivered lowest number first, not in sending order.)
bool SignalTaken(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (signo - 1))) == 0;
  return true;
}

// SIGTERM waits for the round's current entry. A SIGHUP or SIGCONT that comes
// meanwhile acts when it arrives, before the stop completes (a re-read request
// is overtaken by the stop, a continue by the stop's own state): the daemon
// stops with its message and arms no timer after the stop request.
TEST_F(TarnbyProcessTest, SignalsWhileTerminateWaitsForTheRoundActBeforeTheStop) {
  struct Case {
    std::vector<int> during_wait;
    std::vector<std::string> tail;
  } cases[] = {
      {{SIGHUP},
       {"[Info] Got configuration change message. Re-read config", "[Info] Finished backing up.",
        "[Info] Received TERM signal, shutting down."}},
      {{SIGCONT}, {"[Info] Finished backing up.", "[Info] Received TERM signal, shutting down."}},
  };
  const std::vector<std::string> kept = {"[Info] Got configuration change message. Re-read config",
                                         "[Info] Finished backing up.",
                                         "[Info] Received TERM signal, shutting down."};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.during_wait));
    catcher_->Clear();
    SilentServer server;
    WriteFile(config_, "[Schedule]\nTime=" + FormatClock(LocalNow() + 2s) +
                           "\n\n[silent]\nServerName=127.0.0.1/" + std::to_string(server.port()) +
                           "\nPath=/x.fdb\nUserName=u\n");
    auto tarnby = StartDaemon({"-v"});
    ASSERT_TRUE(WaitForNth("[Info] Backing up entry \"silent\"", 1, 30s));
    tarnby->Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return SignalTaken(tarnby->pid(), SIGTERM); }));
    for (int signo : c.during_wait) {
      tarnby->Signal(signo);
      ASSERT_TRUE(WaitUntil([&] { return SignalTaken(tarnby->pid(), signo); }));
    }
    server.Close();  // the entry fails, the round ends, the stop completes
    EXPECT_EQ(tarnby->ExitCode(60s), 0);
    EXPECT_FALSE(FileExists(pid_file_));

    catcher_->Sync();
    std::vector<std::string> tail;
    int armed = 0;
    for (const SyslogRecord& r : catcher_->Records()) {
      if (r.ident != kIdent) continue;
      armed += StartsWith(r.message, kArmed);
      for (const std::string& prefix : kept)
        if (StartsWith(r.message, prefix)) tail.push_back(r.message.substr(0, prefix.size()));
    }
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(armed, 2) << "at start and after the tick only";
  }
}

}  // namespace
}  // namespace tarnby::testing
