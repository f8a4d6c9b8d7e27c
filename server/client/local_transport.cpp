#include "server/client/local_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace zx::cimxml {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = net::local::stream_protocol;

namespace {

// Answers are trusted more than requests, but still bounded.
constexpr std::uint64_t kMaxAnswerBody = std::uint64_t{1} << 30;

bool SameText(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameText(key, name)) return value;
  }
  return "";
}

class LocalHttpConnection::Impl {
 public:
  Impl(std::string path, std::chrono::milliseconds timeout)
      : path_(std::move(path)), timeout_(timeout) {}

  bool Post(const std::string& target, const HttpHeaders& headers, const std::string& body,
            HttpAnswer* answer, std::string* error) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.keep_alive(true);
    request.prepare_payload();
    // A kept connection the server has closed meanwhile is opened anew
    // before anything is sent.
    if (socket_ && ClosedByPeer()) Drop();
    if (!socket_ && !Connect(error)) return false;
    beast::error_code ec;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBody);
    const bool finished = Run([&](auto done) {
      http::async_write(*socket_, request, [&, done](beast::error_code e, std::size_t) {
        if (e) {
          ec = e;
          return done();
        }
        http::async_read(*socket_, buffer_, parser, [&, done](beast::error_code r, std::size_t) {
          ec = r;
          done();
        });
      });
    });
    if (!finished) {
      Drop();
      *error = "no answer from " + path_ + " within the time-out";
      return false;
    }
    if (ec) {
      Drop();
      *error = "the exchange with " + path_ + " broke: " + ec.message();
      return false;
    }
    auto& message = parser.get();
    answer->status = static_cast<int>(message.result_int());
    answer->headers.clear();
    for (const auto& field : message) {
      answer->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer->body = std::move(message.body());
    if (!message.keep_alive()) Drop();
    return true;
  }

 private:
  bool Connect(std::string* error) {
    socket_.emplace(io_);
    beast::error_code ec = net::error::timed_out;
    const bool finished = Run([&](auto done) {
      socket_->async_connect(local::endpoint(path_), [&, done](beast::error_code e) {
        ec = e;
        done();
      });
    });
    if (!finished || ec) {
      Drop();
      *error = "cannot connect to " + path_ + ": " + (finished ? ec.message() : "timed out");
      return false;
    }
    return true;
  }

  // Runs the operations `start` begins until they call done() or the
  // time-out passes (then they are cancelled); true when they finished.
  template <class Start>
  bool Run(Start&& start) {
    bool finished = false;
    io_.restart();
    start([&finished] { finished = true; });
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!finished && !io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    if (!finished && socket_) {
      beast::error_code ignored;
      socket_->cancel(ignored);
      io_.restart();
      io_.run();  // the cancelled handlers
    }
    return finished;
  }

  // Whether the server closed the kept connection (it says nothing
  // unasked, so anything readable now is the end).
  bool ClosedByPeer() {
    pollfd entry{socket_->native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 ||
           (entry.revents & (POLLHUP | POLLERR)) != 0;
  }

  void Drop() {
    if (socket_) {
      beast::error_code ignored;
      socket_->close(ignored);
    }
    socket_.reset();
    buffer_.clear();
  }

  const std::string path_;
  const std::chrono::milliseconds timeout_;
  net::io_context io_;
  std::optional<local::socket> socket_;
  beast::flat_buffer buffer_;
};

LocalHttpConnection::LocalHttpConnection(std::string socket_path, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(socket_path), timeout)) {}

LocalHttpConnection::~LocalHttpConnection() = default;

bool LocalHttpConnection::Post(const std::string& target, const HttpHeaders& headers,
                               const std::string& body, HttpAnswer* answer, std::string* error) {
  return impl_->Post(target, headers, body, answer, error);
}

}  // namespace zx::cimxml
