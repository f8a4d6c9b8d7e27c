#include "compat/wmi/wql.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "compat/com/hresult.h"
#include "compat/win32/text.h"

namespace zx::wmi {
namespace {

using zx::text::EqualsIgnoreCase;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsNameStart(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' ||
         static_cast<std::uint32_t>(c) >= 0x80u;
}
bool IsNameChar(wchar_t c) { return IsNameStart(c) || IsDigit(c); }
bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}
int HexDigit(wchar_t c) {
  if (IsDigit(c)) return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

constexpr std::wstring_view kKeywords[] = {L"SELECT", L"FROM", L"WHERE", L"AND",
                                           L"OR",     L"NOT",  L"IS",    L"ISA",
                                           L"NULL",   L"TRUE", L"FALSE", L"LIKE"};
bool IsKeyword(std::wstring_view word) {
  for (auto k : kKeywords) {
    if (EqualsIgnoreCase(word, k)) return true;
  }
  return false;
}

struct Token {
  enum class Kind { End, Name, Literal, Op, Punct };
  Kind kind = Kind::End;
  std::wstring text;  // Name: the name; Punct: the character
  WqlValue literal;   // Literal
  WqlOp op = WqlOp::Equal;
  std::size_t offset = 0;
};

class WqlParser {
 public:
  explicit WqlParser(std::wstring_view text) : text_(text) {}

  bool Parse(WqlQuery* out) {
    if (text_.size() > kMaxWqlLength) return FailAt(0, L"query text is too long");
    if (!Next()) return false;
    WqlQuery q;
    if (!IsWord(L"SELECT")) {
      if (IsWord(L"ASSOCIATORS") || IsWord(L"REFERENCES")) {
        return Fail(L"only SELECT queries are supported");
      }
      return Fail(L"expected SELECT");
    }
    if (!Next()) return false;
    if (IsPunct(L'*')) {
      q.select_all = true;
      if (!Next()) return false;
    } else {
      for (;;) {
        std::wstring name;
        if (!TakeName(&name, L"a property name or '*' after SELECT")) return false;
        q.properties.push_back(std::move(name));
        if (!IsPunct(L',')) break;
        if (!Next()) return false;
      }
    }
    if (!IsWord(L"FROM")) return Fail(L"expected FROM");
    if (!Next()) return false;
    if (!TakeName(&q.class_name, L"a class name after FROM")) return false;
    q.meta_class = EqualsIgnoreCase(q.class_name, L"meta_class");
    if (IsWord(L"WITHIN")) {
      if (!Next()) return false;
      if (!TakeInterval(&q.within)) return false;
    }
    if (IsWord(L"GROUP") || IsWord(L"HAVING")) return Fail(L"GROUP and HAVING are not supported");
    if (tok_.kind != Token::Kind::End) {
      if (!IsWord(L"WHERE")) return Fail(L"expected WHERE or the end of the query");
      if (!Next()) return false;
      if (!ParseOr(0, &q.where)) return false;
      q.has_where = true;
      if (tok_.kind != Token::Kind::End) return Fail(L"unexpected text after the condition");
    }
    if (q.meta_class && q.has_where && q.where.kind == Condition::Kind::Compare &&
        q.where.op == WqlOp::Equal && EqualsIgnoreCase(q.where.property, L"__CLASS") &&
        std::holds_alternative<std::wstring>(q.where.literal)) {
      q.meta_class_name = std::get<std::wstring>(q.where.literal);
    }
    *out = std::move(q);
    return true;
  }

  const std::wstring& error() const { return error_; }

 private:
  bool FailAt(std::size_t offset, std::wstring_view what) {
    error_ = std::wstring(what) + L" at character " + std::to_wstring(offset + 1);
    return false;
  }
  bool Fail(std::wstring_view what) { return FailAt(tok_.offset, what); }

  bool IsWord(std::wstring_view word) const {
    return tok_.kind == Token::Kind::Name && EqualsIgnoreCase(tok_.text, word);
  }
  bool IsPunct(wchar_t c) const {
    return tok_.kind == Token::Kind::Punct && tok_.text.size() == 1 && tok_.text[0] == c;
  }
  bool TakeInterval(std::optional<double>* out) {
    if (tok_.kind != Token::Kind::Literal)
      return Fail(L"expected a number of seconds after WITHIN");
    double seconds = 0;
    if (const auto* i = std::get_if<std::int64_t>(&tok_.literal)) {
      seconds = static_cast<double>(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&tok_.literal)) {
      seconds = static_cast<double>(*u);
    } else if (const auto* d = std::get_if<double>(&tok_.literal)) {
      seconds = *d;
    } else {
      return Fail(L"expected a number of seconds after WITHIN");
    }
    if (!(seconds > 0) || !std::isfinite(seconds)) {
      return Fail(L"WITHIN needs a positive number of seconds");
    }
    *out = seconds;
    return Next();
  }

  bool TakeName(std::wstring* out, std::wstring_view what) {
    if (tok_.kind != Token::Kind::Name || IsKeyword(tok_.text)) {
      return Fail(L"expected " + std::wstring(what));
    }
    *out = tok_.text;
    return Next();
  }

  // ---- lexer ----
  bool Next() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    tok_ = Token{};
    tok_.offset = pos_;
    if (pos_ >= text_.size()) return true;
    wchar_t c = text_[pos_];
    if (IsNameStart(c)) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
      // Embedded.Property: one name reaching into an embedded object.
      while (pos_ + 1 < text_.size() && text_[pos_] == L'.' && IsNameStart(text_[pos_ + 1])) {
        ++pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
      }
      std::wstring_view word = text_.substr(start, pos_ - start);
      if (EqualsIgnoreCase(word, L"TRUE") || EqualsIgnoreCase(word, L"FALSE")) {
        tok_.kind = Token::Kind::Literal;
        tok_.literal = EqualsIgnoreCase(word, L"TRUE");
      } else if (EqualsIgnoreCase(word, L"NULL")) {
        tok_.kind = Token::Kind::Literal;
        tok_.literal = std::monostate{};
        tok_.text = L"NULL";
      } else {
        tok_.kind = Token::Kind::Name;
        tok_.text.assign(word);
      }
      return true;
    }
    if (IsDigit(c) || ((c == L'-' || c == L'.') && pos_ + 1 < text_.size() &&
                       (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == L'.'))) {
      return ReadNumber();
    }
    if (c == L'"' || c == L'\'') return ReadString(c);
    auto op = [&](WqlOp value, std::size_t length) {
      tok_.kind = Token::Kind::Op;
      tok_.op = value;
      tok_.text.assign(text_.substr(pos_, length));
      pos_ += length;
      return true;
    };
    wchar_t n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : L'\0';
    switch (c) {
      case L'=':
        return op(WqlOp::Equal, 1);
      case L'<':
        if (n == L'>') return op(WqlOp::NotEqual, 2);
        if (n == L'=') return op(WqlOp::LessEqual, 2);
        return op(WqlOp::Less, 1);
      case L'>':
        if (n == L'=') return op(WqlOp::GreaterEqual, 2);
        return op(WqlOp::Greater, 1);
      case L'!':
        if (n == L'=') return op(WqlOp::NotEqual, 2);
        break;
      case L'(':
      case L')':
      case L',':
      case L'*':
        tok_.kind = Token::Kind::Punct;
        tok_.text.assign(1, c);
        ++pos_;
        return true;
      default:
        break;
    }
    if (static_cast<std::uint32_t>(c) > 0x20 && c < 0x7F) {
      return FailAt(pos_, std::wstring(L"unexpected character '") + c + L"'");
    }
    return FailAt(pos_, L"unexpected character");
  }

