// The round's catalog rows, verification verdicts and alert commands, with the
// fake client library standing in for the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_round.h"
#include "catalog/catalog.h"
#include "config/locations.h"
#include "testsupport/fake_client_test.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using testing::FakeClient;
using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

// The server's refusal text as the catalog and the alerts show it; the fake reports it with a
// final full stop, which the recorded error no longer has.
const std::string kRefusal = "Your user name and password are not defined";

// What one round left behind; the counts stay -1 unless RunRound fills them in after Run.
struct RoundResult {
  // Kept in the order the round reported them, so a test can check the last message or the order
  // of errors.
  std::vector<std::string> messages;  // "I text" for info, "E text" for errors
  int backup_count = -1;
  int failure_count = -1;
};

// Each test writes a configuration into its own temporary directory, loads it as the command line
// would, and runs one BackupRound against the fake client library.
class RoundCatalogTest : public testing::ProcessFakeClientTest {
 protected:
  // The fake library is chosen once for the whole suite; tests that loop over cases call
  // fake_->Reset() so one case's failures do not reach the next.
  static void SetUpTestSuite() { UseFake(FAKE_FBCLIENT); }

  // Loads text as if given with "-c path"; a later call replaces the configuration, which
  // MetricsWithoutRoundNameEveryEntry relies on.
  void UseConfig(const std::string& text) {
    const std::string path = dir_.File("tarnby.conf");
    WriteFile(path, text);
    const char* argv[] = {"tarnby", "-c", path.c_str()};
    ConfigStartup(3, const_cast<char**>(argv));
  }

  // Without a verifier, every call of verification adds a test failure, so a test that passes none
  // also checks that nothing was verified.
  RoundResult RunRound(BackupVerifier verify = nullptr, bool info_enabled = true) {
    RoundResult result;
    BackupRoundOptions options;
    options.info_enabled = info_enabled;
    // Both callbacks capture result by reference, so the round must not keep them past this
    // function.
    options.on_info = [&](const std::string& m) { result.messages.push_back("I " + m); };
    options.on_error = [&](const std::string& m) { result.messages.push_back("E " + m); };
    // The default catalog lies in the test's directory, so no test touches a shared location.
    options.default_catalog_file = DefaultCatalog();
    // The generic lambda takes whatever arguments the round passes; after the failure it returns
    // an empty verdict so the round can go on.
    options.verify = verify ? std::move(verify) : [](auto&&...) {
      ADD_FAILURE() << "verified an entry that does not verify";
      return VerifyOutcome{};
    };
    BackupRound round(std::move(options));
    round.Run();
    result.backup_count = round.BackupCount();
    result.failure_count = round.FailureCount();
    return result;
  }

  // Example: Entry("e", "Verify=1\n") gives "[e]\nPath=/data/e.fdb\nUserName=SYSDBA\nVerify=1\n";
  // its backup file is expected as BackupDir plus "e.gbk".
  static std::string Entry(const std::string& name, const std::string& extra = "") {
    return "[" + name + "]\nPath=/data/" + name + ".fdb\nUserName=SYSDBA\n" + extra;
  }
  // BackupDir is the test's directory, so backup files, alert .env files and catalogs all land in
  // one place.
  std::string Defaults(const std::string& extra = "") const {
    return "[Defaults]\nBackupDir=" + dir_.path() + "\nPassword=masterkey\n" + extra;
  }
  std::string CatalogFile() const { return dir_.File("catalog.db"); }
  // Where the catalog goes without CatalogFile: in the test's own directory.
  std::string DefaultCatalog() const { return dir_.File("default/catalog.db"); }
  // Read-only, so looking at rows never creates a catalog; this reads only the explicit
  // CatalogFile, not the default one.
  std::vector<Attempt> Rows(const std::string& entry) const {
    Catalog catalog(CatalogFile(), Catalog::Mode::kReadOnly);
    return catalog.History(entry, -1);
  }
  // Keeps only error messages, with their "E " prefix, in the order they came.
  static std::vector<std::string> Errors(const RoundResult& result) {
    std::vector<std::string> errors;
    for (const std::string& m : result.messages)
      if (m[0] == 'E') errors.push_back(m);
    return errors;
  }

