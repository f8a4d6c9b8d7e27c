#include "zxwmisys/framework/security.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compat/win32/security.h"

namespace {

using zx::framework::ImpersonateClient;
using zx::framework::QueryClientImpersonationLevel;
using zx::platform::CallContext;
using zx::platform::EffectiveIdentity;
using zx::platform::ImpersonationLevel;
using zx::platform::ScopedCallContext;

struct GateCase {
  ImpersonationLevel level;
  DWORD number;
  HRESULT gate;
};

TEST(SecurityGate, ByTheClientsImpersonationLevel) {
  const GateCase cases[] = {
      {ImpersonationLevel::kAnonymous, 1, WBEM_E_ACCESS_DENIED},
      {ImpersonationLevel::kIdentify, 2, WBEM_E_ACCESS_DENIED},
      {ImpersonationLevel::kImpersonate, 3, WBEM_S_NO_ERROR},
      {ImpersonationLevel::kDelegate, 4, WBEM_S_NO_ERROR},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.number);
    ScopedCallContext call(CallContext{L"client", true, c.level});
    DWORD level = 0;
    EXPECT_EQ(QueryClientImpersonationLevel(&level), WBEM_S_NO_ERROR);
    EXPECT_EQ(level, c.number);
    EXPECT_FALSE(EffectiveIdentity().impersonating) << "the query reverts";

    int impersonating = 0;
    EXPECT_EQ(ImpersonateClient(&impersonating), c.gate);
    if (SUCCEEDED(c.gate)) {
      EXPECT_EQ(impersonating, 1);
      const auto identity = EffectiveIdentity();
      EXPECT_TRUE(identity.impersonating);
      EXPECT_EQ(identity.user, L"client");
      EXPECT_TRUE(identity.MayAct());
      EXPECT_EQ(CoRevertToSelf(), S_OK);
    } else {
      EXPECT_EQ(impersonating, 0);
    }
    EXPECT_FALSE(EffectiveIdentity().impersonating) << "left in the module's own context";
  }
}

TEST(SecurityGate, WithoutACallContext) {
  DWORD level = 9;
  EXPECT_EQ(QueryClientImpersonationLevel(&level), RPC_E_NO_CONTEXT);
  EXPECT_EQ(level, 1u);
  int impersonating = 0;
  EXPECT_EQ(ImpersonateClient(&impersonating), RPC_E_NO_CONTEXT);
  EXPECT_EQ(impersonating, 0);
  EXPECT_FALSE(EffectiveIdentity().impersonating);
}

}  // namespace
