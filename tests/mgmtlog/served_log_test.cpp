// The record log, the log entries and the two associations as a client
// sees them, through the object manager and the module on a root made by
// `zxsim init`, with the simulated driver's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/com/variant.h"
#include "compat/win32/files.h"
#include "compat/win32/version.h"
#include "sim/demo_platform.h"
#include "tests/mgmtlog/served_fixture.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/mgmtlog/log_associations.h"
#include "zxwmisys/mgmtlog/log_entry_provider.h"
#include "zxwmisys/mgmtlog/record_log_provider.h"

namespace zx::mgmtlog {
namespace {

using zx::sim::kSeverityCaution;
using zx::sim::kSeverityCritical;
using zx::sim::kSeverityInformational;
using zx::sim::kSeverityRepaired;
using zx::sim::RecordTime;
using zx::test::Enumerated;
using zx::test::Fields;
using zx::test::Number;
using zx::test::Text;

const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new zx::test::MgmtlogTexts);

class MgmtlogServed : public zx::test::ServedLogTest {
 protected:
  // The log holds exactly these records from now on.
  std::vector<std::uint32_t> Replace(const std::vector<zx::sim::RecordFields>& records) {
    store().Clear();
    std::vector<std::uint32_t> numbers;
    for (const auto& r : records) numbers.push_back(store().Add(zx::sim::BuildRecord(r)).number);
    Signal();
    return numbers;
  }
  std::vector<std::wstring> Strings(const Enumerated& e, LPCWSTR name) {
    std::vector<std::wstring> values;
    for (const auto& i : e.instances) values.push_back(Text(i.Get(), name));
    return values;
  }
};

TEST_F(MgmtlogServed, EveryDemoEventWithItsDescription) {
  const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_EQ(entries.result, WBEM_S_NO_ERROR);
  const auto demo = zx::sim::DemoLogRecords();
  ASSERT_EQ(entries.instances.size(), demo.size());
  for (std::size_t i = 0; i < demo.size(); ++i) {
    IWbemClassObject* e = entries.instances[i].Get();
    const std::wstring id = std::to_wstring(i + 1);
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(e, L"InstanceID"), L"QRT:" + id);
    EXPECT_EQ(Text(e, L"RecordID"), id);
    EXPECT_EQ(Text(e, L"Caption"), L"Quelvan Log Event " + id);
    const std::wstring description = Text(e, L"Description");
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(description.find(L"Unknown Event"), std::wstring::npos)
        << zx::text::ToUtf8(description);
    EXPECT_EQ(Number(e, L"MajorClass"), 18u);
  }
}

// --- log entries ------------------------------------------------------------------

TEST_F(MgmtlogServed, EntryProperties) {
  zx::sim::RecordFields record = Fields(14, 4, kSeverityCaution, RecordTime{2011, 3, 15, 14, 5});
  record.updated = RecordTime{2012, 1, 2, 3, 4};
  record.count = 7;
  record.data = {0xAA, 0xBB};
  const auto number = Replace({record}).at(0);
  const std::wstring id = std::to_wstring(number);
  const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_EQ(entries.result, WBEM_S_NO_ERROR);
  ASSERT_EQ(entries.instances.size(), 1u);
  IWbemClassObject* e = entries.instances[0].Get();

  std::wstring computer;
  ASSERT_EQ(zx::framework::GetLocalComputerName(&computer), 0u);
  const std::pair<const wchar_t*, std::wstring> texts[] = {
      {L"Caption", L"Quelvan Log Event " + id},
      {L"Description", L"User Initiated NMI Switch"},
      {L"ElementName", L"Quelvan Log Event " + id},
      {L"LogName", L"Quelvan Log"},
      {L"CreationTimeStamp", L"20110315140500.000000+000"},
      {L"RecordData", L"*30*" + id + L"*1*9*14*4*2011*3*15*14*5*2012*1*2*3*4*7*"},
      {L"RecordFormat", kRecordFormat},
      {L"InstanceID", L"QRT:" + id},
      {L"LogInstanceID", L"QRT:QRT_CommonRecordLog"},
      {L"RecordID", id},
      {L"UpdateTimeStamp", L"20120102030400.000000+000"},
      {L"SystemModel", L"VEYRA RK460 G3"},
      {L"SystemName", computer},
      {L"SystemProductID", L"P24841-B21"},
      {L"SystemSerialNumber", L"ZXC4401PLT"},
  };
  for (const auto& [name, value] : texts) {
    EXPECT_EQ(Text(e, name), value) << zx::text::ToUtf8(name);
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const std::pair<const wchar_t*, DWORD> numbers[] = {
      {L"OccurrenceCount", 7},
      {L"Severity", 4},
      {L"LoggerType", 2},
      {L"MajorClass", 18},
      {L"MinorClass", 2},
      {L"OSType", 36},
      {L"ServerHardwareArchitecture", ArchitectureOf(info.wProcessorArchitecture)},
      {L"RecordDataType", 3},
      {L"VendorID", 3},
  };
  for (const auto& [name, value] : numbers) {
    EXPECT_EQ(Number(e, name), value) << zx::text::ToUtf8(name);
  }
  record.event_id = number;
  const std::vector<std::uint8_t> expected = zx::sim::BuildRecord(record);
  BYTE raw[300] = {};
  DWORD count = sizeof(raw);
  ASSERT_EQ(zx::framework::GetUInt8Array(e, L"RawData", raw, &count), WBEM_S_NO_ERROR);
  EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + count), expected);
}

