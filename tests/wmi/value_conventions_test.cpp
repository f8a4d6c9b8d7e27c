// Put and Get of instance properties in WMI's VARIANT forms.
#include <gtest/gtest.h>

#include <limits>

#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

Variant I4(LONG value) { return Variant(static_cast<int>(value)); }
Variant I2(SHORT value) { return Variant(static_cast<std::int16_t>(value)); }
Variant UI1(BYTE value) { return Variant(static_cast<std::uint8_t>(value)); }
Variant UI4(ULONG value) { return Variant(static_cast<unsigned>(value)); }
Variant UI8(ULONGLONG value) { return Variant(static_cast<unsigned long long>(value)); }
Variant R8(double value) { return Variant(value); }
Variant Bool(bool value) { return Variant(value); }

class WmiValueConventionsTest : public ::testing::Test {
 protected:
  WmiValueConventionsTest() {
    klass_ = ClassObject(MakeClass(L"ZX_Values", {
                                                     {L"S8", CIM_SINT8},
                                                     {L"U8", CIM_UINT8},
                                                     {L"S16", CIM_SINT16},
                                                     {L"U16", CIM_UINT16},
                                                     {L"S32", CIM_SINT32},
                                                     {L"U32", CIM_UINT32},
                                                     {L"S64", CIM_SINT64},
                                                     {L"U64", CIM_UINT64},
                                                     {L"R32", CIM_REAL32},
                                                     {L"R64", CIM_REAL64},
                                                     {L"Flag", CIM_BOOLEAN},
                                                     {L"Name", CIM_STRING},
                                                     {L"When", CIM_DATETIME},
                                                     {L"Ref", CIM_REFERENCE},
                                                     {L"Letter", CIM_CHAR16},
                                                     {L"Names", CIM_STRING | CIM_FLAG_ARRAY},
                                                     {L"Codes", CIM_UINT16 | CIM_FLAG_ARRAY},
                                                     {L"Bytes", CIM_UINT8 | CIM_FLAG_ARRAY},
                                                     {L"Bigs", CIM_UINT64 | CIM_FLAG_ARRAY},
                                                     {L"Counts", CIM_UINT32 | CIM_FLAG_ARRAY},
                                                 }));
    instance_ = Spawn(klass_.Get());
  }

  ComPtr<IWbemClassObject> klass_;
  ComPtr<IWbemClassObject> instance_;
};

struct PutCase {
  const wchar_t* property;
  Variant input;
  HRESULT expected;
  const wchar_t* read_back;  // the Get rendering after a successful Put
};

