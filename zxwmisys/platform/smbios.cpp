#include "zxwmisys/platform/smbios.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <new>

#include "compat/com/guid.h"
#include "compat/win32/handles.h"
#include "compat/win32/text.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/framework/wmi_query.h"
#include "zxwmisys/platform/health_driver.h"

namespace zx::hw {
namespace {

// Bytes of the formatted areas the identity values read.
constexpr DWORD kSystemInformationBytes = 27;
constexpr DWORD kOemStringsBytes = 5;
constexpr DWORD kPhysicalIdentityBytes = 21;

constexpr std::size_t kEntryPointFieldsEnd = 0x1F;  // through the BCD revision at 1Eh

WORD Get16(const BYTE* at) { return static_cast<WORD>(at[0] | (at[1] << 8)); }

DWORD Get32(const BYTE* at) {
  return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8) |
         (static_cast<DWORD>(at[2]) << 16) | (static_cast<DWORD>(at[3]) << 24);
}

std::wstring Trim(const std::wstring& text) {
  const auto is_space = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::wstring(first, last) : std::wstring();
}

// A single-byte SMBIOS string widened with the thread's ANSI code page.
std::wstring Widen(const char* text, std::size_t length) {
  if (length == 0) return std::wstring();
  const int size = static_cast<int>(length);
  const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, text, size, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text, size, wide.data(), needed);
  return wide;
}

bool DeviceOpens() {
  HANDLE device = OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) return false;
  CloseHandle(device);
  return true;
}

bool QueryRawTables(std::vector<BYTE>& table) {
  std::wstring query = L"SELECT Size,SMBiosData FROM MSSmBios_RawSMBiosTables";
  zx::framework::WmiObjects objects;
  zx::framework::WmiQuery(L"root\\wmi", query, &objects);
  if (objects.empty() || !objects.front()) return false;
  IWbemClassObject* object = objects.front().Get();
  DWORD size = 0;
  if (FAILED(zx::framework::GetUInt32(object, L"Size", &size)) || size == 0) return false;
  try {
    table.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  DWORD count = size;
  return SUCCEEDED(zx::framework::GetUInt8Array(object, L"SMBiosData", table.data(), &count));
}

}  // namespace

std::optional<SmbiosEntryPoint> FindSmbiosEntryPoint(std::span<const BYTE> block) {
  for (std::size_t at = 0; at + kEntryPointFieldsEnd <= block.size(); at += 16) {
    const BYTE* ep = block.data() + at;
    if (std::memcmp(ep, "_SM_", 4) != 0) continue;
    const std::size_t length = ep[0x05];
    if (length != 0) {
      if (at + length > block.size()) continue;
      unsigned sum = 0;
      for (std::size_t i = 0; i < length; ++i) sum += ep[i];
      if ((sum & 0xFF) != 0) continue;
    }
    if (ep[0x06] * 256 + ep[0x07] < 513) continue;  // before 2.1
    SmbiosEntryPoint found;
    std::memcpy(found.bytes.data(), ep, found.bytes.size());
    found.table_length = Get16(ep + 0x16);
    found.table_address = Get32(ep + 0x18);
    found.structure_count = Get16(ep + 0x1C);
    found.bcd_revision = ep[0x1E];
    return found;
  }
  return std::nullopt;
}

