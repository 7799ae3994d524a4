// The real tarnby against the real Firebird server: scheduled rounds, their
// files and system log records, SIGTERM during a round, and --now.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/local_time.h"
#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/syslog_catcher.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby::testing {
namespace {

using namespace std::chrono_literals;

// Ident of the daemon's system log records. WaitFor and Messages ignore records with any other
// ident.
constexpr char kIdent[] = "Tarnby backup scheduler";
// Text expected for an entry with a wrong password, both in the system log and on standard error.
const std::string kWrongLogin =
    "Your user name and password are not defined. Ask your database administrator to set up a "
    "Firebird login";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Returns "" for a stream that cannot be inflated, which 553 rejects.
std::string Inflate(const std::string& compressed) {
  return testing::InflateZlib(compressed).value_or("");
}

class TarnbyFirebirdTest : public FirebirdTest {
 protected:
  // Skips the test when no system log catcher can be started, since every test reads the daemon's
  // records through it.
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    catcher_ = SyslogCatcher::Start(&why);
    if (!catcher_) GTEST_SKIP() << why;
    unsetenv("TARNBY_FBCLIENT");  // the installed client library
    database_ = dir().File("db.fdb");
    // A database of 300 rows, counted again after the backup is restored.
    CreateDatabase(database_, 300);
    config_ = config_dir_.File("tarnby.cfg");
  }

  // A password is passed only to make a login fail; by default the fixture's password is used.
  std::string Entry(const std::string& name, const std::string& extra,
                    const std::string& password = "") const {
    return "[" + name + "]\nPath=" + database_ + "\nUserName=SYSDBA\nPassword=" +
           (password.empty() ? this->password() : password) + "\n" + extra;
  }
  // Defaults, and a schedule `seconds` from now.
  std::string Head(std::chrono::seconds ahead) const {
    // BackupDir is the database's own directory, so backups land beside db.fdb.
    return "[Defaults]\nBackupDir=" + dir().path() +
           "\n[Schedule]\nTime=" + FormatClock(LocalNow() + ahead) + "\n";
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), TARNBY_BINARY);
    return std::make_unique<ChildProcess>(args, config_dir_.File("out"), config_dir_.File("err"));
  }
  std::unique_ptr<ChildProcess> StartDaemon() {
    // The PID file lets a test know when the daemon's signal handlers are in place.
    return Start({"-v", "-c", config_, "-p", config_dir_.File("tarnby.pid")});
  }

  std::optional<SyslogRecord> WaitFor(const std::string& prefix,
                                      std::chrono::milliseconds bound = 60s) {
    // Returns the first record of ours whose message starts with prefix, or nothing once bound has
    // passed.
    return catcher_->WaitFor(
        [&](const SyslogRecord& r) { return r.ident == kIdent && StartsWith(r.message, prefix); },
        bound);
  }
  std::vector<std::string> Messages(const std::string& level_prefix) {
    // Sync first, so records the daemon has already sent are in the list. An empty prefix returns
    // every message.
    catcher_->Sync();
    std::vector<std::string> messages;
    for (const SyslogRecord& r : catcher_->Records())
      if (r.ident == kIdent && StartsWith(r.message, level_prefix))
        messages.push_back(r.message.substr(level_prefix.size()));
    return messages;
  }

  TempDir config_dir_;
  std::string database_, config_;
  std::unique_ptr<SyslogCatcher> catcher_;
};

