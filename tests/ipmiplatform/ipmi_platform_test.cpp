// The IPMI platform end to end: a root pointed at the tests' simulated BMC
// (tests/ipmi/fixture/: ipmi_sim with a few temperature, fan, voltage and
// power-supply sensors and a SEL of twelve entries), read with zxwmi as a
// person does, and the same BMC read with ipmitool and FreeIPMI's tools.
// Each test starts its own simulator on a free port.
#include "ipmi/ipmi_platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "ipmi/sel_record.h"
#include "sim/health_device.h"
#include "sim/simulated_platform.h"
#include "sim/smbios_image.h"
#include "tests/ipmi/ipmi_sim_fixture.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace zx::ipmi {
namespace {

using nlohmann::json;

using Outcome = zx::test::CommandResult;

Outcome Execute(const std::string& command) { return zx::test::RunCommand(command); }

// One management-log entry as zxwmi shows it, with the SEL facts its record
// carries.
struct Entry {
  std::string id;
  std::string description;
  unsigned severity = 0;
  std::vector<std::uint8_t> raw;
  std::uint16_t cls() const { return static_cast<std::uint16_t>(raw[8] | (raw[9] << 8)); }
  std::uint16_t sel_id() const { return static_cast<std::uint16_t>(raw[28] | (raw[29] << 8)); }
  std::uint8_t sensor_type() const { return raw[28 + 10]; }
  std::uint8_t sensor_number() const { return raw[28 + 11]; }
  bool deasserted() const { return (raw[28 + 12] & 0x80) != 0; }
  std::string name() const { return reinterpret_cast<const char*>(&raw[28 + 17]); }
};

class IpmiPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bmc_ = std::make_unique<testing::IpmiSimulator>(scratch_.path() / "bmc");
    root_ = scratch_.path() / "root";
    ASSERT_EQ(Zxsim("init").status, 0);
    const Outcome chosen =
        Zxsim("platform ipmi --lan " + bmc_->HostAndPort() + " --user " +
              testing::IpmiSimulator::kUser + " --password-file " + bmc_->PasswordFile().string() +
              " --workaround opensesspriv --timeout-ms 1500");
    ASSERT_EQ(chosen.status, 0) << chosen.out;
  }

  void SetSensor(unsigned number, unsigned raw) {
    bmc_->Command("sensor_set_value 0x20 0 " + std::to_string(number) + " " + std::to_string(raw) +
                  " 1");
  }
  std::string Ipmitool(const std::vector<std::string>& args) { return bmc_->Ipmitool(args).out; }
  // The records `ipmitool sel elist` lists.
  int SelCount() {
    std::istringstream lines(Ipmitool({"sel", "elist"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" | ") != std::string::npos) ++count;
    }
    return count;
  }

  Outcome Zxsim(const std::string& arguments) {
    return Execute(std::string(ZX_ZXSIM) + " --root '" + root_.string() + "' " + arguments);
  }
  Outcome Zxwmi(const std::string& arguments) {
    return Execute(std::string(ZX_ZXWMI) + " --root '" + root_.string() + "' " + arguments);
  }

  std::vector<Entry> Entries() {
    const Outcome run =
        Zxwmi("-o json --props RecordID,Severity,Description,RawData enum QRT_CommonLogEntry");
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<Entry> entries;
    if (run.status != 0) return entries;
    for (const json& item : json::parse(run.out)) {
      Entry entry;
      entry.id = item["RecordID"];
      entry.severity = item["Severity"];
      entry.description = item["Description"];
      entry.raw = item["RawData"].get<std::vector<std::uint8_t>>();
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  hostplatform::IpmiSettings Settings() {
    std::string error;
    auto choice = hostplatform::LoadPlatformChoice(root_, error);
    EXPECT_TRUE(choice) << error;
    return choice ? choice->ipmi : hostplatform::IpmiSettings{};
  }

  test::ScratchDir scratch_{"zxipmi"};
  std::unique_ptr<testing::IpmiSimulator> bmc_;
  std::filesystem::path root_;
};

// "Upper Critical - going high" and "Upper Critical going high" say the same.
std::string Facts(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "- ") == 0) {
      ++i;
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return out;
}

