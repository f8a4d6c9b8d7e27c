// The management-log reader against the simulated health driver: change
// detection and generations, the entries and their derived values, the
// log's summary, the failures of the driver, and the log operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/com/variant.h"
#include "compat/win32/handles.h"
#include "compat/win32/identity.h"
#include "compat/win32/time.h"
#include "compat/win32/version.h"
#include "tests/framework/fake_wmi.h"
#include "tests/mgmtlog/mgmtlog_fixture.h"
#include "zxwmisys/framework/system_identity.h"

namespace zx::mgmtlog {
namespace {

using zx::sim::kSeverityCaution;
using zx::sim::kSeverityCritical;
using zx::sim::kSeverityInformational;
using zx::sim::kSeverityRepaired;
using zx::sim::RecordTime;
using zx::test::Fields;
using zx::test::SetLogCounter;
using zx::test::SetProcessorCounter;

const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new zx::test::MgmtlogTexts);

class MgmtlogReader : public zx::test::MgmtlogTest {
 protected:
  // Both counters nonzero, as on a running system.
  void SetUp() override {
    MgmtlogTest::SetUp();
    SetLogCounter(1);
    SetProcessorCounter(1);
  }
  std::vector<DWORD> Numbers() const {
    std::vector<DWORD> numbers;
    for (std::size_t i = 0; i < reader.Count(); ++i) numbers.push_back(reader.Item(i).EventId());
    return numbers;
  }
  LONG Refresh() {
    zx::provider::ListLock lock(reader);
    return reader.Refresh(nullptr);
  }

  CZXQuelvanAccess reader;
};

// --- change detection and generations ---------------------------------------------

// After a first read, the log-state query is made to fail: a refresh that
// asks the driver then empties the list, one that does not keeps it.
TEST_F(MgmtlogReader, CountersDecideWhetherTheDriverIsAsked) {
  struct Case {
    const char* name;
    std::optional<DWORD> log_counter;
    std::optional<DWORD> processor_counter;
    bool asks_driver;
  };
  const Case cases[] = {
      {"both unchanged", 1, 1, false},
      {"log counter moved", 2, 1, true},
      {"processor counter moved", 1, 7, true},
      {"log counter 0", 0, 1, true},
      {"log counter missing", std::nullopt, 1, true},
      {"processor counter 0", 1, 0, true},
      {"processor counter missing", 1, std::nullopt, true},
  };
  Add(Fields(14, 4, kSeverityInformational));
  Add(Fields(14, 4, kSeverityInformational));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZXQuelvanAccess fresh;
    SetLogCounter(1);
    SetProcessorCounter(1);
    NoFault(zx::sim::kFaultLogState);
    {
      // The first refresh reads the log without looking at the counters;
      // the second learns them.
      zx::provider::ListLock lock(fresh);
      ASSERT_EQ(fresh.Refresh(nullptr), 2);
      ASSERT_EQ(fresh.Refresh(nullptr), 3);
      ASSERT_EQ(fresh.Refresh(nullptr), 3);
    }
    ASSERT_EQ(fresh.Count(), 2u);

    SetLogCounter(c.log_counter);
    SetProcessorCounter(c.processor_counter);
    Fault(zx::sim::kFaultLogState);
    zx::provider::ListLock lock(fresh);
    const LONG next = fresh.Refresh(nullptr);
    if (c.asks_driver) {
      EXPECT_EQ(next, 4);
      EXPECT_EQ(fresh.Count(), 0u);
      EXPECT_FALSE(fresh.LogPresent());
    } else {
      EXPECT_EQ(next, 3);
      EXPECT_EQ(fresh.Count(), 2u);
      EXPECT_TRUE(fresh.LogPresent());
    }
  }
}

TEST_F(MgmtlogReader, MissingCounterAsksTheDriverOnEveryRefresh) {
  SetProcessorCounter(std::nullopt);
  Add(Fields(14, 4, kSeverityInformational));
  EXPECT_EQ(Refresh(), 2);
  EXPECT_EQ(Refresh(), 3);
  EXPECT_EQ(Refresh(), 4);
  EXPECT_EQ(reader.Count(), 1u);
  Fault(zx::sim::kFaultLogState);
  EXPECT_EQ(Refresh(), 5);
  EXPECT_EQ(reader.Count(), 0u);
}

