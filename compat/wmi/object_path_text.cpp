/*
 * Turns object path text into an ObjectPath and back, and compares two such paths. A parser with a
 * single cursor reads server, namespaces, class name and keys in that order, fills a local path
 * and hands it over only when the whole text is used up. Key values go through the PathKey
 * factories, which keep kind, text, number and CIM type in step for parsed and caller-built keys
 * alike. The writers use one fixed spelling, with backslashes between names and double quotes
 * around text. Comparison works on the parsed form, not the text.
 */
#include "compat/wmi/object_path_text.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "compat/com/hresult.h"
#include "compat/win32/text.h"

namespace zx::wmi {
namespace {

constexpr std::uint64_t kInt32Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::uint64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kInt64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
// Identifier characters: ASCII letters, digits and '_', and every character
// outside ASCII (CIM names may use any Unicode letter, DSP0004 "IDENTIFIER").
bool IsNameChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || IsDigit(c) || c == L'_' ||
         static_cast<std::uint32_t>(c) >= 0x80u;
}
// A server name is a host name, an IPv4 address or "."; anything that would
// end it or start another part of the path is refused.
bool IsServerChar(wchar_t c) {
  return !IsSeparator(c) && !IsSpace(c) && c != L':' && c != L'"' && c != L'\'' && c != L'=' &&
         c != L',' && c != L'@' && c != L'[' && c != L']' && c != 0;
}

// Works on a view, so the caller's text must outlive the parser. Each step starts at pos_ and
// moves it past what it accepted. Parse does not reset pos_, so one object serves one Parse call.
class PathParser {
 public:
  explicit PathParser(std::wstring_view text) : text_(text) {}

  bool Parse(ObjectPath* out) {
    if (text_.size() > kMaxObjectPathLength) return Fail(L"path text is too long");
    for (wchar_t c : text_) {
      // Peek returns NUL for the end of the text; with real NULs refused here, that answer has one
      // meaning in the later steps.
      if (c == 0) return Fail(L"path text holds a NUL character");
    }
    // Blanks around the whole text are ignored (text pasted from a
    // command line or an XML attribute often carries them).
    while (!text_.empty() && IsSpace(text_.front())) text_.remove_prefix(1);
    while (!text_.empty() && IsSpace(text_.back())) text_.remove_suffix(1);
    if (text_.empty()) return Fail(L"empty path");

    ObjectPath path;
    // Two leading separators of either kind, even mixed, announce a server, and at least one
    // namespace must follow it: "\\HOST" alone is refused.
    if (text_.size() >= 2 && IsSeparator(text_[0]) && IsSeparator(text_[1])) {
      pos_ = 2;
      if (!ParseServer(&path.server)) return false;
      if (!At(IsSeparator)) return Fail(L"expected '\\' and a namespace after the server name");
      ++pos_;
      if (!ParseNamespaces(&path.namespaces)) return false;
      if (AtEnd()) return Finish(std::move(path), out);
      if (Peek() != L':') return Fail(L"expected ':' or the end after the namespace");
      ++pos_;
    } else {
      // Without a server the text starts either with a namespace
      // ("root\QRT", "root:Class") or with the class name.
      std::size_t name_end = pos_;
      while (name_end < text_.size() && IsNameChar(text_[name_end])) ++name_end;
      // The character after the first name decides: ':' in "root:Class" makes it a namespace,
      // while '.' in "Class.A=1" leaves pos_ at the start for ParseRelative. A lone "root"
      // therefore reads as a class name, which SplitNamespace allows for.
      if (name_end < text_.size() && (IsSeparator(text_[name_end]) || text_[name_end] == L':')) {
        if (!ParseNamespaces(&path.namespaces)) return false;
        if (AtEnd()) return Finish(std::move(path), out);
        if (Peek() != L':') return Fail(L"expected ':' or the end after the namespace");
        ++pos_;
      }
    }
    if (!ParseRelative(&path)) return false;
    return Finish(std::move(path), out);
  }

