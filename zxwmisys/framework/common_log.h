// The module's diagnostic log: timestamped, levelled lines appended to a
// text file under the Windows folder, configured from the registry, shared
// by every thread of the process and by every process writing the same file,
// and rolled over at a size limit.
//
// File: <folder><log name>.log, its previous generation <folder><log
// name>.lo_. Lines are UTF-16LE without byte-order mark, each ended by
// CR LF:
//   03/15/2011 14:05:07.123 [Information]
//   ZXWmiSys.DLL!CZXCommonRecordLogProv::CreateInstanceEnumAsync| Returning 3 instances.
// The file is opened, checked for size and closed for every line, so that a
// roll-over by another process or a deletion of the file is always seen.
//
// Configuration (HKLM "Software\Tessaline\WBEM", every value optional):
//   "LogFolder"   string, a "\" is appended when missing; default
//                 <Windows folder>\system32\wbem\logs\ (an empty text
//                 switches the log off)
//   "LogLevel"    DWORD 1..5, default 3; overridden by
//                 "LogLevel (<LOG NAME>)" and that by
//                 "LogLevel (<LOG NAME>:<MODULE LABEL>)", each read only
//                 when the one before it was valid
//   "LogMaxSize"  DWORD 0x80000..0x2000000, default 0x200000; overridden by
//                 "LogMaxSize (<LOG NAME>)"
//
// Calling convention: a line's function label is shared state, so callers
// hold the label mutex while they set the label and write the line. Write()
// does exactly that in one call and is what the module uses:
//   ModuleLog().Write(kLogVerbose, L"CZXCommonRecordLogProv::Initialize", L"Entering");
// A line below the configured level costs one comparison: nothing is
// formatted and no lock is taken.
//
// Lock order: the label mutex (process-local), then the file mutex (named,
// shared by every process on the file), each held only for one line.
#pragma once

#include <atomic>
#include <string>
#include <type_traits>

#include "compat/com/types.h"

namespace zx::framework {

enum LogLevel : LONG {
  kLogDebug = 1,
  kLogVerbose = 2,
  kLogInformation = 3,
  kLogWarning = 4,
  kLogError = 5,
  kLogOff = 6,  // the level before LogInit succeeds: nothing is written
};

// The names lines carry, by level; "N/A" at 0 and for any other number.
const wchar_t* LogLevelName(LONG level);

inline constexpr wchar_t kLogName[] = L"ZXWBEMServer";
inline constexpr wchar_t kLogModuleLabel[] = L"ZXWmiSys.DLL";
inline constexpr wchar_t kLogConfigurationKey[] = L"Software\\Tessaline\\WBEM";
inline constexpr LONG kDefaultLogLevel = kLogInformation;
inline constexpr DWORD kDefaultLogMaxSize = 0x200000;
inline constexpr DWORD kMinLogMaxSize = 0x80000;
inline constexpr DWORD kMaxLogMaxSize = 0x2000000;
// The SDDL of the file mutex: guests denied; LocalSystem, Administrators
// and Network Service given full access.
inline constexpr wchar_t kLogMutexSddl[] =
    L"D:(D;OICI;GA;;;BG)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)";
// What the path base becomes when the file mutex cannot be created.
inline constexpr wchar_t kLogMutexErrorPathBase[] = L"ZXCommonLog_MutexError";
// Written to standard error when a roll-over cannot rename the file.
inline constexpr char kLogRenameFailureMessage[] = "logging: Failed to replace old log file: ";

struct LogConfiguration {
  std::wstring folder;  // ends with "\" unless empty
  LONG level = kDefaultLogLevel;
  DWORD max_size = kDefaultLogMaxSize;
};

// <Windows folder>\system32\wbem\logs\ .
std::wstring DefaultLogFolder();

// Reads the configuration for `log_name` and `module_label` into *config
// (defaults for what is missing or invalid). ERROR_SUCCESS, also when the
// key does not exist; ERROR_INVALID_DATA when a plain value was missing, of
// another type or out of range (the defaults are then in force for it).
DWORD ReadLogConfiguration(LPCWSTR log_name, LPCWSTR module_label, LogConfiguration* config);

// "Global\" + upper-cased (folder + log name) with every "\" removed.
std::wstring LogMutexName(const std::wstring& folder, const std::wstring& log_name);

class CCommonLog {
 public:
  // Level kLogOff, maximum size 2 MiB, log name "ZXWBEMServer"; no file and
  // no mutex until LogInit.
  CCommonLog();
  ~CCommonLog();
  CCommonLog(const CCommonLog&) = delete;
  CCommonLog& operator=(const CCommonLog&) = delete;