// A moved counter with an unchanged log costs the log-state query only: the
// records are not read again (reads would fail here).
TEST_F(MgmtlogReader, UnchangedStampKeepsTheEntries) {
  Add(Fields(14, 4, kSeverityInformational));
  Add(Fields(14, 6, kSeverityCaution));
  ASSERT_EQ(Refresh(), 2);
  Fault(zx::sim::kFaultReadAfter, 0);
  SetLogCounter(2);
  EXPECT_EQ(Refresh(), 3);
  EXPECT_EQ(reader.Count(), 2u);

  // A changed log is read again.
  NoFault(zx::sim::kFaultReadAfter);
  const auto added = Add(Fields(14, 4, kSeverityInformational));
  SetLogCounter(3);
  EXPECT_EQ(Refresh(), 4);
  EXPECT_EQ(reader.Count(), 3u);
  EXPECT_EQ(reader.Item(2).EventId(), added);
}

// The generation starts at 2 and never answers a value twice, failed
// re-reads in between or not: a provider that cached at some generation
// and did not see the failure must not take later data for what it holds.
TEST_F(MgmtlogReader, GenerationsNeverRepeat) {
  Fault(zx::sim::kFaultAbsent);
  EXPECT_EQ(Refresh(), 0) << "nothing ever read: the data are not usable";
  EXPECT_EQ(Refresh(), 0);
  EXPECT_FALSE(reader.ListValid());
  NoFault(zx::sim::kFaultAbsent);
  EXPECT_EQ(Refresh(), 4) << "2 and 3 went to the failed re-reads";
  EXPECT_TRUE(reader.ListValid());
  EXPECT_TRUE(reader.LogPresent());
}

// A log operation makes the next refresh read the log again, whatever the
// counters say, and keeps the data usable meanwhile: a driver that went
// away after the operation leaves the list as it was, and the log methods
// can still be called.
TEST_F(MgmtlogReader, LogOperationsMakeTheNextRefreshReadAgain) {
  const auto critical = Add(Fields(14, 4, kSeverityCritical));
  ASSERT_EQ(Refresh(), 2);
  ASSERT_EQ(Refresh(), 3);
  ASSERT_EQ(Refresh(), 3);
  EXPECT_EQ(reader.RepairEntry(critical), kLogOperationSucceeded);
  EXPECT_TRUE(reader.ReReadPending());
  EXPECT_TRUE(reader.ListValid());
  EXPECT_EQ(Refresh(), 4) << "re-read although no counter moved";
  EXPECT_FALSE(reader.ReReadPending());
  EXPECT_EQ(reader.Item(0).RawSeverity(), kSeverityRepaired);

  Fault(zx::sim::kFaultAbsent);
  EXPECT_EQ(reader.RepairEntry(critical), kLogOperationFailed);
  EXPECT_EQ(Refresh(), 5) << "the data read before stay usable";
  EXPECT_EQ(reader.Count(), 1u);
  EXPECT_EQ(reader.ClearQuelvanLog(), kLogOperationFailed);
  EXPECT_EQ(Refresh(), 6);
  EXPECT_EQ(reader.Count(), 1u);
}

// Only a walk that reached the end of the log counts as read: after a read
// failed midway the records are read again at the next refresh, with no
// counter moved and the log unchanged, and the log's health is that of the
// whole log once the reads work.
TEST_F(MgmtlogReader, AnUnfinishedWalkIsReadAgain) {
  for (int i = 0; i < 4; ++i) Add(Fields(14, 4, kSeverityInformational));
  Add(Fields(14, 4, kSeverityCritical));
  Fault(zx::sim::kFaultReadAfter, 3);
  ASSERT_EQ(Refresh(), 2);
  EXPECT_EQ(reader.Count(), 3u);
  EXPECT_TRUE(reader.ReReadPending());
  EXPECT_EQ(Refresh(), 3) << "still unfinished: read again";
  EXPECT_EQ(reader.Count(), 3u);

  NoFault(zx::sim::kFaultReadAfter);
  EXPECT_EQ(Refresh(), 4);
  EXPECT_EQ(reader.Count(), 5u);
  EXPECT_FALSE(reader.ReReadPending());
  EXPECT_EQ(reader.Summary().health_state, 20);
  EXPECT_EQ(reader.Summary().current_number_of_records, 5u);
  // Whole now: the counters (unchanged since the second refresh) decide
  // again.
  EXPECT_EQ(Refresh(), 4);
}

