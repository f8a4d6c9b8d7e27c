// The CIM-XML client against zxcimd's HTTP front and dispatcher over an
// in-memory namespace: what goes out as IWbemServices calls comes back the
// same.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "compat/wmi/cim_value.h"
#include "server/client/cim_client.h"
#include "server/http_server.h"
#include "tests/server/cim_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimxml::test {
namespace {

class CimClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxcimd-client");
    dir_ = scratch_->path();
    std::string error;
    ASSERT_TRUE(SetUserPassword(dir_ / "users", "alice", "s3cret", &error)) << error;
    auto users = std::make_shared<UsersFile>(dir_ / "users");
    ASSERT_TRUE(users->Load(&error));
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    s.AddClass(NumClass());
    auto one = s.Spawn(L"ZX_Demo");
    PutValue(one.Get(), L"InstanceID", com::Variant(L"QRT:1"));
    PutValue(one.Get(), L"Capacity", com::Variant(L"18446744073709551615"));
    PutValue(one.Get(), L"LastSeen", com::Variant(L"20240131123045.123456+060"));
    PutValue(one.Get(), L"Tags", StringArray({L"alpha", L"beta, gamma"}));
    PutValue(one.Get(), L"Note", com::Variant(L"say \"hi\" & <bye>"));
    PutValue(one.Get(), L"Owner",
             com::Variant(L"\\\\TESTHOST\\root\\QRT:ZX_Demo.InstanceID=\"QRT:2\""));
    s.Store(one);
    auto num = s.Spawn(L"ZX_Num");
    PutValue(num.Get(), L"Id", com::Variant(4000000000u));
    PutValue(num.Get(), L"Flag", com::Variant(false));
    PutValue(num.Get(), L"Delta", com::Variant(-5));
    s.Store(num);

    HttpServerOptions options;
    options.port = 0;
    server_ = std::make_unique<HttpServer>(options, dispatcher_, users);
    ASSERT_TRUE(server_->Bind(&error)) << error;
    thread_ = std::thread([this] { server_->Serve(); });
    ASSERT_TRUE(ParseServerUrl("http://alice:s3cret@127.0.0.1:" + std::to_string(server_->port()),
                               &options_, &error))
        << error;
    ASSERT_EQ(ConnectRemote(options_, L"root/QRT", &remote_), S_OK);
  }
  void TearDown() override {
    remote_ = nullptr;
    server_->Stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  static std::wstring Text(IWbemClassObject* object, const wchar_t* name) {
    com::Variant value;
    CIMTYPE type = 0;
    if (FAILED(object->Get(name, 0, &value, &type, nullptr))) return L"<missing>";
    return wmi::FormatMofValue(value, type);
  }

  FakeBackend backend_;
  Dispatcher dispatcher_{backend_};
  std::optional<::zx::test::ScratchDir> scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  ClientOptions options_;
  com::ComPtr<IWbemServices> remote_;
};

TEST_F(CimClientTest, InstancesComeBackWithTheirValuesAndTypes) {
  com::ComPtr<IEnumWbemClassObject> enumerator;
  com::Bstr demo(L"ZX_Demo");
  ASSERT_EQ(remote_->CreateInstanceEnum(demo.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator),
            S_OK);
  IWbemClassObject* objects[4] = {};
  ULONG returned = 0;
  enumerator->Next(WBEM_INFINITE, 4, objects, &returned);
  ASSERT_EQ(returned, 1u);
  com::ComPtr<IWbemClassObject> one = com::AdoptRef(objects[0]);
  EXPECT_EQ(Text(one.Get(), L"InstanceID"), L"\"QRT:1\"");
  EXPECT_EQ(Text(one.Get(), L"Capacity"), L"18446744073709551615");
  EXPECT_EQ(Text(one.Get(), L"LastSeen"), L"\"20240131123045.123456+060\"");
  EXPECT_EQ(Text(one.Get(), L"Tags"), L"{\"alpha\", \"beta, gamma\"}");
  EXPECT_EQ(Text(one.Get(), L"Note"), L"\"say \\\"hi\\\" & <bye>\"");
  EXPECT_EQ(Text(one.Get(), L"Level"), L"NULL");
  com::Variant owner;
  one->Get(L"Owner", 0, &owner, nullptr, nullptr);
  wmi::ObjectPath path;
  ASSERT_EQ(wmi::ParseObjectPath(owner.bstrVal, &path), S_OK);
  EXPECT_EQ(wmi::FormatRelativePath(path), L"ZX_Demo.InstanceID=\"QRT:2\"");
  EXPECT_EQ(path.NamespaceText(), L"root\\QRT");

  com::ComPtr<IWbemClassObject> num;
  com::Bstr num_path(L"ZX_Num.Flag=FALSE,Id=4000000000");
  ASSERT_EQ(remote_->GetObject(num_path.Get(), 0, nullptr, &num, nullptr), S_OK)
      << LastRemoteError();
  EXPECT_EQ(Text(num.Get(), L"Delta"), L"-5");
  EXPECT_EQ(Text(num.Get(), L"Id"), L"4000000000");
  EXPECT_EQ(Text(num.Get(), L"__RELPATH"), L"\"ZX_Num.Flag=FALSE,Id=4000000000\"");
}

