/*
 * Exercises a Win32-style layer of mutexes, semaphores, handles and security descriptors whose
 * named objects are backed by lock files below a temporary root. The tests create an object, act
 * on it from this thread, a second thread or a child process, and compare the wait result, return
 * value and last error. Child processes get the root's path as their first argument, which is how
 * they reach the same named objects and registry value. The last error is read before another
 * Win32 call can replace it. The SDDL test needs no root, because it only turns text into a binary
 * descriptor and inspects the bytes.
 */
#include "compat/win32/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/registry.h"
#include "compat/win32/sddl.h"
#include "tests/win32/child_process.h"
#include "tests/win32/temp_root.h"

namespace {

using zx::test::Child;

// The log's file mutex descriptor: guests denied; LocalSystem,
// administrators and network service allowed.
constexpr const wchar_t* kLogSddl =
    L"D:(D;OICI;GA;;;BG)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)";

// GoogleTest builds a new fixture object for each test, so every test constructs its own root_.
// OddNames depends on this: it counts the regular files below the root and expects only those it
// made itself.
class SyncTest : public ::testing::Test {
 protected:
  zx::test::TempRoot root_;
};

TEST_F(SyncTest, MutexRecursionAndOwnership) {
  // The same sequence runs for an unnamed and a named mutex, so both kinds must keep identical
  // ownership rules.
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Global\\wmi_Recursion"}) {
    SCOPED_TRACE(name == nullptr ? "unnamed" : "named");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner takes it again";

    // The starting values are the opposite of what is expected (0 is WAIT_OBJECT_0), so the checks
    // below fail if the thread does not store its results.
    DWORD other_wait = 0;
    BOOL other_release = TRUE;
    DWORD other_error = 0;
    // Ownership belongs to a thread, not to the handle, so a second thread using the same handle
    // must time out and may not release. The last error is per thread as well, hence it is copied
    // inside the lambda.
    std::thread([&] {
      other_wait = WaitForSingleObject(mutex, 10);
      other_release = ReleaseMutex(mutex);
      other_error = GetLastError();
    }).join();
    EXPECT_EQ(other_wait, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(other_release, FALSE);
    EXPECT_EQ(other_error, ERROR_NOT_OWNER);

    // Two successful waits need two releases; the third finds no owner and fails.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex)) << "released as often as taken";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // This thread takes the now free mutex and ends without releasing it, which sets up the
    // abandoned state for the next wait.
    std::thread([&] { other_wait = WaitForSingleObject(mutex, 0); }).join();
    EXPECT_EQ(other_wait, WAIT_OBJECT_0);
    // WAIT_ABANDONED still grants ownership. It reports that the previous owner vanished, so the
    // caller must release the mutex as after a normal wait.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_ABANDONED))
        << "the other thread ended while it held the mutex";
    EXPECT_TRUE(ReleaseMutex(mutex)) << "an abandoned mutex belongs to the waiter that got it";
    EXPECT_TRUE(CloseHandle(mutex));
  }
}

TEST_F(SyncTest, InitialOwner) {
  HANDLE first = CreateMutexW(nullptr, TRUE, L"Global\\wmi_Owned");
  ASSERT_NE(first, nullptr);
  // CreateMutexW succeeds for both a new and an existing object, so the last error is what tells
  // the two apart: ERROR_SUCCESS here, ERROR_ALREADY_EXISTS in the thread below.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD wait = 0;
  std::thread([&] {
    // Asking for initial ownership counts only when the call creates the object. The zero wait
    // proves it: had this thread become owner, the wait would succeed by recursion instead of
    // timing out.
    HANDLE second = CreateMutexW(nullptr, TRUE, L"Global\\wmi_Owned");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    wait = WaitForSingleObject(second, 0);
    CloseHandle(second);
  }).join();
  EXPECT_EQ(wait, static_cast<DWORD>(WAIT_TIMEOUT)) << "the creator owns it; the opener does not";
  EXPECT_TRUE(ReleaseMutex(first));
  CloseHandle(first);
}

TEST_F(SyncTest, NamesShareOneObject) {
  HANDLE global = CreateMutexW(nullptr, FALSE, L"Global\\wmi_Shared");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  struct Case {
    const wchar_t* name;
    DWORD error;  // last error after CreateMutexW
  };
  // The bare name and the Global and Local prefixes all lead to one object; only the upper-case
  // spelling creates a second one.
  const Case cases[] = {
      {L"Global\\wmi_Shared", ERROR_ALREADY_EXISTS},
      {L"Local\\wmi_Shared", ERROR_ALREADY_EXISTS},
      {L"wmi_Shared", ERROR_ALREADY_EXISTS},
      {L"Global\\WMI_SHARED", ERROR_SUCCESS},  // names compare with case
  };
  for (const Case& c : cases) {
    HANDLE other = CreateMutexW(nullptr, FALSE, c.name);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    CloseHandle(other);
  }
  // Handles from the loop are closed by now, so the first handle alone keeps the object alive for
  // this open.
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wmi_Shared");
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);
  CloseHandle(global);
  // With the last handle gone the object is gone.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\wmi_Shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"Global\\wmi_Shared");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST_F(SyncTest, OddNames) {
  // The limit is 260 characters with the prefix counted: 7 + 254 = 261 is refused, while the
  // accepted long name below has 7 + 253 = 260.
  const std::wstring too_long = L"Global\\" + std::wstring(254, L'x');
  struct Case {
    std::wstring name;
    DWORD error;
  };
  // A backslash after the optional prefix is a path error, an empty remainder or a lone surrogate
  // is an invalid name, and slashes, dots and colons are ordinary characters. The 253 accented
  // letters take 506 bytes in UTF-8, more than the 255 a file name may have, so that name cannot
  // be used directly.
  const std::vector<Case> cases = {
      {L"Global\\a\\b", ERROR_PATH_NOT_FOUND},
      {L"..\\..\\escape", ERROR_PATH_NOT_FOUND},
      {too_long, ERROR_FILENAME_EXCED_RANGE},
      {L"Global\\", ERROR_INVALID_NAME},
      {L"bad\xDC00", ERROR_INVALID_NAME},
      {L"../../../escape", ERROR_SUCCESS},
      {L"..", ERROR_SUCCESS},
      {L"C:WINDOWSSYSTEM32WBEMLOGSZXWBEMS.LOG", ERROR_SUCCESS},
      {L"Global\\" + std::wstring(253, L'\u00e9'), ERROR_SUCCESS},  // hashed file name
      {L"na\u00efve \u65e5\u672c", ERROR_SUCCESS},
  };
  const auto locks = root_.path() / "run" / "locks";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    HANDLE h = CreateMutexW(nullptr, FALSE, c.name.c_str());
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(h != nullptr, c.error == ERROR_SUCCESS);
    if (h != nullptr) {
      // NamedObjectFile gives the path that backs a name. It must stay directly in the lock folder
      // even for names such as \"..\" that would climb out if used as a path.
      const auto file = zx::platform::NamedObjectFile(c.name);
      EXPECT_EQ(file.path.parent_path(), locks);
      EXPECT_TRUE(std::filesystem::exists(file.path));
      EXPECT_LE(file.path.filename().string().size(), 255u);
      CloseHandle(h);
    }
  }
  // Nothing was created outside the lock folder.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), locks) << entry.path();
      ++entries;
    }
  }
  // Five names are accepted and each leaves one file. The handles are closed by this point, so a
  // lock file outlives its object.
  EXPECT_EQ(entries, 5u);
}

