#include "zxwmisys/framework/common_log.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/handles.h"
#include "compat/win32/sync.h"
#include "tests/framework/framework_fixture.h"

extern char** environ;

namespace {

using namespace zx::framework;
using zx::test::FixedTime;
using zx::test::RootedTest;

constexpr wchar_t kDefaultFolder[] = L"C:\\Windows\\system32\\wbem\\logs\\";
constexpr wchar_t kDefaultFile[] = L"C:\\Windows\\system32\\wbem\\logs\\ZXWBEMServer.log";

class CommonLog : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    MakeFolder(kDefaultFolder);  // present on every installed system
  }
  static void Configure(const wchar_t* name, DWORD value) {
    SetDword(kLogConfigurationKey, name, value);
  }
  static std::vector<std::wstring> Lines(const std::wstring& file = kDefaultFile) {
    return zx::test::SplitCrLf(zx::test::FromUtf16(ReadBytes(file)));
  }
};

TEST_F(CommonLog, DefaultsWithoutRegistryKeyWriteInformationAndErrorInTheExactFormat) {
  FixedTime time(zx::test::March15At140507(), "UTC0");
  CCommonLog log;
  EXPECT_EQ(log.Level(), kLogOff);
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  EXPECT_EQ(log.Level(), kLogInformation);
  EXPECT_EQ(log.MaxSize(), 0x200000u);
  EXPECT_EQ(log.FilePath(), kDefaultFile);

  const wchar_t* label = L"CZXCommonRecordLogProv::CreateInstanceEnumAsync";
  EXPECT_EQ(log.Write(kLogVerbose, label, L"Entering"), 0u);
  EXPECT_EQ(log.Write(kLogInformation, label, L"Returning %d instances.", 3), 0u);
  EXPECT_EQ(log.Write(kLogError, L"CZXX::Get", L"Cannot return %ls", L"instances"), 0u);

  const std::string bytes = ReadBytes(kDefaultFile);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
  EXPECT_EQ(Lines(),
            (std::vector<std::wstring>{
                L"03/15/2011 14:05:07.123 [Information] ZXWmiSys.DLL!CZXCommonRecordLogProv"
                L"::CreateInstanceEnumAsync| Returning 3 instances.",
                L"03/15/2011 14:05:07.123 [Error] ZXWmiSys.DLL!CZXX::Get| Cannot return "
                L"instances",
            }));
}

TEST_F(CommonLog, LevelTwoShowsEnteringAndTheInitialisationLine) {
  Configure(L"LogLevel", 2);
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  log.Write(kLogVerbose, L"CZXCommonRecordLogProv::Initialize", L"Entering");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24),
            L"[Verbose] ZXWmiSys.DLL!CCommonLog::LogInit| A logging interface is initialized "
            L"(Module=\"ZXWmiSys.DLL\", Level=Verbose, size=2097152)");
  EXPECT_EQ(lines[1].substr(24),
            L"[Verbose] ZXWmiSys.DLL!CZXCommonRecordLogProv::Initialize| Entering");
}

TEST_F(CommonLog, LevelOverridesDecideWhichLinesAppear) {
  Configure(L"LogLevel", 3);
  Configure(L"LogLevel (ZXWBEMSERVER)", 5);
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  EXPECT_FALSE(log.IsEnabled(kLogInformation));
  log.Write(kLogInformation, L"C::M", L"info");
  log.Write(kLogError, L"C::M", L"error");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"[Error] ZXWmiSys.DLL!C::M| error"), std::wstring::npos);
}

struct ConfigCase {
  const char* what;
  std::vector<std::pair<const wchar_t*, DWORD>> dwords;
  std::vector<std::pair<const wchar_t*, const wchar_t*>> strings;
  LONG level;
  DWORD size;
  const wchar_t* folder;  // null: the default folder
  DWORD result;
};

