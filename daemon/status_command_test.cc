// tarnby --status and --check: the schedule arithmetic and the monitoring
// verdicts in one process, then the real program over a configuration file and a
// catalog written through the catalog's own interface with backdated rows.
#include "daemon/status_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sqlite_db.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2026-12-09 is a Wednesday.
constexpr local_days kWednesday{2026y / 12 / 9};
// Bit n of a day mask is the weekday whose C encoding is n, with Sunday as 0, so this mask sets
// bits 1 to 5. A mask of 0 means every day, as the daily schedules below show.
constexpr uint8_t kWeekdays = 0b0111110;  // Monday to Friday
// Thursday's C encoding is 4.
constexpr uint8_t kThursday = 1 << 4;

// NextRun returns the first scheduled moment strictly after now, so at 02:00 itself the answer is
// tomorrow's 02:00, 26 hours after midnight. A skipped entry has no next run, and neither has a
// mask whose only bit (0x80) lies above the seven weekday bits.
TEST(EntryScheduleTest, NextRun) {
  struct Case {
    const char* name;
    EntrySchedule schedule;
    LocalTime now;
    std::optional<LocalTime> next;
  } cases[] = {
      {"later today", {2h, 0, false}, kWednesday + 1h, kWednesday + 2h},
      {"at the time itself: tomorrow", {2h, 0, false}, kWednesday + 2h, kWednesday + 26h},
      {"Friday evening to Monday",
       {2h, kWeekdays, false},
       kWednesday + days{2} + 20h,
       kWednesday + days{5} + 2h},
      {"only Thursday", {2h, kThursday, false}, kWednesday + 3h, kWednesday + days{1} + 2h},
      {"skipped", {2h, 0, true}, kWednesday, std::nullopt},
      {"a mask without any weekday", {2h, 0x80, false}, kWednesday, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule.NextRun(c.now), c.next);
  }
}

// What the round has done so far, in hours before the check's clock.
struct Rows {
  // Left empty, the entry has no good backup at all.
  std::optional<double> good_hours_ago;  // newest good backup finished
  VerifyResult good_verified = VerifyResult::kNone;
  // Left empty, no backup failed verification.
  std::optional<double> failed_verify_hours_ago;  // a backup that failed verification
};

// Builds the rows of a round with one good backup and, optionally, a failed verification of
// another backup.
Rows Good(double hours_ago, VerifyResult verified = VerifyResult::kNone,
          std::optional<double> failed_verify_hours_ago = std::nullopt) {
  Rows rows;
  rows.good_hours_ago = hours_ago;
  rows.good_verified = verified;
  rows.failed_verify_hours_ago = failed_verify_hours_ago;
  return rows;
}

// Each row lasts five minutes, belongs to entry "employee" and ends with result ok; its
// verification keeps its default value.
Attempt AttemptAt(int64_t id, system_clock::time_point ended) {
  Attempt a;
  a.id = id;
  a.entry = "employee";
  a.started = ended - 5min;
  a.ended = ended;
  a.result = AttemptResult::kOk;
  return a;
}