TEST_F(SyncTest, NameOfAnotherKind) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Taken");
  ASSERT_NE(mutex, nullptr);
  // Mutexes and semaphores share one set of names. A create of the other kind fails outright
  // instead of joining the object or replacing it.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, L"Taken"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(mutex, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mutex);
}

TEST_F(SyncTest, Semaphores) {
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"CTRACEFILE"}) {
    SCOPED_TRACE(name == nullptr ? "unnamed" : "named");
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, name);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(sem, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 0);
    // The count is already 1 of 1, so the release is refused as a whole and the count stays at 1
    // for the wait that follows.
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous)) << "beyond the maximum";
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A waiting thread is woken by a release.
    EXPECT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
    DWORD woken = 0;
    // The preceding wait brought the count back to 0, so this thread can finish only through the
    // release below. The result is the same whether the release comes before or after the thread
    // starts waiting.
    std::thread waiter([&] { woken = WaitForSingleObject(sem, INFINITE); });
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    waiter.join();
    EXPECT_EQ(woken, WAIT_OBJECT_0);
    CloseHandle(sem);
  }
  // A second create of a name shares the count and ignores its own numbers.
  HANDLE first = CreateSemaphoreW(nullptr, 2, 5, L"Counted");
  HANDLE second = CreateSemaphoreW(nullptr, 0, 1, L"Counted");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  LONG previous = -1;
  // The count goes from 2 to 5, the maximum set by the first create. With the second create's own
  // maximum of 1, a release of 3 would be refused.
  EXPECT_TRUE(ReleaseSemaphore(second, 3, &previous));
  EXPECT_EQ(previous, 2);
  // The first handle sees the same full count, so even one more is too many.
  EXPECT_FALSE(ReleaseSemaphore(first, 1, &previous));
  CloseHandle(first);
  CloseHandle(second);

  struct Bad {
    LONG initial;
    LONG maximum;
  };
  // A maximum must be above zero and the initial count must lie between 0 and the maximum; each
  // pair breaks one of these bounds.
  for (const Bad& bad : {Bad{0, 0}, Bad{-1, 1}, Bad{2, 1}, Bad{0, -5}}) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, bad.initial, bad.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// A lock file nobody holds is what an earlier object left: whatever its
