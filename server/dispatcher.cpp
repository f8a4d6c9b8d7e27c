#include "server/dispatcher.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/win32/identity.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "server/cim_values.h"
#include "server/xml_writer.h"

namespace zx::cimxml {

using wmi::ClassDefinition;
using wmi::ObjectPath;

std::size_t CimResponse::BodySize() const {
  std::size_t size = 0;
  for (const auto& part : body) size += part->size();
  return size;
}

std::string CimResponse::BodyText() const {
  std::string text;
  text.reserve(BodySize());
  for (const auto& part : body) text += *part;
  return text;
}

Dispatcher::Dispatcher(Backend& backend, DispatcherOptions options)
    : backend_(backend), options_(std::move(options)) {}

std::size_t Dispatcher::SizeHint(const std::string& key) const {
  std::lock_guard lock(cache_mutex_);
  const auto it = sizes_.find(key);
  // A little room over the last size, so that a slightly larger answer is
  // not copied to grow.
  return it == sizes_.end() ? 0 : it->second + it->second / 16 + 4096;
}

void Dispatcher::NoteSize(const std::string& key, std::size_t size) {
  std::lock_guard lock(cache_mutex_);
  // Bounded by the keys clients use; forgotten at once when it is full.
  if (sizes_.size() >= kSizeHints && sizes_.find(key) == sizes_.end()) sizes_.clear();
  sizes_[key] = size;
}

Dispatcher::CacheStats Dispatcher::cache_stats() const {
  std::lock_guard lock(cache_mutex_);
  return {hits_, misses_, cache_.size(), cache_bytes_};
}

std::shared_ptr<const std::string> Dispatcher::CacheLookup(
    const std::string& key, const std::vector<com::ComPtr<IWbemClassObject>>& objects,
    std::shared_ptr<PendingAnswer>* making) {
  std::unique_lock lock(cache_mutex_);
  for (;;) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->key != key) continue;
      if (it->objects == objects) {
        ++hits_;
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().fragment;
      }
      // Same question, other objects: the answer is stale.
      cache_bytes_ -= it->fragment->size();
      cache_.erase(it);
      break;
    }
    if (making == nullptr || options_.cache_entries == 0) break;
    const auto pending = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) {
      return p->key == key && p->objects == objects;
    });
    if (pending == pending_.end()) {
      auto mine = std::make_shared<PendingAnswer>();
      mine->key = key;
      mine->objects = objects;
      pending_.push_back(mine);
      *making = std::move(mine);
      break;
    }
    const std::shared_ptr<PendingAnswer> other = *pending;
    answer_finished_.wait(lock, [&] { return other->finished; });
    if (other->fragment) {
      ++hits_;
      return other->fragment;
    }
    // It could not be made there: look again, and make it here if need be.
  }
  ++misses_;
  return nullptr;
}

void Dispatcher::FinishAnswer(const std::shared_ptr<PendingAnswer>& making,
                              std::shared_ptr<const std::string> fragment) noexcept {
  if (fragment) {
    try {
      CacheStore(making->key, making->objects, fragment);
    } catch (...) {
      // Not kept; those waiting still get it.
    }
  }
  {
    std::lock_guard lock(cache_mutex_);
    making->fragment = std::move(fragment);
    making->finished = true;
    std::erase(pending_, making);
  }
  answer_finished_.notify_all();
}

void Dispatcher::CacheStore(std::string key, std::vector<com::ComPtr<IWbemClassObject>> objects,
                            std::shared_ptr<const std::string> fragment) {
  if (options_.cache_entries == 0 || fragment->size() > options_.cache_bytes) return;
  std::lock_guard lock(cache_mutex_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->key == key) {
      cache_bytes_ -= it->fragment->size();
      cache_.erase(it);
      break;
    }
  }
  cache_bytes_ += fragment->size();
  cache_.push_front({std::move(key), std::move(objects), std::move(fragment)});
  while (!cache_.empty() &&
         (cache_.size() > options_.cache_entries || cache_bytes_ > options_.cache_bytes)) {
    cache_bytes_ -= cache_.back().fragment->size();
    cache_.pop_back();
  }
}

namespace {

bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The major number of a version text such as "2.0", "1.4".
std::string MajorVersion(std::string_view version) {
  const std::size_t dot = version.find('.');
  return std::string(version.substr(0, dot));
}

CimResponse HttpError(int status, std::string cim_error, std::string_view why) {
  CimResponse r;
  r.http_status = status;
  r.cim_error = std::move(cim_error);
  r.body.push_back(std::make_shared<const std::string>(std::string(why) + "\n"));
  return r;
}

// What an intrinsic method takes: each parameter's name, the element its
// value comes in and whether it must be given. Parameters are checked
// against the table before the method runs: one it does not take, one
// given twice, one in the wrong form or a required one missing (absent or
// NULL) is CIM_ERR_INVALID_PARAMETER, so that the methods read values
// that are known to be there and well-formed.
enum class ParamKind {
  kBoolean,        // VALUE: TRUE or FALSE
  kString,         // VALUE
  kClassName,      // CLASSNAME
  kPropertyList,   // VALUE.ARRAY of property names
  kInstanceName,   // INSTANCENAME
  kObjectName,     // INSTANCENAME or CLASSNAME
  kInstance,       // INSTANCE
  kNamedInstance,  // VALUE.NAMEDINSTANCE with its INSTANCENAME and INSTANCE
  kValue,          // VALUE, VALUE.ARRAY or VALUE.REFERENCE
};

struct ParamSpec {
  std::string_view name;
  ParamKind kind;
  bool required = false;
};

using ParamTable = std::span<const ParamSpec>;

// The value element of a parameter of `kind`; null for NULL.
const XmlElement* ValueOf(const XmlElement& param, ParamKind kind) {
  switch (kind) {
    case ParamKind::kBoolean:
    case ParamKind::kString:
      return param.Child("VALUE");
    case ParamKind::kClassName:
      return param.Child("CLASSNAME");
    case ParamKind::kPropertyList:
      return param.Child("VALUE.ARRAY");
    case ParamKind::kInstanceName:
      return param.Child("INSTANCENAME");
    case ParamKind::kObjectName:
      return param.FirstChildOf({"INSTANCENAME", "CLASSNAME"});
    case ParamKind::kInstance:
      return param.Child("INSTANCE");
    case ParamKind::kNamedInstance:
      return param.Child("VALUE.NAMEDINSTANCE");
    case ParamKind::kValue:
      return param.FirstChildOf({"VALUE", "VALUE.ARRAY", "VALUE.REFERENCE"});
  }
  return nullptr;
}

// A value in the form its kind asks for.
CimStatus CheckValue(std::string_view name, ParamKind kind, const XmlElement& value) {
  const auto bad = [&](std::string_view why) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, std::string(name) + " " + std::string(why));
  };
  switch (kind) {
    case ParamKind::kBoolean: {
      com::Variant parsed;
      if (!ParseScalar(value.text, CIM_BOOLEAN, &parsed).ok()) return bad("must be TRUE or FALSE");
      break;
    }
    case ParamKind::kClassName: {
      const std::string* n = value.Attribute("NAME");
      if (n == nullptr || n->empty()) return bad("has no NAME");
      if (!wmi::IsIdentifier(Wide(*n))) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *n + " is no class name");
      }
      break;
    }
    case ParamKind::kNamedInstance:
      if (value.Child("INSTANCENAME") == nullptr || value.Child("INSTANCE") == nullptr) {
        return bad("needs INSTANCENAME and INSTANCE");
      }
      break;
    default:
      break;
  }
  return CimStatus::Ok();
}