  TempDir dir_;
};

// Only the keys that need a history open the catalog; a classic configuration
// (alerts included) leaves no file behind.
TEST_F(RoundCatalogTest, CatalogIsKeptOnlyWhenAKeyNeedsIt) {
  // kept says whether the default catalog exists after the round; the zero values of Keep,
  // KeepDaily and Verify must not count as needing a history.
  struct Case {
    std::string defaults;
    std::string entry;
    bool kept;
  } cases[] = {
      {"", "", false},
      {"OnFailure=true\nOnSuccess=true\nAlertTimeout=5\n", "", false},
      {"Keep=0\nKeepDaily=0\n", "Verify=0\n", false},
      {"MetricsFile=" + dir_.File("tarnby.prom") + "\n", "", true},
      {"Keep=3\n", "", true},
      {"", "KeepWeekly=1\n", true},
      {"", "Verify=1\n", true},
  };
  // Each case starts with no default catalog and a reset fake, so a file left by an earlier case
  // cannot make a later one pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaults + " / " + c.entry);
    fake_->Reset();
    std::filesystem::remove_all(dir_.File("default"));
    // The second entry carries the key: every entry is looked at before the round.
    UseConfig(Defaults(c.defaults) + Entry("first") + Entry("second", c.entry));
    // The verifier always succeeds, so the Verify=1 case ends with two backups and no errors like
    // the others.
    RoundResult result = RunRound([](auto&&...) { return VerifyOutcome{true, "", 1s}; });
    EXPECT_EQ(result.backup_count, 2);
    EXPECT_EQ(Errors(result), std::vector<std::string>{});
    EXPECT_EQ(FileExists(DefaultCatalog()), c.kept);
    // Both entries are in the catalog though only the second carries the key.
    if (c.kept && FileExists(DefaultCatalog())) {
      Catalog catalog(DefaultCatalog(), Catalog::Mode::kReadOnly);
      EXPECT_EQ(catalog.EntryNames(), (std::vector<std::string>{"first", "second"}));
    }
  }
}

// One entry whose attach the fake refuses and one good entry with a log file; each must end with
// exactly one row that carries its facts.
TEST_F(RoundCatalogTest, EachAttemptLeavesOneFinishedRow) {
  UseConfig(Defaults("CatalogFile=" + CatalogFile() + "\nServerName=db1\n") + Entry("bad") +
            Entry("good", "LogFile=" + dir_.File("good.log") + "\n"));
  fake_->Fail("isc_service_attach", -902, 335544472, kRefusal + ".");
  // Taken before the round, so the row's start time can be checked to be no earlier.
  const auto before = std::chrono::system_clock::now();

  RoundResult result = RunRound();

  EXPECT_EQ(result.backup_count, 1);
  ASSERT_EQ(Rows("bad").size(), 1u);
  const Attempt bad = Rows("bad")[0];
  EXPECT_EQ(bad.result, AttemptResult::kFailed);
  EXPECT_EQ(bad.error, kRefusal);
  EXPECT_EQ(bad.server, "db1");
  EXPECT_EQ(bad.database, "/data/bad.fdb");
  // The backup file is recorded even for the failed attempt: BackupDir plus the entry name and
  // ".gbk".
  EXPECT_EQ(bad.backup_file, dir_.File("bad.gbk"));
  EXPECT_FALSE(bad.IsGood());

  const std::vector<Attempt> good = Rows("good");
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].result, AttemptResult::kOk);
  EXPECT_EQ(good[0].error, "");
  EXPECT_EQ(good[0].log_file, dir_.File("good.log"));
  // The entry has no Verify key, so no verdict is recorded.
  EXPECT_EQ(good[0].verification, VerifyResult::kNone);
  ASSERT_TRUE(good[0].ended.has_value());
  EXPECT_GE(good[0].started, before);
  EXPECT_GE(*good[0].ended, good[0].started);
}

