// Registry values with any name, type and size on a private state root: the
// size protocol of RegQueryValueExW and RegGetValueW (a null buffer asks for
// the size, one byte short gets ERROR_MORE_DATA and the size, the exact size
// gets the bytes), the NUL termination RegGetValueW adds to strings, and a
// refused write that leaves nothing behind.
//
// Input: a sequence of operations until it runs out; each is
//   flags (1 byte): bit 0 volatile key, bit 1 null data with a size,
//                   bit 2 raw 32-bit type, bit 3 a name at the length limit;
//   type (1 or 4 bytes), name length (1), name (that many bytes, see
//   WideFromBytes), data size (2), data (padded with zeros to the size).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/registry.h"
#include "fuzz/fuzz_support.h"

namespace {

HKEY OpenFuzzKey(bool volatile_key) {
  zx::fuzz::PrivateStateRoot();
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, volatile_key ? L"SOFTWARE\\FuzzVolatile" : L"SOFTWARE\\Fuzz", 0, nullptr,
      volatile_key ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
      nullptr);
  if (status != ERROR_SUCCESS) zx::fuzz::Fail("RegCreateKeyExW", __FILE__, __LINE__);
  return key;
}

HKEY FuzzKey(bool volatile_key) {
  static const HKEY persistent = OpenFuzzKey(false);
  static const HKEY volatile_one = OpenFuzzKey(true);
  return volatile_key ? volatile_one : persistent;
}

