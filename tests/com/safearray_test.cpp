/*
 * Checks one-dimensional safe arrays: their bounds, locking, and ownership of elements. An array
 * keeps its own copy of a string and its own reference to an interface, and reading an element
 * hands the caller another one to release. The tests follow this through pointer comparisons for
 * strings and the count of a Tracked object for interfaces. Arrays held by the SafeArray wrapper
 * are destroyed at scope end, while raw ones are destroyed explicitly.
 */
#include "compat/com/safearray.h"

#include <gtest/gtest.h>

#include <limits>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/variant.h"
#include "tests/com/tracked_object.h"

namespace {

using zx::com::SafeArray;

TEST(SafeArray, BoundsAndElementType) {
  struct Case {
    VARTYPE vt;
    LONG lower;
    ULONG count;
    LONG upper;
    UINT element_size;
  };
  // The upper bound is lower + count - 1: four elements from -2 end at -2 + 4 - 1 = 1. The last
  // case puts its single element on the largest index a LONG can hold.
  const Case cases[] = {
      {VT_I4, 0, 3, 2, 4},
      {VT_UI1, 5, 1, 5, 1},
      {VT_BSTR, -2, 4, 1, sizeof(BSTR)},
      {VT_VARIANT, 0, 2, 1, sizeof(VARIANT)},
      {VT_I2, 0, 0, -1, 2},  // empty: the upper bound lies below the lower
      {VT_UI8, std::numeric_limits<LONG>::max(), 1, std::numeric_limits<LONG>::max(), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.vt << " from " << c.lower);
    SafeArray array(SafeArrayCreateVector(c.vt, c.lower, c.count));
    ASSERT_TRUE(array);
    LONG bound = 0;
    ASSERT_EQ(SafeArrayGetLBound(array.Get(), 1, &bound), S_OK);
    EXPECT_EQ(bound, c.lower);
    ASSERT_EQ(SafeArrayGetUBound(array.Get(), 1, &bound), S_OK);
    EXPECT_EQ(bound, c.upper);
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(array.Get(), &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    EXPECT_EQ(SafeArrayGetDim(array.Get()), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(array.Get()), c.element_size);
    // Dimensions are numbered from 1, so 2 is already out of range for a vector.
    EXPECT_EQ(SafeArrayGetLBound(array.Get(), 2, &bound), DISP_E_BADINDEX);
  }
}

TEST(SafeArray, CreationRefusesWhatItCannotHold) {
  // Each bound gives the element count first and the lower bound second: two elements starting at
  // 0.
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr) << "more than one dimension";
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(static_cast<VARTYPE>(VT_ARRAY | VT_I4), 0, 1), nullptr);
  // The last index would be max + 2 - 1, one past what a LONG can hold.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::max(), 2), nullptr)
      << "upper bound would overflow";
  // An empty array's upper bound is lower - 1, which does not exist below the smallest LONG.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, std::numeric_limits<LONG>::min(), 0), nullptr)
      << "the upper bound of an empty array would fall below the range";
}