// The parameters of one call, checked against the method's table.
class Params {
 public:
  CimStatus Read(const XmlElement& call, ParamTable table, std::string_view method) {
    table_ = table;
    for (const XmlElement* p : call.ChildrenNamed("IPARAMVALUE")) {
      const std::string* n = p->Attribute("NAME");
      if (n == nullptr) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "IPARAMVALUE without NAME");
      }
      const ParamSpec* spec = Find(*n);
      if (spec == nullptr) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                std::string(method) + " takes no parameter " + *n);
      }
      const std::size_t index = static_cast<std::size_t>(spec - table_.data());
      if (given_.contains(index)) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "parameter " + *n + " given twice");
      }
      const XmlElement* value = ValueOf(*p, spec->kind);
      if (value == nullptr && !p->children.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                "parameter " + *n + " holds no value of its kind");
      }
      if (value != nullptr) {
        if (CimStatus s = CheckValue(spec->name, spec->kind, *value); !s.ok()) return s;
      }
      given_.emplace(index, Given{p, value});
    }
    for (std::size_t i = 0; i < table_.size(); ++i) {
      const auto it = given_.find(i);
      if (table_[i].required && (it == given_.end() || it->second.value == nullptr)) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                "parameter " + std::string(table_[i].name) + " is missing");
      }
    }
    return CimStatus::Ok();
  }

  // The value element of a parameter; null when absent or NULL.
  const XmlElement* Value(std::string_view name) const {
    const Given* g = Lookup(name);
    return g != nullptr ? g->value : nullptr;
  }
  // The IPARAMVALUE itself; null when absent.
  const XmlElement* Holder(std::string_view name) const {
    const Given* g = Lookup(name);
    return g != nullptr ? g->holder : nullptr;
  }
  bool Bool(std::string_view name, bool fallback) const {
    const XmlElement* v = Value(name);
    if (v == nullptr) return fallback;  // absent or NULL: the default
    com::Variant value;
    (void)ParseScalar(v->text, CIM_BOOLEAN, &value);
    return value.boolVal != VARIANT_FALSE;
  }
  // A CLASSNAME parameter; empty when absent or NULL.
  std::wstring ClassName(std::string_view name) const {
    const XmlElement* v = Value(name);
    return v != nullptr ? Wide(*v->Attribute("NAME")) : std::wstring();
  }
  // A string parameter; nullopt when absent or NULL.
  std::optional<std::string> String(std::string_view name) const {
    const XmlElement* v = Value(name);
    if (v == nullptr) return std::nullopt;
    return v->text;
  }
  // PropertyList: NULL or absent asks for every property.
  void PropertyList(ObjectFilter* filter) const {
    const XmlElement* array = Value("PropertyList");
    if (array == nullptr) return;
    filter->has_property_list = true;
    for (const XmlElement* v : array->ChildrenNamed("VALUE")) {
      filter->property_list.push_back(Wide(v->text));
    }
  }

 private:
  struct Given {
    const XmlElement* holder;
    const XmlElement* value;
  };

  const ParamSpec* Find(std::string_view name) const {
    for (const ParamSpec& spec : table_) {
      if (AsciiEqualIgnoreCase(spec.name, name)) return &spec;
    }
    return nullptr;
  }
  const Given* Lookup(std::string_view name) const {
    const ParamSpec* spec = Find(name);
    if (spec == nullptr) return nullptr;
    const auto it = given_.find(static_cast<std::size_t>(spec - table_.data()));
    return it != given_.end() ? &it->second : nullptr;
  }

  ParamTable table_;
  std::map<std::size_t, Given> given_;  // by index in the table
};

// Everything one call works with.
struct Call {
  Dispatcher* dispatcher = nullptr;
  const CimRequest* request = nullptr;
  std::string method;       // canonical name for the response
  std::wstring name_space;  // "root\QRT"
  com::ComPtr<IWbemServices> services;
  PathContext paths;
  const XmlElement* element = nullptr;  // IMETHODCALL or METHODCALL
  Params params;                        // an intrinsic method's, checked
  std::map<std::wstring, std::shared_ptr<const ClassDefinition>> classes;  // folded ns|class
  // References name this server as the repository spells it; until a class
  // has been read, the computer's NetBIOS name stands in.
  bool server_from_class = false;

  // The class definition from the backend (cached for the request).
  std::shared_ptr<const ClassDefinition> ClassOf(std::wstring_view ns, std::wstring_view class_name,
                                                 HRESULT* result = nullptr) {
    std::wstring key = text::ToLower(ns) + L"|" + text::ToLower(class_name);
    if (auto it = classes.find(key); it != classes.end()) {
      if (result != nullptr) *result = it->second ? S_OK : WBEM_E_NOT_FOUND;
      return it->second;
    }
    com::ComPtr<IWbemServices> target = services;
    HRESULT hr = S_OK;
    if (!wmi::NamesEqual(ns, name_space)) {
      hr = dispatcher->backend().Connect(ns, &target);
    }
    std::shared_ptr<const ClassDefinition> definition;
    if (SUCCEEDED(hr)) {
      com::Bstr name(class_name);
      com::ComPtr<IWbemClassObject> object;
      hr = target->GetObject(name.Get(), 0, nullptr, &object, nullptr);
      if (SUCCEEDED(hr)) {
        definition = wmi::GetClassDefinition(object.Get());
        if (!definition) hr = WBEM_E_INVALID_CLASS;
      }
    }
    if (result != nullptr) *result = hr;
    // Only definite answers are remembered: a passing failure is retried.
    if (SUCCEEDED(hr) || hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS) {
      classes.emplace(std::move(key), definition);
    }
    if (definition && !server_from_class && !definition->server().empty()) {
      paths.server = definition->server();
      server_from_class = true;
    }
    return definition;
  }
};

// The class of an instance operation: CIM_ERR_INVALID_CLASS when unknown.
CimStatus RequireClass(Call& call, std::wstring_view class_name,
                       std::shared_ptr<const ClassDefinition>* out) {
  HRESULT hr = S_OK;
  *out = call.ClassOf(call.name_space, class_name, &hr);
  if (*out) return CimStatus::Ok();
  if (hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS) {
    return CimStatus::Error(CIM_ERR_INVALID_CLASS,
                            "no class " + Utf8(class_name) + " in " + Utf8(call.name_space));
  }
  return CimStatus::FromHresult(hr, "reading class " + Utf8(class_name));
}

// An INSTANCENAME parameter as a path relative to the namespace.
CimStatus InstanceNameParam(Call& call, std::string_view name, ObjectPath* path,
                            std::shared_ptr<const ClassDefinition>* definition) {
  const XmlElement* in = call.params.Value(name);
  if (in == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                            "parameter " + std::string(name) + " is missing");
  }
  const std::string* class_name = in->Attribute("CLASSNAME");
  if (class_name == nullptr || class_name->empty()) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "INSTANCENAME without CLASSNAME");
  }
  if (CimStatus s = RequireClass(call, Wide(*class_name), definition); !s.ok()) return s;
  return ReadInstanceName(*in, call.name_space, definition->get(), call.paths, path);
}

std::wstring RelativePathText(const ObjectPath& path) { return wmi::FormatRelativePath(path); }

// Reads every object of an enumerator.
HRESULT Drain(IEnumWbemClassObject* enumerator, std::vector<com::ComPtr<IWbemClassObject>>* out) {
  constexpr ULONG kBatch = 128;
  for (;;) {
    IWbemClassObject* batch[kBatch] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WBEM_INFINITE, kBatch, batch, &returned);
    for (ULONG i = 0; i < returned; ++i) out->push_back(com::AdoptRef(batch[i]));
    if (FAILED(hr)) return hr;
    if (hr != WBEM_S_NO_ERROR || returned < kBatch) return WBEM_S_NO_ERROR;
  }
}

std::string PathText(const ObjectPath& path) { return Utf8(wmi::FormatRelativePath(path)); }

struct Answer {
  CimStatus status;
  std::shared_ptr<const std::string> fragment;  // IRETURNVALUE and what it holds; may be null
  bool from_cache = false;
  std::shared_ptr<BodyStream> stream;  // in place of the fragment: it is made while sent
};

Answer Fail(CimStatus status) { return {std::move(status), nullptr, false, nullptr}; }

Answer Fragment(std::string text) {
  return {CimStatus::Ok(), std::make_shared<const std::string>(std::move(text)), false, nullptr};
}

