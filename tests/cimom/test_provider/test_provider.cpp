// The test provider module: an in-process server with three providers, as
// a module of this system is built: one module object, a class factory per
// class id, and the four exports (DllRegisterServer writes the class ids'
// InprocServer32 keys naming this library).
//
//  - ZXTestProv serves the widgets, boxes, their associations, the
//    statistics singleton and the slow class (see zxtest.mof). The widgets
//    live in the state root's registry (HKLM\SOFTWARE\ZXTest, value
//    Widgets, as JSON), seeded on first use, so that a put seen by one
//    object manager is seen by the next one on the same root. Boxes are answered from a thread of
//    the provider after the call has returned; the slow class's enumeration waits until
//    ZXTest_Slow.Open() is called; ExecQueryAsync is refused, as the
//    module's providers refuse it.
//  - ZXTestFailingProv fails every request in another way.
//  - ZXTestInitFailsProv reports a failed initialisation.
#include "tests/cimom/test_provider/test_provider.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/class_factory.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/registry.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "compat/wmi/services_base.h"

namespace {

using zx::com::Bstr;
using zx::com::ComPtr;
using zx::com::Variant;
using zx::wmi::NamesEqual;

zx::com::Module g_module;
std::atomic<ULONG> g_serial{0};

std::wstring_view Text(const BSTR text) {
  return {text == nullptr ? L"" : text, SysStringLen(text)};
}

// Every IWbemServices operation refused; providers override what they serve.
class ProviderBase : public zx::wmi::ServicesBase<IWbemProviderInit> {
 public:
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* name_space,
                                       IWbemContext*, IWbemProviderInitSink* sink) override {
    if (name_space == nullptr || sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    {
      std::lock_guard lock(mutex_);
      namespace_ = ComPtr<IWbemServices>(name_space);
    }
    return sink->SetStatus(WBEM_S_INITIALIZED, 0);
  }

  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*,
                                                IWbemObjectSink*) override {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
  }

 protected:
  ComPtr<IWbemServices> Namespace() {
    std::lock_guard lock(mutex_);
    return namespace_;
  }

  std::mutex mutex_;
  ComPtr<IWbemServices> namespace_;
};

// --- ZXTestProv ------------------------------------------------------------

struct Widget {
  std::wstring name;
  ULONG size = 0;
  SHORT offset = 0;
  unsigned long long serial = 0;
  double weight = 0;
  bool enabled = false;
  std::wstring created;
  std::vector<std::wstring> tags;
  std::vector<BYTE> levels;
  std::optional<std::wstring> owner;
  std::optional<std::wstring> special;  // set: a ZXTest_SpecialWidget
};

// --- the widgets' store in the registry ---------------------------------

constexpr wchar_t kStoreKey[] = L"SOFTWARE\\ZXTest";
constexpr wchar_t kStoreValue[] = L"Widgets";

nlohmann::json ToJson(const Widget& w) {
  using zx::text::ToUtf8;
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& tag : w.tags) tags.push_back(ToUtf8(tag));
  nlohmann::json json = {{"name", ToUtf8(w.name)},
                         {"size", w.size},
                         {"offset", w.offset},
                         {"serial", std::to_string(w.serial)},
                         {"weight", w.weight},
                         {"enabled", w.enabled},
                         {"created", ToUtf8(w.created)},
                         {"tags", tags},
                         {"levels", w.levels}};
  json["owner"] = w.owner ? nlohmann::json(ToUtf8(*w.owner)) : nlohmann::json(nullptr);
  json["special"] = w.special ? nlohmann::json(ToUtf8(*w.special)) : nlohmann::json(nullptr);
  return json;
}

