// The other process of the cross-process tests of the Win32 stand-in.
//
//   win32_test_helper ROOT increment NAME KEY COUNT
//       COUNT times: take the named mutex, read the DWORD value "Count" of
//       HKLM\KEY, write it back plus one, release the mutex.
//   win32_test_helper ROOT hold NAME
//       takes the named mutex, prints "held" and waits to be killed.
//   win32_test_helper ROOT release NAME
//       opens the named semaphore and releases it once.
//   win32_test_helper ROOT setloop KEY
//       writes the DWORD values "A" and "B" of HKLM\KEY with ever larger
//       numbers, prints "writing" after the first round, and goes on until
//       it is killed.
//   win32_test_helper ROOT start KEY read|write
//       what a short-lived program does with the registry: opens HKLM\KEY,
//       reads its DWORD value "Count" and, with write, writes it back plus
//       one; then returns from main like any program.
//   win32_test_helper ROOT writefull LIMIT COUNT
//       with the file-size limit at LIMIT bytes, writes COUNT bytes to
//       C:\full.bin in one WriteFile and prints the result, the count
//       written and the last error.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/win32/windows.h"

namespace {

std::wstring Widen(const char* text) {
  std::wstring out;
  for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<wchar_t>(*p));
  return out;
}

int Increment(const std::wstring& name, const std::wstring& key_path, long count) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return 3;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 4;
  }
  for (long i = 0; i < count; ++i) {
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return 5;
    DWORD value = 0;
    DWORD size = sizeof(value);
    RegQueryValueExW(key, L"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    ++value;
    if (RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value)) != ERROR_SUCCESS) {
      return 6;
    }
    if (!ReleaseMutex(mutex)) return 7;
  }
  RegCloseKey(key);
  CloseHandle(mutex);
  return 0;
}

int Hold(const std::wstring& name) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return 3;
  if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 5;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}

int Release(const std::wstring& name) {
  HANDLE semaphore = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  if (semaphore == nullptr) return 3;
  if (!ReleaseSemaphore(semaphore, 1, nullptr)) return 7;
  CloseHandle(semaphore);
  return 0;
}

int SetLoop(const std::wstring& key_path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 4;
  }
  for (DWORD i = 1;; ++i) {
    for (const wchar_t* name : {L"A", L"B"}) {
      if (RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof(i)) !=
          ERROR_SUCCESS) {
        return 6;
      }
    }
    if (i == 1) {
      std::printf("writing\n");
      std::fflush(stdout);
    }
  }
}

int WriteFull(long limit, long count) {
  // The limit stands in for a full disk; the signal it raises is ignored so
  // that the write fails instead.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 3;
  HANDLE file = CreateFileW(L"C:\\full.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  const std::string data(static_cast<std::size_t>(count), 'x');
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  const DWORD error = GetLastError();
  std::printf("%d %u %u\n", ok, written, error);
  CloseHandle(file);
  return 0;
}

int Start(const std::wstring& key_path, bool write) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return 4;
  }
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, L"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return 5;
  }
  ++value;
  if (write && RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof(value)) != ERROR_SUCCESS) {
    return 6;
  }
  RegCloseKey(key);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  zx::platform::SetStateRoot(argv[1]);
  const std::string command = argv[2];
  if (command == "increment" && argc == 6) {
    return Increment(Widen(argv[3]), Widen(argv[4]), std::strtol(argv[5], nullptr, 10));
  }
  if (command == "hold" && argc == 4) return Hold(Widen(argv[3]));
  if (command == "release" && argc == 4) return Release(Widen(argv[3]));
  if (command == "setloop" && argc == 4) return SetLoop(Widen(argv[3]));
  if (command == "start" && argc == 5) {
    return Start(Widen(argv[3]), std::string(argv[4]) == "write");
  }
  if (command == "writefull" && argc == 5) {
    return WriteFull(std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  }
  return 2;
}
