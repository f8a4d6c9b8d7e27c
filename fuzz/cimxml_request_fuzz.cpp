// The CIM-XML dispatcher over any request body: the XML reader, the message
// and call structure, parameter and value parsing, and the operations over
// a small in-memory namespace (fuzz/cim_namespace.h).
//
// Input: flags (1 byte: bit 0 a read-only client, bit 1 a CIMMethod header
// that does not match the call, bit 2 no CIMProtocolVersion), then the body.
// Unless bit 1 asks otherwise, the CIMMethod header is the NAME the body
// calls, so that most inputs get past the header check.
//
// Checked: a 200 answer is a well-formed CIM message with a SIMPLERSP; any
// other answer is a 400 or 501 with a CIMError header.
#include <cstdint>
#include <string>

#include "fuzz/cim_namespace.h"
#include "fuzz/cimxml_answer.h"
#include "fuzz/fuzz_support.h"
#include "server/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t flags = input.Byte();
  const auto rest = input.Rest();
  const std::string body(rest.begin(), rest.end());

  zx::fuzz::CimBackend backend;
  zx::cimxml::Dispatcher dispatcher(backend);
  zx::cimxml::CimRequest request;
  request.body = body;
  request.cim_operation = "MethodCall";
  request.cim_method = (flags & 2) != 0 ? "Other" : zx::fuzz::CalledMethod(body);
  request.cim_protocol_version = (flags & 4) != 0 ? "" : "1.0";
  request.host = "fuzzhost:5988";
  request.read_only = (flags & 1) != 0;

  const zx::cimxml::CimResponse response = dispatcher.Handle(request);
  zx::fuzz::CheckAnswer(response);
  return 0;
}
