#include "compat/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "tests/com/tracked_object.h"

namespace {

using zx::com::Variant;

TEST(Variant, ClearFreesWhatTheValueOwns) {
  int destroyed = 0;
  {
    auto object = zx::com::MakeObject<Tracked>(&destroyed);
    Variant held(static_cast<IUnknown*>(static_cast<ITestName*>(object.Get())));
    EXPECT_EQ(held.vt, VT_UNKNOWN);
    EXPECT_EQ(object->Refs(), 2u);
    EXPECT_EQ(held.Clear(), S_OK);
    EXPECT_EQ(held.vt, VT_EMPTY);
    EXPECT_EQ(object->Refs(), 1u);
  }
  EXPECT_EQ(destroyed, 1);

  // Strings and arrays go with the value (the sanitizer build reports a
  // leak otherwise).
  Variant text(L"owned");
  Variant array = Variant::AdoptArray(SafeArrayCreateVector(VT_BSTR, 0, 2));
  EXPECT_EQ(array.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(text.Clear(), S_OK);
  EXPECT_EQ(array.Clear(), S_OK);
}

TEST(Variant, ClearKeepsALockedArrayAndUnknownTypes) {
  SAFEARRAY* raw = SafeArrayCreateVector(VT_I4, 0, 1);
  Variant array = Variant::AdoptArray(raw);
  ASSERT_EQ(SafeArrayLock(raw), S_OK);
  EXPECT_EQ(array.Clear(), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(array.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(array.parray, raw) << "the value is kept for a later clear";
  ASSERT_EQ(SafeArrayUnlock(raw), S_OK);
  EXPECT_EQ(array.Clear(), S_OK);

  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeepForStringsArraysAndInterfaces) {
  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);

  Variant text(L"abc");
  Variant text_copy(text);
  EXPECT_NE(text_copy.bstrVal, text.bstrVal);
  EXPECT_STREQ(text_copy.bstrVal, L"abc");

  SAFEARRAY* raw = SafeArrayCreateVector(VT_I4, 1, 2);
  LONG i = 2;
  LONG value = 77;
  ASSERT_EQ(SafeArrayPutElement(raw, &i, &value), S_OK);
  Variant array = Variant::AdoptArray(raw);
  Variant array_copy;
  ASSERT_EQ(VariantCopy(&array_copy, &array), S_OK);
  EXPECT_NE(array_copy.parray, array.parray);
  value = 0;
  ASSERT_EQ(SafeArrayGetElement(array_copy.parray, &i, &value), S_OK);
  EXPECT_EQ(value, 77);

  Variant unknown(static_cast<IUnknown*>(static_cast<ITestName*>(object.Get())));
  {
    Variant unknown_copy = unknown;
    EXPECT_EQ(object->Refs(), 3u);
    // Copying over a value frees what the target held.
    ASSERT_EQ(VariantCopy(&unknown_copy, &text), S_OK);
    EXPECT_EQ(object->Refs(), 2u);
    EXPECT_STREQ(unknown_copy.bstrVal, L"abc");
  }
  ASSERT_EQ(VariantCopy(&unknown, &unknown), S_OK) << "copy onto itself";
  EXPECT_EQ(object->Refs(), 2u);
  unknown.Clear();
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

// Every type code below 32 with a value in its bits: the types that hold their
// value in place copy bit for bit and clear to empty; codes that are not
// types here are refused by both and leave source and target as they were.
TEST(Variant, CopyAndClearOfEveryInPlaceTypeCode) {
  constexpr LONGLONG kBits = 0x0123456789ABCDEF;
  const auto make = [](VARTYPE vt, LONGLONG bits) {
    VARIANT value;
    VariantInit(&value);
    value.vt = vt;
    value.wReserved1 = 7;
    value.llVal = bits;
    return value;
  };
  for (VARTYPE vt = 0; vt < 32; ++vt) {
    if (vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_VARIANT) continue;
    SCOPED_TRACE(vt);
    const bool refused =
        vt == VT_CY || vt == VT_DATE || vt == VT_DECIMAL || vt == 15 || vt > VT_UINT;
    const VARIANT source = make(vt, kBits);
    for (const VARTYPE target_vt : {VARTYPE{VT_EMPTY}, VARTYPE{VT_I4}, VARTYPE{VT_CY}}) {
      VARIANT target = make(target_vt, 42);
      const HRESULT hr = VariantCopy(&target, &source);
      if (refused || target_vt == VT_CY) {
        EXPECT_EQ(hr, DISP_E_BADVARTYPE);
        EXPECT_EQ(target.vt, target_vt);
        EXPECT_EQ(target.llVal, 42);
      } else {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(std::memcmp(&target, &source, sizeof target), 0);
      }
    }
    VARIANT cleared = source;
    EXPECT_EQ(VariantClear(&cleared), refused ? DISP_E_BADVARTYPE : S_OK);
    EXPECT_EQ(cleared.vt, refused ? vt : VARTYPE{VT_EMPTY});
    EXPECT_EQ(cleared.llVal, refused ? kBits : 0);
    EXPECT_EQ(cleared.wReserved1, refused ? 7 : 0);
  }
  // A string copied over an in-place value, and an in-place value over a
  // string, own exactly what they should (the sanitizer build reports a
  // leak or a double free otherwise).
  Variant text(L"abc");
  Variant number(5);
  ASSERT_EQ(VariantCopy(&number, &text), S_OK);
  EXPECT_STREQ(number.bstrVal, L"abc");
  const Variant six(6);
  ASSERT_EQ(VariantCopy(&number, &six), S_OK);
  EXPECT_EQ(number.vt, VT_I4);
  EXPECT_EQ(number.lVal, 6);
}

TEST(Variant, CopyIndReadsThroughTheReference) {
  LONG target = 99;
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_I4;
  reference.plVal = &target;

  Variant shallow;
  ASSERT_EQ(VariantCopy(&shallow, &reference), S_OK);
  EXPECT_EQ(shallow.plVal, &target);

  Variant value;
  ASSERT_EQ(VariantCopyInd(&value, &reference), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 99);

  Variant converted;
  ASSERT_EQ(VariantChangeType(&converted, &reference, 0, VT_BSTR), S_OK);
  EXPECT_STREQ(converted.bstrVal, L"99");
}

// One conversion: the source, the target type, and either the expected
// result (as text, compared after converting the result to VT_BSTR) or the
// expected failure.
struct Conversion {
  const char* name;
  Variant source;
  VARTYPE target;
  HRESULT expected;
  const wchar_t* text;  // the result as decimal text, for S_OK cases
};

Variant Bool(bool value) { return Variant(value); }
Variant Text(const wchar_t* value) { return Variant(value); }

TEST(Variant, ChangeTypeBetweenNumbersTextAndBool) {
  const Conversion cases[] = {
      // Widening and narrowing among integers.
      {"I4 to UI1", Variant(200), VT_UI1, S_OK, L"200"},
      {"I4 256 to UI1", Variant(256), VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"I4 -1 to UI1", Variant(-1), VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"I4 -1 to UI4", Variant(-1), VT_UI4, DISP_E_OVERFLOW, nullptr},
      {"I4 -128 to I1", Variant(-128), VT_I1, S_OK, L"-128"},
      {"I4 -129 to I1", Variant(-129), VT_I1, DISP_E_OVERFLOW, nullptr},
      {"I4 65535 to UI2", Variant(65535), VT_UI2, S_OK, L"65535"},
      {"I4 32768 to I2", Variant(32768), VT_I2, DISP_E_OVERFLOW, nullptr},
      {"UI2 65535 to I4", Variant(std::uint16_t{65535}), VT_I4, S_OK, L"65535"},
      {"I2 -1 to I4", Variant(std::int16_t{-1}), VT_I4, S_OK, L"-1"},
      {"UI4 max to I4", Variant(4294967295u), VT_I4, DISP_E_OVERFLOW, nullptr},
      {"UI4 max to INT", Variant(4294967295u), VT_INT, DISP_E_OVERFLOW, nullptr},
      {"UI4 max to UINT", Variant(4294967295u), VT_UINT, S_OK, L"4294967295"},
      {"UI8 max to I8", Variant(18446744073709551615ull), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"I8 min to UI8", Variant(std::numeric_limits<long long>::min()), VT_UI8, DISP_E_OVERFLOW,
       nullptr},
      {"I8 2^32 to I4", Variant(4294967296ll), VT_I4, DISP_E_OVERFLOW, nullptr},
      // Reals to integers round half to even and check the range.
      {"R8 2.5 to I4", Variant(2.5), VT_I4, S_OK, L"2"},
      {"R8 3.5 to I4", Variant(3.5), VT_I4, S_OK, L"4"},
      {"R8 -2.5 to I4", Variant(-2.5), VT_I4, S_OK, L"-2"},
      {"R8 2.6 to UI1", Variant(2.6), VT_UI1, S_OK, L"3"},
      {"R8 255.5 to UI1", Variant(255.5), VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"R8 -0.4 to UI4", Variant(-0.4), VT_UI4, S_OK, L"0"},
      {"R8 2^63 to I8", Variant(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"R8 NaN to I4", Variant(std::nan("")), VT_I4, DISP_E_OVERFLOW, nullptr},
      {"R8 1e39 to R4", Variant(1e39), VT_R4, DISP_E_OVERFLOW, nullptr},
      {"I4 to R8", Variant(-7), VT_R8, S_OK, L"-7"},
      {"R4 to R8", Variant(0.5f), VT_R8, S_OK, L"0.5"},
      // Numbers to text.
      {"UI8 max to BSTR", Variant(18446744073709551615ull), VT_BSTR, S_OK, L"18446744073709551615"},
      {"I8 min to BSTR", Variant(std::numeric_limits<long long>::min()), VT_BSTR, S_OK,
       L"-9223372036854775808"},
      {"R8 to BSTR", Variant(1.25), VT_BSTR, S_OK, L"1.25"},
      {"R4 to BSTR", Variant(0.1f), VT_BSTR, S_OK, L"0.1"},
      {"EMPTY to BSTR", Variant(), VT_BSTR, S_OK, L""},
      // Text to numbers.
      {"BSTR to UI8 max", Text(L"18446744073709551615"), VT_UI8, S_OK, L"18446744073709551615"},
      {"BSTR 2^64 to UI8", Text(L"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, nullptr},
      {"BSTR huge to I8", Text(L"-99999999999999999999999"), VT_I8, DISP_E_OVERFLOW, nullptr},
      {"BSTR I8 min", Text(L"-9223372036854775808"), VT_I8, S_OK, L"-9223372036854775808"},
      {"BSTR with blanks", Text(L"  42 "), VT_I4, S_OK, L"42"},
      {"BSTR with plus", Text(L"+42"), VT_UI1, S_OK, L"42"},
      {"BSTR real to I4", Text(L"1.5e1"), VT_I4, S_OK, L"15"},
      {"BSTR beyond double", Text(L"1e400"), VT_R8, DISP_E_OVERFLOW, nullptr},
      {"BSTR below double", Text(L"-1e-400"), VT_R8, S_OK, L"0"},
      {"BSTR 256 to UI1", Text(L"256"), VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"BSTR -1 to UI2", Text(L"-1"), VT_UI2, DISP_E_OVERFLOW, nullptr},
      {"BSTR empty", Text(L""), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR word", Text(L"twelve"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR trailing text", Text(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR sign only", Text(L"-"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR dot only", Text(L"."), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR bad exponent", Text(L"1e"), VT_R8, DISP_E_TYPEMISMATCH, nullptr},
      {"BSTR hex", Text(L"0x10"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      // Booleans.
      {"BOOL true to I4", Bool(true), VT_I4, S_OK, L"-1"},
      {"BOOL false to UI1", Bool(false), VT_UI1, S_OK, L"0"},
      {"BOOL true to UI1", Bool(true), VT_UI1, S_OK, L"255"},
      {"BOOL true to BSTR", Bool(true), VT_BSTR, S_OK, L"-1"},
      {"I4 5 to BOOL", Variant(5), VT_BOOL, S_OK, L"-1"},
      {"R8 0 to BOOL", Variant(0.0), VT_BOOL, S_OK, L"0"},
      {"BSTR True to BOOL", Text(L"True"), VT_BOOL, S_OK, L"-1"},
      {"BSTR false to BOOL", Text(L"false"), VT_BOOL, S_OK, L"0"},
      {"BSTR 0 to BOOL", Text(L"0"), VT_BOOL, S_OK, L"0"},
      {"BSTR yes to BOOL", Text(L"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
      // Empty and null.
      {"EMPTY to I4", Variant(), VT_I4, S_OK, L"0"},
      {"NULL to I4", Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"NULL to BSTR", Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, nullptr},
      {"I4 to NULL", Variant(1), VT_NULL, DISP_E_TYPEMISMATCH, nullptr},
      // Types outside the conversion set.
      {"I4 to UNKNOWN", Variant(1), VT_UNKNOWN, DISP_E_TYPEMISMATCH, nullptr},
      {"I4 to array", Variant(1), static_cast<VARTYPE>(VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH,
       nullptr},
      {"I4 to unknown code", Variant(1), 0x0FFF, DISP_E_BADVARTYPE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant result(7);  // a value the failures must leave in place
    const HRESULT hr = VariantChangeType(&result, &c.source, 0, c.target);
    ASSERT_EQ(hr, c.expected) << HresultName(hr);
    if (FAILED(c.expected)) {
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, 7);
      continue;
    }
    EXPECT_EQ(result.vt, c.target);
    ASSERT_EQ(result.ChangeType(VT_BSTR), S_OK);
    EXPECT_EQ(std::wstring(result.bstrVal, SysStringLen(result.bstrVal)), c.text);
  }
}

TEST(Variant, ChangeTypeSpecialCases) {
  Variant flag(true);
  Variant text;
  ASSERT_EQ(VariantChangeType(&text, &flag, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_STREQ(text.bstrVal, L"True");

  // In place: the source is the destination.
  Variant number(L"123");
  ASSERT_EQ(VariantChangeType(&number, &number, 0, VT_UI2), S_OK);
  EXPECT_EQ(number.vt, VT_UI2);
  EXPECT_EQ(number.uiVal, 123);
  Variant overflow(L"70000");
  EXPECT_EQ(overflow.ChangeType(VT_UI2), DISP_E_OVERFLOW);
  EXPECT_STREQ(overflow.bstrVal, L"70000") << "a failed conversion in place keeps the source";

  // Same type: a plain copy, arrays included.
  Variant array = Variant::AdoptArray(SafeArrayCreateVector(VT_BSTR, 0, 1));
  Variant array_copy;
  ASSERT_EQ(VariantChangeType(&array_copy, &array, 0, static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)),
            S_OK);
  EXPECT_NE(array_copy.parray, array.parray);
  EXPECT_EQ(array.ChangeType(VT_BSTR), DISP_E_TYPEMISMATCH);

  // Interfaces: unknown to unknown keeps the object, dispatch is refused by
  // an object without it.
  int destroyed = 0;
  {
    auto object = zx::com::MakeObject<Tracked>(&destroyed);
    Variant unknown(static_cast<IUnknown*>(static_cast<ITestName*>(object.Get())));
    Variant same;
    ASSERT_EQ(VariantChangeType(&same, &unknown, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(same.punkVal, unknown.punkVal);
    Variant dispatch;
    EXPECT_EQ(VariantChangeType(&dispatch, &unknown, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dispatch, &unknown, 0, VT_I4), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(Variant, WrapperConstructorsPickTheNaturalType) {
  struct Case {
    const char* name;
    Variant value;
    VARTYPE vt;
  };
  const Case cases[] = {
      {"bool", Variant(true), VT_BOOL},
      {"int8", Variant(std::int8_t{1}), VT_I1},
      {"uint8", Variant(std::uint8_t{1}), VT_UI1},
      {"int16", Variant(std::int16_t{1}), VT_I2},
      {"uint16", Variant(std::uint16_t{1}), VT_UI2},
      {"int", Variant(1), VT_I4},
      {"unsigned", Variant(1u), VT_UI4},
      {"int64", Variant(std::int64_t{1}), VT_I8},
      {"uint64", Variant(std::uint64_t{1}), VT_UI8},
      {"float", Variant(1.0f), VT_R4},
      {"double", Variant(1.0), VT_R8},
      {"text", Variant(L"x"), VT_BSTR},
      {"view", Variant(std::wstring_view(L"x")), VT_BSTR},
      {"null interface", Variant(static_cast<IUnknown*>(nullptr)), VT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.vt, c.vt);
  }
  EXPECT_EQ(Variant(true).boolVal, VARIANT_TRUE);

  Variant moved(L"move me");
  BSTR text = moved.bstrVal;
  Variant target = std::move(moved);
  EXPECT_EQ(moved.vt, VT_EMPTY);
  EXPECT_EQ(target.bstrVal, text);
  VARIANT raw;
  target.Detach(&raw);
  EXPECT_EQ(target.vt, VT_EMPTY);
  EXPECT_EQ(raw.bstrVal, text);
  target.Attach(&raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(target.bstrVal, text);
}

}  // namespace
