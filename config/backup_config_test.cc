/*
 * Exercises the backup entry and defaults functions of backup_config.h against real files, through
 * the ConfigFileTest fixture, which supplies Write() and Read() of the raw file text and the path
 * under test. Each test writes a file by hand, calls a reading or writing function, and compares
 * either the returned structures or the exact bytes left on disk. Base() gives an entry with every
 * field set, Read(name) overlays a section onto it, and Raw() reads one key exactly as stored. The
 * last two tests run writers and a reader on several threads against the same file.
 */
#include "config/backup_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "config/atomic_file.h"
#include "config/config_file.h"
#include "testsupport/config_fixture.h"
#include "config/password_scrambler.h"

namespace tarnby {
namespace {

using testing::ConfigFileTest;

class BackupConfigTest : public ConfigFileTest {
 protected:
  // Every field differs from a default-constructed BackupEntry, so a test can tell which fields a
  // read overwrote and which it left as passed in.
  static BackupEntry Base() {
    BackupEntry base;
    base.server_name = "base-server";
    base.path = "/base/db.fdb";
    base.backup_file = "base.gbk";
    base.log_file = "base.log";
    base.user_name = "BASEUSER";
    base.password = "basepw";
    base.options.Include(BackupOption::kNonTransportable);
    base.days_of_week = 0x7F;
    base.skip = true;
    base.compress = true;
    return base;
  }
  // Overlays section name onto a copy of config (Base() unless given) and fails the test if the
  // read reports false.
  BackupEntry Read(const std::string& name, BackupEntry config = Base()) {
    EXPECT_TRUE(ReadBackupEntry(name, config));
    return config;
  }
  // SelectSection with create true takes the name unchanged, so this reaches a section such as
  // "a\b" that SetSection would turn into "a_b"; "(absent)" keeps a missing key apart from an
  // empty value.
  std::string Raw(const std::string& section, const std::string& key) {
    ConfigFile config(true);
    config.SelectSection(section, true);
    return config.ValueExists(key) ? config.ReadString(key) : "(absent)";
  }
  using ConfigFileTest::Read;
};

TEST_F(BackupConfigTest, MissingFileIsAnEmptyConfiguration) {
  // The aggregate fills backup_dir, log_dir, backup_extension and time in that order; all four
  // start off non-default, so the assertions show that a missing file still overwrites them with
  // fallbacks.
  BackupDefaults defaults{"x", "y", "z", std::chrono::hours(12)};
  EXPECT_TRUE(ReadDefaults(defaults));
  EXPECT_EQ("/tmp/", defaults.backup_dir);
  EXPECT_EQ("/tmp/", defaults.log_dir);
  EXPECT_EQ(".gbk", defaults.backup_extension);
  EXPECT_EQ(std::chrono::milliseconds::zero(), defaults.time);

  // The strings are not in the file and keep their Base() values, while the flags and the day mask
  // come back cleared.
  BackupEntry expected = Base();
  expected.compress = expected.skip = false;
  expected.days_of_week = 0;
  EXPECT_EQ(expected, Read("nothing"));

  // The stale name shows that the list is replaced, not appended to.
  std::vector<std::string> names{"stale"};
  EXPECT_TRUE(ReadBackupNames(names));
  EXPECT_TRUE(names.empty());
  // None of the reads creates the file.
  EXPECT_FALSE(testing::FileExists(path_));
}

TEST_F(BackupConfigTest, DefaultsFallBackKeyByKey) {
  Write("[Defaults]\nBackupDir=/b/\n[Schedule]\nTime=02:30:00\n");
  BackupDefaults defaults;
  ReadDefaults(defaults);
  // LogDir is absent, so it follows BackupDir; "02:30:00" gives 2 h 30 min, that is 9,000,000 ms.
  EXPECT_EQ("/b/", defaults.log_dir);
  EXPECT_EQ(std::chrono::hours(2) + std::chrono::minutes(30), defaults.time);

  // Keys present with empty values count as set and give empty strings rather than fallbacks;
  // LogDir again follows the now empty BackupDir, and "soon" does not parse as a time, which
  // yields zero.
  Write("[Defaults]\nBackupDir=\nBackupExtension=\n[Schedule]\nTime=soon\n");
  ReadDefaults(defaults);
  EXPECT_EQ("", defaults.backup_dir);
  EXPECT_EQ("", defaults.log_dir);
  EXPECT_EQ("", defaults.backup_extension);
  EXPECT_EQ(std::chrono::milliseconds::zero(), defaults.time);
}

TEST_F(BackupConfigTest, WriteDefaultsLayoutAndEmptyFields) {
  Write("[Defaults]\nServerName=keep\nLogdir=/old-logs/\n");
  const std::chrono::milliseconds time =
      std::chrono::hours(23) + std::chrono::minutes(5) + std::chrono::seconds(9);
  // The empty log_dir writes no key and the old Logdir line does not survive, while ServerName,
  // which is no defaults field, stays where it was; the time is written as hh:mm:ss.
  EXPECT_TRUE(WriteDefaults({"/b/", "", ".fbk", time}));
  EXPECT_EQ("[Defaults]\nServerName=keep\nBackupDir=/b/\nBackupExtension=.fbk\n\n"
            "[Schedule]\nTime=23:05:09\n\n",
            Read());
  BackupDefaults defaults;
  // Reading back, the missing LogDir falls back to BackupDir again.
  ReadDefaults(defaults);
  EXPECT_EQ("/b/", defaults.log_dir);
  EXPECT_EQ(time, defaults.time);
}

TEST_F(BackupConfigTest, NewEntryKeysInFixedOrderAndRoundTrip) {
  BackupEntry config = Base();
  config.options = ParseBackupOptions("IgnoreLimbo,MetadataOnly");
  // A password holding a NUL and a 0xFF byte checks that scrambling keeps arbitrary bytes.
  config.password = std::string("p\0w\xff", 4);
  EXPECT_TRUE(WriteBackupEntry("db1", config));

  const std::string text = Read();
  const std::string expected_start =
      "[db1]\nServerName=base-server\nPath=/base/db.fdb\nBackupFile=base.gbk\n"
      "LogFile=base.log\nUserName=BASEUSER\nPassword=*+*";
  ASSERT_EQ(expected_start, text.substr(0, expected_start.size()));
  // The scrambled text after the "*+*" marker is not compared; the check resumes at the line end
  // that follows it.
  const size_t end = text.find('\n', expected_start.size());
  EXPECT_EQ("\nOptions=IgnoreLimbo,MetadataOnly\nCompress=1\nSkip=1\nDaysOfWeek=127\n\n",
            text.substr(end));
  // Reading into an empty entry must recover every field, the binary password included.
  EXPECT_EQ(config, Read("db1", BackupEntry{}));
}

TEST_F(BackupConfigTest, OverlayKeepsAbsentStringsButResetsFlags) {
  // The empty UserName key is present, so it replaces the base value; absent keys such as
  // ServerName keep theirs.
  Write("[e]\nPath=/e.fdb\nUserName=\n");
  BackupEntry expected = Base();
  expected.path = "/e.fdb";
  expected.user_name = "";
  expected.compress = expected.skip = false;
  expected.days_of_week = 0;
  EXPECT_EQ(expected, Read("e"));
}

TEST_F(BackupConfigTest, EmptyFieldsDeleteKeysButEmptyPasswordIsStored) {
  Write("[e]\nServerName=old\nOptions=IgnoreLimbo\n");
  BackupEntry config;  // every string empty, no options
  // Empty strings and an empty option set remove ServerName and Options instead of storing blanks,
  // yet Password is still written with its marker.
  WriteBackupEntry("e", config);
  EXPECT_EQ("(absent)", Raw("e", "ServerName"));
  EXPECT_EQ("(absent)", Raw("e", "Options"));
  EXPECT_EQ("*+*", Raw("e", "Password").substr(0, 3));

  // With the keys gone, reading falls back to the base values, and the stored empty password reads
  // back as "".
  const BackupEntry read = Read("e");
  EXPECT_EQ("base-server", read.server_name);
  EXPECT_EQ(Base().options, read.options);
  EXPECT_EQ("", read.password);
}

TEST_F(BackupConfigTest, StoredPasswords) {
  const struct {
    const char* stored;
    std::string password;
  } cases[] = {
      {"*+*A0w13pVz/pb", "Ab"},  // scrambled by hand
      {"*+*", ""},
      {"*+*w", "\x01"},
      {"plain", "plain"},
      {"*+", "*+"},
      {"", ""},
  };
  // Only a value starting with the full "*+*" marker is unscrambled; "plain", the short "*+" and
  // an empty value come back as stored.
  for (const auto& c : cases) {
    Write(std::string("[e]\nPassword=") + c.stored + "\n");
    EXPECT_EQ(c.password, Read("e").password) << c.stored;
  }
}

TEST_F(BackupConfigTest, DaysOfWeekKeepsTheLowByte) {
  const struct {
    const char* stored;
    uint8_t days;
  } cases[] = {{"300", 44}, {"0x7F", 127}, {"Monday", 0}, {"-1", 255}, {"255", 255}};
  // Only the low byte is kept: 300 is 256 + 44, "-1" keeps 255, and "Monday" does not parse and
  // gives 0. Skip=2 is non-zero and so true, while "yes" is no integer and reads as false.
  for (const auto& c : cases) {
    Write(std::string("[e]\nDaysOfWeek=") + c.stored + "\nSkip=2\nCompress=yes\n");
    const BackupEntry read = Read("e");
    EXPECT_EQ(c.days, read.days_of_week) << c.stored;
    EXPECT_TRUE(read.skip);
    EXPECT_FALSE(read.compress);
  }
}

TEST_F(BackupConfigTest, OptionNames) {
  const struct {
    const char* text;
    uint8_t bits;
  } cases[] = {
      {"MetadataOnly,ignorelimbo,Bogus", 0b000110},
      {"IGNORECHECKSUMS,,ConvertExtTables,", 0b100001},
      {" IgnoreLimbo,NonTransportable ", 0},
      {"NoGarbageCollection", 0b001000},
      {"", 0},
  };
  // Names match without regard to case, unknown and empty items are dropped, and a leading or
  // trailing blank makes a name unknown, so the third case yields no bits.
  for (const auto& c : cases) EXPECT_EQ(c.bits, ParseBackupOptions(c.text).bits) << c.text;

  EXPECT_EQ("IgnoreLimbo,MetadataOnly", FormatBackupOptions(BackupOptions{0b000110}));
  EXPECT_EQ("", FormatBackupOptions(BackupOptions{}));
  const BackupOptions all{0b111111};
  // Formatting all six bits and parsing the text again must give the same set.
  EXPECT_EQ(all, ParseBackupOptions(FormatBackupOptions(all)));
}

TEST_F(BackupConfigTest, BackslashNamesWriteExactlyButReadWithUnderscore) {
  Write("[a_b]\nPath=/under.fdb\n");
  BackupEntry config;
  config.path = "/back.fdb";
  // The write goes to the section named exactly "a\b" while the read finds "a_b"; the delete also
  // removes "a\b", so "a_b" is the only name left.
  WriteBackupEntry("a\\b", config);
  EXPECT_EQ("/back.fdb", Raw("a\\b", "Path"));
  EXPECT_EQ("/under.fdb", Read("a\\b").path);
  DeleteBackupEntry("a\\b");
  std::vector<std::string> names;
  ReadBackupNames(names);
  EXPECT_EQ(std::vector<std::string>{"a_b"}, names);
}

TEST_F(BackupConfigTest, DefaultEntryIsTheDefaultsSection) {
  Write("[Defaults]\nBackupDir=/b/\nServerName=dflt\n[x]\n");
  // Only "(default)" in any case becomes "Defaults"; the plural form stays as it is.
  EXPECT_EQ("Defaults", NormalizeEntryName("(DeFault)"));
  EXPECT_EQ("(defaults)", NormalizeEntryName("(defaults)"));
  EXPECT_EQ("dflt", Read("(DEFAULT)").server_name);
  // Deleting the default entry erases the whole Defaults section, BackupDir included.
  DeleteBackupEntry("(Default)");
  EXPECT_EQ("[x]\n\n", Read());
}

TEST_F(BackupConfigTest, DeleteIsQuietForMissingEntries) {
  // With two [x] sections only the last is removed, and a missing name still reports success.
  Write("[x]\nPath=p\n[y]\n[x]\nPath=q\n");
  EXPECT_TRUE(DeleteBackupEntry("nope"));
  EXPECT_TRUE(DeleteBackupEntry("x"));
  EXPECT_EQ("[x]\nPath=p\n\n[y]\n\n", Read());
}

TEST_F(BackupConfigTest, ReadingNeverChangesTheFile) {
  // The comment, the blanks around names and the blank line would not survive a rewrite, so
  // unchanged text, inode and modification time together show that no read wrote the file.
  const std::string original =
      "; kept as typed\n[ Defaults ]\nBackupDir = /b/\n\n[x]\nPassword=*+*A0w13pVz/pb\n";
  Write(original);
  const struct stat before = testing::StatOf(path_);
  BackupDefaults defaults;
  ReadDefaults(defaults);
  Read("x");
  Read("(default)");
  std::vector<std::string> names;
  ReadBackupNames(names);
  const struct stat after = testing::StatOf(path_);
  EXPECT_EQ(original, ConfigFileTest::Read());
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(BackupConfigTest, FileErrorsReachTheCaller) {
  // A directory at the file's path cannot be opened, so both reading and writing defaults fail
  // with FileOpenError.
  ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
  BackupDefaults defaults;
  EXPECT_THROW(ReadDefaults(defaults), FileOpenError);
  EXPECT_THROW(WriteDefaults(defaults), FileOpenError);

  testing::WriteFile(dir_.File("plain"), "");
  // Under a plain file, reading still succeeds, but writing cannot create the file, and deleting
  // an entry that does not exist still attempts the write.
  testing::StartWithArgs({"-c", dir_.File("plain/tarnby.cfg")});
  EXPECT_TRUE(ReadDefaults(defaults));
  EXPECT_THROW(WriteBackupEntry("x", BackupEntry{}), FileCreateError);
  EXPECT_THROW(DeleteBackupEntry("x"), FileCreateError);
}

// Remote connections write from their own threads; no change may be lost.
TEST_F(BackupConfigTest, ConcurrentWritersKeepEveryChange) {
  // Ten entries on each of four threads give forty names; each write rewrites the whole file, so a
  // lost update would drop a name or a path.
  constexpr int kThreads = 4, kEntries = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        BackupEntry config;
        config.path = Format("/db/%d-%d.fdb", t, i);
        WriteBackupEntry(Format("e%d-%d", t, i), config);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> names;
  ReadBackupNames(names);
  ASSERT_EQ(static_cast<size_t>(kThreads * kEntries), names.size());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEntries; ++i)
      EXPECT_EQ(Format("/db/%d-%d.fdb", t, i), Read(Format("e%d-%d", t, i)).path);
}

// The daemon reads while the remote service writes: it sees the old or the new
// file, never a partial one.
TEST_F(BackupConfigTest, ReaderNeverSeesAPartialFile) {
  // Every section the writers produce ends with a blank line, so a file that lacks BackupDir or
  // the leading "anchor" entry, or does not end in "\n\n", is counted as partial.
  Write("[Defaults]\nBackupDir=/b/\n\n[anchor]\nPath=/a.fdb\n\n");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      BackupDefaults defaults;
      ReadDefaults(defaults);
      std::vector<std::string> names;
      ReadBackupNames(names);
      const std::string text = ReadWholeFile(path_).value_or("");
      if (defaults.backup_dir != "/b/" || names.empty() || names[0] != "anchor" ||
          text.size() < 2 || text.substr(text.size() - 2) != "\n\n")
        ++bad;
      ++reads;
    }
  });
  // Paths of 2000 characters make each file large; after every fifth write one entry is deleted,
  // with i = 4, 9, 14, 19, 24 and 29 removing e1, e0, e2, e1, e0 and e2.
  for (int i = 0; i < 30; ++i) {
    BackupEntry config;
    config.path = std::string(2000, 'p');
    WriteBackupEntry(Format("e%d", i % 5), config);
    if (i % 5 == 4) DeleteBackupEntry(Format("e%d", i % 3));
  }
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace tarnby
