/*
 * Exercises CMutex and its scoped lock, then CTraceLog, the file log where a failed Lock or Unlock
 * leaves its line. The fixture creates the default log folder before a test body runs, and the
 * tests then read the trace file back as raw bytes, an empty read meaning that nothing was logged.
 * The trace log tests steer Write through registry values, a prepared file size or a semaphore
 * held by the test, and check both its return code and the resulting file.
 */
#include "zxwmisys/framework/mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compat/win32/handles.h"
#include "compat/win32/sync.h"
#include "tests/framework/framework_fixture.h"
#include "zxwmisys/framework/trace_log.h"

namespace {

using namespace zx::framework;
using zx::test::FixedTime;
using zx::test::RootedTest;

constexpr wchar_t kTraceFile[] = L"C:\\Windows\\system32\\wbem\\logs\\zxwbems.log";

class MutexTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    MakeFolder(L"C:\\Windows\\system32\\wbem\\logs");
  }
};

// Whether another thread could take `handle` at once.
DWORD WaitFromAnotherThread(HANDLE handle) {
  // A Win32 mutex can be taken again by the thread that owns it, so a wait on the calling thread
  // would succeed even while it is held. The probe also has to release on its own thread, and an
  // abandoned mutex counts as acquired too. The join completes before the captured result is read.
  DWORD result = 0;
  std::thread([&] {
    result = WaitForSingleObject(handle, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(handle);
  }).join();
  return result;
}

TEST_F(MutexTest, NamesAndSharing) {
  CMutex unnamed;
  EXPECT_EQ(unnamed.Name(), L"");
  EXPECT_EQ(unnamed.Handle(), nullptr);  // nothing before the first Lock
  CMutex named(L"ZXCommonRecordLogProv");
  EXPECT_EQ(named.Name(), L"Global\\wmi_ZXCommonRecordLogProv");
  CMutex renamed;
  renamed.SetName(L"ZXCommonRecordLogProv");
  EXPECT_EQ(renamed.Name(), named.Name());

  // Two objects with one name share one mutex: while one is held, the
  // other's handle cannot be taken.
  renamed.Lock();
  // The pair exists to create the handle probed below. Without this Unlock the mutex would still
  // be owned once after named.Unlock(), and the last probe would time out.
  renamed.Unlock();
  named.Lock();
  EXPECT_EQ(WaitFromAnotherThread(renamed.Handle()), WAIT_TIMEOUT);
  named.Unlock();
  EXPECT_EQ(WaitFromAnotherThread(renamed.Handle()), WAIT_OBJECT_0);

  // Unnamed ones are each their own.
  CMutex other;
  other.Lock();
  other.Unlock();
  unnamed.Lock();
  EXPECT_EQ(WaitFromAnotherThread(other.Handle()), WAIT_OBJECT_0);
  EXPECT_EQ(WaitFromAnotherThread(unnamed.Handle()), WAIT_TIMEOUT);
  unnamed.Unlock();
  EXPECT_TRUE(ReadBytes(kTraceFile).empty());
}

TEST_F(MutexTest, ExcludesThreadsFromTheFirstLockOn) {
  CMutex mutex;
  long counter = 0;
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CMutexLock hold(mutex);
        // Splitting the increment around a yield invites lost updates: if two threads both read 5,
        // both store 6. Only full exclusion gives 8 * 2000 = 16000, including while the threads
        // race to make the first Lock.
        const long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(MutexTest, FailuresGoToTheTraceLog) {
  FixedTime time(zx::test::March15At140507(), "UTC0");
  {
    CMutex mutex(L"Taken");
    // A semaphore holds the name: the mutex cannot be created, and Lock
    // returns without waiting.
    HANDLE squatter = CreateSemaphoreW(nullptr, 0, 1, L"Global\\wmi_Taken");
    ASSERT_NE(squatter, nullptr);
    mutex.Lock();
    EXPECT_EQ(mutex.Handle(), nullptr);
    mutex.Unlock();  // nothing to release: no line
    CloseHandle(squatter);

    CMutex unowned;
    unowned.Lock();
    unowned.Unlock();
    unowned.Unlock();  // not the owner any more
  }
  // Comparing the whole list also proves that no other call logged. Error 6 comes from the name
  // being taken by another kind of object, 288 from the second Unlock by a thread that no longer
  // owns the mutex.
  EXPECT_EQ(zx::test::SplitCrLf(zx::text::FromAnsi(ReadBytes(kTraceFile))),
            (std::vector<std::wstring>{
                L" [03/15/2011 14:05:07:123] [Error] - Mutex::CreateSemaphore(Mutex) failed.  "
                L"Last error:  6",
                L" [03/15/2011 14:05:07:123] [Error] - Mutex::CreateSemaphore(Mutex) failed.  "
                L"Last error:  288",
            }));
}

TEST_F(MutexTest, TraceConfiguration) {
  const wchar_t* key = kTraceConfigurationKey;
  {
    SetDword(key, L"LEVEL", 0);  // ignored without LOGFILENAME
    CTraceLog trace(L"P::");
    EXPECT_EQ(trace.Path(), kTraceFile);
    EXPECT_EQ(trace.Level(), 1);
    EXPECT_EQ(trace.Kinds(), 7u);
  }
  SetString(key, L"LOGFILENAME", L"D:\\trace\\mine.log");
  SetDword(key, L"TYPE", 3);
  MakeFolder(L"D:\\trace");
  CTraceLog trace(L"P::");
  EXPECT_EQ(trace.Path(), L"D:\\trace\\mine.log");
  // The LEVEL of 0 stored earlier takes effect now that LOGFILENAME exists.
  EXPECT_EQ(trace.Level(), 0);
  EXPECT_EQ(trace.Kinds(), 3u);
  // A message of level 1 is above the configured 0, so it is dropped, yet Write still reports 0.
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"skipped"), 0u);
  SetDword(key, L"LEVEL", 2);
  SetDword(key, L"TYPE", 4);
  CTraceLog verbose(L"P::");
  EXPECT_EQ(verbose.Write(CTraceLog::kError, 2, L"kept %ls", L"\u00e9"), 0u);
  // Level 1 is within the configured 2, so here it is the kind that TYPE 4 filters out.
  EXPECT_EQ(verbose.Write(CTraceLog::kWarning, 1, L"skipped"), 0u);
  const std::string bytes = ReadBytes(L"D:\\trace\\mine.log");
  EXPECT_NE(bytes.find("[Error] - P::kept \xE9\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("skipped"), std::string::npos);
  // Upper-cased and without backslashes, which Windows reserves in object names for the namespace
  // prefix.
  EXPECT_EQ(TraceSemaphoreName(L"D:\\trace\\mine.log"), L"D:TRACEMINE.LOG");
}

TEST(TraceTrim, KeepsWhatFollowsTheFirstLineBreak) {
  // A two-character break is consumed whole in either order, and later breaks stay.
  const std::pair<std::string, std::string> cases[] = {
      {"ab\r\ncd\r\n", "cd\r\n"},
      {"ab\rcd", "cd"},
      {"ab\n\rcd", "cd"},
      {"\r\n", ""},
      {"ab\r", ""},
      {"no break at all", "no break at all"},
  };
  for (const auto& [tail, kept] : cases) EXPECT_EQ(TrimmedTraceTail(tail), kept) << tail;
}

TEST_F(MutexTest, TraceFileIsTrimmedAboveItsLimit) {
  CTraceLog trace(L"");
  // Over the limit: cut to the lines within the last 100000 bytes.
  std::string old = std::string(150000, 'a') + "\r\n" + std::string(60000, 'b') + "\r\n" +
                    std::string(39000, 'c') + "\r\n";
  WriteBytes(kTraceFile, old);
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"new"), 0u);
  // Searching backwards from position 0 can match only there, making this a starts-with check; "
  // [" begins the newly appended line.
  std::string now = ReadBytes(kTraceFile);
  // The last 100000 bytes start 994 bytes before the end of the a's.
  EXPECT_EQ(now.rfind(std::string(60000, 'b') + "\r\n" + std::string(39000, 'c') + "\r\n [", 0),
            0u);
  EXPECT_NE(now.find("] [Error] - new\r\n"), std::string::npos);

  // No line break in the last 100000 bytes: all of them are kept.
  WriteBytes(kTraceFile, std::string(100000, 'a') + std::string(100000, 'z'));
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"new"), 0u);
  now = ReadBytes(kTraceFile);
  EXPECT_EQ(now.rfind(std::string(100000, 'z') + " [", 0), 0u);

  // At the limit nothing is cut.
  WriteBytes(kTraceFile, std::string(199999, 'q'));
  // The 200000 bytes above were cut and these 199999 are not, which pins the threshold.
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"new"), 0u);
  EXPECT_EQ(ReadBytes(kTraceFile).rfind(std::string(199999, 'q') + " [", 0), 0u);
}

TEST_F(MutexTest, ALineThatCannotGetTheSemaphoreIsDropped) {
  CTraceLog trace(L"");
  // The initial count of 0 is ignored if the name already exists. The wait below can succeed only
  // on an existing semaphore with a free slot, so trace has to be constructed first.
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, TraceSemaphoreName(kTraceFile).c_str());
  ASSERT_NE(semaphore, nullptr);
  ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);  // take it
  // A semaphore has no owning thread, so holding it blocks Write even on this same thread.
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"dropped"), WAIT_TIMEOUT);
  EXPECT_TRUE(ReadBytes(kTraceFile).empty());
  ReleaseSemaphore(semaphore, 1, nullptr);
  EXPECT_EQ(trace.Write(CTraceLog::kError, 1, L"written"), 0u);
  EXPECT_NE(ReadBytes(kTraceFile).find("written"), std::string::npos);
  CloseHandle(semaphore);
}

}  // namespace
