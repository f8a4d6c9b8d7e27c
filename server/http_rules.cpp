#include "server/http_rules.h"

#include <vector>

namespace zx::cimxml {

namespace http = boost::beast::http;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadVerdict Refuse(int status, std::string reason, std::string cim_error = {}) {
  HeadVerdict v;
  v.status = status;
  v.reason = std::move(reason);
  v.cim_error = std::move(cim_error);
  return v;
}

}  // namespace

HeadVerdict CheckRoute(const RequestHead& head, bool metrics, Route* route) {
  const std::string_view method(head.method_string().data(), head.method_string().size());
  if (method == "M-POST") {
    return Refuse(501, "M-POST is not served: send POST", "unsupported-operation");
  }
  std::string_view path(head.target().data(), head.target().size());
  if (const std::size_t query = path.find('?'); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (head.method() == http::verb::unknown) {
    return Refuse(501, "method " + std::string(method) + " is not served");
  }
  const auto only = [&](http::verb verb, const char* name) {
    if (head.method() == verb) return HeadVerdict{};
    HeadVerdict v = Refuse(405, std::string(path) + " takes " + name + " only");
    v.allow = name;
    return v;
  };
  if (path == "/cimom") {
    *route = Route::kCimom;
    return only(http::verb::post, "POST");
  }
  if (metrics && path == "/metrics") {
    *route = Route::kMetrics;
    return only(http::verb::get, "GET");
  }
  return Refuse(404, "nothing is served at " + std::string(path));
}

HeadVerdict CheckFraming(const RequestHead& head) {
  std::vector<std::string> codings;
  bool has_transfer_encoding = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    has_transfer_encoding = true;
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view element = Trim(value.substr(0, comma));
      if (!element.empty()) codings.push_back(Lower(element));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  if (has_transfer_encoding) {
    if (head.version() < 11) {
      return Refuse(400, "an HTTP/1.0 request carries no Transfer-Encoding");
    }
    std::size_t chunked = 0;
    for (const std::string& c : codings) chunked += c == "chunked" ? 1u : 0u;
    if (codings.empty() || codings.back() != "chunked" || chunked != 1) {
      return Refuse(400,
                    "the body's length cannot be known: chunked must be the last coding, once");
    }
    if (codings.size() > 1) return Refuse(501, "only the chunked transfer coding is served");
  }
  if (head.version() >= 11 && head.count(http::field::host) != 1) {
    return Refuse(400, "an HTTP/1.1 request names exactly one Host");
  }
  return {};
}

HeadVerdict CheckContentType(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  const std::string media = Lower(Trim(content_type.substr(0, semicolon)));
  if (media != "application/xml" && media != "text/xml") {
    return Refuse(415, "the body must be application/xml or text/xml");
  }
  std::string_view parameters =
      semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
  while (!parameters.empty()) {
    const std::size_t next = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (Lower(Trim(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = Trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (Lower(value) != "utf-8") return Refuse(415, "the body must be in UTF-8");
  }
  return {};
}

}  // namespace zx::cimxml
