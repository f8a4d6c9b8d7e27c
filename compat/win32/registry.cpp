#include "compat/win32/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "compat/com/activation.h"
#include "compat/win32/clock.h"
#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/sqlite_statement.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"

namespace zx::platform {
namespace {

// ---------------------------------------------------------------------------
// Names

// Upper-case fold for the comparison of names, over the letters that have a
// simple one-to-one case pair: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic. Other characters compare as they are.
wchar_t FoldChar(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) return (u >= 'a' && u <= 'z') ? static_cast<wchar_t>(u - 0x20) : c;
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<wchar_t>(u - 0x20);
  if (u == 0xFF) return static_cast<wchar_t>(0x178);
  if (u >= 0x100 && u <= 0x17F) {
    // Pairs are (even, odd) up to U+0137 and from U+014A, (odd, even) between.
    if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) {
      return (u % 2 == 0) ? static_cast<wchar_t>(u - 1) : c;
    }
    if (u == 0x131 || u == 0x138 || u == 0x149 || u == 0x17F) return c;
    return (u % 2 == 1) ? static_cast<wchar_t>(u - 1) : c;
  }
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<wchar_t>(u - 0x20);
  if (u >= 0x430 && u <= 0x44F) return static_cast<wchar_t>(u - 0x20);
  if (u >= 0x450 && u <= 0x45F) return static_cast<wchar_t>(u - 0x50);
  return c;
}

bool ValidCodePoint(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
}

struct Name {
  std::string spelled;  // as given, UTF-8
  std::string folded;   // upper-case fold, UTF-8
};

// Checks and converts one name (a key component or a value name).
LSTATUS MakeName(std::wstring_view text, DWORD max_chars, Name& out) {
  if (text.size() > max_chars) return ERROR_INVALID_PARAMETER;
  std::wstring folded;
  folded.reserve(text.size());
  for (wchar_t c : text) {
    if (!ValidCodePoint(c)) return ERROR_INVALID_PARAMETER;
    folded.push_back(FoldChar(c));
  }
  out.spelled = zx::text::ToUtf8(text);
  out.folded = zx::text::ToUtf8(folded);
  return ERROR_SUCCESS;
}

