#include "compat/win32/errors.h"

#include <algorithm>
#include <iterator>

namespace {
// One slot per thread, in the shared library only, so that the module and
// the host programs see the same value for the same thread.
thread_local DWORD g_last_error = ERROR_SUCCESS;
}  // namespace

void SetLastError(DWORD error) { g_last_error = error; }

DWORD GetLastError() { return g_last_error; }

namespace zx::platform {

std::string Win32ErrorName(DWORD error) {
  struct Entry {
    DWORD code;
    const char* name;
  };
  // Sorted by code.
  static constexpr Entry kNames[] = {
      {0, "ERROR_SUCCESS"},
      {1, "ERROR_INVALID_FUNCTION"},
      {2, "ERROR_FILE_NOT_FOUND"},
      {3, "ERROR_PATH_NOT_FOUND"},
      {4, "ERROR_TOO_MANY_OPEN_FILES"},
      {5, "ERROR_ACCESS_DENIED"},
      {6, "ERROR_INVALID_HANDLE"},
      {8, "ERROR_NOT_ENOUGH_MEMORY"},
      {13, "ERROR_INVALID_DATA"},
      {14, "ERROR_OUTOFMEMORY"},
      {15, "ERROR_INVALID_DRIVE"},
      {17, "ERROR_NOT_SAME_DEVICE"},
      {18, "ERROR_NO_MORE_FILES"},
      {19, "ERROR_WRITE_PROTECT"},
      {21, "ERROR_NOT_READY"},
      {22, "ERROR_BAD_COMMAND"},
      {23, "ERROR_CRC"},
      {24, "ERROR_BAD_LENGTH"},
      {25, "ERROR_SEEK"},
      {29, "ERROR_WRITE_FAULT"},
      {30, "ERROR_READ_FAULT"},
      {31, "ERROR_GEN_FAILURE"},
      {32, "ERROR_SHARING_VIOLATION"},
      {33, "ERROR_LOCK_VIOLATION"},
      {38, "ERROR_HANDLE_EOF"},
      {39, "ERROR_HANDLE_DISK_FULL"},
      {50, "ERROR_NOT_SUPPORTED"},
      {53, "ERROR_BAD_NETPATH"},
      {55, "ERROR_DEV_NOT_EXIST"},
      {80, "ERROR_FILE_EXISTS"},
      {82, "ERROR_CANNOT_MAKE"},
      {87, "ERROR_INVALID_PARAMETER"},
      {109, "ERROR_BROKEN_PIPE"},
      {110, "ERROR_OPEN_FAILED"},
      {111, "ERROR_BUFFER_OVERFLOW"},
      {112, "ERROR_DISK_FULL"},
      {120, "ERROR_CALL_NOT_IMPLEMENTED"},
      {121, "ERROR_SEM_TIMEOUT"},
      {122, "ERROR_INSUFFICIENT_BUFFER"},
      {123, "ERROR_INVALID_NAME"},
      {124, "ERROR_INVALID_LEVEL"},
      {126, "ERROR_MOD_NOT_FOUND"},
      {127, "ERROR_PROC_NOT_FOUND"},
      {131, "ERROR_NEGATIVE_SEEK"},
      {145, "ERROR_DIR_NOT_EMPTY"},
      {161, "ERROR_BAD_PATHNAME"},
      {170, "ERROR_BUSY"},
      {183, "ERROR_ALREADY_EXISTS"},
      {203, "ERROR_ENVVAR_NOT_FOUND"},
      {206, "ERROR_FILENAME_EXCED_RANGE"},
      {223, "ERROR_FILE_TOO_LARGE"},
      {230, "ERROR_BAD_PIPE"},
      {234, "ERROR_MORE_DATA"},
      {259, "ERROR_NO_MORE_ITEMS"},
      {267, "ERROR_DIRECTORY"},
      {288, "ERROR_NOT_OWNER"},
      {298, "ERROR_TOO_MANY_POSTS"},
      {299, "ERROR_PARTIAL_COPY"},
      {317, "ERROR_MR_MID_NOT_FOUND"},
      {487, "ERROR_INVALID_ADDRESS"},
      {534, "ERROR_ARITHMETIC_OVERFLOW"},
      {996, "ERROR_IO_INCOMPLETE"},
      {997, "ERROR_IO_PENDING"},
      {998, "ERROR_NOACCESS"},
      {1004, "ERROR_INVALID_FLAGS"},
      {1006, "ERROR_FILE_INVALID"},
      {1008, "ERROR_NO_TOKEN"},
      {1011, "ERROR_CANTOPEN"},
      {1012, "ERROR_CANTREAD"},
      {1013, "ERROR_CANTWRITE"},
      {1014, "ERROR_REGISTRY_RECOVERED"},
      {1015, "ERROR_REGISTRY_CORRUPT"},
      {1016, "ERROR_REGISTRY_IO_FAILED"},
      {1017, "ERROR_NOT_REGISTRY_FILE"},
      {1018, "ERROR_KEY_DELETED"},
      {1020, "ERROR_KEY_HAS_CHILDREN"},
      {1021, "ERROR_CHILD_MUST_BE_VOLATILE"},
      {1060, "ERROR_SERVICE_DOES_NOT_EXIST"},
      {1113, "ERROR_NO_UNICODE_TRANSLATION"},
      {1115, "ERROR_SHUTDOWN_IN_PROGRESS"},
      {1116, "ERROR_NO_SHUTDOWN_IN_PROGRESS"},
      {1117, "ERROR_IO_DEVICE"},
      {1168, "ERROR_NOT_FOUND"},
      {1223, "ERROR_CANCELLED"},
      {1305, "ERROR_UNKNOWN_REVISION"},
      {1307, "ERROR_INVALID_OWNER"},
      {1314, "ERROR_PRIVILEGE_NOT_HELD"},
      {1332, "ERROR_NONE_MAPPED"},
      {1336, "ERROR_INVALID_ACL"},
      {1337, "ERROR_INVALID_SID"},
      {1338, "ERROR_INVALID_SECURITY_DESCR"},
      {1346, "ERROR_BAD_IMPERSONATION_LEVEL"},
      {1347, "ERROR_CANT_OPEN_ANONYMOUS"},
      {1359, "ERROR_INTERNAL_ERROR"},
      {1400, "ERROR_INVALID_WINDOW_HANDLE"},
      {1460, "ERROR_TIMEOUT"},
      {1629, "ERROR_DATATYPE_MISMATCH"},
      {1630, "ERROR_UNSUPPORTED_TYPE"},
      {1804, "ERROR_INVALID_DATATYPE"},
      {1812, "ERROR_RESOURCE_DATA_NOT_FOUND"},
      {1813, "ERROR_RESOURCE_TYPE_NOT_FOUND"},
      {1814, "ERROR_RESOURCE_NAME_NOT_FOUND"},
      {1815, "ERROR_RESOURCE_LANG_NOT_FOUND"},
      {1816, "ERROR_NOT_ENOUGH_QUOTA"},
      {1901, "ERROR_INVALID_TIME"},
      {5023, "ERROR_INVALID_STATE"},
  };
  const auto it = std::lower_bound(std::begin(kNames), std::end(kNames), error,
                                   [](const Entry& e, DWORD code) { return e.code < code; });
  if (it != std::end(kNames) && it->code == error) return it->name;
  return "error " + std::to_string(error);
}

}  // namespace zx::platform
