// Verification of backups against the real server on 127.0.0.1 and the real client
// library: good backups (plain, zlib, zstd) restore and validate, a damaged one
// fails with the server's words, and no scratch database is ever left behind.
#include "backup/verify_backup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/compression.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::ReadFile;
using testing::WriteFile;

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

class VerifyBackupFirebirdTest : public testing::FirebirdDatabaseTest {
 protected:
  VerifyBackupFirebirdTest() : FirebirdDatabaseTest(3000) {}
  void SetUp() override {
    FirebirdDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    backup_ = dir().File("db.gbk");
    ASSERT_EQ(Shell("gbak -b -se localhost:service_mgr -user SYSDBA -password '" + password() +
                  "' " + database_ + " " + backup_),
              0);
    entry_.user_name = "SYSDBA";
    entry_.password = password();
    policy_.verify = true;
    policy_.verify_dir = scratch_.path();
  }

  // What BackUpEntry reports for a backup of this machine's server.
  EntryOutcome Outcome(const std::string& path, const std::string& compressed = "") const {
    EntryOutcome outcome;
    outcome.entry = "db";
    outcome.result = EntryResult::kOk;
    outcome.server = "localhost";
    outcome.database = database_;
    outcome.files.push_back({path, std::nullopt, compressed, std::nullopt});
    return outcome;
  }

  // Overwrites up to 8 KB in the middle of file.
  static void Damage(const std::string& file) {
    std::string bytes = ReadFile(file);
    ASSERT_GT(bytes.size(), 4096u);
    const size_t length = std::min<size_t>(8 * 1024, bytes.size() / 8);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + length; ++i)
      bytes[i] = static_cast<char>(i * 7919 % 251);
    WriteFile(file, bytes);
  }

  std::string backup_;
  BackupEntry entry_;
  EntryPolicy policy_;
  testing::FirebirdTempDir scratch_;  // VerifyDir: must be empty after each verification
};

TEST_F(VerifyBackupFirebirdTest, GoodBackupsVerifyAndLeaveNoScratchDatabase) {
  // The backup as the server wrote it, and its compressed copies as a round leaves them.
  const std::string gz = dir().File("db.gz");
  CompressFileTo(backup_, gz);
  const std::string zst = dir().File("db.zst");
  ASSERT_EQ(Shell("zstd -q -f -3 " + backup_ + " -o " + zst), 0);
  const struct {
    const char* what;
    EntryOutcome outcome;
  } cases[] = {
      {"plain", Outcome(backup_)},
      {"zlib", Outcome(backup_, gz)},
      {"zstd", Outcome(backup_, zst)},
      // The server reads its own file when this machine has none of its copies.
      {"server's file", Outcome(backup_, dir().File("gone.gz"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VerifyOutcome result = VerifyBackup("db", entry_, policy_, c.outcome);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_GT(result.elapsed.count(), 0);
    EXPECT_EQ(FilesIn(scratch_.path()), std::vector<std::string>{});
  }
}

TEST_F(VerifyBackupFirebirdTest, DamagedBackupFailsWithTheServersTextAndLeavesNothing) {
  const std::string gz = dir().File("db.gz");
  Damage(backup_);
  CompressFileTo(backup_, gz);
  for (const EntryOutcome& outcome : {Outcome(backup_), Outcome(backup_, gz)}) {
    SCOPED_TRACE(outcome.files[0].compressed_path);
    const VerifyOutcome result = VerifyBackup("db", entry_, policy_, outcome);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error, "");
    EXPECT_EQ(FilesIn(scratch_.path()), std::vector<std::string>{}) << result.error;
  }
}

TEST_F(VerifyBackupFirebirdTest, DamagedCompressedFileFailsAndLeavesNothing) {
  const std::string gz = dir().File("db.gz");
  CompressFileTo(backup_, gz);
  Damage(gz);
  const VerifyOutcome result = VerifyBackup("db", entry_, policy_, Outcome(backup_, gz));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error, "");
  EXPECT_EQ(FilesIn(scratch_.path()), std::vector<std::string>{});
}

TEST_F(VerifyBackupFirebirdTest, CutOffCompressedFileFailsWhileTheServerWaitsAndLeavesNothing) {
  // The server is mid-restore, waiting for more, when the file ends too soon.
  const std::string gz = dir().File("db.gz");
  CompressFileTo(backup_, gz);
  const std::string bytes = ReadFile(gz);
  WriteFile(gz, bytes.substr(0, bytes.size() * 3 / 4));
  const VerifyOutcome result = VerifyBackup("db", entry_, policy_, Outcome(backup_, gz));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("ends in the middle of its stream"), std::string::npos)
      << result.error;
  EXPECT_EQ(FilesIn(scratch_.path()), std::vector<std::string>{});
}

TEST_F(VerifyBackupFirebirdTest, FailuresOfTheVerifyingServerAreReportedCleanly) {
  const struct {
    const char* what;
    std::string server;
    std::string password;
  } cases[] = {
      // Nothing listens on port 1.
      {"unreachable", "127.0.0.1/1", password()},
      {"wrong password", "", "wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    policy_.verify_server = c.server;
    entry_.password = c.password;
    const VerifyOutcome result = VerifyBackup("db", entry_, policy_, Outcome(backup_));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error, "");
    EXPECT_EQ(FilesIn(scratch_.path()), std::vector<std::string>{});
  }
}

TEST_F(VerifyBackupFirebirdTest, ScratchNamesAreUniqueAndAvoidExistingFiles) {
  const std::string first = ScratchDatabasePath("a b/c", scratch_.path(), true);
  EXPECT_EQ(first.rfind(scratch_.path() + "/tarnby-verify-a_b_c-", 0), 0u) << first;
  WriteFile(first, "");
  const std::string second = ScratchDatabasePath("a b/c", scratch_.path(), true);
  EXPECT_NE(second, first);
  EXPECT_EQ(ScratchDatabasePath("x", "", false).rfind("/tmp/tarnby-verify-x-", 0), 0u);
  std::filesystem::remove(first);
}

}  // namespace
}  // namespace tarnby
