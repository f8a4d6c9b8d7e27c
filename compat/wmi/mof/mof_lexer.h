// Tokens of MOF text (DMTF DSP0004 lexical rules): identifiers, integer and
// real literals, string and char16 literals with their escapes resolved,
// aliases and punctuation. Comments and blanks are skipped here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zx::wmi::mof {

enum class TokenKind {
  End,
  Identifier,  // also keywords (class, instance, TRUE, ...): the parser decides
  Integer,     // magnitude only; a sign is a separate Punct token
  Real,
  String,
  Char16,
  Alias,  // $Name; text without '$'
  Punct,  // one of { } [ ] ( ) ; , : = # - +
};

enum class IntegerBase { Decimal, Hex, Octal, Binary };

struct Token {
  TokenKind kind = TokenKind::End;
  wchar_t punct = 0;
  std::wstring text;  // identifier, string contents, char, alias name
  std::uint64_t magnitude = 0;
  IntegerBase base = IntegerBase::Decimal;
  double real = 0.0;
  int line = 0;
  int column = 0;
};

// Reads decoded text one token at a time. The text is not copied: it must
// outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::wstring_view text) : text_(text) {}

  // The next token, or false with a message and the position of the fault.
  bool Next(Token* token, std::string* error, int* line, int* column);

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  wchar_t Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : L'\0';
  }
  void Advance();
  bool SkipBlanksAndComments(std::string* error, int* line, int* column);
  bool ReadNumber(Token* token, std::string* error);
  bool ReadQuoted(wchar_t quote, std::wstring* out, std::string* error, int* line, int* column);

  std::wstring_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Decodes the bytes of a MOF file: UTF-8 (an optional byte-order mark is
// skipped) or UTF-16 with a byte-order mark. False on a malformed sequence,
// with its line and column.
bool DecodeMofText(std::string_view bytes, std::wstring* out, int* line, int* column);

bool IsMofNameStart(wchar_t c);
bool IsMofNameChar(wchar_t c);

}  // namespace zx::wmi::mof
