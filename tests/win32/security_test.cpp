/*
 * Tests how a thread takes on the identity of the client whose call it is serving. A
 * ScopedCallContext installs the client's name, authentication flag and level on the current
 * thread; CoImpersonateClient then switches the effective identity to that client, and
 * CoRevertToSelf or the end of the scope switches it back. The thread token exposes the same state
 * through the Win32 calls, while MayAct condenses it into a yes or no. The final tests cover level
 * conversion and lookups in the system's user and group database.
 */
#include "compat/win32/security.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <thread>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/text.h"

namespace {

using zx::platform::CallContext;
using zx::platform::ImpersonationLevel;
using zx::platform::ScopedCallContext;

CallContext Client(ImpersonationLevel level, std::wstring user = L"nobody",
                   bool authenticated = true) {
  return CallContext{std::move(user), authenticated, level};
}

// The impersonation level the thread token reports, or -1 without a token.
int TokenLevel() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return -1;
  // The 99 matches no real level, so a query that succeeds without writing the value shows up in
  // the caller's comparison.
  DWORD level = 99, returned = 0;
  const BOOL ok =
      GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &returned);
  // The token is closed before the checks, so a failed query leaks no handle into the count that
  // LevelsThroughTheThreadToken compares.
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_TRUE(ok);
  EXPECT_EQ(returned, 4u);
  return ok ? static_cast<int>(level) : -2;
}

TEST(Security, NoCallContext) {
  EXPECT_EQ(CoImpersonateClient(), RPC_E_NO_CONTEXT);
  EXPECT_EQ(CoRevertToSelf(), RPC_E_NO_CONTEXT);
  EXPECT_EQ(zx::platform::CurrentCallContext(), nullptr);
  const auto id = zx::platform::EffectiveIdentity();
  EXPECT_FALSE(id.impersonating);
  // Without a client the process acts as itself, so MayAct is true even though nothing is
  // impersonated.
  EXPECT_TRUE(id.MayAct());
  EXPECT_EQ(id.user, zx::platform::ProcessUser());
  HANDLE token = nullptr;
  SetLastError(0);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST(Security, LevelsThroughTheThreadToken) {
  struct Case {
    ImpersonationLevel level;
    int token_level;
    bool may_act;
  };
  const std::vector<Case> cases = {
      {ImpersonationLevel::kAnonymous, SecurityAnonymous, false},
      {ImpersonationLevel::kIdentify, SecurityIdentification, false},
      {ImpersonationLevel::kImpersonate, SecurityImpersonation, true},
      {ImpersonationLevel::kDelegate, SecurityDelegation, true},
  };
  // Of the three TokenLevel calls in each round, the middle one opens a token. An equal count at
  // the end shows that these tokens were released.
  const std::size_t handles_before = zx::platform::OpenHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    ScopedCallContext call(Client(c.level, L"alice"));
    // Installing a context does not impersonate by itself.
    EXPECT_EQ(TokenLevel(), -1);
    EXPECT_EQ(zx::platform::EffectiveUser(), zx::platform::ProcessUser());

    ASSERT_EQ(CoImpersonateClient(), S_OK);
    EXPECT_EQ(TokenLevel(), c.token_level);
    const auto id = zx::platform::EffectiveIdentity();
    EXPECT_TRUE(id.impersonating);
    EXPECT_EQ(id.user, L"alice");
    EXPECT_EQ(id.MayAct(), c.may_act);

    ASSERT_EQ(CoRevertToSelf(), S_OK);
    EXPECT_EQ(TokenLevel(), -1);
    EXPECT_EQ(zx::platform::EffectiveUser(), zx::platform::ProcessUser());
  }
  EXPECT_EQ(zx::platform::OpenHandleCount(), handles_before);
}

TEST(Security, UnauthenticatedClientMayNotAct) {
  // The strongest level and a superuser name are chosen so that the missing authentication alone
  // can make MayAct false. Impersonating still succeeds, so its S_OK is no permission to act; code
  // must ask MayAct as well.
  ScopedCallContext call(Client(ImpersonationLevel::kDelegate, L"root", false));
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  EXPECT_FALSE(zx::platform::EffectiveIdentity().MayAct());
}

TEST(Security, EndOfCallRevertsAndRestoresTheOuterCall) {
  {
    ScopedCallContext outer(Client(ImpersonationLevel::kImpersonate, L"outer"));
    ASSERT_EQ(CoImpersonateClient(), S_OK);
    {
      // Installing a nested context also suspends the outer impersonation: the thread is itself
      // again until it impersonates the inner client.
      ScopedCallContext inner(Client(ImpersonationLevel::kIdentify, L"inner"));
      EXPECT_FALSE(zx::platform::EffectiveIdentity().impersonating);
      ASSERT_EQ(CoImpersonateClient(), S_OK);
      EXPECT_EQ(zx::platform::EffectiveUser(), L"inner");
      EXPECT_EQ(TokenLevel(), SecurityIdentification);
    }
    // Leaving the inner scope brings back both the outer context and its active impersonation,
    // with no second CoImpersonateClient call. Contexts must therefore end in the reverse order of
    // their creation.
    EXPECT_EQ(zx::platform::EffectiveUser(), L"outer");
    EXPECT_EQ(TokenLevel(), SecurityImpersonation);
  }
  EXPECT_FALSE(zx::platform::EffectiveIdentity().impersonating);
  EXPECT_EQ(CoImpersonateClient(), RPC_E_NO_CONTEXT);
}

