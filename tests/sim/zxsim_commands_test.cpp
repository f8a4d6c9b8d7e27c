// zxsim's device, fault, log, rom and smbios commands, run as a person
// runs them, on a fresh state root.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "sim/demo_platform.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "sim/platform_data.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace zx::sim {
namespace {

using Result = zx::test::CommandResult;

class ZxsimCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxsimcmd");
    root_ = scratch_->path() / "root";
    ASSERT_EQ(Run("init").status, 0);
    zx::platform::SetStateRoot(root_);
  }
  void TearDown() override {
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_.parent_path(), ec);
  }

  // Arguments are written as the shell reads them.
  Result Run(const std::string& arguments) {
    return zx::test::RunCommand(std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " +
                                arguments);
  }

  DWORD Counter(const wchar_t* key_path, const wchar_t* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD counter = 0, size = sizeof counter;
    RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&counter), &size);
    RegCloseKey(key);
    return counter;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
};

constexpr wchar_t kSensorKey[] = L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
constexpr wchar_t kProcKey[] = L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_ProcIndication";

TEST_F(ZxsimCommands, InitSeedsTheDemoPlatform) {
  auto& store = *HealthStore::Open(root_);
  EXPECT_TRUE(store.DevicePresent());
  EXPECT_EQ(store.Records().size(), DemoLogRecords().size());
  const Result list = Run("log list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("Uncorrectable Memory Error (System Memory, Memory Module 7, Serial "
                          "Number KX4J9P7C)"),
            std::string::npos)
      << list.out;
}

TEST_F(ZxsimCommands, LogAddNumbersSignalsAndKeepsTheFields) {
  const auto before = DemoLogRecords().size();
  // Other seeding steps may leave the counters anywhere; count from there.
  const DWORD log0 = Counter(kSensorKey, L"ZX_IndicationToLogEvent");
  const DWORD proc0 = Counter(kProcKey, L"ZX_ProcessorEvent");
  const Result added =
      Run("log add --class 5 --code 1 --severity 9 --data '02 00' --count 3 --created '2024-06-01 "
          "08:15' --updated '2024-06-02 09:30'");
  ASSERT_EQ(added.status, 0) << added.out;
  EXPECT_EQ(added.out, std::to_string(before + 1) + "\n");
  EXPECT_EQ(Counter(kSensorKey, L"ZX_IndicationToLogEvent"), log0 + 1);
  EXPECT_EQ(Counter(kProcKey, L"ZX_ProcessorEvent"), proc0 + 1);
  const auto stored =
      HealthStore::Open(root_)->ReadAtOrAfter(static_cast<std::uint32_t>(before + 1));
  ASSERT_TRUE(stored);
  const auto f = ParseRecord(stored->bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr_id, 1);
  EXPECT_EQ(f->severity, 9);
  EXPECT_EQ(f->event_class, 5);
  EXPECT_EQ(f->count, 3u);
  EXPECT_EQ(f->data, (std::vector<std::uint8_t>{2, 0}));
  EXPECT_EQ(FormatRecordTime(*f->created), "2024-06-01 08:15");
  EXPECT_EQ(FormatRecordTime(*f->updated), "2024-06-02 09:30");

  ASSERT_EQ(Run("log add --class 2 --code 5 --data 0100000401").status, 0);
  EXPECT_EQ(Counter(kSensorKey, L"ZX_IndicationToLogEvent"), log0 + 2);
  EXPECT_EQ(Counter(kProcKey, L"ZX_ProcessorEvent"), proc0 + 1);  // not a processor event
  ASSERT_EQ(Run("log add --class 5 --code 2 --no-signal").status, 0);
  EXPECT_EQ(Counter(kSensorKey, L"ZX_IndicationToLogEvent"), log0 + 2);
  EXPECT_EQ(Counter(kProcKey, L"ZX_ProcessorEvent"), proc0 + 1);
}

