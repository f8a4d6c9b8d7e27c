#include "cimom/providers/win32_operating_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "cimom/providers/win32_operating_system_settings.h"
#include "compat/com/bstr.h"
#include "compat/com/object_root.h"
#include "compat/com/variant.h"
#include "compat/win32/clock.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

// 1980-01-01T00:00:00Z: no evidence of an installation is older.
constexpr std::time_t kEarliestInstallTime = 315532800;

std::optional<std::string> ReadFileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Calls `line` for each line of `text`.
template <class Line>
void ForEachLine(std::string_view text, Line&& line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<unsigned long long> ParseUnsigned(std::string_view text) {
  text = Trim(text);
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// An os-release value after the '=': unquoted as the shell would.
std::string Unquote(std::string_view raw) {
  raw = Trim(raw);
  std::string value;
  char quote = '\0';
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\0' && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != '\0' && c == quote) {
      quote = '\0';
    } else if (quote != '\'' && c == '\\' && i + 1 < raw.size() &&
               (quote == '\0' ||
                std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos)) {
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return value;
}

std::optional<std::time_t> Evidence(std::time_t when) {
  if (when <= kEarliestInstallTime) return std::nullopt;
  return when;
}

std::wstring Caption() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = ReadFileText(file)) {
      if (auto name = OsReleaseValue(*text, "PRETTY_NAME"); name && !name->empty()) {
        return text::FromUtf8(*name);
      }
    }
  }
  return L"Linux";
}

std::wstring KernelRelease() {
  if (const auto text = ReadFileText("/proc/sys/kernel/osrelease")) {
    if (const auto release = Trim(*text); !release.empty()) return text::FromUtf8(release);
  }
  utsname uts{};
  return uname(&uts) == 0 ? text::FromUtf8(uts.release) : L"";
}

std::wstring NetBiosComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameExW(ComputerNameNetBIOS, name, &size) == FALSE) return L"";
  return std::wstring(name, size);
}

com::Variant Kilobytes(unsigned long long value) { return com::Variant(std::to_wstring(value)); }

// The value a pin puts; VT_EMPTY for a pin to NULL.
com::Variant PinValue(PinKind kind, const Pin& pin) {
  if (pin.null) return com::Variant();
  switch (kind) {
    case PinKind::kText:
    case PinKind::kDatetime:
      return com::Variant(pin.text);
    case PinKind::kSInt16:
      return com::Variant(static_cast<int>(pin.number));
    case PinKind::kBoolean:
      return com::Variant(pin.number != 0);
    case PinKind::kUInt64:
      return Kilobytes(pin.kilobytes);
  }
  return com::Variant();
}

bool IsPresent() {
  const auto present = ReadOperatingSystemSetting(kOperatingSystemPresentValue);
  if (!present || present->type != REG_DWORD || present->data.size() != sizeof(DWORD)) return true;
  DWORD value = 0;
  std::memcpy(&value, present->data.data(), sizeof value);
  return value != 0;
}

}  // namespace

std::optional<MemoryFigures> ParseMeminfo(std::string_view text) {
  std::map<std::string, unsigned long long, std::less<>> fields;
  ForEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = Trim(line.substr(colon + 1));
    // Figures are "<number> kB"; the few without a unit are counts.
    if (rest.size() < 3 || rest.substr(rest.size() - 3) != " kB") return;
    if (const auto value = ParseUnsigned(rest.substr(0, rest.size() - 3))) {
      fields[std::string(line.substr(0, colon))] = *value;
    }
  });
  const auto field = [&](std::string_view name) -> std::optional<unsigned long long> {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  const auto total = field("MemTotal");
  auto available = field("MemAvailable");
  if (!available) available = field("MemFree");
  const auto swap_total = field("SwapTotal");
  const auto swap_free = field("SwapFree");
  if (!total || !available || !swap_total || !swap_free) return std::nullopt;
  return MemoryFigures{*total, *available, *swap_total, *swap_free};
}

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  ForEachLine(text, [&](std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != key) return;
    value = Unquote(line.substr(equals + 1));
  });
  return value;
}

std::optional<std::time_t> ParseBootTime(std::string_view proc_stat) {
  std::optional<std::time_t> boot;
  ForEachLine(proc_stat, [&](std::string_view line) {
    if (line.substr(0, 6) != "btime ") return;
    if (const auto value = ParseUnsigned(line.substr(6))) boot = static_cast<std::time_t>(*value);
  });
  return boot;
}

std::optional<std::string> RootFileSystemSource(std::string_view mounts) {
  const auto field = [](std::string_view& line) {
    const auto end = line.find(' ');
    std::string_view raw = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    // The kernel writes space, tab, newline and backslash as \ooo.
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
          raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
        value += static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 +
                                   (raw[i + 3] - '0'));
        i += 3;
      } else {
        value += raw[i];
      }
    }
    return value;
  };
  std::optional<std::string> source;
  ForEachLine(mounts, [&](std::string_view line) {
    std::string device = field(line);
    if (field(line) == "/") source = std::move(device);
  });
  return source;
}