TEST_F(CimClientTest, ClassesKeepKeysAndMethods) {
  com::ComPtr<IWbemClassObject> klass;
  com::Bstr demo(L"ZX_Demo");
  ASSERT_EQ(remote_->GetObject(demo.Get(), 0, nullptr, &klass, nullptr), S_OK);
  const auto definition = wmi::GetClassDefinition(klass.Get());
  ASSERT_TRUE(definition);
  ASSERT_EQ(definition->KeyProperties().size(), 1u);
  EXPECT_EQ(definition->KeyProperties()[0]->name, L"InstanceID");
  EXPECT_TRUE(definition->FindProperty(L"Level")->qualifiers.IsTrue(L"write"));
  EXPECT_EQ(definition->FindProperty(L"Owner")->type, CIM_REFERENCE);
  const wmi::MethodDefinition* repair = definition->FindMethod(L"Repair");
  ASSERT_NE(repair, nullptr);
  ASSERT_TRUE(repair->in_signature);
  EXPECT_EQ(repair->in_signature->FindProperty(L"Steps")->type, CIM_STRING | CIM_FLAG_ARRAY);
  EXPECT_EQ(repair->out_signature->FindProperty(L"ReturnValue")->type, CIM_UINT32);
  EXPECT_NE(repair->out_signature->FindProperty(L"Detail"), nullptr);
}

