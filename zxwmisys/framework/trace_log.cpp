#include "zxwmisys/framework/trace_log.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/handles.h"
#include "compat/win32/registry.h"
#include "compat/win32/sync.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "zxwmisys/framework/format_text.h"

namespace zx::framework {

namespace {

constexpr const wchar_t* kKindNames[] = {L"Information", L"Warning", L"Error"};
// The Windows folder is read into a buffer of this many characters.
constexpr std::size_t kWindowsFolderChars = 32768;

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? fallback : error;
}

bool ReadAll(HANDLE file, void* data, DWORD size) {
  auto* bytes = static_cast<BYTE*>(data);
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    if (ReadFile(file, bytes + done, size - done, &got, nullptr) == FALSE || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

// Cuts the file to the lines within its last kTraceKeepBytes bytes.
DWORD Trim(HANDLE file) {
  std::string tail(kTraceKeepBytes, '\0');
  if (SetFilePointer(file, -static_cast<LONG>(kTraceKeepBytes), nullptr, FILE_END) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return LastErrorOr(ERROR_SEEK);
  }
  if (!ReadAll(file, tail.data(), kTraceKeepBytes)) return LastErrorOr(ERROR_READ_FAULT);
  const std::string kept = TrimmedTraceTail(tail);
  DWORD written = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return LastErrorOr(ERROR_SEEK);
  }
  if (WriteFile(file, kept.data(), static_cast<DWORD>(kept.size()), &written, nullptr) == FALSE ||
      SetEndOfFile(file) == FALSE) {
    return LastErrorOr(ERROR_WRITE_FAULT);
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::wstring DefaultTraceLogPath() {
  return zx::platform::WindowsDirectory().substr(0, kWindowsFolderChars - 1) +
         L"\\system32\\wbem\\logs\\zxwbems.log";
}

std::wstring TraceSemaphoreName(const std::wstring& path) {
  std::wstring name;
  for (wchar_t c : zx::text::ToUpper(path)) {
    if (c != L'\\') name += c;
  }
  return name;
}

std::string TrimmedTraceTail(const std::string& tail) {
  const std::size_t cr = tail.find('\r');
  if (cr == std::string::npos) return tail;
  std::size_t start = cr + 1;
  if (start < tail.size() && tail[start] == '\n') ++start;
  return tail.substr(start);
}

CTraceLog::CTraceLog(LPCWSTR prefix)
    : path_(DefaultTraceLogPath()), prefix_(prefix == nullptr ? L"" : prefix) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTraceConfigurationKey, 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"LOGFILENAME", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> data(size);
      if ((type == REG_SZ || type == REG_EXPAND_SZ) &&
          RegQueryValueExW(key, L"LOGFILENAME", nullptr, &type, data.data(), &size) ==
              ERROR_SUCCESS) {
        if (auto text = zx::platform::RegistryStringFromBytes(data.data(), size)) path_ = *text;
      }
      DWORD value = 0;
      DWORD value_size = sizeof(value);
      if (RegQueryValueExW(key, L"LEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                           &value_size) == ERROR_SUCCESS &&
          type == REG_DWORD && value_size == sizeof(value)) {
        level_ = static_cast<LONG>(value);
      }
      value_size = sizeof(value);
      if (RegQueryValueExW(key, L"TYPE", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                           &value_size) == ERROR_SUCCESS &&
          type == REG_DWORD && value_size == sizeof(value)) {
        kinds_ = value;
      }
    }
    RegCloseKey(key);
  }
  if (path_.empty()) return;
  semaphore_ = CreateSemaphoreW(nullptr, 0, 1, TraceSemaphoreName(path_).c_str());
  // A semaphore this process brought into being starts taken; free it once.
  if (semaphore_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
    ReleaseSemaphore(semaphore_, 1, nullptr);
  }
}

CTraceLog::~CTraceLog() {
  if (semaphore_ != nullptr) CloseHandle(semaphore_);
}

DWORD CTraceLog::WriteLine(int kind, int verbosity, const wchar_t* format, ...) {
  if (kind < kInformation || kind > kError) return ERROR_INVALID_PARAMETER;
  if (level_ < verbosity || (kinds_ & (1u << kind)) == 0) return ERROR_SUCCESS;
  if (path_.empty() || semaphore_ == nullptr) return ERROR_INVALID_HANDLE;

  HANDLE file =
      CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_OPEN_FAILED);
  const DWORD wait = WaitForSingleObject(semaphore_, kTraceWaitMs);
  if (wait != WAIT_OBJECT_0) {
    const DWORD error = wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : LastErrorOr(ERROR_INVALID_HANDLE);
    CloseHandle(file);
    return error;
  }

  DWORD result = ERROR_SUCCESS;
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  if (size != INVALID_FILE_SIZE && (high != 0 || size > kTraceTrimThreshold)) {
    result = Trim(file);
  }
  if (result == ERROR_SUCCESS) {
    if (SetFilePointer(file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
      result = LastErrorOr(ERROR_SEEK);
    } else {
      va_list args;
      va_start(args, format);
      const std::wstring text = FormatText(format, args);
      va_end(args);
      SYSTEMTIME now{};
      GetLocalTime(&now);
      wchar_t stamp[64];
      std::swprintf(stamp, 64, L" [%02d/%02d/%d %02d:%02d:%02d:%03d] [", now.wMonth, now.wDay,
                    now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
      std::wstring line = stamp;
      line += kKindNames[kind];
      line += L"] - ";
      line += prefix_;
      line += text;
      line += L"\r\n";
      const std::string bytes = zx::text::ToAnsi(line);
      DWORD written = 0;
      if (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
          FALSE) {
        result = LastErrorOr(ERROR_WRITE_FAULT);
      }
    }
  }
  ReleaseSemaphore(semaphore_, 1, nullptr);
  CloseHandle(file);
  return result;
}

}  // namespace zx::framework