// Splits a subkey path into checked components. One trailing "\" is
// accepted; a leading one or an empty inner component is refused.
LSTATUS SplitPath(LPCWSTR sub_key, std::vector<Name>& parts) {
  parts.clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  std::wstring_view rest(sub_key);
  if (rest.size() > 32767) return ERROR_INVALID_PARAMETER;
  if (!rest.empty() && rest.back() == L'\\') rest.remove_suffix(1);
  if (rest.empty()) return ERROR_SUCCESS;
  while (true) {
    const auto cut = rest.find(L'\\');
    const std::wstring_view part = rest.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    Name name;
    if (LSTATUS status = MakeName(part, kMaxKeyNameChars, name); status != ERROR_SUCCESS) {
      return status;
    }
    parts.push_back(std::move(name));
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

std::string ChildPath(const std::string& parent, const std::string& folded_name) {
  return parent.empty() ? folded_name : parent + "\\" + folded_name;
}

LSTATUS ValueName(LPCWSTR value_name, Name& out) {
  return MakeName(value_name == nullptr ? std::wstring_view() : std::wstring_view(value_name),
                  kMaxValueNameChars, out);
}

std::int64_t NowFiletime() {
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;
  const auto since = CurrentClock().Now().time_since_epoch();
  return kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

FILETIME ToFiletime(std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

LSTATUS FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// ---------------------------------------------------------------------------
// The store: one connection for both hives. The volatile hive is the main
// database and the persistent one is attached as "nv": SQLite commits the
// main database first, so a tree deletion cut short by a crash can only
// leave persistent keys whose volatile children are already gone, never a
// volatile key without its parent.

enum class Hive { kPersistent, kVolatile };

const char* Schema(Hive hive) { return hive == Hive::kVolatile ? "main" : "nv"; }

using zx::sqlite::Statement;

// A text column (UTF-8 in the hives) as the registry's wide text.
std::wstring WideText(const Statement& s, int column) { return zx::text::FromUtf8(s.Text(column)); }

struct KeyRef {
  Hive hive = Hive::kPersistent;
  std::int64_t id = 0;
  std::string path;  // folded full path below HKLM, "" for HKLM itself
};

// The keys that stand for predefined handles and their parents; they cannot
// be deleted.
constexpr const char* kProtectedPaths[] = {"", "SOFTWARE", "SOFTWARE\\CLASSES", "SYSTEM"};

bool IsProtected(const std::string& path) {
  for (const char* p : kProtectedPaths) {
    if (path == p) return true;
  }
  return false;
}

class Store {
 public:
  ~Store() { Close(); }

  // Opens both hives if needed; ERROR_SUCCESS when ready.
  LSTATUS Ensure() {
    const std::filesystem::path root = StateRoot();
    if (db_ != nullptr && root == root_ && getpid() == pid_ && !FilesReplaced()) {
      return ERROR_SUCCESS;
    }
    if (db_ != nullptr && getpid() != pid_) {
      // A connection inherited through fork belongs to the parent: leave it
      // untouched (closing it here could disturb the parent's locks).
      db_ = nullptr;
      statements_.clear();
    }
    Close();
    return Open(root);
  }

  void Close() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    root_.clear();
    ++generation_;
  }

  std::uint64_t generation() const { return generation_; }
  std::int64_t root_id() const { return root_id_; }
  std::int64_t classes_id() const { return classes_id_; }

  // Statements are prepared once and kept, looked up by the address of
  // their text (always a string literal) and the hive its "%" stands for.
  Statement Prepare(const char* text, Hive hive = Hive::kPersistent) {
    const std::uintptr_t slot =
        reinterpret_cast<std::uintptr_t>(text) * 2 + (hive == Hive::kVolatile ? 1 : 0);
    auto it = statements_.find(slot);
    if (it == statements_.end()) {
      const std::string sql = Sql(hive, text);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
          SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
      }
      it = statements_.emplace(slot, stmt).first;
    }
    return Statement::Borrow(it->second);
  }

  // Copies the write-ahead logs into the hives and empties them, without
  // waiting: when another process reads or writes just then, as much as can
  // be copied is, and the rest waits for the next checkpoint.
  void Checkpoint() {
    if (db_ == nullptr || getpid() != pid_) return;
    sqlite3_busy_timeout(db_, 0);
    for (const char* schema : {"main", "nv"}) {
      sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_busy_timeout(db_, 60000);
  }

  // The same at exit, but only when a write-ahead log holds something: a
  // process that only read leaves empty logs as it found them, without
  // taking the hives' locks once more.
  void CheckpointAtExit() {
    if (db_ == nullptr || getpid() != pid_) return;
    struct stat info {};
    bool pending = false;
    for (const std::filesystem::path& log :
         {root_ / "run" / "volatile.db-wal", root_ / "registry" / "system.db-wal"}) {
      pending = pending || stat(log.c_str(), &info) != 0 || info.st_size != 0;
    }
    if (pending) Checkpoint();
  }

  std::int64_t LastInsertId() { return sqlite3_last_insert_rowid(db_); }
  int Changes() { return sqlite3_changes(db_); }

  LSTATUS Exec(const char* sql) {
    return FromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
  }

  // Finds a key by folded path in either hive (one statement: each
  // statement costs a read transaction).
  std::optional<KeyRef> Find(const std::string& path) {
    Statement s = Prepare(
        "SELECT id, 0 FROM nv.keys WHERE path = ?1 UNION ALL "
        "SELECT id, 1 FROM main.keys WHERE path = ?1 LIMIT 1");
    s.Bind(1, path);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return KeyRef{s.Int(1) == 1 ? Hive::kVolatile : Hive::kPersistent, s.Int(0), path};
  }

  // Find for a path below `base`, which also tells, when nothing is found,
  // whether `base` itself still exists (one statement, so one read
  // transaction, for both questions).
  std::optional<KeyRef> FindBelow(const KeyRef& base, const std::string& path, bool& base_exists) {
    Statement s = Prepare(
        "SELECT id, 0 FROM nv.keys WHERE path = ?1 UNION ALL "
        "SELECT id, 1 FROM main.keys WHERE path = ?1 UNION ALL "
        "SELECT id, 2 FROM %.keys WHERE id = ?2",
        base.hive);
    s.Bind(1, path).Bind(2, base.id);
    std::optional<KeyRef> found;
    base_exists = false;
    while (s.Step() == SQLITE_ROW) {
      const std::int64_t tag = s.Int(1);
      if (tag == 2) {
        base_exists = true;
      } else if (!found || tag == 0) {
        found = KeyRef{tag == 1 ? Hive::kVolatile : Hive::kPersistent, s.Int(0), path};
      }
    }
    return found;
  }

  bool Exists(const KeyRef& key) {
    Statement s = Prepare("SELECT 1 FROM %.keys WHERE id = ?1", key.hive);
    s.Bind(1, key.id);
    return s.Step() == SQLITE_ROW;
  }

  // Statement text for one hive: every "%" becomes the hive's schema name.
  static std::string Sql(Hive hive, const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '%') {
        out += Schema(hive);
      } else {
        out.push_back(*p);
      }
    }
    return out;
  }

 private:
  LSTATUS Open(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root / "registry", ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
    std::filesystem::create_directories(root / "run", ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
    const std::string volatile_path = (root / "run" / "volatile.db").string();
    const std::string persistent_path = (root / "registry" / "system.db").string();
    // Processes opening the hives serialise here: two of them switching a
    // brand-new database to WAL and creating its tables at once would get
    // SQLITE_BUSY without the busy handler being asked.
    const std::string gate_path = (root / "registry" / "open.lock").string();
    const int gate = open(gate_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (gate >= 0) {
      while (flock(gate, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    struct GateCloser {
      int fd;
      ~GateCloser() {
        if (fd >= 0) close(fd);
      }
    } gate_closer{gate};

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(volatile_path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      if (db != nullptr) sqlite3_close_v2(db);
      return FromSqlite(rc);
    }
    db_ = db;
    sqlite3_busy_timeout(db_, 60000);
    sqlite3_extended_result_codes(db_, 1);
    std::string attach = "ATTACH DATABASE '";
    for (char c : persistent_path) {
      attach.push_back(c);
      if (c == '\'') attach.push_back('\'');
    }
    attach += "' AS nv";
    LSTATUS status = Exec(attach.c_str());
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA main.journal_mode=WAL");
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA nv.journal_mode=WAL");
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA main.synchronous=NORMAL");
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA nv.synchronous=NORMAL");
    // A write-ahead log that a checkpoint has emptied is cut back to this
    // size instead of keeping its largest size for ever.
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA main.journal_size_limit=1048576");
    if (status == ERROR_SUCCESS) status = Exec("PRAGMA nv.journal_size_limit=1048576");
    if (status == ERROR_SUCCESS) status = CreateSchema();
    if (status != ERROR_SUCCESS) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return status;
    }
    root_ = root;
    pid_ = getpid();
    files_ = HiveFiles(root);
    last_check_ = CurrentClock().TickMilliseconds();
    return ERROR_SUCCESS;
  }

  // Whether a hive holds its tables and index already: one small query
  // instead of parsing the whole schema on every open.
  bool SchemaPresent(Hive hive) {
    const std::string sql = Sql(hive,
                                "SELECT count(*) FROM %.sqlite_master WHERE "
                                "(type = 'table' AND name IN ('keys', 'vals')) OR "
                                "(type = 'index' AND name = 'keys_parent')");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return false;
    }
    const bool present = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 3;
    sqlite3_finalize(stmt);
    return present;
  }

  LSTATUS CreateSchema() {
    for (Hive hive : {Hive::kVolatile, Hive::kPersistent}) {
      if (SchemaPresent(hive)) continue;
      const std::string ddl = Sql(hive,
                                  "CREATE TABLE IF NOT EXISTS %.keys("
                                  " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                  " path TEXT NOT NULL UNIQUE,"
                                  " parent TEXT,"
                                  " name TEXT NOT NULL,"
                                  " class TEXT NOT NULL DEFAULT '',"
                                  " written INTEGER NOT NULL);"
                                  "CREATE INDEX IF NOT EXISTS %.keys_parent ON keys(parent, path);"
                                  "CREATE TABLE IF NOT EXISTS %.vals("
                                  " key INTEGER NOT NULL,"
                                  " lname TEXT NOT NULL,"
                                  " name TEXT NOT NULL,"
                                  " type INTEGER NOT NULL,"
                                  " data BLOB NOT NULL,"
                                  " UNIQUE(key, lname));");
      if (LSTATUS status = Exec(ddl.c_str()); status != ERROR_SUCCESS) return status;
    }
    // The predefined roots live in the persistent hive. Once they are there,
    // opening writes nothing: a write on every start of every process would
    // only grow the write-ahead log.
    if (!PredefinedKeysPresent()) {
      if (LSTATUS status = SeedPredefinedKeys(); status != ERROR_SUCCESS) return status;
    }
    const auto root = Find("");
    const auto classes = Find("SOFTWARE\\CLASSES");
    if (!root || !classes) return ERROR_REGISTRY_CORRUPT;
    root_id_ = root->id;
    classes_id_ = classes->id;
    return ERROR_SUCCESS;
  }

  bool PredefinedKeysPresent() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT count(*) FROM nv.keys WHERE path IN "
                           "('', 'SOFTWARE', 'SOFTWARE\\CLASSES', 'SYSTEM')",
                           -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return false;
    }
    const bool present = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 4;
    sqlite3_finalize(stmt);
    return present;
  }

  LSTATUS SeedPredefinedKeys() {
    if (LSTATUS status = Exec("BEGIN IMMEDIATE"); status != ERROR_SUCCESS) return status;
    struct Seed {
      const char* path;
      const char* parent;
      const char* name;
    };
    const Seed seeds[] = {{"", nullptr, ""},
                          {"SOFTWARE", "", "SOFTWARE"},
                          {"SOFTWARE\\CLASSES", "SOFTWARE", "Classes"},
                          {"SYSTEM", "", "SYSTEM"}};
    for (const Seed& seed : seeds) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db_,
                         "INSERT OR IGNORE INTO nv.keys(path, parent, name, written) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, seed.path, -1, SQLITE_STATIC);
      if (seed.parent != nullptr) sqlite3_bind_text(stmt, 2, seed.parent, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, seed.name, -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, NowFiletime());
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) {
        Exec("ROLLBACK");
        return FromSqlite(rc);
      }
    }
    if (LSTATUS status = Exec("COMMIT"); status != ERROR_SUCCESS) {
      Exec("ROLLBACK");
      return status;
    }
    return ERROR_SUCCESS;
  }

  // The identity of both database files, to notice a root made anew under
  // the same name (zxsim init) by another process.
  struct FileIds {
    std::uint64_t volatile_ino = 0;
    std::uint64_t persistent_ino = 0;
    bool operator==(const FileIds&) const = default;
  };
  static FileIds HiveFiles(const std::filesystem::path& root) {
    FileIds ids;
    struct stat info {};
    if (stat((root / "run" / "volatile.db").c_str(), &info) == 0) ids.volatile_ino = info.st_ino;
    if (stat((root / "registry" / "system.db").c_str(), &info) == 0) {
      ids.persistent_ino = info.st_ino;
    }
    return ids;
  }
  // Looks at the files at most every quarter of a second of the platform
  // clock's ticks, so that a point read stays a point read.
  bool FilesReplaced() {
    const std::uint64_t now = CurrentClock().TickMilliseconds();
    if (now >= last_check_ && now - last_check_ < 250) return false;
    last_check_ = now;
    return HiveFiles(root_) != files_;
  }

  sqlite3* db_ = nullptr;
  FileIds files_;
  std::uint64_t last_check_ = 0;
  std::filesystem::path root_;
  pid_t pid_ = 0;
  std::uint64_t generation_ = 0;
  std::int64_t root_id_ = 0;
  std::int64_t classes_id_ = 0;
  std::unordered_map<std::uintptr_t, sqlite3_stmt*> statements_;
};

