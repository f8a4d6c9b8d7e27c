// ZX_GroupHostedCollection (root\QRT): which computer system hosts each
// subsystem collection. Antecedent is this server's ZX_WinComputerSystem,
// named as the module names it (the class's __PATH with CreationClassName
// and the computer's name), unless a collection was set up for another
// system; Dependent is the collection's full path.
#pragma once

#include <string>

#include "cimom/providers/platform_service_provider.h"
#include "compat/com/guid.h"

namespace zx::cimom::providers {

inline constexpr wchar_t kGroupHostedCollectionProviderName[] = L"ZXHostGroupHostedCollectionProv";
inline constexpr CLSID kGroupHostedCollectionProviderClsid =
    com::MakeGuid("{19A06456-D0E2-4DC0-BCAD-F5F54562E419}");
inline constexpr wchar_t kGroupHostedCollectionClass[] = L"ZX_GroupHostedCollection";

class GroupHostedCollectionProvider final : public PlatformServiceProvider {
 protected:
  HRESULT Enumerate(const std::wstring& class_name, Instances* out) override;

 private:
  // "\\SERVER\root\QRT:" from a class object of this namespace.
  HRESULT NamespacePrefix(std::wstring* prefix);
};

// The computer's name as the module reads it: the fully qualified DNS name,
// else the DNS host name, else the NetBIOS name; empty when none is had.
std::wstring LocalComputerName();

// The creator of the built-in provider table.
HRESULT CreateGroupHostedCollectionProvider(REFIID riid, void** object);

}  // namespace zx::cimom::providers
