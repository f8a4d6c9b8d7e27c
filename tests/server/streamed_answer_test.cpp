// Enumerations whose answers are not kept for reuse go out while they are
// made, in chunks over HTTP/1.1 and whole over HTTP/1.0; either way the
// body is the one the dispatcher gives when it makes the answer at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "tests/server/cim_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml::test {
namespace {

std::string EnumerateInstances() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
         "<MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
         "NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE "
         "NAME=\"QRT\"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
         "NAME=\"ZX_Demo\"/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

class StreamedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxcimd-stream");
    std::string error;
    ASSERT_TRUE(SetUserPassword(scratch_->path() / "users", "alice", "s3cret", &error)) << error;
    auto users = std::make_shared<UsersFile>(scratch_->path() / "users");
    ASSERT_TRUE(users->Load(&error)) << error;
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    // Enough instances for an answer of several pieces, with text that
    // needs escaping and characters beyond ASCII.
    const std::wstring note(600, L'n');
    for (int i = 0; i < 400; ++i) {
      auto one = s.Spawn(L"ZX_Demo");
      PutValue(one.Get(), L"InstanceID", com::Variant((L"QRT:" + std::to_wstring(i)).c_str()));
      PutValue(one.Get(), L"Note", com::Variant((L"<\u00e9&\u20ac> " + note).c_str()));
      PutValue(one.Get(), L"Tags", StringArray({L"a\"b", L"c'd"}));
      PutValue(one.Get(), L"Codes", ByteArray({0, 7, 255}));
      s.Store(one);
    }
    HttpServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<HttpServer>(options, dispatcher_, users);
    ASSERT_TRUE(server_->Bind(&error)) << error;
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // The body the dispatcher makes at once for the same request.
  std::string Whole() {
    CimRequest request;
    const std::string body = EnumerateInstances();
    request.body = body;
    request.cim_operation = "MethodCall";
    request.cim_method = "EnumerateInstances";
    request.host = "127.0.0.1:" + std::to_string(server_->port());
    return dispatcher_.Handle(request).BodyText();
  }

  FakeBackend backend_;
  Dispatcher dispatcher_{backend_, [] {
                           DispatcherOptions o;
                           o.cache_entries = 0;
                           return o;
                         }()};
  std::optional<::zx::test::ScratchDir> scratch_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(StreamedAnswerTest, Http11GetsChunksHoldingTheWholeAnswerAgainAndAgain) {
  const std::string whole = Whole();
  ASSERT_GT(whole.size(), 300000u);
  httplib::Client client("127.0.0.1", server_->port());
  client.set_basic_auth("alice", "s3cret");
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"CIMOperation", "MethodCall"},
                                    {"CIMMethod", "EnumerateInstances"},
                                    {"CIMProtocolVersion", "1.0"}};
  // Twice on one connection: the second answer follows the first's last
  // chunk.
  for (int round = 0; round < 2; ++round) {
    const auto result =
        client.Post("/cimom", headers, EnumerateInstances(), "application/xml; charset=\"utf-8\"");
    ASSERT_TRUE(result) << round;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(result->has_header("Content-Length"));
    EXPECT_EQ(result->get_header_value("CIMOperation"), "MethodResponse");
    EXPECT_TRUE(result->body == whole)
        << "round " << round << ": " << result->body.size() << " bytes, not " << whole.size();
  }
}

TEST_F(StreamedAnswerTest, Http10GetsTheWholeAnswerWithItsLength) {
  const std::string whole = Whole();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string body = EnumerateInstances();
  const std::string request =
      "POST /cimom HTTP/1.0\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n"
      "Content-Type: application/xml\r\nCIMOperation: MethodCall\r\n"
      "CIMMethod: EnumerateInstances\r\nCIMProtocolVersion: 1.0\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = answer.substr(0, head_end);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(whole.size())), std::string::npos)
      << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_TRUE(answer.substr(head_end + 4) == whole);
}

// The pieces are made on the I/O threads: a client that stops reading holds
// its own answer only, even when a single thread serves every connection.
TEST_F(StreamedAnswerTest, AClientThatStopsReadingHoldsNoOtherConnection) {
  server_->Stop();
  thread_.join();
  std::string error;
  auto users = std::make_shared<UsersFile>(scratch_->path() / "users");
  ASSERT_TRUE(users->Load(&error)) << error;
  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.io_threads = 1;
  server_ = std::make_unique<HttpServer>(options, dispatcher_, users);
  ASSERT_TRUE(server_->Bind(&error)) << error;
  thread_ = std::thread([this] { server_->Serve(); });
  const std::string whole = Whole();

  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string body = EnumerateInstances();
  const std::string request =
      "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n"
      "Content-Type: application/xml\r\nCIMOperation: MethodCall\r\n"
      "CIMMethod: EnumerateInstances\r\nCIMProtocolVersion: 1.0\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(stalled, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  // Its answer has begun: the client reads one byte and no more.
  char first = 0;
  ASSERT_EQ(::recv(stalled, &first, 1, 0), 1);

  httplib::Client client("127.0.0.1", server_->port());
  client.set_basic_auth("alice", "s3cret");
  client.set_read_timeout(20, 0);
  const auto result = client.Post("/cimom",
                                  {{"CIMOperation", "MethodCall"},
                                   {"CIMMethod", "EnumerateInstances"},
                                   {"CIMProtocolVersion", "1.0"}},
                                  EnumerateInstances(), "application/xml; charset=\"utf-8\"");
  ::close(stalled);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->body == whole) << result->body.size() << " bytes, not " << whole.size();
}

}  // namespace
}  // namespace zx::cimxml::test