TEST_F(CimClientTest, PutAndMethodsReachTheProvider) {
  com::ComPtr<IWbemClassObject> one;
  com::Bstr path(L"ZX_Demo.InstanceID=\"QRT:1\"");
  ASSERT_EQ(remote_->GetObject(path.Get(), 0, nullptr, &one, nullptr), S_OK);
  PutValue(one.Get(), L"Level", com::Variant(9));
  ASSERT_EQ(remote_->PutInstance(one.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK)
      << LastRemoteError();
  EXPECT_EQ(Text(backend_.services().last_put().Get(), L"Level"), L"9");
  // A change the class does not allow is refused by the server with its reason.
  PutValue(one.Get(), L"Capacity", com::Variant(L"1"));
  EXPECT_EQ(remote_->PutInstance(one.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_NE(LastRemoteError().find("read-only"), std::string::npos) << LastRemoteError();

  backend_.services().SetMethodHandler(
      [&](const std::wstring&, const std::wstring&, IWbemClassObject* in, IWbemClassObject** out) {
        com::Variant reason;
        in->Get(L"Reason", 0, &reason, nullptr, nullptr);
        com::ComPtr<IWbemClassObject> signature;
        backend_.services().FindClass(L"ZX_Demo")->GetMethod(L"Repair", 0, nullptr, &signature);
        signature->SpawnInstance(0, out);
        PutValue(*out, L"ReturnValue", com::Variant(4));
        PutValue(*out, L"Detail", com::Variant(std::wstring(L"got ") + reason.bstrVal));
        return S_OK;
      });
  com::ComPtr<IWbemClassObject> in_signature;
  com::ComPtr<IWbemClassObject> klass;
  com::Bstr demo(L"ZX_Demo");
  ASSERT_EQ(remote_->GetObject(demo.Get(), 0, nullptr, &klass, nullptr), S_OK);
  klass->GetMethod(L"Repair", 0, &in_signature, nullptr);
  com::ComPtr<IWbemClassObject> in;
  in_signature->SpawnInstance(0, &in);
  PutValue(in.Get(), L"Reason", com::Variant(L"disk <full> & \"hot\""));
  com::ComPtr<IWbemClassObject> out;
  com::Bstr method(L"Repair");
  ASSERT_EQ(remote_->ExecMethod(path.Get(), method.Get(), 0, nullptr, in.Get(), &out, nullptr),
            S_OK)
      << LastRemoteError();
  EXPECT_EQ(Text(out.Get(), L"ReturnValue"), L"4");
  EXPECT_EQ(Text(out.Get(), L"Detail"), L"\"got disk <full> & \\\"hot\\\"\"");
}

TEST_F(CimClientTest, FailuresCarryTheirCodeAndReason) {
  com::ComPtr<IWbemClassObject> object;
  com::Bstr missing(L"ZX_Demo.InstanceID=\"QRT:9\"");
  EXPECT_EQ(remote_->GetObject(missing.Get(), 0, nullptr, &object, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(LastRemoteError().rfind("CIM_ERR_NOT_FOUND: ", 0), 0u) << LastRemoteError();
  com::Bstr unknown(L"ZX_Nothing");
  EXPECT_EQ(remote_->GetObject(unknown.Get(), 0, nullptr, &object, nullptr), WBEM_E_NOT_FOUND);

  ClientOptions wrong = options_;
  wrong.password = "guess";
  com::ComPtr<IWbemServices> refused;
  ASSERT_EQ(ConnectRemote(wrong, L"root\\QRT", &refused), S_OK);
  com::Bstr demo(L"ZX_Demo");
  EXPECT_EQ(refused->GetObject(demo.Get(), 0, nullptr, &object, nullptr), WBEM_E_ACCESS_DENIED);

  ClientOptions nowhere = options_;
  nowhere.port = 1;  // nothing listens on the loopback port 1 here
  com::ComPtr<IWbemServices> unreachable;
  ASSERT_EQ(ConnectRemote(nowhere, L"root\\QRT", &unreachable), S_OK);
  EXPECT_EQ(unreachable->GetObject(demo.Get(), 0, nullptr, &object, nullptr),
            WBEM_E_TRANSPORT_FAILURE);
}

TEST(CimClientUrl, ParsesServerUrls) {
  const struct {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://h", true, false, "h", 5988, "", ""},
      {"https://h/", true, true, "h", 5989, "", ""},
      {"http://alice:p@ss@h:7", true, false, "h", 7, "alice", "p@ss"},
      {"https://alice@[::1]:5990", true, true, "::1", 5990, "alice", ""},
      {"ftp://h", false, false, "", 0, "", ""},
      {"http://h:0", false, false, "", 0, "", ""},
      {"http://h:99999", false, false, "", 0, "", ""},
      {"http://h/root/QRT", false, false, "", 0, "", ""},
      {"http://:pw@h", false, false, "", 0, "", ""},
      {"http://", false, false, "", 0, "", ""},
      {"http://[[h]:8", false, false, "", 0, "", ""},
      {"http://my host", false, false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    std::string error;
    ASSERT_EQ(ParseServerUrl(c.url, &options, &error), c.ok) << c.url << " " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.https, c.https) << c.url;
    EXPECT_EQ(options.host, c.host) << c.url;
    EXPECT_EQ(options.port, c.port) << c.url;
    EXPECT_EQ(options.user, c.user) << c.url;
    EXPECT_EQ(options.password, c.password) << c.url;
  }
}

}  // namespace
}  // namespace zx::cimxml::test

#include "tests/server/tls_fixture.h"

namespace zx::cimxml::test {
namespace {

TEST(CimClientTls, HttpsWithTheServersOwnCertificate) {
  const ::zx::test::ScratchDir scratch("zxcimd-tls");
  const std::filesystem::path& dir = scratch.path();
  ASSERT_TRUE(MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  std::string error;
  ASSERT_TRUE(SetUserPassword(dir / "users", "alice", "s3cret", &error));
  auto users = std::make_shared<UsersFile>(dir / "users");
  ASSERT_TRUE(users->Load(&error));
  FakeBackend backend;
  backend.services().AddClass(DemoClass());
  Dispatcher dispatcher(backend);
  HttpServerOptions options;
  options.port = 0;
  options.tls_certificate = (dir / "cert.pem").string();
  options.tls_private_key = (dir / "key.pem").string();
  HttpServer server(options, dispatcher, users);
  ASSERT_TRUE(server.Bind(&error)) << error;
  EXPECT_TRUE(server.tls());
  std::thread thread([&] { server.Serve(); });

  const auto get_class = [&](ClientOptions client) {
    com::ComPtr<IWbemServices> remote;
    EXPECT_EQ(ConnectRemote(client, L"root\\QRT", &remote), S_OK);
    com::ComPtr<IWbemClassObject> klass;
    com::Bstr demo(L"ZX_Demo");
    return remote->GetObject(demo.Get(), 0, nullptr, &klass, nullptr);
  };
  ClientOptions client;
  ASSERT_TRUE(ParseServerUrl("https://alice:s3cret@127.0.0.1:" + std::to_string(server.port()),
                             &client, &error));
  client.ca_file = (dir / "cert.pem").string();
  EXPECT_EQ(get_class(client), S_OK) << LastRemoteError();
  // Without the certificate as authority the server is not trusted...
  ClientOptions untrusted = client;
  untrusted.ca_file.clear();
  EXPECT_EQ(get_class(untrusted), WBEM_E_TRANSPORT_FAILURE);
  // ...unless told to accept any certificate.
  untrusted.verify = false;
  EXPECT_EQ(get_class(untrusted), S_OK) << LastRemoteError();
  // Plain HTTP to the TLS port gets no answer it can use.
  ClientOptions plain = client;
  plain.https = false;
  EXPECT_EQ(get_class(plain), WBEM_E_TRANSPORT_FAILURE);

  server.Stop();
  thread.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zx::cimxml::test
