// Namespace rights: who may read, write and execute in which namespace.
// The file format is documented for users in zxcimd(8), RIGHTS FILE.
//
// A rights file holds one rule a line (blank lines and lines starting with
// '#' are skipped):
//
//   admin-group GROUP                    the group whose members hold every right
//   NAMESPACE  PRINCIPAL  RIGHTS         a rule
//
// NAMESPACE is written with '\' or '/' ("root\QRT", "root/QRT"); PRINCIPAL
// is a user name, "@group" for the members of a group, or "*" for every
// client; RIGHTS is a comma-separated list of read, write, execute, metrics,
// all and none. Names compare without regard to case. `metrics` lets a
// client scrape zxcimd's /metrics; the server checks it in root\QRT (so a
// rule on root grants it too, as long as root\QRT has no rules of its own).
//
// How a request is decided:
//  - root (uid 0) and the members of the admin group hold every right, in
//    every namespace, whatever the rules say (they cannot lock themselves
//    out);
//  - otherwise the rules of the namespace itself decide if it has any, else
//    those of its nearest ancestor that has any: the client holds the union
//    of the rights of every rule naming it, its groups or "*";
//  - where no namespace on the way up has a rule, everyone reads;
//  - a client that did not authenticate never holds more than read.
// The impersonation level a client allows is not looked at here: the
// providers' own gates decide what an identify-level client may have done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/security.h"

namespace zx::rights {

enum Right : unsigned {
  kNone = 0,
  kRead = 1,
  kWrite = 2,
  kExecute = 4,
  kMetrics = 8,
  kAll = kRead | kWrite | kExecute | kMetrics,
};

// The admin group when a file names none.
inline constexpr std::wstring_view kDefaultAdminGroup = L"zxwmi-admin";

struct Rule {
  std::vector<std::wstring> name_space;  // components, as written
  std::wstring principal;                // "alice", "@ops", "*"
  unsigned rights = kNone;
};

class Policy {
 public:
  // No rules: root and the default admin group hold everything, others read.
  Policy() = default;

  // Parses rights-file text. False with a reason naming the line on bad
  // text; *out is left alone then.
  static bool Parse(std::string_view text, Policy* out, std::string* error);
  // Reads a file; a missing file gives the default policy.
  static bool Load(const std::filesystem::path& file, Policy* out, std::string* error);

  // The rights `user` holds in `name_space` ("root\QRT"); groups are those
  // of the host's user database.
  unsigned RightsOf(std::wstring_view user, bool authenticated, std::wstring_view name_space) const;

  const std::wstring& admin_group() const { return admin_group_; }
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::wstring admin_group_{kDefaultAdminGroup};
  std::vector<Rule> rules_;
};

// The rights file the object manager reads when the host names no other:
// "<state root>/etc/rights".
std::filesystem::path DefaultRightsFile();

// Checks one request against the policy of `file`, re-read whenever the
// file changes (a file that does not parse denies everyone but root).
// WBEM_S_NO_ERROR or WBEM_E_ACCESS_DENIED. `needed` is one Right.
HRESULT CheckAccess(const std::filesystem::path& file, std::wstring_view name_space,
                    unsigned needed, const platform::CallContext& context);

}  // namespace zx::rights