// A write transaction; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Store& store) : store_(store) { status_ = store_.Exec("BEGIN IMMEDIATE"); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (status_ == ERROR_SUCCESS && !done_) store_.Exec("ROLLBACK");
  }
  LSTATUS status() const { return status_; }
  LSTATUS Commit() {
    done_ = true;
    LSTATUS status = store_.Exec("COMMIT");
    if (status != ERROR_SUCCESS) store_.Exec("ROLLBACK");
    return status;
  }

 private:
  Store& store_;
  LSTATUS status_ = ERROR_SUCCESS;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Handles

struct OpenKey {
  KeyRef key;
  REGSAM access = 0;
  std::uint64_t generation = 0;
};

constexpr std::uintptr_t kFirstHandle = 0x200000;
constexpr std::uintptr_t kHandleStep = 8;

struct Registry {
  std::mutex mutex;
  Store store;
  std::unordered_map<std::uintptr_t, OpenKey> handles;
  std::uintptr_t next_handle = kFirstHandle;
};

Registry& TheRegistry() {
  // Never destroyed: keys may be closed from static destructors of other
  // libraries after this one's statics are gone.
  static Registry* registry = [] {
    // A process that exits leaves the write-ahead logs empty, so that the
    // next one to start has nothing to replay. One that is still busy with
    // the registry (another thread inside a call) is left alone.
    std::atexit([] {
      Registry& reg = TheRegistry();
      std::unique_lock lock(reg.mutex, std::try_to_lock);
      if (lock.owns_lock()) reg.store.CheckpointAtExit();
    });
    return new Registry();
  }();
  return *registry;
}

