// The CIM-XML client's reading of what a server answers: HTTP status and
// CIMError, the XML, the response structure, class definitions, instances,
// paths and method results, through the client's IWbemServices as zxwmi
// --url uses it. A small server on a loopback port of this process answers
// each request with the next answer of the input.
//
// Input: operation bytes (which call the client makes), each followed by
// the answers its requests get: a status byte (mostly 200; 401, 403, 400
// with a CIMError header, 500), a length word and the body.
//
// Checked: every call ends with a result (no fault, no hang); a call that
// succeeds hands over objects that carry a class name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/variant.h"
#include "fuzz/fuzz_support.h"
#include "server/client/cim_client.h"

namespace {

std::mutex g_mutex;
zx::fuzz::Input* g_input = nullptr;
// Connections being served; each input waits for its own to end, so that
// nothing of one input is still allocated when the next begins (the leak
// check counts allocations per input).
int g_open = 0;
unsigned g_accepted = 0;
std::condition_variable g_closed;

// Reads one request (headers and a Content-Length body); false at the end
// of the connection.
bool ReadRequest(int fd, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() >= end + 4 + length) {
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    char chunk[8192];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    // The client writes headers and body apart; acknowledging at once
    // spares each request the peer's delayed-acknowledgement wait.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string NextAnswer() {
  std::lock_guard lock(g_mutex);
  static const int kStatuses[] = {200, 200, 200, 200, 200, 401, 403, 400, 500};
  int status = 200;
  std::string body;
  if (g_input != nullptr) {
    status = kStatuses[g_input->Byte() % (sizeof kStatuses / sizeof kStatuses[0])];
    const auto bytes = g_input->Bytes(g_input->Word());
    body.assign(bytes.begin(), bytes.end());
  }
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
  answer += "Content-Type: application/xml; charset=\"utf-8\"\r\n";
  if (status == 400) answer += "CIMError: request-not-valid\r\n";
  if (status == 200) answer += "CIMOperation: MethodResponse\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

void Serve(int fd) {
  {
    std::string buffer;
    while (ReadRequest(fd, buffer)) {
      const std::string answer = NextAnswer();
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  close(fd);
  std::lock_guard lock(g_mutex);
  --g_open;
  g_closed.notify_all();
}

int StartServer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    zx::fuzz::Fail("loopback server", __FILE__, __LINE__);
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread([listener] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      {
        std::lock_guard lock(g_mutex);
        ++g_open;
        ++g_accepted;
      }
      std::thread(Serve, fd).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

void CheckObject(IWbemClassObject* object) {
  if (object == nullptr) return;
  zx::com::Variant class_name;
  if (SUCCEEDED(
          object->Get(L"__CLASS", 0, class_name.ReleaseAndGetAddressOf(), nullptr, nullptr))) {
    ZX_FUZZ_CHECK(class_name.vt == VT_BSTR || class_name.vt == VT_NULL);
  }
}

void Drain(IEnumWbemClassObject* results) {
  if (results == nullptr) return;
  for (int count = 0; count < 10000; ++count) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    if (results->Next(WBEM_INFINITE, 1, &object, &returned) != WBEM_S_NO_ERROR || returned == 0) {
      return;
    }
    zx::com::ComPtr<IWbemClassObject> owned;
    owned.Attach(object);
    CheckObject(owned.Get());
  }
}

void OneCall(std::uint8_t op, IWbemServices* services) {
  zx::com::Bstr cls(L"ZX_Fuzz");
  zx::com::Bstr instance(L"ZX_Fuzz.Name=\"a\"");
  switch (op % 6) {
    case 0: {
      zx::com::ComPtr<IWbemClassObject> object;
      if (SUCCEEDED(services->GetObject(cls.Get(), 0, nullptr, object.ReleaseAndGetAddressOf(),
                                        nullptr))) {
        CheckObject(object.Get());
      }
      break;
    }
    case 1: {
      zx::com::ComPtr<IWbemClassObject> object;
      if (SUCCEEDED(services->GetObject(instance.Get(), 0, nullptr, object.ReleaseAndGetAddressOf(),
                                        nullptr))) {
        CheckObject(object.Get());
      }
      break;
    }
    case 2: {
      zx::com::ComPtr<IEnumWbemClassObject> results;
      if (SUCCEEDED(services->CreateInstanceEnum(cls.Get(), 0, nullptr,
                                                 results.ReleaseAndGetAddressOf()))) {
        Drain(results.Get());
      }
      break;
    }
    case 3: {
      zx::com::Bstr wql(L"WQL");
      zx::com::Bstr text(L"ASSOCIATORS OF {ZX_Fuzz.Name=\"a\"}");
      zx::com::ComPtr<IEnumWbemClassObject> results;
      if (SUCCEEDED(services->ExecQuery(wql.Get(), text.Get(), 0, nullptr,
                                        results.ReleaseAndGetAddressOf()))) {
        Drain(results.Get());
      }
      break;
    }
    case 4: {
      zx::com::Bstr method(L"Run");
      zx::com::ComPtr<IWbemClassObject> out;
      if (SUCCEEDED(services->ExecMethod(instance.Get(), method.Get(), 0, nullptr, nullptr,
                                         out.ReleaseAndGetAddressOf(), nullptr))) {
        CheckObject(out.Get());
      }
      break;
    }
    default: {
      zx::com::ComPtr<IEnumWbemClassObject> results;
      if (SUCCEEDED(
              services->CreateClassEnum(nullptr, 0, nullptr, results.ReleaseAndGetAddressOf()))) {
        Drain(results.Get());
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const int port = StartServer();
  zx::fuzz::Input input(bytes, size);
  {
    std::lock_guard lock(g_mutex);
    g_input = &input;
  }
  unsigned accepted_before = 0;
  {
    std::lock_guard lock(g_mutex);
    accepted_before = g_accepted;
  }
  bool called = false;
  zx::cimxml::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.timeout_seconds = 5;
  zx::com::ComPtr<IWbemServices> services;
  ZX_FUZZ_CHECK(SUCCEEDED(
      zx::cimxml::ConnectRemote(options, L"root\\fuzz", services.ReleaseAndGetAddressOf())));
  for (int step = 0; step < 4; ++step) {
    std::uint8_t op = 0;
    {
      std::lock_guard lock(g_mutex);
      if (input.Empty()) break;
      op = input.Byte();
    }
    OneCall(op, services.Get());
    called = true;
  }
  services.Reset();  // the client closes its connection
  std::unique_lock lock(g_mutex);
  g_input = nullptr;
  g_closed.wait_for(lock, std::chrono::seconds(10),
                    [&] { return g_open == 0 && (!called || g_accepted != accepted_before); });
  return 0;
}
