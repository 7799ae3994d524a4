// The backup catalog: an SQLite file with one row per backup attempt of an entry,
// written step by step while the round works on the entry and read by status
// queries, retention and metrics. A Catalog object is one connection: one thread
// uses it at a time; other threads and processes open their own (WAL mode lets
// readers run beside the writer, a busy time-out makes writers queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite_db.h"

namespace tarnby {

// Stored as whole milliseconds since the Unix epoch (UTC), so the file reads the
// same in every time zone.
using CatalogTime = std::chrono::system_clock::time_point;

// kRunning is what a row says until the round finishes it; a row left so after
// the process ended is an attempt that never finished.
enum class AttemptResult { kRunning, kOk, kFailed, kTerminated };
enum class VerifyResult { kNone, kOk, kFailed };

// The words stored in the file and shown to users: "running", "ok", "failed",
// "terminated"; "none", "ok", "failed".
const char* AttemptResultName(AttemptResult result);
const char* VerifyResultName(VerifyResult result);

// What is known when an attempt starts. log_file is empty when the entry has none.
struct AttemptStart {
  std::string entry;
  CatalogTime started;
  std::string server;
  std::string database;
  std::string backup_file;
  std::string log_file;
};

// One row of the catalog.
struct Attempt {
  int64_t id = 0;
  std::string entry;
  CatalogTime started;
  std::optional<CatalogTime> ended;
  std::string server;
  std::string database;
  std::string backup_file;
  std::optional<int64_t> backup_size;
  std::string compressed_file;  // empty until compressed
  std::optional<int64_t> compressed_size;
  std::string log_file;
  AttemptResult result = AttemptResult::kRunning;
  std::string error;
  VerifyResult verification = VerifyResult::kNone;
  std::optional<CatalogTime> verified_at;
  std::optional<std::chrono::milliseconds> verify_duration;
  std::string verify_message;
  std::optional<CatalogTime> deleted_at;  // when retention removed its files

  // A backup one could restore from: finished ok, not failed verification, files
  // not removed by retention.
  bool IsGood() const;
  // ended - started, once ended.
  std::optional<std::chrono::milliseconds> Duration() const;
};

// "/var/lib/tarnby/catalog.db" for real uid 0, else "$HOME/.tarnby/catalog.db".
std::string DefaultCatalogFile();
// catalog_file (CatalogFile of "Defaults") when set, else DefaultCatalogFile().
std::string CatalogFileOrDefault(const std::string& catalog_file);
std::string DefaultCatalogFile(bool root, const std::string& home_dir);

class Catalog {
 public:
  // The schema this program writes; older files are brought up to it on open.
  static constexpr int kSchemaVersion = 2;
  // How long a statement waits for another connection's lock before it fails.
  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

  // kReadWrite creates the file and its missing directories (mode 0750) and
  // migrates an older schema; kReadOnly opens an existing, current file for the
  // readers (status, the remote service) and never changes it.
  enum class Mode { kReadWrite, kReadOnly };

  // Raises CatalogError when the file cannot be opened or created, is not a
  // catalog, or has a schema newer than this program knows.
  explicit Catalog(const std::string& path, Mode mode = Mode::kReadWrite);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::string& path() const { return db_.path(); }
  // PRAGMA user_version of the open file.
  int SchemaVersion();

  // The lifecycle of an attempt, each step committed on its own so that a crash
  // leaves the row as far as it had got. Steps on an unknown id raise CatalogError.
  int64_t BeginAttempt(const AttemptStart& start);
  void RecordBackupSize(int64_t id, int64_t size);
  void RecordCompressed(int64_t id, const std::string& compressed_file, int64_t size);
  // result is kOk, kFailed or kTerminated; error is empty for kOk.
  void FinishAttempt(int64_t id, AttemptResult result, const std::string& error, CatalogTime ended);
  // result is kOk or kFailed.
  void RecordVerification(int64_t id, VerifyResult result, CatalogTime at,
                          std::chrono::milliseconds duration, const std::string& message);
  void RecordDeletion(int64_t id, CatalogTime at);

  std::optional<Attempt> GetAttempt(int64_t id);
  std::optional<Attempt> LastAttempt(const std::string& entry);
  std::optional<Attempt> LastGoodBackup(const std::string& entry);
  // The newest attempt of the entry that has a verification result.
  std::optional<Attempt> LastVerification(const std::string& entry);
  // Both newest first by start time, of equal start times the later row first.
  // History gives every attempt, at most limit of them (limit < 0: all).
  std::vector<Attempt> GoodBackups(const std::string& entry);
  std::vector<Attempt> History(const std::string& entry, int limit);
  // Every entry name with at least one row, sorted.
  std::vector<std::string> EntryNames();
  // Ids of the rows, of any entry and any result, whose files retention has not
  // removed and that name path as backup, compressed or log file.
  std::vector<int64_t> AttemptsNamingFile(const std::string& path);

 private:
  void CheckIdentity(Mode mode);
  void Migrate();
  void UpdateOne(int64_t id, SqliteStatement& statement);
  std::optional<Attempt> QueryOne(const std::string& where_and_order, const std::string& entry);
  std::vector<Attempt> QueryMany(const std::string& where_and_order, const std::string& entry,
                                 int limit);

  SqliteDb db_;
};

}  // namespace tarnby