// The catalog is a record of the backups, never a condition for them.
TEST_F(RoundCatalogTest, UnusableCatalogIsReportedAndBackupsAreStillMade) {
  // A plain text file is used once as the catalog and once as the directory of one; neither can be
  // opened as a catalog.
  const std::string not_a_catalog = dir_.File("notes.txt");
  WriteFile(not_a_catalog, "this is no SQLite file, and it must stay as it is\n");
  struct Case {
    std::string file;
  } cases[] = {{not_a_catalog}, {dir_.File("notes.txt/catalog.db")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fake_->Reset();
    // Keep=1 and Verify=1 both need the catalog, so the round tries to open it and must report the
    // failure as its only error.
    UseConfig(Defaults("CatalogFile=" + c.file + "\nKeep=1\n") + Entry("e", "Verify=1\n"));
    int verified = 0;
    RoundResult result = RunRound([&](auto&&...) {
      ++verified;
      return VerifyOutcome{true, "", 2s};
    });
    EXPECT_EQ(result.backup_count, 1);
    EXPECT_EQ(result.failure_count, 0);
    EXPECT_EQ(verified, 1) << "verification does not need the catalog";
    const std::vector<std::string> errors = Errors(result);
    ASSERT_EQ(errors.size(), 1u);
    // The error names the path given in the configuration.
    EXPECT_NE(errors[0].find(c.file), std::string::npos) << errors[0];
    // The unusable file is left byte for byte as it was.
    EXPECT_EQ(ReadFile(not_a_catalog), "this is no SQLite file, and it must stay as it is\n");
  }
}

TEST_F(RoundCatalogTest, VerificationVerdictIsLoggedRecordedAndCounted) {
  // Example: 3725 s is 1 h 2 min 5 s, logged as 01:02:05; the failed verdict counts as one
  // failure, yet the row's result stays kOk and only its verification says kFailed.
  struct Case {
    VerifyOutcome verdict;
    std::string message;
    int failures;
    VerifyResult recorded;
  } cases[] = {
      {{true, "", 3725s},
       "I Verified backup of entry \"e\": restored and validated in 01:02:05.",
       0,
       VerifyResult::kOk},
      {{false, "validation found 3 errors", 4s},
       "E Verification of backup of entry \"e\" failed: validation found 3 errors",
       1,
       VerifyResult::kFailed},
  };
  // The verdict is logged whether or not the round's other info is (-v).
  for (const Case& c : cases)
    for (bool info_enabled : {true, false}) {
      SCOPED_TRACE(c.message + (info_enabled ? " (-v)" : ""));
      fake_->Reset();
      // Removed so each run leaves exactly one row for "e".
      std::filesystem::remove(CatalogFile());
      UseConfig(Defaults("CatalogFile=" + CatalogFile() + "\n") + Entry("e", "Verify=1\n"));
      std::vector<std::string> verified_files;
      // The verifier checks what the round hands it: the entry's name, its configuration, a policy
      // with verify set and a successful outcome.
      RoundResult result = RunRound(
          [&](const std::string& name, const BackupEntry& entry, const EntryPolicy& policy,
              const EntryOutcome& outcome) {
            EXPECT_EQ(name, "e");
            EXPECT_EQ(entry.path, "/data/e.fdb");
            EXPECT_TRUE(policy.verify);
            EXPECT_EQ(outcome.result, EntryResult::kOk);
            for (const BackupFileOutcome& file : outcome.files) verified_files.push_back(file.path);
            return c.verdict;
          },
          info_enabled);
      // A one-file backup hands over exactly the one path BackupDir plus "e.gbk".
      EXPECT_EQ(verified_files, std::vector<std::string>{dir_.File("e.gbk")});
      // The verdict is the round's last message, with or without -v.
      EXPECT_EQ(result.messages.back(), c.message);
      EXPECT_EQ(result.failure_count, c.failures);
      EXPECT_EQ(result.backup_count, 1);
      const std::vector<Attempt> rows = Rows("e");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].result, AttemptResult::kOk);
      EXPECT_EQ(rows[0].verification, c.recorded);
      EXPECT_EQ(rows[0].verify_duration, c.verdict.elapsed);
      EXPECT_EQ(rows[0].verify_message, c.verdict.error);
      // IsGood follows the verdict: an ok backup whose verification failed is not good.
      EXPECT_EQ(rows[0].IsGood(), c.verdict.ok);
    }
}

