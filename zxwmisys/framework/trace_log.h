// The mutex trace log: a small line logger that every CMutex carries and
// writes to only when a mutex operation fails.
//
// File: <Windows folder>\system32\wbem\logs\zxwbems.log unless HKLM
// "Software\Tessaline\WBEM\ServerLOGGING" names another in "LOGFILENAME";
// "LEVEL" and "TYPE" (DWORDs, read only when "LOGFILENAME" exists, taken as
// stored) set the verbosity threshold (default 1) and the mask of kinds
// (bit 0 Information, bit 1 Warning, bit 2 Error; default 7). Lines are in
// the ANSI code page, ended by CR LF:
//    [03/15/2011 14:05:07:123] [Error] - Mutex::CreateSemaphore(Mutex) failed.  Last error:  5
// A semaphore named after the file guards it across processes; a writer
// waits for it at most one second and drops its line otherwise. Above
// 199999 bytes the file is cut to the lines within its last 100000 bytes.
#pragma once

#include <string>
#include <type_traits>

#include "compat/com/types.h"

namespace zx::framework {

inline constexpr wchar_t kTraceConfigurationKey[] = L"Software\\Tessaline\\WBEM\\ServerLOGGING";
inline constexpr DWORD kTraceWaitMs = 1000;
// A file larger than this is trimmed before the next line is appended.
inline constexpr DWORD kTraceTrimThreshold = 199999;
inline constexpr DWORD kTraceKeepBytes = 100000;

// <Windows folder>\system32\wbem\logs\zxwbems.log .
std::wstring DefaultTraceLogPath();

// The semaphore's name: the path with every "\" removed, upper case.
std::wstring TraceSemaphoreName(const std::wstring& path);

// What a trim keeps of the file's last kTraceKeepBytes bytes `tail`: the
// bytes after the first line break (CR, and the LF that follows it). When
// the tail holds no CR at all, all of it is kept: those are the newest
// lines the file has, and cutting them would leave nothing to read.
std::string TrimmedTraceTail(const std::string& tail);

class CTraceLog {
 public:
  enum Kind { kInformation = 0, kWarning = 1, kError = 2 };

  // Reads the configuration and opens (or creates, free) the semaphore.
  explicit CTraceLog(LPCWSTR prefix);
  ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Appends one line when the configured level is at least `verbosity` and
  // the kind's bit is set: 0 (also when skipped), WAIT_TIMEOUT when the
  // semaphore could not be had within a second, or the error of a file
  // operation. Arguments as for a wide printf format.
  template <class... Args>
  DWORD Write(int kind, int verbosity, const wchar_t* format, Args... args) {
    static_assert(
        ((std::is_arithmetic_v<Args> || std::is_pointer_v<Args> || std::is_enum_v<Args>)&&...),
        "pass C strings (.c_str()) and numbers to a trace line");
    return WriteLine(kind, verbosity, format, args...);
  }

  const std::wstring& Path() const { return path_; }
  LONG Level() const { return level_; }
  DWORD Kinds() const { return kinds_; }

 private:
  DWORD WriteLine(int kind, int verbosity, const wchar_t* format, ...);

  HANDLE semaphore_ = nullptr;
  LONG level_ = 1;
  DWORD kinds_ = 7;
  std::wstring path_;
  std::wstring prefix_;
};

}  // namespace zx::framework