TEST_F(MgmtlogServed, SeverityOfEachRecordByte) {
  const std::vector<std::pair<std::uint8_t, DWORD>> cases = {{2, 2},  {3, 2}, {6, 3}, {9, 4},
                                                             {15, 7}, {5, 0}, {0, 0}};
  std::vector<zx::sim::RecordFields> records;
  for (const auto& c : cases) records.push_back(Fields(14, 4, c.first));
  Replace(records);
  const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_EQ(entries.instances.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Number(entries.instances[i].Get(), L"Severity"), cases[i].second)
        << "record severity " << int{cases[i].first};
  }
}

TEST_F(MgmtlogServed, EntryByPath) {
  const auto numbers = Replace({Fields(14, 4, 2), Fields(14, 6, 9)});
  const std::wstring second = std::to_wstring(numbers[1]);
  struct Case {
    std::wstring path;
    HRESULT result;
  };
  const Case cases[] = {
      {L"QRT_CommonLogEntry.InstanceID=\"QRT:" + second + L"\"", WBEM_S_NO_ERROR},
      {L"QRT_CommonLogEntry.instanceid=\"QRT:" + second + L"\"", WBEM_S_NO_ERROR},
      {L"qrt_commonlogentry.InstanceID=\"QRT:" + second + L"\"", WBEM_S_NO_ERROR},
      {L"QRT_CommonLogEntry.InstanceID=\"qrt:" + second + L"\"", WBEM_E_NOT_FOUND},
      {L"QRT_CommonLogEntry.InstanceID=\"QRT:9999\"", WBEM_E_NOT_FOUND},
      {L"QRT_CommonLogEntry.InstanceID=\"" + second + L"\"", WBEM_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(c.path));
    zx::com::ComPtr<IWbemClassObject> entry;
    EXPECT_EQ(Get(c.path, &entry), c.result);
    if (c.result == WBEM_S_NO_ERROR) {
      ASSERT_TRUE(entry);
      EXPECT_EQ(Text(entry.Get(), L"RecordID"), second);
      EXPECT_EQ(Text(entry.Get(), L"Description"), L"User Remotely Initiated NMI Switch");
    }
  }
}

