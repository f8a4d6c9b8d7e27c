// The health device "VrqHlth" of the IPMI and lm-sensors platforms: the
// same channel, the same requests and replies as the simulated driver
// (sim/health_device.h). The log requests go to the platform's log (its
// index of records); ROM variables answer "no variable" (IPMI has none), a
// write fails as a ROM write fails; physical memory holds the host's SMBIOS
// tables. A request the controller cannot answer fails the DeviceIoControl
// call (ERROR_GEN_FAILURE), as a failing driver does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "compat/win32/devices.h"
#include "ipmi/sel_index.h"

namespace zx::ipmi {

// What the log-state reply carries.
struct LogStateReply {
  std::uint32_t record_count = 0;
  std::uint32_t change_stamp = 0;
  std::uint32_t room = 0;
};

// The management log a health device serves (the IPMI platform's, from the
// SEL and its index; the lm-sensors platform's, from the index alone). Each
// may throw; the device then fails the request.
class HealthLog {
 public:
  virtual ~HealthLog() = default;
  virtual LogStateReply SyncLog() = 0;
  virtual std::optional<IndexedRecord> ReadRecord(std::uint32_t number) = 0;
  virtual std::uint32_t AddRecord(std::span<const std::uint8_t> record) = 0;
  virtual bool UpdateRecord(std::uint32_t number, std::span<const std::uint8_t> record) = 0;
  virtual void ClearLog() = 0;
};

std::shared_ptr<zx::platform::DeviceBackend> MakeIndexHealthDevice(std::shared_ptr<HealthLog> log);

}  // namespace zx::ipmi
