#include "compat/wmi/mof/mof_lexer.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "compat/win32/text.h"

namespace zx::wmi::mof {
namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
int HexDigit(wchar_t c) {
  if (IsDigit(c)) return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

std::string Describe(wchar_t c) {
  char buffer[32];
  auto code = static_cast<std::uint32_t>(c);
  if (code > 0x20 && code < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", static_cast<char>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "U+%04X", code);
  }
  return buffer;
}

// Position of a byte offset in not yet decoded text, for decoding errors.
void PositionOf(std::string_view bytes, std::size_t offset, int* line, int* column) {
  int l = 1;
  int c = 1;
  for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\n') {
      ++l;
      c = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++c;
    }
  }
  *line = l;
  *column = c;
}

bool DecodeUtf8(std::string_view bytes, std::wstring* out, int* line, int* column) {
  std::size_t i = 0;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  out->clear();
  out->reserve(bytes.size() - i);
  while (i < bytes.size()) {
    const text::Utf8Sequence sequence = text::ReadUtf8Sequence(bytes, i);
    if (!sequence.valid) {
      PositionOf(bytes, i, line, column);
      return false;
    }
    out->push_back(static_cast<wchar_t>(sequence.code));
    i += sequence.length;
  }
  return true;
}

bool DecodeUtf16(std::string_view bytes, bool big_endian, std::wstring* out, int* line,
                 int* column) {
  out->clear();
  int l = 1;
  int c = 1;
  auto unit = [&](std::size_t at) {
    auto b0 = static_cast<unsigned char>(bytes[at]);
    auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? static_cast<std::uint32_t>((b0 << 8) | b1)
                      : static_cast<std::uint32_t>((b1 << 8) | b0);
  };
  auto fail = [&] {
    *line = l;
    *column = c;
    return false;
  };
  std::size_t i = 2;  // after the byte-order mark
  while (i + 1 < bytes.size()) {
    std::uint32_t code = unit(i);
    i += 2;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= bytes.size()) return fail();
      std::uint32_t low = unit(i);
      if (low < 0xDC00 || low > 0xDFFF) return fail();
      i += 2;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail();
    }
    out->push_back(static_cast<wchar_t>(code));
    if (code == L'\n') {
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  if (i != bytes.size()) return fail();  // an odd final byte
  return true;
}

}  // namespace

bool IsMofNameStart(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
         (static_cast<std::uint32_t>(c) >= 0x80u && c != 0xFEFF);
}
bool IsMofNameChar(wchar_t c) { return IsMofNameStart(c) || IsDigit(c); }

bool DecodeMofText(std::string_view bytes, std::wstring* out, int* line, int* column) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return DecodeUtf16(bytes, false, out, line, column);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return DecodeUtf16(bytes, true, out, line, column);
  }
  return DecodeUtf8(bytes, out, line, column);
}

