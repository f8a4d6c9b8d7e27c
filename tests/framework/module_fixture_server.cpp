// A test build of the module: the module's object files with a class table
// in which every row of the roster has a creator, followed by one row that
// has none (module_fixture.h). Each class is served by a
// fixture provider with the row's class name and served class, over one
// list of three items (InstanceID "fixture:1" to "fixture:3").
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "tests/framework/module_fixture.h"
#include "zxwmisys/framework/provider/provider_base.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/module/class_table.h"

namespace {

using zx::module::ClassTableRow;
using zx::module::kClassRoster;

class FixtureList final : public zx::provider::VectorDataList<std::wstring> {
 public:
  FixtureList() { items() = {L"fixture:1", L"fixture:2", L"fixture:3"}; }
  LONG Refresh(IWbemContext*) override { return 2; }
};

FixtureList& TheFixtureList() {
  static FixtureList list;
  return list;
}

constexpr LPCWSTR kKeys[] = {L"InstanceID"};

template <std::size_t I>
struct FixtureTraits {
  static constexpr zx::provider::ProviderTraits value{
      .class_name = kClassRoster[I].class_name,
      .served_class = kClassRoster[I].served_class,
      .named_mutex = true,
      .key_properties = kKeys,
      .path_info_mask = zx::provider::kInstanceOrCompoundPath,
      .methods = {},
  };
};

template <std::size_t I>
class FixtureProvider final : public zx::provider::CListProvider<std::wstring> {
 public:
  FixtureProvider() : CListProvider(FixtureTraits<I>::value) {}

 protected:
  zx::provider::DataList<std::wstring>& Items() override { return TheFixtureList(); }
  HRESULT Fill(IWbemClassObject* instance, const std::wstring& id) override {
    return zx::framework::PutString(instance, L"InstanceID", id);
  }
  std::wstring KeyValue(const std::wstring& id, std::size_t) const override { return id; }
};

template <std::size_t... I>
constexpr std::array<ClassTableRow, sizeof...(I) + 1> MakeTable(std::index_sequence<I...>) {
  return {{ClassTableRow{kClassRoster[I].class_name, kClassRoster[I].served_class,
                         kClassRoster[I].clsid, kClassRoster[I].prog_id, kClassRoster[I].vi_prog_id,
                         kClassRoster[I].friendly_name,
                         &zx::provider::CreateProvider<FixtureProvider<I>>}...,
           ClassTableRow{L"CZXUnbuiltTestProv", L"ZX_UnbuiltTest", zx::test::kUnbuiltClsid,
                         zx::test::kUnbuiltProgId, L"ZXWmiSys.ZXUnbuiltTestProv",
                         L"CZXUnbuiltTestProv Object", nullptr}}};
}

constexpr auto kFixtureTable = MakeTable(std::make_index_sequence<kClassRoster.size()>{});

}  // namespace

std::span<const ClassTableRow> zx::module::ClassTable() { return kFixtureTable; }
