#include "server/http_server.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "compat/win32/text.h"
#include "server/http_rules.h"
#include "server/shared_parts_body.h"

namespace zx::cimxml {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

using LocalStream = beast::basic_stream<local, net::any_io_executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Answer = http::response<SharedPartsBody>;

// How long a connection being closed may take to say goodbye (the rest of
// a refused request is read and dropped meanwhile, so that the answer is
// not lost to a reset).
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1u << 20;
constexpr std::size_t kReadChunk = 16u << 10;
// The size of one piece of an answer made while it is sent.
constexpr std::size_t kStreamPiece = 128u << 10;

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

std::shared_ptr<const std::string> Text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

bool IEquals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// A field's value; repeated fields joined with ", " ("" when absent).
std::string Header(const RequestHead& head, std::string_view name) {
  std::string joined;
  for (const auto& field : head) {
    if (!IEquals(std::string_view(field.name_string().data(), field.name_string().size()), name)) {
      continue;
    }
    if (!joined.empty()) joined += ", ";
    joined.append(field.value().data(), field.value().size());
  }
  return joined;
}

// What the access line of one request says.
struct RequestNote {
  Clock::time_point start = Clock::now();
  std::string user = "-";
  std::string http_method = "-";
  std::string path = "-";
  std::string method = "-";
  std::string name_space = "-";
  std::string cim_status = "-";
  std::string operation;  // as the dispatcher named it, for the counters
  std::optional<std::uint32_t> status;
  bool cached = false;
};

// Open connections in all and per client; a ticket holds one place.
class Admission {
 public:
  Admission(std::size_t total, std::size_t per_client)
      : total_(total == 0 ? 1 : total), per_client_(per_client == 0 ? total_ : per_client) {}

  class Ticket {
   public:
    Ticket(Admission* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    ~Ticket() { owner_->Leave(client_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    Admission* owner_;
    std::string client_;
  };

  // A place for a connection of `client`, or null when the server or that
  // client is at its limit.
  std::unique_ptr<Ticket> Enter(const std::string& client) {
    std::lock_guard lock(mutex_);
    if (open_ >= total_) return nullptr;
    std::size_t& mine = per_client_open_[client];
    if (mine >= per_client_) return nullptr;
    ++mine;
    ++open_;
    return std::make_unique<Ticket>(this, client);
  }

  std::size_t open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Connections being refused last a second at most, but are bounded as
  // well: beyond that a connection is closed unanswered.
  bool EnterRefusing() {
    std::lock_guard lock(mutex_);
    if (refusing_ >= std::max<std::size_t>(256, 4 * total_)) return false;
    ++refusing_;
    return true;
  }
  void LeaveRefusing() {
    std::lock_guard lock(mutex_);
    --refusing_;
  }

 private:
  void Leave(const std::string& client) {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_client_open_.find(client);
    if (it != per_client_open_.end() && --it->second == 0) per_client_open_.erase(it);
  }

  const std::size_t total_;
  const std::size_t per_client_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t refusing_ = 0;
  std::map<std::string, std::size_t> per_client_open_;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Called when the server stops: a connection that waits for or is
  // sending a request is closed; one being answered closes afterwards.
  virtual void Shutdown() = 0;
};

}  // namespace

bool DefaultLocalPrincipal(const LocalPeer& peer, const HeaderLookup&,
                           platform::CallContext* context, std::string*) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::string name;
  if (getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  } else {
    name = std::to_string(peer.uid);
  }
  context->user = text::FromUtf8(name);
  context->authenticated = true;
  context->level = platform::ImpersonationLevel::kImpersonate;
  return true;
}

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, Dispatcher& dispatcher, std::shared_ptr<UsersFile> users)
      : options_(std::move(options)),
        dispatcher_(dispatcher),
        users_(std::move(users)),
        admission_(options_.max_connections, options_.max_connections_per_client),
        workers_(WorkerCount(options_.max_connections)) {
    if (!options_.local_principal) options_.local_principal = DefaultLocalPrincipal;
    // One context per I/O thread, the first being the listeners' own: a
    // connection's handlers all run on the thread of its context, and no
    // thread is woken for another's work.
    for (unsigned i = 1; i < IoThreads(options_.io_threads); ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      context_work_.push_back(net::make_work_guard(*contexts_.back()));
    }
  }

