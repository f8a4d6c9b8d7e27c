// zxwmi listen --listen ADDR:PORT: a CIM-XML indication listener. It takes
// ExportIndication requests (POST with CIMExport: MethodRequest, any path)
// over HTTP, or HTTPS with --tls-cert and --tls-key, answers each with an
// EXPMETHODRESPONSE, and prints every indication as it arrives: -o json
// one object a line (__CLASS, then each property; an embedded object as an
// object, numbers as numbers, arrays as arrays), text as the class name
// and one `Name = value` line a property. It ends after --count
// indications, after --timeout seconds, or on SIGINT/SIGTERM. A request
// that is no ExportIndication gets 400 and is not printed.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

#include "tools/zxwmi/output.h"

namespace zx::zxwmi {

struct ListenOptions {
  std::string listen;  // ADDR:PORT (port 0: any free one)
  Format format = Format::kText;
  std::optional<std::size_t> count;
  std::optional<double> timeout_seconds;
  std::string tls_certificate;
  std::string tls_private_key;
};

// Exit status as for watch: 0 after --count indications, at a time-out
// without --count, or on SIGINT/SIGTERM; 1 when the address cannot be
// listened on or the time-out came before --count indications; 2 for a
// bad address. "zxwmi: listening on URL" goes to `err` once it listens.
int RunListen(const ListenOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zx::zxwmi
