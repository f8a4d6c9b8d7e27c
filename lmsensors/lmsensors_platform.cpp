#include "lmsensors/lmsensors_platform.h"

#include <sensors/error.h>
#include <sensors/sensors.h>

#include "sim/platform_data.h"

namespace zx::lmsensors {
namespace {

// libsensors keeps process-wide state and is not made for threads.
std::mutex g_library;
bool g_initialised = false;

struct AlarmFlag {
  sensors_subfeature_type type;
  bool critical;
};

constexpr AlarmFlag kTemperatureFlags[] = {
    {SENSORS_SUBFEATURE_TEMP_ALARM, false},          {SENSORS_SUBFEATURE_TEMP_MAX_ALARM, false},
    {SENSORS_SUBFEATURE_TEMP_MIN_ALARM, false},      {SENSORS_SUBFEATURE_TEMP_CRIT_ALARM, true},
    {SENSORS_SUBFEATURE_TEMP_EMERGENCY_ALARM, true}, {SENSORS_SUBFEATURE_TEMP_LCRIT_ALARM, true},
    {SENSORS_SUBFEATURE_TEMP_FAULT, true},
};
constexpr AlarmFlag kFanFlags[] = {
    {SENSORS_SUBFEATURE_FAN_ALARM, false},
    {SENSORS_SUBFEATURE_FAN_MIN_ALARM, false},
    {SENSORS_SUBFEATURE_FAN_MAX_ALARM, false},
    {SENSORS_SUBFEATURE_FAN_FAULT, true},
};
constexpr AlarmFlag kVoltageFlags[] = {
    {SENSORS_SUBFEATURE_IN_ALARM, false},     {SENSORS_SUBFEATURE_IN_MIN_ALARM, false},
    {SENSORS_SUBFEATURE_IN_MAX_ALARM, false}, {SENSORS_SUBFEATURE_IN_LCRIT_ALARM, true},
    {SENSORS_SUBFEATURE_IN_CRIT_ALARM, true},
};

template <std::size_t N>
void ReadFlags(const sensors_chip_name* chip, const sensors_feature* feature,
               const AlarmFlag (&flags)[N], SensorAlarms& alarms) {
  for (const AlarmFlag& flag : flags) {
    const sensors_subfeature* sub = sensors_get_subfeature(chip, feature, flag.type);
    if (sub == nullptr || (sub->flags & SENSORS_MODE_R) == 0) continue;
    double value = 0;
    if (sensors_get_value(chip, sub->number, &value) != 0 || value == 0) continue;
    (flag.critical ? alarms.critical : alarms.warning) = true;
  }
}

}  // namespace

std::vector<SensorAlarms> ReadSensorAlarms() {
  std::lock_guard lock(g_library);
  if (!g_initialised) {
    if (const int rc = sensors_init(nullptr); rc != 0) {
      throw hostplatform::PlatformError(std::string("lm-sensors: ") + sensors_strerror(rc));
    }
    g_initialised = true;
  }
  std::vector<SensorAlarms> sensors;
  int chip_index = 0;
  while (const sensors_chip_name* chip = sensors_get_detected_chips(nullptr, &chip_index)) {
    int feature_index = 0;
    while (const sensors_feature* feature = sensors_get_features(chip, &feature_index)) {
      SensorAlarms alarms;
      switch (feature->type) {
        case SENSORS_FEATURE_TEMP:
          alarms.kind = SensorKind::kTemperature;
          ReadFlags(chip, feature, kTemperatureFlags, alarms);
          break;
        case SENSORS_FEATURE_FAN:
          alarms.kind = SensorKind::kFan;
          ReadFlags(chip, feature, kFanFlags, alarms);
          break;
        case SENSORS_FEATURE_IN:
          alarms.kind = SensorKind::kVoltage;
          ReadFlags(chip, feature, kVoltageFlags, alarms);
          break;
        default:
          continue;
      }
      sensors.push_back(alarms);
    }
  }
  return sensors;
}

LmSensorsPlatform::LmSensorsPlatform(std::filesystem::path root,
                                     std::shared_ptr<hostplatform::PlatformBackend> local)
    : root_(std::move(root)), local_(std::move(local)), index_(root_) {}

std::vector<hostplatform::HostedCollection> LmSensorsPlatform::Collections() {
  std::vector<hostplatform::HostedCollection> collections;
  for (const auto& [name, status] : CollectionStatus(ReadSensorAlarms())) {
    hostplatform::HostedCollection collection;
    collection.name = name;
    collection.group_status = std::vector<std::uint16_t>{status};
    collections.push_back(std::move(collection));
  }
  return collections;
}

std::optional<hostplatform::SmbiosTables> LmSensorsPlatform::Smbios(std::string& error) {
  // The root's tables: the host's own when the root says so (as the host
  // set-up does), else the image kept in the root.
  auto image = sim::CurrentSmbios(root_, error);
  if (!image) return std::nullopt;
  return hostplatform::SmbiosTables{image->major, image->minor, std::move(image->table)};
}

std::shared_ptr<zx::platform::DeviceBackend> LmSensorsPlatform::OpenHealthDevice() {
  auto self = shared_from_this();
  return ipmi::MakeIndexHealthDevice(self, [self]() {
    std::string error;
    return self->Smbios(error);
  });
}

ipmi::LogStateReply LmSensorsPlatform::SyncLog() {
  std::lock_guard lock(mutex_);
  ipmi::LogStateReply reply;
  reply.record_count = index_.ShownCount();
  reply.change_stamp = index_.ChangeStamp();
  reply.room = 0xFFFF;
  return reply;
}

std::optional<ipmi::IndexedRecord> LmSensorsPlatform::ReadRecord(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  return index_.ReadAtOrAfter(number);
}

std::uint32_t LmSensorsPlatform::AddRecord(std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  ipmi::SelIndex::Transaction transaction(index_);
  const std::uint32_t number = index_.AppendLocal(record);
  index_.BumpChangeStamp();
  transaction.Commit();
  return number;
}

bool LmSensorsPlatform::UpdateRecord(std::uint32_t number, std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  ipmi::SelIndex::Transaction transaction(index_);
  const bool replaced = index_.Replace(number, record);
  if (replaced) index_.BumpChangeStamp();
  transaction.Commit();
  return replaced;
}

void LmSensorsPlatform::ClearLog() {
  std::lock_guard lock(mutex_);
  ipmi::SelIndex::Transaction transaction(index_);
  index_.HideAll();
  index_.BumpChangeStamp();
  transaction.Commit();
}

}  // namespace zx::lmsensors
