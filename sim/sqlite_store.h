// The SQLite plumbing shared by the simulated platform's stores (the health
// driver's store and the platform services' store): opening a database file
// for several processes at once, statements (compat's SQLite wrapper that
// throws), write transactions, the settings table, and noticing a file made
// anew under the same name. Every failure throws StoreError with the owning
// store's name in front.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compat/win32/sqlite_statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zx::sim {

// Opens (creating when missing) `database` in WAL mode with a generous busy
// time-out, and runs `schema` on it. `owner` names the store in errors. The
// write-ahead log stays when the last connection closes, emptied.
sqlite3* OpenSqliteStore(const std::filesystem::path& database, const char* schema,
                         const char* owner);

[[noreturn]] void FailSqlite(sqlite3* db, std::string_view owner, std::string_view what);

class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql, const char* owner);
  // A statement prepared already (PreparedStatements), reset at the end.
  SqlStatement(sqlite3* db, zx::sqlite::Statement prepared, const char* owner);
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  SqlStatement& Bind(int index, std::int64_t value);
  SqlStatement& Bind(int index, std::string_view text);
  // A zero-length blob still binds as a blob, not as NULL.
  SqlStatement& Bind(int index, std::span<const std::uint8_t> blob);
  SqlStatement& BindNull(int index);
  // True while a row is available.
  bool Step();
  std::int64_t Int(int column);
  bool IsNull(int column);
  std::string Text(int column);
  std::vector<std::uint8_t> Blob(int column);
  // Rows changed by the last statement run on the connection.
  int Changes();

 private:
  void CheckBind();
  sqlite3* db_;
  const char* owner_;
  zx::sqlite::Statement statement_;
};

// The statements of one connection, prepared at their first use and kept
// until the cache ends, which must come before the connection is closed.
// Looked up by the address of their text, always a string literal. A
// statement handed out is reset when its SqlStatement ends; one statement
// is not in use twice at once.
class PreparedStatements {
 public:
  PreparedStatements(sqlite3* db, const char* owner) : db_(db), owner_(owner) {}
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements();
  SqlStatement Get(const char* sql);

 private:
  sqlite3* db_;
  const char* owner_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// BEGIN IMMEDIATE takes the database's write lock at once, so a transaction
// that reads and then writes (the next record number) cannot be overtaken.
// Rolled back unless committed.
class SqlTransaction {
 public:
  SqlTransaction(sqlite3* db, const char* owner);
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  ~SqlTransaction();
  void Commit();

 private:
  sqlite3* db_;
  const char* owner_;
  bool done_ = false;
};

// The `settings (key TEXT PRIMARY KEY, value INTEGER)` table.
std::optional<std::int64_t> ReadSqliteSetting(sqlite3* db, const char* owner, std::string_view key);
void WriteSqliteSetting(sqlite3* db, const char* owner, std::string_view key, std::int64_t value);
std::optional<std::int64_t> ReadSqliteSetting(PreparedStatements& statements, std::string_view key);
void WriteSqliteSetting(PreparedStatements& statements, std::string_view key, std::int64_t value);

// The file behind a path, to notice a database made anew under the same
// name (a root re-created by `zxsim init` while a process keeps running).
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOf(const std::filesystem::path& path);

}  // namespace zx::sim
