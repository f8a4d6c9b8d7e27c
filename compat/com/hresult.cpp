/*
 * Turns a result code into text for messages. DescribeHresult asks HresultName for a symbolic
 * name, which comes from a fixed table searched from the top, with HexCode supplying the
 * eight-digit value when no row matches. It then appends the hexadecimal value unless that is
 * already what it got. Nothing here changes shared state: the table is constexpr and each call
 * returns its own string. A code added to the header shows up by name only once it also has a row
 * in the table.
 */
#include "compat/com/hresult.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

// One row of the lookup table. The name points at a string literal, so a row owns nothing and the
// table needs no set-up at run time.
struct NamedCode {
  HRESULT code;
  const char* name;
};

// Success codes that share a value with S_OK/S_FALSE are named by their
// generic name; lookups stop at the first match.
constexpr std::array kNamedCodes{
    NamedCode{S_OK, "S_OK"},
    NamedCode{S_FALSE, "S_FALSE"},
    NamedCode{WBEM_S_DIFFERENT, "WBEM_S_DIFFERENT"},
    NamedCode{WBEM_S_TIMEDOUT, "WBEM_S_TIMEDOUT"},
    NamedCode{WBEM_S_NO_MORE_DATA, "WBEM_S_NO_MORE_DATA"},
    NamedCode{E_NOTIMPL, "E_NOTIMPL"},
    NamedCode{E_NOINTERFACE, "E_NOINTERFACE"},
    NamedCode{E_POINTER, "E_POINTER"},
    NamedCode{E_ABORT, "E_ABORT"},
    NamedCode{E_FAIL, "E_FAIL"},
    NamedCode{E_UNEXPECTED, "E_UNEXPECTED"},
    NamedCode{E_ACCESSDENIED, "E_ACCESSDENIED"},
    NamedCode{E_HANDLE, "E_HANDLE"},
    NamedCode{E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    NamedCode{E_INVALIDARG, "E_INVALIDARG"},
    NamedCode{CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
    NamedCode{CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    NamedCode{REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    NamedCode{CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
    NamedCode{CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
    NamedCode{CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
    NamedCode{CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
    NamedCode{CO_E_OBJISREG, "CO_E_OBJISREG"},
    NamedCode{RPC_E_CALL_COMPLETE, "RPC_E_CALL_COMPLETE"},
    NamedCode{RPC_E_NO_CONTEXT, "RPC_E_NO_CONTEXT"},
    NamedCode{DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
    NamedCode{DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
    NamedCode{DISP_E_BADINDEX, "DISP_E_BADINDEX"},
    NamedCode{DISP_E_ARRAYISLOCKED, "DISP_E_ARRAYISLOCKED"},
    NamedCode{DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
    NamedCode{TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND"},
    NamedCode{TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED"},
    NamedCode{WBEM_E_FAILED, "WBEM_E_FAILED"},
    NamedCode{WBEM_E_NOT_FOUND, "WBEM_E_NOT_FOUND"},
    NamedCode{WBEM_E_ACCESS_DENIED, "WBEM_E_ACCESS_DENIED"},
    NamedCode{WBEM_E_PROVIDER_FAILURE, "WBEM_E_PROVIDER_FAILURE"},
    NamedCode{WBEM_E_TYPE_MISMATCH, "WBEM_E_TYPE_MISMATCH"},
    NamedCode{WBEM_E_OUT_OF_MEMORY, "WBEM_E_OUT_OF_MEMORY"},
    NamedCode{WBEM_E_INVALID_CONTEXT, "WBEM_E_INVALID_CONTEXT"},
    NamedCode{WBEM_E_INVALID_PARAMETER, "WBEM_E_INVALID_PARAMETER"},
    NamedCode{WBEM_E_NOT_AVAILABLE, "WBEM_E_NOT_AVAILABLE"},
    NamedCode{WBEM_E_CRITICAL_ERROR, "WBEM_E_CRITICAL_ERROR"},
    NamedCode{WBEM_E_NOT_SUPPORTED, "WBEM_E_NOT_SUPPORTED"},
    NamedCode{WBEM_E_PROVIDER_NOT_FOUND, "WBEM_E_PROVIDER_NOT_FOUND"},
    NamedCode{WBEM_E_INVALID_PROVIDER_REGISTRATION, "WBEM_E_INVALID_PROVIDER_REGISTRATION"},
    NamedCode{WBEM_E_PROVIDER_LOAD_FAILURE, "WBEM_E_PROVIDER_LOAD_FAILURE"},
    NamedCode{WBEM_E_INITIALIZATION_FAILURE, "WBEM_E_INITIALIZATION_FAILURE"},
    NamedCode{WBEM_E_INVALID_NAMESPACE, "WBEM_E_INVALID_NAMESPACE"},
    NamedCode{WBEM_E_INVALID_OBJECT, "WBEM_E_INVALID_OBJECT"},
    NamedCode{WBEM_E_INVALID_CLASS, "WBEM_E_INVALID_CLASS"},
    NamedCode{WBEM_E_INVALID_QUERY, "WBEM_E_INVALID_QUERY"},
    NamedCode{WBEM_E_INVALID_QUERY_TYPE, "WBEM_E_INVALID_QUERY_TYPE"},
    NamedCode{WBEM_E_INVALID_OPERATION, "WBEM_E_INVALID_OPERATION"},
    NamedCode{WBEM_E_ALREADY_EXISTS, "WBEM_E_ALREADY_EXISTS"},
    NamedCode{WBEM_E_UNEXPECTED, "WBEM_E_UNEXPECTED"},
    NamedCode{WBEM_E_ILLEGAL_OPERATION, "WBEM_E_ILLEGAL_OPERATION"},
    NamedCode{WBEM_E_READ_ONLY, "WBEM_E_READ_ONLY"},
    NamedCode{WBEM_E_INVALID_METHOD, "WBEM_E_INVALID_METHOD"},
    NamedCode{WBEM_E_INVALID_METHOD_PARAMETERS, "WBEM_E_INVALID_METHOD_PARAMETERS"},
    NamedCode{WBEM_E_INVALID_SYNTAX, "WBEM_E_INVALID_SYNTAX"},
    NamedCode{WBEM_E_INVALID_CIM_TYPE, "WBEM_E_INVALID_CIM_TYPE"},
    NamedCode{WBEM_E_SYSTEM_PROPERTY, "WBEM_E_SYSTEM_PROPERTY"},
    NamedCode{WBEM_E_PROVIDER_NOT_CAPABLE, "WBEM_E_PROVIDER_NOT_CAPABLE"},
    NamedCode{WBEM_E_INVALID_OBJECT_PATH, "WBEM_E_INVALID_OBJECT_PATH"},
    NamedCode{WBEM_E_OUT_OF_DISK_SPACE, "WBEM_E_OUT_OF_DISK_SPACE"},
    NamedCode{WBEM_E_BUFFER_TOO_SMALL, "WBEM_E_BUFFER_TOO_SMALL"},
    NamedCode{WBEM_E_TIMED_OUT, "WBEM_E_TIMED_OUT"},
};

// Pads to eight digits, so S_FALSE gives "0x00000001" and E_FAIL gives "0x80004005". The text
// takes 10 characters and a terminator, which fits the 16-byte buffer.
std::string HexCode(HRESULT hr) {
  std::array<char, 16> text{};
  // %X expects an unsigned int, and the cast keeps the bit pattern of a negative code.
  std::snprintf(text.data(), text.size(), "0x%08X", static_cast<unsigned>(hr));
  // The returned std::string copies the characters up to the terminator, so it does not depend on
  // the local buffer.
  return text.data();
}

}  // namespace

std::string HresultName(HRESULT hr) {
  for (const auto& entry : kNamedCodes) {
    // WBEM_S_FALSE has the value 1 and so comes back as "S_FALSE"; the number alone cannot tell
    // which constant the caller used.
    if (entry.code == hr) return entry.name;
  }
  return HexCode(hr);
}

std::string DescribeHresult(HRESULT hr) {
  std::string name = HresultName(hr);
  std::string hex = HexCode(hr);
  // Equal texts mean that the table had no row; returning here avoids "0x80070002 (0x80070002)".
  if (name == hex) return hex;
  return name + " (" + hex + ")";
}
