#include "server/client/cim_client.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/object_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "compat/wmi/object_sink.h"
#include "compat/wmi/services_base.h"
#include "server/cim_status.h"
#include "server/cim_values.h"
#include "server/client/local_transport.h"
#include "server/xml_reader.h"
#include "server/xml_writer.h"

namespace zx::cimxml {

namespace {

thread_local std::string t_last_error;

// Answers of a server are trusted more than requests are, but are still
// bounded: a broken server must not exhaust memory.
const XmlLimits kResponseLimits{128, 20000000, 64, 1u << 30};

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string Slashed(std::wstring_view name_space) {
  std::string text = Utf8(name_space);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

HRESULT Failure(HRESULT hr, std::string description) {
  t_last_error = std::move(description);
  return hr;
}

// One call's answer: the IMETHODRESPONSE or METHODRESPONSE element.
struct Reply {
  XmlElement root;
  const XmlElement* response = nullptr;
};

class RemoteServices final : public zx::wmi::ServicesBase<> {
 public:
  RemoteServices(ClientOptions options, std::wstring name_space)
      : options_(std::move(options)), name_space_(std::move(name_space)) {
    paths_.name_space = name_space_;
    // On the local socket the server is this computer.
    const std::string host =
        options_.host.empty() && !options_.unix_socket.empty() ? "localhost" : options_.host;
    paths_.server = text::FromUtf8(host);
    paths_.host = host + ":" + std::to_string(options_.port);
    paths_.resolve = [this](std::wstring_view ns, std::wstring_view class_name) {
      return wmi::NamesEqual(ns, name_space_) ? Definition(class_name, nullptr) : nullptr;
    };
  }

  // ---- the wire ----

  HRESULT Send(bool intrinsic, const std::string& method, const std::string& cim_object,
               const std::string& inner, Reply* reply) {
    std::string body;
    XmlWriter w(&body);
    w.Declaration();
    body.append("<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"");
    body.append(std::to_string(++message_id_));
    body.append("\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>");
    body.append(inner);
    body.append("</SIMPLEREQ></MESSAGE></CIM>\n");
    HttpHeaders headers = {
        {"CIMOperation", "MethodCall"},
        {"CIMMethod", method},
        {"CIMObject", cim_object},
        {"CIMProtocolVersion", "1.0"},
    };
    for (const auto& extra : options_.extra_headers) headers.push_back(extra);
    HttpAnswer answer;
    if (HRESULT hr = Exchange(headers, body, &answer); FAILED(hr)) return hr;
    if (answer.status == 401) {
      return Failure(WBEM_E_ACCESS_DENIED, options_.user.empty()
                                               ? "the server asks for a user and password"
                                               : "the server refused the user or password");
    }
    if (answer.status != 200) {
      std::string why = "HTTP " + std::to_string(answer.status);
      if (const std::string e = answer.Header("CIMError"); !e.empty()) why += " (" + e + ")";
      return Failure(answer.status == 403 ? WBEM_E_ACCESS_DENIED : WBEM_E_FAILED, why);
    }
    const XmlResult parsed = ParseXml(answer.body, kResponseLimits, &reply->root);
    if (!parsed.ok()) return Failure(WBEM_E_FAILED, "the answer is no XML: " + parsed.message);
    const XmlElement* message = reply->root.Child("MESSAGE");
    const XmlElement* simple = message != nullptr ? message->Child("SIMPLERSP") : nullptr;
    reply->response = simple != nullptr
                          ? simple->Child(intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE")
                          : nullptr;
    if (reply->response == nullptr) return Failure(WBEM_E_FAILED, "the answer holds no response");
    if (const XmlElement* error = reply->response->Child("ERROR")) {
      const std::string* code = error->Attribute("CODE");
      const std::string* description = error->Attribute("DESCRIPTION");
      std::uint32_t number = CIM_ERR_FAILED;
      if (code != nullptr) {
        try {
          number = static_cast<std::uint32_t>(std::stoul(*code));
        } catch (...) {
          number = CIM_ERR_FAILED;
        }
      }
      return Failure(HresultFromCimStatus(number),
                     CimStatusName(number) + (description != nullptr ? ": " + *description : ""));
    }
    t_last_error.clear();
    return S_OK;
  }

  // One POST /cimom over the local socket or HTTP(S).
  HRESULT Exchange(const HttpHeaders& headers, const std::string& body, HttpAnswer* answer) {
    const std::string content_type = "application/xml; charset=\"utf-8\"";
    std::lock_guard lock(http_mutex_);
    if (!options_.unix_socket.empty()) {
      if (!local_) {
        local_ = std::make_unique<LocalHttpConnection>(
            options_.unix_socket, std::chrono::seconds(options_.timeout_seconds));
      }
      HttpHeaders all = headers;
      all.emplace_back("Content-Type", content_type);
      std::string why;
      if (!local_->Post("/cimom", all, body, answer, &why)) {
        return Failure(WBEM_E_TRANSPORT_FAILURE, why);
      }
      return S_OK;
    }
    if (!http_) {
      http_ = std::make_unique<httplib::Client>((options_.https ? "https://" : "http://") +
                                                HostForUrl() + ":" + std::to_string(options_.port));
      http_->set_connection_timeout(options_.timeout_seconds, 0);
      http_->set_read_timeout(options_.timeout_seconds, 0);
      http_->set_write_timeout(options_.timeout_seconds, 0);
      http_->set_keep_alive(true);
      if (!options_.user.empty()) http_->set_basic_auth(options_.user, options_.password);
      if (options_.https) {
        http_->enable_server_certificate_verification(options_.verify);
        if (!options_.ca_file.empty()) http_->set_ca_cert_path(options_.ca_file);
      }
    }
    httplib::Headers wire;
    for (const auto& [name, value] : headers) wire.emplace(name, value);
    httplib::Result result = http_->Post("/cimom", wire, body, content_type.c_str());
    if (!result) {
      return Failure(WBEM_E_TRANSPORT_FAILURE, "cannot reach " + options_.host + ":" +
                                                   std::to_string(options_.port) + ": " +
                                                   httplib::to_string(result.error()));
    }
    answer->status = result->status;
    answer->headers.assign(result->headers.begin(), result->headers.end());
    answer->body = std::move(result->body);
    return S_OK;
  }

  std::string HostForUrl() const {
    return options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  }

  HRESULT Intrinsic(const std::string& method, const std::string& params, Reply* reply) {
    std::string inner;
    XmlWriter w(&inner);
    w.Start("IMETHODCALL").Attr("NAME", method);
    WriteLocalNamespacePath(w, name_space_);
    w.Raw(params);
    w.End();
    return Send(true, method, PercentEncode(Slashed(name_space_)), inner, reply);
  }

  static std::string BoolParam(std::string_view name, bool value) {
    std::string out;
    XmlWriter w(&out);
    w.Start("IPARAMVALUE").Attr("NAME", name).Element("VALUE", value ? "TRUE" : "FALSE").End();
    return out;
  }
  static std::string ClassNameParam(std::string_view name, std::wstring_view class_name) {
    std::string out;
    XmlWriter w(&out);
    w.Start("IPARAMVALUE").Attr("NAME", name);
    w.Start("CLASSNAME").Attr("NAME", Utf8(class_name)).End();
    w.End();
    return out;
  }

  // ---- classes ----

  std::shared_ptr<const wmi::ClassDefinition> Definition(std::wstring_view class_name,
                                                         HRESULT* result) {
    const std::wstring key = text::ToLower(class_name);
    {
      std::lock_guard lock(classes_mutex_);
      if (auto it = classes_.find(key); it != classes_.end()) {
        if (result != nullptr) *result = S_OK;
        return it->second;
      }
    }
    Reply reply;
    HRESULT hr =
        Intrinsic("GetClass",
                  ClassNameParam("ClassName", class_name) + BoolParam("LocalOnly", false) +
                      BoolParam("IncludeQualifiers", true) + BoolParam("IncludeClassOrigin", true),
                  &reply);
    std::shared_ptr<wmi::ClassDefinition> definition;
    if (SUCCEEDED(hr)) {
      const XmlElement* value = reply.response->Child("IRETURNVALUE");
      const XmlElement* element = value != nullptr ? value->Child("CLASS") : nullptr;
      hr = element != nullptr ? BuildClass(*element, &definition)
                              : Failure(WBEM_E_FAILED, "GetClass answered no CLASS");
    }
    if (result != nullptr) *result = hr;
    if (FAILED(hr)) return nullptr;
    std::lock_guard lock(classes_mutex_);
    classes_[key] = definition;
    return definition;
  }

  HRESULT BuildClass(const XmlElement& element, std::shared_ptr<wmi::ClassDefinition>* out) {
    std::shared_ptr<const wmi::ClassDefinition> super;
    if (const std::string* name = element.Attribute("SUPERCLASS");
        name != nullptr && !name->empty()) {
      HRESULT hr = S_OK;
      if (depth_guard_ > 32) return Failure(WBEM_E_FAILED, "the class hierarchy is too deep");
      ++depth_guard_;
      super = Definition(Wide(*name), &hr);
      --depth_guard_;
      if (!super) return hr;
    }
    const CimStatus s = ReadClass(element, super.get(), name_space_, paths_.server, paths_, out);
    if (!s.ok()) return Failure(HresultFromCimStatus(s.code), s.description);
    return S_OK;
  }

  // ---- instances ----

  // A query's SELECT list leaves properties out: such an instance gets a
  // class of just the properties it holds, as the object manager gives it.
  static std::shared_ptr<const wmi::ClassDefinition> Reduced(
      const std::shared_ptr<const wmi::ClassDefinition>& definition, const XmlElement& element) {
    std::vector<std::wstring> present;
    for (const XmlElement& child : element.children) {
      if (child.name != "PROPERTY" && child.name != "PROPERTY.ARRAY" &&
          child.name != "PROPERTY.REFERENCE") {
        continue;
      }
      if (const std::string* name = child.Attribute("NAME")) present.push_back(Wide(*name));
    }
    if (present.size() >= definition->properties().size()) return definition;
    auto reduced = std::make_shared<wmi::ClassDefinition>(definition->name());
    for (const wmi::PropertyDefinition& property : definition->properties()) {
      const bool kept = std::any_of(present.begin(), present.end(), [&](const std::wstring& n) {
        return wmi::NamesEqual(n, property.name);
      });
      if (kept) (void)reduced->AddProperty(property);
    }
    reduced->SetLocation(definition->server(), definition->name_space());
    return reduced;
  }

  HRESULT BuildInstance(const XmlElement& element, IWbemClassObject** out, bool projected = false) {
    const std::string* class_name = element.Attribute("CLASSNAME");
    if (class_name == nullptr) return Failure(WBEM_E_FAILED, "an INSTANCE without CLASSNAME");
    HRESULT hr = S_OK;
    auto definition = Definition(Wide(*class_name), &hr);
    if (!definition) return hr;
    if (projected) definition = Reduced(definition, element);
    std::vector<PropertyValue> values;
    const CimStatus s = ReadInstanceProperties(element, *definition, paths_, &values);
    if (!s.ok()) return Failure(HresultFromCimStatus(s.code), s.description);
    com::ComPtr<IWbemClassObject> klass;
    hr = wmi::CreateClassObject(definition, &klass);
    com::ComPtr<IWbemClassObject> instance;
    if (SUCCEEDED(hr)) hr = klass->SpawnInstance(0, &instance);
    if (FAILED(hr)) return hr;
    for (PropertyValue& pv : values) {
      hr = instance->Put(definition->properties()[pv.index].name.c_str(), 0, &pv.value, 0);
      if (FAILED(hr)) return hr;
    }
    wmi::SetObjectLocation(instance.Get(), paths_.server, name_space_);
    *out = instance.Detach();
    return S_OK;
  }

  // An instance path (relative or not) with its keys, typed by the class.
  HRESULT InstanceNameXml(const wmi::ObjectPath& path, std::string* out) {
    HRESULT hr = S_OK;
    const auto definition = Definition(path.class_name, &hr);
    if (!definition) return hr;
    XmlWriter w(out);
    WriteInstanceName(w, path, definition.get(), paths_);
    return S_OK;
  }

  HRESULT ParseInstancePath(const BSTR text, wmi::ObjectPath* path) {
    std::wstring why;
    if (text == nullptr || FAILED(wmi::ParseObjectPath(text, path, &why))) {
      return Failure(WBEM_E_INVALID_OBJECT_PATH, "bad object path: " + Utf8(why));
    }
    if (!path->namespaces.empty() && !wmi::NamesEqual(path->NamespaceText(), name_space_)) {
      return Failure(WBEM_E_INVALID_NAMESPACE, "the path names another namespace");
    }
    return S_OK;
  }

  HRESULT CollectObjects(const XmlElement& value, std::vector<com::ComPtr<IWbemClassObject>>* out,
                         bool projected = false) {
    for (const XmlElement& child : value.children) {
      const XmlElement* instance = nullptr;
      const XmlElement* klass = nullptr;
      if (child.name == "INSTANCE") instance = &child;
      if (child.name == "CLASS") klass = &child;
      if (child.name == "VALUE.NAMEDINSTANCE" || child.name == "VALUE.OBJECTWITHPATH" ||
          child.name == "VALUE.OBJECT" || child.name == "VALUE.INSTANCEWITHPATH") {
        instance = child.Child("INSTANCE");
        klass = child.Child("CLASS");
      }
      if (instance != nullptr) {
        com::ComPtr<IWbemClassObject> object;
        if (HRESULT hr = BuildInstance(*instance, &object, projected); FAILED(hr)) return hr;
        out->push_back(std::move(object));
      } else if (klass != nullptr) {
        std::shared_ptr<wmi::ClassDefinition> definition;
        if (HRESULT hr = BuildClass(*klass, &definition); FAILED(hr)) return hr;
        com::ComPtr<IWbemClassObject> object;
        if (HRESULT hr = wmi::CreateClassObject(definition, &object); FAILED(hr)) return hr;
        out->push_back(std::move(object));
      }
    }
    return S_OK;
  }

  // ---- IWbemServices ----

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR object_path, LONG, IWbemContext*,
                                      IWbemClassObject** object, IWbemCallResult**) override {
    return Guard([&]() -> HRESULT {
      if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
      *object = nullptr;
      wmi::ObjectPath path;
      if (HRESULT hr = ParseInstancePath(object_path, &path); FAILED(hr)) return hr;
      if (path.class_name.empty()) return Failure(WBEM_E_INVALID_OBJECT_PATH, "no class named");
      if (path.IsClassPath()) {
        HRESULT hr = S_OK;
        const auto definition = Definition(path.class_name, &hr);
        if (!definition) return hr;
        return wmi::CreateClassObject(definition, object);
      }
      std::string name;
      if (HRESULT hr = InstanceNameXml(path, &name); FAILED(hr)) return hr;
      std::string params;
      XmlWriter w(&params);
      w.Start("IPARAMVALUE").Attr("NAME", "InstanceName").Raw(name).End();
      params += BoolParam("LocalOnly", false) + BoolParam("IncludeQualifiers", false) +
                BoolParam("IncludeClassOrigin", false);
      Reply reply;
      if (HRESULT hr = Intrinsic("GetInstance", params, &reply); FAILED(hr)) return hr;
      const XmlElement* value = reply.response->Child("IRETURNVALUE");
      const XmlElement* instance = value != nullptr ? value->Child("INSTANCE") : nullptr;
      if (instance == nullptr) return Failure(WBEM_E_FAILED, "GetInstance answered no INSTANCE");
      com::ComPtr<IWbemClassObject> built;
      if (HRESULT hr = BuildInstance(*instance, &built); FAILED(hr)) return hr;
      *object = built.Detach();
      return S_OK;
    });
  }

  HRESULT Enumerate(const BSTR filter, LONG flags,
                    std::vector<com::ComPtr<IWbemClassObject>>* out) {
    if (filter == nullptr) return WBEM_E_INVALID_PARAMETER;
    HRESULT hr = S_OK;
    const auto definition = Definition(filter, &hr);
    if (!definition) return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
    Reply reply;
    hr = Intrinsic("EnumerateInstances",
                   ClassNameParam("ClassName", definition->name()) +
                       BoolParam("DeepInheritance", true) + BoolParam("LocalOnly", false) +
                       BoolParam("IncludeQualifiers", false) +
                       BoolParam("IncludeClassOrigin", false),
                   &reply);
    if (FAILED(hr)) return hr;
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    if (const XmlElement* value = reply.response->Child("IRETURNVALUE")) {
      if (hr = CollectObjects(*value, &objects); FAILED(hr)) return hr;
    }
    if ((flags & WBEM_FLAG_SHALLOW) != 0) {
      std::erase_if(objects, [&](const com::ComPtr<IWbemClassObject>& o) {
        return !wmi::NamesEqual(wmi::GetClassDefinition(o.Get())->name(), definition->name());
      });
    }
    *out = std::move(objects);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags, IWbemContext*,
                                               IEnumWbemClassObject** enumerator) override {
    return Guard([&]() -> HRESULT {
      if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
      std::vector<com::ComPtr<IWbemClassObject>> objects;
      if (HRESULT hr = Enumerate(filter, flags, &objects); FAILED(hr)) return hr;
      return wmi::CreateEnumerator(objects, flags, enumerator);
    });
  }

  HRESULT Query(const BSTR language, const BSTR query,
                std::vector<com::ComPtr<IWbemClassObject>>* out) {
    if (language == nullptr || query == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::string params;
    XmlWriter w(&params);
    w.Start("IPARAMVALUE").Attr("NAME", "QueryLanguage").Element("VALUE", Utf8(language)).End();
    w.Start("IPARAMVALUE").Attr("NAME", "Query").Element("VALUE", Utf8(query)).End();
    Reply reply;
    if (HRESULT hr = Intrinsic("ExecQuery", params, &reply); FAILED(hr)) return hr;
    if (const XmlElement* value = reply.response->Child("IRETURNVALUE")) {
      return CollectObjects(*value, out, true);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG flags,
                                      IWbemContext*, IEnumWbemClassObject** enumerator) override {
    return Guard([&]() -> HRESULT {
      if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
      std::vector<com::ComPtr<IWbemClassObject>> objects;
      if (HRESULT hr = Query(language, query, &objects); FAILED(hr)) return hr;
      return wmi::CreateEnumerator(objects, flags, enumerator);
    });
  }

  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR superclass, LONG flags, IWbemContext*,
                                            IEnumWbemClassObject** enumerator) override {
    return Guard([&]() -> HRESULT {
      if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
      std::string params;
      if (superclass != nullptr && superclass[0] != L'\0') {
        params += ClassNameParam("ClassName", superclass);
      }
      params += BoolParam("DeepInheritance", (flags & WBEM_FLAG_SHALLOW) == 0) +
                BoolParam("LocalOnly", false) + BoolParam("IncludeQualifiers", true) +
                BoolParam("IncludeClassOrigin", true);
      Reply reply;
      if (HRESULT hr = Intrinsic("EnumerateClasses", params, &reply); FAILED(hr)) return hr;
      std::vector<com::ComPtr<IWbemClassObject>> objects;
      if (const XmlElement* value = reply.response->Child("IRETURNVALUE")) {
        // A class may come before its superclass: those are fetched on the way.
        if (HRESULT hr = CollectObjects(*value, &objects); FAILED(hr)) return hr;
      }
      return wmi::CreateEnumerator(objects, flags, enumerator);
    });
  }

  HRESULT InstanceXml(IWbemClassObject* instance, std::string* name, std::string* body,
                      wmi::ObjectPath* path) {
    if (!InstancePathOf(instance, path)) {
      return Failure(WBEM_E_INVALID_PARAMETER, "the instance has no keys");
    }
    const auto definition = wmi::GetClassDefinition(instance);
    XmlWriter n(name);
    WriteInstanceName(n, *path, definition.get(), paths_);
    XmlWriter b(body);
    const CimStatus s = WriteInstance(b, instance, ObjectFilter{}, paths_);
    return s.ok() ? S_OK : Failure(HresultFromCimStatus(s.code), s.description);
  }

  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*,
                                        IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
      if (call_result != nullptr) *call_result = nullptr;
      std::string name;
      std::string body;
      wmi::ObjectPath path;
      if (HRESULT hr = InstanceXml(instance, &name, &body, &path); FAILED(hr)) return hr;
      const bool create_only = (flags & WBEM_FLAG_CREATE_ONLY) != 0;
      const bool update_only = (flags & WBEM_FLAG_UPDATE_ONLY) != 0;
      Reply reply;
      HRESULT hr = WBEM_E_NOT_FOUND;
      if (!create_only) {
        std::string params;
        XmlWriter w(&params);
        w.Start("IPARAMVALUE").Attr("NAME", "ModifiedInstance");
        w.Start("VALUE.NAMEDINSTANCE").Raw(name).Raw(body).End();
        w.End();
        hr = Intrinsic("ModifyInstance", params, &reply);
        if (SUCCEEDED(hr) || hr != WBEM_E_NOT_FOUND || update_only) return hr;
      }
      std::string params;
      XmlWriter w(&params);
      w.Start("IPARAMVALUE").Attr("NAME", "NewInstance").Raw(body).End();
      return Intrinsic("CreateInstance", params, &reply);
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR object_path, LONG, IWbemContext*,
                                           IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (call_result != nullptr) *call_result = nullptr;
      wmi::ObjectPath path;
      if (HRESULT hr = ParseInstancePath(object_path, &path); FAILED(hr)) return hr;
      if (!path.IsInstancePath()) return Failure(WBEM_E_INVALID_OBJECT_PATH, "no instance named");
      std::string name;
      if (HRESULT hr = InstanceNameXml(path, &name); FAILED(hr)) return hr;
      std::string params;
      XmlWriter w(&params);
      w.Start("IPARAMVALUE").Attr("NAME", "InstanceName").Raw(name).End();
      Reply reply;
      return Intrinsic("DeleteInstance", params, &reply);
    });
  }

  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR object_path, const BSTR method_name, LONG,
                                       IWbemContext*, IWbemClassObject* in_params,
                                       IWbemClassObject** out_params,
                                       IWbemCallResult** call_result) override {
    return Guard([&]() -> HRESULT {
      if (call_result != nullptr) *call_result = nullptr;
      if (out_params != nullptr) *out_params = nullptr;
      if (method_name == nullptr) return WBEM_E_INVALID_PARAMETER;
      wmi::ObjectPath path;
      if (HRESULT hr = ParseInstancePath(object_path, &path); FAILED(hr)) return hr;
      HRESULT hr = S_OK;
      const auto definition = Definition(path.class_name, &hr);
      if (!definition) return hr;
      const wmi::MethodDefinition* method = definition->FindMethod(method_name);
      if (method == nullptr) {
        return Failure(WBEM_E_INVALID_METHOD,
                       Utf8(definition->name()) + " has no method " + Utf8(method_name));
      }
      std::string inner;
      XmlWriter w(&inner);
      w.Start("METHODCALL").Attr("NAME", Utf8(method->name));
      std::string cim_object = Slashed(name_space_) + ":";
      if (path.IsInstancePath()) {
        w.Start("LOCALINSTANCEPATH");
        WriteLocalNamespacePath(w, name_space_);
        WriteInstanceName(w, path, definition.get(), paths_);
        w.End();
        cim_object += Utf8(wmi::FormatRelativePath(path));
      } else {
        w.Start("LOCALCLASSPATH");
        WriteLocalNamespacePath(w, name_space_);
        w.Start("CLASSNAME").Attr("NAME", Utf8(definition->name())).End();
        w.End();
        cim_object += Utf8(definition->name());
      }
      if (in_params != nullptr) {
        wmi::ObjectSnapshot snapshot;
        if (FAILED(wmi::SnapshotObject(in_params, &snapshot)) || !snapshot.definition) {
          return Failure(WBEM_E_INVALID_PARAMETER, "the in-parameters cannot be read");
        }
        const auto& properties = snapshot.definition->properties();
        for (std::size_t i = 0; i < properties.size(); ++i) {
          const VARIANT& value = snapshot.values[i];
          if (value.vt == VT_NULL || value.vt == VT_EMPTY ||
              wmi::IsSystemName(properties[i].name)) {
            continue;
          }
          w.Start("PARAMVALUE").Attr("NAME", Utf8(properties[i].name));
          const CIMTYPE element = wmi::ElementType(properties[i].type);
          w.Attr("PARAMTYPE",
                 element == CIM_REFERENCE ? std::string_view("reference") : XmlTypeName(element));
          WriteValue(w, value, properties[i].type, paths_);
          w.End();
        }
      }
      w.End();
      Reply reply;
      hr = Send(false, Utf8(method->name), PercentEncode(cim_object), inner, &reply);
      if (FAILED(hr)) return hr;
      if (out_params == nullptr || !method->out_signature) return S_OK;
      com::ComPtr<IWbemClassObject> signature;
      com::ComPtr<IWbemClassObject> out;
      hr = wmi::CreateClassObject(method->out_signature, &signature);
      if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, &out);
      if (FAILED(hr)) return hr;
      for (const XmlElement& child : reply.response->children) {
        std::wstring name;
        if (child.name == "RETURNVALUE") {
          name = std::wstring(wmi::kReturnValueName);
        } else if (child.name == "PARAMVALUE" && child.Attribute("NAME") != nullptr) {
          name = Wide(*child.Attribute("NAME"));
        } else {
          continue;
        }
        const wmi::PropertyDefinition* parameter = method->out_signature->FindProperty(name);
        if (parameter == nullptr) continue;  // not declared: not ours to keep
        com::Variant value;
        const CimStatus s = ReadValue(child, parameter->type, paths_, &value);
        if (!s.ok()) return Failure(HresultFromCimStatus(s.code), s.description);
        if (HRESULT put = out->Put(parameter->name.c_str(), 0, &value, 0); FAILED(put)) return put;
      }
      *out_params = out.Detach();
      return S_OK;
    });
  }