void Lexer::Advance() {
  if (AtEnd()) return;
  if (text_[pos_] == L'\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

bool Lexer::SkipBlanksAndComments(std::string* error, int* line, int* column) {
  for (;;) {
    wchar_t c = Peek();
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v' ||
        c == 0xFEFF) {
      if (AtEnd()) return true;
      Advance();
    } else if (c == L'/' && Peek(1) == L'/') {
      while (!AtEnd() && Peek() != L'\n') Advance();
    } else if (c == L'/' && Peek(1) == L'*') {
      *line = line_;
      *column = column_;
      Advance();
      Advance();
      for (;;) {
        if (AtEnd()) {
          *error = "unterminated comment";
          return false;
        }
        if (Peek() == L'*' && Peek(1) == L'/') {
          Advance();
          Advance();
          break;
        }
        Advance();
      }
    } else {
      return true;
    }
  }
}

bool Lexer::Next(Token* token, std::string* error, int* line, int* column) {
  if (!SkipBlanksAndComments(error, line, column)) return false;
  *token = Token{};
  token->line = line_;
  token->column = column_;
  *line = line_;
  *column = column_;
  if (AtEnd()) {
    token->kind = TokenKind::End;
    return true;
  }
  wchar_t c = Peek();
  if (IsMofNameStart(c)) {
    std::size_t start = pos_;
    while (!AtEnd() && IsMofNameChar(Peek())) Advance();
    token->kind = TokenKind::Identifier;
    token->text.assign(text_.substr(start, pos_ - start));
    return true;
  }
  if (IsDigit(c) || (c == L'.' && IsDigit(Peek(1)))) return ReadNumber(token, error);
  if (c == L'"') {
    token->kind = TokenKind::String;
    return ReadQuoted(L'"', &token->text, error, line, column);
  }
  if (c == L'\'') {
    token->kind = TokenKind::Char16;
    if (!ReadQuoted(L'\'', &token->text, error, line, column)) return false;
    if (token->text.size() != 1) {
      *line = token->line;
      *column = token->column;
      *error = "a char16 literal holds exactly one character";
      return false;
    }
    return true;
  }
  if (c == L'$') {
    Advance();
    if (!IsMofNameStart(Peek())) {
      *error = "expected an alias name after '$'";
      return false;
    }
    std::size_t start = pos_;
    while (!AtEnd() && IsMofNameChar(Peek())) Advance();
    token->kind = TokenKind::Alias;
    token->text.assign(text_.substr(start, pos_ - start));
    return true;
  }
  static constexpr std::wstring_view kPunct = L"{}[]();,:=#-+";
  if (kPunct.find(c) != std::wstring_view::npos) {
    Advance();
    token->kind = TokenKind::Punct;
    token->punct = c;
    return true;
  }
  *error = "unexpected character " + Describe(c);
  return false;
}

bool Lexer::ReadNumber(Token* token, std::string* error) {
  std::size_t start = pos_;
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  if (Peek() == L'0' && (Peek(1) == L'x' || Peek(1) == L'X')) {
    Advance();
    Advance();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (HexDigit(Peek()) >= 0) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        return fail("integer literal out of range");
      }
      value = (value << 4) | static_cast<std::uint64_t>(HexDigit(Peek()));
      ++digits;
      Advance();
    }
    if (digits == 0) return fail("expected hexadecimal digits after '0x'");
    if (IsMofNameChar(Peek()) || Peek() == L'.') return fail("bad character in a number");
    token->kind = TokenKind::Integer;
    token->base = IntegerBase::Hex;
    token->magnitude = value;
    return true;
  }
  while (IsDigit(Peek())) Advance();
  bool real = false;
  if (Peek() == L'.') {
    if (!IsDigit(Peek(1))) return fail("expected digits after '.'");
    real = true;
    Advance();
    while (IsDigit(Peek())) Advance();
  }
  if ((Peek() == L'e' || Peek() == L'E') &&
      (IsDigit(Peek(1)) || ((Peek(1) == L'+' || Peek(1) == L'-') && IsDigit(Peek(2))))) {
    real = true;
    Advance();
    if (Peek() == L'+' || Peek() == L'-') Advance();
    while (IsDigit(Peek())) Advance();
  }
  std::wstring_view digits = text_.substr(start, pos_ - start);
  if (real) {
    if (IsMofNameChar(Peek()) || Peek() == L'.') return fail("bad character in a number");
    std::string narrow(digits.begin(), digits.end());  // ASCII digits only
    double value = 0;
    auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    if (ec != std::errc() || end != narrow.data() + narrow.size()) {
      return fail("real literal out of range");
    }
    token->kind = TokenKind::Real;
    token->real = value;
    return true;
  }
  unsigned radix = 10;
  token->base = IntegerBase::Decimal;
  if ((Peek() == L'b' || Peek() == L'B') && !IsMofNameChar(Peek(1))) {
    for (wchar_t d : digits) {
      if (d != L'0' && d != L'1') return fail("a binary literal holds only 0 and 1");
    }
    Advance();
    radix = 2;
    token->base = IntegerBase::Binary;
  } else if (digits.size() > 1 && digits[0] == L'0') {
    // DSP0004: a leading zero makes an octal literal.
    for (wchar_t d : digits) {
      if (d > L'7') return fail("an octal literal holds only the digits 0 to 7");
    }
    radix = 8;
    token->base = IntegerBase::Octal;
  }
  if (IsMofNameChar(Peek()) || Peek() == L'.') return fail("bad character in a number");
  std::uint64_t value = 0;
  for (wchar_t d : digits) {
    auto digit = static_cast<std::uint64_t>(d - L'0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) {
      return fail("integer literal out of range");
    }
    value = value * radix + digit;
  }
  token->kind = TokenKind::Integer;
  token->magnitude = value;
  return true;
}

bool Lexer::ReadQuoted(wchar_t quote, std::wstring* out, std::string* error, int* line,
                       int* column) {
  int start_line = line_;
  int start_column = column_;
  Advance();  // opening quote
  for (;;) {
    if (AtEnd() || Peek() == L'\n') {
      *line = start_line;
      *column = start_column;
      *error = quote == L'"' ? "unterminated string literal" : "unterminated char16 literal";
      return false;
    }
    wchar_t c = Peek();
    if (c == quote) {
      Advance();
      return true;
    }
    if (c != L'\\') {
      out->push_back(c);
      Advance();
      continue;
    }
    *line = line_;
    *column = column_;
    Advance();
    if (AtEnd() || Peek() == L'\n') continue;  // reported as unterminated above
    wchar_t e = Peek();
    switch (e) {
      case L'b':
        out->push_back(L'\b');
        break;
      case L't':
        out->push_back(L'\t');
        break;
      case L'n':
        out->push_back(L'\n');
        break;
      case L'f':
        out->push_back(L'\f');
        break;
      case L'r':
        out->push_back(L'\r');
        break;
      case L'"':
      case L'\'':
      case L'\\':
        out->push_back(e);
        break;
      case L'x':
      case L'X': {
        Advance();
        std::uint32_t value = 0;
        int digits = 0;
        while (digits < 4 && HexDigit(Peek()) >= 0) {
          value = (value << 4) | static_cast<std::uint32_t>(HexDigit(Peek()));
          ++digits;
          Advance();
        }
        if (digits == 0) {
          *error = "expected hexadecimal digits after '\\x'";
          return false;
        }
        out->push_back(static_cast<wchar_t>(value));
        continue;  // already past the digits
      }
      default:
        if (e > 0x20 && e < 0x7F) {
          *error = std::string("unknown escape sequence '\\") + static_cast<char>(e) + "'";
        } else {
          *error = "unknown escape sequence: '\\' followed by " + Describe(e);
        }
        return false;
    }
    Advance();
  }
}

}  // namespace zx::wmi::mof
