// The power-management service of the computer system
// (ZX_PowerManagementService): one instance, hosted by ZX_WinComputerSystem,
// whose RequestPowerStateChange shuts the server down or restarts it through
// the operating system. Its data are the module's texts and the computer
// name, held in the process-wide service list; its object path is also
// what the capability and service associations put in their references.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::power {

inline constexpr wchar_t kServiceClass[] = L"ZX_PowerManagementService";
inline constexpr wchar_t kRequestPowerStateChange[] = L"RequestPowerStateChange";

// The module's texts the service shows.
using zx::strings::kTextServiceCaption;
using zx::strings::kTextServiceDescription;
using zx::strings::kTextServiceName;
using zx::strings::kTextServiceStatus;
using zx::strings::kTextShutdownMessage;

// PowerState values of RequestPowerStateChange (CIM_PowerManagementService):
// full power, power cycle (off, then on: a restart), and off.
inline constexpr WORD kPowerFull = 2;
inline constexpr WORD kPowerCycle = 5;
inline constexpr WORD kPowerOff = 8;
// What an absent or unreadable PowerState counts as: no state at all.
inline constexpr WORD kPowerStateAbsent = 65535;

// RequestPowerStateChange's results.
inline constexpr DWORD kPowerResultAccepted = 0;
inline constexpr DWORD kPowerResultFailed = 4;
inline constexpr DWORD kPowerResultInvalid = 5;

// The operating system has this long to warn its users before it acts.
inline constexpr DWORD kShutdownTimeoutSeconds = 30;

// The service's data. An optional property is put only when its bit is set
// in the presence mask; each setter stores the value and sets the bit.
class PowerServiceItem {
 public:
  enum Bit : DWORD {
    kCaption = 0x001,
    kDescription = 0x002,
    kElementName = 0x004,
    kEnabledState = 0x008,
    kHealthState = 0x010,
    kName = 0x020,
    kOperationalStatus = 0x040,
    kRequestedState = 0x080,
    kStarted = 0x100,
    kStartMode = 0x200,
    kStatusDescriptions = 0x800,
  };

  DWORD presence() const { return presence_; }
  bool Has(Bit bit) const { return (presence_ & bit) != 0; }

  void SetCaption(std::wstring value) { Set(caption_, std::move(value), kCaption); }
  void SetDescription(std::wstring value) { Set(description_, std::move(value), kDescription); }
  void SetElementName(std::wstring value) { Set(element_name_, std::move(value), kElementName); }
  void SetEnabledState(WORD value) { Set(enabled_state_, value, kEnabledState); }
  void SetHealthState(WORD value) { Set(health_state_, value, kHealthState); }
  void SetName(std::wstring value) { Set(name_, std::move(value), kName); }
  void SetOperationalStatus(std::vector<WORD> value) {
    Set(operational_status_, std::move(value), kOperationalStatus);
  }
  void SetRequestedState(WORD value) { Set(requested_state_, value, kRequestedState); }
  void SetStarted(bool value) { Set(started_, value, kStarted); }
  void SetStartMode(std::wstring value) { Set(start_mode_, std::move(value), kStartMode); }
  void SetStatusDescriptions(std::vector<std::wstring> value) {
    Set(status_descriptions_, std::move(value), kStatusDescriptions);
  }

  const std::wstring& caption() const { return caption_; }
  const std::wstring& description() const { return description_; }
  const std::wstring& element_name() const { return element_name_; }
  WORD enabled_state() const { return enabled_state_; }
  WORD health_state() const { return health_state_; }
  const std::wstring& name() const { return name_; }
  const std::vector<WORD>& operational_status() const { return operational_status_; }
  WORD requested_state() const { return requested_state_; }
  bool started() const { return started_; }
  const std::wstring& start_mode() const { return start_mode_; }
  const std::vector<std::wstring>& status_descriptions() const { return status_descriptions_; }

 private:
  template <class T>
  void Set(T& field, T value, Bit bit) {
    field = std::move(value);
    presence_ |= bit;
  }

  DWORD presence_ = 0;
  std::wstring caption_;
  std::wstring description_;
  std::wstring element_name_;
  WORD enabled_state_ = 0;
  WORD health_state_ = 0;
  std::wstring name_;
  std::vector<WORD> operational_status_;
  WORD requested_state_ = 0;
  bool started_ = false;
  std::wstring start_mode_;
  std::vector<std::wstring> status_descriptions_;
};

// The one service item, rebuilt on every refresh: the item never changes,
// but a new generation on every request means a provider never hands out
// an instance filled for an earlier one (its SystemName is the computer
// name read at fill time).
class CZXPowerManagementServiceList final : public zx::provider::VectorDataList<PowerServiceItem> {
 public:
  CZXPowerManagementServiceList();

  // Rebuilds and answers the new generation (one more than before, never
  // below 2), or 0 when the rebuild failed. `context` is not used. Called
  // with the lock held.
  LONG Refresh(IWbemContext* context) override;
  // Empties the list and appends the service's item. Called with the lock
  // held.
  bool RebuildList();

  LONG generation() const { return generation_.Current(); }

 private:
  zx::provider::ListGeneration generation_{1};
};

CZXPowerManagementServiceList& PowerManagementServiceList();

// Where the computer name comes from: GetLocalComputerName unless a test
// says otherwise. 0, or the system error when it cannot be read.
using ComputerNameSource = std::function<DWORD(std::wstring* name)>;
ComputerNameSource DefaultComputerNameSource();

// The service's server-qualified object path,
//   \\<server>\root\QRT:ZX_PowerManagementService.CreationClassName="ZX_PowerManagementService",
//   Name="Server Power Management Service",SystemCreationClassName="ZX_WinComputerSystem",
//   SystemName="<computer name>"
// or empty when the computer name cannot be read.
std::wstring GetPowerServicePath(const ComputerNameSource& computer_name = {});

class CZXPowerManagementServiceProv final : public zx::provider::CListProvider<PowerServiceItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;
  enum Key : std::size_t {
    kCreationClassName = 0,
    kName = 1,
    kSystemCreationClassName = 2,
    kSystemName = 3,
  };

  CZXPowerManagementServiceProv();
  // Over another list and computer name (for tests).
  CZXPowerManagementServiceProv(CZXPowerManagementServiceList& list,
                                ComputerNameSource computer_name);

 private:
  zx::provider::DataList<PowerServiceItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const PowerServiceItem& item) override;
  std::wstring KeyValue(const PowerServiceItem& item, std::size_t key) const override;
  std::optional<std::size_t> FindItem(const zx::provider::KeyValues& keys) override;
  HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT RunMethod(std::size_t method, IWbemClassObject* instance, IWbemClassObject* in_params,
                    IWbemContext* context, DWORD* return_value) override;

  CZXPowerManagementServiceList& list_;
  ComputerNameSource computer_name_;
  // Set (under the provider mutex) by a get by path that found the computer
  // name unreadable, so that the fill it leads to fails with WBEM_E_FAILED
  // rather than answering WBEM_E_NOT_FOUND.
  bool fail_next_fill_ = false;
};

// The decision of RequestPowerStateChange before anything is done: 5 for a
// Time other than the empty interval ("now"), for a PowerState other than
// 2, 5 or 8, or for a ManagedElement that is not `computer_system` (compared
// ignoring case; an empty path names nothing); otherwise 0.
DWORD DecidePowerStateChange(WORD power_state, const std::wstring& managed_element,
                             const std::wstring& time, const std::wstring& computer_system);

}  // namespace zx::power
