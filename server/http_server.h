// The HTTP side of zxcimd: POST /cimom over HTTP, HTTPS or a local
// (Unix-domain) socket, authentication, the call context of each request,
// limits and the access log, in front of a Dispatcher. Built on Boost.Beast
// (HTTP/1.1 parser with header and body limits) over Boost.Asio (TCP, TLS
// with OpenSSL, local stream sockets, per-operation expiry).
//
// Authentication: on TCP, HTTP Basic against the users file; a request
// without credentials gets 401 with a WWW-Authenticate challenge unless
// anonymous access is allowed, and then runs unauthenticated at the
// identify level and may only read. Wrong credentials always get 401.
// Authenticated clients run at the impersonate level under their user name.
// On the local socket the peer's credentials (SO_PEERCRED) name the client:
// `local_principal` turns them into the call context (by default the user
// database's name for the peer's uid, authenticated, impersonate level).
//
// Every limit is enforced before any body is read and before the password
// is checked: the header size (431), the body size for every framing (413:
// Content-Length at once, chunked as the chunks arrive), one deadline from
// the first byte of a request to the end of its body (the connection is
// closed when it passes), a deadline for the TLS handshake, the number of
// open connections and the number from one client address (503 at once,
// then closed). A request that is refused before its body is read is
// answered and its connection closed, so an unauthenticated client costs at
// most its headers.
//
// Framing follows RFC 9112: Content-Length together with Transfer-Encoding,
// differing or malformed Content-Length values, a Transfer-Encoding whose
// last coding is not chunked, and HTTP/1.1 without exactly one Host get 400
// and the connection closed; a transfer coding other than chunked gets 501.
// Requests pipelined on one connection are answered one after the other in
// the order they came.
//
// Header rules of CIM-XML: only POST on /cimom (other methods there 405
// with Allow: POST; GET /metrics when a metrics handler is set; other paths
// 404); M-POST gets 501 with CIMError:
// unsupported-operation, so that a client falls back to POST; the
// Content-Type must be application/xml or text/xml, in UTF-8 when a charset
// is given (else 415). The dispatcher checks the CIM headers against the
// body.
//
// The access log gets one line per request: time, client address ("local"
// on the local socket), user (or "-"), HTTP method and path, CIM method,
// namespace, HTTP status, CIM status, body bytes, "cached" when the answer
// was reused, and the time it took. Passwords and the Authorization header
// never appear in it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/win32/security.h"
#include "server/auth.h"
#include "server/dispatcher.h"

namespace zx::cimxml {

// The process on the other end of a local socket, as the kernel reports it.
struct LocalPeer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// A request header's value ("" when absent); repeated fields are joined
// with ", ".
using HeaderLookup = std::function<std::string(std::string_view name)>;

// Decides who a request on the local socket runs as: fills `context` and
// answers true, or answers false (the request gets 403) with a reason.
using LocalPrincipal = std::function<bool(const LocalPeer& peer, const HeaderLookup& header,
                                          platform::CallContext* context, std::string* refusal)>;

// The default: the peer's user name (the number when the user database has
// none), authenticated, at the impersonate level.
bool DefaultLocalPrincipal(const LocalPeer& peer, const HeaderLookup& header,
                           platform::CallContext* context, std::string* refusal);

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
  std::string host = "127.0.0.1";  // empty: no TCP listener
  int port = 5988;                 // 0: any free port (see HttpServer::port)
  std::string tls_certificate;     // both set: HTTPS
  std::string tls_private_key;
  // Set: also listen on this local socket (plain HTTP, the peer named by
  // its credentials). A stale socket file left by a server that is gone is
  // replaced; one that a live server answers on is an error.
  std::string unix_socket;
  mode_t unix_socket_mode = 0600;
  LocalPrincipal local_principal;  // empty: DefaultLocalPrincipal
  bool allow_anonymous = false;
  std::size_t max_body = 1u << 20;
  std::size_t max_header = 16u << 10;
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds handshake_deadline{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keep_alive{5000};
  // For writing one answer.
  std::chrono::milliseconds write_deadline{60000};
  // Connections the kernel queues for accepting on each listener (it caps
  // the figure at net.core.somaxconn): a burst of clients beyond the queue
  // is dropped by the kernel and retried by the clients a second later.
  int listen_backlog = 511;
  // Threads that run the connections' I/O (the dispatcher has a pool of its
  // own); 0: one per two cores, 2 to 8.
  unsigned io_threads = 0;
  std::size_t max_connections = 64;
  std::size_t max_connections_per_client = 32;
  std::string realm = "zxcimd";
  // Receives each access line (without a line break); empty: no log.
  std::function<void(const std::string&)> access_log;
  // Serves GET /metrics when set (404 otherwise); it runs on a worker
  // thread, as the dispatcher does.
  std::function<SideAnswer(const SideRequest&)> metrics;
  // Told of every answered request, on the thread that served it.
  std::function<void(const RequestRecord&)> observe;
};

class HttpServer {
 public:
  // `users` may be null: then only anonymous requests (when allowed) pass
  // on TCP.
  HttpServer(HttpServerOptions options, Dispatcher& dispatcher, std::shared_ptr<UsersFile> users);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening sockets (SO_REUSEADDR only: a port another server
  // holds is an error); false with a reason (a bad certificate, an address
  // in use).
  bool Bind(std::string* error);
  // The TCP port bound (the chosen one when the options asked for 0).
  int port() const { return port_; }
  bool tls() const;
  // Serves until Stop(); answers under way are finished first, connections
  // that wait for or are sending a request are closed.
  bool Serve();
  // Safe from any thread (not from a signal handler).
  void Stop();

  std::uint64_t requests() const;
  // Connections being served at this moment (those answered 503 beyond the
  // limits not counted).
  std::size_t open_connections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// "ADDR:PORT", "[v6]:PORT", "ADDR" (default port) into host and port; false
// for bad text.
bool ParseListenAddress(std::string_view text, int default_port, std::string* host, int* port);
// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(std::string_view host);

}  // namespace zx::cimxml
