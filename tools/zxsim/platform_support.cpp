#include "tools/zxsim/platform_support.h"

#include <iostream>

#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "sim/health_device.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim {

zx::sim::HealthStore& PlatformStore() {
  RequireExistingRoot();
  zx::sim::RegisterHealthDriver();
  // The store object stays cached for the rest of the process.
  return *zx::sim::HealthStore::Open(zx::platform::StateRoot());
}

zx::sim::HealthStore& SimulatedStore(std::string_view what, const ServedElsewhere& instead) {
  RequireSimulatedPlatform(what, instead);
  return PlatformStore();
}

std::uint32_t ParseNumberArgument(const std::string& text, std::uint32_t limit, const char* what) {
  std::size_t pos = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos >= text.size()) throw UsageError(std::string(what) + " must be a number: " + text);
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit = 16;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) throw UsageError(std::string(what) + " must be a number: " + text);
    value = value * base + digit;
    if (value > limit) {
      throw UsageError(std::string(what) + " is at most " + std::to_string(limit) + ": " + text);
    }
  }
  return static_cast<std::uint32_t>(value);
}

void AdvanceVolatileCounter(const wchar_t* key_path, const wchar_t* value) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_READ | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw Failure("cannot open HKLM\\" + Narrow(key_path) + ": " +
                  ErrorText(static_cast<DWORD>(status)));
  }
  DWORD counter = 0, type = 0, size = sizeof counter;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&counter), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof counter) {
    counter = 0;
  }
  ++counter;
  status = RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&counter),
                          sizeof counter);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    throw Failure("cannot advance " + Narrow(value) + ": " + ErrorText(static_cast<DWORD>(status)));
  }
}

void SignalLogReaders(const std::string& change) {
  try {
    AdvanceVolatileCounter(kSensorIndicationKey, kLogEventCounter);
  } catch (const std::exception& e) {
    std::cerr << "zxsim: warning: " << change << ", but the change counters could not be advanced ("
              << e.what() << "); a running host sees it once it reads the log again\n";
  }
}

}  // namespace zxsim
