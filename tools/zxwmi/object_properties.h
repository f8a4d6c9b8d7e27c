// What the printers read of one object: its class and paths, then the
// properties to print, handed to a visitor as they are kept. The system's
// own objects are read in place under their lock (no value is copied);
// other IWbemClassObject implementations through the interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/variant.h"
#include "compat/wmi/interfaces.h"
#include "tools/zxwmi/output.h"

namespace zx::wmi {
class ClassDefinition;
struct ObjectValues;
}  // namespace zx::wmi

namespace zx::zxwmi {

struct ObjectHead {
  bool is_class = false;
  // The same for objects whose properties come in the same order under the
  // same names, so that what a printer makes of the names can be kept; null
  // when not known.
  const void* shape = nullptr;
  // Each empty where the object's system property is NULL.
  std::wstring_view class_name;
  std::wstring_view relative_path;  // only when read with paths
  std::wstring_view path;           // only when read with paths
};

class PropertyVisitor {
 public:
  // First, once.
  virtual void Head(const ObjectHead& head) = 0;
  // Then once per property, in the order to print (`position` counts from
  // 0). `value` lives until the call returns.
  virtual void Property(std::size_t position, std::wstring_view name, const VARIANT& value,
                        CIMTYPE type) = 0;

 protected:
  ~PropertyVisitor() = default;
};

// The error for a property named that an object of `class_name` lacks.
using MissingProperty = FormatError (*)(std::wstring_view class_name, std::wstring_view name);

// Reads objects one after the other with one choice of properties: every
// non-system property in the class's order (`names` empty), or those named,
// in the order named, system properties included. For the first name an
// object lacks Read throws what `missing` makes, after Head and before any
// Property.
class PropertyReader {
 public:
  PropertyReader(const std::vector<std::wstring>& names, MissingProperty missing);

  void Read(IWbemClassObject* object, bool with_paths, PropertyVisitor& visitor);

 private:
  struct SystemValue {
    com::Variant value;
    CIMTYPE type = CIM_EMPTY;
    bool found = false;
  };

  void ReadInPlace(const wmi::ObjectValues& values, PropertyVisitor& visitor);
  void ReadThroughInterface(IWbemClassObject* object, bool with_paths, PropertyVisitor& visitor);
  // The property index of each name that is not a system one, for objects
  // of `definition` (kept while the objects share it).
  void Resolve(const wmi::ClassDefinition& definition);

  const std::vector<std::wstring>& names_;
  MissingProperty missing_;
  // Per name: the system property's value read before the object is
  // locked, or the index of the property.
  std::vector<SystemValue> system_values_;
  std::vector<std::size_t> indices_;
  const wmi::ClassDefinition* resolved_for_ = nullptr;
};

// Whether `name` is a system property's (they all start with "__").
bool IsSystemName(std::wstring_view name);

}  // namespace zx::zxwmi