int UtcOffsetMinutes(std::time_t when) {
  tzset();
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::wstring CimDatetime(std::time_t when) {
  tzset();
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return L"";
  // The datetime form has four year digits and three of offset minutes.
  if (local.tm_year + 1900 < 0 || local.tm_year + 1900 > 9999) return L"";
  const long offset = local.tm_gmtoff / 60;
  if (offset < -999 || offset > 999) return L"";
  wchar_t text[32];
  std::swprintf(text, 32, L"%04d%02d%02d%02d%02d%02d.000000%lc%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<wint_t>(offset < 0 ? L'-' : L'+'), offset < 0 ? -offset : offset);
  return text;
}

std::optional<std::time_t> InstallTime() {
  struct statx root {};
  const bool have_root = statx(AT_FDCWD, "/", 0, STATX_BTIME | STATX_CTIME, &root) == 0;
  if (have_root && (root.stx_mask & STATX_BTIME) != 0) {
    if (const auto when = Evidence(static_cast<std::time_t>(root.stx_btime.tv_sec))) return when;
  }
  struct stat machine_id {};
  if (stat("/etc/machine-id", &machine_id) == 0) {
    if (const auto when = Evidence(machine_id.st_mtim.tv_sec)) return when;
  }
  if (have_root && (root.stx_mask & STATX_CTIME) != 0) {
    return Evidence(static_cast<std::time_t>(root.stx_ctime.tv_sec));
  }
  return std::nullopt;
}

HRESULT OperatingSystemProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kWin32OperatingSystemClass)) return WBEM_E_INVALID_CLASS;
  if (!IsPresent()) return WBEM_S_NO_ERROR;

  // The running system's values of the pinnable properties; VT_EMPTY for
  // one the system does not give.
  std::map<std::wstring, com::Variant> values;
  values[L"Caption"] = com::Variant(Caption());
  values[L"Version"] = com::Variant(KernelRelease());
  const auto now = std::chrono::system_clock::to_time_t(platform::CurrentClock().Now());
  values[L"CurrentTimeZone"] = com::Variant(UtcOffsetMinutes(now));
  values[L"Distributed"] = com::Variant(false);
  if (const auto text = ReadFileText("/proc/meminfo")) {
    if (const auto memory = ParseMeminfo(*text)) {
      values[L"TotalVisibleMemorySize"] = Kilobytes(memory->total);
      values[L"FreePhysicalMemory"] = Kilobytes(memory->available);
      values[L"SizeStoredInPagingFiles"] = Kilobytes(memory->swap_total);
      values[L"FreeSpaceInPagingFiles"] = Kilobytes(memory->swap_free);
      values[L"TotalVirtualMemorySize"] = Kilobytes(memory->total + memory->swap_total);
      values[L"FreeVirtualMemory"] = Kilobytes(memory->available + memory->swap_free);
    }
  }
  std::optional<std::time_t> boot;
  if (const auto text = ReadFileText("/proc/stat")) boot = ParseBootTime(*text);
  if (boot) {
    if (auto text = CimDatetime(*boot); !text.empty())
      values[L"LastBootUpTime"] = com::Variant(text);
  }
  // Without any evidence of its own, the system was installed no later
  // than it last started.
  std::optional<std::time_t> installed = InstallTime();
  if (!installed) installed = boot;
  if (installed) {
    if (auto text = CimDatetime(*installed); !text.empty()) {
      values[L"InstallDate"] = com::Variant(text);
    }
  }
  for (const PinnableProperty& property : kPinnableProperties) {
    const auto setting = ReadOperatingSystemSetting(property.name);
    if (!setting) continue;
    if (const auto pin = DecodePin(property.kind, setting->type, setting->data)) {
      values[property.name] = PinValue(property.kind, *pin);
    }
  }

  std::wstring caption;
  if (const com::Variant& value = values[L"Caption"]; value.vt == VT_BSTR) {
    caption.assign(value.bstrVal, SysStringLen(value.bstrVal));
  }
  std::string root_source;
  if (const auto mounts = ReadFileText("/proc/self/mounts")) {
    root_source = RootFileSystemSource(*mounts).value_or("");
  }
  values[L"Name"] = com::Variant(caption + L"|/|" + text::FromUtf8(root_source));
  values[L"CSName"] = com::Variant(NetBiosComputerName());
  values[L"CreationClassName"] = com::Variant(kWin32OperatingSystemClass);
  values[L"CSCreationClassName"] = com::Variant(kWin32ComputerSystemClass);

  com::ComPtr<IWbemClassObject> instance;
  if (const HRESULT hr = Spawn(kWin32OperatingSystemClass, instance); FAILED(hr)) return hr;
  for (auto& [name, value] : values) {
    if (value.vt == VT_EMPTY) continue;
    if (const HRESULT hr = instance->Put(name.c_str(), 0, &value, 0); FAILED(hr)) return hr;
  }
  out->push_back(std::move(instance));
  return WBEM_S_NO_ERROR;
}

HRESULT CreateOperatingSystemProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<OperatingSystemProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
