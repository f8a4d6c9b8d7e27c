#include "server/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "server/cim_values.h"

namespace zx::cimxml {

namespace {

// Set on the thread that serves a connection beyond the limit: its one
// request is answered 503 and the connection closed.
thread_local bool t_over_limit = false;

// What the handler learnt about the request, for the access log line the
// library's logger writes after the answer went out.
struct RequestNote {
  std::chrono::steady_clock::time_point start;
  std::string user = "-";
  std::string method = "-";
  std::string name_space = "-";
  std::string cim_status = "-";
  std::string operation;  // as the dispatcher named it, for the counters
  std::optional<std::uint32_t> status;
  bool cached = false;
};
thread_local RequestNote t_note;

// A fixed set of workers for the connections within the limit, and one
// more that answers the ones beyond it.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(std::size_t workers, std::atomic<std::size_t>* open)
      : limit_(workers), open_(open) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(false); });
    threads_.emplace_back([this] { Work(true); });
  }
  ~ConnectionQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (busy_ + pending_.size() < limit_) {
        pending_.push_back(std::move(fn));
      } else {
        rejected_.push_back(std::move(fn));
      }
    }
    ready_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work(bool rejecting) {
    t_over_limit = rejecting;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        auto& queue = rejecting ? rejected_ : pending_;
        ready_.wait(lock, [&] { return stopping_ || !queue.empty(); });
        if (queue.empty()) return;  // stopping, nothing left
        job = std::move(queue.front());
        queue.pop_front();
        if (!rejecting) ++busy_;
      }
      if (!rejecting) ++*open_;
      job();
      if (!rejecting) {
        --*open_;
        std::lock_guard lock(mutex_);
        --busy_;
      }
    }
  }

  const std::size_t limit_;
  std::atomic<std::size_t>* const open_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
  std::deque<std::function<void()>> rejected_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Access-log fields hold no blanks or control characters.
std::string LogField(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 128)) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b <= 0x20 || b == 0x7F || c == '"' ? '_' : c);
  }
  return out.empty() ? "-" : out;
}

}  // namespace

