// zxcimd's HTTP front against hostile and unusual clients, spoken to over
// raw sockets: each case sends what such a client sends and names what must
// come back; after each one the server must still answer a normal request
// at once, and the process must not have grown by more than a bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "tests/server/cim_fixture.h"
#include "tests/server/tls_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Call(const std::string& id = "4711") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
         "<MESSAGE ID=\"" +
         id +
         "\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
         "NAME=\"EnumerateInstanceNames\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/>"
         "<NAMESPACE NAME=\"QRT\"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME=\"ClassName\">"
         "<CLASSNAME NAME=\"ZX_Demo\"/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

const std::string kAuth = "Authorization: Basic YWxpY2U6czNjcmV0\r\n";  // alice:s3cret
const std::string kCimHeaders =
    "Content-Type: application/xml; charset=\"utf-8\"\r\nCIMOperation: MethodCall\r\n"
    "CIMMethod: EnumerateInstanceNames\r\nCIMProtocolVersion: 1.0\r\n";

// A request as a client would write it; `headers` replace nothing, they
// are added after the usual ones. `length` false leaves Content-Length out.
std::string Post(const std::string& headers, const std::string& body = Call(), bool length = true,
                 const std::string& start = "POST /cimom HTTP/1.1") {
  return start + "\r\nHost: 127.0.0.1\r\n" + kCimHeaders + headers +
         (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" + body;
}

// The growth the cases may cause in this process. The thread sanitizer
// keeps shadow memory and histories for every access, several times what
// the program itself uses, so its build cannot judge the bound; the
// address-sanitizer and plain builds do.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentGrowthKiB = 0;
#else
constexpr long kResidentGrowthKiB = 48 * 1024;
#endif

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// A TCP client that writes and reads bytes as they are, nothing more.
class RawClient {
 public:
  explicit RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server stopped taking bytes (closed or reset).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One byte every `gap` until all is sent, the server closes, or `limit`
  // passes.
  void Drip(std::string_view bytes, milliseconds gap, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (char c : bytes) {
      if (Clock::now() > end || !Send(std::string_view(&c, 1)) || Closed(gap)) return;
    }
  }

  // Whether the server closed the connection within `wait` (what it sent
  // before is kept for Received()).
  bool Closed(milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads until `answers` complete answers (Content-Length framed) are in,
  // the connection closes, or `wait` passes.
  const std::string& Read(int answers, milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (Answers() < answers && Clock::now() < end) {
      if (Closed(milliseconds(20))) break;
    }
    return received_;
  }

  const std::string& Received() const { return received_; }

  bool Readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  int Answers() const {
    int count = 0;
    std::size_t at = 0;
    for (;;) {
      const std::size_t head_end = received_.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      const std::size_t length = received_.find("Content-Length: ", at);
      if (length == std::string::npos || length > head_end) return count;
      const std::size_t end = head_end + 4 + std::stoul(received_.substr(length + 16));
      if (end > received_.size()) return count;
      ++count;
      at = end;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

struct Server {
  std::unique_ptr<HttpServer> http;
  std::thread thread;
  void Stop() {
    if (http) http->Stop();
    if (thread.joinable()) thread.join();
  }
};

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    std::string error;
    ASSERT_TRUE(SetUserPassword(dir_ / "users", "alice", "s3cret", &error)) << error;
    users_ = std::make_shared<UsersFile>(dir_ / "users");
    ASSERT_TRUE(users_->Load(&error)) << error;
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    auto one = s.Spawn(L"ZX_Demo");
    PutValue(one.Get(), L"InstanceID", com::Variant(L"QRT:1"));
    s.Store(one);
    ASSERT_TRUE(MakeSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem"));
    Start(&plain_, Options());
    HttpServerOptions tls = Options();
    tls.tls_certificate = dir_ / "cert.pem";
    tls.tls_private_key = dir_ / "key.pem";
    Start(&tls_, tls);
  }

  void TearDown() override {
    plain_.Stop();
    tls_.Stop();
  }

  static HttpServerOptions Options() {
    HttpServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.max_body = 64u << 10;
    o.max_header = 8u << 10;
    o.request_deadline = milliseconds(1000);
    o.handshake_deadline = milliseconds(1000);
    o.keep_alive = milliseconds(1000);
    o.max_connections = 64;
    o.max_connections_per_client = 16;
    return o;
  }

  void Start(Server* server, HttpServerOptions options) {
    server->http = std::make_unique<HttpServer>(options, dispatcher_, users_);
    std::string error;
    ASSERT_TRUE(server->http->Bind(&error)) << error;
    server->thread = std::thread([http = server->http.get()] { http->Serve(); });
  }

  // A normal request on a fresh connection gets its answer within a second
  // and a half.
  void ExpectServed(const std::string& after) {
    RawClient normal(plain_.http->port());
    ASSERT_TRUE(normal.Send(Post(kAuth))) << after;
    const std::string& got = normal.Read(1, milliseconds(1500));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << after << ": " << got;
    EXPECT_NE(got.find("QRT:1"), std::string::npos) << after;
  }

  FakeBackend backend_;
  Dispatcher dispatcher_{backend_};
  ::zx::test::ScratchDir scratch_{"zxcimd-hostile"};
  std::filesystem::path dir_;
  std::shared_ptr<UsersFile> users_;
  Server plain_;
  Server tls_;
};

enum class Send {
  kWhole,         // the request in one write
  kDrip,          // one byte every 50 ms
  kHeadThenDrip,  // the head at once, the body one byte every 50 ms
  kFlood,         // the head, then 64 KiB chunks until the server stops reading
  kTls,           // three bytes of a TLS handshake to the HTTPS port, then nothing
  kCrowd,         // 200 silent connections from 127.0.0.2, then the request from 127.0.0.1
  kSecondServer,  // another server binds the port
};

struct Case {
  const char* name;
  Send how;
  std::string request;
  // The answer's status line start; "" means: closed with no answer.
  std::string status;
  std::string header = "";  // a header line the answer must hold
  int answers = 1;          // pipelined requests
  bool closes = true;       // the server closes the connection after answering
};

TEST_F(HostileClientTest, EachIsAnsweredOrCutOffAndServingGoesOn) {
  const std::string chunked_head = "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kCimHeaders +
                                   "Transfer-Encoding: chunked\r\n";
  const std::string body = Call();
  const std::string hex = [&] {
    char text[16];
    std::snprintf(text, sizeof(text), "%zx", body.size());
    return std::string(text);
  }();
  const Case cases[] = {
      {"chunked body over the limit, no credentials", Send::kFlood, chunked_head + "\r\n",
       "HTTP/1.1 401", "WWW-Authenticate: Basic realm=\"zxcimd\""},
      {"chunked body over the limit, with credentials", Send::kFlood, chunked_head + kAuth + "\r\n",
       "HTTP/1.1 413"},
      {"Content-Length over the limit", Send::kWhole,
       Post(kAuth + "Content-Length: 1000000000\r\n", "", false), "HTTP/1.1 413"},
      {"slow headers", Send::kDrip, Post(kAuth), ""},
      {"slow body", Send::kHeadThenDrip, Post(kAuth), ""},
      {"slow TLS handshake", Send::kTls, "", ""},
      {"200 slow connections beside a normal client", Send::kCrowd, Post(kAuth), "HTTP/1.1 200", "",
       1, false},
      {"Content-Length and Transfer-Encoding", Send::kWhole,
       Post(kAuth + "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 400"},
      {"Transfer-Encoding and Content-Length", Send::kWhole,
       chunked_head + kAuth + "Content-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"two different Content-Length values", Send::kWhole, Post(kAuth + "Content-Length: 7\r\n"),
       "HTTP/1.1 400"},
      {"Content-Length +N", Send::kWhole,
       Post(kAuth + "Content-Length: +" + std::to_string(body.size()) + "\r\n", body, false),
       "HTTP/1.1 400"},
      {"Content-Length in hex", Send::kWhole, Post(kAuth + "Content-Length: 0x10\r\n", body, false),
       "HTTP/1.1 400"},
      {"the same Content-Length twice is one length", Send::kWhole,
       Post(kAuth + "Content-Length: " + std::to_string(body.size()) + "\r\n"), "HTTP/1.1 200", "",
       1, false},
      {"unknown transfer coding before chunked", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\n" + kCimHeaders + kAuth +
           "Transfer-Encoding: gzip, chunked\r\n\r\n" + hex + "\r\n" + body + "\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"a last coding other than chunked", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\n" + kCimHeaders + kAuth +
           "Transfer-Encoding: gzip\r\n\r\n" + body,
       "HTTP/1.1 400"},
      {"chunked twice", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\n" + kCimHeaders + kAuth +
           "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a chunked body within the limit", Send::kWhole,
       chunked_head + kAuth + "\r\n" + hex + "\r\n" + body + "\r\n0\r\n\r\n", "HTTP/1.1 200", "", 1,
       false},
      {"three pipelined requests", Send::kWhole,
       Post(kAuth, Call("1")) + Post(kAuth, Call("2")) + Post(kAuth, Call("3")), "HTTP/1.1 200", "",
       3, false},
      {"no Host", Send::kWhole,
       "POST /cimom HTTP/1.1\r\n" + kCimHeaders + kAuth + "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a header over the limit", Send::kWhole,
       Post(kAuth + "X-Pad: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 431"},
      {"M-POST", Send::kWhole, Post(kAuth, body, true, "M-POST /cimom HTTP/1.1"), "HTTP/1.1 501",
       "CIMError: unsupported-operation"},
      {"GET on /cimom", Send::kWhole, "GET /cimom HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405",
       "Allow: POST"},
      {"OPTIONS on /cimom", Send::kWhole, "OPTIONS /cimom HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405", "Allow: POST"},
      {"another path", Send::kWhole, Post(kAuth, body, true, "POST /other HTTP/1.1"),
       "HTTP/1.1 404"},
      {"wrong CIMOperation", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Type: application/xml\r\n"
       "CIMOperation: MethodRequest\r\nCIMMethod: EnumerateInstanceNames\r\n" +
           kAuth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.1 400", "CIMError: unsupported-operation", 1, false},
      {"CIMObject names another namespace", Send::kWhole,
       Post(kAuth + "CIMObject: root%2Fcimv2\r\n"), "HTTP/1.1 400", "CIMError: header-mismatch", 1,
       false},
      {"text/plain body", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nCIMOperation: "
       "MethodCall\r\nCIMMethod: EnumerateInstanceNames\r\n" +
           kAuth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.1 415"},
      {"XML in another charset", Send::kWhole,
       "POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=iso-8859-1\r\n"
       "CIMOperation: MethodCall\r\nCIMMethod: EnumerateInstanceNames\r\n" +
           kAuth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.1 415"},
      {"a second server on the port", Send::kSecondServer, "", ""},
  };

  ExpectServed("the start");  // warms the process up before memory is measured
  const long resident_at_start = ResidentKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.how == Send::kTls ? tls_.http->port() : plain_.http->port());
    ASSERT_TRUE(client.connected());
    const auto started = Clock::now();
    std::vector<std::unique_ptr<RawClient>> crowd;
    switch (c.how) {
      case Send::kWhole:
        client.Send(c.request);
        break;
      case Send::kDrip:
        client.Drip(c.request, milliseconds(50), milliseconds(4000));
        break;
      case Send::kHeadThenDrip: {
        const std::size_t body_at = c.request.find("\r\n\r\n") + 4;
        client.Send(c.request.substr(0, body_at));
        client.Drip(c.request.substr(body_at), milliseconds(50), milliseconds(4000));
        break;
      }
      case Send::kFlood: {
        client.Send(c.request);
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        std::size_t sent = 0;
        // As a client that reads while it sends: it stops once an answer
        // comes.
        while (sent < (64u << 20) && !client.Readable() && client.Send(chunk)) sent += chunk.size();
        EXPECT_LT(sent, 32u << 20) << "the server read on past the limit";
        break;
      }
      case Send::kTls:
        client.Send(std::string("\x16\x03\x01", 3));
        break;
      case Send::kCrowd:
        for (int i = 0; i < 200; ++i) {
          crowd.push_back(std::make_unique<RawClient>(plain_.http->port(), "127.0.0.2"));
          crowd.back()->Send("POST /cimom HTTP/1.1\r\nHost: x\r\n");
        }
        client.Send(c.request);
        break;
      case Send::kSecondServer: {
        HttpServerOptions same = Options();
        same.port = plain_.http->port();
        HttpServer second(same, dispatcher_, users_);
        std::string error;
        EXPECT_FALSE(second.Bind(&error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
        break;
      }
    }
    if (c.how != Send::kSecondServer) {
      const std::string& got = client.Read(c.answers, milliseconds(4000));
      if (c.status.empty()) {
        EXPECT_EQ(got, "") << "no answer, the connection is cut";
        EXPECT_TRUE(client.Closed(milliseconds(100)));
        // Within the deadline (one second) and some slack, not whenever the
        // client stops.
        EXPECT_LT(Clock::now() - started, milliseconds(3000));
      } else {
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 400);
        EXPECT_EQ(client.Answers(), c.answers) << got.substr(0, 400);
        if (!c.header.empty()) {
          EXPECT_NE(got.find(c.header + "\r\n"), std::string::npos) << got;
        }
        EXPECT_EQ(client.Closed(milliseconds(c.closes ? 1500 : 100)), c.closes);
      }
      if (c.answers > 1) {
        // In the order they were sent.
        const std::size_t first = got.find("MESSAGE ID=\"1\"");
        const std::size_t second = got.find("MESSAGE ID=\"2\"");
        const std::size_t third = got.find("MESSAGE ID=\"3\"");
        EXPECT_TRUE(first < second && second < third && third != std::string::npos);
      }
      if (c.how == Send::kCrowd) {
        EXPECT_LT(Clock::now() - started, milliseconds(2000)) << "the normal client waited";
        int refused = 0;
        for (auto& silent : crowd) {
          silent->Read(1, milliseconds(50));
          refused += silent->Received().rfind("HTTP/1.1 503", 0) == 0 ? 1 : 0;
        }
        // Beyond the cap of one client address, refused at once.
        EXPECT_GE(refused, 200 - 16 - 5);
      }
    }
    crowd.clear();
    ExpectServed(c.name);
    if (kResidentGrowthKiB > 0) {
      EXPECT_LT(ResidentKiB() - resident_at_start, kResidentGrowthKiB) << "memory stays bounded";
    }
  }
}

}  // namespace
}  // namespace zx::cimxml::test
