// The CIM-XML client: a namespace of a remote CIM server (DMTF DSP0200
// over HTTP, HTTPS or a local socket) behind IWbemServices, so that
// whatever works on the embedded object manager works remotely too.
//
//   zx::cimxml::ClientOptions options;
//   zx::cimxml::ParseServerUrl("https://alice@host:5989", &options, &error);
//   options.password = ...;                  // ZXWMI_PASSWORD or a prompt
//   ComPtr<IWbemServices> services;
//   zx::cimxml::ConnectRemote(options, L"root\\QRT", &services);
//
// Operations and what goes on the wire:
//   GetObject            class path: GetClass; instance path: GetInstance
//   CreateInstanceEnum   EnumerateInstances (WBEM_FLAG_SHALLOW keeps only
//                        instances of the class itself)
//   CreateClassEnum      EnumerateClasses
//   ExecQuery            ExecQuery with the query text as it stands
//                        (ASSOCIATORS OF and REFERENCES OF included)
//   PutInstance          ModifyInstance; CreateInstance for
//                        WBEM_FLAG_CREATE_ONLY, or when the instance does
//                        not exist and the flags allow creating it
//   DeleteInstance       DeleteInstance
//   ExecMethod           the extrinsic method call, parameters typed by the
//                        class's method definition
// The asynchronous forms run the same call and report to the sink before
// they return. Class definitions are fetched once per connection.
//
// A CIM error comes back as the WMI code it stands for (CIM_ERR_NOT_FOUND
// as WBEM_E_NOT_FOUND, ...); LastRemoteError() on the same thread gives the
// server's description. HTTP 401 gives WBEM_E_ACCESS_DENIED, a server that
// cannot be reached WBEM_E_TRANSPORT_FAILURE.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"

namespace zx::cimxml {

struct ClientOptions {
  bool https = false;
  std::string host;  // name or address; an IPv6 address without brackets
  int port = 5988;
  std::string user;  // empty: no credentials are sent
  std::string password;
  // HTTPS: verify the server's certificate against `ca_file` (PEM), or the
  // system's certificate store when empty; `verify` false accepts any
  // certificate.
  bool verify = true;
  std::string ca_file;
  int timeout_seconds = 120;
  // Set: the server's local (Unix-domain) socket, used instead of host and
  // port; the server knows the client by its process's credentials, so no
  // user or password is sent.
  std::string unix_socket;
  // Sent with every request, after the protocol's own headers.
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// http[s]://[user[:password]@]host[:port][/] into *out (scheme, host, port
// and, when given, user and password; the default ports are 5988 and
// 5989). False with a reason for anything else.
bool ParseServerUrl(std::string_view url, ClientOptions* out, std::string* error);

// A connection to `name_space` ("root\QRT") of the server. Nothing is sent
// until the first call.
HRESULT ConnectRemote(const ClientOptions& options, std::wstring_view name_space,
                      IWbemServices** out);

// The description of the last failed remote call on this thread ("" after
// a success): the server's ERROR text, an HTTP status, or why the server
// could not be reached.
std::string LastRemoteError();

}  // namespace zx::cimxml
