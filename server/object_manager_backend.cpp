#include "server/object_manager_backend.h"

#include "compat/com/hresult.h"
#include "compat/win32/text.h"

namespace zx::cimxml {

HRESULT ObjectManagerBackend::Connect(std::wstring_view name_space, IWbemServices** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const std::wstring key = text::ToLower(name_space);
  {
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(key); it != connections_.end()) return it->second.CopyTo(out);
  }
  com::ComPtr<IWbemServices> services;
  const HRESULT hr = manager_.ConnectServer(name_space, &services);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(mutex_);
  // Namespaces are fixed once the object manager runs, so the map stays as
  // small as the repository.
  connections_.emplace(key, services);
  return services.CopyTo(out);
}

HRESULT ObjectManagerBackend::Associations(IWbemServices* /*services*/,
                                           std::wstring_view name_space,
                                           const wmi::ObjectPath& object,
                                           const AssociationQuery& query,
                                           std::vector<com::ComPtr<IWbemClassObject>>* out) {
  cimom::AssociationFilter filter;
  filter.role = query.role;
  filter.result_class = query.result_class;
  if (!query.references) {
    filter.assoc_class = query.assoc_class;
    filter.result_role = query.result_role;
  }
  const std::wstring path = wmi::FormatObjectPath(object);
  return query.references ? manager_.References(name_space, path, filter, nullptr, out)
                          : manager_.Associators(name_space, path, filter, nullptr, out);
}

}  // namespace zx::cimxml
