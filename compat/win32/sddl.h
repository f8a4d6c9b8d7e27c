// Security descriptors from their text form (SDDL), and what they mean for
// the lock files that carry named objects.
//
// ConvertStringSecurityDescriptorToSecurityDescriptorW builds a genuine
// self-relative security descriptor (owner, group, DACL, SACL) in a block
// that LocalFree releases. The text may hold "O:", "G:", "D:" and "S:"
// parts; ACEs of type A (allow) and D (deny), and AU/AL in the SACL; ACE
// flags OI CI NP IO ID SA FA; rights as the usual two-letter aliases (GA GR
// GW GX, RC SD WD WO, FA FR FW FX, KA KR KW KX, CC DC LC SW RP WP DT LO CR)
// or as a number ("0x1F0001"); trustees as two-letter aliases or as
// S-1-... strings. Text that does not parse fails with
// ERROR_INVALID_PARAMETER, a revision other than SDDL_REVISION_1 with
// ERROR_UNKNOWN_REVISION.
//
// Mapping onto lock-file permissions (LockFileMode). Linux has owner, group
// and others where the platform has trustees, so each trustee stands for the
// classes of Linux users it would cover:
//   SY LocalSystem, CO creator owner, OW owner rights   -> owner
//   BA Administrators                                   -> owner, group
//   NS Network Service, LS Local Service, SU service    -> group
//   AU authenticated users, BU users, IU interactive    -> group, others
//   WD Everyone                                         -> owner, group, others
//   BG guests, AN anonymous, NU network logons          -> others
// Any other trustee (an explicit account SID) maps to no class. An allow ACE
// whose rights include any generic right, SYNCHRONIZE, or the object's
// specific rights (the low 16 bits) grants its classes read and write (a lock
// file is useless with less); deny ACEs win over allow ACEs whatever their
// order; inherit-only ACEs do not apply to the object itself. A null DACL
// ("D:NO_ACCESS_CONTROL") grants everyone: 0666. No descriptor, or one
// without a DACL, means default security: 0600, the creating account only,
// as the platform's default grants the creator and the administrators. The mode is applied only by
// the process that creates the lock file; opening an existing object ignores the descriptor, as on
// the platform.
#pragma once

#include <sys/types.h>

#include <optional>

#include "compat/com/types.h"
#include "compat/win32/errors.h"

using PSECURITY_DESCRIPTOR = void*;
using HLOCAL = void*;
using PULONG = ULONG*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline constexpr DWORD SDDL_REVISION_1 = 1;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Local heap blocks (malloc underneath). LocalFree returns nullptr on
// success, as the platform's does.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);

// Checks the binary layout of a self-relative security descriptor.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);

namespace zx::platform {

// Permission bits for a lock file created with `descriptor` (nullptr: the
// default security). Empty when the descriptor is not a valid self-relative
// descriptor.
std::optional<mode_t> LockFileMode(PSECURITY_DESCRIPTOR descriptor);

}  // namespace zx::platform
