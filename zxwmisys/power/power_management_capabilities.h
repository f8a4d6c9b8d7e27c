// What the power-management service can do: one fixed capabilities
// instance (ZX_PowerManagementCapabilities) in the process-wide
// capabilities list, and the association that ties it to the service
// (ZX_PowerManagementElementCapabilities).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/power/power_management_service.h"
#include "zxwmisys/power/reference_pair.h"
#include "zxwmisys/resources/string_ids.h"

namespace zx::power {

inline constexpr wchar_t kCapabilitiesClass[] = L"ZX_PowerManagementCapabilities";
inline constexpr wchar_t kElementCapabilitiesClass[] = L"ZX_PowerManagementElementCapabilities";

using zx::strings::kTextCapabilitiesCaption;
using zx::strings::kTextCapabilitiesDescription;
using zx::strings::kTextCapabilitiesName;

// PowerCapabilities and PowerChangeCapabilities of CIM_PowerManagementCapabilities:
// "Power State Settable" and "Power Cycling Supported".
inline constexpr WORD kCapabilityPowerStateSettable = 3;
inline constexpr WORD kCapabilityPowerCycling = 4;

// The capabilities' data, with a presence mask for the optional properties
// like the service item's. InstanceID and the three lists are always put.
class PowerCapabilitiesItem {
 public:
  enum Bit : DWORD {
    kCaption = 0x01,
    kDescription = 0x02,
    kElementName = 0x04,
    kOtherPowerCapabilitiesDescriptions = 0x08,
    kOtherPowerChangeCapabilities = 0x10,
  };

  DWORD presence() const { return presence_; }
  bool Has(Bit bit) const { return (presence_ & bit) != 0; }

  void SetCaption(std::wstring value) { Set(caption_, std::move(value), kCaption); }
  void SetDescription(std::wstring value) { Set(description_, std::move(value), kDescription); }
  void SetElementName(std::wstring value) { Set(element_name_, std::move(value), kElementName); }
  void SetOtherPowerCapabilitiesDescriptions(std::vector<std::wstring> value) {
    Set(other_capabilities_, std::move(value), kOtherPowerCapabilitiesDescriptions);
  }
  void SetOtherPowerChangeCapabilities(std::wstring value) {
    Set(other_change_capabilities_, std::move(value), kOtherPowerChangeCapabilities);
  }
  void SetInstanceId(std::wstring value) { instance_id_ = std::move(value); }
  void SetPowerCapabilities(std::vector<WORD> value) { power_capabilities_ = std::move(value); }
  void SetPowerChangeCapabilities(std::vector<WORD> value) {
    power_change_capabilities_ = std::move(value);
  }
  void SetPowerStatesSupported(std::vector<WORD> value) {
    power_states_supported_ = std::move(value);
  }

  const std::wstring& caption() const { return caption_; }
  const std::wstring& description() const { return description_; }
  const std::wstring& element_name() const { return element_name_; }
  const std::vector<std::wstring>& other_capabilities() const { return other_capabilities_; }
  const std::wstring& other_change_capabilities() const { return other_change_capabilities_; }
  const std::wstring& instance_id() const { return instance_id_; }
  const std::vector<WORD>& power_capabilities() const { return power_capabilities_; }
  const std::vector<WORD>& power_change_capabilities() const { return power_change_capabilities_; }
  const std::vector<WORD>& power_states_supported() const { return power_states_supported_; }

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
  std::vector<std::wstring> other_capabilities_;
  std::wstring other_change_capabilities_;
  std::wstring instance_id_;
  std::vector<WORD> power_capabilities_;
  std::vector<WORD> power_change_capabilities_;
  std::vector<WORD> power_states_supported_;
};

// The one capabilities item, rebuilt on every refresh like the service's.
class CZXPowerManagementCapabilitiesList final
    : public zx::provider::VectorDataList<PowerCapabilitiesItem> {
 public:
  CZXPowerManagementCapabilitiesList();

  // Rebuilds and answers the new generation (one more, never below 2), or 0
  // when the rebuild failed. Called with the lock held.
  LONG Refresh(IWbemContext* context) override;
  bool RebuildList();

 private:
  zx::provider::ListGeneration generation_{1};
};

CZXPowerManagementCapabilitiesList& PowerManagementCapabilitiesList();

// \\<server>\root\QRT:ZX_PowerManagementCapabilities.InstanceID="Power Capabilities 1",
// or empty when the computer name cannot be read.
std::wstring GetPowerCapabilitiesPath(const ComputerNameSource& computer_name = {});

class CZXPowerManagementCapabilitiesProv final
    : public zx::provider::CListProvider<PowerCapabilitiesItem> {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXPowerManagementCapabilitiesProv();
  explicit CZXPowerManagementCapabilitiesProv(CZXPowerManagementCapabilitiesList& list);

 private:
  zx::provider::DataList<PowerCapabilitiesItem>& Items() override { return list_; }
  HRESULT Fill(IWbemClassObject* instance, const PowerCapabilitiesItem& item) override;
  std::wstring KeyValue(const PowerCapabilitiesItem& item, std::size_t key) const override;

  CZXPowerManagementCapabilitiesList& list_;
};

// Capabilities = the capabilities path, ManagedElement = the service path.
class CZXPowerManagementElementCapabilitiesProv final : public CReferencePairProv {
 public:
  static const zx::provider::ProviderTraits kTraits;

  CZXPowerManagementElementCapabilitiesProv();
  explicit CZXPowerManagementElementCapabilitiesProv(ComputerNameSource computer_name);

 private:
  ReferencePair BuildReferences() override;
  HRESULT Fill(IWbemClassObject* instance, const ReferencePair& item) override;

  ComputerNameSource computer_name_;
};

}  // namespace zx::power
