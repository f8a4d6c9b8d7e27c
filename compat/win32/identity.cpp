#include "compat/win32/identity.h"

#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/registry.h"
#include "compat/win32/text.h"

namespace {

struct RealNames {
  std::string host;
  std::string domain;
};

bool StartsWithLabel(const std::string& name, const std::string& host) {
  return name.size() > host.size() + 1 && name[host.size()] == '.' &&
         zx::text::EqualsIgnoreCase(zx::text::FromUtf8(name.substr(0, host.size())),
                                    zx::text::FromUtf8(host));
}

// The domain /etc/hosts gives the host: a line naming the host that also
// carries a name "host.domain".
std::string DomainFromHostsFile(const std::string& host) {
  std::ifstream in("/etc/hosts");
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address, name;
    std::vector<std::string> names;
    fields >> address;
    while (fields >> name) names.push_back(name);
    bool lists_host = false;
    for (const auto& n : names) {
      lists_host =
          lists_host || zx::text::EqualsIgnoreCase(zx::text::FromUtf8(n), zx::text::FromUtf8(host));
    }
    if (!lists_host) continue;
    for (const auto& n : names) {
      if (StartsWithLabel(n, host)) return n.substr(host.size() + 1);
    }
  }
  return {};
}

// The resolver's canonical name, waited for at most one second. The lookup
// runs on a thread of our own with the plain resolver; one that has not
// answered in time is left to finish on its own and its answer dropped (the
// state it writes to is shared with it, so nothing is freed under it).
std::string DomainFromResolver(const std::string& host) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::string canonical;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_family = AF_UNSPEC;
      addrinfo* result = nullptr;
      std::string canonical;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
        if (result->ai_canonname != nullptr) canonical = result->ai_canonname;
        freeaddrinfo(result);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->canonical = std::move(canonical);
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread to be had: no domain
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_signal.wait_for(lock, std::chrono::seconds(1), [&] { return lookup->done; })) {
    return {};
  }
  if (!StartsWithLabel(lookup->canonical, host)) return {};
  return lookup->canonical.substr(host.size() + 1);
}

RealNames ResolveRealNames(const std::string& full) {
  RealNames names;
  if (const auto dot = full.find('.'); dot != std::string::npos) {
    names.host = full.substr(0, dot);
    names.domain = full.substr(dot + 1);
    return names;
  }
  names.host = full;
  names.domain = DomainFromHostsFile(full);
  if (names.domain.empty() && !full.empty()) names.domain = DomainFromResolver(full);
  return names;
}

std::string FullHostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
  return buffer;
}

RealNames RealHostNames() {
  const std::string full = FullHostName();
  static std::mutex mutex;
  static std::map<std::string, RealNames> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(full);
  if (it == cache.end()) it = cache.emplace(full, ResolveRealNames(full)).first;
  return it->second;
}

std::optional<std::wstring> NameFor(COMPUTER_NAME_FORMAT format) {
  // The host's own names need no domain.
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      return zx::platform::NetBiosName(zx::platform::CurrentHostName());
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      return zx::platform::CurrentHostName();
    default:
      break;
  }
  const auto names = zx::platform::CurrentHostNames();
  switch (format) {
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      return names.domain;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      return names.domain.empty() ? names.host : names.host + L"." + names.domain;
    default:
      return std::nullopt;
  }
}

BOOL CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD size, DWORD too_small) {
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(too_small);
    return FALSE;
  }
  std::wmemcpy(buffer, name.data(), name.size());
  buffer[name.size()] = L'\0';
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

}  // namespace

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (nSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto name = NameFor(NameType);
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CopyName(*name, lpBuffer, nSize, ERROR_MORE_DATA);
}

BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (nSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CopyName(*NameFor(ComputerNameNetBIOS), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW);
}

namespace zx::platform {

HostNames CurrentHostNames() {
  const RealNames real = RealHostNames();
  HostNames names{zx::text::FromUtf8(real.host), zx::text::FromUtf8(real.domain)};
  if (auto host = ReadMachineString(kTcpipParametersKey, L"Hostname"); host && !host->empty()) {
    names.host = *host;
  }
  if (auto domain = ReadMachineString(kTcpipParametersKey, L"Domain")) names.domain = *domain;
  return names;
}

std::wstring CurrentHostName() {
  if (auto host = ReadMachineString(kTcpipParametersKey, L"Hostname"); host && !host->empty()) {
    return *host;
  }
  const std::string full = FullHostName();
  return zx::text::FromUtf8(full.substr(0, full.find('.')));
}

std::wstring NetBiosName(std::wstring_view host) {
  return zx::text::ToUpper(host.substr(0, MAX_COMPUTERNAME_LENGTH));
}

bool IsLocalMachineName(std::wstring_view machine) {
  if (machine.starts_with(L"\\\\")) machine.remove_prefix(2);
  if (machine.empty() || machine == L"." || zx::text::EqualsIgnoreCase(machine, L"localhost")) {
    return true;
  }
  const auto names = CurrentHostNames();
  const std::wstring fqdn = names.domain.empty() ? names.host : names.host + L"." + names.domain;
  return zx::text::EqualsIgnoreCase(machine, names.host) ||
         zx::text::EqualsIgnoreCase(machine, NetBiosName(names.host)) ||
         zx::text::EqualsIgnoreCase(machine, fqdn);
}

namespace {
std::optional<std::vector<BYTE>> ReadMachineValue(const wchar_t* key, const wchar_t* value,
                                                  DWORD* type) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(64);
  LSTATUS status = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(handle, value, nullptr, type, data.data(), &size);
    data.resize(size);
  }
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return data;
}
}  // namespace

std::optional<std::wstring> ReadMachineString(const wchar_t* key, const wchar_t* value) {
  DWORD type = REG_NONE;
  const auto data = ReadMachineValue(key, value, &type);
  if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return RegistryStringFromBytes(data->data(), data->size());
}

std::optional<DWORD> ReadMachineDword(const wchar_t* key, const wchar_t* value) {
  DWORD type = REG_NONE;
  const auto data = ReadMachineValue(key, value, &type);
  if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
  const auto& d = *data;
  return static_cast<DWORD>(d[0]) | (static_cast<DWORD>(d[1]) << 8) |
         (static_cast<DWORD>(d[2]) << 16) | (static_cast<DWORD>(d[3]) << 24);
}

}  // namespace zx::platform