TEST_F(MgmtlogServed, RepairMarksTheRecordRepaired) {
  const auto numbers =
      Replace({Fields(14, 4, kSeverityCritical, RecordTime{2020, 1, 1, 0, 0}),
               Fields(14, 4, kSeverityInformational), Fields(14, 4, kSeverityRepaired)});
  const auto path = [](std::uint32_t n) {
    return L"QRT_CommonLogEntry.InstanceID=\"QRT:" + std::to_wstring(n) + L"\"";
  };
  struct Case {
    const char* name;
    std::uint32_t number;
    DWORD return_value;
  };
  const Case cases[] = {
      {"critical", numbers[0], 0},
      {"critical again", numbers[0], 1},
      {"informational", numbers[1], 1},
      {"already repaired", numbers[2], 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD result = 99;
    EXPECT_EQ(Call(path(c.number), L"Repair", &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, c.return_value);
  }
  const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_EQ(entries.instances.size(), 3u);
  IWbemClassObject* repaired = entries.instances[0].Get();
  EXPECT_EQ(Number(repaired, L"Severity"), 3u);
  EXPECT_EQ(Text(repaired, L"CreationTimeStamp"), L"20200101000000.000000+000");
  EXPECT_EQ(Text(repaired, L"UpdateTimeStamp"), L"20240229133700.000000+000")
      << "stamped at the minute of the repair";

  // An entry that is no longer there cannot be repaired.
  DWORD result = 0;
  EXPECT_EQ(Call(path(numbers[2] + 100), L"Repair", &result), WBEM_E_NOT_FOUND);
}

// --- the record log ------------------------------------------------------------------

TEST_F(MgmtlogServed, RecordLogInstance) {
  zx::sim::RecordFields updated = Fields(14, 4, kSeverityCaution, RecordTime{2021, 6, 1, 8, 0});
  updated.updated = RecordTime{2023, 11, 30, 22, 15};
  Replace({updated, Fields(14, 4, kSeverityCritical, RecordTime{2023, 1, 1, 0, 0}),
           Fields(14, 4, kSeverityInformational, std::nullopt)});
  const Enumerated logs = Enumerate(L"QRT_CommonRecordLog");
  ASSERT_EQ(logs.result, WBEM_S_NO_ERROR);
  ASSERT_EQ(logs.instances.size(), 1u);
  IWbemClassObject* log = logs.instances[0].Get();
  const std::pair<const wchar_t*, std::wstring> texts[] = {
      {L"Caption", L"Quelvan Log"},
      {L"CurrentNumberOfRecords", L"3"},
      {L"Description", L"Quelvan"},
      {L"ElementName", L"Quelvan Log"},
      {L"InstanceID", L"QRT:QRT_CommonRecordLog"},
      {L"MaxNumberOfRecords", L"0"},
      {L"Name", L"Quelvan Log"},
      {L"TimeOfLastChange", L"20231130221500.000000+000"},
  };
  for (const auto& [name, value] : texts) {
    EXPECT_EQ(Text(log, name), value) << zx::text::ToUtf8(name);
  }
  const std::pair<const wchar_t*, DWORD> numbers[] = {
      {L"RequestedState", 5}, {L"EnabledState", 2},    {L"HealthState", 20},
      {L"LogState", 2},       {L"OverwritePolicy", 2},
  };
  for (const auto& [name, value] : numbers) {
    EXPECT_EQ(Number(log, name), value) << zx::text::ToUtf8(name);
  }
  std::vector<WORD> status;
  ASSERT_EQ(zx::framework::GetUInt16Array(log, L"OperationalStatus", &status), WBEM_S_NO_ERROR);
  EXPECT_EQ(status, std::vector<WORD>{6});
  std::vector<std::wstring> descriptions;
  ASSERT_EQ(zx::framework::GetStringArray(log, L"StatusDescriptions", &descriptions),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(descriptions,
            std::vector<std::wstring>{L"Quelvan log has at least one critical event"});

  // The log by its path: the key compared exactly.
  zx::com::ComPtr<IWbemClassObject> found;
  EXPECT_EQ(Get(kLogPath, &found), WBEM_S_NO_ERROR);
  EXPECT_EQ(Get(L"QRT_CommonRecordLog.InstanceID=\"qrt:qrt_commonrecordlog\"", &found),
            WBEM_E_NOT_FOUND);
  EXPECT_EQ(Get(L"QRT_CommonRecordLog.InstanceID=\"QRT:Other\"", &found), WBEM_E_NOT_FOUND);
}

TEST_F(MgmtlogServed, ClearLogLeavesOneMarkerEntry) {
  const auto before = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_GT(before.instances.size(), 1u);
  const std::wstring removed = Text(before.instances[0].Get(), L"InstanceID");
  const std::wstring removed_path = Text(before.instances[0].Get(), L"__PATH");

  for (int round = 0; round < 2; ++round) {  // the second clears an all but empty log
    SCOPED_TRACE(round);
    DWORD result = 99;
    ASSERT_EQ(Call(kLogPath, L"ClearLog", &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, 0u);
    const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
    ASSERT_EQ(entries.instances.size(), 1u);
    EXPECT_EQ(Text(entries.instances[0].Get(), L"Description"),
              L"Quelvan Cleared (ZX WBEM Providers)");
    EXPECT_EQ(Text(entries.instances[0].Get(), L"CreationTimeStamp"), L"20240229133700.000000+000");
    const Enumerated logs = Enumerate(L"QRT_CommonRecordLog");
    ASSERT_EQ(logs.instances.size(), 1u);
    EXPECT_EQ(Text(logs.instances[0].Get(), L"CurrentNumberOfRecords"), L"1");
  }
  zx::com::ComPtr<IWbemClassObject> gone;
  EXPECT_EQ(Get(L"QRT_CommonLogEntry.InstanceID=\"" + removed + L"\"", &gone), WBEM_E_NOT_FOUND);

  // An empty log is cleared all the same.
  store().Clear();
  DWORD result = 99;
  ASSERT_EQ(Call(kLogPath, L"ClearLog", &result), WBEM_S_NO_ERROR);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), 1u);
}

TEST_F(MgmtlogServed, MethodsReportTheDriversRefusalsInReturnValue) {
  Replace({Fields(14, 4, kSeverityCritical), Fields(14, 4, kSeverityCaution)});
  ASSERT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), 2u);
  struct Case {
    const char* name;
    const char* fault;
    const wchar_t* method;
    DWORD return_value;
    std::vector<std::uint8_t> severities_after;
  };
  const Case cases[] = {
      {"clear: marker refused", zx::sim::kFaultAddRefused, L"ClearLog", 1, {}},
      {"repair all: update refused", zx::sim::kFaultUpdateRefused, L"RepairAll", 1, {15, 9}},
      {"clear: no device", zx::sim::kFaultAbsent, L"ClearLog", 1, {15, 9}},
      {"repair all: no device", zx::sim::kFaultAbsent, L"RepairAll", 1, {15, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replace({Fields(14, 4, kSeverityCritical), Fields(14, 4, kSeverityCaution)});
    // The log was read while the driver answered; the method finds the log.
    ASSERT_EQ(Enumerate(L"QRT_CommonRecordLog").instances.size(), 1u);
    Fault(c.fault);
    DWORD result = 99;
    EXPECT_EQ(Call(kLogPath, c.method, &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, c.return_value);
    NoFault(c.fault);
    std::vector<std::uint8_t> after;
    for (const auto& r : store().Records()) after.push_back(r.bytes[7]);
    EXPECT_EQ(after, c.severities_after);
  }
}

TEST_F(MgmtlogServed, RepairAll) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> severities;
    std::vector<DWORD> cim_after;
  };
  const Case cases[] = {
      {"nothing to repair", {2, 6, 3}, {2, 3, 2}},
      {"mixed", {2, 9, 15, 6}, {2, 3, 3, 3}},
      {"empty log", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<zx::sim::RecordFields> records;
    for (auto severity : c.severities) records.push_back(Fields(14, 4, severity));
    Replace(records);
    const bool any_to_repair =
        std::any_of(c.severities.begin(), c.severities.end(), [](std::uint8_t s) { return s > 6; });
    // With nothing to repair no update is sent: a refusal would show.
    if (!any_to_repair) Fault(zx::sim::kFaultUpdateRefused);
    DWORD result = 99;
    EXPECT_EQ(Call(kLogPath, L"RepairAll", &result), WBEM_S_NO_ERROR);
    EXPECT_EQ(result, 0u);
    NoFault(zx::sim::kFaultUpdateRefused);
    const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
    std::vector<DWORD> severities;
    for (const auto& e : entries.instances) severities.push_back(Number(e.Get(), L"Severity"));
    EXPECT_EQ(severities, c.cim_after);
    const Enumerated logs = Enumerate(L"QRT_CommonRecordLog");
    ASSERT_EQ(logs.instances.size(), 1u);
    EXPECT_EQ(Number(logs.instances[0].Get(), L"HealthState"), 5u);
  }
}

// --- change detection through the providers ---------------------------------------------

// With both counters unchanged the cached instances are handed out again
// without asking the driver (whose log-state query would now fail); a
// moved counter asks it.
TEST_F(MgmtlogServed, CachedUntilACounterMoves) {
  const std::size_t demo = zx::sim::DemoLogRecords().size();
  // The first refresh reads the log, the second learns the counters.
  ASSERT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), demo);
  ASSERT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), demo);
  Fault(zx::sim::kFaultLogState);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), demo);
  EXPECT_EQ(Enumerate(L"QRT_CommonRecordLog").instances.size(), 1u);

  // The log-state query refused: no entries; the log is served as an empty
  // one (not with the records it counted before), and the computer system
  // still uses it.
  Signal();
  const struct {
    const wchar_t* class_name;
    std::size_t instances;
  } cases[] = {
      {L"QRT_CommonLogEntry", 0},
      {L"QRT_CommonRecordLog", 1},
      {L"QRT_UseOfLog", 1},
      {L"QRT_LogManagesRecord", 0},
  };
  for (const auto& c : cases) {
    const Enumerated e = Enumerate(c.class_name);
    EXPECT_EQ(e.result, WBEM_S_NO_ERROR) << zx::text::ToUtf8(c.class_name);
    EXPECT_EQ(e.instances.size(), c.instances) << zx::text::ToUtf8(c.class_name);
  }
  zx::com::ComPtr<IWbemClassObject> log;
  ASSERT_EQ(Get(kLogPath, &log), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(log.Get(), L"CurrentNumberOfRecords"), L"0");
  NoFault(zx::sim::kFaultLogState);
  Signal();
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), demo);
}

