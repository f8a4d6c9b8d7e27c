#include "cimom/providers/interop_destination.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>

namespace zx::cimom::interop {

namespace {

std::atomic<bool> g_allow_local{false};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool ParseDestinationUrl(std::string_view text, DestinationUrl* out, std::string* why) {
  auto fail = [&](const char* reason) {
    *why = reason;
    return false;
  };
  if (text.size() > 2048) return fail("the URL is too long");
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return fail("the URL holds blanks or characters outside printable ASCII");
    }
  }
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return fail("the URL has no scheme (http:// or https://)");
  DestinationUrl url;
  url.scheme = Lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("only http:// and https:// destinations are served");
  }
  std::string_view rest = text.substr(colon + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) {
    return fail("the URL may not carry a user or password");
  }
  if (path.find('#') != std::string_view::npos) return fail("the URL may not carry a fragment");
  if (path.front() != '/') path = "/";
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an unclosed [ in the host");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("text after the bracketed host");
      port_text = after.substr(1);
    }
    in6_addr ignored{};
    if (inet_pton(AF_INET6, url.host.c_str(), &ignored) != 1) {
      return fail("the bracketed host is no IPv6 address");
    }
  } else {
    const std::size_t port_colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    if (!std::all_of(url.host.begin(), url.host.end(), IsHostChar)) {
      return fail("the host name holds characters a host name cannot");
    }
  }
  if (url.host.empty()) return fail("the URL has no host");
  url.port = url.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return fail("the port is not a number from 1 to 65535");
    }
    url.port = port;
  }
  url.path = std::string(path);
  *out = std::move(url);
  return true;
}

bool IsLocalAddress(std::string_view numeric_address) {
  const std::string text(numeric_address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return true;  // not an address: refuse
  const unsigned char* b = v6.s6_addr;
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 1 || b[15] == 0)) return true;  // ::1, ::
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                         // fe80::/10
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) {
    char mapped[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 12, mapped, sizeof mapped);
    return IsLocalAddress(mapped);
  }
  return false;
}

bool IsLoopbackAddress(std::string_view numeric_address) {
  const std::string text(numeric_address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;  // ::1
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

Resolution ResolveDestination(const DestinationUrl& url, LocalTargets allowed,
                              std::vector<std::string>* addresses, std::string* why) {
  addresses->clear();
  const bool allow_local = allowed == LocalTargets::kAll;
  if (allowed == LocalTargets::kNone && Lower(url.host) == "localhost") {
    *why = "local destinations are not allowed on this server";
    return Resolution::kNotAllowed;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    *why = "the host " + url.host + " does not resolve";
    return Resolution::kNoAddress;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(a->ai_addr))
                       ->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(static_cast<const void*>(a->ai_addr))
                       ->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  freeaddrinfo(found);
  if (addresses->empty()) {
    *why = "the host " + url.host + " has no address";
    return Resolution::kNoAddress;
  }
  if (!allow_local) {
    for (const std::string& address : *addresses) {
      const bool let_through = allowed == LocalTargets::kLoopbackOnly && IsLoopbackAddress(address);
      if (IsLocalAddress(address) && !let_through) {
        *why = "the destination " + url.host + " is a loopback or link-local address (" + address +
               "), which this server does not allow";
        addresses->clear();
        return Resolution::kNotAllowed;
      }
    }
  }
  return Resolution::kResolved;
}

void SetAllowLocalDestinations(bool allow) { g_allow_local = allow; }
bool AllowLocalDestinations() { return g_allow_local.load(); }

}  // namespace zx::cimom::interop
