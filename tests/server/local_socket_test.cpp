// The local (Unix-domain) socket of zxcimd's HTTP front and the CIM-XML
// client over it: the peer's credentials name the client, the principal
// hook decides who the request runs as, and the socket file is the
// server's own (mode, stale and live files, removal at the stop).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "compat/com/bstr.h"
#include "server/client/cim_client.h"
#include "server/http_server.h"
#include "tests/server/cim_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml::test {
namespace {

// Notes the user each request runs as, then asks the fake namespace.
class RecordingBackend final : public Backend {
 public:
  explicit RecordingBackend(Backend& inner) : inner_(inner) {}
  HRESULT Connect(std::wstring_view name_space, IWbemServices** out) override {
    if (auto context = platform::CurrentCallContext()) {
      std::lock_guard lock(mutex_);
      users_.push_back(context->user);
      levels_.push_back(context->level);
    }
    return inner_.Connect(name_space, out);
  }
  HRESULT Associations(IWbemServices* services, std::wstring_view name_space,
                       const wmi::ObjectPath& object, const AssociationQuery& query,
                       std::vector<com::ComPtr<IWbemClassObject>>* out) override {
    return inner_.Associations(services, name_space, object, query, out);
  }
  std::vector<std::wstring> users() {
    std::lock_guard lock(mutex_);
    return users_;
  }
  std::vector<platform::ImpersonationLevel> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  Backend& inner_;
  std::mutex mutex_;
  std::vector<std::wstring> users_;
  std::vector<platform::ImpersonationLevel> levels_;
};

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    socket_ = (dir_ / "cimxml.socket").string();
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    auto one = s.Spawn(L"ZX_Demo");
    PutValue(one.Get(), L"InstanceID", com::Variant(L"QRT:1"));
    s.Store(one);
  }
  void TearDown() override { Stop(); }

  // A server on the local socket only; `principal` empty: the default.
  bool Start(LocalPrincipal principal = {}, std::string* error = nullptr) {
    HttpServerOptions options;
    options.host = "";
    options.unix_socket = socket_;
    options.keep_alive = std::chrono::milliseconds(200);
    options.local_principal = std::move(principal);
    options.access_log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<HttpServer>(options, dispatcher_, nullptr);
    std::string why;
    if (!server_->Bind(&why)) {
      if (error != nullptr) *error = why;
      return false;
    }
    thread_ = std::thread([this] { server_->Serve(); });
    return true;
  }
  void Stop() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  com::ComPtr<IWbemServices> Client(ClientOptions options = {}) {
    options.unix_socket = socket_;
    com::ComPtr<IWbemServices> services;
    EXPECT_EQ(ConnectRemote(options, L"root\\QRT", &services), S_OK);
    return services;
  }

  static HRESULT Enumerate(IWbemServices* services, ULONG* count) {
    com::ComPtr<IEnumWbemClassObject> enumerator;
    com::Bstr demo(L"ZX_Demo");
    HRESULT hr =
        services->CreateInstanceEnum(demo.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
    *count = 0;
    while (SUCCEEDED(hr)) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
      if (returned == 0) break;
      object->Release();
      ++*count;
    }
    return hr;
  }

  FakeBackend backend_;
  RecordingBackend recording_{backend_};
  Dispatcher dispatcher_{recording_};
  ::zx::test::ScratchDir scratch_{"zxcimd-local"};
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(LocalSocketTest, ThePeersCredentialsNameTheClient) {
  ASSERT_TRUE(Start());
  struct stat file {};
  ASSERT_EQ(::lstat(socket_.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  auto services = Client();
  ULONG count = 0;
  ASSERT_EQ(Enumerate(services.Get(), &count), S_OK) << LastRemoteError();
  EXPECT_EQ(count, 1u);
  // The kept connection, closed by the server while idle, is opened again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(Enumerate(services.Get(), &count), S_OK) << LastRemoteError();
  EXPECT_EQ(count, 1u);

  // Every request (the class fetch among them) ran as this process's user.
  const std::vector<std::wstring> users = recording_.users();
  ASSERT_GE(users.size(), 2u);
  for (const std::wstring& user : users) EXPECT_EQ(user, platform::ProcessUser());
  for (auto level : recording_.levels()) {
    EXPECT_EQ(level, platform::ImpersonationLevel::kImpersonate);
  }
  services = nullptr;
  Stop();
  std::lock_guard lock(log_mutex_);
  EXPECT_NE(log_.find(" local " + text::ToUtf8(platform::ProcessUser()) + " \"POST /cimom\" "),
            std::string::npos)
      << log_;
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the stop removes the socket file";
}

TEST_F(LocalSocketTest, ThePrincipalHookSeesThePeerAndTheHeadersAndMayRefuse) {
  std::mutex mutex;
  std::vector<LocalPeer> peers;
  ASSERT_TRUE(Start([&](const LocalPeer& peer, const HeaderLookup& header,
                        platform::CallContext* context, std::string* refusal) {
    {
      std::lock_guard lock(mutex);
      peers.push_back(peer);
    }
    const std::string level = header("X-Level");
    if (level == "refuse") {
      *refusal = "not you";
      return false;
    }
    context->user = L"carried";
    context->authenticated = true;
    context->level = level == "identify" ? platform::ImpersonationLevel::kIdentify
                                         : platform::ImpersonationLevel::kImpersonate;
    return true;
  }));
  ClientOptions identify;
  identify.extra_headers = {{"X-Level", "identify"}};
  ULONG count = 0;
  ASSERT_EQ(Enumerate(Client(identify).Get(), &count), S_OK) << LastRemoteError();
  const std::size_t served = recording_.users().size();
  ASSERT_GE(served, 1u);
  for (const std::wstring& user : recording_.users()) EXPECT_EQ(user, L"carried");
  for (auto level : recording_.levels()) {
    EXPECT_EQ(level, platform::ImpersonationLevel::kIdentify);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(peers.size(), 1u);
    EXPECT_EQ(peers[0].uid, ::getuid());
    EXPECT_EQ(peers[0].gid, ::getgid());
    EXPECT_EQ(peers[0].pid, ::getpid());
  }

  ClientOptions refused;
  refused.extra_headers = {{"X-Level", "refuse"}};
  EXPECT_EQ(Enumerate(Client(refused).Get(), &count), WBEM_E_ACCESS_DENIED);
  EXPECT_NE(LastRemoteError().find("403"), std::string::npos) << LastRemoteError();
  EXPECT_EQ(recording_.users().size(), served) << "a refused request reaches no backend";
}

TEST_F(LocalSocketTest, AStaleSocketFileIsReplacedALiveOneIsNot) {
  // Left by a server that is gone: bound, never listened on.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(stale);
  std::string error;
  ASSERT_TRUE(Start({}, &error)) << error;

  HttpServerOptions second;
  second.host = "";
  second.unix_socket = socket_;
  HttpServer other(second, dispatcher_, nullptr);
  EXPECT_FALSE(other.Bind(&error));
  EXPECT_NE(error.find("another server answers there"), std::string::npos) << error;
  ULONG count = 0;
  EXPECT_EQ(Enumerate(Client().Get(), &count), S_OK) << "the first server still serves";
  Stop();

  // Not a socket: left alone.
  std::filesystem::remove(socket_);
  { std::ofstream(socket_) << "data"; }
  HttpServer third(second, dispatcher_, nullptr);
  EXPECT_FALSE(third.Bind(&error));
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(socket_));
}

TEST_F(LocalSocketTest, NoServerIsATransportFailure) {
  ULONG count = 0;
  EXPECT_EQ(Enumerate(Client().Get(), &count), WBEM_E_TRANSPORT_FAILURE);
  EXPECT_NE(LastRemoteError().find(socket_), std::string::npos) << LastRemoteError();
}

}  // namespace
}  // namespace zx::cimxml::test
