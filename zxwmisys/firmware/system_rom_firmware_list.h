// The system ROM images: the active one from the BIOS Information structure
// (SMBIOS type 0, section 7.1) and, when the platform reports one, the
// redundant (backup) image from its own structure of type 193 (0xC1), held
// in the process-wide firmware list that ZX_SystemROMFirmware and the two
// identity associations read.
//
// The list is never marked built: every refresh re-reads the tables and
// answers a new generation, so each enumeration and each get by path sees
// the ROM as it is now.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/platform/smbios.h"

namespace zx::firmware {

// The keys of the two images.
inline constexpr wchar_t kActiveRomInstanceId[] = L"QRT:ZX_SystemROMFirmware:001";
inline constexpr wchar_t kRedundantRomInstanceId[] = L"QRT:ZX_SystemROMFirmware:002";
inline constexpr wchar_t kSystemROMFirmwareClass[] = L"ZX_SystemROMFirmware";

// Formatted-area sizes read: the BIOS Information structure up to its
// characteristics extension bytes, and the platform's redundant-ROM
// structure.
inline constexpr DWORD kBiosInformationSize = 24;
inline constexpr DWORD kRedundantRomSize = 28;

// One ROM image, texts wide.
struct FirmwareItem {
  std::wstring caption;
  std::vector<WORD> classifications;
  std::vector<std::wstring> classification_descriptions;
  std::wstring description;
  std::wstring element_name;
  WORD health_state = 0;
  std::vector<std::wstring> identity_info_type;
  std::vector<std::wstring> identity_info_value;
  std::wstring instance_id;
  WORD major_version = 0;
  std::wstring manufacturer;
  WORD minor_version = 0;
  std::wstring name;
  std::vector<WORD> operational_status;
  // Until an image sets it, every field is unknown.
  std::wstring release_date = L"**************.*********";
  std::vector<std::wstring> status_descriptions;
  std::wstring version_string;
  // Not a property: the server-qualified path of the instance, which the
  // associations put in their references.
  std::wstring object_path;
};

// What a rebuild reads. The defaults are the process's SMBIOS table loaded
// from its usual sources, the computer name and the server-qualified path
// of the framework; tests replace what they need to.
struct FirmwareSources {
  zx::hw::CSmbiosTable* smbios = nullptr;  // null: the process's table
  zx::hw::SmbiosSources smbios_sources;    // how it is loaded when it is not
  std::function<DWORD(std::wstring*)> computer_name;
  std::function<std::wstring(LPCWSTR name_space, LPCWSTR relative_path)> server_qualified_path;
};
FirmwareSources DefaultFirmwareSources();

class CZXSystemROMFirmwareList final : public zx::provider::VectorDataList<FirmwareItem> {
 public:
  CZXSystemROMFirmwareList();
  explicit CZXSystemROMFirmwareList(FirmwareSources sources);

  // Rebuilds and answers the new generation, or 0 when the rebuild failed
  // (list_refresh.h). Called with the lock held; `context` is not used.
  LONG Refresh(IWbemContext* context) override;
  // Re-reads the images; false (and an empty list) when an image's object
  // path cannot be made. No SMBIOS table, or no BIOS Information structure,
  // is an empty list and success. Called with the lock held.
  bool RebuildList();

  // Replaces the sources, returning the ones before (for tests).
  FirmwareSources ExchangeSources(FirmwareSources sources);

 private:
  // Appends `item` with its object path; false when none can be made.
  bool AppendWithPath(FirmwareItem item);

  FirmwareSources sources_;
  zx::provider::ListGeneration generation_;
};

// The process-wide list, created at the first use and kept until unload.
CZXSystemROMFirmwareList& TheSystemROMFirmwareList();

}  // namespace zx::firmware
