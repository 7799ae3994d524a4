// The daemon's parts inside one process: schedule arithmetic, switches, the
// signal record, the hand-over, and the daemon's loop driven by signals raised
// on the main thread (which run their handler at once).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "backup/compression_error.h"
#include "backup/service_error.h"
#include "common/error.h"
#include "common/local_time.h"
#include "config/locations.h"
#include "daemon/command_line.h"
#include "daemon/daemon.h"
#include "daemon/main_thread_queue.h"
#include "daemon/schedule_time.h"
#include "daemon/signal_events.h"
#include "eventlog/event_log.h"
#include "testsupport/child_process.h"
#include "testsupport/syslog_catcher.h"
#include "testsupport/temp_dir.h"
#include "timer/threaded_timer.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using testing::SyslogCatcher;
using testing::SyslogRecord;
using testing::TempDir;

// Messages and TerminateAfter keep only records whose ident equals this exactly; records under any
// other ident in the captured log are ignored.
constexpr char kIdent[] = "Tarnby backup scheduler";

// As the system log shows them.
std::string Info(const std::string& text) { return "[Info] " + text; }
// Expected messages carry the level tag as the captured system log shows it, so the tests can
// compare whole strings instead of searching inside them.
std::string Error(const std::string& text) { return "[Error] " + text; }

// A clock reading on 2024-03-14.
LocalTime At(int hour, int minute, int second, int ms) {
  // Every reading falls on the same fixed date, so adding kDay lands on the next date; for
  // example, At(2, 0, 0, 0) + kDay is 2024-03-15 02:00:00.000.
  return LocalTime{std::chrono::local_days{std::chrono::year{2024} / 3 / 14}} +
         std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} +
         std::chrono::milliseconds{ms};
}

constexpr std::chrono::days kDay{1};

// Each row checks three views of one schedule: the next occurrence, the time left as hh:nn:ss, and
// the timer interval in milliseconds. For example, at 01:00:00.001 with 2h the occurrence is the
// same day; 3599999 ms remain, shown as 00:59:59 because the fraction is cut off.
TEST(ScheduleTime, NextOccurrenceAndInterval) {
  struct Case {
    LocalTime now;
    std::chrono::milliseconds time_of_day;
    LocalTime next;
    // The time left without its days, so a wait of exactly one day is shown as 00:00:00.
    const char* shown;
    uint32_t interval;
  } cases[] = {
      {At(1, 0, 0, 0), 2h, At(2, 0, 0, 0), "01:00:00", 3600000},
      {At(1, 0, 0, 1), 2h, At(2, 0, 0, 0), "00:59:59", 3599999},
      {At(2, 0, 1, 0), 2h, At(2, 0, 0, 0) + kDay, "23:59:59", 86399000},
      // Not strictly before: tomorrow, a whole day shown without its day.
      {At(2, 0, 0, 0), 2h, At(2, 0, 0, 0) + kDay, "00:00:00", 86400000},
      {At(23, 30, 0, 0), 0ms, At(0, 0, 0, 0) + kDay, "00:30:00", 1800000},
      {At(0, 0, 0, 0), 0ms, At(0, 0, 0, 0) + kDay, "00:00:00", 86400000},
      {At(23, 59, 59, 999), 24h - 1ms, At(23, 59, 59, 999) + kDay, "00:00:00", 86400000},
  };
  for (const Case& c : cases) {
    // Labels any failed expectation with the row's clock reading, so the row that broke can be
    // found.
    SCOPED_TRACE(FormatLocalTime("hh:nn:ss.zzz", c.now));
    const LocalTime next = NextOccurrenceAt(c.now, c.time_of_day);
    // The times are compared as formatted text, so a mismatch prints readable dates down to the
    // millisecond.
    EXPECT_EQ(FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", next),
              FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", c.next));
    EXPECT_EQ(FormatTimeLeft(c.now, next), c.shown);
    EXPECT_EQ(TimerIntervalMs(c.now, next), c.interval);
  }
}

// An interval of zero is raised to 1 ms.
TEST(ScheduleTime, IntervalIsAtLeastOneMillisecond) {
  EXPECT_EQ(TimerIntervalMs(At(2, 0, 0, 0), At(2, 0, 0, 0)), 1u);
  // A tick that came a fraction early: the same day's occurrence, 1 ms ahead.
  const LocalTime early = At(1, 59, 59, 999);
  // The clock reads 01:59:59.999 against a 02:00 schedule, so the occurrence stays on the same day
  // and the interval is 1 ms, not a whole day.
  EXPECT_EQ(TimerIntervalMs(early, NextOccurrenceAt(early, 2h)), 1u);
}

// Switches match exactly and by case: "-M", "--m" and "/m" set nothing. "-m" counts even where it
// stands as -c's value, while "-v" after "-c" is taken as the file name. A trailing "-c" with no
// value is a usage error, but "-h" tolerates an unknown switch and a stray word.
TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool manual, help, now, verbose;
    bool usage_error;
  } cases[] = {
      {{"-c", "x.cfg", "-m"}, true, false, false, false, false},
      {{"-manual"}, true, false, false, false, false},
      {{"-c", "-m"}, true, false, false, false, false},  // a value counts too
      {{"-M"}, false, false, false, false, false},
      {{"--m"}, false, false, false, false, false},
      {{"/m"}, false, false, false, false, false},
      {{"-v", "--now", "-c", "a.cfg"}, false, false, true, true, false},
      {{"-c", "-v"}, false, false, false, false, false},  // -v is the file name
      {{"--help"}, false, true, false, false, false},
      {{"-h", "-x", "stray"}, false, true, false, false, false},
      {{"--now", "-c"}, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.manual, c.manual);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.now, c.now);
    EXPECT_EQ(line.verbose, c.verbose);
    EXPECT_EQ(!line.usage_error.empty(), c.usage_error);
  }
  // The usage text must mention every one of these switches.
  for (const char* word : {"-c", "-p", "-v", "--now", "-m"})
    EXPECT_NE(UsageText().find(word), std::string::npos) << word;
}