  bool ReadString(wchar_t quote) {
    std::size_t start = pos_++;
    std::wstring value;
    for (;;) {
      if (pos_ >= text_.size()) return FailAt(start, L"unterminated string");
      wchar_t c = text_[pos_++];
      if (c == quote) break;
      if (c == L'\\') {
        if (pos_ >= text_.size()) return FailAt(start, L"unterminated string");
        c = text_[pos_++];
      }
      value.push_back(c);
    }
    tok_.kind = Token::Kind::Literal;
    tok_.literal = std::move(value);
    return true;
  }

  bool ReadNumber() {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == L'-') {
      negative = true;
      ++pos_;
    }
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : L'\0'; };
    std::uint64_t magnitude = 0;
    bool real = false;
    if (at(pos_) == L'0' && (at(pos_ + 1) == L'x' || at(pos_ + 1) == L'X')) {
      pos_ += 2;
      std::size_t digits = 0;
      while (HexDigit(at(pos_)) >= 0) {
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
          return FailAt(start, L"integer out of range");
        }
        magnitude = (magnitude << 4) | static_cast<std::uint64_t>(HexDigit(at(pos_)));
        ++pos_;
        ++digits;
      }
      if (digits == 0) return FailAt(start, L"expected hexadecimal digits after 0x");
    } else {
      std::size_t digits_start = pos_;
      while (IsDigit(at(pos_))) ++pos_;
      if (at(pos_) == L'.') {
        real = true;
        ++pos_;
        while (IsDigit(at(pos_))) ++pos_;
      }
      if ((at(pos_) == L'e' || at(pos_) == L'E') &&
          (IsDigit(at(pos_ + 1)) ||
           ((at(pos_ + 1) == L'+' || at(pos_ + 1) == L'-') && IsDigit(at(pos_ + 2))))) {
        real = true;
        pos_ += 2;
        while (IsDigit(at(pos_))) ++pos_;
      }
      std::wstring_view digits = text_.substr(digits_start, pos_ - digits_start);
      if (digits == L".") return FailAt(start, L"expected digits");
      if (real) {
        std::string narrow(text_.begin() + static_cast<std::ptrdiff_t>(start),
                           text_.begin() + static_cast<std::ptrdiff_t>(pos_));
        double value = 0;
        auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
        if (ec != std::errc() || end != narrow.data() + narrow.size()) {
          return FailAt(start, L"real number out of range");
        }
        if (IsNameChar(at(pos_)) || at(pos_) == L'.') {
          return FailAt(start, L"bad character in a number");
        }
        tok_.kind = Token::Kind::Literal;
        tok_.literal = value;
        return true;
      }
      for (wchar_t d : digits) {
        auto digit = static_cast<std::uint64_t>(d - L'0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          return FailAt(start, L"integer out of range");
        }
        magnitude = magnitude * 10 + digit;
      }
    }
    if (IsNameChar(at(pos_)) || at(pos_) == L'.') {
      return FailAt(start, L"bad character in a number");
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    tok_.kind = Token::Kind::Literal;
    if (negative) {
      if (magnitude > kMax + 1) return FailAt(start, L"integer out of range");
      tok_.literal = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
    } else if (magnitude <= kMax) {
      tok_.literal = static_cast<std::int64_t>(magnitude);
    } else {
      tok_.literal = magnitude;
    }
    return true;
  }

  // ---- conditions ----
  bool ParseOr(std::size_t depth, Condition* out) { return ParseChain(depth, out, true); }

  // a OR b OR c (or AND) as one node with its operands in order.
  bool ParseChain(std::size_t depth, Condition* out, bool is_or) {
    Condition first;
    if (is_or ? !ParseChain(depth, &first, false) : !ParseFactor(depth, &first)) return false;
    const wchar_t* word = is_or ? L"OR" : L"AND";
    if (!IsWord(word)) {
      *out = std::move(first);
      return true;
    }
    Condition chain;
    chain.kind = is_or ? Condition::Kind::Or : Condition::Kind::And;
    chain.operands.push_back(std::move(first));
    while (IsWord(word)) {
      if (!Next()) return false;
      Condition next;
      if (is_or ? !ParseChain(depth, &next, false) : !ParseFactor(depth, &next)) return false;
      chain.operands.push_back(std::move(next));
    }
    *out = std::move(chain);
    return true;
  }

  bool ParseFactor(std::size_t depth, Condition* out) {
    if (depth >= kMaxWqlNesting) return Fail(L"the condition nests too deeply");
    if (IsWord(L"NOT")) {
      if (!Next()) return false;
      Condition inner;
      if (!ParseFactor(depth + 1, &inner)) return false;
      out->kind = Condition::Kind::Not;
      out->operands.push_back(std::move(inner));
      return true;
    }
    if (IsPunct(L'(')) {
      if (!Next()) return false;
      if (!ParseOr(depth + 1, out)) return false;
      if (!IsPunct(L')')) return Fail(L"expected ')'");
      return Next();
    }
    return ParseComparison(out);
  }

  bool ParseComparison(Condition* out) {
    if (++comparisons_ > kMaxWqlComparisons) return Fail(L"too many comparisons");
    out->kind = Condition::Kind::Compare;
    if (tok_.kind == Token::Kind::Literal) {
      // literal op property: turned round to property op' literal.
      out->literal = tok_.literal;
      if (!Next()) return false;
      if (tok_.kind != Token::Kind::Op) return Fail(L"expected a comparison operator");
      out->op = Mirror(tok_.op);
      if (!Next()) return false;
      if (tok_.kind == Token::Kind::Literal) {
        return Fail(L"a comparison needs a property name on one side");
      }
      return TakeName(&out->property, L"a property name");
    }
    if (!TakeName(&out->property, L"a property name, NOT or '('")) return false;
    if (IsWord(L"IS")) {
      if (!Next()) return false;
      out->op = WqlOp::IsNull;
      if (IsWord(L"NOT")) {
        out->op = WqlOp::IsNotNull;
        if (!Next()) return false;
      }
      if (tok_.kind != Token::Kind::Literal || tok_.text != L"NULL") {
        return Fail(L"expected NULL after IS");
      }
      return Next();
    }
    if (IsWord(L"ISA")) {
      if (!Next()) return false;
      if (tok_.kind != Token::Kind::Literal ||
          !std::holds_alternative<std::wstring>(tok_.literal)) {
        return Fail(L"expected a quoted class name after ISA");
      }
      out->op = WqlOp::IsA;
      out->literal = tok_.literal;
      return Next();
    }
    if (IsWord(L"LIKE")) return Fail(L"LIKE is not supported");
    if (tok_.kind != Token::Kind::Op) return Fail(L"expected a comparison operator, IS or ISA");
    out->op = tok_.op;
    if (!Next()) return false;
    if (tok_.kind == Token::Kind::Name) {
      return Fail(L"a property can only be compared with a literal");
    }
    if (tok_.kind != Token::Kind::Literal) return Fail(L"expected a literal value");
    out->literal = tok_.literal;
    return Next();
  }

  static WqlOp Mirror(WqlOp op) {
    switch (op) {
      case WqlOp::Less:
        return WqlOp::Greater;
      case WqlOp::Greater:
        return WqlOp::Less;
      case WqlOp::LessEqual:
        return WqlOp::GreaterEqual;
      case WqlOp::GreaterEqual:
        return WqlOp::LessEqual;
      default:
        return op;
    }
  }

  std::wstring_view text_;
  std::size_t pos_ = 0;
  Token tok_;
  std::size_t comparisons_ = 0;
  std::wstring error_;
};

