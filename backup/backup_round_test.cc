/*
 * Drives BackupRound against a fake client library loaded once for the suite, which records each
 * call and its arguments as events, answers queries from replies pushed beforehand and fails a
 * named call on request. Each test writes a configuration into a temporary directory, makes it the
 * active one through ConfigStartup, runs a round (on the calling thread, or started on its worker
 * in one test) and compares messages, counts and elapsed time with the service calls and request
 * bytes the fake saw. Le16, Le32, LineReply and StartRequest build the bytes of expected requests
 * and scripted replies.
 */
#include "backup/backup_round.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/local_time.h"
#include "config/ini_cache.h"
#include "config/locations.h"
#include "testsupport/fake_client_test.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::string_literals;
using namespace std::chrono_literals;

// Little-endian, low byte first: Le16(300) gives 0x2c then 0x01; bits above 16 are dropped.
std::string Le16(size_t value) {
  return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)};
}
// Low half first, so Le32(1) is 01 00 00 00.
std::string Le32(uint32_t value) { return Le16(value & 0xffff) + Le16(value >> 16); }

// One reply to an output-line query: 62, 2-byte length, text, end marker.
std::string LineReply(const std::string& text) {
  // The length counts the text bytes only: "gbak: one" is 9 long, giving 09 00.
  return "\x3e"s + Le16(text.size()) + text + "\x01"s;
}
// A polling reply that the round takes as the backup still running, so it queries again.
const std::string kStillRunning = "\x43"s + Le32(1) + "\x01"s;

// The backup request the round should send.
std::string StartRequest(const std::string& database, uint32_t options, bool verbose,
                         const std::string& file) {
  // Built to compare the start request byte for byte; the tests expect the verbose byte with a log
  // file and none without one.
  return "\x01\x6a"s + Le16(database.size()) + database + "\x6c"s + Le32(options) +
         (verbose ? "\x6b"s : ""s) + "\x05"s + Le16(file.size()) + file;
}

