#include "compat/wmi/class_object.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/com/safearray.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/names.h"
#include "compat/wmi/path_keys.h"

namespace zx::wmi {

namespace {

class CimObject;

// Lets the library recognise its own objects behind an IWbemClassObject.
struct ICimObjectAccess : IUnknown {
  static constexpr IID kIid = com::MakeGuid("{5A0C7E2B-3D41-4F7A-9C0E-6B1D2F83A419}");
  using InterfaceBase = IUnknown;
  virtual CimObject* Object() noexcept = 0;
};

template <class F>
HRESULT Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

struct SystemProperty {
  std::wstring_view name;
  CIMTYPE type;
};

// In the order GetNames lists them.
constexpr std::array kSystemProperties{
    SystemProperty{L"__GENUS", CIM_SINT32},
    SystemProperty{L"__CLASS", CIM_STRING},
    SystemProperty{L"__SUPERCLASS", CIM_STRING},
    SystemProperty{L"__DYNASTY", CIM_STRING},
    SystemProperty{L"__RELPATH", CIM_STRING},
    SystemProperty{L"__PROPERTY_COUNT", CIM_SINT32},
    SystemProperty{L"__DERIVATION", CIM_STRING | CIM_FLAG_ARRAY},
    SystemProperty{L"__SERVER", CIM_STRING},
    SystemProperty{L"__NAMESPACE", CIM_STRING},
    SystemProperty{L"__PATH", CIM_STRING},
};

const SystemProperty* FindSystemProperty(std::wstring_view name) {
  for (const auto& property : kSystemProperties) {
    if (NamesEqual(property.name, name)) return &property;
  }
  return nullptr;
}

HRESULT MakeNameArray(const std::vector<std::wstring>& names, SAFEARRAY** out) {
  com::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size())));
  if (!array) return WBEM_E_OUT_OF_MEMORY;
  for (std::size_t i = 0; i < names.size(); ++i) {
    com::Bstr name(names[i]);
    if (!name) return WBEM_E_OUT_OF_MEMORY;
    LONG index = static_cast<LONG>(i);
    if (FAILED(SafeArrayPutElement(array.Get(), &index, name.Get()))) return WBEM_E_OUT_OF_MEMORY;
  }
  *out = array.Detach();
  return S_OK;
}

HRESULT SetText(VARIANT* out, std::wstring_view text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return WBEM_E_OUT_OF_MEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

HRESULT SetTextOrNull(VARIANT* out, std::wstring_view text) {
  if (text.empty()) {
    out->vt = VT_NULL;
    return S_OK;
  }
  return SetText(out, text);
}

HRESULT CopyOutBstr(std::wstring_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? WBEM_E_OUT_OF_MEMORY : S_OK;
}

std::wstring_view BstrView(BSTR text) {
  return text == nullptr ? std::wstring_view{} : std::wstring_view(text, SysStringLen(text));
}

void AppendQualifierText(std::wstring& out, const QualifierList& qualifiers, bool skip_propagated,
                         const std::vector<std::wstring_view>& skip) {
  std::wstring list;
  for (const Qualifier& qualifier : qualifiers.items()) {
    if (skip_propagated && qualifier.propagated) continue;
    if (std::any_of(skip.begin(), skip.end(),
                    [&](std::wstring_view name) { return NamesEqual(name, qualifier.name); })) {
      continue;
    }
    if (!list.empty()) list += L", ";
    list += qualifier.name;
    const VARIANT& value = qualifier.value;
    if (value.vt == VT_BOOL) {
      if (value.boolVal == VARIANT_FALSE) list += L"(FALSE)";
      continue;
    }
    CIMTYPE type = CIM_STRING;
    switch (value.vt & VT_TYPEMASK) {
      case VT_I4:
        type = CIM_SINT32;
        break;
      case VT_R8:
        type = CIM_REAL64;
        break;
      case VT_BOOL:
        type = CIM_BOOLEAN;
        break;
      default:
        break;
    }
    if ((value.vt & VT_ARRAY) != 0) {
      list += FormatMofValue(value, type | CIM_FLAG_ARRAY);
    } else {
      list += L"(" + FormatMofValue(value, type) + L")";
    }
  }
  if (!list.empty()) out += L"[" + list + L"] ";
}

std::wstring MofTypeText(CIMTYPE type, const std::wstring& class_ref) {
  const CIMTYPE element = ElementType(type);
  if (element == CIM_REFERENCE) return (class_ref.empty() ? L"object" : class_ref) + L" ref";
  return std::wstring(CimTypeName(element));
}

// ---------------------------------------------------------------------------

enum class QualifierScope { Class, Property, Method };

// What the relative path of an instance is made of, read from the
// qualifiers of its definition: whether the class is a singleton, and its
// key properties in the order the path writes them (by name, ignoring case,
// whatever order the class declares them in).
struct PathShape {
  const ClassDefinition* definition = nullptr;
  bool singleton = false;
  std::vector<std::size_t> keys;
};

std::shared_ptr<const PathShape> MakePathShape(const ClassDefinition& definition) {
  auto shape = std::make_shared<PathShape>();
  shape->definition = &definition;
  shape->singleton = definition.IsSingleton();
  if (shape->singleton) return shape;
  const std::vector<PropertyDefinition>& properties = definition.properties();
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].IsKey()) shape->keys.push_back(i);
  }
  std::sort(shape->keys.begin(), shape->keys.end(), [&](std::size_t a, std::size_t b) {
    const std::wstring& x = properties[a].name;
    const std::wstring& y = properties[b].name;
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(), [](wchar_t p, wchar_t q) {
          return std::towlower(static_cast<wint_t>(p)) < std::towlower(static_cast<wint_t>(q));
        });
  });
  return shape;
}

// Texts that instances cloned one from another hold once: each instance's
// slot points at the text here, without owning it, until a put or a delete
// gives the slot a value of its own. The block outlives every instance that
// points into it; `earlier` keeps the texts an instance pointed at when it
// moved its own texts into a new block.
struct SharedTexts {
  std::vector<com::Variant> texts;
  std::shared_ptr<const SharedTexts> earlier;
};

class CimObject final : public com::ObjectRoot<IWbemClassObject, ICimObjectAccess> {
 public:
  // `owned`: the definition is this object's alone and may change in place.
  CimObject(bool is_class, std::shared_ptr<ClassDefinition> definition, bool owned)
      : is_class_(is_class), definition_(std::move(definition)), owned_(owned) {
    server_ = definition_->server();
    namespace_ = definition_->name_space();
    if (!is_class_) {
      values_.reserve(definition_->properties().size());
      for (const PropertyDefinition& property : definition_->properties()) {
        com::Variant value;
        if (FAILED(CopyCimValue(property.default_value, &value))) throw std::bad_alloc();
        values_.push_back(std::move(value));
      }
      assigned_.assign(values_.size(), 0);
    }
  }

