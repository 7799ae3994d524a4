// The outcome of one entry, which what follows an entry (its record, checks and
// alerts) relies on; the messages and bytes are the round's tests' business.
#include "backup/entry_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <vector>

#include "backup/backup_round.h"
#include "config/locations.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_client_test.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets a file's modification time to now + offset seconds.
void Touch(const std::string& path, int offset) {
  // Reads the real-time clock, shifts it by offset, and sets both access and modification time to
  // that value. With +3600 the tests make a file look written by the backup under way; with -3600
  // it looks older than the backup, which the entry reports as "was not written by this backup".
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += offset;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets a fresh temporary directory that serves as both the backup and the log directory,
// so every file the entry names (e.gbk, e.log, e.gz, e.zst) lands there and can be checked by
// name.
class EntryBackupTest : public testing::ProcessFakeClientTest {
 protected:
  // Runs once for the whole suite, before any test's SetUp.
  static void SetUpTestSuite() { UseFake(FAKE_FBCLIENT); }
  void SetUp() override {
    ProcessFakeClientTest::SetUp();
    locations_.backup_dir = dir_.path();
    locations_.log_dir = dir_.path();
    // With this extension, entry "e" backs up to e.gbk, the name the tests prepare and expect.
    locations_.backup_extension = ".gbk";
  }

  // An empty server is recorded as "localhost" in the outcome, so Entry("", ...) stands for an
  // entry on this machine.
  static BackupEntry Entry(const std::string& server, bool compress) {
    BackupEntry entry;
    entry.server_name = server;
    entry.path = "/data/e.fdb";
    entry.user_name = "SYSDBA";
    entry.password = "masterkey";
    entry.compress = compress;
    return entry;
  }

  // Default policy and settings; info messages are dropped and errors collected. summary and
  // progress stay null, which checks that the entry runs without those optional callbacks.
  EntryOutcome BackUp(const BackupEntry& entry) {
    return BackUpEntry("e", entry, EntryPolicy{}, RoundSettings{}, locations_,
                       {[](const std::string&) {},
                        [this](const std::string& message) { errors_.push_back(message); }});
  }

  // With the policy and settings given, and summaries and progress collected.
  EntryOutcome BackUp(const BackupEntry& entry, const EntryPolicy& policy,
                      const RoundSettings& settings) {
    // Same as above, but summaries and progress reports are kept for the test to inspect.
    EntryReporter reporter{[](const std::string&) {},
                           [this](const std::string& message) { errors_.push_back(message); }};
    reporter.summary = [this](const std::string& message) { summaries_.push_back(message); };
    reporter.progress = [this](const EntryProgress& progress) { progress_.push_back(progress); };
    return BackUpEntry("e", entry, policy, settings, locations_, reporter);
  }

  // A backup as if the server had just written it.
  std::string WriteBackup(const std::string& content) {
    // Writes to the name the entry will use and dates the file an hour ahead, so the entry takes
    // it as the server's fresh output and compresses it.
    const std::string backup = dir_.File("e.gbk");
    WriteFile(backup, content);
    Touch(backup, 3600);
    return backup;
  }

  TempDir dir_;
  BackupLocations locations_;
  // Collected by the reporter's error callback; tests that loop over cases clear it first, because
  // the fixture lives through the whole loop.
  std::vector<std::string> errors_;
  std::vector<std::string> summaries_;
  std::vector<EntryProgress> progress_;
};

TEST_F(EntryBackupTest, LocalCompressedEntryNamesEveryFileWithItsSize) {
  const std::string backup = dir_.File("e.gbk");
  WriteFile(backup, "backup bytes");
  Touch(backup, 3600);  // as if the server had written it during this backup
  BackupEntry entry = Entry("", true);
  // With log_file set, the outcome names e.log in the log directory. Without it, log_file stays
  // empty.
  entry.log_file = "1";

  const EntryOutcome outcome = BackUp(entry);

  EXPECT_EQ(outcome.entry, "e");
  EXPECT_EQ(outcome.result, EntryResult::kOk);
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(outcome.reported_errors.empty());
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(outcome.server, "localhost");
  EXPECT_EQ(outcome.database, "/data/e.fdb");
  EXPECT_EQ(outcome.log_file, dir_.File("e.log"));
  ASSERT_EQ(outcome.files.size(), 1u);
  const BackupFileOutcome& file = outcome.files[0];
  EXPECT_EQ(file.path, backup);
  // 12 is the length of "backup bytes". The size is taken before the file is replaced by its
  // compressed copy.
  EXPECT_EQ(file.size, 12u);
  EXPECT_TRUE(file.compressed());
  // The default policy gives zlib output under the .gz name. The original e.gbk is removed once
  // the copy is complete.
  EXPECT_EQ(file.compressed_path, dir_.File("e.gz"));
  EXPECT_EQ(file.compressed_size, ReadFile(dir_.File("e.gz")).size());
  EXPECT_FALSE(FileExists(backup));
  EXPECT_LE(outcome.started, outcome.ended);
}

// A backup the server wrote elsewhere has no size here, even when a file of the
// same name happens to exist on this machine.
TEST_F(EntryBackupTest, RemoteServersFilesAreNotLookedAt) {
  WriteFile(dir_.File("e.gbk"), "a local file of that name");
  // The local file is dated as fresh, so only the remote server, not the file's age, keeps the
  // entry away from it.
  Touch(dir_.File("e.gbk"), 3600);
  const EntryOutcome outcome = BackUp(Entry("db1", true));
  EXPECT_EQ(outcome.result, EntryResult::kOk);
  EXPECT_EQ(outcome.server, "db1");
  EXPECT_EQ(outcome.log_file, "");
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].size, std::nullopt);
  EXPECT_FALSE(outcome.files[0].compressed());
  EXPECT_TRUE(FileExists(dir_.File("e.gbk")));
}

