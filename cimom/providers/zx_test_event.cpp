#include "cimom/providers/zx_test_event.h"

#include <tuple>

#include "backends/platform_backends.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"

namespace zx::cimom::providers {

namespace {

std::shared_ptr<hostplatform::PlatformBackend> Services() { return backends::CurrentPlatform(); }

HRESULT ReadText(IWbemClassObject* instance, LPCWSTR name, bool required, std::string* value) {
  com::Variant v;
  if (FAILED(instance->Get(name, 0, &v, nullptr, nullptr))) return WBEM_E_INVALID_PARAMETER;
  if (v.vt == VT_BSTR) {
    *value = text::ToUtf8(v.bstrVal == nullptr ? std::wstring()
                                               : std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
    return WBEM_S_NO_ERROR;
  }
  if (!required && (v.vt == VT_NULL || v.vt == VT_EMPTY)) {
    value->clear();
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_INVALID_PARAMETER;
}

}  // namespace

HRESULT TestEventProvider::Enumerate(const std::wstring& class_name, Instances* out) {
  if (!text::EqualsIgnoreCase(class_name, kTestEventClass)) return WBEM_E_INVALID_CLASS;
  for (const hostplatform::TestEvent& event : Services()->TestEvents()) {
    com::ComPtr<IWbemClassObject> instance;
    if (const HRESULT hr = Spawn(kTestEventClass, instance); FAILED(hr)) return hr;
    const struct {
      LPCWSTR name;
      const std::string& value;
    } properties[] = {
        {L"ProviderName", event.provider_name},
        {L"ClassName", event.class_name},
        {L"EventID", event.event_id},
        {L"Status", event.status},
        {L"AlertingClassName", event.alerting_class_name},
    };
    for (const auto& property : properties) {
      com::Variant value{std::wstring_view(text::FromUtf8(property.value))};
      if (const HRESULT hr = instance->Put(property.name, 0, &value, 0); FAILED(hr)) return hr;
    }
    out->push_back(std::move(instance));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT TestEventProvider::Put(IWbemClassObject* instance, LONG flags) {
  hostplatform::TestEvent event;
  for (const auto& [name, value, required] :
       {std::tuple{L"ProviderName", &event.provider_name, true},
        std::tuple{L"ClassName", &event.class_name, true},
        std::tuple{L"EventID", &event.event_id, true}, std::tuple{L"Status", &event.status, false},
        std::tuple{L"AlertingClassName", &event.alerting_class_name, false}}) {
    if (const HRESULT hr = ReadText(instance, name, required, value); FAILED(hr)) return hr;
  }
  using Mode = hostplatform::TestEventPutMode;
  const Mode mode = (flags & WBEM_FLAG_CREATE_ONLY) != 0   ? Mode::kCreateOnly
                    : (flags & WBEM_FLAG_UPDATE_ONLY) != 0 ? Mode::kUpdateOnly
                                                           : Mode::kCreateOrUpdate;
  switch (Services()->PutTestEvent(event, mode)) {
    case hostplatform::TestEventPutOutcome::kAlreadyExists:
      return WBEM_E_ALREADY_EXISTS;
    case hostplatform::TestEventPutOutcome::kNotFound:
      return WBEM_E_NOT_FOUND;
    default:
      return WBEM_S_NO_ERROR;
  }
}

HRESULT TestEventProvider::Delete(const wmi::ObjectPath& path) {
  if (!text::EqualsIgnoreCase(path.class_name, kTestEventClass)) return WBEM_E_INVALID_CLASS;
  const bool deleted = Services()->DeleteTestEvent(text::ToUtf8(PathKeyText(path, L"ProviderName")),
                                                   text::ToUtf8(PathKeyText(path, L"ClassName")),
                                                   text::ToUtf8(PathKeyText(path, L"EventID")));
  return deleted ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
}

HRESULT CreateTestEventProvider(REFIID riid, void** object) {
  return com::CreateObjectInstance<TestEventProvider>(nullptr, riid, object);
}

}  // namespace zx::cimom::providers
