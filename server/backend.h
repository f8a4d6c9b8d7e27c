// What the CIM-XML dispatcher needs of an object manager: the services of a
// namespace, and the walk over association instances behind Associators,
// AssociatorNames, References and ReferenceNames.
//
// Calls arrive on any thread, many at once, each with the client's call
// context installed on the thread (compat/win32/security.h); a backend
// checks rights with it and routes the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"

namespace zx::cimxml {

// The filters of DSP0200's association operations. Empty texts filter
// nothing.
struct AssociationQuery {
  bool references = false;    // References/ReferenceNames: the association instances
  std::wstring assoc_class;   // Associators: the association class
  std::wstring result_class;  // Associators: class of the far end; References: association class
  std::wstring role;          // the source object's role (reference property name)
  std::wstring result_role;   // Associators: the far end's role
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The services of a namespace ("root\QRT") with a new reference in *out;
  // WBEM_E_INVALID_NAMESPACE when there is none.
  virtual HRESULT Connect(std::wstring_view name_space, IWbemServices** out) = 0;

  // The associated objects (or, for references, the association instances)
  // of `object` in `name_space`, each a full instance with its path.
  virtual HRESULT Associations(IWbemServices* services, std::wstring_view name_space,
                               const wmi::ObjectPath& object, const AssociationQuery& query,
                               std::vector<com::ComPtr<IWbemClassObject>>* out) = 0;
};

}  // namespace zx::cimxml
