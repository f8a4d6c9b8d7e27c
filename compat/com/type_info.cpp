/*
 * Keeps a process-wide table of type library descriptions and hands out ITypeInfo objects for
 * their coclasses. Registration stores a private, immutable copy under the library's id; lookups
 * take a shared pointer to it under the mutex and read it after the mutex is released. Replacing
 * or revoking a library therefore only drops the table's reference, and readers and type
 * information objects keep the description they started with. Allocation failures are caught at
 * the public functions and returned as E_OUTOFMEMORY.
 */
#include "compat/com/type_info.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "compat/com/bstr.h"
#include "compat/com/object_root.h"

namespace {

using zx::com::CoclassDescription;
using zx::com::TypeLibraryDescription;

// Type information of one coclass. It keeps the library description alive,
// so it stays valid after the library is revoked or replaced.
class CoclassTypeInfo final : public zx::com::ObjectRoot<ITypeInfo> {
 public:
  // coclass must point into the description that library holds, since nothing else keeps it alive.
  CoclassTypeInfo(std::shared_ptr<const TypeLibraryDescription> library,
                  const CoclassDescription* coclass)
      : library_(std::move(library)), coclass_(coclass) {}

  // The structure is allocated for the caller, who gives it back through ReleaseTypeAttr.
  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override {
    if (attr == nullptr) return E_INVALIDARG;
    *attr = new (std::nothrow) TYPEATTR{coclass_->clsid,
                                        library_->lcid,
                                        TKIND_COCLASS,
                                        0,
                                        0,
                                        0,
                                        library_->major_version,
                                        library_->minor_version,
                                        0};
    return *attr == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc_string,
                                             DWORD* help_context, BSTR* help_file) override {
    // Only the coclass itself is documented here, which callers ask for with MEMBERID_NIL.
    if (member != MEMBERID_NIL) return TYPE_E_ELEMENTNOTFOUND;
    zx::com::Bstr name_text(coclass_->name);
    zx::com::Bstr doc_text(coclass_->help_string);
    // Both strings are checked before any output is written, so a failure does not leave the
    // caller with one of them.
    if ((name != nullptr && !name_text) || (doc_string != nullptr && !doc_text)) {
      return E_OUTOFMEMORY;
    }
    if (name != nullptr) *name = name_text.Detach();
    if (doc_string != nullptr) *doc_string = doc_text.Detach();
    if (help_context != nullptr) *help_context = 0;
    if (help_file != nullptr) *help_file = nullptr;
    return S_OK;
  }

 private:
  std::shared_ptr<const TypeLibraryDescription> library_;
  const CoclassDescription* coclass_;  // inside *library_
};

struct Libraries {
  std::mutex mutex;
  std::unordered_map<GUID, std::shared_ptr<const TypeLibraryDescription>> by_libid;
};

Libraries& Registered() {
  // Allocated once and never deleted, so the table stays usable by code that runs during static
  // destruction.
  static auto* libraries = new Libraries;
  return *libraries;
}

std::shared_ptr<const TypeLibraryDescription> Find(REFGUID libid) {
  Libraries& libraries = Registered();
  std::lock_guard lock(libraries.mutex);
  auto it = libraries.by_libid.find(libid);
  return it == libraries.by_libid.end() ? nullptr : it->second;
}

}  // namespace

namespace zx::com {

HRESULT RegisterTypeLibrary(const TypeLibraryDescription& library) {
  if (library.libid == GUID_NULL || library.name.empty()) return E_INVALIDARG;
  try {
    std::unordered_set<CLSID> seen;
    for (const auto& coclass : library.coclasses) {
      // Class ids must be unique because GetCoclassTypeInfo stops at the first match and would
      // never reach a second entry.
      if (!seen.insert(coclass.clsid).second) return E_INVALIDARG;
    }
    auto copy = std::make_shared<const TypeLibraryDescription>(library);
    Libraries& libraries = Registered();
    std::lock_guard lock(libraries.mutex);
    // copy is passed as an lvalue, so it still holds the description for the replacement below
    // when the id is already present.
    auto [it, inserted] = libraries.by_libid.try_emplace(library.libid, copy);
    if (inserted) return S_OK;
    it->second = std::move(copy);
    return S_FALSE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RevokeTypeLibrary(REFGUID libid) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // description is freed with the mutex already released.
  std::shared_ptr<const TypeLibraryDescription> released;
  Libraries& libraries = Registered();
  std::lock_guard lock(libraries.mutex);
  auto it = libraries.by_libid.find(libid);
  if (it == libraries.by_libid.end()) return TYPE_E_LIBNOTREGISTERED;
  released = std::move(it->second);
  libraries.by_libid.erase(it);
  return S_OK;
}

HRESULT GetTypeLibraryDescription(REFGUID libid, TypeLibraryDescription* out) {
  if (out == nullptr) return E_POINTER;
  try {
    auto library = Find(libid);
    if (!library) return TYPE_E_LIBNOTREGISTERED;
    *out = *library;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT GetCoclassTypeInfo(REFGUID libid, REFCLSID clsid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  try {
    auto library = Find(libid);
    if (!library) return TYPE_E_LIBNOTREGISTERED;
    for (const auto& coclass : library->coclasses) {
      if (coclass.clsid == clsid) {
        // The null module means that the object holds no module lock. Passing library along keeps
        // the entry behind &coclass alive for as long as the object exists.
        return CreateObjectInstance<CoclassTypeInfo>(
            nullptr, IID_ITypeInfo, reinterpret_cast<void**>(info), library, &coclass);
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace zx::com
