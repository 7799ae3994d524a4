// "tarnby --restore" from outside, against the real server: a compressed backup
// becomes a new database with the same rows, an existing database is refused
// unless --replace, and usage errors end with exit code 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backup/compression.h"
#include "daemon/restore_command.h"
#include "testsupport/child_process.h"
#include "testsupport/firebird_fixture.h"
#include "testsupport/temp_dir.h"

namespace tarnby::testing {
namespace {

// Exit code plus the captured stdout and stderr of one tarnby child process.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Each test starts with a 2500-row database, its row summary, and a compressed backup, db.gz, made
// by gbak through the service manager. config_ lives in a separate temporary directory and is
// written only by the tests that need it.
class RestoreCommandFirebirdTest : public FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    // When the base setup skipped or failed, there is nothing to build on, so no database or
    // backup is made.
    if (IsSkipped() || HasFatalFailure()) return;
    database_ = dir().File("db.fdb");
    CreateDatabase(database_, 2500);
    rows_ = SummarizeRows(database_);
    // The uncompressed gbak output stays in dir() as db.gbk; the damaged-backup test reads it
    // back.
    const std::string plain = dir().File("db.gbk");
    // The password is single-quoted for the shell, and output is discarded, so only gbak's exit
    // status counts.
    ASSERT_EQ(std::system(("gbak -b -se localhost:service_mgr -user SYSDBA -password '" +
                           password() + "' " + database_ + " " + plain + " >/dev/null 2>&1")
                              .c_str()),
              0);
    backup_ = dir().File("db.gz");
    CompressFileTo(plain, backup_);
    // Only a path: tests that write no configuration run tarnby with no configuration file at all.
    config_ = work_.File("tarnby.cfg");
  }

  // Runs tarnby with the configuration file config_ (which may not exist) and the
  // given environment; the client library is the installed one.
  Result Tarnby(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    // -c config_ always comes first, ahead of the test's own arguments.
    args.insert(args.begin(), {TARNBY_BINARY, "-c", config_});
    // Set to empty rather than inherited from the environment running the tests.
    environment.push_back("TARNBY_FBCLIENT=");
    // ISC_USER and ISC_PASSWORD are blanked unless the caller passed them, so credentials never
    // leak in from outside; rfind(prefix, 0) == 0 is a prefix test.
    for (const char* name : {"ISC_USER", "ISC_PASSWORD"}) {
      const bool given = std::any_of(environment.begin(), environment.end(), [&](auto& each) {
        return each.rfind(std::string(name) + "=", 0) == 0;
      });
      if (!given) environment.push_back(std::string(name) + "=");
    }
    ChildProcess child(args, work_.File("out"), work_.File("err"), environment);
    Result result;
    // Waits at most 120 seconds for the child to end.
    result.exit_code = child.ExitCode(std::chrono::seconds(120));
    result.out = ReadFile(work_.File("out"));
    result.err = ReadFile(work_.File("err"));
    return result;
  }
  std::vector<std::string> SysdbaEnvironment() const {
    return {"ISC_USER=SYSDBA", "ISC_PASSWORD=" + password()};
  }

  std::string database_;
  std::string backup_;
  std::string config_;
  RowSummary rows_;
  TempDir work_;
};

TEST_F(RestoreCommandFirebirdTest, CompressedBackupBecomesANewDatabaseWithTheSameRows) {
  const std::string target = dir().File("new.fdb");
  const Result result =
      Tarnby({"--restore", backup_, "--to", "127.0.0.1:" + target}, SysdbaEnvironment());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Restored " + backup_ + " into 127.0.0.1:" + target), std::string::npos)
      << result.out;
  // Not a terminal: no progress line.
  EXPECT_EQ(result.err, "");
  // The restored database must carry the same row summary as the source.
  EXPECT_EQ(SummarizeRows(target), rows_);
}

