#include "tools/zxwmi/object_properties.h"

#include "compat/com/bstr.h"
#include "compat/wmi/class_object.h"

namespace zx::zxwmi {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::wstring_view TextOf(const VARIANT& value) {
  if (value.vt != VT_BSTR || value.bstrVal == nullptr) return {};
  return {value.bstrVal, SysStringLen(value.bstrVal)};
}

}  // namespace

bool IsSystemName(std::wstring_view name) { return name.size() >= 2 && name.substr(0, 2) == L"__"; }

PropertyReader::PropertyReader(const std::vector<std::wstring>& names, MissingProperty missing)
    : names_(names), missing_(missing) {
  system_values_.resize(names_.size());
}

void PropertyReader::Read(IWbemClassObject* object, bool with_paths, PropertyVisitor& visitor) {
  // System properties are computed by the object itself, so the named ones
  // are asked for before its lock is taken.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!IsSystemName(names_[i])) continue;
    SystemValue& system = system_values_[i];
    system.value.Clear();
    system.found =
        SUCCEEDED(object->Get(names_[i].c_str(), 0, &system.value, &system.type, nullptr));
  }
  const HRESULT hr = wmi::ReadObjectValues(
      object, with_paths, [&](const wmi::ObjectValues& values) { ReadInPlace(values, visitor); });
  if (hr == WBEM_E_INVALID_PARAMETER) ReadThroughInterface(object, with_paths, visitor);
}

void PropertyReader::Resolve(const wmi::ClassDefinition& definition) {
  if (resolved_for_ == &definition) return;
  indices_.assign(names_.size(), kNone);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (IsSystemName(names_[i])) continue;
    if (const auto index = definition.PropertyIndex(names_[i])) indices_[i] = *index;
  }
  resolved_for_ = &definition;
}

void PropertyReader::ReadInPlace(const wmi::ObjectValues& values, PropertyVisitor& visitor) {
  const wmi::ClassDefinition& definition = *values.definition;
  const auto& properties = definition.properties();
  if (names_.empty()) {
    visitor.Head(
        {values.is_class, &definition, definition.name(), values.relative_path, values.path});
    for (std::size_t i = 0; i < properties.size(); ++i) {
      visitor.Property(i, properties[i].name, values.value(i), properties[i].type);
    }
    return;
  }
  visitor.Head({values.is_class, nullptr, definition.name(), values.relative_path, values.path});
  Resolve(definition);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const bool found = IsSystemName(names_[i]) ? system_values_[i].found : indices_[i] != kNone;
    if (!found) throw missing_(definition.name(), names_[i]);
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (IsSystemName(names_[i])) {
      visitor.Property(i, names_[i], system_values_[i].value, system_values_[i].type);
    } else {
      visitor.Property(i, names_[i], values.value(indices_[i]), properties[indices_[i]].type);
    }
  }
}

void PropertyReader::ReadThroughInterface(IWbemClassObject* object, bool with_paths,
                                          PropertyVisitor& visitor) {
  com::Variant genus, class_name, relative_path, path;
  object->Get(L"__GENUS", 0, &genus, nullptr, nullptr);
  object->Get(L"__CLASS", 0, &class_name, nullptr, nullptr);
  if (with_paths) {
    object->Get(L"__RELPATH", 0, &relative_path, nullptr, nullptr);
    object->Get(L"__PATH", 0, &path, nullptr, nullptr);
  }
  visitor.Head({genus.vt == VT_I4 && genus.lVal == WBEM_GENUS_CLASS, nullptr, TextOf(class_name),
                TextOf(relative_path), TextOf(path)});
  struct Read {
    std::wstring name;
    com::Variant value;
    CIMTYPE type = CIM_EMPTY;
  };
  std::vector<Read> read;
  if (names_.empty()) {
    if (SUCCEEDED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) {
      for (;;) {
        com::Bstr name;
        Read property;
        if (object->Next(0, name.ReleaseAndGetAddressOf(), &property.value, &property.type,
                         nullptr) != WBEM_S_NO_ERROR) {
          break;
        }
        property.name = name.Str();
        read.push_back(std::move(property));
      }
      object->EndEnumeration();
    }
  } else {
    for (const std::wstring& name : names_) {
      Read property;
      property.name = name;
      if (FAILED(object->Get(name.c_str(), 0, &property.value, &property.type, nullptr))) {
        throw missing_(TextOf(class_name), name);
      }
      read.push_back(std::move(property));
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    visitor.Property(i, read[i].name, read[i].value, read[i].type);
  }
}

}  // namespace zx::zxwmi