TEST_F(EntryBackupTest, RefusedAttachIsTheOutcomesError) {
  // The numeric codes are passed through to the fake as given. The message's trailing period is
  // gone from the outcome's error.
  fake_->Fail("isc_service_attach", -902, 335544472, "Your user name and password are not defined.");
  const EntryOutcome outcome = BackUp(Entry("", false));
  EXPECT_EQ(outcome.result, EntryResult::kFailed);
  EXPECT_EQ(outcome.error, "Your user name and password are not defined");
  const std::vector<std::string> reported = {
      "An unexpected error occurred while backing up entry \"e\": Your user name and password "
      "are not defined"};
  EXPECT_EQ(outcome.reported_errors, reported);
  EXPECT_EQ(errors_, reported);
  // The file is named even though the attach failed, because naming comes before the server is
  // contacted. Its size stays unknown.
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].path, dir_.File("e.gbk"));
  EXPECT_EQ(outcome.files[0].size, std::nullopt);
}

// A compression that does not happen is an error of the entry, not its failure: the
// backup is there, uncompressed, with its size.
TEST_F(EntryBackupTest, FileNotWrittenByThisBackupStaysUncompressedAndIsReported) {
  const std::string backup = dir_.File("e.gbk");
  // 18 bytes, dated an hour back below, so the compression is refused while the file and its size
  // are still reported.
  WriteFile(backup, "last week's backup");
  Touch(backup, -3600);
  // Upper case still counts as this machine, so the local file is examined.
  const EntryOutcome outcome = BackUp(Entry("LOCALHOST", true));
  EXPECT_EQ(outcome.result, EntryResult::kOk);
  EXPECT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.reported_errors.size(), 1u);
  EXPECT_NE(outcome.reported_errors[0].find("was not written by this backup"), std::string::npos)
      << outcome.reported_errors[0];
  EXPECT_EQ(outcome.reported_errors, errors_);
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].size, 18u);
  EXPECT_FALSE(outcome.files[0].compressed());
}

