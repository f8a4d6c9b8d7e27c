/*
 * Exercises class activation from registration through creation to unloading, then the per-thread
 * runtime initialisation and the global interface table. A class is served either by a factory
 * registered in the process or by a shared library whose path a resolver callback supplies.
 * Registrations, resolver and loaded libraries outlive a single test, so the fixture clears them
 * afterwards. Library lifetime is checked from two sides: the runtime's own list of servers and
 * the dynamic loader.
 */
#include "compat/com/activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "compat/com/bstr.h"
#include "compat/com/global_interface_table.h"
#include "tests/com/test_server.h"
#include "tests/com/tracked_object.h"

namespace {

using zx::com::ComPtr;

constexpr CLSID kClsidLocal = zx::com::MakeGuid("{7C0A3E51-0B4D-4F2A-9E86-5D1B2C3A4F60}");

class Activation : public testing::Test {
 protected:
  // Also runs after a failed ASSERT has ended a test early, so nothing leaks into the next one.
  // Results are ignored because a test may already have revoked or unloaded everything itself.
  void TearDown() override {
    zx::com::SetInprocServerResolver({});
    zx::com::UnloadInprocServers();
    zx::com::RevokeInprocClass(kClsidLocal);
  }

  // Resolves every class id to `path`.
  static void ResolveAllTo(const std::filesystem::path& path) {
    // The path is captured by value: callers pass temporaries, such as the one converted from
    // ZX_COM_TEST_SERVER, and the resolver is called after they are gone.
    zx::com::SetInprocServerResolver(
        [path](REFCLSID) -> std::optional<std::filesystem::path> { return path; });
  }

  static bool IsMapped(const char* path) {
    // RTLD_NOLOAD yields a handle only if the library is already resident. That handle counts as a
    // reference, so without the dlclose the probe itself would keep the library mapped.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
};

TEST_F(Activation, InprocClassIsServedUntilRevoked) {
  int destroyed = 0;
  auto factory = zx::com::MakeObject<zx::com::FunctionClassFactory>(
      nullptr, [&destroyed](zx::com::Module* module, REFIID riid, void** object) {
        return zx::com::CreateObjectInstance<Tracked>(module, riid, object, &destroyed, 3);
      });
  ASSERT_EQ(zx::com::RegisterInprocClass(kClsidLocal, factory.Get()), S_OK);
  // A taken class id is refused even when the same factory is offered again.
  EXPECT_EQ(zx::com::RegisterInprocClass(kClsidLocal, factory.Get()), CO_E_OBJISREG);

  ComPtr<ITestValue> value;
  ASSERT_EQ(CoCreateInstance(kClsidLocal, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&value)),
            S_OK);
  EXPECT_EQ(value->Value(), 3);
  ComPtr<IClassFactory> same;
  ASSERT_EQ(CoGetClassObject(kClsidLocal, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&same)), S_OK);
  EXPECT_EQ(same.Get(), factory.Get());

  ComPtr<ITestValue> refused;
  EXPECT_EQ(CoCreateInstance(kClsidLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&refused)),
            REGDB_E_CLASSNOTREG)
      << "only in-process servers exist here";
  // The id is passed by hand because IID_PPV_ARGS would derive it from the pointer's type. The
  // factory creates a Tracked before the interface query fails, so this path must destroy it
  // again.
  EXPECT_EQ(CoCreateInstance(kClsidLocal, nullptr, CLSCTX_INPROC_SERVER, ITestMissing::kIid,
                             reinterpret_cast<void**>(&refused)),
            E_NOINTERFACE);

  ASSERT_EQ(zx::com::RevokeInprocClass(kClsidLocal), S_OK);
  EXPECT_EQ(zx::com::RevokeInprocClass(kClsidLocal), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(kClsidLocal, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&refused)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(zx::com::RegisterInprocClass(kClsidLocal, nullptr), E_INVALIDARG);
  // Revoking the class left this object alive. Its release adds one to the count and the refused
  // object made the other, 1 + 1 = 2; the calls that failed with REGDB_E_CLASSNOTREG created
  // nothing.
  value.Reset();
  EXPECT_EQ(destroyed, 2) << "the created object and the one refused for its interface";
}

TEST_F(Activation, ClassesWithoutAServerAreNotRegistered) {
  ComPtr<IUnknown> object;
  EXPECT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
      REGDB_E_CLASSNOTREG)
      << "no resolver installed";
  zx::com::SetInprocServerResolver(
      [](REFCLSID) -> std::optional<std::filesystem::path> { return std::nullopt; });
  EXPECT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
      REGDB_E_CLASSNOTREG);
  // The null out pointer is reported ahead of the class lookup, which would have answered
  // REGDB_E_CLASSNOTREG here.
  EXPECT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
      E_POINTER);
}

