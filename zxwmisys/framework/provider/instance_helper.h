// The instance-provider helper every provider object builds in Initialize:
// it holds the class "__ExtendedStatus" of the provider's namespace (fetched
// once, never used by the frame) and checks that an object path names an
// instance of the served class.
#pragma once

#include "compat/com/class_factory.h"
#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::provider {

class CInstanceProviderHelper {
 public:
  // Fetches "__ExtendedStatus" from `name_space`; a namespace without it
  // leaves the helper without that class, which nothing needs.
  CInstanceProviderHelper(IWbemServices* name_space, IWbemContext* context);
  CInstanceProviderHelper(const CInstanceProviderHelper&) = delete;
  CInstanceProviderHelper& operator=(const CInstanceProviderHelper&) = delete;

  // Whether `path` names an instance of `class_name`: parsed by a fresh
  // parser from `factory`, its class name equal to `class_name` ignoring
  // case (locale 1033), its info bits sharing at least one bit with `mask`.
  // WBEM_S_NO_ERROR; WBEM_E_INVALID_PARAMETER without a factory or a class
  // name; the parser's code for text it refuses; WBEM_E_NOT_FOUND for
  // another class; WBEM_E_INVALID_OBJECT_PATH for a path without the bits.
  static HRESULT CheckInstancePath(IClassFactory* factory, LPCWSTR path, LPCWSTR class_name,
                                   ULONGLONG mask);

  IWbemClassObject* ExtendedStatusClass() const { return extended_status_.Get(); }

 private:
  zx::com::ComPtr<IWbemClassObject> extended_status_;
};

}  // namespace zx::provider
