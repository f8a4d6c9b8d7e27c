#include "sim/demo_platform.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "compat/com/guid.h"
#include "sim/health_store.h"
#include "sim/platform_data.h"

namespace zx::sim {
namespace {

std::array<std::uint8_t, 16> UuidBytes(std::string_view text) {
  const auto guid = zx::com::ParseGuid(text);
  return guid ? zx::com::GuidToBytes(*guid) : std::array<std::uint8_t, 16>{};
}

void AddProcessor(SmbiosTableBuilder& t, std::string_view socket, std::string_view serial) {
  t.Add(4)
      .String(socket)
      .Byte(0x03)  // central processor
      .Byte(0x01)  // family: other (named by the version string)
      .String("Corvane")
      .Qword(0x178BFBFF000806F8ull)
      .String("Corvane Helix 6448 @ 2.60GHz")
      .Byte(0x8C)  // 1.2 V
      .Word(100)   // external clock, MHz
      .Word(4000)  // max speed
      .Word(2600)  // current speed
      .Byte(0x41)  // socket populated, processor enabled
      .Byte(0x01)  // upgrade: other
      .Word(0xFFFF)
      .Word(0xFFFF)
      .Word(0xFFFF)
      .String(serial)
      .String("")
      .String("P36921-B21")
      .Byte(24)
      .Byte(24)
      .Byte(48)
      .Word(0x00FC)   // 64-bit capable, multi-core, hardware thread, ...
      .Word(0x0001);  // family 2: other
}

void AddMemoryDevice(SmbiosTableBuilder& t, std::uint16_t array_handle, std::string_view locator,
                     std::string_view bank, std::string_view serial) {
  const bool installed = !serial.empty();
  t.Add(17)
      .Word(array_handle)
      .Word(0xFFFE)  // no error information
      .Word(72)      // total width, ECC included
      .Word(64)
      .Word(installed ? 0x7FFF : 0)  // size in the extended field
      .Byte(0x09)                    // DIMM
      .Byte(0)
      .String(locator)
      .String(bank)
      .Byte(installed ? 0x1A : 0x02)  // DDR4, or unknown when empty
      .Word(installed ? 0x2080 : 0x0004)
      .Word(installed ? 2933 : 0)
      .String(installed ? "Halvorn" : "")
      .String(serial)
      .String("")
      .String(installed ? "HV32G2R8-2933" : "")
      .Byte(installed ? 2 : 0)  // ranks
      .Dword(installed ? 32768 : 0)
      .Word(installed ? 2933 : 0)
      .Word(installed ? 1200 : 0)
      .Word(installed ? 1200 : 0)
      .Word(installed ? 1200 : 0);
}

// Event data: bytes followed by NUL-terminated strings.
std::vector<std::uint8_t> Data(std::initializer_list<int> bytes,
                               std::initializer_list<std::string_view> strings = {}) {
  std::vector<std::uint8_t> data;
  for (int b : bytes) data.push_back(static_cast<std::uint8_t>(b));
  for (std::string_view s : strings) AppendString(data, s);
  return data;
}

void Append32(std::vector<std::uint8_t>& data, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

std::vector<std::uint8_t> Words(std::initializer_list<int> prefix,
                                std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> data = Data(prefix);
  for (std::uint32_t w : words) Append32(data, w);
  return data;
}

RecordTime At(std::string_view text) { return *ParseRecordTime(text); }

struct DemoEvent {
  std::uint16_t event_class;
  std::uint16_t code;
  std::uint8_t severity;
  std::string_view created;
  std::string_view updated;  // empty: same as created
  std::uint32_t count;
  std::vector<std::uint8_t> data;
};

}  // namespace

SmbiosImage BuildDemoSmbios() {
  using D = DemoIdentity;
  SmbiosTableBuilder t;
  t.Add(0)
      .String(D::kManufacturer)
      .String(D::kBiosVersion)
      .Word(0xF000)
      .String(D::kBiosDate)
      .Byte(0xFF)  // 16 MiB and more
      .Qword(
          0x0000000058099880ull)  // PCI, upgradeable, shadowing, CD and selectable boot, EDD, ...
      .Byte(0x83)                 // ACPI, USB legacy, ...
      .Byte(0x0F)                 // BIOS boot, network boot, targeted distribution, UEFI
      .Byte(2)
      .Byte(62)
      .Byte(2)
      .Byte(31);
  t.Add(1)
      .String(D::kManufacturer)
      .String(D::kProductName)
      .String("")
      .String(D::kVirtualSerial)
      .Bytes(UuidBytes(D::kVirtualUuid))
      .Byte(0x06)  // woken by the power switch
      .String(D::kProductId)
      .String("VEYRA");
  t.Add(2)
      .String(D::kManufacturer)
      .String("VEYRA RK460 G3 System Board")
      .String("")
      .String("PWZXB0KQ9Y3041")
      .String("")
      .Byte(0x01)  // hosting board
      .String("")
      .Word(3)     // the chassis below
      .Byte(0x0A)  // motherboard
      .Byte(0);
  t.Add(3)
      .String(D::kManufacturer)
      .Byte(0x02)  // "Unknown": the platform's tools recognise the rack model themselves
      .String("")
      .String(D::kChassisSerial)
      .String(D::kAssetTag)
      .Byte(0x03)  // boot-up state safe
      .Byte(0x03)  // power supplies safe
      .Byte(0x03)  // thermal state safe
      .Byte(0x03)  // no security features
      .Dword(0)
      .Byte(2)  // 2U
      .Byte(2)  // power cords
      .Byte(0)
      .Byte(0)
      .String("875513-B21");
  AddProcessor(t, "Proc 1", "CVN2193H0417");
  AddProcessor(t, "Proc 2", "CVN2193H0533");
  for (int slot = 1; slot <= 3; ++slot) {
    const std::string name = "PCI-E Slot " + std::to_string(slot);
    t.Add(9)
        .String(name)
        .Byte(0xA5)  // PCI Express
        .Byte(slot == 3 ? 0x0B : 0x0D)
        .Byte(slot == 2 ? 0x03 : 0x04)  // available / in use
        .Byte(0x04)                     // long
        .Word(static_cast<std::uint16_t>(slot))
        .Byte(0x04)
        .Byte(0x01)
        .Word(0)
        .Byte(static_cast<std::uint8_t>(slot == 3 ? 0x5D : 0x12 + slot))
        .Byte(0x00);
  }
  t.Add(11)
      .Byte(2)
      .ExtraString(std::string("Product ID: ") + D::kProductId)
      .ExtraString("ZX_OEM_PLATFORM=VEYRA RK460 G3");
  const std::uint16_t array_handle = t.Add(16)
                                         .Byte(0x03)  // system board
                                         .Byte(0x03)  // system memory
                                         .Byte(0x06)  // multi-bit ECC
                                         .Dword(0x80000000)
                                         .Word(0xFFFE)
                                         .Word(8)
                                         .Qword(1ull << 40)
                                         .handle();
  AddMemoryDevice(t, array_handle, "PROC 1 DIMM 1", "P1 CH A", "KX4J9N2R");
  AddMemoryDevice(t, array_handle, "PROC 1 DIMM 2", "P1 CH A", "");
  AddMemoryDevice(t, array_handle, "PROC 1 DIMM 7", "P1 CH D", "KX4J9P7C");
  AddMemoryDevice(t, array_handle, "PROC 1 DIMM 8", "P1 CH D", "");
  AddMemoryDevice(t, array_handle, "PROC 2 DIMM 1", "P2 CH A", "KX4J9Q1M");
  AddMemoryDevice(t, array_handle, "PROC 2 DIMM 2", "P2 CH A", "");
  AddMemoryDevice(t, array_handle, "PROC 2 DIMM 7", "P2 CH D", "KX4J9Q5T");
  AddMemoryDevice(t, array_handle, "PROC 2 DIMM 8", "P2 CH D", "");
  t.Add(19).Dword(0).Dword(0x07FFFFFF).Word(array_handle).Byte(4);
  t.Add(32).Bytes(std::array<std::uint8_t, 6>{}).Byte(0);
  // The platform's own structures.
  std::vector<std::uint8_t> reserved(21, 0);  // to the 28 bytes of the structure
  t.Add(0xC1).Byte(1).String(D::kRedundantRomDate).String("V27 v2.56").Bytes(reserved);
  t.Add(0xE0).Byte(0x01);
  t.Add(0xE2).Bytes(UuidBytes(D::kPhysicalUuid)).String(D::kPhysicalSerial);

  SmbiosImage image;
  image.major = 2;
  image.minor = 8;
  image.table = t.Build();
  return image;
}

std::vector<RecordFields> DemoLogRecords() {
  constexpr std::uint8_t kInfo = kSeverityInformational;
  constexpr std::uint8_t kRepaired = kSeverityRepaired;
  constexpr std::uint8_t kCaution = kSeverityCaution;
  constexpr std::uint8_t kCritical = kSeverityCritical;
  // Classes: 2 environment, 3 memory, 5 processor, 6 host bus, 8 PCI bus,
  // 9 PCI slot, 10 POST, 11 power, 13 watchdog, 14 operating system,
  // 17 network, 19 drive array, 20 system error, 32 ROM, 33 maintenance.
  const DemoEvent events[] = {
      {32, 1, kInfo, "2023-03-14 09:12", "", 1, Data({}, {"V27 03/14/2023"})},
      {33, 2, kInfo, "2023-03-14 09:40", "", 1, Data({}, {"Installed in rack B07, U21-U22"})},
      {10, 1, kRepaired, "2023-03-14 09:51", "2023-03-14 10:26", 1,
       Data({0}, {"1785-Slot 3 Drive Array Not Configured"})},
      {3, 7, kInfo, "2023-03-14 09:52", "", 1, Words({0, 0}, {131072})},
      {11, 5, kInfo, "2023-03-14 09:55", "", 1, Data({1, 0, 0, 2}, {""})},
      {14, 2, kInfo, "2023-04-02 22:17", "", 1, Data({0x85})},
      {2, 2, kRepaired, "2023-05-08 03:44", "2023-05-09 11:02", 1, Data({1, 0, 0, 4, 1}, {""})},
      {2, 6, kRepaired, "2023-05-08 03:44", "2023-05-09 11:02", 1, Data({1, 0, 0, 1}, {""})},
      {2, 5, kInfo, "2023-05-09 10:58", "", 1, Data({1, 0, 0, 4, 1}, {""})},
      {11, 8, kCaution, "2023-06-21 14:05", "2023-06-21 14:07", 2, Data({1, 0, 0, 1, 5}, {""})},
      {11, 6, kRepaired, "2023-06-21 14:05", "2023-06-21 14:38", 1, Data({1, 0, 0}, {""})},
      {11, 2, kCaution, "2023-07-30 06:12", "", 1, Data({1, 0, 0}, {""})},
      {3, 1, kCaution, "2023-08-17 01:23", "2023-08-19 17:51", 14, Data({0, 7}, {"KX4J9P7C"})},
      {3, 2, kCritical, "2023-08-19 17:52", "", 1, Data({0, 7}, {"KX4J9P7C"})},
      {20, 1, kCritical, "2023-08-19 17:52", "", 1, Data({})},
      {14, 1, kCritical, "2023-08-19 17:53", "", 1,
       Data({}, {"Kernel panic - not syncing: Fatal machine check"})},
      {33, 2, kInfo, "2023-08-21 10:15", "", 1,
       Data({}, {"DIMM PROC 1 DIMM 7 replaced, case 44871203"})},
      {5, 1, kCaution, "2023-09-12 12:31", "2023-09-12 12:31", 3, Data({2, 0})},
      {5, 3, kCritical, "2023-09-14 04:09", "", 1,
       Words({0, 2}, {0x00000040, 0x00000004, 0x00000005, 0xBE000000, 0x00000000, 0x00000000,
                      0x00000086, 0x00000000})},
      {6, 3, kCritical, "2023-09-14 04:09", "", 1, Words({}, {0x00000020, 0x00000000})},
      {33, 2, kInfo, "2023-09-20 08:30", "", 1, Data({}, {"Proc 2 reseated, firmware V27 kept"})},
      {8, 2, kCritical, "2023-10-03 19:44", "", 1, Words({3, 0x5D, 0, 0}, {0x00004000})},
      {9, 9, kRepaired, "2023-10-03 19:44", "2023-10-05 09:12", 1, Data({0, 0, 0, 3})},
      {17, 2, kCaution, "2023-11-11 02:03", "2023-11-11 02:05", 1, Data({0, 0, 2, 1}, {""})},
      {17, 4, kCaution, "2023-11-11 02:03", "", 1, Data({0, 0, 2, 1}, {""})},
      {17, 7, kInfo, "2023-11-11 02:06", "", 1, Data({0, 0, 2, 1}, {"", "Team bond0 restored"})},
      {19, 3, kCaution, "2023-12-02 16:20", "", 1, Data({0, 0, 0, 0}, {""})},
      {19, 2, kCritical, "2024-01-15 07:48", "2024-01-17 13:30", 1, Data({0, 0, 1, 3}, {""})},
      {19, 7, kCritical, "2024-01-15 07:48", "", 1,
       Data({3, 0, 0, 5, '1', 'I', 1}, {"", "Embedded RAID"})},
      {13, 2, kCritical, "2024-02-06 23:59", "", 1,
       Data({}, {"OS did not answer for 600 seconds"})},
      {14, 4, kCaution, "2024-02-07 00:04", "", 1, Data({})},
      {2, 1, kCritical, "2024-03-18 15:26", "", 1, Data({1, 0, 0, 3, 3, 92}, {""})},
      {2, 14, kCaution, "2024-03-18 15:27", "", 1,
       Data({1, 0, 0, 3, 3, 88}, {"", "Inlet air above 35C"})},
      {11, 1, kCritical, "2024-04-09 11:11", "", 1, Data({1, 0, 0, 2, 0}, {""})},
      {11, 4, kInfo, "2024-04-09 13:40", "", 1, Data({1, 0, 0, 2}, {""})},
      {11, 5, kInfo, "2024-04-09 13:42", "", 1, Data({1, 0, 0, 2}, {""})},
      {33, 2, kInfo, "2024-05-20 09:00", "", 1, Data({}, {"Quarterly maintenance completed"})},
  };
  std::vector<RecordFields> records;
  for (const DemoEvent& e : events) {
    RecordFields f;
    f.severity = e.severity;
    f.event_class = e.event_class;
    f.code = e.code;
    f.created = At(e.created);
    f.updated = At(e.updated.empty() ? e.created : e.updated);
    f.count = e.count;
    f.data = e.data;
    records.push_back(std::move(f));
  }
  return records;
}

bool SeedDemoPlatform(const std::filesystem::path& root, std::string& error) {
  try {
    if (!SaveSimulatedSmbios(root, BuildDemoSmbios(), error)) return false;
    auto store = HealthStore::Open(root);
    store->SetDevicePresent(true);
    store->SetUseHostSmbios(false);
    store->ClearFaults();
    std::vector<std::uint8_t> tag(DemoIdentity::kAssetTag,
                                  DemoIdentity::kAssetTag + sizeof DemoIdentity::kAssetTag);
    store->SetRomVariable("VRHLS2", tag);
    store->Clear();
    for (const RecordFields& record : DemoLogRecords()) store->Add(BuildRecord(record));
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace zx::sim
