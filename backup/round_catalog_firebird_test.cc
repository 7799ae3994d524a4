// The round's catalog, retention, metrics, alerts and verification against the
// real server on 127.0.0.1, and a kill -9 of `tarnby --now` in the middle of a round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_round.h"
#include "catalog/catalog.h"
#include "common/local_time.h"
#include "config/locations.h"
#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/promtool.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using namespace std::chrono_literals;

// Noon (or the hour given) of a local calendar day.
CatalogTime LocalAt(int year, int month, int day, int hour = 12) {
  // Zeroing the fields leaves minutes and seconds at 0.
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  // A value of -1 lets mktime decide daylight saving for the date, so the hour stays the local
  // hour across a change.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&fields));
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  // Returns -1 when stat fails, for example for a file that does not exist.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct RoundResult {
  std::vector<std::string> messages;  // "I text" for info, "E text" for errors
  // The -1 defaults show the round's counts were never read.
  int backup_count = -1;
  int failure_count = -1;
};

class RoundCatalogFirebirdTest : public testing::FirebirdDatabaseTest {
 protected:
  void UseConfig(const std::string& text) {
    WriteFile(config_, text);
    const char* argv[] = {"tarnby", "-c", config_.c_str()};
    // The argument count of 3 matches argv. The cast is needed because ConfigStartup takes char**.
    ConfigStartup(3, const_cast<char**>(argv));
  }

  // A round at the time `now` says, with the real verifier unless one is given.
  RoundResult RunRound(const std::string& config_text, BackupVerifier verify = nullptr) {
    UseConfig(config_text);
    RoundResult result;
    BackupRoundOptions options;
    options.info_enabled = true;
    // The "I " and "E " prefixes let Errors filter on the first character.
    options.on_info = [&](const std::string& m) { result.messages.push_back("I " + m); };
    options.on_error = [&](const std::string& m) { result.messages.push_back("E " + m); };
    // The default catalog lies in the config directory, so tests can check that it was never
    // created.
    options.default_catalog_file = config_dir_.File("default-catalog.db");
    if (verify) options.verify = std::move(verify);
    // The clock reads *now_ at each call, so changing now_ between rounds moves the round's time.
    if (now_) options.clock = [this] { return *now_; };
    BackupRound round(std::move(options));
    round.Run();
    result.backup_count = round.BackupCount();
    result.failure_count = round.FailureCount();
    return result;
  }

  std::string Entry(const std::string& name, const std::string& extra,
                    const std::string& path = "") const {
    // An empty path means the fixture's own database.
    return "[" + name + "]\nPath=" + (path.empty() ? database_ : path) +
           "\nUserName=SYSDBA\nPassword=" + password() + "\n" + extra;
  }
  std::string Defaults(const std::string& extra = "") const {
    return "[Defaults]\nBackupDir=" + dir().path() + "\nCatalogFile=" + CatalogFile() + "\n" +
           extra;
  }
  std::string CatalogFile() const { return config_dir_.File("catalog.db"); }
  std::vector<Attempt> Rows(const std::string& entry) const {
    Catalog catalog(CatalogFile(), Catalog::Mode::kReadOnly);
    // The catalog is opened read-only, so a check cannot change what the next round finds.
    return catalog.History(entry, -1);
  }
  static std::vector<std::string> Errors(const RoundResult& result) {
    std::vector<std::string> errors;
    for (const std::string& m : result.messages)
      if (m[0] == 'E') errors.push_back(m);
    return errors;
  }
  std::set<std::string> FilesStartingWith(const std::string& prefix) const {
    std::set<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(dir().path())) {
      const std::string name = file.path().filename().string();
      // rfind with position 0 tests only whether name starts with prefix.
      if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names;
  }

  TempDir config_dir_;
  const std::string config_ = config_dir_.File("tarnby.conf");
  std::optional<CatalogTime> now_;  // the round's clock; empty: the system clock
};

