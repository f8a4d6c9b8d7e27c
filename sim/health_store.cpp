#include "sim/health_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "sim/sqlite_store.h"

namespace zx::sim {
namespace {

constexpr FaultSwitch kFaultSwitches[] = {
    {kFaultAbsent, false, 0, "the device cannot be opened", true},
    {kFaultLogState, false, 0, "the log-state query (selector 0x34) fails", true},
    {kFaultReadAfter, true, 0,
     "record reads fail from the (VALUE+1)-th record of the log on (VALUE records readable)", true},
    {kFaultUpdateRefused, false, 0, "record updates are refused with status 0x88", false},
    {kFaultUpdateStatus, true, 0x5A,
     "record updates are answered with status VALUE and change nothing", false},
    {kFaultAddRefused, true, 0x88, "record adds are answered with status VALUE and add nothing",
     false},
    {kFaultClear, false, 0, "the clear request fails and the log is kept", false},
    {kFaultRomRead, true, 0x86, "ROM variable reads are answered with status VALUE", false},
    {kFaultRomWrite, true, 0x86,
     "ROM variable writes are answered with status VALUE and store nothing", false},
    {kFaultPhysicalMemory, false, 0, "physical-memory reads fail", false},
};

constexpr char kSettingPresent[] = "device_present";
constexpr char kSettingHostSmbios[] = "host_smbios";
constexpr char kSettingNextNumber[] = "next_number";
constexpr char kSettingChangeStamp[] = "change_stamp";
constexpr char kSettingCapacity[] = "log_capacity";

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS faults (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS records (number INTEGER PRIMARY KEY, bytes BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rom (name TEXT PRIMARY KEY, value BLOB NOT NULL);";

constexpr char kOwner[] = "health store";
constexpr char kCountRecords[] = "SELECT COUNT(*) FROM records";

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// The store of the root used last; a process works on one root at a time,
// and tests that switch roots simply get a fresh connection.
struct CachedStore {
  std::filesystem::path root;
  std::optional<FileId> file;
  std::shared_ptr<HealthStore> store;
};

CachedStore& Cache() {
  static CachedStore cache;
  return cache;
}

}  // namespace

class HealthStore::Transaction : public SqlTransaction {
 public:
  explicit Transaction(sqlite3* db) : SqlTransaction(db, kOwner) {}
};

std::filesystem::path SimFolder(const std::filesystem::path& root) { return root / "sim"; }

std::filesystem::path HealthDatabasePath(const std::filesystem::path& root) {
  return SimFolder(root) / "health.db";
}

std::span<const FaultSwitch> FaultSwitches() { return kFaultSwitches; }

const FaultSwitch* FindFaultSwitch(std::string_view name) {
  for (const FaultSwitch& fault : kFaultSwitches) {
    if (fault.name == name) return &fault;
  }
  return nullptr;
}

std::shared_ptr<HealthStore> HealthStore::Open(const std::filesystem::path& root) {
  std::lock_guard lock(CacheMutex());
  CachedStore& cache = Cache();
  const std::filesystem::path database = HealthDatabasePath(root);
  if (cache.store && cache.root == root && cache.file && IdOf(database) == cache.file) {
    return cache.store;
  }
  std::error_code ec;
  std::filesystem::create_directories(SimFolder(root), ec);
  if (ec) throw StoreError("health store: cannot create " + SimFolder(root).string());
  cache.store.reset(new HealthStore(database));
  cache.root = root;
  cache.file = IdOf(database);
  return cache.store;
}

bool HealthStore::Exists(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::is_regular_file(HealthDatabasePath(root), ec);
}

HealthStore::HealthStore(const std::filesystem::path& database)
    : db_(OpenSqliteStore(database, kSchema, kOwner)),
      statements_(std::make_unique<PreparedStatements>(db_, kOwner)) {}

HealthStore::~HealthStore() {
  statements_.reset();  // finalized before the connection closes
  sqlite3_close(db_);
}

std::optional<std::int64_t> HealthStore::Setting(std::string_view key) {
  return ReadSqliteSetting(*statements_, key);
}

void HealthStore::PutSetting(std::string_view key, std::int64_t value) {
  WriteSqliteSetting(*statements_, key, value);
}

unsigned HealthStore::DataVersion() {
  unsigned version = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    FailSqlite(db_, kOwner, "data version");
  }
  return version;
}

void HealthStore::BumpChangeStamp() {
  // Starts at 1; a stamp never takes the value 0xFFFFFFFF, which a reader
  // may use as "never seen".
  std::uint32_t stamp = static_cast<std::uint32_t>(Setting(kSettingChangeStamp).value_or(0)) + 1;
  if (stamp == 0xFFFFFFFFu) stamp = 1;
  PutSetting(kSettingChangeStamp, stamp);
}

bool HealthStore::DevicePresent() {
  std::lock_guard lock(mutex_);
  return Setting(kSettingPresent).value_or(0) != 0;
}

void HealthStore::SetDevicePresent(bool present) {
  std::lock_guard lock(mutex_);
  PutSetting(kSettingPresent, present ? 1 : 0);
}

bool HealthStore::UseHostSmbios() {
  std::lock_guard lock(mutex_);
  return Setting(kSettingHostSmbios).value_or(0) != 0;
}

void HealthStore::SetUseHostSmbios(bool use_host) {
  std::lock_guard lock(mutex_);
  PutSetting(kSettingHostSmbios, use_host ? 1 : 0);
}

void HealthStore::SetLogCapacity(std::uint32_t records) {
  std::lock_guard lock(mutex_);
  PutSetting(kSettingCapacity, std::max<std::uint32_t>(records, 1));
}

std::map<std::string, std::uint32_t> HealthStore::Faults() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::uint32_t> out;
  SqlStatement s = statements_->Get("SELECT name, value FROM faults ORDER BY name");
  while (s.Step()) out[s.Text(0)] = static_cast<std::uint32_t>(s.Int(1));
  return out;
}

std::optional<std::uint32_t> HealthStore::Fault(std::string_view name) {
  std::lock_guard lock(mutex_);
  SqlStatement s = statements_->Get("SELECT value FROM faults WHERE name = ?");
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return static_cast<std::uint32_t>(s.Int(0));
}

void HealthStore::SetFault(std::string_view name, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  SqlStatement s = statements_->Get(
      "INSERT INTO faults (name, value) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  s.Bind(1, name).Bind(2, static_cast<std::int64_t>(value)).Step();
}

bool HealthStore::ClearFault(std::string_view name) {
  std::lock_guard lock(mutex_);
  SqlStatement s = statements_->Get("DELETE FROM faults WHERE name = ?");
  s.Bind(1, name).Step();
  return sqlite3_changes(db_) > 0;
}

void HealthStore::ClearFaults() {
  std::lock_guard lock(mutex_);
  statements_->Get("DELETE FROM faults").Step();
}

AddResult HealthStore::Add(std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  AddResult result;
  std::int64_t next = Setting(kSettingNextNumber).value_or(1);
  if (next < 1 || next > 0xFFFFFFFE) next = 1;
  result.number = static_cast<std::uint32_t>(next);
  std::vector<std::uint8_t> bytes(record.begin(), record.end());
  for (std::size_t i = 0; i < 4 && 2 + i < bytes.size(); ++i) {
    bytes[2 + i] = static_cast<std::uint8_t>((result.number >> (8 * i)) & 0xFF);
  }
  statements_->Get("INSERT OR REPLACE INTO records (number, bytes) VALUES (?, ?)")
      .Bind(1, static_cast<std::int64_t>(result.number))
      .Bind(2, bytes)
      .Step();
  PutSetting(kSettingNextNumber, next + 1);
  const auto capacity = Setting(kSettingCapacity).value_or(kDefaultLogCapacity);
  std::int64_t records = 0;
  {
    SqlStatement count = statements_->Get(kCountRecords);
    count.Step();
    records = count.Int(0);
  }
  if (records > capacity) {
    statements_
        ->Get(
            "DELETE FROM records WHERE number IN "
            "(SELECT number FROM records ORDER BY number LIMIT ?)")
        .Bind(1, records - capacity)
        .Step();
    result.wrapped = true;
  }
  BumpChangeStamp();
  tx.Commit();
  return result;
}

std::optional<StoredRecord> HealthStore::ReadAtOrAfter(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  return ReadLocked(number, nullptr);
}

DriverRead HealthStore::ReadForDriver(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  DriverRead read;
  read.record = ReadLocked(number, &read.readable);
  return read;
}

// The record, its position and the switch are read in one read
// transaction: the other statements run while the record's statement still
// holds it, and the data version read then names the state all come from.
std::optional<StoredRecord> HealthStore::ReadLocked(std::uint32_t number,
                                                    std::optional<std::uint32_t>* readable) {
  SqlStatement s = statements_->Get(
      "SELECT number, bytes FROM records WHERE number >= ? ORDER BY number LIMIT 1");
  s.Bind(1, static_cast<std::int64_t>(number));
  if (!s.Step()) return std::nullopt;
  const unsigned version = DataVersion();
  StoredRecord record{static_cast<std::uint32_t>(s.Int(0)), s.Blob(1), 0};
  record.position = PositionOf(number, record.number, version);
  last_read_ = ReadMark{record.number, record.position, version};
  if (readable != nullptr) {
    if (!faults_ || faults_->first != version) {
      std::map<std::string, std::uint32_t, std::less<>> faults;
      SqlStatement f = statements_->Get("SELECT name, value FROM faults");
      while (f.Step()) faults.emplace(f.Text(0), static_cast<std::uint32_t>(f.Int(1)));
      faults_.emplace(version, std::move(faults));
    }
    const auto it = faults_->second.find(std::string_view(kFaultReadAfter));
    if (it != faults_->second.end()) *readable = it->second;
  }
  return record;
}

// How many records come before `found`, the first record at or after
// `asked`. From the last record read when the database has not changed
// since: the records between the two are counted (none when `asked` is the
// number after the last one read, as in a walk); else all before it.
std::uint32_t HealthStore::PositionOf(std::uint32_t asked, std::uint32_t found, unsigned version) {
  if (last_read_ && last_read_->version == version) {
    const ReadMark& last = *last_read_;
    if (found == last.number) return last.position;
    if (found > last.number) {
      // Nothing lies in [asked, found); what lies in (last, asked) is counted.
      const std::uint32_t between = std::int64_t{asked} > std::int64_t{last.number} + 1
                                        ? CountBetween(last.number, asked)
                                        : 0;
      return last.position + 1 + between;
    }
    // Before the last one read: [found, last) counted back.
    return last.position - CountBetween(std::int64_t{found} - 1, last.number);
  }
  return CountBetween(-1, found);
}

// The records numbered strictly between the two.
std::uint32_t HealthStore::CountBetween(std::int64_t above, std::int64_t below) {
  SqlStatement count =
      statements_->Get("SELECT COUNT(*) FROM records WHERE number > ? AND number < ?");
  count.Bind(1, above).Bind(2, below).Step();
  return static_cast<std::uint32_t>(count.Int(0));
}

bool HealthStore::Update(std::uint32_t number, std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  std::vector<std::uint8_t> bytes(record.begin(), record.end());
  // The driver owns the numbering: the stored EventID stays the record's.
  for (std::size_t i = 0; i < 4 && 2 + i < bytes.size(); ++i) {
    bytes[2 + i] = static_cast<std::uint8_t>((number >> (8 * i)) & 0xFF);
  }
  SqlStatement s = statements_->Get("UPDATE records SET bytes = ? WHERE number = ?");
  s.Bind(1, bytes).Bind(2, static_cast<std::int64_t>(number)).Step();
  if (sqlite3_changes(db_) == 0) return false;
  BumpChangeStamp();
  tx.Commit();
  return true;
}

void HealthStore::Clear() {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  statements_->Get("DELETE FROM records").Step();
  BumpChangeStamp();
  tx.Commit();
}

LogState HealthStore::State() {
  std::lock_guard lock(mutex_);
  LogState state;
  SqlStatement count = statements_->Get(kCountRecords);
  count.Step();
  state.record_count = static_cast<std::uint32_t>(count.Int(0));
  state.change_stamp = static_cast<std::uint32_t>(Setting(kSettingChangeStamp).value_or(0));
  state.capacity =
      static_cast<std::uint32_t>(Setting(kSettingCapacity).value_or(kDefaultLogCapacity));
  return state;
}

std::vector<StoredRecord> HealthStore::Records() {
  std::lock_guard lock(mutex_);
  std::vector<StoredRecord> out;
  SqlStatement s = statements_->Get("SELECT number, bytes FROM records ORDER BY number");
  while (s.Step()) {
    out.push_back(StoredRecord{static_cast<std::uint32_t>(s.Int(0)), s.Blob(1),
                               static_cast<std::uint32_t>(out.size())});
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> HealthStore::RomVariable(std::string_view name) {
  std::lock_guard lock(mutex_);
  SqlStatement s = statements_->Get("SELECT value FROM rom WHERE name = ?");
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return s.Blob(0);
}

void HealthStore::SetRomVariable(std::string_view name, std::span<const std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  SqlStatement s = statements_->Get(
      "INSERT INTO rom (name, value) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  s.Bind(1, name).Bind(2, value).Step();
}

std::map<std::string, std::vector<std::uint8_t>> HealthStore::RomVariables() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<std::uint8_t>> out;
  SqlStatement s = statements_->Get("SELECT name, value FROM rom ORDER BY name");
  while (s.Step()) out[s.Text(0)] = s.Blob(1);
  return out;
}

}  // namespace zx::sim