  ~Impl() {
    workers_.join();
    RemoveSocketFile();
  }

  static unsigned IoThreads(unsigned asked) {
    // One per two cores, 2 to 8: more cost CPU per answer under load and
    // serve no more.
    return asked != 0 ? asked : std::clamp((std::thread::hardware_concurrency() + 1) / 2, 2u, 8u);
  }

  static std::size_t WorkerCount(std::size_t connections) {
    return std::max<std::size_t>(4, std::min<std::size_t>(connections, 64));
  }

  bool tls() const {
    return !options_.tls_certificate.empty() || !options_.tls_private_key.empty();
  }

  bool Bind(int* port, std::string* error);
  bool Serve();
  void Stop();

  // ---- for the sessions ----
  const HttpServerOptions& options() const { return options_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  UsersFile* users() { return users_.get(); }
  net::thread_pool& workers() { return workers_; }
  bool stopping() const { return stopping_.load(); }
  void CountRequest() { ++requests_; }
  std::uint64_t requests() const { return requests_.load(); }
  std::size_t open_connections() { return admission_.open(); }

  void Register(SessionBase* session, std::weak_ptr<SessionBase> handle) {
    std::lock_guard lock(sessions_mutex_);
    sessions_[session] = std::move(handle);
  }
  void Unregister(SessionBase* session) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session);
  }

  // The access line and the observer of one answered request.
  void Log(const std::string& client, const RequestNote& note, int status, std::uint64_t bytes) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(Clock::now() - note.start).count();
    if (options_.observe) {
      RequestRecord record;
      const std::string_view target = note.path;
      record.path = target.substr(0, target.find('?'));
      record.http_status = status;
      record.operation = note.operation;
      record.status = note.status;
      record.cached = note.cached;
      record.seconds = elapsed / 1000.0;
      options_.observe(record);
    }
    if (!options_.access_log) return;
    char took[32];
    std::snprintf(took, sizeof(took), "%.1fms", elapsed);
    options_.access_log(UtcNow() + " " + LogField(client) + " " + note.user + " \"" +
                        LogField(note.http_method) + " " + LogField(note.path) + "\" " +
                        note.method + " " + note.name_space + " " + std::to_string(status) + " " +
                        note.cim_status + " " + std::to_string(bytes) + "B" +
                        (note.cached ? " cached " : " ") + took);
  }

 private:
  void AcceptTcp();
  void AcceptLocal();
  // The context of the next connection, in turn.
  net::io_context& NextContext() {
    const std::size_t i = next_context_++ % (contexts_.size() + 1);
    return i == 0 ? io_ : *contexts_[i - 1];
  }
  void RemoveSocketFile();

  HttpServerOptions options_;
  Dispatcher& dispatcher_;
  std::shared_ptr<UsersFile> users_;
  Admission admission_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> bound_{false};

  net::io_context io_{1};
  // The other I/O threads' contexts, kept running until the server stops.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> context_work_;
  std::size_t next_context_ = 0;  // on the accept strand
  // The acceptors are not safe for concurrent use: their accepts, their
  // handlers and their closing all run on this one strand.
  net::strand<net::io_context::executor_type> accept_strand_ = net::make_strand(io_);
  std::optional<net::ssl::context> tls_;
  std::optional<tcp::acceptor> tcp_acceptor_;
  std::optional<local::acceptor> local_acceptor_;
  std::optional<struct stat> socket_file_;  // the local socket file this server made
  net::thread_pool workers_;

  std::mutex sessions_mutex_;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
};

namespace {

// One connection: reads requests one after the other, checks each head,
// reads the body within the limits, has the dispatcher answer it on a
// worker thread and writes the answer. All of a session's steps run on its
// strand.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  using Ticket = std::unique_ptr<Admission::Ticket>;