TEST_F(RoundCatalogFirebirdTest, RoundRecordsEachAttemptWithItsFiles) {
  const RoundResult result = RunRound(Defaults() + Entry("good", "LogFile=1\nCompress=1\n") +
                                      Entry("missing", "", dir().File("missing.fdb")));
  // Only "good" can succeed. The messages are printed if it does not.
  ASSERT_EQ(result.backup_count, 1) << ::testing::PrintToString(result.messages);

  const std::vector<Attempt> good = Rows("good");
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].result, AttemptResult::kOk);
  // The entry names no server, so the row records "localhost".
  EXPECT_EQ(good[0].server, "localhost");
  EXPECT_EQ(good[0].database, database_);
  EXPECT_EQ(good[0].backup_file, dir().File("good.gbk"));
  EXPECT_EQ(good[0].compressed_file, dir().File("good.gz"));
  EXPECT_EQ(good[0].compressed_size, FileSize(dir().File("good.gz")));
  // The original is gone, but its size was taken before it went.
  EXPECT_FALSE(FileExists(dir().File("good.gbk")));
  ASSERT_TRUE(good[0].backup_size.has_value());
  EXPECT_GT(*good[0].backup_size, *good[0].compressed_size);
  EXPECT_EQ(good[0].log_file, dir().File("good.log"));
  EXPECT_TRUE(good[0].IsGood());

  const std::vector<Attempt> missing = Rows("missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].result, AttemptResult::kFailed);
  // rfind at 0 checks that the error starts with this text, whatever follows it.
  EXPECT_EQ(missing[0].error.rfind("I/O error during \"open\"", 0), 0u) << missing[0].error;
  EXPECT_FALSE(missing[0].backup_size.has_value());
  EXPECT_TRUE(missing[0].ended.has_value());
}

// Seven good backups over two months, as many rounds with the clock set to each
// time; after the last round exactly what the rules keep is left, on disk and in
// the catalog.
TEST_F(RoundCatalogFirebirdTest, RetentionAfterSeveralRoundsKeepsWhatTheRulesSay) {
  const std::vector<CatalogTime> times = {
      LocalAt(2026, 1, 10),     // 0: Sat, ISO week 2
      LocalAt(2026, 2, 3),      // 1: Tue, week 6
      LocalAt(2026, 2, 20),     // 2: Fri, week 8
      LocalAt(2026, 3, 2),      // 3: Mon, week 10
      LocalAt(2026, 3, 4, 9),   // 4: Wed, week 10
      LocalAt(2026, 3, 4, 18),  // 5: the same day, later
      LocalAt(2026, 3, 9),      // 6: Mon, week 11
  };
  // The expected sets match keeping the newest backup of each calendar unit. For daily: Mar 2
  // gives 3, Mar 4 gives 5 (the later of 4 and 5), and Mar 9 gives 6. For weekly: week 8 gives 2,
  // week 10 gives 5, and week 11 gives 6.
  struct Case {
    std::string entry;
    std::string rules;
    std::set<int> kept;  // indexes into times
  } cases[] = {
      {"keep", "Keep=2\n", {5, 6}},
      {"daily", "KeepDaily=3\n", {3, 5, 6}},
      {"weekly", "KeepWeekly=3\n", {2, 5, 6}},
      {"union", "Keep=2\nKeepMonthly=3\n", {0, 2, 5, 6}},
  };
  // For the union case, Keep=2 gives {5, 6}. Monthly gives January 0, February 2 and March 6.
  // Together these are {0, 2, 5, 6}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // There is one round per time for the same entry, so each round adds one backup and then
    // applies retention.
    for (const CatalogTime time : times) {
      now_ = time;
      const RoundResult result =
          RunRound(Defaults() + Entry(c.entry, "BackupFile=%E-%N\n" + c.rules));
      ASSERT_EQ(result.backup_count, 1) << ::testing::PrintToString(result.messages);
      ASSERT_EQ(Errors(result), std::vector<std::string>{});
    }
    std::set<int> kept;
    std::set<std::string> kept_files;
    for (const Attempt& row : Rows(c.entry)) {
      const int index =
          static_cast<int>(std::find(times.begin(), times.end(), row.started) - times.begin());
      if (!row.deleted_at) {
        kept.insert(index);
        kept_files.insert(std::filesystem::path(row.backup_file).filename().string());
      } else {
        // A removed row must carry a removal time later than its start.
        EXPECT_GT(*row.deleted_at, row.started) << "row " << index;
      }
    }
    EXPECT_EQ(kept, c.kept);
    // The files left on disk must be exactly the files of the rows not marked removed.
    EXPECT_EQ(FilesStartingWith(c.entry + "-"), kept_files);
  }
}

