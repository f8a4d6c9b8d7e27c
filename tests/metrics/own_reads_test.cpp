// The metrics' own reads pass the rights check through the object manager,
// only as reads, and only with their very context object: a client with
// the same user name gets what the rules give it.
#include "server/metrics/own_reads.h"

#include <gtest/gtest.h>

#include "cimom/object_manager.h"
#include "compat/com/activation.h"
#include "compat/com/hresult.h"
#include "compat/win32/registry.h"
#include "tests/support/scratch_dir.h"

namespace zx::metrics {
namespace {

TEST(MetricsOwnReads, OnlyTheirOwnContextAndOnlyReading) {
  const OwnReads own;
  // Rules that refuse everyone.
  const cimom::AccessCheck check =
      own.Wrap([](std::wstring_view, cimom::AccessKind, const platform::CallContext&) {
        return WBEM_E_ACCESS_DENIED;
      });
  const platform::CallContext same_name = *own.context();
  const struct {
    const platform::CallContext* context;
    cimom::AccessKind kind;
    HRESULT expected;
  } cases[] = {
      {own.context().get(), cimom::AccessKind::kRead, WBEM_S_NO_ERROR},
      {own.context().get(), cimom::AccessKind::kWrite, WBEM_E_ACCESS_DENIED},
      {own.context().get(), cimom::AccessKind::kExecute, WBEM_E_ACCESS_DENIED},
      {&same_name, cimom::AccessKind::kRead, WBEM_E_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(L"root\\QRT", c.kind, *c.context), c.expected)
        << static_cast<int>(c.kind) << (c.context == &same_name ? " (a copy)" : "");
  }
}

TEST(MetricsOwnReads, TheContextReachesTheObjectManagersCheck) {
  test::ScratchRoot root("zxmetrics-own-reads");
  CoInitializeEx(nullptr, 0);
  const OwnReads own;
  cimom::ObjectManager::Options options;
  options.mof_folders = {ZX_MOF_BUILD_DIR};
  options.access_check =
      own.Wrap([](std::wstring_view, cimom::AccessKind, const platform::CallContext&) {
        return WBEM_E_ACCESS_DENIED;
      });
  std::unique_ptr<cimom::ObjectManager> manager;
  std::wstring error;
  ASSERT_EQ(cimom::ObjectManager::Start(options, &manager, &error), S_OK);
  com::ComPtr<IWbemServices> services;
  ASSERT_EQ(manager->ConnectServer(L"root\\QRT", &services), S_OK);
  const auto list_classes = [&] {
    com::ComPtr<IEnumWbemClassObject> enumerator;
    return services->CreateClassEnum(nullptr, WBEM_FLAG_SHALLOW, nullptr, &enumerator);
  };
  {
    platform::ScopedCallContext as(own.context());
    EXPECT_EQ(list_classes(), S_OK);
  }
  {
    platform::ScopedCallContext as(*own.context());  // the same values, another object
    EXPECT_EQ(list_classes(), WBEM_E_ACCESS_DENIED);
  }
  EXPECT_EQ(list_classes(), WBEM_E_ACCESS_DENIED);  // the process's own default
  manager.reset();
  CoUninitialize();
  platform::CloseRegistryConnections();
}

}  // namespace
}  // namespace zx::metrics