TEST_F(CommonLog, ConfigurationRangesOverridesAndTheInvalidMarker) {
  const ConfigCase cases[] = {
      {"all valid",
       {{L"LogLevel", 2}, {L"LogMaxSize", 0x80000}},
       {{L"LogFolder", L"D:\\logs"}},
       2,
       0x80000,
       L"D:\\logs\\",
       ERROR_SUCCESS},
      {"folder keeps its backslash",
       {{L"LogLevel", 3}, {L"LogMaxSize", 0x2000000}},
       {{L"LogFolder", L"D:\\logs\\"}},
       3,
       0x2000000,
       L"D:\\logs\\",
       ERROR_SUCCESS},
      {"missing values", {{L"LogLevel", 4}}, {}, 4, 0x200000, nullptr, ERROR_INVALID_DATA},
      {"level 0", {{L"LogLevel", 0}}, {}, 3, 0x200000, nullptr, ERROR_INVALID_DATA},
      {"level 9", {{L"LogLevel", 9}}, {}, 3, 0x200000, nullptr, ERROR_INVALID_DATA},
      {"size 1000", {{L"LogMaxSize", 1000}}, {}, 3, 0x200000, nullptr, ERROR_INVALID_DATA},
      {"level as text", {}, {{L"LogLevel", L"2"}}, 3, 0x200000, nullptr, ERROR_INVALID_DATA},
      {"name override",
       {{L"LogLevel", 3}, {L"LogLevel (ZXWBEMSERVER)", 5}},
       {},
       5,
       0x200000,
       nullptr,
       ERROR_INVALID_DATA},
      {"module override",
       {{L"LogLevel", 3},
        {L"LogLevel (ZXWBEMSERVER)", 5},
        {L"LogLevel (ZXWBEMSERVER:ZXWMISYS.DLL)", 1}},
       {},
       1,
       0x200000,
       nullptr,
       ERROR_INVALID_DATA},
      {"module override needs a valid name override",
       {{L"LogLevel", 3},
        {L"LogLevel (ZXWBEMSERVER)", 9},
        {L"LogLevel (ZXWBEMSERVER:ZXWMISYS.DLL)", 1}},
       {},
       3,
       0x200000,
       nullptr,
       ERROR_INVALID_DATA},
      {"overrides need a valid plain level",
       {{L"LogLevel", 0}, {L"LogLevel (ZXWBEMSERVER)", 5}},
       {},
       3,
       0x200000,
       nullptr,
       ERROR_INVALID_DATA},
      {"size override",
       {{L"LogMaxSize", 0x80000}, {L"LogMaxSize (ZXWBEMSERVER)", 0x100000}},
       {},
       3,
       0x100000,
       nullptr,
       ERROR_INVALID_DATA},
      {"size override out of range",
       {{L"LogMaxSize", 0x80000}, {L"LogMaxSize (ZXWBEMSERVER)", 0x2000001}},
       {},
       3,
       0x80000,
       nullptr,
       ERROR_INVALID_DATA},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogConfigurationKey);
    for (const auto& [name, value] : c.dwords) Configure(name, value);
    for (const auto& [name, value] : c.strings) SetString(kLogConfigurationKey, name, value);
    LogConfiguration config;
    EXPECT_EQ(ReadLogConfiguration(kLogName, kLogModuleLabel, &config), c.result);
    EXPECT_EQ(config.level, c.level);
    EXPECT_EQ(config.max_size, c.size);
    EXPECT_EQ(config.folder, c.folder == nullptr ? kDefaultFolder : c.folder);
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogConfigurationKey);
  LogConfiguration config;
  EXPECT_EQ(ReadLogConfiguration(kLogName, kLogModuleLabel, &config), ERROR_SUCCESS);
  EXPECT_EQ(config.folder, kDefaultFolder);
}

