// One prepared SQLite statement: binding, stepping and reading columns. The
// one wrapper of the SQLite C interface, used by the registry's hives and
// the simulated platform's stores.
//
// A statement prepared here is finalized at the end. A borrowed one (a
// statement its connection keeps prepared for reuse) is reset and its
// bindings cleared instead, ready for the next use.
//
// Errors are SQLite result codes: a failed bind is remembered (bind_error())
// so that binds can be chained, Step answers SQLITE_ROW, SQLITE_DONE or the
// error. Texts are UTF-8 and bound by copy; a zero-length blob binds as a
// blob, never as NULL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zx::sqlite {

class Statement {
 public:
  // Prepares `sql` on `db`; prepared() is false when SQLite refused it
  // (sqlite3_errmsg(db) says why).
  Statement(sqlite3* db, const char* sql);
  static Statement Borrow(sqlite3_stmt* stmt) { return Statement(stmt); }
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  bool prepared() const { return stmt_ != nullptr; }
  // The first failed bind's result code, SQLITE_OK (0) when none failed.
  int bind_error() const { return bind_error_; }

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::span<const std::uint8_t> blob);
  Statement& BindNull(int index);
  int Step();

  std::int64_t Int(int column) const;
  bool IsNull(int column) const;
  std::string Text(int column) const;
  // Valid until the next Step or the end of the statement.
  std::span<const std::uint8_t> Blob(int column) const;

 private:
  explicit Statement(sqlite3_stmt* borrowed) : stmt_(borrowed), owned_(false) {}
  void Note(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  int bind_error_ = 0;
};

}  // namespace zx::sqlite