  // ---- asynchronous forms: the same call, reported to the sink ----

  static HRESULT Report(IWbemObjectSink* sink, HRESULT hr,
                        const std::vector<com::ComPtr<IWbemClassObject>>& objects) {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (SUCCEEDED(hr) && !objects.empty()) {
      std::vector<IWbemClassObject*> raw;
      raw.reserve(objects.size());
      for (const auto& o : objects) raw.push_back(o.Get());
      sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
    }
    com::Bstr text(Wide(t_last_error));
    sink->SetStatus(WBEM_STATUS_COMPLETE, hr, FAILED(hr) ? text.Get() : nullptr, nullptr);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR path, LONG flags, IWbemContext* context,
                                           IWbemObjectSink* sink) override {
    com::ComPtr<IWbemClassObject> object;
    const HRESULT hr = GetObject(path, flags, context, &object, nullptr);
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    if (object) objects.push_back(object);
    return Report(sink, hr, objects);
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR filter, LONG flags, IWbemContext*,
                                                    IWbemObjectSink* sink) override {
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    const HRESULT hr = Guard([&] { return Enumerate(filter, flags, &objects); });
    return Report(sink, hr, objects);
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR language, const BSTR query, LONG,
                                           IWbemContext*, IWbemObjectSink* sink) override {
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    const HRESULT hr = Guard([&] { return Query(language, query, &objects); });
    return Report(sink, hr, objects);
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context,
                                             IWbemObjectSink* sink) override {
    return Report(sink, PutInstance(instance, flags, context, nullptr), {});
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* context,
                                                IWbemObjectSink* sink) override {
    return Report(sink, DeleteInstance(path, flags, context, nullptr), {});
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR path, const BSTR method, LONG flags,
                                            IWbemContext* context, IWbemClassObject* in,
                                            IWbemObjectSink* sink) override {
    com::ComPtr<IWbemClassObject> out;
    const HRESULT hr = ExecMethod(path, method, flags, context, in, &out, nullptr);
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    if (out) objects.push_back(out);
    return Report(sink, hr, objects);
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR superclass, LONG flags,
                                                 IWbemContext* context,
                                                 IWbemObjectSink* sink) override {
    com::ComPtr<IEnumWbemClassObject> enumerator;
    HRESULT hr = CreateClassEnum(superclass, flags | WBEM_FLAG_FORWARD_ONLY, context, &enumerator);
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    while (SUCCEEDED(hr)) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      const HRESULT next = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
      if (returned == 0) break;
      objects.push_back(com::AdoptRef(object));
      if (next != WBEM_S_NO_ERROR) break;
    }
    return Report(sink, hr, objects);
  }

 private:
  template <class F>
  static HRESULT Guard(F&& f) noexcept {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return Failure(WBEM_E_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
      return Failure(WBEM_E_FAILED, "unexpected failure in the client");
    }
  }

  ClientOptions options_;
  std::wstring name_space_;
  PathContext paths_;
  std::mutex http_mutex_;
  std::unique_ptr<httplib::Client> http_;
  std::unique_ptr<LocalHttpConnection> local_;
  std::atomic<std::uint64_t> message_id_{1000};
  std::mutex classes_mutex_;
  std::map<std::wstring, std::shared_ptr<const wmi::ClassDefinition>> classes_;
  int depth_guard_ = 0;
};

}  // namespace