// A walk that did not reach the end of the log does not count as read: once
// the reads work again the whole log is served, with no counter moved and
// no change of the log.
TEST_F(MgmtlogServed, AReadFailingMidWalkKeepsWhatWasReadUntilTheReadsRecover) {
  const std::size_t demo = zx::sim::DemoLogRecords().size();
  store().SetFault(zx::sim::kFaultReadAfter, 3);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), 3u);
  const Enumerated logs = Enumerate(L"QRT_CommonRecordLog");
  ASSERT_EQ(logs.instances.size(), 1u);
  EXPECT_EQ(Text(logs.instances[0].Get(), L"CurrentNumberOfRecords"), L"3");
  EXPECT_EQ(Enumerate(L"QRT_LogManagesRecord").instances.size(), 3u);

  NoFault(zx::sim::kFaultReadAfter);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), demo);
  const Enumerated whole = Enumerate(L"QRT_CommonRecordLog");
  ASSERT_EQ(whole.instances.size(), 1u);
  EXPECT_EQ(Text(whole.instances[0].Get(), L"CurrentNumberOfRecords"), std::to_wstring(demo));
  EXPECT_EQ(Enumerate(L"QRT_LogManagesRecord").instances.size(), demo);
}

// Without the driver nothing was ever read: neither the log and its entries
// nor the associations can be enumerated (as none of them can be fetched),
// and the log methods answer ReturnValue 1 in a call that succeeds.
TEST_F(MgmtlogServed, NoDriver) {
  Fault(zx::sim::kFaultAbsent);
  const struct {
    const wchar_t* class_name;
    HRESULT result;
  } cases[] = {
      {L"QRT_CommonLogEntry", WBEM_E_FAILED},
      {L"QRT_CommonRecordLog", WBEM_E_FAILED},
      {L"QRT_UseOfLog", WBEM_E_FAILED},
      {L"QRT_LogManagesRecord", WBEM_E_FAILED},
  };
  for (const auto& c : cases) {
    const Enumerated e = Enumerate(c.class_name);
    EXPECT_EQ(e.result, c.result) << zx::text::ToUtf8(c.class_name);
    EXPECT_TRUE(e.instances.empty()) << zx::text::ToUtf8(c.class_name);
  }
  zx::com::ComPtr<IWbemClassObject> log;
  EXPECT_EQ(Get(kLogPath, &log), WBEM_E_NOT_FOUND);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [path, method] :
         {std::pair{kLogPath, L"ClearLog"}, std::pair{kLogPath, L"RepairAll"},
          std::pair{L"QRT_CommonLogEntry.InstanceID=\"QRT:14\"", L"Repair"}}) {
      DWORD result = 99;
      EXPECT_EQ(Call(path, method, &result), WBEM_S_NO_ERROR) << zx::text::ToUtf8(method);
      EXPECT_EQ(result, 1u) << zx::text::ToUtf8(method);
    }
  }

  // The driver back: everything is read.
  NoFault(zx::sim::kFaultAbsent);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), zx::sim::DemoLogRecords().size());
}

