/*
 * Checks reference counting, interface queries, the smart pointer and the class factories. Tracked
 * objects report their count through Refs and add to a caller's counter when destroyed, so a test
 * can follow each reference and then confirm a single destruction. The factory tests apply the
 * same idea to modules: each living object and each server lock adds one to the module's lock
 * count, and the module may unload only at zero.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "compat/com/class_factory.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "tests/com/tracked_object.h"

namespace {

using zx::com::ComPtr;

TEST(ObjectRoot, QueryInterfaceAnswersListedInterfacesAndTheirBases) {
  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);
  ASSERT_TRUE(object);
  // COM identifies an object by the pointer it returns for IID_IUnknown, so this answer is the
  // reference value for the comparisons below.
  IUnknown* identity = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);

  struct Case {
    const char* name;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"listed interface", ITestDoubled::kIid, S_OK},
      {"base of a listed interface", ITestValue::kIid, S_OK},
      {"second listed interface", ITestName::kIid, S_OK},
      {"not implemented", ITestMissing::kIid, E_NOINTERFACE},
      {"null IID", IID_NULL, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value shows that a refused query overwrites the output with null.
    void* raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(c.iid, &raw), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    // The cast from void* is valid because each interface listed derives singly from IUnknown, so
    // its pointer also serves as an IUnknown pointer.
    auto* answered = static_cast<IUnknown*>(raw);
    // Every interface leads back to the same identity.
    IUnknown* again = nullptr;
    ASSERT_EQ(answered->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, identity);
    again->Release();
    answered->Release();
  }
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  identity->Release();
  // Successful queries each added a reference; with those released, only the smart pointer's own
  // is left.
  EXPECT_EQ(object->Refs(), 1u);
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectRoot, ConcurrentAddRefAndReleaseKeepTheCount) {
  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread performs balanced pairs while the outer pointer keeps its reference, so the
    // count never drops below one and no Release may destroy the object. An update lost among the
    // 40000 pairs would show as a count other than 1.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        object->AddRef();
        object->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(object->Refs(), 1u);
  EXPECT_EQ(destroyed, 0);
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, CopyMoveAttachDetachBalanceReferences) {
  int destroyed = 0;
  // Watches the count without owning a reference, so it may be followed only while a smart pointer
  // in the block below holds the object.
  Tracked* raw = nullptr;
  {
    auto first = zx::com::MakeObject<Tracked>(&destroyed);
    raw = first.Get();
    ComPtr<Tracked> copy = first;  // +1
    EXPECT_EQ(raw->Refs(), 2u);
    ComPtr<Tracked> moved = std::move(copy);  // no change
    EXPECT_FALSE(copy);
    EXPECT_EQ(raw->Refs(), 2u);
    ComPtr<ITestValue> widened = moved;  // +1 through the base interface
    EXPECT_EQ(raw->Refs(), 3u);
    moved = first;  // same object: no change
    EXPECT_EQ(raw->Refs(), 3u);
    ComPtr<Tracked>& alias = moved;
    moved = alias;  // self-assignment: no change
    EXPECT_EQ(raw->Refs(), 3u);
    Tracked* detached = moved.Detach();  // ownership leaves the pointer
    EXPECT_EQ(raw->Refs(), 3u);
    ComPtr<Tracked> adopted;
    adopted.Attach(detached);  // and comes back without AddRef
    EXPECT_EQ(raw->Refs(), 3u);
    // The three references were held by first, widened and adopted, since moved gave its own up in
    // Detach. Dropping widened leaves two, which end with the block.
    widened = nullptr;
    EXPECT_EQ(raw->Refs(), 2u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, AsAndOutParameterSlots) {
  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);
  ComPtr<ITestValue> value = object.As<ITestValue>();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Value(), 7);
  ComPtr<ITestName> name;
  ASSERT_EQ(value.As(&name), S_OK);
  EXPECT_STREQ(name->Name(), L"tracked");
  EXPECT_FALSE(value.As<ITestMissing>());
  ComPtr<ITestMissing> missing;
  EXPECT_EQ(value.As(&missing), E_NOINTERFACE);
  // Asking an empty pointer for another interface gives an empty pointer rather than a call
  // through null.
  EXPECT_EQ(ComPtr<ITestValue>().As<ITestName>(), nullptr);

  // operator& releases what the pointer held before handing out the slot.
  ComPtr<ITestDoubled> slot = object.As<ITestDoubled>();
  ASSERT_EQ(object->QueryInterface(IID_PPV_ARGS(&slot)), S_OK);
  // PutVoid must release the old reference as operator& does. The slot is filled three times, so
  // without those releases the count below would be 6 instead of 4.
  ASSERT_EQ(object->QueryInterface(ITestDoubled::kIid, slot.PutVoid()), S_OK);
  EXPECT_EQ(slot->Doubled(), 14);
  EXPECT_EQ(object->Refs(), 4u);  // object, value, name, slot

  ITestValue* copied = nullptr;
  ASSERT_EQ(object.CopyTo(&copied), S_OK);
  EXPECT_EQ(copied->Value(), 7);
  copied->Release();

  value.Reset();
  name.Reset();
  slot.Reset();
  EXPECT_EQ(object->Refs(), 1u);
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

// A class the generic factory can build: default-constructible.
int g_widgets_destroyed = 0;
// Counts destructions in a global because a default-constructed object cannot be handed a counter;
// each test using it must reset the counter first.
class Widget final : public zx::com::ObjectRoot<ITestValue> {
 public:
  ~Widget() override { ++g_widgets_destroyed; }
  LONG STDMETHODCALLTYPE Value() override { return 42; }
};

TEST(ClassFactory, ObjectsAndServerLocksHoldTheModule) {
  // Declared before the factory and the pointers, so it is destroyed after them: objects still
  // alive at scope end have to unlock it.
  zx::com::Module module;
  g_widgets_destroyed = 0;
  auto factory = zx::com::MakeObject<zx::com::ClassFactory<Widget>>(&module);
  EXPECT_EQ(module.GetLockCount(), 0) << "a factory alone must not pin its module";

  ComPtr<ITestValue> first;
  ComPtr<ITestValue> second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&second)), S_OK);
  EXPECT_EQ(first->Value(), 42);
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(module.GetLockCount(), 2);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);

  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  first.Reset();
  second.Reset();
  EXPECT_EQ(g_widgets_destroyed, 2);
  // Both objects have returned their locks, so the one left is the server lock, which keeps the
  // module loaded with no object alive.
  EXPECT_EQ(module.GetLockCount(), 1);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED) << "unbalanced unlock";
  // The refused unlock must leave the count at zero and not take it to -1.
  EXPECT_EQ(module.GetLockCount(), 0);
}

TEST(ClassFactory, RefusalsCreateNothing) {
  zx::com::Module module;
  g_widgets_destroyed = 0;
  auto factory = zx::com::MakeObject<zx::com::ClassFactory<Widget>>(&module);
  int outer_destroyed = 0;
  auto outer = zx::com::MakeObject<Tracked>(&outer_destroyed);

  void* object = reinterpret_cast<void*>(1);
  // Tracked reaches IUnknown through two interfaces, so a direct conversion would be ambiguous;
  // the cast picks one of them.
  EXPECT_EQ(factory->CreateInstance(static_cast<ITestName*>(outer.Get()), IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, ITestMissing::kIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // With no place for the result the call must fail before building anything: the total below
  // allows for one Widget, the one made for the unsupported interface.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  // The refused object was built and destroyed again, releasing its lock.
  EXPECT_EQ(g_widgets_destroyed, 1);
  EXPECT_EQ(module.GetLockCount(), 0);
}

TEST(ClassFactory, FunctionFactoryPassesItsModuleAndContainsExceptions) {
  zx::com::Module module;
  int destroyed = 0;
  // The function gets the factory's module as its first argument and forwards the counter and the
  // value 5 to the Tracked constructor. It captures the counter by reference, so the counter must
  // outlive the objects made.
  auto factory = zx::com::MakeObject<zx::com::FunctionClassFactory>(
      &module, [&destroyed](zx::com::Module* bound, REFIID riid, void** object) {
        return zx::com::CreateObjectInstance<Tracked>(bound, riid, object, &destroyed, 5);
      });
  ComPtr<ITestValue> value;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&value)), S_OK);
  EXPECT_EQ(value->Value(), 5);
  EXPECT_EQ(module.GetLockCount(), 1);
  value.Reset();
  EXPECT_EQ(module.GetLockCount(), 0);

  // An exception must not cross a COM call, so the factory has to turn bad_alloc into an error
  // code. This factory is also bound to no module.
  auto throwing = zx::com::MakeObject<zx::com::FunctionClassFactory>(
      nullptr, [](zx::com::Module*, REFIID, void**) -> HRESULT { throw std::bad_alloc(); });
  void* object = nullptr;
  EXPECT_EQ(throwing->CreateInstance(nullptr, IID_IUnknown, &object), E_OUTOFMEMORY);
}

}  // namespace
