#include "sim/platform_services.h"

#include <sqlite3.h>

#include <charconv>
#include <system_error>

#include "compat/win32/clock.h"
#include "compat/win32/registry.h"
#include "sim/sqlite_store.h"

namespace zx::sim {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS collections ("
    "  name TEXT PRIMARY KEY COLLATE NOCASE, status TEXT, system TEXT NOT NULL,"
    "  offline INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS test_events ("
    "  provider_name TEXT NOT NULL COLLATE NOCASE, class_name TEXT NOT NULL COLLATE NOCASE,"
    "  event_id TEXT NOT NULL COLLATE NOCASE, status TEXT NOT NULL,"
    "  alerting_class_name TEXT NOT NULL, requested_ms INTEGER NOT NULL,"
    "  PRIMARY KEY (provider_name, class_name, event_id));";

constexpr char kSettingLightState[] = "uid_light_state";
constexpr char kSettingLightCount[] = "uid_light_count";
constexpr char kSettingDataAvailable[] = "data_available";
constexpr char kSettingEventMode[] = "event_mode";

constexpr wchar_t kCounterKey[] = L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
constexpr wchar_t kLogEventCounter[] = L"ZX_IndicationToLogEvent";
constexpr wchar_t kLightChangeCounter[] = L"ZX_UIDStateChangeEvent";

constexpr char kOwner[] = "platform services";


std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             zx::platform::CurrentClock().Now().time_since_epoch())
      .count();
}

std::string FormatStatus(const std::vector<std::uint16_t>& status) {
  std::string text;
  for (std::size_t i = 0; i < status.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(status[i]);
  }
  return text;
}

std::vector<std::uint16_t> ParseStoredStatus(const std::string& text) {
  std::vector<std::uint16_t> status;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value > 0xFFFF) break;
    status.push_back(static_cast<std::uint16_t>(value));
    p = next;
    if (p < end && *p == ',') ++p;
  }
  return status;
}

struct CachedServices {
  std::filesystem::path root;
  std::optional<FileId> file;
  std::shared_ptr<PlatformServices> services;
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

CachedServices& Cache() {
  static CachedServices cache;
  return cache;
}

}  // namespace

class PlatformServices::Statement : public SqlStatement {
 public:
  Statement(sqlite3* db, const char* sql) : SqlStatement(db, sql, kOwner) {}
};

class PlatformServices::Transaction : public SqlTransaction {
 public:
  explicit Transaction(sqlite3* db) : SqlTransaction(db, kOwner) {}
};

std::filesystem::path ServicesDatabasePath(const std::filesystem::path& root) {
  return SimFolder(root) / "services.db";
}

std::string_view EventServiceModeName(EventServiceMode mode) {
  switch (mode) {
    case EventServiceMode::kSent:
      return "sent";
    case EventServiceMode::kFailed:
      return "failed";
    case EventServiceMode::kSilent:
      return "silent";
  }
  return "sent";
}

std::optional<EventServiceMode> ParseEventServiceMode(std::string_view name) {
  for (EventServiceMode mode :
       {EventServiceMode::kSent, EventServiceMode::kFailed, EventServiceMode::kSilent}) {
    if (EventServiceModeName(mode) == name) return mode;
  }
  return std::nullopt;
}

std::shared_ptr<PlatformServices> PlatformServices::Open(const std::filesystem::path& root) {
  std::lock_guard lock(CacheMutex());
  CachedServices& cache = Cache();
  const std::filesystem::path database = ServicesDatabasePath(root);
  if (cache.services && cache.root == root && cache.file && IdOf(database) == cache.file) {
    return cache.services;
  }
  std::error_code ec;
  std::filesystem::create_directories(SimFolder(root), ec);
  if (ec) throw StoreError("platform services: cannot create " + SimFolder(root).string());
  cache.services.reset(new PlatformServices(database));
  cache.root = root;
  cache.file = IdOf(database);
  return cache.services;
}

PlatformServices::PlatformServices(const std::filesystem::path& database)
    : db_(OpenSqliteStore(database, kSchema, kOwner)) {}

