// zxsim reg get|set|delete: the registry of the state root.
//
//   reg get KEY             the key's values and subkeys
//   reg get KEY VALUE       one value's data ("" names the default value)
//   reg set KEY VALUE TYPE DATA... [--volatile]
//   reg delete KEY [VALUE]  a value, or the key with everything below it
//
// KEY starts with HKLM, HKEY_LOCAL_MACHINE, HKCR or HKEY_CLASSES_ROOT
// (ignoring case): HKLM\Software\Tessaline\WBEM.
//
// TYPE and DATA: sz and expand_sz take one text; multi_sz takes one argument
// per string (none for an empty list); dword and qword a number, decimal or
// 0x-prefixed hexadecimal; binary hexadecimal bytes, optionally separated
// by "," or ":" ("" for no bytes). Texts are stored as UTF-16LE with their
// terminating NUL. --volatile creates missing keys as volatile ones.
//
// Output: a value's data as text (strings as they are, each string of a
// multi_sz on a line of its own, numbers in decimal, other data in
// hexadecimal); data that do not fit their type (an odd-length string, a
// three-byte dword) are shown in hexadecimal with "hex:" in front.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compat/win32/registry.h"
#include "compat/win32/text.h"
#include "tools/zxsim/zxsim.h"

namespace zxsim::reg_commands {
namespace {

struct KeyName {
  HKEY root = nullptr;
  std::wstring sub;     // below the root, "" for the root itself
  std::string display;  // as the user wrote it
};

KeyName ParseKey(const std::string& text) {
  const std::wstring wide = Widen(text);
  const auto cut = wide.find(L'\\');
  const std::wstring head = wide.substr(0, cut);
  KeyName key;
  key.display = text;
  if (zx::text::EqualsIgnoreCase(head, L"HKLM") ||
      zx::text::EqualsIgnoreCase(head, L"HKEY_LOCAL_MACHINE")) {
    key.root = HKEY_LOCAL_MACHINE;
  } else if (zx::text::EqualsIgnoreCase(head, L"HKCR") ||
             zx::text::EqualsIgnoreCase(head, L"HKEY_CLASSES_ROOT")) {
    key.root = HKEY_CLASSES_ROOT;
  } else {
    throw UsageError(
        "KEY must start with HKLM\\ or HKCR\\ (HKEY_LOCAL_MACHINE, "
        "HKEY_CLASSES_ROOT): " +
        text);
  }
  if (cut != std::wstring::npos) key.sub = wide.substr(cut + 1);
  return key;
}

// "HKLM\X: what (ERROR_...)".
[[noreturn]] void Fail(const KeyName& key, const std::string& what, LSTATUS status) {
  std::string message = key.display + ": " + what;
  if (status != ERROR_SUCCESS) message += " (" + ErrorText(static_cast<DWORD>(status)) + ")";
  throw Failure(message);
}

std::string KeyError(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "no such key";
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return "not a valid key name";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_CHILD_MUST_BE_VOLATILE:
      return "a key below a volatile key must be volatile (use --volatile)";
    default:
      return "registry failure";
  }
}

HKEY OpenKey(const KeyName& key, REGSAM access) {
  HKEY handle = nullptr;
  const LSTATUS status = RegOpenKeyExW(key.root, key.sub.c_str(), 0, access, &handle);
  if (status != ERROR_SUCCESS) Fail(key, KeyError(status), status);
  return handle;
}

// ---------------------------------------------------------------------------
// Data as text

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return "type " + std::to_string(type);
  }
}

std::string Hex(const std::vector<BYTE>& data) {
  std::string out;
  char two[3];
  for (BYTE b : data) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

std::uint64_t LittleEndian(const std::vector<BYTE>& data) {
  std::uint64_t value = 0;
  for (std::size_t i = data.size(); i > 0; --i) value = (value << 8) | data[i - 1];
  return value;
}

// A string value is text only with an even length and a final NUL.
std::optional<std::wstring> Text(const std::vector<BYTE>& data) {
  if (data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != 0 ||
      data[data.size() - 2] != 0) {
    return std::nullopt;
  }
  return zx::platform::RegistryStringFromBytes(data.data(), data.size());
}

// The data's lines: one, except for a multi_sz with several strings.
std::vector<std::string> Render(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (auto text = Text(data)) return {Narrow(*text)};
      break;
    case REG_MULTI_SZ:
      if (data.size() % 2 == 0) {
        if (auto strings = zx::platform::RegistryMultiStringFromBytes(data.data(), data.size())) {
          std::vector<std::string> lines;
          for (const std::wstring& s : *strings) lines.push_back(Narrow(s));
          return lines;
        }
      }
      break;
    case REG_DWORD:
      if (data.size() == 4) return {std::to_string(LittleEndian(data))};
      break;
    case REG_QWORD:
      if (data.size() == 8) return {std::to_string(LittleEndian(data))};
      break;
    case REG_BINARY:
    case REG_NONE:
      return {Hex(data)};
    default:
      break;
  }
  return {"hex:" + Hex(data)};
}