TEST_F(CommonLog, ConfiguredFolderAndFallbackToTheDefault) {
  SetString(kLogConfigurationKey, L"LogFolder", L"D:\\logs");
  MakeFolder(L"D:\\logs");
  {
    CCommonLog log;
    ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
    EXPECT_EQ(log.FilePath(), L"D:\\logs\\ZXWBEMServer.log");
    log.Write(kLogError, L"C::M", L"here");
    EXPECT_EQ(Lines(L"D:\\logs\\ZXWBEMServer.log").size(), 1u);
  }
  SetString(kLogConfigurationKey, L"LogFolder", L"E:\\no\\such\\folder");
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  EXPECT_EQ(log.FilePath(), kDefaultFile);
  log.Write(kLogError, L"C::M", L"fallback");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(CommonLog, StaysOffWhenNoFolderCanHoldTheFile) {
  SetString(kLogConfigurationKey, L"LogFolder", L"E:\\no\\such\\folder");
  std::filesystem::remove_all(Host(kDefaultFolder));
  CCommonLog log;
  EXPECT_NE(log.LogInit(kLogName, kLogModuleLabel), 0u);
  EXPECT_EQ(log.Level(), kLogOff);
  EXPECT_EQ(log.Write(kLogError, L"C::M", L"lost"), 0u);

  SetString(kLogConfigurationKey, L"LogFolder", L"");
  CCommonLog off;
  EXPECT_EQ(off.LogInit(kLogName, kLogModuleLabel), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(off.Level(), kLogOff);
}

TEST_F(CommonLog, FileMutexNameAndItsSecurity) {
  EXPECT_EQ(LogMutexName(kDefaultFolder, kLogName),
            L"Global\\C:WINDOWSSYSTEM32WBEMLOGSZXWBEMSERVER");
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  const std::wstring name = LogMutexName(kDefaultFolder, kLogName);
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  CloseHandle(opened);
  // LocalSystem and Administrators map to the owner, Administrators and
  // Network Service to the group; guests (others) are denied.
  const auto lock = zx::platform::NamedObjectFile(name);
  struct stat info {};
  ASSERT_EQ(stat(lock.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(CommonLog, AFileMutexThatCannotBeCreatedLeavesTheLogOff) {
  const std::wstring name = LogMutexName(kDefaultFolder, kLogName);
  HANDLE squatter = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  ASSERT_NE(squatter, nullptr);
  CCommonLog log;
  EXPECT_NE(log.LogInit(kLogName, kLogModuleLabel), 0u);
  EXPECT_EQ(log.PathBase(), kLogMutexErrorPathBase);
  EXPECT_EQ(log.MaxSize(), 1024u);
  EXPECT_EQ(log.Level(), kLogOff);
  log.Write(kLogError, L"C::M", L"lost");
  EXPECT_TRUE(Lines().empty());
  CloseHandle(squatter);
}

TEST_F(CommonLog, RollsOverToTheDotLoFileReplacingAnOlderOne) {
  Configure(L"LogLevel", 3);
  Configure(L"LogMaxSize", 0x80000);
  const std::wstring previous = L"C:\\Windows\\system32\\wbem\\logs\\ZXWBEMServer.lo_";
  WriteBytes(previous, "older generation");
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  // Just below the limit: the next line still goes to this file.
  WriteBytes(kDefaultFile, std::string(0x80000 - 2, 'x'));
  log.Write(kLogError, L"C::M", L"last of the old");
  EXPECT_GT(ReadBytes(kDefaultFile).size(), 0x80000u);
  log.Write(kLogError, L"C::M", L"first of the new");

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"first of the new"), std::wstring::npos);
  const std::string old = ReadBytes(previous);
  EXPECT_EQ(old.substr(0, 4), "xxxx");
  const std::vector<BYTE> tail = zx::text::ToUtf16Le(L"ZXWmiSys.DLL!C::M| last of the old\r\n");
  ASSERT_GT(old.size(), tail.size());
  EXPECT_EQ(old.substr(old.size() - tail.size()), std::string(tail.begin(), tail.end()));
}

TEST_F(CommonLog, AFailedRenameIsReportedAndWritingGoesOnInTheOldFile) {
  Configure(L"LogLevel", 3);
  Configure(L"LogMaxSize", 0x80000);
  MakeFolder(L"C:\\Windows\\system32\\wbem\\logs\\ZXWBEMServer.lo_");  // cannot be replaced
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  WriteBytes(kDefaultFile, std::string(0x80000, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.Write(kLogError, L"C::M", L"still here"), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind(kLogRenameFailureMessage, 0), 0u) << err;
  EXPECT_NE(err.find("ZXWBEMServer.log"), std::string::npos);
  const std::string bytes = ReadBytes(kDefaultFile);
  EXPECT_GT(bytes.size(), 0x80000u);
  EXPECT_EQ(bytes.substr(0, 4), "xxxx");
}

TEST_F(CommonLog, ADeletedFileIsCreatedAgainByTheNextLine) {
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  log.Write(kLogError, L"C::M", L"one");
  std::filesystem::remove(Host(kDefaultFile));
  log.Write(kLogError, L"C::M", L"two");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"two"), std::wstring::npos);

  std::filesystem::remove_all(Host(kDefaultFolder));
  EXPECT_NE(log.Write(kLogError, L"C::M", L"nowhere to go"), 0u);
}

TEST_F(CommonLog, LinesAfterStrayBytesOfOddLengthStartOnAnEvenOffset) {
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  log.Write(kLogError, L"C::M", L"before");
  std::string bytes = ReadBytes(kDefaultFile);
  bytes += "\x01\xFFz";  // three stray bytes
  WriteBytes(kDefaultFile, bytes);
  log.Write(kLogError, L"C::M", L"after one");
  log.Write(kLogError, L"C::M", L"after two");

  const std::regex line(
      R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[Error\] ZXWmiSys\.DLL!C::M\| .*)");
  std::vector<std::string> texts;
  for (const std::wstring& l : Lines()) {
    if (l.find(L"after") == std::wstring::npos) continue;
    const std::string narrow = zx::text::ToUtf8(l);
    EXPECT_TRUE(std::regex_match(narrow, line)) << narrow;
    texts.push_back(narrow.substr(narrow.find("| ") + 2));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"after one", "after two"}));
  EXPECT_EQ(ReadBytes(kDefaultFile).size() % 2, 0u);
  EXPECT_NE(Lines()[0].find(L"before"), std::wstring::npos) << "the earlier line is kept";
}