bool ParseServerUrl(std::string_view url, ClientOptions* out, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  ClientOptions options = *out;
  std::string_view rest = url;
  if (rest.rfind("https://", 0) == 0) {
    options.https = true;
    rest.remove_prefix(8);
  } else if (rest.rfind("http://", 0) == 0) {
    options.https = false;
    rest.remove_prefix(7);
  } else {
    return fail("the URL must start with http:// or https://");
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    return fail("the URL names the server only: give the namespace with --namespace");
  }
  // The user part ends at the last '@', so a password may hold one.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    options.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      options.password = std::string(credentials.substr(colon + 1));
    if (options.user.empty()) return fail("the URL has an empty user name");
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("an unclosed [ in the host");
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return fail("an empty port");
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail("an empty port");
  }
  if (host.empty()) return fail("the URL names no host");
  for (char c : host) {
    // Brackets only around an IPv6 address; no blanks or control characters.
    if (c == '[' || c == ']' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      return fail("the host " + std::string(host) + " is no host name or address");
    }
  }
  options.port = options.https ? 5989 : 5988;
  if (!port.empty()) {
    int number = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || number > 65535) return fail("bad port " + std::string(port));
      number = number * 10 + (c - '0');
    }
    if (number == 0 || number > 65535) return fail("bad port " + std::string(port));
    options.port = number;
  }
  options.host = std::string(host);
  *out = std::move(options);
  return true;
}

HRESULT ConnectRemote(const ClientOptions& options, std::wstring_view name_space,
                      IWbemServices** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::vector<std::wstring> parts;
  if (!wmi::SplitNamespace(name_space, &parts)) return WBEM_E_INVALID_NAMESPACE;
  std::wstring joined;
  for (const std::wstring& p : parts) joined += (joined.empty() ? L"" : L"\\") + p;
  try {
    auto services = com::MakeObject<RemoteServices>(options, joined);
    if (!services) return WBEM_E_OUT_OF_MEMORY;
    return services.CopyTo(out);
  } catch (...) {
    return WBEM_E_OUT_OF_MEMORY;
  }
}

std::string LastRemoteError() { return t_last_error; }

}  // namespace zx::cimxml