// Sets a file's modification time to now + offset seconds.
void Touch(const std::string& path, int offset) {
  // utimensat takes the access time first and the modification time second; both get the same
  // shifted time, and flag 0 follows a symlink at path.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += offset;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// -1 in each field marks a value the round never filled in.
struct RoundResult {
  std::vector<std::string> messages;  // "I text" for info, "E text" for errors
  int backup_count = -1;
  int failure_count = -1;
  std::chrono::milliseconds elapsed = -1ms;
};

class BackupRoundTest : public testing::ProcessFakeClientTest {
 protected:
  // The fake client is loaded once for the whole suite; each test then works through fake_.
  static void SetUpTestSuite() { UseFake(FAKE_FBCLIENT); }

  void UseConfig(const std::string& text) {
    const std::string path = dir_.File("tarnby.conf");
    WriteFile(path, text);
    UseConfigFile(path);
  }
  // ConfigStartup reads these arguments as the program would, so the round loads path; one test
  // passes a directory here to make the configuration unreadable.
  static void UseConfigFile(const std::string& path) {
    const char* argv[] = {"tarnby", "-c", path.c_str()};
    ConfigStartup(3, const_cast<char**>(argv));
  }

  // The lambdas keep a reference to messages, so the vector must outlive the round built from
  // these options.
  static BackupRoundOptions Collecting(std::vector<std::string>& messages, bool info_enabled) {
    BackupRoundOptions options;
    options.info_enabled = info_enabled;
    options.on_info = [&messages](const std::string& m) { messages.push_back("I " + m); };
    options.on_error = [&messages](const std::string& m) { messages.push_back("E " + m); };
    return options;
  }

  // Runs one round on this thread and copies its results before the round is destroyed.
  RoundResult RunRound(bool info_enabled = true) {
    RoundResult result;
    BackupRound round(Collecting(result.messages, info_enabled));
    round.Run();
    result.backup_count = round.BackupCount();
    result.failure_count = round.FailureCount();
    result.elapsed = round.Elapsed();
    return result;
  }

  // The fake's events of one call name, in the order it recorded them.
  static std::vector<FakeClient::Event> EventsOf(const std::string& call) {
    std::vector<FakeClient::Event> found;
    for (const FakeClient::Event& event : fake_->Events())
      if (event.call == call) found.push_back(event);
    return found;
  }

  // A plain due entry without log file, backed up on the default server.
  static std::string Entry(const std::string& name, const std::string& extra = "") {
    // No Password: it comes from Defaults, which each test here adds.
    return "[" + name + "]\nPath=/data/" + name + ".fdb\nUserName=SYSDBA\n" + extra;
  }

  std::string Defaults(const std::string& extra = "") const {
    // Password=masterkey in Defaults is inherited by every entry; extra is appended as further key
    // lines.
    return "[Defaults]\nBackupDir=" + dir_.path() + "\nPassword=masterkey\n" + extra;
  }

  TempDir dir_;
};

TEST_F(BackupRoundTest, DueEntryWithLogFileSendsRequestAndWritesCrLfLines) {
  UseConfig("[Defaults]\nBackupDir=" + dir_.path() +
            "\nBackupExtension=.fbk\nServerName=db1\nUserName=SYSDBA\nPassword=masterkey\n"
            "LogFile=1\n[main]\nPath=/data/main.fdb\n");
  // A longer stale log sits under the log name first; the exact expected content below shows the
  // round truncates it rather than writing over its start.
  const std::string backup = dir_.File("main.fbk"), log = dir_.File("main.log");
  WriteFile(log, "an older and much longer log that must not survive\n");
  // Two output lines answer the first two queries; the third query gets no pushed line and ends
  // the output.
  fake_->PushReply(LineReply("gbak: one"));
  fake_->PushReply(LineReply("gbak: two"));

  RoundResult result = RunRound();

  EXPECT_EQ(result.messages,
            (std::vector<std::string>{
                "I Processing 1 backup entries.",
                "I Backing up entry \"main\": Database \"/data/main.fdb\" on server \"db1\"",
                "I   Using backup file: " + backup,
                "I   Using log file: " + log,
            }));
  EXPECT_EQ(result.backup_count, 1);
  EXPECT_EQ(result.failure_count, 0);
  // Attach, start, three output queries (two lines and the end), then detach.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_start",
                                                      "isc_service_query", "isc_service_query",
                                                      "isc_service_query", "isc_service_detach"}));
  auto attach = EventsOf("isc_service_attach");
  EXPECT_EQ(attach[0].parts[0], "db1:service_mgr");
  // The attach parameters carry the user and password of Defaults and are compared byte for byte.
  EXPECT_EQ(attach[0].parts[1], "\x02\x02\x1c\x06SYSDBA\x1d\x09masterkey"s);
  EXPECT_EQ(EventsOf("isc_service_start")[0].parts[0],
            StartRequest("/data/main.fdb", 0, true, backup));
  for (const FakeClient::Event& query : EventsOf("isc_service_query"))
    EXPECT_EQ(query.parts[1], "\x3e");
  // Every line ends in CR LF, and the end of the output leaves a bare CR LF.
  EXPECT_EQ(ReadFile(log), "gbak: one\r\ngbak: two\r\n\r\n");
}

