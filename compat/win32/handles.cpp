#include "compat/win32/handles.h"

#include <mutex>
#include <unordered_map>

namespace zx::platform {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> entries;
  // Starts well away from the registry's handle values and from small
  // integers that could be mistaken for file descriptors.
  std::uintptr_t next = 0x10004;
};

Table& TheTable() {
  // Never destroyed: handles may be closed from other libraries' static
  // destructors.
  static Table* table = new Table();
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t value = table.next;
  table.next += 4;
  table.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.entries.end() ? nullptr : it->second;
}

std::size_t OpenHandleCount() {
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

}  // namespace zx::platform

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<zx::platform::KernelObject> object;
  {
    zx::platform::Table& table = zx::platform::TheTable();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == table.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    table.entries.erase(it);
  }
  // The object is released outside the table's lock: closing a file or
  // unmapping a shared object may take a while.
  object.reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const auto object = zx::platform::LookupHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  try {
    return object->Wait(dwMilliseconds);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
}