PlatformServices::~PlatformServices() { sqlite3_close(db_); }

std::optional<std::int64_t> PlatformServices::Setting(std::string_view key) {
  return ReadSqliteSetting(db_, kOwner, key);
}

void PlatformServices::PutSetting(std::string_view key, std::int64_t value) {
  WriteSqliteSetting(db_, kOwner, key, value);
}

// --- collections ---------------------------------------------------------------

namespace {

HostedCollection ReadCollection(auto& s) {
  HostedCollection c;
  c.name = s.Text(0);
  if (s.IsNull(1)) {
    c.group_status.reset();
  } else {
    c.group_status = ParseStoredStatus(s.Text(1));
  }
  c.system = s.Text(2);
  c.offline = s.Int(3) != 0;
  return c;
}

}  // namespace

std::vector<HostedCollection> PlatformServices::Collections() {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "SELECT name, status, system, offline FROM collections ORDER BY name COLLATE NOCASE");
  std::vector<HostedCollection> out;
  while (s.Step()) out.push_back(ReadCollection(s));
  return out;
}

std::optional<HostedCollection> PlatformServices::FindCollection(std::string_view name) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT name, status, system, offline FROM collections WHERE name = ?");
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return ReadCollection(s);
}

void PlatformServices::SetCollection(const HostedCollection& collection) {
  {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "INSERT INTO collections (name, status, system, offline) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(name) DO UPDATE SET name = excluded.name, status = excluded.status, "
                "system = excluded.system, offline = excluded.offline");
    s.Bind(1, collection.name);
    if (collection.group_status) {
      s.Bind(2, FormatStatus(*collection.group_status));
    } else {
      s.BindNull(2);
    }
    s.Bind(3, collection.system).Bind(4, collection.offline ? 1 : 0).Step();
  }
  AdvanceChangeCounter(kLogEventCounter);
}

bool PlatformServices::RemoveCollection(std::string_view name) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM collections WHERE name = ?");
    s.Bind(1, name).Step();
    removed = s.Changes() > 0;
  }
  if (removed) AdvanceChangeCounter(kLogEventCounter);
  return removed;
}

// --- light and data store ------------------------------------------------------------

std::uint8_t PlatformServices::UidLightState() {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint8_t>(Setting(kSettingLightState).value_or(kDefaultUidLightState));
}

void PlatformServices::SetUidLightState(std::uint8_t state) {
  {
    std::lock_guard lock(mutex_);
    PutSetting(kSettingLightState, state);
  }
  AdvanceChangeCounter(kLightChangeCounter);
}

std::uint32_t PlatformServices::UidLightCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(Setting(kSettingLightCount).value_or(1));
}

void PlatformServices::SetUidLightCount(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  PutSetting(kSettingLightCount, count);
}

bool PlatformServices::DataAvailable() {
  std::lock_guard lock(mutex_);
  return Setting(kSettingDataAvailable).value_or(1) != 0;
}

void PlatformServices::SetDataAvailable(bool available) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    changed = (Setting(kSettingDataAvailable).value_or(1) != 0) != available;
    PutSetting(kSettingDataAvailable, available ? 1 : 0);
    t.Commit();
  }
  if (changed) AdvanceChangeCounter(kLightChangeCounter);
}

// --- event service -----------------------------------------------------------------

EventServiceMode PlatformServices::EventMode() {
  std::lock_guard lock(mutex_);
  const auto value = Setting(kSettingEventMode).value_or(0);
  return value == 1   ? EventServiceMode::kFailed
         : value == 2 ? EventServiceMode::kSilent
                      : EventServiceMode::kSent;
}

void PlatformServices::SetEventMode(EventServiceMode mode) {
  std::lock_guard lock(mutex_);
  PutSetting(kSettingEventMode, mode == EventServiceMode::kFailed   ? 1
                                : mode == EventServiceMode::kSilent ? 2
                                                                    : 0);
}

