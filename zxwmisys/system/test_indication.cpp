// The test-indication exchange with the platform's event service in
// root\QRT\TestEvent: one ZX_TestEvent created with Status "Requested",
// then polled until the service has set "Sent" or "Failed".
#include <string>

#include "compat/com/activation.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/time.h"
#include "zxwmisys/framework/common_log.h"
#include "zxwmisys/framework/values.h"
#include "zxwmisys/system/computer_system.h"

namespace zx::system {

namespace {

using zx::com::ComPtr;
using zx::framework::kLogError;
using zx::framework::kLogVerbose;
using zx::framework::ModuleLog;

constexpr wchar_t kSendLabel[] = L"CZXWinComputerSystem::SendTestIndication";
constexpr wchar_t kCleanLabel[] = L"CZXWinComputerSystem::cleanOldTestInstances";

constexpr DWORD kFailed = 2;
constexpr DWORD kSent = 0;
constexpr int kPolls = 25;
constexpr DWORD kConnectPauseMs = 1000;
constexpr DWORD kPollPauseMs = 2000;

constexpr const wchar_t* kTestEventPaths[] = {
    L"ZX_TestEvent.ProviderName=\"ZX Test\",ClassName=\"ZX_TestHardwareIndication\",EventID=\"1\"",
    L"ZX_TestEvent.ProviderName=\"ZX Test\",ClassName=\"ZX_TestHardwareIndication\",EventID=\"2\"",
    L"ZX_TestEvent.ProviderName=\"ZX Test\",ClassName=\"ZX_TestHardwareIndication\",EventID=\"3\"",
};

DWORD Fail(const wchar_t* line) {
  ModuleLog().Write(kLogError, kSendLabel, L"%ls", line);
  return kFailed;
}

}  // namespace

HRESULT CZXWinComputerSystem::cleanOldTestInstances(IWbemContext* context,
                                                    IWbemServices* test_events) {
  ModuleLog().Write(kLogVerbose, kCleanLabel, L"Entering");
  HRESULT result = WBEM_E_INVALID_PARAMETER;
  if (test_events == nullptr) return result;
  // Only the last deletion's result is reported; the events of the two
  // other identifiers are usually not there.
  for (const wchar_t* path : kTestEventPaths) {
    const zx::com::Bstr text(path);
    result = test_events->DeleteInstance(text.Get(), 0, context, nullptr);
  }
  return result;
}

DWORD CZXWinComputerSystem::SendTestIndication(LONG id) {
  ModuleLog().Write(kLogVerbose, kSendLabel, L"Entering");

  ComPtr<IWbemContext> context;
  if (FAILED(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                              context.PutVoid())) ||
      !context) {
    return Fail(L"Creating IWbemContext failed");
  }
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              locator.PutVoid())) ||
      !locator) {
    return Fail(L"Creating IWbemLocator failed");
  }
  const zx::com::Bstr resource(L"root\\QRT\\TestEvent");
  ComPtr<IWbemServices> services;
  const HRESULT connected = locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0,
                                                   nullptr, context.Get(), &services);
  // The event service is given a moment after the connection, whatever
  // its outcome.
  Sleep(kConnectPauseMs);
  if (FAILED(connected) || !services) return Fail(L"connecting to TestEvent namespace failed");

  const zx::com::Bstr event_class(L"ZX_TestEvent");
  ComPtr<IWbemClassObject> definition;
  if (FAILED(services->GetObject(event_class.Get(), 0, nullptr, &definition, nullptr)) ||
      !definition) {
    return Fail(L"GetObject error on ZX_TestEvent ");
  }
  ComPtr<IWbemClassObject> event;
  if (FAILED(definition->SpawnInstance(0, &event)) || !event) {
    return Fail(L"failed SpawnInstance ");
  }

  if (FAILED(cleanOldTestInstances(context.Get(), services.Get()))) {
    ModuleLog().Write(kLogError, kSendLabel, L"Cleaning old instances failed");
  }

  const std::wstring event_id = std::to_wstring(id - 100);
  const struct {
    const wchar_t* name;
    const wchar_t* value;
    const wchar_t* failure;
  } properties[] = {
      {L"ProviderName", L"ZX Test", L"setting the ProviderName failed"},
      {L"ClassName", L"ZX_TestHardwareIndication", L"setting the ClassName failed"},
      {L"EventID", event_id.c_str(), L"setting the EventID failed"},
      {L"Status", L"Requested", L"setting the Status failed"},
      {L"AlertingClassName", L"", L"setting the AlertingClassName failed"},
  };
  for (const auto& property : properties) {
    if (FAILED(zx::framework::PutString(event.Get(), property.name, property.value))) {
      return Fail(property.failure);
    }
  }
  if (FAILED(services->PutInstance(event.Get(), 0, nullptr, nullptr))) {
    return Fail(L"Class Instance Creation failed");
  }

  const zx::com::Bstr language(L"wql");
  const zx::com::Bstr query(L"select Status from ZX_TestEvent");
  for (int i = 0; i < kPolls; ++i) {
    ModuleLog().Write(kLogVerbose, kSendLabel, L"Entering loop for %d time", i);
    Sleep(kPollPauseMs);
    ComPtr<IEnumWbemClassObject> events;
    if (FAILED(services->ExecQuery(language.Get(), query.Get(),
                                   WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                   &events)) ||
        !events) {
      return Fail(L"Query failed to ZX_TestEvent Class");
    }
    ComPtr<IWbemClassObject> answer;
    ULONG returned = 0;
    if (FAILED(events->Next(WBEM_INFINITE, 1, &answer, &returned))) {
      return Fail(L"Enum instances of class ZX_TestEvent failed");
    }
    // No event at all: the service has not answered yet (or someone removed
    // the request); the poll counts as unanswered.
    if (returned == 0 || !answer) continue;
    zx::com::Variant status;
    if (FAILED(answer->Get(L"Status", 0, &status, nullptr, nullptr)) ||
        FAILED(status.ChangeType(VT_BSTR))) {
      return Fail(L"Getting the property status failed");
    }
    const std::wstring text = status.bstrVal == nullptr
                                  ? L""
                                  : std::wstring(status.bstrVal, SysStringLen(status.bstrVal));
    if (text == L"Sent") {
      ModuleLog().Write(kLogVerbose, kSendLabel, L"Indication sent");
      return kSent;
    }
    if (text == L"Failed") return Fail(L"Sending Indication failed");
  }
  return kFailed;
}

}  // namespace zx::system