bool ParseListenAddress(std::string_view text, int default_port, std::string* host, int* port) {
  std::string_view h = text;
  std::string_view p;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return false;  // a bare IPv6 address needs brackets
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
    }
  }
  if (h.empty()) return false;
  // A host name or address: brackets only around an IPv6 address, no
  // blanks or control characters (a NUL would cut the name the socket
  // layer sees).
  for (char c : h) {
    if (c == '[' || c == ']' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  int number = default_port;
  if (!p.empty() || text.back() == ':') {
    if (p.empty() || p.size() > 5) return false;
    number = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    if (number > 65535) return false;
  }
  *host = std::string(h);
  *port = number;
  return true;
}

bool IsLoopbackAddress(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

HttpServer::HttpServer(HttpServerOptions options, Dispatcher& dispatcher,
                       std::shared_ptr<UsersFile> users)
    : options_(std::move(options)), dispatcher_(dispatcher), users_(std::move(users)) {
  if (!options_.tls_certificate.empty() || !options_.tls_private_key.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_certificate.c_str(),
                                                   options_.tls_private_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  Install();
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::tls() const {
  return !options_.tls_certificate.empty() || !options_.tls_private_key.empty();
}

void HttpServer::Install() {
  httplib::Server& s = *server_;
  const std::size_t workers = options_.max_connections == 0 ? 1 : options_.max_connections;
  s.new_task_queue = [this, workers] { return new ConnectionQueue(workers, &open_connections_); };
  s.set_payload_max_length(options_.max_body);
  s.set_read_timeout(options_.read_timeout_seconds, 0);
  s.set_write_timeout(options_.read_timeout_seconds, 0);
  s.set_keep_alive_timeout(5);
  s.set_keep_alive_max_count(1000);
  s.set_tcp_nodelay(true);

  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    t_note = RequestNote{};
    t_note.start = std::chrono::steady_clock::now();
    if (t_over_limit) {
      res.status = 503;
      res.set_header("Connection", "close");
      res.set_header("Retry-After", "1");
      res.set_content("too many connections\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post("/cimom", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    platform::CallContext context;
    bool read_only = false;
    if (req.has_header("Authorization")) {
      BasicCredentials credentials;
      const bool parsed =
          ParseBasicAuthorization(req.get_header_value("Authorization"), &credentials);
      const bool valid = parsed && users_ != nullptr && IsValidUserName(credentials.user) &&
                         users_->Check(credentials.user, credentials.password);
      if (parsed) t_note.user = LogField(credentials.user);
      std::fill(credentials.password.begin(), credentials.password.end(), '\0');
      if (!valid) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"" + options_.realm + "\"");
        res.set_content("authentication failed\n", "text/plain");
        return;
      }
      context.user = text::FromUtf8(credentials.user);
      context.authenticated = true;
      context.level = platform::ImpersonationLevel::kImpersonate;
    } else if (options_.allow_anonymous) {
      context.authenticated = false;
      context.level = platform::ImpersonationLevel::kIdentify;
      read_only = true;
      t_note.user = "anonymous";
    } else {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"" + options_.realm + "\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }

    CimRequest request;
    request.body = req.body;
    request.cim_operation = req.get_header_value("CIMOperation");
    request.cim_method = req.get_header_value("CIMMethod");
    request.cim_protocol_version = req.get_header_value("CIMProtocolVersion");
    request.host = req.get_header_value("Host");
    request.read_only = read_only;
    CimResponse response;
    {
      platform::ScopedCallContext scope(std::move(context));
      response = dispatcher_.Handle(request);
    }
    t_note.method = LogField(response.method);
    t_note.operation = response.method;
    t_note.name_space = LogField(response.name_space);
    if (response.http_status == 200) {
      t_note.cim_status = std::to_string(response.cim_status);
      t_note.status = response.cim_status;
    }
    t_note.cached = response.from_cache;

    res.status = response.http_status;
    if (!response.cim_error.empty()) res.set_header("CIMError", response.cim_error);
    if (response.http_status != 200) {
      res.set_content(response.BodyText(), "text/plain");
      return;
    }
    res.set_header("CIMOperation", "MethodResponse");
    const std::size_t length = response.BodySize();
    auto parts =
        std::make_shared<std::vector<std::shared_ptr<const std::string>>>(std::move(response.body));
    // The parts go out as they are: a cached answer is not copied.
    res.set_content_provider(length, "application/xml; charset=\"utf-8\"",
                             [parts](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::size_t position = 0;
                               for (const auto& part : *parts) {
                                 const std::size_t end = position + part->size();
                                 if (offset < end) {
                                   const std::size_t from =
                                       offset > position ? offset - position : 0;
                                   if (!sink.write(part->data() + from, part->size() - from))
                                     return false;
                                   offset = end;
                                 }
                                 position = end;
                               }
                               return true;
                             });
  });

  if (options_.metrics) {
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      SideRequest request;
      request.authorization = req.get_header_value("Authorization");
      SideAnswer answer = options_.metrics(request);
      if (!answer.user.empty()) t_note.user = LogField(answer.user);
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      res.set_content(answer.body, answer.content_type);
    });
  }

  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_note.start);
    if (options_.observe) {
      RequestRecord record;
      record.path = req.path;
      record.http_status = res.status;
      record.operation = t_note.operation;
      record.status = t_note.status;
      record.cached = t_note.cached;
      record.seconds = elapsed.count() / 1000.0;
      options_.observe(record);
    }
    if (!options_.access_log) return;
    char took[32];
    std::snprintf(took, sizeof(took), "%.1fms", elapsed.count());
    const std::size_t bytes = res.content_length_ != 0 ? res.content_length_ : res.body.size();
    std::string line = UtcNow() + " " + LogField(req.remote_addr) + " " + t_note.user + " \"" +
                       LogField(req.method) + " " + LogField(req.path) + "\" " + t_note.method +
                       " " + t_note.name_space + " " + std::to_string(res.status) + " " +
                       t_note.cim_status + " " + std::to_string(bytes) + "B" +
                       (t_note.cached ? " cached " : " ") + took;
    options_.access_log(line);
  });
}

bool HttpServer::Bind(std::string* error) {
  if (!server_->is_valid()) {
    if (error != nullptr) *error = "the TLS certificate or key cannot be loaded";
    return false;
  }
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) {
      if (error != nullptr) *error = "cannot listen on " + options_.host;
      return false;
    }
    return true;
  }
  if (!server_->bind_to_port(options_.host, options_.port)) {
    if (error != nullptr) {
      *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    }
    return false;
  }
  port_ = options_.port;
  return true;
}

bool HttpServer::Serve() {
  serving_ = true;
  const bool served = stop_requested_ || server_->listen_after_bind();
  serving_ = false;
  return served;
}

void HttpServer::Stop() {
  stop_requested_ = true;
  // A stop that comes while Serve is starting waits until it listens.
  while (serving_ && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (server_->is_running()) server_->stop();
}

}  // namespace zx::cimxml
