#include "lmsensors/sensor_alarms.h"

#include <algorithm>

namespace zx::lmsensors {

std::string CollectionName(SensorKind kind) {
  switch (kind) {
    case SensorKind::kTemperature:
      return "Temperatures";
    case SensorKind::kFan:
      return "Fans";
    case SensorKind::kVoltage:
      return "Voltages";
  }
  return "Sensors";
}

std::map<std::string, std::uint16_t> CollectionStatus(const std::vector<SensorAlarms>& sensors) {
  // Ordered by severity: OK 2 < Degraded 3 < Error 6.
  std::map<std::string, std::uint16_t> status;
  for (const SensorAlarms& sensor : sensors) {
    const std::uint16_t own = sensor.critical ? 6 : sensor.warning ? 3 : 2;
    auto [slot, fresh] = status.emplace(CollectionName(sensor.kind), own);
    if (!fresh) slot->second = std::max(slot->second, own);
  }
  return status;
}

}  // namespace zx::lmsensors