// ---------------------------------------------------------------------------
// Classes

Answer GetClass(Call& call) {
  const Params& in = call.params;
  const std::wstring class_name = in.ClassName("ClassName");
  ObjectFilter filter;
  filter.local_only = in.Bool("LocalOnly", true);
  filter.include_qualifiers = in.Bool("IncludeQualifiers", true);
  filter.include_class_origin = in.Bool("IncludeClassOrigin", false);
  in.PropertyList(&filter);
  HRESULT hr = S_OK;
  const auto definition = call.ClassOf(call.name_space, class_name, &hr);
  if (!definition) {
    if (hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS) {
      return Fail(CimStatus::Error(
          CIM_ERR_NOT_FOUND, "no class " + Utf8(class_name) + " in " + Utf8(call.name_space)));
    }
    return Fail(CimStatus::FromHresult(hr, "reading class " + Utf8(class_name)));
  }
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  WriteClass(w, *definition, filter, call.paths);
  w.End();
  return Fragment(std::move(out));
}

Answer EnumerateClasses(Call& call, bool names_only) {
  const Params& in = call.params;
  const std::wstring class_name = in.ClassName("ClassName");
  const bool deep = in.Bool("DeepInheritance", false);
  ObjectFilter filter;
  filter.local_only = in.Bool("LocalOnly", true);
  filter.include_qualifiers = in.Bool("IncludeQualifiers", true);
  filter.include_class_origin = in.Bool("IncludeClassOrigin", false);
  if (!class_name.empty()) {
    HRESULT hr = S_OK;
    if (!call.ClassOf(call.name_space, class_name, &hr)) {
      return Fail(CimStatus::Error(
          CIM_ERR_INVALID_CLASS, "no class " + Utf8(class_name) + " in " + Utf8(call.name_space)));
    }
  }
  com::Bstr super(class_name);
  com::ComPtr<IEnumWbemClassObject> enumerator;
  const LONG flags = (deep ? WBEM_FLAG_DEEP : WBEM_FLAG_SHALLOW) | WBEM_FLAG_FORWARD_ONLY;
  HRESULT hr = call.services->CreateClassEnum(class_name.empty() ? nullptr : super.Get(), flags,
                                              nullptr, &enumerator);
  std::vector<com::ComPtr<IWbemClassObject>> classes;
  if (SUCCEEDED(hr)) hr = Drain(enumerator.Get(), &classes);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "enumerating classes"));
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  for (const auto& object : classes) {
    const auto definition = wmi::GetClassDefinition(object.Get());
    if (!definition) continue;
    if (names_only) {
      w.Start("CLASSNAME").Attr("NAME", Utf8(definition->name())).End();
    } else {
      WriteClass(w, *definition, filter, call.paths);
    }
  }
  w.End();
  return Fragment(std::move(out));
}

// ---------------------------------------------------------------------------
// Instances

Answer GetInstance(Call& call) {
  const Params& in = call.params;
  ObjectPath path;
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = InstanceNameParam(call, "InstanceName", &path, &definition); !s.ok())
    return Fail(s);
  // LocalOnly is deprecated for instances (DSP0200 1.2) and checked but not
  // applied: a client always gets the whole instance.
  ObjectFilter filter;
  filter.include_qualifiers = in.Bool("IncludeQualifiers", false);
  filter.include_class_origin = in.Bool("IncludeClassOrigin", false);
  in.PropertyList(&filter);
  com::Bstr text(RelativePathText(path));
  com::ComPtr<IWbemClassObject> instance;
  const HRESULT hr = call.services->GetObject(text.Get(), 0, nullptr, &instance, nullptr);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "getting " + PathText(path)));
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  if (CimStatus s = WriteInstance(w, instance.Get(), filter, call.paths); !s.ok()) return Fail(s);
  w.End();
  return Fragment(std::move(out));
}

// One enumerated instance as VALUE.NAMEDINSTANCE, or its INSTANCENAME
// alone; nothing when it has no path or cannot be read.
void WriteEnumerated(XmlWriter& w, IWbemClassObject* instance, bool names_only,
                     const ObjectFilter& filter, const PathContext& paths,
                     InstanceLayouts& layouts) {
  if (names_only) {
    (void)WriteInstanceNameOf(w, instance, paths);
    return;
  }
  ObjectPath path;
  const auto of_class = wmi::GetClassDefinition(instance);
  if (!InstancePathOf(instance, &path)) return;
  const XmlWriter::Mark mark = w.Here();
  w.Start("VALUE.NAMEDINSTANCE");
  InstanceLayouts::Layout* layout = of_class ? &layouts.For(of_class, filter, paths) : nullptr;
  if (layout != nullptr) {
    WriteInstanceName(w, path, of_class.get(), paths, layout->name);
  } else {
    WriteInstanceName(w, path, of_class.get(), paths);
  }
  if (!WriteInstance(w, instance, filter, paths, layout).ok()) {
    w.Rewind(mark);
    return;
  }
  w.End();
}

// An enumeration's IRETURNVALUE written a few instances at a time, as the
// connection takes them. It keeps its own copy of the call (the request's
// parsed body is gone by then) for the class definitions that references
// need.
class EnumerationStream final : public BodyStream {
 public:
  EnumerationStream(const Call& call, std::vector<com::ComPtr<IWbemClassObject>> instances,
                    ObjectFilter filter, bool names_only)
      : call_(std::make_unique<Call>(call)),
        instances_(std::move(instances)),
        filter_(std::move(filter)),
        names_only_(names_only) {
    call_->request = nullptr;
    call_->element = nullptr;
    call_->params = Params{};
    Call* owner = call_.get();
    call_->paths.resolve = [owner](std::wstring_view ns, std::wstring_view class_name) {
      return owner->ClassOf(ns, class_name);
    };
  }

  bool Next(std::string* out, std::size_t budget) override {
    if (finished_) return false;
    const std::size_t start = out->size();
    XmlWriter w(out);
    if (next_ == 0) out->append("<IRETURNVALUE>");
    while (next_ < instances_.size() && out->size() - start < budget) {
      WriteEnumerated(w, instances_[next_].Get(), names_only_, filter_, call_->paths, layouts_);
      instances_[next_++] = nullptr;
    }
    if (next_ == instances_.size()) {
      out->append("</IRETURNVALUE>");
      finished_ = true;
    }
    return true;
  }

 private:
  std::unique_ptr<Call> call_;
  std::vector<com::ComPtr<IWbemClassObject>> instances_;
  const ObjectFilter filter_;
  const bool names_only_;
  InstanceLayouts layouts_;
  std::size_t next_ = 0;
  bool finished_ = false;
};

std::string FilterKey(const ObjectFilter& filter) {
  std::string key;
  key += filter.include_qualifiers ? 'Q' : 'q';
  key += filter.include_class_origin ? 'O' : 'o';
  key += filter.shallow_class ? 'S' : 'd';
  if (filter.has_property_list) {
    key += "P";
    for (const std::wstring& p : filter.property_list) key += "," + Utf8(text::ToLower(p));
  }
  return key;
}

