// Property values on WMI objects, in WMI's VARIANT conventions, and the text
// forms of CIM datetimes (DMTF DSP0004, "Datetime Type").
//
// WMI does not pass a property in the VARIANT type of its CIM type: uint16
// and uint32 travel as VT_I4, uint64 as decimal text, datetimes as text.
// The setters below build exactly those VARIANTs and let the class
// definition supply the CIM type (Put with type 0); the getters accept the
// VARIANT types a client, an in-parameter object or a query result may
// carry. Every provider fills and reads its objects through these helpers.
//
// Setters return the HRESULT of IWbemClassObject::Put unchanged. A text
// that cannot be copied into a system string for lack of memory is not put
// and the setter returns WBEM_E_OUT_OF_MEMORY, the out-of-memory code of the
// rest of the module. A null object gives WBEM_E_INVALID_PARAMETER.
//
// Getters leave their output untouched on failure, except the array getters,
// which may already have appended the elements read before the failure.
// A null object or output gives WBEM_E_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/types.h"
#include "compat/win32/time.h"
#include "compat/wmi/interfaces.h"

namespace zx::framework {

// The empty CIM datetime and interval.
inline constexpr wchar_t kEmptyDatetime[] = L"00000000000000.000000+000";
inline constexpr wchar_t kEmptyInterval[] = L"00000000000000.000000:000";

// --- setters -------------------------------------------------------------

HRESULT PutBoolean(IWbemClassObject* object, LPCWSTR name, bool value);
HRESULT PutUInt8(IWbemClassObject* object, LPCWSTR name, BYTE value);
// VT_I4 with the value zero-extended: 65535 is put as 65535, not -1.
HRESULT PutUInt16(IWbemClassObject* object, LPCWSTR name, WORD value);
// VT_I4 with the value sign-extended.
HRESULT PutSInt16(IWbemClassObject* object, LPCWSTR name, SHORT value);
// VT_I4, the 32 bits as they are (uint32 and sint32 alike).
HRESULT PutUInt32(IWbemClassObject* object, LPCWSTR name, DWORD value);
HRESULT PutSInt32(IWbemClassObject* object, LPCWSTR name, LONG value);
// VT_BSTR holding the unsigned decimal text.
HRESULT PutUInt64(IWbemClassObject* object, LPCWSTR name, ULONGLONG value);
// VT_BSTR. A null pointer puts the empty text.
HRESULT PutString(IWbemClassObject* object, LPCWSTR name, LPCWSTR value);
HRESULT PutString(IWbemClassObject* object, LPCWSTR name, const std::wstring& value);
HRESULT PutString(IWbemClassObject* object, LPCWSTR name, const zx::com::Bstr& value);
// A datetime is put as its 25-character text.
HRESULT PutDatetime(IWbemClassObject* object, LPCWSTR name, const std::wstring& value);
// VT_ARRAY | VT_BSTR, lower bound 0, as many elements as `values` has. A
// string that cannot be copied is skipped without advancing the index, so
// the array keeps its size and its last element stays empty.
HRESULT PutStringArray(IWbemClassObject* object, LPCWSTR name,
                       const std::vector<std::wstring>& values);
// VT_ARRAY | VT_I4, each value zero-extended.
HRESULT PutUInt16Array(IWbemClassObject* object, LPCWSTR name, const std::vector<WORD>& values);
// VT_ARRAY | VT_UI1.
HRESULT PutUInt8Array(IWbemClassObject* object, LPCWSTR name, const std::vector<BYTE>& values);

// --- getters -------------------------------------------------------------

// VT_BOOL only; true when not 0. Other types: WBEM_E_FAILED; a failed Get
// returns its own code.
HRESULT GetBoolean(IWbemClassObject* object, LPCWSTR name, bool* value);
// VT_I1 and VT_I2 sign-extended, VT_UI1 and VT_UI2 zero-extended, VT_I4,
// VT_UI4, VT_INT and VT_UINT bit for bit. Any other type (VT_NULL and
// VT_EMPTY included): WBEM_E_FAILED; a failed Get returns its own code.
HRESULT GetUInt32(IWbemClassObject* object, LPCWSTR name, DWORD* value);
HRESULT GetSInt32(IWbemClassObject* object, LPCWSTR name, LONG* value);
// Through the 32-bit getters, truncated. Every failure: WBEM_E_FAILED.
HRESULT GetUInt8(IWbemClassObject* object, LPCWSTR name, BYTE* value);
HRESULT GetUInt16(IWbemClassObject* object, LPCWSTR name, WORD* value);
HRESULT GetSInt8(IWbemClassObject* object, LPCWSTR name, signed char* value);
HRESULT GetSInt16(IWbemClassObject* object, LPCWSTR name, SHORT* value);
// VT_BSTR only. Other types: WBEM_E_FAILED; a failed Get returns its code.
HRESULT GetString(IWbemClassObject* object, LPCWSTR name, std::wstring* value);
// The string parsed as unsigned decimal; parsing stops at the first
// non-digit ("12abc" gives 12) and text without digits gives 0.
HRESULT GetUInt64(IWbemClassObject* object, LPCWSTR name, ULONGLONG* value);
// VT_ARRAY of VT_BSTR. The list is emptied, then every element from the
// lower to the upper bound is appended.
HRESULT GetStringArray(IWbemClassObject* object, LPCWSTR name, std::vector<std::wstring>* values);
// VT_ARRAY of VT_UI4, VT_I4, VT_UI2 or VT_I2; each element truncated to 16
// bits.
HRESULT GetUInt16Array(IWbemClassObject* object, LPCWSTR name, std::vector<WORD>* values);
// VT_ARRAY of VT_UI4, VT_I4, VT_UI2, VT_I2, VT_UI1 or VT_I1 into `buffer`:
// *count is the capacity on entry and the number of bytes copied on
// success; the low byte of each element is copied while there is room, the
// elements beyond are read and dropped.
HRESULT GetUInt8Array(IWbemClassObject* object, LPCWSTR name, BYTE* buffer, DWORD* count);

// --- datetimes -----------------------------------------------------------

// A management-log timestamp: century, year within the century, month, day,
// hour and minute of local time; century 0 means "no time recorded".
inline constexpr std::size_t kLogTimestampSize = 6;

// The UTC datetime of a log timestamp, seconds and microseconds 0, offset
// "+000". Century 0 gives kEmptyDatetime.
//
// When the local time cannot be converted to UTC (the system library or its
// export is missing, or the conversion refuses the fields), the recorded
// local time is written as it stands: it is the best statement of when the
// event happened that is left, and a reader sees the event's own clock
// reading rather than no time at all. Fields that are no calendar time
// (month 13, minute 75) give kEmptyDatetime: they cannot be written as a
// datetime.
std::wstring LogTimestampToDatetime(std::span<const BYTE, kLogTimestampSize> stamp);

// The same conversion for the many timestamps of one pass over the log: the
// system library and its export are looked up, and the time zone is read,
// once, when the converter is made (the library stays loaded while it
// lives); each timestamp is then converted against that zone, with the
// zone's daylight-saving rule for the timestamp's own date, and a timestamp
// met before gives the same text again without a conversion. The texts are
// LogTimestampToDatetime's as long as the zone does not change meanwhile.
// The converter is a zone reading of its thread (zx::platform::ZoneReading):
// it is made, used and dropped on one thread.
class LogTimestampConverter {
 public:
  LogTimestampConverter();
  // Through a library and export of the caller's choosing, so that a
  // missing library or export can be exercised.
  LogTimestampConverter(LPCWSTR library, LPCSTR export_name);
  LogTimestampConverter(const LogTimestampConverter&) = delete;
  LogTimestampConverter& operator=(const LogTimestampConverter&) = delete;
  ~LogTimestampConverter();

