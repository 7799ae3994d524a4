// The outcome of one entry, which what follows an entry (its record, checks and
// alerts) relies on; the messages and bytes are the round's tests' business.
#include "backup/entry_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "testsupport/fake_fbclient.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets a file's modification time to now + offset seconds.
void Touch(const std::string& path, int offset) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += offset;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class EntryBackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TARNBY_FBCLIENT", FAKE_FBCLIENT, 1);
    fake_ = new FakeClient(FAKE_FBCLIENT);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->Reset();
    locations_.backup_dir = dir_.path();
    locations_.log_dir = dir_.path();
    locations_.backup_extension = ".gbk";
  }

  static BackupEntry Entry(const std::string& server, bool compress) {
    BackupEntry entry;
    entry.server_name = server;
    entry.path = "/data/e.fdb";
    entry.user_name = "SYSDBA";
    entry.password = "masterkey";
    entry.compress = compress;
    return entry;
  }

  EntryOutcome BackUp(const BackupEntry& entry) {
    return BackUpEntry("e", entry, EntryPolicy{}, RoundSettings{}, locations_,
                       {[](const std::string&) {},
                        [this](const std::string& message) { errors_.push_back(message); }});
  }

  TempDir dir_;
  BackupLocations locations_;
  std::vector<std::string> errors_;
  static inline FakeClient* fake_ = nullptr;
};

TEST_F(EntryBackupTest, LocalCompressedEntryNamesEveryFileWithItsSize) {
  const std::string backup = dir_.File("e.gbk");
  WriteFile(backup, "backup bytes");
  Touch(backup, 3600);  // as if the server had written it during this backup
  BackupEntry entry = Entry("", true);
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
  EXPECT_EQ(file.size, 12u);
  EXPECT_TRUE(file.compressed());
  EXPECT_EQ(file.compressed_path, dir_.File("e.gz"));
  EXPECT_EQ(file.compressed_size, ReadFile(dir_.File("e.gz")).size());
  EXPECT_FALSE(FileExists(backup));
  EXPECT_LE(outcome.started, outcome.ended);
}

// A backup the server wrote elsewhere has no size here, even when a file of the
// same name happens to exist on this machine.
TEST_F(EntryBackupTest, RemoteServersFilesAreNotLookedAt) {
  WriteFile(dir_.File("e.gbk"), "a local file of that name");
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
  fake_->Fail("isc_service_attach", -902, 335544472, "Your user name and password are not defined.");
  const EntryOutcome outcome = BackUp(Entry("", false));
  EXPECT_EQ(outcome.result, EntryResult::kFailed);
  EXPECT_EQ(outcome.error, "Your user name and password are not defined");
  const std::vector<std::string> reported = {
      "An unexpected error occurred while backing up entry \"e\": Your user name and password "
      "are not defined"};
  EXPECT_EQ(outcome.reported_errors, reported);
  EXPECT_EQ(errors_, reported);
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].path, dir_.File("e.gbk"));
  EXPECT_EQ(outcome.files[0].size, std::nullopt);
}

// A compression that does not happen is an error of the entry, not its failure: the
// backup is there, uncompressed, with its size.
TEST_F(EntryBackupTest, FileNotWrittenByThisBackupStaysUncompressedAndIsReported) {
  const std::string backup = dir_.File("e.gbk");
  WriteFile(backup, "last week's backup");
  Touch(backup, -3600);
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

}  // namespace
}  // namespace tarnby