TEST_F(WmiValueConventionsTest, PutTakesTheWmiFormsAndGetReturnsThem) {
  constexpr auto kMax64 = std::numeric_limits<unsigned long long>::max();
  const PutCase cases[] = {
      {L"U16", I4(65535), S_OK, L"I4:65535"},
      {L"U16", I2(-1), S_OK, L"I4:65535"},  // the same width carries the bits
      {L"U16", I4(70000), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U16", I4(-1), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"S16", I4(-1), S_OK, L"I4:-1"},
      {L"S16", I4(32768), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"S8", I4(-128), S_OK, L"I4:-128"},
      {L"S8", I4(128), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U8", I4(200), S_OK, L"UI1:200"},
      {L"U8", UI1(7), S_OK, L"UI1:7"},
      {L"U8", I4(300), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U32", I4(-1), S_OK, L"I4:-1"},
      {L"U32", UI4(4294967295u), S_OK, L"I4:-1"},
      {L"U32", Text(L"5"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"S32", I4(std::numeric_limits<LONG>::min()), S_OK, L"I4:-2147483648"},
      {L"S32", R8(1.0), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U64", Text(L"18446744073709551615"), S_OK, L"BSTR:18446744073709551615"},
      {L"U64", UI8(kMax64), S_OK, L"BSTR:18446744073709551615"},
      {L"U64", I4(42), S_OK, L"BSTR:42"},
      {L"U64", Text(L"18446744073709551616"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U64", Text(L"-1"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U64", Text(L"12abc"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"U64", Text(L""), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"S64", Text(L"-9223372036854775808"), S_OK, L"BSTR:-9223372036854775808"},
      {L"S64", Text(L"9223372036854775808"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"S64", I4(-5), S_OK, L"BSTR:-5"},
      {L"R32", R8(1.5), S_OK, L"R4:1.500000"},
      {L"R32", R8(1e300), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"R64", I4(3), S_OK, L"R8:3.000000"},
      {L"Flag", Bool(true), S_OK, L"BOOL:-1"},
      {L"Flag", I4(0), S_OK, L"BOOL:0"},
      {L"Flag", I4(2), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Flag", Text(L"TRUE"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Name", Text(L"text"), S_OK, L"BSTR:text"},
      {L"Name", I4(1), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"When", Text(L"20110315130500.000000+000"), S_OK, L"BSTR:20110315130500.000000+000"},
      {L"When", Text(L"00000000000000.000000:000"), S_OK, L"BSTR:00000000000000.000000:000"},
      {L"When", Text(L"2011****1305**.******+060"), S_OK, L"BSTR:2011****1305**.******+060"},
      {L"When", Text(L"00000001000000.000000:060"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"When", Text(L"2011-03-15"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Ref", Text(L"ZX_Log.InstanceID=\"a\""), S_OK, L"BSTR:ZX_Log.InstanceID=\"a\""},
      {L"Letter", Text(L"A"), S_OK, L"I2:65"},
      {L"Letter", I4(0xFFFF), S_OK, L"I2:-1"},
      {L"Letter", Text(L"AB"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Names", MakeArray(VT_BSTR, {Text(L"a"), Text(L"b")}), S_OK, L"ARRAY(BSTR):[a,b]"},
      {L"Names", Text(L"a"), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Codes", MakeArray(VT_I4, {I4(1), I4(65535)}), S_OK, L"ARRAY(I4):[1,65535]"},
      {L"Codes", MakeArray(VT_I4, {I4(1), I4(70000)}), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Codes", MakeArray(VT_VARIANT, {I4(2), I2(3)}), S_OK, L"ARRAY(I4):[2,3]"},
      {L"Codes", MakeArray(VT_VARIANT, {I4(2), Text(L"3")}), WBEM_E_TYPE_MISMATCH, nullptr},
      {L"Codes", MakeArray(VT_I4, {}), S_OK, L"ARRAY(I4):[]"},
      {L"Bytes", MakeArray(VT_UI1, {UI1(1), UI1(255)}), S_OK, L"ARRAY(UI1):[1,255]"},
      {L"Bytes", MakeArray(VT_UI1, {}), S_OK, L"ARRAY(UI1):[]"},
      {L"Bytes", MakeArray(VT_I4, {I4(1), I4(2)}), S_OK, L"ARRAY(UI1):[1,2]"},
      {L"Bigs", MakeArray(VT_BSTR, {Text(L"18446744073709551615")}), S_OK,
       L"ARRAY(BSTR):[18446744073709551615]"},
      {L"Counts", MakeArray(VT_I4, {I4(-1)}), S_OK, L"ARRAY(I4):[-1]"},
      {L"U16", MakeArray(VT_I4, {I4(1)}), WBEM_E_TYPE_MISMATCH, nullptr},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(Narrow(std::wstring(c.property) + L" <- " + Describe(c.input)));
    // A refused value must leave what was there.
    ASSERT_EQ(Put(instance_.Get(), c.property, Variant::Null()), S_OK);
    Variant input = c.input;
    EXPECT_EQ(instance_->Put(c.property, 0, &input, 0), c.expected);
    EXPECT_EQ(GetText(instance_.Get(), c.property), c.read_back == nullptr ? L"NULL" : c.read_back);
  }
}

TEST_F(WmiValueConventionsTest, NullClearsAndUnknownPropertiesAreRefused) {
  ASSERT_EQ(Put(instance_.Get(), L"U32", I4(5)), S_OK);
  EXPECT_EQ(GetText(instance_.Get(), L"U32"), L"I4:5");
  for (Variant clear : {Variant::Null(), Variant()}) {
    ASSERT_EQ(Put(instance_.Get(), L"U32", I4(5)), S_OK);
    EXPECT_EQ(instance_->Put(L"U32", 0, &clear, 0), S_OK);
    EXPECT_EQ(GetText(instance_.Get(), L"U32"), L"NULL");
  }
  ASSERT_EQ(Put(instance_.Get(), L"U32", I4(5)), S_OK);
  EXPECT_EQ(instance_->Put(L"U32", 0, nullptr, 0), S_OK);
  EXPECT_EQ(GetText(instance_.Get(), L"U32"), L"NULL");

  Variant value = I4(1);
  EXPECT_EQ(instance_->Put(L"NoSuchProperty", 0, &value, 0), WBEM_E_NOT_FOUND);
  EXPECT_EQ(instance_->Get(L"NoSuchProperty", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(instance_->Put(nullptr, 0, &value, 0), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiValueConventionsTest, ExplicitTypeMustMatchTheClass) {
  Variant value = I4(7);
  EXPECT_EQ(instance_->Put(L"U32", 0, &value, CIM_UINT32), S_OK);
  EXPECT_EQ(instance_->Put(L"U32", 0, &value, CIM_SINT32), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(GetText(instance_.Get(), L"U32"), L"I4:7");
}

TEST_F(WmiValueConventionsTest, GetReportsTypeAndOrigin) {
  CIMTYPE type = 0;
  LONG flavor = -1;
  Variant value;
  ASSERT_EQ(instance_->Get(L"Codes", 0, &value, &type, &flavor), S_OK);
  EXPECT_EQ(type, CIM_UINT16 | CIM_FLAG_ARRAY);
  EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_PROPAGATED);  // still the class's default
  ASSERT_EQ(Put(instance_.Get(), L"Name", Text(L"x")), S_OK);
  ASSERT_EQ(instance_->Get(L"Name", 0, nullptr, &type, &flavor), S_OK);
  EXPECT_EQ(type, CIM_STRING);
  EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_LOCAL);
  ASSERT_EQ(instance_->Get(L"__CLASS", 0, nullptr, &type, &flavor), S_OK);
  EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_SYSTEM);
}

TEST_F(WmiValueConventionsTest, EmbeddedObjectsAreCopiedOnPut) {
  auto definition = MakeClass(L"ZX_Holder", {});
  PropertyDefinition inner;
  inner.name = L"Inner";
  inner.type = CIM_OBJECT;
  ASSERT_EQ(definition->AddProperty(std::move(inner)), S_OK);
  auto holder = Spawn(ClassObject(definition).Get());

  ASSERT_EQ(Put(instance_.Get(), L"Name", Text(L"before")), S_OK);
  Variant embedded(static_cast<IUnknown*>(instance_.Get()));
  ASSERT_EQ(holder->Put(L"Inner", 0, &embedded, 0), S_OK);
  ASSERT_EQ(Put(instance_.Get(), L"Name", Text(L"after")), S_OK);

  Variant read;
  ASSERT_EQ(holder->Get(L"Inner", 0, &read, nullptr, nullptr), S_OK);
  ASSERT_EQ(read.vt, VT_UNKNOWN);
  ComPtr<IWbemClassObject> copy;
  ASSERT_EQ(read.punkVal->QueryInterface(IID_PPV_ARGS(&copy)), S_OK);
  EXPECT_EQ(GetText(copy.Get(), L"Name"), L"BSTR:before");

  Variant text = Text(L"not an object");
  EXPECT_EQ(holder->Put(L"Inner", 0, &text, 0), WBEM_E_TYPE_MISMATCH);
}

}  // namespace
}  // namespace zx::wmi::test
