#include "zxwmisys/resources/registrar.h"

#include <cwctype>
#include <optional>
#include <utility>

#include "compat/win32/registry.h"
#include "compat/win32/text.h"

namespace zx::resources {

void RegistrarReplacements::Add(std::wstring name, std::wstring value) {
  for (auto& entry : entries_) {
    if (_wcsicmp(entry.first.c_str(), name.c_str()) == 0) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const std::wstring* RegistrarReplacements::Find(std::wstring_view name) const {
  const std::wstring wanted(name);
  for (const auto& entry : entries_) {
    if (_wcsicmp(entry.first.c_str(), wanted.c_str()) == 0) return &entry.second;
  }
  return nullptr;
}

namespace {

// --- the parsed script ------------------------------------------------------

struct ScriptValue {
  std::wstring name;  // empty for a key's default value
  DWORD type = REG_SZ;
  std::wstring text;
  DWORD number = 0;
};

enum class KeyMode { kNormal, kNoRemove, kForceRemove };

struct ScriptKey {
  std::wstring name;
  KeyMode mode = KeyMode::kNormal;
  std::optional<ScriptValue> default_value;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> subkeys;
};

struct ScriptRoot {
  HKEY root = nullptr;
  std::vector<ScriptKey> keys;
};

// --- tokens -----------------------------------------------------------------

struct Token {
  enum Kind { kEnd, kOpen, kClose, kEquals, kWord, kQuoted } kind = kEnd;
  std::wstring text;
};

class Parser {
 public:
  Parser(std::wstring_view text, const RegistrarReplacements& replacements)
      : text_(text), replacements_(replacements) {}

  bool Parse(std::vector<ScriptRoot>* roots) {
    for (;;) {
      Token token;
      if (!Next(&token)) return false;
      if (token.kind == Token::kEnd) return true;
      if (token.kind != Token::kWord) return false;
      ScriptRoot root;
      root.root = RootKey(token.text);
      if (root.root == nullptr) return false;
      if (!Expect(Token::kOpen) || !ParseBody(&root.keys, nullptr)) return false;
      roots->push_back(std::move(root));
    }
  }

 private:
  static HKEY RootKey(const std::wstring& name) {
    if (Is(name, L"HKCR") || Is(name, L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
    if (Is(name, L"HKLM") || Is(name, L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    return nullptr;
  }
  static bool Is(const std::wstring& word, const wchar_t* keyword) {
    return _wcsicmp(word.c_str(), keyword) == 0;
  }
  static bool IsWordCharacter(wchar_t c) {
    return !std::iswspace(static_cast<wint_t>(c)) && c != L'{' && c != L'}' && c != L'=' &&
           c != L'\'';
  }

  // Statements until the closing brace. `values` is null at root level,
  // where named values have no key to go to.
  bool ParseBody(std::vector<ScriptKey>* keys, std::vector<ScriptValue>* values) {
    for (;;) {
      Token token;
      if (!Next(&token)) return false;
      if (token.kind == Token::kClose) return true;
      if (token.kind == Token::kWord && Is(token.text, L"val")) {
        if (values == nullptr) return false;
        ScriptValue value;
        if (!NameToken(&value.name) || !Expect(Token::kEquals) || !ParseData(&value)) {
          return false;
        }
        values->push_back(std::move(value));
        continue;
      }
      ScriptKey key;
      if (token.kind == Token::kWord && Is(token.text, L"NoRemove")) {
        key.mode = KeyMode::kNoRemove;
        if (!NameToken(&key.name)) return false;
      } else if (token.kind == Token::kWord && Is(token.text, L"ForceRemove")) {
        key.mode = KeyMode::kForceRemove;
        if (!NameToken(&key.name)) return false;
      } else if (token.kind == Token::kWord || token.kind == Token::kQuoted) {
        if (!Substitute(token.text, &key.name)) return false;
      } else {
        return false;
      }
      if (key.name.empty()) return false;
      // Optional default value, then optional body.
      Token after;
      if (!Peek(&after)) return false;
      if (after.kind == Token::kEquals) {
        Next(&after);
        ScriptValue value;
        if (!ParseData(&value)) return false;
        key.default_value = std::move(value);
        if (!Peek(&after)) return false;
      }
      if (after.kind == Token::kOpen) {
        Next(&after);
        if (!ParseBody(&key.subkeys, &key.values)) return false;
      }
      keys->push_back(std::move(key));
    }
  }

  bool ParseData(ScriptValue* value) {
    Token type;
    Token data;
    if (!Next(&type) || type.kind != Token::kWord || !Next(&data) ||
        (data.kind != Token::kWord && data.kind != Token::kQuoted)) {
      return false;
    }
    std::wstring text;
    if (!Substitute(data.text, &text)) return false;
    if (Is(type.text, L"s")) {
      value->type = REG_SZ;
      value->text = std::move(text);
      return true;
    }
    if (Is(type.text, L"d")) {
      value->type = REG_DWORD;
      return ParseNumber(text, &value->number);
    }
    return false;
  }

  static bool ParseNumber(const std::wstring& text, DWORD* number) {
    const bool hex = text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
    const std::wstring_view digits = hex ? std::wstring_view(text).substr(2) : text;
    if (digits.empty()) return false;
    unsigned long long value = 0;
    for (wchar_t c : digits) {
      unsigned digit = 0;
      if (c >= L'0' && c <= L'9') {
        digit = static_cast<unsigned>(c - L'0');
      } else if (hex && c >= L'a' && c <= L'f') {
        digit = static_cast<unsigned>(c - L'a' + 10);
      } else if (hex && c >= L'A' && c <= L'F') {
        digit = static_cast<unsigned>(c - L'A' + 10);
      } else {
        return false;
      }
      value = value * (hex ? 16u : 10u) + digit;
      if (value > 0xFFFFFFFFull) return false;
    }
    *number = static_cast<DWORD>(value);
    return true;
  }

  bool NameToken(std::wstring* name) {
    Token token;
    if (!Next(&token) || (token.kind != Token::kWord && token.kind != Token::kQuoted)) {
      return false;
    }
    return Substitute(token.text, name);
  }

  bool Expect(Token::Kind kind) {
    Token token;
    return Next(&token) && token.kind == kind;
  }

  bool Peek(Token* token) {
    const std::size_t saved = pos_;
    const bool ok = Next(token);
    pos_ = saved;
    return ok;
  }

  // False on text that forms no token (an unterminated quote).
  bool Next(Token* token) {
    while (pos_ < text_.size() && std::iswspace(static_cast<wint_t>(text_[pos_]))) ++pos_;
    token->text.clear();
    if (pos_ >= text_.size()) {
      token->kind = Token::kEnd;
      return true;
    }
    const wchar_t c = text_[pos_];
    if (c == L'{' || c == L'}' || c == L'=') {
      token->kind = c == L'{' ? Token::kOpen : c == L'}' ? Token::kClose : Token::kEquals;
      ++pos_;
      return true;
    }
    if (c == L'\'') {
      token->kind = Token::kQuoted;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == L'\'') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == L'\'') {
            token->text += L'\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          return true;
        }
        token->text += text_[pos_++];
      }
    }
    token->kind = Token::kWord;
    while (pos_ < text_.size() && IsWordCharacter(text_[pos_])) token->text += text_[pos_++];
    return true;
  }

  // Replaces %NAME% and %%; false for an unknown name or a lone %.
  bool Substitute(const std::wstring& in, std::wstring* out) const {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'%') {
        *out += in[i];
        continue;
      }
      const std::size_t end = in.find(L'%', i + 1);
      if (end == std::wstring::npos) return false;
      if (end == i + 1) {
        *out += L'%';
      } else {
        const std::wstring* value =
            replacements_.Find(std::wstring_view(in).substr(i + 1, end - i - 1));
        if (value == nullptr) return false;
        *out += *value;
      }
      i = end;
    }
    return true;
  }

  std::wstring_view text_;
  const RegistrarReplacements& replacements_;
  std::size_t pos_ = 0;
};

// --- applying it --------------------------------------------------------------

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

bool IsMissing(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* Put() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LSTATUS SetValue(HKEY key, const ScriptValue& value) {
  const LPCWSTR name = value.name.empty() ? nullptr : value.name.c_str();
  if (value.type == REG_DWORD) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                          sizeof(value.number));
  }
  const std::vector<BYTE> bytes = zx::platform::RegistryStringBytes(value.text);
  return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

HRESULT RegisterKey(HKEY parent, const ScriptKey& key) {
  if (key.mode == KeyMode::kForceRemove) {
    const LSTATUS removed = RegDeleteTreeW(parent, key.name.c_str());
    if (removed != ERROR_SUCCESS && !IsMissing(removed)) return FromStatus(removed);
  }
  KeyHandle handle;
  if (const LSTATUS status =
          RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_WRITE, nullptr, handle.Put(), nullptr);
      status != ERROR_SUCCESS) {
    return FromStatus(status);
  }
  if (key.default_value) {
    if (const LSTATUS status = SetValue(handle.Get(), *key.default_value);
        status != ERROR_SUCCESS) {
      return FromStatus(status);
    }
  }
  for (const ScriptValue& value : key.values) {
    if (const LSTATUS status = SetValue(handle.Get(), value); status != ERROR_SUCCESS) {
      return FromStatus(status);
    }
  }
  for (const ScriptKey& subkey : key.subkeys) {
    if (const HRESULT hr = RegisterKey(handle.Get(), subkey); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnregisterKey(HKEY parent, const ScriptKey& key) {
  if (key.mode == KeyMode::kForceRemove) {
    const LSTATUS removed = RegDeleteTreeW(parent, key.name.c_str());
    return IsMissing(removed) ? S_OK : FromStatus(removed);
  }
  bool keep = key.mode == KeyMode::kNoRemove;
  {
    KeyHandle handle;
    const LSTATUS opened =
        RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE, handle.Put());
    if (IsMissing(opened)) return S_OK;
    if (opened != ERROR_SUCCESS) return FromStatus(opened);
    for (const ScriptKey& subkey : key.subkeys) {
      if (const HRESULT hr = UnregisterKey(handle.Get(), subkey); FAILED(hr)) return hr;
    }
    DWORD subkeys = 0;
    if (const LSTATUS status =
            RegQueryInfoKeyW(handle.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
        status != ERROR_SUCCESS) {
      return FromStatus(status);
    }
    keep = keep || subkeys != 0;
    if (keep) {
      for (const ScriptValue& value : key.values) {
        const LSTATUS status = RegDeleteValueW(handle.Get(), value.name.c_str());
        if (status != ERROR_SUCCESS && !IsMissing(status)) return FromStatus(status);
      }
    }
  }
  if (keep) return S_OK;
  const LSTATUS removed = RegDeleteKeyW(parent, key.name.c_str());
  return IsMissing(removed) ? S_OK : FromStatus(removed);
}

HRESULT Run(std::wstring_view script, const RegistrarReplacements& replacements, bool install) {
  std::vector<ScriptRoot> roots;
  try {
    if (!Parser(script, replacements).Parse(&roots)) return kScriptError;
    for (const ScriptRoot& root : roots) {
      for (const ScriptKey& key : root.keys) {
        const HRESULT hr = install ? RegisterKey(root.root, key) : UnregisterKey(root.root, key);
        if (FAILED(hr)) return hr;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

HRESULT RegisterScript(std::wstring_view script, const RegistrarReplacements& replacements) {
  return Run(script, replacements, true);
}

HRESULT UnregisterScript(std::wstring_view script, const RegistrarReplacements& replacements) {
  return Run(script, replacements, false);
}

}  // namespace zx::resources