  Session(HttpServer::Impl& server, Stream stream, std::string client, Ticket ticket,
          std::optional<LocalPeer> peer)
      : server_(server),
        stream_(std::move(stream)),
        client_(std::move(client)),
        ticket_(std::move(ticket)),
        peer_(peer),
        buffer_(server.options().max_header + kReadChunk) {}

  ~Session() override { server_.Unregister(this); }

  void Start() {
    server_.Register(this, this->shared_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(server_.options().handshake_deadline);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->AwaitRequest(true);
                              });
    } else {
      AwaitRequest(true);
    }
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->answering_) self->Close();
    });
  }

 private:
  const HttpServerOptions& options() const { return server_.options(); }

  // Waits for the first byte of the next request (or takes the bytes that
  // were pipelined behind the last one); the request's deadline starts with
  // that byte.
  void AwaitRequest(bool first) {
    if (server_.stopping()) return Close();
    if (buffer_.size() > 0) return ReadHead();
    beast::get_lowest_layer(stream_).expires_after(first ? options().request_deadline
                                                         : options().keep_alive);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || n == 0) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    note_ = RequestNote{};
    beast::get_lowest_layer(stream_).expires_after(options().request_deadline);
    head_parser_.emplace();
    head_parser_->header_limit(static_cast<std::uint32_t>(options().max_header));
    head_parser_->body_limit(options().max_body);
    http::async_read_header(
        stream_, buffer_, *head_parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  // The status a failed read is answered with; 0: the connection is just
  // closed (the client went away or ran out of time).
  static int StatusOf(const beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::need_more && ec != http::error::need_buffer) {
      return 400;
    }
    return 0;
  }

  void NoteHead(const RequestHead& head) {
    note_.http_method = std::string(head.method_string());
    note_.path = std::string(head.target());
  }

  void OnHead(beast::error_code ec) {
    const RequestHead& head = head_parser_->get();
    NoteHead(head);
    if (ec) {
      const int status = StatusOf(ec);
      if (status == 0) return Close();
      HeadVerdict v;
      v.status = status;
      v.reason = status == 413
                     ? "the body is larger than " + std::to_string(options().max_body) + " bytes"
                 : status == 431 ? "the header is too large"
                                 : "malformed request: " + ec.message();
      return Refuse(v);
    }
    if (HeadVerdict v = CheckFraming(head); !v.ok()) return Refuse(v);
    Route route = Route::kCimom;
    if (HeadVerdict v = CheckRoute(head, static_cast<bool>(options().metrics), &route); !v.ok()) {
      return Refuse(v);
    }
    if (route == Route::kMetrics) return ServeMetrics(head);
    server_.CountRequest();
    if (!Authenticate(head)) return;
    if (HeadVerdict v = CheckContentType(Header(head, "Content-Type")); !v.ok()) {
      return Refuse(v);
    }
    if (IEquals(Header(head, "Expect"), "100-continue") && head_parser_->is_done()) {
      // Nothing to wait for.
    } else if (IEquals(Header(head, "Expect"), "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      head.version());
      http::async_write(stream_, *go_on,
                        [self = this->shared_from_this(), go_on](beast::error_code e, std::size_t) {
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // GET /metrics: the handler checks its own credentials and runs on a
  // worker thread, as it reads through the object manager.
  void ServeMetrics(const RequestHead& head) {
    if (!head_parser_->is_done()) {
      HeadVerdict v;
      v.status = 400;
      v.reason = "GET /metrics carries no body";
      return Refuse(v);
    }
    answering_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    keep_alive_ = head_parser_->get().keep_alive();
    version_ = head.version();
    auto request = std::make_shared<SideRequest>();
    request->authorization = Header(head, "Authorization");
    head_parser_.reset();
    net::post(server_.workers(), [self = this->shared_from_this(), request,
                                  guard = net::make_work_guard(stream_.get_executor())] {
      auto side = std::make_shared<SideAnswer>(self->options().metrics(*request));
      net::post(self->stream_.get_executor(), [self, side] {
        if (!side->user.empty()) self->note_.user = LogField(side->user);
        auto answer =
            std::make_shared<Answer>(static_cast<http::status>(side->status), self->version_);
        for (const auto& [name, value] : side->headers) answer->set(name, value);
        answer->set(http::field::content_type, side->content_type);
        answer->body().push_back(Text(std::move(side->body)));
        answer->keep_alive(self->keep_alive_ && !self->server_.stopping());
        answer->prepare_payload();
        self->Write(answer, answer->keep_alive());
      });
    });
  }

  // Fills the call context; false when the request was refused.
  bool Authenticate(const RequestHead& head) {
    platform::CallContext context;
    read_only_ = false;
    if (peer_) {
      const HeaderLookup lookup = [&head](std::string_view name) { return Header(head, name); };
      std::string refusal;
      if (!options().local_principal(*peer_, lookup, &context, &refusal)) {
        HeadVerdict v;
        v.status = 403;
        v.reason = refusal.empty() ? "refused" : refusal;
        Refuse(v);
        return false;
      }
      // Set here, whatever the principal says: only this socket tells it.
      context.local_peer = true;
      note_.user = LogField(text::ToUtf8(context.user));
    } else if (const std::string authorization = Header(head, "Authorization");
               !authorization.empty()) {
      BasicCredentials credentials;
      const bool parsed = ParseBasicAuthorization(authorization, &credentials);
      UsersFile* users = server_.users();
      const bool valid = parsed && users != nullptr && IsValidUserName(credentials.user) &&
                         users->Check(credentials.user, credentials.password);
      if (parsed) note_.user = LogField(credentials.user);
      std::fill(credentials.password.begin(), credentials.password.end(), '\0');
      if (!valid) {
        Challenge("authentication failed");
        return false;
      }
      context.user = text::FromUtf8(credentials.user);
      context.authenticated = true;
      context.level = platform::ImpersonationLevel::kImpersonate;
    } else if (options().allow_anonymous) {
      context.authenticated = false;
      context.level = platform::ImpersonationLevel::kIdentify;
      read_only_ = true;
      note_.user = "anonymous";
    } else {
      Challenge("authentication required");
      return false;
    }
    context_ = std::move(context);
    return true;
  }

  void Challenge(std::string reason) {
    HeadVerdict v;
    v.status = 401;
    v.reason = std::move(reason);
    Refuse(v, "Basic realm=\"" + options().realm + "\"");
  }

  void ReadBody() {
    body_parser_.emplace(std::move(*head_parser_));
    head_parser_.reset();
    http::async_read(
        stream_, buffer_, *body_parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      const int status = StatusOf(ec);
      if (status == 0) return Close();
      HeadVerdict v;
      v.status = status;
      v.reason = status == 413
                     ? "the body is larger than " + std::to_string(options().max_body) + " bytes"
                     : "malformed request: " + ec.message();
      return Refuse(v);
    }
    Dispatch();
  }

  void Dispatch() {
    answering_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    const auto& request = body_parser_->get();
    auto cim = std::make_shared<CimRequest>();
    cim->body = request.body();
    cim->cim_operation = Header(request.base(), "CIMOperation");
    cim->cim_method = Header(request.base(), "CIMMethod");
    cim->cim_object = Header(request.base(), "CIMObject");
    cim->cim_protocol_version = Header(request.base(), "CIMProtocolVersion");
    cim->host = Header(request.base(), "Host");
    cim->read_only = read_only_;
    cim->may_stream = request.version() >= 11;
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    net::post(server_.workers(), [self = this->shared_from_this(), cim,
                                  guard = net::make_work_guard(stream_.get_executor())] {
      auto response = std::make_shared<CimResponse>();
      {
        platform::ScopedCallContext scope(self->context_);
        *response = self->server_.dispatcher().Handle(*cim);
      }
      net::post(self->stream_.get_executor(),
                [self, response, cim] { self->Answered(std::move(*response)); });
    });
  }

  void Answered(CimResponse response) {
    note_.method = LogField(response.method);
    note_.operation = response.method;
    note_.name_space = LogField(response.name_space);
    if (response.http_status == 200) {
      note_.cim_status = std::to_string(response.cim_status);
      note_.status = response.cim_status;
    }
    note_.cached = response.from_cache;
    if (response.stream) return StreamAnswer(std::move(response));
    auto answer =
        std::make_shared<Answer>(static_cast<http::status>(response.http_status), version_);
    if (!response.cim_error.empty()) answer->set("CIMError", response.cim_error);
    if (response.http_status == 200) {
      answer->set(http::field::content_type, "application/xml; charset=\"utf-8\"");
      answer->set("CIMOperation", "MethodResponse");
    } else {
      answer->set(http::field::content_type, "text/plain");
    }
    answer->body() = std::move(response.body);
    answer->keep_alive(keep_alive_ && !server_.stopping());
    answer->prepare_payload();
    body_parser_.reset();
    Write(answer, answer->keep_alive());
  }

  // An answer made while it is sent, in chunks: the head, then the body a
  // piece at a time, made on this connection's strand (the next one while
  // the last is being written, so that a connection holds two pieces,
  // whatever the answer's size, and a slow reader slows only its own
  // answer), the tail and the last chunk. Making a piece is a short stretch
  // of work on objects in memory. A failure on the way closes the
  // connection before the last chunk, so that no client takes a cut answer
  // for a whole one.
  struct Streaming {
    std::vector<std::shared_ptr<const std::string>> texts;  // head, then the tail
    std::shared_ptr<BodyStream> body;
    std::string sending;  // the piece being written
    std::string next;     // the piece made while it is
    bool writing = false;
    bool done = false;  // the body has given everything
    std::uint64_t bytes = 0;
    bool keep = false;
  };

  void StreamAnswer(CimResponse&& response) {
    auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
    head->set(http::field::content_type, "application/xml; charset=\"utf-8\"");
    head->set("CIMOperation", "MethodResponse");
    head->keep_alive(keep_alive_ && !server_.stopping());
    head->chunked(true);
    streaming_ = std::make_shared<Streaming>();
    streaming_->texts = std::move(response.body);
    streaming_->body = std::move(response.stream);
    streaming_->keep = head->keep_alive();
    // The head goes out with the first piece.
    if (!streaming_->texts.empty()) streaming_->next = *streaming_->texts.front();
    body_parser_.reset();
    beast::get_lowest_layer(stream_).expires_after(options().write_deadline);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    streaming_->writing = true;
    http::async_write_header(
        stream_, *serializer,
        [self = this->shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
          if (ec) return self->StreamFailed();
          self->streaming_->writing = false;
          self->Pump();
        });
  }

  // Writes the piece that is ready when nothing is being written, makes the
  // next one, and ends with the tail once the body is done.
  void Pump() {
    Streaming& s = *streaming_;
    if (!s.writing && !s.next.empty()) {
      std::swap(s.sending, s.next);
      s.next.clear();
      s.bytes += s.sending.size();
      s.writing = true;
      net::async_write(stream_,
                       http::make_chunk(net::const_buffer(s.sending.data(), s.sending.size())),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->StreamFailed();
                         self->streaming_->writing = false;
                         self->Pump();
                       });
    }
    // Never an empty piece: an empty chunk would end the body.
    while (s.next.empty() && !s.done) {
      try {
        platform::ScopedCallContext scope(context_);
        s.next.reserve(kStreamPiece + (kStreamPiece >> 2));
        s.done = !s.body->Next(&s.next, kStreamPiece);
      } catch (...) {
        return StreamFailed();
      }
    }
    if (s.writing) return;
    if (!s.next.empty()) return Pump();
    SendTail();
  }

  // The tail's chunk and the last chunk, in one write.
  void SendTail() {
    std::string tail;
    for (std::size_t i = 1; i < streaming_->texts.size(); ++i) tail += *streaming_->texts[i];
    streaming_->bytes += tail.size();
    auto framed = std::make_shared<std::string>();
    if (!tail.empty()) {
      char size[24];
      std::snprintf(size, sizeof(size), "%zx\r\n", tail.size());
      *framed = size + tail + "\r\n";
    }
    *framed += "0\r\n\r\n";
    net::async_write(stream_, net::buffer(*framed),
                     [self = this->shared_from_this(), framed](beast::error_code ec, std::size_t) {
                       if (ec) return self->StreamFailed();
                       self->StreamDone();
                     });
  }

  void StreamDone() {
    server_.Log(client_, note_, 200, streaming_->bytes);
    const bool keep = streaming_->keep;
    streaming_.reset();
    answering_ = false;
    if (keep) return AwaitRequest(false);
    Linger();
  }

  void StreamFailed() {
    server_.Log(client_, note_, 200, streaming_ ? streaming_->bytes : 0);
    streaming_.reset();
    answering_ = false;
    Close();
  }

  // Answers a request that is not read any further and closes the
  // connection.
  void Refuse(const HeadVerdict& verdict, const std::string& challenge = "") {
    answering_ = true;
    auto answer = std::make_shared<Answer>(static_cast<http::status>(verdict.status),
                                           version_ == 10 ? 10 : 11);
    if (!verdict.cim_error.empty()) answer->set("CIMError", verdict.cim_error);
    if (!verdict.allow.empty()) answer->set(http::field::allow, verdict.allow);
    if (!challenge.empty()) answer->set(http::field::www_authenticate, challenge);
    answer->set(http::field::content_type, "text/plain");
    answer->body().push_back(Text(verdict.reason + "\n"));
    answer->keep_alive(false);
    answer->prepare_payload();
    head_parser_.reset();
    body_parser_.reset();
    Write(answer, false);
  }

  void Write(const std::shared_ptr<Answer>& answer, bool keep) {
    beast::get_lowest_layer(stream_).expires_after(options().write_deadline);
    http::async_write(
        stream_, *answer,
        [self = this->shared_from_this(), answer, keep](beast::error_code ec, std::size_t) {
          self->server_.Log(self->client_, self->note_, static_cast<int>(answer->result_int()),
                            SharedPartsBody::size(answer->body()));
          self->answering_ = false;
          if (ec) return self->Close();
          if (keep) return self->AwaitRequest(false);
          self->Linger();
        });
  }

  // Says goodbye: no more output, and what the client still sends is read
  // and dropped for a moment, so that the answer is not lost to a reset.
  void Linger() {
    auto& layer = beast::get_lowest_layer(stream_);
    layer.expires_after(kLingerTime);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      beast::error_code ignored;
      layer.socket().shutdown(net::socket_base::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    auto& layer = beast::get_lowest_layer(stream_);
    layer.cancel();
    layer.socket().close(ignored);
    ticket_.reset();  // the place is free now, not when the last handler has run
  }

  HttpServer::Impl& server_;
  Stream stream_;
  const std::string client_;
  Ticket ticket_;
  const std::optional<LocalPeer> peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  RequestNote note_;
  std::shared_ptr<Streaming> streaming_;  // the answer being sent while it is made
  platform::CallContext context_;
  bool read_only_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool answering_ = false;
  std::size_t drained_ = 0;
};

// A connection beyond the limits: answered 503 at once and closed.
template <class Stream>
class Refusal final : public std::enable_shared_from_this<Refusal<Stream>> {
 public:
  Refusal(HttpServer::Impl& server, Admission& admission, Stream stream, std::string client)
      : server_(server),
        admission_(admission),
        stream_(std::move(stream)),
        client_(std::move(client)) {}
  ~Refusal() { admission_.LeaveRefusing(); }

  void Start() {
    auto& layer = beast::get_lowest_layer(stream_);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      layer.expires_after(kLingerTime);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->Close();
                                self->SendAnswer();
                              });
    } else {
      SendAnswer();
    }
  }

 private:
  void SendAnswer() {
    answer_.result(http::status::service_unavailable);
    answer_.version(11);
    answer_.set(http::field::retry_after, "1");
    answer_.set(http::field::content_type, "text/plain");
    answer_.body().push_back(Text("too many connections\n"));
    answer_.keep_alive(false);
    answer_.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kLingerTime);
    http::async_write(
        stream_, answer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          RequestNote note;
          self->server_.Log(self->client_, note, 503, SharedPartsBody::size(self->answer_.body()));
          if (ec) return self->Close();
          if constexpr (std::is_same_v<Stream, TlsStream>) {
            self->stream_.async_shutdown([self](beast::error_code) { self->Close(); });
          } else {
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_)
                .socket()
                .shutdown(net::socket_base::shutdown_send, ignored);
            self->Drain();
          }
        });
  }

  void Drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  HttpServer::Impl& server_;
  Admission& admission_;
  Stream stream_;
  std::string client_;
  Answer answer_;
  char scratch_[4096];
  std::size_t drained_ = 0;
};

}  // namespace