// Three-way comparison of two numbers of any of the numeric kinds; none for
// a NaN.
template <typename T>
bool AsNumber(const WqlValue& v, T* out) {
  if (const auto* p = std::get_if<T>(&v)) {
    *out = *p;
    return true;
  }
  return false;
}

std::optional<int> CompareNumbers(const WqlValue& a, const WqlValue& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  std::int64_t ai = 0, bi = 0;
  std::uint64_t au = 0, bu = 0;
  double ad = 0, bd = 0;
  bool a_int = AsNumber(a, &ai), b_int = AsNumber(b, &bi);
  bool a_uns = AsNumber(a, &au), b_uns = AsNumber(b, &bu);
  bool a_real = AsNumber(a, &ad), b_real = AsNumber(b, &bd);
  if (!(a_int || a_uns || a_real) || !(b_int || b_uns || b_real)) return std::nullopt;
  if (a_real || b_real) {
    // long double holds every 64-bit integer exactly here.
    long double x = a_real  ? ad
                    : a_int ? static_cast<long double>(ai)
                            : static_cast<long double>(au);
    long double y = b_real  ? bd
                    : b_int ? static_cast<long double>(bi)
                            : static_cast<long double>(bu);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return sign(x, y);
  }
  if (a_int && b_int) return sign(ai, bi);
  if (a_uns && b_uns) return sign(au, bu);
  if (a_int) return ai < 0 ? -1 : sign(static_cast<std::uint64_t>(ai), bu);
  return bi < 0 ? 1 : sign(au, static_cast<std::uint64_t>(bi));
}

