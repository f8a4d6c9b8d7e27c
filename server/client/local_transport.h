// HTTP/1.1 requests to a server on a local (Unix-domain) socket, over one
// connection kept open between requests (Boost.Beast over Boost.Asio).
// The server knows the client by its process's credentials, so the
// requests carry no password.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::cimxml {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  // A header's value ("" when absent); names compared ignoring case.
  std::string Header(std::string_view name) const;
};

class LocalHttpConnection {
 public:
  LocalHttpConnection(std::string socket_path, std::chrono::milliseconds timeout);
  ~LocalHttpConnection();
  LocalHttpConnection(const LocalHttpConnection&) = delete;
  LocalHttpConnection& operator=(const LocalHttpConnection&) = delete;

  // POSTs `body` to `target`. A connection the server closed while it was
  // idle is opened again once; a request that has gone out is never sent
  // twice. False with a reason when the server cannot be reached, the
  // exchange broke or took longer than the time-out.
  bool Post(const std::string& target, const HttpHeaders& headers, const std::string& body,
            HttpAnswer* answer, std::string* error);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::cimxml
