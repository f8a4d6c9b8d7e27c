// Who may scrape /metrics: credentials against the users file, then the
// metrics right of the rights file; or everyone when the endpoint is open.
#include "server/metrics/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <filesystem>
#include <fstream>

#include "server/metrics/exposition.h"
#include "tests/support/scratch_dir.h"

namespace zx::metrics {
namespace {

class OneGauge final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "zxtest_value";
    family.help = "A value.";
    family.type = prometheus::MetricType::Gauge;
    family.metric.emplace_back().gauge.value = 42;
    return {family};
  }
};

std::string Basic(const std::string& user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(user_and_password.data()),
                      static_cast<int>(user_and_password.size()));
  out.resize(static_cast<std::size_t>(length));
  return "Basic " + out;
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    std::string error;
    for (const char* user : {"scraper", "reader"}) {
      ASSERT_TRUE(cimxml::SetUserPassword(dir_ / "users", user, "s3cret", &error)) << error;
    }
    users_ = std::make_shared<cimxml::UsersFile>(dir_ / "users");
    ASSERT_TRUE(users_->Load(&error)) << error;
    // reader may read everything but holds no metrics right.
    std::ofstream(dir_ / "rights") << "root * read\nroot scraper metrics\n";
  }

  MetricsEndpoint Endpoint(bool open) const {
    MetricsAccess access;
    access.users = users_;
    access.rights_file = dir_ / "rights";
    access.open = open;
    return MetricsEndpoint(std::move(access), {&gauge_});
  }

  test::ScratchDir scratch_{"zxmetrics-endpoint"};
  std::filesystem::path dir_;
  std::shared_ptr<cimxml::UsersFile> users_;
  OneGauge gauge_;
};

TEST_F(MetricsEndpointTest, CredentialsThenTheMetricsRight) {
  const struct {
    bool open;
    std::string authorization;
    int status;
  } cases[] = {
      {false, "", 401},
      {false, Basic("scraper:wrong"), 401},
      {false, Basic("nobody-here:s3cret"), 401},
      {false, "Bearer abc", 401},
      {false, Basic("reader:s3cret"), 403},
      {false, Basic("scraper:s3cret"), 200},
      {true, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization + (c.open ? " (open)" : ""));
    const MetricsAnswer answer = Endpoint(c.open).Serve(c.authorization);
    EXPECT_EQ(answer.status, c.status);
    const bool challenged = !answer.headers.empty() &&
                            answer.headers.front().first == "WWW-Authenticate" &&
                            answer.headers.front().second == "Basic realm=\"zxcimd\"";
    EXPECT_EQ(challenged, c.status == 401);
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, kExpositionContentType);
      EXPECT_NE(answer.body.find("\nzxtest_value 42\n"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body.find("zxtest_value"), std::string::npos);
    }
  }
}

TEST_F(MetricsEndpointTest, ARightGrantedLaterCountsWithoutARestart) {
  const MetricsEndpoint endpoint = Endpoint(false);
  EXPECT_EQ(endpoint.Serve(Basic("reader:s3cret")).status, 403);
  // A different size, so that the change shows even within one mtime tick.
  std::ofstream(dir_ / "rights") << "root * read\nroot scraper metrics\nroot reader metrics\n";
  EXPECT_EQ(endpoint.Serve(Basic("reader:s3cret")).status, 200);
}

}  // namespace
}  // namespace zx::metrics