TEST_F(RestoreCommandFirebirdTest, ExistingDatabaseIsRefusedWithoutReplace) {
  const std::string target = dir().File("new.fdb");
  // The first restore creates the target with rows_, which the refused restore later must leave
  // unchanged.
  ASSERT_EQ(Tarnby({"--restore", backup_, "--to", "127.0.0.1:" + target}, SysdbaEnvironment())
                .exit_code,
            0);
  // Make the existing database tell itself apart from the backup's.
  CreateDatabase(dir().File("other.fdb"), 10);
  const std::string other_backup = dir().File("other.gbk");
  // A backup of a 10-row database, so a successful replace shows in the row count.
  ASSERT_EQ(std::system(("gbak -b -se localhost:service_mgr -user SYSDBA -password '" +
                         password() + "' " + dir().File("other.fdb") + " " + other_backup +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);

  const Result refused =
      Tarnby({"--restore", other_backup, "--to", "127.0.0.1:" + target}, SysdbaEnvironment());
  // A refusal is a failed restore (1), not a usage error: the server reports the existing
  // database.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--replace"), std::string::npos) << refused.err;
  EXPECT_EQ(SummarizeRows(target), rows_) << "the existing database was touched";

  const Result replaced = Tarnby(
      {"--restore", other_backup, "--to", "127.0.0.1:" + target, "--replace"}, SysdbaEnvironment());
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  // With --replace the same restore succeeds, and the target now holds other.fdb's 10 rows.
  EXPECT_EQ(SummarizeRows(target).count, 10);
}

TEST_F(RestoreCommandFirebirdTest, CredentialsComeFromTheEntryOverDefaults) {
  // The entry's password lies over the wrong one of [Defaults]; the host comes
  // from the entry when --to names none.
  WriteFile(config_, "[Defaults]\nUserName=SYSDBA\nPassword=wrong\n[db]\nServerName=127.0.0.1\n"
                     "Path=" + database_ + "\nPassword=" + password() + "\n");
  const std::string target = dir().File("entry.fdb");
  // No environment credentials and no host in --to: the server comes from [db]'s ServerName,
  // UserName from [Defaults] and Password from [db].
  const Result by_entry = Tarnby({"--restore", backup_, "--to", target, "--entry", "db"});
  ASSERT_EQ(by_entry.exit_code, 0) << by_entry.err;
  EXPECT_EQ(SummarizeRows(target), rows_);

  // [Defaults] alone: its wrong password is the server's refusal, exit code 1.
  const Result by_defaults =
      Tarnby({"--restore", backup_, "--to", dir().File("defaults.fdb")}, SysdbaEnvironment());
  // Without --entry only [Defaults] is read; its UserName takes precedence over the environment,
  // so the wrong password reaches the server and the exit code is 1, not 2.
  EXPECT_EQ(by_defaults.exit_code, 1);
  EXPECT_NE(by_defaults.err.find("user name and password"), std::string::npos) << by_defaults.err;
  // The login was refused, so no file exists at the target path.
  EXPECT_FALSE(std::filesystem::exists(dir().File("defaults.fdb")));
}

TEST_F(RestoreCommandFirebirdTest, DamagedBackupFailsAndLeavesNoPartialDatabase) {
  // Overwrites 4096 bytes from the middle of the plain backup with a fixed byte, keeping the
  // file's size.
  std::string bytes = ReadFile(dir().File("db.gbk"));
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; ++i) bytes[i] = '\x5a';
  const std::string damaged = dir().File("damaged.gbk");
  WriteFile(damaged, bytes);
  // Without --replace, a restore that started and then failed must drop whatever it created.
  const Result result = Tarnby({"--restore", damaged, "--to", "127.0.0.1:" + dir().File("d.fdb")},
                               SysdbaEnvironment());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Could not restore"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir().File("d.fdb"))) << "a partial database was left";
}

TEST_F(RestoreCommandFirebirdTest, UsageErrorsExitWithTwo) {
  const std::string target = "127.0.0.1:" + dir().File("never.fdb");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--restore", backup_}, "needs --to"},
      {{"--to", target}, "needs --restore"},
      {{"--restore"}, "needs a value"},
      {{"--restore", backup_, "--to"}, "needs a value"},
      {{"--restore", dir().File("missing.gz"), "--to", target}, "Cannot open file"},
      {{"--restore", dir().path(), "--to", target}, "is not a backup file"},
      {{"--restore", backup_, "--to", target, "--now"}, "cannot be combined"},
      {{"--restore", backup_, "--to", target, "--entry", "nosuch"}, "nosuch"},
  };
  // Every case must exit with 2, mention its own problem and end with the usage text.
  for (const auto& c : cases) {
    // Labels failures with the first one or two arguments, since some cases have just one.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    // Credentials are supplied, so only the case's own fault can cause the refusal.
    const Result result = Tarnby(c.args, SysdbaEnvironment());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage: tarnby --restore"), std::string::npos) << result.err;
  }
  // No credentials anywhere.
  const Result anonymous = Tarnby({"--restore", backup_, "--to", target});
  // With no configuration file and no environment credentials, CheckUsage finds no user name and
  // names ISC_USER in its message.
  EXPECT_EQ(anonymous.exit_code, 2);
  EXPECT_NE(anonymous.err.find("ISC_USER"), std::string::npos) << anonymous.err;
  // Usage errors stop before any connection, so never.fdb must not exist.
  EXPECT_FALSE(std::filesystem::exists(dir().File("never.fdb")));
}

TEST(RestoreDestinationTest, HostIsSplitOffUnlessThePathHasNone) {
  // Cases cover a plain path, a named host, a host containing a slash, a drive letter with and
  // without a host, a colon inside a path, and a bare alias.
  const struct {
    std::string text;
    std::string server;
    std::string database;
  } cases[] = {
      {"/data/x.fdb", "", "/data/x.fdb"},
      {"db1:/data/x.fdb", "db1", "/data/x.fdb"},
      {"127.0.0.1/3051:/data/x.fdb", "127.0.0.1/3051", "/data/x.fdb"},
      {"C:\\data\\x.fdb", "", "C:\\data\\x.fdb"},
      {"db1:C:\\data\\x.fdb", "db1", "C:\\data\\x.fdb"},
      {"/data/odd:name.fdb", "", "/data/odd:name.fdb"},
      {"alias", "", "alias"},
  };
  for (const auto& c : cases) {
    const RestoreDestination destination = ParseRestoreDestination(c.text);
    EXPECT_EQ(destination.server, c.server) << c.text;
    EXPECT_EQ(destination.database, c.database) << c.text;
  }
}

TEST(RestoreCommandLineTest, RestoreIsAskedForByItsSwitchesOnly) {
  // A lone --restore or --to counts as a request, with the real checks left to RunRestoreCommand;
  // -c consumes the argument after it.
  const struct {
    std::vector<std::string> args;
    bool restore;
  } cases[] = {
      {{"--restore", "x.gz", "--to", "y"}, true},
      {{"--to", "y"}, true},
      {{"--restore"}, true},
      {{"-c", "--restore"}, false},  // a configuration file of that name
      {{"--now"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRestoreCommand(c.args), c.restore) << c.args.size();
}

}  // namespace
}  // namespace tarnby::testing
