// The backup round against the real server on 127.0.0.1 and the real client library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "backup/backup_round.h"
#include "config/locations.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::FileExists;
using testing::FileNamesIn;
using testing::ReadFile;
using testing::RestoreAndSummarize;
using testing::RowSummary;
using testing::TempDir;
using testing::WriteFile;

// Inflates a zlib stream (the daemon's ".gz") into a plain file.
void Inflate(const std::string& source, const std::string& target) {
  // ASSERT_TRUE on an empty result returns from this helper only, before WriteFile is reached;
  // gtest still records the failure against the calling test.
  std::optional<std::string> out = testing::InflateZlib(ReadFile(source));
  ASSERT_TRUE(out.has_value()) << source << " is not exactly one complete zlib stream";
  WriteFile(target, *out);
}

// What one round reported, in order; -1 marks a backup count that was never filled in.
struct RoundResult {
  std::vector<std::string> messages;  // "I text" for info, "E text" for errors
  int backup_count = -1;
};

class BackupRoundFirebirdTest : public testing::FirebirdDatabaseTest {
 protected:
  RoundResult RunRound(const std::string& config_text, bool info_enabled) {
    const std::string path = config_dir_.File("tarnby.conf");
    WriteFile(path, config_text);
    const char* argv[] = {"tarnby", "-c", path.c_str()};
    ConfigStartup(3, const_cast<char**>(argv));

    RoundResult result;
    BackupRoundOptions options;
    options.info_enabled = info_enabled;
    // The lambdas hold result by reference; the round is destroyed before this function returns,
    // so they never outlive it.
    options.on_info = [&](const std::string& m) { result.messages.push_back("I " + m); };
    options.on_error = [&](const std::string& m) { result.messages.push_back("E " + m); };
    BackupRound round(std::move(options));
    round.Run();
    result.backup_count = round.BackupCount();
    // In these tests every error is a counted failure: none sets a catalog, metrics file or alert
    // command, whose errors are reported without being counted.
    EXPECT_EQ(round.FailureCount(),
              std::count_if(result.messages.begin(), result.messages.end(),
                            [](const std::string& m) { return m[0] == 'E'; }));
    return result;
  }

  // One entry section for the fixture's database, logged in as SYSDBA with the fixture's password;
  // extra holds further key lines, each ending in a newline.
  std::string Entry(const std::string& name, const std::string& extra) const {
    return "[" + name + "]\nPath=" + database_ + "\nUserName=SYSDBA\nPassword=" + password() +
           "\n" + extra;
  }
  // BackupDir is the fixture's directory, which also holds db.fdb, so the file listings below
  // include it.
  std::string Defaults() const { return "[Defaults]\nBackupDir=" + dir().path() + "\n"; }

  TempDir config_dir_;
};

TEST_F(BackupRoundFirebirdTest, LocalBackupWithLogAndCompressionRestoresTheSameRows) {
  // Info is enabled, so the expected lines include the per-entry ones; without ServerName the
  // backup is written on this machine (shown as localhost) and Compress=1 turns good.gbk into
  // good.gz.
  RoundResult result = RunRound(Defaults() + Entry("good", "LogFile=1\nCompress=1\n"), true);

  EXPECT_EQ(result.messages, (std::vector<std::string>{
                                 "I Processing 1 backup entries.",
                                 "I Backing up entry \"good\": Database \"" + database_ +
                                     "\" on server \"localhost\"",
                                 "I   Using backup file: " + dir().File("good.gbk"),
                                 "I   Using log file: " + dir().File("good.log"),
                             }));
  EXPECT_EQ(result.backup_count, 1);
  // The backup was replaced by its compressed copy; nothing temporary is left.
  EXPECT_EQ(FileNamesIn(dir().path()), (std::set<std::string>{"db.fdb", "good.gz", "good.log"}));

  const std::string log = ReadFile(dir().File("good.log"));
  // rfind at position 0 tests that the log starts with the tool's output; the loop below checks
  // that each line feed has a carriage return before it, and the log cannot begin with a line
  // feed.
  EXPECT_EQ(log.rfind("gbak:", 0), 0u) << log;
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    ASSERT_EQ(log[at - 1], '\r') << "bare line feed at byte " << at;

  // The compressed backup is inflated back to a plain backup and restored into a new database;
  // equal row summaries show the round's output holds the same data.
  const std::string restored_backup = dir().File("restored.gbk");
  Inflate(dir().File("good.gz"), restored_backup);
  RowSummary original = testing::SummarizeRows(database_);
  EXPECT_EQ(original.count, 200);
  EXPECT_EQ(RestoreAndSummarize(restored_backup, dir().File("restored.fdb")), original);
}

TEST_F(BackupRoundFirebirdTest, MetadataOnlyBackupRestoresTablesWithoutRows) {
  // With info disabled a good entry produces no message at all.
  RoundResult result = RunRound(Defaults() + Entry("meta", "Options=MetadataOnly\n"), false);
  EXPECT_EQ(result.messages, std::vector<std::string>{});
  EXPECT_EQ(result.backup_count, 1);
  // The restored metadata-only backup holds the tables but a zero row summary.
  EXPECT_EQ(RestoreAndSummarize(dir().File("meta.gbk"), dir().File("meta.fdb")),
            (RowSummary{0, 0}));
}

TEST_F(BackupRoundFirebirdTest, WrongPasswordAndMissingPathAreReported) {
  // nopath has no Path and is reported as unusable; wrongpw points at the real database with a
  // wrong password.
  RoundResult result =
      RunRound(Defaults() + "[nopath]\nUserName=SYSDBA\n" + "[wrongpw]\nPath=" + database_ +
                   "\nUserName=SYSDBA\nPassword=not-" + password() + "\n",
               false);
  // The server's refusal is reported as the round words it, without a trailing period.
  EXPECT_EQ(result.messages,
            (std::vector<std::string>{
                "E No backup data found for nopath",
                "E An unexpected error occurred while backing up entry \"wrongpw\": Your user "
                "name and password are not defined. Ask your database administrator to set up "
                "a Firebird login",
            }));
  EXPECT_EQ(result.backup_count, 0);
  // A refused login leaves no backup file behind.
  EXPECT_FALSE(FileExists(dir().File("wrongpw.gbk")));
}


// The server fails the backup after the service has started: with and without
// output to read, the entry is an error, not counted and nothing is compressed.
TEST_F(BackupRoundFirebirdTest, FailureAfterTheStartIsReportedAndNotCounted) {
  // Both entries point at a database file that does not exist, so the server fails only once the
  // service opens it.
  const std::string entry = "UserName=SYSDBA\nPassword=" + password() +
                            "\nPath=" + dir().File("missing.fdb") + "\nCompress=1\n";
  RoundResult result =
      RunRound(Defaults() + "[logged]\nLogFile=1\n" + entry + "[quiet]\n" + entry, false);
  // Info is disabled, so only the two errors remain; rfind at 0 checks each message's start, since
  // the server's text goes on with details.
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0].rfind("E An unexpected error occurred while backing up entry "
                                     "\"logged\": I/O error during \"open\"", 0),
            0u)
      << result.messages[0];
  EXPECT_EQ(result.messages[1].rfind("E An unexpected error occurred while backing up entry "
                                     "\"quiet\": I/O error during \"open\"", 0),
            0u)
      << result.messages[1];
  EXPECT_EQ(result.backup_count, 0);
  // logged.log was created before the failure and is kept; neither entry leaves a .gbk or a .gz.
  EXPECT_EQ(FileNamesIn(dir().path()), (std::set<std::string>{"db.fdb", "logged.log"}));
}

}  // namespace
}  // namespace tarnby