// ipmitool's `sel elist` lines by SEL record ID: sensor, event, direction.
std::map<unsigned, std::vector<std::string>> IpmitoolEvents(const std::string& elist) {
  std::map<unsigned, std::vector<std::string>> events;
  std::istringstream lines(elist);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      fields.push_back(line.substr(start, bar - start));
    }
    fields.push_back(line.substr(start));
    for (auto& f : fields) {
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
    }
    if (fields.size() < 6) continue;
    events[static_cast<unsigned>(std::stoul(fields[0], nullptr, 16))] = {fields[3], fields[4],
                                                                         fields[5]};
  }
  return events;
}

TEST_F(IpmiPlatformTest, EverySelRecordAppearsOnceWithTheFactsTheToolsShow) {
  const std::string ipmitool = Ipmitool({"sel", "elist"});
  const int count = SelCount();
  ASSERT_EQ(count, 12) << ipmitool;

  const auto entries = Entries();
  ASSERT_EQ(static_cast<int>(entries.size()), count) << ipmitool;
  // Severity by SEL record: critical thresholds and failures 7, non-critical
  // thresholds and lost redundancy 4, deassertions, informational and OEM
  // records 2.
  const std::map<unsigned, unsigned> severity = {{1, 4}, {2, 7}, {3, 2}, {4, 2},  {5, 4},  {6, 7},
                                                 {7, 4}, {8, 7}, {9, 2}, {10, 4}, {11, 2}, {12, 2}};
  const auto tool_events = IpmitoolEvents(ipmitool);
  std::set<std::string> ids;
  std::set<std::uint16_t> sel_ids;
  for (const Entry& entry : entries) {
    EXPECT_TRUE(ids.insert(entry.id).second) << "record number shown twice: " << entry.id;
    EXPECT_TRUE(sel_ids.insert(entry.sel_id()).second) << "SEL record shown twice";
    EXPECT_EQ(entry.cls(), kSelEventClass);
    EXPECT_EQ(entry.severity, severity.at(entry.sel_id())) << entry.description;
    if (entry.raw[28 + 2] != kSelSystemEventRecord || entry.name().empty()) continue;
    // The description carries the facts ipmitool shows for the same record:
    // sensor type, the SDR's name, the event and its direction.
    const auto found = tool_events.find(entry.sel_id());
    ASSERT_NE(found, tool_events.end()) << "ipmitool does not list " << entry.sel_id();
    const auto& tool = found->second;
    const std::string facts = Facts(entry.description);
    EXPECT_NE(tool[0].find(entry.name()), std::string::npos) << tool[0];
    EXPECT_NE(facts.find(Facts(tool[0].substr(0, tool[0].find(' ')))), std::string::npos)
        << entry.description << " / " << tool[0];
    EXPECT_NE(facts.find("'" + Facts(entry.name()) + "'"), std::string::npos) << entry.description;
    EXPECT_NE(facts.find(Facts(tool[1])), std::string::npos)
        << entry.description << " / " << tool[1];
    EXPECT_NE(facts.find(", " + Facts(tool[2])), std::string::npos)
        << entry.description << " / " << tool[2];
  }
  // FreeIPMI reads the same log: one line per record, the same type and event.
  const std::string ipmi_sel = bmc_->Freeipmi("ipmi-sel", {"--no-header-output"}).out;
  std::map<unsigned, std::pair<std::string, std::string>> freeipmi;
  std::istringstream lines(ipmi_sel);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '|');) {
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      fields.push_back(f);
    }
    if (fields.size() < 6) continue;
    freeipmi[static_cast<unsigned>(std::stoul(fields[0]))] = {
        fields[4], fields[5].substr(0, fields[5].find(" ;"))};
  }
  EXPECT_EQ(static_cast<int>(freeipmi.size()), count) << ipmi_sel;
  for (const Entry& entry : entries) {
    if (entry.raw[28 + 2] != kSelSystemEventRecord || entry.name().empty()) continue;
    const auto& [type, event] = freeipmi[entry.sel_id()];
    EXPECT_NE(Facts(entry.description).find(Facts(type)), std::string::npos)
        << entry.description << " / " << type;
    EXPECT_NE(Facts(entry.description).find(Facts(event)), std::string::npos)
        << entry.description << " / " << event;
  }
}