// The attach fails, so the default verifier, which fails the test when called, checks that no
// verification happens.
TEST_F(RoundCatalogTest, FailedBackupIsNeverVerified) {
  UseConfig(Defaults("CatalogFile=" + CatalogFile() + "\n") + Entry("e", "Verify=1\n"));
  fake_->Fail("isc_service_attach", -902, 335544472, kRefusal + ".");
  RoundResult result = RunRound();  // its verifier fails the test when called
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_EQ(Rows("e")[0].verification, VerifyResult::kNone);
}

// Every entry's result reaches its command: the facts in the environment, the
// command's end and first lines in the log; a failing command is an error, but
// no failed backup.
TEST_F(RoundCatalogTest, AlertCommandsGetTheEntrysFactsAndAreLogged) {
  // The command line writes the entry's TARNBY_ variables, sorted and without TARNBY_FBCLIENT, to
  // a file named after the entry; $TARNBY_ENTRY is expanded by the shell when each command runs.
  const std::string record = "env | grep ^TARNBY_ | grep -v ^TARNBY_FBCLIENT | sort > " +
                             dir_.path() + "/$TARNBY_ENTRY.env";
  // OnSuccess prints "sent"; OnFailure prints one line and exits with status 3. The four entries
  // cover a refused attach, a good backup, a missing Path and a failed verification.
  UseConfig(Defaults("OnSuccess=sh -c '" + record + "; echo sent'\n" + "OnFailure=sh -c '" +
                     record + "; echo no mail server; exit 3'\nAlertTimeout=30\n") +
            Entry("bad") + Entry("good") + "[nopath]\nUserName=SYSDBA\n" +
            Entry("unverified", "Verify=1\n"));
  fake_->Fail("isc_service_attach", -902, 335544472, kRefusal + ".");

  // Only "unverified" has Verify=1, so only its backup gets this failed verdict.
  RoundResult result = RunRound([](auto&&...) {
    return VerifyOutcome{false, "page 7 broken", 1s};
  });

  struct Case {
    std::string entry;
    std::string env;
  } cases[] = {
      {"bad", "TARNBY_ENTRY=bad\nTARNBY_FILE=" + dir_.File("bad.gbk") +
                  "\nTARNBY_MESSAGE=" + kRefusal + "\nTARNBY_RESULT=failed\nTARNBY_SIZE=\n"},
      // The fake server writes no file, so its size is not known.
      {"good", "TARNBY_ENTRY=good\nTARNBY_FILE=" + dir_.File("good.gbk") +
                   "\nTARNBY_MESSAGE=Backed up entry \"good\".\nTARNBY_RESULT=ok\nTARNBY_SIZE=\n"},
      {"nopath",
       "TARNBY_ENTRY=nopath\nTARNBY_FILE=\nTARNBY_MESSAGE=No backup data found for "
       "nopath\nTARNBY_RESULT=failed\nTARNBY_SIZE=\n"},
      {"unverified", "TARNBY_ENTRY=unverified\nTARNBY_FILE=" + dir_.File("unverified.gbk") +
                         "\nTARNBY_MESSAGE=Verification of backup of entry \"unverified\" failed: "
                         "page 7 broken\nTARNBY_RESULT=verify-failed\nTARNBY_SIZE=\n"},
  };
  // Each .env file must match exactly, so an extra TARNBY_ variable or a different order fails
  // here.
  for (const Case& c : cases) EXPECT_EQ(ReadFile(dir_.File(c.entry + ".env")), c.env) << c.entry;

  auto has = [&](const std::string& message) {
    return std::find(result.messages.begin(), result.messages.end(), message) !=
           result.messages.end();
  };
  // A failing command's status and its output lines, indented by two spaces, are errors; a
  // succeeding one's are info.
  EXPECT_TRUE(has("E OnFailure command for entry \"bad\" exited with status 3"));
  EXPECT_TRUE(has("E   no mail server"));
  EXPECT_TRUE(has("I OnSuccess command for entry \"good\" exited with status 0"));
  EXPECT_TRUE(has("I   sent"));
  // bad, nopath and the failed verification; the alerts themselves add nothing.
  EXPECT_EQ(result.failure_count, 3);
  // "good" and "unverified" both made a backup: a failed verification does not undo it.
  EXPECT_EQ(result.backup_count, 2);
}