TEST_F(ZxsimCommands, BadInputIsRefusedAndChangesNothing) {
  struct Case {
    std::string arguments;
    int status;
  };
  const Case cases[] = {
      {"log add --code 1", 2},
      {"log add --class 1 --code 1 --data abc", 2},
      {"log add --class 1 --code 1 --created '2024-02-30 10:00'", 2},
      {"log add --class 70000 --code 1", 2},
      {"log add --class 1 --code 1 --data " + std::string(458, 'a'), 2},
      {"fault set no-such-switch", 2},
      {"fault set absent 5", 2},
      {"fault set add-refused 300", 2},
      {"rom set VRHLS2 xyz", 2},
      {"rom get NOSUCH", 1},
      {"smbios host maybe", 2},
      {"smbios load /nonexistent/file", 1},
  };
  const auto stamp = HealthStore::Open(root_)->State().change_stamp;
  const DWORD counter = Counter(kSensorKey, L"ZX_IndicationToLogEvent");
  for (const Case& c : cases) {
    const Result r = Run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
    EXPECT_FALSE(r.out.empty()) << c.arguments;  // a message says what is wrong
  }
  auto& store = *HealthStore::Open(root_);
  EXPECT_EQ(store.State().change_stamp, stamp);
  EXPECT_TRUE(store.Faults().empty());
  EXPECT_EQ(Counter(kSensorKey, L"ZX_IndicationToLogEvent"), counter);
}

TEST_F(ZxsimCommands, DeviceAndFaultsGateTheDriver) {
  ASSERT_EQ(Run("device absent").status, 0);
  EXPECT_EQ(Run("log add --class 33 --code 2").status, 1);
  ASSERT_EQ(Run("device present").status, 0);
  ASSERT_EQ(Run("fault set add-refused 0x87").status, 0);
  EXPECT_NE(Run("fault list").out.find("add-refused    on (135)"), std::string::npos);
  const Result refused = Run("log add --class 33 --code 2");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("code 2"), std::string::npos) << refused.out;
  ASSERT_EQ(Run("fault clear add-refused").status, 0);
  EXPECT_EQ(Run("log add --class 33 --code 2").status, 0);
  ASSERT_EQ(Run("fault set physmem").status, 0);
  ASSERT_EQ(Run("fault set read-after 4").status, 0);
  EXPECT_EQ(HealthStore::Open(root_)->Faults().size(), 2u);
  ASSERT_EQ(Run("fault clear").status, 0);
  EXPECT_TRUE(HealthStore::Open(root_)->Faults().empty());
  ASSERT_EQ(Run("log clear").status, 0);
  EXPECT_EQ(HealthStore::Open(root_)->State().record_count, 0u);
}

// A running host notices a change of what the log's readers are answered
// only through the change counters: each command that turns such a switch
// (or the device, or the log itself) moves ZX_IndicationToLogEvent by one;
// one that leaves it as it was, or turns a switch of writes, ROM or memory
// reads, moves nothing.
TEST_F(ZxsimCommands, ChangesOfWhatTheLogsReadersSeeAdvanceTheLogCounter) {
  const struct {
    const char* command;
    DWORD moves;
  } steps[] = {
      {"fault set log-state", 1},
      {"fault set log-state", 0},
      {"fault set read-after 2", 1},
      {"fault set read-after 2", 0},
      {"fault set read-after 3", 1},
      {"fault set add-refused", 0},
      {"fault set update-status 7", 0},
      {"fault set rom-read", 0},
      {"fault set physmem", 0},
      {"fault clear add-refused", 0},
      {"fault clear log-state", 1},
      {"fault clear log-state", 0},
      {"fault clear", 1},
      {"fault clear", 0},
      {"fault set physmem", 0},
      {"fault clear", 0},
      {"fault set absent", 1},
      {"fault clear absent", 1},
      {"device absent", 1},
      {"device absent", 0},
      {"device present", 1},
      {"log clear", 1},
  };
  DWORD counter = Counter(kSensorKey, L"ZX_IndicationToLogEvent");
  const DWORD processor = Counter(kProcKey, L"ZX_ProcessorEvent");
  for (const auto& step : steps) {
    const Result r = Run(step.command);
    ASSERT_EQ(r.status, 0) << step.command << "\n" << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << step.command << "\n" << r.out;
    const DWORD now = Counter(kSensorKey, L"ZX_IndicationToLogEvent");
    EXPECT_EQ(now, counter + step.moves) << step.command;
    counter = now;
  }
  EXPECT_EQ(Counter(kProcKey, L"ZX_ProcessorEvent"), processor);
}

