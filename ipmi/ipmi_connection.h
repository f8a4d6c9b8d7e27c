// One session with the management controller, through FreeIPMI's library:
// in-band through the kernel's IPMI device, or IPMI 2.0 RMCP+ over the
// network. The same requests travel either way; only the opening differs.
//
// The connection opens on first use and again after a failure, so a
// controller that stopped answering is tried afresh by the next request.
// Every request counts in RequestCount() (the benchmark reads it). A failed
// request throws IpmiError with the library's reason or the completion code.
// Not thread-safe: the owner serialises its use.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostplatform/platform_backend.h"
#include "hostplatform/platform_choice.h"

struct ipmi_ctx;
struct ipmi_sdr_ctx;
struct ipmi_sensor_read_ctx;
struct ipmi_interpret_ctx;

namespace zx::ipmi {

class IpmiError : public hostplatform::PlatformError {
 public:
  using PlatformError::PlatformError;
};

// The controller answered, with an error completion code (the session is
// still good).
class IpmiCompletionError : public IpmiError {
 public:
  using IpmiError::IpmiError;
};

// The library flags of the workaround names platform.conf accepts.
unsigned WorkaroundFlags(const std::vector<std::string>& names);

inline constexpr std::uint16_t kSelFirstRecord = 0x0000;
inline constexpr std::uint16_t kSelLastRecord = 0xFFFF;
inline constexpr std::size_t kSelRecordSize = 16;
using SelBytes = std::array<std::uint8_t, kSelRecordSize>;

struct SelInfo {
  std::uint16_t entries = 0;
  std::uint32_t last_add = 0;    // most recent addition time stamp
  std::uint32_t last_erase = 0;  // most recent erase time stamp
  std::uint16_t free_bytes = 0;
};

struct SelEntry {
  std::uint16_t next_id = kSelLastRecord;
  SelBytes bytes{};
  std::uint16_t id() const { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }
};

// A sensor of the SDR repository, with what the event-log records and the
// collections need of it.
struct Sensor {
  std::uint8_t owner_id = 0;  // the generator's slave address (bit 0 clear) or software id
  std::uint8_t number = 0;
  std::uint8_t type = 0;
  std::uint8_t event_reading_type = 0;
  std::string name;
  // Threshold sensors with readings in a linear form: conversion of raw
  // values into "85.00 degrees C".
  bool convertible = false;
  std::int8_t r_exponent = 0, b_exponent = 0;
  std::int16_t m = 0, b = 0;
  std::uint8_t linearization = 0, analog_data_format = 0;
  std::string units;
  std::vector<std::uint8_t> record;  // the SDR itself
};

// A sensor's state: thresholds by the comparison bits of its reading (any
// non-critical one a warning, whatever the sensor type), redundancy sensors
// by their state (lost or degraded a warning), other discrete sensors as the
// library's interpretation rules judge them.
enum class SensorState { kNominal, kWarning, kCritical, kUnknown, kUnreadable };

// The chassis identify state, when the controller reports one.
enum class IdentifyState { kOff, kTimedOn, kIndefiniteOn };

class IpmiConnection {
 public:
  IpmiConnection(hostplatform::IpmiSettings settings, std::filesystem::path sdr_cache);
  IpmiConnection(const IpmiConnection&) = delete;
  IpmiConnection& operator=(const IpmiConnection&) = delete;
  ~IpmiConnection();

  SelInfo GetSelInfo();
  std::uint16_t ReserveSel();
  // The whole record `id` (kSelFirstRecord for the first).
  SelEntry GetSelEntry(std::uint16_t id);
  // Clears the log under a fresh reservation and waits until the controller
  // reports the erasure complete.
  void ClearSel();

  // nullopt when the controller does not report its identify state.
  std::optional<IdentifyState> GetIdentifyState();
  // interval 0 turns it off; force keeps it on until turned off.
  void ChassisIdentify(std::uint8_t interval_seconds, bool force);

  // The SDR repository's sensors (the cache file is made anew when the
  // repository changed since it was written).
  const std::vector<Sensor>& Sensors();
  SensorState ReadSensorState(const Sensor& sensor);
  // The library's judgement of an event record: nominal, warning, critical.
  SensorState InterpretSelRecord(const SelBytes& record);

  std::uint64_t RequestCount() const { return requests_; }
  // Drops the session (the next request opens a new one).
  void Close();

 private:
  void Open();
  [[noreturn]] void Fail(const std::string& what);
  void LoadSensors();
  void LoadInterpretationRules();

  hostplatform::IpmiSettings settings_;
  std::filesystem::path sdr_cache_;
  ipmi_ctx* ctx_ = nullptr;
  bool open_ = false;
  ipmi_sdr_ctx* sdr_ = nullptr;
  ipmi_sensor_read_ctx* sensor_read_ = nullptr;
  ipmi_interpret_ctx* interpret_ = nullptr;
  std::vector<Sensor> sensors_;
  bool sensors_loaded_ = false;
  std::uint64_t requests_ = 0;
};

}  // namespace zx::ipmi