// --- entries ------------------------------------------------------------------------

TEST_F(MgmtlogReader, EntryFields) {
  zx::sim::RecordFields fields = Fields(14, 4, kSeverityCaution, RecordTime{2011, 3, 15, 14, 5});
  fields.updated = RecordTime{2012, 1, 2, 3, 4};
  fields.count = 7;
  fields.data = {0xAA, 0xBB};
  const auto number = Add(fields);
  ASSERT_EQ(Refresh(), 2);
  ASSERT_EQ(reader.Count(), 1u);
  const CLogEntry& e = reader.Item(0);
  const std::wstring id = std::to_wstring(number);

  EXPECT_EQ(e.LogInstanceId(), L"QRT:QRT_CommonRecordLog");
  EXPECT_EQ(e.LogName(), L"Quelvan Log");
  EXPECT_EQ(e.Caption(), L"Quelvan Log Event " + id);
  EXPECT_EQ(e.ElementName(), e.Caption());
  EXPECT_EQ(e.Description(), L"User Initiated NMI Switch");
  EXPECT_EQ(e.RecordFormat(),
            L"*uint16 length*uint32 EventID*uint8 HdrID*uint8 Severity*uint16 Class*uint16 Code"
            L"*uint16 InitYear*uint8 InitMonth*uint8 InitDay*uint8 InitHour*uint8 InitMinute"
            L"*uint16 ModYear*uint8 ModMonth*uint8 ModDay*uint8 ModHour*uint8 ModMinute"
            L"*uint32 Count*");
  EXPECT_EQ(e.RecordDataType(), 3);
  EXPECT_EQ(e.Severity(), 4);
  EXPECT_EQ(e.LoggerType(), 2);
  EXPECT_EQ(e.MajorClass(), 18);
  EXPECT_EQ(e.MinorClass(), 2);
  EXPECT_EQ(e.RecordId(), id);
  EXPECT_EQ(e.InstanceId(), L"QRT:" + id);
  EXPECT_EQ(e.CreationTimeStamp(), L"20110315140500.000000+000");
  EXPECT_EQ(e.UpdateTimeStamp(), L"20120102030400.000000+000");
  EXPECT_EQ(e.RecordData(), L"*30*" + id + L"*1*9*14*4*2011*3*15*14*5*2012*1*2*3*4*7*");
  EXPECT_EQ(e.RawData(), zx::sim::BuildRecord([&] {
              auto f = fields;
              f.event_id = number;
              return f;
            }()));
  EXPECT_EQ(e.ObjectPath(), L"\\\\\\root\\QRT:QRT_CommonLogEntry.InstanceID=\"QRT:" + id + L"\"")
      << "no object manager in this program: the server name is empty";
}

// The record holds local time; the datetime is its UTC instant.
TEST_F(MgmtlogReader, TimeStampsAreUtc) {
  setenv("TZ", "XST-1", 1);
  Add(Fields(14, 4, kSeverityInformational, RecordTime{2011, 3, 15, 14, 5}));
  ASSERT_EQ(Refresh(), 2);
  EXPECT_EQ(reader.Item(0).CreationTimeStamp(), L"20110315130500.000000+000");
  setenv("TZ", "UTC", 1);
}