// ---- listening ----

bool HttpServer::Impl::Bind(int* port, std::string* error) {
  const auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (tls()) {
    try {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1);
      tls_->use_certificate_chain_file(options_.tls_certificate);
      tls_->use_private_key_file(options_.tls_private_key, net::ssl::context::pem);
    } catch (const std::exception&) {
      tls_.reset();
      return fail("the TLS certificate or key cannot be loaded");
    }
  }
  if (!options_.host.empty()) {
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    beast::error_code ec;
    tcp::resolver resolver(io_);
    const auto endpoints =
        resolver.resolve(options_.host, std::to_string(options_.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) return fail("cannot listen on " + where + ": " + ec.message());
    std::string last_error;
    for (const auto& entry : endpoints) {
      tcp::acceptor acceptor(io_);
      const tcp::endpoint endpoint = entry.endpoint();
      // SO_REUSEADDR only: a port that another server listens on stays
      // its own (no SO_REUSEPORT).
      if (!acceptor.open(endpoint.protocol(), ec) &&
          !acceptor.set_option(net::socket_base::reuse_address(true), ec) &&
          !acceptor.bind(endpoint, ec) && !acceptor.listen(options_.listen_backlog, ec)) {
        *port = acceptor.local_endpoint().port();
        tcp_acceptor_.emplace(std::move(acceptor));
        break;
      }
      last_error = ec.message();
    }
    if (!tcp_acceptor_) return fail("cannot listen on " + where + ": " + last_error);
  }
  if (!options_.unix_socket.empty()) {
    const std::string& path = options_.unix_socket;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
      if (!S_ISSOCK(existing.st_mode)) {
        return fail("cannot listen on " + path + ": it exists and is not a socket");
      }
      local::socket probe(io_);
      beast::error_code ec;
      probe.connect(local::endpoint(path), ec);
      if (!ec) return fail("cannot listen on " + path + ": another server answers there");
      ::unlink(path.c_str());  // left by a server that is gone
    }
    beast::error_code ec;
    local::acceptor acceptor(io_);
    if (acceptor.open(local::endpoint(path).protocol(), ec) ||
        acceptor.bind(local::endpoint(path), ec)) {
      return fail("cannot listen on " + path + ": " + ec.message());
    }
    // Nobody can connect before listen(), so the mode is in force first.
    struct stat made {};
    if (::chmod(path.c_str(), options_.unix_socket_mode) != 0 ||
        ::lstat(path.c_str(), &made) != 0) {
      ::unlink(path.c_str());
      return fail("cannot listen on " + path + ": cannot set its mode");
    }
    socket_file_ = made;
    if (acceptor.listen(options_.listen_backlog, ec)) {
      RemoveSocketFile();
      return fail("cannot listen on " + path + ": " + ec.message());
    }
    local_acceptor_.emplace(std::move(acceptor));
  }
  if (!tcp_acceptor_ && !local_acceptor_) return fail("nothing to listen on");
  bound_ = true;
  return true;
}