  const std::wstring& error() const { return error_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  wchar_t Peek() const { return AtEnd() ? L'\0' : text_[pos_]; }
  bool At(bool (*pred)(wchar_t)) const { return !AtEnd() && pred(text_[pos_]); }
  void SkipSpaces() {
    while (At(IsSpace)) ++pos_;
  }

  // The position is 1-based and counts in the trimmed text. Steps that first set pos_ back make
  // the message point at the start of the bad value.
  bool Fail(std::wstring_view what) {
    error_ = std::wstring(what) + L" at character " + std::to_wstring(pos_ + 1);
    return false;
  }

  // Whatever the steps left unread is an error; this is what refuses Class="a",B=1, since the
  // unnamed form stops after its one value. *out is written only past this check.
  bool Finish(ObjectPath path, ObjectPath* out) {
    if (!AtEnd()) return Fail(L"unexpected character");
    *out = std::move(path);
    return true;
  }

  // Takes the longest run of name characters. Class and key names set identifier and so may not
  // start with a digit; namespace names may, as in "root\2nd".
  bool ParseName(std::wstring* out, bool identifier, const wchar_t* what) {
    std::size_t start = pos_;
    while (At(IsNameChar)) ++pos_;
    if (pos_ == start) return Fail(std::wstring(L"expected ") + what);
    if (identifier && IsDigit(text_[start])) {
      pos_ = start;
      return Fail(std::wstring(what) + L" cannot start with a digit");
    }
    out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool ParseServer(std::wstring* out) {
    std::size_t start = pos_;
    // Brackets are needed because ':' otherwise ends a server name. They stay in the stored name,
    // so a written path can be parsed again.
    if (Peek() == L'[') {  // IPv6 literal: "\\[::1]\root"
      while (!AtEnd() && Peek() != L']') {
        wchar_t c = Peek();
        if (!(IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || c == L':' ||
              c == L'.' || c == L'[')) {
          return Fail(L"bad character in an IPv6 server address");
        }
        ++pos_;
      }
      if (AtEnd()) return Fail(L"unterminated '[' in the server name");
      ++pos_;
    } else {
      while (At(IsServerChar)) ++pos_;
    }
    if (pos_ == start) return Fail(L"expected a server name after '\\\\'");
    out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool ParseNamespaces(std::vector<std::wstring>* out) {
    for (;;) {
      if (out->size() >= kMaxPathNamespaces) return Fail(L"too many namespace levels");
      std::wstring name;
      if (!ParseName(&name, false, L"a namespace name")) return false;
      out->push_back(std::move(name));
      if (!At(IsSeparator)) return true;
      ++pos_;
    }
  }

  // After the class name come three possible endings: nothing, '=' with '@' or one unnamed value,
  // or '.' with a key list. Text left over after a complete form is for Finish to refuse.
  bool ParseRelative(ObjectPath* path) {
    if (!ParseName(&path->class_name, true, L"a class name")) return false;
    SkipSpaces();
    if (AtEnd()) return true;
    if (Peek() == L'=') {
      ++pos_;
      SkipSpaces();
      if (Peek() == L'@') {
        ++pos_;
        path->singleton = true;
        SkipSpaces();
        return true;
      }
      // The unnamed single-key form Class="v" (a class with one key).
      PathKey key;
      if (!ParseValue(&key)) return false;
      path->keys.push_back(std::move(key));
      SkipSpaces();
      return true;
    }
    if (Peek() != L'.') return Fail(L"expected '.', '=' or the end after the class name");
    ++pos_;
    for (;;) {
      if (path->keys.size() >= kMaxPathKeys) return Fail(L"too many keys");
      SkipSpaces();
      PathKey key;
      if (!ParseName(&key.name, true, L"a key name")) return false;
      SkipSpaces();
      if (Peek() != L'=') return Fail(L"expected '=' after the key name");
      ++pos_;
      SkipSpaces();
      if (!ParseValue(&key)) return false;
      path->keys.push_back(std::move(key));
      SkipSpaces();
      if (Peek() != L',') return true;
      ++pos_;
    }
  }

  // Chooses the reader by the first character. key->name is already set by the caller and must
  // survive, so each reader moves it into the factory call that replaces *key.
  bool ParseValue(PathKey* key) {
    wchar_t c = Peek();
    if (c == L'"' || c == L'\'') return ParseQuoted(key, c);
    if (c == L'-' || IsDigit(c)) return ParseInteger(key);
    if (IsNameChar(c)) {
      std::size_t start = pos_;
      while (At(IsNameChar)) ++pos_;
      std::wstring_view word = text_.substr(start, pos_ - start);
      if (zx::text::EqualsIgnoreCase(word, L"TRUE") || zx::text::EqualsIgnoreCase(word, L"FALSE")) {
        bool value = zx::text::EqualsIgnoreCase(word, L"TRUE");
        *key = PathKey::Boolean(std::move(key->name), value);
        return true;
      }
      pos_ = start;
      return Fail(L"expected a quoted text, an integer, TRUE or FALSE as key value");
    }
    return Fail(L"expected a key value");
  }

  // Ends at the next unescaped quote of the same kind; the other kind is ordinary text, so 'a"b'
  // gives a"b.
  bool ParseQuoted(PathKey* key, wchar_t quote) {
    std::size_t start = pos_;
    ++pos_;
    std::wstring value;
    for (;;) {
      if (AtEnd()) {
        pos_ = start;
        return Fail(L"unterminated quoted value");
      }
      wchar_t c = text_[pos_++];
      if (c == quote) break;
      if (c == L'\\') {
        if (AtEnd()) {
          pos_ = start;
          return Fail(L"unterminated quoted value");
        }
        c = text_[pos_++];
      }
      value.push_back(c);
    }
    *key = PathKey::String(std::move(key->name), std::move(value));
    return true;
  }

  bool ParseInteger(PathKey* key) {
    std::size_t start = pos_;
    bool negative = false;
    if (Peek() == L'-') {
      negative = true;
      ++pos_;
    }
    if (!At(IsDigit)) return Fail(L"expected digits");
    std::uint64_t magnitude = 0;
    while (At(IsDigit)) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - L'0');
      // Tests before multiplying whether the next digit still fits. With magnitude
      // 1844674407370955161 the digit 5 passes, as (max - 5) / 10 is exactly that number, while
      // for 6 the quotient is one lower and the value is refused.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        pos_ = start;
        return Fail(L"integer key value out of range");
      }
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    if (At(IsNameChar) || Peek() == L'.') return Fail(L"bad character in an integer key value");
    if (negative) {
      // The negative side reaches one further: 9223372036854775808 is allowed and becomes
      // INT64_MIN. It has its own case below because that magnitude does not fit int64 before
      // negation.
      if (magnitude > kInt64Max + 1) {
        pos_ = start;
        return Fail(L"integer key value out of range");
      }
      // -0 is 0.
      std::int64_t value = magnitude == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
      *key = PathKey::Signed(std::move(key->name), value);
    } else {
      *key = PathKey::Unsigned(std::move(key->name), magnitude);
    }
    return true;
  }

  std::wstring_view text_;
  std::size_t pos_ = 0;
  std::wstring error_;
};

// String and Reference count as one kind because a path used as a key value is written quoted and
// parses back as String. Integers of different kinds are unequal; the factories store non-negative
// numbers as UnsignedInt, so 5 has one form.
bool SameKeyValue(const PathKey& a, const PathKey& b) {
  auto textual = [](const PathKey& k) {
    return k.kind == PathKeyKind::String || k.kind == PathKeyKind::Reference;
  };
  if (textual(a) || textual(b)) return textual(a) && textual(b) && a.text == b.text;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PathKeyKind::SignedInt:
      return a.sint == b.sint;
    case PathKeyKind::UnsignedInt:
      return a.uint == b.uint;
    case PathKeyKind::Boolean:
      return a.boolean == b.boolean;
    default:
      return false;
  }
}

}  // namespace