// Ages are measured against the system clock `now`, while due dates come from `local_now`, so a
// case can move local time to another weekday without changing any age. For example, at local
// Monday 04:30 a backup 74.5 hours old is late, while at 03:00 one 73 hours old still passes. Ages
// of 13h and 30h are expected as hours and minutes, and 74.5h as days and hours (3d02h).
TEST(JudgeEntryTest, Verdicts) {
  const system_clock::time_point now = sys_days{2026y / 12 / 9} + 10h;
  const LocalTime wednesday_10 = kWednesday + 10h;
  const EntrySchedule daily{2h, 0, false};
  const EntrySchedule weekdays{2h, kWeekdays, false};
  struct Case {
    const char* name;
    EntrySchedule schedule;
    bool verify;
    Rows rows;
    LocalTime local_now;
    hours max_age;
    CheckLevel level;
    const char* problem;
  } cases[] = {
      {"fresh", daily, false, Good(8), wednesday_10, 26h, CheckLevel::kOk, ""},
      {"older than max age", daily, false, Good(30), wednesday_10, 26h, CheckLevel::kCritical,
       "newest good backup is 30h00m old"},
      {"just younger than max age", daily, false, Good(25.9), wednesday_10, 26h, CheckLevel::kOk,
       ""},
      {"never backed up",
       daily,
       false,
       {},
       wednesday_10,
       26h,
       CheckLevel::kCritical,
       "no good backup"},
      {"skipped entries are never due",
       {2h, 0, true},
       false,
       {},
       wednesday_10,
       26h,
       CheckLevel::kOk,
       ""},
      {"Thursday-only entry on a Wednesday",
       {2h, kThursday, false},
       false,
       Good(150),
       wednesday_10,
       26h,
       CheckLevel::kOk,
       ""},
      {"weekday entry on Sunday", weekdays, false, Good(56), kWednesday - days{3} + 10h, 26h,
       CheckLevel::kOk, ""},
      {"Monday's round still inside the grace", weekdays, false, Good(73),
       kWednesday - days{2} + 3h, 26h, CheckLevel::kOk, ""},
      {"Monday's round late", weekdays, false, Good(74.5), kWednesday - days{2} + 4h + 30min, 26h,
       CheckLevel::kCritical, "newest good backup is 3d02h old"},
      {"max age under a day still checks the last day", daily, false, Good(13), wednesday_10, 12h,
       CheckLevel::kCritical, "newest good backup is 13h00m old"},
      {"Verify on, newest not verified yet", daily, true, Good(1), wednesday_10, 26h,
       CheckLevel::kWarning, "newest good backup is not verified yet"},
      {"Verify off, not verified", daily, false, Good(1), wednesday_10, 26h, CheckLevel::kOk, ""},
      {"verified", daily, true, Good(1, VerifyResult::kOk), wednesday_10, 26h, CheckLevel::kOk, ""},
      {"newest verification failed", daily, true, Good(20, VerifyResult::kOk, 2), wednesday_10, 26h,
       CheckLevel::kCritical, "verification of the backup of "},
      {"failed verification before a good backup", daily, true, Good(2, VerifyResult::kOk, 20),
       wednesday_10, 26h, CheckLevel::kOk, ""},
  };
  // Each case builds an EntryState from its Rows, judges it as configured, and then judges the
  // same rows again as unconfigured.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryState entry;
    entry.name = "employee";
    entry.configured = true;
    entry.verify = c.verify;
    entry.schedule = c.schedule;
    const auto ago = [&](double hours_ago) {
      // Fractional hours become whole milliseconds, so 25.9 becomes 93,240,000 ms (25h54m), just
      // under the 26h max age.
      return now - duration_cast<milliseconds>(duration<double, std::ratio<3600>>(hours_ago));
    };
    if (c.rows.good_hours_ago) {
      entry.last_good = AttemptAt(1, ago(*c.rows.good_hours_ago));
      entry.last_good->verification = c.rows.good_verified;
      // A good backup becomes the last verification only once it has a result, so `Good(1)` under
      // Verify=1 stays "not verified yet".
      if (c.rows.good_verified != VerifyResult::kNone) entry.last_verification = entry.last_good;
    }
    if (c.rows.failed_verify_hours_ago) {
      Attempt failed = AttemptAt(2, ago(*c.rows.failed_verify_hours_ago));
      failed.verification = VerifyResult::kFailed;
      // A failed verification replaces the last verification only if it started after the good
      // backup. With failed at 20h and good at 2h, the newer verified good backup stays, which is
      // why that case is OK.
      if (!entry.last_good || failed.started > entry.last_good->started)
        entry.last_verification = failed;
    }
    // The last attempt is whichever of the two rows was kept as newest, or the good backup when no
    // verification exists.
    entry.last_attempt = entry.last_verification ? entry.last_verification : entry.last_good;
    const EntryVerdict verdict = JudgeEntry(entry, {now, c.local_now}, c.max_age);
    EXPECT_EQ(CheckLevelName(verdict.level), std::string(CheckLevelName(c.level)));
    // Problems are compared as prefixes only, because the verification message continues with a
    // local time that depends on the zone.
    if (c.level == CheckLevel::kOk)
      EXPECT_EQ(verdict.problem, "");
    else  // the time in a message is local, whatever the zone
      EXPECT_EQ(verdict.problem.rfind(c.problem, 0), 0u) << verdict.problem;

    entry.configured = false;  // rows of an entry that left the configuration
    // An unconfigured entry is OK for every case's rows, stale, unverified and failed ones
    // included.
    EXPECT_EQ(JudgeEntry(entry, {now, c.local_now}, c.max_age).level, CheckLevel::kOk);
  }
}

