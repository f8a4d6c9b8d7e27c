// The simulated driver's own behaviour: numbering, clear, update, wrap,
// faults, and requests shaped in ways the module never sends.
#include "sim/health_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim/health_device.h"
#include "sim/log_record.h"
#include "sim/sqlite_store.h"
#include "tests/sim/sim_test_root.h"

namespace zx::sim {
namespace {

using zx::test::SimRoot;

std::vector<std::uint8_t> Record(std::uint16_t code, std::size_t data = 4) {
  RecordFields f;
  f.event_class = 33;
  f.code = code;
  f.data.assign(data, 0x41);
  return BuildRecord(f);
}

std::uint32_t U32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

struct Reply {
  DWORD error;
  DWORD returned;
  std::array<std::uint8_t, kLogBlockSize> block{};
};

Reply LogRequest(const SimRoot& root, std::uint32_t sub, std::uint32_t length, std::uint32_t number,
                 std::span<const std::uint8_t> record = {}, std::size_t in_size = kLogBlockSize) {
  // Laid out in full, then cut to the size under test.
  std::vector<std::uint8_t> in(std::max(in_size, 32 + record.size()), 0);
  std::memcpy(in.data(), &sub, 4);
  std::memcpy(in.data() + 8, &length, 4);
  std::memcpy(in.data() + 12, &number, 4);
  std::copy(record.begin(), record.end(), in.begin() + 32);
  in.resize(in_size);
  Reply r{};
  r.error = HandleHealthRequest(root.path(), kIoctlLogRequest, in, r.block, r.returned);
  return r;
}

TEST(SimHealthStore, NumbersStartAtOneAndNeverComeBack) {
  SimRoot root;
  auto& store = root.store();
  EXPECT_EQ(store.Add(Record(1)).number, 1u);
  EXPECT_EQ(store.Add(Record(2)).number, 2u);
  store.Clear();
  EXPECT_EQ(store.State().record_count, 0u);
  EXPECT_EQ(store.Add(Record(3)).number, 3u);
  const auto records = store.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(U32(records[0].bytes.data() + 2), 3u);  // EventID written by the driver
}

TEST(SimHealthStore, ReadsTheNextRecordAtOrAfterANumber) {
  SimRoot root;
  auto& store = root.store();
  for (int i = 0; i < 5; ++i) store.Add(Record(static_cast<std::uint16_t>(i)));
  store.Clear();
  for (int i = 0; i < 3; ++i) store.Add(Record(static_cast<std::uint16_t>(i)));  // 6, 7, 8
  struct Case {
    std::uint32_t asked;
    std::optional<std::uint32_t> got;
    std::uint32_t position;
  };
  const Case cases[] = {{0, 6, 0}, {6, 6, 0}, {7, 7, 1}, {8, 8, 2}, {9, std::nullopt, 0}};
  for (const Case& c : cases) {
    const auto found = store.ReadAtOrAfter(c.asked);
    ASSERT_EQ(found.has_value(), c.got.has_value()) << c.asked;
    if (found) {
      EXPECT_EQ(found->number, *c.got);
      EXPECT_EQ(found->position, c.position);
    }
  }
}

// Another connection to the root's database, as another process has: its
// changes reach the store only through the database file.
class ForeignConnection {
 public:
  explicit ForeignConnection(const std::filesystem::path& root) {
    EXPECT_EQ(sqlite3_open(HealthDatabasePath(root).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~ForeignConnection() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The position of every record read is its index in the log, whatever
// changed since the read before: the store remembers where the last read
// was, and each change below moves records at that place or the edges.
TEST(SimHealthStore, ReadPositionsFollowEveryChangeOfTheLog) {
  SimRoot root;
  auto& store = root.store();
  store.SetLogCapacity(6);
  ForeignConnection other(root.path());
  const auto add = [&] { store.Add(Record(1)); };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"nothing yet", [] {}},
      {"records added",
       [&] {
         for (int i = 0; i < 5; ++i) add();
       }},
      {"one added at the end", add},
      {"the oldest dropped by the wrap", add},
      {"the first deleted elsewhere",
       [&] {
         other.Exec(
             "DELETE FROM records WHERE number = "
             "(SELECT MIN(number) FROM records)");
       }},
      {"a middle one deleted elsewhere",
       [&] { other.Exec("DELETE FROM records WHERE number = 5"); }},
      {"one inserted before the rest elsewhere",
       [&] { other.Exec("INSERT INTO records VALUES (1, x'00')"); }},
      {"one inserted in a gap elsewhere",
       [&] { other.Exec("INSERT INTO records VALUES (5, x'00')"); }},
      {"the last deleted elsewhere",
       [&] {
         other.Exec(
             "DELETE FROM records WHERE number = "
             "(SELECT MAX(number) FROM records)");
       }},
      {"cleared", [&] { store.Clear(); }},
      {"one added after the clear", add},
      {"cleared elsewhere", [&] { other.Exec("DELETE FROM records"); }},
      {"two added after that",
       [&] {
         add();
         add();
       }},
  };
  // Where each read asks, relative to the last record there is: a walk from
  // the start, the same number twice, jumps forward, backward and beyond.
  const auto asks = [](std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = 0; n <= last + 1; ++n) out.push_back(n);
    for (std::uint32_t n = last + 1; n-- > 0;) out.push_back(n);
    for (std::uint32_t n : {0u, 0u, last, 2u, last, 1u, last + 5}) out.push_back(n);
    return out;
  };
  for (const Change& change : changes) {
    // A read right before the change, so that the store's memory of its
    // last read is in the middle of the log when the change comes.
    store.ReadAtOrAfter(4);
    change.apply();
    const auto records = store.Records();
    const std::uint32_t last = records.empty() ? 0 : records.back().number;
    for (const std::uint32_t asked : asks(last)) {
      std::optional<std::uint32_t> number, position;
      for (std::uint32_t i = 0; i < records.size(); ++i) {
        if (records[i].number >= asked) {
          number = records[i].number;
          position = i;
          break;
        }
      }
      const auto found = store.ReadAtOrAfter(asked);
      ASSERT_EQ(found.has_value(), number.has_value()) << change.name << ", asked " << asked;
      if (found) {
        EXPECT_EQ(found->number, *number) << change.name << ", asked " << asked;
        EXPECT_EQ(found->position, *position) << change.name << ", asked " << asked;
      }
    }
  }
}

TEST(SimHealthStore, ChangeStampMovesWithEveryChangeOnly) {
  SimRoot root;
  auto& store = root.store();
  const auto s0 = store.State().change_stamp;
  const auto n = store.Add(Record(1)).number;
  const auto s1 = store.State().change_stamp;
  EXPECT_NE(s1, s0);
  store.ReadAtOrAfter(0);
  EXPECT_FALSE(store.Update(n + 10, Record(2)));
  EXPECT_EQ(store.State().change_stamp, s1);
  EXPECT_TRUE(store.Update(n, Record(2)));
  const auto s2 = store.State().change_stamp;
  EXPECT_NE(s2, s1);
  store.Clear();
  EXPECT_NE(store.State().change_stamp, s2);
}

TEST(SimHealthStore, WrapsWhenFull) {
  SimRoot root;
  auto& store = root.store();
  store.SetLogCapacity(3);
  std::vector<bool> wrapped;
  for (int i = 0; i < 5; ++i) wrapped.push_back(store.Add(Record(1)).wrapped);
  EXPECT_EQ(wrapped, (std::vector<bool>{false, false, false, true, true}));
  const auto records = store.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().number, 3u);
}

TEST(SimHealthStore, FaultsAndSettingsPersist) {
  SimRoot root(SimRoot::Seed::kNone);
  EXPECT_FALSE(HealthStore::Exists(root.path()));
  EXPECT_FALSE(HealthDevicePresent(root.path()));  // nothing is created by asking
  EXPECT_FALSE(HealthStore::Exists(root.path()));
  auto& store = root.store();
  EXPECT_FALSE(store.DevicePresent());
  store.SetDevicePresent(true);
  EXPECT_TRUE(HealthDevicePresent(root.path()));
  store.SetFault(kFaultAbsent, 0);
  EXPECT_FALSE(HealthDevicePresent(root.path()));
  store.SetFault(kFaultRomRead, 0x42);
  EXPECT_EQ(store.Fault(kFaultRomRead), 0x42u);
  EXPECT_EQ(store.Faults().size(), 2u);
  EXPECT_TRUE(store.ClearFault(kFaultAbsent));
  EXPECT_FALSE(store.ClearFault(kFaultAbsent));
  EXPECT_TRUE(HealthDevicePresent(root.path()));
  store.ClearFaults();
  EXPECT_TRUE(store.Faults().empty());
  for (const FaultSwitch& fault : FaultSwitches()) {
    EXPECT_EQ(FindFaultSwitch(fault.name), &fault);
  }
  EXPECT_EQ(FindFaultSwitch("no-such-fault"), nullptr);
}

TEST(SimHealthStore, ARootMadeAnewIsSeenByARunningProcess) {
  SimRoot root;
  root.store().Add(Record(1));
  std::filesystem::remove_all(SimFolder(root.path()));
  HealthStore::Open(root.path())->SetDevicePresent(true);
  EXPECT_EQ(root.store().State().record_count, 0u);
  EXPECT_EQ(root.store().Add(Record(1)).number, 1u);
}

// The last connection to a store checkpoints its write-ahead log and leaves
// the file, emptied, for the next process: nothing to replay at the next
// open, and no log file removed and made anew on every run.
TEST(SimSqliteStore, TheLastCloseLeavesTheLogEmptyAndTheDataInTheDatabase) {
  SimRoot root(SimRoot::Seed::kNone);
  const std::filesystem::path database = root.path() / "store.db";
  const std::filesystem::path log = database.string() + "-wal";
  constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS t(v INTEGER NOT NULL);";
  sqlite3* db = OpenSqliteStore(database, kSchema, "test store");
  for (int i = 0; i < 50; ++i) {
    const std::string insert = "INSERT INTO t(v) VALUES (" + std::to_string(i) + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_GT(std::filesystem::file_size(log), 0u);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);

  sqlite3* reopened = OpenSqliteStore(database, kSchema, "test store");
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reopened, "SELECT count(*), sum(v) FROM t", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 50);
  EXPECT_EQ(sqlite3_column_int(count, 1), 49 * 50 / 2);
  sqlite3_finalize(count);
  sqlite3_close(reopened);
}

TEST(SimHealthDriver, RefusesMalformedLogRequests) {
  SimRoot root;
  const auto record = Record(1);
  const auto length = static_cast<std::uint32_t>(record.size());
  struct Case {
    const char* name;
    std::uint32_t sub;
    std::uint32_t length;
    std::size_t in_size;
    DWORD error;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"short request", kLogAdd, length, 16, ERROR_INVALID_PARAMETER, 0},
      {"record shorter than a header", kLogAdd, 27, kLogBlockSize, ERROR_SUCCESS, kStatusTooSmall},
      {"record over 256 bytes", kLogAdd, 257, 32 + 257, ERROR_SUCCESS, kStatusTooSmall},
      {"record beyond the request", kLogAdd, 100, 64, ERROR_SUCCESS, kStatusTooSmall},
      {"unknown sub-command", 0xE8FF, 0, kLogBlockSize, ERROR_SUCCESS, kStatusBadRequest},
      {"update of a missing record", kLogUpdate, length, kLogBlockSize, ERROR_SUCCESS,
       kStatusNoRecord},
  };
  for (const Case& c : cases) {
    const Reply r = LogRequest(root, c.sub, c.length, 99, record, c.in_size);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(r.block[1], c.status) << c.name;
    }
  }
  EXPECT_EQ(root.store().State().record_count, 0u);
  std::array<std::uint8_t, 100> small{};
  DWORD returned = 0;
  std::array<std::uint8_t, kLogBlockSize> in{};
  EXPECT_EQ(HandleHealthRequest(root.path(), kIoctlLogRequest, in, small, returned),
            static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(HandleHealthRequest(root.path(), 0x00072000, in, small, returned),
            static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST(SimHealthDriver, ReadFailsFromTheConfiguredRecordOn) {
  SimRoot root;
  for (int i = 0; i < 4; ++i) root.store().Add(Record(1));
  root.store().SetFault(kFaultReadAfter, 2);
  std::vector<DWORD> errors;
  for (std::uint32_t n = 1; n <= 4; ++n) errors.push_back(LogRequest(root, kLogRead, 256, n).error);
  EXPECT_EQ(errors, (std::vector<DWORD>{ERROR_SUCCESS, ERROR_SUCCESS, ERROR_GEN_FAILURE,
                                        ERROR_GEN_FAILURE}));
}

// Through one open device, as the module walks the log: a switch set or
// cleared between two reads, by this process or another, applies to the
// next read.
TEST(SimHealthDriver, ReadAfterSwitchAppliesFromTheNextReadOfAWalk) {
  SimRoot root;
  for (int i = 0; i < 4; ++i) root.store().Add(Record(1));
  ForeignConnection other(root.path());
  const auto device = OpenSimulatedHealthDevice(root.path());
  ASSERT_NE(device, nullptr);
  const auto read = [&](std::uint32_t number) {
    std::array<std::uint8_t, kLogBlockSize> in{}, out{};
    const std::uint32_t sub = kLogRead, length = 256;
    std::memcpy(in.data(), &sub, 4);
    std::memcpy(in.data() + 8, &length, 4);
    std::memcpy(in.data() + 12, &number, 4);
    DWORD returned = 0;
    return device->Control(kIoctlLogRequest, in, out, returned);
  };
  EXPECT_EQ(read(1), static_cast<DWORD>(ERROR_SUCCESS));
  other.Exec("INSERT INTO faults VALUES ('read-after', 1)");
  EXPECT_EQ(read(2), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(read(1), static_cast<DWORD>(ERROR_SUCCESS));  // position 0 is readable
  root.store().SetFault(kFaultReadAfter, 3);
  EXPECT_EQ(read(3), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(read(4), static_cast<DWORD>(ERROR_GEN_FAILURE));
  other.Exec("DELETE FROM faults");
  EXPECT_EQ(read(4), static_cast<DWORD>(ERROR_SUCCESS));
  // The records before it deleted: the same record is now readable under
  // a switch that refused it at its old position.
  root.store().SetFault(kFaultReadAfter, 1);
  EXPECT_EQ(read(4), static_cast<DWORD>(ERROR_GEN_FAILURE));
  other.Exec("DELETE FROM records WHERE number < 4");
  EXPECT_EQ(read(4), static_cast<DWORD>(ERROR_SUCCESS));
}

// An open device follows its root's database: removed, it is not there;
// made anew, the requests go to the new one.
TEST(SimHealthDriver, AnOpenDeviceFollowsTheDatabaseFile) {
  SimRoot root;
  root.store().Add(Record(1));
  const auto device = OpenSimulatedHealthDevice(root.path());
  ASSERT_NE(device, nullptr);
  const auto count = [&] {
    std::array<std::uint8_t, 4> in{kSelectorLogState, 0, 16, 0};
    std::array<std::uint8_t, 32> out{};
    DWORD returned = 0;
    const DWORD error = device->Control(kIoctlQueryHealthData, in, out, returned);
    std::uint32_t records = 0;
    std::memcpy(&records, out.data() + 3, 4);
    return error == ERROR_SUCCESS ? std::optional<std::uint32_t>(records) : std::nullopt;
  };
  EXPECT_EQ(count(), 1u);
  std::filesystem::remove_all(SimFolder(root.path()));
  EXPECT_EQ(count(), std::nullopt);
  HealthStore::Open(root.path())->Add(Record(1));
  HealthStore::Open(root.path())->Add(Record(2));
  EXPECT_EQ(count(), 2u);
}

TEST(SimHealthDriver, FaultSwitchesChangeNothingStored) {
  SimRoot root;
  auto& store = root.store();
  const auto record = Record(1);
  const auto length = static_cast<std::uint32_t>(record.size());
  const auto n = store.Add(record).number;
  const auto stamp = store.State().change_stamp;
  store.SetFault(kFaultAddRefused, 0x87);
  EXPECT_EQ(LogRequest(root, kLogAdd, length, 0, record).block[1], 0x87);
  store.SetFault(kFaultUpdateStatus, 0x5A);
  EXPECT_EQ(LogRequest(root, kLogUpdate, length, n, Record(7)).block[1], 0x5A);
  store.SetFault(kFaultUpdateRefused, 0);
  EXPECT_EQ(LogRequest(root, kLogUpdate, length, n, Record(7)).block[1], kStatusTooSmall);
  store.SetFault(kFaultClear, 0);
  EXPECT_EQ(LogRequest(root, kLogClear, 0, 0).error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(store.State().change_stamp, stamp);
  ASSERT_EQ(store.Records().size(), 1u);
  EXPECT_EQ(store.Records()[0].bytes, store.ReadAtOrAfter(0)->bytes);
  EXPECT_EQ(ParseRecord(store.Records()[0].bytes)->code, 1);
}

TEST(SimHealthDriver, WithoutAStoreEveryRequestFails) {
  SimRoot root(SimRoot::Seed::kNone);
  std::array<std::uint8_t, kLogBlockSize> in{}, out{};
  DWORD returned = 0;
  EXPECT_EQ(HandleHealthRequest(root.path(), kIoctlLogRequest, in, out, returned),
            static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  EXPECT_FALSE(HealthStore::Exists(root.path()));
}

}  // namespace
}  // namespace zx::sim
