// The HTTP front of zxcimd on a loopback port: authentication, anonymous
// access, limits, the access log and the stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "server/http_server.h"
#include "tests/server/cim_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml::test {
namespace {

const std::string kEnumerateNames =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
    "NAME=\"EnumerateInstanceNames\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE "
    "NAME=\"QRT\"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
    "NAME=\"ZX_Demo\"/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";

const std::string kDelete =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
    "NAME=\"DeleteInstance\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE "
    "NAME=\"QRT\"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME "
    "CLASSNAME=\"ZX_Demo\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>QRT:1</KEYVALUE>"
    "</KEYBINDING></INSTANCENAME></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";

class CimHttpTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options) {
    scratch_.emplace("zxcimd-http");
    dir_ = scratch_->path();
    std::string error;
    ASSERT_TRUE(SetUserPassword(dir_ / "users", "alice", "s3cret", &error)) << error;
    auto users = std::make_shared<UsersFile>(dir_ / "users");
    ASSERT_TRUE(users->Load(&error)) << error;
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    auto one = s.Spawn(L"ZX_Demo");
    PutValue(one.Get(), L"InstanceID", com::Variant(L"QRT:1"));
    s.Store(one);

    options.host = "127.0.0.1";
    options.port = 0;
    options.access_log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<HttpServer>(options, dispatcher_, users);
    ASSERT_TRUE(server_->Bind(&error)) << error;
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  httplib::Result Post(const std::string& body, const char* user = nullptr,
                       const char* password = nullptr, const std::string& method = "") {
    httplib::Client client("127.0.0.1", server_->port());
    if (user != nullptr) client.set_basic_auth(user, password);
    httplib::Headers headers = {{"CIMOperation", "MethodCall"}, {"CIMProtocolVersion", "1.0"}};
    std::string name = method;
    if (name.empty()) {
      const std::size_t at = body.find("NAME=\"", body.find("METHODCALL")) + 6;
      name = body.substr(at, body.find('"', at) - at);
    }
    headers.emplace("CIMMethod", name);
    return client.Post("/cimom", headers, body, "application/xml; charset=\"utf-8\"");
  }

  std::string Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The server writes a request's access line after the answer has gone
  // out, so a client may read the log before the line of its last request
  // is there: wait (bounded) until `lines` lines have been written.
  std::string LogOfAtLeast(std::ptrdiff_t lines) {
    std::string log = Log();
    for (int i = 0; i < 500 && std::count(log.begin(), log.end(), '\n') < lines; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = Log();
    }
    return log;
  }

  FakeBackend backend_;
  Dispatcher dispatcher_{backend_};
  std::optional<::zx::test::ScratchDir> scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(CimHttpTest, ChallengesAndAuthenticates) {
  Start({});
  auto anonymous = Post(kEnumerateNames);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->get_header_value("WWW-Authenticate"), "Basic realm=\"zxcimd\"");
  auto wrong = Post(kEnumerateNames, "alice", "guess");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto unknown = Post(kEnumerateNames, "mallory", "s3cret");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);

  auto good = Post(kEnumerateNames, "alice", "s3cret");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->get_header_value("Content-Type"), "application/xml; charset=\"utf-8\"");
  EXPECT_EQ(good->get_header_value("CIMOperation"), "MethodResponse");
  EXPECT_EQ(good->body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>", 0), 0u);
  EXPECT_NE(good->body.find("QRT:1"), std::string::npos);

  const std::string log = LogOfAtLeast(4);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_NE(log.find(" alice \"POST /cimom\" EnumerateInstanceNames root\\QRT 200 0 "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("guess"), std::string::npos);
  EXPECT_EQ(log.find("YWxpY2U6"), std::string::npos);  // no Authorization value
  EXPECT_EQ(log.find("Authorization"), std::string::npos);
}

TEST_F(CimHttpTest, AnonymousClientsReadOnlyAndBadCredentialsStayRefused) {
  HttpServerOptions options;
  options.allow_anonymous = true;
  Start(options);
  auto read = Post(kEnumerateNames);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_NE(read->body.find("QRT:1"), std::string::npos);
  auto write = Post(kDelete);
  ASSERT_TRUE(write);
  EXPECT_NE(write->body.find("<ERROR CODE=\"2\""), std::string::npos) << write->body;
  EXPECT_EQ(backend_.services().Instances().size(), 1u);
  auto wrong = Post(kEnumerateNames, "alice", "guess");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // An authenticated client writes.
  auto deleted = Post(kDelete, "alice", "s3cret");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->body.find("<ERROR"), std::string::npos) << deleted->body;
  EXPECT_TRUE(backend_.services().Instances().empty());
}