// --max-age defaults to 26 when absent and takes only a positive whole number. "x", "0", "5h" and
// a missing value each give a usage error, as does any value-taking switch given last.
TEST(CommandLine, ModesAndTheirValues) {
  const CommandLine restore = ParseCommandLine(
      {"--restore", "/b/db.fbk.gz", "--to", "h:/d/new.fdb", "--entry", "db", "--replace"});
  EXPECT_EQ(restore.restore, "/b/db.fbk.gz");
  EXPECT_EQ(restore.restore_to, "h:/d/new.fdb");
  EXPECT_EQ(restore.entry, "db");
  EXPECT_TRUE(restore.replace);
  EXPECT_TRUE(restore.usage_error.empty());

  const CommandLine check = ParseCommandLine({"--check", "--max-age", "48", "--status", "--json"});
  EXPECT_TRUE(check.check && check.status && check.json);
  EXPECT_EQ(check.max_age_hours, 48);
  EXPECT_EQ(ParseCommandLine({"--check"}).max_age_hours, 26);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--max-age", "x"}, {"--max-age", "0"}, {"--max-age", "5h"},
        {"--max-age"}, {"--restore"}, {"--to"}, {"--entry"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(ParseCommandLine(bad).usage_error.empty());
  }
}

// An error that ends the daemon is reported as "tarnby: <kind>: <message>", the
// kinds named as they always were.
TEST(LastWords, KindsOfTheDaemonsUnitsKeepTheirShownNames) {
  // These names go into the "tarnby: <kind>: <message>" line that RunDaemon prints to stderr when
  // the daemon ends on an exception.
  EXPECT_EQ(ErrorKindName(TimerError("x")), "ETimer");
  EXPECT_EQ(ErrorKindName(EventLogError("x")), "ELogError");
  EXPECT_EQ(ErrorKindName(ServiceError("x", 0, 0)), "EIBError");
  EXPECT_EQ(ErrorKindName(ServerError("x", -902, 1)), "EIBInterBaseError");
  EXPECT_EQ(ErrorKindName(ServerPermissionError("x", -551, 1)), "EIBInterBaseRoleError");
  EXPECT_EQ(ErrorKindName(ClientLibraryError("x", ClientErrorCode::kLibraryNotFound)), "EIBClientError");
  EXPECT_EQ(ErrorKindName(CompressionError("x")), "ECompressionError");
}

