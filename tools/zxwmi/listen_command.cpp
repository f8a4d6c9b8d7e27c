#include "tools/zxwmi/listen_command.h"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "compat/win32/clock.h"
#include "server/http_server.h"
#include "server/xml_reader.h"

namespace zx::zxwmi {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr std::size_t kMaxBody = 16u << 20;

volatile sig_atomic_t g_listen_stop = 0;
void OnListenStop(int signal_number) { g_listen_stop = signal_number; }

bool IsNumericType(std::string_view type) {
  return type.rfind("uint", 0) == 0 || type.rfind("sint", 0) == 0 || type.rfind("real", 0) == 0;
}

Json InstanceToJson(const cimxml::XmlElement& instance, int depth);

// One VALUE's text as JSON by the property's type: numbers and booleans as
// such, an embedded object as an object, everything else as text.
Json ValueToJson(const std::string& text, std::string_view type, bool embedded, int depth) {
  if (embedded && depth < 8) {
    cimxml::XmlElement inner;
    if (cimxml::ParseXml(text, cimxml::XmlLimits{}, &inner).ok() && inner.name == "INSTANCE") {
      return InstanceToJson(inner, depth + 1);
    }
  }
  if (type == "boolean") return text == "TRUE" || text == "true";
  if (IsNumericType(type)) {
    Json number = Json::parse(text, nullptr, false);
    if (!number.is_discarded() && number.is_number()) return number;
  }
  return text;
}

Json InstanceToJson(const cimxml::XmlElement& instance, int depth) {
  Json json = Json::object();
  const std::string* class_name = instance.Attribute("CLASSNAME");
  json["__CLASS"] = class_name != nullptr ? *class_name : "";
  for (const cimxml::XmlElement& property : instance.children) {
    const std::string* name = property.Attribute("NAME");
    if (name == nullptr) continue;
    const std::string* type_attr = property.Attribute("TYPE");
    const std::string type = type_attr != nullptr ? *type_attr : "string";
    const bool embedded = property.Attribute("EmbeddedObject") != nullptr ||
                          property.Attribute("EMBEDDEDOBJECT") != nullptr;
    if (property.name == "PROPERTY") {
      const cimxml::XmlElement* value = property.Child("VALUE");
      json[*name] =
          value == nullptr ? Json(nullptr) : ValueToJson(value->text, type, embedded, depth);
    } else if (property.name == "PROPERTY.ARRAY") {
      const cimxml::XmlElement* array = property.Child("VALUE.ARRAY");
      if (array == nullptr) {
        json[*name] = nullptr;
        continue;
      }
      Json values = Json::array();
      for (const cimxml::XmlElement* value : array->ChildrenNamed("VALUE")) {
        values.push_back(ValueToJson(value->text, type, embedded, depth));
      }
      json[*name] = std::move(values);
    } else if (property.name == "PROPERTY.REFERENCE") {
      json[*name] =
          property.Child("VALUE.REFERENCE") != nullptr ? Json("(reference)") : Json(nullptr);
    }
  }
  return json;
}

// The NewIndication INSTANCE of an ExportIndication request, or null.
const cimxml::XmlElement* NewIndication(const cimxml::XmlElement& root) {
  if (root.name != "CIM") return nullptr;
  const cimxml::XmlElement* message = root.Child("MESSAGE");
  const cimxml::XmlElement* request = message ? message->Child("SIMPLEEXPREQ") : nullptr;
  const cimxml::XmlElement* call = request ? request->Child("EXPMETHODCALL") : nullptr;
  if (call == nullptr || call->Attribute("NAME") == nullptr ||
      *call->Attribute("NAME") != "ExportIndication") {
    return nullptr;
  }
  for (const cimxml::XmlElement* parameter : call->ChildrenNamed("EXPPARAMVALUE")) {
    const std::string* name = parameter->Attribute("NAME");
    if (name != nullptr && *name == "NewIndication") return parameter->Child("INSTANCE");
  }
  return nullptr;
}

void PrintText(const Json& json, int indent, std::ostream& out) {
  for (const auto& [name, value] : json.items()) {
    if (name == "__CLASS") continue;
    out << std::string(static_cast<std::size_t>(indent), ' ') << name << " = ";
    if (value.is_object()) {
      out << "instance of " << value.value("__CLASS", "") << "\n";
      PrintText(value, indent + 4, out);
    } else {
      out << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    }
  }
}

std::string ResponseBody(const std::string& message_id) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"" +
         message_id +
         "\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP><EXPMETHODRESPONSE "
         "NAME=\"ExportIndication\"><IRETURNVALUE></IRETURNVALUE></EXPMETHODRESPONSE>"
         "</SIMPLEEXPRSP></MESSAGE></CIM>\n";
}

}  // namespace