// Clients on several threads enumerate while another clears and repairs:
// every request completes, and the log is never seen half cleared.
TEST_F(MgmtlogServed, ConcurrentClientsAndMethods) {
  const std::size_t demo = zx::sim::DemoLogRecords().size();
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  const auto client = [&] {
    for (int round = 0; round < 8 && failures == 0; ++round) {
      for (const wchar_t* name : {L"QRT_CommonLogEntry", L"QRT_CommonRecordLog", L"QRT_UseOfLog",
                                  L"QRT_LogManagesRecord"}) {
        const Enumerated e = Enumerate(name);
        if (FAILED(e.result)) ++failures;
        if (std::wstring(name) == L"QRT_CommonLogEntry" &&
            (e.instances.empty() || e.instances.size() > demo)) {
          ++failures;
        }
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);
  std::thread methods([&] {
    for (const wchar_t* method : {L"RepairAll", L"ClearLog", L"RepairAll", L"ClearLog"}) {
      DWORD result = 99;
      if (FAILED(Call(kLogPath, method, &result)) || result != 0) ++failures;
    }
    done = true;
  });
  for (auto& t : clients) t.join();
  methods.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Enumerate(L"QRT_CommonLogEntry").instances.size(), 1u);
}

// --- associations ------------------------------------------------------------------------

class MgmtlogServedAssociations : public MgmtlogServed {
 protected:
  std::wstring Server() const { return manager_->repository().server(); }
  std::wstring LogReference() const {
    return L"\\\\" + Server() +
           L"\\root\\QRT:QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"";
  }
  std::wstring ComputerSystemReference() const {
    std::wstring computer;
    EXPECT_EQ(zx::framework::GetLocalComputerName(&computer), 0u);
    return L"\\\\" + Server() +
           L"\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"" +
           computer + L"\"";
  }
  std::wstring EntryReference(std::uint32_t number) const {
    return L"\\\\" + Server() + L"\\root\\QRT:QRT_CommonLogEntry.InstanceID=\"QRT:" +
           std::to_wstring(number) + L"\"";
  }
};

TEST_F(MgmtlogServedAssociations, UseOfLog) {
  const Enumerated uses = Enumerate(L"QRT_UseOfLog");
  ASSERT_EQ(uses.result, WBEM_S_NO_ERROR);
  ASSERT_EQ(uses.instances.size(), 1u);
  EXPECT_EQ(Text(uses.instances[0].Get(), L"Antecedent"), LogReference());
  EXPECT_EQ(Text(uses.instances[0].Get(), L"Dependent"), ComputerSystemReference());
  EXPECT_EQ(Text(uses.instances[0].Get(), L"RecordedData"), L"Quelvan Log");

  const auto upper = [](const std::wstring& text) { return zx::text::ToUpper(text); };
  struct Case {
    const char* name;
    std::wstring antecedent;
    std::wstring dependent;
    HRESULT result;
  };
  const Case cases[] = {
      {"as enumerated", LogReference(), ComputerSystemReference(), WBEM_S_NO_ERROR},
      {"log in upper case", upper(LogReference()), ComputerSystemReference(), WBEM_S_NO_ERROR},
      {"both in upper case", upper(LogReference()), upper(ComputerSystemReference()),
       WBEM_S_NO_ERROR},
      {"another log", L"\\\\" + Server() + L"\\root\\QRT:QRT_CommonRecordLog.InstanceID=\"QRT:X\"",
       ComputerSystemReference(), WBEM_E_NOT_FOUND},
      {"another computer", LogReference(),
       L"\\\\" + Server() +
           L"\\root\\QRT:ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\","
           L"Name=\"elsewhere\"",
       WBEM_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zx::com::ComPtr<IWbemClassObject> use;
    EXPECT_EQ(Get(L"QRT_UseOfLog.Antecedent=" + zx::test::Quoted(c.antecedent) + L",Dependent=" +
                      zx::test::Quoted(c.dependent),
                  &use),
              c.result);
    if (c.result == WBEM_S_NO_ERROR) {
      ASSERT_TRUE(use);
      EXPECT_EQ(Text(use.Get(), L"Antecedent"), LogReference());
    }
  }
}

TEST_F(MgmtlogServedAssociations, LogManagesRecord) {
  const auto numbers = Replace({Fields(14, 4, 2), Fields(14, 6, 9), Fields(14, 4, 15)});
  const Enumerated links = Enumerate(L"QRT_LogManagesRecord");
  ASSERT_EQ(links.result, WBEM_S_NO_ERROR);
  ASSERT_EQ(links.instances.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(Text(links.instances[i].Get(), L"Log"), LogReference());
    EXPECT_EQ(Text(links.instances[i].Get(), L"Record"), EntryReference(numbers[i]));
  }
  const auto path = [&](const std::wstring& log, const std::wstring& record) {
    return L"QRT_LogManagesRecord.Log=" + zx::test::Quoted(log) + L",Record=" +
           zx::test::Quoted(record);
  };
  zx::com::ComPtr<IWbemClassObject> link;
  EXPECT_EQ(
      Get(path(zx::text::ToUpper(LogReference()), zx::text::ToUpper(EntryReference(numbers[1]))),
          &link),
      WBEM_S_NO_ERROR);
  ASSERT_TRUE(link);
  EXPECT_EQ(Text(link.Get(), L"Record"), EntryReference(numbers[1]));
  EXPECT_EQ(Get(path(LogReference(), EntryReference(numbers[2] + 1)), &link), WBEM_E_NOT_FOUND);

  // An entry that a clear removed has no link any more.
  DWORD result = 99;
  ASSERT_EQ(Call(kLogPath, L"ClearLog", &result), WBEM_S_NO_ERROR);
  EXPECT_EQ(Get(path(LogReference(), EntryReference(numbers[1])), &link), WBEM_E_NOT_FOUND);
  EXPECT_EQ(Enumerate(L"QRT_LogManagesRecord").instances.size(), 1u);
}

// --- provider objects of this program, on the object manager's namespace -------------------

class MgmtlogDirectProviders : public MgmtlogServedAssociations {
 protected:
  CZXQuelvanAccess reader;
};

// 500 entries: 500 associations in log order, delivered in one Indicate;
// the next enumeration builds them anew.
TEST_F(MgmtlogDirectProviders, FiveHundredEntriesInOneIndicate) {
  store().Clear();
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < 500; ++i)
    numbers.push_back(store().Add(zx::sim::BuildRecord(Fields(14, 4, 2))).number);
  auto provider = Direct<CZXLogManagesRecordProv>(reader);
  auto first = zx::com::MakeObject<zx::test::RecordingSink>();
  ASSERT_EQ(provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, first.Get()), WBEM_S_NO_ERROR);
  ASSERT_EQ(first->indicated.size(), 1u);
  ASSERT_EQ(first->indicated[0].size(), 500u);
  EXPECT_EQ(first->statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(Text(first->indicated[0][i].Get(), L"Record"), EntryReference(numbers[i])) << i;
  }
  auto second = zx::com::MakeObject<zx::test::RecordingSink>();
  ASSERT_EQ(provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, second.Get()), WBEM_S_NO_ERROR);
  ASSERT_EQ(second->indicated.size(), 1u);
  EXPECT_NE(first->indicated[0][0].Get(), second->indicated[0][0].Get()) << "built anew";
}

