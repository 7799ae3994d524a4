// Helpers for tests against the real Firebird server on 127.0.0.1:3050: start
// it, log in as SYSDBA, make databases and check restored backups. FirebirdTest
// skips loudly only where the server is not installed at all. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace tarnby::testing {

// Starts the server when it is not listening. Returns "" when it listens,
// otherwise why not.
std::string EnsureFirebirdServer();
// True when the server and its tools are installed on this machine.
bool FirebirdInstalled();
// The SYSDBA password from the server's configuration; throws when unreadable.
std::string FirebirdSysdbaPassword();

// A temporary directory the server (user "firebird") may write into.
class FirebirdTempDir : public TempDir {
 public:
  FirebirdTempDir();
};

// Creates `database` (a path on this machine) through the server with table
// T (ID, NAME) holding `rows` rows. Throws with isql's output on failure.
void CreateDatabase(const std::string& database, int rows);
// Number of rows of table T, and a checksum over them.
struct RowSummary {
  long long count = -1;
  long long checksum = -1;
  bool operator==(const RowSummary&) const = default;
};
RowSummary SummarizeRows(const std::string& database);
// Restores `backup` with gbak through the service manager into `database`
// and summarises its rows. Throws with gbak's output on failure.
RowSummary RestoreAndSummarize(const std::string& backup, const std::string& database);

// Base of tests that need the server: started in SetUp; dir() is writable
// by it and password() is SYSDBA's.
class FirebirdTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const FirebirdTempDir& dir() const { return dir_; }
  const std::string& password() const { return password_; }

 private:
  FirebirdTempDir dir_;
  std::string password_;
};

// Base of tests against one database of `rows` rows in table T, made in SetUp at
// database_ (in dir()), and reached through the installed client library.
class FirebirdDatabaseTest : public FirebirdTest {
 protected:
  explicit FirebirdDatabaseTest(int rows = 200) : rows_(rows) {}
  void SetUp() override;

  std::string database_;

 private:
  int rows_;
};

}  // namespace tarnby::testing