TEST(MainThreadQueue, WorkerWaitsUntilTheCallRan) {
  std::atomic<int> wakes{0};
  // The wake callback only counts queueings, which tells the test when Call has queued its entry.
  MainThreadQueue calls([&] { ++wakes; });
  std::atomic<bool> returned{false};
  int ran_on_main = 0;
  std::thread worker([&] {
    calls.Call([&] { ++ran_on_main; });
    returned = true;
  });
  while (wakes == 0) std::this_thread::sleep_for(1ms);
  // After the call is queued, the worker must still be blocked 20 ms later, because Call returns
  // only once RunPending has run the call on this thread.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "the worker went on before the main thread ran its call";
  calls.RunPending();
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ran_on_main, 1);
  // With an empty queue, RunPending returns at once instead of waiting.
  calls.RunPending();  // nothing queued: returns at once
}

// RunPending is polled because the worker may not have queued yet; the loop ends only through the
// rethrown exception. If the worker were not released before the rethrow, worker.join would hang.
TEST(MainThreadQueue, ThrowingCallStillReleasesItsWorker) {
  MainThreadQueue calls([] {});
  std::atomic<bool> queued{false};
  std::thread worker([&] {
    queued = true;
    calls.Call([] { throw std::runtime_error("report failed"); });
  });
  EXPECT_THROW(
      {
        while (true) {
          calls.RunPending();
          std::this_thread::sleep_for(1ms);
        }
      },
      std::runtime_error);
  worker.join();
}

// The daemon in this process, with its files in a temporary directory.
class DaemonTest : public ::testing::Test {
 protected:
  // A test is skipped when no syslog catcher can start. The configuration and PID file are pointed
  // at the temporary directory through the same ConfigStartup call main uses, with argc 5 matching
  // the five argv entries.
  void SetUp() override {
    std::string why;
    catcher_ = SyslogCatcher::Start(&why);
    if (!catcher_) GTEST_SKIP() << why;
    config_ = dir_.File("tarnby.cfg");
    pid_file_ = dir_.File("tarnby.pid");
    testing::WriteFile(config_, "[Schedule]\nTime=02:00:00\n");
    const char* argv[] = {"daemon_test", "-c", config_.c_str(), "-p", pid_file_.c_str()};
    ConfigStartup(5, const_cast<char**>(argv));
    int stale;
    // Discards signal records left by earlier tests, so they cannot reach this test's loop.
    while (signal_events::Next(stale)) {
    }
  }

  // Syncs the catcher first, then keeps only this daemon's messages, in the order Records returns
  // them.
  std::vector<std::string> Messages() {
    catcher_->Sync();
    std::vector<std::string> messages;
    for (const SyslogRecord& record : catcher_->Records())
      if (record.ident == kIdent) messages.push_back(record.message);
    return messages;
  }

  // Counts exact matches only; a message with extra text after it is not counted.
  static int Count(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
  }

  // Sends SIGTERM from another thread once the n-th message starting with
  // prefix has arrived.
  std::thread TerminateAfter(const std::string& prefix, int n) {
    // Polls the records for up to 15 s. SIGTERM is sent even on a timeout, so Run still returns
    // and the test fails instead of hanging.
    return std::thread([this, prefix, n] {
      const bool came = testing::WaitUntil(
          [&] {
            int seen = 0;
            for (const SyslogRecord& r : catcher_->Records())
              seen += r.ident == kIdent && r.message.rfind(prefix, 0) == 0;
            return seen >= n;
          },
          15s);
      if (!came) ADD_FAILURE() << "awaited message never came";
      kill(getpid(), SIGTERM);
    });
  }

  TempDir dir_;
  std::string config_, pid_file_;
  std::unique_ptr<SyslogCatcher> catcher_;
};

