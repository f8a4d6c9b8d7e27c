#include "zxwmisys/framework/values.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "tests/framework/fake_wmi.h"

namespace {

using namespace zx::framework;
using zx::com::ComPtr;
using zx::com::Variant;
using zx::test::FakeObject;

Variant Typed(VARTYPE vt, LONGLONG bits) {
  Variant v;
  v.vt = vt;
  v.llVal = bits;
  return v;
}

// A one-dimensional array of `vt` with lower bound `lower`, elements given
// as the bits of each.
Variant IntegerArray(VARTYPE vt, const std::vector<LONGLONG>& elements, LONG lower = 0) {
  SAFEARRAY* array = SafeArrayCreateVector(vt, lower, static_cast<ULONG>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    LONG index = lower + static_cast<LONG>(i);
    LONGLONG bits = elements[i];
    EXPECT_EQ(SafeArrayPutElement(array, &index, &bits), S_OK);
  }
  return Variant::AdoptArray(array);
}

Variant StringArray(const std::vector<std::wstring>& elements, LONG lower = 0) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, lower, static_cast<ULONG>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    LONG index = lower + static_cast<LONG>(i);
    zx::com::Bstr text(elements[i]);
    EXPECT_EQ(SafeArrayPutElement(array, &index, text.Get()), S_OK);
  }
  return Variant::AdoptArray(array);
}

// The elements of a stored string array (a null element reads as "<null>").
std::vector<std::wstring> StoredStrings(const VARIANT& v) {
  std::vector<std::wstring> out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  SafeArrayGetUBound(v.parray, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    BSTR element = nullptr;
    EXPECT_EQ(SafeArrayGetElement(v.parray, &i, &element), S_OK);
    out.push_back(element == nullptr ? L"<null>" : element);
    SysFreeString(element);
  }
  return out;
}

std::vector<LONG> StoredIntegers(const VARIANT& v) {
  std::vector<LONG> out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  SafeArrayGetUBound(v.parray, 1, &upper);
  EXPECT_EQ(lower, 0);
  for (LONG i = lower; i <= upper; ++i) {
    LONGLONG bits = 0;
    EXPECT_EQ(SafeArrayGetElement(v.parray, &i, &bits), S_OK);
    out.push_back((v.vt & VT_TYPEMASK) == VT_UI1 ? static_cast<LONG>(bits & 0xFF)
                                                 : static_cast<LONG>(bits));
  }
  return out;
}

// --- setters ---------------------------------------------------------------

struct ScalarPut {
  const char* what;
  std::function<HRESULT(IWbemClassObject*)> put;
  VARTYPE vt;
  LONGLONG bits;        // for the integer types
  const wchar_t* text;  // for VT_BSTR
};

