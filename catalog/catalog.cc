/*
 * Keeps a per-entry record of backup attempts in an SQLite file. The constructor makes missing
 * directories, opens the file, and refuses anything that is not a catalog or is too new. In
 * read-write mode it then switches to WAL and runs the pending steps of kMigrations under one
 * write lock. Each lifecycle call runs one INSERT or UPDATE as its own statement, and UpdateOne
 * turns an update that matched no row into a CatalogError. The queries share one column list,
 * kColumns, whose order ReadAttempt decodes by index; QueryMany binds the entry as ?1 and the row
 * limit as ?2, and kGood is the SQL form of Attempt::IsGood.
 */
#include "catalog/catalog.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/locations.h"

namespace tarnby {
namespace {

// "TRNB": marks the file as ours, so a catalog path that names some other
// SQLite database is refused instead of having our tables added to it.
constexpr int64_t kApplicationId = 0x54524E42;

// Step n brings a file of schema version n - 1 to version n. Steps are only ever
// appended: a released step never changes.
constexpr const char* kMigrations[] = {
    // 1: the attempts as the backup round writes them.
    R"(CREATE TABLE attempt (
         id INTEGER PRIMARY KEY,
         entry TEXT NOT NULL,
         started_ms INTEGER NOT NULL,
         ended_ms INTEGER,
         server TEXT NOT NULL,
         database_path TEXT NOT NULL,
         backup_file TEXT NOT NULL,
         backup_size INTEGER,
         compressed_file TEXT NOT NULL DEFAULT '',
         compressed_size INTEGER,
         log_file TEXT NOT NULL DEFAULT '',
         result TEXT NOT NULL
           CHECK (result IN ('running', 'ok', 'failed', 'terminated')),
         error TEXT NOT NULL DEFAULT '');
       CREATE INDEX attempt_by_entry ON attempt (entry, started_ms);)",
    // 2: verification of a backup and its removal by retention.
    R"(ALTER TABLE attempt ADD COLUMN verify_result TEXT
         CHECK (verify_result IN ('ok', 'failed'));
       ALTER TABLE attempt ADD COLUMN verified_ms INTEGER;
       ALTER TABLE attempt ADD COLUMN verify_duration_ms INTEGER;
       ALTER TABLE attempt ADD COLUMN verify_message TEXT NOT NULL DEFAULT '';
       ALTER TABLE attempt ADD COLUMN deleted_ms INTEGER;)",
};
// Ties the array to the version number: adding a step without raising kSchemaVersion, or the
// reverse, stops the build, so Migrate's index step - 1 never leaves the array.
static_assert(std::size(kMigrations) == Catalog::kSchemaVersion);

// Column order here is the index order ReadAttempt reads back; the trailing space lets callers
// append their WHERE clause directly.
constexpr const char* kColumns =
    "SELECT id, entry, started_ms, ended_ms, server, database_path, backup_file, backup_size,"
    " compressed_file, compressed_size, log_file, result, error, verify_result, verified_ms,"
    " verify_duration_ms, verify_message, deleted_ms FROM attempt ";

// Same rule as Attempt::IsGood: a NULL verify_result (never verified) counts as good, just as
// VerifyResult::kNone passes the verification != kFailed test.
constexpr const char* kGood =
    "result = 'ok' AND deleted_ms IS NULL AND (verify_result IS NULL OR verify_result = 'ok')";