// ---------------------------------------------------------------------------
// DATA from text

std::uint64_t ParseNumber(const std::string& text, std::uint64_t limit, const char* type) {
  std::uint64_t value = 0;
  std::size_t pos = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  bool any = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      throw UsageError(std::string("DATA for ") + type + " must be a number: " + text);
    }
    const auto d = static_cast<std::uint64_t>(digit);
    if (value > (limit - d) / static_cast<std::uint64_t>(base)) {
      throw UsageError(std::string("DATA for ") + type + " is out of range: " + text);
    }
    value = value * static_cast<std::uint64_t>(base) + d;
    any = true;
  }
  if (!any) throw UsageError(std::string("DATA for ") + type + " must be a number: " + text);
  return value;
}

std::vector<BYTE> ParseHex(const std::string& text) {
  std::vector<BYTE> out;
  int high = -1;
  for (char c : text) {
    if ((c == ',' || c == ':') && high < 0) continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) throw UsageError("DATA for binary must be hexadecimal bytes: " + text);
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<BYTE>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw UsageError("DATA for binary needs two digits per byte: " + text);
  return out;
}

void PutLittleEndian(std::vector<BYTE>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

struct Typed {
  DWORD type;
  std::vector<BYTE> data;
};

Typed ParseData(const std::string& type_text, const std::vector<std::string>& data) {
  std::string type = type_text;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type == "multi_sz") {
    std::vector<std::wstring> strings;
    for (const std::string& s : data) {
      if (s.empty()) throw UsageError("a multi_sz string cannot be empty");
      strings.push_back(Widen(s));
    }
    return {REG_MULTI_SZ, zx::platform::RegistryMultiStringBytes(strings)};
  }
  if (type != "sz" && type != "expand_sz" && type != "dword" && type != "qword" &&
      type != "binary") {
    throw UsageError("TYPE must be sz, expand_sz, multi_sz, dword, qword or binary: " + type_text);
  }
  if (data.size() != 1) throw UsageError("TYPE " + type + " takes exactly one DATA");
  const std::string& text = data.front();
  Typed out{REG_NONE, {}};
  if (type == "sz" || type == "expand_sz") {
    if (text.find('\0') != std::string::npos) throw UsageError("DATA holds a NUL");
    out.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    out.data = zx::platform::RegistryStringBytes(Widen(text));
  } else if (type == "dword") {
    out.type = REG_DWORD;
    PutLittleEndian(out.data, ParseNumber(text, 0xFFFFFFFFull, "dword"), 4);
  } else if (type == "qword") {
    out.type = REG_QWORD;
    PutLittleEndian(out.data, ParseNumber(text, ~0ull, "qword"), 8);
  } else {
    out.type = REG_BINARY;
    out.data = ParseHex(text);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Commands

struct ReadValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

LSTATUS Query(HKEY key, const std::wstring& name, ReadValue& out) {
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &out.type, nullptr, &size);
  while (status == ERROR_SUCCESS) {
    out.data.assign(size, 0);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &out.type, out.data.data(), &size);
    if (status != ERROR_MORE_DATA) break;
    status = ERROR_SUCCESS;  // grew meanwhile: again
  }
  out.data.resize(size);
  return status;
}

void Get(const std::string& key_text, const std::optional<std::string>& value) {
  RequireExistingRoot();
  const KeyName name = ParseKey(key_text);
  HKEY key = OpenKey(name, KEY_READ);
  if (value) {
    ReadValue read;
    const LSTATUS status = Query(key, Widen(*value), read);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) Fail(name, "no value \"" + *value + "\"", status);
    if (status != ERROR_SUCCESS) Fail(name, "cannot read \"" + *value + "\"", status);
    for (const std::string& line : Render(read.type, read.data)) std::cout << line << "\n";
    return;
  }
  std::ostringstream out;
  out << name.display << "\n";
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> value_name(kMaxValueNameChars + 1);
    DWORD chars = static_cast<DWORD>(value_name.size());
    const LSTATUS status =
        RegEnumValueW(key, i, value_name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) Fail(name, "cannot list values", status);
    const std::wstring wide(value_name.data(), chars);
    ReadValue read;
    if (Query(key, wide, read) != ERROR_SUCCESS) continue;  // deleted meanwhile
    const std::vector<std::string> lines = Render(read.type, read.data);
    std::string joined;
    for (std::size_t k = 0; k < lines.size(); ++k) joined += (k ? "\\0" : "") + lines[k];
    out << "    " << (wide.empty() ? std::string("(Default)") : Narrow(wide)) << "    "
        << TypeName(read.type) << "    " << joined << "\n";
  }
  for (DWORD i = 0;; ++i) {
    wchar_t sub[kMaxKeyNameChars + 1];
    DWORD chars = kMaxKeyNameChars + 1;
    const LSTATUS status = RegEnumKeyExW(key, i, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) Fail(name, "cannot list subkeys", status);
    out << "    " << Narrow(std::wstring(sub, chars)) << "\\\n";
  }
  RegCloseKey(key);
  std::cout << out.str();
}