TEST(ValueSetters, ScalarsFollowTheVariantConventions) {
  const ScalarPut cases[] = {
      {"true", [](auto o) { return PutBoolean(o, L"P", true); }, VT_BOOL, -1, nullptr},
      {"false", [](auto o) { return PutBoolean(o, L"P", false); }, VT_BOOL, 0, nullptr},
      {"uint8", [](auto o) { return PutUInt8(o, L"P", 200); }, VT_UI1, 200, nullptr},
      {"uint16 max", [](auto o) { return PutUInt16(o, L"P", 65535); }, VT_I4, 65535, nullptr},
      {"sint16 -1", [](auto o) { return PutSInt16(o, L"P", -1); }, VT_I4, -1, nullptr},
      {"uint32 max", [](auto o) { return PutUInt32(o, L"P", 0xFFFFFFFFu); }, VT_I4, -1, nullptr},
      {"sint32", [](auto o) { return PutSInt32(o, L"P", -70000); }, VT_I4, -70000, nullptr},
      {"uint64 max",
       [](auto o) { return PutUInt64(o, L"P", std::numeric_limits<ULONGLONG>::max()); }, VT_BSTR, 0,
       L"18446744073709551615"},
      {"uint64 0", [](auto o) { return PutUInt64(o, L"P", 0); }, VT_BSTR, 0, L"0"},
      {"string", [](auto o) { return PutString(o, L"P", L"abc"); }, VT_BSTR, 0, L"abc"},
      {"wstring", [](auto o) { return PutString(o, L"P", std::wstring(L"x y")); }, VT_BSTR, 0,
       L"x y"},
      {"null string", [](auto o) { return PutString(o, L"P", static_cast<LPCWSTR>(nullptr)); },
       VT_BSTR, 0, L""},
      {"datetime", [](auto o) { return PutDatetime(o, L"P", kEmptyInterval); }, VT_BSTR, 0,
       kEmptyInterval},
  };
  for (const ScalarPut& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = FakeObject::Make();
    ASSERT_EQ(c.put(object.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(object->last_put_flags(), 0);
    EXPECT_EQ(object->last_put_type(), 0);
    const Variant stored = object->Stored(L"P");
    ASSERT_EQ(stored.vt, c.vt);
    switch (c.vt) {
      case VT_BOOL:
        EXPECT_EQ(stored.boolVal, c.bits);
        break;
      case VT_UI1:
        EXPECT_EQ(stored.bVal, c.bits);
        break;
      case VT_I4:
        EXPECT_EQ(stored.lVal, c.bits);
        break;
      default:
        EXPECT_STREQ(stored.bstrVal, c.text);
    }
  }
}

TEST(ValueSetters, ReturnThePutsResultUnchanged) {
  auto object = FakeObject::Make();
  object->FailPut(WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(PutUInt16(object.Get(), L"P", 1), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(PutString(object.Get(), L"P", L"a"), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(PutStringArray(object.Get(), L"P", {L"a"}), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(PutUInt16(nullptr, L"P", 1), WBEM_E_INVALID_PARAMETER);
}

TEST(ValueSetters, ArraysHaveLowerBoundZeroAndEveryElement) {
  auto object = FakeObject::Make();
  ASSERT_EQ(PutStringArray(object.Get(), L"S", {L"a", L"", L"c"}), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt16Array(object.Get(), L"W", {0, 65535, 7}), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt8Array(object.Get(), L"B", {0, 255}), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt16Array(object.Get(), L"E", {}), WBEM_S_NO_ERROR);

  const Variant s = object->Stored(L"S");
  ASSERT_EQ(s.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(StoredStrings(s), (std::vector<std::wstring>{L"a", L"", L"c"}));
  const Variant w = object->Stored(L"W");
  ASSERT_EQ(w.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(StoredIntegers(w), (std::vector<LONG>{0, 65535, 7}));
  const Variant b = object->Stored(L"B");
  ASSERT_EQ(b.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(StoredIntegers(b), (std::vector<LONG>{0, 255}));
  const Variant e = object->Stored(L"E");
  ASSERT_EQ(e.vt, VT_ARRAY | VT_I4);
  EXPECT_TRUE(StoredIntegers(e).empty());
}

// Fails the copy of every text equal to "fail".
BSTR AllocateUnlessFail(const OLECHAR* text, UINT length) {
  if (std::wstring(text, length) == L"fail") return nullptr;
  return SysAllocStringLen(text, length);
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = detail::SetStringAllocatorForTesting(&AllocateUnlessFail); }
  void TearDown() override { detail::SetStringAllocatorForTesting(previous_); }

 private:
  detail::StringAllocator previous_ = nullptr;
};

TEST_F(AllocationFailure, StringArraySkipsTheTextAndLeavesTheLastElementEmpty) {
  auto object = FakeObject::Make();
  ASSERT_EQ(PutStringArray(object.Get(), L"S", {L"a", L"fail", L"c"}), WBEM_S_NO_ERROR);
  EXPECT_EQ(StoredStrings(object->Stored(L"S")),
            (std::vector<std::wstring>{L"a", L"c", L"<null>"}));
}

TEST_F(AllocationFailure, StringSetterPutsNothing) {
  auto object = FakeObject::Make();
  EXPECT_EQ(PutString(object.Get(), L"P", L"fail"), WBEM_E_OUT_OF_MEMORY);
  EXPECT_EQ(object->puts(), 0);
}

// --- getters ---------------------------------------------------------------

struct IntegerGet {
  Variant value;
  std::optional<DWORD> expected;  // nothing: WBEM_E_FAILED
};

TEST(ValueGetters, IntegerTypesAndExtension) {
  const IntegerGet cases[] = {
      {Typed(VT_I1, -2), 0xFFFFFFFEu}, {Typed(VT_I2, -1), 0xFFFFFFFFu},
      {Typed(VT_UI1, 255), 255u},      {Typed(VT_UI2, 65535), 65535u},
      {Typed(VT_I4, -1), 0xFFFFFFFFu}, {Typed(VT_UI4, 0x80000000), 0x80000000u},
      {Typed(VT_INT, 42), 42u},        {Typed(VT_UINT, 7), 7u},
      {Variant::Null(), std::nullopt}, {Variant(), std::nullopt},
      {Variant(L"5"), std::nullopt},   {Variant(true), std::nullopt},
      {Typed(VT_I8, 1), std::nullopt},
  };
  for (const IntegerGet& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.value.vt);
    auto object = FakeObject::Make();
    object->Set(L"P", c.value);
    DWORD u = 12345;
    LONG s = 12345;
    if (c.expected) {
      EXPECT_EQ(GetUInt32(object.Get(), L"P", &u), WBEM_S_NO_ERROR);
      EXPECT_EQ(u, *c.expected);
      EXPECT_EQ(GetSInt32(object.Get(), L"P", &s), WBEM_S_NO_ERROR);
      EXPECT_EQ(s, static_cast<LONG>(*c.expected));
    } else {
      EXPECT_EQ(GetUInt32(object.Get(), L"P", &u), WBEM_E_FAILED);
      EXPECT_EQ(GetSInt32(object.Get(), L"P", &s), WBEM_E_FAILED);
      EXPECT_EQ(u, 12345u);  // untouched
      EXPECT_EQ(s, 12345);
    }
  }
}

TEST(ValueGetters, NarrowGettersTruncateAndFoldEveryFailure) {
  auto object = FakeObject::Make();
  object->Set(L"P", Typed(VT_I4, 0x12345));
  object->Set(L"M", Typed(VT_I4, 0xFFFF));
  object->Set(L"N", Variant::Null());
  object->FailGet(L"G", WBEM_E_NOT_FOUND);
  WORD w = 0;
  BYTE b = 0;
  SHORT s16 = 0;
  signed char s8 = 0;
  EXPECT_EQ(GetUInt16(object.Get(), L"P", &w), WBEM_S_NO_ERROR);
  EXPECT_EQ(w, 0x2345);
  EXPECT_EQ(GetUInt8(object.Get(), L"P", &b), WBEM_S_NO_ERROR);
  EXPECT_EQ(b, 0x45);
  EXPECT_EQ(GetSInt16(object.Get(), L"M", &s16), WBEM_S_NO_ERROR);
  EXPECT_EQ(s16, -1);
  EXPECT_EQ(GetSInt8(object.Get(), L"M", &s8), WBEM_S_NO_ERROR);
  EXPECT_EQ(s8, -1);
  for (const wchar_t* name : {L"N", L"G", L"Missing"}) {
    SCOPED_TRACE(testing::Message() << "property " << zx::text::ToUtf8(name));
    EXPECT_EQ(GetUInt16(object.Get(), name, &w), WBEM_E_FAILED);
    EXPECT_EQ(GetUInt8(object.Get(), name, &b), WBEM_E_FAILED);
    EXPECT_EQ(GetSInt16(object.Get(), name, &s16), WBEM_E_FAILED);
    EXPECT_EQ(GetSInt8(object.Get(), name, &s8), WBEM_E_FAILED);
  }
}

TEST(ValueGetters, AFailedGetReturnsItsOwnCode) {
  auto object = FakeObject::Make();
  object->FailGet(L"P", WBEM_E_NOT_FOUND);
  DWORD u = 0;
  bool flag = false;
  std::wstring text;
  ULONGLONG big = 0;
  EXPECT_EQ(GetUInt32(object.Get(), L"P", &u), WBEM_E_NOT_FOUND);
  EXPECT_EQ(GetBoolean(object.Get(), L"P", &flag), WBEM_E_NOT_FOUND);
  EXPECT_EQ(GetString(object.Get(), L"P", &text), WBEM_E_NOT_FOUND);
  EXPECT_EQ(GetUInt64(object.Get(), L"P", &big), WBEM_E_NOT_FOUND);
  std::vector<std::wstring> list;
  EXPECT_EQ(GetStringArray(object.Get(), L"P", &list), WBEM_E_FAILED);
}

TEST(ValueGetters, BooleanAndStringAcceptOnlyTheirType) {
  auto object = FakeObject::Make();
  object->Set(L"T", Typed(VT_BOOL, VARIANT_TRUE));
  object->Set(L"F", Typed(VT_BOOL, 0));
  object->Set(L"I", Typed(VT_I4, 1));
  object->Set(L"S", Variant(L"text"));
  object->Set(L"N", Variant::Null());
  bool flag = false;
  EXPECT_EQ(GetBoolean(object.Get(), L"T", &flag), WBEM_S_NO_ERROR);
  EXPECT_TRUE(flag);
  EXPECT_EQ(GetBoolean(object.Get(), L"F", &flag), WBEM_S_NO_ERROR);
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_EQ(GetBoolean(object.Get(), L"I", &flag), WBEM_E_FAILED);
  EXPECT_TRUE(flag);
  std::wstring text = L"before";
  EXPECT_EQ(GetString(object.Get(), L"S", &text), WBEM_S_NO_ERROR);
  EXPECT_EQ(text, L"text");
  text = L"before";
  EXPECT_EQ(GetString(object.Get(), L"N", &text), WBEM_E_FAILED);
  EXPECT_EQ(GetString(object.Get(), L"I", &text), WBEM_E_FAILED);
  EXPECT_EQ(text, L"before");
}

TEST(ValueGetters, Uint64ParsesDecimalUpToTheFirstNonDigit) {
  const std::pair<const wchar_t*, ULONGLONG> cases[] = {
      {L"12abc", 12}, {L"abc", 0},
      {L"", 0},       {L"18446744073709551615", std::numeric_limits<ULONGLONG>::max()},
      {L"0x10", 0},   {L"007", 7},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(text));
    auto object = FakeObject::Make();
    object->Set(L"P", Variant(text));
    ULONGLONG value = 99;
    EXPECT_EQ(GetUInt64(object.Get(), L"P", &value), WBEM_S_NO_ERROR);
    EXPECT_EQ(value, expected);
  }
  auto object = FakeObject::Make();
  object->Set(L"P", Typed(VT_I4, 5));
  ULONGLONG value = 99;
  EXPECT_EQ(GetUInt64(object.Get(), L"P", &value), WBEM_E_FAILED);
  EXPECT_EQ(value, 99u);
}

TEST(ValueGetters, StringArrayReadsFromLowerToUpperBoundIntoAnEmptiedList) {
  auto object = FakeObject::Make();
  object->Set(L"S", StringArray({L"x", L"y"}, 3));
  object->Set(L"R", IntegerArray(VT_R8, {}));
  object->Set(L"V", Variant(L"scalar"));
  std::vector<std::wstring> list = {L"old"};
  EXPECT_EQ(GetStringArray(object.Get(), L"S", &list), WBEM_S_NO_ERROR);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"x", L"y"}));
  for (const wchar_t* name : {L"R", L"V", L"Missing"}) {
    list = {L"old"};
    EXPECT_EQ(GetStringArray(object.Get(), name, &list), WBEM_E_FAILED);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"old"}));
  }
}

