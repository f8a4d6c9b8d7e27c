// zxsim os: the simulated operating system, that is what the host's
// Win32_OperatingSystem instance shows (cimom/providers/
// win32_operating_system_settings.h has the layout in the registry).
//
//   os show                   every pinnable property: its pin, or "live"
//                             (read from the running system); whether the
//                             instance is there; the simulated Windows
//                             version
//   os set NAME VALUE         pins a property: Caption and Version take any
//                             text, LastBootUpTime and InstallDate a
//                             datetime (yyyymmddHHMMSS.mmmmmm+UUU),
//                             CurrentTimeZone minutes from UTC (-32768 to
//                             32767), Distributed true or false, the memory
//                             and paging-file figures kilobytes
//   os null NAME              pins a property to NULL
//   os clear [NAME]           removes one pin, or every pin and the absence
//   os absent | os present    removes the instance, or brings it back
//   os windows VERSION|off    simulates Windows MAJOR.MINOR[.BUILD] (what
//                             the system's version information answers), or
//                             stops simulating it
// NAME ignores letter case.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cimom/providers/win32_operating_system_settings.h"
#include "compat/win32/errors.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "compat/win32/version.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::os_commands {
namespace {

namespace p = zx::cimom::providers;

const std::wstring& WindowsVersionKey() {
  static const std::wstring key = std::wstring(zx::platform::kSimulationKey) + L"\\WindowsVersion";
  return key;
}

const p::PinnableProperty& Property(const std::string& name) {
  for (const p::PinnableProperty& property : p::kPinnableProperties) {
    if (zx::text::EqualsIgnoreCase(property.name, Widen(name))) return property;
  }
  std::string known;
  for (const p::PinnableProperty& property : p::kPinnableProperties) {
    known += " " + Narrow(property.name);
  }
  throw UsageError("no pinnable property \"" + name + "\"; the properties are:" + known);
}

HKEY CreateKey(const std::wstring& path) {
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw Failure("cannot create HKLM\\" + Narrow(path) + ": " +
                  ErrorText(static_cast<DWORD>(status)));
  }
  return key;
}

void SetValue(const std::wstring& path, const wchar_t* name, DWORD type,
              const std::vector<BYTE>& data) {
  HKEY key = CreateKey(path);
  const LSTATUS status =
      RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    throw Failure("cannot write " + Narrow(name) + ": " + ErrorText(static_cast<DWORD>(status)));
  }
}

template <class T>
std::vector<BYTE> Bytes(T value) {
  std::vector<BYTE> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return data;
}

template <class T>
T ParseInteger(const std::string& text, T low, T high, const std::string& what) {
  long long value = 0;
  unsigned long long unsigned_value = 0;
  const char* end = text.data() + text.size();
  std::from_chars_result parsed{};
  if constexpr (std::is_signed_v<T>) {
    parsed = std::from_chars(text.data(), end, value);
  } else {
    parsed = std::from_chars(text.data(), end, unsigned_value);
  }
  if (text.empty() || parsed.ptr != end || parsed.ec == std::errc::invalid_argument) {
    throw UsageError(what + " must be a number: " + text);
  }
  if constexpr (std::is_signed_v<T>) {
    if (parsed.ec == std::errc::result_out_of_range || value < low || value > high) {
      throw UsageError(what + " must be from " + std::to_string(low) + " to " +
                       std::to_string(high) + ": " + text);
    }
    return static_cast<T>(value);
  } else {
    if (parsed.ec == std::errc::result_out_of_range || unsigned_value < low ||
        unsigned_value > high) {
      throw UsageError(what + " must be from " + std::to_string(low) + " to " +
                       std::to_string(high) + ": " + text);
    }
    return static_cast<T>(unsigned_value);
  }
}