Answer EnumerateInstances(Call& call, bool names_only) {
  const Params& in = call.params;
  const std::wstring class_name = in.ClassName("ClassName");
  const bool deep = in.Bool("DeepInheritance", true);
  // LocalOnly, as for GetInstance, is checked but not applied.
  ObjectFilter filter;
  filter.include_qualifiers = in.Bool("IncludeQualifiers", false);
  filter.include_class_origin = in.Bool("IncludeClassOrigin", false);
  in.PropertyList(&filter);
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = RequireClass(call, class_name, &definition); !s.ok()) return Fail(s);
  if (!deep) filter.shallow_class = definition;

  // Enumerated on this thread: the answer waits for every instance anyway,
  // so a thread of the object manager's would only hand them over.
  com::Bstr name(definition->name());
  com::ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = call.services->CreateInstanceEnum(
      name.Get(), WBEM_FLAG_DEEP | WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
  std::vector<com::ComPtr<IWbemClassObject>> instances;
  if (SUCCEEDED(hr)) hr = Drain(enumerator.Get(), &instances);
  if (FAILED(hr)) {
    return Fail(CimStatus::FromHresult(hr, "enumerating " + Utf8(definition->name())));
  }

  std::string key = (names_only ? "EIN|" : "EI|") + Utf8(text::ToLower(call.name_space)) + "|" +
                    Utf8(text::ToLower(definition->name())) + "|" + call.paths.host + "|" +
                    (names_only ? std::string() : FilterKey(filter));
  std::shared_ptr<Dispatcher::PendingAnswer> making;
  if (auto cached = call.dispatcher->CacheLookup(key, instances, &making)) {
    return {CimStatus::Ok(), std::move(cached), true, nullptr};
  }
  // Whatever happens below, the requests waiting for this answer hear of it.
  struct Finish {
    Dispatcher* dispatcher;
    std::shared_ptr<Dispatcher::PendingAnswer> making;
    std::shared_ptr<const std::string> fragment;
    ~Finish() {
      if (making) dispatcher->FinishAnswer(making, std::move(fragment));
    }
  } finish{call.dispatcher, std::move(making), nullptr};
  // Not kept for reuse: sent while it is made, when the connection can.
  if (call.dispatcher->options().cache_entries == 0 && call.request != nullptr &&
      call.request->may_stream) {
    return {CimStatus::Ok(), nullptr, false,
            std::make_shared<EnumerationStream>(call, std::move(instances), filter, names_only)};
  }
  // Written straight into the answer, its room reserved from the last
  // answer made for the same key; a failed instance is taken out again.
  std::string out;
  out.reserve(std::max(call.dispatcher->SizeHint(key), instances.size() * 1024));
  XmlWriter w(&out);
  InstanceLayouts layouts;
  w.Start("IRETURNVALUE");
  for (const auto& instance : instances) {
    WriteEnumerated(w, instance.Get(), names_only, filter, call.paths, layouts);
  }
  w.End();
  call.dispatcher->NoteSize(key, out.size());
  auto fragment = std::make_shared<const std::string>(std::move(out));
  if (finish.making) {
    finish.fragment = fragment;  // kept as the request's scope ends
  } else {
    call.dispatcher->CacheStore(std::move(key), std::move(instances), fragment);
  }
  return {CimStatus::Ok(), std::move(fragment), false, nullptr};
}

CimStatus WritableCheck(const ClassDefinition& definition, std::size_t index) {
  const wmi::PropertyDefinition& property = definition.properties()[index];
  if (property.IsKey()) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                            "key property " + Utf8(property.name) + " cannot change");
  }
  if (!property.qualifiers.IsTrue(L"write")) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                            "property " + Utf8(property.name) + " is read-only");
  }
  return CimStatus::Ok();
}

// A reference a client sends back names its object as the client spells
// paths (with this server's name, say): unchanged when it names the same
// object, whatever server and namespace the two texts carry.
bool SameReferenceTarget(const VARIANT& a, const VARIANT& b) {
  if (a.vt != VT_BSTR || b.vt != VT_BSTR) return false;
  ObjectPath pa;
  ObjectPath pb;
  if (FAILED(wmi::ParseObjectPath(std::wstring_view(a.bstrVal, SysStringLen(a.bstrVal)), &pa)) ||
      FAILED(wmi::ParseObjectPath(std::wstring_view(b.bstrVal, SysStringLen(b.bstrVal)), &pb))) {
    return false;
  }
  pa.server.clear();
  pb.server.clear();
  pa.namespaces.clear();
  pb.namespaces.clear();
  return wmi::SameObjectPath(pa, pb);
}

// Applies the values that differ from `current` to a copy of it and puts
// the copy back.
CimStatus ApplyChanges(Call& call, const ObjectPath& path, const ClassDefinition& definition,
                       const std::vector<PropertyValue>& values) {
  com::Bstr text(RelativePathText(path));
  com::ComPtr<IWbemClassObject> current;
  HRESULT hr = call.services->GetObject(text.Get(), 0, nullptr, &current, nullptr);
  if (FAILED(hr)) return CimStatus::FromHresult(hr, "getting " + PathText(path));
  wmi::ObjectSnapshot snapshot;
  if (FAILED(wmi::SnapshotObject(current.Get(), &snapshot)) || !snapshot.definition) {
    return CimStatus::Error(CIM_ERR_FAILED, "the current instance cannot be read");
  }
  com::ComPtr<IWbemClassObject> modified;
  hr = current->Clone(&modified);
  if (FAILED(hr)) return CimStatus::FromHresult(hr, "copying " + PathText(path));
  for (const PropertyValue& pv : values) {
    const wmi::PropertyDefinition& property = definition.properties()[pv.index];
    const std::optional<std::size_t> current_index =
        snapshot.definition->PropertyIndex(property.name);
    if (current_index && *current_index < snapshot.values.size() &&
        (wmi::CimValuesEqual(snapshot.values[*current_index], pv.value) ||
         (property.type == CIM_REFERENCE &&
          SameReferenceTarget(snapshot.values[*current_index], pv.value)))) {
      continue;  // unchanged
    }
    if (CimStatus s = WritableCheck(definition, pv.index); !s.ok()) return s;
    VARIANT value = pv.value;
    hr = modified->Put(property.name.c_str(), 0, &value, 0);
    if (FAILED(hr)) return CimStatus::FromHresult(hr, "setting " + Utf8(property.name));
  }
  hr = call.services->PutInstance(modified.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
  if (FAILED(hr)) return CimStatus::FromHresult(hr, "putting " + PathText(path));
  return CimStatus::Ok();
}

Answer ModifyInstance(Call& call) {
  const Params& in = call.params;
  const XmlElement* named = in.Value("ModifiedInstance");
  const XmlElement* name = named->Child("INSTANCENAME");
  const XmlElement* instance = named->Child("INSTANCE");
  // IncludeQualifiers is checked but has nothing to apply: qualifiers come
  // from the MOF files.
  ObjectFilter filter;
  in.PropertyList(&filter);
  const std::string* class_attr = name->Attribute("CLASSNAME");
  const std::string* instance_class = instance->Attribute("CLASSNAME");
  if (class_attr == nullptr || instance_class == nullptr ||
      !wmi::NamesEqual(Wide(*class_attr), Wide(*instance_class))) {
    return Fail(CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                 "INSTANCENAME and INSTANCE name different classes"));
  }
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = RequireClass(call, Wide(*class_attr), &definition); !s.ok()) return Fail(s);
  ObjectPath path;
  if (CimStatus s = ReadInstanceName(*name, call.name_space, definition.get(), call.paths, &path);
      !s.ok()) {
    return Fail(s);
  }
  std::vector<PropertyValue> values;
  if (CimStatus s = ReadInstanceProperties(*instance, *definition, call.paths, &values); !s.ok()) {
    return Fail(s);
  }
  if (filter.has_property_list) {
    std::erase_if(values, [&](const PropertyValue& pv) {
      return !filter.Wants(definition->properties()[pv.index], definition->name());
    });
  }
  if (CimStatus s = ApplyChanges(call, path, *definition, values); !s.ok()) return Fail(s);
  return {CimStatus::Ok(), nullptr, false, nullptr};
}

