// Fetching backups from the real server reached as 127.0.0.1 (standing for a remote
// one): through gbak and through the service stream, compressed or not, restored
// with gbak; and failures that must leave the previous backup alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "backup/entry_backup.h"
#include "backup/fetch_backup.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_inflate.h"

namespace tarnby {
namespace {

using testing::FileNamesIn;
using testing::ReadFile;
using testing::RestoreAndSummarize;
using testing::RowSummary;
using testing::TempDir;
using testing::WriteFile;

// Sets TARNBY_GBAK for one test; unset: gbak as the daemon finds it.
class GbakOverride {
 public:
  explicit GbakOverride(const std::optional<std::string>& gbak) {
    if (gbak) setenv("TARNBY_GBAK", gbak->c_str(), 1);
  }
  ~GbakOverride() { unsetenv("TARNBY_GBAK"); }
};

void WriteScript(const std::string& path, const std::string& text) {
  WriteFile(path, "#!/bin/sh\n" + text);
  chmod(path.c_str(), 0755);
}

class FetchBackupFirebirdTest : public testing::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("TARNBY_FBCLIENT");  // the installed client library
    unsetenv("TARNBY_GBAK");
    ASSERT_FALSE(FindGbak().empty()) << "gbak is not installed";
    database_ = dir().File("db.fdb");
    testing::CreateDatabase(database_, 3000);
    original_ = testing::SummarizeRows(database_);
    ASSERT_EQ(original_.count, 3000);
  }

  // An entry of a server reached over TCP; the backup lands in backups_, which only
  // this process may write: the server could not put it there.
  BackupEntry Entry(bool compress) const {
    BackupEntry entry;
    entry.server_name = "127.0.0.1";
    entry.path = database_;
    entry.user_name = "SYSDBA";
    entry.password = password();
    entry.backup_file = backups_.File("e.gbk");
    entry.log_file = "1";
    entry.compress = compress;
    return entry;
  }

  EntryOutcome Fetch(const BackupEntry& entry, const std::string& format = "") {
    EntryPolicy policy;
    policy.fetch = true;
    policy.compress_format = format;
    BackupLocations locations{backups_.path() + "/", logs_.path(), ".gbk"};
    EntryReporter reporter{[](const std::string&) {},
                           [this](const std::string& m) { errors_.push_back(m); }};
    return BackUpEntry("e", entry, policy, RoundSettings{}, locations, reporter);
  }

  std::string Log() const { return ReadFile(logs_.File("e.log")); }

  std::string database_;
  RowSummary original_;
  TempDir backups_;
  TempDir logs_;
  std::vector<std::string> errors_;
};

