// The service client against the real server and client library.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "backup/service_error.h"
#include "backup/service_manager.h"
#include "testsupport/firebird_fixture.h"

namespace tarnby {
namespace {

using testing::FirebirdTest;
using testing::RestoreAndSummarize;
using testing::SummarizeRows;

// Attaches to the local server by host name "localhost" as SYSDBA; a wrong password makes the
// constructor throw.
class ServiceFirebirdTest : public FirebirdTest {
 protected:
  std::unique_ptr<ServiceManager> Attach(const std::string& user_password) {
    return std::make_unique<ServiceManager>(CheckClientLibrary(), "localhost",
                                            ServiceCredentials{"SYSDBA", user_password});
  }
  // A one-file backup request; verbose decides whether output lines come back to read or the
  // action is only polled.
  static std::string Request(const std::string& database, const std::string& backup,
                             bool verbose) {
    BackupRequest request;
    request.database = database;
    request.files.push_back({backup});
    request.verbose = verbose;
    return BuildBackupRequest(request);
  }

  // Waits for the action to end; generous bound, never a fixed sleep.
  static void PollUntilDone(ServiceManager& service) {
    // On timeout ASSERT_LT returns from this helper only; the calling test then goes on.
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

  auto service = Attach(password());
  service->Start(Request(database, backup, true));
  std::vector<std::string> lines;
  bool ended = false;
  // Bounded to 100000 lines so a server that never ends its output cannot hang the test.
  while (!ended && lines.size() < 100000) {
    std::optional<std::string> line = service->ReadOutputLine();
    ended = !line;
    if (line) lines.push_back(*line);
  }
  service->Detach();
  ASSERT_TRUE(ended);
  ASSERT_GT(lines.size(), 10u);
  // The first output line starts with "gbak:".
  EXPECT_EQ(lines.front().rfind("gbak:", 0), 0u) << lines.front();
  bool table_seen = false;
  for (const std::string& line : lines)
    table_seen |= line.find("writing data for table T") != std::string::npos;
  EXPECT_TRUE(table_seen) << ::testing::PrintToString(lines);

  // The restored copy must hold the same rows as the source.
  EXPECT_EQ(RestoreAndSummarize(backup, dir().File("restored.fdb")), original);
}

TEST_F(ServiceFirebirdTest, PolledBackupRestoresTheSameRows) {
  std::string database = dir().File("polled.fdb");
  std::string backup = dir().File("polled.gbk");
  testing::CreateDatabase(database, 300);
  auto service = Attach(password());
  // Not verbose: no output is read, only polled until the action stops.
  service->Start(Request(database, backup, false));
  PollUntilDone(*service);
  service->Detach();
  EXPECT_EQ(RestoreAndSummarize(backup, dir().File("restored.fdb")), SummarizeRows(database));
}

TEST_F(ServiceFirebirdTest, WrongPasswordRaisesTheServersText) {
  std::unique_ptr<ServiceManager> service;
  try {
    // The constructor throws, so service stays null.
    service = Attach(password() + "-wrong");
    FAIL() << "attached with a wrong password";
  } catch (const ServerError& error) {
    EXPECT_EQ(error.Message(),
              "Your user name and password are not defined. Ask your database administrator to "
              "set up a Firebird login");
    // Server errors carry the library's error code, unlike our own errors, whose code is 0.
    EXPECT_NE(error.StatusCode(), 0);
  }
  EXPECT_EQ(service, nullptr);
}

TEST_F(ServiceFirebirdTest, UnwritableBackupPathRaisesTheServersText) {
  std::string database = dir().File("locked.fdb");
  testing::CreateDatabase(database, 10);
  std::string backup = "/nonexistent-tarnby-dir/locked.gbk";
  // The server's error must come back both while reading lines and while polling.
  for (bool verbose : {true, false}) {
    auto service = Attach(password());
    service->Start(Request(database, backup, verbose));
    try {
      if (verbose)
        while (service->ReadOutputLine()) {
        }
      else
        PollUntilDone(*service);
      FAIL() << "backup to an unwritable path reported no error (verbose " << verbose << ")";
    } catch (const ServerError& error) {
      EXPECT_NE(error.Message().find("cannot open backup file " + backup), std::string::npos)
          << error.Message();
    }
    // The failed query dropped the handle.
    EXPECT_FALSE(service->Attached());
  }
}

}  // namespace
}  // namespace tarnby
