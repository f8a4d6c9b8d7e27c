// The health device "VrqHlth" of the IPMI and lm-sensors platforms: the
// same channel, the same requests and replies as the simulated driver
// (sim/health_device.h). The log requests go to the platform's log (its
// index of records). IPMI keeps no ROM variables: the asset tag's variable
// VRHLS2 answers with the SMBIOS chassis asset tag, every other variable is
// "no variable", and every write fails as a ROM write fails. Physical memory
// holds the platform's SMBIOS tables. A request the controller cannot answer fails the
// DeviceIoControl call (ERROR_GEN_FAILURE), as a failing driver does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "compat/win32/devices.h"
#include "hostplatform/platform_backend.h"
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

// The platform's SMBIOS tables, asked for per request; nullopt when there
// are none.
using SmbiosSource = std::function<std::optional<hostplatform::SmbiosTables>()>;

std::shared_ptr<zx::platform::DeviceBackend> MakeIndexHealthDevice(std::shared_ptr<HealthLog> log,
                                                                   SmbiosSource smbios);

}  // namespace zx::ipmi