TEST_F(BackupRoundTest, EntryOptionsReachTheRequestsOptionsWord) {
  // Each case pairs the Options of Defaults and of the entry with the options word the start
  // request must carry.
  struct Case {
    std::string defaults_options;
    std::string entry_options;
    uint32_t word;
  } cases[] = {
      {"", "", 0},
      {"", "MetadataOnly", 0x04},
      {"IgnoreLimbo", "", 0x02},  // inherited from "Defaults"
      {"IgnoreLimbo", "NoGarbageCollection", 0x08},
      {"", "nontransportable,ConvertExtTables", 0x60},
      {"",
       "IgnoreChecksums,IgnoreLimbo,MetadataOnly,NoGarbageCollection,NonTransportable,"
       "ConvertExtTables",
       0x6f},
  };
  // The words show that an entry's Options replaces those of Defaults rather than adding to them
  // (IgnoreLimbo then NoGarbageCollection gives 0x08, not 0x0a) and that option names match
  // regardless of case.
  for (const Case& c : cases) {
    SCOPED_TRACE("options " + c.defaults_options + " / " + c.entry_options);
    // The fake is shared by all cases; resetting it leaves only this case's events, so exactly one
    // start is found.
    fake_->Reset();
    std::string defaults =
        Defaults(c.defaults_options.empty() ? "" : "Options=" + c.defaults_options + "\n");
    UseConfig(defaults +
              Entry("e", c.entry_options.empty() ? "" : "Options=" + c.entry_options + "\n"));
    RoundResult result = RunRound();
    ASSERT_EQ(result.backup_count, 1);
    auto start = EventsOf("isc_service_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].parts[0], StartRequest("/data/e.fdb", c.word, false, dir_.File("e.gbk")));
  }
}

TEST_F(BackupRoundTest, EntriesAreUnusableSkippedOrDue) {
  // Bit of today's weekday in the DaysOfWeek mask: c_encoding counts Sunday as 0, so on a
  // Wednesday today is 1 << 3 = 8; bits 0 to 6 are the seven days (127).
  const unsigned today =
      1u << std::chrono::weekday{std::chrono::floor<std::chrono::days>(LocalNow())}.c_encoding();
  // Compress, Skip and DaysOfWeek of "Defaults" are no defaults for the entries.
  UseConfig(Defaults("Skip=1\nDaysOfWeek=128\nCompress=1\n") +
            "[nopath]\nUserName=SYSDBA\n"
            "[nouser]\nPath=/data/x.fdb\n" +
            Entry("skipped", "Skip=1\nDaysOfWeek=" + std::to_string(today) + "\n") +
            Entry("otherdays", "DaysOfWeek=" + std::to_string(127 & ~today) + "\n") +
            Entry("noday", "DaysOfWeek=128\n") +
            Entry("today", "DaysOfWeek=" + std::to_string(today | 128) + "\n") +
            Entry("everyday", "DaysOfWeek=127\n"));

  // 128 sets only a bit above the seven days, so noday is not due, while today | 128 still is;
  // otherdays (127 without today's bit) is not due.
  RoundResult result = RunRound();

  EXPECT_EQ(
      result.messages,
      (std::vector<std::string>{
          "I Processing 7 backup entries.",
          "E No backup data found for nopath",
          "E No backup data found for nouser",
          "I Skipping back up entry \"skipped\"",
          "I Skipping back up entry \"otherdays\"",
          "I Skipping back up entry \"noday\"",
          "I Backing up entry \"today\": Database \"/data/today.fdb\" on server \"localhost\"",
          "I   Using backup file: " + dir_.File("today.gbk"),
          "I   No log file",
          "I Backing up entry \"everyday\": Database \"/data/everyday.fdb\" on server "
          "\"localhost\"",
          "I   Using backup file: " + dir_.File("everyday.gbk"),
          "I   No log file",
      }));
  // The two due entries are backed up; the two unusable ones are the two failures, while skipped
  // and not-due entries count as neither.
  EXPECT_EQ(result.backup_count, 2);
  EXPECT_EQ(result.failure_count, 2);
  auto attach = EventsOf("isc_service_attach");
  ASSERT_EQ(attach.size(), 2u);
  // Without ServerName the attach goes to localhost's service manager.
  EXPECT_EQ(attach[0].parts[0], "localhost:service_mgr");
}

TEST_F(BackupRoundTest, InfoDisabledKeepsOnlyErrors) {
  UseConfig(Defaults() + "[nopath]\nUserName=SYSDBA\n" + Entry("good"));
  RoundResult result = RunRound(false);
  // nopath's error is reported although info is disabled, and the good entry still runs.
  EXPECT_EQ(result.messages, (std::vector<std::string>{"E No backup data found for nopath"}));
  EXPECT_EQ(result.backup_count, 1);
}

TEST_F(BackupRoundTest, EmptyEntryListReportsZero) {
  // The Schedule section is not an entry, so the round has none to process.
  UseConfig(Defaults() + "[Schedule]\nTime=02:00:00\n");
  RoundResult result = RunRound();
  EXPECT_EQ(result.messages, (std::vector<std::string>{"I Processing 0 backup entries."}));
  EXPECT_EQ(result.backup_count, 0);
  EXPECT_EQ(result.failure_count, 0);
}

TEST_F(BackupRoundTest, RefusedAttachIsReportedWithLibraryTextAndRoundGoesOn) {
  const std::string refusal =
      "Your user name and password are not defined. Ask your database administrator to set up "
      "a Firebird login";
  UseConfig(Defaults() + Entry("bad") + Entry("good"));
  // The expected calls show that only the first attach is failed; the round reports the library's
  // text without its final period.
  fake_->Fail("isc_service_attach", -902, 335544472, refusal + ".");

  RoundResult result = RunRound();

  EXPECT_EQ(result.messages,
            (std::vector<std::string>{
                "I Processing 2 backup entries.",
                "I Backing up entry \"bad\": Database \"/data/bad.fdb\" on server \"localhost\"",
                "I   Using backup file: " + dir_.File("bad.gbk"),
                "I   No log file",
                "E An unexpected error occurred while backing up entry \"bad\": " + refusal,
                "I Backing up entry \"good\": Database \"/data/good.fdb\" on server \"localhost\"",
                "I   Using backup file: " + dir_.File("good.gbk"),
                "I   No log file",
            }));
  EXPECT_EQ(result.backup_count, 1);
  // The refused entry is a failure and no backup; the round goes on to good.
  EXPECT_EQ(result.failure_count, 1);
  // No detach for the attach that failed.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_attach",
                                                      "isc_service_start", "isc_service_query",
                                                      "isc_service_detach"}));
}