TEST_F(CimHttpTest, OversizeAndMalformedRequestsAreRefusedAndServingGoesOn) {
  HttpServerOptions options;
  options.max_body = 4096;
  Start(options);
  const std::string huge =
      kEnumerateNames.substr(0, kEnumerateNames.size() - 6) + std::string(5000, ' ') + "</CIM>";
  auto oversize = Post(huge, "alice", "s3cret", "EnumerateInstanceNames");
  ASSERT_TRUE(oversize);
  EXPECT_EQ(oversize->status, 413);
  auto malformed = Post("<CIM><unclosed></CIM>", "alice", "s3cret", "EnumerateInstanceNames");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->get_header_value("CIMError"), "request-not-well-formed");
  auto good = Post(kEnumerateNames, "alice", "s3cret");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A safety net only: the server must answer or close long before this.
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST_F(CimHttpTest, ConnectionsBeyondTheLimitGet503) {
  HttpServerOptions options;
  options.max_connections = 1;
  options.request_deadline = std::chrono::seconds(2);
  Start(options);
  const int holder = Connect(server_->port());  // takes the only worker, says nothing
  const int second = Connect(server_->port());
  const std::string request =
      "POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nCIMOperation: MethodCall\r\n\r\n";
  ASSERT_EQ(::send(second, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  const std::string answer = ReadAll(second);  // the server closes after answering
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  ::close(second);
  // The silent client is dropped after the read time-out; then its place
  // is free again (the server lets go of it just after the close, so a
  // client that comes at once may still be refused: wait, bounded).
  EXPECT_EQ(ReadAll(holder), "");
  ::close(holder);
  auto good = Post(kEnumerateNames, "alice", "s3cret");
  for (int i = 0; i < 200 && (!good || good->status == 503); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    good = Post(kEnumerateNames, "alice", "s3cret");
  }
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST(CimHttpAddress, ListenAddressesAndLoopback) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:5988", true, "127.0.0.1", 5988},
      {"127.0.0.1", true, "127.0.0.1", 7},
      {"[::1]:0", true, "::1", 0},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"localhost:80", true, "localhost", 80},
      {"::1", false, "", 0},
      {"host:65536", false, "", 0},
      {":5988", false, "", 0},
      {"h:5a", false, "", 0},
      {"h:", false, "", 0},
      {"[[x]:80", false, "", 0},
      {"a]b:80", false, "", 0},
      {"my host:80", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = -1;
    ASSERT_EQ(ParseListenAddress(c.text, 7, &host, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  std::string host;
  int port = 0;
  EXPECT_FALSE(ParseListenAddress(std::string_view("lo\0cal:80", 9), 7, &host, &port))
      << "a NUL would cut the name the socket layer sees";
  for (const char* loop : {"127.0.0.1", "127.3.4.5", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopbackAddress(loop)) << loop;
  }
  for (const char* open : {"0.0.0.0", "192.0.2.1", "::", "128.0.0.1", "example.org"}) {
    EXPECT_FALSE(IsLoopbackAddress(open)) << open;
  }
}

}  // namespace
}  // namespace zx::cimxml::test
