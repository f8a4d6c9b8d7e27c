#include "zxwmisys/framework/common_log.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "compat/win32/environment.h"
#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/handles.h"
#include "compat/win32/registry.h"
#include "compat/win32/sddl.h"
#include "compat/win32/sync.h"
#include "compat/win32/text.h"
#include "compat/win32/time.h"
#include "zxwmisys/framework/format_text.h"

namespace zx::framework {

namespace {

constexpr const wchar_t* kLevelNames[] = {L"N/A",         L"Debug",   L"Verbose",
                                          L"Information", L"Warning", L"Error"};

// Reads a DWORD value; nothing for a missing value or another type.
bool ReadDword(HKEY key, const std::wstring& name, DWORD* value) {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(data)) {
    return false;
  }
  *value = data;
  return true;
}

bool ReadString(HKEY key, const wchar_t* name, std::wstring* value) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  std::vector<BYTE> data(size);
  if (size != 0 &&
      RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  auto text = zx::platform::RegistryStringFromBytes(data.data(), size);
  if (!text) return false;
  *value = std::move(*text);
  return true;
}

bool InLevelRange(DWORD value) { return value >= kLogDebug && value <= kLogError; }
bool InSizeRange(DWORD value) { return value >= kMinLogMaxSize && value <= kMaxLogMaxSize; }

// "LogLevel (ZXWBEMSERVER)" and "LogLevel (ZXWBEMSERVER:ZXWMISYS.DLL)".
std::wstring OverrideName(const wchar_t* plain, const std::wstring& log_name,
                          const std::wstring* module_label) {
  std::wstring name = plain;
  name += L" (";
  name += zx::text::ToUpper(log_name);
  if (module_label != nullptr) {
    name += L":";
    name += zx::text::ToUpper(*module_label);
  }
  name += L")";
  return name;
}

HANDLE OpenLogFile(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether the file of `folder` + `log_name` can be opened or created.
DWORD ProbeLogFile(const std::wstring& folder, const std::wstring& log_name) {
  HANDLE file = OpenLogFile(folder + log_name + L".log");
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? ERROR_OPEN_FAILED : error;
  }
  CloseHandle(file);
  return ERROR_SUCCESS;
}

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? fallback : error;
}

}  // namespace

const wchar_t* LogLevelName(LONG level) {
  if (level < kLogDebug || level > kLogError) return kLevelNames[0];
  return kLevelNames[level];
}

std::wstring DefaultLogFolder() {
  return zx::platform::WindowsDirectory().substr(0, MAX_PATH) + L"\\system32\\wbem\\logs\\";
}

DWORD ReadLogConfiguration(LPCWSTR log_name, LPCWSTR module_label, LogConfiguration* config) {
  if (config == nullptr) return ERROR_INVALID_PARAMETER;
  *config = LogConfiguration{};
  config->folder = DefaultLogFolder();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLogConfigurationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  const std::wstring name = log_name == nullptr ? L"" : log_name;
  const std::wstring module = module_label == nullptr ? L"" : module_label;
  bool valid = true;

  std::wstring folder;
  if (ReadString(key, L"LogFolder", &folder)) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    config->folder = folder;
  } else {
    valid = false;
  }

  DWORD level = 0;
  if (ReadDword(key, L"LogLevel", &level) && InLevelRange(level)) {
    config->level = static_cast<LONG>(level);
    if (ReadDword(key, OverrideName(L"LogLevel", name, nullptr), &level) && InLevelRange(level)) {
      config->level = static_cast<LONG>(level);
      if (ReadDword(key, OverrideName(L"LogLevel", name, &module), &level) && InLevelRange(level)) {
        config->level = static_cast<LONG>(level);
      }
    }
  } else {
    valid = false;
  }

  DWORD size = 0;
  if (ReadDword(key, L"LogMaxSize", &size) && InSizeRange(size)) {
    config->max_size = size;
    if (ReadDword(key, OverrideName(L"LogMaxSize", name, nullptr), &size) && InSizeRange(size)) {
      config->max_size = size;
    }
  } else {
    valid = false;
  }
  RegCloseKey(key);
  return valid ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::wstring LogMutexName(const std::wstring& folder, const std::wstring& log_name) {
  std::wstring name = L"Global\\";
  for (wchar_t c : zx::text::ToUpper(folder + log_name)) {
    if (c != L'\\') name += c;
  }
  return name;
}

CCommonLog::CCommonLog() = default;

CCommonLog::~CCommonLog() {
  if (file_mutex_ != nullptr) CloseHandle(file_mutex_);
  if (label_mutex_ != nullptr) CloseHandle(label_mutex_);
}