// CheckEntries orders the problems from worst to mildest, but writes the performance data in the
// order the entries were given.
TEST(CheckEntriesTest, WorstLevelFirstAndPerformanceData) {
  const system_clock::time_point now = sys_days{2026y / 12 / 9} + 10h;
  const CheckClock clock{now, kWednesday + 10h};
  EntryState fresh, unverified, never;
  for (EntryState* e : {&fresh, &unverified, &never}) {
    e->configured = true;
    e->schedule = {2h, 0, false};
  }
  fresh.name = "fresh";
  fresh.last_good = AttemptAt(1, now - 3600s);
  // Both '=' and the quote in this name become '_' in the performance label (odd__name).
  unverified.name = "odd='name";
  unverified.verify = true;
  unverified.last_good = AttemptAt(2, now - 60s);
  never.name = "never";
  // The overall level is the worst single verdict: one critical entry outweighs one warning.
  const CheckOutput output = CheckEntries({fresh, unverified, never}, clock, 26h);
  EXPECT_EQ(output.level, CheckLevel::kCritical);
  // The text after '|' follows the monitoring-plugin layout 'label'=value;warn;crit;min. 93600 is
  // 26h in seconds, and U marks an entry with no good backup and so no age.
  EXPECT_EQ(output.line,
            "TARNBY CRITICAL - never: no good backup; odd='name: newest good backup is not "
            "verified yet | 'fresh_age'=3600s;;93600;0 'odd__name_age'=60s;;93600;0 "
            "'never_age'=U;;93600;0\n");

  const CheckOutput ok = CheckEntries({fresh}, clock, 26h);
  EXPECT_EQ(ok.level, CheckLevel::kOk);
  // With nothing late, the summary counts entries and repeats the max age instead of listing
  // problems.
  EXPECT_EQ(ok.line, "TARNBY OK - 1 entry, none late (max age 26h) | 'fresh_age'=3600s;;93600;0\n");
}

// The real program: a configuration and a catalog in a temporary directory.
class StatusProgramTest : public ::testing::Test {
 protected:
  // The exit code together with everything the program wrote to standard output and error.
  struct Run {
    int code;
    std::string out, err;
  };

  // Every configuration schedules rounds at 02:00 and points at this test's catalog.
  // defaults_extra lands inside [Defaults], ahead of the entry sections.
  void WriteConfig(const std::string& defaults_extra, const std::string& entries) {
    WriteFile(config_, "[Schedule]\nTime=02:00:00\n[Defaults]\nCatalogFile=" + catalog_file_ +
                           "\n" + defaults_extra + entries);
  }

  // The output files are shared by all runs, so read them right after each run and before the next
  // one starts.
  Run Tarnby(std::vector<std::string> args) {
    args.insert(args.begin(), {TARNBY_BINARY, "-c", config_});
    ChildProcess child(args, dir_.File("out"), dir_.File("err"));
    const int code = child.ExitCode();
    return {code, ReadFile(dir_.File("out")), ReadFile(dir_.File("err"))};
  }

  // One finished attempt of entry that ended hours_ago, five minutes long.
  int64_t AddAttempt(Catalog& catalog, const std::string& entry, double hours_ago,
                     AttemptResult result, const std::string& error = "") {
    // Ends are computed from the real clock, since the program measures ages against its own clock
    // a moment later. The JSON summary therefore rounds ages to whole hours.
    const auto ended = system_clock::now() -
                       duration_cast<milliseconds>(duration<double, std::ratio<3600>>(hours_ago));
    const int64_t id = catalog.BeginAttempt(
        {entry, ended - 5min, "localhost", "/db/" + entry + ".fdb", "/b/" + entry + ".fbk", ""});
    // 4096 and 1024 reappear in the JSON summary, and 4096 also appears as "4.0 KiB" in the table.
    catalog.RecordBackupSize(id, 4096);
    catalog.RecordCompressed(id, "/b/" + entry + ".fbk.gz", 1024);
    // Only after FinishAttempt does the row carry a result. Without it, the program reports the
    // attempt as running.
    catalog.FinishAttempt(id, result, error, ended);
    return id;
  }

