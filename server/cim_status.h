// CIM status codes (DMTF DSP0200, "Status Codes") and the outcome of one
// operation as the response's ERROR element carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "compat/com/types.h"

namespace zx::cimxml {

enum CimStatusCode : std::uint32_t {
  CIM_ERR_OK = 0,  // never sent in an ERROR element
  CIM_ERR_FAILED = 1,
  CIM_ERR_ACCESS_DENIED = 2,
  CIM_ERR_INVALID_NAMESPACE = 3,
  CIM_ERR_INVALID_PARAMETER = 4,
  CIM_ERR_INVALID_CLASS = 5,
  CIM_ERR_NOT_FOUND = 6,
  CIM_ERR_NOT_SUPPORTED = 7,
  CIM_ERR_CLASS_HAS_CHILDREN = 8,
  CIM_ERR_CLASS_HAS_INSTANCES = 9,
  CIM_ERR_INVALID_SUPERCLASS = 10,
  CIM_ERR_ALREADY_EXISTS = 11,
  CIM_ERR_NO_SUCH_PROPERTY = 12,
  CIM_ERR_TYPE_MISMATCH = 13,
  CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED = 14,
  CIM_ERR_INVALID_QUERY = 15,
  CIM_ERR_METHOD_NOT_AVAILABLE = 16,
  CIM_ERR_METHOD_NOT_FOUND = 17,
};

// "CIM_ERR_NOT_FOUND"; "CIM_ERR_<n>" for a code without a name.
std::string CimStatusName(std::uint32_t code);

// The CIM status for a WMI result code: WBEM_E_NOT_FOUND is NOT_FOUND,
// WBEM_E_ACCESS_DENIED ACCESS_DENIED, WBEM_E_NOT_SUPPORTED and
// WBEM_E_PROVIDER_NOT_CAPABLE NOT_SUPPORTED, and so on; codes without a
// closer match are FAILED. Success codes give CIM_ERR_OK.
std::uint32_t CimStatusFromHresult(HRESULT hr);

// The reverse, for the client: the WMI code a CIM status stands for.
HRESULT HresultFromCimStatus(std::uint32_t code);

// An operation's outcome: OK, or a CIM status with a description for a
// person (plain text; clients print the symbolic name themselves).
struct CimStatus {
  std::uint32_t code = CIM_ERR_OK;
  std::string description;

  bool ok() const { return code == CIM_ERR_OK; }
  static CimStatus Ok() { return {}; }
  static CimStatus Error(std::uint32_t code, std::string description) {
    return {code == CIM_ERR_OK ? static_cast<std::uint32_t>(CIM_ERR_FAILED) : code,
            std::move(description)};
  }
  // The CIM status of a failed WMI call; `what` says what was being done
  // ("getting QRT_CommonLogEntry.InstanceID=\"QRT:9\"") and `detail` is the
  // provider's own text when it gave one.
  static CimStatus FromHresult(HRESULT hr, std::string_view what, std::string_view detail = {});
};

}  // namespace zx::cimxml
