// The running operating system (ZX_OperatingSystem): one item per instance
// of Win32_OperatingSystem in root\CIMv2 (in practice one), with its
// caption, version, memory and paging-file figures, boot and install
// times, a fixed healthy status and the CIM operating-system type of the
// system's version.
//
// The process-wide list caches what it read and reads it again at most
// once a minute: a refresh rebuilds it when it is not built, or when 60
// seconds have passed since the last rebuild on the platform's 32-bit tick
// count (unsigned arithmetic, so the count wrapping after 49.7 days is
// harmless). Each rebuild raises the generation, so every provider's
// instance cache is renewed at most a minute after the figures moved.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/framework/wmi_query.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::os {

inline constexpr wchar_t kOperatingSystemClass[] = L"ZX_OperatingSystem";
inline constexpr wchar_t kSourceNamespace[] = L"root\\CIMv2";
inline constexpr wchar_t kSourceQuery[] = L"SELECT * FROM Win32_OperatingSystem";
inline constexpr DWORD kRebuildIntervalSeconds = 60;

// The fixed status of the item: OperationalStatus "OK", HealthState "OK",
// PrimaryStatus "OK" (DMTF CIM_ManagedSystemElement), and text 153 of the
// module's string table as the status description.
inline constexpr WORD kStatusOk = 2;
inline constexpr WORD kHealthOk = 5;
inline constexpr WORD kPrimaryStatusOk = 1;
using zx::strings::kTextOperatingSystemStatusOk;

struct OperatingSystemItem {
  std::wstring caption;
  std::wstring element_name;
  std::wstring description;
  // The caption without its double quotes: it is a key of the object path,
  // where a quote would end the value.
  std::wstring name;
  bool distributed = false;
  SHORT current_time_zone = 0;  // minutes from UTC
  // Kilobytes.
  ULONGLONG free_physical_memory = 0;
  ULONGLONG free_space_in_paging_files = 0;
  ULONGLONG free_virtual_memory = 0;
  ULONGLONG size_stored_in_paging_files = 0;
  ULONGLONG total_virtual_memory_size = 0;
  ULONGLONG total_visible_memory_size = 0;
  // CIM datetimes, as read.
  std::wstring install_date;
  std::wstring last_boot_up_time;
  std::wstring version;
  WORD os_type = 0;
  std::vector<WORD> operational_status;
  std::vector<std::wstring> status_descriptions;
  WORD health_state = kHealthOk;
  WORD primary_status = kPrimaryStatusOk;
  std::wstring status;
  // Not properties: the computer name the item was built with (CSName) and
  // the server-qualified path of the instance, which the associations put
  // in their references.
  std::wstring cs_name;
  std::wstring object_path;
};

// The caption with every double-quote character removed.
std::wstring NameOfCaption(const std::wstring& caption);

// ZX_OperatingSystem.CreationClassName="ZX_OperatingSystem",Name="<name>",
// CSCreationClassName="ZX_WinComputerSystem",CSName="<computer>".
std::wstring RelativePathOf(const std::wstring& name, const std::wstring& computer);

// What a rebuild reads. The defaults are the framework's query service,
// computer name and server-qualified path; tests replace what they need to.
struct OperatingSystemSources {
  std::function<HRESULT(LPCWSTR name_space, std::wstring& query,
                        zx::framework::WmiObjects* objects)>
      query;
  std::function<DWORD(std::wstring* name)> computer_name;
  std::function<std::wstring(LPCWSTR name_space, LPCWSTR relative_path)> server_qualified_path;
};
OperatingSystemSources DefaultOperatingSystemSources();

class CZXOperatingSystemList final : public zx::provider::VectorDataList<OperatingSystemItem> {
 public:
  CZXOperatingSystemList();
  explicit CZXOperatingSystemList(OperatingSystemSources sources);

  // When the list is not built or the last rebuild is at least 60 seconds
  // old, rebuilds it (list_refresh.h). Answers the generation: 0 while the
  // list cannot be built. Called with the lock held; `context` is not used.
  LONG Refresh(IWbemContext* context) override;
  // Re-reads Win32_OperatingSystem. False (an empty list, not built) when
  // the query fails, a property cannot be read, the computer name cannot
  // be had or a path comes out empty. No instance is an empty, built list.
  // Called with the lock held.
  bool RebuildList();

  // The computer name by the list's sources (for the provider's get by
  // path); nullopt when it cannot be had.
  std::optional<std::wstring> ComputerName() const;
  bool built() const { return built_; }

 private:
  // One item from one Win32_OperatingSystem object; false when a property
  // cannot be read.
  static bool ReadItem(IWbemClassObject* object, OperatingSystemItem* item);

  OperatingSystemSources sources_;
  bool built_ = false;
  zx::provider::ListGeneration generation_;
  // The tick count of the last rebuild attempt; 0 until the first.
  DWORD last_rebuild_tick_ = 0;
};

// The process-wide list, created at the first use and kept until unload.
CZXOperatingSystemList& TheOperatingSystemList();

class CZXOperatingSystemProv final : public zx::provider::CListProvider<OperatingSystemItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXOperatingSystemProv();
  // Over another list (for tests).
  explicit CZXOperatingSystemProv(CZXOperatingSystemList& list);

 private:
  zx::provider::DataList<OperatingSystemItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const OperatingSystemItem& item) override;
  std::wstring KeyValue(const OperatingSystemItem& item, std::size_t key) const override;
  // The computer name a path's CSName must equal, fetched before the locks.
  void PrepareRequest() override;
  // No item matches while the computer name cannot be had.
  bool MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) override;

  std::optional<std::wstring> RequestComputerName() const;

  CZXOperatingSystemList& list_;
  mutable std::mutex computer_name_mutex_;
  std::optional<std::wstring> computer_name_;
};

}  // namespace zx::os