TEST_F(IpmiPlatformTest, NumbersSurviveRestartsAndClearsBehindOurBackAndAreNeverReused) {
  const auto first = Entries();
  ASSERT_EQ(first.size(), 12u);
  std::uint32_t highest = 0;
  for (const Entry& e : first)
    highest = std::max(highest, static_cast<std::uint32_t>(std::stoul(e.id)));
  // Another process, and a BMC that restarts with its log: the same numbers.
  bmc_->Restart(/*clear_sel=*/false);
  const auto again = Entries();
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].id, first[i].id);

  // The last record deleted behind our back, and its ID handed to a new
  // record (as this controller does): the log is compared again, the deleted
  // record disappears, the others keep their numbers, the new ones get new
  // numbers.
  const Entry& last = first.back();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", last.sel_id());
  const auto removed = bmc_->Ipmitool({"sel", "delete", hex});
  ASSERT_EQ(SelCount(), 11) << removed.out << removed.err;
  SetSensor(0x41, 8);  // Fan 2 slows: two new records
  const auto deleted = Entries();
  ASSERT_EQ(static_cast<int>(deleted.size()), SelCount());
  for (std::size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(deleted[i].id, first[i].id);
  for (const Entry& e : deleted) EXPECT_NE(e.id, last.id) << "the deleted record is still shown";
  for (std::size_t i = first.size() - 1; i < deleted.size(); ++i) {
    EXPECT_GT(static_cast<std::uint32_t>(std::stoul(deleted[i].id)), highest);
  }
  for (const Entry& e : deleted) {
    highest = std::max(highest, static_cast<std::uint32_t>(std::stoul(e.id)));
  }

  // The controller restarts with an empty log, and logs anew: SEL IDs start
  // again at 1, record numbers go on.
  bmc_->Restart(/*clear_sel=*/true);
  SetSensor(0x30, 95);
  const auto after = Entries();
  ASSERT_FALSE(after.empty());
  for (const Entry& e : after) {
    EXPECT_GT(static_cast<std::uint32_t>(std::stoul(e.id)), highest)
        << "a number came back after the log was lost";
    EXPECT_EQ(e.sensor_number(), 0x30) << "a record of the lost log is still shown";
  }
  EXPECT_EQ(static_cast<int>(after.size()), SelCount());
}

TEST_F(IpmiPlatformTest, ClearLogLeavesTheMarkerAndAnEmptySelAndRepairSticks) {
  auto entries = Entries();
  ASSERT_FALSE(entries.empty());
  const Entry* critical = nullptr;
  for (const Entry& e : entries) {
    if (e.severity == 7) critical = &e;
  }
  ASSERT_NE(critical, nullptr);
  const std::string path = "QRT_CommonLogEntry.InstanceID=\"QRT:" + critical->id + "\"";
  Outcome run = Zxwmi("-o json call '" + path + "' Repair");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\"ReturnValue\": 0"), std::string::npos) << run.out;
  for (const Entry& e : Entries()) {
    if (e.id == critical->id) {
      EXPECT_EQ(e.severity, 3u) << "repair lost in a new process";
    }
  }
  EXPECT_EQ(SelCount(), static_cast<int>(entries.size())) << "repair touched the SEL";

  run = Zxwmi("-o json call 'QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"' ClearLog");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\"ReturnValue\": 0"), std::string::npos) << run.out;
  const std::string info = Ipmitool({"sel", "info"});
  EXPECT_NE(info.find("Entries          : 0"), std::string::npos) << info;
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].cls(), 0x21) << "the marker record";
  // The marker survives the BMC's restart; a new event comes after it.
  bmc_->Restart(/*clear_sel=*/false);
  SetSensor(0x30, 95);
  const auto later = Entries();
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(later[0].id, entries[0].id);
  EXPECT_GT(std::stoul(later[1].id), std::stoul(entries[0].id));
}

TEST_F(IpmiPlatformTest, ANewRecordCostsAFewRequestsWhateverTheLogHolds) {
  auto local = std::make_shared<sim::SimulatedPlatform>(root_);
  auto platform = std::make_shared<IpmiPlatform>(root_, Settings(), local);
  const LogStateReply before = platform->SyncLog();
  ASSERT_EQ(before.record_count, 12u);

  std::uint64_t requests = platform->RequestCount();
  EXPECT_EQ(platform->SyncLog().change_stamp, before.change_stamp);
  EXPECT_EQ(platform->RequestCount() - requests, 1u) << "an unchanged log costs Get SEL Info only";

  SetSensor(0x31, 38);  // Inlet Temp over upper non-critical: one new record
  requests = platform->RequestCount();
  const LogStateReply after = platform->SyncLog();
  EXPECT_EQ(after.record_count, before.record_count + 1);
  EXPECT_NE(after.change_stamp, before.change_stamp);
  EXPECT_LE(platform->RequestCount() - requests, 4u) << "the log was walked again";
}

