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
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/cim_namespace.h"
#include "fuzz/fuzz_support.h"
#include "server/dispatcher.h"
#include "server/xml_reader.h"

namespace {

using zx::cimxml::XmlElement;

// The NAME of the body's IMETHODCALL or METHODCALL, when the body reads.
std::string CalledMethod(std::string_view body) {
  XmlElement root;
  if (!zx::cimxml::ParseXml(body, zx::cimxml::XmlLimits{}, &root).ok()) return "";
  const XmlElement* message = root.Child("MESSAGE");
  const XmlElement* simple = message != nullptr ? message->Child("SIMPLEREQ") : nullptr;
  const XmlElement* call =
      simple != nullptr ? simple->FirstChildOf({"IMETHODCALL", "METHODCALL"}) : nullptr;
  const std::string* name = call != nullptr ? call->Attribute("NAME") : nullptr;
  return name != nullptr ? *name : "";
}

}  // namespace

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
  request.cim_method = (flags & 2) != 0 ? "Other" : CalledMethod(body);
  request.cim_protocol_version = (flags & 4) != 0 ? "" : "1.0";
  request.host = "fuzzhost:5988";
  request.read_only = (flags & 1) != 0;

  const zx::cimxml::CimResponse response = dispatcher.Handle(request);
  const std::string answer = response.BodyText();
  ZX_FUZZ_CHECK(answer.size() == response.BodySize());
  if (response.http_status != 200) {
    ZX_FUZZ_CHECK(response.http_status == 400 || response.http_status == 501);
    ZX_FUZZ_CHECK(!response.cim_error.empty());
    return 0;
  }
  XmlElement root;
  const auto parsed = zx::cimxml::ParseXml(answer, zx::cimxml::XmlLimits{}, &root);
  if (!parsed.ok()) {
    std::fprintf(stderr, "answer: %s\nwhy it does not read: %s\n", answer.c_str(),
                 parsed.message.c_str());
  }
  ZX_FUZZ_CHECK(parsed.ok());
  ZX_FUZZ_CHECK(root.name == "CIM");
  const XmlElement* message = root.Child("MESSAGE");
  ZX_FUZZ_CHECK(message != nullptr && message->Child("SIMPLERSP") != nullptr);
  return 0;
}