TEST_F(BackupRoundTest, FailedOutputQueryIsReportedAndNextEntryRuns) {
  // %E in the log name gives each entry its own log file, e.log and next.log.
  UseConfig(Defaults("LogFile=" + dir_.File("%E.log") + "\n") + Entry("e") + Entry("next"));
  // Only the first query fails, as the expected calls show: next gets its own attach, start and
  // query.
  fake_->Fail("isc_service_query", -901, 335544726, "Error reading data from the connection");

  RoundResult result = RunRound(false);

  EXPECT_EQ(result.messages,
            (std::vector<std::string>{"E An unexpected error occurred while backing up entry "
                                      "\"e\": Error reading data from the connection"}));
  EXPECT_EQ(result.backup_count, 1);
  // The failed query dropped the handle, so only the good entry detaches.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_start",
                                                      "isc_service_query", "isc_service_attach",
                                                      "isc_service_start", "isc_service_query",
                                                      "isc_service_detach"}));
  // e's log was created but no line reached it; next's log holds only the bare CR LF that ends the
  // output.
  EXPECT_EQ(ReadFile(dir_.File("e.log")), "");
  EXPECT_EQ(ReadFile(dir_.File("next.log")), "\r\n");
}

TEST_F(BackupRoundTest, TerminateDuringAnEntryFinishesItThenStops) {
  UseConfig(Defaults() + Entry("a") + Entry("b") + Entry("c"));
  std::vector<std::string> messages;
  // The on_info lambda needs the round's address, which exists only after construction; it is set
  // before Start, so the worker thread sees it.
  BackupRound* round_seen = nullptr;  // the round, once made
  BackupRoundOptions options = Collecting(messages, true);
  options.on_info = [&](const std::string& m) {
    messages.push_back("I " + m);
    // The stop is asked for as entry a is announced: a still finishes, and b and c are not
    // attached.
    if (m.rfind("Backing up entry \"a\"", 0) == 0) round_seen->RequestStop();
  };
  std::thread::id finished_thread;
  int finished_calls = 0;
  options.on_finished = [&](BackupRound& sender) {
    EXPECT_EQ(&sender, round_seen);
    finished_thread = std::this_thread::get_id();
    ++finished_calls;
  };
  BackupRound round(std::move(options));
  round_seen = &round;
  EXPECT_FALSE(round.Started());
  EXPECT_FALSE(round.StopRequested());
  round.Start();
  EXPECT_TRUE(round.Started());
  round.Wait();

  EXPECT_EQ(finished_calls, 1);
  // on_finished ran once, on the round's worker thread rather than this one.
  EXPECT_NE(finished_thread, std::this_thread::get_id());
  EXPECT_TRUE(round.StopRequested());
  EXPECT_EQ(round.BackupCount(), 1);
  // Processing, a's three info lines and the termination error; no line for b or c.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1].rfind("I Backing up entry \"a\"", 0), 0u);
  // The termination message counts the files backed up and shows the elapsed time as FormatHms
  // formats it.
  EXPECT_EQ(messages[4], "E Scheduled backup terminated. Cleared 1 files in a total time of " +
                             FormatHms(round.Elapsed()));
  EXPECT_EQ(EventsOf("isc_service_attach").size(), 1u);
}

