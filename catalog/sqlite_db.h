// A thin RAII wrapper of one SQLite connection and its prepared statements, so the
// catalog reads as SQL and not as C calls. A connection and its statements belong
// to one thread at a time; every failure raises CatalogError naming the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnby {

// Anything that went wrong with the catalog file: SQLite's own text, the file's
// name and what was being done.
class CatalogError : public Error {
 public:
  using Error::Error;
};

class SqliteStatement;

class SqliteDb {
 public:
  // flags as for sqlite3_open_v2. Raises CatalogError "Cannot open the backup
  // catalog "<path>": <SQLite's text>".
  SqliteDb(const std::string& path, int flags);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements that return nothing of interest; action names
  // what failed in the message ("write", "open", ...).
  void Exec(const std::string& sql, const char* action = "write");
  SqliteStatement Prepare(std::string_view sql);
  // The first column of the first row as an integer (0 when there is no row).
  int64_t QueryInt(std::string_view sql);
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int Changes() const { return sqlite3_changes(db_); }

  // "Cannot <action> the backup catalog "<path>": <SQLite's latest error text>".
  [[noreturn]] void Fail(const char* action) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One prepared statement; reset and finalized when the object goes, so no
// statement keeps a read transaction open behind the caller's back.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteDb& db, sqlite3_stmt* statement) : db_(&db), statement_(statement) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  // Parameters are numbered from 1, as in SQL's "?1".
  SqliteStatement& Bind(int index, int64_t value);
  SqliteStatement& Bind(int index, const std::string& value);
  SqliteStatement& Bind(int index, std::optional<int64_t> value);  // nullopt binds NULL
  SqliteStatement& BindNull(int index);

  // True while a row is available; false once the statement is done.
  bool Step();
  // Runs a statement that returns no rows.
  void Run();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;
  std::string Text(int column) const;  // "" for NULL

 private:
  const SqliteDb* db_;
  sqlite3_stmt* statement_;
};

}  // namespace tarnby