bool IsString(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Characters of NUL at the end of string data read back.
std::size_t TrailingNuls(const std::vector<BYTE>& data) {
  std::size_t n = 0;
  for (std::size_t i = data.size(); i >= 2 && data[i - 1] == 0 && data[i - 2] == 0; i -= 2) ++n;
  return n;
}

// RegQueryValueExW: null buffer, one byte short, exact; returns the bytes.
std::vector<BYTE> QueryExact(HKEY key, const wchar_t* name, DWORD type, DWORD size) {
  DWORD got_type = 0xFFFFFFFF;
  DWORD got_size = 0;
  ZX_FUZZ_CHECK(RegQueryValueExW(key, name, nullptr, &got_type, nullptr, &got_size) ==
                ERROR_SUCCESS);
  ZX_FUZZ_CHECK(got_type == type && got_size == size);
  if (size > 0) {
    std::vector<BYTE> short_buffer(size - 1 + 1);  // never an empty vector's null data
    got_size = size - 1;
    ZX_FUZZ_CHECK(RegQueryValueExW(key, name, nullptr, &got_type, short_buffer.data(), &got_size) ==
                  ERROR_MORE_DATA);
    ZX_FUZZ_CHECK(got_size == size);
  }
  std::vector<BYTE> data(size + 1, 0xA5);  // one guard byte
  got_size = size;
  ZX_FUZZ_CHECK(RegQueryValueExW(key, name, nullptr, &got_type, data.data(), &got_size) ==
                ERROR_SUCCESS);
  ZX_FUZZ_CHECK(got_size == size && data[size] == 0xA5);
  data.resize(size);
  return data;
}

// RegGetValueW with `flags`: sizes, then the data, then one byte short with
// RRF_ZEROONFAILURE. Returns the status of the sizing call.
LSTATUS GetChecked(HKEY key, const wchar_t* name, DWORD flags, DWORD* type,
                   std::vector<BYTE>* data) {
  DWORD size = 0;
  const LSTATUS status = RegGetValueW(key, nullptr, name, flags, type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> buffer(size + 1, 0xA5);
  DWORD got = size;
  ZX_FUZZ_CHECK(RegGetValueW(key, nullptr, name, flags, type, buffer.data(), &got) ==
                ERROR_SUCCESS);
  ZX_FUZZ_CHECK(got == size && buffer[size] == 0xA5);
  if (size > 0) {
    std::vector<BYTE> short_buffer(size, 0xA5);
    got = size - 1;
    ZX_FUZZ_CHECK(RegGetValueW(key, nullptr, name, flags | RRF_ZEROONFAILURE, nullptr,
                               short_buffer.data(), &got) == ERROR_MORE_DATA);
    ZX_FUZZ_CHECK(got == size);
    ZX_FUZZ_CHECK(
        std::all_of(short_buffer.begin(), short_buffer.end() - 1, [](BYTE b) { return b == 0; }));
    ZX_FUZZ_CHECK(short_buffer.back() == 0xA5);
  }
  buffer.resize(size);
  *data = std::move(buffer);
  return ERROR_SUCCESS;
}

void CheckStored(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& stored) {
  const auto size = static_cast<DWORD>(stored.size());
  ZX_FUZZ_CHECK(QueryExact(key, name, type, size) == stored);

  // As stored, no expansion: strings come back NUL-terminated and start with
  // the stored bytes; other kinds come back unchanged or are refused.
  DWORD got_type = 0;
  std::vector<BYTE> raw;
  const LSTATUS status = GetChecked(key, name, RRF_RT_ANY | RRF_NOEXPAND, &got_type, &raw);
  if (status == ERROR_SUCCESS) {
    ZX_FUZZ_CHECK(got_type == type);
    if (IsString(type)) {
      ZX_FUZZ_CHECK(raw.size() % 2 == 0 && raw.size() >= stored.size());
      ZX_FUZZ_CHECK(std::equal(stored.begin(), stored.end(), raw.begin()));
      ZX_FUZZ_CHECK(TrailingNuls(raw) >= (type == REG_MULTI_SZ ? 2u : 1u));
    } else {
      ZX_FUZZ_CHECK(raw == stored);
    }
  } else if (status == ERROR_DATATYPE_MISMATCH) {
    ZX_FUZZ_CHECK((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8));
  } else {
    ZX_FUZZ_CHECK(status == ERROR_UNSUPPORTED_TYPE);
    ZX_FUZZ_CHECK(!IsString(type) && type != REG_NONE && type != REG_BINARY && type != REG_DWORD &&
                  type != REG_QWORD);
  }

  // Expanded: an expandable string reads as REG_SZ, NUL-terminated, or is
  // refused as bad text.
  if (type == REG_EXPAND_SZ) {
    std::vector<BYTE> expanded;
    const LSTATUS expand_status =
        GetChecked(key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &got_type, &expanded);
    ZX_FUZZ_CHECK(expand_status == ERROR_SUCCESS || expand_status == ERROR_INVALID_DATA);
    if (expand_status == ERROR_SUCCESS) {
      ZX_FUZZ_CHECK(got_type == REG_SZ);
      ZX_FUZZ_CHECK(expanded.size() % 2 == 0 && TrailingNuls(expanded) >= 1);
    }
  }

  // Enumeration gives the name as written.
  std::vector<wchar_t> enum_name(kMaxValueNameChars + 1, L'#');
  DWORD chars = static_cast<DWORD>(enum_name.size());
  DWORD enum_size = 0;
  ZX_FUZZ_CHECK(RegEnumValueW(key, 0, enum_name.data(), &chars, nullptr, nullptr, nullptr,
                              &enum_size) == ERROR_SUCCESS);
  ZX_FUZZ_CHECK(std::wstring(enum_name.data(), chars) == name && enum_size == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  while (!input.Empty()) {
    const std::uint8_t flags = input.Byte();
    const HKEY key = FuzzKey((flags & 1) != 0);
    const DWORD type = (flags & 4) != 0 ? input.Dword() : input.Byte() % 13u;
    std::wstring name = zx::fuzz::WideFromBytes(input.Bytes(input.Byte()));
    name.resize(std::wcslen(name.c_str()));  // the API sees the text up to its first NUL
    if ((flags & 8) != 0) name.resize(kMaxValueNameChars + (flags >> 7), L'n');
    const std::size_t data_size = input.Word();
    std::vector<BYTE> data(data_size, 0);
    const auto given = input.Bytes(data_size);
    std::copy(given.begin(), given.end(), data.begin());
    const bool null_data = (flags & 2) != 0 && data_size > 0;

    const LSTATUS status =
        RegSetValueExW(key, name.c_str(), 0, type, null_data ? nullptr : data.data(),
                       static_cast<DWORD>(data_size));
    if (null_data || name.size() > kMaxValueNameChars) {
      ZX_FUZZ_CHECK(status == ERROR_INVALID_PARAMETER);
    }
    if (status != ERROR_SUCCESS) {
      // Refused: nothing was stored under the name.
      DWORD got = 0;
      ZX_FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &got) !=
                    ERROR_SUCCESS);
      continue;
    }
    CheckStored(key, name.c_str(), type, data);
    ZX_FUZZ_CHECK(RegDeleteValueW(key, name.c_str()) == ERROR_SUCCESS);
    DWORD got = 0;
    ZX_FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &got) ==
                  ERROR_FILE_NOT_FOUND);
  }
  return 0;
}