// The injected clock hands out the deque's readings in order; each SetupTimer takes exactly two.
// The 250 ms row shows the displayed time comes from the first reading and the interval from the
// second: 3600000 - 250 = 3599750. A configuration without [Schedule] arms for midnight, so 23:30
// gives 00:30:00.
TEST_F(DaemonTest, SetupTimerReadsTheScheduleAndArmsTheTimer) {
  std::deque<LocalTime> readings;
  Daemon daemon(DaemonOptions{false, [&] {
                                LocalTime value = readings.front();
                                readings.pop_front();
                                return value;
                              }});
  // The constructor writes this process's id to the PID file, and the timer stays disabled until
  // SetupTimer.
  EXPECT_EQ(testing::ReadFile(pid_file_), std::to_string(getpid()));
  EXPECT_FALSE(daemon.Timer().Enabled());

  struct Case {
    const char* config;
    LocalTime first, second;
    const char* shown;
    uint32_t interval;
  } cases[] = {
      {"[Schedule]\nTime=02:00:00\n", At(1, 0, 0, 0), At(1, 0, 0, 0), "01:00:00", 3600000},
      // The clock moved between the two readings.
      {"[Schedule]\nTime=02:00:00\n", At(1, 0, 0, 0), At(1, 0, 0, 250), "01:00:00", 3599750},
      {"[Schedule]\nTime=02:00:00\n", At(2, 0, 1, 0), At(2, 0, 1, 0), "23:59:59", 86399000},
      {"[Schedule]\nTime=02:00:00\n", At(2, 0, 0, 0), At(2, 0, 0, 0), "00:00:00", 86400000},
      {"[Defaults]\nBackupDir=/tmp/\n", At(23, 30, 0, 0), At(23, 30, 0, 0), "00:30:00", 1800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    testing::WriteFile(config_, c.config);
    readings = {c.first, c.second};
    // Clearing the log per row makes exactly one message expected from each SetupTimer.
    catcher_->Clear();
    ASSERT_TRUE(daemon.SetupTimer());
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              Info(std::string("Initialized timer. Next timer tick scheduled in ") + c.shown));
    EXPECT_TRUE(daemon.Timer().Enabled());
    EXPECT_EQ(daemon.Timer().Interval(), std::chrono::milliseconds(c.interval));
  }
}

TEST_F(DaemonTest, UnreadableScheduleKeepsTheTimerAndSaysWhy) {
  Daemon daemon;
  ASSERT_TRUE(daemon.SetupTimer());
  const std::chrono::milliseconds armed = daemon.Timer().Interval();
  catcher_->Sync();
  catcher_->Clear();
  // A directory in the file's place cannot be read, not even by root.
  ASSERT_EQ(unlink(config_.c_str()), 0);
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  // A failed read must leave the timer armed with its earlier interval and log one error.
  EXPECT_FALSE(daemon.SetupTimer());
  EXPECT_TRUE(daemon.Timer().Enabled());
  EXPECT_EQ(daemon.Timer().Interval(), armed);
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind(Error("Cannot open file \"" + config_), 0), 0u) << messages[0];
  rmdir(config_.c_str());
}

// The tick disarms the timer; a re-read that fails then must not leave it so,
// or the daemon would live on without ever backing up again.
TEST_F(DaemonTest, TickWithAnUnreadableScheduleReArmsFromTheLastOne) {
  // The round the tick starts must not load the real client library here.
  setenv("TARNBY_FBCLIENT", dir_.File("no-such-library.so").c_str(), 1);
  // The clock is fixed at 02:00:00.500, just after the schedule read earlier. The fallback arming
  // therefore waits a day minus 500 ms: 86400000 - 500 = 86399500, shown as 23:59:59.
  Daemon daemon(DaemonOptions{false, [] { return At(2, 0, 0, 500); }});
  ASSERT_TRUE(daemon.SetupTimer());  // 02:00:00, read while still readable
  catcher_->Sync();
  catcher_->Clear();
  ASSERT_EQ(unlink(config_.c_str()), 0);
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);

  // The tick's re-read fails, so the timer is armed from the last schedule that was read.
  daemon.TimerTick();
  EXPECT_TRUE(daemon.Timer().Enabled());
  EXPECT_EQ(daemon.Timer().Interval(), 86399500ms) << "tomorrow's 02:00:00";

  // The round runs beside this and logs its own failure; pick out the set-up's lines.
  const std::string read_error = Error("Cannot open file \"" + config_);
  std::vector<std::string> set_up;
  // The round's own messages are filtered out. The read error ends with text after the path, so it
  // is reduced to its prefix before comparing.
  for (const std::string& m : Messages())
    if (m.rfind(read_error, 0) == 0 || m.rfind(Error("The scheduling timer"), 0) == 0 ||
        m.rfind(Info("Initialized timer"), 0) == 0)
      set_up.push_back(m.rfind(read_error, 0) == 0 ? read_error : m);
  // The expected order is: the read error, then the failed-initialization error, then the arming
  // from the kept schedule.
  EXPECT_EQ(set_up, (std::vector<std::string>{
                        read_error,
                        Error("The scheduling timer could not be initialized."),
                        Info("Initialized timer. Next timer tick scheduled in 23:59:59"),
                    }));
  rmdir(config_.c_str());
  // Unset here so later tests run without this setting.
  unsetenv("TARNBY_FBCLIENT");
}

