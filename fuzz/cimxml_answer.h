// What the two CIM-XML dispatcher targets share: the method a request body
// calls, and the check of the dispatcher's answer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/dispatcher.h"
#include "server/xml_reader.h"

namespace zx::fuzz {

// The NAME of the body's IMETHODCALL or METHODCALL, when the body reads.
inline std::string CalledMethod(std::string_view body) {
  using zx::cimxml::XmlElement;
  XmlElement root;
  if (!zx::cimxml::ParseXml(body, zx::cimxml::XmlLimits{}, &root).ok()) return "";
  const XmlElement* message = root.Child("MESSAGE");
  const XmlElement* simple = message != nullptr ? message->Child("SIMPLEREQ") : nullptr;
  const XmlElement* call =
      simple != nullptr ? simple->FirstChildOf({"IMETHODCALL", "METHODCALL"}) : nullptr;
  const std::string* name = call != nullptr ? call->Attribute("NAME") : nullptr;
  return name != nullptr ? *name : "";
}

// A 200 answer is a well-formed CIM message with a SIMPLERSP; every other
// answer is a 400 or 501 with a CIMError header. The body's size is the one
// the response announces.
inline void CheckAnswer(const zx::cimxml::CimResponse& response) {
  using zx::cimxml::XmlElement;
  const std::string answer = response.BodyText();
  ZX_FUZZ_CHECK(answer.size() == response.BodySize());
  if (response.http_status != 200) {
    ZX_FUZZ_CHECK(response.http_status == 400 || response.http_status == 501);
    ZX_FUZZ_CHECK(!response.cim_error.empty());
    return;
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
}

}  // namespace zx::fuzz
