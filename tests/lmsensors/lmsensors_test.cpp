#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "lmsensors/lmsensors_platform.h"
#include "lmsensors/sensor_alarms.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace zx::lmsensors {
namespace {

using Status = std::map<std::string, std::uint16_t>;

TEST(SensorAlarms, EachKindTakesTheStatusOfItsWorstSensor) {
  const SensorAlarms ok_temp{SensorKind::kTemperature, false, false};
  const SensorAlarms hot{SensorKind::kTemperature, false, true};
  const SensorAlarms critical_temp{SensorKind::kTemperature, true, false};
  const SensorAlarms fan_fault{SensorKind::kFan, true, true};
  const SensorAlarms low_volts{SensorKind::kVoltage, false, true};
  const SensorAlarms ok_volts{SensorKind::kVoltage, false, false};
  const struct {
    std::vector<SensorAlarms> sensors;
    Status status;
  } cases[] = {
      {{}, {}},
      {{ok_temp, ok_volts}, {{"Temperatures", 2}, {"Voltages", 2}}},
      {{ok_temp, hot, ok_temp}, {{"Temperatures", 3}}},
      {{hot, critical_temp, hot}, {{"Temperatures", 6}}},
      {{low_volts, ok_volts, fan_fault}, {{"Fans", 6}, {"Voltages", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(CollectionStatus(c.sensors), c.status);
}

#ifdef ZX_ZXWMI
using Outcome = zx::test::CommandResult;

Outcome Execute(const std::string& command) { return zx::test::RunCommand(command); }

TEST(LmSensorsRoot, CollectionsFromTheMonitorsAnEmptyLogWithItsMarkerAndNoLight) {
  test::ScratchDir scratch("zxsensors");
  const std::string root = (scratch.path() / "root").string();
  const auto zxsim = [&](const std::string& a) {
    return Execute(std::string(ZX_ZXSIM) + " --root '" + root + "' " + a);
  };
  const auto zxwmi = [&](const std::string& a) {
    return Execute(std::string(ZX_ZXWMI) + " --root '" + root + "' " + a);
  };
  ASSERT_EQ(zxsim("init").status, 0);
  Outcome run = zxsim("platform sensors");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(zxsim("platform show").out.find("platform: sensors"), std::string::npos);

  // The collections are those the library reports on this machine (none on
  // a machine without hardware monitors), not the demo's.
  run = zxwmi("-o json --props InstanceID,GroupOperationalStatus enum ZX_SubsystemCollection");
  ASSERT_EQ(run.status, 0) << run.out;
  Status shown;
  for (const auto& item : nlohmann::json::parse(run.out)) {
    shown[item["InstanceID"]] = item["GroupOperationalStatus"][0];
  }
  EXPECT_EQ(shown, CollectionStatus(ReadSensorAlarms()));

  // The log is empty; a clear leaves its marker, which stays.
  run = zxwmi("-o json --props RecordID enum QRT_CommonLogEntry");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("RecordID"), std::string::npos) << run.out;
  run = zxwmi("-o json call 'QRT_CommonRecordLog.InstanceID=\"QRT:QRT_CommonRecordLog\"' ClearLog");
  EXPECT_NE(run.out.find("\"ReturnValue\": 0"), std::string::npos) << run.out;
  run = zxwmi("-o json --props RecordID enum QRT_CommonLogEntry");
  EXPECT_EQ(nlohmann::json::parse(run.out).size(), 1u) << run.out;

  // No identification light.
  run = zxwmi("-o json --props LocationIndicator enum ZX_WinComputerSystem");
  EXPECT_NE(run.out.find("\"LocationIndicator\": 0"), std::string::npos) << run.out;
}
#endif

}  // namespace
}  // namespace zx::lmsensors