// Floor, not truncation toward zero, so a time just before the epoch goes to the earlier
// millisecond; 5.999 ms is stored as 5.
int64_t ToMs(CatalogTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

CatalogTime FromMs(int64_t ms) {
  // A hand-edited value far out of range must not overflow the clock's nanoseconds.
  constexpr int64_t kLimit = int64_t{9'000'000'000'000};  // about 285 years
  // 9e12 ms is 9e18 ns, just under the int64 maximum of about 9.22e18, so clamping in milliseconds
  // keeps the later conversion in range.
  return CatalogTime(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}

// SQL NULL becomes nullopt; a stored 0 is a real time, the epoch itself.
std::optional<CatalogTime> OptionalTime(const SqliteStatement& row, int column) {
  if (row.IsNull(column)) return std::nullopt;
  return FromMs(row.Int(column));
}

AttemptResult ParseResult(const std::string& text) {
  if (text == "ok") return AttemptResult::kOk;
  if (text == "failed") return AttemptResult::kFailed;
  if (text == "terminated") return AttemptResult::kTerminated;
  return AttemptResult::kRunning;  // the CHECK constraint leaves only "running"
}

// Indices follow kColumns. A verify_result that is NULL or any other text reads as kNone, and
// verify_duration stays unset when its column is NULL.
Attempt ReadAttempt(const SqliteStatement& row) {
  Attempt a;
  a.id = row.Int(0);
  a.entry = row.Text(1);
  a.started = FromMs(row.Int(2));
  a.ended = OptionalTime(row, 3);
  a.server = row.Text(4);
  a.database = row.Text(5);
  a.backup_file = row.Text(6);
  a.backup_size = row.OptionalInt(7);
  a.compressed_file = row.Text(8);
  a.compressed_size = row.OptionalInt(9);
  a.log_file = row.Text(10);
  a.result = ParseResult(row.Text(11));
  a.error = row.Text(12);
  const std::string verify = row.Text(13);
  a.verification = verify == "ok"       ? VerifyResult::kOk
                   : verify == "failed" ? VerifyResult::kFailed
                                        : VerifyResult::kNone;
  a.verified_at = OptionalTime(row, 14);
  if (!row.IsNull(15)) a.verify_duration = std::chrono::milliseconds(row.Int(15));
  a.verify_message = row.Text(16);
  a.deleted_at = OptionalTime(row, 17);
  return a;
}

// Everything before the last slash: "a/b/c.db" gives "a/b", while "c.db" and "/c.db" both give "",
// so a file in the current directory or in / makes no directories.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

// mkdir -p: each missing directory on the way gets mode 0750 (less the umask).
// Directories that exist keep the mode their owner gave them.
void MakeDirectories(const std::string& dir, const std::string& catalog_path) {
  if (dir.empty()) return;
  size_t end = 0;
  // Each pass takes the prefix up to the next slash, searching from one past the previous one, so
  // a leading slash is not split off: "/x/y" tries "/x", then "/x/y" once find returns npos and
  // substr takes it all. errno is read only when mkdir failed. EEXIST also covers a regular file
  // of that name; the next mkdir below it then fails and that deeper path is the one reported.
  while (end != std::string::npos) {
    end = dir.find('/', end + 1);
    const std::string part = dir.substr(0, end);
    if (part.empty() || mkdir(part.c_str(), 0750) == 0 || errno == EEXIST) continue;
    const int code = errno;
    throw CatalogError(Format("Cannot create the directory \"%s\" of the backup catalog \"%s\": %s",
                              ExpandFileName(part).c_str(), ExpandFileName(catalog_path).c_str(),
                              SysErrorMessage(code).c_str()));
  }
}

// Returns path unchanged so it can run inside the constructor's initializer list, making the
// directories before db_ opens the file; read-only mode creates nothing.
const std::string& PrepareDirectory(const std::string& path, Catalog::Mode mode) {
  if (mode == Catalog::Mode::kReadWrite) MakeDirectories(ParentDir(path), path);
  return path;
}

// Only read-write may create the file; in read-only mode a missing file fails to open instead.
int OpenFlags(Catalog::Mode mode) {
  return mode == Catalog::Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                          : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

}  // namespace

const char* AttemptResultName(AttemptResult result) {
  switch (result) {
    case AttemptResult::kRunning:
      return "running";
    case AttemptResult::kOk:
      return "ok";
    case AttemptResult::kFailed:
      return "failed";
    case AttemptResult::kTerminated:
      return "terminated";
  }
  // Reached only for a value outside the enumerators; every enumerator returns inside the switch.
  return "running";
}

const char* VerifyResultName(VerifyResult result) {
  switch (result) {
    case VerifyResult::kNone:
      return "none";
    case VerifyResult::kOk:
      return "ok";
    case VerifyResult::kFailed:
      return "failed";
  }
  return "none";
}

bool Attempt::IsGood() const {
  return result == AttemptResult::kOk && verification != VerifyResult::kFailed && !deleted_at;
}

// Floors the difference, which is exact for rows read back since both ends are whole milliseconds:
// 1'700'000'060'456 - 1'700'000'000'123 gives 60'333 ms.
std::optional<std::chrono::milliseconds> Attempt::Duration() const {
  if (!ended) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(*ended - started);
}

// A slash is appended only when home_dir lacks one, so "/home/ann" and "/home/ann/" give the same
// file, and an empty home gives "/.tarnby/catalog.db".
std::string DefaultCatalogFile(bool root, const std::string& home_dir) {
  if (root) return "/var/lib/tarnby/catalog.db";
  std::string dir = home_dir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + ".tarnby/catalog.db";
}

std::string DefaultCatalogFile() {
  // The real uid decides, as for the configuration file.
  return DefaultCatalogFile(getuid() == 0, GetHomeDir());
}

std::string CatalogFileOrDefault(const std::string& catalog_file) {
  return catalog_file.empty() ? DefaultCatalogFile() : catalog_file;
}

Catalog::Catalog(const std::string& path, Mode mode)
    : db_(PrepareDirectory(path, mode), OpenFlags(mode)) {
  // The busy time-out is set before the first query, so CheckIdentity already waits up to
  // kBusyTimeout for another writer's lock instead of failing at once.
  sqlite3_busy_timeout(db_.handle(), static_cast<int>(kBusyTimeout.count()));
  CheckIdentity(mode);
  if (mode == Mode::kReadOnly) return;
  // WAL: the status readers never block the round, nor it them. FULL makes each
  // committed step durable, not just consistent, across a power cut.
  db_.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", "open");
  // Runs after WAL is set, so the migration itself is written through the WAL.
  Migrate();
}

int Catalog::SchemaVersion() { return static_cast<int>(db_.QueryInt("PRAGMA user_version")); }

void Catalog::CheckIdentity(Mode mode) {
  // The first read of the header: a file that is not SQLite at all fails here.
  const int64_t application_id = db_.QueryInt("PRAGMA application_id");
  const int version = SchemaVersion();
  const std::string file = ExpandFileName(path());
  // A freshly created file has id 0, version 0 and no schema objects; only that case may lack our
  // id, so a foreign SQLite file with tables of its own is refused before anything is added to it.
  const bool empty = application_id == 0 && version == 0 &&
                     db_.QueryInt("SELECT count(*) FROM sqlite_master") == 0;
  if (application_id != kApplicationId && !empty)
    throw CatalogError(Format("The file \"%s\" is not a backup catalog of tarnby", file.c_str()));
  // Checked after the id, so a foreign file with a high user_version is reported as foreign, not
  // as newer.
  if (version > kSchemaVersion)
    throw CatalogError(
        Format("The backup catalog \"%s\" has schema version %d, written by a newer version of "
               "tarnby; this version knows versions up to %d",
               file.c_str(), version, kSchemaVersion));
  // A reader cannot migrate, and an older schema lacks columns that kColumns names, so it stops
  // here with a clear message instead of failing in a query.
  if (mode == Mode::kReadOnly && version < kSchemaVersion)
    throw CatalogError(
        Format("The backup catalog \"%s\" has schema version %d and needs version %d; the daemon "
               "updates it when it next opens it",
               file.c_str(), version, kSchemaVersion));
}

void Catalog::Migrate() {
  // Fast path without a lock; the version is read again once the write lock is held.
  if (SchemaVersion() == kSchemaVersion) return;
  // IMMEDIATE takes the write lock before reading the version, so two processes
  // opening an old file at once migrate it once, one after the other.
  db_.Exec("BEGIN IMMEDIATE", "update");
  try {
    const int from = SchemaVersion();
    // CheckIdentity is called here only for its newer-schema error, so the file is left untouched.
    if (from > kSchemaVersion) CheckIdentity(Mode::kReadWrite);  // raced with a newer writer
    // Starting at from + 1 runs only the missing steps: from 0 runs steps 1 and 2, from 1 runs
    // only step 2. user_version follows each step, but all steps and the id commit together, so a
    // failure leaves the old version intact.
    for (int step = from + 1; step <= kSchemaVersion; ++step) {
      db_.Exec(kMigrations[step - 1], "update");
      db_.Exec(Format("PRAGMA user_version = %d", step), "update");
    }
    // Written on every migration, including the first one from an empty file, which is where a new
    // catalog gets its id.
    db_.Exec(Format("PRAGMA application_id = %lld", static_cast<long long>(kApplicationId)),
             "update");
    db_.Exec("COMMIT", "update");
  } catch (...) {
    // Raw call with no error check, so a failing ROLLBACK cannot replace the exception being
    // rethrown.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The caller binds the statement and hands it over. A zero change count means no row matched the
// id, which is how every update step reports an unknown attempt.
void Catalog::UpdateOne(int64_t id, SqliteStatement& statement) {
  statement.Run();
  if (db_.Changes() == 0)
    throw CatalogError(Format("The backup catalog \"%s\" has no attempt %lld",
                              ExpandFileName(path()).c_str(), static_cast<long long>(id)));
}

// Only the start columns are given: sizes, end time and verification columns start NULL,
// compressed file and error start as '', and result starts as 'running'.
int64_t Catalog::BeginAttempt(const AttemptStart& start) {
  SqliteStatement insert = db_.Prepare(
      "INSERT INTO attempt (entry, started_ms, server, database_path, backup_file, log_file,"
      " result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running')");
  insert.Bind(1, start.entry)
      .Bind(2, ToMs(start.started))
      .Bind(3, start.server)
      .Bind(4, start.database)
      .Bind(5, start.backup_file)
      .Bind(6, start.log_file)
      .Run();
  // The rowid of this connection's insert, which is the id the later lifecycle steps take.
  return db_.LastInsertId();
}

void Catalog::RecordBackupSize(int64_t id, int64_t size) {
  SqliteStatement update = db_.Prepare("UPDATE attempt SET backup_size = ?2 WHERE id = ?1");
  update.Bind(1, id).Bind(2, size);
  UpdateOne(id, update);
}

void Catalog::RecordCompressed(int64_t id, const std::string& compressed_file, int64_t size) {
  SqliteStatement update =
      db_.Prepare("UPDATE attempt SET compressed_file = ?2, compressed_size = ?3 WHERE id = ?1");
  update.Bind(1, id).Bind(2, compressed_file).Bind(3, size);
  UpdateOne(id, update);
}

void Catalog::FinishAttempt(int64_t id, AttemptResult result, const std::string& error,
                            CatalogTime ended) {
  if (result == AttemptResult::kRunning)
    RaiseAssertion("FinishAttempt needs a final result", __FILE__, __LINE__);
  SqliteStatement update =
      db_.Prepare("UPDATE attempt SET result = ?2, error = ?3, ended_ms = ?4 WHERE id = ?1");
  // The result is stored as its name, which the CHECK constraint accepts and ParseResult reads
  // back.
  update.Bind(1, id).Bind(2, std::string(AttemptResultName(result))).Bind(3, error);
  update.Bind(4, ToMs(ended));
  UpdateOne(id, update);
}

void Catalog::RecordVerification(int64_t id, VerifyResult result, CatalogTime at,
                                 std::chrono::milliseconds duration, const std::string& message) {
  if (result == VerifyResult::kNone)
    RaiseAssertion("RecordVerification needs a result", __FILE__, __LINE__);
  SqliteStatement update = db_.Prepare(
      "UPDATE attempt SET verify_result = ?2, verified_ms = ?3, verify_duration_ms = ?4,"
      " verify_message = ?5 WHERE id = ?1");
  update.Bind(1, id).Bind(2, std::string(VerifyResultName(result))).Bind(3, ToMs(at));
  // The duration is stored as a plain integer count of milliseconds.
  update.Bind(4, static_cast<int64_t>(duration.count())).Bind(5, message);
  UpdateOne(id, update);
}

// Sets only deleted_ms. The row stays, so History still lists it, but kGood, IsGood and
// AttemptsNamingFile skip it from then on.
void Catalog::RecordDeletion(int64_t id, CatalogTime at) {
  SqliteStatement update = db_.Prepare("UPDATE attempt SET deleted_ms = ?2 WHERE id = ?1");
  update.Bind(1, id).Bind(2, ToMs(at));
  UpdateOne(id, update);
}

std::optional<Attempt> Catalog::QueryOne(const std::string& where_and_order,
                                         const std::string& entry) {
  std::vector<Attempt> rows = QueryMany(where_and_order, entry, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Attempt> Catalog::QueryMany(const std::string& where_and_order,
                                        const std::string& entry, int limit) {
  // where_and_order must use ?1 for the entry, as every caller's clause does. A negative limit
  // binds -1, which SQLite takes as no limit.
  SqliteStatement query = db_.Prepare(std::string(kColumns) + where_and_order + " LIMIT ?2");
  query.Bind(1, entry).Bind(2, int64_t{limit < 0 ? -1 : limit});
  std::vector<Attempt> rows;
  while (query.Step()) rows.push_back(ReadAttempt(query));
  return rows;
}

// Does not go through QueryMany because it binds an id, not an entry.
std::optional<Attempt> Catalog::GetAttempt(int64_t id) {
  SqliteStatement query = db_.Prepare(std::string(kColumns) + "WHERE id = ?1");
  query.Bind(1, id);
  if (!query.Step()) return std::nullopt;
  return ReadAttempt(query);
}

std::optional<Attempt> Catalog::LastAttempt(const std::string& entry) {
  // A tie on started_ms goes to the higher id, which is the row inserted later.
  return QueryOne("WHERE entry = ?1 ORDER BY started_ms DESC, id DESC", entry);
}

std::optional<Attempt> Catalog::LastGoodBackup(const std::string& entry) {
  return QueryOne(
      std::string("WHERE entry = ?1 AND ") + kGood + " ORDER BY started_ms DESC, id DESC", entry);
}

std::optional<Attempt> Catalog::LastVerification(const std::string& entry) {
  // Ordered by verification time, not start time, so an older backup that was verified last is the
  // one returned.
  return QueryOne(
      "WHERE entry = ?1 AND verify_result IS NOT NULL ORDER BY verified_ms DESC, id DESC", entry);
}

std::vector<Attempt> Catalog::GoodBackups(const std::string& entry) {
  return QueryMany(
      std::string("WHERE entry = ?1 AND ") + kGood + " ORDER BY started_ms DESC, id DESC", entry,
      -1);
}

std::vector<Attempt> Catalog::History(const std::string& entry, int limit) {
  return QueryMany("WHERE entry = ?1 ORDER BY started_ms DESC, id DESC", entry, limit);
}

std::vector<std::string> Catalog::EntryNames() {
  // SQLite's default binary collation sorts by bytes, so a name starting with a UTF-8 letter such
  // as "ä" comes after every ASCII name.
  SqliteStatement query = db_.Prepare("SELECT DISTINCT entry FROM attempt ORDER BY entry");
  std::vector<std::string> names;
  while (query.Step()) names.push_back(query.Text(0));
  return names;
}

std::vector<int64_t> Catalog::AttemptsNamingFile(const std::string& path) {
  // ?1 is bound once and compared with all three columns. An empty path would also match undeleted
  // rows whose compressed or log file is still ''.
  SqliteStatement query = db_.Prepare(
      "SELECT id FROM attempt WHERE deleted_ms IS NULL AND"
      " (backup_file = ?1 OR compressed_file = ?1 OR log_file = ?1) ORDER BY id");
  query.Bind(1, path);
  std::vector<int64_t> ids;
  while (query.Step()) ids.push_back(query.Int(0));
  return ids;
}

}  // namespace tarnby