// The format and level an entry asks for are checked before the backup; one it cannot
// have is the entry's error, and the backup is still made, uncompressed.
TEST_F(EntryBackupTest, RefusedCompressionSettingsLeaveTheBackupUncompressed) {
  // The third case shows that an empty format is treated as zlib when checking the level. The
  // thread count comes from the round's settings, not the entry's policy.
  struct Case {
    std::string format;
    int level;
    int threads;
    std::string reason;
  } cases[] = {
      {"lz4", 0, 0, "CompressFormat \"lz4\" is not a format: use zlib or zstd"},
      {"zlib", 10, 0, "Compression level 10 is not valid for zlib: the allowed range is 1 to 9"},
      {"", -1, 0, "Compression level -1 is not valid for zlib"},
      {"zstd", 20, 0, "Compression level 20 is not valid for zstd: the allowed range is 1 to 19"},
      {"zstd", 3, 65, "Compression thread count 65 is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    errors_.clear();
    // Rewritten for each case with a fresh time, since no earlier case may have touched it.
    const std::string backup = WriteBackup("backup bytes");
    EntryPolicy policy;
    policy.compress_format = c.format;
    policy.compress_level = c.level;
    RoundSettings settings;
    settings.compress_threads = c.threads;
    const EntryOutcome outcome = BackUp(Entry("", true), policy, settings);
    EXPECT_EQ(outcome.result, EntryResult::kOk);
    ASSERT_EQ(errors_.size(), 1u);
    // rfind at position 0 returns 0 only when the message starts with this text, so this checks a
    // prefix and allows more text after the reason.
    EXPECT_EQ(errors_[0].rfind("The backup of entry \"e\" is made uncompressed: " + c.reason, 0),
              0u)
        << errors_[0];
    ASSERT_EQ(outcome.files.size(), 1u);
    EXPECT_FALSE(outcome.files[0].compressed());
    EXPECT_EQ(outcome.files[0].size, 12u);
    EXPECT_EQ(ReadFile(backup), "backup bytes");
    // A refused setting must leave no compressed file of either format behind.
    EXPECT_FALSE(FileExists(dir_.File("e.gz")) || FileExists(dir_.File("e.zst")));
  }
}

// Each format under its own name, read back by its own tool; any level and thread count
// inflates to the backup.
TEST_F(EntryBackupTest, CompressedCopyTakesTheFormatsNameAndLevel) {
  // "Zlib" checks that the format name ignores letter case. Level 0 and thread count 0 take the
  // format's defaults.
  struct Case {
    std::string format;
    int level;
    int threads;
    std::string name;
  } cases[] = {
      {"", 0, 0, "e.gz"},      {"zlib", 1, 1, "e.gz"},   {"Zlib", 9, 2, "e.gz"},
      {"zstd", 0, 0, "e.zst"}, {"zstd", 19, 1, "e.zst"},
  };
  std::string content;
  // 7919LL keeps the product in 64 bits: 299999 * 7919 is about 2.38e9, beyond a 32-bit int. The
  // result is several hundred thousand numbers of varying width, separated by spaces.
  for (int i = 0; i < 300000; ++i) content += std::to_string(i * 7919LL % 100003) + ' ';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.level) + " " + std::to_string(c.threads));
    errors_.clear();
    const std::string backup = WriteBackup(content);
    EntryPolicy policy;
    policy.compress_format = c.format;
    policy.compress_level = c.level;
    RoundSettings settings;
    settings.compress_threads = c.threads;
    const EntryOutcome outcome = BackUp(Entry("", true), policy, settings);
    // The message is streamed only when the expectation fails, that is when errors_ has a first
    // element.
    EXPECT_TRUE(errors_.empty()) << errors_[0];
    ASSERT_EQ(outcome.files.size(), 1u);
    EXPECT_EQ(outcome.files[0].compressed_path, dir_.File(c.name));
    EXPECT_FALSE(FileExists(backup));
    std::string restored;
    if (c.name == "e.gz") {
      // A stream that does not inflate gives a text that cannot equal the content, so the
      // comparison below fails instead of the test throwing.
      restored = testing::InflateZlib(ReadFile(dir_.File(c.name))).value_or("not a zlib stream");
    } else {
      // The decompressed output goes to "out", which is read back and then deleted.
      testing::ChildProcess zstd({"/usr/bin/zstd", "-dc", dir_.File(c.name)}, dir_.File("out"));
      EXPECT_EQ(zstd.ExitCode(), 0);
      restored = ReadFile(dir_.File("out"));
      unlink(dir_.File("out").c_str());
    }
    // Compared as a bool, so a mismatch does not print two strings of several megabytes.
    EXPECT_TRUE(restored == content);
    // Removed so the next case with the same format name starts without a leftover compressed
    // file.
    unlink(dir_.File(c.name).c_str());
  }
}

