/*
 * Tests ConfigFile against hand-written files through the ConfigFileTest fixture: the parsing
 * rules for blanks, comments, duplicates and case, the integer and time-of-day readers, section
 * selection, and the exact layout a writable object produces on Flush(). Further tests show that
 * read-only objects, unflushed writers and refused writes leave the file untouched. The error
 * tests put a directory at the path, or a plain file in its parent, to force open and create
 * failures.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "common/error.h"
#include "testsupport/config_fixture.h"

namespace tarnby {
namespace {

using testing::ConfigFileTest;

class ConfigObjectTest : public ConfigFileTest {};

TEST_F(ConfigObjectTest, BlanksAroundNamesKeysAndValuesAreTrimmed) {
  // Blanks, tabs and the carriage return of a CRLF line are trimmed around section names, keys and
  // values.
  Write("  [ Defaults ]  \r\n\t BackupDir  =  /b/ \r\n");
  ConfigFile config(true);
  config.SetSection("Defaults");
  EXPECT_EQ("/b/", config.ReadString("BackupDir"));
}

TEST_F(ConfigObjectTest, CommentsBlankLinesAndStrayKeysVanishOnWrite) {
  Write("Stray=1\n; comment\n\n[A]\n;x=1\nk = v\nno equals here\n\n\n[B]\n");
  ConfigFile config(false);
  config.SetSection("A");
  // A key before any section, a ";" line and a line without "=" are not readable keys.
  EXPECT_FALSE(config.ValueExists("Stray"));
  EXPECT_FALSE(config.ValueExists(";x"));
  EXPECT_FALSE(config.ValueExists("no equals here"));
  config.Flush();
  // The flushed file drops the stray key, the comments and extra blank lines, keeps the line
  // without "=", and ends each section with one blank line.
  EXPECT_EQ("[A]\nk=v\nno equals here\n\n[B]\n\n", Read());
}

TEST_F(ConfigObjectTest, DuplicateSectionsAndKeysUseTheLast) {
  Write("[S]\nk=1\nk=2\nonly=first\n[S]\nk=3\nk=4\n");
  ConfigFile config(false);
  config.SetSection("S");
  // Lookups take the last section of the name and its last matching key, so "only" in the first
  // [S] is not seen.
  EXPECT_EQ("4", config.ReadString("k"));
  EXPECT_FALSE(config.ValueExists("only"));
  // The write replaces the last k, 4 with 5, and the delete removes that line, uncovering 3; the
  // first [S] is written back untouched.
  config.WriteString("k", "5");
  config.DeleteKey("k");
  EXPECT_EQ("3", config.ReadString("k"));
  config.Flush();
  EXPECT_EQ("[S]\nk=1\nk=2\nonly=first\n\n[S]\nk=3\n\n", Read());
}

TEST_F(ConfigObjectTest, NamesAreCaseSignificant) {
  Write("[defaults]\nBackupDir=/lower/\n[Defaults]\nbackupdir=/x/\n");
  ConfigFile config(true);
  config.SetSection("Defaults");
  // Only the exact-case section and key match, so [defaults] and BackupDir are not seen.
  EXPECT_FALSE(config.ValueExists("BackupDir"));
  EXPECT_EQ("/x/", config.ReadString("backupdir"));
}

TEST_F(ConfigObjectTest, NewKeysAndSectionsAreAppended) {
  Write("[A]\nx=1\ny=2\n[B]\nz=3\n");
  ConfigFile config(false);
  config.SetSection("A");
  // A changed key keeps its place, a new key goes to the end of its section and a new section to
  // the end of the file.
  config.WriteString("x", "changed");
  config.WriteString("new", "n");
  config.SetSection("C");
  config.WriteInteger("i", -7);
  config.WriteBool("t", true);
  config.WriteBool("f", false);
  config.Flush();
  EXPECT_EQ("[A]\nx=changed\ny=2\nnew=n\n\n[B]\nz=3\n\n[C]\ni=-7\nt=1\nf=0\n\n", Read());
}

TEST_F(ConfigObjectTest, IntegersAndBooleans) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"12", 12},          {"-5", -5},        {"+7", 7},       {"0x7F", 127},
      {"0X7f", 127},       {"0xFFFFFFFF", -1}, {"0x", 0},       {"0x1G", 0},
      {"abc", 0},          {"", 0},           {"1 2", 0},      {"2147483647", 2147483647},
      {"2147483648", 0},   {"+-3", 0},        {"0x100000000", 0}, {"yes", 0},
  };
  // One key per case, k0 to k15, all in one section.
  std::string text = "[N]\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  Write(text);
  ConfigFile config(true);
  config.SetSection("N");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(cases[i].value, config.ReadInteger(key)) << cases[i].text;
    EXPECT_EQ(cases[i].value != 0, config.ReadBool(key)) << cases[i].text;
  }
  EXPECT_EQ(0, config.ReadInteger("absent"));
  EXPECT_FALSE(config.ReadBool("absent"));
}

TEST_F(ConfigObjectTest, TimesOfDay) {
  const struct {
    const char* text;
    int hour, minute, second;
  } cases[] = {
      {"13:45:07", 13, 45, 7}, {"7:5:3", 7, 5, 3},     {"07:05", 7, 5, 0},
      {"1:02:03 PM", 13, 2, 3}, {"12:00:00 am", 0, 0, 0}, {"23:59:59", 23, 59, 59},
      {"24:00:00", 0, 0, 0},   {"12:60:00", 0, 0, 0},  {"noon", 0, 0, 0},
      {"", 0, 0, 0},           {"13:00:00 PM", 0, 0, 0}, {"1:2:3:4", 0, 0, 0},
  };
  std::string text = "[T]\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    text += "t" + std::to_string(i) + "=" + cases[i].text + "\n";
  Write(text);
  ConfigFile config(true);
  config.SetSection("T");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::chrono::hours(cases[i].hour) + std::chrono::minutes(cases[i].minute) +
                  std::chrono::seconds(cases[i].second),
              config.ReadTime("t" + std::to_string(i)))
        << cases[i].text;
  }
}

TEST_F(ConfigObjectTest, WrittenTimeReadsBackToTheSecond) {
  using namespace std::chrono_literals;
  // 45000 days plus 6 h 7 min 8 s 250 ms; the writer keeps only the time of day to the second, so
  // 06:07:08 is stored.
  const std::chrono::milliseconds when = std::chrono::days(45000) + 6h + 7min + 8s + 250ms;
  // Whole days and milliseconds are dropped.
  {
    ConfigFile config(false);
    config.SetSection("Schedule");
    config.WriteTime("Time", when);
    config.Flush();
  }
  EXPECT_EQ("[Schedule]\nTime=06:07:08\n\n", Read());
  ConfigFile config(true);
  config.SetSection("Schedule");
  EXPECT_EQ(6h + 7min + 8s, config.ReadTime("Time"));
}

TEST_F(ConfigObjectTest, SetSectionReplacesBackslashSelectSectionDoesNot) {
  Write("[a_b]\nk=under\n[a\\b]\nk=back\n[Empty]\n");
  ConfigFile config(true);
  EXPECT_EQ("Default", config.CurrentSection());
  // SetSection reads "a_b" and SelectSection the literal "a\b"; an existing but empty section and
  // a missing one both return false and leave "a\b" current.
  EXPECT_TRUE(config.SetSection("a\\b"));
  EXPECT_EQ("under", config.ReadString("k"));
  EXPECT_TRUE(config.SelectSection("a\\b", false));
  EXPECT_EQ("back", config.ReadString("k"));
  EXPECT_FALSE(config.SelectSection("Empty", false));
  EXPECT_FALSE(config.SelectSection("Missing", false));
  EXPECT_EQ("a\\b", config.CurrentSection());
  EXPECT_TRUE(config.SelectSection("Missing", true));
  EXPECT_EQ("Missing", config.CurrentSection());
}

TEST_F(ConfigObjectTest, SelectedSectionAppearsOnlyWhenWritten) {
  ConfigFile config(false);
  // Selecting with create true adds nothing to the file until a key is written.
  config.SelectSection("Ghost", true);
  config.Flush();
  EXPECT_EQ("", Read());
}

TEST_F(ConfigObjectTest, ReadEntriesDropsFirstScheduleAndDefaults) {
  const struct {
    const char* file;
    std::vector<std::string> names;
  } cases[] = {
      {"[Defaults]\n[x]\n[Schedule]\n[y]\n", {"x", "y"}},
      {"[Defaults]\n[x]\n[Schedule]\n[y]\n[schedule]\n", {"x", "y", "schedule"}},
      {"[DEFAULTS]\n[x]\n[x]\n[defaults]\n", {"x", "x", "defaults"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Write(c.file);
    std::vector<std::string> names = {"stale"};
    ConfigFile(true).ReadEntries(names);
    EXPECT_EQ(c.names, names) << c.file;
  }
}

TEST_F(ConfigObjectTest, EraseSectionRemovesTheLastOfThatName) {
  Write("[A]\nk=1\n[B]\n[A]\nk=2\n");
  ConfigFile config(false);
  config.EraseSection("A");
  // Erasing removes only the last exact-case "A", so "a" matches nothing.
  config.EraseSection("a");
  config.Flush();
  EXPECT_EQ("[A]\nk=1\n\n[B]\n\n", Read());
}

TEST_F(ConfigObjectTest, ReadOnlyUseLeavesTheFileAlone) {
  const std::string original = "; hand written\n[ Defaults ]\nBackupDir = /x/\n\n\n";
  Write(original);
  const struct stat before = testing::StatOf(path_);
  {
    ConfigFile config(true);
    config.SetSection("Defaults");
    // On a read-only object the write and Flush() change nothing on disk; equal inode and
    // modification time show that the file was not rewritten.
    config.WriteString("BackupDir", "/changed/");
    config.Flush();
  }
  const struct stat after = testing::StatOf(path_);
  EXPECT_EQ(original, Read());
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(ConfigObjectTest, WritableObjectWritesOnlyWhenFlushed) {
  {
    // Leaving scope without Flush() writes nothing, since the destructor never saves.
    ConfigFile config(false);
    config.SetSection("A");
    config.WriteString("k", "v");
  }
  EXPECT_FALSE(testing::FileExists(path_));
}

TEST_F(ConfigObjectTest, LineBreaksCannotBeWritten) {
  ConfigFile config(false);
  config.SetSection("A");
  // Each refused write throws before the document changes, so the flushed file is empty.
  EXPECT_THROW(config.WriteString("k", "x\n[Evil]"), ConvertError);
  EXPECT_THROW(config.WriteString("k\r", "x"), ConvertError);
  // SetSection accepts the line break; the write in that section is what gets refused.
  config.SetSection("B\nC");
  EXPECT_THROW(config.WriteInteger("k", 1), ConvertError);
  config.Flush();
  EXPECT_EQ("", Read());
}

TEST_F(ConfigObjectTest, UnreadableFileRaisesOpenError) {
  // A directory at the path cannot be opened as a file.
  ASSERT_EQ(0, mkdir(path_.c_str(), 0755));  // fails for root too
  try {
    ConfigFile config(true);
    FAIL() << "no error";
  } catch (const FileOpenError& e) {
    EXPECT_EQ("Cannot open file \"" + path_ + "\". Is a directory", e.Message());
  }
}

TEST_F(ConfigObjectTest, UnwritableFileRaisesCreateError) {
  testing::WriteFile(dir_.File("plain"), "");
  const std::string path = dir_.File("plain/tarnby.cfg");  // parent is no directory
  // The constructor accepts this path; only Flush() tries to create the file, and that fails.
  ConfigFile config(path, false);
  config.SetSection("A");
  config.WriteString("k", "v");
  try {
    config.Flush();
    FAIL() << "no error";
  } catch (const FileCreateError& e) {
    EXPECT_EQ("Cannot create file \"" + path + "\". Not a directory", e.Message());
  }
}

}  // namespace
}  // namespace tarnby
