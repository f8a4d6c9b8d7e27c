// Listener destinations are outward connections that a client chooses, so
// they are held to a few rules: an http:// or https:// URL with a host and
// nothing else before it (no user or password, which would be stored in
// the clear), and no address of this machine's loopback or of a link-local
// network (the link-local block holds cloud metadata services) unless the
// host allows local destinations. One narrow exception: a destination made
// by a client on this host through the service's local socket may be on
// the loopback interface (that client can reach loopback itself, so the
// server reaches nothing for it that it could not), never link-local or
// unspecified. A host name is checked by every address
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
// Loopback only (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104).
bool IsLoopbackAddress(std::string_view numeric_address);

// Which local addresses a destination may have.
enum class LocalTargets {
  kNone,          // no local address
  kLoopbackOnly,  // loopback, but no link-local or unspecified address
  kAll,           // every address (the host allows local destinations)
};

// What resolving a destination came to.
enum class Resolution {
  kResolved,    // `addresses` holds the host's numeric addresses
  kNoAddress,   // the host resolves to nothing
  kNotAllowed,  // the host is, or resolves to, a local address `allowed` refuses
};

// The numeric addresses of the host (itself when it is numeric), checked:
// anything but kResolved comes with a reason and no addresses.
Resolution ResolveDestination(const DestinationUrl& url, LocalTargets allowed,
                              std::vector<std::string>* addresses, std::string* why);

// Whether this process accepts local destinations (a host setting; off
// unless the host turns it on).
void SetAllowLocalDestinations(bool allow);
bool AllowLocalDestinations();

}  // namespace zx::cimom::interop
