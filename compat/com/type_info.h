// Type information: the least of ITypeInfo a client needs to identify a
// class (its GUID, name and help string), IProvideClassInfo for objects to
// hand it out, and an in-memory type library a module registers at load.
#pragma once

#include <string>
#include <vector>

#include "compat/com/unknown.h"

using MEMBERID = LONG;
using DISPID = LONG;
inline constexpr MEMBERID MEMBERID_NIL = -1;

enum TYPEKIND : std::int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

// The attributes GetTypeAttr reports; members of the full structure that
// describe functions and variables are absent because a coclass here
// carries none.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wTypeFlags;
};

struct ITypeInfo : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{00020401-0000-0000-C000-000000000046}");
  using InterfaceBase = IUnknown;

  // *attr is owned by the type info; give it back with ReleaseTypeAttr.
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) = 0;
  // For MEMBERID_NIL: the type's name and help string (each output may be
  // null when not wanted). Any other member id: TYPE_E_ELEMENTNOTFOUND.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc_string,
                                                     DWORD* help_context, BSTR* help_file) = 0;
};

struct IProvideClassInfo : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{B196B283-BAB4-101A-B69C-00AA00341D07}");
  using InterfaceBase = IUnknown;

  virtual HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) = 0;
};

inline constexpr IID IID_ITypeInfo = ITypeInfo::kIid;
inline constexpr IID IID_IProvideClassInfo = IProvideClassInfo::kIid;

namespace zx::com {

struct CoclassDescription {
  CLSID clsid;
  std::wstring name;         // "CZXCommonRecordLogProv"
  std::wstring help_string;  // "ZXCommonRecordLogProv Class"
};

struct TypeLibraryDescription {
  GUID libid;
  WORD major_version = 1;
  WORD minor_version = 0;
  LCID lcid = 0;
  std::wstring name;         // the library name
  std::wstring help_string;  // the library's description
  std::vector<CoclassDescription> coclasses;
};

// Makes the library's type information available to GetCoclassTypeInfo.
// Registering a library id again replaces the earlier description (S_FALSE);
// type infos handed out before keep what they described. A null libid, an
// empty name or two coclasses with one CLSID give E_INVALIDARG.
HRESULT RegisterTypeLibrary(const TypeLibraryDescription& library);
// TYPE_E_LIBNOTREGISTERED when the library id is not registered.
HRESULT RevokeTypeLibrary(REFGUID libid);
// The registered description, for writing the library's registry entries.
HRESULT GetTypeLibraryDescription(REFGUID libid, TypeLibraryDescription* out);

// The type info of one coclass of a registered library: what an object's
// IProvideClassInfo::GetClassInfo answers. TYPE_E_LIBNOTREGISTERED for an
// unknown library, TYPE_E_ELEMENTNOTFOUND for a class it does not describe.
HRESULT GetCoclassTypeInfo(REFGUID libid, REFCLSID clsid, ITypeInfo** info);

}  // namespace zx::com