// The entry provider hands out its cached instances while the reader's
// generation stands, and builds new ones when it moves.
TEST_F(MgmtlogDirectProviders, EntryCacheFollowsTheGeneration) {
  auto provider = Direct<CZXCommonLogEntryProv>(reader);
  const auto enumerate = [&] {
    auto sink = zx::com::MakeObject<zx::test::RecordingSink>();
    EXPECT_EQ(provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->indicated.size(), 1u);
    return sink->All();
  };
  enumerate();
  const auto cached = enumerate();
  EXPECT_EQ(enumerate().at(0).Get(), cached.at(0).Get());
  Signal();
  EXPECT_NE(enumerate().at(0).Get(), cached.at(0).Get());
}

// From the second re-read on, an entry a re-read finds as it was is cloned
// from the instance filled for it before instead of being filled again: the
// entries are new objects that equal a fresh fill value for value, an entry
// whose record changed is filled anew, and a value a client put into an
// entry handed out earlier does not come back.
TEST_F(MgmtlogDirectProviders, LaterReReadsGiveWhatAFreshFillGives) {
  auto provider = Direct<CZXCommonLogEntryProv>(reader);
  const auto enumerate = [](IWbemServices* from) {
    auto sink = zx::com::MakeObject<zx::test::RecordingSink>();
    EXPECT_EQ(from->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()), WBEM_S_NO_ERROR);
    return sink->All();
  };
  const auto texts = [](const auto& entries) {
    std::vector<std::wstring> out;
    for (const auto& e : entries) {
      zx::com::Bstr text;
      EXPECT_EQ(e->GetObjectText(0, text.ReleaseAndGetAddressOf()), WBEM_S_NO_ERROR);
      out.push_back(text.Str());
    }
    return out;
  };
  Replace({Fields(14, 4, kSeverityCaution), Fields(14, 6, kSeverityInformational),
           Fields(14, 4, kSeverityCritical)});
  enumerate(provider.Get());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto before = enumerate(provider.Get());
    ASSERT_GE(before.size(), 3u);
    zx::com::Variant changed(L"changed");
    ASSERT_EQ(before[0]->Put(L"Description", 0, &changed, 0), WBEM_S_NO_ERROR);
    const auto records = store().Records();
    ASSERT_TRUE(
        store().Update(records[1].number, zx::sim::BuildRecord(Fields(14, 4, kSeverityRepaired))));
    store().Add(zx::sim::BuildRecord(Fields(14, 4, kSeverityInformational)));
    Signal();
    const auto after = enumerate(provider.Get());
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NE(after[i].Get(), before[i].Get());
    auto fresh = Direct<CZXCommonLogEntryProv>(reader);
    EXPECT_EQ(texts(after), texts(enumerate(fresh.Get())));
  }
}

