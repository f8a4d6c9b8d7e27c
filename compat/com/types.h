// Basic platform types with the sizes the original platform gives them.
//
// Widths are fixed explicitly: LONG and ULONG are 32 bits here as there,
// although the host's `long` is 64 bits. Wide text is `wchar_t`, which is
// 32 bits on this platform; only byte formats (files, registry data, driver
// requests) fix an encoding of their own.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using LANGID = WORD;

using WCHAR = wchar_t;
using OLECHAR = wchar_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using BSTR = wchar_t*;

using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HKEY = void*;

using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using CIMTYPE = std::int32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// A 64-bit value in two halves, as file positions and sizes are passed.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Calendar time broken into fields (GetLocalTime, GetSystemTime).
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

inline constexpr WORD LOWORD(DWORD v) { return static_cast<WORD>(v & 0xFFFFu); }
inline constexpr WORD HIWORD(DWORD v) { return static_cast<WORD>((v >> 16) & 0xFFFFu); }
inline constexpr BYTE LOBYTE(WORD v) { return static_cast<BYTE>(v & 0xFFu); }
inline constexpr BYTE HIBYTE(WORD v) { return static_cast<BYTE>((v >> 8) & 0xFFu); }
inline constexpr LANGID MAKELANGID(WORD primary, WORD sub) {
  return static_cast<LANGID>((static_cast<unsigned>(sub) << 10) | primary);
}
inline constexpr LCID MAKELCID(LANGID lang, WORD sort) {
  return (static_cast<DWORD>(sort) << 16) | lang;
}

// Calling convention markers of the original headers carry no meaning here.
#define STDMETHODCALLTYPE
#define WINAPI
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type
