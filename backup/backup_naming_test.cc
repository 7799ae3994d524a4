/*
 * Checks the names MakeBackupFileName and MakeLogFileName build from an entry name, a template and
 * a fixed local time, and the extension helpers beside them. The table test gives each case a
 * fresh temporary directory and first creates the files and directories that numbering must step
 * over. It then swaps "{dir}" for that directory in both the template and the expected name before
 * comparing. The later tests pin down how BackupLocations' directory and extension are joined.
 * They also check that numbering looks at the name after blanks become "_" and after compression
 * changes the extension.
 */
#include "backup/backup_naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Backup directory, log directory and backup extension, in that order. The log directory has no
// trailing slash, yet the kLog cases still expect "/var/log/fb/main.log".
const BackupLocations kLocations{"/tmp/", "/var/log/fb", ".gbk"};

using namespace std::chrono_literals;

// 2024-01-31 14:05:09.042 local time.
LocalTime Jan31() {
  // Fixed so that %D expands to "2024-01-31" and %T to "14-05-09". The milliseconds never show in
  // a name.
  return LocalTime{std::chrono::local_days{2024y / 1 / 31}} + 14h + 5min + 9s + 42ms;
}

std::string ReplaceDir(std::string text, const std::string& dir) {
  // Replaces every "{dir}", 5 being its length, and searches from the start again after each
  // replacement.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST(BackupNamingTest, TemplatesGiveTheDocumentedNames) {
  enum Kind { kBackup, kLog };
  struct Case {
    std::string entry;
    std::string name_template;  // "{dir}" stands for a fresh temporary directory
    Kind kind;
    std::vector<std::string> existing;  // created in {dir} first; a trailing "/" makes a directory
    std::string expected;
  };
  // Among the cases: a template that already has an extension gets none added. Unknown lowercase
  // specifiers stay as written. ":", "/" and "\" in an entry name become "_". Blanks become "_" in
  // backup names but not in log names. %N takes the lowest free number, so main-1, the directory
  // main-2 and main-4 give 3, and two %N in one template share a number.
  const std::vector<Case> cases = {
      {"main", "", kBackup, {}, "/tmp/main.gbk"},
      {"main", "%E_%D", kBackup, {}, "/tmp/main_2024-01-31.gbk"},
      {"main", "%E_%D_%T.fbk", kBackup, {}, "/tmp/main_2024-01-31_14-05-09.fbk"},
      // ".%D" is already an extension: the test looks at the name before expansion.
      {"main", "%E.%D", kBackup, {}, "/tmp/main.2024-01-31"},
      {"db.v2", "%E", kBackup, {}, "/tmp/db.v2.gbk"},
      {"main", "my backup", kBackup, {}, "/tmp/my_backup.gbk"},
      {"main", "/var/bk dir/my %E", kBackup, {}, "/var/bk_dir/my_main.gbk"},
      {"main", "a.b/c", kBackup, {}, "a.b/c.gbk"},
      {"main", "x%d%t%e%n", kBackup, {}, "/tmp/x%d%t%e%n.gbk"},
      {"srv:db/1", "", kBackup, {}, "/tmp/srv_db_1.gbk"},
      {"c:\\data\\x", "%E.fbk", kBackup, {}, "/tmp/c__data_x.fbk"},
      // Placeholders brought in by the entry name: %N is numbered, %D and %T are not.
      {"day%D%T", "%E", kBackup, {}, "/tmp/day%D%T.gbk"},
      {"db%N", "{dir}/%E.fbk", kBackup, {"db1.fbk"}, "{dir}/db2.fbk"},
      {"main", "{dir}/%E-%N", kBackup, {}, "{dir}/main-1.gbk"},
      {"main", "{dir}/%E-%N", kBackup, {"main-1.gbk"}, "{dir}/main-2.gbk"},
      {"main",
       "{dir}/%E-%N",
       kBackup,
       {"main-1.gbk", "main-2.gbk/", "main-4.gbk"},
       "{dir}/main-3.gbk"},
      {"main", "{dir}/%N-%E-%N", kBackup, {"1-main-1.gbk", "1-main-2.gbk"}, "{dir}/2-main-2.gbk"},
      {"main", "", kLog, {}, ""},
      {"main", "1", kLog, {}, "/var/log/fb/main.log"},
      {"main", "yes please", kLog, {}, "/var/log/fb/main.log"},
      {"srv:db/1", "1", kLog, {}, "/var/log/fb/srv_db_1.log"},
      {"main", "/var/log/fb/%E_%D.txt", kLog, {}, "/var/log/fb/main_2024-01-31.txt"},
      {"main", "/var/log/my logs/%E", kLog, {}, "/var/log/my logs/main"},
      {"main", "{dir}/%E-%N.log", kLog, {"main-1.log"}, "{dir}/main-2.log"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& name : c.existing) {
      // A directory takes a number just as a file does, which the "main-2.gbk/" case relies on.
      if (name.back() == '/')
        ASSERT_EQ(mkdir(dir.File(name).c_str(), 0755), 0);
      else
        WriteFile(dir.File(name), "");
    }
    std::string name_template = ReplaceDir(c.name_template, dir.path());
    std::string result = c.kind == kBackup
                             ? MakeBackupFileName(kLocations, c.entry, name_template, Jan31())
                             : MakeLogFileName(kLocations, c.entry, name_template, Jan31());
    EXPECT_EQ(result, ReplaceDir(c.expected, dir.path()))
        << (c.kind == kBackup ? "backup" : "log") << " name of entry \"" << c.entry
        << "\" from template \"" << c.name_template << "\"";
  }
}

