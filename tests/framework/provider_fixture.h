// What the provider-frame and module tests share: a fresh state root for
// the whole test program with the diagnostic log at level Verbose, a reader
// of the log's lines, a namespace that hands out class definitions, a sink
// that records every call, and a builder for the test classes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/win32/environment.h"
#include "compat/win32/files.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/services_base.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/common_log.h"

namespace zx::test {

using zx::com::ComPtr;

// Makes a fresh state root with the log folder and "LogLevel" 2, and
// removes it at the end of the program. The diagnostic log is initialised
// by whoever needs it (the frame tests call LogInit, a module does it when
// it loads).
class ProviderTestRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    scratch_.emplace("zxprov");
    root_ = scratch_->path();
    zx::platform::CloseRegistryConnections();
    zx::platform::SetStateRoot(root_);
    // Mapped lexically, so spelled exactly as the log spells it.
    const auto logs = zx::platform::MapPath(zx::framework::DefaultLogFolder());
    ASSERT_TRUE(logs.has_value());
    std::filesystem::create_directories(*logs);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zx::framework::kLogConfigurationKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD level = zx::framework::kLogVerbose;
    ASSERT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                             sizeof(level)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    zx::platform::CloseRegistryConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<::zx::test::ScratchDir> scratch_;
  std::filesystem::path root_;
};

// The diagnostic log's lines (UTF-16LE, CR LF) as wide strings; Mark()
// remembers where the file ends so that a test reads only its own lines.
class LogLines {
 public:
  // From the end of the file as it is now; FromStart() reads it all.
  LogLines() { Mark(); }
  void FromStart() { offset_ = 0; }
  void Mark() { offset_ = Bytes().size(); }
  std::vector<std::wstring> Since() const {
    const std::string bytes = Bytes();
    std::vector<std::wstring> lines;
    std::wstring line;
    for (std::size_t i = offset_; i + 1 < bytes.size(); i += 2) {
      const auto unit = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
      if (unit == L'\n') {
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(line);
        line.clear();
      } else {
        line += unit;
      }
    }
    return lines;
  }
  // The lines whose message (after "] ") is exactly `message`.
  std::vector<std::wstring> WithMessage(const std::wstring& message) const {
    std::vector<std::wstring> found;
    for (const auto& line : Since()) {
      const auto cut = line.find(L"] ");
      if (cut != std::wstring::npos && line.substr(cut + 2) == message) found.push_back(line);
    }
    return found;
  }
  // The log in its default folder: where the module and the frame tests
  // write it.
  static std::filesystem::path File() {
    return zx::platform::MapPath(zx::framework::DefaultLogFolder() + zx::framework::kLogName +
                                 L".log")
        .value_or(std::filesystem::path());
  }

 private:
  static std::string Bytes() {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t offset_ = 0;
};

// "ZXWmiSys.DLL!<label>| <text>", the message of a line.
inline std::wstring LogMessage(const std::wstring& label, const std::wstring& text) {
  return std::wstring(zx::framework::kLogModuleLabel) + L"!" + label + L"| " + text;
}

// A test class: string key InstanceID, string Name, uint32 Size, and a
// method Reset returning uint32; located in root\QRT on TESTHOST.
inline ComPtr<IWbemClassObject> MakeTestClass(const std::wstring& name) {
  zx::wmi::ClassDefinition definition(name);
  zx::wmi::PropertyDefinition key;
  key.name = L"InstanceID";
  key.type = CIM_STRING;
  key.qualifiers.SetFlag(L"key");
  EXPECT_EQ(definition.AddProperty(key), S_OK);
  zx::wmi::PropertyDefinition text;
  text.name = L"Name";
  text.type = CIM_STRING;
  EXPECT_EQ(definition.AddProperty(text), S_OK);
  zx::wmi::PropertyDefinition size;
  size.name = L"Size";
  size.type = CIM_UINT32;
  EXPECT_EQ(definition.AddProperty(size), S_OK);
  EXPECT_EQ(definition.AddMethod(L"Reset", CIM_UINT32, {}), S_OK);
  definition.SetLocation(L"TESTHOST", L"root\\QRT");
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ(zx::wmi::CreateClassObject(
                std::make_shared<const zx::wmi::ClassDefinition>(std::move(definition)), &object),
            S_OK);
  return object;
}

// A namespace that answers GetObject with the classes added to it (names
// ignoring case) and refuses everything else.
class FakeNamespace final : public zx::wmi::ServicesBase<> {
 public:
  void Add(ComPtr<IWbemClassObject> class_object, const std::wstring& name) {
    classes_[zx::text::ToUpper(name)] = std::move(class_object);
  }
  std::vector<std::wstring> requested;

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*,
                                      IWbemClassObject** object, IWbemCallResult**) override {
    requested.push_back(path == nullptr ? L"" : path);
    if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
    *object = nullptr;
    const auto it = classes_.find(zx::text::ToUpper(path == nullptr ? L"" : path));
    if (it == classes_.end()) return WBEM_E_NOT_FOUND;
    return it->second.CopyTo(object);
  }

 private:
  std::map<std::wstring, ComPtr<IWbemClassObject>> classes_;
};

}  // namespace zx::test