  // Valid while the converter lives.
  const std::wstring& Convert(std::span<const BYTE, kLogTimestampSize> stamp);

 private:
  using Conversion = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);
  std::wstring ConvertAnew(std::span<const BYTE, kLogTimestampSize> stamp) const;

  // First, so that the zone read below holds for the converter's life.
  zx::platform::ZoneReading zone_reading_;
  HMODULE module_ = nullptr;
  Conversion conversion_ = nullptr;
  TIME_ZONE_INFORMATION zone_{};
  std::unordered_map<std::uint64_t, std::wstring> converted_;
};

// The same instant in UTC, through the system library's
// TzSpecificLocalTimeToSystemTime with the current time zone (the zone's
// daylight-saving rule for that date applies). The library is loaded and
// released on every call. False when the library or its export is missing
// or the conversion fails; *utc is then untouched.
bool LocalTimeToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc);

namespace detail {

// The conversion through a library and export of the caller's choosing, so
// that a missing library or export can be exercised.
bool LocalTimeToUtcThrough(LPCWSTR library, LPCSTR export_name, const SYSTEMTIME& local,
                           SYSTEMTIME* utc);
std::wstring LogTimestampToDatetimeThrough(std::span<const BYTE, kLogTimestampSize> stamp,
                                           LPCWSTR library, LPCSTR export_name);

// How the setters copy text into system strings (SysAllocStringLen unless a
// test installs another, to make a copy fail). Returns the one before.
using StringAllocator = BSTR (*)(const OLECHAR* text, UINT length);
StringAllocator SetStringAllocatorForTesting(StringAllocator allocator);

}  // namespace detail

}  // namespace zx::framework
