// Result codes: the generic COM codes and the WMI status codes, with their
// published values.
#pragma once

#include <string>

#include "compat/com/types.h"

// Tests only the sign, which is the top bit of the 32-bit code. S_FALSE (1) and WBEM_S_TIMEDOUT
// (0x40004) therefore count as success, and code that must tell them from S_OK has to compare the
// value itself.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// The exact complement of SUCCEEDED. E_FAIL, 0x80004005, is -2147467259 as a signed number and so
// falls below zero.
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Builds a code from its 32-bit published value without a narrowing warning.
inline constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }

// Expects a plain Win32 error, not a finished HRESULT: only the low 16 bits survive, so passing
// 0x80041002 would give 0x80071002.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Combines the error with facility 7 and the failure bit: 5 becomes 0x00000005 | 0x00070000 |
  // 0x80000000 = 0x80070005. Zero is handled first because it would otherwise turn into
  // 0x80070000, a failure.
  return error == 0 ? 0 : MakeHresult((error & 0xFFFFu) | (7u << 16) | 0x80000000u);
}

// Generic codes.
inline constexpr HRESULT S_OK = 0;
// A success code with a second meaning that FAILED does not catch: Module::CanUnloadNow returns it
// while the module is held, and RegisterTypeLibrary when it replaced an earlier registration.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
// This code and the next three are in facility 7, so they equal HRESULT_FROM_WIN32 of 5, 6, 14 and
// 87.
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);
inline constexpr HRESULT CO_E_OBJISREG = MakeHresult(0x800401FC);
inline constexpr HRESULT RPC_E_CALL_COMPLETE = MakeHresult(0x80010117);
inline constexpr HRESULT RPC_E_NO_CONTEXT = MakeHresult(0x8001011B);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
// The safe array functions return this both for an index outside the bounds and for a dimension
// number other than 1.
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000D);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
// Means that the library was found but the requested class or member was not; an unknown library
// gives TYPE_E_LIBNOTREGISTERED instead.
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHresult(0x8002802B);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHresult(0x8002801D);

// WMI success codes.
inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
// Has the value 0, like S_OK, WBEM_S_NO_ERROR and WBEM_S_INITIALIZED, so a comparison with one of
// them matches the others too.
inline constexpr HRESULT WBEM_S_SAME = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_INITIALIZED = 0;
// From here on the WMI success codes no longer overlap the generic ones. The top bit is clear, so
// 0x40002 (262146) passes SUCCEEDED.
inline constexpr HRESULT WBEM_S_RESET_TO_DEFAULT = 0x40002;
inline constexpr HRESULT WBEM_S_DIFFERENT = 0x40003;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_S_NO_MORE_DATA = 0x40005;
// This value and the next are LONG status values, not HRESULTs; given to HresultName, this one
// would read as "S_OK".
inline constexpr LONG WBEM_STATUS_COMPLETE = 0;
inline constexpr LONG WBEM_STATUS_PROGRESS = 2;

// WMI error codes.
inline constexpr HRESULT WBEM_E_FAILED = MakeHresult(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = MakeHresult(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = MakeHresult(0x80041003);
inline constexpr HRESULT WBEM_E_PROVIDER_FAILURE = MakeHresult(0x80041004);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = MakeHresult(0x80041005);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = MakeHresult(0x80041006);
inline constexpr HRESULT WBEM_E_INVALID_CONTEXT = MakeHresult(0x80041007);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = MakeHresult(0x80041008);
inline constexpr HRESULT WBEM_E_NOT_AVAILABLE = MakeHresult(0x80041009);
inline constexpr HRESULT WBEM_E_CRITICAL_ERROR = MakeHresult(0x8004100A);
inline constexpr HRESULT WBEM_E_NOT_SUPPORTED = MakeHresult(0x8004100C);
inline constexpr HRESULT WBEM_E_PROVIDER_NOT_FOUND = MakeHresult(0x80041011);
inline constexpr HRESULT WBEM_E_INVALID_PROVIDER_REGISTRATION = MakeHresult(0x80041012);
inline constexpr HRESULT WBEM_E_PROVIDER_LOAD_FAILURE = MakeHresult(0x80041013);
inline constexpr HRESULT WBEM_E_INITIALIZATION_FAILURE = MakeHresult(0x80041014);
inline constexpr HRESULT WBEM_E_TRANSPORT_FAILURE = MakeHresult(0x80041015);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = MakeHresult(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT = MakeHresult(0x8004100F);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = MakeHresult(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = MakeHresult(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = MakeHresult(0x80041018);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = MakeHresult(0x80041016);
inline constexpr HRESULT WBEM_E_ALREADY_EXISTS = MakeHresult(0x80041019);
inline constexpr HRESULT WBEM_E_PROPAGATED_QUALIFIER = MakeHresult(0x8004101B);
inline constexpr HRESULT WBEM_E_PROPAGATED_PROPERTY = MakeHresult(0x8004101C);
inline constexpr HRESULT WBEM_E_UNEXPECTED = MakeHresult(0x8004101D);
inline constexpr HRESULT WBEM_E_ILLEGAL_OPERATION = MakeHresult(0x8004101E);
inline constexpr HRESULT WBEM_E_READ_ONLY = MakeHresult(0x80041023);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = MakeHresult(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_METHOD_PARAMETERS = MakeHresult(0x8004102F);
inline constexpr HRESULT WBEM_E_INVALID_SYNTAX = MakeHresult(0x80041021);
inline constexpr HRESULT WBEM_E_INVALID_CIM_TYPE = MakeHresult(0x8004102D);
inline constexpr HRESULT WBEM_E_SYSTEM_PROPERTY = MakeHresult(0x80041030);
inline constexpr HRESULT WBEM_E_CALL_CANCELLED = MakeHresult(0x80041032);
inline constexpr HRESULT WBEM_E_SHUTTING_DOWN = MakeHresult(0x80041033);
inline constexpr HRESULT WBEM_E_PROPAGATED_METHOD = MakeHresult(0x80041034);
inline constexpr HRESULT WBEM_E_PROVIDER_NOT_CAPABLE = MakeHresult(0x80041024);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = MakeHresult(0x8004103A);
inline constexpr HRESULT WBEM_E_OUT_OF_DISK_SPACE = MakeHresult(0x8004103B);
inline constexpr HRESULT WBEM_E_BUFFER_TOO_SMALL = MakeHresult(0x8004103C);
inline constexpr HRESULT WBEM_E_NOT_EVENT_CLASS = MakeHresult(0x80041050);
inline constexpr HRESULT WBEM_E_LOCAL_CREDENTIALS = MakeHresult(0x80041064);
inline constexpr HRESULT WBEM_E_QUOTA_VIOLATION = MakeHresult(0x8004106C);
// An event query on a class that is only polled gave no WITHIN interval.
inline constexpr HRESULT WBEMESS_E_REGISTRATION_TOO_PRECISE = MakeHresult(0x80042002);
inline constexpr HRESULT WBEM_E_TIMED_OUT = MakeHresult(0x80043001);

// The symbolic name of a code for messages ("WBEM_E_NOT_FOUND"), or its
// hexadecimal value ("0x80070002") when the code has no name here.
std::string HresultName(HRESULT hr);

// One line for a person: "WBEM_E_NOT_FOUND (0x80041002)".
std::string DescribeHresult(HRESULT hr);
