// The simulated operating system: values that a state root pins on the one
// Win32_OperatingSystem instance, so that tests and demos see the same
// operating system on every machine. Written by `zxsim os`, read by the
// host's Win32_OperatingSystem provider (win32_operating_system.h).
//
// They live in the root's registry, under HKLM\<kOperatingSystemSettingsKey>:
//
//   "Present"  REG_DWORD  0: there is no Win32_OperatingSystem instance at
//                         all; absent or any other value: there is one.
//   one value per pinnable property, named as the property:
//     Caption, Version                         REG_SZ
//     LastBootUpTime, InstallDate              REG_SZ, a DSP0004 datetime
//                                              ("yyyymmddHHMMSS.mmmmmm+UUU")
//     CurrentTimeZone                          REG_DWORD, the two's
//                                              complement of minutes from
//                                              UTC, -32768 to 32767
//     Distributed                              REG_DWORD, 0 or 1
//     FreePhysicalMemory, TotalVisibleMemorySize, TotalVirtualMemorySize,
//     FreeVirtualMemory, SizeStoredInPagingFiles,
//     FreeSpaceInPagingFiles                   REG_QWORD, kilobytes
//   A value of type REG_NONE pins the property to NULL, as an
//   instrumentation that cannot tell would leave it. A property without a
//   value is read from the running system. A value of another type, or
//   whose data do not fit (a datetime of the wrong form, a number out of
//   range), is not a pin: the property is read from the running system.
//
// Pinning Caption also changes Name, which is made from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/win32/registry.h"
#include "compat/wmi/cim_value.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kOperatingSystemSettingsKey[] =
    L"Software\\Tessaline\\Simulation\\OperatingSystem";
inline constexpr wchar_t kOperatingSystemPresentValue[] = L"Present";

enum class PinKind { kText, kDatetime, kSInt16, kBoolean, kUInt64 };

struct PinnableProperty {
  const wchar_t* name;
  PinKind kind;
};

// In the order the class declares them.
inline constexpr PinnableProperty kPinnableProperties[] = {
    {L"Caption", PinKind::kText},
    {L"Version", PinKind::kText},
    {L"CurrentTimeZone", PinKind::kSInt16},
    {L"Distributed", PinKind::kBoolean},
    {L"FreePhysicalMemory", PinKind::kUInt64},
    {L"TotalVisibleMemorySize", PinKind::kUInt64},
    {L"TotalVirtualMemorySize", PinKind::kUInt64},
    {L"FreeVirtualMemory", PinKind::kUInt64},
    {L"SizeStoredInPagingFiles", PinKind::kUInt64},
    {L"FreeSpaceInPagingFiles", PinKind::kUInt64},
    {L"LastBootUpTime", PinKind::kDatetime},
    {L"InstallDate", PinKind::kDatetime},
};

// A pinned value as the provider puts it.
struct Pin {
  bool null = false;
  std::wstring text;                 // kText, kDatetime
  long long number = 0;              // kSInt16; kBoolean: 0 or 1
  unsigned long long kilobytes = 0;  // kUInt64
};

// A datetime as a pin takes it: the DSP0004 point-in-time form with every
// digit given (an interval, or '*' fields, would not describe a moment).
// The fields must also name a day of the calendar and a time of that day.
inline bool IsPinnableDatetime(std::wstring_view text) {
  if (text.size() != 25 || !zx::wmi::IsDatetimeText(text)) return false;
  if (text[21] != L'+' && text[21] != L'-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 14 && i != 21 && (text[i] < L'0' || text[i] > L'9')) return false;
  }
  const auto field = [text](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - L'0');
    return value;
  };
  const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= days && field(8, 2) < 24 && field(10, 2) < 60 && field(12, 2) < 60;
}

// The pin a registry value of `type` with `data` makes for a property of
// `kind`; nullopt when it is not a pin (see above).
inline std::optional<Pin> DecodePin(PinKind kind, DWORD type, const std::vector<BYTE>& data) {
  Pin pin;
  if (type == REG_NONE) {
    pin.null = true;
    return pin;
  }
  switch (kind) {
    case PinKind::kText:
    case PinKind::kDatetime: {
      if (type != REG_SZ) return std::nullopt;
      auto text = zx::platform::RegistryStringFromBytes(data.data(), data.size());
      if (!text || (kind == PinKind::kDatetime && !IsPinnableDatetime(*text))) return std::nullopt;
      pin.text = std::move(*text);
      return pin;
    }
    case PinKind::kSInt16:
    case PinKind::kBoolean: {
      if (type != REG_DWORD || data.size() != sizeof(DWORD)) return std::nullopt;
      std::int32_t value = 0;
      std::memcpy(&value, data.data(), sizeof value);
      if (kind == PinKind::kSInt16 && (value < -32768 || value > 32767)) return std::nullopt;
      if (kind == PinKind::kBoolean && value != 0 && value != 1) return std::nullopt;
      pin.number = value;
      return pin;
    }
    case PinKind::kUInt64: {
      if (type != REG_QWORD || data.size() != sizeof(std::uint64_t)) return std::nullopt;
      std::uint64_t value = 0;
      std::memcpy(&value, data.data(), sizeof value);
      pin.kilobytes = value;
      return pin;
    }
  }
  return std::nullopt;
}

// A value under the settings key: its type and data; nullopt when the key
// or the value is not there.
struct SettingValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
inline std::optional<SettingValue> ReadOperatingSystemSetting(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOperatingSystemSettingsKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  SettingValue value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
  while (status == ERROR_SUCCESS) {
    value.data.assign(size, 0);
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    if (status != ERROR_MORE_DATA) break;
    status = ERROR_SUCCESS;  // grew meanwhile: again
  }
  value.data.resize(size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace zx::cimom::providers
