// Reading other WMI classes: one query in one namespace, with the gate on
// the platform's management data store.
//
// The management data store serves a set of root\wmi classes (fans, power
// supplies, temperature sensors, memory, the identification light, ...).
// While it has no data its classes would answer with stale or empty
// instances, so queries of them are not run when the store reports itself
// unavailable; the module then raises the change counters of the hardware
// it stands for, so that every list watching them rebuilds once the store
// is back.
#pragma once

#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/hresult.h"
#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"

namespace zx::framework {

using WmiObjects = std::vector<zx::com::ComPtr<IWbemClassObject>>;

inline constexpr DWORD kDefaultQueryTimeoutMs = 30000;

// The root\wmi classes of the data store, upper case, matched as substrings
// of the upper-cased query.
inline constexpr const wchar_t* kDataStoreClasses[] = {
    L"QUELVANINFO",     L"MEMORYBOARDINFO", L"MEMORYDIMMINFO",      L"POWERMETERINFO",
    L"POWERSUPPLYINFO", L"RESMEMINFO",      L"TEMPSENSORINFO",      L"UIDLIGHTINFO",
    L"VIGRELINFO",      L"BMCDEVICEINFO",   L"BMCLANPARAMETERINFO", L"FANINFO",
};

// The counters raised by one when the store is found unavailable.
struct ChangeCounter {
  const wchar_t* key;  // under HKEY_LOCAL_MACHINE, volatile
  const wchar_t* value;
};
inline constexpr wchar_t kSensorHardwareIndicationKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
inline constexpr wchar_t kMemoryIndicationKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_MemoryIndication";
inline constexpr wchar_t kSystemHardwareIndicationKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SystemHardwareIndication";
inline constexpr ChangeCounter kDataStoreCounters[] = {
    {kSensorHardwareIndicationKey, L"ZX_FanEvent"},
    {kSensorHardwareIndicationKey, L"ZX_PowerSupplyEvent"},
    {kSensorHardwareIndicationKey, L"ZX_TempSensorFailureEvent"},
    {kMemoryIndicationKey, L"ZX_MemoryEvent"},
    {kSystemHardwareIndicationKey, L"ZX_VigrelStateChangeEvent"},
};

// Runs the WQL `query` in `name_space` and appends the objects to *objects
// (emptied first) in the order WMI returns them. `query` is upper-cased in
// place. A query of a data-store class in root\wmi is not run while the
// store is unavailable: WBEM_S_NO_ERROR and no objects.
//
// `services` is a connection to the namespace to use; without one the
// administrative locator connects. Each read from the enumerator waits at
// most `timeout_ms` (0: without limit). The result is WBEM_S_NO_ERROR, or
// WBEM_S_TIMEDOUT when a read timed out; a failure to connect, to run the
// query or to read is not reported: the list holds what was read before it,
// and callers judge by the number of objects.
HRESULT WmiQuery(LPCWSTR name_space, std::wstring& query, WmiObjects* objects,
                 IWbemServices* services = nullptr, DWORD timeout_ms = kDefaultQueryTimeoutMs);

// Whether the query names a data-store class and the namespace is root\wmi.
bool IsDataStoreQuery(LPCWSTR name_space, const std::wstring& upper_query);

// Asks root\wmi's DataStoreStatus (the last "DataAvailable" read wins).
// When the answer is "not available", raises each counter of
// kDataStoreCounters by one. A connection or query failure answers
// "available".
bool IsDataStoreAvailable(DWORD timeout_ms);

}  // namespace zx::framework
