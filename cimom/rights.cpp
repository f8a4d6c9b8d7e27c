#include "cimom/rights.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "compat/com/hresult.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"

namespace zx::rights {

namespace {

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ParseRights(std::string_view text, unsigned* out) {
  unsigned rights = kNone;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::wstring word =
        zx::text::ToLower(zx::text::FromUtf8(text.substr(start, comma - start)));
    if (word == L"read") {
      rights |= kRead;
    } else if (word == L"write") {
      rights |= kWrite;
    } else if (word == L"execute") {
      rights |= kExecute;
    } else if (word == L"metrics") {
      rights |= kMetrics;
    } else if (word == L"all") {
      rights |= kAll;
    } else if (word != L"none") {
      return false;
    }
    start = comma + 1;
  }
  *out = rights;
  return true;
}

// Answers of the host's user database, kept for a few seconds: a lookup
// can cost dozens of file opens (NSS modules), and a busy server asks the
// same few questions for every request. A changed group membership counts
// within kMembershipLifetime.
constexpr auto kMembershipLifetime = std::chrono::seconds(5);
constexpr std::size_t kMembershipEntries = 1024;

bool CachedLookup(const std::wstring& key, const std::function<bool()>& ask) {
  struct Answer {
    bool value;
    std::chrono::steady_clock::time_point expires;
  };
  static std::mutex mutex;
  static std::map<std::wstring, Answer> answers;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    auto it = answers.find(key);
    if (it != answers.end() && now < it->second.expires) return it->second.value;
  }
  const bool value = ask();
  std::lock_guard lock(mutex);
  if (answers.size() >= kMembershipEntries) answers.clear();
  answers[key] = {value, now + kMembershipLifetime};
  return value;
}

bool IsRoot(std::wstring_view user) {
  return CachedLookup(L"root?" + std::wstring(user), [&] { return platform::IsSuperUser(user); });
}

bool InGroup(std::wstring_view user, std::wstring_view group) {
  return CachedLookup(L"group?" + std::wstring(user) + L"\n" + std::wstring(group),
                      [&] { return platform::IsMemberOfGroup(user, group); });
}

bool NamespaceEquals(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b,
                     std::size_t count) {
  if (a.size() != count || b.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!wmi::NamesEqual(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool Policy::Parse(std::string_view text, Policy* out, std::string* error) {
  Policy policy;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> words = Words(line);
    if (words.empty() || words.front().front() == '#') continue;
    const auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    if (words.front() == "admin-group") {
      if (words.size() != 2) return fail("admin-group takes one group name");
      policy.admin_group_ = zx::text::FromUtf8(words[1]);
      continue;
    }
    if (words.size() != 3) return fail("expected NAMESPACE PRINCIPAL RIGHTS");
    Rule rule;
    if (!wmi::SplitNamespace(zx::text::FromUtf8(words[0]), &rule.name_space)) {
      return fail("bad namespace " + std::string(words[0]));
    }
    rule.principal = zx::text::FromUtf8(words[1]);
    if (rule.principal == L"@") return fail("a group needs a name after @");
    if (!ParseRights(words[2], &rule.rights)) {
      return fail("rights are read, write, execute, metrics, all or none, not " +
                  std::string(words[2]));
    }
    policy.rules_.push_back(std::move(rule));
  }
  *out = std::move(policy);
  return true;
}

bool Policy::Load(const std::filesystem::path& file, Policy* out, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    *out = Policy();
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + file.string();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!Parse(text.str(), out, error)) {
    if (error != nullptr) *error = file.string() + ", " + *error;
    return false;
  }
  return true;
}

unsigned Policy::RightsOf(std::wstring_view user, bool authenticated,
                          std::wstring_view name_space) const {
  const unsigned ceiling = authenticated ? kAll : kRead;
  if (authenticated && !user.empty() && (IsRoot(user) || InGroup(user, admin_group_))) {
    return ceiling;
  }
  std::vector<std::wstring> target;
  if (!wmi::SplitNamespace(name_space, &target)) return kNone;
  // The nearest namespace on the way up that has rules decides.
  for (std::size_t depth = target.size(); depth > 0; --depth) {
    bool any = false;
    unsigned rights = kNone;
    for (const Rule& rule : rules_) {
      if (!NamespaceEquals(rule.name_space, target, depth)) continue;
      any = true;
      const bool applies =
          rule.principal == L"*" ||
          (rule.principal.front() == L'@'
               ? (authenticated &&
                  platform::IsMemberOfGroup(user, std::wstring_view(rule.principal).substr(1)))
               : (!user.empty() && wmi::NamesEqual(rule.principal, user)));
      if (applies) rights |= rule.rights;
    }
    if (any) return rights & ceiling;
  }
  return kRead & ceiling;
}

std::filesystem::path DefaultRightsFile() { return platform::StateRoot() / "etc" / "rights"; }

namespace {

struct CachedPolicy {
  bool valid = false;  // parsed; otherwise everyone but root is refused
  std::string error;
  Policy policy;
  std::int64_t mtime_ns = -1;
  std::int64_t size = -1;
  bool existed = false;
};

}  // namespace

HRESULT CheckAccess(const std::filesystem::path& file, std::wstring_view name_space,
                    unsigned needed, const platform::CallContext& context) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const CachedPolicy>> cache;

  struct stat info {};
  const bool exists = ::stat(file.c_str(), &info) == 0;
  const std::int64_t mtime =
      exists ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec
             : -1;
  const std::int64_t size = exists ? static_cast<std::int64_t>(info.st_size) : -1;
  std::shared_ptr<const CachedPolicy> current;
  {
    std::lock_guard lock(mutex);
    auto it = cache.find(file);
    if (it != cache.end() && it->second->existed == exists && it->second->mtime_ns == mtime &&
        it->second->size == size) {
      current = it->second;
    }
  }
  if (!current) {
    auto loaded = std::make_shared<CachedPolicy>();
    loaded->existed = exists;
    loaded->mtime_ns = mtime;
    loaded->size = size;
    loaded->valid = Policy::Load(file, &loaded->policy, &loaded->error);
    std::lock_guard lock(mutex);
    cache[file] = loaded;
    current = std::move(loaded);
  }
  if (!current->valid) {
    const bool root = context.authenticated && IsRoot(context.user);
    return root ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
  }
  const unsigned held = current->policy.RightsOf(context.user, context.authenticated, name_space);
  return (held & needed) == needed && needed != kNone ? WBEM_S_NO_ERROR : WBEM_E_ACCESS_DENIED;
}

}  // namespace zx::rights