DWORD LogEventCounter() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD counter = 0, size = sizeof counter;
  RegQueryValueExW(key, L"ZX_IndicationToLogEvent", nullptr, nullptr,
                   reinterpret_cast<BYTE*>(&counter), &size);
  RegCloseKey(key);
  return counter;
}

TEST_F(IpmiPlatformTest, TheChangeAgentAdvancesTheLogCounterWhenTheSelGrows) {
  zx::platform::CloseRegistryConnections();
  zx::platform::SetStateRoot(root_);
  auto settings = Settings();
  settings.poll_ms = 100;
  auto platform = std::make_shared<IpmiPlatform>(root_, settings,
                                                 std::make_shared<sim::SimulatedPlatform>(root_));
  platform->SyncLog();
  platform->StartChangeAgent();
  // The first round sees the sensors as they are; later rounds see changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const DWORD before = LogEventCounter();
  SetSensor(0x31, 38);
  for (int i = 0; i < 200 && LogEventCounter() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(LogEventCounter(), before) << "a new SEL entry did not advance the counter";
  platform.reset();  // stops the agent
  zx::platform::CloseRegistryConnections();
}

TEST_F(IpmiPlatformTest, ABmcThatStopsAnsweringFailsClearlyAndTheNextRequestRecovers) {
  const auto before = Entries();
  ASSERT_FALSE(before.empty());
  kill(bmc_->pid(), SIGSTOP);
  // The log-state query fails as a failing driver's does: the module shows
  // an empty log, within the request time-out, and loses nothing; the
  // collections cannot be read.
  const Outcome run = Zxwmi("-o json --props RecordID enum QRT_CommonLogEntry");
  EXPECT_EQ(run.out.find("RecordID"), std::string::npos) << run.out;
  const Outcome collections = Zxwmi("enum ZX_SubsystemCollection");
  EXPECT_NE(collections.status, 0) << collections.out;
  kill(bmc_->pid(), SIGCONT);
  const auto after = Entries();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
}

// The log-state query as the module sends it (selector 0x34, 11 bytes).
DWORD QueryLogState(zx::platform::DeviceBackend& device) {
  BYTE in[16] = {0x34, 0x00, 11, 0x00};
  BYTE out[11 + 3] = {};
  DWORD returned = 0;
  return device.Control(sim::kIoctlQueryHealthData, in, out, returned);
}

// Record number -> SEL record ID of every record the index shows.
std::map<std::uint32_t, std::uint16_t> Indexed(IpmiPlatform& platform) {
  std::map<std::uint32_t, std::uint16_t> shown;
  for (std::uint32_t next = 0;;) {
    const auto record = platform.ReadRecord(next);
    if (!record) return shown;
    shown[record->number] =
        static_cast<std::uint16_t>(record->record[28] | (record->record[29] << 8));
    next = record->number + 1;
  }
}

TEST_F(IpmiPlatformTest, AControllerFailingInTheMiddleOfAFirstReadLosesNothingAndRecovers) {
  // After the fifth record filed, the controller either stops answering or
  // answers the next Get SEL Entry with an error completion code (the record
  // it was about to hand out is deleted under the walk).
  constexpr int kFiledBeforeFault = 5;
  const struct {
    const char* fault;
    bool stop;
  } cases[] = {{"stops answering", true}, {"answers with an error completion code", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A root of its own: the walk is the first read of this SEL.
    root_ = scratch_.path() / (std::string("root-") + (c.stop ? "stop" : "error"));
    ASSERT_EQ(Zxsim("init").status, 0);
    ASSERT_EQ(Zxsim("platform ipmi --lan " + bmc_->HostAndPort() + " --user " +
                    testing::IpmiSimulator::kUser + " --password-file " +
                    bmc_->PasswordFile().string() + " --workaround opensesspriv --timeout-ms 1500")
                  .status,
              0);
    const int in_sel = SelCount();
    auto platform = std::make_shared<IpmiPlatform>(root_, Settings(),
                                                   std::make_shared<sim::SimulatedPlatform>(root_));
    int filed = 0;
    platform->SetWalkObserverForTesting([&](std::uint16_t id) {
      if (++filed != kFiledBeforeFault) return;
      if (c.stop) {
        kill(bmc_->pid(), SIGSTOP);
      } else {
        char next[16];
        std::snprintf(next, sizeof next, "0x%x", id + 1);
        bmc_->Ipmitool({"sel", "delete", next});
      }
    });
    const auto device = platform->OpenHealthDevice();
    // The request fails as a failing driver's does; what was read is kept.
    EXPECT_EQ(QueryLogState(*device), static_cast<DWORD>(ERROR_GEN_FAILURE));
    const auto kept = Indexed(*platform);
    ASSERT_EQ(static_cast<int>(kept.size()), kFiledBeforeFault);

    if (c.stop) kill(bmc_->pid(), SIGCONT);
    platform->SetWalkObserverForTesting({});
    const int now_in_sel = c.stop ? in_sel : in_sel - 1;
    ASSERT_EQ(SelCount(), now_in_sel);
    EXPECT_EQ(QueryLogState(*device), static_cast<DWORD>(ERROR_SUCCESS));
    const auto recovered = Indexed(*platform);
    // Every record once, the ones read before the fault under their numbers.
    std::set<std::uint16_t> sel_ids;
    for (const auto& [number, sel_id] : recovered) {
      EXPECT_TRUE(sel_ids.insert(sel_id).second) << "SEL record " << sel_id << " shown twice";
    }
    EXPECT_EQ(static_cast<int>(recovered.size()), now_in_sel);
    for (const auto& [number, sel_id] : kept) {
      const auto found = recovered.find(number);
      ASSERT_NE(found, recovered.end()) << "record " << number << " lost";
      EXPECT_EQ(found->second, sel_id) << "record " << number << " renumbered";
    }
    // Another process reads the same index: the same records.
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), recovered.size());
    for (const Entry& e : entries) {
      EXPECT_EQ(recovered.at(static_cast<std::uint32_t>(std::stoul(e.id))), e.sel_id());
    }
  }
}