TEST(BackupNamingTest, DirectoryAndExtensionAreJoinedAsGiven) {
  BackupLocations bare{"/srv/backups", "/var/log/fb/", "gbk"};
  // No dot is put before the extension, but a slash is put after a directory that lacks one.
  EXPECT_EQ(MakeBackupFileName(bare, "main", "", Jan31()), "/srv/backups/maingbk");
  EXPECT_EQ(MakeBackupFileName(bare, "main", "%E", Jan31()), "/srv/backups/maingbk");
  EXPECT_EQ(MakeLogFileName(bare, "main", "1", Jan31()), "/var/log/fb/main.log");

  BackupLocations empty{"", "", ".gbk"};
  EXPECT_EQ(MakeBackupFileName(empty, "main", "", Jan31()), "/main.gbk");
  EXPECT_EQ(MakeLogFileName(empty, "main", "1", Jan31()), "/main.log");
}

TEST(BackupNamingTest, ExtensionIsTheLastDotAfterTheLastSlash) {
  EXPECT_EQ(ExtractFileExtension("/tmp/main.gbk"), ".gbk");
  EXPECT_EQ(ExtractFileExtension("/tmp/a.b/main"), "");
  EXPECT_EQ(ExtractFileExtension("x.tar.gz"), ".gz");
  EXPECT_EQ(ChangeFileExtension("/tmp/main.gbk", ".gz"), "/tmp/main.gz");
  EXPECT_EQ(ChangeFileExtension("/tmp/a.b/main", ".gz"), "/tmp/a.b/main.gz");
}

}  // namespace
}  // namespace tarnby

namespace tarnby {
namespace {

// A number is free only when the file the backup will really leave behind is
// free: its blanks become "_", and compression turns it into ".gz".
TEST(BackupNamingTest, NumberingLooksAtTheFinalAndTheCompressedName) {
  testing::TempDir dir;
  BackupLocations at{dir.path() + "/", dir.path() + "/", ".gbk"};
  const LocalTime when = Jan31();

  testing::WriteFile(dir.File("my_db-1.gbk"), "old");
  EXPECT_EQ(MakeBackupFileName(at, "db", "my db-%N", when), dir.File("my_db-2.gbk"));

  testing::WriteFile(dir.File("db-1.gz"), "yesterday");
  // db-1.gz is what a compressed db-1 backup would become, so only a compressed backup must skip
  // number 1.
  EXPECT_EQ(MakeBackupFileName(at, "db", "%E-%N", when, /*compressed=*/true),
            dir.File("db-2.gbk"));
  EXPECT_EQ(MakeBackupFileName(at, "db", "%E-%N", when, /*compressed=*/false),
            dir.File("db-1.gbk"));
}

}  // namespace
}  // namespace tarnby
