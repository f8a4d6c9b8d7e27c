#include "compat/win32/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/text.h"

namespace {

struct ThreadSecurity {
  std::shared_ptr<const zx::platform::CallContext> context;
  bool impersonating = false;
};

thread_local ThreadSecurity t_security;

// The original's value for the current-thread pseudo handle.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

class Token final : public zx::platform::KernelObject {
 public:
  Token(DWORD access, zx::platform::CallContext client)
      : access_(access), client_(std::move(client)) {}
  DWORD access() const { return access_; }
  const zx::platform::CallContext& client() const { return client_; }

 private:
  DWORD access_;
  zx::platform::CallContext client_;
};

// Room for the user-database functions' string data.
std::size_t UserBufferSize() {
  const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

struct UserRecord {
  uid_t uid;
  gid_t gid;
};

std::optional<UserRecord> LookUpUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buffer(UserBufferSize());
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return UserRecord{pw.pw_uid, pw.pw_gid};
  }
  return std::nullopt;
}

std::optional<gid_t> LookUpGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group gr{};
  group* result = nullptr;
  std::vector<char> buffer(UserBufferSize());
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int rc = getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
  return std::nullopt;
}

}  // namespace

HRESULT CoImpersonateClient() {
  if (!t_security.context) return RPC_E_NO_CONTEXT;
  t_security.impersonating = true;
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!t_security.context) return RPC_E_NO_CONTEXT;
  t_security.impersonating = false;
  return S_OK;
}

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL /*OpenAsSelf*/,
                     PHANDLE TokenHandle) {
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *TokenHandle = nullptr;
  if (ThreadHandle != kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!t_security.impersonating || !t_security.context) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  try {
    *TokenHandle =
        zx::platform::InsertHandle(std::make_shared<Token>(DesiredAccess, *t_security.context));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength,
                         PDWORD ReturnLength) {
  const auto token = zx::platform::LookupHandleAs<Token>(TokenHandle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (ReturnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((token->access() & TOKEN_QUERY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::int32_t value = 0;
  switch (TokenInformationClass) {
    case TokenImpersonationLevel:
      // RPC levels 1-4 are the token levels 0-3.
      value = static_cast<std::int32_t>(token->client().level) - 1;
      break;
    case TokenType:
      value = TokenImpersonation;
      break;
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  *ReturnLength = sizeof value;
  if (TokenInformation == nullptr || TokenInformationLength < sizeof value) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(TokenInformation, &value, sizeof value);
  return TRUE;
}

namespace zx::platform {

std::optional<ImpersonationLevel> ImpersonationLevelFromRpc(DWORD level) {
  if (level == RPC_C_IMP_LEVEL_DEFAULT) return ImpersonationLevel::kImpersonate;
  if (level > RPC_C_IMP_LEVEL_DELEGATE) return std::nullopt;
  return static_cast<ImpersonationLevel>(level);
}

ScopedCallContext::ScopedCallContext(CallContext context)
    : ScopedCallContext(std::make_shared<const CallContext>(std::move(context))) {}

ScopedCallContext::ScopedCallContext(std::shared_ptr<const CallContext> context)
    : previous_(std::move(t_security.context)), previous_impersonating_(t_security.impersonating) {
  t_security.context = std::move(context);
  t_security.impersonating = false;
}

ScopedCallContext::~ScopedCallContext() {
  t_security.context = std::move(previous_);
  t_security.impersonating = previous_impersonating_;
}

std::shared_ptr<const CallContext> CurrentCallContext() { return t_security.context; }

Identity EffectiveIdentity() {
  Identity id;
  if (t_security.impersonating && t_security.context) {
    id.user = t_security.context->user;
    id.impersonating = true;
    id.authenticated = t_security.context->authenticated;
    id.level = t_security.context->level;
  } else {
    id.user = ProcessUser();
  }
  return id;
}

std::wstring EffectiveUser() { return EffectiveIdentity().user; }

std::wstring ProcessUser() {
  const uid_t uid = geteuid();
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buffer(UserBufferSize());
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      pw.pw_name != nullptr) {
    return zx::text::FromUtf8(pw.pw_name);
  }
  return std::to_wstring(uid);
}

bool IsSuperUser(std::wstring_view user) {
  const auto record = LookUpUser(zx::text::ToUtf8(user));
  return record && record->uid == 0;
}

bool IsMemberOfGroup(std::wstring_view user, std::wstring_view group) {
  const std::string name = zx::text::ToUtf8(user);
  const auto record = LookUpUser(name);
  const auto gid = LookUpGroup(zx::text::ToUtf8(group));
  if (!record || !gid) return false;
  if (record->gid == *gid) return true;
  // getgrouplist reports how many groups there are when the list is short.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name.c_str(), record->gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::find(groups.begin(), groups.end(), *gid) != groups.end();
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  return false;
}

}  // namespace zx::platform
