// The CIM-XML dispatcher over the real object manager on a demo root: the
// engine's path handling, the providers of the module and of the host, and
// association walks, behind the same header values the HTTP layer passes on.
//
// The client is one that did not authenticate, so that only reading
// operations reach the providers: a fuzzed write or method call would
// change the demo root under every later input.
//
// Input: flags (1 byte: bit 1 the CIMMethod header comes from the input,
// else it is the NAME the body calls), a length byte and that many bytes of
// CIMMethod text when bit 1 is set, a length byte and the Host header, then
// the body.
//
// Checked: a 200 answer is a well-formed CIM message with a SIMPLERSP;
// every other answer is a 400 or 501 with a CIMError header.
#include <cstdint>
#include <string>

#include "fuzz/cimxml_answer.h"
#include "fuzz/demo_root.h"
#include "fuzz/fuzz_support.h"
#include "server/dispatcher.h"
#include "server/object_manager_backend.h"

namespace {

struct Served {
  zx::cimxml::ObjectManagerBackend backend{zx::fuzz::DemoObjectManager()};
  zx::cimxml::Dispatcher dispatcher{backend};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static Served served;
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t flags = input.Byte();
  std::string method_header;
  if ((flags & 2) != 0) {
    const auto method = input.Bytes(input.Byte());
    method_header.assign(method.begin(), method.end());
  }
  const auto host = input.Bytes(input.Byte() % 64);
  const auto rest = input.Rest();
  const std::string body(rest.begin(), rest.end());

  zx::cimxml::CimRequest request;
  request.body = body;
  request.cim_operation = "MethodCall";
  request.cim_method = (flags & 2) != 0 ? method_header : zx::fuzz::CalledMethod(body);
  request.cim_protocol_version = "1.0";
  request.host.assign(host.begin(), host.end());
  request.read_only = true;

  const zx::cimxml::CimResponse response = served.dispatcher.Handle(request);
  zx::fuzz::CheckAnswer(response);
  return 0;
}
