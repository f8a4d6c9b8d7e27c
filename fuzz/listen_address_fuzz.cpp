// ParseListenAddress, the --listen value of zxcimd.
//
// Input: the text.
//
// Checked: what parses has a host and a port in 0..65535 and is written
// back ("host:port", "[v6]:port") as text that parses to the same; a failed
// parse leaves host and port alone.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  std::string host = "untouched";
  int port = -7;
  if (!zx::cimxml::ParseListenAddress(text, 5988, &host, &port)) {
    ZX_FUZZ_CHECK(host == "untouched" && port == -7);
    return 0;
  }
  ZX_FUZZ_CHECK(port >= 0 && port <= 65535);
  const std::string written =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string host2;
  int port2 = 0;
  ZX_FUZZ_CHECK(zx::cimxml::ParseListenAddress(written, 1, &host2, &port2));
  ZX_FUZZ_CHECK(host2 == host && port2 == port);
  zx::cimxml::IsLoopbackAddress(host);
  return 0;
}