Answer CreateInstance(Call& call) {
  const XmlElement* instance = call.params.Value("NewInstance");
  const std::string* class_attr = instance->Attribute("CLASSNAME");
  if (class_attr == nullptr) {
    return Fail(CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "NewInstance needs an INSTANCE"));
  }
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = RequireClass(call, Wide(*class_attr), &definition); !s.ok()) return Fail(s);
  std::vector<PropertyValue> values;
  if (CimStatus s = ReadInstanceProperties(*instance, *definition, call.paths, &values); !s.ok()) {
    return Fail(s);
  }
  com::ComPtr<IWbemClassObject> class_object;
  com::Bstr name(definition->name());
  HRESULT hr = call.services->GetObject(name.Get(), 0, nullptr, &class_object, nullptr);
  com::ComPtr<IWbemClassObject> created;
  if (SUCCEEDED(hr)) hr = class_object->SpawnInstance(0, &created);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "making an instance of " + *class_attr));
  for (const PropertyValue& pv : values) {
    if (pv.value.vt == VT_NULL) continue;
    VARIANT value = pv.value;
    hr = created->Put(definition->properties()[pv.index].name.c_str(), 0, &value, 0);
    if (FAILED(hr)) {
      return Fail(
          CimStatus::FromHresult(hr, "setting " + Utf8(definition->properties()[pv.index].name)));
    }
  }
  com::ComPtr<IWbemCallResult> result;
  hr = call.services->PutInstance(created.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, &result);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "creating an instance of " + *class_attr));
  ObjectPath path;
  bool have_path = false;
  if (result) {
    BSTR text = nullptr;
    if (SUCCEEDED(result->GetResultString(0, &text)) && text != nullptr) {
      com::Bstr owned = com::Bstr::Adopt(text);
      have_path = SUCCEEDED(wmi::ParseObjectPath(owned.View(), &path)) && path.IsInstancePath();
    }
  }
  if (!have_path) have_path = InstancePathOf(created.Get(), &path);
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  if (have_path) {
    WriteInstanceName(w, path, definition.get(), call.paths);
  } else {
    w.Start("INSTANCENAME").Attr("CLASSNAME", Utf8(definition->name())).End();
  }
  w.End();
  return Fragment(std::move(out));
}

Answer DeleteInstance(Call& call) {
  ObjectPath path;
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = InstanceNameParam(call, "InstanceName", &path, &definition); !s.ok())
    return Fail(s);
  com::Bstr text(RelativePathText(path));
  const HRESULT hr = call.services->DeleteInstance(text.Get(), 0, nullptr, nullptr);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "deleting " + PathText(path)));
  return {CimStatus::Ok(), nullptr, false, nullptr};
}

Answer GetProperty(Call& call) {
  ObjectPath path;
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = InstanceNameParam(call, "InstanceName", &path, &definition); !s.ok())
    return Fail(s);
  const std::string property_name = *call.params.String("PropertyName");
  const wmi::PropertyDefinition* property = definition->FindProperty(Wide(property_name));
  if (property == nullptr || wmi::IsSystemName(property->name)) {
    return Fail(CimStatus::Error(CIM_ERR_NO_SUCH_PROPERTY,
                                 Utf8(definition->name()) + " has no property " + property_name));
  }
  com::Bstr text(RelativePathText(path));
  com::ComPtr<IWbemClassObject> instance;
  HRESULT hr = call.services->GetObject(text.Get(), 0, nullptr, &instance, nullptr);
  com::Variant value;
  if (SUCCEEDED(hr)) hr = instance->Get(property->name.c_str(), 0, &value, nullptr, nullptr);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "getting " + PathText(path)));
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  WriteValue(w, value, property->type, call.paths);
  w.End();
  return Fragment(std::move(out));
}

Answer SetProperty(Call& call) {
  ObjectPath path;
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = InstanceNameParam(call, "InstanceName", &path, &definition); !s.ok())
    return Fail(s);
  const std::string property_name = *call.params.String("PropertyName");
  const std::optional<std::size_t> index = definition->PropertyIndex(Wide(property_name));
  if (!index || wmi::IsSystemName(Wide(property_name))) {
    return Fail(CimStatus::Error(CIM_ERR_NO_SUCH_PROPERTY,
                                 Utf8(definition->name()) + " has no property " + property_name));
  }
  PropertyValue pv;
  pv.index = *index;
  pv.value = com::Variant::Null();
  if (const XmlElement* holder = call.params.Holder("NewValue")) {
    if (CimStatus s =
            ReadValue(*holder, definition->properties()[*index].type, call.paths, &pv.value);
        !s.ok()) {
      return Fail(s);
    }
  }
  std::vector<PropertyValue> values;
  values.push_back(std::move(pv));
  if (CimStatus s = ApplyChanges(call, path, *definition, values); !s.ok()) return Fail(s);
  return {CimStatus::Ok(), nullptr, false, nullptr};
}

// ---------------------------------------------------------------------------
// Queries and associations

void WriteObjectWithPath(XmlWriter& w, IWbemClassObject* object, const ObjectFilter& filter,
                         const PathContext& paths) {
  wmi::ObjectSnapshot snapshot;
  if (FAILED(wmi::SnapshotObject(object, &snapshot)) || !snapshot.definition) return;
  if (snapshot.is_class) {
    w.Start("VALUE.OBJECTWITHPATH");
    w.Start("CLASSPATH");
    w.Start("NAMESPACEPATH");
    w.Element("HOST", paths.host);
    WriteLocalNamespacePath(w,
                            snapshot.name_space.empty() ? paths.name_space : snapshot.name_space);
    w.End();
    w.Start("CLASSNAME").Attr("NAME", Utf8(snapshot.definition->name())).End();
    w.End();
    WriteClass(w, *snapshot.definition, filter, paths);
    w.End();
    return;
  }
  ObjectPath path;
  if (InstancePathOf(object, &path)) {
    if (path.namespaces.empty() && !snapshot.name_space.empty()) {
      (void)wmi::SplitNamespace(snapshot.name_space, &path.namespaces);
    }
    w.Start("VALUE.OBJECTWITHPATH");
    WriteInstancePath(w, path, snapshot.definition.get(), paths);
  } else {
    // A projection without its keys has no path (DSP0201 VALUE.OBJECT).
    w.Start("VALUE.OBJECT");
  }
  (void)WriteInstance(w, object, filter, paths);
  w.End();
}

Answer ExecQuery(Call& call) {
  const std::optional<std::string> language = call.params.String("QueryLanguage");
  const std::optional<std::string> query = call.params.String("Query");
  if (!AsciiEqualIgnoreCase(*language, "WQL")) {
    return Fail(CimStatus::Error(CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED,
                                 "only WQL is served, not " + language->substr(0, 64)));
  }
  com::Bstr wql(L"WQL");
  com::Bstr text(Wide(*query));
  com::ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = call.services->ExecQuery(wql.Get(), text.Get(),
                                        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                        nullptr, &enumerator);
  std::vector<com::ComPtr<IWbemClassObject>> objects;
  if (SUCCEEDED(hr)) hr = Drain(enumerator.Get(), &objects);
  if (FAILED(hr)) return Fail(CimStatus::FromHresult(hr, "running the query"));
  ObjectFilter filter;
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  for (const auto& object : objects) WriteObjectWithPath(w, object.Get(), filter, call.paths);
  w.End();
  return Fragment(std::move(out));
}

Answer Associations(Call& call, bool references, bool names_only) {
  const Params& params = call.params;
  AssociationQuery query;
  query.references = references;
  query.result_class = params.ClassName("ResultClass");
  query.assoc_class = params.ClassName("AssocClass");
  query.role = Wide(params.String("Role").value_or(""));
  query.result_role = Wide(params.String("ResultRole").value_or(""));
  ObjectFilter filter;
  filter.include_qualifiers = params.Bool("IncludeQualifiers", false);
  filter.include_class_origin = params.Bool("IncludeClassOrigin", false);
  params.PropertyList(&filter);
  const XmlElement* in = params.Value("ObjectName");
  if (in->name == "CLASSNAME") {
    return Fail(CimStatus::Error(CIM_ERR_NOT_SUPPORTED,
                                 "associations of classes are not served; name an instance"));
  }
  const std::string* class_attr = in->Attribute("CLASSNAME");
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = RequireClass(call, Wide(class_attr != nullptr ? *class_attr : ""), &definition);
      !s.ok()) {
    return Fail(s);
  }
  if (!definition->IsSingleton() && in->ChildrenNamed("KEYBINDING").empty() &&
      in->Child("KEYVALUE") == nullptr && in->Child("VALUE.REFERENCE") == nullptr) {
    return Fail(CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                 "ObjectName names a class, not an instance: give its keys"));
  }
  ObjectPath path;
  if (CimStatus s = ReadInstanceName(*in, call.name_space, definition.get(), call.paths, &path);
      !s.ok()) {
    return Fail(s);
  }
  // The walk compares the source with the references the providers put on
  // their instances, which name this server.
  path.server = call.paths.server;
  std::vector<com::ComPtr<IWbemClassObject>> objects;
  const HRESULT hr = call.dispatcher->backend().Associations(call.services.Get(), call.name_space,
                                                             path, query, &objects);
  if (FAILED(hr)) {
    return Fail(CimStatus::FromHresult(
        hr, std::string(references ? "references of " : "associators of ") + PathText(path)));
  }
  std::string out;
  XmlWriter w(&out);
  w.Start("IRETURNVALUE");
  for (const auto& object : objects) {
    if (names_only) {
      ObjectPath target;
      if (!InstancePathOf(object.Get(), &target)) continue;
      if (target.namespaces.empty()) (void)wmi::SplitNamespace(call.name_space, &target.namespaces);
      const auto target_definition = wmi::GetClassDefinition(object.Get());
      w.Start("OBJECTPATH");
      WriteInstancePath(w, target, target_definition.get(), call.paths);
      w.End();
    } else {
      WriteObjectWithPath(w, object.Get(), filter, call.paths);
    }
  }
  w.End();
  return Fragment(std::move(out));
}