// Retention follows only a good (and, where asked, verified) backup; rows that are
// not good are never touched.
TEST_F(RoundCatalogFirebirdTest, NothingIsRemovedAfterAFailedOrUnverifiedBackup) {
  const std::string good = Entry("e", "BackupFile=%E-%N\nKeep=1\n");
  const std::string failing = Entry("e", "BackupFile=%E-%N\nKeep=1\n", dir().File("missing.fdb"));
  const std::string verified = Entry("e", "BackupFile=%E-%N\nKeep=1\nVerify=1\n");
  // The verifier ignores every argument and always reports failure, taking 1 s.
  auto refuse = [](auto&&...) { return VerifyOutcome{false, "validation found 1 error", 1s}; };

  now_ = LocalAt(2026, 5, 1);
  ASSERT_EQ(RunRound(Defaults() + good).backup_count, 1);
  now_ = LocalAt(2026, 5, 2);
  // The database path is missing, so the attempt fails without writing a file.
  EXPECT_EQ(RunRound(Defaults() + failing).failure_count, 1);
  now_ = LocalAt(2026, 5, 3);
  // The backup is written, but the refused verification makes the attempt a failure.
  EXPECT_EQ(RunRound(Defaults() + verified, refuse).failure_count, 1);
  EXPECT_EQ(FilesStartingWith("e-"), (std::set<std::string>{"e-1.gbk", "e-2.gbk"}))
      << "the failed backup wrote nothing; the unverified one stays for a look";
  for (const Attempt& row : Rows("e")) EXPECT_FALSE(row.deleted_at) << row.id;

  now_ = LocalAt(2026, 5, 4);
  const RoundResult last = RunRound(Defaults() + good);
  ASSERT_EQ(last.backup_count, 1);
  // With Keep=1 the new good backup is enough, so the oldest good one, e-1 from May 1, is removed.
  EXPECT_EQ(last.messages.back(), "I Retention removed the backup of entry \"e\" of " +
                                      FormatDateTime(ToLocalTime(LocalAt(2026, 5, 1))) + ": " +
                                      dir().File("e-1.gbk"));
  const std::vector<Attempt> rows = Rows("e");  // newest first
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].deleted_at);
  EXPECT_FALSE(rows[1].deleted_at) << "failed verification: not a backup retention counts";
  EXPECT_FALSE(rows[2].deleted_at) << "failed attempt";
  EXPECT_TRUE(rows[3].deleted_at);
  // The numbers run e-1, e-2, e-3 across the three files written, so the failed attempt took none.
  EXPECT_EQ(rows[0].backup_file, dir().File("e-3.gbk"));
  EXPECT_EQ(FilesStartingWith("e-"), (std::set<std::string>{"e-2.gbk", "e-3.gbk"}));
}

TEST_F(RoundCatalogFirebirdTest, MetricsFileIsValidForPrometheus) {
  const std::string metrics = config_dir_.File("tarnby.prom");
  const RoundResult result =
      RunRound(Defaults("MetricsFile=" + metrics + "\n") + Entry("good", "Compress=1\n") +
               Entry("missing", "", dir().File("missing.fdb")) + Entry("skipped", "Skip=1\n"));
  // Only "missing" fails; the skipped entry is not counted as a failure.
  ASSERT_EQ(result.failure_count, 1);

  // promtool must accept the file and exit with status 0.
  const auto [status, output] = testing::CheckMetricsWithPromtool(PROMTOOL, metrics);
  EXPECT_EQ(status, 0) << output;
  const std::string text = ReadFile(metrics);
  const std::string size = std::to_string(FileSize(dir().File("good.gz")));
  for (const std::string& line : {
           "tarnby_last_good_backup_compressed_size_bytes{entry=\"good\"} " + size,
           std::string("tarnby_last_attempt_result{entry=\"missing\",result=\"failed\"} 1"),
           std::string("tarnby_last_verification_result{entry=\"skipped\",result=\"none\"} 1"),
           std::string("tarnby_last_round_failures 1"),
       })
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  // An entry with no good backup gets no good-backup timestamp line.
  EXPECT_EQ(text.find("tarnby_last_good_backup_timestamp_seconds{entry=\"missing\"}"),
            std::string::npos)
      << text;
  // CatalogFile is set in Defaults, so the default catalog is never made.
  EXPECT_FALSE(FileExists(config_dir_.File("default-catalog.db")));
}