TEST_F(BackupRoundTest, WithoutLogFilePollsUntilTheBackupEnds) {
  UseConfig(Defaults() + Entry("e"));
  // Two still-running replies, then a third query ends the polling; every query sends the same
  // one-byte request, checked below.
  fake_->PushReply(kStillRunning);
  fake_->PushReply(kStillRunning);

  RoundResult result = RunRound();

  EXPECT_EQ(result.messages.back(), "I   No log file");
  EXPECT_EQ(result.backup_count, 1);
  EXPECT_EQ(EventsOf("isc_service_start")[0].parts[0],
            StartRequest("/data/e.fdb", 0, false, dir_.File("e.gbk")));
  auto queries = EventsOf("isc_service_query");
  ASSERT_EQ(queries.size(), 3u);
  for (const FakeClient::Event& query : queries) EXPECT_EQ(query.parts[1], "\x43");
  EXPECT_EQ(fake_->Calls().back(), "isc_service_detach");
  // Two "still running" answers cost two 10 ms pauses at least.
  EXPECT_GE(result.elapsed, 20ms);
}

TEST_F(BackupRoundTest, LogFileThatCannotBeCreatedMeansNoLogAndNoError) {
  // The directory missing does not exist, so no log file can be opened; the round backs up without
  // one and asks for no verbose output.
  UseConfig(Defaults() + Entry("e", "LogFile=" + dir_.File("missing/%E.log") + "\n"));
  RoundResult result = RunRound();
  EXPECT_EQ(result.messages.back(), "I   No log file");
  EXPECT_EQ(result.failure_count, 0);
  EXPECT_EQ(result.backup_count, 1);
  EXPECT_EQ(EventsOf("isc_service_start")[0].parts[0],
            StartRequest("/data/e.fdb", 0, false, dir_.File("e.gbk")));
}

TEST_F(BackupRoundTest, FailedLogWriteIsReportedAndBackupStillCounts) {
  // /dev/full opens but fails each write with ENOSPC, code 28, which the expected message carries.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "*** SKIPPED: no /dev/full on this machine ***";
  UseConfig(Defaults() + Entry("e", "LogFile=/dev/full\n"));
  fake_->PushReply(LineReply("gbak: one"));
  fake_->PushReply(LineReply("gbak: two"));

  RoundResult result = RunRound();

  EXPECT_EQ(result.messages[3], "I   Using log file: /dev/full");
  EXPECT_EQ(result.messages.back(),
            "E Could not write the log file \"/dev/full\": System Error.  Code: 28.\n"
            "No space left on device");
  // The log write error is counted as a failure, yet the backup itself still counts.
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_EQ(result.backup_count, 1);
  // The output is still read to its end.
  EXPECT_EQ(EventsOf("isc_service_query").size(), 3u);
}