TEST_F(IpmiPlatformTest, CollectionsFollowTheWorstSensorOfEachKind) {
  const Outcome run =
      Zxwmi("-o json --props InstanceID,GroupOperationalStatus enum ZX_SubsystemCollection");
  ASSERT_EQ(run.status, 0) << run.out;
  std::map<std::string, unsigned> status;
  for (const json& item : json::parse(run.out)) {
    status[item["InstanceID"]] = item["GroupOperationalStatus"][0];
  }
  // After the fixture's events: temperatures back to normal, Fan 1 under its
  // critical threshold, 12V over its non-critical one, PSU 2 failed.
  EXPECT_EQ(status, (std::map<std::string, unsigned>{
                        {"Fans", 6}, {"Power Supplies", 6}, {"Temperatures", 2}, {"Voltages", 3}}));
  // ipmitool and FreeIPMI see the same sensors in the same states.
  const std::string sdr = Ipmitool({"sdr", "elist"});
  for (const char* line : {"CPU Temp         | 30h | ok", "Fan 1            | 40h | lcr",
                           "12V Rail         | 60h | unc"}) {
    EXPECT_NE(sdr.find(line), std::string::npos) << line << "\n" << sdr;
  }
  // FreeIPMI reads the same sensor events; its own state column judges a
  // voltage at a non-critical threshold Nominal, where the collections say
  // Degraded as a non-critical threshold does everywhere.
  const std::string sensors = bmc_->Freeipmi("ipmi-sensors", {"--no-header-output"}).out;
  std::map<std::string, std::string> event;
  std::istringstream lines(sensors);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '|');) {
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      fields.push_back(f);
    }
    if (fields.size() >= 6) event[fields[1]] = fields[5];
  }
  EXPECT_NE(event["Fan 1"].find("Lower Critical"), std::string::npos) << sensors;
  EXPECT_NE(event["12V Rail"].find("Upper Non-Critical"), std::string::npos) << sensors;
  EXPECT_NE(event["PSU 2 Status"].find("Failure detected"), std::string::npos) << sensors;
  EXPECT_EQ(event["CPU Temp"], "'OK'") << sensors;

  const Outcome system = Zxwmi("-o json --props HealthState enum ZX_WinComputerSystem");
  EXPECT_NE(system.out.find("\"HealthState\": 20"), std::string::npos) << system.out;
}