bool LoadWidgets(std::vector<Widget>* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD size = 0;
  std::vector<BYTE> data;
  bool read = RegQueryValueExW(key, kStoreValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  if (read) {
    data.resize(size);
    read = RegQueryValueExW(key, kStoreValue, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (!read) return false;
  const auto text = zx::platform::RegistryStringFromBytes(data.data(), size);
  if (!text) return false;
  const auto json = nlohmann::json::parse(zx::text::ToUtf8(*text), nullptr, false);
  if (!json.is_array()) return false;
  using zx::text::FromUtf8;
  std::vector<Widget> widgets;
  for (const auto& item : json) {
    Widget w;
    w.name = FromUtf8(item.value("name", ""));
    w.size = item.value("size", 0u);
    w.offset = item.value("offset", static_cast<SHORT>(0));
    w.serial = std::stoull(item.value("serial", "0"));
    w.weight = item.value("weight", 0.0);
    w.enabled = item.value("enabled", false);
    w.created = FromUtf8(item.value("created", ""));
    for (const auto& tag : item["tags"]) w.tags.push_back(FromUtf8(tag.get<std::string>()));
    for (const auto& level : item["levels"]) w.levels.push_back(level.get<BYTE>());
    if (item["owner"].is_string()) w.owner = FromUtf8(item["owner"].get<std::string>());
    if (item["special"].is_string()) w.special = FromUtf8(item["special"].get<std::string>());
    widgets.push_back(std::move(w));
  }
  *out = std::move(widgets);
  return true;
}

void SaveWidgets(const std::vector<Widget>& widgets) {
  nlohmann::json json = nlohmann::json::array();
  for (const Widget& widget : widgets) json.push_back(ToJson(widget));
  const auto data = zx::platform::RegistryStringBytes(zx::text::FromUtf8(json.dump()));
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, kStoreValue, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
}

Variant TextArray(const std::vector<std::wstring>& items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    LONG index = static_cast<LONG>(i);
    Bstr item(items[i]);
    SafeArrayPutElement(array, &index, item.Get());
  }
  return Variant::AdoptArray(array);
}

Variant ByteArray(const std::vector<BYTE>& items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    LONG index = static_cast<LONG>(i);
    BYTE item = items[i];
    SafeArrayPutElement(array, &index, &item);
  }
  return Variant::AdoptArray(array);
}

std::vector<std::wstring> ReadTextArray(const VARIANT& value) {
  std::vector<std::wstring> out;
  if (value.vt != (VT_ARRAY | VT_BSTR)) return out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    BSTR item = nullptr;
    SafeArrayGetElement(value.parray, &i, &item);
    out.emplace_back(Text(item));
    SysFreeString(item);
  }
  return out;
}

std::vector<BYTE> ReadByteArray(const VARIANT& value) {
  std::vector<BYTE> out;
  if (value.vt != (VT_ARRAY | VT_UI1)) return out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    BYTE item = 0;
    SafeArrayGetElement(value.parray, &i, &item);
    out.push_back(item);
  }
  return out;
}

class TestProvider final : public ProviderBase {
 public:
  TestProvider() : serial_(++g_serial) {
    if (!LoadWidgets(&widgets_)) {
      widgets_ = {
          {L"alpha",
           10,
           -3,
           18446744073709551615ull,
           1.5,
           true,
           L"20240102030405.000000+060",
           {L"red", L"blue"},
           {1, 2},
           L"ann",
           std::nullopt},
          {L"beta",
           20,
           0,
           5,
           0.25,
           false,
           L"20231231235959.500000+000",
           {},
           {},
           std::nullopt,
           std::nullopt},
          {L"gamma",
           30,
           7,
           42,
           2.0,
           true,
           L"20240601120000.000000-300",
           {L"green"},
           {9},
           L"Carl \"the\" Quoter\\",
           std::nullopt},
          {L"delta", 40, 1, 1, 4.0, false, L"20240701000000.000000+000", {}, {}, L"dora", L"yes"},
      };
    }
  }

