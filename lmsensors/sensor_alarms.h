// How a machine's own hardware monitors (lm-sensors) become subsystem
// collections: one collection per kind of sensor (temperatures, fans,
// voltages), its GroupOperationalStatus from the worst alarm flag of its
// sensors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zx::lmsensors {

enum class SensorKind { kTemperature, kFan, kVoltage };

// The alarm flags a sensor reports; absent flags count as clear.
struct SensorAlarms {
  SensorKind kind = SensorKind::kTemperature;
  // A critical, emergency or lower-critical alarm, or a fault (the sensor or
  // its fan failed).
  bool critical = false;
  // A plain alarm or a minimum / maximum alarm.
  bool warning = false;
};

std::string CollectionName(SensorKind kind);

// Collection name to GroupOperationalStatus: 6 (Error) with any critical
// alarm, 3 (Degraded) with any other alarm, 2 (OK) otherwise.
std::map<std::string, std::uint16_t> CollectionStatus(const std::vector<SensorAlarms>& sensors);

}  // namespace zx::lmsensors
