// The service client against the real server and client library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backup/ib_error.h"
#include "backup/ib_service.h"
#include "testsupport/firebird_fixture.h"

namespace tarnby {
namespace {

using testing::FirebirdTest;
using testing::RestoreAndSummarize;
using testing::SummarizeRows;

// Each test builds a backup service against the local server, logged in as SYSDBA with the
// fixture's password.
class ServiceFirebirdTest : public FirebirdTest {
 protected:
  std::unique_ptr<TIBBackupService> MakeService(const std::string& database,
                                                const std::string& backup, bool verbose) {
    // The default constructor uses the process's client library and fails if none can be loaded.
    auto service = std::make_unique<TIBBackupService>();
    // With the prompt on and no OnLogin set, Attach would raise the cancelled error.
    service->SetLoginPrompt(false);
    service->SetServerName("localhost");
    // SetServerName has already switched Local to TCP, so this call changes nothing.
    service->SetProtocol(TProtocol::TCP);
    service->SetParam("user_name", "SYSDBA");
    service->SetParam("password", password());
    service->SetDatabaseName(database);
    service->BackupFile().push_back(backup);
    service->SetVerbose(verbose);
    return service;
  }

  // Waits for the action to end; generous bound, never a fixed sleep.
  static void PollUntilDone(TIBBackupService& service) {
    // ASSERT_LT returns from this function only, so callers carry on after a timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (service.IsActionRunning()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "backup still running";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(ServiceFirebirdTest, VerboseBackupReadsOutputAndRestoresTheSameRows) {
  std::string database = dir().File("source.fdb");
  std::string backup = dir().File("source.gbk");
  testing::CreateDatabase(database, 700);
  testing::RowSummary original = SummarizeRows(database);
  ASSERT_EQ(original.count, 700);

  auto service = MakeService(database, backup, true);
  service->SetActive(true);
  service->ServiceStart();
  std::vector<std::string> lines;
  // ReadOutputLine signals the end with "" and OutputEnded, so the flag is checked after each call
  // to leave that final empty line out. The 100000 cap stops a reply that never ends.
  while (!service->OutputEnded() && lines.size() < 100000) {
    std::string line = service->ReadOutputLine();
    if (!service->OutputEnded()) lines.push_back(line);
  }
  service->SetActive(false);
  ASSERT_TRUE(service->OutputEnded());
  ASSERT_GT(lines.size(), 10u);
  // The verbose output is expected to begin with a "gbak:" line.
  EXPECT_EQ(lines.front().rfind("gbak:", 0), 0u) << lines.front();
  bool table_seen = false;
  for (const std::string& line : lines)
    table_seen |= line.find("writing data for table T") != std::string::npos;
  EXPECT_TRUE(table_seen) << ::testing::PrintToString(lines);

  // Restoring the backup and comparing row summaries shows the backup holds the same data as the
  // source.
  EXPECT_EQ(RestoreAndSummarize(backup, dir().File("restored.fdb")), original);
}

TEST_F(ServiceFirebirdTest, PolledBackupRestoresTheSameRows) {
  std::string database = dir().File("polled.fdb");
  std::string backup = dir().File("polled.gbk");
  testing::CreateDatabase(database, 300);
  auto service = MakeService(database, backup, false);
  service->SetActive(true);
  service->ServiceStart();
  PollUntilDone(*service);
  service->SetActive(false);
  EXPECT_EQ(RestoreAndSummarize(backup, dir().File("restored.fdb")), SummarizeRows(database));
}

TEST_F(ServiceFirebirdTest, WrongPasswordRaisesTheServersText) {
  auto service = MakeService(dir().File("none.fdb"), dir().File("none.gbk"), true);
  service->SetParam("password", password() + "-wrong");
  try {
    // The login is refused during attach, and the server's text arrives as a ServerError.
    service->SetActive(true);
    FAIL() << "attached with a wrong password";
  } catch (const ServerError& error) {
    EXPECT_EQ(error.Message(),
              "Your user name and password are not defined. Ask your database administrator to "
              "set up a Firebird login");
    EXPECT_NE(error.IBErrorCode(), 0);
  }
  // CheckStatus dropped the handle when the attach failed.
  EXPECT_FALSE(service->Active());
}

TEST_F(ServiceFirebirdTest, UnwritableBackupPathRaisesTheServersText) {
  std::string database = dir().File("locked.fdb");
  testing::CreateDatabase(database, 10);
  // A directory that does not exist makes the server fail to create the backup file.
  std::string backup = "/nonexistent-tarnby-dir/locked.gbk";
  for (bool verbose : {true, false}) {
    auto service = MakeService(database, backup, verbose);
    service->SetActive(true);
    service->ServiceStart();
    try {
      // The failure surfaces through whichever query the mode uses: reading output lines or
      // polling the running state.
      if (verbose)
        while (!service->OutputEnded()) service->ReadOutputLine();
      else
        PollUntilDone(*service);
      FAIL() << "backup to an unwritable path reported no error (verbose " << verbose << ")";
    } catch (const ServerError& error) {
      EXPECT_NE(error.Message().find("cannot open backup file " + backup), std::string::npos)
          << error.Message();
    }
    // The failed query went through CheckStatus, so the handle is already gone and the destructor
    // does not detach.
    EXPECT_FALSE(service->Active());
  }
}

}  // namespace
}  // namespace tarnby