  // A copy of `source`'s values and location over the same definition; the
  // caller holds `source`'s lock. The texts `source` shares are shared, not
  // copied.
  struct CopyOf {};
  CimObject(CopyOf, const CimObject& source)
      : is_class_(source.is_class_),
        definition_(source.definition_),
        owned_(false),
        assigned_(source.assigned_),
        borrowed_(source.borrowed_),
        shared_(source.shared_),
        server_(source.server_),
        namespace_(source.namespace_) {
    values_.reserve(source.values_.size());
    for (std::size_t i = 0; i < source.values_.size(); ++i) {
      values_.emplace_back();
      if (Borrowed(i) || com::HoldsItsValueInPlace(source.values_[i].vt)) {
        static_cast<VARIANT&>(values_.back()) = source.values_[i];
      } else if (FAILED(CopyCimValue(source.values_[i], &values_.back()))) {
        // The destructor does not run: the shared texts copied so far are
        // let go of here, not freed with the slots.
        for (std::size_t j = 0; j < i; ++j) {
          if (Borrowed(j)) VariantInit(&values_[j]);
        }
        throw std::bad_alloc();
      }
    }
  }

  CimObject(const CimObject&) = delete;
  CimObject& operator=(const CimObject&) = delete;

  ~CimObject() override {
    // The shared texts are the block's to free.
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (Borrowed(i)) VariantInit(&values_[i]);
    }
  }

  CimObject* Object() noexcept override { return this; }

  static CimObject* From(IWbemClassObject* object) {
    if (object == nullptr) return nullptr;
    com::ComPtr<ICimObjectAccess> access;
    if (FAILED(object->QueryInterface(ICimObjectAccess::kIid, access.PutVoid()))) return nullptr;
    return access->Object();
  }

  // --- plain accessors -----------------------------------------------------

  ObjectSnapshot Snapshot() const {
    std::shared_lock lock(mutex_);
    ObjectSnapshot snapshot;
    snapshot.is_class = is_class_;
    snapshot.definition = definition_;
    snapshot.server = server_;
    snapshot.name_space = namespace_;
    if (is_class_) {
      for (const PropertyDefinition& property : definition_->properties()) {
        snapshot.values.emplace_back(property.default_value);
      }
      snapshot.assigned.assign(snapshot.values.size(), false);
    } else {
      for (const com::Variant& value : values_) snapshot.values.emplace_back(value);
      snapshot.assigned.assign(assigned_.begin(), assigned_.end());
    }
    return snapshot;
  }

  std::shared_ptr<const ClassDefinition> Definition() const {
    std::shared_lock lock(mutex_);
    return definition_;
  }

  void ReadValues(bool with_paths, void (*read)(const ObjectValues&, void*), void* context) const {
    std::shared_lock lock(mutex_);
    ObjectValues view;
    view.is_class = is_class_;
    view.definition = definition_.get();
    view.server = server_;
    view.name_space = namespace_;
    if (!is_class_) view.values = values_.data();
    if (with_paths) {
      view.relative_path = RelativePathTextLocked();
      view.path = PathTextLocked(view.relative_path);
    }
    read(view, context);
  }

  void SetLocation(std::wstring_view server, std::wstring_view name_space) {
    // An object handed out again keeps its location: seen under the read
    // lock, so that it does not wait for (or hold up) the threads reading it.
    {
      std::shared_lock lock(mutex_);
      if (server_ == server && namespace_ == name_space) return;
    }
    std::lock_guard lock(mutex_);
    server_ = server;
    namespace_ = name_space;
  }

  HRESULT Path(ObjectPath* out) const {
    std::shared_lock lock(mutex_);
    auto relative = RelativePathLocked();
    if (!relative) return WBEM_E_INVALID_OBJECT;
    relative->server = server_;
    if (!namespace_.empty() && !SplitNamespace(namespace_, &relative->namespaces)) {
      return WBEM_E_INVALID_OBJECT;
    }
    *out = std::move(*relative);
    return S_OK;
  }

  // --- qualifier access for the qualifier-set objects ---------------------

  HRESULT ReadQualifiers(QualifierScope scope, const std::wstring& member,
                         QualifierList* out) const {
    std::shared_lock lock(mutex_);
    switch (scope) {
      case QualifierScope::Class:
        *out = is_class_
                   ? definition_->qualifiers()
                   : definition_->qualifiers().Propagated(WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE);
        return S_OK;
      case QualifierScope::Property: {
        const PropertyDefinition* property = definition_->FindProperty(member);
        if (property == nullptr) return WBEM_E_NOT_FOUND;
        *out = is_class_ ? property->qualifiers : property->qualifiers.AsPropagated();
        return S_OK;
      }
      case QualifierScope::Method: {
        const MethodDefinition* method = definition_->FindMethod(member);
        if (method == nullptr) return WBEM_E_NOT_FOUND;
        *out = method->qualifiers;
        return S_OK;
      }
    }
    return WBEM_E_FAILED;
  }

  // Changes one qualifier list of a class object through `change`.
  template <class Change>
  HRESULT ChangeQualifiers(QualifierScope scope, const std::wstring& member, Change&& change) {
    std::lock_guard lock(mutex_);
    // Instances show their class's qualifiers; they carry none of their own.
    if (!is_class_) return WBEM_E_NOT_SUPPORTED;
    // Check before copying, so that a failed change leaves the object alone.
    QualifierList list;
    switch (scope) {
      case QualifierScope::Class:
        list = definition_->qualifiers();
        break;
      case QualifierScope::Property: {
        const PropertyDefinition* property = definition_->FindProperty(member);
        if (property == nullptr) return WBEM_E_NOT_FOUND;
        list = property->qualifiers;
        break;
      }
      case QualifierScope::Method: {
        const MethodDefinition* method = definition_->FindMethod(member);
        if (method == nullptr) return WBEM_E_NOT_FOUND;
        list = method->qualifiers;
        break;
      }
    }
    if (const HRESULT hr = change(list); FAILED(hr)) return hr;
    ClassDefinition& definition = MutableDefinitionLocked();
    switch (scope) {
      case QualifierScope::Class:
        definition.qualifiers() = std::move(list);
        break;
      case QualifierScope::Property:
        definition.FindProperty(member)->qualifiers = std::move(list);
        break;
      case QualifierScope::Method:
        definition.FindMethod(member)->qualifiers = std::move(list);
        break;
    }
    return S_OK;
  }

  // --- IWbemClassObject ------------------------------------------------------

  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** qualifiers) override;
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR property,
                                                    IWbemQualifierSet** qualifiers) override;
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR method,
                                                  IWbemQualifierSet** qualifiers) override;

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG /*flags*/, VARIANT* value, CIMTYPE* type,
                                LONG* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
      std::shared_lock lock(mutex_);
      return GetLocked(name, value, type, flavor);
    });
  }

  HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG /*flags*/, VARIANT* value,
                                CIMTYPE type) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (IsSystemName(name)) return PutSystemLocked(name, value);
      const auto index = definition_->PropertyIndex(name);
      if (!is_class_) {
        if (!index) return WBEM_E_NOT_FOUND;
        const PropertyDefinition& property = definition_->properties()[*index];
        if (type != CIM_EMPTY && type != property.type) return WBEM_E_TYPE_MISMATCH;
        // CoerceToCim leaves the old value in place when it refuses.
        if (Borrowed(*index)) {
          com::Variant own;
          if (const HRESULT hr = CoerceToCim(value, property.type, &own); FAILED(hr)) return hr;
          ReleaseBorrowed(*index);
          values_[*index] = std::move(own);
        } else if (const HRESULT hr = CoerceToCim(value, property.type, &values_[*index]);
                   FAILED(hr)) {
          return hr;
        }
        assigned_[*index] = 1;
        return S_OK;
      }
      if (index) {
        const PropertyDefinition& property = definition_->properties()[*index];
        if (type != CIM_EMPTY && type != property.type) return WBEM_E_TYPE_MISMATCH;
        com::Variant canonical;
        if (const HRESULT hr = CoerceToCim(value, property.type, &canonical); FAILED(hr)) {
          return hr;
        }
        MutableDefinitionLocked().FindProperty(name)->default_value = std::move(canonical);
        return S_OK;
      }
      // A class object grows a property; without a type the value gives it.
      PropertyDefinition property;
      property.name = name;
      property.type = type;
      if (type == CIM_EMPTY) {
        property.type = value == nullptr ? CIM_ILLEGAL : InferCimType(*value);
        if (property.type == CIM_ILLEGAL) return WBEM_E_TYPE_MISMATCH;
      }
      if (value != nullptr) {
        if (const HRESULT hr = CoerceToCim(value, property.type, &property.default_value);
            FAILED(hr)) {
          return hr;
        }
      }
      // AddProperty changes nothing when it refuses.
      return MutableDefinitionLocked().AddProperty(std::move(property));
    });
  }

  // Put's work for a text put into a string or reference property of an
  // instance, where the text is the stored form as it is: the string itself
  // goes into the slot (the old value cleared) and *value is left empty.
  // False, with nothing changed, for any other put.
  bool TakeText(LPCWSTR name, VARIANT* value) {
    if (value->vt != VT_BSTR || value->bstrVal == nullptr) return false;
    std::lock_guard lock(mutex_);
    if (is_class_ || IsSystemName(name)) return false;
    const auto index = definition_->PropertyIndex(name);
    if (!index) return false;
    const CIMTYPE type = definition_->properties()[*index].type;
    if (type != CIM_STRING && type != CIM_REFERENCE) return false;
    VARIANT& slot = values_[*index];
    if (Borrowed(*index)) {
      ReleaseBorrowed(*index);
    } else if (FAILED(VariantClear(&slot))) {
      return false;
    }
    slot = *value;
    value->vt = VT_EMPTY;
    value->bstrVal = nullptr;
    assigned_[*index] = 1;
    return true;
  }

  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (FindSystemProperty(name) != nullptr) return WBEM_E_SYSTEM_PROPERTY;
      const auto index = definition_->PropertyIndex(name);
      if (!index) return WBEM_E_NOT_FOUND;
      if (!is_class_) {
        com::Variant value;
        if (const HRESULT hr =
                CopyCimValue(definition_->properties()[*index].default_value, &value);
            FAILED(hr)) {
          return hr;
        }
        ReleaseBorrowed(*index);
        values_[*index] = std::move(value);
        assigned_[*index] = 0;
        return WBEM_S_RESET_TO_DEFAULT;
      }
      if (!NamesEqual(definition_->properties()[*index].origin, definition_->name())) {
        return WBEM_E_PROPAGATED_PROPERTY;
      }
      const std::size_t position = *index;
      ClassDefinition& definition = MutableDefinitionLocked();
      return definition.RemoveProperty(definition.properties()[position].name);
    });
  }

  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR qualifier_name, LONG flags, VARIANT* qualifier_value,
                                     SAFEARRAY** names) override {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::vector<std::wstring> list;
      {
        std::lock_guard lock(mutex_);
        if (const HRESULT hr = CollectNamesLocked(qualifier_name, flags, qualifier_value, &list);
            FAILED(hr)) {
          return hr;
        }
      }
      return MakeNameArray(list, names);
    });
  }

  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG enum_flags) override {
    return Guard([&]() -> HRESULT {
      constexpr LONG kAllowed =
          WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN;
      if ((enum_flags & ~kAllowed) != 0) return WBEM_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      std::vector<std::wstring> list;
      if (const HRESULT hr = CollectNamesLocked(nullptr, enum_flags, nullptr, &list); FAILED(hr)) {
        return hr;
      }
      enum_names_ = std::move(list);
      enum_next_ = 0;
      enumerating_ = true;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE Next(LONG /*flags*/, BSTR* name, VARIANT* value, CIMTYPE* type,
                                 LONG* flavor) override {
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!enumerating_) return WBEM_E_UNEXPECTED;
      while (enum_next_ < enum_names_.size()) {
        const std::wstring& current = enum_names_[enum_next_++];
        // A property deleted since BeginEnumeration is skipped.
        if (FindSystemProperty(current) == nullptr && !definition_->FindProperty(current)) continue;
        com::Variant item;
        CIMTYPE item_type = CIM_EMPTY;
        LONG item_flavor = 0;
        if (const HRESULT hr = GetLocked(current.c_str(), &item, &item_type, &item_flavor);
            FAILED(hr)) {
          return hr;
        }
        if (name != nullptr) {
          if (const HRESULT hr = CopyOutBstr(current, name); FAILED(hr)) return hr;
        }
        if (value != nullptr) item.Detach(value);
        if (type != nullptr) *type = item_type;
        if (flavor != nullptr) *flavor = item_flavor;
        return S_OK;
      }
      return WBEM_S_NO_MORE_DATA;
    });
  }

  HRESULT STDMETHODCALLTYPE EndEnumeration() override {
    std::lock_guard lock(mutex_);
    enumerating_ = false;
    enum_names_.clear();
    enum_next_ = 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    *copy = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      owned_ = false;  // the clone shares the definition until either changes
      if (!is_class_) ShareTextsLocked();
      auto clone = com::MakeObject<CimObject>(CopyOf{}, *this);
      if (!clone) return WBEM_E_OUT_OF_MEMORY;
      if (!is_class_) clone->path_shape_ = PathShapeLocked();
      *copy = clone.Detach();
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetObjectText(LONG /*flags*/, BSTR* object_text) override {
    if (object_text == nullptr) return WBEM_E_INVALID_PARAMETER;
    *object_text = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      const std::wstring text = is_class_ ? ClassTextLocked() : InstanceTextLocked();
      return CopyOutBstr(text, object_text);
    });
  }

  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG /*flags*/,
                                              IWbemClassObject** new_class) override {
    if (new_class == nullptr) return WBEM_E_INVALID_PARAMETER;
    *new_class = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
      if (definition_->name().empty()) return WBEM_E_INVALID_OPERATION;
      // The subclass has no name until __CLASS is put.
      auto derived = std::make_shared<ClassDefinition>(std::wstring(), *definition_);
      derived->SetLocation(server_, namespace_);
      auto object = com::MakeObject<CimObject>(true, std::move(derived), true);
      if (!object) return WBEM_E_OUT_OF_MEMORY;
      *new_class = object.Detach();
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG /*flags*/,
                                          IWbemClassObject** new_instance) override {
    if (new_instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    *new_instance = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!is_class_ || definition_->name().empty()) return WBEM_E_INVALID_OPERATION;
      owned_ = false;  // the instance keeps this definition
      auto instance = com::MakeObject<CimObject>(false, definition_, false);
      if (!instance) return WBEM_E_OUT_OF_MEMORY;
      instance->path_shape_ = PathShapeLocked();
      instance->server_ = server_;
      instance->namespace_ = namespace_;
      *new_instance = instance.Detach();
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE CompareTo(LONG flags, IWbemClassObject* other) override {
    if (other == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      CimObject* peer = From(other);
      if (peer == this) return WBEM_S_SAME;
      if (peer == nullptr) return WBEM_S_DIFFERENT;
      // Read the other object first: never hold two object locks at once.
      const ObjectSnapshot theirs = peer->Snapshot();
      const ObjectSnapshot ours = Snapshot();
      return SnapshotsEqual(ours, theirs, flags) ? WBEM_S_SAME : WBEM_S_DIFFERENT;
    });
  }

  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR name, BSTR* class_name) override {
    if (name == nullptr || class_name == nullptr) return WBEM_E_INVALID_PARAMETER;
    *class_name = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (FindSystemProperty(name) != nullptr) return WBEM_E_SYSTEM_PROPERTY;
      const PropertyDefinition* property = definition_->FindProperty(name);
      if (property == nullptr) return WBEM_E_NOT_FOUND;
      return CopyOutBstr(property->origin, class_name);
    });
  }

  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR ancestor) override {
    if (ancestor == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    return definition_->InheritsFrom(ancestor) ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, LONG /*flags*/, IWbemClassObject** in_signature,
                                      IWbemClassObject** out_signature) override {
    if (in_signature != nullptr) *in_signature = nullptr;
    if (out_signature != nullptr) *out_signature = nullptr;
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
      const MethodDefinition* method = definition_->FindMethod(name);
      if (method == nullptr) return WBEM_E_NOT_FOUND;
      return HandOutSignatures(*method, in_signature, out_signature);
    });
  }

  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR name, LONG /*flags*/, IWbemClassObject* in_signature,
                                      IWbemClassObject* out_signature) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      MethodDefinition method;
      method.name = name;
      for (auto [object, slot] : {std::pair{in_signature, &method.in_signature},
                                  std::pair{out_signature, &method.out_signature}}) {
        if (object == nullptr) continue;
        CimObject* signature = From(object);
        if (signature == nullptr || signature == this) return WBEM_E_INVALID_PARAMETER;
        const ObjectSnapshot snapshot = signature->Snapshot();
        if (!snapshot.is_class) return WBEM_E_INVALID_PARAMETER;
        *slot = snapshot.definition;
      }
      std::lock_guard lock(mutex_);
      if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
      return MutableDefinitionLocked().PutMethod(std::move(method));
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR name) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
      const MethodDefinition* method = definition_->FindMethod(name);
      if (method == nullptr) return WBEM_E_NOT_FOUND;
      if (!NamesEqual(method->origin, definition_->name())) return WBEM_E_PROPAGATED_METHOD;
      return MutableDefinitionLocked().RemoveMethod(name);
    });
  }

  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG enum_flags) override {
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
      if (enum_flags != 0 && enum_flags != WBEM_FLAG_LOCAL_ONLY &&
          enum_flags != WBEM_FLAG_PROPAGATED_ONLY) {
        return WBEM_E_INVALID_PARAMETER;
      }
      method_names_.clear();
      for (const MethodDefinition& method : definition_->methods()) {
        const bool local = NamesEqual(method.origin, definition_->name());
        if (enum_flags == WBEM_FLAG_LOCAL_ONLY && !local) continue;
        if (enum_flags == WBEM_FLAG_PROPAGATED_ONLY && local) continue;
        method_names_.push_back(method.name);
      }
      method_next_ = 0;
      method_enumerating_ = true;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE NextMethod(LONG /*flags*/, BSTR* name, IWbemClassObject** in_signature,
                                       IWbemClassObject** out_signature) override {
    if (in_signature != nullptr) *in_signature = nullptr;
    if (out_signature != nullptr) *out_signature = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!method_enumerating_) return WBEM_E_UNEXPECTED;
      while (method_next_ < method_names_.size()) {
        const MethodDefinition* method = definition_->FindMethod(method_names_[method_next_++]);
        if (method == nullptr) continue;
        if (const HRESULT hr = HandOutSignatures(*method, in_signature, out_signature);
            FAILED(hr)) {
          return hr;
        }
        if (name != nullptr) return CopyOutBstr(method->name, name);
        return S_OK;
      }
      return WBEM_S_NO_MORE_DATA;
    });
  }

  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override {
    std::lock_guard lock(mutex_);
    method_enumerating_ = false;
    method_names_.clear();
    method_next_ = 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR method_name, BSTR* class_name) override {
    if (method_name == nullptr || class_name == nullptr) return WBEM_E_INVALID_PARAMETER;
    *class_name = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      const MethodDefinition* method = definition_->FindMethod(method_name);
      if (method == nullptr) return WBEM_E_NOT_FOUND;
      return CopyOutBstr(method->origin, class_name);
    });
  }

 private:
  bool Borrowed(std::size_t i) const { return i < borrowed_.size() && borrowed_[i] != 0; }
  // The slot lets go of the shared text it points at (without freeing it),
  // to take a value of its own.
  void ReleaseBorrowed(std::size_t i) {
    if (!Borrowed(i)) return;
    VariantInit(&values_[i]);
    borrowed_[i] = 0;
  }

  // Moves the texts this instance holds itself into a block it shares from
  // now on with the clones made from it; its slots keep pointing at them.
  // Everything that can fail is done before anything moves.
  void ShareTextsLocked() {
    std::size_t own = 0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].vt == VT_BSTR && !Borrowed(i)) ++own;
    }
    if (own == 0) return;
    auto block = std::make_shared<SharedTexts>();
    block->texts.reserve(own);
    block->earlier = shared_;
    if (borrowed_.empty()) borrowed_.assign(values_.size(), 0);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].vt != VT_BSTR || borrowed_[i] != 0) continue;
      com::Variant text;
      static_cast<VARIANT&>(text) = values_[i];
      block->texts.push_back(std::move(text));
      borrowed_[i] = 1;
    }
    shared_ = std::move(block);
  }

  // The definition this object may change: copied first while shared.
  ClassDefinition& MutableDefinitionLocked() {
    if (!owned_ || definition_.use_count() != 1) {
      definition_ = std::make_shared<ClassDefinition>(*definition_);
      owned_ = true;
    }
    path_shape_.reset();  // the definition is about to change in place
    return *definition_;
  }

  std::optional<ObjectPath> RelativePathLocked() const {
    ObjectPath path;
    path.class_name = definition_->name();
    if (path.class_name.empty()) return std::nullopt;
    if (is_class_) return path;
    // The shape handed on by the class or the object cloned serves while it
    // is of this very definition; otherwise it is worked out here.
    std::shared_ptr<const PathShape> computed;
    const PathShape* shape = path_shape_.get();
    if (shape == nullptr || shape->definition != definition_.get()) {
      computed = MakePathShape(*definition_);
      shape = computed.get();
    }
    if (shape->singleton) {
      path.singleton = true;
      return path;
    }
    if (shape->keys.empty()) return std::nullopt;
    for (const std::size_t index : shape->keys) {
      const PropertyDefinition& property = definition_->properties()[index];
      auto key = PathKeyFromValue(property.name, property.type, values_[index]);
      if (!key) return std::nullopt;
      path.keys.push_back(std::move(*key));
    }
    return path;
  }

  // The path shape of the definition, worked out once and kept for the
  // instances spawned and the clones made; the caller holds the lock
  // exclusively.
  std::shared_ptr<const PathShape> PathShapeLocked() {
    if (!path_shape_ || path_shape_->definition != definition_.get()) {
      path_shape_ = MakePathShape(*definition_);
    }
    return path_shape_;
  }

  std::wstring RelativePathTextLocked() const {
    const auto path = RelativePathLocked();
    return path ? FormatRelativePath(*path) : std::wstring();
  }

  HRESULT SystemValueLocked(const SystemProperty& property, VARIANT* out) const {
    const std::wstring_view name = property.name;
    if (name == L"__GENUS") {
      out->vt = VT_I4;
      out->lVal = is_class_ ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE;
      return S_OK;
    }
    if (name == L"__CLASS") return SetTextOrNull(out, definition_->name());
    if (name == L"__SUPERCLASS") return SetTextOrNull(out, definition_->superclass());
    if (name == L"__DYNASTY") return SetTextOrNull(out, definition_->dynasty());
    if (name == L"__RELPATH") return SetTextOrNull(out, RelativePathTextLocked());
    if (name == L"__PROPERTY_COUNT") {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(definition_->properties().size());
      return S_OK;
    }
    if (name == L"__DERIVATION") {
      SAFEARRAY* names = nullptr;
      if (const HRESULT hr = MakeNameArray(definition_->derivation(), &names); FAILED(hr)) {
        return hr;
      }
      out->vt = VT_ARRAY | VT_BSTR;
      out->parray = names;
      return S_OK;
    }
    if (name == L"__SERVER") return SetTextOrNull(out, server_);
    if (name == L"__NAMESPACE") return SetTextOrNull(out, namespace_);
    return SetTextOrNull(out, PathTextLocked(RelativePathTextLocked()));
  }

  // __PATH from the relative path; empty when the object has none.
  std::wstring PathTextLocked(const std::wstring& relative) const {
    if (relative.empty() || server_.empty() || namespace_.empty()) return {};
    std::wstring path;
    path.reserve(4 + server_.size() + namespace_.size() + relative.size());
    path.append(L"\\\\").append(server_).append(1, L'\\').append(namespace_);
    path.append(1, L':').append(relative);
    return path;
  }

  HRESULT GetLocked(LPCWSTR name, VARIANT* value, CIMTYPE* type, LONG* flavor) const {
    if (const SystemProperty* system = FindSystemProperty(name)) {
      if (value != nullptr) {
        com::Variant result;
        if (const HRESULT hr = SystemValueLocked(*system, &result); FAILED(hr)) return hr;
        VariantInit(value);
        result.Detach(value);
      }
      if (type != nullptr) *type = system->type;
      if (flavor != nullptr) *flavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
      return S_OK;
    }
    const auto index = definition_->PropertyIndex(name);
    if (!index) return WBEM_E_NOT_FOUND;
    const PropertyDefinition& property = definition_->properties()[*index];
    if (value != nullptr) {
      com::Variant result;
      if (const HRESULT hr =
              CopyCimValue(is_class_ ? property.default_value : values_[*index], &result);
          FAILED(hr)) {
        return hr;
      }
      VariantInit(value);
      result.Detach(value);
    }
    if (type != nullptr) *type = property.type;
    if (flavor != nullptr) {
      const bool local =
          is_class_ ? NamesEqual(property.origin, definition_->name()) : assigned_[*index] != 0;
      *flavor = local ? WBEM_FLAVOR_ORIGIN_LOCAL : WBEM_FLAVOR_ORIGIN_PROPAGATED;
    }
    return S_OK;
  }

  HRESULT PutSystemLocked(std::wstring_view name, const VARIANT* value) {
    // A class object is named through __CLASS (SpawnDerivedClass gives an
    // unnamed one); every other system property is computed.
    if (!is_class_ || !NamesEqual(name, L"__CLASS")) return WBEM_E_READ_ONLY;
    if (value == nullptr || value->vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
    const std::wstring_view class_name = BstrView(value->bstrVal);
    if (!IsIdentifier(class_name)) return WBEM_E_INVALID_PARAMETER;
    MutableDefinitionLocked().set_name(std::wstring(class_name));
    return S_OK;
  }

  HRESULT CollectNamesLocked(LPCWSTR qualifier_name, LONG flags, const VARIANT* qualifier_value,
                             std::vector<std::wstring>* out) const {
    constexpr LONG kKnown = WBEM_MASK_PRIMARY_CONDITION | WBEM_FLAG_KEYS_ONLY |
                            WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN;
    if ((flags & ~kKnown) != 0) return WBEM_E_INVALID_PARAMETER;
    const LONG origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    if (origin != 0 && origin != WBEM_FLAG_LOCAL_ONLY && origin != WBEM_FLAG_PROPAGATED_ONLY &&
        origin != WBEM_FLAG_SYSTEM_ONLY && origin != WBEM_FLAG_NONSYSTEM_ONLY) {
      return WBEM_E_INVALID_PARAMETER;
    }
    const LONG primary = flags & WBEM_MASK_PRIMARY_CONDITION;
    if (primary != WBEM_FLAG_ALWAYS && qualifier_name == nullptr) return WBEM_E_INVALID_PARAMETER;
    com::Variant wanted;
    if (primary == WBEM_FLAG_ONLY_IF_IDENTICAL) {
      if (qualifier_value == nullptr) return WBEM_E_INVALID_PARAMETER;
      // Normalised like a stored qualifier value, so VT_I2 5 matches VT_I4 5.
      QualifierList probe;
      if (const HRESULT hr = probe.Set(L"probe", *qualifier_value); FAILED(hr)) return hr;
      wanted = probe.items().front().value;
    }
    const bool keys_only = (flags & WBEM_FLAG_KEYS_ONLY) != 0;
    const bool refs_only = (flags & WBEM_FLAG_REFS_ONLY) != 0;

    // System properties carry no qualifiers and are neither keys nor refs.
    const bool with_system = (origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY) && !keys_only &&
                             !refs_only &&
                             (primary == WBEM_FLAG_ALWAYS || primary == WBEM_FLAG_ONLY_IF_FALSE);
    if (with_system) {
      for (const auto& system : kSystemProperties) out->emplace_back(system.name);
    }
    if (origin == WBEM_FLAG_SYSTEM_ONLY) return S_OK;
    for (const PropertyDefinition& property : definition_->properties()) {
      const bool local = NamesEqual(property.origin, definition_->name());
      if (origin == WBEM_FLAG_LOCAL_ONLY && !local) continue;
      if (origin == WBEM_FLAG_PROPAGATED_ONLY && local) continue;
      if (keys_only && !property.IsKey()) continue;
      if (refs_only && property.type != CIM_REFERENCE) continue;
      if (primary != WBEM_FLAG_ALWAYS) {
        const Qualifier* qualifier = property.qualifiers.Find(qualifier_name);
        if (primary == WBEM_FLAG_ONLY_IF_TRUE && qualifier == nullptr) continue;
        if (primary == WBEM_FLAG_ONLY_IF_FALSE && qualifier != nullptr) continue;
        if (primary == WBEM_FLAG_ONLY_IF_IDENTICAL &&
            (qualifier == nullptr || !CimValuesEqual(qualifier->value, wanted))) {
          continue;
        }
      }
      out->push_back(property.name);
    }
    return S_OK;
  }

  HRESULT HandOutSignatures(const MethodDefinition& method, IWbemClassObject** in_signature,
                            IWbemClassObject** out_signature) const {
    com::ComPtr<IWbemClassObject> in;
    com::ComPtr<IWbemClassObject> out;
    if (in_signature != nullptr && method.in_signature) {
      if (const HRESULT hr = CreateClassObject(method.in_signature, &in); FAILED(hr)) return hr;
    }
    if (out_signature != nullptr && method.out_signature) {
      if (const HRESULT hr = CreateClassObject(method.out_signature, &out); FAILED(hr)) return hr;
    }
    if (in_signature != nullptr) *in_signature = in.Detach();
    if (out_signature != nullptr) *out_signature = out.Detach();
    return S_OK;
  }

  std::wstring InstanceTextLocked() const {
    std::wstring text = L"\ninstance of " + definition_->name() + L"\n{\n";
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].vt == VT_NULL) continue;
      const PropertyDefinition& property = definition_->properties()[i];
      text += L"\t" + property.name + L" = " + FormatMofValue(values_[i], property.type) + L";\n";
    }
    text += L"};\n";
    return text;
  }

  // Class text shows what the class itself declares or overrides; qualifier
  // flavours are not written.
  std::wstring ClassTextLocked() const {
    std::wstring text = L"\n";
    AppendQualifierText(text, definition_->qualifiers(), true, {});
    if (!text.empty() && text.back() == L' ') text.back() = L'\n';
    text += L"class " + definition_->name();
    if (!definition_->superclass().empty()) text += L" : " + definition_->superclass();
    text += L"\n{\n";
    for (const PropertyDefinition& property : definition_->properties()) {
      const bool local = NamesEqual(property.origin, definition_->name());
      const bool overridden =
          std::any_of(property.qualifiers.items().begin(), property.qualifiers.items().end(),
                      [](const Qualifier& q) { return !q.propagated; });
      if (!local && !overridden) continue;
      text += L"\t";
      AppendQualifierText(text, property.qualifiers, !local, {});
      text += MofTypeText(property.type, property.class_ref) + L" " + property.name;
      if (IsArrayType(property.type)) text += L"[]";
      if (property.default_value.vt != VT_NULL) {
        text += L" = " + FormatMofValue(property.default_value, property.type);
      }
      text += L";\n";
    }
    for (const MethodDefinition& method : definition_->methods()) {
      if (!NamesEqual(method.origin, definition_->name())) continue;
      text += L"\t";
      AppendQualifierText(text, method.qualifiers, false, {});
      const PropertyDefinition* result =
          method.out_signature ? method.out_signature->FindProperty(kReturnValueName) : nullptr;
      text +=
          result == nullptr ? std::wstring(L"void") : MofTypeText(result->type, result->class_ref);
      text += L" " + method.name + L"(" + ParameterTextLocked(method) + L");\n";
    }
    text += L"};\n";
    return text;
  }

  static std::wstring ParameterTextLocked(const MethodDefinition& method) {
    struct Parameter {
      LONG id;
      const PropertyDefinition* property;
      bool in;
      bool out;
    };
    std::vector<Parameter> parameters;
    const auto id_of = [](const PropertyDefinition& property) {
      const Qualifier* id = property.qualifiers.Find(L"ID");
      return id != nullptr && id->value.vt == VT_I4 ? id->value.lVal : LONG{-1};
    };
    if (method.in_signature) {
      for (const PropertyDefinition& property : method.in_signature->properties()) {
        parameters.push_back({id_of(property), &property, true, false});
      }
    }
    if (method.out_signature) {
      for (const PropertyDefinition& property : method.out_signature->properties()) {
        if (NamesEqual(property.name, kReturnValueName)) continue;
        const LONG id = id_of(property);
        auto both = std::find_if(parameters.begin(), parameters.end(), [&](const Parameter& p) {
          return NamesEqual(p.property->name, property.name);
        });
        if (both != parameters.end()) {
          both->out = true;
        } else {
          parameters.push_back({id, &property, false, true});
        }
      }
    }
    std::stable_sort(parameters.begin(), parameters.end(),
                     [](const Parameter& a, const Parameter& b) { return a.id < b.id; });
    std::wstring text;
    for (const Parameter& parameter : parameters) {
      if (!text.empty()) text += L", ";
      text += parameter.in && parameter.out ? L"[in, out" : parameter.in ? L"[in" : L"[out";
      std::wstring rest;
      AppendQualifierText(rest, parameter.property->qualifiers, false, {L"in", L"out", L"ID"});
      if (!rest.empty()) {
        text += L", " + rest.substr(1, rest.size() - 3);  // drop "[" and "] "
      }
      text += L"] " + MofTypeText(parameter.property->type, parameter.property->class_ref) + L" " +
              parameter.property->name;
      if (IsArrayType(parameter.property->type)) text += L"[]";
    }
    return text;
  }

  static bool QualifiersEqual(const QualifierList& a, const QualifierList& b, LONG flags) {
    if (a.items().size() != b.items().size()) return false;
    const bool ignore_case = (flags & WBEM_FLAG_IGNORE_CASE) != 0;
    for (const Qualifier& qualifier : a.items()) {
      const Qualifier* other = b.Find(qualifier.name);
      if (other == nullptr || !CimValuesEqual(qualifier.value, other->value, ignore_case)) {
        return false;
      }
      if ((flags & WBEM_FLAG_IGNORE_FLAVOR) == 0 && qualifier.flavor != other->flavor) return false;
    }
    return true;
  }

  static bool SnapshotsEqual(const ObjectSnapshot& a, const ObjectSnapshot& b, LONG flags) {
    const ClassDefinition& x = *a.definition;
    const ClassDefinition& y = *b.definition;
    const bool ignore_case = (flags & WBEM_FLAG_IGNORE_CASE) != 0;
    const bool compare_class_parts = (flags & WBEM_FLAG_IGNORE_CLASS) == 0;
    const bool compare_qualifiers = (flags & WBEM_FLAG_IGNORE_QUALIFIERS) == 0;
    if (a.is_class != b.is_class || !NamesEqual(x.name(), y.name())) return false;
    if ((flags & WBEM_FLAG_IGNORE_OBJECT_SOURCE) == 0 &&
        (!NamesEqual(a.server, b.server) || !NamesEqual(a.name_space, b.name_space))) {
      return false;
    }
    if (x.properties().size() != y.properties().size()) return false;
    if (compare_class_parts && compare_qualifiers &&
        !QualifiersEqual(x.qualifiers(), y.qualifiers(), flags)) {
      return false;
    }
    const bool compare_values = !(a.is_class && (flags & WBEM_FLAG_IGNORE_DEFAULT_VALUES) != 0);
    for (std::size_t i = 0; i < x.properties().size(); ++i) {
      const PropertyDefinition& p = x.properties()[i];
      const auto j = y.PropertyIndex(p.name);
      if (!j) return false;
      const PropertyDefinition& q = y.properties()[*j];
      if (p.type != q.type) return false;
      if (compare_values && !CimValuesEqual(a.values[i], b.values[*j], ignore_case)) return false;
      if (compare_class_parts && compare_qualifiers &&
          !QualifiersEqual(p.qualifiers, q.qualifiers, flags)) {
        return false;
      }
    }
    if (a.is_class && compare_class_parts) {
      if (x.methods().size() != y.methods().size()) return false;
      for (const MethodDefinition& method : x.methods()) {
        if (y.FindMethod(method.name) == nullptr) return false;
      }
    }
    return true;
  }

  // Readers of the values in place (ReadObjectValues) share it.
  mutable std::shared_mutex mutex_;
  const bool is_class_;
  std::shared_ptr<ClassDefinition> definition_;
  bool owned_;
  std::vector<com::Variant> values_;  // instances only
  // Per slot, whether the value was put rather than taken from the default
  // (bytes, not bits: an instance is copied far more often than read).
  std::vector<std::uint8_t> assigned_;
  // Per slot, whether it points at a text of shared_ (empty: none does).
  std::vector<std::uint8_t> borrowed_;
  std::shared_ptr<const SharedTexts> shared_;
  std::shared_ptr<const PathShape> path_shape_;
  std::wstring server_;
  std::wstring namespace_;

  bool enumerating_ = false;
  std::vector<std::wstring> enum_names_;
  std::size_t enum_next_ = 0;
  bool method_enumerating_ = false;
  std::vector<std::wstring> method_names_;
  std::size_t method_next_ = 0;
};

