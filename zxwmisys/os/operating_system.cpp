#include "zxwmisys/os/operating_system.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "compat/win32/time.h"
#include "compat/wmi/object_path_text.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/framework/system_identity.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/mgmtlog/log_entry.h"

namespace zx::os {

namespace {

using namespace zx::framework;

// Key properties, in the order KeyValue numbers them.
constexpr LPCWSTR kKeys[] = {L"CreationClassName", L"Name", L"CSCreationClassName", L"CSName"};
enum Key : std::size_t { kCreationClassName, kName, kCSCreationClassName, kCSName };

}  // namespace

std::wstring NameOfCaption(const std::wstring& caption) {
  std::wstring name = caption;
  std::erase(name, L'"');
  return name;
}

std::wstring RelativePathOf(const std::wstring& name, const std::wstring& computer) {
  using zx::wmi::QuotePathValue;
  return std::wstring(kOperatingSystemClass) + L".CreationClassName=" +
         QuotePathValue(kOperatingSystemClass) + L",Name=" + QuotePathValue(name) +
         L",CSCreationClassName=" + QuotePathValue(kComputerSystemClass) + L",CSName=" +
         QuotePathValue(computer);
}

OperatingSystemSources DefaultOperatingSystemSources() {
  OperatingSystemSources sources;
  sources.query = [](LPCWSTR name_space, std::wstring& query, WmiObjects* objects) {
    return WmiQuery(name_space, query, objects);
  };
  sources.computer_name = [](std::wstring* name) { return GetLocalComputerName(name); };
  sources.server_qualified_path = [](LPCWSTR name_space, LPCWSTR relative_path) {
    return GetServerQualifiedPath(name_space, relative_path);
  };
  return sources;
}

// --- the list --------------------------------------------------------------------

CZXOperatingSystemList::CZXOperatingSystemList()
    : CZXOperatingSystemList(DefaultOperatingSystemSources()) {}

CZXOperatingSystemList::CZXOperatingSystemList(OperatingSystemSources sources)
    : sources_(std::move(sources)) {}

LONG CZXOperatingSystemList::Refresh(IWbemContext* /*context*/) {
  const DWORD now = GetTickCount();
  // Unsigned 32-bit difference: right across a wrap of the tick count.
  const DWORD elapsed_seconds = (now - last_rebuild_tick_) / 1000;
  if (built_ && elapsed_seconds < kRebuildIntervalSeconds) return generation_.Current();

  last_rebuild_tick_ = now;
  return generation_.Rebuild([this] { return RebuildList(); },
                             [this]() noexcept {
                               items().clear();
                               built_ = false;
                             });
}

bool CZXOperatingSystemList::ReadItem(IWbemClassObject* object, OperatingSystemItem* item) {
  std::wstring caption;
  // In the order the properties have always been read; the first that
  // cannot be read ends it.
  const bool read =
      SUCCEEDED(GetString(object, L"Caption", &caption)) &&
      SUCCEEDED(GetSInt16(object, L"CurrentTimeZone", &item->current_time_zone)) &&
      SUCCEEDED(GetBoolean(object, L"Distributed", &item->distributed)) &&
      SUCCEEDED(GetString(object, L"InstallDate", &item->install_date)) &&
      SUCCEEDED(GetUInt64(object, L"FreePhysicalMemory", &item->free_physical_memory)) &&
      SUCCEEDED(GetUInt64(object, L"FreeSpaceInPagingFiles", &item->free_space_in_paging_files)) &&
      SUCCEEDED(GetUInt64(object, L"FreeVirtualMemory", &item->free_virtual_memory)) &&
      SUCCEEDED(GetString(object, L"LastBootUpTime", &item->last_boot_up_time)) &&
      SUCCEEDED(
          GetUInt64(object, L"SizeStoredInPagingFiles", &item->size_stored_in_paging_files)) &&
      SUCCEEDED(GetUInt64(object, L"TotalVirtualMemorySize", &item->total_virtual_memory_size)) &&
      SUCCEEDED(GetUInt64(object, L"TotalVisibleMemorySize", &item->total_visible_memory_size)) &&
      SUCCEEDED(GetString(object, L"Version", &item->version));
  if (!read) return false;
  item->caption = caption;
  item->element_name = caption;
  item->description = caption;
  item->name = NameOfCaption(caption);
  return true;
}

bool CZXOperatingSystemList::RebuildList() {
  items().clear();
  built_ = false;
  const auto fail = [this] {
    items().clear();
    built_ = false;
    return false;
  };

  std::wstring query = kSourceQuery;
  WmiObjects objects;
  if (!sources_.query || FAILED(sources_.query(kSourceNamespace, query, &objects))) return false;
  built_ = true;

  const WORD os_type = zx::mgmtlog::CurrentOsType();
  const std::wstring status_ok = LoadResourceString(kModuleFileName, kTextOperatingSystemStatusOk);
  for (const auto& object : objects) {
    OperatingSystemItem item;
    if (!object || !ReadItem(object.Get(), &item)) return fail();
    item.os_type = os_type;
    item.operational_status = {kStatusOk};
    item.status_descriptions = {status_ok};
    item.health_state = kHealthOk;
    item.primary_status = kPrimaryStatusOk;
    item.status = L"OK";

    if (!sources_.computer_name || sources_.computer_name(&item.cs_name) != 0) return fail();
    const std::wstring relative = RelativePathOf(item.name, item.cs_name);
    if (sources_.server_qualified_path) {
      item.object_path = sources_.server_qualified_path(kModuleNamespace, relative.c_str());
    }
    if (item.object_path.empty()) return fail();
    items().push_back(std::move(item));
  }
  return built_;
}

std::optional<std::wstring> CZXOperatingSystemList::ComputerName() const {
  std::wstring name;
  if (!sources_.computer_name || sources_.computer_name(&name) != 0) return std::nullopt;
  return name;
}

CZXOperatingSystemList& TheOperatingSystemList() {
  static CZXOperatingSystemList list;
  return list;
}

// --- the provider ----------------------------------------------------------------

const zx::provider::ProviderTraits CZXOperatingSystemProv::kTraits{
    .class_name = L"CZXOperatingSystemProv",
    .served_class = kOperatingSystemClass,
    .named_mutex = true,
    .key_properties = kKeys,
    .path_info_mask = zx::provider::kInstanceOrCompoundPath,
    .methods = {},
};

CZXOperatingSystemProv::CZXOperatingSystemProv()
    : CZXOperatingSystemProv(TheOperatingSystemList()) {}

CZXOperatingSystemProv::CZXOperatingSystemProv(CZXOperatingSystemList& list)
    : CListProvider(kTraits), list_(list) {}

HRESULT CZXOperatingSystemProv::Fill(IWbemClassObject* instance, const OperatingSystemItem& item) {
  zx::provider::FillSteps fill;
  fill([&] { return PutString(instance, L"Caption", item.caption); });
  fill([&] { return PutString(instance, L"ElementName", item.element_name); });
  fill([&] { return PutString(instance, L"Name", item.name); });
  fill([&] { return PutString(instance, L"CreationClassName", kOperatingSystemClass); });
  fill([&] { return PutString(instance, L"CSName", item.cs_name); });
  fill([&] { return PutString(instance, L"CSCreationClassName", kComputerSystemClass); });
  fill([&] { return PutString(instance, L"Description", item.description); });
  fill([&] { return PutBoolean(instance, L"Distributed", item.distributed); });
  fill([&] { return PutUInt16(instance, L"HealthState", item.health_state); });
  fill([&] { return PutUInt16Array(instance, L"OperationalStatus", item.operational_status); });
  fill([&] { return PutStringArray(instance, L"StatusDescriptions", item.status_descriptions); });
  fill([&] { return PutUInt16(instance, L"PrimaryStatus", item.primary_status); });
  fill([&] { return PutSInt16(instance, L"CurrentTimeZone", item.current_time_zone); });
  fill([&] { return PutUInt64(instance, L"FreePhysicalMemory", item.free_physical_memory); });
  fill([&] {
    return PutUInt64(instance, L"FreeSpaceInPagingFiles", item.free_space_in_paging_files);
  });
  fill([&] { return PutUInt64(instance, L"FreeVirtualMemory", item.free_virtual_memory); });
  fill([&] {
    return PutUInt64(instance, L"SizeStoredInPagingFiles", item.size_stored_in_paging_files);
  });
  fill([&] {
    return PutUInt64(instance, L"TotalVirtualMemorySize", item.total_virtual_memory_size);
  });
  fill([&] {
    return PutUInt64(instance, L"TotalVisibleMemorySize", item.total_visible_memory_size);
  });
  fill([&] { return PutDatetime(instance, L"LastBootUpTime", item.last_boot_up_time); });
  fill([&] { return PutString(instance, L"Status", item.status); });
  fill([&] { return PutUInt16(instance, L"OSType", item.os_type); });
  fill([&] { return PutString(instance, L"Version", item.version); });
  fill([&] { return PutDatetime(instance, L"InstallDate", item.install_date); });
  return fill.Result();
}

std::wstring CZXOperatingSystemProv::KeyValue(const OperatingSystemItem& item,
                                              std::size_t key) const {
  switch (key) {
    case kCreationClassName:
      return kOperatingSystemClass;
    case kName:
      return item.name;
    case kCSCreationClassName:
      return kComputerSystemClass;
    default:
      return RequestComputerName().value_or(L"");
  }
}

void CZXOperatingSystemProv::PrepareRequest() {
  std::optional<std::wstring> name = list_.ComputerName();
  std::lock_guard lock(computer_name_mutex_);
  computer_name_ = std::move(name);
}

std::optional<std::wstring> CZXOperatingSystemProv::RequestComputerName() const {
  std::lock_guard lock(computer_name_mutex_);
  return computer_name_;
}

bool CZXOperatingSystemProv::MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) {
  if (!RequestComputerName()) return false;
  return CListProvider::MatchesKeys(index, keys);
}

}  // namespace zx::os