TEST_F(RoundCatalogFirebirdTest, AlertCommandReceivesItsEnvironment) {
  const std::string script = config_dir_.File("alert.sh");
  // The script writes the TARNBY_ variables, leaving out the TARNBY_FBCLIENT ones, sorted, into
  // "<entry>.env". It then echoes its first argument.
  WriteFile(script, "#!/bin/sh\nenv | grep '^TARNBY_' | grep -v '^TARNBY_FBCLIENT' | sort > " +
                        config_dir_.path() + "/\"$TARNBY_ENTRY.env\"\necho \"alert for $1\"\n");
  // Mode 0755 makes the script executable.
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const RoundResult result =
      RunRound(Defaults("OnSuccess=" + script + " success\nOnFailure=" + script + " failure\n") +
               Entry("good", "Compress=1\n") + Entry("missing", "", dir().File("missing.fdb")));

  // The whole file is compared, so any extra or missing TARNBY_ variable fails the test.
  EXPECT_EQ(ReadFile(config_dir_.File("good.env")),
            "TARNBY_ENTRY=good\nTARNBY_FILE=" + dir().File("good.gz") +
                "\nTARNBY_MESSAGE=Backed up entry \"good\".\nTARNBY_RESULT=ok\nTARNBY_SIZE=" +
                std::to_string(FileSize(dir().File("good.gz"))) + "\n");
  const std::string missing = ReadFile(config_dir_.File("missing.env"));
  EXPECT_NE(missing.find("TARNBY_MESSAGE=I/O error during \"open\""), std::string::npos) << missing;
  EXPECT_NE(missing.find("TARNBY_RESULT=failed\n"), std::string::npos) << missing;
  // The command's output follows its exit line, indented by two spaces.
  const std::vector<std::string> expected_log = {
      "I OnSuccess command for entry \"good\" exited with status 0", "I   alert for success",
      "I OnFailure command for entry \"missing\" exited with status 0", "I   alert for failure"};
  for (const std::string& line : expected_log)
    EXPECT_NE(std::find(result.messages.begin(), result.messages.end(), line),
              result.messages.end())
        << line;
  EXPECT_FALSE(FileExists(config_dir_.File("default-catalog.db"))) << "alerts need no catalog";
}

// Verification comes after compression, so it proves the file that is kept.
TEST_F(RoundCatalogFirebirdTest, VerifierGetsTheCompressedBackup) {
  std::vector<std::string> seen;
  const RoundResult result = RunRound(
      Defaults() + Entry("v", "Verify=1\nCompress=1\n"),
      [&](const std::string&, const BackupEntry&, const EntryPolicy&, const EntryOutcome& outcome) {
        for (const BackupFileOutcome& file : outcome.files)
          if (file.compressed() && FileExists(file.compressed_path) && !FileExists(file.path))
            seen.push_back(file.compressed_path);
        // The 2 s reported here shows up as "00:00:02" in the message checked below.
        return VerifyOutcome{true, "", 2s};
      });
  EXPECT_EQ(seen, std::vector<std::string>{dir().File("v.gz")});
  EXPECT_EQ(result.messages.back(),
            "I Verified backup of entry \"v\": restored and validated in 00:00:02.");
  EXPECT_EQ(Rows("v")[0].verification, VerifyResult::kOk);
}