// The negative side holds one more value: -2147483648 is sint32 and -2147483649 sint64. Without a
// sign, 2147483648 is uint32 and 4294967296 sint64. The tests depend on their rising order.
int IntegerKeyCimType(bool negative, std::uint64_t magnitude) {
  if (negative) return magnitude <= kInt32Max + 1 ? kPathCimSint32 : kPathCimSint64;
  if (magnitude <= kInt32Max) return kPathCimSint32;
  if (magnitude <= kUint32Max) return kPathCimUint32;
  if (magnitude <= kInt64Max) return kPathCimSint64;
  return kPathCimUint64;
}

PathKey PathKey::String(std::wstring name, std::wstring value) {
  PathKey key;
  key.name = std::move(name);
  key.kind = PathKeyKind::String;
  key.text = std::move(value);
  key.cim_type = kPathCimString;
  return key;
}

PathKey PathKey::Reference(std::wstring name, std::wstring path) {
  PathKey key = String(std::move(name), std::move(path));
  key.kind = PathKeyKind::Reference;
  key.cim_type = kPathCimReference;
  return key;
}

PathKey PathKey::Signed(std::wstring name, std::int64_t value) {
  // Zero and above go to Unsigned, so Signed(5) and Unsigned(5) give identical keys, and -0 parses
  // to the same key as 0.
  if (value >= 0) return Unsigned(std::move(name), static_cast<std::uint64_t>(value));
  PathKey key;
  key.name = std::move(name);
  key.kind = PathKeyKind::SignedInt;
  key.sint = value;
  key.text = std::to_wstring(value);
  // Magnitude of a negative value without overflowing at INT64_MIN.
  std::uint64_t magnitude = static_cast<std::uint64_t>(-(value + 1)) + 1;
  key.cim_type = IntegerKeyCimType(true, magnitude);
  return key;
}

PathKey PathKey::Unsigned(std::wstring name, std::uint64_t value) {
  PathKey key;
  key.name = std::move(name);
  key.kind = PathKeyKind::UnsignedInt;
  key.uint = value;
  // sint mirrors the value only while it fits; above INT64_MAX it is 0, so readers of this kind
  // must take uint.
  key.sint = value <= kInt64Max ? static_cast<std::int64_t>(value) : 0;
  key.text = std::to_wstring(value);
  key.cim_type = IntegerKeyCimType(false, value);
  return key;
}

