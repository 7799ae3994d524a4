/*
 * Exercises retention at three levels: IsoWeekOf at year boundaries, BackupsToDelete choosing ids
 * to drop from a list of stamps, and ApplyRetention removing files and marking rows in a real
 * Catalog kept in a temporary directory. The table cases give id i + 1 to times[i] and pass UtcDay
 * as the day function, so their buckets do not depend on the machine's zone. Only the summer-time
 * test sets TZ and uses the call without a day function. The fixture's Backup takes one attempt
 * through its catalog calls in order and writes the files those calls name.
 */
#include "catalog/retention.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono;
using testing::FileExists;
using testing::TempDir;
using testing::WriteFile;

// A UTC moment from calendar fields, so a table reads as dates.
CatalogTime Utc(year_month_day day, int hour = 12, int minute = 0) {
  // The default of noon puts a bare date in the middle of its UTC day; Utc(2024y / May / 3, 23,
  // 59) is one minute before the next UTC day.
  return sys_days{day} + hours{hour} + minutes{minute};
}

// floor rounds toward earlier times, so every moment maps to the UTC date it falls on, whatever TZ
// holds.
year_month_day UtcDay(CatalogTime time) { return year_month_day{floor<days>(time)}; }

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied because the pointer from getenv may not survive the setenv below.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Unsetting when there was no TZ returns the process to its default zone instead of leaving a
  // value behind.
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// An ISO week runs Monday to Sunday and belongs to the year of its Thursday, so a date can fall in
// a week of the neighbouring year: 1 January 2027 is a Friday whose Thursday is 31 December 2026,
// giving 2026-W53.
TEST(RetentionTest, IsoWeeksAtYearBoundaries) {
  struct Case {
    year_month_day day;
    IsoWeek expected;
  } cases[] = {
      {2020y / December / 31, {2020, 53}},  // Thursday
      {2021y / January / 3, {2020, 53}},    // Sunday of the same week
      {2021y / January / 4, {2021, 1}},     // Monday
      {2024y / December / 29, {2024, 52}},  // Sunday
      {2024y / December / 30, {2025, 1}},   // Monday: its Thursday is in 2025
      {2026y / January / 1, {2026, 1}},     // a Thursday
      {2027y / January / 1, {2026, 53}},    // a Friday
      {2008y / December / 29, {2009, 1}},  {2010y / January / 3, {2009, 53}},
      {2024y / February / 29, {2024, 9}},
  };
  for (const Case& c : cases) {
    const IsoWeek week = IsoWeekOf(c.day);
    // The case has no name, so the message prints the date and the week that came back.
    EXPECT_EQ(week, c.expected) << static_cast<int>(c.day.year()) << "-"
                                << static_cast<unsigned>(c.day.month()) << "-"
                                << static_cast<unsigned>(c.day.day()) << " gave " << week.year
                                << "-W" << week.week;
  }
}