  ~TestProvider() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR user, LONG flags, LPWSTR name, LPWSTR locale,
                                       IWbemServices* name_space, IWbemContext* context,
                                       IWbemProviderInitSink* sink) override {
    if (name_space == nullptr) return WBEM_E_INVALID_PARAMETER;
    // The server name every reference of the associations carries.
    ComPtr<IWbemClassObject> box;
    Bstr box_class(L"ZXTest_Box");
    if (FAILED(name_space->GetObject(box_class.Get(), 0, context, &box, nullptr))) {
      return WBEM_E_FAILED;
    }
    Variant server;
    box->Get(L"__SERVER", 0, &server, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      ++initialize_count_;
      if (server.vt == VT_BSTR) server_ = Text(server.bstrVal);
    }
    return ProviderBase::Initialize(user, flags, name, locale, name_space, context, sink);
  }

  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR class_name, LONG,
                                                    IWbemContext* context,
                                                    IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    Record(context);
    const std::wstring name(Text(class_name));
    if (NamesEqual(name, L"ZXTest_Box")) {
      // Answered later, from a thread of the provider.
      ComPtr<IWbemObjectSink> held(sink);
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, held] {
        std::vector<ComPtr<IWbemClassObject>> boxes;
        const HRESULT hr = Instances(L"ZXTest_Box", &boxes);
        if (SUCCEEDED(hr)) Indicate(held.Get(), boxes);
        held->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
      });
      return WBEM_S_NO_ERROR;
    }
    if (NamesEqual(name, L"ZXTest_Slow")) {
      std::unique_lock lock(mutex_);
      gate_changed_.wait(lock, [&] { return gate_open_; });
    }
    std::vector<ComPtr<IWbemClassObject>> instances;
    const HRESULT hr = Instances(name, &instances);
    if (FAILED(hr)) return hr;
    Indicate(sink, instances);
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR object_path, LONG, IWbemContext*,
                                           IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    Record();
    zx::wmi::ObjectPath wanted;
    if (FAILED(zx::wmi::ParseObjectPath(Text(object_path), &wanted))) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    std::vector<ComPtr<IWbemClassObject>> instances;
    if (const HRESULT hr = Instances(wanted.class_name, &instances); FAILED(hr)) return hr;
    for (const auto& instance : instances) {
      zx::wmi::ObjectPath own;
      if (FAILED(zx::wmi::GetObjectPath(instance.Get(), &own))) continue;
      // The keys decide; a widget asked for as a ZXTest_Widget may be a
      // special one.
      own.server.clear();
      own.namespaces.clear();
      own.class_name = wanted.class_name;
      zx::wmi::ObjectPath relative = wanted;
      relative.server.clear();
      relative.namespaces.clear();
      if (!zx::wmi::SameObjectPath(own, relative)) continue;
      IWbemClassObject* one = instance.Get();
      sink->Indicate(1, &one);
      sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext*,
                                             IWbemObjectSink* sink) override {
    if (sink == nullptr || instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    Record();
    Variant class_name;
    instance->Get(L"__CLASS", 0, &class_name, nullptr, nullptr);
    if (class_name.vt != VT_BSTR || !NamesEqual(Text(class_name.bstrVal), L"ZXTest_Widget")) {
      return WBEM_E_PROVIDER_NOT_CAPABLE;
    }
    Widget widget;
    Variant value;
    if (FAILED(instance->Get(L"Name", 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR) {
      return WBEM_E_INVALID_PARAMETER;
    }
    widget.name = Text(value.bstrVal);
    auto read = [&](const wchar_t* name) {
      value.Clear();
      instance->Get(name, 0, &value, nullptr, nullptr);
      return value.vt != VT_NULL && value.vt != VT_EMPTY;
    };
    if (read(L"Size")) widget.size = static_cast<ULONG>(value.lVal);
    if (read(L"Offset")) widget.offset = static_cast<SHORT>(value.lVal);
    if (read(L"Serial")) widget.serial = std::wcstoull(value.bstrVal, nullptr, 10);
    if (read(L"Weight")) widget.weight = value.dblVal;
    if (read(L"Enabled")) widget.enabled = value.boolVal != VARIANT_FALSE;
    if (read(L"Created")) widget.created = Text(value.bstrVal);
    if (read(L"Tags")) widget.tags = ReadTextArray(value);
    if (read(L"Levels")) widget.levels = ReadByteArray(value);
    if (read(L"Owner")) widget.owner = std::wstring(Text(value.bstrVal));
    {
      std::lock_guard lock(mutex_);
      Widget* existing = Find(widget.name);
      if (existing != nullptr && (flags & WBEM_FLAG_CREATE_ONLY) != 0) {
        return WBEM_E_ALREADY_EXISTS;
      }
      if (existing == nullptr && (flags & WBEM_FLAG_UPDATE_ONLY) != 0) return WBEM_E_NOT_FOUND;
      if (existing != nullptr) {
        widget.special = existing->special;
        *existing = std::move(widget);
      } else {
        widgets_.push_back(std::move(widget));
      }
      SaveWidgets(widgets_);
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR object_path, LONG, IWbemContext*,
                                                IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    Record();
    zx::wmi::ObjectPath path;
    if (FAILED(zx::wmi::ParseObjectPath(Text(object_path), &path)) ||
        !NamesEqual(path.class_name, L"ZXTest_Widget") || path.keys.size() != 1) {
      return WBEM_E_PROVIDER_NOT_CAPABLE;
    }
    {
      std::lock_guard lock(mutex_);
      const auto before = widgets_.size();
      std::erase_if(widgets_, [&](const Widget& w) { return w.name == path.keys[0].text; });
      if (widgets_.size() == before) return WBEM_E_NOT_FOUND;
      SaveWidgets(widgets_);
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink*) override {
    std::lock_guard lock(mutex_);
    ++query_calls_;
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR object_path, const BSTR method_name, LONG,
                                            IWbemContext*, IWbemClassObject* in,
                                            IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    Record();
    zx::wmi::ObjectPath path;
    if (FAILED(zx::wmi::ParseObjectPath(Text(object_path), &path))) return WBEM_E_INVALID_PARAMETER;
    const std::wstring method(Text(method_name));
    std::vector<std::pair<const wchar_t*, Variant>> out;
    ULONG result = 0;
    if (NamesEqual(path.class_name, L"ZXTest_Slow") && NamesEqual(method, L"Open")) {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
      gate_changed_.notify_all();
    } else if (NamesEqual(method, L"Count")) {
      std::lock_guard lock(mutex_);
      out.emplace_back(L"Total", Variant(static_cast<int>(widgets_.size())));
    } else if (NamesEqual(method, L"Resize")) {
      if (path.keys.size() != 1) return WBEM_E_INVALID_PARAMETER;
      Variant size;
      if (in != nullptr) in->Get(L"NewSize", 0, &size, nullptr, nullptr);
      std::lock_guard lock(mutex_);
      Widget* widget = Find(path.keys[0].text);
      if (widget == nullptr) return WBEM_E_NOT_FOUND;
      if (size.vt != VT_I4) {
        result = 1;
      } else if (size.lVal == 0) {
        result = 2;
      } else {
        out.emplace_back(L"OldSize", Variant(static_cast<int>(widget->size)));
        widget->size = static_cast<ULONG>(size.lVal);
        SaveWidgets(widgets_);
      }
    } else {
      return WBEM_E_INVALID_METHOD;
    }
    ComPtr<IWbemClassObject> class_object;
    ComPtr<IWbemClassObject> signature;
    ComPtr<IWbemClassObject> parameters;
    Bstr class_text(path.class_name);
    HRESULT hr = Namespace()->GetObject(class_text.Get(), 0, nullptr, &class_object, nullptr);
    if (SUCCEEDED(hr)) hr = class_object->GetMethod(method.c_str(), 0, nullptr, &signature);
    if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, &parameters);
    if (FAILED(hr)) return hr;
    out.emplace_back(L"ReturnValue", Variant(static_cast<int>(result)));
    for (auto& [name, value] : out) parameters->Put(name, 0, &value, 0);
    IWbemClassObject* one = parameters.Get();
    sink->Indicate(1, &one);
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

 private:
  // The call context of the request, and the value "ZXTestTag" of the
  // client's IWbemContext when it passed one.
  void Record(IWbemContext* call_values = nullptr) {
    const auto context = zx::platform::CurrentCallContext();
    Variant tag;
    if (call_values != nullptr) call_values->GetValue(L"ZXTestTag", 0, &tag);
    std::lock_guard lock(mutex_);
    if (tag.vt == VT_BSTR) last_tag_ = Text(tag.bstrVal);
    last_user_ = context ? context->user : L"(no call context)";
    last_level_ = context ? static_cast<ULONG>(context->level) : 0;
    last_authenticated_ = context && context->authenticated;
  }

  Widget* Find(const std::wstring& name) {
    for (Widget& widget : widgets_) {
      if (widget.name == name) return &widget;
    }
    return nullptr;
  }

  static void Indicate(IWbemObjectSink* sink, const std::vector<ComPtr<IWbemClassObject>>& all) {
    if (all.empty()) return;
    std::vector<IWbemClassObject*> raw;
    for (const auto& object : all) raw.push_back(object.Get());
    sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
  }

  HRESULT Spawn(const wchar_t* class_name, IWbemClassObject** out) {
    ComPtr<IWbemClassObject> class_object;
    Bstr name(class_name);
    const auto name_space = Namespace();
    if (!name_space) return WBEM_E_FAILED;
    if (const HRESULT hr = name_space->GetObject(name.Get(), 0, nullptr, &class_object, nullptr);
        FAILED(hr)) {
      return hr;
    }
    return class_object->SpawnInstance(0, out);
  }

  static void Put(IWbemClassObject* object, const wchar_t* name, Variant value) {
    object->Put(name, 0, &value, 0);
  }

  std::wstring Qualified(const std::wstring& relative) {
    return L"\\\\" + server_ + L"\\root\\QRT:" + relative;
  }

  static std::wstring WidgetPath(const Widget& widget) {
    return std::wstring(widget.special ? L"ZXTest_SpecialWidget" : L"ZXTest_Widget") + L".Name=" +
           zx::wmi::QuotePathValue(widget.name);
  }

  HRESULT Instances(const std::wstring& class_name, std::vector<ComPtr<IWbemClassObject>>* out) {
    std::vector<Widget> widgets;
    {
      std::lock_guard lock(mutex_);
      widgets = widgets_;
    }
    auto add = [&](const wchar_t* name, auto&& fill) -> HRESULT {
      ComPtr<IWbemClassObject> instance;
      if (const HRESULT hr = Spawn(name, &instance); FAILED(hr)) return hr;
      fill(instance.Get());
      out->push_back(std::move(instance));
      return WBEM_S_NO_ERROR;
    };
    const bool all_widgets = NamesEqual(class_name, L"ZXTest_Widget");
    if (all_widgets || NamesEqual(class_name, L"ZXTest_SpecialWidget")) {
      // Asked for the base class, this provider answers every widget, the
      // special ones included, as providers of a class and its subclasses do.
      for (const Widget& w : widgets) {
        if (!all_widgets && !w.special) continue;
        const HRESULT hr =
            add(w.special ? L"ZXTest_SpecialWidget" : L"ZXTest_Widget", [&](IWbemClassObject* o) {
              Put(o, L"Name", Variant(std::wstring_view(w.name)));
              Put(o, L"Size", Variant(static_cast<int>(w.size)));
              Put(o, L"Offset", Variant(static_cast<int>(w.offset)));
              Put(o, L"Serial", Variant(w.serial));
              Put(o, L"Weight", Variant(w.weight));
              Put(o, L"Enabled", Variant(w.enabled));
              Put(o, L"Created", Variant(std::wstring_view(w.created)));
              Put(o, L"Tags", TextArray(w.tags));
              Put(o, L"Levels", ByteArray(w.levels));
              if (w.owner) Put(o, L"Owner", Variant(std::wstring_view(*w.owner)));
              if (w.special) {
                Put(o, L"Special", Variant(std::wstring_view(*w.special)));
              }
            });
        if (FAILED(hr)) return hr;
      }
      return WBEM_S_NO_ERROR;
    }
    if (NamesEqual(class_name, L"ZXTest_Box")) {
      for (const auto& [id, label] : {std::pair{1, L"first"}, std::pair{2, L"second"}}) {
        const HRESULT hr = add(L"ZXTest_Box", [&, id = id, label = label](IWbemClassObject* o) {
          Put(o, L"Id", Variant(id));
          Put(o, L"Label", Variant(label));
        });
        if (FAILED(hr)) return hr;
      }
      return WBEM_S_NO_ERROR;
    }
    if (NamesEqual(class_name, L"ZXTest_BoxHoldsWidget")) {
      // Server-qualified references, as the module's associations write them.
      for (const auto& [box, widget] :
           {std::pair{1, L"alpha"}, std::pair{1, L"beta"}, std::pair{2, L"gamma"}}) {
        const HRESULT hr =
            add(L"ZXTest_BoxHoldsWidget", [&, box = box, widget = widget](IWbemClassObject* o) {
              Put(o, L"Box",
                  Variant(std::wstring_view(Qualified(L"ZXTest_Box.Id=" + std::to_wstring(box)))));
              Put(o, L"Widget",
                  Variant(std::wstring_view(
                      Qualified(L"ZXTest_Widget.Name=" + zx::wmi::QuotePathValue(widget)))));
            });
        if (FAILED(hr)) return hr;
      }
      return WBEM_S_NO_ERROR;
    }
    if (NamesEqual(class_name, L"ZXTest_WidgetNeighbour")) {
      // Relative references; the last pair points at a special widget.
      const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}, {1, 2}, {2, 3}};
      for (const auto& [left, right] : pairs) {
        if (left >= widgets.size() || right >= widgets.size()) continue;
        const HRESULT hr =
            add(L"ZXTest_WidgetNeighbour", [&, left = left, right = right](IWbemClassObject* o) {
              Put(o, L"Left", Variant(std::wstring_view(WidgetPath(widgets[left]))));
              Put(o, L"Right", Variant(std::wstring_view(WidgetPath(widgets[right]))));
            });
        if (FAILED(hr)) return hr;
      }
      return WBEM_S_NO_ERROR;
    }
    if (NamesEqual(class_name, L"ZXTest_Stats")) {
      ULONG initialized = 0, queries = 0, level = 0;
      std::wstring user, tag;
      bool authenticated = false;
      {
        std::lock_guard lock(mutex_);
        initialized = initialize_count_;
        queries = query_calls_;
        user = last_user_;
        level = last_level_;
        authenticated = last_authenticated_;
        tag = last_tag_;
      }
      return add(L"ZXTest_Stats", [&](IWbemClassObject* o) {
        Put(o, L"ProviderSerial", Variant(static_cast<int>(serial_)));
        Put(o, L"InitializeCount", Variant(static_cast<int>(initialized)));
        Put(o, L"QueryCalls", Variant(static_cast<int>(queries)));
        Put(o, L"LastUser", Variant(std::wstring_view(user)));
        Put(o, L"LastLevel", Variant(static_cast<int>(level)));
        Put(o, L"LastAuthenticated", Variant(authenticated));
        if (!tag.empty()) Put(o, L"LastTag", Variant(std::wstring_view(tag)));
      });
    }
    if (NamesEqual(class_name, L"ZXTest_Slow")) {
      return add(L"ZXTest_Slow", [&](IWbemClassObject* o) { Put(o, L"Name", Variant(L"slow")); });
    }
    return WBEM_E_INVALID_CLASS;
  }

  const ULONG serial_;
  ULONG initialize_count_ = 0;
  ULONG query_calls_ = 0;
  std::wstring last_user_;
  ULONG last_level_ = 0;
  bool last_authenticated_ = false;
  std::wstring last_tag_;
  std::vector<Widget> widgets_;
  bool gate_open_ = false;
  std::condition_variable gate_changed_;
  std::vector<std::thread> threads_;
  std::wstring server_;  // set by Initialize, before any request
};

// --- ZXTestFailingProv -----------------------------------------------------

class FailingProvider final : public ProviderBase {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                                    IWbemObjectSink*) override {
    return zx::cimom::test::kEnumRefusal;
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    sink->SetStatus(WBEM_STATUS_COMPLETE, zx::cimom::test::kGetFailure, nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*,
                                                IWbemObjectSink*) override {
    return zx::cimom::test::kDeleteRefusal;
  }
  // Accepts the call and lets go of the sink without a word.
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                            IWbemClassObject*, IWbemObjectSink*) override {
    return WBEM_S_NO_ERROR;
  }
};

// --- ZXTestInitFailsProv ---------------------------------------------------

class InitFailsProvider final : public ProviderBase {
 public:
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*,
                                       IWbemProviderInitSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    sink->SetStatus(WBEM_E_FAILED, 0);
    return WBEM_S_NO_ERROR;
  }
};

