// The system classes every namespace holds, as MOF text (DMTF DSP0004
// syntax) compiled into each namespace before the MOF folders.
#pragma once

#include <string_view>

namespace zx::cimom {

// Class names the object manager itself relies on.
inline constexpr std::wstring_view kNamespaceClass = L"__NAMESPACE";
inline constexpr std::wstring_view kWin32ProviderClass = L"__Win32Provider";
inline constexpr std::wstring_view kInstanceRegistrationClass = L"__InstanceProviderRegistration";
inline constexpr std::wstring_view kMethodRegistrationClass = L"__MethodProviderRegistration";
inline constexpr std::wstring_view kExtendedStatusClass = L"__ExtendedStatus";
inline constexpr std::wstring_view kEventClass = L"__Event";
inline constexpr std::wstring_view kInstanceOperationEventClass = L"__InstanceOperationEvent";
inline constexpr std::wstring_view kInstanceCreationEventClass = L"__InstanceCreationEvent";
inline constexpr std::wstring_view kInstanceDeletionEventClass = L"__InstanceDeletionEvent";
inline constexpr std::wstring_view kInstanceModificationEventClass = L"__InstanceModificationEvent";

// The MOF text of the system classes (no #pragma namespace: the loader puts
// them into every namespace).
std::string_view SystemClassesMof();

}  // namespace zx::cimom
