// ParseServerUrl, the --url value of the remote zxwmi.
//
// Input: the URL text.
//
// Checked: what parses has a host and a port in 1..65535; a failure gives a
// reason; the parsed parts written back as a URL parse to the same parts
// (when user and password hold none of the URL's delimiters).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/client/cim_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(bytes), size);
  zx::cimxml::ClientOptions options;
  std::string error;
  if (!zx::cimxml::ParseServerUrl(url, &options, &error)) {
    ZX_FUZZ_CHECK(!error.empty());
    return 0;
  }
  ZX_FUZZ_CHECK(!options.host.empty());
  ZX_FUZZ_CHECK(options.port >= 1 && options.port <= 65535);
  const auto plain = [](const std::string& s) { return s.find_first_of(":@/[]%?#") == s.npos; };
  if (!plain(options.user) || !plain(options.password)) return 0;
  std::string again = options.https ? "https://" : "http://";
  if (!options.user.empty()) {
    again += options.user;
    if (!options.password.empty()) again += ":" + options.password;
    again += "@";
  }
  again += options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  again += ":" + std::to_string(options.port);
  zx::cimxml::ClientOptions reread;
  ZX_FUZZ_CHECK(zx::cimxml::ParseServerUrl(again, &reread, &error));
  ZX_FUZZ_CHECK(reread.https == options.https && reread.host == options.host &&
                reread.port == options.port && reread.user == options.user &&
                reread.password == options.password);
  return 0;
}
