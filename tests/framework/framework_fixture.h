// What the tests of the shared services share: a fresh state root per test,
// registry and file helpers, a fixed clock and time zone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "compat/win32/clock.h"
#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "tests/support/scratch_dir.h"

namespace zx::test {

// A fresh platform state root, removed afterwards.
class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zxfw");
    root_ = scratch_->path();
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    zx::platform::ClearEnvironmentOverrides();
  }
  void TearDown() override {
    zx::platform::ClearEnvironmentOverrides();
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Where a platform path lies on the host.
  static std::filesystem::path Host(const std::wstring& platform_path) {
    auto mapped = zx::platform::MapPath(platform_path);
    EXPECT_TRUE(mapped.has_value()) << zx::text::ToUtf8(platform_path);
    return mapped.value_or(std::filesystem::path());
  }
  static void MakeFolder(const std::wstring& platform_path) {
    std::filesystem::create_directories(Host(platform_path));
  }
  static std::string ReadBytes(const std::wstring& platform_path) {
    std::ifstream in(Host(platform_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteBytes(const std::wstring& platform_path, const std::string& bytes) {
    std::filesystem::create_directories(Host(platform_path).parent_path());
    std::ofstream out(Host(platform_path), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static bool Exists(const std::wstring& platform_path) {
    return std::filesystem::exists(Host(platform_path));
  }

  static void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
        ERROR_SUCCESS);
    RegCloseKey(h);
  }
  static void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const std::vector<BYTE> bytes = zx::platform::RegistryStringBytes(value);
    EXPECT_EQ(RegSetValueExW(h, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  // A DWORD value of HKLM, or nothing.
  static std::optional<DWORD> ReadDword(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<::zx::test::ScratchDir> scratch_;
  std::filesystem::path root_;
};

// Stops the clock at `start` and puts the process in time zone `tz` for the
// object's lifetime.
class FixedTime {
 public:
  FixedTime(std::chrono::system_clock::time_point start, const char* tz) {
    if (const char* old = getenv("TZ")) saved_tz_ = old;
    setenv("TZ", tz, 1);
    clock_ = std::make_shared<zx::platform::ManualClock>(start);
    previous_ = zx::platform::InstallClock(clock_);
  }
  ~FixedTime() {
    zx::platform::InstallClock(previous_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  FixedTime(const FixedTime&) = delete;
  FixedTime& operator=(const FixedTime&) = delete;

 private:
  std::optional<std::string> saved_tz_;
  std::shared_ptr<zx::platform::ManualClock> clock_;
  std::shared_ptr<zx::platform::Clock> previous_;
};

// 15 March 2011 14:05:07.123 UTC.
inline std::chrono::system_clock::time_point March15At140507() {
  using namespace std::chrono;
  return sys_days{year{2011} / March / 15} + hours{14} + minutes{5} + seconds{7} +
         milliseconds{123};
}

// UTF-16LE bytes as wide text.
inline std::wstring FromUtf16(const std::string& bytes) {
  return zx::text::FromUtf16Le(
      std::span<const BYTE>(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()));
}

// Text split into lines at CR LF; the text must end with one.
inline std::vector<std::wstring> SplitCrLf(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with CR LF";
  return lines;
}

}  // namespace zx::test