void HttpServer::Impl::RemoveSocketFile() {
  if (!socket_file_) return;
  struct stat now {};
  // Only the file this server made: another server may have taken the path
  // since.
  if (::lstat(options_.unix_socket.c_str(), &now) == 0 && now.st_ino == socket_file_->st_ino &&
      now.st_dev == socket_file_->st_dev) {
    ::unlink(options_.unix_socket.c_str());
  }
  socket_file_.reset();
}

void HttpServer::Impl::AcceptTcp() {
  // Each connection gets a strand of its own; the handler runs on the
  // acceptors' strand.
  tcp_acceptor_->async_accept(
      net::make_strand(NextContext()),
      net::bind_executor(accept_strand_, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !tcp_acceptor_->is_open()) return;
        if (!ec) {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          const auto remote = socket.remote_endpoint(ignored);
          const std::string client = ignored ? std::string("-") : remote.address().to_string();
          beast::tcp_stream stream(std::move(socket));
          auto ticket = admission_.Enter(client);
          if (ticket) {
            if (tls_) {
              std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(stream), *tls_),
                                                   client, std::move(ticket), std::nullopt)
                  ->Start();
            } else {
              std::make_shared<Session<beast::tcp_stream>>(*this, std::move(stream), client,
                                                           std::move(ticket), std::nullopt)
                  ->Start();
            }
          } else if (admission_.EnterRefusing()) {
            if (tls_) {
              std::make_shared<Refusal<TlsStream>>(*this, admission_,
                                                   TlsStream(std::move(stream), *tls_), client)
                  ->Start();
            } else {
              std::make_shared<Refusal<beast::tcp_stream>>(*this, admission_, std::move(stream),
                                                           client)
                  ->Start();
            }
          }
          // else: the socket closes as `stream` goes.
        }
        AcceptTcp();
      }));
}

