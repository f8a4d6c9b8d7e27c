// What the head of a request decides before its body is read: the method
// and path, the message framing (RFC 9112) and the media type of the body.
// Each check answers "go on" or the status to refuse the request with; a
// refused request is answered and its connection closed.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace zx::cimxml {

struct HeadVerdict {
  int status = 0;         // 0: go on
  std::string cim_error;  // the CIMError header, when there is one
  std::string allow;      // the Allow header of a 405
  std::string reason;     // the text of the answer's body

  bool ok() const { return status == 0; }
};

using RequestHead = boost::beast::http::request_header<>;

enum class Route { kCimom, kMetrics };

// The CIM-XML endpoint is POST /cimom, and GET /metrics when `metrics` is
// served: another method on them is 405, another path 404, a method HTTP
// does not know 501; M-POST is 501 with CIMError: unsupported-operation,
// which makes a client fall back to POST. `route` gets the endpoint.
HeadVerdict CheckRoute(const RequestHead& head, bool metrics, Route* route);

// Transfer-Encoding and Host, beyond what the parser itself refuses
// (Content-Length beside Transfer-Encoding, differing or malformed lengths):
// the last transfer coding must be chunked and chunked may appear once
// (else 400, as the body's length cannot be known), other codings are not
// served (501), HTTP/1.0 carries none (400), and an HTTP/1.1 request names
// exactly one Host (400).
HeadVerdict CheckFraming(const RequestHead& head);

// application/xml or text/xml, in UTF-8 when a charset is given; anything
// else, or no Content-Type at all, is 415.
HeadVerdict CheckContentType(std::string_view content_type);

}  // namespace zx::cimxml