TEST_F(IpmiPlatformTest, TheAssetTagComesFromTheRootsSmbiosAndCannotBeWritten) {
  // The root's tables with a chassis asset tag longer than the 16 characters
  // of the variable's first string; the simulated driver's own VRHLS2
  // ("RACK-B07-U21", from zxsim init) must not be what is shown.
  const std::string asset_tag = "BMC-HOST-ASSET-0042-XY";
  sim::SmbiosTableBuilder tables;
  tables.Add(1)
      .String("Maker")
      .String("Server 9")
      .String("1.0")
      .String("SN-4711")
      .Bytes(std::vector<std::uint8_t>(16, 0x42))
      .Byte(0x06)
      .String("PRD-1")
      .String("Family");
  tables.Add(3)
      .String("Maker")
      .Byte(0x17)
      .String("")
      .String("CH-0815")
      .String(asset_tag)
      .Byte(0x03)
      .Byte(0x03)
      .Byte(0x03)
      .Byte(0x03)
      .Dword(0)
      .Byte(2)
      .Byte(2)
      .Byte(0)
      .Byte(0);
  const auto dump = scratch_.path() / "tables.bin";
  std::string error;
  ASSERT_TRUE(sim::WriteFileAtomically(dump, sim::ToDumpFile({2, 8, tables.Build()}), error))
      << error;
  ASSERT_EQ(Zxsim("smbios load " + dump.string()).status, 0);

  const Outcome chassis = Zxwmi("-o json --props Tag,UserTracking enum ZX_ComputerSystemChassis");
  ASSERT_EQ(chassis.status, 0) << chassis.out;
  const json item = json::parse(chassis.out)[0];
  EXPECT_EQ(item["UserTracking"], asset_tag) << chassis.out;
  const std::string tag = item["Tag"];
  EXPECT_EQ(tag.rfind("SN-4711", 0), 0u) << "the root's tables were not read: " << tag;

  const std::string path =
      "ZX_ComputerSystemChassis.CreationClassName=\"ZX_ComputerSystemChassis\",Tag=\"" + tag + "\"";
  const Outcome put = Zxwmi("put '" + path + "' UserTracking=rack-7");
  EXPECT_EQ(put.status, 1) << put.out;
  EXPECT_NE(put.out.find("WBEM_E_NOT_SUPPORTED"), std::string::npos) << put.out;
  const Outcome after = Zxwmi("-o json --props UserTracking enum ZX_ComputerSystemChassis");
  EXPECT_EQ(json::parse(after.out)[0]["UserTracking"], asset_tag) << after.out;
}

// "Chassis Identify state : Timed on" from ipmi-chassis.
std::string IdentifyState(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.find("Chassis Identify state") == 0) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(" \r") + 1);
      return value;
    }
  }
  return "(none)";
}

TEST_F(IpmiPlatformTest, LocationIndicatorSwitchesTheChassisIdentify) {
  const Outcome name = Zxwmi("-o json --props Name enum ZX_WinComputerSystem");
  ASSERT_EQ(name.status, 0) << name.out;
  const std::string system = json::parse(name.out)[0]["Name"];
  const std::string path =
      "ZX_WinComputerSystem.CreationClassName=\"ZX_WinComputerSystem\",Name=\"" + system + "\"";
  const auto chassis = [this] {
    return IdentifyState(bmc_->Freeipmi("ipmi-chassis", {"--get-chassis-status"}).out);
  };
  const struct {
    int indicator;
    const char* chassis;  // as ipmi-chassis reports it
  } cases[] = {{2, "Indefinite on"}, {3, "off"}, {5, "Timed on"}};
  for (const auto& c : cases) {
    const Outcome put =
        Zxwmi("put '" + path + "' LocationIndicator=" + std::to_string(c.indicator));
    ASSERT_EQ(put.status, 0) << put.out;
    EXPECT_EQ(chassis(), c.chassis) << c.indicator;
    const Outcome shown = Zxwmi("-o json --props LocationIndicator enum ZX_WinComputerSystem");
    EXPECT_NE(shown.out.find("\"LocationIndicator\": " + std::to_string(c.indicator)),
              std::string::npos)
        << shown.out;
  }
  // A state the light cannot show leaves it as it was.
  ASSERT_EQ(Zxwmi("put '" + path + "' LocationIndicator=0").status, 0);
  EXPECT_EQ(chassis(), "Timed on");
  // Switched behind our back (the chassis button, another tool): shown as
  // the controller reports it.
  bmc_->Ipmitool({"chassis", "identify", "force"});
  const Outcome shown = Zxwmi("-o json --props LocationIndicator enum ZX_WinComputerSystem");
  EXPECT_NE(shown.out.find("\"LocationIndicator\": 2"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace zx::ipmi
