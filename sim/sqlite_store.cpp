#include "sim/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

#include "sim/health_store.h"

namespace zx::sim {

void FailSqlite(sqlite3* db, std::string_view owner, std::string_view what) {
  throw StoreError(std::string(owner) + ": " + std::string(what) + ": " +
                   (db != nullptr ? sqlite3_errmsg(db) : "no database"));
}

sqlite3* OpenSqliteStore(const std::filesystem::path& database, const char* schema,
                         const char* owner) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError(std::string(owner) + ": cannot open " + database.string() + ": " + message);
  }
  // Writers of other processes hold the lock for a few statements only.
  sqlite3_busy_timeout(db, 60000);
  // The last connection to close leaves the write-ahead log and its index
  // in place, the log emptied (journal_size_limit), instead of removing
  // both for the next process to make anew: on every run of every tool,
  // that removal and re-creation cost more than the rest of the open.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                   "PRAGMA journal_size_limit=1048576;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw StoreError(std::string(owner) + ": cannot prepare " + database.string() + ": " + message);
  }
  return db;
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql, const char* owner)
    : db_(db), owner_(owner), statement_(db, sql) {
  if (!statement_.prepared()) FailSqlite(db, owner, sql);
}

SqlStatement::SqlStatement(sqlite3* db, zx::sqlite::Statement prepared, const char* owner)
    : db_(db), owner_(owner), statement_(std::move(prepared)) {}

SqlStatement::~SqlStatement() = default;

PreparedStatements::~PreparedStatements() {
  for (const auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
}

SqlStatement PreparedStatements::Get(const char* sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      FailSqlite(db_, owner_, sql);
    }
    it = statements_.emplace(sql, stmt).first;
  }
  return SqlStatement(db_, zx::sqlite::Statement::Borrow(it->second), owner_);
}

SqlStatement& SqlStatement::Bind(int index, std::int64_t value) {
  statement_.Bind(index, value);
  CheckBind();
  return *this;
}

SqlStatement& SqlStatement::Bind(int index, std::string_view text) {
  statement_.Bind(index, text);
  CheckBind();
  return *this;
}

SqlStatement& SqlStatement::Bind(int index, std::span<const std::uint8_t> blob) {
  statement_.Bind(index, blob);
  CheckBind();
  return *this;
}

SqlStatement& SqlStatement::BindNull(int index) {
  statement_.BindNull(index);
  CheckBind();
  return *this;
}

bool SqlStatement::Step() {
  const int rc = statement_.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  FailSqlite(db_, owner_, "step");
}

std::int64_t SqlStatement::Int(int column) { return statement_.Int(column); }

bool SqlStatement::IsNull(int column) { return statement_.IsNull(column); }

int SqlStatement::Changes() { return sqlite3_changes(db_); }

std::string SqlStatement::Text(int column) { return statement_.Text(column); }

std::vector<std::uint8_t> SqlStatement::Blob(int column) {
  const auto blob = statement_.Blob(column);
  return {blob.begin(), blob.end()};
}

void SqlStatement::CheckBind() {
  if (statement_.bind_error() != SQLITE_OK) FailSqlite(db_, owner_, "bind");
}

SqlTransaction::SqlTransaction(sqlite3* db, const char* owner) : db_(db), owner_(owner) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    FailSqlite(db, owner, "begin");
  }
}

SqlTransaction::~SqlTransaction() {
  if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqlTransaction::Commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    FailSqlite(db_, owner_, "commit");
  }
  done_ = true;
}

std::optional<std::int64_t> ReadSqliteSetting(sqlite3* db, const char* owner,
                                              std::string_view key) {
  SqlStatement s(db, "SELECT value FROM settings WHERE key = ?", owner);
  s.Bind(1, key);
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

void WriteSqliteSetting(sqlite3* db, const char* owner, std::string_view key, std::int64_t value) {
  SqlStatement s(db,
                 "INSERT INTO settings (key, value) VALUES (?, ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 owner);
  s.Bind(1, key).Bind(2, value).Step();
}

namespace {

constexpr char kReadSetting[] = "SELECT value FROM settings WHERE key = ?";
constexpr char kWriteSetting[] =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::int64_t> ReadSqliteSetting(PreparedStatements& statements,
                                              std::string_view key) {
  SqlStatement s = statements.Get(kReadSetting);
  s.Bind(1, key);
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

void WriteSqliteSetting(PreparedStatements& statements, std::string_view key, std::int64_t value) {
  statements.Get(kWriteSetting).Bind(1, key).Bind(2, value).Step();
}

std::optional<FileId> IdOf(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

}  // namespace zx::sim
