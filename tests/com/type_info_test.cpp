/*
 * Checks the registry of type libraries and the type information it serves for a class. A library
 * is registered from a plain description, looked up by library and class identifier, and finally
 * revoked. The registry outlives a single test, so each test revokes what it registered and the
 * second one begins by relying on an empty registry.
 */
#include "compat/com/type_info.h"

#include <gtest/gtest.h>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"

namespace {

using zx::com::ComPtr;

constexpr GUID kLibid = zx::com::MakeGuid("{2B9D4E60-7F1A-4C83-95B2-6E0A1D3C5F70}");
constexpr CLSID kFirst = zx::com::MakeGuid("{2B9D4E60-7F1A-4C83-95B2-6E0A1D3C5F71}");
constexpr CLSID kSecond = zx::com::MakeGuid("{2B9D4E60-7F1A-4C83-95B2-6E0A1D3C5F72}");

// Builds a valid description of version 1.0 with two classes. Only the first help string varies,
// which lets a test tell a replaced registration from the earlier one.
zx::com::TypeLibraryDescription Library(std::wstring first_help) {
  return {kLibid,
          1,
          0,
          0,
          L"TestLib",
          L"Test 1.0 Type Library",
          {{kFirst, L"CFirstProv", std::move(first_help)}, {kSecond, L"CSecondProv", L"Second"}}};
}

TEST(TypeInfo, CoclassReportsItsGuidNameAndHelpString) {
  ASSERT_EQ(zx::com::RegisterTypeLibrary(Library(L"FirstProv Class")), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(zx::com::GetCoclassTypeInfo(kLibid, kFirst, &info), S_OK);

  // The attributes stay the property of the type info and must go back to it through
  // ReleaseTypeAttr.
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kFirst);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  info->ReleaseTypeAttr(attr);

  zx::com::Bstr name;
  zx::com::Bstr help;
  // MEMBERID_NIL asks about the class itself. Member 0 is refused below, and null pointers skip
  // the texts that are not wanted.
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.ReleaseAndGetAddressOf(),
                                   help.ReleaseAndGetAddressOf(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(name.View(), L"CFirstProv");
  EXPECT_EQ(help.View(), L"FirstProv Class");
  EXPECT_EQ(info->GetDocumentation(0, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  // A replaced description serves new requests; the old type info keeps
  // describing what it described, even after the library is revoked.
  EXPECT_EQ(zx::com::RegisterTypeLibrary(Library(L"Changed")), S_FALSE);
  ComPtr<ITypeInfo> changed;
  ASSERT_EQ(zx::com::GetCoclassTypeInfo(kLibid, kFirst, &changed), S_OK);
  // The slot call frees the previous help string first, so one variable can serve several
  // requests.
  ASSERT_EQ(changed->GetDocumentation(MEMBERID_NIL, nullptr, help.ReleaseAndGetAddressOf(), nullptr,
                                      nullptr),
            S_OK);
  EXPECT_EQ(help.View(), L"Changed");
  ASSERT_EQ(zx::com::RevokeTypeLibrary(kLibid), S_OK);
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, help.ReleaseAndGetAddressOf(), nullptr,
                                   nullptr),
            S_OK);
  EXPECT_EQ(help.View(), L"FirstProv Class");
}

TEST(TypeInfo, LookupsAndRegistrationsThatFail) {
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(zx::com::GetCoclassTypeInfo(kLibid, kFirst, &info), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(zx::com::RevokeTypeLibrary(kLibid), TYPE_E_LIBNOTREGISTERED);

  // Each of the three descriptions below breaks one rule: class identifiers must be unique, the
  // library needs a name, and its identifier must not be null.
  auto duplicate = Library(L"x");
  duplicate.coclasses.push_back({kFirst, L"Again", L""});
  EXPECT_EQ(zx::com::RegisterTypeLibrary(duplicate), E_INVALIDARG);
  auto unnamed = Library(L"x");
  unnamed.name.clear();
  EXPECT_EQ(zx::com::RegisterTypeLibrary(unnamed), E_INVALIDARG);
  auto null_id = Library(L"x");
  null_id.libid = GUID_NULL;
  EXPECT_EQ(zx::com::RegisterTypeLibrary(null_id), E_INVALIDARG);

  // S_OK rather than S_FALSE shows that the refused registrations stored nothing under this
  // identifier.
  ASSERT_EQ(zx::com::RegisterTypeLibrary(Library(L"x")), S_OK);
  // The library's own identifier names no class in it, so the library is found but the element is
  // not.
  EXPECT_EQ(zx::com::GetCoclassTypeInfo(kLibid, kLibid, &info), TYPE_E_ELEMENTNOTFOUND);
  zx::com::TypeLibraryDescription read_back;
  ASSERT_EQ(zx::com::GetTypeLibraryDescription(kLibid, &read_back), S_OK);
  EXPECT_EQ(read_back.name, L"TestLib");
  ASSERT_EQ(read_back.coclasses.size(), 2u);
  EXPECT_EQ(read_back.coclasses[1].clsid, kSecond);
  ASSERT_EQ(zx::com::RevokeTypeLibrary(kLibid), S_OK);
}

}  // namespace