PathKey PathKey::Boolean(std::wstring name, bool value) {
  PathKey key;
  key.name = std::move(name);
  key.kind = PathKeyKind::Boolean;
  key.boolean = value;
  key.text = value ? L"TRUE" : L"FALSE";
  key.cim_type = kPathCimBoolean;
  return key;
}

std::wstring ObjectPath::NamespaceText() const {
  std::wstring out;
  for (const auto& ns : namespaces) {
    if (!out.empty()) out += L'\\';
    out += ns;
  }
  return out;
}

HRESULT ParseObjectPath(std::wstring_view text, ObjectPath* out) {
  return ParseObjectPath(text, out, nullptr);
}

HRESULT ParseObjectPath(std::wstring_view text, ObjectPath* out, std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  try {
    PathParser parser(text);
    if (parser.Parse(out)) {
      if (error) error->clear();
      return S_OK;
    }
    if (error) *error = parser.error();
    return WBEM_E_INVALID_OBJECT_PATH;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

bool SplitNamespace(std::wstring_view text, std::vector<std::wstring>* out) {
  if (out == nullptr) return false;
  ObjectPath path;
  if (FAILED(ParseObjectPath(text, &path))) return false;
  if (path.IsNamespaceOnly()) {
    *out = std::move(path.namespaces);
    return true;
  }
  // A single plain name ("root") reads as a class path; as a namespace it is
  // the one component.
  if (path.IsClassPath() && path.server.empty() && path.namespaces.empty()) {
    *out = {std::move(path.class_name)};
    return true;
  }
  return false;
}

// Each '"' and '\' grows to two characters: a"b becomes "a\"b", which ParseQuoted turns back into
// a"b.
std::wstring QuotePathValue(std::wstring_view value) {
  std::wstring out;
  out.reserve(value.size() + 2);
  out += L'"';
  for (wchar_t c : value) {
    if (c == L'"' || c == L'\\') out += L'\\';
    out += c;
  }
  out += L'"';
  return out;
}

std::wstring FormatPathKeyValue(const PathKey& key) {
  switch (key.kind) {
    case PathKeyKind::String:
    case PathKeyKind::Reference:
      return QuotePathValue(key.text);
    case PathKeyKind::SignedInt:
      return std::to_wstring(key.sint);
    case PathKeyKind::UnsignedInt:
      return std::to_wstring(key.uint);
    case PathKeyKind::Boolean:
      return key.boolean ? L"TRUE" : L"FALSE";
  }
  return {};
}

std::wstring FormatRelativePath(const ObjectPath& path) {
  std::wstring out = path.class_name;
  if (path.singleton) return out + L"=@";
  // A single key without a name needs the Class="v" form; written as a key list, its empty name
  // could not be parsed again.
  if (path.keys.size() == 1 && path.keys[0].name.empty()) {
    return out + L"=" + FormatPathKeyValue(path.keys[0]);
  }
  for (std::size_t i = 0; i < path.keys.size(); ++i) {
    out += i == 0 ? L'.' : L',';
    out += path.keys[i].name;
    out += L'=';
    out += FormatPathKeyValue(path.keys[i]);
  }
  return out;
}

std::wstring FormatObjectPath(const ObjectPath& path) {
  std::wstring out;
  // A server alone names nothing a path can reach: it is written only in
  // front of a namespace.
  if (path.HasServer() && !path.namespaces.empty()) {
    out += L"\\\\";
    out += path.server;
    out += L'\\';
  }
  out += path.NamespaceText();
  if (!path.class_name.empty()) {
    if (!out.empty()) out += L':';
    out += FormatRelativePath(path);
  }
  return out;
}

// Servers compare as text, so a path without one differs from a path with ".". An unnamed key
// matches only another unnamed key: Class="v" and Class.K="v" are not the same here.
bool SameObjectPath(const ObjectPath& a, const ObjectPath& b) {
  using zx::text::EqualsIgnoreCase;
  if (!EqualsIgnoreCase(a.server, b.server)) return false;
  if (a.namespaces.size() != b.namespaces.size()) return false;
  for (std::size_t i = 0; i < a.namespaces.size(); ++i) {
    if (!EqualsIgnoreCase(a.namespaces[i], b.namespaces[i])) return false;
  }
  if (!EqualsIgnoreCase(a.class_name, b.class_name)) return false;
  if (a.singleton != b.singleton || a.keys.size() != b.keys.size()) return false;
  // Lets each key of b be matched once. Without it, A=1,A=1 would equal A=1,A=2, as both keys of a
  // would find the same partner.
  std::vector<bool> used(b.keys.size(), false);
  for (const auto& key : a.keys) {
    bool found = false;
    for (std::size_t j = 0; j < b.keys.size(); ++j) {
      if (!used[j] && EqualsIgnoreCase(key.name, b.keys[j].name) && SameKeyValue(key, b.keys[j])) {
        used[j] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace zx::wmi
