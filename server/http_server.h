// The HTTP side of zxcimd: POST /cimom over HTTP or HTTPS (cpp-httplib
// with OpenSSL), authentication, the call context of each request, limits
// and the access log, in front of a Dispatcher.
//
// Authentication: HTTP Basic against the users file; a request without
// credentials gets 401 with a WWW-Authenticate challenge unless anonymous
// access is allowed, and then runs unauthenticated at the identify level
// and may only read. Wrong credentials always get 401. Authenticated
// clients run at the impersonate level under their user name.
//
// Limits: the request body (413 beyond it), the read time-out of a slow
// client, and the number of connections served at once; a connection
// beyond that number gets 503 and is closed. Malformed requests get an HTTP
// error and the server keeps serving.
//
// The access log gets one line per request: time, client address, user
// (or "-"), HTTP method and path, CIM method, namespace, HTTP status, CIM
// status, body bytes, "cached" when the answer was reused, and the time it
// took. Passwords and the Authorization header never appear in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/auth.h"
#include "server/dispatcher.h"

namespace httplib {
class Server;
}

namespace zx::cimxml {

// A GET on a route served beside /cimom (the metrics endpoint): what its
// handler is told of the request, and what it answers.
struct SideRequest {
  std::string authorization;  // the Authorization header; "" when absent
};
struct SideAnswer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user;  // for the access log; "" when none authenticated
};

// One answered request, for the server's own counters.
struct RequestRecord {
  std::string_view path;
  int http_status = 0;
  std::string_view operation;           // the CIM method; "" when none was read
  std::optional<std::uint32_t> status;  // the CIM status of a 200 answer to /cimom
  bool cached = false;                  // the answer was reused
  double seconds = 0;                   // from the request's arrival to its answer
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 5988;              // 0: any free port (see HttpServer::port)
  std::string tls_certificate;  // both set: HTTPS
  std::string tls_private_key;
  bool allow_anonymous = false;
  std::size_t max_body = 1u << 20;
  int read_timeout_seconds = 10;
  std::size_t max_connections = 64;
  std::string realm = "zxcimd";
  // Receives each access line (without a line break); empty: no log.
  std::function<void(const std::string&)> access_log;
  // Serves GET /metrics when set (404 otherwise).
  std::function<SideAnswer(const SideRequest&)> metrics;
  // Told of every answered request, on the thread that served it.
  std::function<void(const RequestRecord&)> observe;
};

class HttpServer {
 public:
  // `users` may be null: then only anonymous requests (when allowed) pass.
  HttpServer(HttpServerOptions options, Dispatcher& dispatcher, std::shared_ptr<UsersFile> users);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false with a reason (a bad certificate, an
  // address in use).
  bool Bind(std::string* error);
  // The port bound (the chosen one when the options asked for 0).
  int port() const { return port_; }
  bool tls() const;
  // Serves until Stop(); requests under way are finished first.
  bool Serve();
  // Safe from any thread (not from a signal handler).
  void Stop();

  std::uint64_t requests() const { return requests_.load(); }
  // Connections being served at this moment (those answered 503 beyond the
  // limit not counted).
  std::size_t open_connections() const { return open_connections_.load(); }

 private:
  void Install();

  HttpServerOptions options_;
  Dispatcher& dispatcher_;
  std::shared_ptr<UsersFile> users_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
};

// "ADDR:PORT", "[v6]:PORT", "ADDR" (default port) into host and port; false
// for bad text.
bool ParseListenAddress(std::string_view text, int default_port, std::string* host, int* port);
// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(std::string_view host);

}  // namespace zx::cimxml
