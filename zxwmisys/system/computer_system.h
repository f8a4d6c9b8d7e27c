// The server as a computer system (ZX_WinComputerSystem): its network name,
// identity numbers, owner contact data, health roll-up over the subsystems
// it hosts and the state of its unit-identification light, in one
// process-wide list of at most one item that re-reads its sources as two
// volatile registry counters and the asset-tag-changed flag say.
#pragma once

#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::system {

// Owner data and roles (persistent).
inline constexpr wchar_t kOwnerDataKey[] =
    L"SOFTWARE\\Tessaline\\WBEM\\Server_NV\\ZX_WinComputerSystem";
inline constexpr wchar_t kRolesCountValue[] = L"RolesCount";
inline constexpr wchar_t kRoleValuePrefix[] = L"Roles_";
// The owner values, in the order the full rebuild reads them.
inline constexpr const wchar_t* kOwnerValuesReadOrder[] = {
    L"PrimaryOwnerName",   L"PrimaryOwnerContact",   L"PrimaryOwnerPager",
    L"SecondaryOwnerName", L"SecondaryOwnerContact", L"SecondaryOwnerPager",
};
// Change counters advanced by the management stack (volatile key
// zx::framework::kSensorHardwareIndicationKey).
inline constexpr wchar_t kLogEventCounter[] = L"ZX_IndicationToLogEvent";
inline constexpr wchar_t kLightChangeCounter[] = L"ZX_UIDStateChangeEvent";

// The item. Copyable.
class CZXWinComputerSystem {
 public:
  std::wstring Caption;
  std::wstring Description;
  std::wstring ElementName;
  WORD HealthState = 0;
  std::wstring Name;
  std::wstring NameFormat;
  std::wstring PrimaryOwnerName;
  std::wstring PrimaryOwnerContact;
  std::wstring PrimaryOwnerPager;
  std::wstring SecondaryOwnerName;
  std::wstring SecondaryOwnerContact;
  std::wstring SecondaryOwnerPager;
  std::vector<WORD> OperationalStatus;
  std::vector<std::wstring> StatusDescriptions;
  std::vector<std::wstring> Roles;
  std::vector<std::wstring> OtherIdentifyingInfo;
  std::vector<std::wstring> IdentifyingDescriptions;
  WORD LocationIndicator = 0;

  // Deletes the three test events of earlier requests from `test_events`
  // (a connection to root\QRT\TestEvent); the result of the last deletion.
  HRESULT cleanOldTestInstances(IWbemContext* context, IWbemServices* test_events);
  // Asks the event service for test indication `id` (101 to 103) and polls
  // for its answer, about 51 seconds at most: 0 sent, 2 failed or no
  // answer.
  DWORD SendTestIndication(LONG id);
};

// --- health roll-up and the identification light -------------------------

// The level of a subsystem status (CIM OperationalStatus values, DSP1033):
// 0 OK, 1 other, 2 unknown, 3 degraded, 4 error.
int HealthLevel(WORD status);

// The level of a collection's GroupOperationalStatus: element 0 decides. A
// list that is present but empty says nothing of the group's state, so it
// counts as unknown (2).
int GroupLevel(const std::vector<WORD>& group_status);

// What the item shows for the final level.
struct HealthResult {
  WORD operational_status;
  UINT text_id;  // in the module's string table
  WORD health_state;
};
HealthResult HealthResultForLevel(int level);

// Combines the GroupOperationalStatus of every collection that
// ZX_GroupHostedCollection (root\QRT) says this computer system hosts.
// True when OperationalStatus, StatusDescriptions and HealthState of `item`
// were replaced; false (item untouched) when the computer-system path, the
// query or the connection fails, or a hosted collection cannot be read.
bool RollUpHealth(IWbemContext* context, CZXWinComputerSystem& item);

// LocationIndicator from UIDLightInfo (root\wmi): 2, 3 or 5 for the light
// states 1, 2 and 4 of exactly one light, else 0.
bool RefreshUIDLight(IWbemContext* context, CZXWinComputerSystem& item);

// --- the list ----------------------------------------------------------------

// The list's lock is a process-local mutex: the list is this process's
// data, and requests of other processes are kept apart by the provider's
// named mutex, which is always taken first.
class CZXWinComputerSystemList final : public zx::provider::VectorDataList<CZXWinComputerSystem> {
 public:
  LONG Refresh(IWbemContext* context) override;
  // Full rebuild (not built, or the asset tag changed) or status refresh.
  // False only when no computer name can be read.
  bool RebuildList(IWbemContext* context);
  // Clears the built flag; the caller holds the list's lock.
  void ClearBuilt() { built_ = false; }
  LONG Generation() const { return generation_.Current(); }

 private:
  bool FullRebuild(IWbemContext* context);
  bool StatusRefresh(IWbemContext* context);

  bool built_ = false;
  DWORD last_log_event_ = 0;
  DWORD last_light_change_ = 0;
  zx::provider::ListGeneration generation_{1};
};

CZXWinComputerSystemList& ComputerSystemList();

// --- the provider --------------------------------------------------------------

class CZXWinComputerSystemProv final : public zx::provider::CListProvider<CZXWinComputerSystem> {
 public:
  CZXWinComputerSystemProv();

  // Stores the owner data and roles and switches the light, as the client
  // (which must allow impersonation).
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context, IWbemObjectSink* sink) override;

 private:
  zx::provider::DataList<CZXWinComputerSystem>& Items() override { return ComputerSystemList(); }
  HRESULT Fill(IWbemClassObject* instance, const CZXWinComputerSystem& item) override;
  std::wstring KeyValue(const CZXWinComputerSystem& item, std::size_t key) const override;
  // Name ignoring case, CreationClassName exactly; both required.
  bool MatchesKeys(std::size_t index, const zx::provider::KeyValues& keys) override;
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject* in_params,
                    IWbemContext* context, DWORD* return_value) override;

  HRESULT PutOwnerData(IWbemClassObject* instance, LONG flags);
};

// The light state SetUIDState is given for a LocationIndicator.
DWORD LightStateForLocationIndicator(DWORD location_indicator);

// Sets the identification light to `state` through root\wmi UIDLightInfo's
// SetUIDState on the first light; the first failing step's code, else that
// of the method call.
HRESULT SetUidLight(DWORD state);

}  // namespace zx::system