TEST_F(EntryBackupTest, SummaryGivesSizesTimesAndRates) {
  struct Case {
    std::string server;
    bool compress;
    std::string pattern;
  } cases[] = {
      {"", true,
       R"(Backup of entry "e": 1\.5 MB in 00:00:0\d( \(\d+\.\d MB/s\))?, compressed to )"
       R"(0\.\d MB \(\d+\.\d%\) in 00:00:0\d( \(\d+\.\d MB/s\))?)"},
      {"localhost", false, R"(Backup of entry "e": 1\.5 MB in 00:00:0\d( \(\d+\.\d MB/s\))?)"},
      {"db1", true, R"(Backup of entry "e": written on server "db1" in 00:00:0\d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    summaries_.clear();
    progress_.clear();
    WriteBackup(std::string(1500000, 'x'));
    const EntryOutcome outcome =
        BackUp(Entry(c.server, c.compress), EntryPolicy{}, RoundSettings{});
    EXPECT_EQ(outcome.result, EntryResult::kOk);
    ASSERT_EQ(summaries_.size(), 1u);
    EXPECT_TRUE(std::regex_match(summaries_[0], std::regex(c.pattern))) << summaries_[0];
    ASSERT_FALSE(progress_.empty());
    EXPECT_TRUE(progress_.back().finished);
    EXPECT_EQ(progress_.back().entry, "e");
    // A remote backup's size is unknown here, so the last report stays at 0. Locally it is the
    // 1,500,000 bytes written above.
    EXPECT_EQ(progress_.back().backed_up, c.server == "db1" ? 0u : 1500000u);
    // Only the compressed file is removed. An uncompressed e.gbk is simply overwritten by the next
    // case's WriteBackup.
    unlink(dir_.File("e.gz").c_str());
  }
}

// Through the round: the policy keys of the file choose the format, the summary line is
// an info message only when asked for, and progress reaches the round's callback.
TEST_F(EntryBackupTest, RoundPassesPolicySummaryAndProgressThrough) {
  const std::string config = dir_.File("tarnby.conf");
  // CompressFormat comes from [Defaults], and Compress and CompressLevel from the entry. With no
  // ServerName the entry is local, so the backup must end up as e.zst.
  WriteFile(config, "[Defaults]\nBackupDir=" + dir_.path() +
                        "\nCompressFormat=zstd\n[e]\nPath=/data/e.fdb\nUserName=SYSDBA\n"
                        "Compress=1\nCompressLevel=19\n");
  const char* argv[] = {"tarnby", "-c", config.c_str()};
  // Reads the file written above; the round built below takes its entries from this configuration.
  ConfigStartup(3, const_cast<char**>(argv));
  struct Case {
    bool info_enabled;
    bool summaries;
    bool summary_shown;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.info_enabled) + std::to_string(c.summaries));
    WriteBackup("backup bytes");
    std::vector<std::string> messages;
    std::vector<EntryProgress> progress;
    BackupRoundOptions options;
    options.info_enabled = c.info_enabled;
    options.entry_summaries = c.summaries;
    options.on_info = [&](const std::string& m) { messages.push_back("I " + m); };
    options.on_error = [&](const std::string& m) { messages.push_back("E " + m); };
    options.on_progress = [&](const EntryProgress& p) { progress.push_back(p); };
    BackupRound round(std::move(options));
    round.Run();

    EXPECT_EQ(round.FailureCount(), 0);
    EXPECT_TRUE(FileExists(dir_.File("e.zst")));
    EXPECT_FALSE(FileExists(dir_.File("e.gbk")));
    std::vector<std::string> expected;
    // Without a LogFile key the entry reports "No log file". With info disabled, no info lines are
    // expected at all.
    if (c.info_enabled)
      expected = {"I Processing 1 backup entries.",
                  "I Backing up entry \"e\": Database \"/data/e.fdb\" on server \"localhost\"",
                  "I   Using backup file: " + dir_.File("e.gbk"), "I   No log file"};
    if (c.summary_shown) {
      ASSERT_EQ(messages.size(), expected.size() + 1);
      // 12 bytes round to 0.0 MB. Only the start of the line is checked, since times and rates
      // vary.
      EXPECT_EQ(messages.back().rfind("I Backup of entry \"e\": 0.0 MB in ", 0), 0u)
          << messages.back();
      messages.pop_back();
    }
    EXPECT_EQ(messages, expected);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.back().finished);
    // Progress reaches the round's callback with the local file's 12 bytes in its final report.
    EXPECT_EQ(progress.back().backed_up, 12u);
    unlink(dir_.File("e.zst").c_str());
  }
  // Called again with only the program name, without the -c option pointing at this test's file.
  ConfigStartup(1, const_cast<char**>(argv));
}

}  // namespace
}  // namespace tarnby
