// Queries on the real object manager over the demo root's instances:
// ASSOCIATORS OF and REFERENCES OF (ParseAssociationQuery, the engine's
// path handling and the association walk) and WQL selections evaluated on
// the providers' real instances, in root\QRT or root\CIMv2.
//
// Input: a namespace byte (bit 0), then the query text (bytes as
// characters, see WideFromBytes).
//
// Checked: an association query that parses is written as text that parses
// to the same query; a query that succeeds returns objects that each carry
// a class name; a refused query gives an error code, never a success with
// a broken enumerator.
#include <cstdint>
#include <string>

#include "cimom/object_query.h"
#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/variant.h"
#include "fuzz/demo_root.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameQuery(const zx::cimom::AssociationQuery& a, const zx::cimom::AssociationQuery& b) {
  return a.references == b.references && a.object_path == b.object_path &&
         a.assoc_class == b.assoc_class && a.result_class == b.result_class && a.role == b.role &&
         a.result_role == b.result_role && a.keys_only == b.keys_only;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static zx::cimom::ObjectManager& manager = zx::fuzz::DemoObjectManager();
  zx::fuzz::Input input(bytes, size);
  const wchar_t* name_space = (input.Byte() & 1) != 0 ? L"root\\CIMv2" : L"root\\QRT";
  const std::wstring text = zx::fuzz::WideFromBytes(input.Rest());

  zx::cimom::AssociationQuery query;
  if (SUCCEEDED(zx::cimom::ParseAssociationQuery(text, &query))) {
    const std::wstring written = zx::cimom::FormatAssociationQuery(query);
    zx::cimom::AssociationQuery again;
    ZX_FUZZ_CHECK(SUCCEEDED(zx::cimom::ParseAssociationQuery(written, &again)));
    ZX_FUZZ_CHECK(SameQuery(query, again));
  }

  zx::com::ComPtr<IWbemServices> services;
  ZX_FUZZ_CHECK(SUCCEEDED(manager.ConnectServer(name_space, &services)));
  zx::com::Bstr language(L"WQL");
  zx::com::Bstr query_text(text);
  zx::com::ComPtr<IEnumWbemClassObject> results;
  const HRESULT hr =
      services->ExecQuery(language.Get(), query_text.Get(),
                          WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &results);
  if (FAILED(hr)) return 0;
  ZX_FUZZ_CHECK(results != nullptr);
  for (int count = 0; count < 10000; ++count) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    if (results->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR || returned == 0) {
      break;
    }
    zx::com::ComPtr<IWbemClassObject> owned;
    owned.Attach(object);
    zx::com::Variant class_name;
    ZX_FUZZ_CHECK(SUCCEEDED(
        owned->Get(L"__CLASS", 0, class_name.ReleaseAndGetAddressOf(), nullptr, nullptr)));
    ZX_FUZZ_CHECK(class_name.vt == VT_BSTR);
  }
  return 0;
}
