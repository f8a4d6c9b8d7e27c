// Plain HTTP/1.1 requests to a port on 127.0.0.1 for the event tests: a
// foreign POST to a listener, a GET of zxcimd's /metrics; and a port
// nobody listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace zx::events::test {

// A TCP port on 127.0.0.1 that was free a moment ago and that nobody
// listens on; 0 when none could be had.
inline int UnusedLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

struct HttpReply {
  std::string status_line;  // "no connection" when nobody answered
  std::string body;
};

// One request on a connection of its own (closed after the answer).
// `headers`: extra header lines, each ending in "\r\n".
inline HttpReply HttpExchange(int port, const std::string& method, const std::string& path,
                              const std::string& headers = "", const std::string& body = "") {
  HttpReply reply{"no connection", ""};
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return reply;
  }
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(s, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(s, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(s);
  reply.status_line = answer.substr(0, answer.find("\r\n"));
  const std::size_t blank = answer.find("\r\n\r\n");
  if (blank != std::string::npos) reply.body = answer.substr(blank + 4);
  return reply;
}

// The value of an unlabelled sample `name` in Prometheus text, if any.
inline std::optional<double> MetricValue(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace zx::events::test