// Three errors in this order: OnSuccess of "e" cannot start, "nopath" has no data, then OnFailure
// of "nopath" cannot start; only "nopath" counts as a failure.
TEST_F(RoundCatalogTest, AlertCommandThatCannotStartIsReported) {
  // A program that is not there, and a quote left open.
  UseConfig(Defaults("OnSuccess=" + dir_.File("no-such-program") + "\nOnFailure=sh -c 'exit 0\n") +
            Entry("e") + "[nopath]\nUserName=SYSDBA\n");
  RoundResult result = RunRound();
  const std::vector<std::string> errors = Errors(result);
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(result.messages);
  // rfind at position 0 checks a prefix; the reason after the colon comes from the system and is
  // not compared.
  EXPECT_EQ(errors[0].rfind("E OnSuccess command for entry \"e\" could not be run: ", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1], "E No backup data found for nopath");
  EXPECT_EQ(errors[2].rfind("E OnFailure command for entry \"nopath\" could not be run: ", 0), 0u)
      << errors[2];
  EXPECT_EQ(result.failure_count, 1);
}

// The metrics file's directory does not exist; this is reported with the path but counts no
// failure, and the backup's row stays kOk.
TEST_F(RoundCatalogTest, MetricsFileThatCannotBeWrittenIsReportedNotCounted) {
  UseConfig(Defaults("CatalogFile=" + CatalogFile() +
                     "\nMetricsFile=" + dir_.File("missing/tarnby.prom") + "\n") +
            Entry("e"));
  RoundResult result = RunRound();
  const std::vector<std::string> errors = Errors(result);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("E Could not write the metrics file: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(dir_.File("missing/tarnby.prom")), std::string::npos) << errors[0];
  EXPECT_EQ(result.failure_count, 0);
  EXPECT_EQ(Rows("e")[0].result, AttemptResult::kOk);
}

// The daemon's figures before its first round: every entry, no round yet.
TEST_F(RoundCatalogTest, MetricsWithoutRoundNameEveryEntry) {
  // A first round records "a" and "b"; the configuration then adds "new", which never ran, and
  // metrics are written from the catalog alone.
  const std::string metrics = dir_.File("tarnby.prom");
  UseConfig(Defaults("CatalogFile=" + CatalogFile() + "\nMetricsFile=" + metrics + "\n") +
            Entry("a") + Entry("b"));
  RunRound();
  UseConfig(Defaults("CatalogFile=" + CatalogFile() + "\nMetricsFile=" + metrics + "\n") +
            Entry("a") + Entry("b") + Entry("new"));
  std::vector<std::string> errors;
  WriteMetricsWithoutRound([&](const std::string& m) { errors.push_back(m); });
  EXPECT_EQ(errors, std::vector<std::string>{});
  const std::string text = ReadFile(metrics);
  EXPECT_NE(text.find("tarnby_last_attempt_result{entry=\"a\",result=\"ok\"} 1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tarnby_last_verification_result{entry=\"new\",result=\"none\"} 1"),
            std::string::npos)
      << text;
  // No round ran in this call, so no round figures are written.
  EXPECT_EQ(text.find("tarnby_last_round_failures"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnby
