/*
 * Exercises Catalog against real files in a temporary directory: default paths, directory and WAL
 * creation, the round trip of every column, the good-backup and ordering rules, errors for unknown
 * ids and unusable files, migration from a hand-built version 1 file, refusal of a newer schema,
 * and read-only use. Two tests fork writer processes. One kills a writer between lifecycle steps
 * to check that committed steps survive. The other runs two writers beside a reader that reopens
 * the file in a loop, to check that no lock error escapes. Start and GoodAttempt build rows with a
 * fixed server and log file, so rows of different entries share that log path.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace tarnby {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FileExists;
using testing::TempDir;
using testing::WriteFile;

// Whole milliseconds since the epoch, the unit the catalog stores, so values compare exactly after
// a round trip.
CatalogTime At(int64_t ms) { return CatalogTime(milliseconds(ms)); }

// Every start names the same log file, "/log/x.log", which FilesNamedByRowsThatStay relies on.
AttemptStart Start(const std::string& entry, int64_t ms, const std::string& file = "/b/x.gbk") {
  return AttemptStart{entry, At(ms), "localhost", "/db/" + entry + ".fdb", file, "/log/x.log"};
}

// An attempt carried through to a good end.
int64_t GoodAttempt(Catalog& catalog, const std::string& entry, int64_t ms,
                    const std::string& file = "/b/x.gbk") {
  // Ends 500 ms after its start with a recorded size, so the row is good until a verification
  // fails or it is deleted.
  const int64_t id = catalog.BeginAttempt(Start(entry, ms, file));
  catalog.RecordBackupSize(id, 1000);
  catalog.FinishAttempt(id, AttemptResult::kOk, "", At(ms + 500));
  return id;
}

std::vector<int64_t> Ids(const std::vector<Attempt>& attempts) {
  std::vector<int64_t> ids;
  for (const Attempt& a : attempts) ids.push_back(a.id);
  return ids;
}

// Only CatalogError is caught; any other exception ends the test as an error. No exception gives
// the marker text, which no expected message contains.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CatalogError& error) {
    return error.Message();
  }
  return "(no CatalogError)";
}

TEST(CatalogTest, DefaultFileDependsOnRootAndHome) {
  struct Case {
    bool root;
    std::string home, expected;
  } cases[] = {
      {true, "/root", "/var/lib/tarnby/catalog.db"},
      {false, "/home/ann", "/home/ann/.tarnby/catalog.db"},
      {false, "/home/ann/", "/home/ann/.tarnby/catalog.db"},
      {false, "", "/.tarnby/catalog.db"},
  };
  // The last case shows that an empty home still gets a slash, giving a path directly under /.
  for (const Case& c : cases) EXPECT_EQ(DefaultCatalogFile(c.root, c.home), c.expected) << c.home;
}

TEST(CatalogTest, OpenCreatesDirectoriesAndCurrentSchemaInWalMode) {
  TempDir dir;
  const std::string path = dir.File("a/b/catalog.db");
  Catalog catalog(path);
  EXPECT_EQ(catalog.SchemaVersion(), Catalog::kSchemaVersion);
  for (const std::string& made : {dir.File("a"), dir.File("a/b")}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    // umask can only be read by setting it, so it is set to 0 and put straight back; the expected
    // mode is 0750 less that mask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask) << made;
  }
  // A separate raw connection also sees "wal", which shows the journal mode was stored in the
  // file, not just set on the catalog's connection.
  SqliteDb raw(path, SQLITE_OPEN_READONLY);
  SqliteStatement mode = raw.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
}

TEST(CatalogTest, AttemptLifecycleRoundTrips) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  // Quotes in the entry name check that values are bound, not spliced into the SQL.
  const int64_t id =
      catalog.BeginAttempt(AttemptStart{"Emp \"main\"", At(1'700'000'000'123), "db.example",
                                        "/data/emp.fdb", "/bk/emp.gbk", "/log/emp.log"});
  std::optional<Attempt> running = catalog.GetAttempt(id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->result, AttemptResult::kRunning);
  EXPECT_FALSE(running->ended);
  EXPECT_FALSE(running->backup_size);
  EXPECT_FALSE(running->IsGood());

  catalog.RecordBackupSize(id, int64_t{5} << 40);  // 5 TiB: no 32-bit truncation
  catalog.RecordCompressed(id, "/bk/emp.gz", 1234);
  catalog.FinishAttempt(id, AttemptResult::kOk, "", At(1'700'000'060'456));
  catalog.RecordVerification(id, VerifyResult::kOk, At(1'700'000'100'000), 2500ms, "restored");

  const Attempt a = *catalog.GetAttempt(id);
  EXPECT_EQ(a.entry, "Emp \"main\"");
  EXPECT_EQ(a.started, At(1'700'000'000'123));
  EXPECT_EQ(a.ended, At(1'700'000'060'456));
  // 1'700'000'060'456 - 1'700'000'000'123 gives 60'333 ms.
  EXPECT_EQ(a.Duration(), milliseconds(60'333));
  EXPECT_EQ(a.server, "db.example");
  EXPECT_EQ(a.database, "/data/emp.fdb");
  EXPECT_EQ(a.backup_file, "/bk/emp.gbk");
  EXPECT_EQ(a.backup_size, int64_t{5} << 40);
  EXPECT_EQ(a.compressed_file, "/bk/emp.gz");
  EXPECT_EQ(a.compressed_size, 1234);
  EXPECT_EQ(a.log_file, "/log/emp.log");
  EXPECT_EQ(a.result, AttemptResult::kOk);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.verification, VerifyResult::kOk);
  EXPECT_EQ(a.verified_at, At(1'700'000'100'000));
  EXPECT_EQ(a.verify_duration, 2500ms);
  EXPECT_EQ(a.verify_message, "restored");
  EXPECT_FALSE(a.deleted_at);
  EXPECT_TRUE(a.IsGood());

  // Sub-millisecond parts are dropped, never rounded into the next millisecond.
  const int64_t fine = catalog.BeginAttempt(
      AttemptStart{"x", At(5) + std::chrono::microseconds(999), "", "", "f", ""});
  // 5 ms plus 999 µs is floored to 5 ms by ToMs.
  EXPECT_EQ(catalog.GetAttempt(fine)->started, At(5));
}

TEST(CatalogTest, OnlyFinishedVerifiedUndeletedBackupsAreGood) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  const int64_t old_ok = GoodAttempt(catalog, "e", 1000);
  const int64_t verify_failed = GoodAttempt(catalog, "e", 2000);
  catalog.RecordVerification(verify_failed, VerifyResult::kFailed, At(2600), 10ms, "bad page");
  const int64_t failed = catalog.BeginAttempt(Start("e", 3000));
  catalog.FinishAttempt(failed, AttemptResult::kFailed, "connection refused", At(3100));
  const int64_t terminated = catalog.BeginAttempt(Start("e", 4000));
  catalog.FinishAttempt(terminated, AttemptResult::kTerminated, "stopped", At(4100));
  const int64_t running = catalog.BeginAttempt(Start("e", 5000));
  GoodAttempt(catalog, "other", 9000);

  // Of the five rows of "e", only old_ok passes kGood: verify_failed failed verification, the next
  // two ended badly and the last is still running. The good row of "other" never counts for "e".
  EXPECT_EQ(catalog.LastAttempt("e")->id, running);
  EXPECT_EQ(catalog.LastGoodBackup("e")->id, old_ok);
  EXPECT_EQ(Ids(catalog.GoodBackups("e")), std::vector<int64_t>{old_ok});
  // verify_failed is the only row of "e" that has a verification result.
  EXPECT_EQ(catalog.LastVerification("e")->id, verify_failed);
  EXPECT_EQ(catalog.GetAttempt(failed)->error, "connection refused");

  catalog.RecordDeletion(old_ok, At(6000));
  // Deleting the one good row leaves no good backup, though GetAttempt still reads the row.
  EXPECT_FALSE(catalog.LastGoodBackup("e"));
  EXPECT_TRUE(catalog.GoodBackups("e").empty());
  EXPECT_EQ(catalog.GetAttempt(old_ok)->deleted_at, At(6000));
  EXPECT_FALSE(catalog.LastAttempt("nobody"));
}

TEST(CatalogTest, HistoryIsNewestFirstPerEntry) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  const int64_t a1 = GoodAttempt(catalog, "a", 3000);
  const int64_t a2 = GoodAttempt(catalog, "a", 1000);  // written later, started earlier
  const int64_t a3 = GoodAttempt(catalog, "a", 3000);  // same start: the later row is newer
  GoodAttempt(catalog, "b", 2000);
  GoodAttempt(catalog, "ä", 2000);

  // a1 and a3 share started_ms 3000, so the higher id a3 comes first. a2 started earliest and
  // comes last, even though it was written second. With limit 2 it is cut off.
  EXPECT_EQ(Ids(catalog.History("a", 10)), (std::vector<int64_t>{a3, a1, a2}));
  EXPECT_EQ(Ids(catalog.History("a", 2)), (std::vector<int64_t>{a3, a1}));
  EXPECT_EQ(Ids(catalog.GoodBackups("a")), (std::vector<int64_t>{a3, a1, a2}));
  // UTF-8 byte order puts "ä" after "b".
  EXPECT_EQ(catalog.EntryNames(), (std::vector<std::string>{"a", "b", "ä"}));
}

TEST(CatalogTest, StepsOnUnknownAttemptRaise) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  // No row has id 42 in a new file, so the zero change count raises. The message must name both
  // the id and the catalog path.
  const std::string message = ErrorOf([&] { catalog.RecordBackupSize(42, 1); });
  EXPECT_NE(message.find("has no attempt 42"), std::string::npos) << message;
  EXPECT_NE(message.find(dir.File("catalog.db")), std::string::npos) << message;
  EXPECT_NE(ErrorOf([&] { catalog.RecordDeletion(42, At(0)); }), "(no CatalogError)");
}

TEST(CatalogTest, FilesNamedByRowsThatStay) {
  TempDir dir;
  Catalog catalog(dir.File("catalog.db"));
  const int64_t first = GoodAttempt(catalog, "a", 1000, "/b/same.gbk");
  const int64_t second = GoodAttempt(catalog, "b", 2000, "/b/same.gbk");
  catalog.RecordCompressed(second, "/b/same.gz", 10);
  // Two entries share one backup file, so both ids come back, ordered by id.
  EXPECT_EQ(catalog.AttemptsNamingFile("/b/same.gbk"), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(catalog.AttemptsNamingFile("/b/same.gz"), std::vector<int64_t>{second});
  // Both rows carry Start's default log file.
  EXPECT_EQ(catalog.AttemptsNamingFile("/log/x.log"), (std::vector<int64_t>{first, second}));
  catalog.RecordDeletion(first, At(3000));
  // Once first is marked deleted it no longer holds the file, leaving only second.
  EXPECT_EQ(catalog.AttemptsNamingFile("/b/same.gbk"), std::vector<int64_t>{second});
}

// The first schema as it was written to disk, made without the Catalog class.
void MakeVersionOneFile(const std::string& path) {
  SqliteDb raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The application_id written here must equal kApplicationId, or CheckIdentity would refuse this
  // non-empty file as foreign instead of migrating it.
  raw.Exec(R"(CREATE TABLE attempt (
                id INTEGER PRIMARY KEY, entry TEXT NOT NULL, started_ms INTEGER NOT NULL,
                ended_ms INTEGER, server TEXT NOT NULL, database_path TEXT NOT NULL,
                backup_file TEXT NOT NULL, backup_size INTEGER,
                compressed_file TEXT NOT NULL DEFAULT '', compressed_size INTEGER,
                log_file TEXT NOT NULL DEFAULT '',
                result TEXT NOT NULL CHECK (result IN ('running','ok','failed','terminated')),
                error TEXT NOT NULL DEFAULT '');
              CREATE INDEX attempt_by_entry ON attempt (entry, started_ms);
              INSERT INTO attempt (entry, started_ms, ended_ms, server, database_path,
                                   backup_file, backup_size, result)
                VALUES ('old', 1000, 2000, 'localhost', '/db/old.fdb', '/b/old.gbk', 77, 'ok');
              PRAGMA application_id = 1414680130;
              PRAGMA user_version = 1;)");
}

TEST(CatalogTest, VersionOneFileIsMigratedOnOpen) {
  TempDir dir;
  const std::string path = dir.File("catalog.db");
  MakeVersionOneFile(path);

  // A reader cannot migrate and says so instead of failing on a missing column.
  const std::string refused = ErrorOf([&] { Catalog reader(path, Catalog::Mode::kReadOnly); });
  // The message comes from CheckIdentity's read-only check, before any query could reach the
  // missing verification columns.
  EXPECT_NE(refused.find("schema version 1 and needs version 2"), std::string::npos) << refused;

  // The read-write open runs only step 2. The old row keeps its values and gets NULL in the new
  // columns, which read as kNone and no deletion.
  Catalog catalog(path);
  EXPECT_EQ(catalog.SchemaVersion(), 2);
  const std::optional<Attempt> old = catalog.LastGoodBackup("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->backup_size, 77);
  EXPECT_EQ(old->ended, At(2000));
  EXPECT_EQ(old->verification, VerifyResult::kNone);
  EXPECT_FALSE(old->deleted_at);
  // Writing the new columns shows that they exist after the migration.
  catalog.RecordVerification(old->id, VerifyResult::kOk, At(3000), 5ms, "");
  catalog.RecordDeletion(old->id, At(4000));
  EXPECT_EQ(catalog.GetAttempt(old->id)->deleted_at, At(4000));

  // Opening again finds nothing left to do.
  Catalog again(path);
  // The version already equals kSchemaVersion, so Migrate returns before taking the lock and the
  // single row is untouched.
  EXPECT_EQ(again.SchemaVersion(), 2);
  EXPECT_EQ(again.History("old", 5).size(), 1u);
}

TEST(CatalogTest, NewerSchemaIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("catalog.db");
  { Catalog catalog(path); }
  { SqliteDb(path, SQLITE_OPEN_READWRITE).Exec("PRAGMA user_version = 7"); }
  // Both modes reach the newer-version check before any write, which is why the version still
  // reads 7 afterwards.
  for (Catalog::Mode mode : {Catalog::Mode::kReadWrite, Catalog::Mode::kReadOnly}) {
    const std::string message = ErrorOf([&] { Catalog catalog(path, mode); });
    EXPECT_NE(message.find("schema version 7, written by a newer version of tarnby"),
              std::string::npos)
        << message;
  }
  SqliteDb raw(path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.QueryInt("PRAGMA user_version"), 7);
}

TEST(CatalogTest, UnusableFilesAreClearErrors) {
  TempDir dir;
  WriteFile(dir.File("text.db"), "this is not a database, it is a text file of some length...\n");
  {
    // A real SQLite file with a table but no application id: it is not empty, so it is not a
    // catalog.
    SqliteDb other(dir.File("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    other.Exec("CREATE TABLE invoices (n INTEGER)");
  }
  // A regular file where a directory is needed. mkdir of "plain" gets EEXIST and goes on, then
  // "plain/sub" fails and is the path reported.
  WriteFile(dir.File("plain"), "");
  struct Case {
    std::string path, expected;
  } cases[] = {
      {dir.File("text.db"), "file is not a database"},
      {dir.File("other.db"), "is not a backup catalog of tarnby"},
      {dir.File("plain/sub/catalog.db"),
       "Cannot create the directory \"" + dir.File("plain/sub") + "\""},
      {dir.File("missing"), "unable to open database file"},  // read-only: never created
  };
  for (const Case& c : cases) {
    // Only the missing file is opened read-only, so nothing creates it; the other cases need
    // read-write to reach the directory and identity checks.
    const Catalog::Mode mode =
        c.path == dir.File("missing") ? Catalog::Mode::kReadOnly : Catalog::Mode::kReadWrite;
    const std::string message = ErrorOf([&] { Catalog catalog(c.path, mode); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Every message must name a path inside the temporary directory.
    EXPECT_NE(message.find(dir.path()), std::string::npos) << message;
  }
  EXPECT_FALSE(FileExists(dir.File("missing")));
  SqliteDb other(dir.File("other.db"), SQLITE_OPEN_READONLY);
  // The refused foreign file was given no attempt table.
  EXPECT_EQ(other.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'attempt'"), 0);
}

TEST(CatalogTest, ReadOnlyCatalogReadsButNeverWrites) {
  TempDir dir;
  const std::string path = dir.File("catalog.db");
  Catalog writer(path);
  const int64_t id = GoodAttempt(writer, "e", 1000);
  Catalog reader(path, Catalog::Mode::kReadOnly);
  EXPECT_EQ(reader.LastGoodBackup("e")->id, id);
  // The insert on the read-only connection must fail with this text and leave the writer's history
  // at one row.
  const std::string message = ErrorOf([&] { reader.BeginAttempt(Start("e", 2000)); });
  EXPECT_NE(message.find("Cannot write the backup catalog"), std::string::npos) << message;
  EXPECT_EQ(writer.History("e", 10).size(), 1u);
}

// Reads one line of decimal digits from fd; -1 at end of file.
int64_t ReadNumber(int fd) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? -1 : std::stoll(text);
}

TEST(CatalogTest, KilledWriterLeavesTheAttemptUnfinished) {
  TempDir dir;
  const std::string path = dir.File("catalog.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child writes one good attempt, then begins another and records its size, reports that id
  // and waits to be killed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    try {
      Catalog catalog(path);
      GoodAttempt(catalog, "e", 1000);
      const int64_t id = catalog.BeginAttempt(Start("e", 2000));
      catalog.RecordBackupSize(id, 555);
      // Sent only after RecordBackupSize returned, so both steps of this attempt are committed
      // before the parent kills.
      dprintf(fds[1], "%lld\n", static_cast<long long>(id));
      for (;;) pause();  // killed here, between two steps
    } catch (const std::exception& error) {
      fprintf(stderr, "writer: %s\n", error.what());
    }
    _exit(1);  // never back into the test runner
  }
  // Closing the parent's write end lets ReadNumber see end of file if the child dies before
  // writing.
  close(fds[1]);
  const int64_t id = ReadNumber(fds[0]);
  close(fds[0]);
  // SIGKILL gives the child no chance to finish the attempt or run any handler.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // A child that failed exits without writing, so an id of -1 stops the test here.
  ASSERT_GT(id, 0);

  Catalog catalog(path);
  const Attempt unfinished = *catalog.GetAttempt(id);
  EXPECT_EQ(unfinished.result, AttemptResult::kRunning);
  EXPECT_EQ(unfinished.backup_size, 555);
  EXPECT_FALSE(unfinished.ended);
  EXPECT_EQ(catalog.LastAttempt("e")->id, id);
  // The unfinished row is the latest attempt but never a good one; the earlier good attempt is
  // still found.
  EXPECT_NE(catalog.LastGoodBackup("e")->id, id);
  EXPECT_EQ(catalog.GoodBackups("e").size(), 1u);
  GoodAttempt(catalog, "e", 3000);  // still writable
  EXPECT_EQ(catalog.GoodBackups("e").size(), 2u);
}

// Two writer processes (the daemon's round and a "tarnby --now" beside it) and
// readers opening the file afresh (status queries) never see "database is locked".
TEST(CatalogTest, ReadersAndWritersInOtherProcessesNeverFailOnLocks) {
  TempDir dir;
  const std::string path = dir.File("catalog.db");
  { Catalog create(path); }
  constexpr int kAttempts = 60;
  std::vector<pid_t> writers;
  for (const char* entry : {"w1", "w2"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        Catalog catalog(path);
        for (int i = 0; i < kAttempts; ++i) {
          // Each attempt runs all five lifecycle steps, each its own write, so the two writers
          // interleave many short write locks.
          const int64_t id = catalog.BeginAttempt(Start(entry, 1000 * i));
          catalog.RecordBackupSize(id, i);
          catalog.RecordCompressed(id, "/b/x.gz", i);
          catalog.FinishAttempt(id, AttemptResult::kOk, "", At(1000 * i + 1));
          catalog.RecordVerification(id, VerifyResult::kOk, At(1000 * i + 2), 1ms, "");
        }
      } catch (const std::exception& error) {
        fprintf(stderr, "writer %s: %s\n", entry, error.what());
        code = 1;
      }
      _exit(code);
    }
    writers.push_back(pid);
  }

  std::vector<std::string> errors;
  int reads = 0, running = 2;
  while (running > 0) {
    try {
      Catalog reader(path, reads % 2 ? Catalog::Mode::kReadOnly : Catalog::Mode::kReadWrite);
      for (const std::string& entry : reader.EntryNames()) {
        reader.LastAttempt(entry);
        reader.LastGoodBackup(entry);
        reader.History(entry, 20);
      }
    } catch (const CatalogError& error) {
      // Any CatalogError, including one raised while opening, is collected instead of ending the
      // loop.
      errors.push_back(error.Message());
    }
    ++reads;
    running = 0;
    for (pid_t& pid : writers) {
      int status = 0;
      // WNOHANG polls without blocking. A reaped pid is set to 0 so it is not waited on again, and
      // running counts the writers still alive.
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      }
      if (pid > 0) ++running;
    }
  }
  // gtest evaluates the streamed message only on failure, so errors.front() runs only when errors
  // is non-empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // At least two passes: the loop went on while a writer was still running.
  EXPECT_GT(reads, 1);
  Catalog catalog(path);
  // Every attempt each writer began ended ok and verified ok, so all 60 per entry are good.
  for (const char* entry : {"w1", "w2"})
    EXPECT_EQ(catalog.GoodBackups(entry).size(), static_cast<size_t>(kAttempts)) << entry;
}

}  // namespace
}  // namespace tarnby
