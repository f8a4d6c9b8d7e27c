// A CIM-XML indication listener: takes ExportIndication requests (POST
// with CIMExport: MethodRequest) over HTTP, or HTTPS with a certificate and
// key, hands the NewIndication INSTANCE of each to a handler and answers
// with an EXPMETHODRESPONSE. A request that is no ExportIndication gets
// 400; with an accepted path set, a request to any other path gets 404;
// neither reaches the handler. Used by `zxwmi listen` and by `zxwmi watch`
// through the service.
//
//   IndicationListener listener;
//   if (!listener.Start(options, handler, &error)) ...;
//   ... listener.Url() ...
//   listener.Stop();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/xml_reader.h"

namespace httplib {
class Server;
}

namespace zx::zxwmi {

struct IndicationListenerOptions {
  std::string host = "127.0.0.1";  // an address (an IPv6 one without brackets)
  int port = 0;                    // 0: any free one
  std::string tls_certificate;     // both set: HTTPS
  std::string tls_private_key;
  // Set ("/..."): the one path requests are taken on.
  std::string path;
};

// Called on the listener's threads, one indication at a time; false when
// the indication is not wanted (answered 503, as a listener that stopped
// taking them).
using IndicationHandler = std::function<bool(const cimxml::XmlElement& instance)>;

class IndicationListener {
 public:
  IndicationListener();
  ~IndicationListener();
  IndicationListener(const IndicationListener&) = delete;
  IndicationListener& operator=(const IndicationListener&) = delete;

  // Binds and serves on a thread of its own; false with a reason when the
  // certificate cannot be used or the address cannot be listened on.
  bool Start(const IndicationListenerOptions& options, IndicationHandler handler,
             std::string* error);
  // Ends the serving (from any thread; again is harmless).
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" (with the accepted path, when set).
  std::string Url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  IndicationListenerOptions options_;
  IndicationHandler handler_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace zx::zxwmi