// The daemon writes the metrics when it starts, so monitoring has the catalog's
// figures before the first round, which may be a day away.
TEST_F(RoundCatalogFirebirdTest, DaemonWritesTheMetricsWhenItStarts) {
  // This round has no metrics file; it only puts a good backup into the catalog.
  RunRound(Defaults() + Entry("good", ""));  // a good backup in the catalog
  const std::string metrics = config_dir_.File("tarnby.prom");
  // The schedule is set six hours ahead, so no round runs before SIGTERM stops the daemon.
  WriteFile(config_, Defaults("MetricsFile=" + metrics + "\n") +
                         "[Schedule]\nTime=" + FormatClock(LocalNow() + 6h) + "\n" +
                         Entry("good", "") + Entry("new", ""));
  ChildProcess tarnby({TARNBY_BINARY, "-c", config_, "-p", config_dir_.File("tarnby.pid")},
                      config_dir_.File("out"), config_dir_.File("out"));
  // The wait also ends if the process exits, instead of running to the timeout.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(metrics) || tarnby.Ended(); }));
  tarnby.Signal(SIGTERM);
  // A daemon stopped by SIGTERM must exit with 0.
  EXPECT_EQ(tarnby.ExitCode(), 0) << ReadFile(config_dir_.File("out"));

  const std::string text = ReadFile(metrics);
  const auto [status, output] = testing::CheckMetricsWithPromtool(PROMTOOL, metrics);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(text.find("tarnby_last_attempt_result{entry=\"good\",result=\"ok\"} 1\n"),
            std::string::npos)
      << text;
  // "new" has no rows yet, but still gets a line showing no verification.
  EXPECT_NE(text.find("tarnby_last_verification_result{entry=\"new\",result=\"none\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tarnby_last_round_"), std::string::npos) << "no round yet:\n" << text;
}

// With the verifier of this build: passes once verification is implemented; until
// then it says so and is skipped.
TEST_F(RoundCatalogFirebirdTest, VerifiedRoundRealServer) {
  // No verifier is given, so the build's own verifier runs against the real server.
  const RoundResult result = RunRound(Defaults() + Entry("v", "Verify=1\nCompress=1\n"));
  for (const std::string& m : result.messages)
    if (m.find("not available in this build") != std::string::npos)
      GTEST_SKIP() << "*** SKIPPED: " << m << " ***";
  EXPECT_EQ(Errors(result), std::vector<std::string>{});
  ASSERT_FALSE(result.messages.empty());
  EXPECT_EQ(result.messages.back().rfind(
                "I Verified backup of entry \"v\": restored and validated in ", 0),
            0u)
      << result.messages.back();
  const std::vector<Attempt> rows = Rows("v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].verification, VerifyResult::kOk);
  EXPECT_TRUE(rows[0].verify_duration.has_value());
}

// kill -9 while the first entry's backup is being compressed (the server has
// finished, so nothing of it runs on): its row stays "running", never "ok", and
// the entry after it was never begun.
TEST_F(RoundCatalogFirebirdTest, KillDuringTheRoundLeavesARunningRowNotAnOkOne) {
  const std::string big = dir().File("big.fdb");
  testing::CreateDatabase(big, 400000);
  WriteFile(config_, Defaults() + Entry("big", "Compress=1\n", big) + Entry("after", ""));
  ChildProcess tarnby({TARNBY_BINARY, "--now", "-c", config_}, config_dir_.File("out"),
                      config_dir_.File("out"));
  // The hidden file the compression writes into until it is complete.
  const auto compressing = [&] { return !FilesStartingWith(".big.gz").empty(); };
  // This waits up to 120 s for the hidden compression file, or for the process to end.
  ASSERT_TRUE(WaitUntil([&] { return compressing() || tarnby.Ended(); }, 120s));
  // If the round ended first, the kill could not land during compression, and the test stops here.
  ASSERT_TRUE(compressing()) << "the round ended before its compression was seen:\n"
                             << ReadFile(config_dir_.File("out"));
  tarnby.Signal(SIGKILL);
  // WaitExit gives the raw wait status, which the WIF macros below read.
  const std::optional<int> status = tarnby.WaitExit();
  ASSERT_TRUE(status.has_value());
  // WIFSIGNALED confirms the process died from the kill rather than by exiting.
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the round finished before the kill";

  const std::vector<Attempt> rows = Rows("big");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, AttemptResult::kRunning);
  // The round never wrote an end time for the attempt it was in.
  EXPECT_FALSE(rows[0].ended.has_value());
  EXPECT_FALSE(rows[0].IsGood());
  // No row at all shows the second entry was never begun.
  EXPECT_EQ(Rows("after").size(), 0u);
  Catalog catalog(CatalogFile(), Catalog::Mode::kReadOnly);
  // The catalog reports no good backup for "big".
  EXPECT_FALSE(catalog.LastGoodBackup("big").has_value());
}

}  // namespace
}  // namespace tarnby