TEST_F(Activation, LibrariesThatAreNoServersAreRefused) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    HRESULT expected;
  };
  // The second path exists but is a directory, so the loader rejects it just like an absent file.
  // The third does load and fails only at the missing entry point, hence its different code.
  const Case cases[] = {
      {"missing file", std::filesystem::path(ZX_COM_TEST_SERVER).parent_path() / "absent.so",
       CO_E_DLLNOTFOUND},
      {"not a library", std::filesystem::path(ZX_COM_TEST_SERVER).parent_path(), CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", ZX_COM_TEST_NOEXPORT, CO_E_ERRORINDLL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveAllTo(c.path);
    ComPtr<IUnknown> object;
    EXPECT_EQ(
        CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)),
        c.expected);
    EXPECT_TRUE(zx::com::LoadedInprocServers().empty());
  }
  // Asks the loader as well, since an empty server list would not reveal a handle left open.
  EXPECT_FALSE(IsMapped(ZX_COM_TEST_NOEXPORT)) << "a refused library is not kept";
}

TEST_F(Activation, ServerStaysLoadedWhileItsObjectsLive) {
  const std::filesystem::path server(ZX_COM_TEST_SERVER);
  ResolveAllTo(server);

  ComPtr<ITestGreeter> greeter;
  ASSERT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&greeter)),
      S_OK);
  zx::com::Bstr greeting;
  ASSERT_EQ(greeter->Greet(greeting.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(greeting.View(), kTestGreeting);

  // A second spelling of the same path does not load the library twice.
  ResolveAllTo(server.parent_path() / "." / server.filename());
  ComPtr<ITestGreeter> second;
  ASSERT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&second)),
      S_OK);
  ASSERT_EQ(zx::com::LoadedInprocServers().size(), 1u);

  // The library answers for its own classes only.
  ComPtr<IUnknown> other;
  // The resolver finds a library for every id, so this refusal comes from the library itself and
  // differs from REGDB_E_CLASSNOTREG, which means no server was found.
  EXPECT_EQ(CoCreateInstance(kClsidNotServed, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&other)),
            CLASS_E_CLASSNOTAVAILABLE);

  greeter.Reset();
  CoFreeUnusedLibraries();
  EXPECT_EQ(zx::com::LoadedInprocServers().size(), 1u) << "one object still alive";
  EXPECT_TRUE(IsMapped(ZX_COM_TEST_SERVER));

  second.Reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(zx::com::LoadedInprocServers().empty());
  EXPECT_FALSE(IsMapped(ZX_COM_TEST_SERVER));

  // Loading again after the unload works from a fresh start.
  ASSERT_EQ(
      CoCreateInstance(kClsidTestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&greeter)),
      S_OK);
  greeter.Reset();
  // The return value is the number of servers still loaded.
  EXPECT_EQ(zx::com::UnloadInprocServers(), 0u);
  EXPECT_FALSE(IsMapped(ZX_COM_TEST_SERVER));
}

TEST_F(Activation, ServerLockKeepsTheServerLoaded) {
  ResolveAllTo(ZX_COM_TEST_SERVER);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(
      CoGetClassObject(kClsidTestGreeter, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
      S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  // With the factory released, the lock alone holds the library.
  factory.Reset();
  EXPECT_EQ(zx::com::UnloadInprocServers(), 1u) << "the server refuses while locked";
  ASSERT_EQ(
      CoGetClassObject(kClsidTestGreeter, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
      S_OK);
  // The lock count belongs to the server, not to one factory object, so a newly fetched factory
  // can undo it.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(zx::com::UnloadInprocServers(), 0u);
  EXPECT_FALSE(IsMapped(ZX_COM_TEST_SERVER));
}

TEST(Runtime, InitialisationNestsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE still counts as an initialisation and needs its own CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  // Two calls balanced two, so the thread is back at zero and gets S_OK, not S_FALSE.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST(GlobalInterfaceTable, HandsInterfacesAcrossThreadsByCookie) {
  ComPtr<IGlobalInterfaceTable> table;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(&table)),
            S_OK);
  ComPtr<IGlobalInterfaceTable> again;
  zx::com::Module module;
  ASSERT_EQ(module.GetGITPtr(&again), S_OK);
  EXPECT_EQ(again.Get(), table.Get()) << "one table per process";

  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(static_cast<ITestName*>(object.Get()),
                                             ITestValue::kIid, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  // Starts non-zero so that the check below proves the failed call cleared it.
  DWORD missing_cookie = 1;
  EXPECT_EQ(table->RegisterInterfaceInGlobal(static_cast<ITestName*>(object.Get()),
                                             ITestMissing::kIid, &missing_cookie),
            E_NOINTERFACE);
  EXPECT_EQ(missing_cookie, 0u);
  object.Reset();
  EXPECT_EQ(destroyed, 0) << "the table holds a reference";

  // Asks for ITestName although the cookie was registered for ITestValue, so the table must query
  // for the requested interface.
  std::thread([&] {
    ComPtr<ITestName> name;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&name)), S_OK);
    EXPECT_STREQ(name->Name(), L"tracked");
  }).join();

  ASSERT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  // The thread's pointer was released before join returned, so the table held the last reference.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  ComPtr<ITestValue> gone;
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&gone)), E_INVALIDARG);
}

}  // namespace