void Set(const std::string& name, const std::string& value) {
  RequireExistingRoot();
  const p::PinnableProperty& property = Property(name);
  const std::string what = Narrow(property.name);
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  switch (property.kind) {
    case p::PinKind::kText:
      if (value.find('\0') != std::string::npos) throw UsageError(what + " holds a NUL");
      type = REG_SZ;
      data = zx::platform::RegistryStringBytes(Widen(value));
      break;
    case p::PinKind::kDatetime:
      if (!p::IsPinnableDatetime(Widen(value))) {
        throw UsageError(what +
                         " must be a datetime yyyymmddHHMMSS.mmmmmm+UUU (or -UUU): " + value);
      }
      type = REG_SZ;
      data = zx::platform::RegistryStringBytes(Widen(value));
      break;
    case p::PinKind::kSInt16:
      type = REG_DWORD;
      data = Bytes(ParseInteger<std::int32_t>(value, -32768, 32767, what));
      break;
    case p::PinKind::kBoolean: {
      const std::wstring wide = Widen(value);
      bool flag = false;
      if (zx::text::EqualsIgnoreCase(wide, L"true") || wide == L"1") {
        flag = true;
      } else if (!zx::text::EqualsIgnoreCase(wide, L"false") && wide != L"0") {
        throw UsageError(what + " must be true or false: " + value);
      }
      type = REG_DWORD;
      data = Bytes(static_cast<DWORD>(flag ? 1 : 0));
      break;
    }
    case p::PinKind::kUInt64:
      type = REG_QWORD;
      data = Bytes(ParseInteger<std::uint64_t>(value, 0, UINT64_MAX, what + " (kilobytes)"));
      break;
  }
  SetValue(p::kOperatingSystemSettingsKey, property.name, type, data);
  std::cout << what << " pinned to " << value << "\n";
}

void Null(const std::string& name) {
  RequireExistingRoot();
  const p::PinnableProperty& property = Property(name);
  SetValue(p::kOperatingSystemSettingsKey, property.name, REG_NONE, {});
  std::cout << Narrow(property.name) << " pinned to NULL\n";
}

void Clear(const std::optional<std::string>& name) {
  RequireExistingRoot();
  if (!name) {
    const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, p::kOperatingSystemSettingsKey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      throw Failure("cannot remove the pins: " + ErrorText(static_cast<DWORD>(status)));
    }
    std::cout << "every property read from the running system; the instance is present\n";
    return;
  }
  const p::PinnableProperty& property = Property(*name);
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, p::kOperatingSystemSettingsKey, 0, KEY_WRITE, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, property.name);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    throw Failure("cannot remove the pin of " + Narrow(property.name) + ": " +
                  ErrorText(static_cast<DWORD>(status)));
  }
  std::cout << Narrow(property.name)
            << (status == ERROR_SUCCESS ? " read from the running system\n" : " was not pinned\n");
}

void SetPresent(bool present) {
  RequireExistingRoot();
  SetValue(p::kOperatingSystemSettingsKey, p::kOperatingSystemPresentValue, REG_DWORD,
           Bytes(static_cast<DWORD>(present ? 1 : 0)));
  std::cout << (present ? "Win32_OperatingSystem has its instance\n"
                        : "Win32_OperatingSystem has no instance\n");
}

void Windows(const std::string& version) {
  RequireExistingRoot();
  if (zx::text::EqualsIgnoreCase(Widen(version), L"off")) {
    const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, WindowsVersionKey().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      throw Failure("cannot remove the Windows version: " + ErrorText(static_cast<DWORD>(status)));
    }
    std::cout << "the system's version information is the kernel's again\n";
    return;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) {
    throw UsageError("VERSION must be MAJOR.MINOR or MAJOR.MINOR.BUILD, or off: " + version);
  }
  const char* names[] = {"MAJOR", "MINOR", "BUILD"};
  const wchar_t* values[] = {L"Major", L"Minor", L"Build"};
  DWORD numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    numbers[i] =
        ParseInteger<DWORD>(parts[i], 0, 0xFFFFFFFFu, std::string("VERSION's ") + names[i]);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    SetValue(WindowsVersionKey(), values[i], REG_DWORD, Bytes(numbers[i]));
  }
  std::cout << "Windows " << numbers[0] << "." << numbers[1] << "." << numbers[2] << " simulated\n";
}

