/*
 * Tests the metrics code in five ways: label escaping of awkward and invalid byte strings, the
 * exact exposition for one fully known entry plus a round, promtool's acceptance of the written
 * file, whole-file replacement, and figures read back from a real Catalog. Full supplies an entry
 * with every figure set, so each family emits a sample. At turns milliseconds since the epoch into
 * a CatalogTime.
 */
#include "catalog/metrics.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testsupport/promtool.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ReadFile;
using testing::TempDir;

CatalogTime At(int64_t ms) { return CatalogTime(milliseconds(ms)); }

// Lists a directory's names without "." and "..", returning an empty list when the directory
// cannot be opened; it proves no temporary file is left behind.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The values exercise formatting: the time carries a 250 ms fraction, 5 << 40 is 5497558138880 and
// checks that 64-bit sizes print whole, and 61005 ms prints as 61.005 seconds.
EntryMetrics Full(const std::string& entry) {
  EntryMetrics m;
  m.entry = entry;
  m.last_good_time = At(1'718'452'800'250);
  m.last_good_size = int64_t{5} << 40;
  m.last_good_compressed_size = 123;
  m.last_good_duration = 61'005ms;
  // A failed last attempt beside an ok verification shows the two state sets are independent.
  m.last_result = AttemptResult::kFailed;
  m.last_verification = VerifyResult::kOk;
  return m;
}

// Backslash, quote and line feed are escaped while tab and carriage return stay raw. In the
// invalid cases each rejected byte becomes its own replacement, so the surrogate case yields three
// and the four-byte case four.
TEST(MetricsTest, LabelValuesAreEscapedAndMadeUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"Müller – 東京 😀", "Müller – 東京 😀"},
      {"latin1 \xE9t\xE9", "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond \xF4\x90\x80\x80", "beyond \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

TEST(MetricsTest, ExpositionOfOneEntryAndARound) {
  // Fixes the family order and HELP wording, and shows three decimals even for a whole second, as
  // in the round's 1718456400.000.
  const std::string text = FormatMetrics({Full("emp")}, RoundMetrics{At(1'718'456'400'000), 2});
  EXPECT_EQ(text,
            "# HELP tarnby_last_good_backup_timestamp_seconds Unix time when the newest good "
            "backup of the entry finished.\n"
            "# TYPE tarnby_last_good_backup_timestamp_seconds gauge\n"
            "tarnby_last_good_backup_timestamp_seconds{entry=\"emp\"} 1718452800.250\n"
            "# HELP tarnby_last_good_backup_size_bytes Size of the newest good backup file of "
            "the entry before compression.\n"
            "# TYPE tarnby_last_good_backup_size_bytes gauge\n"
            "tarnby_last_good_backup_size_bytes{entry=\"emp\"} 5497558138880\n"
            "# HELP tarnby_last_good_backup_compressed_size_bytes Size of the compressed file of "
            "the newest good backup of the entry.\n"
            "# TYPE tarnby_last_good_backup_compressed_size_bytes gauge\n"
            "tarnby_last_good_backup_compressed_size_bytes{entry=\"emp\"} 123\n"
            "# HELP tarnby_last_good_backup_duration_seconds How long the newest good backup of "
            "the entry took.\n"
            "# TYPE tarnby_last_good_backup_duration_seconds gauge\n"
            "tarnby_last_good_backup_duration_seconds{entry=\"emp\"} 61.005\n"
            "# HELP tarnby_last_attempt_result Result of the newest backup attempt of the entry "
            "(1 for the current result).\n"
            "# TYPE tarnby_last_attempt_result gauge\n"
            "tarnby_last_attempt_result{entry=\"emp\",result=\"ok\"} 0\n"
            "tarnby_last_attempt_result{entry=\"emp\",result=\"failed\"} 1\n"
            "tarnby_last_attempt_result{entry=\"emp\",result=\"terminated\"} 0\n"
            "tarnby_last_attempt_result{entry=\"emp\",result=\"running\"} 0\n"
            "# HELP tarnby_last_verification_result Result of the newest verification of a "
            "backup of the entry (1 for the current result; none when no backup was "
            "verified).\n"
            "# TYPE tarnby_last_verification_result gauge\n"
            "tarnby_last_verification_result{entry=\"emp\",result=\"ok\"} 1\n"
            "tarnby_last_verification_result{entry=\"emp\",result=\"failed\"} 0\n"
            "tarnby_last_verification_result{entry=\"emp\",result=\"none\"} 0\n"
            "# HELP tarnby_last_round_timestamp_seconds Unix time when the last backup round "
            "ended.\n"
            "# TYPE tarnby_last_round_timestamp_seconds gauge\n"
            "tarnby_last_round_timestamp_seconds 1718456400.000\n"
            "# HELP tarnby_last_round_failures Entries that failed in the last backup round.\n"
            "# TYPE tarnby_last_round_failures gauge\n"
            "tarnby_last_round_failures 2\n");
}

TEST(MetricsTest, PromtoolAcceptsAwkwardEntryNames) {
  TempDir dir;
  std::vector<EntryMetrics> entries;
  // Covers an empty name and two Latin-1 names that escape to the same label and so must collapse
  // to one.
  for (const char* name : {"emp", "say \"hi\"", "C:\\data\\x", "two\nlines", "tab\there",
                           "Müller – 東京 😀", "latin1 \xE9t\xE9", "latin1 \xE8t\xE8", ""})
    entries.push_back(Full(name));
  entries.push_back(Full("emp"));  // a repeat would make the file invalid
  // An entry with no figures at all, as for one that has never run.
  EntryMetrics never_ran;
  never_ran.entry = "new";
  entries.push_back(never_ran);

  // Runs once without a round and once with one. The second run's file stays for the checks after
  // the loop.
  for (const std::optional<RoundMetrics>& round :
       {std::optional<RoundMetrics>{}, std::optional<RoundMetrics>{RoundMetrics{At(1000), 0}}}) {
    const std::string file = dir.File("tarnby.prom");
    WriteMetricsFile(file, FormatMetrics(entries, round));
    // promtool must both exit 0 and print nothing, so any warning also fails.
    const auto [status, output] = testing::CheckMetricsWithPromtool(PROMTOOL, file);
    EXPECT_EQ(status, 0) << output << "\n" << ReadFile(file);
    EXPECT_EQ(output, "") << ReadFile(file);
  }
  const std::string text = ReadFile(dir.File("tarnby.prom"));
  // The two Latin-1 names become one label; it appears once per family sample.
  EXPECT_EQ(text.find("tarnby_last_good_backup_size_bytes{entry=\"latin1 \xEF\xBF\xBDt"),
            text.rfind("tarnby_last_good_backup_size_bytes{entry=\"latin1 \xEF\xBF\xBDt"));
  // never_ran still reports none as its current verification result but has no attempt-result
  // samples.
  EXPECT_NE(text.find("tarnby_last_verification_result{entry=\"new\",result=\"none\"} 1"),
            std::string::npos);
  EXPECT_EQ(text.find("tarnby_last_attempt_result{entry=\"new\""), std::string::npos);
}

TEST(MetricsTest, FileIsReplacedWholeWithNothingLeftBeside) {
  TempDir dir;
  const std::string file = dir.File("tarnby.prom");
  // Writing twice checks that an existing file is replaced rather than extended.
  WriteMetricsFile(file, "old\n");
  WriteMetricsFile(file, FormatMetrics({Full("a")}, std::nullopt));
  EXPECT_EQ(ReadFile(file), FormatMetrics({Full("a")}, std::nullopt));
  // Only the target remains, so no temporary file was left beside it.
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"tarnby.prom"});
  // A missing parent directory must surface as FileCreateError.
  EXPECT_THROW(WriteMetricsFile(dir.File("no/such/dir.prom"), "x"), FileCreateError);
}

