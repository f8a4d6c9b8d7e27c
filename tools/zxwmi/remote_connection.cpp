// The seam for `zxwmi --url`: a remote connection is a Connection whose Open
// gives an IWbemServices of the server's namespace, served by the CIM-XML
// client (server/client/cim_client.h).
//
//   --url http[s]://[user@]host[:port]
//
// The password comes from $ZXWMI_PASSWORD, else from a prompt on the
// terminal (without echo). A URL that carries one is refused: a command line
// is visible to every user of the host (ps, /proc/PID/cmdline). For https the server's certificate
// is checked against the system's store, or against the PEM file $ZXWMI_CA_FILE names;
// ZXWMI_TLS_NOVERIFY=1 accepts any certificate (a test server's own).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "compat/win32/identity.h"
#include "compat/win32/text.h"
#include "server/client/cim_client.h"
#include "server/service_endpoint.h"
#include "tools/zxwmi/zxwmi.h"

namespace zx::zxwmi {

namespace {

class RemoteConnection final : public Connection {
 public:
  explicit RemoteConnection(cimxml::ClientOptions options) : options_(std::move(options)) {}
  ~RemoteConnection() override {
    std::fill(options_.password.begin(), options_.password.end(), '\0');
  }

  HRESULT Open(const std::wstring& name_space, IWbemServices** out) override {
    return cimxml::ConnectRemote(options_, name_space, out);
  }

 private:
  cimxml::ClientOptions options_;
};

// A line from the terminal without echo; false when there is no terminal.
bool PromptPassword(const std::string& user, std::string* out) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  const std::string prompt = "Password for " + user + ": ";
  (void)!::write(tty, prompt.data(), prompt.size());
  termios saved{};
  const bool terminal = tcgetattr(tty, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSANOW, &quiet);
  }
  std::string line;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') {
    if (c != '\r') line.push_back(c);
  }
  if (terminal) tcsetattr(tty, TCSANOW, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  *out = std::move(line);
  return true;
}

}  // namespace

ServiceConnector ClientServiceConnector() {
  return [](const std::filesystem::path& socket, const std::string& impersonation,
            std::unique_ptr<Connection>* out, std::string* /*error*/) {
    cimxml::ClientOptions options;
    options.unix_socket = socket.string();
    // The service is this computer: its paths name it as the embedded
    // object manager's do.
    options.host = text::ToUtf8(platform::NetBiosName(platform::CurrentHostName()));
    // The service knows this process by its credentials; the level is the
    // one thing the client states.
    options.extra_headers.emplace_back(cimxml::kImpersonationHeader, impersonation);
    *out = std::make_unique<RemoteConnection>(std::move(options));
    return true;
  };
}

RemoteConnector ClientRemoteConnector() {
  return [](const std::string& url, std::unique_ptr<Connection>* out, std::string* error) {
    cimxml::ClientOptions options;
    if (!cimxml::ParseServerUrl(url, &options, error)) return false;
    if (!options.password.empty()) {
      std::fill(options.password.begin(), options.password.end(), '\0');
      *error =
          "a password in the URL is visible to every user of this host; give it in "
          "ZXWMI_PASSWORD or at the prompt";
      return false;
    }
    if (!options.user.empty() && options.password.empty()) {
      if (const char* password = std::getenv("ZXWMI_PASSWORD"); password != nullptr) {
        options.password = password;
      } else if (!PromptPassword(options.user, &options.password)) {
        *error = "no password for " + options.user + ": set ZXWMI_PASSWORD or run on a terminal";
        return false;
      }
    }
    if (const char* ca = std::getenv("ZXWMI_CA_FILE"); ca != nullptr && *ca != '\0') {
      options.ca_file = ca;
    }
    if (const char* noverify = std::getenv("ZXWMI_TLS_NOVERIFY");
        noverify != nullptr && std::string(noverify) == "1") {
      options.verify = false;
    }
    *out = std::make_unique<RemoteConnection>(std::move(options));
    return true;
  };
}

}  // namespace zx::zxwmi
