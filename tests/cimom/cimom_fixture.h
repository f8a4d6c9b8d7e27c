// The fixture of the object-manager tests: a fresh state root, the test
// provider module registered there the way a module registers itself (its
// DllRegisterServer writes the InprocServer32 keys), and an object manager
// over the test MOF, connected to root\QRT.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cimom/object_manager.h"
#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/identity.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/interfaces.h"
#include "tests/cimom/test_provider/test_provider.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimom::test {

using com::Bstr;
using com::ComPtr;
using com::Variant;

inline std::string Narrow(std::wstring_view text) { return zx::text::ToUtf8(text); }

// A property as text for expectations: strings as they are, numbers in
// decimal, booleans TRUE/FALSE, NULL as "NULL".
inline std::wstring Prop(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return L"(missing)";
  switch (value.vt) {
    case VT_NULL:
    case VT_EMPTY:
      return L"NULL";
    case VT_BSTR:
      return std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
    case VT_BOOL:
      return value.boolVal != VARIANT_FALSE ? L"TRUE" : L"FALSE";
    case VT_I4:
      return std::to_wstring(value.lVal);
    case VT_UI1:
      return std::to_wstring(value.bVal);
    case VT_R8:
      return std::to_wstring(value.dblVal);
    default:
      return L"(vt " + std::to_wstring(value.vt) + L")";
  }
}

// Reads every object of an enumerator.
inline std::vector<ComPtr<IWbemClassObject>> ReadAll(IEnumWbemClassObject* enumerator,
                                                     HRESULT* last = nullptr) {
  std::vector<ComPtr<IWbemClassObject>> out;
  for (;;) {
    IWbemClassObject* batch[4] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WBEM_INFINITE, 4, batch, &returned);
    for (ULONG i = 0; i < returned; ++i) out.push_back(com::AdoptRef(batch[i]));
    if (hr != WBEM_S_NO_ERROR) {
      if (last != nullptr) *last = hr;
      return out;
    }
  }
}

// One property of each object, sorted.
inline std::vector<std::wstring> Values(const std::vector<ComPtr<IWbemClassObject>>& objects,
                                        const wchar_t* name) {
  std::vector<std::wstring> out;
  for (const auto& object : objects) out.push_back(Prop(object.Get(), name));
  std::sort(out.begin(), out.end());
  return out;
}

inline void RegisterTestProvider() {
  void* module = dlopen(ZX_CIMOM_TEST_PROVIDER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto registrar = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  ASSERT_NE(registrar, nullptr);
  EXPECT_EQ(registrar(), S_OK);
  dlclose(module);
}

inline bool ProviderModuleLoaded() {
  const std::filesystem::path module = std::filesystem::weakly_canonical(ZX_CIMOM_TEST_PROVIDER);
  for (const auto& loaded : zx::com::LoadedInprocServers()) {
    if (std::filesystem::weakly_canonical(loaded) == module) return true;
  }
  return false;
}

class CimomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxcimom");
    root_ = scratch_->path();
    zx::platform::SetStateRoot(root_);
    RegisterTestProvider();
    Start(Options());
  }
  void TearDown() override {
    services_.Reset();
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static ObjectManager::Options Options() {
    ObjectManager::Options options;
    options.mof_folders = {ZX_CIMOM_TEST_MOF_DIR};
    // These tests are about routing, whoever runs them: every caller holds
    // every right (the host's rights policy has tests of its own).
    options.access_check = [](std::wstring_view, AccessKind, const platform::CallContext&) {
      return WBEM_S_NO_ERROR;
    };
    return options;
  }

  void Start(ObjectManager::Options options) {
    services_.Reset();
    manager_.reset();
    std::wstring error;
    ASSERT_EQ(ObjectManager::Start(std::move(options), &manager_, &error), S_OK) << Narrow(error);
    ASSERT_EQ(manager_->ConnectServer(L"root\\QRT", &services_), S_OK);
  }

  HRESULT Get(const std::wstring& path, ComPtr<IWbemClassObject>& out) {
    Bstr text(path);
    return services_->GetObject(text.Get(), 0, nullptr, out.ReleaseAndGetAddressOf(), nullptr);
  }
  HRESULT Enum(const std::wstring& class_name, std::vector<ComPtr<IWbemClassObject>>* out,
               LONG flags = 0) {
    Bstr text(class_name);
    ComPtr<IEnumWbemClassObject> enumerator;
    const HRESULT hr = services_->CreateInstanceEnum(text.Get(), flags, nullptr, &enumerator);
    if (SUCCEEDED(hr)) *out = ReadAll(enumerator.Get());
    return hr;
  }
  HRESULT Query(const std::wstring& query, std::vector<ComPtr<IWbemClassObject>>* out,
                LONG flags = 0) {
    Bstr language(L"WQL");
    Bstr text(query);
    ComPtr<IEnumWbemClassObject> enumerator;
    HRESULT hr = services_->ExecQuery(language.Get(), text.Get(), flags, nullptr, &enumerator);
    if (SUCCEEDED(hr)) {
      HRESULT end = WBEM_S_FALSE;
      *out = ReadAll(enumerator.Get(), &end);
      if (FAILED(end)) hr = end;
    }
    return hr;
  }
  // The provider object's own view (ZXTest_Stats=@).
  ComPtr<IWbemClassObject> Stats() {
    ComPtr<IWbemClassObject> stats;
    EXPECT_EQ(Get(L"ZXTest_Stats=@", stats), S_OK);
    return stats;
  }

  std::optional<::zx::test::ScratchDir> scratch_;

  std::filesystem::path root_;
  std::unique_ptr<ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
};

}  // namespace zx::cimom::test
