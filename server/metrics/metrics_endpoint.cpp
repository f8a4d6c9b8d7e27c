#include "server/metrics/metrics_endpoint.h"

#include <algorithm>

#include "cimom/rights.h"
#include "compat/com/hresult.h"
#include "compat/win32/security.h"
#include "compat/win32/text.h"
#include "server/metrics/exposition.h"

namespace zx::metrics {

namespace {

MetricsAnswer Refuse(int status, std::string text) {
  MetricsAnswer answer;
  answer.status = status;
  answer.content_type = "text/plain";
  answer.body = std::move(text);
  return answer;
}

}  // namespace

MetricsAnswer MetricsEndpoint::Serve(std::string_view authorization) const {
  std::string user;
  if (!access_.open) {
    const auto challenge = [&](std::string text) {
      MetricsAnswer answer = Refuse(401, std::move(text));
      answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + access_.realm + "\"");
      return answer;
    };
    if (authorization.empty()) return challenge("authentication required\n");
    cimxml::BasicCredentials credentials;
    const bool parsed = cimxml::ParseBasicAuthorization(authorization, &credentials);
    const bool valid = parsed && access_.users != nullptr &&
                       cimxml::IsValidUserName(credentials.user) &&
                       access_.users->Check(credentials.user, credentials.password);
    std::fill(credentials.password.begin(), credentials.password.end(), '\0');
    if (!valid) return challenge("authentication failed\n");
    user = credentials.user;
    const platform::CallContext context{text::FromUtf8(user), true,
                                        platform::ImpersonationLevel::kImpersonate};
    if (rights::CheckAccess(access_.rights_file, L"root\\QRT", rights::kMetrics, context) !=
        WBEM_S_NO_ERROR) {
      MetricsAnswer answer = Refuse(403, "the metrics right is needed\n");
      answer.user = user;
      return answer;
    }
  }
  MetricsAnswer answer;
  answer.content_type = kExpositionContentType;
  answer.body = RenderExposition(sources_);
  answer.user = std::move(user);
  return answer;
}

}  // namespace zx::metrics
