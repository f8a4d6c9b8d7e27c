// The ini reader over any file: the input is written as the file, then its
// section names, each section's key names and each key's value are read
// back through GetPrivateProfileStringW, each whole and once more with a
// small buffer (1 to 9 characters, chosen by the input's size).
//
// Checked: a returned count always leaves room for its NULs inside the
// buffer; a cut value is a prefix of the whole value; a cut list ends with
// two NULs at nSize - 2; and every listed name is found again (when the
// file holds no NUL character, which would split a name in the list).
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/errors.h"
#include "compat/win32/files.h"
#include "compat/win32/profile.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const wchar_t* kFile = L"C:\\ZX\\fuzz.ini";
// Every call reads the file again: a few names of each list are enough.
constexpr std::size_t kNamesChecked = 12;

std::filesystem::path HostFile() {
  static const std::filesystem::path path = [] {
    zx::fuzz::PrivateStateRoot();
    const auto mapped = zx::platform::MapPath(kFile);
    if (!mapped) zx::fuzz::Fail("MapPath", __FILE__, __LINE__);
    std::filesystem::create_directories(mapped->parent_path());
    return *mapped;
  }();
  return path;
}

struct Answer {
  std::wstring text;  // the buffer's first `count` characters
  DWORD count = 0;
  DWORD error = 0;
  bool double_nul = false;  // the character after the count is a NUL too
};

// One call with a buffer of `size` characters (plus a guard that must stay
// untouched), checking the count against the buffer.
Answer Read(const wchar_t* section, const wchar_t* key, DWORD size, bool list) {
  std::vector<wchar_t> buffer(size + 1, L'#');
  SetLastError(0);
  const DWORD count =
      GetPrivateProfileStringW(section, key, L"  default \t", buffer.data(), size, kFile);
  const DWORD error = GetLastError();
  ZX_FUZZ_CHECK(buffer[size] == L'#');
  if (list) {
    ZX_FUZZ_CHECK(size < 2 ? count == 0 : count <= size - 1);
    // Each name ends with its NUL, the list with one more, which the count
    // leaves out (an empty list is two NULs); a list cut short ends with two
    // NULs at size - 2 whatever it cut.
    ZX_FUZZ_CHECK(buffer[count] == L'\0');
    if (count > 0 && count + 2 < size) ZX_FUZZ_CHECK(buffer[count - 1] == L'\0');
    if (count == 0 && size >= 2) ZX_FUZZ_CHECK(buffer[1] == L'\0');
  } else {
    ZX_FUZZ_CHECK(count < size);
    ZX_FUZZ_CHECK(buffer[count] == L'\0');
  }
  const bool double_nul = count + 1 < size && buffer[count + 1] == L'\0';
  return {std::wstring(buffer.data(), count), count, error, double_nul};
}

// The first names of a list answer: NUL-separated, ended by an empty name.
std::vector<std::wstring> Names(const std::wstring& list) {
  std::vector<std::wstring> names;
  std::size_t pos = 0;
  while (pos < list.size() && names.size() < kNamesChecked) {
    const std::size_t end = std::min(list.find(L'\0', pos), list.size());
    if (end == pos) break;
    names.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// Reads a list or a value whole, then again with a small buffer.
Answer ReadAll(const wchar_t* section, const wchar_t* key, DWORD whole, DWORD size, bool list) {
  const Answer full = Read(section, key, whole, list);
  const Answer cut = Read(section, key, size, list);
  ZX_FUZZ_CHECK(cut.count <= full.count);
  if (list && cut.count < full.count) {
    ZX_FUZZ_CHECK(size < 2 || (cut.count == size - 2 && cut.double_nul));
  }
  ZX_FUZZ_CHECK(full.text.compare(0, cut.count, cut.text) == 0);
  return full;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  {
    std::ofstream out(HostFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  // No text decodes to more characters than it has bytes; the list needs
  // room for its closing NULs.
  const auto whole = static_cast<DWORD>(size + 4);
  const bool nul_free = std::find(bytes, bytes + size, std::uint8_t{0}) == bytes + size;

  const auto small = static_cast<DWORD>(1 + size % 9);
  const Answer sections = ReadAll(nullptr, nullptr, whole, small, true);
  ZX_FUZZ_CHECK(sections.error == ERROR_SUCCESS);
  for (const std::wstring& section : Names(sections.text)) {
    const Answer keys = ReadAll(section.c_str(), nullptr, whole, small, true);
    if (nul_free) ZX_FUZZ_CHECK(keys.error == ERROR_SUCCESS);
    for (const std::wstring& key : Names(keys.text)) {
      const Answer value = ReadAll(section.c_str(), key.c_str(), whole, small, false);
      if (nul_free) ZX_FUZZ_CHECK(value.error == ERROR_SUCCESS);
    }
  }
  // A section no file can name (names lose their surrounding blanks): the
  // default without its trailing blanks.
  const Answer missing = Read(L" no such section", L"key", 64, false);
  ZX_FUZZ_CHECK(missing.text == L"  default");
  return 0;
}