void Show() {
  RequireExistingRoot();
  const auto present = p::ReadOperatingSystemSetting(p::kOperatingSystemPresentValue);
  bool absent = false;
  if (present && present->type == REG_DWORD && present->data.size() == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, present->data.data(), sizeof value);
    absent = value == 0;
  }
  std::cout << "Win32_OperatingSystem: " << (absent ? "no instance" : "one instance") << "\n";
  for (const p::PinnableProperty& property : p::kPinnableProperties) {
    std::string state = "live";
    if (const auto setting = p::ReadOperatingSystemSetting(property.name)) {
      const auto pin = p::DecodePin(property.kind, setting->type, setting->data);
      if (!pin) {
        state = "live (the value in the registry is not a pin for this property)";
      } else if (pin->null) {
        state = "NULL";
      } else {
        switch (property.kind) {
          case p::PinKind::kText:
          case p::PinKind::kDatetime:
            state = "\"" + Narrow(pin->text) + "\"";
            break;
          case p::PinKind::kSInt16:
            state = std::to_string(pin->number);
            break;
          case p::PinKind::kBoolean:
            state = pin->number != 0 ? "true" : "false";
            break;
          case p::PinKind::kUInt64:
            state = std::to_string(pin->kilobytes) + " kB";
            break;
        }
      }
    }
    std::cout << "  " << Narrow(property.name) << std::string(26 - std::wcslen(property.name), ' ')
              << state << "\n";
  }
  if (zx::platform::IsSimulatedWindows()) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExW(&info);
    std::cout << "Windows version: " << info.dwMajorVersion << "." << info.dwMinorVersion << "."
              << info.dwBuildNumber << " (simulated)\n";
  } else {
    std::cout << "Windows version: not simulated (the running Linux system)\n";
  }
}

void Setup(CLI::App& app) {
  auto* os = app.add_subcommand("os", "Pin what the host's Win32_OperatingSystem shows");
  os->require_subcommand(1);

  os->add_subcommand("show", "Show the pins, the instance and the Windows version")->callback([] {
    Select(Show);
  });

  struct SetArgs {
    std::string name, value;
  };
  auto set_args = std::make_shared<SetArgs>();
  auto* set = os->add_subcommand("set", "Pin a property to a value");
  set->add_option("NAME", set_args->name, "The property (see os show)")->required();
  set->add_option("VALUE", set_args->value, "Its value")->required();
  set->callback([set_args] {
    const SetArgs copy = *set_args;
    Select([copy] { Set(copy.name, copy.value); });
  });

  auto null_name = std::make_shared<std::string>();
  auto* null = os->add_subcommand("null", "Pin a property to NULL");
  null->add_option("NAME", *null_name, "The property (see os show)")->required();
  null->callback([null_name] {
    const std::string copy = *null_name;
    Select([copy] { Null(copy); });
  });

  auto clear_name = std::make_shared<std::optional<std::string>>();
  auto* clear = os->add_subcommand("clear", "Remove one pin, or all of them and the absence");
  clear->add_option("NAME", *clear_name, "The property; without it, everything");
  clear->callback([clear_name] {
    const std::optional<std::string> copy = *clear_name;
    Select([copy] { Clear(copy); });
  });

  os->add_subcommand("absent", "Win32_OperatingSystem has no instance")->callback([] {
    Select([] { SetPresent(false); });
  });
  os->add_subcommand("present", "Win32_OperatingSystem has its instance again")->callback([] {
    Select([] { SetPresent(true); });
  });

  auto version = std::make_shared<std::string>();
  auto* windows = os->add_subcommand("windows", "Simulate a Windows version, or stop (off)");
  windows->add_option("VERSION", *version, "MAJOR.MINOR[.BUILD], or off")->required();
  windows->callback([version] {
    const std::string copy = *version;
    Select([copy] { Windows(copy); });
  });
}

ZXSIM_COMMAND_GROUP("os", Setup);

}  // namespace
}  // namespace zxsim::os_commands
