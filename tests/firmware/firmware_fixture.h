// What the firmware tests share: the module's texts served in the test
// program, a time-zone guard, SMBIOS tables with the two ROM structures,
// and the pieces of WMI the providers meet (the class definitions of
// mof/qrt_firmware.mof, a root\QRT namespace, a recording sink).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/win32/library.h"
#include "compat/win32/resources.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/interfaces.h"
#include "compat/wmi/mof/mof_parser.h"
#include "sim/smbios_image.h"
#include "tests/framework/fake_wmi.h"
#include "tests/support/recording_sink.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/resources/string_table.h"

namespace zx::test {

// The module is not loaded in the test program: its string table is served
// for the handle its file name gives.
class ModuleTexts : public ::testing::Environment {
 public:
  void SetUp() override {
    handle_ = GetModuleHandleW(zx::framework::kModuleFileName);
    zx::platform::RegisterStringResources(handle_, &zx_string_resources);
  }
  void TearDown() override { zx::platform::UnregisterStringResources(handle_); }

 private:
  HINSTANCE handle_ = nullptr;
};

// The process's time zone (TZ) for a scope.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A zone without daylight saving five hours behind UTC: bias 300.
inline constexpr char kZoneBias300[] = "EST5";

// The ROM structures of a test table.
struct RomTable {
  bool bios = true;  // a BIOS Information structure (type 0)
  const char* vendor = "ZX";
  const char* version = "P67";
  const char* date = nullptr;  // null: release-date string number 0
  bool redundant = false;      // a redundant-ROM structure (type 193)
  BYTE redundant_flag = 1;
  const char* redundant_date = nullptr;
};

inline std::vector<BYTE> BuildRomTable(const RomTable& rom) {
  zx::sim::SmbiosTableBuilder t;
  if (rom.bios) {
    t.Add(0)
        .String(rom.vendor)
        .String(rom.version)
        .Word(0xF000)
        .String(rom.date == nullptr ? "" : rom.date)
        .Byte(0xFF)
        .Qword(0x0000000058099880ull)
        .Byte(0x83)
        .Byte(0x0F)
        .Byte(2)
        .Byte(62)
        .Byte(2)
        .Byte(31);
  }
  t.Add(1).String("ZX").String("VEYRA RK460 G3").String("").String("SER1");
  if (rom.redundant) {
    t.Add(0xC1)
        .Byte(rom.redundant_flag)
        .String(rom.redundant_date == nullptr ? "" : rom.redundant_date)
        .Byte(0)
        .Bytes(std::vector<std::uint8_t>(21, 0));
  }
  return t.Build();
}

// --- WMI -------------------------------------------------------------------

inline constexpr wchar_t kServer[] = L"SRV1";
inline constexpr wchar_t kQrt[] = L"root\\QRT";

inline ComPtr<IWbemClassObject> ClassObject(std::shared_ptr<zx::wmi::ClassDefinition> definition) {
  definition->SetLocation(kServer, kQrt);
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ(zx::wmi::CreateClassObject(definition, &object), WBEM_S_NO_ERROR);
  return object;
}

// The classes of mof/qrt_firmware.mof, as the repository holds them.
inline std::map<std::wstring, ComPtr<IWbemClassObject>> FirmwareClasses() {
  const std::filesystem::path file = std::filesystem::path(ZX_SOURCE_DIR) / "mof/qrt_firmware.mof";
  std::ifstream in(file, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto parsed = zx::wmi::mof::ParseMof(text, file.string());
  EXPECT_TRUE(parsed.ok) << parsed.error.ToString();
  std::map<std::wstring, ComPtr<IWbemClassObject>> classes;
  const auto* qrt = parsed.document.Find(kQrt);
  if (qrt == nullptr) {
    ADD_FAILURE() << "no root\\QRT in " << file;
    return classes;
  }
  for (const auto& decl : qrt->classes) {
    auto definition = std::make_shared<zx::wmi::ClassDefinition>(decl.name);
    if (zx::wmi::mof::FindQualifier(decl.qualifiers, L"Association") != nullptr) {
      EXPECT_EQ(definition->qualifiers().SetFlag(L"Association"), S_OK);
    }
    for (const auto& property : decl.properties) {
      zx::wmi::PropertyDefinition p;
      p.name = property.name;
      p.type = static_cast<CIMTYPE>(property.type.cim_type |
                                    (property.type.is_array ? CIM_FLAG_ARRAY : 0));
      p.class_ref = property.type.ref_class;
      if (zx::wmi::mof::FindQualifier(property.qualifiers, L"key") != nullptr) {
        p.qualifiers.SetFlag(L"key");
      }
      EXPECT_EQ(definition->AddProperty(std::move(p)), S_OK) << zx::text::ToUtf8(property.name);
    }
    classes[decl.name] = ClassObject(definition);
  }
  return classes;
}

// The class the computer-system path and the server names come from.
inline ComPtr<IWbemClassObject> ComputerSystemClass() {
  return ClassObject(std::make_shared<zx::wmi::ClassDefinition>(L"ZX_WinComputerSystem"));
}

// root\QRT: answers the meta-class query of ZX_WinComputerSystem with the
// class (or nothing, when `computer_system` is cleared) and GetObject with
// the firmware classes.
class QrtNamespace final : public FakeServices {
 public:
  QrtNamespace()
      : FakeServices([this](const std::wstring&) {
          QueryAnswer answer;
          if (computer_system) answer.objects.push_back(computer_system);
          return answer;
        }),
        classes(FirmwareClasses()),
        computer_system(ComputerSystemClass()) {}

  std::map<std::wstring, ComPtr<IWbemClassObject>> classes;
  ComPtr<IWbemClassObject> computer_system;

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*,
                                      IWbemClassObject** object, IWbemCallResult**) override {
    if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
    *object = nullptr;
    for (const auto& [name, class_object] : classes) {
      if (path != nullptr && zx::text::EqualsIgnoreCase(name, path)) {
        return class_object.CopyTo(object);
      }
    }
    return WBEM_E_NOT_FOUND;
  }
};

}  // namespace zx::test
