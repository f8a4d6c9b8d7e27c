// Call contexts created as clients create them (CLSID_WbemContext).
#include <gtest/gtest.h>

#include "compat/com/activation.h"
#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// Goes through COM activation and not through a constructor, so the registration of the class is
// exercised too. A failure is recorded without ending the test, and the returned pointer may then
// be empty.
ComPtr<IWbemContext> NewContext() {
  ComPtr<IWbemContext> context;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemContext,
                             context.PutVoid()),
            S_OK);
  return context;
}

// Folds a failed read into the text "error" and the code as an unsigned decimal, so one string
// comparison covers both outcomes.
std::wstring Value(IWbemContext* context, const wchar_t* name) {
  Variant value;
  const HRESULT hr = context->GetValue(name, 0, &value);
  return FAILED(hr) ? L"error " + std::to_wstring(static_cast<std::uint32_t>(hr)) : Describe(value);
}

std::wstring Names(IWbemContext* context) {
  SAFEARRAY* names = nullptr;
  if (FAILED(context->GetNames(0, &names))) return L"error";
  // The caller owns the array from GetNames; adopting it into a variant frees it once the text is
  // made.
  return Describe(Variant::AdoptArray(names));
}

// Names are matched without regard to case. Replacing a value keeps its place and the spelling
// first used: after HINT is set the list still reads Hint, Bits, although the value went from a
// string to a boolean.
TEST(WmiContextTest, NamedValuesAreSetReplacedAndDeleted) {
  auto context = NewContext();
  ASSERT_TRUE(context);
  Variant text = Text(L"__ProviderArchitecture");
  Variant number(64);
  ASSERT_EQ(context->SetValue(L"Hint", 0, &text), S_OK);
  ASSERT_EQ(context->SetValue(L"Bits", 0, &number), S_OK);
  EXPECT_EQ(Value(context.Get(), L"hint"), L"BSTR:__ProviderArchitecture");
  EXPECT_EQ(Value(context.Get(), L"Bits"), L"I4:64");

  Variant replacement(true);
  ASSERT_EQ(context->SetValue(L"HINT", 0, &replacement), S_OK);
  EXPECT_EQ(Value(context.Get(), L"Hint"), L"BOOL:-1");
  EXPECT_EQ(Names(context.Get()), L"ARRAY(BSTR):[Hint,Bits]");

  EXPECT_EQ(context->DeleteValue(L"hint", 0), S_OK);
  EXPECT_EQ(context->DeleteValue(L"hint", 0), WBEM_E_NOT_FOUND);
  EXPECT_EQ(Value(context.Get(), L"Hint"),
            L"error " + std::to_wstring(static_cast<std::uint32_t>(WBEM_E_NOT_FOUND)));
  ASSERT_EQ(context->DeleteAll(), S_OK);
  // With no values left, the result is an empty array and not an error.
  EXPECT_EQ(Names(context.Get()), L"ARRAY(BSTR):[]");

  EXPECT_EQ(context->SetValue(nullptr, 0, &text), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(context->SetValue(L"X", 0, nullptr), WBEM_E_INVALID_PARAMETER);
  // No flags are defined for this call, so anything but 0 is refused.
  EXPECT_EQ(context->SetValue(L"X", 1, &text), WBEM_E_INVALID_PARAMETER);
}

TEST(WmiContextTest, CloneIsIndependent) {
  auto context = NewContext();
  Variant one(1);
  ASSERT_EQ(context->SetValue(L"A", 0, &one), S_OK);
  ComPtr<IWbemContext> copy;
  ASSERT_EQ(context->Clone(&copy), S_OK);
  Variant two(2);
  ASSERT_EQ(copy->SetValue(L"A", 0, &two), S_OK);
  EXPECT_EQ(Value(context.Get(), L"A"), L"I4:1");
  EXPECT_EQ(Value(copy.Get(), L"A"), L"I4:2");
}

// Next needs a BeginEnumeration first. Deleting a value that was already visited must not disturb
// the rest.
TEST(WmiContextTest, EnumerationVisitsEveryValueOnce) {
  auto context = NewContext();
  for (int i = 0; i < 3; ++i) {
    Variant value(i);
    ASSERT_EQ(context->SetValue((L"V" + std::to_wstring(i)).c_str(), 0, &value), S_OK);
  }
  BSTR unused = nullptr;
  EXPECT_EQ(context->Next(0, &unused, nullptr), WBEM_E_UNEXPECTED);
  ASSERT_EQ(context->BeginEnumeration(0), S_OK);
  std::wstring seen;
  for (;;) {
    com::Bstr name;
    Variant value;
    const HRESULT hr = context->Next(0, name.ReleaseAndGetAddressOf(), &value);
    if (hr == WBEM_S_NO_MORE_DATA) break;
    ASSERT_EQ(hr, S_OK);
    seen += name.Str() + L"=" + Describe(value) + L";";
    if (name == L"V0") {
      // V1 moves to the front when V0 goes. A cursor that merely counted positions in the live
      // list would now step over V1, yet all three values must be seen.
      ASSERT_EQ(context->DeleteValue(L"V0", 0), S_OK);  // mid-enumeration
    }
  }
  EXPECT_EQ(seen, L"V0=I4:0;V1=I4:1;V2=I4:2;");
  EXPECT_EQ(context->EndEnumeration(), S_OK);
}

}  // namespace
}  // namespace zx::wmi::test
