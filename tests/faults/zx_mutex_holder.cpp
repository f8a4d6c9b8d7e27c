// zx_mutex_holder ROOT NAME: takes the named mutex NAME on the state root
// ROOT, says "held" on standard output and waits to be killed. The fault
// tests kill it with SIGKILL to leave the mutex abandoned.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/win32/state_root.h"
#include "compat/win32/sync.h"
#include "compat/win32/text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zx_mutex_holder ROOT NAME\n");
    return 2;
  }
  zx::platform::SetStateRoot(argv[1]);
  const std::wstring name = zx::text::FromUtf8(argv[2]);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    std::fprintf(stderr, "zx_mutex_holder: CreateMutexW failed (%u)\n", GetLastError());
    return 1;
  }
  const DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    std::fprintf(stderr, "zx_mutex_holder: the wait failed (%u)\n", wait);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}