TEST(ValueGetters, Uint16ArrayAcceptsFourElementTypesAndTruncates) {
  struct Case {
    VARTYPE vt;
    std::vector<LONGLONG> elements;
    std::optional<std::vector<WORD>> expected;
  };
  const Case cases[] = {
      {VT_UI4, {0x10001, 5}, std::vector<WORD>{1, 5}},
      {VT_I4, {-1}, std::vector<WORD>{65535}},
      {VT_UI2, {65535, 0}, std::vector<WORD>{65535, 0}},
      {VT_I2, {-2}, std::vector<WORD>{65534}},
      {VT_UI1, {1}, std::nullopt},
      {VT_BSTR, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.vt);
    auto object = FakeObject::Make();
    object->Set(L"P", c.vt == VT_BSTR ? StringArray({L"1"}) : IntegerArray(c.vt, c.elements));
    std::vector<WORD> values = {9, 9, 9};
    if (c.expected) {
      EXPECT_EQ(GetUInt16Array(object.Get(), L"P", &values), WBEM_S_NO_ERROR);
      EXPECT_EQ(values, *c.expected);
    } else {
      EXPECT_EQ(GetUInt16Array(object.Get(), L"P", &values), WBEM_E_FAILED);
      EXPECT_EQ(values, (std::vector<WORD>{9, 9, 9}));
    }
  }
}

