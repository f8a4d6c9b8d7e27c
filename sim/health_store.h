// The persistent state of the simulated health driver under a state root:
// the management log, the ROM environment variables, the fault switches and
// the platform settings (device present, host SMBIOS tables).
//
// Storage: one SQLite database, <root>/sim/health.db (WAL, busy time-out).
// Every operation below is one transaction, so the requests of several
// threads and processes on one root are atomic with respect to each other:
// two adds never get the same number and none is lost. Failures of the
// database itself throw StoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace zx::sim {

class PreparedStatements;

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path SimFolder(const std::filesystem::path& root);
std::filesystem::path HealthDatabasePath(const std::filesystem::path& root);

// The fault switches: each makes the driver answer one kind of request as a
// failing driver would. A switch with a value uses the value given to
// `fault set NAME VALUE`, else its default.
struct FaultSwitch {
  std::string_view name;
  bool takes_value;
  std::uint32_t default_value;
  std::string_view meaning;
  // Whether the switch changes what a reader of the management log is
  // answered (the device's open, the log-state query, record reads), as
  // opposed to the answers to writes, ROM variables and memory reads: turning
  // it on or off is then a change the log's readers must be told of.
  bool changes_log_reads;
};
std::span<const FaultSwitch> FaultSwitches();
const FaultSwitch* FindFaultSwitch(std::string_view name);

inline constexpr char kFaultAbsent[] = "absent";
inline constexpr char kFaultLogState[] = "log-state";
inline constexpr char kFaultReadAfter[] = "read-after";
inline constexpr char kFaultUpdateRefused[] = "update-refused";
inline constexpr char kFaultUpdateStatus[] = "update-status";
inline constexpr char kFaultAddRefused[] = "add-refused";
inline constexpr char kFaultClear[] = "clear-fails";
inline constexpr char kFaultRomRead[] = "rom-read";
inline constexpr char kFaultRomWrite[] = "rom-write";
inline constexpr char kFaultPhysicalMemory[] = "physmem";

struct StoredRecord {
  std::uint32_t number = 0;
  std::vector<std::uint8_t> bytes;
  // How many records come before it in the log.
  std::uint32_t position = 0;
};

// A record read as the driver answers a read request: the record at or
// after the number asked for and, from the same state of the database, the
// read-after fault switch.
struct DriverRead {
  std::optional<StoredRecord> record;
  std::optional<std::uint32_t> readable;  // the read-after switch's value, when set
};

struct LogState {
  std::uint32_t record_count = 0;
  std::uint32_t change_stamp = 0;
  std::uint32_t capacity = 0;
};

struct AddResult {
  std::uint32_t number = 0;
  // True when the oldest record was dropped to make room (the log wraps
  // when full).
  bool wrapped = false;
};

// Records the simulated log keeps before it wraps, unless set otherwise.
inline constexpr std::uint32_t kDefaultLogCapacity = 2048;

class HealthStore {
 public:
  // The store of `root`, created on first use; one connection per root and
  // process, shared by its threads.
  static std::shared_ptr<HealthStore> Open(const std::filesystem::path& root);
  // Whether the root holds a health database at all (nothing is created).
  static bool Exists(const std::filesystem::path& root);

  HealthStore(const HealthStore&) = delete;
  HealthStore& operator=(const HealthStore&) = delete;
  ~HealthStore();

  // Platform settings.
  bool DevicePresent();
  void SetDevicePresent(bool present);
  bool UseHostSmbios();
  void SetUseHostSmbios(bool use_host);
  void SetLogCapacity(std::uint32_t records);

  // Fault switches: name to value.
  std::map<std::string, std::uint32_t> Faults();
  std::optional<std::uint32_t> Fault(std::string_view name);
  void SetFault(std::string_view name, std::uint32_t value);
  // False when the switch was not set.
  bool ClearFault(std::string_view name);
  void ClearFaults();

  // The log. Numbers start at 1 and only grow, across clears and restarts,
  // so a number never names two different records. `Add` writes the
  // number into the record's EventID field (bytes 2-5).
  AddResult Add(std::span<const std::uint8_t> record);
  std::optional<StoredRecord> ReadAtOrAfter(std::uint32_t number);
  DriverRead ReadForDriver(std::uint32_t number);
  // False when no record has that number.
  bool Update(std::uint32_t number, std::span<const std::uint8_t> record);
  void Clear();
  LogState State();
  std::vector<StoredRecord> Records();

  // ROM environment variables; names are compared exactly.
  std::optional<std::vector<std::uint8_t>> RomVariable(std::string_view name);
  void SetRomVariable(std::string_view name, std::span<const std::uint8_t> value);
  std::map<std::string, std::vector<std::uint8_t>> RomVariables();

 private:
  explicit HealthStore(const std::filesystem::path& database);
  class Transaction;
  // The database's data version: it changes with every transaction any
  // connection commits. Read while a statement holds the read transaction,
  // it names the state that statement sees.
  unsigned DataVersion();
  std::optional<StoredRecord> ReadLocked(std::uint32_t number,
                                         std::optional<std::uint32_t>* readable);
  std::uint32_t PositionOf(std::uint32_t asked, std::uint32_t found, unsigned version);
  std::uint32_t CountBetween(std::int64_t above, std::int64_t below);
  std::optional<std::int64_t> Setting(std::string_view key);
  void PutSetting(std::string_view key, std::int64_t value);
  void BumpChangeStamp();

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<PreparedStatements> statements_;
  // The last record read and its position, valid while the data version
  // is the one it was read at: a walk that asks for the number after the
  // last one read finds the next position without counting.
  struct ReadMark {
    std::uint32_t number = 0;
    std::uint32_t position = 0;
    unsigned version = 0;
  };
  std::optional<ReadMark> last_read_;
  // The fault switches as they stood at a data version.
  std::optional<std::pair<unsigned, std::map<std::string, std::uint32_t, std::less<>>>> faults_;
};

}  // namespace zx::sim
