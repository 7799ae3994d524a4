// A compressed entry against the real server: the backup is compressed while the server
// writes it, and what lands under the compressed name is exactly what the server wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "backup/entry_backup.h"
#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::ChildProcess;
using testing::FileExists;
using testing::ReadFile;
using testing::RestoreAndSummarize;
using testing::TempDir;
using testing::FileNamesIn;
using testing::WriteFile;

// Keeps the backup file open from the moment the server creates it, so that its bytes
// can still be read once the entry has removed it under its compressed copy.
class BackupFileGrabber {
 public:
  explicit BackupFileGrabber(std::string path)
      : path_(std::move(path)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
              fd_ = fd;
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~BackupFileGrabber() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }

  // Every byte the server wrote; "" when the file was never seen.
  std::string Contents() {
    Stop();
    std::string data;
    if (fd_ < 0) return data;
    char buffer[1 << 16];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n)
      data.append(buffer, n);
    return data;
  }

 private:
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string path_;
  std::atomic<int> fd_{-1};
  std::jthread thread_;
};

std::string DecompressWith(const std::string& program, const std::string& file,
                           const TempDir& scratch) {
  ChildProcess child({program, "-dc", file}, scratch.File("out"), scratch.File("err"));
  EXPECT_EQ(child.ExitCode(), 0) << program << ": " << ReadFile(scratch.File("err"));
  return ReadFile(scratch.File("out"));
}

class EntryCompressionFirebirdTest : public testing::FirebirdTest {
 protected:
  static void SetUpTestSuite() {
    unsetenv("TARNBY_FBCLIENT");  // the installed client library
  }
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    database_ = dir().File("db.fdb");
    // Big enough (several MB of backup) for the compression to follow the server for a while.
    testing::CreateDatabase(database_, 150000);
    locations_.backup_dir = dir().path();
    locations_.log_dir = dir().path();
    locations_.backup_extension = ".gbk";
  }

  BackupEntry Entry() const {
    BackupEntry entry;
    entry.path = database_;
    entry.user_name = "SYSDBA";
    entry.password = password();
    entry.compress = true;
    entry.log_file = "1";
    return entry;
  }

  EntryOutcome BackUp(const BackupEntry& entry, const EntryPolicy& policy,
                      const RoundSettings& settings) {
    EntryReporter reporter{[](const std::string&) {},
                           [this](const std::string& message) { errors_.push_back(message); }};
    reporter.summary = [this](const std::string& message) { summaries_.push_back(message); };
    reporter.progress = [this](const EntryProgress& progress) { progress_.push_back(progress); };
    return BackUpEntry("e", entry, policy, settings, locations_, reporter);
  }

  std::string database_;
  BackupLocations locations_;
  std::vector<std::string> errors_;
  std::vector<std::string> summaries_;
  std::vector<EntryProgress> progress_;
};

// Every format and thread count: the compressed file holds exactly the server's bytes,
// which gbak restores to the database's rows; nothing else is left beside it.
TEST_F(EntryCompressionFirebirdTest, CompressedWhileWrittenHoldsExactlyTheServersBackup) {
  struct Case {
    std::string format;
    int threads;
    std::string compressed_name;
    std::vector<std::string> decompressors;
  } cases[] = {
      {"", 0, "e.gz", {"/usr/bin/pigz"}},  // the default: zlib level 9, one thread per core
      {"zlib", 1, "e.gz", {}},
      {"zlib", 2, "e.gz", {"/usr/bin/pigz"}},
      {"ZSTD", 0, "e.zst", {"/usr/bin/zstd"}},
  };
  const testing::RowSummary rows = testing::SummarizeRows(database_);
  ASSERT_EQ(rows.count, 150000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " threads " + std::to_string(c.threads));
    errors_.clear();
    summaries_.clear();
    progress_.clear();
    EntryPolicy policy;
    policy.compress_format = c.format;
    RoundSettings settings;
    settings.compress_threads = c.threads;

    BackupFileGrabber grabber(dir().File("e.gbk"));
    const EntryOutcome outcome = BackUp(Entry(), policy, settings);
    const std::string original = grabber.Contents();

    ASSERT_EQ(outcome.result, EntryResult::kOk) << outcome.error;
    EXPECT_EQ(errors_, std::vector<std::string>{});
    EXPECT_EQ(FileNamesIn(dir().path()),
              (std::set<std::string>{"db.fdb", "e.log", c.compressed_name}));
    ASSERT_EQ(outcome.files.size(), 1u);
    const BackupFileOutcome& file = outcome.files[0];
    ASSERT_GT(original.size(), 2u << 20) << "the server's backup was not seen";
    EXPECT_EQ(file.size, original.size());
    EXPECT_EQ(file.compressed_path, dir().File(c.compressed_name));
    const std::string compressed = ReadFile(file.compressed_path);
    EXPECT_EQ(file.compressed_size, compressed.size());

    TempDir scratch;
    if (c.compressed_name == "e.gz") {
      const std::optional<std::string> inflated = testing::InflateZlib(compressed);
      ASSERT_TRUE(inflated.has_value()) << "not one complete zlib stream";
      EXPECT_TRUE(*inflated == original) << "inflates to other bytes than the server wrote";
    }
    for (const std::string& program : c.decompressors)
      EXPECT_TRUE(DecompressWith(program, file.compressed_path, scratch) == original) << program;

    // The server reads the backup and writes the database: both in its directory.
    const std::string restored_backup = dir().File("restored.gbk");
    const std::string restored_database = dir().File("restored.fdb");
    WriteFile(restored_backup, original);
    EXPECT_EQ(RestoreAndSummarize(restored_backup, restored_database), rows);
    unlink(restored_backup.c_str());
    unlink(restored_database.c_str());

    ASSERT_FALSE(progress_.empty());
    EXPECT_TRUE(progress_.back().finished);
    EXPECT_EQ(progress_.back().backed_up, original.size());
    EXPECT_EQ(progress_.back().compressed, compressed.size());
    ASSERT_EQ(summaries_.size(), 1u);
    EXPECT_EQ(summaries_[0].rfind("Backup of entry \"e\": ", 0), 0u) << summaries_[0];
    EXPECT_NE(summaries_[0].find(", compressed to "), std::string::npos) << summaries_[0];
    unlink(file.compressed_path.c_str());
  }
}