bool Holds(WqlOp op, int cmp) {
  switch (op) {
    case WqlOp::Equal:
      return cmp == 0;
    case WqlOp::NotEqual:
      return cmp != 0;
    case WqlOp::Less:
      return cmp < 0;
    case WqlOp::Greater:
      return cmp > 0;
    case WqlOp::LessEqual:
      return cmp <= 0;
    case WqlOp::GreaterEqual:
      return cmp >= 0;
    default:
      return false;
  }
}

bool CompareValues(const WqlValue& value, WqlOp op, const WqlValue& literal) {
  if (std::holds_alternative<std::monostate>(value) ||
      std::holds_alternative<std::monostate>(literal)) {
    return false;
  }
  if (auto cmp = CompareNumbers(value, literal)) return Holds(op, *cmp);
  const auto* vs = std::get_if<std::wstring>(&value);
  const auto* ls = std::get_if<std::wstring>(&literal);
  if (vs && ls) return Holds(op, zx::text::CompareIgnoreCase(*vs, *ls));
  const bool* vb = std::get_if<bool>(&value);
  const bool* lb = std::get_if<bool>(&literal);
  if (vb && lb) {
    if (op == WqlOp::Equal) return *vb == *lb;
    if (op == WqlOp::NotEqual) return *vb != *lb;
  }
  return false;
}