TEST(MetricsTest, EntryFiguresComeFromTheCatalog) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  // This good attempt runs from 10000 to 12500 ms, hence the expected 2500 ms duration and 12500
  // as the last good time.
  const int64_t good = catalog.BeginAttempt({"e", At(10'000), "", "", "/b/1.gbk", ""});
  catalog.RecordBackupSize(good, 900);
  catalog.RecordCompressed(good, "/b/1.gz", 300);
  catalog.FinishAttempt(good, AttemptResult::kOk, "", At(12'500));
  catalog.RecordVerification(good, VerifyResult::kOk, At(13'000), 400ms, "");
  // A later failed attempt becomes last_result without displacing the earlier good backup's
  // figures.
  const int64_t failed = catalog.BeginAttempt({"e", At(20'000), "", "", "/b/2.gbk", ""});
  catalog.FinishAttempt(failed, AttemptResult::kFailed, "refused", At(20'100));

  const EntryMetrics m = ReadEntryMetrics(catalog, "e");
  EXPECT_EQ(m.entry, "e");
  EXPECT_EQ(m.last_good_time, At(12'500));
  EXPECT_EQ(m.last_good_size, 900);
  EXPECT_EQ(m.last_good_compressed_size, 300);
  EXPECT_EQ(m.last_good_duration, 2500ms);
  EXPECT_EQ(m.last_result, AttemptResult::kFailed);
  EXPECT_EQ(m.last_verification, VerifyResult::kOk);

  // An entry the catalog has never seen leaves every optional empty and verification at none.
  const EntryMetrics none = ReadEntryMetrics(catalog, "unknown");
  EXPECT_FALSE(none.last_good_time);
  EXPECT_FALSE(none.last_result);
  EXPECT_EQ(none.last_verification, VerifyResult::kNone);
}

}  // namespace
}  // namespace tarnby