// Whatever a record's length field says, nothing beyond the 256-byte buffer
// is read and the entry's header fields come from the bytes read.
TEST_F(MgmtlogReader, LengthFieldsOutsideTheLayout) {
  struct Case {
    const char* name;
    std::uint16_t length_field;
    std::size_t stored_bytes;
    std::size_t raw_data_size;
  };
  const Case cases[] = {
      {"length 0", 0, 40, 0},
      {"length below the header", 20, 40, 20},
      {"length 27, header cut", 27, 27, 27},
      {"length 28, no data", 28, 28, 28},
      {"length above 256", 300, 256, 256},
      {"length 256", 256, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().Clear();
    std::vector<std::uint8_t> bytes(c.stored_bytes, 0x41);
    bytes[0] = static_cast<std::uint8_t>(c.length_field & 0xFF);
    bytes[1] = static_cast<std::uint8_t>(c.length_field >> 8);
    bytes[6] = 1;
    bytes[7] = kSeverityCaution;
    bytes[8] = 14;  // class 14
    bytes[9] = 0;
    bytes[10] = 4;  // code 4
    bytes[11] = 0;
    bytes[12] = 0;  // no creation time
    const auto number = AddBytes(bytes);
    SetLogCounter(static_cast<DWORD>(number));  // a new value every time
    ASSERT_GT(Refresh(), 0);
    ASSERT_EQ(reader.Count(), 1u);
    const CLogEntry& e = reader.Item(0);
    EXPECT_EQ(e.EventId(), number);
    EXPECT_EQ(e.Length(), c.length_field);
    EXPECT_EQ(e.RawData().size(), c.raw_data_size);
    EXPECT_EQ(e.Description(), L"User Initiated NMI Switch");
    EXPECT_EQ(e.CreationTimeStamp(), L"00000000000000.000000+000");
    EXPECT_EQ(e.RecordData().substr(0, std::to_string(c.length_field).size() + 2),
              L"*" + std::to_wstring(c.length_field) + L"*");
  }
}

TEST(MgmtlogEntryValues, CimSeverity) {
  const std::pair<BYTE, BYTE> cases[] = {{2, 2},  {3, 2}, {6, 3}, {9, 4},
                                         {15, 7}, {0, 0}, {5, 0}, {255, 0}};
  for (const auto& [raw, cim] : cases) EXPECT_EQ(CimSeverity(raw), cim) << int{raw};
}

TEST(MgmtlogEntryValues, OsTypeByPlatformAndVersion) {
  struct Case {
    DWORD platform, major, minor;
    WORD os_type;
  };
  const Case cases[] = {
      {VER_PLATFORM_WIN32_NT, 6, 0, 77},  {VER_PLATFORM_WIN32_NT, 6, 1, 103},
      {VER_PLATFORM_WIN32_NT, 6, 2, 18},  {VER_PLATFORM_WIN32_NT, 6, 3, 18},
      {VER_PLATFORM_WIN32_NT, 5, 0, 58},  {VER_PLATFORM_WIN32_NT, 5, 1, 67},
      {VER_PLATFORM_WIN32_NT, 5, 2, 70},  {VER_PLATFORM_WIN32_NT, 5, 3, 18},
      {VER_PLATFORM_WIN32_NT, 10, 0, 18}, {VER_PLATFORM_WIN32_NT, 4, 0, 18},
      {ZX_VER_PLATFORM_LINUX, 6, 1, 36},  {ZX_VER_PLATFORM_LINUX, 5, 2, 36},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsTypeOf(c.platform, c.major, c.minor), c.os_type)
        << c.platform << " " << c.major << "." << c.minor;
  }
}

TEST(MgmtlogEntryValues, ArchitectureAndVendor) {
  const std::pair<WORD, WORD> architectures[] = {
      {PROCESSOR_ARCHITECTURE_INTEL, 7}, {PROCESSOR_ARCHITECTURE_AMD64, 10},
      {PROCESSOR_ARCHITECTURE_IA64, 8},  {PROCESSOR_ARCHITECTURE_ARM64, 0},
      {PROCESSOR_ARCHITECTURE_ARM, 0},   {PROCESSOR_ARCHITECTURE_UNKNOWN, 0},
  };
  for (const auto& [processor, cim] : architectures) {
    EXPECT_EQ(ArchitectureOf(processor), cim) << processor;
  }
  const std::pair<const wchar_t*, WORD> vendors[] = {
      {L"Marvic", 5}, {L"MARVIC", 5}, {L"zx", 3}, {L"ZX", 3}, {L"ZX ", 0}, {L"", 0}, {L"Other", 0},
  };
  for (const auto& [manufacturer, id] : vendors) EXPECT_EQ(VendorIdOf(manufacturer), id);
}

TEST(MgmtlogEntryValues, Caption) {
  EXPECT_EQ(FormatEventCaption(L"Quelvan Log Event %d", 17), L"Quelvan Log Event 17");
  EXPECT_EQ(FormatEventCaption(L"Quelvan Log Event %d", -1), L"Quelvan Log Event -1")
      << "the number is written signed";
  EXPECT_EQ(FormatEventCaption(L"No number", 17), L"No number");
  EXPECT_EQ(FormatEventCaption(L"%d and %d", 3), L"3 and %d");
}

// --- identity values of the demo platform --------------------------------------------