  // Reads the configuration, makes sure the file can be opened (falling back
  // to the default folder), creates the file mutex and, at level Verbose or
  // below, writes the line announcing itself. 0, or the failure that leaves
  // the log off: ERROR_INVALID_PARAMETER for an empty folder, the error of
  // opening the file, or of creating the mutex.
  DWORD LogInit(LPCWSTR log_name, LPCWSTR module_label);

  // The calling convention in one call: takes the label mutex, sets the
  // function label, writes one line, releases the mutex. Arguments are
  // those of a wide printf format (%ls for wide strings).
  template <class... Args>
  DWORD Write(LONG level, LPCWSTR function_label, const wchar_t* format, Args... args) {
    static_assert(
        ((std::is_arithmetic_v<Args> || std::is_pointer_v<Args> || std::is_enum_v<Args>)&&...),
        "pass C strings (.c_str()) and numbers to a log line");
    if (level < level_.load(std::memory_order_relaxed)) return 0;
    return WriteLabelled(level, function_label, format, args...);
  }

  // The parts of the convention, for callers that write several lines under
  // one label: hold LabelMutex() (WaitForSingleObject / ReleaseMutex)
  // around SetFunctionLabel and the Log* calls.
  HANDLE LabelMutex() const { return label_mutex_; }
  void SetFunctionLabel(LPCWSTR label);
  template <class... Args>
  DWORD LogVerbose(const wchar_t* format, Args... args) {
    return LogAt(kLogVerbose, format, args...);
  }
  template <class... Args>
  DWORD LogInformation(const wchar_t* format, Args... args) {
    return LogAt(kLogInformation, format, args...);
  }
  template <class... Args>
  DWORD LogError(const wchar_t* format, Args... args) {
    return LogAt(kLogError, format, args...);
  }

  // Whether a line of `level` would be written.
  bool IsEnabled(LONG level) const { return level >= level_.load(std::memory_order_relaxed); }
  LONG Level() const { return level_.load(std::memory_order_relaxed); }
  DWORD MaxSize() const { return max_size_; }
  // Folder and log name without extension; the file is this plus ".log".
  const std::wstring& PathBase() const { return path_base_; }
  std::wstring FilePath() const { return path_base_ + L".log"; }
  std::wstring PreviousFilePath() const { return path_base_ + L".lo_"; }

 private:
  template <class... Args>
  DWORD LogAt(LONG level, const wchar_t* format, Args... args) {
    static_assert(
        ((std::is_arithmetic_v<Args> || std::is_pointer_v<Args> || std::is_enum_v<Args>)&&...),
        "pass C strings (.c_str()) and numbers to a log line");
    if (level < level_.load(std::memory_order_relaxed)) return 0;
    return WriteFormatted(level, format, args...);
  }
  DWORD WriteLabelled(LONG level, LPCWSTR function_label, const wchar_t* format, ...);
  DWORD WriteFormatted(LONG level, const wchar_t* format, ...);
  // Writes one line of `text` under `label` (module label "!" function
  // label, or a label of its own; none when empty).
  DWORD WriteLabelledText(LONG level, const std::wstring& label, const std::wstring& text);
  std::wstring Label() const;

  std::atomic<LONG> level_{kLogOff};
  DWORD max_size_ = kDefaultLogMaxSize;
  std::wstring log_name_ = kLogName;
  std::wstring path_base_;
  std::wstring module_label_;
  std::wstring function_label_;
  HANDLE file_mutex_ = nullptr;
  HANDLE label_mutex_ = nullptr;
};

// The module-wide log. Built on the first call, at level kLogOff; the
// module object calls this (and LogInit) first thing in its constructor, so
// the log is complete before the module object and everything built after
// it, and is destroyed only after all of them, at the end of static
// destruction.
CCommonLog& ModuleLog();

}  // namespace zx::framework