TEST_F(TarnbyFirebirdTest, ScheduledRoundBacksUpReportsAndCompresses) {
  const unsigned today =
      std::chrono::weekday{std::chrono::floor<std::chrono::days>(LocalNow())}.c_encoding();
  // All seven weekday bits except today's. On a Wednesday (encoding 3), for example, 127 & ~8 =
  // 119, so "elsewhen" is never due this round.
  const int not_today = 127 & ~(1 << today);
  // Four entries with different outcomes: a compressed backup with a log, a failed login, an entry
  // not due today, and one with no Path.
  WriteFile(config_, Head(3s) + Entry("good", "LogFile=1\nCompress=1\n") +
                         Entry("wrongpw", "", "not-" + password()) +
                         Entry("elsewhen", "DaysOfWeek=" + std::to_string(not_today) + "\n") +
                         "[nopath]\nUserName=SYSDBA\n");
  auto tarnby = StartDaemon();
  const auto summary = WaitFor("[Info] Finished backing up.");
  ASSERT_TRUE(summary) << "no round within a minute";
  EXPECT_TRUE(StartsWith(summary->message,
                         "[Info] Finished backing up. Backed up 1 databases in a total time of "))
      << summary->message;
  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(), 0);

  // Errors are expected in configuration order, one per failing entry; the entry that is not due
  // only logs an Info line.
  EXPECT_EQ(Messages("[Error] "),
            (std::vector<std::string>{
                "An unexpected error occurred while backing up entry \"wrongpw\": " + kWrongLogin,
                "No backup data found for nopath",
            }));
  const std::vector<std::string> infos = Messages("[Info] ");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Skipping back up entry \"elsewhen\""),
            infos.end());

  // The backup was replaced by its compressed copy; nothing temporary is left.
  EXPECT_EQ(FileNamesIn(dir().path()), (std::set<std::string>{"db.fdb", "good.gz", "good.log"}));
  const std::string log = ReadFile(dir().File("good.log"));
  EXPECT_TRUE(StartsWith(log, "gbak:")) << log;
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
  // Every line feed must follow a carriage return. The log starts with "gbak:", so the first line
  // feed sits past index 0 and at - 1 is valid.
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    ASSERT_EQ(log[at - 1], '\r') << "bare line feed at byte " << at;

  const std::string backup = Inflate(ReadFile(dir().File("good.gz")));
  ASSERT_FALSE(backup.empty()) << "good.gz is no complete zlib stream";
  WriteFile(dir().File("restored.gbk"), backup);
  const RowSummary original = SummarizeRows(database_);
  EXPECT_EQ(original.count, 300);
  EXPECT_EQ(RestoreAndSummarize(dir().File("restored.gbk"), dir().File("restored.fdb")), original);
}

// A round long enough to be caught in the middle (it would take many seconds):
// a tick during it starts no second round, and SIGTERM lets the current entry
// finish first.
TEST_F(TarnbyFirebirdTest, TickAndTerminateDuringARound) {
  // 500 entries keep one round busy long enough for a second tick and SIGTERM to arrive during it.
  constexpr int kEntries = 500;
  std::string entries;
  for (int i = 1; i <= kEntries; ++i) entries += Entry("e" + std::to_string(i), "LogFile=1\n");
  WriteFile(config_, Head(2s) + entries);
  auto tarnby = StartDaemon();
  ASSERT_TRUE(WaitFor("[Info] Backing up entry \"e1\""));

  // Re-armed to tick again while the round still runs (the schedule has
  // whole seconds, so two seconds ahead is at least one).
  WriteFile(config_, Head(2s) + entries);
  // SIGHUP makes the daemon read the rewritten schedule, so a second tick falls inside the running
  // round.
  tarnby->Signal(SIGHUP);
  const auto refused = WaitFor("[Error] Backups are already being made", 30s);
  EXPECT_TRUE(refused) << "the round ended before the second tick; make it longer";

  tarnby->Signal(SIGTERM);
  EXPECT_EQ(tarnby->ExitCode(60s), 0);
  std::vector<std::string> tail;
  int started = 0, finished = 0, counted = -1;
  for (const std::string& m : Messages("")) {
    // Booleans count as 0 or 1, so this counts every entry the round started.
    started += StartsWith(m, "[Info] Backing up entry ");
    if (StartsWith(m, "[Info] Finished backing up. Backed up ")) {
      ++finished;
      // The number of backed-up entries, parsed from the summary line.
      counted = std::atoi(m.c_str() + std::strlen("[Info] Finished backing up. Backed up "));
    }
    if (StartsWith(m, "[Error] Scheduled backup terminated.") ||
        StartsWith(m, "[Info] Finished backing up.") ||
        m == "[Info] Received TERM signal, shutting down.")
      tail.push_back(m.substr(0, 24));
  }
  EXPECT_EQ(finished, 1) << "one round only";
  EXPECT_LT(started, kEntries) << "the round went on to the end";
  std::cout << "[ FIGURE   ] entries started before SIGTERM ended the round: " << started << "\n";
  // Equal counts show that the entry under way at SIGTERM was finished and counted, not dropped.
  EXPECT_EQ(counted, started) << "the entry under way was finished and counted; errors: "
                              << ::testing::PrintToString(Messages("[Error] "));
  EXPECT_EQ(tail, (std::vector<std::string>{"[Error] Scheduled backup", "[Info] Finished backing ",
                                            "[Info] Received TERM sig"}));
}