// size and bytes, the next create starts a new object in it, of the
// file's own size, with nothing of the old bytes kept.
TEST_F(SyncTest, LeftLockFilesStartAfresh) {
  struct Case {
    const char* what;
    std::size_t size;
  };
  const Case cases[] = {{"short", 10}, {"own size", 4096}, {"long", 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size is part of the name, so each case works on a lock file of its own.
    const std::wstring name = L"Global\\left" + std::to_wstring(c.size);
    const auto file = zx::platform::NamedObjectFile(name).path;
    // An earlier object of the other kind, then bytes no object writes.
    HANDLE earlier = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(earlier, nullptr);
    CloseHandle(earlier);
    {
      // The earlier handle must be closed before this overwrite, since a file is taken for a
      // leftover only when nobody holds it.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(c.size, '\xFF');
    }
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 2, name.c_str());
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object, not the old one joined";
    // The count traces the new object's own numbers: 1 is taken, the next wait finds 0, and
    // releasing 2 reaches the maximum of 2 with a previous count of 0.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &previous));
    EXPECT_EQ(previous, 0);
    // The file is read while the semaphore is still open, so this is the live object's content: 10
    // bytes have grown to 4096 and 8192 have shrunk to it.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(bytes.find('\xFF'), std::string::npos);
    CloseHandle(sem);
  }
}