int RunListen(const ListenOptions& options, std::ostream& out, std::ostream& err) {
  std::string host;
  int port = 0;
  if (!cimxml::ParseListenAddress(options.listen, 0, &host, &port)) {
    err << "zxwmi: --listen takes ADDR:PORT, not " << options.listen << "\n";
    return kUsage;
  }
  const bool tls = !options.tls_certificate.empty() || !options.tls_private_key.empty();
  if (tls && (options.tls_certificate.empty() || options.tls_private_key.empty())) {
    err << "zxwmi: --tls-cert and --tls-key go together\n";
    return kUsage;
  }
  std::unique_ptr<httplib::Server> server =
      tls ? std::make_unique<httplib::SSLServer>(options.tls_certificate.c_str(),
                                                 options.tls_private_key.c_str())
          : std::make_unique<httplib::Server>();
  if (!server->is_valid()) {
    err << "zxwmi: the certificate or key cannot be used\n";
    return kFailed;
  }
  server->set_payload_max_length(kMaxBody);
  std::mutex print_mutex;
  std::size_t seen = 0;
  std::atomic<bool> done{false};
  server->Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    cimxml::XmlElement root;
    const cimxml::XmlElement* indication = nullptr;
    if (request.get_header_value("CIMExport") == "MethodRequest" &&
        cimxml::ParseXml(request.body, cimxml::XmlLimits{}, &root).ok()) {
      indication = NewIndication(root);
    }
    if (indication == nullptr) {
      response.status = 400;
      response.set_header("CIMError", "request-not-valid");
      return;
    }
    const Json json = InstanceToJson(*indication, 0);
    {
      std::lock_guard lock(print_mutex);
      if (options.count && seen >= *options.count) {
        response.status = 503;
        return;
      }
      if (options.format == Format::kJson) {
        out << json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
      } else {
        out << "indication " << json.value("__CLASS", "") << "\n";
        PrintText(json, 4, out);
        out << "\n";
      }
      out.flush();
      ++seen;
      if (options.count && seen >= *options.count) done = true;
    }
    const cimxml::XmlElement* message = root.Child("MESSAGE");
    const std::string* id = message ? message->Attribute("ID") : nullptr;
    response.set_header("CIMExport", "MethodResponse");
    response.set_content(ResponseBody(id != nullptr ? *id : "0"),
                         "application/xml; charset=\"utf-8\"");
  });
  const int bound =
      port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    err << "zxwmi: cannot listen on " << options.listen << "\n";
    return kFailed;
  }
  err << "zxwmi: listening on " << (tls ? "https" : "http") << "://"
      << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << bound << "/\n";
  err.flush();

  g_listen_stop = 0;
  struct sigaction action {};
  action.sa_handler = OnListenStop;
  sigemptyset(&action.sa_mask);
  struct sigaction saved_int {};
  struct sigaction saved_term {};
  sigaction(SIGINT, &action, &saved_int);
  sigaction(SIGTERM, &action, &saved_term);

  platform::Clock& clock = platform::CurrentClock();
  std::optional<std::uint64_t> deadline;
  if (options.timeout_seconds) {
    deadline = clock.TickMilliseconds() +
               static_cast<std::uint64_t>(std::llround(*options.timeout_seconds * 1000.0));
  }
  std::atomic<bool> timed_out{false};
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    while (!done && g_listen_stop == 0) {
      if (deadline && clock.TickMilliseconds() >= *deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Until the server has seen it: a stop before it started listening
    // would be lost.
    while (!returned) {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  server->listen_after_bind();
  returned = true;
  done = true;
  stopper.join();
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  if (timed_out && options.count && seen < *options.count) {
    err << "zxwmi: " << seen << " of " << *options.count
        << " indications came before the time-out\n";
    return kFailed;
  }
  return kOk;
}

}  // namespace zx::zxwmi