// Threads that keep the CPUs busy while they live.
class BusyLoops {
 public:
  // A relaxed load is enough here, since the flag only ends the loop and guards no other data.
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// SIGTERM at random moments before, during and after a round that used the
// client library, once the daemon is up, with the CPUs kept busy: every run ends with exit code 0
// (the library's own signal thread once crashed the exit now and then).
TEST_F(TarnbyFirebirdTest, TerminateAtRandomMomentsAroundARoundAlwaysExitsZero) {
  constexpr int kRuns = 30;
  // Two busy threads that live until the end of the test.
  const BusyLoops busy(2);
  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> outcomes;
  int rounds = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Leftover files are removed, so `rounds` counts only rounds of this run.
    unlink(dir().File("e.gz").c_str());
    unlink(dir().File("e.gbk").c_str());
    // The schedule carries milliseconds and lies 800 ms ahead, so the round starts within the
    // random delay of up to 1.8 s below.
    WriteFile(config_, "[Defaults]\nBackupDir=" + dir().path() + "\n[Schedule]\nTime=" +
                           FormatLocalTime("hh:nn:ss.zzz", LocalNow() + 800ms) + "\n" +
                           Entry("e", "Compress=1\n"));
    const std::string pid_file = config_dir_.File("tarnby.pid");
    auto tarnby = Start({"-c", config_, "-p", pid_file});
    // Until its handlers exist (the PID file follows them) SIGTERM simply kills.
    ASSERT_TRUE(WaitUntil([&] {
      return FileExists(pid_file) && ReadFile(pid_file) == std::to_string(tarnby->pid());
    }));
    // A delay of 0 to 1799 ms puts SIGTERM before, during or after the round that starts 800 ms
    // after the configuration was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1800));
    tarnby->Signal(SIGTERM);
    const std::optional<int> status = tarnby->WaitExit(60s);
    ASSERT_TRUE(status) << "run " << run << " still running a minute after SIGTERM";
    // Outcomes such as "exit 0" or "signal 11" are tallied by text, so the final comparison lists
    // every kind that occurred.
    const std::string outcome =
        WIFEXITED(*status) ? "exit " + std::to_string(WEXITSTATUS(*status))
                           : "signal " + std::to_string(WTERMSIG(*status));
    ++outcomes[outcome];
    // A backup file of either kind shows that this run reached its round before SIGTERM.
    rounds += FileExists(dir().File("e.gz")) || FileExists(dir().File("e.gbk"));
  }
  std::cout << "[ FIGURE   ] " << kRuns << " SIGTERMs, " << rounds
            << " after a round had started: " << ::testing::PrintToString(outcomes) << "\n";
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"exit 0", kRuns}}));
  EXPECT_GT(rounds, 0) << "no run reached its round; the test proves nothing";
}

TEST_F(TarnbyFirebirdTest, NowExitsByTheRoundsOutcome) {
  struct Case {
    std::string config;
    int exit_code;
    std::string on_stderr;
  } cases[] = {
      {Head(1h) + Entry("good", ""), 0,
       "[Info] Finished backing up. Backed up 1 databases in a total time of "},
      {Head(1h) + Entry("good", "") + Entry("wrongpw", "", "not-" + password()), 1,
       "[Error] An unexpected error occurred while backing up entry \"wrongpw\": " + kWrongLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    WriteFile(config_, c.config);
    // Records of the previous case are cleared, so the WaitFor below matches only this run.
    catcher_->Clear();
    auto tarnby = Start({"--now", "-c", config_});
    EXPECT_EQ(tarnby->ExitCode(60s), c.exit_code);
    const std::string err = ReadFile(config_dir_.File("err"));
    EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    // In both cases "good" is backed up, so one database counts as done even when another entry
    // fails and the exit code is 1.
    EXPECT_TRUE(WaitFor("[Info] Finished backing up. Backed up 1 databases", 15s));
    EXPECT_TRUE(FileExists(dir().File("good.gbk")));
    // The backup is removed so the next case must write its own.
    unlink(dir().File("good.gbk").c_str());
  }
}

}  // namespace
}  // namespace tarnby::testing