// These cases read the four numbers of RetentionRules as newest count, days, ISO weeks and months.
// A backup stays if any rule keeps it, and expected ids are listed oldest first by time, not by
// id. In "keep the newest two" ids 1 to 4 fall on 1, 3, 2 and 4 May, so ids 4 and 2 stay and {1,
// 3} go. In "any rule keeps" the months keep ids 5, 3 and 2, so only 1 and 4 go.
TEST(RetentionTest, RulesKeepTheNewestOfEachPeriod) {
  struct Case {
    const char* name;
    RetentionRules rules;
    std::vector<CatalogTime> times;  // id i + 1 is times[i]
    std::vector<int64_t> deleted;    // oldest first
  } cases[] = {
      {"no rule keeps everything",
       {},
       {Utc(2024y / May / 1), Utc(2024y / May / 2), Utc(2024y / May / 3)},
       {}},
      {"negative counts keep everything",
       {-1, -1, -1, -1},
       {Utc(2024y / May / 1), Utc(2024y / May / 2)},
       {}},
      {"keep the newest two",
       {2, 0, 0, 0},
       {Utc(2024y / May / 1), Utc(2024y / May / 3), Utc(2024y / May / 2), Utc(2024y / May / 4)},
       {1, 3}},
      {"keep more than there are", {10, 0, 0, 0}, {Utc(2024y / May / 1), Utc(2024y / May / 2)}, {}},
      {"several backups a day: the newest of each of two days",
       {0, 2, 0, 0},
       {Utc(2024y / May / 1, 9), Utc(2024y / May / 2, 9), Utc(2024y / May / 2, 18),
        Utc(2024y / May / 3, 9), Utc(2024y / May / 3, 18), Utc(2024y / May / 3, 23, 59)},
       {1, 2, 4, 5}},
      {"days without backups do not count",
       {0, 3, 0, 0},
       {Utc(2024y / May / 1), Utc(2024y / May / 2), Utc(2024y / May / 20), Utc(2024y / May / 21)},
       {1}},
      {"a week across the new year",
       {0, 0, 2, 0},
       {Utc(2020y / December / 27), Utc(2020y / December / 28), Utc(2021y / January / 3),
        Utc(2021y / January / 4)},
       {1, 2}},
      {"months",
       {0, 0, 0, 2},
       {Utc(2024y / January / 5), Utc(2024y / January / 20), Utc(2024y / February / 1),
        Utc(2024y / March / 31)},
       {1, 2}},
      {"any rule keeps",
       {1, 0, 0, 3},
       {Utc(2024y / January / 5), Utc(2024y / January / 20), Utc(2024y / February / 1),
        Utc(2024y / March / 30), Utc(2024y / March / 31)},
       {1, 4}},
      {"same time: the later row is the newer",
       {1, 0, 0, 0},
       {Utc(2024y / May / 1), Utc(2024y / May / 1)},
       {1}},
      {"a lone backup stays", {0, 1, 0, 0}, {Utc(2024y / May / 1)}, {}},
  };
  for (const Case& c : cases) {
    std::vector<BackupStamp> backups;
    for (size_t i = 0; i < c.times.size(); ++i)
      backups.push_back({static_cast<int64_t>(i + 1), c.times[i]});
    EXPECT_EQ(BackupsToDelete(backups, c.rules, UtcDay), c.deleted) << c.name;
  }
}