REGSAM GrantedAccess(REGSAM wanted) {
  REGSAM granted = wanted & 0x00FFFFFF & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (wanted & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  if (wanted & GENERIC_READ) granted |= KEY_READ;
  if (wanted & GENERIC_WRITE) granted |= KEY_WRITE;
  if (wanted & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  return granted;
}

bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER ||
         key == HKEY_USERS;
}

// Resolves a handle to its key. The registry mutex is held and the store
// is open.
LSTATUS Resolve(Registry& reg, HKEY handle, OpenKey& out) {
  if (handle == HKEY_LOCAL_MACHINE) {
    out = OpenKey{KeyRef{Hive::kPersistent, reg.store.root_id(), ""}, KEY_ALL_ACCESS,
                  reg.store.generation()};
    return ERROR_SUCCESS;
  }
  if (handle == HKEY_CLASSES_ROOT) {
    out = OpenKey{KeyRef{Hive::kPersistent, reg.store.classes_id(), "SOFTWARE\\CLASSES"},
                  KEY_ALL_ACCESS, reg.store.generation()};
    return ERROR_SUCCESS;
  }
  auto it = reg.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == reg.handles.end() || it->second.generation != reg.store.generation()) {
    return ERROR_INVALID_HANDLE;
  }
  out = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(Registry& reg, const KeyRef& key, REGSAM access) {
  const std::uintptr_t value = reg.next_handle;
  reg.next_handle += kHandleStep;
  reg.handles[value] = OpenKey{key, access, reg.store.generation()};
  return reinterpret_cast<HKEY>(value);
}

// Runs `body` under the registry mutex with the store open and `handle`
// resolved; turns any exception into an error code.
template <typename Body>
LSTATUS WithKey(HKEY handle, Body&& body) {
  try {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    if (LSTATUS status = reg.store.Ensure(); status != ERROR_SUCCESS) return status;
    OpenKey key;
    if (LSTATUS status = Resolve(reg, handle, key); status != ERROR_SUCCESS) return status;
    return body(reg, key);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

void TouchKey(Store& store, const KeyRef& key) {
  Statement s = store.Prepare("UPDATE %.keys SET written = ?2 WHERE id = ?1", key.hive);
  s.Bind(1, key.id).Bind(2, NowFiletime());
  s.Step();
}

// Copies a name into a caller's buffer counted in characters (NUL included
// on the way in, excluded on the way out).
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD chars) {
  if (chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (buffer == nullptr || name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Reads one value of an open key: the type and the bytes. ERROR_FILE_NOT_FOUND
// when the value is missing, ERROR_KEY_DELETED when the key is gone. One
// statement answers both, so that a missing value costs one read of the
// hive, not two.
LSTATUS ReadValue(Store& store, const KeyRef& key, const Name& name, DWORD& type,
                  std::vector<BYTE>* data, DWORD& size, LPBYTE out, DWORD out_size, bool& copied) {
  copied = false;
  Statement s = store.Prepare(
      "SELECT v.type, v.data FROM %.keys k LEFT JOIN %.vals v ON v.key = k.id AND v.lname = ?2 "
      "WHERE k.id = ?1",
      key.hive);
  s.Bind(1, key.id).Bind(2, name.folded);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (s.IsNull(0)) return ERROR_FILE_NOT_FOUND;
  type = static_cast<DWORD>(s.Int(0));
  const auto blob = s.Blob(1);
  const BYTE* bytes = blob.data();
  size = static_cast<DWORD>(blob.size());
  if (data != nullptr) data->assign(bytes, bytes + size);
  if (out != nullptr && size <= out_size) {
    if (size > 0) std::memcpy(out, bytes, size);
    copied = true;
  }
  return ERROR_SUCCESS;
}

// Every key below `path` (not the key itself), both hives.
std::string DescendantLow(const std::string& path) { return path.empty() ? "" : path + "\\"; }
std::string DescendantHigh(const std::string& path) {
  return path.empty() ? "\x7F\x7F\x7F\x7F" : path + "]";  // "]" follows "\" in byte order
}

LSTATUS DeleteKeys(Store& store, Hive hive, const std::string& low, const std::string& high,
                   bool include_root, const std::string& path) {
  {
    Statement s = store.Prepare(
        "DELETE FROM %.vals WHERE key IN (SELECT id FROM %.keys WHERE (path > ?1 AND path < ?2 "
        "AND path <> '') OR (?3 AND path = ?4))",
        hive);
    s.Bind(1, low).Bind(2, high).Bind(3, include_root ? 1 : 0).Bind(4, path);
    if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  }
  Statement s = store.Prepare(
      "DELETE FROM %.keys WHERE (path > ?1 AND path < ?2 AND path <> '') OR (?3 AND path = ?4)",
      hive);
  s.Bind(1, low).Bind(2, high).Bind(3, include_root ? 1 : 0).Bind(4, path);
  if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  return ERROR_SUCCESS;
}

bool AnyProtectedBelow(const std::string& path, bool include_root) {
  const std::string low = DescendantLow(path);
  const std::string high = DescendantHigh(path);
  for (const char* p : kProtectedPaths) {
    const std::string candidate(p);
    if (include_root && candidate == path) return true;
    if (!candidate.empty() && candidate > low && candidate < high) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

std::vector<BYTE> RegistryStringBytes(std::wstring_view text) {
  std::vector<BYTE> out = text::ToUtf16Le(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<BYTE> RegistryMultiStringBytes(const std::vector<std::wstring>& strings) {
  std::vector<BYTE> out;
  for (const std::wstring& s : strings) {
    const std::vector<BYTE> one = RegistryStringBytes(s);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

namespace {
// Decodes UTF-16LE units [0, units) into text, stopping at a NUL when
// `stop_at_nul`.
std::optional<std::wstring> DecodeUtf16(const BYTE* data, std::size_t units, bool stop_at_nul,
                                        std::size_t* consumed) {
  std::wstring out;
  std::size_t i = 0;
  for (; i < units; ++i) {
    const std::uint32_t unit = data[2 * i] | (static_cast<std::uint32_t>(data[2 * i + 1]) << 8);
    if (unit == 0 && stop_at_nul) break;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const std::uint32_t low =
          data[2 * i + 2] | (static_cast<std::uint32_t>(data[2 * i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.push_back(static_cast<wchar_t>(unit));
    }
  }
  if (consumed != nullptr) *consumed = i;
  return out;
}
}  // namespace

std::optional<std::wstring> RegistryStringFromBytes(const BYTE* data, std::size_t size) {
  if (size % 2 != 0 || (data == nullptr && size != 0)) return std::nullopt;
  return DecodeUtf16(data, size / 2, true, nullptr);
}

std::optional<std::vector<std::wstring>> RegistryMultiStringFromBytes(const BYTE* data,
                                                                      std::size_t size) {
  if (size % 2 != 0 || (data == nullptr && size != 0)) return std::nullopt;
  std::vector<std::wstring> out;
  std::size_t units = size / 2;
  std::size_t pos = 0;
  while (pos < units) {
    std::size_t consumed = 0;
    auto one = DecodeUtf16(data + 2 * pos, units - pos, true, &consumed);
    if (!one) return std::nullopt;
    if (one->empty()) break;  // the closing empty string
    out.push_back(std::move(*one));
    pos += consumed + 1;
  }
  return out;
}

namespace {

// Empties the volatile hive in place and checks what is left of it.
LSTATUS ClearVolatileHive(Store& store) {
  try {
    if (LSTATUS status = store.Ensure(); status != ERROR_SUCCESS) return status;
    {
      Transaction txn(store);
      if (txn.status() != ERROR_SUCCESS) return txn.status();
      if (LSTATUS status = store.Exec("DELETE FROM main.vals; DELETE FROM main.keys;");
          status != ERROR_SUCCESS) {
        return status;
      }
      if (LSTATUS status = txn.Commit(); status != ERROR_SUCCESS) return status;
    }
    Statement check = store.Prepare("PRAGMA main.quick_check");
    if (check.Step() != SQLITE_ROW || check.Text(0) != "ok") return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
  } catch (const std::exception&) {
    return ERROR_REGISTRY_CORRUPT;
  }
}

}  // namespace

LSTATUS ResetVolatileState() {
  LSTATUS status = ERROR_SUCCESS;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    status = ClearVolatileHive(reg.store);
    if (status != ERROR_SUCCESS) {
      // A volatile hive that cannot be read or emptied holds nothing that
      // must outlive a restart: it is made anew. (Other processes notice
      // the new file and reconnect.)
      reg.store.Close();
      reg.handles.clear();
      const std::filesystem::path run = StateRoot() / "run";
      for (const char* name : {"volatile.db", "volatile.db-wal", "volatile.db-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(run / name, ignored);
      }
      status = ClearVolatileHive(reg.store);
    }
  }
  // Everything else in the run folder (lock files of named objects, mapped
  // counters) is volatile too. The volatile hive's own files stay: other
  // connections to them must keep seeing the one, now empty, database.
  std::error_code ec;
  const std::filesystem::path run = StateRoot() / "run";
  for (auto it = std::filesystem::directory_iterator(run, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("volatile.db", 0) == 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  return status;
}

std::optional<std::filesystem::path> InprocServerPath(REFCLSID clsid) {
  // A root without a persistent hive registers nothing; asking must not
  // create one (hosts and tests that never chose a root would otherwise get
  // a registry in the default root).
  std::error_code ec;
  if (!std::filesystem::exists(StateRoot() / "registry" / "system.db", ec)) return std::nullopt;
  const std::wstring key = L"CLSID\\" + zx::com::GuidToString(clsid) + L"\\InprocServer32";
  BYTE data[4096];
  DWORD size = sizeof(data);
  DWORD type = REG_NONE;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, data,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  auto text = RegistryStringFromBytes(data, size);
  if (!text || text->empty()) return std::nullopt;
  if (type == REG_EXPAND_SZ) *text = ExpandEnvironment(*text);
  const bool platform_path =
      text->size() >= 3 && (*text)[1] == L':' && ((*text)[2] == L'\\' || (*text)[2] == L'/');
  if (platform_path) return MapPath(*text);
  return std::filesystem::path(zx::text::ToUtf8(*text));
}

namespace {
// Activation by registration: the COM runtime asks the registry which
// library serves a class.
const bool g_resolver_installed = [] {
  zx::com::SetInprocServerResolver([](REFCLSID clsid) { return InprocServerPath(clsid); });
  return true;
}();
}  // namespace

void CheckpointRegistry() {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mutex);
  reg.store.Checkpoint();
}

void CloseRegistryConnections() {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mutex);
  reg.store.Close();
  reg.handles.clear();
}

}  // namespace zx::platform

// ---------------------------------------------------------------------------
// The registry functions

using zx::platform::OpenKey;

namespace {
using namespace zx::platform;

LSTATUS OpenPath(Registry& reg, const OpenKey& base, const std::vector<Name>& parts, REGSAM access,
                 PHKEY result) {
  if (parts.empty()) {
    if (!reg.store.Exists(base.key)) return ERROR_KEY_DELETED;
    *result = NewHandle(reg, base.key, access);
    return ERROR_SUCCESS;
  }
  std::string path = base.key.path;
  for (const Name& part : parts) path = ChildPath(path, part.folded);
  bool base_exists = false;
  const auto found = reg.store.FindBelow(base.key, path, base_exists);
  if (!found) return static_cast<LSTATUS>(base_exists ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  *result = NewHandle(reg, *found, access);
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if ((ulOptions & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
  std::vector<Name> parts;
  if (LSTATUS status = SplitPath(lpSubKey, parts); status != ERROR_SUCCESS) return status;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& base) {
    return OpenPath(reg, base, parts, GrantedAccess(samDesired), phkResult);
  });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if ((dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) !=
      0) {
    return ERROR_INVALID_PARAMETER;
  }
  const bool want_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  std::vector<Name> parts;
  if (LSTATUS status = SplitPath(lpSubKey, parts); status != ERROR_SUCCESS) return status;
  Name class_name;
  if (lpClass != nullptr) {
    if (LSTATUS status = MakeName(lpClass, kMaxValueNameChars, class_name);
        status != ERROR_SUCCESS) {
      return status;
    }
  }
  const REGSAM access = GrantedAccess(samDesired);
  return WithKey(hKey, [&](Registry& reg, const OpenKey& base) -> LSTATUS {
    Store& store = reg.store;
    Transaction txn(store);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    if (!store.Exists(base.key)) return ERROR_KEY_DELETED;
    // Walk down as far as the keys exist.
    KeyRef current = base.key;
    std::size_t depth = 0;
    for (; depth < parts.size(); ++depth) {
      const auto next = store.Find(ChildPath(current.path, parts[depth].folded));
      if (!next) break;
      current = *next;
    }
    if (depth == parts.size()) {
      if (lpdwDisposition != nullptr) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
      *phkResult = NewHandle(reg, current, access);
      return ERROR_SUCCESS;
    }
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    if (current.hive == Hive::kVolatile && !want_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    const Hive hive = want_volatile ? Hive::kVolatile : Hive::kPersistent;
    const std::int64_t now = NowFiletime();
    for (; depth < parts.size(); ++depth) {
      const std::string path = ChildPath(current.path, parts[depth].folded);
      Statement s = store.Prepare(
          "INSERT INTO %.keys(path, parent, name, class, written) VALUES (?1, ?2, ?3, ?4, ?5)",
          hive);
      s.Bind(1, path).Bind(2, current.path).Bind(3, parts[depth].spelled);
      s.Bind(4, depth + 1 == parts.size() ? class_name.spelled : std::string());
      s.Bind(5, now);
      if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
      current = KeyRef{hive, store.LastInsertId(), path};
    }
    if (LSTATUS status = txn.Commit(); status != ERROR_SUCCESS) return status;
    if (lpdwDisposition != nullptr) *lpdwDisposition = REG_CREATED_NEW_KEY;
    *phkResult = NewHandle(reg, current, access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  try {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    return static_cast<LSTATUS>(reg.handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 1
                                    ? ERROR_SUCCESS
                                    : ERROR_INVALID_HANDLE);
  } catch (...) {
    return ERROR_INVALID_HANDLE;
  }
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  Name name;
  if (LSTATUS status = ValueName(lpValueName, name); status != ERROR_SUCCESS) return status;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    DWORD type = REG_NONE;
    DWORD size = 0;
    bool copied = false;
    const DWORD room = lpcbData != nullptr ? *lpcbData : 0;
    LSTATUS status = ReadValue(reg.store, key.key, name, type, nullptr, size, lpData, room, copied);
    if (status != ERROR_SUCCESS) return status;
    if (lpType != nullptr) *lpType = type;
    if (lpcbData != nullptr) *lpcbData = size;
    return static_cast<LSTATUS>((lpData != nullptr && !copied) ? ERROR_MORE_DATA : ERROR_SUCCESS);
  });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData) {
  const DWORD allowed = dwFlags & RRF_RT_ANY;
  const DWORD room = pcbData != nullptr ? *pcbData : 0;
  auto fail = [&](LSTATUS status) {
    if ((dwFlags & RRF_ZEROONFAILURE) != 0 && pvData != nullptr && room > 0) {
      std::memset(pvData, 0, room);
    }
    return status;
  };
  if (allowed == 0 || (pvData != nullptr && pcbData == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Without RRF_NOEXPAND an expandable string reads as REG_SZ, so asking
  // for REG_EXPAND_SZ alone could never match: refused, as the platform does.
  if ((allowed & RRF_RT_REG_EXPAND_SZ) != 0 && (allowed & RRF_RT_REG_SZ) == 0 &&
      (dwFlags & RRF_NOEXPAND) == 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  HKEY key = hkey;
  HKEY opened = nullptr;
  if (lpSubKey != nullptr && *lpSubKey != L'\0') {
    if (LSTATUS status = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &opened);
        status != ERROR_SUCCESS) {
      return fail(status);
    }
    key = opened;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, lpValue, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  while (status == ERROR_SUCCESS) {
    DWORD got = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(key, lpValue, nullptr, &type, data.data(), &got);
    if (status == ERROR_MORE_DATA) {  // grew in between
      data.resize(got);
      status = ERROR_SUCCESS;
      continue;
    }
    data.resize(got);
    break;
  }
  if (opened != nullptr) RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return fail(status);

  auto flag_for = [](DWORD t) -> DWORD {
    switch (t) {
      case REG_NONE:
        return RRF_RT_REG_NONE;
      case REG_SZ:
        return RRF_RT_REG_SZ;
      case REG_EXPAND_SZ:
        return RRF_RT_REG_EXPAND_SZ;
      case REG_BINARY:
        return RRF_RT_REG_BINARY;
      case REG_DWORD:
        return RRF_RT_REG_DWORD;
      case REG_MULTI_SZ:
        return RRF_RT_REG_MULTI_SZ;
      case REG_QWORD:
        return RRF_RT_REG_QWORD;
      default:
        return 0;
    }
  };
  DWORD effective_type = type;
  if (type == REG_EXPAND_SZ && (dwFlags & RRF_NOEXPAND) == 0) {
    // Expanded, the value reads as REG_SZ.
    const auto text = RegistryStringFromBytes(data.data(), data.size());
    if (!text) return fail(ERROR_INVALID_DATA);
    data = RegistryStringBytes(ExpandEnvironment(*text));
    effective_type = REG_SZ;
  }
  const DWORD type_flag = flag_for(effective_type);
  if ((type_flag & allowed) == 0) return fail(ERROR_UNSUPPORTED_TYPE);
  if (effective_type == REG_DWORD && data.size() != 4) return fail(ERROR_DATATYPE_MISMATCH);
  if (effective_type == REG_QWORD && data.size() != 8) return fail(ERROR_DATATYPE_MISMATCH);
  // RRF_RT_DWORD and RRF_RT_QWORD take REG_BINARY data only of the number's
  // size.
  constexpr DWORD kNumbers = RRF_RT_REG_DWORD | RRF_RT_REG_QWORD;
  if (effective_type == REG_BINARY && (allowed & kNumbers) != 0 &&
      (allowed & ~(kNumbers | RRF_RT_REG_BINARY)) == 0) {
    const bool fits = ((allowed & RRF_RT_REG_DWORD) != 0 && data.size() == 4) ||
                      ((allowed & RRF_RT_REG_QWORD) != 0 && data.size() == 8);
    if (!fits) return fail(ERROR_DATATYPE_MISMATCH);
  }
  // Strings come back NUL-terminated even when stored without the NUL.
  if (effective_type == REG_SZ || effective_type == REG_EXPAND_SZ ||
      effective_type == REG_MULTI_SZ) {
    if (data.size() % 2 != 0) data.push_back(0);
    const std::size_t needed_nuls = effective_type == REG_MULTI_SZ ? 2 : 1;
    auto trailing_nuls = [&data]() {
      std::size_t n = 0;
      for (std::size_t i = data.size(); i >= 2 && data[i - 1] == 0 && data[i - 2] == 0; i -= 2) {
        ++n;
      }
      return n;
    };
    while (trailing_nuls() < needed_nuls && !(effective_type == REG_MULTI_SZ && data.empty())) {
      data.push_back(0);
      data.push_back(0);
    }
    if (effective_type == REG_MULTI_SZ && data.empty()) data.assign(4, 0);
  }
  if (pdwType != nullptr) *pdwType = effective_type;
  const auto needed = static_cast<DWORD>(data.size());
  if (pcbData != nullptr) *pcbData = needed;
  if (pvData != nullptr) {
    if (needed > room) return fail(ERROR_MORE_DATA);
    if (needed > 0) std::memcpy(pvData, data.data(), needed);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  // Values are limited to 16 MiB here, far above anything a registry
  // should hold; the platform's limit is available memory.
  constexpr DWORD kMaxValueBytes = 16u << 20;
  if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  if (cbData > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  Name name;
  if (LSTATUS status = ValueName(lpValueName, name); status != ERROR_SUCCESS) return status;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Store& store = reg.store;
    Transaction txn(store);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    if (!store.Exists(key.key)) return ERROR_KEY_DELETED;
    {
      // An overwritten value keeps its place in the enumeration order and the
      // spelling of its name.
      Statement s = store.Prepare(
          "INSERT INTO %.vals(key, lname, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data",
          key.key.hive);
      s.Bind(1, key.key.id).Bind(2, name.folded).Bind(3, name.spelled).Bind(4, dwType);
      s.Bind(5, std::span<const std::uint8_t>(lpData, cbData));
      if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    }
    TouchKey(store, key.key);
    return txn.Commit();
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Name name;
  if (LSTATUS status = ValueName(lpValueName, name); status != ERROR_SUCCESS) return status;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Store& store = reg.store;
    Transaction txn(store);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    if (!store.Exists(key.key)) return ERROR_KEY_DELETED;
    {
      Statement s = store.Prepare("DELETE FROM %.vals WHERE key = ?1 AND lname = ?2", key.key.hive);
      s.Bind(1, key.key.id).Bind(2, name.folded);
      if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    }
    if (store.Changes() == 0) return ERROR_FILE_NOT_FOUND;
    TouchKey(store, key.key);
    return txn.Commit();
  });
}

namespace {

// Resolves `sub_key` below `base` for deletion.
LSTATUS FindForDelete(Store& store, const OpenKey& base, LPCWSTR sub_key, KeyRef& target) {
  std::vector<Name> parts;
  if (LSTATUS status = SplitPath(sub_key, parts); status != ERROR_SUCCESS) return status;
  if (!store.Exists(base.key)) return ERROR_KEY_DELETED;
  if (parts.empty()) {
    target = base.key;
    return ERROR_SUCCESS;
  }
  std::string path = base.key.path;
  for (const Name& part : parts) path = ChildPath(path, part.folded);
  const auto found = store.Find(path);
  if (!found) return ERROR_FILE_NOT_FOUND;
  target = *found;
  return ERROR_SUCCESS;
}

std::int64_t CountChildren(Store& store, const std::string& path) {
  std::int64_t count = 0;
  for (Hive hive : {Hive::kPersistent, Hive::kVolatile}) {
    Statement s = store.Prepare("SELECT count(*) FROM %.keys WHERE parent = ?1", hive);
    s.Bind(1, path);
    if (s.Step() == SQLITE_ROW) count += s.Int(0);
  }
  return count;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& base) -> LSTATUS {
    Store& store = reg.store;
    Transaction txn(store);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    KeyRef target;
    if (LSTATUS status = FindForDelete(store, base, lpSubKey, target); status != ERROR_SUCCESS) {
      return status;
    }
    if (IsProtected(target.path)) return ERROR_ACCESS_DENIED;
    // As on the platform, a key with subkeys is refused.
    if (CountChildren(store, target.path) > 0) return ERROR_ACCESS_DENIED;
    if (LSTATUS status = DeleteKeys(store, target.hive, "", "", true, target.path);
        status != ERROR_SUCCESS) {
      return status;
    }
    return txn.Commit();
  });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return WithKey(hKey, [&](Registry& reg, const OpenKey& base) -> LSTATUS {
    Store& store = reg.store;
    Transaction txn(store);
    if (txn.status() != ERROR_SUCCESS) return txn.status();
    KeyRef target;
    if (LSTATUS status = FindForDelete(store, base, lpSubKey, target); status != ERROR_SUCCESS) {
      return status;
    }
    // Without a subkey the key itself stays and loses its values and
    // subkeys.
    const bool include_root = lpSubKey != nullptr && *lpSubKey != L'\0';
    if (AnyProtectedBelow(target.path, include_root)) return ERROR_ACCESS_DENIED;
    const std::string low = DescendantLow(target.path);
    const std::string high = DescendantHigh(target.path);
    for (Hive hive : {Hive::kVolatile, Hive::kPersistent}) {
      if (LSTATUS status =
              DeleteKeys(store, hive, low, high, include_root && hive == target.hive, target.path);
          status != ERROR_SUCCESS) {
        return status;
      }
    }
    if (!include_root) {
      Statement s = store.Prepare("DELETE FROM %.vals WHERE key = ?1", target.hive);
      s.Bind(1, target.id);
      if (int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
      TouchKey(store, target);
    }
    return txn.Commit();
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr || lpName == nullptr || lpcchName == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (lpClass != nullptr && lpcchClass == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    Store& store = reg.store;
    if (!store.Exists(key.key)) return ERROR_KEY_DELETED;
    // Subkeys come in the order of their folded names, across both hives.
    Statement s = store.Prepare(
        "SELECT name, class, written FROM (SELECT path, name, class, written FROM main.keys "
        "WHERE parent = ?1 UNION ALL SELECT path, name, class, written FROM nv.keys WHERE "
        "parent = ?1) ORDER BY path LIMIT 1 OFFSET ?2");
    s.Bind(1, key.key.path).Bind(2, static_cast<std::int64_t>(dwIndex));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (LSTATUS status = CopyName(WideText(s, 0), lpName, lpcchName); status != ERROR_SUCCESS) {
      return status;
    }
    if (lpClass != nullptr) {
      if (LSTATUS status = CopyName(WideText(s, 1), lpClass, lpcchClass); status != ERROR_SUCCESS) {
        return status;
      }
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFiletime(s.Int(2));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || lpValueName == nullptr || lpcchValueName == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Store& store = reg.store;
    if (!store.Exists(key.key)) return ERROR_KEY_DELETED;
    Statement s = store.Prepare(
        "SELECT name, type, data FROM %.vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
        key.key.hive);
    s.Bind(1, key.key.id).Bind(2, static_cast<std::int64_t>(dwIndex));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (LSTATUS status = CopyName(WideText(s, 0), lpValueName, lpcchValueName);
        status != ERROR_SUCCESS) {
      return status;
    }
    if (lpType != nullptr) *lpType = static_cast<DWORD>(s.Int(1));
    const auto blob = s.Blob(2);
    DWORD size = static_cast<DWORD>(blob.size());
    const BYTE* bytes = blob.data();
    if (lpcbData != nullptr) {
      const DWORD room = *lpcbData;
      *lpcbData = size;
      if (lpData != nullptr) {
        if (size > room) return ERROR_MORE_DATA;
        if (size > 0) std::memcpy(lpData, bytes, size);
      }
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (lpClass != nullptr && lpcchClass == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, [&](Registry& reg, const OpenKey& key) -> LSTATUS {
    if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    Store& store = reg.store;
    std::wstring class_name;
    std::int64_t written = 0;
    {
      Statement s = store.Prepare("SELECT class, written FROM %.keys WHERE id = ?1", key.key.hive);
      s.Bind(1, key.key.id);
      if (s.Step() != SQLITE_ROW) return ERROR_KEY_DELETED;
      class_name = WideText(s, 0);
      written = s.Int(1);
    }
    std::int64_t sub_keys = 0;
    std::int64_t max_sub_key = 0;
    std::int64_t max_class = 0;
    for (Hive hive : {Hive::kPersistent, Hive::kVolatile}) {
      Statement s = store.Prepare(
          "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) "
          "FROM %.keys WHERE parent = ?1",
          hive);
      s.Bind(1, key.key.path);
      if (s.Step() == SQLITE_ROW) {
        sub_keys += s.Int(0);
        max_sub_key = std::max(max_sub_key, s.Int(1));
        max_class = std::max(max_class, s.Int(2));
      }
    }
    std::int64_t values = 0;
    std::int64_t max_value_name = 0;
    std::int64_t max_value = 0;
    {
      Statement s = store.Prepare(
          "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
          "FROM %.vals WHERE key = ?1",
          key.key.hive);
      s.Bind(1, key.key.id);
      if (s.Step() == SQLITE_ROW) {
        values = s.Int(0);
        max_value_name = s.Int(1);
        max_value = s.Int(2);
      }
    }
    if (lpClass != nullptr) {
      if (LSTATUS status = CopyName(class_name, lpClass, lpcchClass); status != ERROR_SUCCESS) {
        return status;
      }
    } else if (lpcchClass != nullptr) {
      *lpcchClass = static_cast<DWORD>(class_name.size());
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(sub_keys);
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = static_cast<DWORD>(max_sub_key);
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = static_cast<DWORD>(max_class);
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(values);
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = static_cast<DWORD>(max_value_name);
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = static_cast<DWORD>(max_value);
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFiletime(written);
    return ERROR_SUCCESS;
  });
}