std::wstring SmbiosUuidText(std::span<const BYTE, 16> uuid) {
  const bool all_zero = std::all_of(uuid.begin(), uuid.end(), [](BYTE b) { return b == 0x00; });
  const bool all_ones = std::all_of(uuid.begin(), uuid.end(), [](BYTE b) { return b == 0xFF; });
  if (all_zero || all_ones) return std::wstring();
  const UUID value = zx::com::GuidFromBytes(uuid);
  RPC_WSTR text = nullptr;
  if (UuidToStringW(&value, &text) != RPC_S_OK || text == nullptr) return std::wstring();
  std::wstring out(text);
  RpcStringFreeW(&text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return Trim(out);
}

SmbiosSources DefaultSmbiosSources() {
  return SmbiosSources{DeviceOpens, ReadPhysicalMemory, QueryRawTables};
}

bool CSmbiosTable::IsLoaded() {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool CSmbiosTable::Load(const SmbiosSources& sources) {
  std::lock_guard lock(mutex_);
  loaded_ = false;
  table_.clear();
  entry_point_.reset();
  kept_strings_.clear();
  try {
    if (!sources.device_opens || !sources.device_opens()) {
      std::vector<BYTE> table;
      if (sources.query_raw_tables && sources.query_raw_tables(table)) {
        table_ = std::move(table);
        loaded_ = true;
      }
      return loaded_;
    }
    if (!sources.read_physical_memory) return false;
    std::vector<BYTE> segment(kBiosSegmentLength, 0);
    if (!sources.read_physical_memory(kBiosSegmentAddress, kBiosSegmentLength, segment.data())) {
      return false;
    }
    const auto entry_point = FindSmbiosEntryPoint(segment);
    if (!entry_point) return false;
    std::vector<BYTE> table(entry_point->table_length, 0);
    if (!sources.read_physical_memory(entry_point->table_address, entry_point->table_length,
                                      table.data())) {
      return false;
    }
    table_ = std::move(table);
    entry_point_ = entry_point;
    loaded_ = true;
  } catch (const std::exception&) {
    loaded_ = false;
    table_.clear();
  }
  return loaded_;
}

std::vector<std::wstring>& CSmbiosTable::ThreadStringsLocked() {
  return kept_strings_[std::this_thread::get_id()];
}

bool CSmbiosTable::FetchLocked(BYTE type, int instance, BYTE* buffer, DWORD* length) {
  auto& strings = ThreadStringsLocked();
  strings.assign(1, std::wstring());
  if (!loaded_ || instance < 0) return false;
  const std::size_t size = table_.size();
  const BYTE* t = table_.data();
  int seen = 0;
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const std::size_t formatted = t[pos + 1];
    if (formatted < 4 || formatted > size - pos) return false;
    // The string set: NUL-terminated strings ended by one more NUL; with no
    // strings, two NULs right after the formatted area.
    const std::size_t strings_begin = pos + formatted;
    std::size_t end = strings_begin;
    while (end + 1 < size && !(t[end] == 0 && t[end + 1] == 0)) ++end;
    if (end + 1 >= size) return false;
    if (t[pos] == type && seen++ == instance) {
      const DWORD copy = std::min<DWORD>(static_cast<DWORD>(formatted), *length);
      if (buffer != nullptr) std::memcpy(buffer, t + pos, copy);
      *length = copy;
      std::size_t s = strings_begin;
      while (s < end + 1) {
        const char* text = reinterpret_cast<const char*>(t + s);
        const std::size_t n = std::strlen(text);  // ends inside: t[end + 1] is 0
        if (n == 0) break;
        strings.push_back(Widen(text, n));
        s += n + 1;
      }
      return true;
    }
    pos = end + 2;
  }
  return false;
}

std::wstring CSmbiosTable::StringLocked(int number) const {
  const auto kept = kept_strings_.find(std::this_thread::get_id());
  if (kept == kept_strings_.end()) return std::wstring();
  const auto& strings = kept->second;
  if (number <= 0 || static_cast<std::size_t>(number) >= strings.size()) return std::wstring();
  return strings[static_cast<std::size_t>(number)];
}

bool CSmbiosTable::GetStructure(BYTE type, int instance, BYTE* buffer, DWORD* length) {
  if (length == nullptr) return false;
  std::lock_guard lock(mutex_);
  return FetchLocked(type, instance, buffer, length);
}

std::wstring CSmbiosTable::GetString(int number) {
  std::lock_guard lock(mutex_);
  return StringLocked(number);
}

// The UUID text of the first structure of `type` (type 1 at 08h, type 226
// at 04h); "" when there is no such structure.
std::wstring CSmbiosTable::UuidLocked(BYTE type) {
  std::array<BYTE, kSystemInformationBytes> bytes{};
  DWORD length = static_cast<DWORD>(bytes.size());
  if (!FetchLocked(type, 0, bytes.data(), &length)) return std::wstring();
  const std::size_t at = type == kSmbiosPhysicalIdentity ? 0x04 : 0x08;
  return SmbiosUuidText(std::span<const BYTE, 16>(bytes.data() + at, 16));
}

std::wstring CSmbiosTable::SerialLocked(BYTE type) {
  std::array<BYTE, kSystemInformationBytes> bytes{};
  DWORD length = type == kSmbiosPhysicalIdentity ? kPhysicalIdentityBytes : kSystemInformationBytes;
  if (!FetchLocked(type, 0, bytes.data(), &length)) return std::wstring();
  return Trim(StringLocked(type == kSmbiosPhysicalIdentity ? bytes[0x14] : bytes[0x07]));
}

std::wstring CSmbiosTable::GetSystemUuid() {
  std::lock_guard lock(mutex_);
  DWORD length = 0;
  if (FetchLocked(kSmbiosPhysicalIdentity, 0, nullptr, &length)) {
    return UuidLocked(kSmbiosPhysicalIdentity);
  }
  return UuidLocked(kSmbiosSystemInformation);
}

std::wstring CSmbiosTable::GetVirtualUuid() {
  std::lock_guard lock(mutex_);
  const std::wstring physical = UuidLocked(kSmbiosPhysicalIdentity);
  if (physical.empty()) return std::wstring();
  const std::wstring system = UuidLocked(kSmbiosSystemInformation);
  return system != physical ? system : std::wstring();
}

std::wstring CSmbiosTable::GetSystemSerialNumber() {
  std::lock_guard lock(mutex_);
  std::array<BYTE, kPhysicalIdentityBytes> bytes{};
  DWORD length = static_cast<DWORD>(bytes.size());
  if (FetchLocked(kSmbiosPhysicalIdentity, 0, bytes.data(), &length) && bytes[0x14] != 0) {
    return Trim(StringLocked(bytes[0x14]));
  }
  return SerialLocked(kSmbiosSystemInformation);
}

std::wstring CSmbiosTable::GetVirtualSerialNumber() {
  std::lock_guard lock(mutex_);
  const std::wstring physical = SerialLocked(kSmbiosPhysicalIdentity);
  if (physical.empty()) return std::wstring();
  const std::wstring system = SerialLocked(kSmbiosSystemInformation);
  return system != physical ? system : std::wstring();
}

bool CSmbiosTable::GetProductId(std::wstring* product_id) {
  if (product_id == nullptr) return false;
  std::lock_guard lock(mutex_);
  static constexpr wchar_t kMarker[] = L"product id:";
  static constexpr std::size_t kMarkerLength = sizeof kMarker / sizeof kMarker[0] - 1;
  std::array<BYTE, kOemStringsBytes> oem{};
  DWORD length = static_cast<DWORD>(oem.size());
  if (FetchLocked(kSmbiosOemStrings, 0, oem.data(), &length)) {
    for (int k = 1; k <= oem[0x04]; ++k) {
      const std::wstring text = StringLocked(k);
      std::wstring lower = text;
      for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
      const std::size_t hit = lower.find(kMarker);
      if (hit == std::wstring::npos) continue;
      std::wstring id = Trim(text.substr(hit + kMarkerLength));
      if (!id.empty()) {
        *product_id = std::move(id);
        return true;
      }
    }
  }
  std::array<BYTE, kSystemInformationBytes> system{};
  length = static_cast<DWORD>(system.size());
  if (FetchLocked(kSmbiosSystemInformation, 0, system.data(), &length) && system[0x19] != 0) {
    std::wstring sku = StringLocked(system[0x19]);
    if (!sku.empty()) {
      *product_id = std::move(sku);
      return true;
    }
  }
  return false;
}

std::optional<SmbiosEntryPoint> CSmbiosTable::EntryPoint() {
  std::lock_guard lock(mutex_);
  return entry_point_;
}

DWORD CSmbiosTable::TableLength() {
  std::lock_guard lock(mutex_);
  return static_cast<DWORD>(table_.size());
}

CSmbiosTable& SmbiosTable() {
  static CSmbiosTable table;
  return table;
}

bool IsSmbiosLoaded() { return SmbiosTable().IsLoaded(); }
bool LoadSmbios() { return SmbiosTable().Load(); }
bool GetSmbiosStructure(BYTE type, int instance, BYTE* buffer, DWORD* length) {
  return SmbiosTable().GetStructure(type, instance, buffer, length);
}
std::wstring GetSmbiosString(int number) { return SmbiosTable().GetString(number); }
std::wstring GetSystemUuid() { return SmbiosTable().GetSystemUuid(); }
std::wstring GetVirtualUuid() { return SmbiosTable().GetVirtualUuid(); }
std::wstring GetSystemSerialNumber() { return SmbiosTable().GetSystemSerialNumber(); }
std::wstring GetVirtualSerialNumber() { return SmbiosTable().GetVirtualSerialNumber(); }
bool GetProductId(std::wstring* product_id) { return SmbiosTable().GetProductId(product_id); }

}  // namespace zx::hw