// ---------------------------------------------------------------------------
// Extrinsic methods

struct MethodAnswer {
  CimStatus status;
  std::string body;  // RETURNVALUE and PARAMVALUE elements
};

MethodAnswer ExtrinsicCall(Call& call, std::string* method_name) {
  const XmlElement& element = *call.element;
  const std::string* name = element.Attribute("NAME");
  *method_name = name != nullptr ? *name : std::string();
  const XmlElement* instance_path = element.Child("LOCALINSTANCEPATH");
  const XmlElement* class_path = element.Child("LOCALCLASSPATH");
  const XmlElement* local_ns = instance_path != nullptr ? instance_path->Child("LOCALNAMESPACEPATH")
                               : class_path != nullptr  ? class_path->Child("LOCALNAMESPACEPATH")
                                                        : nullptr;
  if (local_ns == nullptr) {
    return {CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                             "METHODCALL needs LOCALINSTANCEPATH or LOCALCLASSPATH"),
            {}};
  }
  std::string class_name;
  const XmlElement* instance_name = nullptr;
  if (instance_path != nullptr) {
    instance_name = instance_path->Child("INSTANCENAME");
    const std::string* c =
        instance_name != nullptr ? instance_name->Attribute("CLASSNAME") : nullptr;
    if (c != nullptr) class_name = *c;
  } else {
    const XmlElement* c = class_path->Child("CLASSNAME");
    const std::string* n = c != nullptr ? c->Attribute("NAME") : nullptr;
    if (n != nullptr) class_name = *n;
  }
  if (class_name.empty()) {
    return {CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "METHODCALL names no class"), {}};
  }
  std::shared_ptr<const ClassDefinition> definition;
  if (CimStatus s = RequireClass(call, Wide(class_name), &definition); !s.ok()) return {s, {}};
  std::wstring target;
  if (instance_name != nullptr) {
    ObjectPath path;
    if (CimStatus s =
            ReadInstanceName(*instance_name, call.name_space, definition.get(), call.paths, &path);
        !s.ok()) {
      return {s, {}};
    }
    target = RelativePathText(path);
  } else {
    target = definition->name();
  }
  const wmi::MethodDefinition* method = definition->FindMethod(Wide(*method_name));
  if (method == nullptr) {
    return {CimStatus::Error(CIM_ERR_METHOD_NOT_FOUND,
                             Utf8(definition->name()) + " has no method " + *method_name),
            {}};
  }
  *method_name = Utf8(method->name);

  com::ComPtr<IWbemClassObject> in_params;
  std::vector<const XmlElement*> given = element.ChildrenNamed("PARAMVALUE");
  if (!given.empty() && !method->in_signature) {
    return {CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *method_name + " takes no parameters"), {}};
  }
  if (method->in_signature) {
    com::ComPtr<IWbemClassObject> signature;
    HRESULT hr = wmi::CreateClassObject(method->in_signature, &signature);
    if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, &in_params);
    if (FAILED(hr)) return {CimStatus::FromHresult(hr, "preparing the parameters"), {}};
    for (const XmlElement* pv : given) {
      const std::string* pname = pv->Attribute("NAME");
      const wmi::PropertyDefinition* parameter =
          pname != nullptr ? method->in_signature->FindProperty(Wide(*pname)) : nullptr;
      if (parameter == nullptr) {
        return {CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                 *method_name + " has no in-parameter " +
                                     (pname != nullptr ? *pname : std::string("without a name"))),
                {}};
      }
      com::Variant value;
      if (CimStatus s = ReadValue(*pv, parameter->type, call.paths, &value); !s.ok()) {
        return {CimStatus::Error(s.code, "parameter " + *pname + ": " + s.description), {}};
      }
      if (value.vt == VT_NULL) continue;
      hr = in_params->Put(parameter->name.c_str(), 0, &value, 0);
      if (FAILED(hr)) return {CimStatus::FromHresult(hr, "setting parameter " + *pname), {}};
    }
  }
  com::Bstr target_text(target);
  com::Bstr method_text(method->name);
  com::ComPtr<IWbemClassObject> out_params;
  const HRESULT hr = call.services->ExecMethod(target_text.Get(), method_text.Get(), 0, nullptr,
                                               in_params.Get(), &out_params, nullptr);
  if (FAILED(hr)) {
    return {CimStatus::FromHresult(hr, "running " + *method_name + " on " + Utf8(target)), {}};
  }
  std::string body;
  XmlWriter w(&body);
  if (out_params && method->out_signature) {
    wmi::ObjectSnapshot snapshot;
    if (SUCCEEDED(wmi::SnapshotObject(out_params.Get(), &snapshot)) && snapshot.definition) {
      const auto& properties = snapshot.definition->properties();
      const auto param_type = [](CIMTYPE t) {
        const CIMTYPE e = wmi::ElementType(t);
        return e == CIM_REFERENCE ? std::string("reference")
                                  : std::string(XmlTypeName(e == CIM_OBJECT ? CIM_STRING : e));
      };
      for (std::size_t i = 0; i < properties.size(); ++i) {
        if (!wmi::NamesEqual(properties[i].name, wmi::kReturnValueName)) continue;
        w.Start("RETURNVALUE").Attr("PARAMTYPE", param_type(properties[i].type));
        WriteValue(w, snapshot.values[i], properties[i].type, call.paths);
        w.End();
      }
      for (std::size_t i = 0; i < properties.size(); ++i) {
        if (wmi::NamesEqual(properties[i].name, wmi::kReturnValueName) ||
            wmi::IsSystemName(properties[i].name)) {
          continue;
        }
        const VARIANT& value = snapshot.values[i];
        if (value.vt == VT_NULL || value.vt == VT_EMPTY) continue;
        w.Start("PARAMVALUE").Attr("NAME", Utf8(properties[i].name));
        w.Attr("PARAMTYPE", param_type(properties[i].type));
        WriteValue(w, value, properties[i].type, call.paths);
        w.End();
      }
    }
  }
  return {CimStatus::Ok(), std::move(body)};
}

// ---------------------------------------------------------------------------

using K = ParamKind;