std::wstring FormatLiteral(const WqlValue& v) {
  struct Visitor {
    std::wstring operator()(std::monostate) const { return L"NULL"; }
    std::wstring operator()(bool b) const { return b ? L"TRUE" : L"FALSE"; }
    std::wstring operator()(std::int64_t i) const { return std::to_wstring(i); }
    std::wstring operator()(std::uint64_t u) const { return std::to_wstring(u); }
    std::wstring operator()(double d) const {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      std::string text(buffer, ec == std::errc() ? end : buffer);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return std::wstring(text.begin(), text.end());
    }
    std::wstring operator()(const std::wstring& s) const {
      std::wstring out = L"\"";
      for (wchar_t c : s) {
        if (c == L'"' || c == L'\\') out += L'\\';
        out += c;
      }
      return out + L"\"";
    }
  };
  return std::visit(Visitor{}, v);
}

const wchar_t* OpText(WqlOp op) {
  switch (op) {
    case WqlOp::Equal:
      return L"=";
    case WqlOp::NotEqual:
      return L"<>";
    case WqlOp::Less:
      return L"<";
    case WqlOp::Greater:
      return L">";
    case WqlOp::LessEqual:
      return L"<=";
    case WqlOp::GreaterEqual:
      return L">=";
    case WqlOp::IsNull:
      return L"IS NULL";
    case WqlOp::IsNotNull:
      return L"IS NOT NULL";
    case WqlOp::IsA:
      return L"ISA";
  }
  return L"?";
}