// Damaged files under the root: garbage where a database was, keeping
// `keep` bytes of its head (a header that still opens, tables that do not).
void Damage(const std::filesystem::path& file, std::size_t keep) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes.resize(std::max(bytes.size(), keep + 8192), '\0');
  for (std::size_t i = keep; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  std::error_code ec;
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(file.string() + side, ec);
}

TEST_F(ZxsimCommands, ADamagedVolatileHiveNeverCostsAnAddedRecordAndRebootMakesItAnew) {
  zx::platform::CloseRegistryConnections();
  const auto before = HealthStore::Open(root_)->State().record_count;
  Damage(root_ / "run" / "volatile.db", 0);

  const Result added = Run("log add --class 2 --code 5");
  EXPECT_EQ(added.status, 0) << "the record went in: " << added.out;
  EXPECT_EQ(added.out.rfind(std::to_string(before + 1) + "\n", 0), 0u) << added.out;
  EXPECT_NE(added.out.find("warning: record " + std::to_string(before + 1) + " was added"),
            std::string::npos)
      << added.out;
  EXPECT_EQ(HealthStore::Open(root_)->State().record_count, before + 1) << "added once";

  const Result reboot = Run("reboot");
  ASSERT_EQ(reboot.status, 0) << reboot.out;
  const Result again = Run("log add --class 2 --code 5");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, std::to_string(before + 2) + "\n") << "no warning any more";
  EXPECT_EQ(Counter(kSensorKey, L"ZX_IndicationToLogEvent"), 1u) << "a fresh volatile hive";
  EXPECT_EQ(Run("reg set 'HKLM\\Software\\Tessaline\\Probe' Value dword 1").status, 0);
}

TEST_F(ZxsimCommands, ADamagedHealthStoreIsNamedWithTheDatabaseError) {
  // The first page (the schema) stays whole, so that the store opens and
  // fails only when its tables are read.
  Damage(HealthDatabasePath(root_), 4096);
  const Result added = Run("log add --class 2 --code 5");
  EXPECT_EQ(added.status, 1) << added.out;
  EXPECT_NE(added.out.find(HealthDatabasePath(root_).string()), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("malformed"), std::string::npos) << added.out;
  EXPECT_EQ(added.out.find("zxsim device present"), std::string::npos) << added.out;
}

TEST_F(ZxsimCommands, RomVariables) {
  const Result tag = Run("rom get VRHLS2");
  EXPECT_EQ(tag.out, "5241434b2d4230372d55323100\nRACK-B07-U21\n");
  ASSERT_EQ(Run("rom set VRHLS2 41424300").status, 0);
  EXPECT_EQ(*HealthStore::Open(root_)->RomVariable("VRHLS2"),
            (std::vector<std::uint8_t>{'A', 'B', 'C', 0}));
}

TEST_F(ZxsimCommands, SmbiosSaveLoadAndHost) {
  const std::string file = (root_.parent_path() / "image.bin").string();
  ASSERT_EQ(Run("smbios save '" + file + "'").status, 0);
  std::string error;
  const auto bytes = ReadWholeFile(file, error);
  ASSERT_TRUE(bytes) << error;
  EXPECT_EQ(*bytes, ToDumpFile(BuildDemoSmbios()));

  // A different image goes in and comes out again.
  SmbiosTableBuilder t;
  t.Add(1).String("Other").String("Box");
  SmbiosImage other;
  other.table = t.Build();
  ASSERT_TRUE(WriteFileAtomically(file, ToDumpFile(other), error)) << error;
  const Result loaded = Run("smbios load '" + file + "'");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(LoadSimulatedSmbios(root_, error)->table, other.table);

  // A broken file leaves the image as it was.
  auto broken = ToDumpFile(BuildDemoSmbios());
  broken[0x04] ^= 0xFF;
  ASSERT_TRUE(WriteFileAtomically(file, broken, error)) << error;
  EXPECT_EQ(Run("smbios load '" + file + "'").status, 1);
  EXPECT_EQ(LoadSimulatedSmbios(root_, error)->table, other.table);

  ASSERT_EQ(Run("smbios host on").status, 0);
  EXPECT_TRUE(HealthStore::Open(root_)->UseHostSmbios());
  ASSERT_EQ(Run("smbios host off").status, 0);
  EXPECT_FALSE(HealthStore::Open(root_)->UseHostSmbios());
}

}  // namespace
}  // namespace zx::sim
