// SMBIOS access: the structure table loaded once per process, structures by
// type and instance, strings by number, and the identity values several
// lists share (UUIDs, serial numbers, product id).
//
// The table comes from physical memory through the health driver (scan of
// the BIOS segment for a 2.x "_SM_" entry point, SMBIOS 5.2.1) when the
// driver opens, else from root\wmi MSSmBios_RawSMBiosTables.
//
// Walking the table (SMBIOS 6.1.2, 6.1.3): a structure is a 4-byte header
// (type, formatted length, handle), the formatted area and a string set
// ended by two NULs. The walk never reads past the table: it ends at the
// table's end, at a structure whose header or formatted area crosses it, at
// a formatted length below 4 (the header alone is 4 bytes; a smaller
// length would make no progress), and at a string set without its closing
// NULs before the end. Structures beyond such a point are not found.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compat/com/types.h"

namespace zx::hw {

inline constexpr BYTE kSmbiosBiosInformation = 0;
inline constexpr BYTE kSmbiosSystemInformation = 1;
inline constexpr BYTE kSmbiosSystemEnclosure = 3;
inline constexpr BYTE kSmbiosOemStrings = 11;
inline constexpr BYTE kSmbiosRedundantRom = 0xC1;
inline constexpr BYTE kSmbiosTrustedModule = 0xE0;
inline constexpr BYTE kSmbiosPhysicalIdentity = 0xE2;

inline constexpr DWORD kBiosSegmentAddress = 0x000F0000;
inline constexpr DWORD kBiosSegmentLength = 0x00010000;

// A 2.x entry point that passed the checks.
struct SmbiosEntryPoint {
  std::array<BYTE, 24> bytes{};
  DWORD table_address = 0;
  WORD table_length = 0;
  WORD structure_count = 0;
  BYTE bcd_revision = 0;
};

// Scans `block` (the BIOS segment) in 16-byte steps for "_SM_". A
// candidate whose length byte (05h) is not 0 must sum to 0 over that many
// bytes; its version (06h.07h) must be 2.1 or later; and its fields must
// lie inside the block. The first candidate that passes wins.
std::optional<SmbiosEntryPoint> FindSmbiosEntryPoint(std::span<const BYTE> block);

// The sixteen UUID bytes as text: the first three fields little-endian (as
// UuidToStringW reads them), upper case; all 0x00 or all 0xFF give "".
std::wstring SmbiosUuidText(std::span<const BYTE, 16> uuid);

// Where a table comes from. The defaults are the health device and the
// query service; tests give their own.
struct SmbiosSources {
  // Whether the health device opens (it is closed again at once).
  std::function<bool()> device_opens;
  std::function<bool(DWORD address, DWORD length, BYTE* buffer)> read_physical_memory;
  // The raw table through WMI; false when none was had.
  std::function<bool(std::vector<BYTE>& table)> query_raw_tables;
};
SmbiosSources DefaultSmbiosSources();

class CSmbiosTable {
 public:
  CSmbiosTable() = default;
  CSmbiosTable(const CSmbiosTable&) = delete;
  CSmbiosTable& operator=(const CSmbiosTable&) = delete;

  bool IsLoaded();
  // Drops any table, then loads one: through physical memory when the
  // device opens, else through WMI. True when a table is loaded.
  bool Load(const SmbiosSources& sources);
  bool Load() { return Load(DefaultSmbiosSources()); }

  // The instance-th structure (0 = first) of `type`: copies the first
  // min(formatted length, *length) bytes, sets *length to that count and
  // keeps the structure's strings for GetString. False when there is none
  // (the kept strings are then emptied).
  bool GetStructure(BYTE type, int instance, BYTE* buffer, DWORD* length);
  // String `number` of the structure this thread fetched last; "" for 0 or
  // beyond. The kept strings are per thread: the firmware, chassis and
  // computer-system lists fetch structures under their own locks, so one
  // thread's fetch must not replace the strings another is reading.
  std::wstring GetString(int number);

  std::wstring GetSystemUuid();
  std::wstring GetVirtualUuid();
  std::wstring GetSystemSerialNumber();
  std::wstring GetVirtualSerialNumber();
  bool GetProductId(std::wstring* product_id);

  // What the entry point said (zero when the table came through WMI).
  std::optional<SmbiosEntryPoint> EntryPoint();
  // Bytes of the loaded table.
  DWORD TableLength();

 private:
  bool FetchLocked(BYTE type, int instance, BYTE* buffer, DWORD* length);
  std::wstring StringLocked(int number) const;
  std::wstring UuidLocked(BYTE type);
  std::wstring SerialLocked(BYTE type);

  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<BYTE> table_;
  std::optional<SmbiosEntryPoint> entry_point_;
  // Per-thread kept strings, index 0 the empty text. A table is shared by
  // the few threads that serve requests, so the map stays small.
  std::vector<std::wstring>& ThreadStringsLocked();
  std::map<std::thread::id, std::vector<std::wstring>> kept_strings_;
};

// The process-wide table and its operations.
CSmbiosTable& SmbiosTable();
bool IsSmbiosLoaded();
bool LoadSmbios();
bool GetSmbiosStructure(BYTE type, int instance, BYTE* buffer, DWORD* length);
std::wstring GetSmbiosString(int number);
std::wstring GetSystemUuid();
std::wstring GetVirtualUuid();
std::wstring GetSystemSerialNumber();
std::wstring GetVirtualSerialNumber();
bool GetProductId(std::wstring* product_id);

}  // namespace zx::hw