void HttpServer::Impl::AcceptLocal() {
  local_acceptor_->async_accept(
      net::make_strand(NextContext()),
      net::bind_executor(accept_strand_, [this](beast::error_code ec, local::socket socket) {
        if (ec == net::error::operation_aborted || !local_acceptor_->is_open()) return;
        if (!ec) {
          ucred credentials{};
          socklen_t size = sizeof(credentials);
          if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) ==
              0) {
            const LocalPeer peer{credentials.uid, credentials.gid, credentials.pid};
            LocalStream stream(std::move(socket));
            if (auto ticket = admission_.Enter("uid:" + std::to_string(peer.uid))) {
              std::make_shared<Session<LocalStream>>(*this, std::move(stream), "local",
                                                     std::move(ticket), peer)
                  ->Start();
            } else if (admission_.EnterRefusing()) {
              std::make_shared<Refusal<LocalStream>>(*this, admission_, std::move(stream), "local")
                  ->Start();
            }
          }
        }
        AcceptLocal();
      }));
}

bool HttpServer::Impl::Serve() {
  if (!bound_) return false;
  net::post(accept_strand_, [this] {
    if (stopping_) return;
    if (tcp_acceptor_) AcceptTcp();
    if (local_acceptor_) AcceptLocal();
  });
  // The pieces of streamed answers are made on these threads too.
  std::vector<std::thread> others;
  for (const auto& context : contexts_) others.emplace_back([&context] { context->run(); });
  io_.run();
  for (std::thread& t : others) t.join();
  return true;
}

