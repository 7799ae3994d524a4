/*
 * Drives a locally installed Firebird 3.0 server through its command-line tools. Shell commands
 * run through popen with stderr merged into the captured output. SQL is written into scratch files
 * and run by isql-fb against localhost, so the server itself opens the database files, and
 * restores go through gbak and the service manager. Each helper that logs in rereads the SYSDBA
 * password file. FirebirdTest::SetUp skips, starts the server and reads the password;
 * FirebirdDatabaseTest::SetUp then builds a database in that test's directory.
 */
#include "testsupport/firebird_fixture.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnby::testing {
namespace {

constexpr const char* kPasswordFile = "/etc/firebird/3.0/SYSDBA.password";
constexpr const char* kInitScript = "/etc/init.d/firebird3.0";

// Runs a shell command; returns its exit status and puts stdout+stderr in output.
int Run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  int status = pclose(pipe);
  // A run ended by a signal, or one that popen could not start, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // Single-quote shell quoting: each embedded quote closes the string, adds an escaped quote and
  // reopens it, so it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string RepoRoot() {
  std::string file = __FILE__;  // <root>/testsupport/firebird_fixture.cc
  // Drops the last two path components: /src/repo/testsupport/firebird_fixture.cc becomes
  // /src/repo.
  for (int i = 0; i < 2; ++i) file = file.substr(0, file.rfind('/'));
  return file;
}

std::string Isql(const std::string& sql_file) {
  std::string output;
  int status = Run("isql-fb -q -b -i " + Quote(sql_file), &output);
  if (status != 0) throw std::runtime_error("isql-fb failed: " + output);
  return output;
}

}  // namespace

bool FirebirdInstalled() {
  // All three are needed: the init script, isql-fb for SQL, and gbak for restores.
  return access(kInitScript, X_OK) == 0 && access("/usr/bin/isql-fb", X_OK) == 0 &&
         access("/usr/bin/gbak", X_OK) == 0;
}

std::string EnsureFirebirdServer() {
  std::string output;
  std::string script = RepoRoot() + "/scripts/firebird-start.sh";
  if (Run("bash " + Quote(script), &output) != 0)
    return "the Firebird server did not start: " + output;
  return "";
}

std::string FirebirdSysdbaPassword() {
  std::string content = ReadFile(kPasswordFile);
  const std::string key = "ISC_PASSWORD=";
  size_t at = content.find(key);
  if (at == std::string::npos) throw std::runtime_error(std::string("no password in ") + kPasswordFile);
  size_t start = at + key.size();
  size_t end = content.find('\n', start);
  // The value runs to the newline or to the end of the file; a value wrapped in double quotes
  // loses them.
  std::string value = content.substr(start, end == std::string::npos ? end : end - start);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

FirebirdTempDir::FirebirdTempDir() {
  // When the firebird user exists and chown succeeds, the directory keeps its mode; otherwise it
  // is opened to everyone.
  if (const passwd* user = getpwnam("firebird"); user != nullptr &&
      chown(path().c_str(), user->pw_uid, user->pw_gid) == 0)
    return;
  chmod(path().c_str(), 0777);  // not root: let the server in all the same
}

void CreateDatabase(const std::string& database, int rows) {
  TempDir scratch;
  std::string sql = scratch.File("create.sql");
  // Rows get IDs 0 to rows-1 with NAME set to row followed by the ID. SET TERM switches the
  // terminator so the block's inner semicolons do not end the statement.
  WriteFile(sql,
            "CREATE DATABASE 'localhost:" + database + "' USER 'SYSDBA' PASSWORD '" +
                FirebirdSysdbaPassword() +
                "';\n"
                "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));\n"
                "COMMIT;\n"
                "SET TERM ^ ;\n"
                "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN\n"
                "  WHILE (I < " +
                std::to_string(rows) +
                ") DO BEGIN INSERT INTO T VALUES (:I, 'row ' || :I); I = I + 1; END\n"
                "END^\n"
                "SET TERM ; ^\n"
                "COMMIT;\n");
  Isql(sql);
}

RowSummary SummarizeRows(const std::string& database) {
  TempDir scratch;
  std::string sql = scratch.File("count.sql");
  WriteFile(sql, "CONNECT 'localhost:" + database + "' USER 'SYSDBA' PASSWORD '" +
                     FirebirdSysdbaPassword() +
                     "';\n"
                     "SET HEADING OFF;\n"
                     "SELECT 'ROWS', COUNT(*), COALESCE(SUM(ID + CHAR_LENGTH(NAME)), 0) FROM T;\n");
  std::string output = Isql(sql);
  RowSummary summary;
  // The literal ROWS marks where the two numbers start in isql's output, after any other lines.
  size_t at = output.find("ROWS");
  if (at == std::string::npos ||
      sscanf(output.c_str() + at + 4, "%lld %lld", &summary.count, &summary.checksum) != 2)
    throw std::runtime_error("unexpected isql-fb output: " + output);
  return summary;
}

RowSummary RestoreAndSummarize(const std::string& backup, const std::string& database) {
  std::string output;
  // gbak -c creates database from backup.
  int status = Run("gbak -c -se localhost:service_mgr -user SYSDBA -password " +
                       Quote(FirebirdSysdbaPassword()) + " " + Quote(backup) + " " +
                       Quote(database),
                   &output);
  if (status != 0) throw std::runtime_error("gbak restore failed: " + output);
  return SummarizeRows(database);
}

void FirebirdTest::SetUp() {
  if (!FirebirdInstalled())
    GTEST_SKIP() << "*** SKIPPED: the Firebird 3.0 server is not installed on this machine "
                    "(scripts/setup.sh installs it); this test needs the real server ***";
  std::string problem = EnsureFirebirdServer();
  // A start failure is fatal and returns from SetUp with the script's output in the message.
  ASSERT_EQ(problem, "");
  password_ = FirebirdSysdbaPassword();
}

void FirebirdDatabaseTest::SetUp() {
  FirebirdTest::SetUp();
  // The base SetUp's early return does not stop this one, so skip and fatal failure are checked
  // again here.
  if (IsSkipped() || HasFatalFailure()) return;
  // The variable is removed for the whole process, so it stays unset for later tests in the same
  // process.
  unsetenv("TARNBY_FBCLIENT");  // the installed client library
  database_ = dir().File("db.fdb");
  CreateDatabase(database_, rows_);
}

}  // namespace tarnby::testing