DWORD CCommonLog::LogInit(LPCWSTR log_name, LPCWSTR module_label) {
  module_label_ = module_label == nullptr ? L"" : module_label;
  const std::wstring name = log_name == nullptr ? L"" : log_name;
  LogConfiguration config;
  ReadLogConfiguration(name.c_str(), module_label_.c_str(), &config);

  if (label_mutex_ == nullptr) label_mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
  if (config.folder.empty()) return ERROR_INVALID_PARAMETER;

  if (ProbeLogFile(config.folder, name) != ERROR_SUCCESS) {
    config.folder = DefaultLogFolder();
    if (const DWORD error = ProbeLogFile(config.folder, name); error != ERROR_SUCCESS) {
      return error;
    }
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogMutexSddl, SDDL_REVISION_1,
                                                           &descriptor, nullptr) == FALSE) {
    descriptor = nullptr;  // default security
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE mutex = CreateMutexW(descriptor != nullptr ? &attributes : nullptr, FALSE,
                              LogMutexName(config.folder, name).c_str());
  if (mutex == nullptr) {
    const DWORD error = LastErrorOr(ERROR_INVALID_HANDLE);
    path_base_ = kLogMutexErrorPathBase;
    max_size_ = 1024;
    if (descriptor != nullptr) LocalFree(descriptor);
    return error;
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  if (file_mutex_ != nullptr) CloseHandle(file_mutex_);
  file_mutex_ = mutex;

  log_name_ = name;
  path_base_ = config.folder + name;
  max_size_ = config.max_size;
  level_.store(config.level, std::memory_order_relaxed);

  if (config.level <= kLogVerbose) {
    WaitForSingleObject(label_mutex_, INFINITE);
    const std::wstring label = module_label_ + L"!CCommonLog::LogInit";
    WriteLabelledText(kLogVerbose, label,
                      L"A logging interface is initialized (Module=\"" + module_label_ +
                          L"\", Level=" + LogLevelName(config.level) + L", size=" +
                          std::to_wstring(config.max_size) + L")");
    ReleaseMutex(label_mutex_);
  }
  return ERROR_SUCCESS;
}

void CCommonLog::SetFunctionLabel(LPCWSTR label) {
  function_label_ = label == nullptr ? L"" : label;
}

std::wstring CCommonLog::Label() const {
  if (module_label_.empty() && function_label_.empty()) return {};
  return module_label_ + L"!" + function_label_;
}

DWORD CCommonLog::WriteLabelled(LONG level, LPCWSTR function_label, const wchar_t* format, ...) {
  if (level < level_.load(std::memory_order_relaxed)) return 0;
  const bool locked =
      label_mutex_ != nullptr && WaitForSingleObject(label_mutex_, INFINITE) != WAIT_FAILED;
  SetFunctionLabel(function_label);
  va_list args;
  va_start(args, format);
  const std::wstring text = FormatText(format, args);
  va_end(args);
  const DWORD result = WriteLabelledText(level, Label(), text);
  if (locked) ReleaseMutex(label_mutex_);
  return result;
}

DWORD CCommonLog::WriteFormatted(LONG level, const wchar_t* format, ...) {
  if (level < level_.load(std::memory_order_relaxed)) return 0;
  va_list args;
  va_start(args, format);
  const std::wstring text = FormatText(format, args);
  va_end(args);
  return WriteLabelledText(level, Label(), text);
}

DWORD CCommonLog::WriteLabelledText(LONG level, const std::wstring& label,
                                    const std::wstring& text) {
  if (level < level_.load(std::memory_order_relaxed) || file_mutex_ == nullptr) return 0;
  const std::wstring message = label.empty() ? text : label + L"| " + text;

  WaitForSingleObject(file_mutex_, INFINITE);  // an abandoned wait owns it too
  const std::wstring path = FilePath();
  HANDLE file = OpenLogFile(path);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = LastErrorOr(ERROR_OPEN_FAILED);
    ReleaseMutex(file_mutex_);
    return error;
  }
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  if (size != INVALID_FILE_SIZE && (high != 0 || size >= max_size_)) {
    CloseHandle(file);
    const std::wstring previous = PreviousFilePath();
    DeleteFileW(previous.c_str());
    if (MoveFileW(path.c_str(), previous.c_str()) == FALSE) {
      std::fprintf(stderr, "%s%s\n", kLogRenameFailureMessage, zx::text::ToUtf8(path).c_str());
    }
    file = OpenLogFile(path);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = LastErrorOr(ERROR_OPEN_FAILED);
      ReleaseMutex(file_mutex_);
      return error;
    }
  }

  DWORD result = ERROR_SUCCESS;
  LARGE_INTEGER end{};
  if (SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END) == FALSE) {
    result = LastErrorOr(ERROR_SEEK);
  } else {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t stamp[64];
    std::swprintf(stamp, 64, L"%02d/%02d/%d %02d:%02d:%02d.%03d ", now.wMonth, now.wDay, now.wYear,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    // Another writer (or a torn copy) may have left an odd number of bytes
    // at the end: a UTF-16 line must start on an even offset, so one byte
    // pads the stray text to a whole character and the line begins on a
    // line of its own.
    std::wstring line;
    std::vector<BYTE> bytes;
    if ((end.QuadPart & 1) != 0) {
      bytes.push_back(0);
      line = L"\r\n";
    }
    line += stamp;
    line += L"[";
    line += LogLevelName(level);
    line += L"] ";
    line += message;
    line += L"\r\n";
    const std::vector<BYTE> utf16 = zx::text::ToUtf16Le(line);
    bytes.insert(bytes.end(), utf16.begin(), utf16.end());
    DWORD written = 0;
    if (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
            FALSE ||
        written != bytes.size()) {
      result = LastErrorOr(ERROR_WRITE_FAULT);
      // A line written in part (a full disk) is taken back: left in place,
      // its odd byte count would shift every later UTF-16 line of the file.
      if (written != 0 && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != FALSE) {
        SetEndOfFile(file);
      }
    }
  }
  CloseHandle(file);
  ReleaseMutex(file_mutex_);
  return result;
}

CCommonLog& ModuleLog() {
  static CCommonLog log;
  return log;
}

}  // namespace zx::framework