void HttpServer::Impl::Stop() {
  if (stopping_.exchange(true)) return;
  net::post(accept_strand_, [this] {
    beast::error_code ignored;
    if (tcp_acceptor_) tcp_acceptor_->close(ignored);
    if (local_acceptor_) local_acceptor_->close(ignored);
    RemoveSocketFile();
    std::vector<std::shared_ptr<SessionBase>> open;
    {
      std::lock_guard lock(sessions_mutex_);
      for (auto& [raw, weak] : sessions_) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
    }
    for (const auto& session : open) session->Shutdown();
    // The other contexts end once their connections are done.
    context_work_.clear();
  });
}

// ---- the public face ----

HttpServer::HttpServer(HttpServerOptions options, Dispatcher& dispatcher,
                       std::shared_ptr<UsersFile> users)
    : impl_(std::make_unique<Impl>(std::move(options), dispatcher, std::move(users))) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::tls() const { return impl_->tls(); }

bool HttpServer::Bind(std::string* error) { return impl_->Bind(&port_, error); }

bool HttpServer::Serve() { return impl_->Serve(); }

void HttpServer::Stop() { impl_->Stop(); }

std::uint64_t HttpServer::requests() const { return impl_->requests(); }

std::size_t HttpServer::open_connections() const { return impl_->open_connections(); }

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

}  // namespace zx::cimxml