// A compression that cannot finish leaves the previous compressed backup as it was and no
// partial file: whether the server fails, or the file it writes is taken away midway.
TEST_F(EntryCompressionFirebirdTest, FailureMidwayKeepsThePreviousBackupAndLeavesNoPartialFile) {
  struct Case {
    std::string name;
    bool missing_database;
    EntryResult result;
    std::string error;  // a part of the one error reported
  } cases[] = {
      {"server fails", true, EntryResult::kFailed, "I/O error during \"open\""},
      {"backup removed midway", false, EntryResult::kOk, "was removed while it was being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    const std::string previous = dir().File("e.gz");
    WriteFile(previous, "yesterday's compressed backup");
    BackupEntry entry = Entry();
    if (c.missing_database) entry.path = dir().File("missing.fdb");

    // Takes the backup away once the server has written a good part of it.
    std::jthread remover([&](std::stop_token stop) {
      const std::string backup = dir().File("e.gbk");
      while (!stop.stop_requested()) {
        struct stat st;
        if (stat(backup.c_str(), &st) == 0 && st.st_size > (1 << 20)) {
          unlink(backup.c_str());
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const EntryOutcome outcome = BackUp(entry, EntryPolicy{}, RoundSettings{});
    remover.request_stop();
    remover.join();

    EXPECT_EQ(outcome.result, c.result);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find(c.error), std::string::npos) << errors_[0];
    EXPECT_EQ(ReadFile(previous), "yesterday's compressed backup");
    EXPECT_EQ(FileNamesIn(dir().path()), (std::set<std::string>{"db.fdb", "e.gz", "e.log"}));
    EXPECT_FALSE(outcome.files.empty() || outcome.files[0].compressed());
  }
}

// A backup named like its compressed copy is never compressed onto itself: the server's
// backup stays whole, and the name is reported.
TEST_F(EntryCompressionFirebirdTest, BackupNamedLikeItsCompressedCopyStaysWhole) {
  for (const std::string format : {"zlib", "zstd"}) {
    SCOPED_TRACE(format);
    errors_.clear();
    const std::string name = format == "zlib" ? "e.gz" : "e.zst";
    BackupEntry entry = Entry();
    entry.backup_file = name;
    EntryPolicy policy;
    policy.compress_format = format;
    const EntryOutcome outcome = BackUp(entry, policy, RoundSettings{});
    EXPECT_EQ(outcome.result, EntryResult::kOk);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("Backup file name equals compression file name"), std::string::npos)
        << errors_[0];
    EXPECT_EQ(FileNamesIn(dir().path()), (std::set<std::string>{"db.fdb", "e.log", name}));
    EXPECT_EQ(RestoreAndSummarize(dir().File(name), dir().File("restored.fdb")),
              testing::SummarizeRows(database_));
    unlink(dir().File("restored.fdb").c_str());
    unlink(dir().File(name).c_str());
  }
}

}  // namespace
}  // namespace tarnby
