// GET /metrics: who may scrape, and the exposition they get.
//
// By default a scrape needs HTTP Basic credentials of a user of the users
// file (401 with a challenge without them or with wrong ones) and the
// `metrics` right in root\QRT of the rights file (403 without it; see
// cimom/rights.h). With `open` set, every client may scrape without
// credentials.
#pragma once

#include <prometheus/collectable.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/auth.h"

namespace zx::metrics {

struct MetricsAccess {
  std::shared_ptr<cimxml::UsersFile> users;  // may be null: nobody authenticates
  std::filesystem::path rights_file;
  bool open = false;
  std::string realm = "zxcimd";
};

struct MetricsAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user;  // the authenticated user, for the access log
};

class MetricsEndpoint {
 public:
  // The sources must outlive the endpoint.
  MetricsEndpoint(MetricsAccess access, std::vector<const prometheus::Collectable*> sources)
      : access_(std::move(access)), sources_(std::move(sources)) {}

  // `authorization` is the request's Authorization header ("" when absent).
  MetricsAnswer Serve(std::string_view authorization) const;

 private:
  MetricsAccess access_;
  std::vector<const prometheus::Collectable*> sources_;
};

}  // namespace zx::metrics