// With mutex_ held.
void PlatformServices::AnswerRequests() {
  const auto mode = Setting(kSettingEventMode).value_or(0);
  if (mode == 2) return;
  Statement s(db_,
              "UPDATE test_events SET status = ? WHERE status = 'Requested' AND requested_ms <= ?");
  s.Bind(1, mode == 1 ? "Failed" : "Sent").Bind(2, NowMs() - kEventServiceDelay.count()).Step();
}

namespace {

TestEvent ReadEvent(auto& s) {
  return TestEvent{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5)};
}

}  // namespace

std::vector<TestEvent> PlatformServices::TestEvents() {
  std::lock_guard lock(mutex_);
  Transaction t(db_);
  AnswerRequests();
  std::vector<TestEvent> out;
  {
    Statement s(db_,
                "SELECT provider_name, class_name, event_id, status, alerting_class_name, "
                "requested_ms FROM test_events ORDER BY requested_ms, rowid");
    while (s.Step()) out.push_back(ReadEvent(s));
  }
  t.Commit();
  return out;
}

std::optional<TestEvent> PlatformServices::FindTestEvent(std::string_view provider_name,
                                                         std::string_view class_name,
                                                         std::string_view event_id) {
  std::lock_guard lock(mutex_);
  Transaction t(db_);
  AnswerRequests();
  std::optional<TestEvent> out;
  {
    Statement s(db_,
                "SELECT provider_name, class_name, event_id, status, alerting_class_name, "
                "requested_ms FROM test_events "
                "WHERE provider_name = ? AND class_name = ? AND event_id = ?");
    s.Bind(1, provider_name).Bind(2, class_name).Bind(3, event_id);
    if (s.Step()) out = ReadEvent(s);
  }
  t.Commit();
  return out;
}

PlatformServices::PutOutcome PlatformServices::PutTestEvent(const TestEvent& event, PutMode mode) {
  std::lock_guard lock(mutex_);
  Transaction t(db_);
  bool exists = false;
  {
    Statement s(db_,
                "SELECT 1 FROM test_events WHERE provider_name = ? AND class_name = ? AND "
                "event_id = ?");
    s.Bind(1, event.provider_name).Bind(2, event.class_name).Bind(3, event.event_id);
    exists = s.Step();
  }
  if (exists && mode == PutMode::kCreateOnly) return PutOutcome::kAlreadyExists;
  if (!exists && mode == PutMode::kUpdateOnly) return PutOutcome::kNotFound;
  {
    Statement s(db_,
                "INSERT OR REPLACE INTO test_events (provider_name, class_name, event_id, status, "
                "alerting_class_name, requested_ms) VALUES (?, ?, ?, ?, ?, ?)");
    s.Bind(1, event.provider_name)
        .Bind(2, event.class_name)
        .Bind(3, event.event_id)
        .Bind(4, event.status)
        .Bind(5, event.alerting_class_name)
        .Bind(6, NowMs())
        .Step();
  }
  t.Commit();
  return exists ? PutOutcome::kUpdated : PutOutcome::kCreated;
}

bool PlatformServices::DeleteTestEvent(std::string_view provider_name, std::string_view class_name,
                                       std::string_view event_id) {
  std::lock_guard lock(mutex_);
  Statement s(
      db_, "DELETE FROM test_events WHERE provider_name = ? AND class_name = ? AND event_id = ?");
  s.Bind(1, provider_name).Bind(2, class_name).Bind(3, event_id).Step();
  return s.Changes() > 0;
}

// --- counters ----------------------------------------------------------------------

void AdvanceChangeCounter(const wchar_t* value_name) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCounterKey, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw StoreError("platform services: cannot open the change counters (registry error " +
                     std::to_string(status) + ")");
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    value = 0;
  }
  ++value;
  if (value == 0) value = 1;
  status = RegSetValueExW(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    throw StoreError("platform services: cannot advance a change counter (registry error " +
                     std::to_string(status) + ")");
  }
}

std::string UidLightStateName(std::uint8_t state) {
  switch (state) {
    case 1:
      return "on";
    case 2:
      return "off";
    case 4:
      return "blinking";
    default:
      return "state " + std::to_string(state);
  }
}

}  // namespace zx::sim
