// The rights file an administrator writes (etc/rights under the root):
// Policy::Parse, and RightsOf over what it parsed.
//
// Input: the file's text.
//
// Checked: a failure names a line and leaves the policy alone; root holds
// every right everywhere; a client that did not authenticate never holds
// more than read; the rights of a rule's own principal in its namespace
// include that rule's rights when the principal is a plain user name.
#include <cstdint>
#include <string>

#include "cimom/rights.h"
#include "fuzz/fuzz_support.h"

namespace r = zx::rights;

namespace {

std::wstring Joined(const std::vector<std::wstring>& parts) {
  std::wstring out;
  for (const auto& part : parts) out += (out.empty() ? L"" : L"\\") + part;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  r::Policy before;
  ZX_FUZZ_CHECK(r::Policy::Parse("root\\x alice read\n", &before, nullptr));
  r::Policy policy = before;
  std::string error;
  if (!r::Policy::Parse(text, &policy, &error)) {
    ZX_FUZZ_CHECK(!error.empty());
    ZX_FUZZ_CHECK(policy.rules().size() == before.rules().size());
    return 0;
  }
  std::size_t checked = 0;
  for (const r::Rule& rule : policy.rules()) {
    if (++checked > 16) break;
    const std::wstring ns = Joined(rule.name_space);
    ZX_FUZZ_CHECK(policy.RightsOf(L"root", true, ns) == r::kAll);
    ZX_FUZZ_CHECK((policy.RightsOf(rule.principal, false, ns) & ~r::kRead) == 0);
    const bool plain_user = !rule.principal.empty() && rule.principal[0] != L'@' &&
                            rule.principal != L"*" && rule.principal != L"root";
    if (plain_user) {
      const unsigned held = policy.RightsOf(rule.principal, true, ns);
      ZX_FUZZ_CHECK((held & rule.rights) == rule.rights);
    }
  }
  return 0;
}