// A SIGTERM raised before Run is recorded and handled at the loop's first wake-up. Run must then
// return within 5 s, with the timer disabled and the stop message last.
TEST_F(DaemonTest, TerminateBeforeTheLoopSleepsIsNotLost) {
  Daemon daemon;
  raise(SIGTERM);  // recorded now, acted on at the loop's first wake-up
  const auto start = std::chrono::steady_clock::now();
  daemon.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(daemon.StopRequested());
  EXPECT_FALSE(daemon.Timer().Enabled());
  const std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), Info("Received TERM signal, shutting down."));
}

TEST_F(DaemonTest, ContinueAfterTerminateStopsWithoutTheMessage) {
  Daemon daemon;
  raise(SIGTERM);
  raise(SIGCONT);
  daemon.Run();
  // SIGCONT, handled after SIGTERM, leaves the state at kRunning; the loop still ends, but without
  // the TERM message.
  EXPECT_EQ(daemon.State(), DaemonState::kRunning);
  EXPECT_EQ(Count(Messages(), Info("Received TERM signal, shutting down.")), 0);
}

// A re-read asked for after the stop request arms no timer (the loop ends at
// once and would only disarm it again); like SIGCONT it leaves the state off the
// stop's, so the stop goes without its message.
TEST_F(DaemonTest, HangupAfterTerminateArmsNoTimer) {
  Daemon daemon;
  raise(SIGTERM);
  raise(SIGHUP);
  daemon.Run();
  EXPECT_TRUE(daemon.StopRequested());
  EXPECT_FALSE(daemon.Timer().Enabled());
  const std::vector<std::string> messages = Messages();
  int set_ups = 0;
  for (const std::string& m : messages)
    set_ups += m.rfind(Info("Initialized timer. Next timer tick scheduled in "), 0) == 0;
  EXPECT_EQ(set_ups, 1) << "at start only";
  EXPECT_EQ(Count(messages, Info("Got configuration change message. Re-read config")), 1);
  EXPECT_EQ(Count(messages, Info("Received TERM signal, shutting down.")), 0);
}

// Each of the two SIGHUPs logs its own message, yet the configuration is re-read only once, so two
// arming messages appear: the start's and the re-read's. Waiting for the second arming ensures
// SIGTERM arrives after the re-read.
TEST_F(DaemonTest, TwoHangupsBeforeAWakeUpGiveTwoMessagesAndOneReRead) {
  Daemon daemon;
  raise(SIGHUP);
  raise(SIGHUP);
  const std::string armed = Info("Initialized timer. Next timer tick scheduled in ");
  std::thread terminator = TerminateAfter(armed, 2);
  daemon.Run();
  terminator.join();
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(Count(messages, Info("Got configuration change message. Re-read config")), 2);
  int set_ups = 0;
  for (const std::string& m : messages) set_ups += m.rfind(armed, 0) == 0;
  EXPECT_EQ(set_ups, 2) << "one at start, one re-read";
  EXPECT_EQ(messages.back(), Info("Received TERM signal, shutting down."));
}

}  // namespace
}  // namespace tarnby
