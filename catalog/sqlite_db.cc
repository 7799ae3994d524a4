/*
 * Wraps one SQLite connection and its prepared statements. Every failing call goes through
 * SqliteDb::Fail, which throws CatalogError with the connection's latest error text and the
 * expanded file name. A SqliteStatement keeps a pointer back to the SqliteDb that prepared it for
 * those messages, so the connection must outlive its statements. Bind calls chain by returning the
 * statement, and Step or Run then drives it.
 */
#include "catalog/sqlite_db.h"

namespace tarnby {

SqliteDb::SqliteDb(const std::string& path, int flags) : path_(path) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle comes back even on failure (except out of memory) and carries the text.
    std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // sqlite3_close on a null handle does nothing, so the out-of-memory case needs no branch of
    // its own.
    sqlite3_close(db_);
    db_ = nullptr;
    throw CatalogError(Format("Cannot open the backup catalog \"%s\": %s",
                              ExpandFileName(path).c_str(), text.c_str()));
  }
  sqlite3_extended_result_codes(db_, 1);
}

SqliteDb::~SqliteDb() {
  // Every statement is finalized by its owner first, so close never lingers.
  sqlite3_close(db_);
}

void SqliteDb::Fail(const char* action) const {
  throw CatalogError(Format("Cannot %s the backup catalog \"%s\": %s", action,
                            ExpandFileName(path_).c_str(), sqlite3_errmsg(db_)));
}

void SqliteDb::Exec(const std::string& sql, const char* action) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(action);
}

SqliteStatement SqliteDb::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the view need not end in a NUL; only the first statement in it is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK)
    Fail("use");
  return SqliteStatement(*this, statement);
}

int64_t SqliteDb::QueryInt(std::string_view sql) {
  SqliteStatement statement = Prepare(sql);
  // A NULL value also reads as 0, since sqlite3_column_int64 turns NULL into 0.
  return statement.Step() ? statement.Int(0) : 0;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(other.statement_) {
  // The moved-from object keeps a null statement, which sqlite3_finalize ignores, so only one
  // owner finalizes it.
  other.statement_ = nullptr;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) db_->Fail("write");
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so value may be destroyed before Step.
  if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    db_->Fail("write");
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::optional<int64_t> value) {
  return value ? Bind(index, *value) : BindNull(index);
}

SqliteStatement& SqliteStatement::BindNull(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) db_->Fail("write");
  return *this;
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Fail never returns; the word in its message depends on whether the statement only reads.
  db_->Fail(sqlite3_stmt_readonly(statement_) ? "read" : "write");
}

void SqliteStatement::Run() {
  while (Step()) {
  }
}

bool SqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<int64_t> SqliteStatement::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::string SqliteStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return "";
  // The length comes from sqlite3_column_bytes after the text is fetched, so embedded NUL bytes
  // are kept.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

}  // namespace tarnby