TEST_F(FetchBackupFirebirdTest, FetchedBackupRestoresTheSameRows) {
  struct Case {
    const char* name;
    std::optional<std::string> gbak;  // nullopt: found as usual; "": none, the service stream
    bool compress;
    std::string format;
    std::string file;
    // A format that cannot be had leaves the fetched backup uncompressed, with this error.
    std::string error = "";
  } cases[] = {
      {"gbak, zlib", std::nullopt, true, "", "e.gz"},
      {"gbak, plain", std::nullopt, false, "", "e.gbk"},
      {"gbak, zstd", std::nullopt, true, "zstd", "e.zst"},
      {"service stream, zlib", "", true, "", "e.gz"},
      {"gbak, unknown format", std::nullopt, true, "lz4", "e.gbk",
       "The backup of entry \"e\" is made uncompressed: CompressFormat \"lz4\" is not a format: "
       "use zlib or zstd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GbakOverride gbak(c.gbak);
    for (const std::string& name : FileNamesIn(backups_.path()))
      std::filesystem::remove(backups_.File(name));
    errors_.clear();

    const EntryOutcome outcome = Fetch(Entry(c.compress), c.format);
    ASSERT_EQ(outcome.result, EntryResult::kOk) << outcome.error;
    EXPECT_EQ(errors_,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(FileNamesIn(backups_.path()), std::set<std::string>{c.file});
    ASSERT_EQ(outcome.files.size(), 1u);
    const std::string stored = backups_.File(c.file);
    const bool compressed = c.compress && c.error.empty();
    EXPECT_EQ(outcome.files[0].compressed(), compressed);
    EXPECT_EQ(compressed ? outcome.files[0].compressed_path : outcome.files[0].path, stored);

    std::string backup = ReadFile(stored);
    if (compressed && c.format.empty()) {
      std::optional<std::string> inflated = testing::InflateZlib(backup);
      ASSERT_TRUE(inflated.has_value()) << "not one complete zlib stream";
      backup = *inflated;
    } else if (c.format == "zstd") {
      const std::string plain = dir().File("zstd.gbk");
      ASSERT_EQ(system(("zstd -q -d -f -o " + plain + " " + stored).c_str()), 0);
      backup = ReadFile(plain);
    }
    EXPECT_EQ(outcome.files[0].size, backup.size());
    if (compressed) {
      EXPECT_EQ(outcome.files[0].compressed_size, ReadFile(stored).size());
    }
    const std::string restorable = dir().File("restorable.gbk");
    WriteFile(restorable, backup);
    EXPECT_EQ(RestoreAndSummarize(restorable, dir().File("restored.fdb")), original_);
    std::filesystem::remove(dir().File("restored.fdb"));

    // The log holds what gbak said (or the note of the service stream) in CR LF lines,
    // and ends with the empty line that marks the end of the output.
    const std::string log = Log();
    EXPECT_EQ(log.rfind(c.gbak ? "gbak was not found" : "gbak:", 0), 0u) << log;
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
  }
}

TEST_F(FetchBackupFirebirdTest, FailureKeepsThePreviousBackupAndLeavesNoPartialFile) {
  const std::string killer = dir().File("killed-gbak");
  // gbak that dies by a signal after part of the backup has been passed on.
  WriteScript(killer, "/usr/bin/gbak \"$@\" | head -c 20000\nkill -KILL $$\n");
  // gbak that claims success without writing anything.
  const std::string silent = dir().File("silent-gbak");
  WriteScript(silent, "exit 0\n");
  struct Case {
    const char* name;
    std::optional<std::string> gbak;
    std::string password;  // "" for the right one
    std::string database;  // "" for the test's
    std::string error;     // a part of the entry's error
    bool log = true;       // without a log file gbak runs without -v
  } cases[] = {
      {"wrong password", std::nullopt, "wrong", "", "Your user name and password are not defined"},
      {"wrong password, no log", std::nullopt, "wrong", "",
       "Your user name and password are not defined", false},
      {"missing database", std::nullopt, "", "/nowhere/none.fdb", "/nowhere/none.fdb"},
      {"gbak killed midway", killer, "", "", "gbak was ended by signal SIGKILL"},
      {"gbak silent", silent, "", "", "The backup came out empty"},
      {"service stream, wrong password", "", "wrong", "",
       "Your user name and password are not defined"},
      {"service stream, missing database", "", "", "/nowhere/none.fdb", "/nowhere/none.fdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GbakOverride gbak(c.gbak);
    WriteFile(backups_.File("e.gz"), "previous backup");
    errors_.clear();
    BackupEntry entry = Entry(true);
    if (!c.password.empty()) entry.password = c.password;
    if (!c.database.empty()) entry.path = c.database;
    if (!c.log) entry.log_file.clear();

    const EntryOutcome outcome = Fetch(entry);
    EXPECT_EQ(outcome.result, EntryResult::kFailed);
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("An unexpected error occurred while backing up entry \"e\""),
              std::string::npos);
    EXPECT_EQ(ReadFile(backups_.File("e.gz")), "previous backup");
    EXPECT_EQ(FileNamesIn(backups_.path()), std::set<std::string>{"e.gz"});
  }
}

TEST_F(FetchBackupFirebirdTest, PasswordReachesGbakOnlyThroughItsEnvironment) {
  const std::string seen = dir().File("seen");
  // Records gbak's command line and environment, then is gbak (same process, same argv).
  WriteScript(dir().File("recording-gbak"), "printf '%s\\n' \"$0\" \"$@\" > " + seen +
                                                ".argv\nenv > " + seen +
                                                ".env\nexec /usr/bin/gbak \"$@\"\n");
  GbakOverride gbak(dir().File("recording-gbak"));

  const EntryOutcome outcome = Fetch(Entry(false));
  ASSERT_EQ(outcome.result, EntryResult::kOk) << outcome.error;
  const std::string argv = ReadFile(seen + ".argv");
  EXPECT_EQ(argv.find(password()), std::string::npos) << argv;
  EXPECT_NE(argv.find("127.0.0.1:" + database_), std::string::npos) << argv;
  const std::string env = ReadFile(seen + ".env");
  EXPECT_NE(env.find("ISC_PASSWORD=" + password() + "\n"), std::string::npos);
  EXPECT_NE(env.find("ISC_USER=SYSDBA\n"), std::string::npos);
  // The server restores only what it may read.
  WriteFile(dir().File("restorable.gbk"), ReadFile(backups_.File("e.gbk")));
  EXPECT_EQ(RestoreAndSummarize(dir().File("restorable.gbk"), dir().File("restored.fdb")),
            original_);
}

}  // namespace
}  // namespace tarnby