TEST(ValueGetters, Uint8ArrayCopiesWhileTheBufferHasRoom) {
  auto object = FakeObject::Make();
  object->Set(L"Ten", IntegerArray(VT_UI1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  object->Set(L"Wide", IntegerArray(VT_I4, {0x1FF, -1}));
  object->Set(L"Signed", IntegerArray(VT_I1, {-1}));
  object->Set(L"Real", IntegerArray(VT_R8, {0}));

  std::array<BYTE, 4> buffer{};
  DWORD count = 4;
  EXPECT_EQ(GetUInt8Array(object.Get(), L"Ten", buffer.data(), &count), WBEM_S_NO_ERROR);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buffer, (std::array<BYTE, 4>{1, 2, 3, 4}));

  count = 4;
  EXPECT_EQ(GetUInt8Array(object.Get(), L"Wide", buffer.data(), &count), WBEM_S_NO_ERROR);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[1], 0xFF);

  count = 4;
  EXPECT_EQ(GetUInt8Array(object.Get(), L"Signed", buffer.data(), &count), WBEM_S_NO_ERROR);
  EXPECT_EQ(count, 1u);

  count = 4;
  EXPECT_EQ(GetUInt8Array(object.Get(), L"Real", buffer.data(), &count), WBEM_E_FAILED);
  EXPECT_EQ(count, 4u);
}

