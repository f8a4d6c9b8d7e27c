// Files, with paths as the platform writes them, mapped onto the state root.
//
// Mapping. "X:\A\B" names <root>/drive_x/A/B (the letter in lower case;
// every drive exists, its folder is made on first use). "/" counts as "\",
// "\\?\" in front is dropped, a path without a drive ("\A", "A\B") is taken
// on drive C: from its root (the stand-in has no current directory). "." is
// dropped and ".." goes up one folder; a path that would climb above its
// drive's root is refused with ERROR_ACCESS_DENIED, as are network paths
// ("\\server\share"). Components may not hold < > : " | ? * or control
// characters (ERROR_INVALID_NAME) and hold at most 255 characters.
//
// Names ignore case as on the platform: when the path as written does not
// exist, each component is looked up ignoring case among the folder's
// entries, so "C:\WINDOWS\System32" finds <root>/drive_c/Windows/system32.
// New files and folders get the spelling given. Everything is resolved
// beneath the state root: symbolic links that lead out of it are not
// followed (ERROR_ACCESS_DENIED).
//
// Share modes hold between all handles of all processes on the root (each
// open marks its access and what it refuses to share with byte-range locks
// far beyond any data); a conflicting open fails with
// ERROR_SHARING_VIOLATION, as do DeleteFileW and MoveFileW on a file open
// without FILE_SHARE_DELETE. Security attributes given to CreateFileW and
// CreateDirectoryW are ignored: files get the process's usual permissions.
//
// "\\.\NAME" opens a device (devices.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "compat/com/types.h"
#include "compat/win32/errors.h"
#include "compat/win32/handles.h"
#include "compat/win32/sddl.h"

using PLONG = LONG*;
using PLARGE_INTEGER = LARGE_INTEGER*;

// Not used for files here (no asynchronous I/O); present so that the
// signatures stay the platform's. A non-null pointer is refused.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Specific file rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_GENERIC_READ = 0x00120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

// INVALID_HANDLE_VALUE on failure. With CREATE_ALWAYS and OPEN_ALWAYS the
// last error is ERROR_ALREADY_EXISTS when the file existed, else
// ERROR_SUCCESS. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (and
// then only for its attributes); without it, ERROR_ACCESS_DENIED.
// FILE_FLAG_DELETE_ON_CLOSE and FILE_FLAG_WRITE_THROUGH are honoured, the
// other flags and attributes are accepted and ignored.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads up to the count asked; at the end of the file TRUE with 0 bytes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
// Writes everything or fails; a full disk gives ERROR_DISK_FULL with the
// count of the bytes that did get written.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// A negative resulting position fails with ERROR_NEGATIVE_SEEK and leaves
// the position alone. SetFilePointer sets the last error to NO_ERROR on
// success, so that a position whose low half is 0xFFFFFFFF can be told from
// a failure.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Cuts or extends the file at the current position.
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);

BOOL DeleteFileW(LPCWSTR lpFileName);
// Fails with ERROR_ALREADY_EXISTS when the new name exists.
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// MOVEFILE_REPLACE_EXISTING replaces a file (never a folder);
// MOVEFILE_WRITE_THROUGH flushes the folder; MOVEFILE_DELAY_UNTIL_REBOOT
// is not supported (ERROR_NOT_SUPPORTED); MOVEFILE_COPY_ALLOWED is
// accepted (every drive lives on one file system here).
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
// FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_ARCHIVE for files,
// plus FILE_ATTRIBUTE_READONLY when the owner may not write.
DWORD GetFileAttributesW(LPCWSTR lpFileName);

namespace zx::platform {

// Where a platform path lies under the current state root, by the rules
// above (lexically: neither case nor links are resolved). Empty for a path
// that is refused or names a device.
std::optional<std::filesystem::path> MapPath(std::wstring_view path);

}  // namespace zx::platform