// --- the module --------------------------------------------------------------

struct Served {
  CLSID clsid;
  IClassFactory* factory;
};

// The factories live as long as the library; each holds no module lock.
class FactoryTable {
 public:
  FactoryTable() {
    Add(zx::cimom::test::kClsidTestProvider, new zx::com::ClassFactory<TestProvider>(&g_module));
    Add(zx::cimom::test::kClsidFailingProvider,
        new zx::com::ClassFactory<FailingProvider>(&g_module));
    Add(zx::cimom::test::kClsidInitFailsProvider,
        new zx::com::ClassFactory<InitFailsProvider>(&g_module));
  }
  ~FactoryTable() {
    for (const Served& served : list_) served.factory->Release();
  }
  FactoryTable(const FactoryTable&) = delete;
  FactoryTable& operator=(const FactoryTable&) = delete;
  const std::vector<Served>& list() const { return list_; }

 private:
  void Add(const CLSID& clsid, IClassFactory* factory) {
    factory->AddRef();
    list_.push_back({clsid, factory});
  }
  std::vector<Served> list_;
};

const std::vector<Served>& Factories() {
  static const FactoryTable table;
  return table.list();
}

std::wstring KeyOf(const CLSID& clsid) {
  return L"CLSID\\" + zx::com::GuidToString(clsid) + L"\\InprocServer32";
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const Served& served : Factories()) {
    if (served.clsid == clsid) return served.factory->QueryInterface(riid, object);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return g_module.CanUnloadNow(); }

STDAPI DllRegisterServer() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
      info.dli_fname == nullptr) {
    return E_FAIL;
  }
  const auto path = zx::platform::RegistryStringBytes(zx::text::FromUtf8(info.dli_fname));
  const auto model = zx::platform::RegistryStringBytes(L"Both");
  for (const Served& served : Factories()) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, KeyOf(served.clsid).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return E_FAIL;
    }
    const bool written = RegSetValueExW(key, nullptr, 0, REG_SZ, path.data(),
                                        static_cast<DWORD>(path.size())) == ERROR_SUCCESS &&
                         RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, model.data(),
                                        static_cast<DWORD>(model.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!written) return E_FAIL;
  }
  return S_OK;
}

STDAPI DllUnregisterServer() {
  for (const Served& served : Factories()) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + zx::com::GuidToString(served.clsid)).c_str());
  }
  return S_OK;
}