TEST_F(BackupRoundTest, CompressesOnlyBackupsWrittenOnThisMachine) {
  struct Case {
    std::string server;
    bool compressed;
  } cases[] = {
      {"", true}, {"localhost", true}, {"LocalHost", true}, {"127.0.0.1", false}, {"db1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("server \"" + c.server + "\"");
    const std::string backup = dir_.File("e.gbk"), compressed = dir_.File("e.gz");
    // Removes a .gz left by the previous case so each case starts from the same files.
    unlink(compressed.c_str());
    // The fake server writes no backup file, so the test provides one; dated an hour ahead, it is
    // newer than the round's start.
    WriteFile(backup, "backup bytes");
    // As if the server had written it during this backup.
    Touch(backup, 3600);
    UseConfig(Defaults() + Entry("e", "ServerName=" + c.server + "\nCompress=1\n"));
    RoundResult result = RunRound(false);
    EXPECT_EQ(result.messages, std::vector<std::string>{});
    EXPECT_EQ(result.backup_count, 1);
    // Compression replaces the backup by its .gz, so exactly one of the two files is left.
    EXPECT_EQ(FileExists(compressed), c.compressed);
    EXPECT_EQ(FileExists(backup), !c.compressed);
  }
}

TEST_F(BackupRoundTest, OldFileUnderTheBackupNameIsNotCompressed) {
  const std::string backup = dir_.File("e.gbk");
  WriteFile(backup, "last week's backup");
  // Dated an hour back, older than the round, so the round must not take it for this backup's
  // output.
  Touch(backup, -3600);
  UseConfig(Defaults() + Entry("e", "Compress=1\n"));

  RoundResult result = RunRound(false);

  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_NE(result.messages[0].find("was not written by this backup"), std::string::npos)
      << result.messages[0];
  EXPECT_EQ(result.backup_count, 1);
  // The refused compression is a failure while the backup still counts, and the old file is left
  // as it was.
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_EQ(ReadFile(backup), "last week's backup");
  EXPECT_FALSE(FileExists(dir_.File("e.gz")));
}

TEST_F(BackupRoundTest, MissingBackupFileIsPassedOverSilently) {
  UseConfig(Defaults() + Entry("e", "Compress=1\n"));
  // The fake writes no backup file, so there is nothing to compress; this gives neither an error
  // nor a message.
  RoundResult result = RunRound(false);
  EXPECT_EQ(result.messages, std::vector<std::string>{});
  EXPECT_EQ(result.backup_count, 1);
}

TEST_F(BackupRoundTest, UnreadableConfigurationEndsTheRound) {
  // A directory where the configuration file should be cannot be read.
  UseConfigFile(dir_.path());
  // No entry was reached, so Elapsed stays 0 and the single failure is the round's own.
  RoundResult result = RunRound();
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(
      result.messages[0].rfind("E An unexpected error occurred while backing up databases: ", 0),
      0u)
      << result.messages[0];
  EXPECT_EQ(result.backup_count, 0);
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_EQ(result.elapsed, 0ms);
}

// Every entry reads the configuration afresh, yet an unchanged file is parsed once
// for the whole round (each entry used to parse it again: quadratic in entries).
TEST_F(BackupRoundTest, RoundOverTenThousandEntriesParsesTheFileOnce) {
  std::string text = Defaults();
  for (int i = 0; i < 10000; ++i) text += Entry("db" + std::to_string(i), "Skip=1\n");
  UseConfig(text);
  // IniParseCount is a running total; the difference measures this round only.
  const uint64_t parses = IniParseCount();
  RoundResult result = RunRound();
  EXPECT_EQ(1u, IniParseCount() - parses);
  // The Processing line plus one skip line per entry.
  ASSERT_EQ(10001u, result.messages.size());
  EXPECT_EQ("I Processing 10000 backup entries.", result.messages[0]);
  EXPECT_EQ("I Skipping back up entry \"db9999\"", result.messages.back());
  EXPECT_EQ(0, result.backup_count);
  EXPECT_EQ(0, result.failure_count);
}

// A change between two rounds is seen by the second, also one that keeps the size.
TEST_F(BackupRoundTest, SecondRoundSeesTheChangedFile) {
  // The two texts differ in one letter, so the file keeps its length between the rounds.
  UseConfig(Defaults() + Entry("e", "Skip=1\n"));
  EXPECT_EQ(RunRound().messages.back(), "I Skipping back up entry \"e\"");
  UseConfig(Defaults() + Entry("f", "Skip=1\n"));
  EXPECT_EQ(RunRound().messages.back(), "I Skipping back up entry \"f\"");
}

}  // namespace
}  // namespace tarnby
