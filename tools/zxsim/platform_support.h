// Shared pieces of the simulated platform's command groups (device, fault,
// log, rom, smbios): the health store of the state root and number
// arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/health_store.h"

namespace zxsim {

// The simulated driver's store of the state root in force; the root must
// exist. The health driver is registered with the device layer, so the
// device can be opened afterwards.
zx::sim::HealthStore& PlatformStore();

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

// A number written in decimal or with 0x in front, at most `limit`.
// UsageError naming `what` otherwise.
std::uint32_t ParseNumberArgument(const std::string& text, std::uint32_t limit, const char* what);

}  // namespace zxsim
