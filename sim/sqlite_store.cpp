#include "sim/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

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
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw StoreError(std::string(owner) + ": cannot prepare " + database.string() + ": " + message);
  }
  return db;
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql, const char* owner)
    : db_(db), owner_(owner) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) FailSqlite(db, owner, sql);
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

SqlStatement& SqlStatement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

SqlStatement& SqlStatement::Bind(int index, std::string_view text) {
  Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

SqlStatement& SqlStatement::Bind(int index, std::span<const std::uint8_t> blob) {
  static const std::uint8_t kEmpty = 0;
  Check(sqlite3_bind_blob(stmt_, index, blob.empty() ? &kEmpty : blob.data(),
                          static_cast<int>(blob.size()), SQLITE_TRANSIENT));
  return *this;
}

SqlStatement& SqlStatement::BindNull(int index) {
  Check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool SqlStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  FailSqlite(db_, owner_, "step");
}

std::int64_t SqlStatement::Int(int column) { return sqlite3_column_int64(stmt_, column); }

bool SqlStatement::IsNull(int column) {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int SqlStatement::Changes() { return sqlite3_changes(db_); }

std::string SqlStatement::Text(int column) {
  const auto* text = sqlite3_column_text(stmt_, column);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::vector<std::uint8_t> SqlStatement::Blob(int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                         : std::vector<std::uint8_t>();
}

void SqlStatement::Check(int rc) {
  if (rc != SQLITE_OK) FailSqlite(db_, owner_, "bind");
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

std::optional<FileId> IdOf(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

}  // namespace zx::sim