class MgmtlogDemoReader : public zx::test::MgmtlogTest {
 protected:
  MgmtlogDemoReader() : MgmtlogTest(zx::test::SimRoot::Seed::kDemo) {}
  void RefreshAll() {
    zx::provider::ListLock lock(reader);
    ASSERT_EQ(reader.Refresh(nullptr), 2);
    ASSERT_GT(reader.Count(), 0u);
  }
  CZXQuelvanAccess reader;
};

TEST_F(MgmtlogDemoReader, IdentityOfTheServer) {
  RefreshAll();
  const CLogEntry& e = reader.Item(0);
  EXPECT_EQ(e.SystemModel(), L"VEYRA RK460 G3");
  EXPECT_EQ(e.SystemProductId(), L"P24841-B21");
  EXPECT_EQ(e.SystemSerialNumber(), L"ZXC4401PLT") << "the physical serial number";
  EXPECT_EQ(e.VendorId(), 3);
  std::wstring name;
  ASSERT_EQ(zx::framework::GetLocalComputerName(&name), 0u);
  EXPECT_EQ(e.SystemName(), name);
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(e.ServerHardwareArchitecture(), ArchitectureOf(info.wProcessorArchitecture));
  EXPECT_EQ(e.OsType(), 36) << "the module runs on Linux here";
  for (std::size_t i = 0; i < reader.Count(); ++i) {
    EXPECT_EQ(reader.Item(i).Description().find(L"Unknown Event"), std::wstring::npos)
        << "every demo event is described: " << zx::text::ToUtf8(reader.Item(i).Description());
  }
}

TEST_F(MgmtlogDemoReader, ApplianceNameAndSimulatedWindows) {
  const auto ini = zx::platform::MapPath(L"C:\\Program Files\\ZXWBEM\\ciminfo.ini");
  ASSERT_TRUE(ini.has_value());
  std::filesystem::create_directories(ini->parent_path());
  std::ofstream(*ini) << "[VrqAppliance]\r\nProductName=Veyra Storage Appliance\r\n";

  HKEY key = nullptr;
  const std::wstring path = std::wstring(zx::platform::kSimulationKey) + L"\\WindowsVersion";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD major = 6, minor = 1;
  RegSetValueExW(key, L"Major", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4);
  RegSetValueExW(key, L"Minor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4);
  RegCloseKey(key);

  RefreshAll();
  EXPECT_EQ(reader.Item(0).SystemModel(), L"Veyra Storage Appliance");
  EXPECT_EQ(reader.Item(0).OsType(), 103);
}

// --- the log's summary ---------------------------------------------------------------

TEST_F(MgmtlogReader, WorstSeverity) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> severities;
    WORD operational_status;
    const wchar_t* status;
    const wchar_t* description;
    WORD health_state;
  };
  constexpr const wchar_t* kOk = L"Quelvan log has no critical or degraded events";
  constexpr const wchar_t* kDegraded = L"Quelvan log has at least one degraded event";
  constexpr const wchar_t* kCritical = L"Quelvan log has at least one critical event";
  const Case cases[] = {
      {"empty log", {}, 2, L"OK", kOk, 5},
      {"informational", {2, 3}, 2, L"OK", kOk, 5},
      {"repaired is history", {2, 6, 6}, 2, L"OK", kOk, 5},
      {"caution", {2, 9, 6}, 3, L"Degraded", kDegraded, 10},
      {"critical", {9, 15, 2}, 6, L"Error", kCritical, 20},
      {"unknown severity", {5}, 2, L"OK", kOk, 5},
      {"an unknown byte hides no critical record", {15, 200}, 6, L"Error", kCritical, 20},
      {"nor a caution record", {12, 9}, 3, L"Degraded", kDegraded, 10},
  };
  DWORD counter = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().Clear();
    for (auto severity : c.severities) Add(Fields(14, 4, severity));
    SetLogCounter(++counter);
    ASSERT_GT(Refresh(), 0);
    const CLogSummary& s = reader.Summary();
    EXPECT_EQ(s.current_number_of_records, c.severities.size());
    EXPECT_EQ(s.operational_status, std::vector<WORD>{c.operational_status});
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.status_descriptions, std::vector<std::wstring>{c.description});
    EXPECT_EQ(s.health_state, c.health_state);
  }
}

