// Client security: the call context of a request, impersonation of the
// client, thread tokens, and the identity in force for rights checks.
//
// Whoever receives a request (the object manager, the CIM-XML server)
// installs a CallContext on the thread that serves it, for the duration of
// the call, with a ScopedCallContext. A call handed to another thread takes
// its context along: CurrentCallContext() on the first thread, a new
// ScopedCallContext with that pointer on the other.
//
// Within a call, CoImpersonateClient makes the thread act as the client
// until CoRevertToSelf or the end of the call (the guard reverts, as COM does
// when a call returns). Impersonation succeeds at every level, anonymous
// included; the level then shows in the thread token
// (GetTokenInformation(TokenImpersonationLevel)), and an anonymous or
// identify-level client holds no rights: the token may be queried, not used.
// Outside a call CoImpersonateClient and CoRevertToSelf fail with
// RPC_E_NO_CONTEXT and the thread keeps its own identity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compat/com/types.h"

using PHANDLE = HANDLE*;
using PDWORD = DWORD*;

inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum TOKEN_TYPE {
  TokenPrimary = 1,
  TokenImpersonation = 2,
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenSource = 7,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenStatistics = 10,
};

inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_READ = 0x00020008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();

// The pseudo handle of the calling thread, valid only on that thread.
HANDLE GetCurrentThread();

// Opens the calling thread's impersonation token (a handle for
// CloseHandle). Only the current thread's pseudo handle is accepted
// (another value: ERROR_INVALID_HANDLE); a thread that does not impersonate
// has no token: FALSE, ERROR_NO_TOKEN. The token is a snapshot: reverting
// afterwards does not change what it reports.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                     PHANDLE TokenHandle);

// TokenImpersonationLevel (a SECURITY_IMPERSONATION_LEVEL, 4 bytes) and
// TokenType (a TOKEN_TYPE) are answered; other classes give
// ERROR_NOT_SUPPORTED. Needs TOKEN_QUERY (else ERROR_ACCESS_DENIED); a
// buffer too small gives ERROR_INSUFFICIENT_BUFFER with the size needed in
// *ReturnLength.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength,
                         PDWORD ReturnLength);

namespace zx::platform {

// The levels as RPC_C_IMP_LEVEL_* numbers.
enum class ImpersonationLevel : DWORD {
  kAnonymous = RPC_C_IMP_LEVEL_ANONYMOUS,
  kIdentify = RPC_C_IMP_LEVEL_IDENTIFY,
  kImpersonate = RPC_C_IMP_LEVEL_IMPERSONATE,
  kDelegate = RPC_C_IMP_LEVEL_DELEGATE,
};

// An RPC_C_IMP_LEVEL_* number as a level: DEFAULT means impersonate (what a
// client gets when it asks for nothing else); values above 4: nullopt.
std::optional<ImpersonationLevel> ImpersonationLevelFromRpc(DWORD level);

struct CallContext {
  std::wstring user;  // the client's user name as the host's user database knows it
  bool authenticated = false;
  ImpersonationLevel level = ImpersonationLevel::kImpersonate;
  // The client is a process on this host known by its credentials (a
  // server's local socket), not a peer that came over the network.
  bool local_peer = false;
};

// Installs a call context on the calling thread for its lifetime; restores
// the context (and impersonation state) that was in force before.
class ScopedCallContext {
 public:
  explicit ScopedCallContext(CallContext context);
  explicit ScopedCallContext(std::shared_ptr<const CallContext> context);
  ~ScopedCallContext();
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  std::shared_ptr<const CallContext> previous_;
  bool previous_impersonating_ = false;
};

// The call context of the calling thread, or null outside a call.
std::shared_ptr<const CallContext> CurrentCallContext();

// The identity a thread acts with.
struct Identity {
  std::wstring user;
  bool impersonating = false;  // acting as a client
  bool authenticated = true;   // the process's own identity counts as authenticated
  ImpersonationLevel level = ImpersonationLevel::kDelegate;  // the client's, when impersonating
  // Whether the identity may be used for access at all: the process's own
  // always; a client's only when authenticated and allowing at least
  // impersonation.
  bool MayAct() const {
    return !impersonating || (authenticated && level >= ImpersonationLevel::kImpersonate);
  }
};

// The identity in force on the calling thread: the client while the thread
// impersonates, else the process's user.
Identity EffectiveIdentity();
std::wstring EffectiveUser();

// The user the process runs as (its effective uid's name, or the number
// when the user database has no name for it).
std::wstring ProcessUser();

// Whether the user database knows `user` with uid 0.
bool IsSuperUser(std::wstring_view user);

// Whether `user` belongs to `group` (as its primary group or a
// supplementary one) in the host's user database. Unknown users or groups:
// false.
bool IsMemberOfGroup(std::wstring_view user, std::wstring_view group);

}  // namespace zx::platform