constexpr ParamSpec kGetClassParams[] = {
    {"ClassName", K::kClassName, true}, {"LocalOnly", K::kBoolean},
    {"IncludeQualifiers", K::kBoolean}, {"IncludeClassOrigin", K::kBoolean},
    {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kEnumerateClassesParams[] = {
    {"ClassName", K::kClassName},        {"DeepInheritance", K::kBoolean},
    {"LocalOnly", K::kBoolean},          {"IncludeQualifiers", K::kBoolean},
    {"IncludeClassOrigin", K::kBoolean},
};
constexpr ParamSpec kEnumerateClassNamesParams[] = {
    {"ClassName", K::kClassName},
    {"DeepInheritance", K::kBoolean},
};
constexpr ParamSpec kGetInstanceParams[] = {
    {"InstanceName", K::kInstanceName, true}, {"LocalOnly", K::kBoolean},
    {"IncludeQualifiers", K::kBoolean},       {"IncludeClassOrigin", K::kBoolean},
    {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kEnumerateInstancesParams[] = {
    {"ClassName", K::kClassName, true},  {"LocalOnly", K::kBoolean},
    {"DeepInheritance", K::kBoolean},    {"IncludeQualifiers", K::kBoolean},
    {"IncludeClassOrigin", K::kBoolean}, {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kEnumerateInstanceNamesParams[] = {
    {"ClassName", K::kClassName, true},
};
constexpr ParamSpec kExecQueryParams[] = {
    {"QueryLanguage", K::kString, true},
    {"Query", K::kString, true},
};
constexpr ParamSpec kAssociatorsParams[] = {
    {"ObjectName", K::kObjectName, true}, {"AssocClass", K::kClassName},
    {"ResultClass", K::kClassName},       {"Role", K::kString},
    {"ResultRole", K::kString},           {"IncludeQualifiers", K::kBoolean},
    {"IncludeClassOrigin", K::kBoolean},  {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kAssociatorNamesParams[] = {
    {"ObjectName", K::kObjectName, true}, {"AssocClass", K::kClassName},
    {"ResultClass", K::kClassName},       {"Role", K::kString},
    {"ResultRole", K::kString},
};
constexpr ParamSpec kReferencesParams[] = {
    {"ObjectName", K::kObjectName, true},
    {"ResultClass", K::kClassName},
    {"Role", K::kString},
    {"IncludeQualifiers", K::kBoolean},
    {"IncludeClassOrigin", K::kBoolean},
    {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kReferenceNamesParams[] = {
    {"ObjectName", K::kObjectName, true},
    {"ResultClass", K::kClassName},
    {"Role", K::kString},
};
constexpr ParamSpec kGetPropertyParams[] = {
    {"InstanceName", K::kInstanceName, true},
    {"PropertyName", K::kString, true},
};
constexpr ParamSpec kCreateInstanceParams[] = {
    {"NewInstance", K::kInstance, true},
};
constexpr ParamSpec kModifyInstanceParams[] = {
    {"ModifiedInstance", K::kNamedInstance, true},
    {"IncludeQualifiers", K::kBoolean},
    {"PropertyList", K::kPropertyList},
};
constexpr ParamSpec kDeleteInstanceParams[] = {
    {"InstanceName", K::kInstanceName, true},
};
constexpr ParamSpec kSetPropertyParams[] = {
    {"InstanceName", K::kInstanceName, true},
    {"PropertyName", K::kString, true},
    {"NewValue", K::kValue},
};

struct Intrinsic {
  std::string_view name;
  bool writes;
  ParamTable params;
  Answer (*run)(Call&);
};

constexpr Intrinsic kIntrinsics[] = {
    {"GetClass", false, kGetClassParams, GetClass},
    {"EnumerateClasses", false, kEnumerateClassesParams,
     [](Call& c) { return EnumerateClasses(c, false); }},
    {"EnumerateClassNames", false, kEnumerateClassNamesParams,
     [](Call& c) { return EnumerateClasses(c, true); }},
    {"GetInstance", false, kGetInstanceParams, GetInstance},
    {"EnumerateInstances", false, kEnumerateInstancesParams,
     [](Call& c) { return EnumerateInstances(c, false); }},
    {"EnumerateInstanceNames", false, kEnumerateInstanceNamesParams,
     [](Call& c) { return EnumerateInstances(c, true); }},
    {"ExecQuery", false, kExecQueryParams, ExecQuery},
    {"Associators", false, kAssociatorsParams,
     [](Call& c) { return Associations(c, false, false); }},
    {"AssociatorNames", false, kAssociatorNamesParams,
     [](Call& c) { return Associations(c, false, true); }},
    {"References", false, kReferencesParams, [](Call& c) { return Associations(c, true, false); }},
    {"ReferenceNames", false, kReferenceNamesParams,
     [](Call& c) { return Associations(c, true, true); }},
    {"GetProperty", false, kGetPropertyParams, GetProperty},
    {"CreateInstance", true, kCreateInstanceParams, CreateInstance},
    {"ModifyInstance", true, kModifyInstanceParams, ModifyInstance},
    {"DeleteInstance", true, kDeleteInstanceParams, DeleteInstance},
    {"SetProperty", true, kSetPropertyParams, SetProperty},
};

// Methods of DSP0200 that change the schema or qualifier declarations.
constexpr std::string_view kSchemaMethods[] = {
    "CreateClass",  "ModifyClass",     "DeleteClass",         "GetQualifier",
    "SetQualifier", "DeleteQualifier", "EnumerateQualifiers",
};

std::string MessagePrefix(std::string_view message_id) {
  std::string out;
  XmlWriter w(&out);
  w.Declaration();
  out.append("<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"");
  AppendEscaped(message_id, &out);
  out.append("\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>");
  return out;
}

constexpr std::string_view kMessageSuffix = "</SIMPLERSP></MESSAGE></CIM>\n";

// Whether the CIMObject header (the namespace, or for an extrinsic call the
// namespace, a colon and the object path) names `name_space`.
bool CimObjectNamesNamespace(std::string_view header, std::wstring_view name_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '%' && i + 2 < header.size() && hex(header[i + 1]) >= 0 &&
        hex(header[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(header[i + 1]) * 16 + hex(header[i + 2])));
      i += 2;
    } else {
      decoded.push_back(header[i]);
    }
  }
  std::string named = decoded.substr(0, decoded.find(':'));
  std::string wanted = Utf8(name_space);
  for (std::string* text : {&named, &wanted}) {
    std::replace(text->begin(), text->end(), '\\', '/');
    while (!text->empty() && text->front() == '/') text->erase(text->begin());
    while (!text->empty() && text->back() == '/') text->pop_back();
  }
  return AsciiEqualIgnoreCase(named, wanted);
}

void AppendError(std::string* out, const CimStatus& status) {
  XmlWriter w(out);
  w.Start("ERROR").Attr("CODE", std::to_string(status.code));
  if (!status.description.empty()) w.Attr("DESCRIPTION", status.description);
  w.End();
}

// A request's CIM message, its version checked and its one method call found.
struct Envelope {
  XmlElement root;
  const std::string* id = nullptr;        // MESSAGE ID
  const XmlElement* intrinsic = nullptr;  // IMETHODCALL, or
  const XmlElement* extrinsic = nullptr;  // METHODCALL
  const XmlElement* call = nullptr;       // whichever it is
  const std::string* name = nullptr;      // the method called
};

// Reads the envelope; an answer when the request is refused at the HTTP
// level.
std::optional<CimResponse> ReadEnvelope(const CimRequest& request, const XmlLimits& limits,
                                        Envelope* out) {
  if (request.cim_operation.empty()) {
    return HttpError(400, "request-not-valid", "no CIMOperation header");
  }
  if (!AsciiEqualIgnoreCase(request.cim_operation, "MethodCall")) {
    return HttpError(400, "unsupported-operation", "CIMOperation must be MethodCall");
  }
  if (!request.cim_protocol_version.empty() && MajorVersion(request.cim_protocol_version) != "1") {
    return HttpError(501, "unsupported-protocol-version", "CIMProtocolVersion 1.x is served");
  }
  const XmlResult parsed = ParseXml(request.body, limits, &out->root);
  if (!parsed.ok()) {
    if (parsed.status == XmlStatus::kMalformed) {
      return HttpError(400, "request-not-well-formed", parsed.message);
    }
    return HttpError(400, "request-not-valid", parsed.message);
  }
  if (out->root.name != "CIM")
    return HttpError(400, "request-not-valid", "the root element is not CIM");
  const std::string* cim_version = out->root.Attribute("CIMVERSION");
  const std::string* dtd_version = out->root.Attribute("DTDVERSION");
  if (cim_version == nullptr || dtd_version == nullptr) {
    return HttpError(400, "request-not-valid", "CIM needs CIMVERSION and DTDVERSION");
  }
  if (MajorVersion(*cim_version) != "2") {
    return HttpError(501, "unsupported-cim-version", "CIMVERSION 2.x is served");
  }
  if (MajorVersion(*dtd_version) != "2") {
    return HttpError(501, "unsupported-dtd-version", "DTDVERSION 2.x is served");
  }
  const XmlElement* message = out->root.Child("MESSAGE");
  if (message == nullptr) return HttpError(400, "request-not-valid", "no MESSAGE element");
  out->id = message->Attribute("ID");
  const std::string* protocol = message->Attribute("PROTOCOLVERSION");
  if (out->id == nullptr || protocol == nullptr) {
    return HttpError(400, "request-not-valid", "MESSAGE needs ID and PROTOCOLVERSION");
  }
  if (MajorVersion(*protocol) != "1") {
    return HttpError(501, "unsupported-protocol-version", "PROTOCOLVERSION 1.x is served");
  }
  if (message->Child("MULTIREQ") != nullptr) {
    return HttpError(501, "multiple-requests-unsupported", "MULTIREQ is not served");
  }
  const XmlElement* simple = message->Child("SIMPLEREQ");
  if (simple == nullptr) return HttpError(400, "request-not-valid", "no SIMPLEREQ element");
  out->intrinsic = simple->Child("IMETHODCALL");
  out->extrinsic = simple->Child("METHODCALL");
  if ((out->intrinsic == nullptr) == (out->extrinsic == nullptr)) {
    return HttpError(400, "request-not-valid", "SIMPLEREQ needs one IMETHODCALL or METHODCALL");
  }
  out->call = out->intrinsic != nullptr ? out->intrinsic : out->extrinsic;
  out->name = out->call->Attribute("NAME");
  if (out->name == nullptr || out->name->empty()) {
    return HttpError(400, "request-not-valid", "the method call has no NAME");
  }
  if (!AsciiEqualIgnoreCase(request.cim_method, *out->name)) {
    return HttpError(400, "header-mismatch", "CIMMethod does not match the method called");
  }
  return std::nullopt;
}

}  // namespace

CimResponse Dispatcher::Handle(const CimRequest& request) {
  try {
    Envelope envelope;
    if (std::optional<CimResponse> refused =
            ReadEnvelope(request, options_.xml_limits, &envelope)) {
      return std::move(*refused);
    }
    const std::string* id = envelope.id;
    const std::string* name = envelope.name;
    const XmlElement* intrinsic = envelope.intrinsic;
    const XmlElement* extrinsic = envelope.extrinsic;
    const XmlElement* call_element = envelope.call;

    Call call;
    call.dispatcher = this;
    call.request = &request;
    call.element = call_element;
    call.method = *name;
    call.paths.host = request.host.empty() ? options_.default_host : request.host;

    CimResponse response;
    response.method = *name;
    const auto finish = [&](std::string_view response_element, const std::string& method_name,
                            const CimStatus& status, std::shared_ptr<const std::string> fragment) {
      std::string head = MessagePrefix(*id);
      XmlWriter w(&head);
      w.Start(response_element).Attr("NAME", method_name);
      head.push_back('>');
      std::string tail;
      if (!status.ok()) {
        AppendError(&head, status);
        fragment.reset();
      }
      tail.append("</");
      tail.append(response_element);
      tail.append(">");
      tail.append(kMessageSuffix);
      response.cim_status = status.code;
      response.body.push_back(std::make_shared<const std::string>(std::move(head)));
      if (fragment) response.body.push_back(std::move(fragment));
      response.body.push_back(std::make_shared<const std::string>(std::move(tail)));
    };

    // The namespace.
    const XmlElement* local_ns = nullptr;
    if (intrinsic != nullptr) {
      local_ns = intrinsic->Child("LOCALNAMESPACEPATH");
    } else if (const XmlElement* p =
                   extrinsic->FirstChildOf({"LOCALINSTANCEPATH", "LOCALCLASSPATH"})) {
      local_ns = p->Child("LOCALNAMESPACEPATH");
    }
    const std::string_view response_element = intrinsic != nullptr
                                                  ? std::string_view("IMETHODRESPONSE")
                                                  : std::string_view("METHODRESPONSE");
    const Intrinsic* known = nullptr;
    if (intrinsic != nullptr) {
      for (const Intrinsic& i : kIntrinsics) {
        if (AsciiEqualIgnoreCase(i.name, *name)) known = &i;
      }
      if (known != nullptr) call.method = std::string(known->name);
      response.method = call.method;
    }
    if (local_ns == nullptr) {
      finish(response_element, call.method,
             CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "no LOCALNAMESPACEPATH"), nullptr);
      return response;
    }
    if (CimStatus s = ReadNamespace(*local_ns, &call.name_space); !s.ok()) {
      finish(response_element, call.method, s, nullptr);
      return response;
    }
    response.name_space = Utf8(call.name_space);
    call.paths.name_space = call.name_space;
    if (!request.cim_object.empty() &&
        !CimObjectNamesNamespace(request.cim_object, call.name_space)) {
      return HttpError(400, "header-mismatch",
                       "CIMObject names another namespace than the request");
    }

    if (intrinsic != nullptr) {
      if (known == nullptr) {
        const bool schema =
            std::any_of(std::begin(kSchemaMethods), std::end(kSchemaMethods),
                        [&](std::string_view m) { return AsciiEqualIgnoreCase(m, *name); });
        finish(response_element, call.method,
               CimStatus::Error(CIM_ERR_NOT_SUPPORTED,
                                schema ? "the schema is read-only: it comes from the MOF files"
                                       : *name + " is not a method this server serves"),
               nullptr);
        return response;
      }
      if (known->writes && request.read_only) {
        finish(response_element, call.method,
               CimStatus::Error(CIM_ERR_ACCESS_DENIED, "anonymous clients may only read"), nullptr);
        return response;
      }
    } else if (request.read_only) {
      finish(response_element, call.method,
             CimStatus::Error(CIM_ERR_ACCESS_DENIED, "anonymous clients may only read"), nullptr);
      return response;
    }

    const HRESULT connected = backend_.Connect(call.name_space, &call.services);
    if (FAILED(connected) || !call.services) {
      const HRESULT hr = FAILED(connected) ? connected : WBEM_E_INVALID_NAMESPACE;
      CimStatus s =
          hr == WBEM_E_INVALID_NAMESPACE || hr == WBEM_E_NOT_FOUND
              ? CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "no namespace " + Utf8(call.name_space))
              : CimStatus::FromHresult(hr, "opening " + Utf8(call.name_space));
      finish(response_element, call.method, s, nullptr);
      return response;
    }
    call.paths.resolve = [&call](std::wstring_view ns, std::wstring_view class_name) {
      return call.ClassOf(ns, class_name);
    };
    call.paths.server = platform::NetBiosName(platform::CurrentHostNames().host);

    if (intrinsic != nullptr) {
      if (CimStatus s = call.params.Read(*call.element, known->params, call.method); !s.ok()) {
        finish(response_element, call.method, s, nullptr);
        return response;
      }
      Answer answer = known->run(call);
      response.from_cache = answer.from_cache;
      finish(response_element, call.method, answer.status, std::move(answer.fragment));
      if (answer.status.ok()) response.stream = std::move(answer.stream);
    } else {
      std::string method_name;
      MethodAnswer answer = ExtrinsicCall(call, &method_name);
      if (!method_name.empty()) response.method = method_name;
      finish(response_element, method_name.empty() ? *name : method_name, answer.status,
             answer.status.ok() ? std::make_shared<const std::string>(std::move(answer.body))
                                : nullptr);
    }
    return response;
  } catch (const std::bad_alloc&) {
    return HttpError(500, "", "out of memory");
  } catch (...) {
    return HttpError(500, "", "internal error");
  }
}

}  // namespace zx::cimxml