// ---------------------------------------------------------------------------
// Qualifier sets: live views of one qualifier list of their owner.

class QualifierSetObject final : public com::ObjectRoot<IWbemQualifierSet> {
 public:
  QualifierSetObject(CimObject* owner, QualifierScope scope, std::wstring member)
      : owner_(owner), scope_(scope), member_(std::move(member)) {}

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG /*flags*/, VARIANT* value,
                                LONG* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      QualifierList list;
      if (const HRESULT hr = owner_->ReadQualifiers(scope_, member_, &list); FAILED(hr)) return hr;
      const Qualifier* qualifier = list.Find(name);
      if (qualifier == nullptr) return WBEM_E_NOT_FOUND;
      if (value != nullptr) {
        VariantInit(value);
        if (FAILED(VariantCopy(value, &qualifier->value))) return WBEM_E_OUT_OF_MEMORY;
      }
      if (flavor != nullptr) *flavor = FlavorOf(*qualifier);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, VARIANT* value, LONG flavor) override {
    if (name == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
      return owner_->ChangeQualifiers(
          scope_, member_, [&](QualifierList& list) { return list.Set(name, *value, flavor); });
    });
  }

  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&] {
      return owner_->ChangeQualifiers(scope_, member_, [&](QualifierList& list) -> HRESULT {
        const Qualifier* qualifier = list.Find(name);
        if (qualifier == nullptr) return WBEM_E_NOT_FOUND;
        if (qualifier->propagated) return WBEM_E_PROPAGATED_QUALIFIER;
        list.Remove(name);
        return S_OK;
      });
    });
  }

  HRESULT STDMETHODCALLTYPE GetNames(LONG flags, SAFEARRAY** names) override {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::vector<std::wstring> list;
      if (const HRESULT hr = Collect(flags, &list); FAILED(hr)) return hr;
      return MakeNameArray(list, names);
    });
  }

  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) override {
    return Guard([&]() -> HRESULT {
      std::vector<std::wstring> list;
      if (const HRESULT hr = Collect(flags, &list); FAILED(hr)) return hr;
      std::lock_guard lock(mutex_);
      names_ = std::move(list);
      next_ = 0;
      enumerating_ = true;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE Next(LONG /*flags*/, BSTR* name, VARIANT* value,
                                 LONG* flavor) override {
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!enumerating_) return WBEM_E_UNEXPECTED;
      QualifierList list;
      if (const HRESULT hr = owner_->ReadQualifiers(scope_, member_, &list); FAILED(hr)) return hr;
      while (next_ < names_.size()) {
        const Qualifier* qualifier = list.Find(names_[next_++]);
        if (qualifier == nullptr) continue;  // deleted since BeginEnumeration
        if (name != nullptr) {
          if (const HRESULT hr = CopyOutBstr(qualifier->name, name); FAILED(hr)) return hr;
        }
        if (value != nullptr) {
          VariantInit(value);
          if (FAILED(VariantCopy(value, &qualifier->value))) return WBEM_E_OUT_OF_MEMORY;
        }
        if (flavor != nullptr) *flavor = FlavorOf(*qualifier);
        return S_OK;
      }
      return WBEM_S_NO_MORE_DATA;
    });
  }

  HRESULT STDMETHODCALLTYPE EndEnumeration() override {
    std::lock_guard lock(mutex_);
    enumerating_ = false;
    names_.clear();
    return S_OK;
  }

 private:
  static LONG FlavorOf(const Qualifier& qualifier) {
    return qualifier.flavor |
           (qualifier.propagated ? WBEM_FLAVOR_ORIGIN_PROPAGATED : WBEM_FLAVOR_ORIGIN_LOCAL);
  }

  HRESULT Collect(LONG flags, std::vector<std::wstring>* out) const {
    if (flags != 0 && flags != WBEM_FLAG_LOCAL_ONLY && flags != WBEM_FLAG_PROPAGATED_ONLY) {
      return WBEM_E_INVALID_PARAMETER;
    }
    QualifierList list;
    if (const HRESULT hr = owner_->ReadQualifiers(scope_, member_, &list); FAILED(hr)) return hr;
    for (const Qualifier& qualifier : list.items()) {
      if (flags == WBEM_FLAG_LOCAL_ONLY && qualifier.propagated) continue;
      if (flags == WBEM_FLAG_PROPAGATED_ONLY && !qualifier.propagated) continue;
      out->push_back(qualifier.name);
    }
    return S_OK;
  }

  com::ComPtr<CimObject> owner_;
  const QualifierScope scope_;
  const std::wstring member_;
  std::mutex mutex_;
  bool enumerating_ = false;
  std::vector<std::wstring> names_;
  std::size_t next_ = 0;
};