  // Fields of the first entry of --status --json, read by Python's parser.
  std::string JsonSummary(const std::string& json) {
    WriteFile(dir_.File("status.json"), json);
    // Python prints the fields space-separated. A missing object prints as None, and an empty
    // error string prints nothing, which leaves two spaces in "ok  /b/...".
    const std::string script =
        "import json, sys\n"
        "e = json.load(open(sys.argv[1]))['entries'][0]\n"
        "a, g, v = e['last_attempt'], e['last_good_backup'], e['last_verification']\n"
        "print(e['name'], a and a['result'], a and a['error'],\n"
        "      g and g['file'], g and g['size'], g and g['compressed_size'],\n"
        "      g and round(g['age_seconds'] / 3600), g and g['verification'],\n"
        "      v and v['result'], e['verification_failed'], e['next_run'] is not None)\n";
    // Output and errors share one file, so a Python failure shows its traceback in the assertion
    // message.
    ChildProcess python({"/usr/bin/python3", "-c", script, dir_.File("status.json")},
                        dir_.File("py"), dir_.File("py"));
    EXPECT_EQ(python.ExitCode(), 0) << ReadFile(dir_.File("py"));
    std::string summary = ReadFile(dir_.File("py"));
    if (!summary.empty() && summary.back() == '\n') summary.pop_back();
    return summary;
  }

  TempDir dir_;
  // dir_ is declared first, so it already exists when these paths are built from it.
  std::string config_ = dir_.File("tarnby.cfg");
  std::string catalog_file_ = dir_.File("catalog.db");
};