// Local days follow the offset in force at each backup, not today's, across the
// changes to and from summer time.
TEST(RetentionTest, DaysAreLocalAcrossSummerTimeChanges) {
  // The zone lasts to the end of the test; the destructor then restores TZ for later tests.
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    const char* name;
    std::vector<CatalogTime> times;
    std::vector<int64_t> deleted;
  } cases[] = {
      // 31 March 2024, 02:00 CET became 03:00 CEST.
      {"spring",
       {Utc(2024y / March / 30, 23, 30),   // 31 March 00:30 CET
        Utc(2024y / March / 31, 21, 30),   // 31 March 23:30 CEST
        Utc(2024y / March / 31, 22, 30)},  // 1 April 00:30 CEST
       {1}},
      // 27 October 2024, 03:00 CEST became 02:00 CET.
      {"autumn",
       {Utc(2024y / October / 26, 21, 30),   // 26 October 23:30 CEST
        Utc(2024y / October / 26, 22, 30),   // 27 October 00:30 CEST
        Utc(2024y / October / 27, 22, 30),   // 27 October 23:30 CET
        Utc(2024y / October / 27, 23, 30)},  // 28 October 00:30 CET
       {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<BackupStamp> backups;
    for (size_t i = 0; i < c.times.size(); ++i)
      backups.push_back({static_cast<int64_t>(i + 1), c.times[i]});
    // In spring the local days are 31 March, 31 March and 1 April, so keeping two days drops only
    // id 1; a fixed CET offset would put all three on 31 March. In autumn they are 26, 27, 27 and
    // 28 October, so ids 3 and 4 stay; a fixed CEST offset would move id 3 to 28 October and keep
    // id 2 instead.
    EXPECT_EQ(BackupsToDelete(backups, {0, 2, 0, 0}), c.deleted) << c.name;
  }
}

// Each test gets a fresh directory and catalog, and now_ is fixed, so days_ago always becomes the
// same start time.
class ApplyRetentionTest : public ::testing::Test {
 protected:
  // A good backup of entry made days_ago days before now, compressed (so the
  // original is gone, as after the round) with its log file.
  int64_t Backup(const std::string& entry, int days_ago, const std::string& log_name) {
    // Names follow entry-days_ago, so Backup("e", 4, ...) gives e-4.gbk and e-4.gz, which the
    // tests look up by name.
    const std::string base = dir_.File(entry + "-" + std::to_string(days_ago));
    const CatalogTime started = now_ - days{days_ago};
    const std::string log = dir_.File(log_name);
    // The .gbk path goes into the catalog but no such file is created, which is why ApplyRetention
    // reports it as missing.
    const int64_t id =
        catalog_.BeginAttempt({entry, started, "localhost", "/db.fdb", base + ".gbk", log});
    // The steps go size, compressed file with size 2 to match the two bytes written, log, then a
    // kOk finish five minutes after the start.
    catalog_.RecordBackupSize(id, 100);
    WriteFile(base + ".gz", "zz");
    catalog_.RecordCompressed(id, base + ".gz", 2);
    WriteFile(log, "log");
    catalog_.FinishAttempt(id, AttemptResult::kOk, "", started + minutes{5});
    return id;
  }

  TempDir dir_;
  // Members start in declaration order, so dir_ exists before the catalog file is opened inside
  // it.
  Catalog catalog_{dir_.File("catalog.db")};
  const CatalogTime now_ = Utc(2024y / June / 15, 12);
};

TEST_F(ApplyRetentionTest, RemovesOnlyTheDroppedRowsFilesAndRecordsThem) {
  // Keeping two of e's four good backups leaves those 2 and 1 days old; the f backup, the failed
  // attempt and the untracked e-0.gz must all survive.
  const int64_t oldest = Backup("e", 4, "e-4.log");
  const int64_t shares_log = Backup("e", 3, "e.log");  // the log name the newest reuses
  const int64_t kept = Backup("e", 2, "e-2.log");
  const int64_t newest = Backup("e", 1, "e.log");
  const int64_t other_entry = Backup("f", 9, "f.log");
  const int64_t failed =
      catalog_.BeginAttempt({"e", now_ - days{10}, "localhost", "/db.fdb", dir_.File("x.gbk"), ""});
  WriteFile(dir_.File("x.gbk"), "partial");
  catalog_.FinishAttempt(failed, AttemptResult::kFailed, "broken", now_ - days{10});
  WriteFile(dir_.File("e-0.gz"), "not in the catalog");

  const RetentionOutcome outcome = ApplyRetention(catalog_, "e", {2, 0, 0, 0}, now_, UtcDay);
  EXPECT_TRUE(outcome.errors.empty());
  ASSERT_EQ(outcome.backups.size(), 2u);
  const RemovedBackup& first = outcome.backups[0];
  EXPECT_EQ(first.attempt_id, oldest);
  EXPECT_EQ(first.deleted, (std::vector<std::string>{dir_.File("e-4.gz"), dir_.File("e-4.log")}));
  EXPECT_EQ(first.missing, std::vector<std::string>{dir_.File("e-4.gbk")});
  EXPECT_TRUE(first.recorded);
  const RemovedBackup& second = outcome.backups[1];
  EXPECT_EQ(second.attempt_id, shares_log);
  EXPECT_EQ(second.deleted, std::vector<std::string>{dir_.File("e-3.gz")});
  // e.log is also the log of the newest backup, which stays, so it is reported as shared and left
  // on disk.
  EXPECT_EQ(second.shared, std::vector<std::string>{dir_.File("e.log")});
  EXPECT_TRUE(second.recorded);

  for (const char* gone : {"e-4.gz", "e-4.log", "e-3.gz"})
    EXPECT_FALSE(FileExists(dir_.File(gone))) << gone;
  for (const char* stays :
       {"e.log", "e-2.gz", "e-2.log", "e-1.gz", "f-9.gz", "f.log", "x.gbk", "e-0.gz"})
    EXPECT_TRUE(FileExists(dir_.File(stays))) << stays;
  EXPECT_EQ(catalog_.GetAttempt(oldest)->deleted_at, now_);
  EXPECT_EQ(catalog_.GetAttempt(shares_log)->deleted_at, now_);
  for (int64_t id : {kept, newest, other_entry, failed})
    EXPECT_FALSE(catalog_.GetAttempt(id)->deleted_at) << id;

  // Done once: a second run finds nothing more to drop.
  EXPECT_TRUE(ApplyRetention(catalog_, "e", {2, 0, 0, 0}, now_, UtcDay).backups.empty());
}

TEST_F(ApplyRetentionTest, AFileThatCannotBeRemovedLeavesTheRowForNextTime) {
  const int64_t old = Backup("e", 3, "e-3.log");
  Backup("e", 1, "e-1.log");
  // A non-empty directory where the log file was: unlink fails even for root.
  ASSERT_EQ(unlink(dir_.File("e-3.log").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.File("e-3.log").c_str(), 0700), 0);
  WriteFile(dir_.File("e-3.log/inside"), "x");

  RetentionOutcome outcome = ApplyRetention(catalog_, "e", {1, 0, 0, 0}, now_, UtcDay);
  ASSERT_EQ(outcome.backups.size(), 1u);
  // recorded stays false and deleted_at stays unset while a file of the row remains; the gz
  // removed in this run is still listed as deleted.
  EXPECT_FALSE(outcome.backups[0].recorded);
  EXPECT_EQ(outcome.backups[0].failed, std::vector<std::string>{dir_.File("e-3.log")});
  EXPECT_EQ(outcome.backups[0].deleted, std::vector<std::string>{dir_.File("e-3.gz")});
  ASSERT_EQ(outcome.errors.size(), 1u);
  // The message names the entry, the path and the system's text for unlink failing on a directory.
  EXPECT_NE(outcome.errors[0].find("Retention of entry \"e\" cannot delete \"" +
                                   dir_.File("e-3.log") + "\": Is a directory"),
            std::string::npos)
      << outcome.errors[0];
  EXPECT_FALSE(catalog_.GetAttempt(old)->deleted_at);

  // Once the obstacle is gone the next run finishes the job; the files already
  // removed count as gone, not as errors.
  ASSERT_EQ(unlink(dir_.File("e-3.log/inside").c_str()), 0);
  ASSERT_EQ(rmdir(dir_.File("e-3.log").c_str()), 0);
  outcome = ApplyRetention(catalog_, "e", {1, 0, 0, 0}, now_, UtcDay);
  ASSERT_EQ(outcome.backups.size(), 1u);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_TRUE(outcome.backups[0].recorded);
  // By the second run all three paths are already gone, so each lands in missing in the order gbk,
  // gz, log, and the row gets marked.
  EXPECT_EQ(
      outcome.backups[0].missing,
      (std::vector<std::string>{dir_.File("e-3.gbk"), dir_.File("e-3.gz"), dir_.File("e-3.log")}));
  EXPECT_EQ(catalog_.GetAttempt(old)->deleted_at, now_);
}

// Empty rules drop nothing, even a backup thirty days old.
TEST_F(ApplyRetentionTest, NoRulesTouchNothing) {
  const int64_t old = Backup("e", 30, "e-30.log");
  Backup("e", 1, "e-1.log");
  EXPECT_TRUE(ApplyRetention(catalog_, "e", {}, now_, UtcDay).backups.empty());
  EXPECT_TRUE(FileExists(dir_.File("e-30.gz")));
  EXPECT_FALSE(catalog_.GetAttempt(old)->deleted_at);
}

}  // namespace
}  // namespace tarnby