TEST_F(CommonLog, LabelsAndTheLineWithoutLabel) {
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, L""), 0u);
  log.SetFunctionLabel(L"");
  log.LogError(L"bare %d", 1);
  log.SetFunctionLabel(L"C::M");
  log.LogInformation(L"labelled");
  log.LogVerbose(L"below the level");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), L"[Error] bare 1");
  EXPECT_EQ(lines[1].substr(24), L"[Information] !C::M| labelled");
  EXPECT_STREQ(LogLevelName(0), L"N/A");
  EXPECT_STREQ(LogLevelName(4), L"Warning");
  EXPECT_STREQ(LogLevelName(6), L"N/A");
}

TEST_F(CommonLog, ThreadsWriteWholeLinesUnderTheirOwnLabels) {
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::wstring label = L"T" + std::to_wstring(t) + L"::Run";
      for (int i = 0; i < kLines; ++i) log.Write(kLogError, label.c_str(), L"T%d %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::map<int, int> next;
  const std::wregex shape(
      LR"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[Error\] ZXWmiSys\.DLL!T(\d)::Run\| T(\d) (\d+)$)");
  for (const auto& line : Lines()) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << zx::text::ToUtf8(line);
    ASSERT_TRUE(m[1].str() == m[2].str()) << "label of another thread";
    const int t = std::stoi(m[2].str());
    EXPECT_EQ(std::stoi(m[3].str()), next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(CommonLog, TwoProcessesWriteWholeInterleavedLinesToOneFile) {
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (const char* tag : {"first", "second"}) {
    const std::string root_text = root().string();
    const std::string count = std::to_string(kLines);
    char* argv[] = {const_cast<char*>(ZX_FRAMEWORK_TEST_HELPER),
                    const_cast<char*>(root_text.c_str()),
                    const_cast<char*>("log"),
                    const_cast<char*>(tag),
                    const_cast<char*>(count.c_str()),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ZX_FRAMEWORK_TEST_HELPER, nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  CCommonLog log;
  ASSERT_EQ(log.LogInit(kLogName, kLogModuleLabel), 0u);
  for (int i = 0; i < kLines; ++i) log.Write(kLogInformation, L"Helper::Run", L"parent %d", i);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const std::wregex shape(
      LR"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[Information\] ZXWmiSys\.DLL!Helper::Run\| (\w+) (\d+)$)");
  std::map<std::wstring, int> next;
  std::wstring previous_tag;
  int switches = 0;
  for (const auto& line : Lines()) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << zx::text::ToUtf8(line);
    EXPECT_EQ(std::stoi(m[2].str()), next[m[1].str()]++);
    if (m[1].str() != previous_tag) ++switches;
    previous_tag = m[1].str();
  }
  EXPECT_EQ(next[L"parent"], kLines);
  EXPECT_EQ(next[L"first"], kLines);
  EXPECT_EQ(next[L"second"], kLines);
  RecordProperty("writer switches", switches);
}

TEST(ModuleLog, IsOneObjectThatStartsOff) {
  EXPECT_EQ(&ModuleLog(), &ModuleLog());
  EXPECT_FALSE(ModuleLog().IsEnabled(kLogError));
}

}  // namespace