TEST(Security, ContextCarriedToAnotherThread) {
  ScopedCallContext call(Client(ImpersonationLevel::kDelegate, L"bob"));
  const auto context = zx::platform::CurrentCallContext();
  ASSERT_NE(context, nullptr);
  std::wstring worker_user;
  HRESULT worker_hr = E_FAIL;
  // The starting value -3 differs from both failure results of TokenLevel, -1 and -2, so a worker
  // that never got this far can be told apart.
  int worker_level = -3;
  std::thread([&] {
    EXPECT_EQ(CoImpersonateClient(), RPC_E_NO_CONTEXT);  // nothing until carried
    // Carrying the context gives the worker the client but not the impersonation, so it has to
    // call CoImpersonateClient itself.
    ScopedCallContext carried(context);
    worker_hr = CoImpersonateClient();
    worker_user = zx::platform::EffectiveUser();
    worker_level = TokenLevel();
  }).join();
  EXPECT_EQ(worker_hr, S_OK);
  EXPECT_EQ(worker_user, L"bob");
  EXPECT_EQ(worker_level, SecurityDelegation);
  // Impersonation stays with the thread that did it.
  EXPECT_FALSE(zx::platform::EffectiveIdentity().impersonating);
}

TEST(Security, TokenErrors) {
  ScopedCallContext call(Client(ImpersonationLevel::kImpersonate));
  ASSERT_EQ(CoImpersonateClient(), S_OK);

  HANDLE token = nullptr;
  int other_thread = 0;
  SetLastError(0);
  // The thread is impersonating at this point, so the failure comes from the bad thread handle and
  // not from a missing token.
  EXPECT_FALSE(OpenThreadToken(&other_thread, TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  DWORD value = 0, returned = 0;
  SetLastError(0);
  // The level takes 4 bytes. Offering 2 fails, yet the needed size is still reported, so a caller
  // can retry with a larger buffer.
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &value, 2, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 4u);
  EXPECT_TRUE(GetTokenInformation(token, TokenType, &value, 4, &returned));
  EXPECT_EQ(value, static_cast<DWORD>(TokenImpersonation));
  SetLastError(0);
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, &value, 4, &returned));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The token is a snapshot of the moment it was opened.
  ASSERT_EQ(CoRevertToSelf(), S_OK);
  EXPECT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &value, 4, &returned));
  EXPECT_EQ(value, static_cast<DWORD>(SecurityImpersonation));
  EXPECT_TRUE(CloseHandle(token));
  SetLastError(0);
  EXPECT_FALSE(GetTokenInformation(token, TokenType, &value, 4, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The revert above left the thread without a token, so it must impersonate again before another
  // can be opened.
  ASSERT_EQ(CoImpersonateClient(), S_OK);
  HANDLE no_query = nullptr;
  // Access rights are fixed when the token is opened: asking for TOKEN_DUPLICATE alone succeeds,
  // and the missing TOKEN_QUERY surfaces at the first query.
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE, TRUE, &no_query));
  SetLastError(0);
  EXPECT_FALSE(GetTokenInformation(no_query, TokenType, &value, 4, &returned));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(no_query));
}

TEST(Security, LevelsFromRpcNumbers) {
  // RPC levels are numbered one higher than the token's: anonymous is 1 here but 0 in
  // SecurityAnonymous, and 0 means default. The numbers must be converted, not cast; 5 lies past
  // delegate, 4, and yields no level.
  EXPECT_EQ(zx::platform::ImpersonationLevelFromRpc(RPC_C_IMP_LEVEL_DEFAULT),
            ImpersonationLevel::kImpersonate);
  EXPECT_EQ(zx::platform::ImpersonationLevelFromRpc(RPC_C_IMP_LEVEL_ANONYMOUS),
            ImpersonationLevel::kAnonymous);
  EXPECT_EQ(zx::platform::ImpersonationLevelFromRpc(RPC_C_IMP_LEVEL_DELEGATE),
            ImpersonationLevel::kDelegate);
  EXPECT_EQ(zx::platform::ImpersonationLevelFromRpc(5), std::nullopt);
}

TEST(Security, UserDatabase) {
  EXPECT_TRUE(zx::platform::IsSuperUser(L"root"));
  EXPECT_TRUE(zx::platform::IsMemberOfGroup(L"root", L"root"));
  EXPECT_FALSE(zx::platform::IsSuperUser(L"no-such-user-zx"));
  EXPECT_FALSE(zx::platform::IsMemberOfGroup(L"no-such-user-zx", L"root"));
  EXPECT_FALSE(zx::platform::IsMemberOfGroup(L"root", L"no-such-group-zx"));
  EXPECT_FALSE(zx::platform::IsSuperUser(L""));

  const passwd* nobody = getpwnam("nobody");
  // Skipping ends the test here, but the checks above have already run and still count.
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' here";
  const group* primary = getgrgid(nobody->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_FALSE(zx::platform::IsSuperUser(L"nobody"));
  // The primary group is recorded in the user's own entry and need not list the user as a member,
  // so a lookup through member lists alone could miss it.
  EXPECT_TRUE(zx::platform::IsMemberOfGroup(L"nobody", zx::text::FromUtf8(primary->gr_name)));
  EXPECT_FALSE(zx::platform::IsMemberOfGroup(L"nobody", L"root"));
}

}  // namespace