void Set(const std::string& key_text, const std::string& value, const std::string& type,
         const std::vector<std::string>& data, bool is_volatile) {
  const KeyName name = ParseKey(key_text);
  const Typed typed = ParseData(type, data);
  RequireExistingRoot();
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(name.root, name.sub.c_str(), 0, nullptr,
                      is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_WRITE,
                      nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) Fail(name, KeyError(created), created);
  const LSTATUS status = RegSetValueExW(key, Widen(value).c_str(), 0, typed.type, typed.data.data(),
                                        static_cast<DWORD>(typed.data.size()));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) Fail(name, "cannot write \"" + value + "\"", status);
}

void Delete(const std::string& key_text, const std::optional<std::string>& value) {
  const KeyName name = ParseKey(key_text);
  if (!value && name.sub.find_first_not_of(L'\\') == std::wstring::npos) {
    throw UsageError("refusing to delete a whole root key: " + key_text);
  }
  RequireExistingRoot();
  if (value) {
    HKEY key = OpenKey(name, KEY_SET_VALUE);
    const LSTATUS status = RegDeleteValueW(key, Widen(*value).c_str());
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) Fail(name, "no value \"" + *value + "\"", status);
    if (status != ERROR_SUCCESS) Fail(name, "cannot delete \"" + *value + "\"", status);
    return;
  }
  const LSTATUS status = RegDeleteTreeW(name.root, name.sub.c_str());
  if (status == ERROR_ACCESS_DENIED) Fail(name, "this key cannot be deleted", status);
  if (status != ERROR_SUCCESS) Fail(name, KeyError(status), status);
}

void Setup(CLI::App& app) {
  auto* reg = app.add_subcommand("reg", "Read and change the registry of the state root");
  reg->require_subcommand(1);

  struct GetArgs {
    std::string key;
    std::optional<std::string> value;
  };
  auto get_args = std::make_shared<GetArgs>();
  auto* get = reg->add_subcommand("get", "Show a key, or one value's data");
  get->add_option("KEY", get_args->key, "HKLM\\... or HKCR\\...")->required();
  get->add_option("VALUE", get_args->value, "Value name (\"\" for the default value)");
  get->callback([get_args] { Select([get_args] { Get(get_args->key, get_args->value); }); });

  struct SetArgs {
    std::string key;
    std::string value;
    std::string type;
    std::vector<std::string> data;
    bool is_volatile = false;
  };
  auto set_args = std::make_shared<SetArgs>();
  auto* set = reg->add_subcommand("set", "Write a value, creating its key when missing");
  set->add_option("KEY", set_args->key, "HKLM\\... or HKCR\\...")->required();
  set->add_option("VALUE", set_args->value, "Value name (\"\" for the default value)")->required();
  set->add_option("TYPE", set_args->type, "sz, expand_sz, multi_sz, dword, qword or binary")
      ->required();
  set->add_option("DATA", set_args->data,
                  "The data; multi_sz takes one argument per string, binary hexadecimal bytes")
      ->expected(0, -1);
  set->add_flag("--volatile", set_args->is_volatile, "Create missing keys as volatile keys");
  set->callback([set_args] {
    Select([set_args] {
      Set(set_args->key, set_args->value, set_args->type, set_args->data, set_args->is_volatile);
    });
  });

  auto delete_args = std::make_shared<GetArgs>();
  auto* del = reg->add_subcommand("delete", "Delete a value, or a key with all below it");
  del->add_option("KEY", delete_args->key, "HKLM\\... or HKCR\\...")->required();
  del->add_option("VALUE", delete_args->value, "Value name (\"\" for the default value)");
  del->callback(
      [delete_args] { Select([delete_args] { Delete(delete_args->key, delete_args->value); }); });
}

ZXSIM_COMMAND_GROUP("reg", Setup);

}  // namespace
}  // namespace zxsim::reg_commands
