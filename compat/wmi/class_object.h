// Class objects and instances behind IWbemClassObject, and the plain C++
// accessors the object manager and the repository loader use on them.
//
// A class object holds a ClassDefinition; changing it through Put, Delete,
// PutMethod or a qualifier set changes that object only (the definition is
// copied on the first change while others share it). An instance keeps the
// definition of the class it was spawned from and one value per property.
//
// System properties computed on every Get: __GENUS (1 class, 2 instance),
// __CLASS, __SUPERCLASS, __DYNASTY, __RELPATH, __PROPERTY_COUNT,
// __DERIVATION, __SERVER, __NAMESPACE, __PATH. The relative path of an
// instance lists its key properties in alphabetical order (ignoring case),
// "Class.Key1="v",Key2=5", or reads "Class=@" for a singleton class; it is
// NULL while a key has no value or when the class has no keys. __PATH is
// "\\SERVER\namespace:" followed by the relative path, NULL unless both the
// server and the namespace are known.
//
// Every object is safe to use from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/object_path_text.h"

namespace zx::wmi {

// A class object over `definition` (shared, copied on the first change),
// located where the definition says.
HRESULT CreateClassObject(std::shared_ptr<const ClassDefinition> definition,
                          IWbemClassObject** out);

// The definition of a class object, or of the class an instance was spawned
// from; null for objects this library did not make.
std::shared_ptr<const ClassDefinition> GetClassDefinition(IWbemClassObject* object);

// Everything an object holds, read at once. Embedded objects in the values
// are shared with the object, not copied: read them, do not change them.
struct ObjectSnapshot {
  bool is_class = false;
  std::shared_ptr<const ClassDefinition> definition;
  // One per definition->properties(), canonical (cim_value.h); for a class
  // object the defaults.
  std::vector<com::Variant> values;
  // Instances: whether the value was put on the instance rather than taken
  // from the class default.
  std::vector<bool> assigned;
  std::wstring server;
  std::wstring name_space;
};

// WBEM_E_INVALID_PARAMETER for a null or foreign object.
HRESULT SnapshotObject(IWbemClassObject* object, ObjectSnapshot* out);

// An object's values where it keeps them, with what its system properties
// are made of, for code that formats every property of many objects,
// classes included: nothing is copied. Valid only while the reader given to
// ReadObjectValues runs.
struct ObjectValues {
  bool is_class = false;
  const ClassDefinition* definition = nullptr;
  std::wstring_view server;
  std::wstring_view name_space;
  // __RELPATH and __PATH as Get gives them, empty where Get gives NULL;
  // filled only when asked for.
  std::wstring relative_path;
  std::wstring path;

  // The canonical value of definition->properties()[i] (for a class object
  // its default).
  const VARIANT& value(std::size_t i) const {
    return values == nullptr ? definition->properties()[i].default_value : values[i];
  }

  const com::Variant* values = nullptr;  // instances: one per property
};

// Calls read(values, context) while the object's lock is held for reading,
// so `read` must not call the object's own methods; it may read embedded
// objects among the values (the holder's lock is always taken before
// theirs). The paths are computed when `with_paths`. An exception thrown by
// `read` passes through, as does lack of memory. WBEM_E_INVALID_PARAMETER
// for a null or foreign object (read is not called then).
HRESULT ReadObjectValues(IWbemClassObject* object, bool with_paths,
                         void (*read)(const ObjectValues& values, void* context), void* context);

template <class Read>
HRESULT ReadObjectValues(IWbemClassObject* object, bool with_paths, Read&& read) {
  using Reader = std::remove_reference_t<Read>;
  return ReadObjectValues(
      object, with_paths,
      [](const ObjectValues& values, void* context) { (*static_cast<Reader*>(context))(values); },
      const_cast<void*>(static_cast<const void*>(std::addressof(read))));
}

// object->Put(name, 0, value, 0), then *value cleared whatever the outcome.
// A text put into a string or reference property of one of this library's
// instances is moved into the instance instead of copied.
HRESULT PutAndClear(IWbemClassObject* object, LPCWSTR name, VARIANT* value);

// Sets the server and namespace an object reports in __SERVER, __NAMESPACE
// and __PATH; the object manager stamps the objects it hands out.
HRESULT SetObjectLocation(IWbemClassObject* object, std::wstring_view server,
                          std::wstring_view name_space);

// The object's path as parsed text would give it: server and namespaces as
// the object knows them, the class, and for an instance its keys (or the
// singleton mark). WBEM_E_INVALID_OBJECT when an instance has no path (a key
// without value, a class without keys), WBEM_E_INVALID_PARAMETER for a null
// or foreign object.
HRESULT GetObjectPath(IWbemClassObject* object, ObjectPath* out);

}  // namespace zx::wmi