// The values every entry of a re-read shares come from that re-read: a new
// system model read with a change of the log shows in every entry, old and
// new, and each entry is an object of its own.
TEST_F(MgmtlogDirectProviders, SharedEntryValuesFollowTheReReadThatReadThem) {
  auto provider = Direct<CZXCommonLogEntryProv>(reader);
  const auto enumerate = [&] {
    auto sink = zx::com::MakeObject<zx::test::RecordingSink>();
    EXPECT_EQ(provider->CreateInstanceEnumAsync(nullptr, 0, nullptr, sink.Get()), WBEM_S_NO_ERROR);
    return sink->All();
  };
  const auto models = [&](const auto& entries) {
    std::vector<std::wstring> out;
    for (const auto& e : entries) out.push_back(Text(e.Get(), L"SystemModel"));
    return out;
  };
  const auto before = enumerate();
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(models(before), std::vector<std::wstring>(before.size(), L"VEYRA RK460 G3"));

  const auto ini = zx::platform::MapPath(L"C:\\Program Files\\ZXWBEM\\ciminfo.ini");
  ASSERT_TRUE(ini.has_value());
  std::filesystem::create_directories(ini->parent_path());
  std::ofstream(*ini) << "[VrqAppliance]\r\nProductName=Veyra Storage Appliance\r\n";
  store().Add(zx::sim::BuildRecord(Fields(14, 4, 2)));
  Signal();
  const auto after = enumerate();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(models(after), std::vector<std::wstring>(after.size(), L"Veyra Storage Appliance"));
  for (const auto& e : after) {
    EXPECT_EQ(Text(e.Get(), L"LogName"), Text(before[0].Get(), L"LogName"));
    EXPECT_EQ(Number(e.Get(), L"MajorClass"), 18u);
  }
  // A value put into one entry stays in that entry.
  zx::com::Variant changed(L"changed");
  ASSERT_EQ(after[0]->Put(L"SystemModel", 0, &changed, 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(after[1].Get(), L"SystemModel"), L"Veyra Storage Appliance");
  EXPECT_NE(Text(after[0].Get(), L"InstanceID"), Text(after[1].Get(), L"InstanceID"));
}

TEST_F(MgmtlogDirectProviders, MethodPathsOfAnotherClass) {
  auto log = Direct<CZXCommonRecordLogProv>(reader);
  auto entry = Direct<CZXCommonLogEntryProv>(reader);
  struct Case {
    const char* name;
    IWbemServices* provider;
    const wchar_t* path;
    const wchar_t* method;
    HRESULT result;
  };
  const Case cases[] = {
      {"log method on an entry path", log.Get(), L"QRT_CommonLogEntry.InstanceID=\"QRT:1\"",
       L"ClearLog", WBEM_E_INVALID_PARAMETER},
      {"entry method on the log path", entry.Get(), kLogPath, L"Repair", WBEM_E_INVALID_PARAMETER},
      {"class path", log.Get(), L"QRT_CommonRecordLog", L"RepairAll", WBEM_E_INVALID_PARAMETER},
      {"unknown method", log.Get(), kLogPath, L"Compact", WBEM_E_NOT_SUPPORTED},
      {"method name in another case", log.Get(), kLogPath, L"repairall", WBEM_S_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = zx::com::MakeObject<zx::test::RecordingSink>();
    EXPECT_EQ(
        c.provider->ExecMethodAsync(zx::com::Bstr(c.path).Get(), zx::com::Bstr(c.method).Get(), 0,
                                    nullptr, nullptr, sink.Get()),
        c.result);
    if (FAILED(c.result)) {
      EXPECT_TRUE(sink->indicated.empty() && sink->statuses.empty());
    }
  }
}

}  // namespace
}  // namespace zx::mgmtlog