TEST_F(MgmtlogReader, SummaryConstantsAndTimeOfLastChange) {
  ASSERT_EQ(Refresh(), 2);
  EXPECT_EQ(reader.Summary().time_of_last_change, L"00000000000000.000000+000");

  zx::sim::RecordFields older = Fields(14, 4, 2, RecordTime{2020, 1, 1, 0, 0});
  older.updated = RecordTime{2023, 6, 1, 12, 30};
  Add(older);
  Add(Fields(14, 4, 2, RecordTime{2022, 12, 31, 23, 59}));
  Add(Fields(14, 4, 2, std::nullopt));
  SetLogCounter(2);
  ASSERT_EQ(Refresh(), 3);
  const CLogSummary& s = reader.Summary();
  EXPECT_EQ(s.time_of_last_change, L"20230601123000.000000+000");
  EXPECT_EQ(s.caption, L"Quelvan Log");
  EXPECT_EQ(s.description, L"Quelvan");
  EXPECT_EQ(s.element_name, L"Quelvan Log");
  EXPECT_EQ(s.name, L"Quelvan Log");
  EXPECT_EQ(s.current_number_of_records, 3u);
  EXPECT_EQ(s.max_number_of_records, 0u);
  EXPECT_EQ(s.enabled_state, 2);
  EXPECT_EQ(s.instance_id, L"QRT:QRT_CommonRecordLog");
  EXPECT_EQ(s.requested_state, 5);
  EXPECT_EQ(s.log_state, 2);
  EXPECT_EQ(s.overwrite_policy, 2);
  EXPECT_EQ(s.object_path,
            L"\\\\\\root\\QRT:QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"");

  // A record without a time leaves the latest change where it was.
  store().Clear();
  Add(Fields(14, 4, 2, std::nullopt));
  SetLogCounter(3);
  ASSERT_EQ(Refresh(), 4);
  EXPECT_EQ(reader.Summary().time_of_last_change, L"00000000000000.000000+000");
}

// --- failures of the driver ------------------------------------------------------------

TEST_F(MgmtlogReader, DriverFailures) {
  for (int i = 0; i < 5; ++i) Add(Fields(14, 4, kSeverityInformational));
  ASSERT_EQ(Refresh(), 2);

  // The device gone: the list keeps what it held.
  Fault(zx::sim::kFaultAbsent);
  SetLogCounter(2);
  EXPECT_EQ(Refresh(), 3);
  EXPECT_EQ(reader.Count(), 5u);
  EXPECT_TRUE(reader.LogPresent());
  NoFault(zx::sim::kFaultAbsent);

  // A read failing mid-walk keeps the records read before it.
  Add(Fields(14, 4, kSeverityInformational));
  Fault(zx::sim::kFaultReadAfter, 3);
  SetLogCounter(3);
  EXPECT_EQ(Refresh(), 4);
  EXPECT_EQ(reader.Count(), 3u);
  EXPECT_TRUE(reader.LogPresent());
  NoFault(zx::sim::kFaultReadAfter);

  // The log-state query refused: no entries, no log, the generation moves.
  Fault(zx::sim::kFaultLogState);
  SetLogCounter(4);
  EXPECT_EQ(Refresh(), 5);
  EXPECT_EQ(reader.Count(), 0u);
  EXPECT_FALSE(reader.LogPresent());
  EXPECT_TRUE(reader.ListValid());

  // The query answered again, the log unchanged since: the records are read
  // again all the same, since the list no longer holds them.
  NoFault(zx::sim::kFaultLogState);
  SetLogCounter(5);
  EXPECT_EQ(Refresh(), 6);
  EXPECT_EQ(reader.Count(), 6u);
  EXPECT_TRUE(reader.LogPresent());
}

// Every way out of a batch of driver requests closes the device.
TEST_F(MgmtlogReader, EveryExitClosesTheDevice) {
  Add(Fields(14, 4, kSeverityCritical));
  Add(Fields(14, 4, kSeverityCaution));
  const std::pair<const char*, std::uint32_t> faults[] = {
      {nullptr, 0},
      {zx::sim::kFaultLogState, 0},
      {zx::sim::kFaultReadAfter, 1},
      {zx::sim::kFaultUpdateRefused, 0},
      {zx::sim::kFaultAddRefused, 0x88},
  };
  Refresh();  // the reader's mutex is made at its first lock and kept
  DWORD counter = 1;
  for (const auto& [fault, value] : faults) {
    SCOPED_TRACE(fault == nullptr ? "no fault" : fault);
    store().ClearFaults();
    if (fault != nullptr) Fault(fault, value);
    const std::size_t before = zx::platform::OpenHandleCount();
    SetLogCounter(++counter);
    Refresh();
    reader.RepairEntry(1);
    reader.RepairAllEntries();
    reader.ClearQuelvanLog();
    EXPECT_EQ(zx::platform::OpenHandleCount(), before);
    Add(Fields(14, 4, kSeverityCritical));
  }
}

// --- the server name ---------------------------------------------------------------------

// The server name of the paths is read once per re-read, not once per
// record.
TEST_F(MgmtlogReader, OneServerQueryPerReRead) {
  zx::test::FakeLocatorRegistration locator;
  ASSERT_TRUE(locator.registered());
  auto object = zx::test::FakeObject::Make();
  object->Set(L"__SERVER", zx::com::Variant(L"SRV7"));
  auto services = zx::test::FakeServices::Make([&](const std::wstring&) {
    zx::test::QueryAnswer answer;
    answer.objects.push_back(zx::com::ComPtr<IWbemClassObject>(object.Get()));
    return answer;
  });
  locator.Add(L"root\\QRT", services);

  for (int i = 0; i < 50; ++i) Add(Fields(14, 4, kSeverityInformational));
  ASSERT_EQ(Refresh(), 2);
  ASSERT_EQ(reader.Count(), 50u);
  EXPECT_EQ(services->calls.size(), 1u);
  for (std::size_t i = 0; i < reader.Count(); ++i) {
    EXPECT_EQ(reader.Item(i).ObjectPath(), L"\\\\SRV7\\root\\QRT:QRT_CommonLogEntry.InstanceID=\"" +
                                               reader.Item(i).InstanceId() + L"\"");
  }
  EXPECT_EQ(reader.Summary().object_path,
            L"\\\\SRV7\\root\\QRT:QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"");
}

// --- the log operations ----------------------------------------------------------------------

TEST_F(MgmtlogReader, ClearLeavesTheMarkerRecord) {
  struct Case {
    const char* name;
    int records;
    const char* fault;
    DWORD result;
    std::size_t records_after;
  };
  const Case cases[] = {
      {"empty log", 0, nullptr, 0, 1},
      {"three records", 3, nullptr, 0, 1},
      {"clear request fails: not reported", 2, zx::sim::kFaultClear, 0, 3},
      {"marker refused", 2, zx::sim::kFaultAddRefused, 1, 0},
      {"no device", 2, zx::sim::kFaultAbsent, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().Clear();
    store().ClearFaults();
    for (int i = 0; i < c.records; ++i) Add(Fields(14, 4, kSeverityCritical));
    if (c.fault != nullptr) Fault(c.fault, zx::sim::FindFaultSwitch(c.fault)->default_value);
    EXPECT_EQ(reader.ClearQuelvanLog(), c.result);
    EXPECT_FALSE(reader.ListValid());
    store().ClearFaults();
    const auto records = store().Records();
    ASSERT_EQ(records.size(), c.records_after);
    if (c.result == 0) {
      const auto marker = zx::sim::ParseRecord(records.back().bytes);
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->event_class, 0x21);
      EXPECT_EQ(marker->code, 1);
      EXPECT_EQ(marker->hdr_id, 1);
      EXPECT_EQ(marker->severity, kSeverityInformational);
      EXPECT_EQ(marker->count, 1u);
      EXPECT_EQ(records.back().bytes.size(), 46u);
      const std::string text(marker->data.begin(), marker->data.end());
      EXPECT_EQ(text, std::string("ZX WBEM Providers", 18));
      ASSERT_TRUE(marker->created.has_value());
      EXPECT_EQ(marker->created, marker->updated);
    }
  }
  // The marker reads back as the clearing it stands for.
  store().Clear();
  EXPECT_EQ(reader.ClearQuelvanLog(), 0u);
  ASSERT_GT(Refresh(), 0);
  ASSERT_EQ(reader.Count(), 1u);
  EXPECT_EQ(reader.Item(0).Description(), L"Quelvan Cleared (ZX WBEM Providers)");
  EXPECT_EQ(reader.Summary().current_number_of_records, 1u);
}

TEST_F(MgmtlogReader, RepairEntry) {
  const auto critical = Add(Fields(14, 4, kSeverityCritical));
  const auto caution = Add(Fields(14, 4, kSeverityCaution));
  const auto informational = Add(Fields(14, 4, kSeverityInformational));
  const auto repaired = Add(Fields(14, 4, kSeverityRepaired));
  const auto unknown = Add(Fields(14, 4, 5));
  struct Case {
    const char* name;
    DWORD number;
    DWORD result;
  };
  const Case cases[] = {
      {"critical", critical, 0},
      {"critical again", critical, 1},
      {"caution", caution, 0},
      {"informational", informational, 1},
      {"already repaired", repaired, 1},
      {"unknown severity", unknown, 1},
      {"beyond the log", unknown + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader.RepairEntry(c.number), c.result);
    EXPECT_FALSE(reader.ListValid());
  }
  std::vector<std::uint8_t> after;
  for (const auto& r : store().Records()) after.push_back(r.bytes[7]);
  EXPECT_EQ(after, (std::vector<std::uint8_t>{6, 6, 2, 6, 5}));

  // A number that a clear removed: the driver returns the next record,
  // which is not the one asked for and stays as it is.
  store().Clear();
  const auto later = Add(Fields(14, 4, kSeverityCritical));
  EXPECT_EQ(reader.RepairEntry(critical), 1u);
  EXPECT_EQ(store().Records().at(0).bytes[7], kSeverityCritical);
  // Refusals of the driver.
  for (const char* fault : {zx::sim::kFaultUpdateRefused, zx::sim::kFaultAbsent}) {
    SCOPED_TRACE(fault);
    Fault(fault);
    EXPECT_EQ(reader.RepairEntry(later), 1u);
    NoFault(fault);
  }
  EXPECT_EQ(reader.RepairEntry(later), 0u);
}

TEST_F(MgmtlogReader, RepairStampsTheUpdateTime) {
  const auto number = Add(Fields(14, 4, kSeverityCritical, RecordTime{2020, 1, 1, 0, 0}));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(reader.RepairEntry(number), 0u);
  ASSERT_GT(Refresh(), 0);
  const CLogEntry& e = reader.Item(0);
  EXPECT_EQ(e.Severity(), 3);
  EXPECT_EQ(e.CreationTimeStamp(), L"20200101000000.000000+000");
  EXPECT_EQ(e.UpdateTimeStamp().substr(0, 8),
            std::to_wstring(now.wYear) + (now.wMonth < 10 ? L"0" : L"") +
                std::to_wstring(now.wMonth) + (now.wDay < 10 ? L"0" : L"") +
                std::to_wstring(now.wDay));
}

TEST_F(MgmtlogReader, RepairAll) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> severities;
    const char* fault;
    DWORD result;
    std::vector<std::uint8_t> after;
  };
  const Case cases[] = {
      {"nothing to repair: no update is sent",
       {2, 6, 3},
       zx::sim::kFaultUpdateRefused,
       0,
       {2, 6, 3}},
      {"mixed", {2, 9, 15, 6, 15}, nullptr, 0, {2, 6, 6, 6, 6}},
      {"empty log", {}, nullptr, 0, {}},
      {"update refused", {2, 9, 15}, zx::sim::kFaultUpdateRefused, 1, {2, 9, 15}},
      {"no device", {15}, zx::sim::kFaultAbsent, 1, {15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().Clear();
    store().ClearFaults();
    for (auto severity : c.severities) Add(Fields(14, 4, severity));
    if (c.fault != nullptr) Fault(c.fault);
    EXPECT_EQ(reader.RepairAllEntries(), c.result);
    EXPECT_FALSE(reader.ListValid());
    store().ClearFaults();
    std::vector<std::uint8_t> after;
    for (const auto& r : store().Records()) after.push_back(r.bytes[7]);
    EXPECT_EQ(after, c.after);
  }
}

// Records already repaired stay repaired when a later update fails.
TEST_F(MgmtlogReader, RepairAllStopsAtTheFirstRefusedUpdate) {
  for (int i = 0; i < 4; ++i) Add(Fields(14, 4, kSeverityCritical));
  // Reads fail from the third record on: the walk ends there.
  Fault(zx::sim::kFaultReadAfter, 2);
  EXPECT_EQ(reader.RepairAllEntries(), 0u);
  NoFault(zx::sim::kFaultReadAfter);
  std::vector<std::uint8_t> after;
  for (const auto& r : store().Records()) after.push_back(r.bytes[7]);
  EXPECT_EQ(after, (std::vector<std::uint8_t>{6, 6, 15, 15}));
}

}  // namespace
}  // namespace zx::mgmtlog
