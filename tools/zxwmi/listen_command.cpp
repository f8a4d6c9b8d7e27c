#include "tools/zxwmi/listen_command.h"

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
#include "tools/zxwmi/indication_listener.h"
#include "tools/zxwmi/stop_signals.h"

namespace zx::zxwmi {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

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
  std::mutex print_mutex;
  std::size_t seen = 0;
  std::atomic<bool> done{false};
  IndicationListener listener;
  const IndicationListenerOptions listener_options{host, port, options.tls_certificate,
                                                   options.tls_private_key, ""};
  std::string why;
  const bool started = listener.Start(
      listener_options,
      [&](const cimxml::XmlElement& indication) {
        const Json json = InstanceToJson(indication, 0);
        std::lock_guard lock(print_mutex);
        if (options.count && seen >= *options.count) return false;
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
        return true;
      },
      &why);
  if (!started) {
    err << "zxwmi: "
        << (why.rfind("cannot listen", 0) == 0 ? "cannot listen on " + options.listen : why)
        << "\n";
    return kFailed;
  }
  err << "zxwmi: listening on " << listener.Url() << "\n";
  err.flush();

  const StopSignals signals;
  platform::Clock& clock = platform::CurrentClock();
  std::optional<std::uint64_t> deadline;
  if (options.timeout_seconds) {
    deadline = clock.TickMilliseconds() +
               static_cast<std::uint64_t>(std::llround(*options.timeout_seconds * 1000.0));
  }
  bool timed_out = false;
  while (!done && !signals.raised()) {
    if (deadline && clock.TickMilliseconds() >= *deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  listener.Stop();
  if (timed_out && options.count && seen < *options.count) {
    err << "zxwmi: " << seen << " of " << *options.count
        << " indications came before the time-out\n";
    return kFailed;
  }
  return kOk;
}

}  // namespace zx::zxwmi
