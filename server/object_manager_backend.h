// The dispatcher's backend over the object manager embedded in this
// process: namespaces through ConnectServer (kept per namespace; every
// request carries the call context of the thread that makes it) and the
// association walk of the object manager.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "cimom/object_manager.h"
#include "server/backend.h"

namespace zx::cimxml {

class ObjectManagerBackend final : public Backend {
 public:
  explicit ObjectManagerBackend(cimom::ObjectManager& manager) : manager_(manager) {}

  HRESULT Connect(std::wstring_view name_space, IWbemServices** out) override;
  HRESULT Associations(IWbemServices* services, std::wstring_view name_space,
                       const wmi::ObjectPath& object, const AssociationQuery& query,
                       std::vector<com::ComPtr<IWbemClassObject>>* out) override;

 private:
  cimom::ObjectManager& manager_;
  std::mutex mutex_;
  std::map<std::wstring, com::ComPtr<IWbemServices>> connections_;  // folded namespace
};

}  // namespace zx::cimxml