// The helpers against real class objects: what they put is what the class
// accepts for the CIM type, and reads back the same.
TEST(ValueHelpers, RoundTripThroughARealInstance) {
  zx::wmi::ClassDefinition definition(L"Test_Values");
  const std::pair<const wchar_t*, CIMTYPE> properties[] = {
      {L"U16", CIM_UINT16},
      {L"S16", CIM_SINT16},
      {L"U32", CIM_UINT32},
      {L"U64", CIM_UINT64},
      {L"Flag", CIM_BOOLEAN},
      {L"When", CIM_DATETIME},
      {L"U8", CIM_UINT8},
      {L"Names", CIM_STRING | CIM_FLAG_ARRAY},
      {L"Codes", CIM_UINT16 | CIM_FLAG_ARRAY},
      {L"Bytes", CIM_UINT8 | CIM_FLAG_ARRAY},
  };
  for (const auto& [name, type] : properties) {
    zx::wmi::PropertyDefinition property;
    property.name = name;
    property.type = type;
    ASSERT_EQ(definition.AddProperty(std::move(property)), WBEM_S_NO_ERROR);
  }
  ComPtr<IWbemClassObject> klass;
  ASSERT_EQ(zx::wmi::CreateClassObject(
                std::make_shared<const zx::wmi::ClassDefinition>(std::move(definition)), &klass),
            WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> instance;
  ASSERT_EQ(klass->SpawnInstance(0, &instance), WBEM_S_NO_ERROR);
  IWbemClassObject* o = instance.Get();

  ASSERT_EQ(PutUInt16(o, L"U16", 65535), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutSInt16(o, L"S16", -1), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt32(o, L"U32", 0xFFFFFFFFu), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt64(o, L"U64", std::numeric_limits<ULONGLONG>::max()), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutBoolean(o, L"Flag", true), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutDatetime(o, L"When", L"20110315130500.000000+000"), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt8(o, L"U8", 255), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutStringArray(o, L"Names", {L"a", L"b"}), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt16Array(o, L"Codes", {65535, 2}), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutUInt8Array(o, L"Bytes", {7, 8}), WBEM_S_NO_ERROR);

  WORD u16 = 0;
  SHORT s16 = 0;
  DWORD u32 = 0;
  ULONGLONG u64 = 0;
  bool flag = false;
  std::wstring when;
  BYTE u8 = 0;
  std::vector<std::wstring> names;
  std::vector<WORD> codes;
  std::array<BYTE, 8> bytes{};
  DWORD count = 8;
  EXPECT_EQ(GetUInt16(o, L"U16", &u16), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetSInt16(o, L"S16", &s16), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt32(o, L"U32", &u32), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt64(o, L"U64", &u64), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetBoolean(o, L"Flag", &flag), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetString(o, L"When", &when), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt8(o, L"U8", &u8), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetStringArray(o, L"Names", &names), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt16Array(o, L"Codes", &codes), WBEM_S_NO_ERROR);
  EXPECT_EQ(GetUInt8Array(o, L"Bytes", bytes.data(), &count), WBEM_S_NO_ERROR);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(s16, -1);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(u64, std::numeric_limits<ULONGLONG>::max());
  EXPECT_TRUE(flag);
  EXPECT_EQ(when, L"20110315130500.000000+000");
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(codes, (std::vector<WORD>{65535, 2}));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[1], 8);
}

