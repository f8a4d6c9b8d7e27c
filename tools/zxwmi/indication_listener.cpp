#include "tools/zxwmi/indication_listener.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

namespace zx::zxwmi {

namespace {

constexpr std::size_t kMaxBody = 16u << 20;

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

std::string ResponseBody(const std::string& message_id) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"" +
         message_id +
         "\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP><EXPMETHODRESPONSE "
         "NAME=\"ExportIndication\"><IRETURNVALUE></IRETURNVALUE></EXPMETHODRESPONSE>"
         "</SIMPLEEXPRSP></MESSAGE></CIM>\n";
}

// The path compared in constant time: the accepted path holds a secret.
bool SamePath(const std::string& given, const std::string& accepted) {
  return given.size() == accepted.size() &&
         CRYPTO_memcmp(given.data(), accepted.data(), given.size()) == 0;
}

}  // namespace

IndicationListener::IndicationListener() = default;

IndicationListener::~IndicationListener() { Stop(); }

bool IndicationListener::Start(const IndicationListenerOptions& options, IndicationHandler handler,
                               std::string* error) {
  options_ = options;
  handler_ = std::move(handler);
  const bool tls = !options_.tls_certificate.empty();
  server_ = tls ? std::make_unique<httplib::SSLServer>(options_.tls_certificate.c_str(),
                                                       options_.tls_private_key.c_str())
                : std::make_unique<httplib::Server>();
  if (!server_->is_valid()) {
    *error = "the certificate or key cannot be used";
    server_.reset();
    return false;
  }
  server_->set_payload_max_length(kMaxBody);
  auto serialize = std::make_shared<std::mutex>();
  server_->Post(".*",
                [this, serialize](const httplib::Request& request, httplib::Response& response) {
                  if (!options_.path.empty() && !SamePath(request.path, options_.path)) {
                    response.status = 404;
                    return;
                  }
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
                  {
                    std::lock_guard lock(*serialize);
                    if (!handler_(*indication)) {
                      response.status = 503;
                      return;
                    }
                  }
                  const cimxml::XmlElement* message = root.Child("MESSAGE");
                  const std::string* id = message ? message->Attribute("ID") : nullptr;
                  response.set_header("CIMExport", "MethodResponse");
                  response.set_content(ResponseBody(id != nullptr ? *id : "0"),
                                       "application/xml; charset=\"utf-8\"");
                });
  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.host)
              : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    server_.reset();
    return false;
  }
  returned_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    returned_ = true;
  });
  return true;
}

void IndicationListener::Stop() {
  if (!thread_.joinable()) return;
  // Until the server has seen it: a stop before it started listening would
  // be lost.
  while (!returned_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  thread_.join();
}

std::string IndicationListener::Url() const {
  const std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  const std::string path = options_.path.empty() ? "/" : options_.path;
  return std::string(options_.tls_certificate.empty() ? "http" : "https") + "://" + host + ":" +
         std::to_string(port_) + path;
}

}  // namespace zx::zxwmi