// For each state of one entry, --check must exit 0, 1 or 2 for OK, WARNING or CRITICAL. --status
// --json must always succeed and describe the same rows.
TEST_F(StatusProgramTest, StatesOfAnEntry) {
  struct Case {
    const char* name;
    const char* entry_keys;
    std::function<void(Catalog&)> rows;
    int check_code;
    const char* check_text;
    const char* summary;  // JsonSummary of --status --json
  } cases[] = {
      {"fresh", "", [&](Catalog& c) { AddAttempt(c, "employee", 2, AttemptResult::kOk); }, 0,
       "TARNBY OK - 1 entry, none late (max age 26h) | 'employee_age'=",
       "employee ok  /b/employee.fbk.gz 4096 1024 2 none None False True"},
      {"stale", "", [&](Catalog& c) { AddAttempt(c, "employee", 40, AttemptResult::kOk); }, 2,
       "TARNBY CRITICAL - employee: newest good backup is 40h00m old |",
       "employee ok  /b/employee.fbk.gz 4096 1024 40 none None False True"},
      {"failed after an old good one", "",
       [&](Catalog& c) {
         AddAttempt(c, "employee", 30, AttemptResult::kOk);
         // A newer failed attempt does not reset the age, which stays that of the 30h good backup.
         // The JSON summary shows the failure and its error as the last attempt.
         AddAttempt(c, "employee", 1, AttemptResult::kFailed, "Unable to complete network request");
       },
       2, "TARNBY CRITICAL - employee: newest good backup is 30h00m old |",
       "employee failed Unable to complete network request /b/employee.fbk.gz 4096 1024 30 none "
       "None False True"},
      {"unverified", "Verify=1\n",
       [&](Catalog& c) { AddAttempt(c, "employee", 1, AttemptResult::kOk); }, 1,
       "TARNBY WARNING - employee: newest good backup is not verified yet |",
       "employee ok  /b/employee.fbk.gz 4096 1024 1 none None False True"},
      {"verification failed", "Verify=1\n",
       [&](Catalog& c) {
         const int64_t good = AddAttempt(c, "employee", 20, AttemptResult::kOk);
         c.RecordVerification(good, VerifyResult::kOk, system_clock::now() - 19h, 60s, "");
         // This backup itself succeeded, but once its verification fails it no longer counts as
         // good. The summary keeps the 20h backup as the last good one, with verification_failed
         // True.
         const int64_t bad = AddAttempt(c, "employee", 1, AttemptResult::kOk);
         c.RecordVerification(bad, VerifyResult::kFailed, system_clock::now(), 30s,
                              "database file appears corrupt");
       },
       2, "TARNBY CRITICAL - employee: verification of the backup of ",
       "employee ok  /b/employee.fbk.gz 4096 1024 20 ok failed True True"},
      {"skipped and never backed up", "Skip=1\n", [](Catalog&) {}, 0,
       "TARNBY OK - 1 entry, none late (max age 26h) | 'employee_age'=U;;93600;0\n",
       "employee None None None None None None None None False False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog and its SQLite side files are removed, so no rows from an earlier case survive
    // into this one.
    std::remove(catalog_file_.c_str());
    std::remove((catalog_file_ + "-wal").c_str());
    std::remove((catalog_file_ + "-shm").c_str());
    WriteConfig("",
                std::string("[employee]\nPath=/db/employee.fdb\nUserName=SYSDBA\n") + c.entry_keys);
    {
      // The catalog is closed at the end of this block, before the program reads the file.
      Catalog catalog(catalog_file_);
      c.rows(catalog);
    }
    const Run check = Tarnby({"--check"});
    EXPECT_EQ(check.code, c.check_code) << check.out;
    EXPECT_EQ(check.out.rfind(c.check_text, 0), 0u) << check.out;
    // --status reports the entry whatever its state and exits 0, unlike --check.
    const Run status = Tarnby({"--status", "--json"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(JsonSummary(status.out), c.summary) << status.out;
  }
}

// "sales" is configured and skipped with no rows, while "retired" has rows but no section in the
// configuration.
TEST_F(StatusProgramTest, TableShowsEveryEntryAndWhatWentWrong) {
  WriteConfig("",
              "[employee]\nPath=/db/employee.fdb\nUserName=SYSDBA\n[sales]\nPath=s\n"
              "UserName=u\nSkip=1\n");
  {
    Catalog catalog(catalog_file_);
    AddAttempt(catalog, "employee", 3, AttemptResult::kOk);
    // The error holds an escape character, which the table must show as text.
    AddAttempt(catalog, "employee", 1, AttemptResult::kFailed, "disk full\x1b[2J");
    AddAttempt(catalog, "retired", 500, AttemptResult::kOk);
  }
  const Run status = Tarnby({"--status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const std::string& out = status.out;
  EXPECT_NE(out.find("ENTRY     LAST ATTEMPT      RESULT  LAST GOOD BACKUP  AGE"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("failed"), std::string::npos) << out;
  EXPECT_NE(out.find("4.0 KiB"), std::string::npos) << out;
  EXPECT_NE(out.find("not configured"), std::string::npos) << out;  // rows only in the catalog
  // The table lists the file of the newest good backup for the entry, even after the later
  // failure.
  EXPECT_NE(out.find("employee: backup /b/employee.fbk.gz\n"), std::string::npos) << out;
  // An error text cannot drive the terminal.
  EXPECT_NE(out.find("employee: failed: disk full\\x1b[2J\n"), std::string::npos) << out;
}

// The daemon keeps its connection open while a round works on an entry; the
// readers see the row as far as it got.
TEST_F(StatusProgramTest, ReadsBesideTheWriterOfARoundUnderWay) {
  WriteConfig("", "[employee]\nPath=/db/employee.fdb\nUserName=SYSDBA\n");
  // The writer stays open through both runs below, as the daemon's connection would.
  Catalog writer(catalog_file_);
  AddAttempt(writer, "employee", 20, AttemptResult::kOk);
  // This attempt is begun but never finished, so the summary shows "running". --check still passes
  // on the 20h good backup, which is under the 26h max age.
  writer.BeginAttempt({"employee", system_clock::now(), "localhost", "/db/employee.fdb",
                       "/b/employee-now.fbk", ""});
  const Run status = Tarnby({"--status", "--json"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(JsonSummary(status.out),
            "employee running  /b/employee.fbk.gz 4096 1024 20 none None False True");
  const Run check = Tarnby({"--check"});
  EXPECT_EQ(check.code, 0) << check.out;
}

TEST_F(StatusProgramTest, MissingCatalogIsNeverBackedUp) {
  WriteConfig("", "[employee]\nPath=/db/employee.fdb\nUserName=SYSDBA\n");
  const Run status = Tarnby({"--status"});
  EXPECT_EQ(status.code, 0) << status.err;
  // A catalog that does not exist yet is reported as such, and every entry counts as never backed
  // up.
  EXPECT_NE(status.out.find("(not written yet)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("employee  never"), std::string::npos) << status.out;
  EXPECT_EQ(JsonSummary(Tarnby({"--status", "--json"}).out),
            "employee None None None None None None None None False True");
  EXPECT_FALSE(testing::FileExists(catalog_file_));  // the readers create nothing

  const Run check = Tarnby({"--check"});
  // With no good backup, the entry is critical, as it would be in an empty catalog.
  EXPECT_EQ(check.code, 2);
  EXPECT_EQ(check.out, "TARNBY CRITICAL - employee: no good backup | 'employee_age'=U;;93600;0\n");
}

TEST_F(StatusProgramTest, UnreadableInputs) {
  WriteConfig("",
              "[employee]\nPath=/db/employee.fdb\nUserName=SYSDBA\n[other]\nPath=o\n"
              "UserName=u\n");
  {
    Catalog catalog(catalog_file_);
    AddAttempt(catalog, "employee", 1, AttemptResult::kOk);
    AddAttempt(catalog, "other", 50, AttemptResult::kOk);
  }
  // --entry judges one entry alone: "employee" at 1h passes, "other" at 50h is critical.
  EXPECT_EQ(Tarnby({"--check", "--entry", "employee"}).code, 0);
  EXPECT_EQ(Tarnby({"--check", "--entry", "other"}).code, 2);
  const Run no_entry = Tarnby({"--check", "--entry", "nobody"});
  // Code 3 (UNKNOWN) covers inputs the check cannot judge, as opposed to a late backup.
  EXPECT_EQ(no_entry.code, 3);
  EXPECT_EQ(no_entry.out.rfind("TARNBY UNKNOWN - no entry \"nobody\" in ", 0), 0u) << no_entry.out;
  const Run bad_age = Tarnby({"--check", "--max-age", "soon"});
  EXPECT_EQ(bad_age.code, 3);
  EXPECT_EQ(bad_age.out, "TARNBY UNKNOWN - option --max-age needs a number of hours\n");
  // The same bad option gives --status an ordinary error exit (2) instead of a monitoring verdict.
  EXPECT_EQ(Tarnby({"--status", "--max-age", "soon"}).code, 2);

  // Another program's SQLite file is refused, not read and not written.
  std::remove(catalog_file_.c_str());
  {
    // A valid SQLite file whose only table is unrelated to tarnby.
    SqliteDb foreign(catalog_file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    foreign.Exec("CREATE TABLE t (x)");
  }
  // The bytes are kept so that 412 can prove neither mode wrote to the file.
  const std::string before = ReadFile(catalog_file_);
  const Run status = Tarnby({"--status", "--json"});
  // --status exits 1 with nothing on standard output and the reason on standard error.
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_NE(status.err.find("is not a backup catalog of tarnby"), std::string::npos) << status.err;
  const Run check = Tarnby({"--check"});
  EXPECT_EQ(check.code, 3);
  EXPECT_EQ(check.out.rfind("TARNBY UNKNOWN - The file \"", 0), 0u) << check.out;
  EXPECT_EQ(ReadFile(catalog_file_), before);

  const std::string missing = dir_.File("missing.cfg");
  // The configuration file does not exist; --check must still answer with one UNKNOWN line.
  ChildProcess child({TARNBY_BINARY, "-c", missing, "--check"}, dir_.File("out"), dir_.File("err"));
  EXPECT_EQ(child.ExitCode(), 3);
  EXPECT_EQ(ReadFile(dir_.File("out")),
            "TARNBY UNKNOWN - Cannot open file \"" + missing + "\". No such file or directory\n");
}

}  // namespace
}  // namespace tarnby
