// dmidecode, reading the demo image in its dump form, agrees with our
// parser on the system's identity.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "sim/demo_platform.h"
#include "sim/smbios_image.h"
#include "zxwmisys/platform/smbios.h"

namespace zx::hw {
namespace {

std::string FindDmidecode() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin"}) {
    const std::string path = std::string(dir) + "/dmidecode";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(PlatformDmidecode, ReadsTheDemoImageAsWeDo) {
  const std::string dmidecode = FindDmidecode();
  if (dmidecode.empty()) GTEST_SKIP() << "dmidecode is not installed";

  const auto image = zx::sim::BuildDemoSmbios();
  const auto dump = zx::sim::ToDumpFile(image);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zx-demo-smbios-" + std::to_string(getpid()));
  std::string error;
  ASSERT_TRUE(zx::sim::WriteFileAtomically(file, dump, error)) << error;

  CSmbiosTable table;
  ASSERT_TRUE(table.Load(SmbiosSources{[] { return false; }, nullptr,
                                       [&](std::vector<BYTE>& out) {
                                         out = image.table;
                                         return true;
                                       }}));
  std::array<BYTE, 27> system{};
  DWORD length = 27;
  ASSERT_TRUE(table.GetStructure(kSmbiosSystemInformation, 0, system.data(), &length));
  const std::string manufacturer = Narrow(table.GetString(system[0x04]));
  const std::string product = Narrow(table.GetString(system[0x05]));
  const std::string serial = Narrow(table.GetString(system[0x07]));
  const std::string uuid =
      Narrow(SmbiosUuidText(std::span<const BYTE, 16>(system.data() + 0x08, 16)));

  auto ask = [&](const char* keyword) {
    return RunCommand(dmidecode + " --from-dump '" + file.string() + "' -s " + keyword +
                      " 2>/dev/null");
  };
  EXPECT_EQ(ask("system-manufacturer"), manufacturer);
  EXPECT_EQ(ask("system-product-name"), product);
  EXPECT_EQ(ask("system-serial-number"), serial);
  // dmidecode writes the UUID in lower case, we in upper case.
  std::string their_uuid = ask("system-uuid");
  for (char& c : their_uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(their_uuid, uuid);
  // Type 1 carries the virtual identity of the demo server.
  EXPECT_EQ(serial, zx::sim::DemoIdentity::kVirtualSerial);
  EXPECT_EQ(uuid, zx::sim::DemoIdentity::kVirtualUuid);
  EXPECT_EQ(ask("chassis-type"), "Unknown");
  EXPECT_EQ(ask("bios-version"), zx::sim::DemoIdentity::kBiosVersion);

  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zx::hw
