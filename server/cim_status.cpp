#include "server/cim_status.h"

#include <array>

#include "compat/com/hresult.h"

namespace zx::cimxml {

std::string CimStatusName(std::uint32_t code) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "CIM_ERR_OK",
      "CIM_ERR_FAILED",
      "CIM_ERR_ACCESS_DENIED",
      "CIM_ERR_INVALID_NAMESPACE",
      "CIM_ERR_INVALID_PARAMETER",
      "CIM_ERR_INVALID_CLASS",
      "CIM_ERR_NOT_FOUND",
      "CIM_ERR_NOT_SUPPORTED",
      "CIM_ERR_CLASS_HAS_CHILDREN",
      "CIM_ERR_CLASS_HAS_INSTANCES",
      "CIM_ERR_INVALID_SUPERCLASS",
      "CIM_ERR_ALREADY_EXISTS",
      "CIM_ERR_NO_SUCH_PROPERTY",
      "CIM_ERR_TYPE_MISMATCH",
      "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED",
      "CIM_ERR_INVALID_QUERY",
      "CIM_ERR_METHOD_NOT_AVAILABLE",
      "CIM_ERR_METHOD_NOT_FOUND",
  };
  if (code < kNames.size()) return std::string(kNames[code]);
  return "CIM_ERR_" + std::to_string(code);
}

namespace {

struct Mapping {
  HRESULT hr;
  std::uint32_t code;
};

// First match wins, so the reverse direction takes the first WMI code listed
// for a CIM status.
constexpr std::array<Mapping, 29> kMappings = {{
    {WBEM_E_FAILED, CIM_ERR_FAILED},
    {WBEM_E_ACCESS_DENIED, CIM_ERR_ACCESS_DENIED},
    {E_ACCESSDENIED, CIM_ERR_ACCESS_DENIED},
    {WBEM_E_INVALID_NAMESPACE, CIM_ERR_INVALID_NAMESPACE},
    {WBEM_E_INVALID_PARAMETER, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_INVALID_OBJECT_PATH, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_INVALID_OBJECT, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_INVALID_METHOD_PARAMETERS, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_INVALID_SYNTAX, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_READ_ONLY, CIM_ERR_INVALID_PARAMETER},
    {E_INVALIDARG, CIM_ERR_INVALID_PARAMETER},
    {WBEM_E_INVALID_CLASS, CIM_ERR_INVALID_CLASS},
    {WBEM_E_NOT_FOUND, CIM_ERR_NOT_FOUND},
    {WBEM_E_NOT_SUPPORTED, CIM_ERR_NOT_SUPPORTED},
    {WBEM_E_PROVIDER_NOT_CAPABLE, CIM_ERR_NOT_SUPPORTED},
    {E_NOTIMPL, CIM_ERR_NOT_SUPPORTED},
    {WBEM_E_ALREADY_EXISTS, CIM_ERR_ALREADY_EXISTS},
    {WBEM_E_TYPE_MISMATCH, CIM_ERR_TYPE_MISMATCH},
    {WBEM_E_INVALID_CIM_TYPE, CIM_ERR_TYPE_MISMATCH},
    {WBEM_E_INVALID_QUERY_TYPE, CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED},
    {WBEM_E_INVALID_QUERY, CIM_ERR_INVALID_QUERY},
    {WBEM_E_NOT_EVENT_CLASS, CIM_ERR_INVALID_QUERY},
    {WBEMESS_E_REGISTRATION_TOO_PRECISE, CIM_ERR_INVALID_QUERY},
    {WBEM_E_INVALID_METHOD, CIM_ERR_METHOD_NOT_FOUND},
    {WBEM_E_OUT_OF_MEMORY, CIM_ERR_FAILED},
    {WBEM_E_PROVIDER_FAILURE, CIM_ERR_FAILED},
    {WBEM_E_PROVIDER_LOAD_FAILURE, CIM_ERR_FAILED},
    {WBEM_E_TIMED_OUT, CIM_ERR_FAILED},
    {WBEM_E_CALL_CANCELLED, CIM_ERR_FAILED},
}};

}  // namespace

std::uint32_t CimStatusFromHresult(HRESULT hr) {
  if (SUCCEEDED(hr)) return CIM_ERR_OK;
  for (const Mapping& m : kMappings) {
    if (m.hr == hr) return m.code;
  }
  return CIM_ERR_FAILED;
}

HRESULT HresultFromCimStatus(std::uint32_t code) {
  if (code == CIM_ERR_OK) return WBEM_S_NO_ERROR;
  for (const Mapping& m : kMappings) {
    if (m.code == code) return m.hr;
  }
  switch (code) {
    case CIM_ERR_NO_SUCH_PROPERTY:
      return WBEM_E_NOT_FOUND;
    case CIM_ERR_METHOD_NOT_AVAILABLE:
      return WBEM_E_NOT_SUPPORTED;
    case CIM_ERR_CLASS_HAS_CHILDREN:
    case CIM_ERR_CLASS_HAS_INSTANCES:
    case CIM_ERR_INVALID_SUPERCLASS:
      return WBEM_E_INVALID_OPERATION;
    default:
      return WBEM_E_FAILED;
  }
}

CimStatus CimStatus::FromHresult(HRESULT hr, std::string_view what, std::string_view detail) {
  std::string description = DescribeHresult(hr);
  if (!what.empty()) {
    description.append(" ");
    description.append(what);
  }
  if (!detail.empty()) {
    description.append(": ");
    description.append(detail);
  }
  return Error(CimStatusFromHresult(hr), std::move(description));
}

}  // namespace zx::cimxml