TEST_F(SyncTest, BadHandles) {
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_TRUE(CloseHandle(sem));
  // A closed handle must be refused just like null and INVALID_HANDLE_VALUE. No handle is created
  // after the close, so the old value cannot have been given out again.
  for (HANDLE h : {sem, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_FALSE(ReleaseMutex(h));
  }
}

TEST_F(SyncTest, TwoProcessesLoseNoIncrement) {
  // Both children update one registry value under one mutex, so the total must be 2 * 150 = 300.
  // An update lost between a read and a write would leave less.
  constexpr int kEach = 150;
  Child a({root_.path().string(), "increment", "Global\\wmi_Counter", "Software\\Counter",
           std::to_string(kEach)});
  Child b({root_.path().string(), "increment", "Global\\wmi_Counter", "Software\\Counter",
           std::to_string(kEach)});
  ASSERT_TRUE(a.started() && b.started());
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  DWORD value = 0;
  DWORD size = sizeof(value);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Counter", L"Count", RRF_RT_REG_DWORD,
                         nullptr, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 2u * kEach);
}

TEST_F(SyncTest, AnotherProcessReleasesASemaphore) {
  // The count starts at 0 and this process does not release it, so the unlimited wait below can
  // end only through the child's release.
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, L"Global\\wmi_Released");
  ASSERT_NE(semaphore, nullptr);
  zx::test::Child releaser({root_.path().string(), "release", "Global\\wmi_Released"});
  ASSERT_TRUE(releaser.started());
  EXPECT_EQ(WaitForSingleObject(semaphore, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(releaser.Wait(), 0);
  CloseHandle(semaphore);
}

TEST_F(SyncTest, MutexOfAKilledProcessIsAbandoned) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\wmi_Killed");
  ASSERT_NE(mutex, nullptr);
  Child holder({root_.path().string(), "hold", "Global\\wmi_Killed"});
  ASSERT_TRUE(holder.started());
  // Reading this line blocks until the child reports that it owns the mutex. Killing it earlier
  // could leave the mutex free, and the wait would then not report abandonment.
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  holder.Kill();
  // Wait reports death by a signal as the negative signal number, which confirms that the child
  // did not exit by itself and release the mutex.
  EXPECT_EQ(holder.Wait(), -SIGKILL);
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(mutex));
  // Abandonment is reported once; after the new owner's release, the next wait returns the
  // ordinary result.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "a normal mutex again";
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST_F(SyncTest, SecurityDescriptorSetsTheLockFileMode) {
  struct Case {
    const wchar_t* sddl;  // nullptr: no descriptor
    mode_t mode;
  };
  // Allowed trustees add permission bits and denied ones remove them. SY alone gives the owner
  // bits, WD gives all three classes, and a deny for BG clears the last digit even when it follows
  // the allow: 0666 becomes 0660. An empty DACL grants nothing, whereas NO_ACCESS_CONTROL grants
  // everything and a missing DACL falls back to 0600.
  const Case cases[] = {
      {nullptr, 0600},
      {kLogSddl, 0660},
      {L"D:(A;;GA;;;WD)", 0666},
      {L"D:(A;;GA;;;WD)(D;;GA;;;BG)", 0660},
      {L"D:(A;;GA;;;SY)", 0600},
      {L"D:(A;OICIIO;GA;;;WD)", 0000},  // inherit-only: not for the object
      {L"D:NO_ACCESS_CONTROL", 0666},
      {L"O:BAG:SY", 0600},  // no DACL: default security
      {L"D:", 0000},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (c.sddl != nullptr) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    }
    // In the first case the attributes are passed with a null descriptor inside, which must act as
    // default security.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // A fresh name per case makes each create start a new object, so the mode comes from this
    // descriptor and not from an earlier file.
    const std::wstring name = L"Global\\mode" + std::to_wstring(index++);
    HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    struct stat info {};
    ASSERT_EQ(stat(zx::platform::NamedObjectFile(name).path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
    CloseHandle(mutex);
    // The conversion allocates the descriptor and the caller frees it; LocalFree accepts null,
    // which covers the first case.
    LocalFree(descriptor);
  }
  // A descriptor that is not one.
  BYTE junk[64] = {7, 7, 7};
  // A security descriptor starts with its revision, which must be 1; this one starts with 7.
  SECURITY_ATTRIBUTES bad{sizeof(SECURITY_ATTRIBUTES), junk, FALSE};
  EXPECT_EQ(CreateMutexW(&bad, FALSE, L"Global\\junk"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

TEST(Sddl, TextsAcceptedAndRefused) {
  struct Case {
    const wchar_t* text;
    DWORD revision;
    DWORD error;  // ERROR_SUCCESS when accepted
  };
  // Refusals also cover a repeated section, an unknown section letter, an owner without a SID, and
  // a sub-authority of 99999999999, which exceeds the 32-bit limit of 4294967295.
  const Case cases[] = {
      {kLogSddl, SDDL_REVISION_1, ERROR_SUCCESS},
      {L"O:BAG:SYD:P(A;;GA;;;SY)S:(AU;SAFA;GA;;;WD)", SDDL_REVISION_1, ERROR_SUCCESS},
      {L"D:PAI(A;;0x1F0001;;;S-1-5-21-1-2-3-500)", SDDL_REVISION_1, ERROR_SUCCESS},
      {L"D:(A;;GRGW;;;AU)", SDDL_REVISION_1, ERROR_SUCCESS},
      {L"", SDDL_REVISION_1, ERROR_SUCCESS},
      {kLogSddl, 2, ERROR_UNKNOWN_REVISION},
      {L"D:(A;;GA;;;XX)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},    // unknown trustee
      {L"D:(A;;ZZ;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},    // unknown right
      {L"D:(A;QQ;GA;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},  // unknown flag
      {L"D:(X;;GA;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},    // unknown type
      {L"D:(A;;GA;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},     // five fields
      {L"D:(A;;GA;;;SY", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},     // unclosed
      {L"D:(A;;GA;;;SY)D:(A;;GA;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
      {L"X:(A;;GA;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
      {L"D:(AU;;GA;;;SY)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},  // audit in a DACL
      {L"O:", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;;S-1-5-99999999999)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;;S\u00e9)", SDDL_REVISION_1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.text).size());
    // The pointer starts as a non-null marker, so the null check in the failure branch proves that
    // a failed conversion clears the output.
    PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    ULONG size = 0;
    const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, c.revision,
                                                                         &descriptor, &size);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_TRUE(ok);
      EXPECT_TRUE(IsValidSecurityDescriptor(descriptor));
      // A self-relative descriptor has a 20-byte header even when it holds no owner, group or ACL.
      EXPECT_GE(size, 20u);
      LocalFree(descriptor);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(descriptor, nullptr);
    }
  }
  // The log's descriptor in bytes: header, then a DACL of four ACEs (two of
  // 24 bytes for built-in groups, two of 20 for LocalSystem/NetworkService).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogSddl, 1, &descriptor, &size));
  // The sum is 116 bytes. Each ACE has 8 bytes before its SID; a built-in group's SID takes 16
  // bytes and a SID with one sub-authority takes 12, which gives 24 and 20.
  EXPECT_EQ(size, 20u + 8u + 24u + 20u + 24u + 20u);
  const auto* bytes = static_cast<const BYTE*>(descriptor);
  EXPECT_EQ(bytes[0], 1);                              // revision
  // The control field is a little-endian 16-bit value at offset 2: 0x8000 for self-relative plus
  // 0x0004 for DACL present.
  EXPECT_EQ(bytes[2] | (bytes[3] << 8), 0x8004);       // self-relative, DACL present
  // With no owner or group stored, the DACL follows the header at byte 20. Its count is at offset
  // 4, and its first ACE starts after the 8-byte ACL header, at byte 28.
  EXPECT_EQ(bytes[20 + 4] | (bytes[20 + 5] << 8), 4);  // ACE count
  EXPECT_EQ(bytes[28], 1);                             // first ACE: deny
  EXPECT_EQ(bytes[29], 0x03);                          // OI | CI
  LocalFree(descriptor);
  // Null text is refused as an invalid parameter.
  EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, 1, &descriptor, &size),
            FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