HRESULT MakeQualifierSet(CimObject* owner, QualifierScope scope, std::wstring member,
                         IWbemQualifierSet** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  QualifierList probe;
  if (const HRESULT hr = owner->ReadQualifiers(scope, member, &probe); FAILED(hr)) return hr;
  auto set = com::MakeObject<QualifierSetObject>(owner, scope, std::move(member));
  if (!set) return WBEM_E_OUT_OF_MEMORY;
  *out = set.Detach();
  return S_OK;
}

}  // namespace

HRESULT CimObject::GetQualifierSet(IWbemQualifierSet** qualifiers) {
  return Guard([&] { return MakeQualifierSet(this, QualifierScope::Class, {}, qualifiers); });
}

HRESULT CimObject::GetPropertyQualifierSet(LPCWSTR property, IWbemQualifierSet** qualifiers) {
  if (property == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (FindSystemProperty(property) != nullptr) return WBEM_E_SYSTEM_PROPERTY;
  return Guard(
      [&] { return MakeQualifierSet(this, QualifierScope::Property, property, qualifiers); });
}

HRESULT CimObject::GetMethodQualifierSet(LPCWSTR method, IWbemQualifierSet** qualifiers) {
  if (method == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
  return Guard([&] { return MakeQualifierSet(this, QualifierScope::Method, method, qualifiers); });
}

// ---------------------------------------------------------------------------
// Plain accessors

HRESULT CreateClassObject(std::shared_ptr<const ClassDefinition> definition,
                          IWbemClassObject** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!definition) return WBEM_E_INVALID_PARAMETER;
  return Guard([&]() -> HRESULT {
    // The object never writes through this pointer: the first change copies
    // (owned = false).
    auto shared = std::const_pointer_cast<ClassDefinition>(std::move(definition));
    auto object = com::MakeObject<CimObject>(true, std::move(shared), false);
    if (!object) return WBEM_E_OUT_OF_MEMORY;
    *out = object.Detach();
    return S_OK;
  });
}

std::shared_ptr<const ClassDefinition> GetClassDefinition(IWbemClassObject* object) {
  CimObject* ours = CimObject::From(object);
  return ours == nullptr ? nullptr : ours->Definition();
}

HRESULT SnapshotObject(IWbemClassObject* object, ObjectSnapshot* out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  CimObject* ours = CimObject::From(object);
  if (ours == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Guard([&] {
    *out = ours->Snapshot();
    return S_OK;
  });
}

HRESULT ReadObjectValues(IWbemClassObject* object, bool with_paths,
                         void (*read)(const ObjectValues& values, void* context), void* context) {
  if (read == nullptr) return WBEM_E_INVALID_PARAMETER;
  CimObject* ours = CimObject::From(object);
  if (ours == nullptr) return WBEM_E_INVALID_PARAMETER;
  ours->ReadValues(with_paths, read, context);
  return S_OK;
}

HRESULT PutAndClear(IWbemClassObject* object, LPCWSTR name, VARIANT* value) {
  if (object == nullptr || name == nullptr || value == nullptr) {
    if (value != nullptr) VariantClear(value);
    return WBEM_E_INVALID_PARAMETER;
  }
  CimObject* ours = CimObject::From(object);
  const HRESULT taken =
      Guard([&] { return ours != nullptr && ours->TakeText(name, value) ? S_OK : S_FALSE; });
  if (taken == S_OK) return S_OK;
  const HRESULT hr = object->Put(name, 0, value, 0);
  VariantClear(value);
  return hr;
}

HRESULT SetObjectLocation(IWbemClassObject* object, std::wstring_view server,
                          std::wstring_view name_space) {
  CimObject* ours = CimObject::From(object);
  if (ours == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Guard([&] {
    ours->SetLocation(server, name_space);
    return S_OK;
  });
}

HRESULT GetObjectPath(IWbemClassObject* object, ObjectPath* out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  CimObject* ours = CimObject::From(object);
  if (ours == nullptr) return WBEM_E_INVALID_PARAMETER;
  return Guard([&] { return ours->Path(out); });
}

}  // namespace zx::wmi