void CollectProperties(const Condition& c, std::vector<std::wstring>* out) {
  if (c.kind == Condition::Kind::Compare) {
    for (const auto& seen : *out) {
      if (EqualsIgnoreCase(seen, c.property)) return;
    }
    out->push_back(c.property);
    return;
  }
  for (const auto& operand : c.operands) CollectProperties(operand, out);
}

}  // namespace

std::vector<std::wstring> WqlQuery::WhereProperties() const {
  std::vector<std::wstring> out;
  if (has_where) CollectProperties(where, &out);
  return out;
}

HRESULT ParseWql(std::wstring_view text, WqlQuery* out) { return ParseWql(text, out, nullptr); }

HRESULT ParseWql(std::wstring_view text, WqlQuery* out, std::wstring* error) {
  if (out == nullptr) return E_POINTER;
  try {
    WqlParser parser(text);
    if (parser.Parse(out)) {
      if (error) error->clear();
      return S_OK;
    }
    if (error) *error = parser.error();
    return WBEM_E_INVALID_QUERY;
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

bool Evaluate(const Condition& condition, const PropertyLookup& lookup) {
  switch (condition.kind) {
    case Condition::Kind::And:
      for (const auto& operand : condition.operands) {
        if (!Evaluate(operand, lookup)) return false;
      }
      return !condition.operands.empty();
    case Condition::Kind::Or:
      for (const auto& operand : condition.operands) {
        if (Evaluate(operand, lookup)) return true;
      }
      return false;
    case Condition::Kind::Not:
      return condition.operands.size() == 1 && !Evaluate(condition.operands[0], lookup);
    case Condition::Kind::Compare:
      break;
  }
  if (condition.op == WqlOp::IsA) {
    const auto* name = std::get_if<std::wstring>(&condition.literal);
    return name != nullptr && lookup.IsA(condition.property, *name);
  }
  WqlValue value;
  if (!lookup.Get(condition.property, &value)) return false;
  bool is_null = std::holds_alternative<std::monostate>(value);
  if (condition.op == WqlOp::IsNull) return is_null;
  if (condition.op == WqlOp::IsNotNull) return !is_null;
  return CompareValues(value, condition.op, condition.literal);
}

bool Matches(const WqlQuery& query, const PropertyLookup& lookup) {
  return !query.has_where || Evaluate(query.where, lookup);
}

std::wstring FormatCondition(const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::Compare: {
      std::wstring out = c.property + L" " + OpText(c.op);
      if (c.op != WqlOp::IsNull && c.op != WqlOp::IsNotNull) out += L" " + FormatLiteral(c.literal);
      return out;
    }
    case Condition::Kind::Not:
      return L"(NOT " + (c.operands.empty() ? std::wstring() : FormatCondition(c.operands[0])) +
             L")";
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      std::wstring out = L"(";
      for (std::size_t i = 0; i < c.operands.size(); ++i) {
        if (i) out += c.kind == Condition::Kind::And ? L" AND " : L" OR ";
        out += FormatCondition(c.operands[i]);
      }
      return out + L")";
    }
  }
  return {};
}

std::wstring FormatWql(const WqlQuery& q) {
  std::wstring out = L"SELECT ";
  if (q.select_all) {
    out += L"*";
  } else {
    for (std::size_t i = 0; i < q.properties.size(); ++i) {
      if (i) out += L",";
      out += q.properties[i];
    }
  }
  out += L" FROM " + q.class_name;
  if (q.within) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *q.within);
    out += L" WITHIN " + std::wstring(buffer, ec == std::errc() ? end : buffer);
  }
  if (q.has_where) out += L" WHERE " + FormatCondition(q.where);
  return out;
}

}  // namespace zx::wmi
