// Shared pieces of the simulated platform's command groups (device, fault,
// log, rom, smbios): the health store of the state root, the change
// counters and number arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/health_store.h"
#include "tools/zxsim/simulated_only.h"

namespace zxsim {

// The simulated driver's store of the state root in force; the root must
// exist. The health driver is registered with the device layer, so the
// device can be opened afterwards.
zx::sim::HealthStore& PlatformStore();

// The same store for a command on `what`, a piece that only the simulated
// platform serves (its log, ROM variables, device and fault switches): on
// another platform the command fails as RequireSimulatedPlatform says,
// before the store is opened. (The SMBIOS settings in the store serve every
// platform; their commands use PlatformStore.)
zx::sim::HealthStore& SimulatedStore(std::string_view what, const ServedElsewhere& instead);

// The volatile change counters that the platform's agents advance when they
// log an event; the module's log reader watches them.
inline constexpr wchar_t kSensorIndicationKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
inline constexpr wchar_t kProcessorIndicationKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_ProcIndication";
inline constexpr wchar_t kLogEventCounter[] = L"ZX_IndicationToLogEvent";
inline constexpr wchar_t kProcessorEventCounter[] = L"ZX_ProcessorEvent";

// Raises the DWORD `value` in the volatile key `key_path` of HKLM by one
// (a missing or malformed value counts as 0). Failure on a registry error.
void AdvanceVolatileCounter(const wchar_t* key_path, const wchar_t* value);

// After a change of what the management log's readers are answered that
// the store has already made (the log cleared, the device or a fault
// switch turned on or off): advances ZX_IndicationToLogEvent, as the
// platform's agents do, so that a long-running host asks the driver again.
// The change stands whatever happens here, so a counter that cannot be
// advanced is a warning naming `change`, never a failure.
void SignalLogReaders(const std::string& change);

// A number written in decimal or with 0x in front, at most `limit`.
// UsageError naming `what` otherwise.
std::uint32_t ParseNumberArgument(const std::string& text, std::uint32_t limit, const char* what);

}  // namespace zxsim