// --- datetimes -------------------------------------------------------------

// Puts the process in a time zone for the test's duration.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> saved_;
};

using Stamp = std::array<BYTE, kLogTimestampSize>;

TEST_F(InZone, LogTimestampsBecomeUtcDatetimes) {
  const std::pair<Stamp, const wchar_t*> cases[] = {
      {{20, 11, 3, 15, 14, 5}, L"20110315130500.000000+000"},  // winter, one hour ahead
      {{20, 11, 7, 15, 14, 5}, L"20110715120500.000000+000"},  // summer, two hours ahead
      {{20, 11, 1, 1, 0, 30}, L"20101231233000.000000+000"},   // back across the year
      {{0, 11, 3, 15, 14, 5}, kEmptyDatetime},                 // no time recorded
      {{0, 255, 255, 255, 255, 255}, kEmptyDatetime},
      {{20, 11, 13, 1, 0, 0}, kEmptyDatetime},  // month 13
      {{100, 0, 1, 1, 12, 0}, kEmptyDatetime},  // year 10000
  };
  for (const auto& [stamp, expected] : cases) {
    SCOPED_TRACE(zx::text::ToUtf8(expected));
    EXPECT_EQ(LogTimestampToDatetime(stamp), expected);
  }
}

// One converter for many stamps, as a re-read uses it: the daylight-saving
// rule of each stamp's own date applies, the hour skipped in spring is read
// with the winter offset, the hour repeated in autumn as its first (summer)
// occurrence, and a stamp met again gives the same text.
TEST_F(InZone, OneConverterServesEveryStampOfAPass) {
  const std::pair<Stamp, const wchar_t*> cases[] = {
      {{20, 11, 3, 27, 1, 59}, L"20110327005900.000000+000"},  // the last winter minute
      {{20, 11, 3, 27, 2, 30}, L"20110327013000.000000+000"},  // skipped: winter offset
      {{20, 11, 3, 27, 3, 0}, L"20110327010000.000000+000"},   // the first summer minute
      {{20, 11, 10, 30, 1, 59}, L"20111029235900.000000+000"},
      {{20, 11, 10, 30, 2, 30}, L"20111030003000.000000+000"},  // repeated: the summer one
      {{20, 11, 10, 30, 3, 0}, L"20111030020000.000000+000"},
      {{20, 11, 12, 31, 23, 59}, L"20111231225900.000000+000"},
      {{0, 11, 3, 15, 14, 5}, kEmptyDatetime},
      {{20, 11, 2, 29, 12, 0}, kEmptyDatetime},  // no 29 February in 2011
      {{100, 0, 1, 1, 12, 0}, kEmptyDatetime},
  };
  LogTimestampConverter converter;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [stamp, expected] : cases) {
      SCOPED_TRACE(zx::text::ToUtf8(expected));
      EXPECT_EQ(converter.Convert(stamp), expected);
      EXPECT_EQ(LogTimestampToDatetime(stamp), expected);
    }
  }
}

TEST_F(InZone, WithoutTheConversionTheRecordedTimeStands) {
  const Stamp stamp = {20, 11, 3, 15, 14, 5};
  EXPECT_EQ(detail::LogTimestampToDatetimeThrough(stamp, L"NoSuchLibrary.dll",
                                                  "TzSpecificLocalTimeToSystemTime"),
            L"20110315140500.000000+000");
  EXPECT_EQ(detail::LogTimestampToDatetimeThrough(stamp, L"Kernel32.dll", "NoSuchExport"),
            L"20110315140500.000000+000");
  const Stamp invalid = {20, 11, 2, 30, 14, 5};  // 30 February
  EXPECT_EQ(detail::LogTimestampToDatetimeThrough(invalid, L"NoSuchLibrary.dll", "x"),
            kEmptyDatetime);

  SYSTEMTIME utc{1, 1, 0, 1, 0, 0, 0, 0};
  const SYSTEMTIME local{2011, 3, 0, 15, 14, 5, 0, 0};
  EXPECT_FALSE(detail::LocalTimeToUtcThrough(L"NoSuchLibrary.dll", "x", local, &utc));
  EXPECT_EQ(utc.wYear, 1);  // untouched
  ASSERT_TRUE(LocalTimeToUtc(local, &utc));
  EXPECT_EQ(utc.wHour, 13);
}

}  // namespace
