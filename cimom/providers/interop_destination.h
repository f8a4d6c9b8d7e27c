// Listener destinations are outward connections that a client chooses, so
// they are held to a few rules: an http:// or https:// URL with a host and
// nothing else before it (no user or password, which would be stored in
// the clear), and no address of this machine's loopback or of a link-local
// network (the link-local block holds cloud metadata services) unless the
// host allows local destinations. A host name is checked by every address
// it resolves to, when the destination is created and again before each
// connection (the connection then goes to an address that was checked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zx::cimom::interop {

struct DestinationUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string path;  // "/" at least
};

// False with a reason for text that is no such URL.
bool ParseDestinationUrl(std::string_view text, DestinationUrl* out, std::string* why);

// Loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10),
// unspecified (0.0.0.0, ::) and their IPv4-mapped forms.
bool IsLocalAddress(std::string_view numeric_address);

// The numeric addresses of the host (itself when it is numeric), checked:
// false with a reason when it resolves to nothing or, without
// `allow_local`, to any local address.
bool ResolveDestination(const DestinationUrl& url, bool allow_local,
                        std::vector<std::string>* addresses, std::string* why);

// Whether this process accepts local destinations (a host setting; off
// unless the host turns it on).
void SetAllowLocalDestinations(bool allow);
bool AllowLocalDestinations();

}  // namespace zx::cimom::interop