TEST(SafeArray, IndicesOutsideTheBoundsAreRefused) {
  SafeArray array(SafeArrayCreateVector(VT_I4, 10, 3));
  LONG value = 5;
  // The valid indices are 10 to 12. 9 and 13 lie just outside, 0 would pass if indices were taken
  // as offsets from the start, and the smallest LONG would overflow if the lower bound were
  // subtracted from it in signed arithmetic.
  for (const LONG index :
       {LONG{9}, LONG{13}, LONG{0}, LONG{-1}, std::numeric_limits<LONG>::min()}) {
    SCOPED_TRACE(index);
    LONG i = index;
    EXPECT_EQ(SafeArrayPutElement(array.Get(), &i, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(array.Get(), &i, &value), DISP_E_BADINDEX);
  }
  for (LONG i = 10; i <= 12; ++i) {
    LONG stored = i * 100;
    ASSERT_EQ(SafeArrayPutElement(array.Get(), &i, &stored), S_OK);
  }
  LONG i = 12;
  ASSERT_EQ(SafeArrayGetElement(array.Get(), &i, &value), S_OK);
  EXPECT_EQ(value, 1200);
  EXPECT_EQ(SafeArrayPutElement(nullptr, &i, &value), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPutElement(array.Get(), nullptr, &value), E_INVALIDARG);
}

TEST(SafeArray, LockedArrayCannotBeDestroyed) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  void* data = nullptr;
  // Access also takes a lock, which keeps the data pointer valid until the matching
  // SafeArrayUnaccessData.
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  static_cast<BYTE*>(data)[2] = 0x5A;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);  // locks nest
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  // One of the two locks is still held, so a single unlock is not enough.
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED) << "unbalanced unlock";
  LONG i = 2;
  BYTE value = 0;
  // The refused destructions must have left the contents intact, and the byte written through the
  // data pointer is element 2.
  ASSERT_EQ(SafeArrayGetElement(array, &i, &value), S_OK);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, 2));
  zx::com::Bstr text(L"first");
  LONG i = 0;
  // A string is passed as the BSTR itself, not as its address as a LONG would be; reading it back
  // does take the address of a BSTR.
  ASSERT_EQ(SafeArrayPutElement(array.Get(), &i, text.Get()), S_OK);
  ASSERT_EQ(SafeArrayPutElement(array.Get(), &i, text.Get()), S_OK);  // replaces, frees the old
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(array.Get(), &i, &out), S_OK);
  EXPECT_STREQ(out, L"first");
  EXPECT_NE(out, text.Get());
  SysFreeString(out);
  i = 1;
  // The variable still holds the pointer just freed, so the call has to overwrite it even when the
  // element is null.
  ASSERT_EQ(SafeArrayGetElement(array.Get(), &i, &out), S_OK);
  EXPECT_EQ(out, nullptr) << "an element never put reads as a null string";
}

TEST(SafeArray, InterfaceAndVariantElementsHoldTheirOwnReferences) {
  int destroyed = 0;
  auto object = zx::com::MakeObject<Tracked>(&destroyed);
  // Tracked has two IUnknown bases; going through ITestName fixes which pointer is stored, so the
  // one read back can be compared with it.
  IUnknown* unknown = static_cast<ITestName*>(object.Get());
  {
    SafeArray objects(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    SafeArray variants(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    LONG i = 0;
    // An interface goes in as the pointer itself, while the variant below goes in by address.
    ASSERT_EQ(SafeArrayPutElement(objects.Get(), &i, unknown), S_OK);
    zx::com::Variant holder(unknown);
    ASSERT_EQ(SafeArrayPutElement(variants.Get(), &i, &holder), S_OK);
    EXPECT_EQ(object->Refs(), 4u);  // object, array element, holder, variant element

    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects.Get(), &i, &out), S_OK);
    EXPECT_EQ(out, unknown);
    out->Release();

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(variants.Get(), &copy), S_OK);
    // Copying the array also copies the variant inside it, which takes one more reference;
    // destroying the copy gives it back.
    EXPECT_EQ(object->Refs(), 5u);
    ASSERT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(object->Refs(), 4u);
  }
  EXPECT_EQ(object->Refs(), 1u) << "destroying the arrays released their elements";
  object.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(SafeArray, CopyIsDeep) {
  // Holds indices 3 and 4. Only 3 is filled, so the copy must also cope with a null string.
  SafeArray original(SafeArrayCreateVector(VT_BSTR, 3, 2));
  LONG i = 3;
  zx::com::Bstr text(L"kept");
  ASSERT_EQ(SafeArrayPutElement(original.Get(), &i, text.Get()), S_OK);
  SAFEARRAY* raw_copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(original.Get(), &raw_copy), S_OK);
  SafeArray copy(raw_copy);
  original.Reset();  // the copy must not share strings with the original
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy.Get(), &i, &out), S_OK);
  EXPECT_STREQ(out, L"kept");
  SysFreeString(out);
  LONG bound = 0;
  // The copy keeps the lower bound as well: 3 + 2 - 1 = 4.
  ASSERT_EQ(SafeArrayGetUBound(copy.Get(), 1, &bound), S_OK);
  EXPECT_EQ(bound, 4);
}

}  // namespace
