// What the tests know of the test provider module: its class ids (the same
// as in test_provider/mof/zxtest.mof) and the codes its failing provider
// answers with.
#pragma once

#include "compat/com/guid.h"
#include "compat/com/hresult.h"

namespace zx::cimom::test {

inline constexpr CLSID kClsidTestProvider =
    zx::com::MakeGuid("{7B1F3C52-9E0A-4D6B-8C21-5A4E9F0D3B71}");
inline constexpr CLSID kClsidFailingProvider =
    zx::com::MakeGuid("{3D2A8E61-0F4C-4B9E-A7D5-6C1B2E8F9A04}");
inline constexpr CLSID kClsidInitFailsProvider =
    zx::com::MakeGuid("{C6E04B19-2A7D-4F38-9B5E-0D8A1C3F6E27}");
// Registered in the MOF, served by no library.
inline constexpr CLSID kClsidMissingProvider =
    zx::com::MakeGuid("{0E5B7D43-8C1A-4F92-B6D0-3A9E2C7F1B58}");

// The failing provider refuses enumerations with this code (returned from
// the call), fails GetObject through its sink with the second, and refuses
// DeleteInstance with the third. None is a published code, so a test sees
// that the code travelled unchanged.
inline constexpr HRESULT kEnumRefusal = MakeHresult(0x8004A001);
inline constexpr HRESULT kGetFailure = MakeHresult(0x8004A002);
inline constexpr HRESULT kDeleteRefusal = MakeHresult(0x8004A003);

}  // namespace zx::cimom::test
